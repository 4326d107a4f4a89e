// The session's service opening (synchronous and asynchronous) and the
// status events it builds itself: SessionConnectionUp, SessionConnectionDown
// and SessionStarted.

#include "src/qvlink_sessionimpl.h"

#include "src/qvlink_messageimpl.h"
#include "src/qvlink_simpleevent.h"

namespace qvlink {

int SessionImpl::openService(const char*)
{
    return refuseUnsupported("openService");
}

int SessionImpl::openServiceAsync(const char*, const CorrelationId&)
{
    return refuseUnsupported("openServiceAsync");
}

int SessionImpl::publishConnectionStatus(int, const ConnectionContext&)
{
    return -1;
}

void SessionImpl::publishSessionStarted() {}

std::shared_ptr<SimpleEvent> SessionImpl::makeStatusEvent(int, const std::shared_ptr<MessageImpl>&,
                                                          foundation::Allocator*)
{
    return {};
}

}  // namespace qvlink
