#include "src/requests/subscriptionrequestcontentmanagerimpl.h"

#include <algorithm>

namespace qvlink {

using Util = RequestContentManagerUtil;

SubscriptionRequestContentManager::~SubscriptionRequestContentManager() = default;

SubscriptionRequestContentManagerImpl::SubscriptionRequestContentManagerImpl(
    const Callback& resultCallback, foundation::Allocator*)
: d_resultCallback(resultCallback)
, d_logCategory(Util::makeCategory("qvlink.SubscriptionRequestContentManager"))
{
}

SubscriptionRequestContentManagerImpl::~SubscriptionRequestContentManagerImpl() = default;

void SubscriptionRequestContentManagerImpl::add(const SubscriptionItem& item,
                                                std::int64_t resultId)
{
    foundation::LockGuard guard(&d_mutex);
    ByService& groups = item.resolveRequired ? d_resolveRequiredPendingByService
                                             : d_pendingByService;
    Util::serviceGroup(&groups, item.service).emplace(item.topic, resultId);
}

int SubscriptionRequestContentManagerImpl::encode(std::vector<RequestContent>* contents,
                                                  foundation::BlobBufferFactory* factory)
{
    foundation::LockGuard guard(&d_mutex);
    return Util::encodeServiceGroups(
        &d_resolveRequiredPendingByService, &d_pendingByService,
        [&](const std::shared_ptr<PendingTopics>& group, bool resolveRequired) {
            return encodeServiceGroup(contents, group, factory, resolveRequired);
        });
}

int SubscriptionRequestContentManagerImpl::encodeServiceGroup(
    std::vector<RequestContent>* contents, const std::shared_ptr<PendingTopics>& groupTopics,
    foundation::BlobBufferFactory* factory, bool resolveRequired)
{
    const PendingTopics& group = *groupTopics;
    QV_LOG_SET_HOLDER(*d_logCategory);
    api::protocol::SubscriptionRequest request;
    request.resolveRequired() = resolveRequired;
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
                for (auto it = first; it != end; ++it) {
                    pending->emplace_hint(pending->end(), it->first, it->second);
                }
            }
            Util::appendRequestContent(contents, &rc, request, makeResponseCallback(pending),
                                       1208, factory, d_logCategory, "Subscription",
                                       "rc == 0 && \"Fail to encode Subscription request\"",
                                       "OPT");
            request.topicStringList().clear();
        });
    return rc;
}

ResponseCallback SubscriptionRequestContentManagerImpl::makeResponseCallback(
    const std::shared_ptr<PendingTopics>& pending) const
{
    return Util::makeMapResponseCallback(pending, d_resultCallback, d_logCategory,
                                         &SubscriptionRequestContentManagerImpl::handleResponse);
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
        const auto it = pending->lower_bound(uts);
        if (it == pending->end() || it->first != uts) {
            QV_LOG_WARN << "Unexpected topic \"" << uts << "\" in SubscriptionResponse";
            continue;
        }
        results.emplace_back();
        results.back().resultId = it->second;
        results.back().result.makeValue(result);
        pending->erase(it);
    }
    callback(type, results, requestGuid);
}

}  // namespace qvlink
