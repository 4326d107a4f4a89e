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
#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"
#include "src/requests/servicegroupedrequestcontentmanager.h"

namespace qvlink {

using ResubscriptionRequestContentManager = ItemRequestContentManager<ResubscriptionItem>;

// The pending resubscriptions of one group: (topic, handle) to result id.
using PendingResubscriptions = std::map<std::pair<std::string, std::int64_t>, std::int64_t>;

class ResubscriptionRequestContentManagerImpl
: public ServiceGroupedRequestContentManager<ResubscriptionRequestContentManagerImpl,
                                             ResubscriptionRequestContentManager,
                                             ResubscriptionItem, PendingResubscriptions,
                                             api::protocol::ResubscriptionResult> {
  public:
    explicit ResubscriptionRequestContentManagerImpl(const Callback& resultCallback,
                                                     foundation::Allocator* allocator = nullptr);
    ~ResubscriptionRequestContentManagerImpl() override;

    // Records `item` with `resultId` in `*group`.
    static void addPending(PendingResubscriptions* group, const ResubscriptionItem& item,
                           std::int64_t resultId);

    // Encodes the entries of `group` into requests appended to `*contents`.
    int encodeServiceGroup(std::vector<RequestContent>* contents,
                           const std::shared_ptr<PendingResubscriptions>& group,
                           foundation::BlobBufferFactory* factory, bool resolveRequired);

    // Matches the results of `response` against `*pending` and reports the
    // matched ones through `callback`.
    static void handleResponse(RequestResult::Type type,
                               const std::shared_ptr<PendingResubscriptions>& pending,
                               const api::protocol::ResubscriptionResponse& response,
                               const Callback& callback, const RequestLogCategory& category,
                               const RequestGuid* requestGuid);
};

}  // namespace qvlink

#endif
