#ifndef SRC_REQUESTS_RESOLVEANDROUTEREQUESTCONTENTMANAGER_H
#define SRC_REQUESTS_RESOLVEANDROUTEREQUESTCONTENTMANAGER_H

// The resolve-and-route entries of one bundle: grouped by their set of
// router ids (the sorted list of ids, so that ids holding any character
// never merge two sets), each group encoded into ResolveAndRouteRequest
// messages (type 1288) that name the group's routers once, in the order of
// the group's first entry, and are cut under the size limit (the BER size
// of the request without entries plus, per entry, its topic bytes and 12).
// Route ids number the entries of one message from 0; results are matched
// by route id.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"

namespace qvlink {

class ResolveAndRouteRequestContentManager {
  public:
    using Result = api::protocol::ResolveAndRouteResult;
    using Callback = Bundler::ResultCallback<Result>;
    using RequestGroup = RequestContentManagerUtil::RequestGroup;
    using RequestPart = RequestContentManagerUtil::RequestPart<Result>;

    explicit ResolveAndRouteRequestContentManager(const Callback& resultCallback);
    virtual ~ResolveAndRouteRequestContentManager();

    // Appends one content per message; 0, or the first failure code.
    virtual int encode(std::vector<RequestContent>* contents,
                       foundation::BlobBufferFactory* factory);

    virtual void add(const RoutingItem& item, std::int64_t resultId);

    static void handleResponse(RequestResult::Type type,
                               const api::protocol::ResolveAndRouteResponse& response,
                               const RequestPart& part, const RequestGuid* requestGuid);

  private:
    int encodeRequestPart(std::vector<RequestContent>* contents,
                          api::protocol::ResolveAndRouteRequest* request, const RequestPart& part,
                          foundation::BlobBufferFactory* factory);

    RequestContentManagerUtil::RequestGroups d_requestGroups;
    std::shared_ptr<const Callback> d_resultCallback;
    RequestLogCategory d_logCategory;
};

}  // namespace qvlink

#endif
