/*
 * Defines the interface's virtual destructor out of line with default behaviour.
 */
#include "src/services/probestrategy.h"

namespace qvlink {

ProbeStrategy::~ProbeStrategy() = default;

}  // namespace qvlink
