/*
 * Gives events their defaults: no callbacks to run, and not internal.
 */
#include "src/events/eventimpl.h"

namespace qvlink {

MessageIteratorImpl::~MessageIteratorImpl() = default;

EventImpl::~EventImpl() = default;

void EventImpl::runCallbacks() {}

bool EventImpl::isInternal() const
{
    return false;
}

}  // namespace qvlink
