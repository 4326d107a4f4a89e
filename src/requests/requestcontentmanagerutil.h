#ifndef SRC_REQUESTS_REQUESTCONTENTMANAGERUTIL_H
#define SRC_REQUESTS_REQUESTCONTENTMANAGERUTIL_H

// What the request content managers share:
//  - `makeRequestContent`: a generated request BER-encoded into a
//    `RequestContent` with its prolog (message type, BER, packet length and
//    padding) and response callback;
//  - the map-based result step: a request's chunk map (its outstanding
//    entries, key to result id) matched against each decoded response by a
//    response handler, and whatever is left failed through a failure
//    handler at the request's end;
//  - the part-based result step: a request's contiguous range of a group's
//    entries, each entry answered or failed at most once (its result id
//    set to 0).
// Everything a response callback needs is held by value or by shared
// pointer, so that it keeps working after its manager is gone. A chunk map
// or a part has no lock: the request provider reports the results of one
// request one at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/system/assert.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/requestguid.h"
#include "src/requests/bundler.h"
#include "src/requests/sessionutil.h"
#include "src/services/requestprovider.h"

namespace qvlink {

// The interface of a content manager whose entries are `Item`s: the
// bundle adds entries and encodes them; tests stand in their own managers.
template <class Item>
class ItemRequestContentManager {
  public:
    virtual ~ItemRequestContentManager() = default;

    // Appends one content per request built; 0 on success.
    virtual int encode(std::vector<RequestContent>* contents,
                       foundation::BlobBufferFactory* factory) = 0;

    virtual void add(const Item& item, std::int64_t resultId) = 0;
};

// The log category of a manager, shared with its response callbacks.
using RequestLogCategory = std::shared_ptr<const foundation::ComponentCategoryHolder>;

struct RequestContentManagerUtil {
    // The estimated size of a routable request is kept at or below this:
    // 90% of the 12,582,912-byte message limit, rounded down.
    static constexpr std::int64_t k_MAX_REQUEST_SIZE = 0xACCCCC;

    // The payload encoding of a prolog: the low four bits of byte 16.
    static int payloadEncoding(const api::MessageProlog& prolog)
    {
        return prolog.payloadEncoding();
    }

    // The one-line print of a generated message.
    template <class T>
    static std::string oneLine(const T& message)
    {
        std::ostringstream text;
        message.print(text, 0, -1);
        return text.str();
    }

    // A new shared category holder of `name`.
    static RequestLogCategory makeCategory(const char* name)
    {
        return std::make_shared<const foundation::ComponentCategoryHolder>(name);
    }

    // Appends `result`, reported for `resultId`, to `*results`.
    template <class R>
    static void addResult(std::vector<Bundler::ResultIdAndResult<R>>* results,
                          std::int64_t resultId, const R& result)
    {
        results->emplace_back();
        results->back().resultId = resultId;
        results->back().result.makeValue(result);
    }

    // Appends `result` for the entry `it` of `*chunk` to `*results` and
    // drops the entry: it is answered.
    template <class ChunkMap, class R>
    static void takeResult(std::vector<Bundler::ResultIdAndResult<R>>* results, ChunkMap* chunk,
                           typename ChunkMap::iterator it, const R& result)
    {
        addResult(results, it->second, result);
        chunk->erase(it);
    }

    // The BER size of `request`, encoded into a scratch blob from `factory`;
    // the result code of the encoding is not looked at.
    template <class T>
    static std::int64_t measure(const T& request, foundation::BlobBufferFactory* factory)
    {
        foundation::Blob scratch(factory);
        (void)SessionUtil::encodeBer(&scratch, request);
        return scratch.dataLength();
    }

