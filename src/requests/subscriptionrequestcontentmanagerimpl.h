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
#include "foundation/threads/mutex.h"
#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"

namespace qvlink {

class SubscriptionRequestContentManager {
  public:
    virtual ~SubscriptionRequestContentManager();

    // Appends one content per request built; 0 on success.
    virtual int encode(std::vector<RequestContent>* contents,
                       foundation::BlobBufferFactory* factory) = 0;

    virtual void add(const SubscriptionItem& item, std::int64_t resultId) = 0;
};

class SubscriptionRequestContentManagerImpl : public SubscriptionRequestContentManager {
  public:
    using Result = api::protocol::SubscriptionResult;
    using Callback = Bundler::ResultCallback<Result>;
    // Topic to result id; equal topics in add order.
    using PendingTopics = std::multimap<std::string, std::int64_t, std::less<>>;

    explicit SubscriptionRequestContentManagerImpl(const Callback& resultCallback,
                                                   foundation::Allocator* allocator = nullptr);
    ~SubscriptionRequestContentManagerImpl() override;

    int encode(std::vector<RequestContent>* contents,
               foundation::BlobBufferFactory* factory) override;
    void add(const SubscriptionItem& item, std::int64_t resultId) override;

    // Matches the results of `response` against `*pending` and reports the
    // matched ones through `callback`.
    static void handleResponse(RequestResult::Type type,
                               const std::shared_ptr<PendingTopics>& pending,
                               const api::protocol::SubscriptionResponse& response,
                               const Callback& callback, const RequestLogCategory& category,
                               const RequestGuid* requestGuid);

  private:
    using ByService = RequestContentManagerUtil::ServiceGroups<PendingTopics>;

    int encodeServiceGroup(std::vector<RequestContent>* contents,
                           const std::shared_ptr<PendingTopics>& group,
                           foundation::BlobBufferFactory* factory, bool resolveRequired);
    ResponseCallback makeResponseCallback(const std::shared_ptr<PendingTopics>& pending) const;

    Callback d_resultCallback;
    ByService d_pendingByService;
    ByService d_resolveRequiredPendingByService;
    RequestLogCategory d_logCategory;
    foundation::Mutex d_mutex;
};

}  // namespace qvlink

#endif
