/*
 * Turns a list of topic strings into resolved and, on request, created topics, and takes them down
 * again. createTopics sorts the topics by what they wait for: nothing, a resolve request, an
 * object id request or a service registration. Answers arrive through callbacks that settle the
 * topics; completeTopic counts them on a counter shared by the whole call, and the last one fills
 * in the list, publishes events and has the topic objects created. Waiting groups sit in
 * d_pendingResolutions, keyed by the group's address, and d_lock is held while this state changes.
 */
#include "src/provider/topicmanager.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>

#include "foundation/buffers/blobstreambuf.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/provider/providerlogtext.h"
#include "src/provider/providermessageutil.h"
#include "src/services/requestprovider.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/providermanagers.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/topiclistimpl.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"
#include "src/subscriptions/topicstringutil.h"

#include "include/qvlink/qvlink.h"

namespace qvlink {

namespace topic_manager_detail {

// The two STATUS numbers are event types given to SimpleEventList::create; the others select the
// admin message to build.
const int k_TM_RESOLUTION_STATUS = 12;
const int k_TM_TOPIC_STATUS = 13;
const int k_TM_RESOLUTION_SUCCESS = 17;
const int k_TM_RESOLUTION_FAILURE = 18;
const int k_TM_TOPIC_CREATED = 28;
const int k_TM_TOPIC_CREATE_FAILURE = 29;
const int k_TM_TOPIC_DELETED = 37;

// The reason of a topic failed during classification.
DetailedResult tmClassificationFailure(int status, const std::string& topic,
                                     const std::string& service)
{
    // A bad service is reported by the service name and a bad topic by the whole topic string, as
    // in "Resolution failure: bad service - //ns/svc".
    std::string description = "Resolution failure: ";
    if (status == TopicManager::e_BAD_SERVICE) {
        description += "bad service - " + service;
    }
    else if (status == TopicManager::e_BAD_TOPIC) {
        description += "bad topic - " + topic;
    }
    else {
        description += "other";
    }
    return DetailedResult(status, description, "ProviderSession", "BAD_ARGS", "");
}

// The result points into `text`, so it may be used only while `text` lives unchanged. An empty
// text becomes a null pointer, not an empty C string.
const char* tmTextOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The reason of an ErrorInfo: its code, message, source and category (or
// "UNCLASSIFIED" when empty) and subcategory (or "" when absent).
DetailedResult tmReasonOf(const api::protocol::ErrorInfo& error)
{
    const std::string category(error.category().data(), error.category().size());
    std::string subcategory;
    if (!error.subcategory().isNull()) {
        subcategory.assign(error.subcategory().value().data(), error.subcategory().value().size());
    }
    return DetailedResult(static_cast<int>(error.code()),
                          std::string(error.errorMessage().data(), error.errorMessage().size()),
                          std::string(error.source().data(), error.source().size()),
                          category.empty() ? std::string("UNCLASSIFIED") : category, subcategory);
}

// The topic strings of a group joined by ", ".
std::string tmJoinedTopics(const std::vector<std::shared_ptr<TopicManager::TopicInfo>>& group)
{
    std::string names;
    for (const auto& topic : group) {
        names += (names.empty() ? "" : ", ") + *topic->d_topicString;
    }
    return names;
}

// `prefix` followed by the one-line print of `value`.
template <class VALUE>
std::string tmPrinted(const char* prefix, const VALUE& value)
{
    std::string text = prefix;
    appendToString(text, value);
    return text;
}

// The "RequestId" attribute of an answer's records: the request guid, or
// "NULL" without one. Streamed after a record's text, it appends the
// attribute list the way a log message with that one attribute prints it.
struct TmRequestId {
    // A reference, not a copy: the optional must outlive the log statement that streams this
    // object.
    const std::optional<RequestGuid>& d_guid;
};

std::ostream& operator<<(std::ostream& stream, const TmRequestId& id)
{
    foundation::LogMessage message;
    message << (id.d_guid ? requestIdAttribute(foundation::NullableValue<RequestGuid>(*id.d_guid))
                          : requestIdAttribute(foundation::NullableValue<RequestGuid>()));
    return stream << message;
}

TmRequestId tmRequestIdOf(const std::optional<RequestGuid>& guid) { return TmRequestId{guid}; }

}  // namespace topic_manager_detail

using namespace topic_manager_detail;

TopicManager::TopicManager(const ProviderCollaborators& collaborators)
: d_allocator_p(collaborators.d_allocator_p)
, d_serviceManager_sp(collaborators.d_serviceManager)
, d_requestProvider_sp(collaborators.d_requestProvider)
, d_eventPublisher_sp(collaborators.d_eventPublisher)
, d_adminServiceHolder_sp(collaborators.d_adminServiceHolder)
, d_blobBufferFactory_p(collaborators.d_blobBufferFactory_p)
, d_subscriberManager_sp(collaborators.d_subscriberManager)
, d_topicRegistry(collaborators.d_topicRegistry)
, d_logger("qvlink.providersession.topicmanager", collaborators.d_instanceNumber)
{
}

TopicManager::~TopicManager() = default;

std::shared_ptr<ServiceImpl> TopicManager::lookUpService(const std::string& name) const
{
    // Without a service manager no service is found, and createTopics then treats the topic's
    // service as unregistered.
    return d_serviceManager_sp ? d_serviceManager_sp->getService(name) : nullptr;
}

std::size_t TopicManager::numPendingGroups() const
{
    foundation::LockGuard guard(&d_lock);
    // A group that was answered successfully stays in the map until the last topic of its whole
    // list is settled, so the number can include groups that wait for no answer of their own.
    return d_pendingResolutions.size();
}

// Runs in four steps: check every string, classify every topic, send one request per group, then
// start the registrations. Topics that need no answer are settled during classification, so the
// whole call can finish, callbacks included, before this returns. d_lock is held throughout, so an
// answer arriving on another thread is processed only after all groups have been handed out. A
// return of 0 means the list was taken on; the outcome of each topic is in its entry.
int TopicManager::createTopics(const std::shared_ptr<TopicListImpl>& list, bool autoRegister,
                               bool createObjects, bool create,
                               const std::shared_ptr<UserHandleImpl>& identity,
                               const Completion& completion)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_lock);
    auto topics = std::make_shared<std::vector<std::shared_ptr<TopicInfo>>>();
    const std::size_t size = list ? list->size() : 0;
    // All strings are checked before anything is grouped or sent, so one malformed string rejects
    // the whole list and leaves no topic half processed.
    for (std::size_t i = 0; i < size; ++i) {
        const TopicListImpl::Entry& entry = list->entry(i);
        if (!TopicStringUtil::hasTopic(entry.topicString.c_str())) {
            const std::string text =
                "Cannot parse specified topic. Bad Topic - '" + entry.topicString + "'";
            QV_LOG_WARN << text;
            // The log gets the full text, the thread's last error only its first 511 characters.
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, text.substr(0, 511).c_str());
        }
        auto topic = std::make_shared<TopicInfo>();
        topic->d_topicString = std::make_shared<const std::string>(entry.topicString);
        topic->d_correlationId = entry.correlationId;
        topic->d_topicId = entry.topicId;
        // An entry that asks for no resolution starts out resolved; when its service is
        // registered, the classification below settles it at once without a request.
        if (!entry.resolve) {
            topic->d_status = e_RESOLVED;
        }
        topics->push_back(std::move(topic));
    }
    if (topics->empty()) {
        // Covers a null list as well as an empty one. completeTopic dereferences d_topicList
        // without a test and relies on this return.
        return 0;
    }
    // This struct is copied into the pending map and into every callback. The copies share
    // d_topics and d_completedCount through their pointers, so an answer to any group advances the
    // same count.
    ResolutionInfo info;
    info.d_topicList = list;
    info.d_identity = identity;
    info.d_createTopicObjects = createObjects;
    info.d_isCreateTopics = create;
    info.d_callback = completion;
    info.d_topics = topics;
    info.d_completedCount = std::make_shared<std::atomic<int>>(0);

    // Three kinds of groups, one request or registration per key: by publisher resolution service
    // id, by the name of the resolution service, and by the name of the service to register. Being
    // ordered maps, they are sent in key order.
    std::map<int, TopicGroup> resolveGroups;
    std::map<std::string, TopicGroup> objectIdGroups;
    std::map<std::string, TopicGroup> registrationGroups;
    // Makes the group on the first topic of a key, so no group in these maps is ever empty.
    const auto into = [](auto& groups, const auto& key, const std::shared_ptr<TopicInfo>& topic) {
        TopicGroup& group = groups[key];
        if (!group) {
            group = std::make_shared<std::vector<std::shared_ptr<TopicInfo>>>();
        }
        group->push_back(topic);
    };

    // The order of the tests decides. A reserved topic fails before any lookup, a preset
    // e_RESOLVED status wins over every resolution route, a publisher resolution id wins over a
    // resolution service name, and a registered service with neither resolves its topics as they
    // are. Only an unregistered service reaches the autoRegister test.
    for (const std::shared_ptr<TopicInfo>& topic : *topics) {
        const std::string serviceName = TopicStringUtil::serviceName(topic->d_topicString);
        int failed = 0;
        bool resolvedNow = false;
        if (TopicStringUtil::isReservedTopic(topic->d_topicString)) {
            QV_LOG_WARN << "Using Trevanix Reserved TopicString '" << *topic->d_topicString
                        << "'";
            failed = e_BAD_TOPIC;
        }
        else {
            topic->d_service = lookUpService(serviceName);
            const std::shared_ptr<ServiceImpl>& service = topic->d_service;
            const bool registered = service && service->isRegistered();
            if (registered && topic->d_status == e_RESOLVED) {
                resolvedNow = true;
            }
            else if (registered && (service->contributorType() == 2 ||
                                    service->publisherResolutionServiceId())) {
                // A contributorType of 2 leads here even without an id, and then there is nobody
                // to ask: the topic fails with e_BAD_SERVICE instead of falling through to the
                // resolution service name.
                if (const auto& id = service->publisherResolutionServiceId()) {
                    into(resolveGroups, *id, topic);
                }
                else {
                    failed = e_BAD_SERVICE;
                }
            }
            else if (registered && !service->resolutionServiceName().view().empty()) {
                const std::string resolutionName(service->resolutionServiceName().view());
                // Only checks that the resolution service is known; the sending loop below looks
                // it up again by the same name.
                if (lookUpService(resolutionName)) {
                    into(objectIdGroups, resolutionName, topic);
                }
                else {
                    failed = e_BAD_SERVICE;
                }
            }
            else if (registered) {
                resolvedNow = true;
            }
            else if (autoRegister) {
                into(registrationGroups, serviceName, topic);
            }
            else {
                QV_LOG_WARN << "Service " << serviceName << " has not been registered";
                failed = e_BAD_SERVICE;
            }
        }
        if (resolvedNow) {
            // Status and message are set before completeTopic, because the call that settles the
            // last topic reads them for every topic of the list. With three entries of which two
            // are settled here, the count stops at 2 and the third topic's answer finishes the
            // call.
            topic->d_status = e_RESOLVED;
            recordResolutionOutcome(*topic, DetailedResult::success(), nullptr, std::nullopt);
            completeTopic(info, std::nullopt);
        }
        else if (failed != 0) {
            topic->d_status = failed;
            recordResolutionOutcome(
                *topic, tmClassificationFailure(failed, *topic->d_topicString, serviceName), nullptr,
                std::nullopt);
            completeTopic(info, std::nullopt);
        }
    }

    // Requests go out only after classification, when each group holds all its topics and later
    // additions can no longer be missed.
    for (const auto& [name, group] : objectIdGroups) {
        const std::shared_ptr<ServiceImpl> resolution = lookUpService(name);
        // A nonzero result means that no answer will come for this group, so its topics are failed
        // here; otherwise the count would never reach the list size.
        if (!resolution || sendObjectIdResolveRequests(resolution, group, info) != 0) {
            failUnsent(group, info);
        }
    }
    for (const auto& [id, group] : resolveGroups) {
        if (sendResolveRequest(id, group, info) != 0) {
            failUnsent(group, info);
        }
    }
    for (const auto& [name, group] : registrationGroups) {
        // Entered before registerService is called, because finishGroup acts only on groups it
        // finds in this map.
        d_pendingResolutions.emplace(group.get(), std::make_pair(group, info));
        if (!d_serviceManager_sp) {
            finishGroup(DetailedResult(-1, "No service manager", "ProviderSession",
                                       "UNCLASSIFIED", ""),
                        group, e_REGISTRATION_FAILED, std::nullopt);
            continue;
        }
        ServiceRegistrationOptionsImpl options;
        // The callback keeps its own references to the group and the call's data, as the local
        // maps are gone by the time a later answer arrives.
        const TopicGroup held = group;
        const ResolutionInfo copy = info;
        d_serviceManager_sp->registerService(
            name, identity, makeAutogenCorrelationId(), options,
            [this, held, copy](const DetailedResult& result,
                               const std::shared_ptr<ServiceImpl>& service) {
                onServiceRegistered(result, service, held, copy);
            });
    }
    return 0;
}