    // Fills `*content` with `request` BER-encoded into a blob from
    // `factory`, a default prolog carrying `messageType`, payload encoding 2,
    // the packet length and the payload padding, and a copy of `callback`.
    // 0 on success; -1, with `*content` unchanged, when encoding failed.
    template <class T>
    static int makeRequestContent(RequestContent* content, const T& request,
                                  const ResponseCallback& callback, std::uint16_t messageType,
                                  foundation::BlobBufferFactory* factory)
    {
        foundation::Blob payload(factory);
        if (SessionUtil::encodeBer(&payload, request) != 0) {
            return -1;
        }
        fillContent(content, payload, callback, messageType);
        return 0;
    }

    // Stores `payload`, a prolog for it and `callback` into `*content`.
    static void fillContent(RequestContent* content, const foundation::Blob& payload,
                            const ResponseCallback& callback, std::uint16_t messageType);

    // Appends `request`, BER-encoded with `messageType` and answered
    // through `callback`, to `*contents`; folds the encoding's result code
    // into `*rc`, logs the request as "<name>Request = ..." under
    // `category` and reports an
    // assertion of `level` with `assertText` while `*rc` is not 0. The
    // content is appended also when encoding failed.
    template <class T>
    static void appendRequestContent(std::vector<RequestContent>* contents, int* rc,
                                     const T& request, const ResponseCallback& callback,
                                     std::uint16_t messageType,
                                     foundation::BlobBufferFactory* factory,
                                     const RequestLogCategory& category, const char* name,
                                     const char* assertText, const char* level)
    {
        QV_LOG_SET_HOLDER(*category);
        RequestContent content;
        *rc |= makeRequestContent(&content, request, callback, messageType, factory);
        QV_LOG_DEBUG << name << "Request = " << oneLine(request);
        if (*rc != 0) {
            foundation::Assert::reportViolation(
                foundation::AssertionRecord{assertText, __FILE__, __LINE__, level});
        }
        contents->push_back(content);
    }

    // Walks the entries [begin, end), adding each to the request through
    // `append(entry)`; before an entry that would take the request over the
    // size limit (`base` plus, per entry, its `lengthOf(entry)` bytes and
    // `perEntry`) or past `maxCount` entries, the batch so far is handed to
    // `flush(first, last)`; the last batch is flushed at the end. No batch
    // is empty.
    template <class Iterator, class LengthOf, class Append, class Flush>
    static void cutIntoBatches(Iterator begin, Iterator end, std::int64_t base,
                               std::int64_t perEntry, const LengthOf& lengthOf,
                               const Append& append, const Flush& flush,
                               std::int64_t maxCount = 2147483647)
    {
        Iterator first = begin;
        std::int64_t count = 0;
        std::int64_t sum = 0;
        for (Iterator it = begin; it != end; ++it) {
            const auto length = static_cast<std::int64_t>(lengthOf(*it));
            if (count >= maxCount ||
                base + sum + length + perEntry * (count + 1) > k_MAX_REQUEST_SIZE) {
                if (count > 0) {
                    flush(first, it);
                }
                first = it;
                count = 0;
                sum = 0;
            }
            append(*it);
            sum += length;
            ++count;
        }
        if (count > 0) {
            flush(first, end);
        }
    }

