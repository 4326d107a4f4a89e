// The session's service opening (synchronous and asynchronous).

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

}  // namespace qvlink