// Settles the topics one at a time and, unlike failGroup, does not set d_isGroupFailed, so
// completeTopic still fills in their entries and builds their events from d_message. The caller
// must hold d_lock.
void TopicManager::failUnsent(const TopicGroup& group, const ResolutionInfo& info)
{
    // The group's request never left: it is no longer waited for, and its
    // topics say why they failed rather than carrying no message.
    d_pendingResolutions.erase(group.get());
    const DetailedResult reason(e_BAD_TOPIC, "Resolution request could not be sent",
                                "ProviderSession", "UNCLASSIFIED", "");
    for (const std::shared_ptr<TopicInfo>& topic : *group) {
        if (topic->d_status != e_PENDING) {
            continue;
        }
        topic->d_status = e_BAD_TOPIC;
        recordResolutionOutcome(*topic, reason, nullptr, std::nullopt);
        completeTopic(info, std::nullopt);
    }
}

// Returns 0 when the request was sent or nothing had to be sent. On a nonzero return the group is
// still in the pending map and its topics are still pending, so the caller has to settle them:
// createTopics through failUnsent, onServiceRegistered through finishGroup.
int TopicManager::sendResolveRequest(int serviceId, const TopicGroup& group,
                                     const ResolutionInfo& info)
{
    QV_LOG_SET_HOLDER(d_logger);
    // A group that waited for its service's registration is in the map already under the same
    // address; emplace then keeps the existing entry.
    d_pendingResolutions.emplace(group.get(), std::make_pair(group, info));
    if (group->empty()) {
        finishGroup(DetailedResult::success(), group, e_RESOLVED, std::nullopt);
        return 0;
    }
    // Each distinct topic string is asked for once; the map answers for
    // every index that carries it.
    auto indexes = std::make_shared<IndexMap>();
    api::protocol::ResolveRequest request(d_allocator_p);
    for (std::size_t i = 0; i < group->size(); ++i) {
        const std::string& text = *(*group)[i]->d_topicString;
        // For the topic strings A, B, A the request lists A and B, and the map holds A -> {0, 2}
        // and B -> {1}; the one result for A then settles topics 0 and 2.
        auto found = indexes->find(text);
        if (found != indexes->end()) {
            found->second.push_back(static_cast<int>(i));
            continue;
        }
        request.topicStringList().push_back(api::String(text.c_str(), d_allocator_p));
        indexes->emplace(text, std::vector<int>{static_cast<int>(i)});
    }
    if (!d_blobBufferFactory_p) {
        QV_LOG_ERROR << "Internal error: failed to encode ResolveRequest";
        return ErrorUtil::setError(10, "Failed to encode ObjectId resolution ResolveRequest");
    }
    api::MessageProlog prolog(d_allocator_p);
    foundation::Blob payload(d_blobBufferFactory_p, d_allocator_p);
    if (ProviderMessageUtil::encodeRequest(&prolog, &payload, 1206,
                                           static_cast<std::uint32_t>(serviceId), request) != 0) {
        QV_LOG_ERROR << "Internal error: failed to encode ResolveRequest";
        return ErrorUtil::setError(10, "Failed to encode ObjectId resolution ResolveRequest");
    }
    QV_LOG_DEBUG << "ResolveRequest: " << api::message_util_detail::OneLine<api::protocol::ResolveRequest>{request};
    // The callback holds only a weak pointer, so a waiting request does not keep the manager alive
    // and an answer that comes after its destruction is dropped. This needs a manager owned by a
    // shared_ptr: for any other, weak_from_this gives an empty pointer and every answer would be
    // ignored.
    const std::weak_ptr<TopicManager> self = weak_from_this();
    const ResponseCallback callback = [self, group, indexes, info](
                                          RequestResult::Type type,
                                          const api::MessageProlog& answerProlog,
                                          const foundation::Blob& answer,
                                          const RequestGuid* guid) {
        if (const auto manager = self.lock()) {
            manager->onResolveResponse(type, answerProlog, answer, group, *indexes, info,
                                       guid ? std::optional<RequestGuid>(*guid) : std::nullopt);
        }
    };
    // A refused request (the provider has stopped) would leave the call
    // waiting for ever: it fails like an unsent group.
    if (!d_requestProvider_sp ||
        d_requestProvider_sp->sendRequest(prolog, payload, makeAutogenCorrelationId(), callback,
                                          info.d_identity, true,
                                          ConnectionContext::defaultContext()) != 0) {
        QV_LOG_ERROR << "Internal error: failed to send request";
        return ErrorUtil::setError(6, "Internal error: failed to send request");
    }
    return 0;
}