    // Encodes the entries of `*pending` (key to result id, in key order)
    // into `Request`s cut under the size limit (the empty request's BER
    // size plus, per entry, its `lengthOf(entry)` bytes and `perEntry`) and
    // after `maxCount` entries; `append(&request, entry)` lists an entry and
    // `clear(&request)` empties the list after each request. Each request
    // is appended as `appendRequestContent` does, answered through
    // `makeCallback(chunk)` over a chunk map of its own entries. Empties
    // `*pending`; 0 when it was empty, else the folded result codes.
    template <class Request, class ChunkMap, class LengthOf, class Append, class Clear,
              class MakeCallback>
    static int encodeChunkMap(std::vector<RequestContent>* contents, ChunkMap* pending,
                              std::int64_t perEntry, const LengthOf& lengthOf,
                              const Append& append, const Clear& clear,
                              const MakeCallback& makeCallback, std::uint16_t messageType,
                              foundation::BlobBufferFactory* factory,
                              const RequestLogCategory& category, const char* name,
                              const char* assertText, const char* level,
                              std::int64_t maxCount = 2147483647)
    {
        QV_LOG_SET_HOLDER(*category);
        if (pending->empty()) {
            return 0;
        }
        Request request;
        const std::int64_t base = measure(request, factory);

        int rc = 0;
        using Iterator = typename ChunkMap::const_iterator;
        cutIntoBatches(
            pending->cbegin(), pending->cend(), base, perEntry, lengthOf,
            [&](const typename ChunkMap::value_type& entry) { append(&request, entry); },
            [&](Iterator first, Iterator end) {
                auto chunk = std::make_shared<ChunkMap>(first, end);
                appendRequestContent(contents, &rc, request, makeCallback(chunk), messageType,
                                     factory, category, name, assertText, level);
                clear(&request);
            },
            maxCount);
        pending->clear();
        return rc;
    }

    // ---- the map-based result step

    // Reports every entry left in `*chunkMap` (in the map's order) through
    // `failureHandler` with `type`, also when none is left, and empties
    // the map.
    template <class ChunkMap>
    static void failRemaining(
        RequestResult::Type type, ChunkMap* chunkMap,
        const std::function<void(RequestResult::Type, const std::vector<std::int64_t>&)>&
            failureHandler)
    {
        std::vector<std::int64_t> resultIds;
        resultIds.reserve(chunkMap->size());
        for (const auto& entry : *chunkMap) {
            resultIds.push_back(entry.second);
        }
        chunkMap->clear();
        failureHandler(type, resultIds);
    }

    // One result of a sent request of a map-based manager: a response is
    // decoded into a `Response` and handed to `responseHandler`; a FINAL
    // response that leaves entries, an undecodable response and every
    // failure type fail the remaining entries.
    template <class Response, class ChunkMap>
    static void handleRequestResult(
        const std::shared_ptr<ChunkMap>& chunkMap,
        const std::function<void(RequestResult::Type, const std::shared_ptr<ChunkMap>&,
                                 const Response&, const RequestGuid*)>& responseHandler,
        const std::function<void(RequestResult::Type, const std::vector<std::int64_t>&)>&
            failureHandler,
        const RequestLogCategory& category, RequestResult::Type type,
        const api::MessageProlog& prolog, const foundation::Blob& payload,
        const RequestGuid* requestGuid)
    {
        QV_LOG_SET_HOLDER(*category);
        if (type != RequestResult::FINAL_RESPONSE && type != RequestResult::PARTIAL_RESPONSE) {
            failRemaining(type, chunkMap.get(), failureHandler);
            return;
        }
        Response response;
        if (SessionUtil::decodeBer(&response, payloadEncoding(prolog), payload) != 0) {
            QV_LOG_WARN << "Failed to decode response";
            failRemaining(type, chunkMap.get(), failureHandler);
            return;
        }
        responseHandler(type, chunkMap, response, requestGuid);
        if (type == RequestResult::PARTIAL_RESPONSE || chunkMap->empty()) {
            return;
        }
        QV_LOG_WARN
            << "Received FINAL_RESPONSE, but not all the entries in the request got a result";
        failRemaining(RequestResult::FINAL_RESPONSE, chunkMap.get(), failureHandler);
    }

