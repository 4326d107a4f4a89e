#ifndef SRC_REQUESTS_ROUTEREQUESTCONTENTMANAGER_H
#define SRC_REQUESTS_ROUTEREQUESTCONTENTMANAGER_H

// The route entries of one bundle, grouped and cut as every routing
// request's entries are (`RoutingRequestContentManager`), encoded into
// RouteRequest messages (type 1286) whose entries carry their topic as a
// `uts`. A result names the route ids it answers.

#include <vector>

#include "src/requests/routingrequestcontentmanager.h"

namespace qvlink {

class RouteRequestContentManager
: public RoutingRequestContentManager<RouteRequestContentManager, api::protocol::RouteRequest,
                                      api::protocol::RouteResult> {
  public:
    explicit RouteRequestContentManager(const Callback& resultCallback);
    ~RouteRequestContentManager() override;

    // Lists the entries of `part` in `*request` and appends it to
    // `*contents`.
    static int encodeRequestPart(std::vector<RequestContent>* contents,
                                 api::protocol::RouteRequest* request, const RequestPart& part,
                                 foundation::BlobBufferFactory* factory);

    static void handleResponse(RequestResult::Type type,
                               const api::protocol::RouteResponse& response,
                               const RequestPart& part, const RequestGuid* requestGuid);
};

}  // namespace qvlink

#endif