// May run several times for one request: partial answers settle the topics they name, and the
// final one closes the group. An answer for a group that was cancelled meanwhile changes nothing,
// since its topics are no longer pending and finishGroup no longer finds it.
void TopicManager::onResolveResponse(RequestResult::Type type, const api::MessageProlog& prolog,
                                     const foundation::Blob& payload, const TopicGroup& group,
                                     const IndexMap& indexes, const ResolutionInfo& info,
                                     const std::optional<RequestGuid>& guid)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_lock);
    // Any other result type carries no usable answer, so every topic of the group that is still
    // pending fails.
    if (type != RequestResult::FINAL_RESPONSE && type != RequestResult::PARTIAL_RESPONSE) {
        QV_LOG_ERROR << "Resolution request failed, status = " << RequestResult::toString(type)
                     << tmRequestIdOf(guid);
        finishGroup(DetailedResult(1, "", "local", "UNCLASSIFIED", ""), group, e_BAD_TOPIC, guid);
        return;
    }
    api::protocol::ResolveResponse response(d_allocator_p);
    if (ProviderMessageUtil::decode(&response, prolog, payload) != 0) {
        QV_LOG_ERROR << "Failed to decode ResolveResponse" << tmRequestIdOf(guid);
        // An unreadable partial answer is only logged, because more answers follow it; an
        // unreadable final one is the last chance to settle the group.
        if (type == RequestResult::FINAL_RESPONSE) {
            finishGroup(DetailedResult(1, "Failed to decode ResolveResponse", "ProviderSession",
                                       "UNCLASSIFIED", ""),
                        group, e_BAD_TOPIC, guid);
        }
        return;
    }
    QV_LOG_DEBUG << "ResolveResponse = "
                 << api::message_util_detail::OneLine<api::protocol::ResolveResponse>{response}
                 << tmRequestIdOf(guid);
    for (const auto& result : response.resolveResult()) {
        // Results are matched by exact text against the strings that were sent; one that names any
        // other string is skipped.
        auto found = indexes.find(std::string(result.topicString().c_str()));
        if (found == indexes.end()) {
            continue;
        }
        for (int index : found->second) {
            if (index < 0 || static_cast<std::size_t>(index) >= group->size()) {
                continue;
            }
            const std::shared_ptr<TopicInfo>& topic = (*group)[static_cast<std::size_t>(index)];
            // A topic already settled (a repeated result, or one after the
            // group failed) is not counted again.
            if (topic->d_status != e_PENDING) {
                continue;
            }
            const DetailedResult code = makeErrorInfo(result.responseCode());
            if (!code.isSuccess()) {
                QV_LOG_INFO << "Resolution failed for topic '" << result.topicString().c_str()
                            << "'" << tmRequestIdOf(guid);
                checkResolvedTopic(topic, code, nullptr, e_BAD_TOPIC, info, guid);
                continue;
            }
            // Stays null when the answer gives no unique string; recordResolutionOutcome then
            // takes the topic's own string as the resolved one.
            std::shared_ptr<const std::string> resolved;
            if (!result.uniqueTopicString().isNull()) {
                const auto& text = result.uniqueTopicString().value();
                resolved = std::make_shared<const std::string>(text.data(), text.size());
            }
            checkResolvedTopic(topic, DetailedResult::success(), resolved, e_RESOLVED, info,
                               guid);
        }
    }
    // Settles the topics that no result named. Those already settled above keep their outcome.
    if (type == RequestResult::FINAL_RESPONSE) {
        finishGroup(DetailedResult::success(), group, e_BAD_TOPIC, guid);
    }
}

