/*
 * Encodes a group of pending resubscriptions into one or more size-limited requests and matches
 * each response to the entries its request carried. Where routing requests number their entries,
 * here the pair of topic and subscription handle identifies an entry in both directions. Each
 * request gets its own map of pending entries, bound into its response callback, which the static
 * response handler then searches.
 */
#include "src/requests/resubscriptionrequestcontentmanagerimpl.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

ResubscriptionRequestContentManagerImpl::ResubscriptionRequestContentManagerImpl(
    const Callback& resultCallback, foundation::Allocator*)
: ServiceGroupedRequestContentManager(resultCallback,
                                      "qvlink.ResubscriptionRequestContentManager")
{
}

ResubscriptionRequestContentManagerImpl::~ResubscriptionRequestContentManagerImpl() = default;

void ResubscriptionRequestContentManagerImpl::addPending(PendingResubscriptions* group,
                                                         const ResubscriptionItem& item,
                                                         std::int64_t resultId)
{
    // A pending pair keeps its first result id.
    group->emplace(std::make_pair(item.topic, item.subscriptionHandle), resultId);
}

int ResubscriptionRequestContentManagerImpl::encodeServiceGroup(
    std::vector<RequestContent>* contents, const std::shared_ptr<PendingResubscriptions>& group,
    foundation::BlobBufferFactory* factory, bool resolveRequired)
{
    QV_LOG_SET_HOLDER(*logCategory());
    api::protocol::ResubscriptionRequest request;
    request.resolveRequired() = resolveRequired;
    // Measured while the list is still empty but with the resolve flag set, so it covers
    // everything a batch holds besides its entries.
    const std::int64_t base = Util::measure(request, factory);

    int rc = 0;
    using Entry = PendingResubscriptions::value_type;
    // A 20-byte topic counts as 32 bytes towards the limit. The second function fills the shared
    // request entry by entry; the third sends off what has gathered, with the range of group
    // entries it stands for.
    Util::cutIntoBatches(
        group->begin(), group->end(), base, 12,
        [](const Entry& entry) { return entry.first.first.size(); },
        [&](const Entry& entry) {
            request.resubscriptionList().emplace_back();
            api::protocol::Resubscription& record = request.resubscriptionList().back();
            record.topicString().assign(entry.first.first.data(), entry.first.first.size());
            record.subscriptionHandle() = entry.first.second;
        },
        [&](PendingResubscriptions::const_iterator first,
            PendingResubscriptions::const_iterator end) {
            // Copies just this batch's entries, so a response is matched against its own request
            // alone and does not depend on the group's map.
            auto pending = std::make_shared<PendingResubscriptions>(first, end);
            Util::appendRequestContent(contents, &rc, request, makeResponseCallback(pending),
                                       1216, factory, logCategory(), "Resubscription",
                                       "rc == 0 && \"Fail to encode Resubscription request\"",
                                       "OPT");
            // The request object is reused: without this, the next batch would send these entries
            // again, though its map would not hold them.
            request.resubscriptionList().clear();
        });
    return rc;
}

void ResubscriptionRequestContentManagerImpl::handleResponse(
    RequestResult::Type type, const std::shared_ptr<PendingResubscriptions>& pending,
    const api::protocol::ResubscriptionResponse& response, const Callback& callback,
    const RequestLogCategory& category, const RequestGuid* requestGuid)
{
    QV_LOG_SET_HOLDER(*category);
    QV_LOG_DEBUG << "ResubscriptionResponse = " << Util::oneLine(response);
    std::vector<Bundler::ResultIdAndResult<Result>> results;
    for (const Result& result : response.resubscriptionResult()) {
        const std::string uts(result.uts().data(), result.uts().size());
        // Both halves must match: one topic under handles 1 and 2 is two entries, each with its
        // own result id. The returned text has to equal the topic as it was sent.
        const auto it = pending->find(std::make_pair(uts, result.subscriptionHandle()));
        if (it == pending->end()) {
            QV_LOG_WARN << "Unexpected topic \"" << uts << "\" in ResubscriptionResponse";
            continue;
        }
        Util::takeResult(&results, pending.get(), it, result);
    }
    // Called even when nothing matched, so the receiver still learns the response's type.
    callback(type, results, requestGuid);
}

}  // namespace qvlink
