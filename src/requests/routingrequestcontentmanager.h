#ifndef SRC_REQUESTS_ROUTINGREQUESTCONTENTMANAGER_H
#define SRC_REQUESTS_ROUTINGREQUESTCONTENTMANAGER_H

// `RoutingRequestContentManager`: what the route and the resolve-and-route
// content managers share. Entries are grouped by their set of router ids
// (the sorted list of ids, so that ids holding any character never merge
// two sets); each group is encoded into `Request` messages that name the
// group's routers once, in the order of the group's first entry, and are
// cut under the size limit (the BER size of the request without entries
// plus, per entry, its topic bytes and 12). Route ids number the entries of
// one message from 0; results are matched by route id.
//
// `Derived` holds only what differs between the two kinds:
//   static int encodeRequestPart(std::vector<RequestContent>*, Request*,
//                                const RequestPart&, foundation::BlobBufferFactory*);
// lists the part's entries in the request and appends it, and
//   static void handleResponse(RequestResult::Type, const Response&,
//                              const RequestPart&, const RequestGuid*);
// matches a response's results to the part's entries.

#include <cstdint>
#include <memory>
#include <vector>

#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"

namespace qvlink {

template <class Derived, class Request, class ResultType>
class RoutingRequestContentManager {
  public:
    using Result = ResultType;
    using Callback = Bundler::ResultCallback<Result>;
    using RequestGroup = RequestContentManagerUtil::RequestGroup;
    using RequestPart = RequestContentManagerUtil::RequestPart<Result>;

    virtual ~RoutingRequestContentManager() = default;

    RoutingRequestContentManager(const RoutingRequestContentManager&) = delete;
    RoutingRequestContentManager& operator=(const RoutingRequestContentManager&) = delete;

    // Appends one content per message; 0, or the first failure code.
    virtual int encode(std::vector<RequestContent>* contents,
                       foundation::BlobBufferFactory* factory)
    {
        using Util = RequestContentManagerUtil;
        return Util::encodeGroups(
            &d_requestGroups, [&](const std::shared_ptr<RequestGroup>& group) {
                return Util::encodeGroupParts<Request>(
                    group, d_resultCallback, d_logCategory, factory,
                    [&](Request* request, const RequestPart& part) {
                        return Derived::encodeRequestPart(contents, request, part, factory);
                    });
            });
    }

    virtual void add(const RoutingItem& item, std::int64_t resultId)
    {
        RequestContentManagerUtil::addEntry(&d_requestGroups, item, resultId);
    }

  protected:
    // A manager reporting through `resultCallback`, logging under the
    // category `categoryName`.
    RoutingRequestContentManager(const Callback& resultCallback, const char* categoryName)
    : d_resultCallback(std::make_shared<const Callback>(resultCallback))
    , d_logCategory(RequestContentManagerUtil::makeCategory(categoryName))
    {
    }

  private:
    RequestContentManagerUtil::RequestGroups d_requestGroups;
    std::shared_ptr<const Callback> d_resultCallback;
    RequestLogCategory d_logCategory;
};

}  // namespace qvlink

#endif
