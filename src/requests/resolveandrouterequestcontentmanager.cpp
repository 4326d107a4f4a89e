/*
 * Turns one part of a router group into a ResolveAndRouteRequest and matches the results of its
 * response back to the part's entries. An entry's position in the part links the two: encoding
 * sends it as the id, and the response handler uses the returned id as an index. The entry's
 * result id doubles as its state, non-zero while waiting and 0 once answered.
 */
#include "src/requests/resolveandrouterequestcontentmanager.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

ResolveAndRouteRequestContentManager::ResolveAndRouteRequestContentManager(
    const Callback& resultCallback)
: RoutingRequestContentManager(resultCallback, "qvlink.ResolveAndRouteRequestContentManager")
{
}

ResolveAndRouteRequestContentManager::~ResolveAndRouteRequestContentManager() = default;

int ResolveAndRouteRequestContentManager::encodeRequestPart(
    std::vector<RequestContent>* contents, api::protocol::ResolveAndRouteRequest* request,
    const RequestPart& part, foundation::BlobBufferFactory* factory)
{
    // Only the entry list is rebuilt for this part; whatever else the caller set in the request
    // stays.
    request->resolveAndRouteList().clear();
    request->resolveAndRouteList().reserve(part.size());
    for (std::size_t k = 0; k < part.size(); ++k) {
        request->resolveAndRouteList().emplace_back();
        api::protocol::ResolveAndRoute& entry = request->resolveAndRouteList().back();
        // Numbering restarts at 0 in each message, so an id means something only together with its
        // part.
        entry.id() = static_cast<int>(k);
        entry.topic().assign(part.at(k).topic.data(), part.at(k).topic.size());
    }
    return Util::appendPartContent(contents, *request, part,
                                   &ResolveAndRouteRequestContentManager::handleResponse, 1288,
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
        // With 3 entries, ids 0 to 2 pass; -1 and 3 are logged and skipped, and the remaining
        // results are still handled.
        if (id < 0 || static_cast<std::size_t>(id) >= part.size()) {
            QV_LOG_WARN << composeLogText("Unexpected route id: " + std::to_string(id) +
                                              " in ResolveAndRouteResponse",
                                          requestIdAttribute(guid));
            continue;
        }
        Util::RequestEntry& entry = part.at(static_cast<std::size_t>(id));
        // A reference, not a copy: the reset below must reach the part's own entry, or a repeated
        // id would be reported twice.
        if (entry.resultId == 0) {
            QV_LOG_WARN << composeLogText("Multiple results for resolve and route id: " +
                                              std::to_string(id) + ". Ignoring.",
                                          requestIdAttribute(guid));
            continue;
        }
        Util::addResult(&results, entry.resultId, result);
        // Reset only after the result was added under this id; from here on the entry counts as
        // answered.
        entry.resultId = 0;
    }
    (*part.resultCallback)(type, results, requestGuid);
}

}  // namespace qvlink
