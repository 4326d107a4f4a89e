#include "foundation/socket/eventmanager.h"

namespace foundation {

EventManager::~EventManager() = default;

}  // namespace foundation