// Asks the resolution service's ObjectIdResolveRequest operation about the group, split into as
// many messages as its limit demands. The return value follows the rule of sendResolveRequest:
// nonzero leaves the group pending for the caller to fail.
int TopicManager::sendObjectIdResolveRequests(const std::shared_ptr<ServiceImpl>& service,
                                              const TopicGroup& group, const ResolutionInfo& info)
{
    d_pendingResolutions.emplace(group.get(), std::make_pair(group, info));
    if (group->empty()) {
        finishGroup(DetailedResult::success(), group, e_RESOLVED, std::nullopt);
        return 0;
    }
    QV_LOG_SET_HOLDER(d_logger);
    // A service without the operation is no error: the group's topics are settled at once as
    // resolved, each under its own topic string.
    const ServiceImplOperation* operation = service->findOperation("ObjectIdResolveRequest");
    if (!operation) {
        // The list is built only when the record is written.
        QV_LOG_DEBUG << "Skip topic resolution for " << tmJoinedTopics(*group)
                     << " - ObjectIdResolveRequest operation not supported by "
                     << service->name().view();
        finishGroup(DetailedResult::success(), group, e_RESOLVED, std::nullopt);
        return 0;
    }
    // A batch holds at most maxPivotElementsPerRequest topics; 0 (and a
    // negative value, which the schema should not hold) means one batch.
    const std::size_t count = group->size();
    std::size_t batch = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    const std::int32_t maximum = operation->maxPivotElementsPerRequest();
    if (maximum > 0) {
        // The batch count is the division rounded up: 250 topics with a maximum of 100 give (250 +
        // 99) / 100 = 3 batches, which hold the indexes 0-99, 100-199 and 200-249.
        QV_LOG_DEBUG << "Resolution service " << service->name().view()
                     << " maxPivotElementsPerRequest = " << maximum
                     << ". Request for resolution of " << count << "topics will be split into "
                     << (count + static_cast<std::size_t>(maximum) - 1) /
                            static_cast<std::size_t>(maximum)
                     << " batch(es).";
        batch = static_cast<std::size_t>(maximum);
    }
    else {
        QV_LOG_DEBUG << "Resolution service " << service->name().view()
                     << " maxPivotElementsPerRequest = 0. Topic resolution will not be done in "
                        "batches.";
    }
    if (!d_blobBufferFactory_p) {
        QV_LOG_ERROR << "Internal error: failed to encode ObjectId resolution request";
        return ErrorUtil::setError(10, "Failed to encode ObjectId resolution request");
    }
    // Every batch is encoded before any is sent, so a failure to encode one leaves nothing on the
    // wire. The two vectors run in parallel: payload i belongs to prolog i.
    std::vector<api::MessageProlog> prologs;
    std::vector<foundation::Blob> payloads;
    for (std::size_t first = 0; first < count; first += batch) {
        // Takes the smaller of the batch size and what is left, so the last batch may be short:
        // with 250 topics and batches of 100, the third runs from 200 to 250.
        const std::size_t end = first + std::min(batch, count - first);
        api::protocol::ObjectIdResolveRequest request(d_allocator_p);
        for (std::size_t i = first; i < end; ++i) {
            const TopicInfo& topic = *(*group)[i];
            auto& entry = request.topics().emplace_back();
            entry.topicString() = api::String(topic.d_topicString->c_str(), d_allocator_p);
            // A topic whose service is not set is sent with an empty pricing source.
            const std::string pricingSource =
                topic.d_service ? topic.d_service->contributionPricingSource() : std::string();
            entry.pricingSource() = api::String(pricingSource.c_str(), d_allocator_p);
            // The index in the group, counted across batches: the answer's
            // results name their topic by it.
            entry.correlationId() = static_cast<int>(i);
        }
        api::MessageProlog prolog(d_allocator_p);
        foundation::Blob payload(d_blobBufferFactory_p, d_allocator_p);
        if (ProviderMessageUtil::encodeRequest(&prolog, &payload, 1214,
                                               static_cast<std::uint32_t>(operation->serviceId()),
                                               request) != 0) {
            QV_LOG_ERROR << "Internal error: failed to encode ObjectId resolution request";
            return ErrorUtil::setError(10, "Failed to encode ObjectId resolution request");
        }
        prologs.push_back(std::move(prolog));
        payloads.push_back(std::move(payload));
    }
    const std::weak_ptr<TopicManager> self = weak_from_this();
    const ResponseCallback callback = [self, group, info](RequestResult::Type type,
                                                          const api::MessageProlog& answerProlog,
                                                          const foundation::Blob& answer,
                                                          const RequestGuid* guid) {
        if (const auto manager = self.lock()) {
            manager->onObjectIdResolveResponse(
                type, answerProlog, answer, group, info,
                guid ? std::optional<RequestGuid>(*guid) : std::nullopt);
        }
    };
    // One callback serves all batches. It needs no batch number, since the results carry indexes
    // into the whole group.
    if (!d_requestProvider_sp ||
        d_requestProvider_sp->sendSplitRequest(prologs, payloads, makeAutogenCorrelationId(),
                                               callback, info.d_identity, true,
                                               ConnectionContext::defaultContext()) != 0) {
        QV_LOG_ERROR << "Internal error: failed to send request";
        return ErrorUtil::setError(6, "Internal error: failed to send request");
    }
    return 0;
}

