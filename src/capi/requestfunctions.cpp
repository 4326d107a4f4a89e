// The exported functions of requests: destruction, the element the
// application fills, the request id and the preferred route. A request
// handle is a plain pointer to a `RequestImpl` made with the global new by
// the service's request creation, and owned by the caller.

#include "src/capi/capi.h"
#include "src/elements/fieldimpl.h"
#include "src/requests/requestimpl.h"

namespace qvlink {
namespace requestFunctions {
namespace {

RequestImpl* requestOf(const qvlink_Request* handle)
{
    return reinterpret_cast<RequestImpl*>(const_cast<qvlink_Request*>(handle));
}

}  // namespace
}  // namespace requestFunctions
}  // namespace qvlink

extern "C" {

void qvlink_Request_destroy(qvlink_Request* request)
{
    delete qvlink::requestFunctions::requestOf(request);
}

qvlink_Element* qvlink_Request_elements(qvlink_Request* request)
{
    QVLINK_REQUIRE_ARGUMENT(request, {});
    // The element the application fills: the root of the request, or the
    // alternative that the operation's request selection names.
    qvlink::IElement* element = qvlink::requestFunctions::requestOf(request)->requestElement();
    return reinterpret_cast<qvlink_Element*>(element);
}

int qvlink_Request_getRequestId(const qvlink_Request* request, const char** requestId)
{
    QVLINK_REQUIRE_ARGUMENT(request, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(requestId, QVLINK_ERROR_ILLEGAL_ARG);
    *requestId = qvlink::requestFunctions::requestOf(request)->requestId();
    return 0;
}

void qvlink_Request_setPreferredRoute(qvlink_Request* request,
                                      qvlink_CorrelationId* correlationId)
{
    QVLINK_REQUIRE_ARGUMENT(request, );
    if (correlationId) {
        qvlink::requestFunctions::requestOf(request)->setPreferredRoute(
            qvlink::CorrelationId(*correlationId));
    }
}

}  // extern "C"
