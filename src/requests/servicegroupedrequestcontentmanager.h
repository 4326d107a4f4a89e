#ifndef SRC_REQUESTS_SERVICEGROUPEDREQUESTCONTENTMANAGER_H
#define SRC_REQUESTS_SERVICEGROUPEDREQUESTCONTENTMANAGER_H

// `ServiceGroupedRequestContentManager`: what the subscription and the
// resubscription content managers share. Added entries are kept in a
// `Pending` map per service object, apart for entries the platform resolves
// first; `encode` hands the groups, those resolved first before the others
// (`RequestContentManagerUtil::encodeServiceGroups`), to the derived class
// and empties them. `add` and `encode` take the manager's lock.
//
// `Derived` holds only what differs between the two kinds:
//   static void addPending(Pending*, const Item&, std::int64_t resultId);
// records an entry in its group,
//   int encodeServiceGroup(std::vector<RequestContent>*,
//                          const std::shared_ptr<Pending>&,
//                          foundation::BlobBufferFactory*, bool resolveRequired);
// encodes one group into requests, and
//   static void handleResponse(RequestResult::Type, const std::shared_ptr<Pending>&,
//                              const Response&, const Callback&,
//                              const RequestLogCategory&, const RequestGuid*);
// matches a response's results to the pending entries of its request.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/threads/mutex.h"
#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"

namespace qvlink {

template <class Derived, class Interface, class Item, class Pending, class ResultType>
class ServiceGroupedRequestContentManager : public Interface {
  public:
    using Result = ResultType;
    using Callback = Bundler::ResultCallback<Result>;

    int encode(std::vector<RequestContent>* contents,
               foundation::BlobBufferFactory* factory) override
    {
        foundation::LockGuard guard(&d_mutex);
        return RequestContentManagerUtil::encodeServiceGroups(
            &d_resolveRequiredPendingByService, &d_pendingByService,
            [&](const std::shared_ptr<Pending>& group, bool resolveRequired) {
                return static_cast<Derived*>(this)->encodeServiceGroup(contents, group, factory,
                                                                       resolveRequired);
            });
    }

    void add(const Item& item, std::int64_t resultId) override
    {
        foundation::LockGuard guard(&d_mutex);
        ByService& groups =
            item.resolveRequired ? d_resolveRequiredPendingByService : d_pendingByService;
        Derived::addPending(&RequestContentManagerUtil::serviceGroup(&groups, item.service), item,
                            resultId);
    }

  protected:
    // A manager reporting through `resultCallback`, logging under the
    // category `categoryName`.
    ServiceGroupedRequestContentManager(const Callback& resultCallback, const char* categoryName)
    : d_resultCallback(resultCallback)
    , d_logCategory(RequestContentManagerUtil::makeCategory(categoryName))
    {
    }

    const RequestLogCategory& logCategory() const { return d_logCategory; }

    // The response callback of a request holding the entries `*pending`.
    ResponseCallback makeResponseCallback(const std::shared_ptr<Pending>& pending) const
    {
        return RequestContentManagerUtil::makeMapResponseCallback(
            pending, d_resultCallback, d_logCategory, &Derived::handleResponse);
    }

  private:
    using ByService = RequestContentManagerUtil::ServiceGroups<Pending>;

    Callback d_resultCallback;
    ByService d_pendingByService;
    ByService d_resolveRequiredPendingByService;
    RequestLogCategory d_logCategory;
    foundation::Mutex d_mutex;
};

}  // namespace qvlink

#endif
