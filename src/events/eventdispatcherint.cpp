/*
 * Supplies the dispatcher interface's destructor and its fallback thread check.
 */
#include "src/events/eventdispatcherint.h"

namespace qvlink {

EventDispatcherInt::~EventDispatcherInt() = default;

bool EventDispatcherInt::isDispatcherThread() const
{
    return false;
}

}  // namespace qvlink