// Works like onResolveResponse, except that results name their topics by index instead of by text,
// and that the answer as a whole can be an error. The request guid, when there is one, is passed
// on to the messages built for the topics.
void TopicManager::onObjectIdResolveResponse(RequestResult::Type type,
                                             const api::MessageProlog& prolog,
                                             const foundation::Blob& payload,
                                             const TopicGroup& group, const ResolutionInfo& info,
                                             const std::optional<RequestGuid>& guid)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_lock);
    if (type != RequestResult::FINAL_RESPONSE && type != RequestResult::PARTIAL_RESPONSE) {
        QV_LOG_ERROR << "ObjectId resolution request failed, status = "
                     << RequestResult::toString(type) << tmRequestIdOf(guid);
        finishGroup(DetailedResult(1, "", "local", "UNCLASSIFIED", ""), group, e_BAD_TOPIC, guid);
        return;
    }
    const DetailedResult undecodable(1, "Failed to decode ObjectIdResolveResponse",
                                     "ProviderSession", "UNCLASSIFIED", "");
    api::protocol::ObjectIdResolveResponse response(d_allocator_p);
    if (ProviderMessageUtil::decode(&response, prolog, payload) != 0) {
        QV_LOG_ERROR << "Failed to decode ObjectIdResolveResponse" << tmRequestIdOf(guid);
        if (type == RequestResult::FINAL_RESPONSE) {
            finishGroup(undecodable, group, e_BAD_TOPIC, guid);
        }
        return;
    }
    QV_LOG_DEBUG << tmPrinted("ObjectIdResolveResponse = ", response) << tmRequestIdOf(guid);
    // An error answer fails every topic of the group that is still pending, even when it is only a
    // partial answer. Topics settled by earlier answers keep their outcome.
    if (response.isResponseErrorValue()) {
        QV_LOG_INFO << tmPrinted("Received error ObjectIdResolveResponse: ",
                                 response.responseError())
                    << tmRequestIdOf(guid);
        finishGroup(tmReasonOf(response.responseError()), group, e_BAD_TOPIC, guid);
        return;
    }
    if (!response.isObjectIdResolveResultValue()) {
        // An answer that selects nothing settles nothing; a final one would
        // leave the group waiting for ever, so it fails the group.
        if (type == RequestResult::FINAL_RESPONSE) {
            finishGroup(undecodable, group, e_BAD_TOPIC, guid);
        }
        return;
    }
    for (const auto& result : response.objectIdResolveResult()) {
        const std::int64_t index = result.correlationId();
        // The index comes from the answer, so both ends are checked before it is used on the
        // group: for a group of 3 only 0, 1 and 2 pass. The cast to unsigned is sound because
        // negative values were ruled out first.
        if (index < 0 || static_cast<std::uint64_t>(index) >= group->size()) {
            QV_LOG_WARN << "Ignoring ObjectIdResolveResult with invalid correlationId " << index
                        << tmRequestIdOf(guid);
            continue;
        }
        const std::shared_ptr<TopicInfo>& topic = (*group)[static_cast<std::size_t>(index)];
        if (topic->d_status != e_PENDING) {
            continue;
        }
        // A null error means success, and only then is the resolved string read. It goes through
        // checkResolvedTopic, which still refuses a string that has no topic part.
        if (result.resolveError().isNull()) {
            const auto& text = result.resolvedTopicString();
            checkResolvedTopic(topic, DetailedResult::success(),
                               std::make_shared<const std::string>(text.data(), text.size()),
                               e_RESOLVED, info, guid);
            continue;
        }
        QV_LOG_INFO << "ObjectId resolution failed for topic '"
                    << std::string_view(result.topicString().data(), result.topicString().size())
                    << tmPrinted("', error: ", result.resolveError().value())
                    << tmRequestIdOf(guid);
        checkResolvedTopic(topic, tmReasonOf(result.resolveError().value()), nullptr, e_BAD_TOPIC,
                           info, guid);
    }
    if (type == RequestResult::FINAL_RESPONSE) {
        finishGroup(DetailedResult::success(), group, e_RESOLVED, guid);
    }
}

// Second stage for topics whose service had to be registered first. A failed registration fails
// the group; a successful one leads to the same choice of resolution route that createTopics makes
// for a service already registered. The group entered the pending map before the registration
// started.
void TopicManager::onServiceRegistered(const DetailedResult& result,
                                       const std::shared_ptr<ServiceImpl>& service,
                                       const TopicGroup& group, const ResolutionInfo& info)
{
    foundation::LockGuard guard(&d_lock);
    const DetailedResult copy = result;
    // Success without a service object is handled as a failure too, with code -1, because
    // everything below reads the service.
    if (!copy.isSuccess() || !service) {
        finishGroup(copy.isSuccess() ? DetailedResult(-1, "", "local", "UNCLASSIFIED", "") : copy,
                    group, e_REGISTRATION_FAILED, std::nullopt);
        return;
    }
    // Set before any request is built: the object id request reads the pricing source from it,
    // createTopicObjects the contributor type, and cancelService compares it to find the groups of
    // a service.
    for (const std::shared_ptr<TopicInfo>& topic : *group) {
        topic->d_service = service;
    }
    if (service->contributorType() == 2 || service->publisherResolutionServiceId()) {
        const auto& id = service->publisherResolutionServiceId();
        // On success the group waits for its answer and must not be finished here.
        if (id && sendResolveRequest(*id, group, info) == 0) {
            return;
        }
        // Reached without an id or when the request was not sent. The group is still in the
        // pending map in both cases, so finishGroup finds it and fails its topics.
        finishGroup(DetailedResult(-1, "No Publisher Service Id is specified in the schema",
                                   "ProviderSession", "UNCLASSIFIED", ""),
                    group, e_BAD_SERVICE, std::nullopt);
        return;
    }
    if (!service->resolutionServiceName().view().empty()) {
        const auto resolution =
            lookUpService(std::string(service->resolutionServiceName().view()));
        if (resolution && sendObjectIdResolveRequests(resolution, group, info) == 0) {
            return;
        }
        finishGroup(DetailedResult(-1, "resolution Service is not ready", "ProviderSession",
                                   "UNCLASSIFIED", ""),
                    group, e_BAD_SERVICE, std::nullopt);
        return;
    }
    // No resolution is needed, so the registration alone settles the topics. With a success
    // reason, finishGroup settles the pending ones as resolved and the status passed here has no
    // effect.
    finishGroup(copy, group, e_REGISTRATION_FAILED, std::nullopt);
}

std::shared_ptr<MessageImpl> TopicManager::reasonMessage(int number, const DetailedResult& reason,
                                                         const char* source,
                                                         const char* category,
                                                         const CorrelationId& correlationId,
                                                         const std::optional<RequestGuid>& guid) const
{
    if (!d_adminServiceHolder_sp) {
        // Without an admin service holder there are no messages. Callers therefore test the
        // pointer, and topics are settled all the same, with a null message in their entries.
        return nullptr;
    }
    return AdminDictionaryUtil::createMessageWithReason(
        d_adminServiceHolder_sp->adminDictionary(), d_adminServiceHolder_sp->allocator(), number,
        source, category, tmTextOrNull(reason.subcategory()), reason.errorCode(),
        tmTextOrNull(reason.description()), correlationId, std::nullopt, guid);
}

std::shared_ptr<MessageImpl> TopicManager::adminMessage(int number,
                                                        const CorrelationId& correlationId,
                                                        const std::optional<RequestGuid>& guid) const
{
    if (!d_adminServiceHolder_sp) {
        return nullptr;
    }
    return AdminDictionaryUtil::createMessage(d_adminServiceHolder_sp->adminDictionary(),
                                              d_adminServiceHolder_sp->allocator(), number,
                                              correlationId, guid);
}

// Stores the outcome in the topic without publishing it; completeTopic or createTopicObjects later
// puts the message into an event if the entry asked for one. Call it before completeTopic, which
// may read d_message at once. The message is null when it could not be built.
void TopicManager::recordResolutionOutcome(TopicInfo& topic, const DetailedResult& reason,
                                           const std::shared_ptr<const std::string>& resolved,
                                           const std::optional<RequestGuid>& guid)
{
    QV_LOG_SET_HOLDER(d_logger);
    std::shared_ptr<MessageImpl> message;
    if (reason.isSuccess()) {
        // After a success d_resolvedTopic is never null here: without a separate resolved string
        // it shares the original one.
        topic.d_resolvedTopic = resolved ? resolved : topic.d_topicString;
        message = adminMessage(k_TM_RESOLUTION_SUCCESS, topic.d_correlationId, guid);
        if (message) {
            ProviderMessageUtil::setStringElement(d_logger, *message, "resolvedTopic",
                                                  *topic.d_resolvedTopic);
        }
    }
    else {
        message = reasonMessage(k_TM_RESOLUTION_FAILURE, reason, reason.source().c_str(),
                                reason.category().c_str(), CorrelationId(), guid);
    }
    if (message) {
        // This is the id the topic has so far, -1 if the application gave none. createTopicObjects
        // replaces it once the topic object exists.
        message->setTopicId(topic.d_topicId);
        QV_LOG_DEBUG << "Publishing message: " << *message;
    }
    topic.d_message = message;
}

