#include "src/requests/routerequestcontentmanager.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

RouteRequestContentManager::RouteRequestContentManager(
    const Callback& resultCallback)
: d_resultCallback(std::make_shared<const Callback>(resultCallback))
, d_logCategory(Util::makeCategory("qvlink.RouteRequestContentManager"))
{
}

RouteRequestContentManager::~RouteRequestContentManager() = default;

void RouteRequestContentManager::add(const RoutingItem& item, std::int64_t resultId)
{
    Util::addEntry(&d_requestGroups, item, resultId);
}

int RouteRequestContentManager::encode(std::vector<RequestContent>* contents,
                                       foundation::BlobBufferFactory* factory)
{
    return Util::encodeGroups(&d_requestGroups, [&](const std::shared_ptr<RequestGroup>& group) {
        return Util::encodeGroupParts<api::protocol::RouteRequest>(
            group, d_resultCallback, d_logCategory, factory,
            [&](api::protocol::RouteRequest* request, const RequestPart& part) {
                return encodeRequestPart(contents, request, part, factory);
            });
    });
}

int RouteRequestContentManager::encodeRequestPart(
    std::vector<RequestContent>* contents, api::protocol::RouteRequest* request,
    const RequestPart& part, foundation::BlobBufferFactory* factory)
{
    request->routeList().clear();
    request->routeList().reserve(part.size());
    for (std::size_t k = 0; k < part.size(); ++k) {
        request->routeList().emplace_back();
        api::protocol::Route& entry = request->routeList().back();
        entry.id() = static_cast<int>(k);
        (void)entry.uts().fromBaseValue(
            api::String(part.at(k).topic.data(), part.at(k).topic.size()));
    }
    return Util::appendPartContent(contents, *request, part, &RouteRequestContentManager::handleResponse,
                                   1286,
                                   factory, "Route",
                                   "false && \"Failed to encode RouteRequest\"");
}

void RouteRequestContentManager::handleResponse(RequestResult::Type type,
                                                const api::protocol::RouteResponse& response,
                                                const RequestPart& part, const RequestGuid* requestGuid)
{
    QV_LOG_SET_HOLDER(*part.logCategory);
    QV_LOG_DEBUG << "RouteResponse = " << Util::oneLine(response);
    std::vector<Bundler::ResultIdAndResult<Result>> results;
    for (const Result& result : response.resultList()) {
        for (const int id : result.routeIdList()) {
            if (id < 0 || static_cast<std::size_t>(id) >= part.size()) {
                QV_LOG_WARN << "Unexpected route id: " << id << " in RouteResponse";
                continue;
            }
            Util::RequestEntry& entry = part.at(static_cast<std::size_t>(id));
            if (entry.resultId == 0) {
                QV_LOG_WARN << "Multiple results for route id: " << id << ". Ignoring.";
                continue;
            }
            results.emplace_back();
            results.back().resultId = entry.resultId;
            results.back().result.makeValue(result);
            entry.resultId = 0;
        }
    }
    (*part.resultCallback)(type, results, requestGuid);
}

}  // namespace qvlink
