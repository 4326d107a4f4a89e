/*
 * Gives the abstract layer's virtual destructor its one out-of-line definition.
 */
#include "src/platform/hostlayer.h"

namespace qvlink {

HostLayer::~HostLayer() = default;

}  // namespace qvlink