// Ends the wait of a group and settles whatever is still pending in it. A group that is not in the
// map was finished or cancelled before, so a late or repeated call does nothing. On failure the
// group leaves the map at once; on success it stays until completeTopic has counted the whole
// list.
void TopicManager::finishGroup(const DetailedResult& reason, const TopicGroup& group, int status,
                               const std::optional<RequestGuid>& guid)
{
    auto found = d_pendingResolutions.find(group.get());
    if (found == d_pendingResolutions.end()) {
        return;
    }
    // A copy, not a reference: the completeTopic calls below may erase this very map entry when
    // they settle the last topic, while `info` is still in use.
    const ResolutionInfo info = found->second.second;
    if (!reason.isSuccess()) {
        d_pendingResolutions.erase(found);
        failGroup(reason, status, group, info, guid);
        return;
    }
    // With a success reason these topics end as e_RESOLVED, because checkResolvedTopic uses
    // `status` only for failures.
    for (const std::shared_ptr<TopicInfo>& topic : *group) {
        if (topic->d_status == e_PENDING) {
            checkResolvedTopic(topic, reason, topic->d_resolvedTopic, status, info, guid);
        }
    }
}

// Settles one topic in a fixed order: status, then message, then the count. The topic must still
// be pending, which the callers check, since this function counts it without looking.
void TopicManager::checkResolvedTopic(const std::shared_ptr<TopicInfo>& topic,
                                      const DetailedResult& reason,
                                      const std::shared_ptr<const std::string>& resolved,
                                      int status, const ResolutionInfo& info,
                                      const std::optional<RequestGuid>& guid)
{
    QV_LOG_SET_HOLDER(d_logger);
    // A resolver may answer successfully with a string that has no topic part. Such a topic fails
    // as e_BAD_TOPIC instead of being created under an unusable name; a null `resolved` passes, as
    // the original string was checked in createTopics.
    if (reason.isSuccess() && resolved && !TopicStringUtil::hasTopic(resolved->c_str())) {
        QV_LOG_WARN << "Resolved topic is illegal: " << *resolved
                    << "\n\tOriginal topic string: " << *topic->d_topicString
                    << tmRequestIdOf(guid);
        topic->d_status = e_BAD_TOPIC;
        recordResolutionOutcome(
            *topic, DetailedResult(-1, "Illegal resolved topic", "<qvlink>", "UNCLASSIFIED", ""),
            nullptr, guid);
        completeTopic(info, guid);
        return;
    }
    topic->d_status = reason.isSuccess() ? e_RESOLVED : status;
    recordResolutionOutcome(*topic, reason, resolved, guid);
    completeTopic(info, guid);
}

// Fails all pending topics of a group for one reason and writes their list entries itself. Callers
// take the group out of the pending map first. The messages are gathered into one resolution event
// for the group and, for a call that creates topics, one topic event.
void TopicManager::failGroup(const DetailedResult& reason, int status, const TopicGroup& group,
                             const ResolutionInfo& info, const std::optional<RequestGuid>& guid)
{
    QV_LOG_SET_HOLDER(d_logger);
    const auto resolutionEvent = SimpleEventList::create(k_TM_RESOLUTION_STATUS, d_allocator_p);
    std::shared_ptr<SimpleEventList> topicEvent;
    for (const std::shared_ptr<TopicInfo>& topic : *group) {
        if (topic->d_status != e_PENDING) {
            continue;
        }
        topic->d_status = status;
        // Tells completeTopic that entry and messages are done here, so that it only runs the
        // callback for this topic and neither overwrites the entry nor reports the failure twice.
        topic->d_isGroupFailed = true;
        std::uint64_t position = 0;
        const bool listed =
            info.d_topicList &&
            info.d_topicList->findByCorrelationId(topic->d_correlationId, &position) == 0;
        // The resolution failure goes out under the fixed category "CANCELLED", whereas the create
        // failure below keeps the source and category of the reason.
        const auto failure = reasonMessage(k_TM_RESOLUTION_FAILURE, reason, "ProviderSession",
                                           "CANCELLED", topic->d_correlationId, guid);
        if (failure) {
            resolutionEvent->appendMessage(failure);
        }
        if (info.d_isCreateTopics) {
            const auto createFailure =
                reasonMessage(k_TM_TOPIC_CREATE_FAILURE, reason, reason.source().c_str(),
                              reason.category().c_str(), topic->d_correlationId, guid);
            if (createFailure) {
                ProviderMessageUtil::setStringElement(d_logger, *createFailure, "topic",
                                                      *topic->d_topicString);
                if (!topicEvent) {
                    topicEvent = SimpleEventList::create(k_TM_TOPIC_STATUS, d_allocator_p);
                }
                topicEvent->appendMessage(createFailure);
                QV_LOG_DEBUG << "Publishing message: " << *createFailure;
            }
            if (listed) {
                info.d_topicList->entry(position).message = createFailure;
                // A call that creates topics reports e_BAD_SERVICE whatever `status` is; only a
                // call that just resolves shows `status` in the entry.
                info.d_topicList->entry(position).status = e_BAD_SERVICE;
            }
        }
        else if (listed) {
            info.d_topicList->entry(position).message = failure;
            info.d_topicList->entry(position).status = status;
        }
        // Comes after the entry is filled, because the last count of a list runs the callbacks
        // straight away.
        completeTopic(info, guid);
    }
    // Published after the loop, and so after the callbacks and events that the last completeTopic
    // call may have triggered. The resolution event goes out even if no message could be built for
    // it.
    publish(resolutionEvent);
    if (topicEvent) {
        publish(topicEvent);
    }
}

void TopicManager::publish(const std::shared_ptr<SimpleEventList>& event)
{
    if (d_eventPublisher_sp) {
        d_eventPublisher_sp->publish(event);
    }
}