    // The response callback of a sent request of a map-based manager:
    // the result step over `chunkMap`, answering through `handleResponse`
    // and failing through `failEntries`, both with `resultCallback`.
    template <class ChunkMap, class Response, class R>
    static ResponseCallback makeMapResponseCallback(
        const std::shared_ptr<ChunkMap>& chunkMap, const Bundler::ResultCallback<R>& resultCallback,
        const RequestLogCategory& category,
        void (*handleResponse)(RequestResult::Type, const std::shared_ptr<ChunkMap>&,
                               const Response&, const Bundler::ResultCallback<R>&,
                               const RequestLogCategory&, const RequestGuid*))
    {
        const Bundler::ResultCallback<R> callback = resultCallback;
        std::function<void(RequestResult::Type, const std::shared_ptr<ChunkMap>&, const Response&,
                           const RequestGuid*)>
            responseHandler = [callback, category, handleResponse](
                                  RequestResult::Type type, const std::shared_ptr<ChunkMap>& map,
                                  const Response& response, const RequestGuid* guid) {
                handleResponse(type, map, response, callback, category, guid);
            };
        std::function<void(RequestResult::Type, const std::vector<std::int64_t>&)> failureHandler =
            [callback](RequestResult::Type type, const std::vector<std::int64_t>& ids) {
                failEntries<R>(type, ids, callback);
            };
        return [chunkMap, responseHandler, failureHandler, category](
                   RequestResult::Type type, const api::MessageProlog& prolog,
                   const foundation::Blob& payload, const RequestGuid* guid) {
            handleRequestResult<Response>(chunkMap, responseHandler, failureHandler, category,
                                          type, prolog, payload, guid);
        };
    }

    // The pending entries of a (re)subscription manager by service object,
    // each with the service it was added for.
    template <class Pending>
    using ServiceGroups =
        std::map<const ServiceImpl*,
                 std::pair<std::shared_ptr<const ServiceImpl>, std::shared_ptr<Pending>>>;

    // The pending entries of `service` in `*groups`, made when missing.
    template <class Pending>
    static Pending& serviceGroup(ServiceGroups<Pending>* groups,
                                 const std::shared_ptr<const ServiceImpl>& service)
    {
        auto& group = (*groups)[service.get()];
        if (!group.first) {
            group.first = service;
        }
        if (!group.second) {
            group.second = std::make_shared<Pending>();
        }
        return *group.second;
    }

    // Hands the entries of every group, first those the platform resolves
    // first, then the others, to `encodeGroup(entries, resolveRequired)`
    // and empties the groups. 1 when any encoding of the first groups failed
    // (the others are then kept), else 1 when any of the others failed, else 0.
    template <class Pending, class EncodeGroup>
    static int encodeServiceGroups(ServiceGroups<Pending>* resolveRequiredGroups,
                                   ServiceGroups<Pending>* groups, const EncodeGroup& encodeGroup)
    {
        const auto encodeAll = [&encodeGroup](ServiceGroups<Pending>* all, bool resolveRequired) {
            int rc = 0;
            for (const auto& group : *all) {
                if (group.second.second) {
                    rc |= encodeGroup(group.second.second, resolveRequired);
                }
            }
            all->clear();
            return rc;
        };
        if (encodeAll(resolveRequiredGroups, true) != 0) {
            return 1;
        }
        return encodeAll(groups, false) != 0 ? 1 : 0;
    }

    // The failure handler of a map-based manager: every id with a null
    // result, and a null request GUID.
    template <class R>
    static void failEntries(RequestResult::Type type, const std::vector<std::int64_t>& resultIds,
                            const Bundler::ResultCallback<R>& resultCallback)
    {
        std::vector<Bundler::ResultIdAndResult<R>> results(resultIds.size());
        for (std::size_t i = 0; i < resultIds.size(); ++i) {
            results[i].resultId = resultIds[i];
        }
        resultCallback(type, results, nullptr);
    }

    // ---- the part-based result step

    // One entry of a resolve-and-route or route group; its result id
    // becomes 0 once it has been reported.
    struct RequestEntry {
        std::string topic;
        std::int64_t resultId = 0;
    };

    // The entries added under one set of router ids since the last encode.
    struct RequestGroup {
        std::vector<RequestEntry> entries;
        std::vector<std::string> routerIds;
    };

