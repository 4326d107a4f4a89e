#ifndef SRC_REQUESTS_RESUBSCRIPTIONREQUESTCONTENTMANAGERIMPL_H
#define SRC_REQUESTS_RESUBSCRIPTIONREQUESTCONTENTMANAGERIMPL_H

// The resubscriptions of one bundle: grouped as subscriptions are (by
// whether the platform resolves the topic first and by the service object),
// each group encoded into ResubscriptionRequest messages (type 1216) cut
// under the size limit (the empty request's BER size plus, per entry, its
// topic bytes and 12), entries in (topic, handle) order. A (topic, handle)
// pair is kept once per group: a second add of a pending pair is not
// recorded. Results are matched by (`uts`, `subscriptionHandle`).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"

namespace qvlink {

class ResubscriptionRequestContentManager {
  public:
    virtual ~ResubscriptionRequestContentManager();

    // Appends one content per request built; 0 on success.
    virtual int encode(std::vector<RequestContent>* contents,
                       foundation::BlobBufferFactory* factory) = 0;

    virtual void add(const ResubscriptionItem& item, std::int64_t resultId) = 0;
};

class ResubscriptionRequestContentManagerImpl : public ResubscriptionRequestContentManager {
  public:
    using Result = api::protocol::ResubscriptionResult;
    using Callback = Bundler::ResultCallback<Result>;
    // (topic, handle) to result id.
    using PendingResubscriptions = std::map<std::pair<std::string, std::int64_t>, std::int64_t>;

    explicit ResubscriptionRequestContentManagerImpl(const Callback& resultCallback,
                                                   foundation::Allocator* allocator = nullptr);
    ~ResubscriptionRequestContentManagerImpl() override;

    int encode(std::vector<RequestContent>* contents,
               foundation::BlobBufferFactory* factory) override;
    void add(const ResubscriptionItem& item, std::int64_t resultId) override;

    // Matches the results of `response` against `*pending` and reports the
    // matched ones through `callback`.
    static void handleResponse(RequestResult::Type type,
                               const std::shared_ptr<PendingResubscriptions>& pending,
                               const api::protocol::ResubscriptionResponse& response,
                               const Callback& callback, const RequestLogCategory& category,
                               const RequestGuid* requestGuid);

  private:
    using ByService = RequestContentManagerUtil::ServiceGroups<PendingResubscriptions>;

    int encodeServiceGroup(std::vector<RequestContent>* contents, const PendingResubscriptions& group,
                           foundation::BlobBufferFactory* factory, bool resolveRequired);
    ResponseCallback makeResponseCallback(const std::shared_ptr<PendingResubscriptions>& pending) const;

    Callback d_resultCallback;
    ByService d_pendingByService;
    ByService d_resolveRequiredPendingByService;
    RequestLogCategory d_logCategory;
    foundation::Mutex d_mutex;
};

}  // namespace qvlink

#endif
