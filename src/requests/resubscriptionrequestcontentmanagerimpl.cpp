#include "src/requests/resubscriptionrequestcontentmanagerimpl.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

ResubscriptionRequestContentManager::~ResubscriptionRequestContentManager() = default;

ResubscriptionRequestContentManagerImpl::ResubscriptionRequestContentManagerImpl(
    const Callback& resultCallback, foundation::Allocator*)
: d_resultCallback(resultCallback)
, d_logCategory(Util::makeCategory("qvlink.ResubscriptionRequestContentManager"))
{
}

ResubscriptionRequestContentManagerImpl::~ResubscriptionRequestContentManagerImpl() = default;

void ResubscriptionRequestContentManagerImpl::add(const ResubscriptionItem& item,
                                                  std::int64_t resultId)
{
    foundation::LockGuard guard(&d_mutex);
    ByService& groups = item.resolveRequired ? d_resolveRequiredPendingByService
                                             : d_pendingByService;
    // A pending pair keeps its first result id.
    Util::serviceGroup(&groups, item.service).emplace(
        std::make_pair(item.topic, item.subscriptionHandle), resultId);
}

int ResubscriptionRequestContentManagerImpl::encode(std::vector<RequestContent>* contents,
                                                    foundation::BlobBufferFactory* factory)
{
    foundation::LockGuard guard(&d_mutex);
    return Util::encodeServiceGroups(
        &d_resolveRequiredPendingByService, &d_pendingByService,
        [&](const std::shared_ptr<PendingResubscriptions>& group, bool resolveRequired) {
            return encodeServiceGroup(contents, *group, factory, resolveRequired);
        });
}

int ResubscriptionRequestContentManagerImpl::encodeServiceGroup(
    std::vector<RequestContent>* contents, const PendingResubscriptions& group,
    foundation::BlobBufferFactory* factory, bool resolveRequired)
{
    QV_LOG_SET_HOLDER(*d_logCategory);
    api::protocol::ResubscriptionRequest request;
    request.resolveRequired() = resolveRequired;
    const std::int64_t base = Util::measure(request, factory);

    int rc = 0;
    using Entry = PendingResubscriptions::value_type;
    Util::cutIntoBatches(
        group.begin(), group.end(), base, 12,
        [](const Entry& entry) { return entry.first.first.size(); },
        [&](const Entry& entry) {
            request.resubscriptionList().emplace_back();
            api::protocol::Resubscription& record = request.resubscriptionList().back();
            record.topicString().assign(entry.first.first.data(), entry.first.first.size());
            record.subscriptionHandle() = entry.first.second;
        },
        [&](PendingResubscriptions::const_iterator first,
            PendingResubscriptions::const_iterator end) {
            auto pending = std::make_shared<PendingResubscriptions>(first, end);
            Util::appendRequestContent(contents, &rc, request, makeResponseCallback(pending),
                                       1216, factory, d_logCategory, "Resubscription",
                                       "rc == 0 && \"Fail to encode Resubscription request\"",
                                       "OPT");
            request.resubscriptionList().clear();
        });
    return rc;
}

ResponseCallback ResubscriptionRequestContentManagerImpl::makeResponseCallback(
    const std::shared_ptr<PendingResubscriptions>& pending) const
{
    return Util::makeMapResponseCallback(pending, d_resultCallback, d_logCategory,
                                         &ResubscriptionRequestContentManagerImpl::handleResponse);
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
        const auto it = pending->find(std::make_pair(uts, result.subscriptionHandle()));
        if (it == pending->end()) {
            QV_LOG_WARN << "Unexpected topic \"" << uts << "\" in ResubscriptionResponse";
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
