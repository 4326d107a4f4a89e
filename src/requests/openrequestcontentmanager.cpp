/*
 * Keeps one bundle's opens under small integer ids, encodes them into open requests and matches
 * the responses back by id. Two maps share these ids as keys: one leads to the result id, which a
 * response needs, the other to the content, which only encoding needs. After encoding, the
 * contents are dropped and the numbering starts again.
 */
#include "src/requests/openrequestcontentmanager.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

OpenRequestContentManager::OpenRequestContentManager(const Callback& resultCallback,
                                                     foundation::Allocator*)
: d_resultCallback(resultCallback)
, d_pending(std::make_shared<ChunkMap>())
, d_contents(std::make_shared<std::map<int, BundlerOpenRequestContent>>())
, d_logCategory(Util::makeCategory("qvlink.OpenRequestContentManager"))
{
}

OpenRequestContentManager::~OpenRequestContentManager() = default;

// Every open gets its own id, so two opens with equal content remain separate entries with
// separate results. Both maps are filled under one lock, as encode expects a content for each
// pending id.
void OpenRequestContentManager::add(const BundlerOpenRequestContent& item, std::int64_t resultId)
{
    foundation::LockGuard guard(&d_mutex);
    const int id = d_nextOpenId;
    (*d_pending)[id] = resultId;
    (*d_contents)[id] = item;
    d_nextOpenId = id + 1;
}

int OpenRequestContentManager::encode(std::vector<RequestContent>* contents,
                                      foundation::BlobBufferFactory* factory)
{
    // The lambdas read d_contents by reference, so it has to stay filled until this call returns.
    const int rc = Util::encodeChunkMap<api::protocol::OpenRequest>(
        contents, d_pending.get(), 16,
        [&](const ChunkMap::value_type& entry) { return (*d_contents)[entry.first].uts.size(); },
        [&](api::protocol::OpenRequest* request, const ChunkMap::value_type& entry) {
            const BundlerOpenRequestContent& item = (*d_contents)[entry.first];
            request->openList().emplace_back();
            api::protocol::Open& open = request->openList().back();
            // The id sent here is the key that handleResponse later looks up, so it must be the
            // map key and not the result id.
            open.id() = entry.first;
            (void)open.uts().fromBaseValue(api::String(item.uts.data(), item.uts.size()));
            // The element is set only for opens that asked for it.
            if (item.disableSubscriptionData) {
                open.disableSubscriptionData().makeDefaultValue();
            }
        },
        [](api::protocol::OpenRequest* request) { request->openList().clear(); },
        [this](const std::shared_ptr<ChunkMap>& chunk) { return makeResponseCallback(chunk); },
        1290, factory, d_logCategory, "Open", "rc == 0 && \"Fail to encode Open request\"",
        "INV");
    d_contents->clear();
    // Ids may repeat from one encode to the next, because a response is matched only within the
    // chunk its callback holds.
    d_nextOpenId = 0;
    return rc;
}

ResponseCallback OpenRequestContentManager::makeResponseCallback(
    const std::shared_ptr<ChunkMap>& chunk) const
{
    return Util::makeMapResponseCallback(chunk, d_resultCallback, d_logCategory,
                                         &OpenRequestContentManager::handleResponse);
}

void OpenRequestContentManager::handleResponse(RequestResult::Type type,
                                               const std::shared_ptr<ChunkMap>& chunk,
                                               const api::protocol::OpenResponse& response,
                                               const Callback& callback,
                                               const RequestLogCategory& category,
                                               const RequestGuid* requestGuid)
{
    QV_LOG_SET_HOLDER(*category);
    QV_LOG_DEBUG << "OpenResponse = " << Util::oneLine(response);
    std::vector<Bundler::ResultIdAndResult<Result>> results;
    for (const Result& result : response.resultList()) {
        const auto it = chunk->find(result.openId());
        if (it == chunk->end()) {
            // An id outside this chunk has no result id to report under, so its result is dropped
            // with a warning.
            QV_LOG_WARN << "Unexpected open id \"" << result.openId() << "\" in OpenResponse";
            continue;
        }
        Util::takeResult(&results, chunk.get(), it, result);
    }
    // Reports all matches of the response in one call, which also happens when there are none.
    callback(type, results, requestGuid);
}

}  // namespace qvlink