// Counts one settled topic and, at the last one, delivers the results of the whole call. For a
// list of 3 the calls see 1, 2 and 3, and only the third goes on. Each topic must be counted once:
// a second count would end the call while another topic is still open, which is why the answer
// paths test e_PENDING first. Runs with d_lock held, and so do the callbacks it invokes.
void TopicManager::completeTopic(const ResolutionInfo& info,
                                 const std::optional<RequestGuid>& guid)
{
    const int completed = info.d_completedCount->fetch_add(1) + 1;
    if (static_cast<std::size_t>(completed) != info.d_topicList->size()) {
        return;
    }
    QV_LOG_SET_HOLDER(d_logger);
    // Removes all groups of this list, including those that finishGroup left in the map after a
    // success. The comparison is by list object, so groups of other calls stay.
    for (auto it = d_pendingResolutions.begin(); it != d_pendingResolutions.end();) {
        if (it->second.second.d_topicList == info.d_topicList) {
            it = d_pendingResolutions.erase(it);
        }
        else {
            ++it;
        }
    }
    std::shared_ptr<SimpleEventList> resolutionEvent;
    std::shared_ptr<SimpleEventList> topicEvent;
    std::vector<std::shared_ptr<TopicInfo>> toCreate;
    std::vector<std::shared_ptr<const std::string>> resolvedStrings;
    // Built by createTopics with one element per list entry in the same order, so index i below is
    // valid for both and is the position that the callback receives.
    const std::vector<std::shared_ptr<TopicInfo>>& topics = *info.d_topics;
    for (std::size_t i = 0; i < topics.size(); ++i) {
        const std::shared_ptr<TopicInfo>& topic = topics[i];
        if (topic->d_isGroupFailed) {
            if (info.d_callback) {
                info.d_callback(i);
            }
            continue;
        }
        const bool exists = isTopicCreated(topic->d_topicId);
        // A resolved topic without a live object is set aside: createTopicObjects fills in its
        // entry, publishes its messages and runs its callback. A topic that is already created
        // takes the path below instead, which keeps its create count from rising again.
        if (info.d_createTopicObjects && topic->d_status == e_RESOLVED && !exists) {
            toCreate.push_back(topic);
            resolvedStrings.push_back(topic->d_resolvedTopic ? topic->d_resolvedTopic
                                                             : topic->d_topicString);
            continue;
        }
        TopicListImpl::Entry& entry = info.d_topicList->entry(i);
        // The entry takes the outcome of the resolution, with one exception: when the call creates
        // topics and this one neither resolved nor exists already, it gets a create failure and
        // e_BAD_SERVICE, whatever status the resolution ended with.
        if (!info.d_isCreateTopics || exists || topic->d_status == e_RESOLVED) {
            entry.message = topic->d_message;
            entry.status = topic->d_status;
        }
        else {
            std::shared_ptr<MessageImpl> failure = reasonMessage(
                k_TM_TOPIC_CREATE_FAILURE,
                DetailedResult(-1, "Create Topic Failure due to Resolution Failure ",
                               "ProviderSession", "UNCLASSIFIED", ""),
                "ProviderSession", "UNCLASSIFIED", topic->d_correlationId, guid);
            if (failure) {
                ProviderMessageUtil::setStringElement(d_logger, *failure, "topic",
                                                      *topic->d_topicString);
                if (!topicEvent) {
                    topicEvent = SimpleEventList::create(k_TM_TOPIC_STATUS, d_allocator_p);
                }
                topicEvent->appendMessage(failure);
            }
            entry.message = failure;
            entry.status = e_BAD_SERVICE;
        }
        // The resolution message is published only for entries that asked for it, and all of them
        // share one event.
        if (entry.resolve && topic->d_message) {
            if (!resolutionEvent) {
                resolutionEvent = SimpleEventList::create(k_TM_RESOLUTION_STATUS, d_allocator_p);
            }
            resolutionEvent->appendMessage(topic->d_message);
        }
        if (info.d_callback) {
            info.d_callback(i);
        }
    }
    // Resolution outcomes are published before topic outcomes, and both before any new object is
    // created. The callbacks of the topics handled in the loop have already run.
    if (resolutionEvent) {
        publish(resolutionEvent);
    }
    if (topicEvent) {
        publish(topicEvent);
    }
    if (!toCreate.empty()) {
        createTopicObjects(toCreate, resolvedStrings, info, guid);
    }
}

bool TopicManager::isTopicCreated(std::int64_t id) const
{
    // -1 stands for no topic, so the registry is not asked.
    if (id == -1 || !d_topicRegistry) {
        return false;
    }
    const TopicPtr topic = d_topicRegistry->findTopic(id);
    // Being in the registry is not enough: a topic whose create count has gone back to 0 is still
    // held there but counts as not created.
    return topic && topic->createCount() != 0;
}

// Creates or finds the registry's topic for each resolved string and reports it. `topics` and
// `resolved` are parallel: element i of both belongs to the same topic. For each topic the order
// is entry, resolution event, topic event, create count, subscriber manager, callback, so the
// callback sees a finished entry.
void TopicManager::createTopicObjects(const std::vector<std::shared_ptr<TopicInfo>>& topics,
                                      const std::vector<std::shared_ptr<const std::string>>& resolved,
                                      const ResolutionInfo& info,
                                      const std::optional<RequestGuid>& guid)
{
    QV_LOG_SET_HOLDER(d_logger);
    for (std::size_t i = 0; i < resolved.size() && i < topics.size(); ++i) {
        QV_LOG_DEBUG << "Got createTopicsV3 for " << *resolved[i];
        TopicInfo& info_i = *topics[i];
        const bool contribution = info_i.d_service && info_i.d_service->contributorType() == 1;
        // With a contributorType of 1 the resolved string is the key as it stands; for others
        // stripQuery is applied first, so strings that give the same stripped text lead to the
        // same topic object.
        const auto key = contribution ? resolved[i] : TopicStringUtil::stripQuery(resolved[i]);
        const TopicPtr topic =
            d_topicRegistry ? d_topicRegistry->findOrCreateTopic(info_i.d_topicString, key)
                            : nullptr;
        std::shared_ptr<MessageImpl> created;
        if (topic) {
            // The key may have lost its query, so the full resolved string is kept on the topic
            // itself.
            topic->setResolvedTopic(resolved[i]);
            info_i.d_topicId = topic->id();
            // The stored message was built before the object existed and still carries the earlier
            // id, for instance -1.
            if (info_i.d_message) {
                info_i.d_message->setTopicId(topic->id());
            }
            created = adminMessage(k_TM_TOPIC_CREATED, info_i.d_correlationId, guid);
            if (created) {
                // For a topic that the registry already held, this is the string kept when it was
                // first created, which can differ from the one in this request.
                ProviderMessageUtil::setStringElement(d_logger, *created, "topic",
                                                      *topic->topicString());
                created->setTopicId(topic->id());
            }
        }
        else {
            created = adminMessage(k_TM_TOPIC_CREATE_FAILURE, info_i.d_correlationId, guid);
            if (created) {
                ProviderMessageUtil::setStringElement(d_logger, *created, "topic",
                                                      *info_i.d_topicString);
            }
        }
        std::uint64_t position = 0;
        // The entry is found by correlation id, as the index here counts only the topics to
        // create, not the list. When the id is not found, all that follows is skipped: events,
        // create count and callback.
        if (info.d_topicList->findByCorrelationId(info_i.d_correlationId, &position) != 0) {
            continue;
        }
        TopicListImpl::Entry& entry = info.d_topicList->entry(position);
        if (info.d_isCreateTopics) {
            entry.status = topic ? e_RESOLVED : e_BAD_SERVICE;
            entry.message = created;
        }
        else {
            // A call that only resolves reports the resolution, which succeeded for every topic
            // that gets here, and not the creation of the object.
            entry.status = e_RESOLVED;
            entry.message = info_i.d_message;
        }
        if (entry.resolve && info_i.d_message) {
            const auto event = SimpleEventList::create(k_TM_RESOLUTION_STATUS, d_allocator_p);
            event->appendMessage(info_i.d_message);
            publish(event);
        }
        if (info.d_isCreateTopics && created) {
            const auto event = SimpleEventList::create(k_TM_TOPIC_STATUS, d_allocator_p);
            event->appendMessage(created);
            QV_LOG_DEBUG << "Publishing message: " << *created;
            publish(event);
        }
        if (topic) {
            // Raised before the subscriber manager hears of the topic, so that the topic already
            // counts as created by then. deleteTopics and terminateSubscriptionsOnTopics lower the
            // same count.
            topic->incrementCreateCount();
            if (d_subscriberManager_sp) {
                d_subscriberManager_sp->topicsAvailable(topic);
            }
        }
        if (info.d_callback) {
            info.d_callback(position);
        }
    }
}

