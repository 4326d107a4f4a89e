#include "foundation/socket/timereventmanager.h"

namespace foundation {

TimerEventManager::~TimerEventManager() = default;

}  // namespace foundation
