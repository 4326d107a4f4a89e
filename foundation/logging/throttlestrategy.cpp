/*
 * Defines the throttle interface's virtual destructor outside the class body.
 */
#include "foundation/logging/throttlestrategy.h"

namespace qvlink::foundation {

ThrottleStrategy::~ThrottleStrategy() = default;

}  // namespace qvlink::foundation
