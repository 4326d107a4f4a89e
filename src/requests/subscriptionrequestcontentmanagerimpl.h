#ifndef SRC_REQUESTS_SUBSCRIPTIONREQUESTCONTENTMANAGERIMPL_H
#define SRC_REQUESTS_SUBSCRIPTIONREQUESTCONTENTMANAGERIMPL_H

// The subscriptions of one bundle: grouped by whether the platform resolves
// the topic first and by the service object, each group encoded into
// SubscriptionRequest messages (type 1208) cut under the size limit (the
// empty request's BER size plus, per topic, its bytes and 4), topics in
// byte-wise order (equal topics in add order). Results are matched by
// topic: a result answers the first outstanding entry of its `uts`.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"
#include "src/requests/servicegroupedrequestcontentmanager.h"

namespace qvlink {

using SubscriptionRequestContentManager = ItemRequestContentManager<SubscriptionItem>;

// The pending subscriptions of one group: topic to result id; equal topics
// in add order.
using PendingSubscriptionTopics = std::multimap<std::string, std::int64_t, std::less<>>;

class SubscriptionRequestContentManagerImpl
: public ServiceGroupedRequestContentManager<SubscriptionRequestContentManagerImpl,
                                             SubscriptionRequestContentManager, SubscriptionItem,
                                             PendingSubscriptionTopics,
                                             api::protocol::SubscriptionResult> {
  public:
    using PendingTopics = PendingSubscriptionTopics;

    explicit SubscriptionRequestContentManagerImpl(const Callback& resultCallback,
                                                   foundation::Allocator* allocator = nullptr);
    ~SubscriptionRequestContentManagerImpl() override;

    // Records `item` with `resultId` in `*group`.
    static void addPending(PendingTopics* group, const SubscriptionItem& item,
                           std::int64_t resultId);

    // Encodes the entries of `group` into requests appended to `*contents`.
    int encodeServiceGroup(std::vector<RequestContent>* contents,
                           const std::shared_ptr<PendingTopics>& group,
                           foundation::BlobBufferFactory* factory, bool resolveRequired);

    // Matches the results of `response` against `*pending` and reports the
    // matched ones through `callback`.
    static void handleResponse(RequestResult::Type type,
                               const std::shared_ptr<PendingTopics>& pending,
                               const api::protocol::SubscriptionResponse& response,
                               const Callback& callback, const RequestLogCategory& category,
                               const RequestGuid* requestGuid);
};

}  // namespace qvlink

#endif
