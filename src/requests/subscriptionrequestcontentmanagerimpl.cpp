/*
 * Turns grouped subscriptions into encoded request batches and matches the responses to result
 * ids. Topics travel in one ordered multimap per group: addPending fills it, encodeServiceGroup
 * cuts it into batches and ties each batch's entries to its response callback, and handleResponse
 * looks the results up in those entries. The map given to a callback must therefore hold the same
 * topics as its request.
 */
#include "src/requests/subscriptionrequestcontentmanagerimpl.h"

#include <algorithm>

namespace qvlink {

using Util = RequestContentManagerUtil;

SubscriptionRequestContentManagerImpl::SubscriptionRequestContentManagerImpl(
    const Callback& resultCallback, foundation::Allocator*)
: ServiceGroupedRequestContentManager(resultCallback, "qvlink.SubscriptionRequestContentManager")
{
}

SubscriptionRequestContentManagerImpl::~SubscriptionRequestContentManagerImpl() = default;

// A multimap puts an equal key after those present, so a topic added twice keeps two entries, the
// earlier result id first.
void SubscriptionRequestContentManagerImpl::addPending(PendingTopics* group,
                                                       const SubscriptionItem& item,
                                                       std::int64_t resultId)
{
    group->emplace(item.topic, resultId);
}

int SubscriptionRequestContentManagerImpl::encodeServiceGroup(
    std::vector<RequestContent>* contents, const std::shared_ptr<PendingTopics>& groupTopics,
    foundation::BlobBufferFactory* factory, bool resolveRequired)
{
    const PendingTopics& group = *groupTopics;
    QV_LOG_SET_HOLDER(*logCategory());
    api::protocol::SubscriptionRequest request;
    request.resolveRequired() = resolveRequired;
    // Measured with the resolve flag set but no topics yet, since the batches add those on top: a
    // 20-byte topic counts as 24.
    const std::int64_t base = Util::measure(request, factory);

    int rc = 0;
    using Entry = PendingTopics::value_type;
    Util::cutIntoBatches(
        group.begin(), group.end(), base, 4, [](const Entry& entry) { return entry.first.size(); },
        [&](const Entry& entry) {
            request.topicStringList().emplace_back(entry.first.data(), entry.first.size());
        },
        [&](PendingTopics::const_iterator first, PendingTopics::const_iterator end) {
            // A batch of the whole group takes over the group's entries,
            // which the manager drops after this encode.
            std::shared_ptr<PendingTopics> pending = groupTopics;
            if (first != group.begin() || end != group.end()) {
                pending = std::make_shared<PendingTopics>();
                // The range is already sorted, so inserting at the end is cheap and keeps equal
                // topics in order. Five entries cut after the third give maps of three and two.
                for (auto it = first; it != end; ++it) {
                    pending->emplace_hint(pending->end(), it->first, it->second);
                }
            }
            Util::appendRequestContent(contents, &rc, request, makeResponseCallback(pending),
                                       1208, factory, logCategory(), "Subscription",
                                       "rc == 0 && \"Fail to encode Subscription request\"",
                                       "OPT");
            // One request object serves all batches; without the clear, the next batch would send
            // these topics again.
            request.topicStringList().clear();
        });
    return rc;
}

void SubscriptionRequestContentManagerImpl::handleResponse(
    RequestResult::Type type, const std::shared_ptr<PendingTopics>& pending,
    const api::protocol::SubscriptionResponse& response, const Callback& callback,
    const RequestLogCategory& category, const RequestGuid* requestGuid)
{
    QV_LOG_SET_HOLDER(*category);
    QV_LOG_DEBUG << "SubscriptionResponse = " << Util::oneLine(response);
    std::vector<Bundler::ResultIdAndResult<Result>> results;
    results.reserve(std::min(response.subscriptionResult().size(), pending->size()));
    for (const Result& result : response.subscriptionResult()) {
        const std::string_view uts(result.uts().data(), result.uts().size());
        // Finds the first of several equal topics. For an absent topic it stops at the next
        // greater one or at the end, hence the check that follows.
        const auto it = pending->lower_bound(uts);
        if (it == pending->end() || it->first != uts) {
            QV_LOG_WARN << "Unexpected topic \"" << uts << "\" in SubscriptionResponse";
            continue;
        }
        Util::takeResult(&results, pending.get(), it, result);
    }
    // Runs even when no result matched, then with an empty list.
    callback(type, results, requestGuid);
}

}  // namespace qvlink
