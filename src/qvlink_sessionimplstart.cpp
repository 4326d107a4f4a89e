// The session's start, stop and state, its cancellation of correlation ids
// and the flush of published events.

#include "src/qvlink_sessionimpl.h"

namespace qvlink {

int SessionImpl::start(bool)
{
    return refuseUnsupported("start");
}

int SessionImpl::stop(bool)
{
    return 0;
}

void SessionImpl::startCompleted(int, const StartCompletion&) {}

int SessionImpl::cancel(const CorrelationId*, std::size_t)
{
    return 0;
}

int SessionImpl::cancel(const CorrelationId& correlationId)
{
    return cancel(&correlationId, 1);
}

bool SessionImpl::flushPublishedEvents(int)
{
    return true;
}

void SessionImpl::flushCheck(FlushContext*) {}

void SessionImpl::stopManagers(bool) {}

}  // namespace qvlink
