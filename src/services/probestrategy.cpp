#include "src/qvlink_probestrategy.h"

namespace qvlink {

ProbeStrategy::~ProbeStrategy() = default;

}  // namespace qvlink
