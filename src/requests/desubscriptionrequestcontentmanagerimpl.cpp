#include "src/requests/desubscriptionrequestcontentmanagerimpl.h"

#include "foundation/system/assert.h"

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
    auto first = d_pending->cbegin();
    const auto closeChunk = [&](ChunkMap::const_iterator end) {
        auto chunk = std::make_shared<ChunkMap>(first, end);
        RequestContent content;
        rc |= Util::makeRequestContent(&content, request, makeResponseCallback(chunk), 1210,
                                       factory);
        QV_LOG_DEBUG << "DesubscriptionRequest = " << Util::oneLine(request);
        if (rc != 0) {
            QV_ASSERT_INVOKE("rc == 0 && \"Fail to encode Desubscription request\"");
        }
        contents->push_back(content);
        request.subscriptionHandle().clear();
    };
    for (auto it = d_pending->cbegin(); it != d_pending->cend(); ++it) {
        const auto count = static_cast<std::int64_t>(request.subscriptionHandle().size());
        if (count >= k_MAX_HANDLES_PER_REQUEST ||
            base + 4 + 4 * count > Util::k_MAX_REQUEST_SIZE) {
            closeChunk(it);
            first = it;
        }
        request.subscriptionHandle().push_back(it->first);
    }
    closeChunk(d_pending->cend());
    d_pending->clear();
    return rc;
}

ResponseCallback DesubscriptionRequestContentManagerImpl::makeResponseCallback(
    const std::shared_ptr<ChunkMap>& chunk) const
{
    const Callback callback = d_resultCallback;
    const RequestLogCategory category = d_logCategory;
    std::function<void(RequestResult::Type, const std::shared_ptr<ChunkMap>&,
                       const api::protocol::DesubscriptionResponse&, const RequestGuid*)>
        responseHandler = [callback, category](
                              RequestResult::Type type, const std::shared_ptr<ChunkMap>& map,
                              const api::protocol::DesubscriptionResponse& response,
                              const RequestGuid* guid) {
            handleResponse(type, map, response, callback, category, guid);
        };
    std::function<void(RequestResult::Type, const std::vector<std::int64_t>&)> failureHandler =
        [callback](RequestResult::Type type, const std::vector<std::int64_t>& ids) {
            Util::failEntries<Result>(type, ids, callback);
        };
    return [chunk, responseHandler, failureHandler, category](
               RequestResult::Type type, const api::MessageProlog& prolog,
               const foundation::Blob& payload, const RequestGuid* guid) {
        Util::handleRequestResult<api::protocol::DesubscriptionResponse>(
            chunk, responseHandler, failureHandler, category, type, prolog, payload, guid);
    };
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
