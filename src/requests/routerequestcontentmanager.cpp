#include "src/requests/routerequestcontentmanager.h"

#include "foundation/system/assert.h"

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
    std::shared_ptr<RequestGroup>& group = d_requestGroups[Util::makeGroupKey(item.routerIds)];
    if (!group) {
        group = std::make_shared<RequestGroup>();
        group->routerIds = item.routerIds;
    }
    group->entries.push_back(Util::RequestEntry{item.topic, resultId});
}

int RouteRequestContentManager::encode(std::vector<RequestContent>* contents,
                                                 foundation::BlobBufferFactory* factory)
{
    auto groups = std::move(d_requestGroups);
    d_requestGroups.clear();
    for (const auto& group : groups) {
        const int rc = encodeRequestGroup(contents, group.second, factory);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int RouteRequestContentManager::encodeRequestGroup(
    std::vector<RequestContent>* contents, const std::shared_ptr<RequestGroup>& group,
    foundation::BlobBufferFactory* factory)
{
    if (group->entries.empty()) {
        return 0;
    }
    api::protocol::RouteRequest request;
    Util::fillConnectivity(&request.connectivity(), group->routerIds);
    const std::int64_t base = Util::measure(request, factory);

    RequestPart part{group, 0, 0, d_resultCallback, d_logCategory};
    std::int64_t count = 1;
    std::int64_t sum = static_cast<std::int64_t>(group->entries[0].topic.size());
    for (std::size_t i = 1; i < group->entries.size(); ++i) {
        const auto length = static_cast<std::int64_t>(group->entries[i].topic.size());
        if (count >= 2147483647 ||
            base + sum + length + 12 * (count + 1) > Util::k_MAX_REQUEST_SIZE) {
            part.entriesEnd = i;
            const int rc = encodeRequestPart(contents, &request, part, factory);
            if (rc != 0) {
                return rc;
            }
            part.entriesBegin = i;
            count = 1;
            sum = length;
        }
        else {
            ++count;
            sum += length;
        }
    }
    part.entriesEnd = group->entries.size();
    return encodeRequestPart(contents, &request, part, factory);
}

int RouteRequestContentManager::encodeRequestPart(
    std::vector<RequestContent>* contents, api::protocol::RouteRequest* request,
    const RequestPart& part, foundation::BlobBufferFactory* factory)
{
    QV_LOG_SET_HOLDER(*d_logCategory);
    request->routeList().clear();
    request->routeList().reserve(part.size());
    for (std::size_t k = 0; k < part.size(); ++k) {
        request->routeList().emplace_back();
        api::protocol::Route& entry = request->routeList().back();
        entry.id() = static_cast<int>(k);
        (void)entry.uts().fromBaseValue(
            api::String(part.at(k).topic.data(), part.at(k).topic.size()));
    }
    std::function<void(RequestResult::Type, const api::protocol::RouteResponse&,
                       const RequestPart&, const RequestGuid*)>
        handler = &RouteRequestContentManager::handleResponse;
    const ResponseCallback callback = [part, handler](RequestResult::Type type,
                                                      const api::MessageProlog& prolog,
                                                      const foundation::Blob& payload,
                                                      const RequestGuid* guid) {
        Util::handlePartResult<api::protocol::RouteResponse>(part, handler, type,
                                                                        prolog, payload, guid);
    };
    contents->emplace_back();
    const int rc = Util::makeRequestContent(&contents->back(), *request, callback, 1286, factory);
    if (rc != 0) {
        contents->pop_back();
        std::string text;
        for (std::size_t k = 0; k < part.size(); ++k) {
            if (part.at(k).resultId != 0) {
                text += "\n>>> " + part.at(k).topic;
            }
        }
        QV_LOG_WARN << "Failed to encode Route request (rc=" << rc << ") containing:"
                    << text;
        QV_ASSERT_INVOKE("false && \"Failed to encode RouteRequest\"");
    }
    QV_LOG_DEBUG << "RouteRequest = " << Util::oneLine(*request);
    return 0;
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
