#include "src/requests/resolveandrouterequestcontentmanager.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

ResolveAndRouteRequestContentManager::ResolveAndRouteRequestContentManager(
    const Callback& resultCallback)
: d_resultCallback(std::make_shared<const Callback>(resultCallback))
, d_logCategory(Util::makeCategory("qvlink.ResolveAndRouteRequestContentManager"))
{
}

ResolveAndRouteRequestContentManager::~ResolveAndRouteRequestContentManager() = default;

void ResolveAndRouteRequestContentManager::add(const RoutingItem& item, std::int64_t resultId)
{
    Util::addEntry(&d_requestGroups, item, resultId);
}

int ResolveAndRouteRequestContentManager::encode(std::vector<RequestContent>* contents,
                                                 foundation::BlobBufferFactory* factory)
{
    return Util::encodeGroups(&d_requestGroups, [&](const std::shared_ptr<RequestGroup>& group) {
        return Util::encodeGroupParts<api::protocol::ResolveAndRouteRequest>(
            group, d_resultCallback, d_logCategory, factory,
            [&](api::protocol::ResolveAndRouteRequest* request, const RequestPart& part) {
                return encodeRequestPart(contents, request, part, factory);
            });
    });
}

int ResolveAndRouteRequestContentManager::encodeRequestPart(
    std::vector<RequestContent>* contents, api::protocol::ResolveAndRouteRequest* request,
    const RequestPart& part, foundation::BlobBufferFactory* factory)
{
    request->resolveAndRouteList().clear();
    request->resolveAndRouteList().reserve(part.size());
    for (std::size_t k = 0; k < part.size(); ++k) {
        request->resolveAndRouteList().emplace_back();
        api::protocol::ResolveAndRoute& entry = request->resolveAndRouteList().back();
        entry.id() = static_cast<int>(k);
        entry.topic().assign(part.at(k).topic.data(), part.at(k).topic.size());
    }
    return Util::appendPartContent(contents, *request, part, &ResolveAndRouteRequestContentManager::handleResponse,
                                   1288,
                                   factory, "ResolveAndRoute",
                                   "false && \"Failed to encode ResolveAndRouteRequest\"");
}

void ResolveAndRouteRequestContentManager::handleResponse(
    RequestResult::Type type, const api::protocol::ResolveAndRouteResponse& response,
    const RequestPart& part, const RequestGuid* requestGuid)
{
    QV_LOG_SET_HOLDER(*part.logCategory);
    const auto guid = Util::guidOf(requestGuid);
    QV_LOG_DEBUG << composeLogText("ResolveAndRouteResponse = " + Util::oneLine(response),
                                   requestIdAttribute(guid));
    std::vector<Bundler::ResultIdAndResult<Result>> results;
    for (const Result& result : response.resultList()) {
        const int id = result.resolveAndRouteId();
        if (id < 0 || static_cast<std::size_t>(id) >= part.size()) {
            QV_LOG_WARN << composeLogText("Unexpected route id: " + std::to_string(id) +
                                              " in ResolveAndRouteResponse",
                                          requestIdAttribute(guid));
            continue;
        }
        Util::RequestEntry& entry = part.at(static_cast<std::size_t>(id));
        if (entry.resultId == 0) {
            QV_LOG_WARN << composeLogText("Multiple results for resolve and route id: " +
                                              std::to_string(id) + ". Ignoring.",
                                          requestIdAttribute(guid));
            continue;
        }
        results.emplace_back();
        results.back().resultId = entry.resultId;
        results.back().result.makeValue(result);
        entry.resultId = 0;
    }
    (*part.resultCallback)(type, results, requestGuid);
}

}  // namespace qvlink
