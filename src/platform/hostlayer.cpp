#include "src/qvlink_hostlayer.h"

namespace qvlink {

HostLayer::~HostLayer() = default;

}  // namespace qvlink