// Returns null when no message can be built; the callers skip such a topic and go on with the
// others.
std::shared_ptr<MessageImpl> TopicManager::topicDeletedMessage(const TopicImpl& topic,
                                                               const char* reason)
{
    std::shared_ptr<MessageImpl> message;
    if (d_adminServiceHolder_sp) {
        d_adminServiceHolder_sp->createMessage(&message, k_TM_TOPIC_DELETED, CorrelationId());
    }
    if (message) {
        ProviderMessageUtil::setStringElement(d_logger, *message, "topic", *topic.topicString());
        ProviderMessageUtil::setStringElement(d_logger, *message, "reason", reason);
        message->setTopicId(topic.id());
    }
    return message;
}

void TopicManager::publishTopicsDeleted(const Topics& topics, const char* reason)
{
    QV_LOG_SET_HOLDER(d_logger);
    // One event carries the messages of all topics, and it is published even if none could be
    // built. The callers avoid the call when they collected no topic.
    const auto event = SimpleEventList::create(k_TM_TOPIC_STATUS, d_allocator_p);
    for (const TopicPtr& topic : topics) {
        const std::shared_ptr<MessageImpl> message = topicDeletedMessage(*topic, reason);
        if (!message) {
            continue;
        }
        event->appendMessage(message);
        QV_LOG_DEBUG << "Publishing message: " << *message;
    }
    publish(event);
}

// Lowers the create count of each topic and passes on those that reach 0. A topic created twice is
// thus collected by the second call only: 2 becomes 1, then 0.
void TopicManager::collectTopics(Topics* output, const Topics& topics)
{
    for (const TopicPtr& topic : topics) {
        // Null pointers and topics that the registry no longer holds, such as those of a cancelled
        // service, are skipped with their count untouched.
        if (!topic || !d_topicRegistry || !d_topicRegistry->findTopic(topic->id())) {
            continue;
        }
        // Read and lowered under the topic's own lock.
        if (topic->decrementCreateCountIfCreated() == 0) {
            output->push_back(topic);
        }
    }
}

// The subscriber manager is told before the deletion is published. Nothing here removes the topic
// from the registry, so creating it again finds the same object under the same id. Returns 0 even
// when no topic was collected.
int TopicManager::deleteTopics(const Topics& topics)
{
    foundation::LockGuard guard(&d_lock);
    Topics collected;
    collectTopics(&collected, topics);
    if (!collected.empty()) {
        if (d_subscriberManager_sp) {
            d_subscriberManager_sp->topicsUnavailable(collected);
        }
        publishTopicsDeleted(collected, "Topic has been deleted by publisher");
    }
    return 0;
}

// Lowers create counts exactly as deleteTopics does, so a topic created more than once keeps its
// subscriptions until its last count is gone. `message` goes to the subscriber manager, while the
// deletion event carries a fixed reason.
int TopicManager::terminateSubscriptionsOnTopics(const Topics& topics, const std::string& message)
{
    foundation::LockGuard guard(&d_lock);
    Topics collected;
    collectTopics(&collected, topics);
    if (!collected.empty()) {
        SubscriberManager::Termination filtered;
        filtered.d_kind = 0;
        filtered.d_topics = collected;
        if (d_subscriberManager_sp) {
            d_subscriberManager_sp->terminateSubscriptionsOnTopics(filtered, message.c_str());
        }
        publishTopicsDeleted(collected, "Topic has been terminated by publisher");
    }
    return 0;
}

// Handles a deregistered service in two parts: first the groups still waiting for it fail, then
// its topics leave the registry and the created ones are reported as deleted. A null service does
// nothing.
void TopicManager::cancelService(const std::shared_ptr<ServiceImpl>& service,
                                 const std::string&)
{
    if (!service) {
        return;
    }
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_lock);
    const DetailedResult reason(-1, "Cancelled due to service deregistration", "ProviderSession",
                                "CANCELLED", "");
    // Matches are moved out of the map first and failed afterwards: failGroup reaches
    // completeTopic, which erases from the same map and could invalidate the iterator of this
    // loop.
    std::vector<std::pair<TopicGroup, ResolutionInfo>> matched;
    for (auto it = d_pendingResolutions.begin(); it != d_pendingResolutions.end();) {
        const TopicGroup& group = it->second.first;
        bool matches = false;
        if (!group->empty()) {
            const TopicInfo& first = *group->front();
            if (first.d_service) {
                matches = first.d_service == service;
            }
            else {
                // No service object is set on the topic yet, so the names are compared without
                // regard to case: "//NS/SVC" matches "//ns/svc".
                const std::string name = TopicStringUtil::serviceName(first.d_topicString);
                const std::string_view other = service->name().view();
                // The sizes must be compared first, because std::equal gets no end for `other` and
                // would read past it if that name were shorter.
                matches = name.size() == other.size() &&
                          std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
                              // The cast is needed because tolower is undefined for negative
                              // values, which a plain char can hold for bytes above 0x7F.
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
            }
        }
        if (matches) {
            matched.push_back(it->second);
            it = d_pendingResolutions.erase(it);
        }
        else {
            ++it;
        }
    }
    for (const auto& [group, info] : matched) {
        failGroup(reason, e_BAD_SERVICE, group, info, std::nullopt);
    }
    if (!d_topicRegistry) {
        return;
    }
    // This vector holds a reference to each topic, so they stay usable for their messages after
    // the registry has dropped its own.
    Topics topics;
    d_topicRegistry->topicsOfService(&topics, service);
    std::shared_ptr<SimpleEventList> event;
    for (const TopicPtr& topic : topics) {
        d_topicRegistry->removeTopic(topic->id());
        // Topics that are not created at the moment are removed silently; only those with a create
        // count are announced as deleted.
        if (topic->createCount() == 0) {
            continue;
        }
        const std::shared_ptr<MessageImpl> message = topicDeletedMessage(
            *topic, "Service of the topic has been deregistered by publisher");
        if (!message) {
            continue;
        }
        // Made on the first message, so no event is published when no created topic was affected.
        if (!event) {
            event = SimpleEventList::create(k_TM_TOPIC_STATUS, d_allocator_p);
        }
        event->appendMessage(message);
        QV_LOG_DEBUG << "Publishing message: " << *message;
    }
    if (event) {
        publish(event);
    }
}

std::shared_ptr<TopicImpl> TopicManager::findTopic(std::int64_t id) const
{
    return d_topicRegistry ? d_topicRegistry->findTopic(id) : std::shared_ptr<TopicImpl>();
}

}  // namespace qvlink
