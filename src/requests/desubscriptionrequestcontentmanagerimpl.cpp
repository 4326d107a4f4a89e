#include "src/requests/desubscriptionrequestcontentmanagerimpl.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

DesubscriptionRequestContentManager::~DesubscriptionRequestContentManager() = default;

DesubscriptionRequestContentManagerImpl::DesubscriptionRequestContentManagerImpl(
    const Callback& resultCallback, foundation::Allocator*)
: d_resultCallback(resultCallback)
, d_pending(std::make_shared<ChunkMap>())
, d_logCategory(Util::makeCategory("qvlink.DesubscriptionRequestContentManager"))
{
}

DesubscriptionRequestContentManagerImpl::~DesubscriptionRequestContentManagerImpl() = default;

void DesubscriptionRequestContentManagerImpl::add(const std::int64_t& subscriptionHandle,
                                                  std::int64_t resultId)
{
    foundation::LockGuard guard(&d_mutex);
    (*d_pending)[subscriptionHandle] = resultId;
}

int DesubscriptionRequestContentManagerImpl::encode(std::vector<RequestContent>* contents,
                                                    foundation::BlobBufferFactory* factory)
{
    QV_LOG_SET_HOLDER(*d_logCategory);
    if (d_pending->empty()) {
        return 0;
    }
    api::protocol::DesubscriptionRequest request;
    const std::int64_t base = Util::measure(request, factory);

    int rc = 0;
    Util::cutIntoBatches(
        d_pending->cbegin(), d_pending->cend(), base, 4,
        [](const ChunkMap::value_type&) { return 0; },
        [&](const ChunkMap::value_type& entry) {
            request.subscriptionHandle().push_back(entry.first);
        },
        [&](ChunkMap::const_iterator first, ChunkMap::const_iterator end) {
            auto chunk = std::make_shared<ChunkMap>(first, end);
            Util::appendRequestContent(contents, &rc, request, makeResponseCallback(chunk), 1210,
                                       factory, d_logCategory, "Desubscription",
                                       "rc == 0 && \"Fail to encode Desubscription request\"",
                                       "INV");
            request.subscriptionHandle().clear();
        },
        k_MAX_HANDLES_PER_REQUEST);
    d_pending->clear();
    return rc;
}

ResponseCallback DesubscriptionRequestContentManagerImpl::makeResponseCallback(
    const std::shared_ptr<ChunkMap>& chunk) const
{
    return Util::makeMapResponseCallback(chunk, d_resultCallback, d_logCategory,
                                         &DesubscriptionRequestContentManagerImpl::handleResponse);
}

void DesubscriptionRequestContentManagerImpl::handleResponse(
    RequestResult::Type type, const std::shared_ptr<ChunkMap>& chunk,
    const api::protocol::DesubscriptionResponse& response, const Callback& callback,
    const RequestLogCategory& category, const RequestGuid* requestGuid)
{
    QV_LOG_SET_HOLDER(*category);
    QV_LOG_DEBUG << "DesubscriptionResponse = " << Util::oneLine(response);
    std::vector<Bundler::ResultIdAndResult<Result>> results;
    for (const Result& result : response.desubscriptionResult()) {
        const auto it = chunk->find(result.subscriptionHandle());
        if (it == chunk->end()) {
            QV_LOG_WARN << "Unexpected subscription handle \"" << result.subscriptionHandle()
                        << "\" in DesubscriptionResponse";
            continue;
        }
        results.emplace_back();
        results.back().resultId = it->second;
        results.back().result.makeValue(result);
        chunk->erase(it);
    }
    callback(type, results, requestGuid);
}

}  // namespace qvlink
