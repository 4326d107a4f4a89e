#ifndef SRC_REQUESTS_RESOLVEANDROUTEREQUESTCONTENTMANAGER_H
#define SRC_REQUESTS_RESOLVEANDROUTEREQUESTCONTENTMANAGER_H

// The resolve-and-route entries of one bundle, grouped and cut as every
// routing request's entries are (`RoutingRequestContentManager`), encoded
// into ResolveAndRouteRequest messages (type 1288) whose entries carry
// their topic as text. A result names the one route id it answers.

#include <vector>

#include "src/requests/routingrequestcontentmanager.h"

namespace qvlink {

class ResolveAndRouteRequestContentManager
: public RoutingRequestContentManager<ResolveAndRouteRequestContentManager,
                                      api::protocol::ResolveAndRouteRequest,
                                      api::protocol::ResolveAndRouteResult> {
  public:
    explicit ResolveAndRouteRequestContentManager(const Callback& resultCallback);
    ~ResolveAndRouteRequestContentManager() override;

    // Lists the entries of `part` in `*request` and appends it to
    // `*contents`.
    static int encodeRequestPart(std::vector<RequestContent>* contents,
                                 api::protocol::ResolveAndRouteRequest* request,
                                 const RequestPart& part, foundation::BlobBufferFactory* factory);

    static void handleResponse(RequestResult::Type type,
                               const api::protocol::ResolveAndRouteResponse& response,
                               const RequestPart& part, const RequestGuid* requestGuid);
};

}  // namespace qvlink

#endif
