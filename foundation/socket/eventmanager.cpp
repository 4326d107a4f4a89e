/*
 * Defines the interface's virtual destructor out of line, in one place.
 */
#include "foundation/socket/eventmanager.h"

namespace qvlink::foundation {

EventManager::~EventManager() = default;

}  // namespace qvlink::foundation