    // One wire request's share of a group: the entries [begin, end).
    template <class R>
    struct RequestPart {
        std::shared_ptr<RequestGroup> group;
        std::size_t entriesBegin = 0;
        std::size_t entriesEnd = 0;
        std::shared_ptr<const Bundler::ResultCallback<R>> resultCallback;
        RequestLogCategory logCategory;

        std::size_t size() const { return entriesEnd - entriesBegin; }
        RequestEntry& at(std::size_t routeId) const
        {
            return group->entries[entriesBegin + routeId];
        }
    };

    // The groups of a part-based manager, by group key.
    using RequestGroups = std::map<std::vector<std::string>, std::shared_ptr<RequestGroup>>;

    // Adds `item`'s topic with `resultId` to the group of its router ids.
    static void addEntry(RequestGroups* groups, const RoutingItem& item, std::int64_t resultId)
    {
        std::shared_ptr<RequestGroup>& group = (*groups)[makeGroupKey(item.routerIds)];
        if (!group) {
            group = std::make_shared<RequestGroup>();
            group->routerIds = item.routerIds;
        }
        group->entries.push_back(RequestEntry{item.topic, resultId});
    }

    // Takes every group out of `*groups` and hands it to `encodeGroup`;
    // 0, or the first failure code (the groups after it are dropped).
    template <class EncodeGroup>
    static int encodeGroups(RequestGroups* groups, const EncodeGroup& encodeGroup)
    {
        auto taken = std::move(*groups);
        groups->clear();
        for (const auto& group : taken) {
            const int rc = encodeGroup(group.second);
            if (rc != 0) {
                return rc;
            }
        }
        return 0;
    }

