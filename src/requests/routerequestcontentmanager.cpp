/*
 * Turns one part of a router group into a RouteRequest and spreads the results of its response
 * over the part's entries. Entries are known by their index in the part, sent as the route id.
 * Since one result may list several route ids, the handler walks results and then ids, and reports
 * the outcome in a single callback per response. A result id of 0 marks an entry as answered.
 */
#include "src/requests/routerequestcontentmanager.h"

namespace qvlink {

using Util = RequestContentManagerUtil;

RouteRequestContentManager::RouteRequestContentManager(const Callback& resultCallback)
: RoutingRequestContentManager(resultCallback, "qvlink.RouteRequestContentManager")
{
}

RouteRequestContentManager::~RouteRequestContentManager() = default;

int RouteRequestContentManager::encodeRequestPart(std::vector<RequestContent>* contents,
                                                  api::protocol::RouteRequest* request,
                                                  const RequestPart& part,
                                                  foundation::BlobBufferFactory* factory)
{
    // Drops entries left from an earlier use of the request object while keeping its other fields.
    request->routeList().clear();
    request->routeList().reserve(part.size());
    for (std::size_t k = 0; k < part.size(); ++k) {
        request->routeList().emplace_back();
        api::protocol::Route& entry = request->routeList().back();
        // The response handler indexes the part with this number, so it has to stay the entry's
        // position.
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
        // A result listing ids 0 and 2 is added twice, once under the result id of each entry.
        for (const int id : result.routeIdList()) {
            // The sign is tested before the cast, since a negative id would turn into a huge
            // unsigned index.
            if (id < 0 || static_cast<std::size_t>(id) >= part.size()) {
                QV_LOG_WARN << "Unexpected route id: " << id << " in RouteResponse";
                continue;
            }
            Util::RequestEntry& entry = part.at(static_cast<std::size_t>(id));
            // Also catches an id repeated within one result: for the list 1, 1 the second is
            // logged and dropped, so the first result wins.
            if (entry.resultId == 0) {
                QV_LOG_WARN << "Multiple results for route id: " << id << ". Ignoring.";
                continue;
            }
            Util::addResult(&results, entry.resultId, result);
            entry.resultId = 0;
        }
    }
    (*part.resultCallback)(type, results, requestGuid);
}

}  // namespace qvlink
