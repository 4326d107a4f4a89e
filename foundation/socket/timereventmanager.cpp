/*
 * Defines the virtual destructor that the destructors of derived managers call.
 */
#include "foundation/socket/timereventmanager.h"

namespace qvlink::foundation {

TimerEventManager::~TimerEventManager() = default;

}  // namespace qvlink::foundation