    // Cuts the entries of `group` into parts under the size limit (the BER
    // size of a `Request` naming the group's routers plus, per entry, its
    // topic bytes and 12) and hands each part, with that request, to
    // `encodePart`; 0, or the first failure code.
    template <class Request, class R, class EncodePart>
    static int encodeGroupParts(const std::shared_ptr<RequestGroup>& group,
                                const std::shared_ptr<const Bundler::ResultCallback<R>>& callback,
                                const RequestLogCategory& category,
                                foundation::BlobBufferFactory* factory,
                                const EncodePart& encodePart)
    {
        if (group->entries.empty()) {
            return 0;
        }
        Request request;
        fillConnectivity(&request.connectivity(), group->routerIds);
        const std::int64_t base = measure(request, factory);

        RequestPart<R> part{group, 0, 0, callback, category};
        std::int64_t count = 1;
        std::int64_t sum = static_cast<std::int64_t>(group->entries[0].topic.size());
        for (std::size_t i = 1; i < group->entries.size(); ++i) {
            const auto length = static_cast<std::int64_t>(group->entries[i].topic.size());
            if (count >= 2147483647 ||
                base + sum + length + 12 * (count + 1) > k_MAX_REQUEST_SIZE) {
                part.entriesEnd = i;
                const int rc = encodePart(&request, part);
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
        return encodePart(&request, part);
    }

    // Appends `request`, holding the entries of `part`, BER-encoded with
    // `messageType` and answered through `handleResponse`, to `*contents`,
    // and logs it as "<name>Request = ...". When encoding fails nothing is
    // appended: the part's outstanding topics are logged and an assertion
    // with `assertText` is reported. Always 0.
    template <class Response, class Request, class R>
    static int appendPartContent(
        std::vector<RequestContent>* contents, const Request& request, const RequestPart<R>& part,
        void (*handleResponse)(RequestResult::Type, const Response&, const RequestPart<R>&,
                               const RequestGuid*),
        std::uint16_t messageType, foundation::BlobBufferFactory* factory, const char* name,
        const char* assertText)
    {
        QV_LOG_SET_HOLDER(*part.logCategory);
        std::function<void(RequestResult::Type, const Response&, const RequestPart<R>&,
                           const RequestGuid*)>
            handler = handleResponse;
        const ResponseCallback callback = [part, handler](RequestResult::Type type,
                                                          const api::MessageProlog& prolog,
                                                          const foundation::Blob& payload,
                                                          const RequestGuid* guid) {
            handlePartResult<Response>(part, handler, type, prolog, payload, guid);
        };
        contents->emplace_back();
        const int rc = makeRequestContent(&contents->back(), request, callback, messageType,
                                          factory);
        if (rc != 0) {
            contents->pop_back();
            std::string text;
            for (std::size_t k = 0; k < part.size(); ++k) {
                if (part.at(k).resultId != 0) {
                    text += "\n>>> " + part.at(k).topic;
                }
            }
            QV_LOG_WARN << "Failed to encode " << name << " request (rc=" << rc
                        << ") containing:" << text;
            foundation::Assert::reportViolation(
                foundation::AssertionRecord{assertText, __FILE__, __LINE__, "INV"});
        }
        QV_LOG_DEBUG << name << "Request = " << oneLine(request);
        return 0;
    }

    // Reports every entry of the part not reported yet with a null result,
    // passing `requestGuid` on, also when none is left.
    template <class R>
    static void failPendingEntries(RequestResult::Type type, const RequestPart<R>& part,
                                   const RequestGuid* requestGuid)
    {
        std::vector<Bundler::ResultIdAndResult<R>> results;
        for (std::size_t i = 0; i < part.size(); ++i) {
            RequestEntry& entry = part.at(i);
            if (entry.resultId != 0) {
                results.emplace_back();
                results.back().resultId = entry.resultId;
                entry.resultId = 0;
            }
        }
        (*part.resultCallback)(type, results, requestGuid);
    }

    // One result of a sent request of a part-based manager.
    template <class Response, class R>
    static void handlePartResult(
        const RequestPart<R>& part,
        const std::function<void(RequestResult::Type, const Response&, const RequestPart<R>&,
                                 const RequestGuid*)>& responseHandler,
        RequestResult::Type type, const api::MessageProlog& prolog,
        const foundation::Blob& payload, const RequestGuid* requestGuid)
    {
        QV_LOG_SET_HOLDER(*part.logCategory);
        if (type != RequestResult::FINAL_RESPONSE && type != RequestResult::PARTIAL_RESPONSE) {
            failPendingEntries(type, part, requestGuid);
            return;
        }
        Response response;
        if (SessionUtil::decodeBer(&response, payloadEncoding(prolog), payload) != 0) {
            QV_LOG_WARN << composeLogText("Failed to decode.", requestIdAttribute(guidOf(requestGuid)));
            failPendingEntries(type, part, requestGuid);
            return;
        }
        responseHandler(type, response, part, requestGuid);
        if (type != RequestResult::FINAL_RESPONSE) {
            return;
        }
        std::string text;
        for (std::size_t i = 0; i < part.size(); ++i) {
            const RequestEntry& entry = part.at(i);
            if (entry.resultId != 0) {
                text += "\n>>> ";
                text += entry.topic;
            }
        }
        if (text.empty()) {
            return;
        }
        QV_LOG_WARN << composeLogText(
            "Received FINAL_RESPONSE, but not all the elements in the request got a result" +
                text,
            requestIdAttribute(guidOf(requestGuid)));
        failPendingEntries(RequestResult::FINAL_RESPONSE, part, requestGuid);
    }

    // The nullable form of a request GUID pointer.
    static foundation::NullableValue<RequestGuid> guidOf(const RequestGuid* requestGuid)
    {
        foundation::NullableValue<RequestGuid> guid;
        if (requestGuid) {
            guid.makeValue(*requestGuid);
        }
        return guid;
    }

    // The group key of a list of router ids: the ids sorted byte-wise.
    static std::vector<std::string> makeGroupKey(const std::vector<std::string>& routerIds);

    // A connectivity naming each router id, in the given order.
    static void fillConnectivity(api::protocol::Connectivity* connectivity,
                                 const std::vector<std::string>& routerIds);
};

}  // namespace qvlink

#endif
