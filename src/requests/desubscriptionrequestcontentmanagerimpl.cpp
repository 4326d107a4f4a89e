/*
 * Keeps one bundle's desubscriptions as a map from handle to result id, encodes them into requests
 * and matches the responses back. Each encoded chunk gets a response callback holding that chunk,
 * and handleResponse looks up every returned handle in it before passing the matches to the result
 * callback.
 */
#include "src/requests/desubscriptionrequestcontentmanagerimpl.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

DesubscriptionRequestContentManagerImpl::DesubscriptionRequestContentManagerImpl(
    const Callback& resultCallback, foundation::Allocator*)
: d_resultCallback(resultCallback)
, d_pending(std::make_shared<ChunkMap>())
, d_logCategory(Util::makeCategory("qvlink.DesubscriptionRequestContentManager"))
{
}

DesubscriptionRequestContentManagerImpl::~DesubscriptionRequestContentManagerImpl() = default;

// With handle 7 added under result id 3 and again under 9, the map holds only 7 with 9, so the
// handle is sent once.
void DesubscriptionRequestContentManagerImpl::add(const std::int64_t& subscriptionHandle,
                                                  std::int64_t resultId)
{
    foundation::LockGuard guard(&d_mutex);
    (*d_pending)[subscriptionHandle] = resultId;
}

int DesubscriptionRequestContentManagerImpl::encode(std::vector<RequestContent>* contents,
                                                    foundation::BlobBufferFactory* factory)
{
    // A handle carries no text, so the per-entry lambda answers 0 where the open manager gives the
    // length of uts. With the limit passed last, 250,000 handles need at least three requests.
    return Util::encodeChunkMap<api::protocol::DesubscriptionRequest>(
        contents, d_pending.get(), 4, [](const ChunkMap::value_type&) { return 0; },
        [](api::protocol::DesubscriptionRequest* request, const ChunkMap::value_type& entry) {
            request->subscriptionHandle().push_back(entry.first);
        },
        [](api::protocol::DesubscriptionRequest* request) {
            request->subscriptionHandle().clear();
        },
        [this](const std::shared_ptr<ChunkMap>& chunk) { return makeResponseCallback(chunk); },
        1210, factory, d_logCategory, "Desubscription",
        "rc == 0 && \"Fail to encode Desubscription request\"", "INV",
        k_MAX_HANDLES_PER_REQUEST);
}

ResponseCallback DesubscriptionRequestContentManagerImpl::makeResponseCallback(
    const std::shared_ptr<ChunkMap>& chunk) const
{
    return Util::makeMapResponseCallback(chunk, d_resultCallback, d_logCategory,
                                         &DesubscriptionRequestContentManagerImpl::handleResponse);
}

// Static, with all its state passed in, because the manager may be gone by the time a response
// arrives.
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
            // An unknown handle is logged and skipped, so the remaining results still get through.
            QV_LOG_WARN << "Unexpected subscription handle \"" << result.subscriptionHandle()
                        << "\" in DesubscriptionResponse";
            continue;
        }
        Util::takeResult(&results, chunk.get(), it, result);
    }
    // Runs once per response, even when no handle matched and the list is empty.
    callback(type, results, requestGuid);
}

}  // namespace qvlink
