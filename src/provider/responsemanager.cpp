/*
 * Turns incoming permission and service requests into events for the application, and the
 * application's responses into BER frames for the connection that asked. Between the two, each
 * request is a context filed by correlation id, which responses use, and also by its connection
 * and context words when a key can be made from them, which cancellations use. One mutex guards
 * both tables and the topics a permission request still waits for. A context leaves the tables
 * when its final response has been sent, when the request is cancelled, when its connection goes
 * down or when its service is deregistered; the last three also publish a failure status. A
 * response that is refused or cannot be sent leaves its request pending, so it can be answered
 * again.
 */
#include "src/provider/responsemanager.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/logmessage.h"
#include "foundation/system/guid.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/providerpayloads.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/name.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/platform/platformproxy.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/providermessageutil.h"
#include "src/requests/sessionutil.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

constexpr int k_RM_REQUEST_FAILURE = 4;
constexpr int k_RM_PERMISSION_REQUEST = 27;
constexpr std::uint16_t k_RM_RESOLVE_RESPONSE = 1207;
constexpr std::uint16_t k_RM_RESPONSE = 1215;
constexpr int k_RM_OPTION_REQUEST_INFO = 8;
constexpr int k_RM_CODEC_FAILURE = 10;

// The element names the manager reads and writes, interned once.
struct ResponseManagerNames {
    Name topics{"topics"};
    Name uuid{"uuid"};
    Name applicationId{"applicationId"};
    Name seatType{"seatType"};
    Name userName{"userName"};
    Name appName{"appName"};
    Name serviceName{"serviceName"};
    Name deviceAddress{"deviceAddress"};
    Name permissionResponse{"PermissionResponse"};
    Name topicPermissions{"topicPermissions"};
    Name topic{"topic"};
    Name result{"result"};
    Name reason{"reason"};
    Name category{"category"};
    Name subcategory{"subcategory"};
    Name source{"source"};
    Name description{"description"};
    Name errorCode{"errorCode"};
    Name resolvedTopic{"resolvedTopic"};
    Name subServiceCode{"subServiceCode"};
    Name exceptions{"exceptions"};
    Name fieldId{"fieldId"};
    Name permissions{"permissions"};
    Name permissionService{"permissionService"};
    Name eids{"eids"};
};

// The names are built on the first call, which the manager's constructor makes, so the interning
// is done before the first request arrives.
const ResponseManagerNames& names()
{
    static const ResponseManagerNames s_names;
    return s_names;
}

// Reads the bytes as big-endian words whatever the host's byte order: 00 00 01 02 becomes 258. One
// to three bytes left over at the end are ignored, so 10 bytes give two words and 3 bytes give
// none.
std::vector<std::uint32_t> wordsOf(const ContextIds& bytes)
{
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        words.push_back((std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                        (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]));
    }
    return words;
}

// The first context-id word in decimal, or "none" when there is none.
std::string contextIdText(const std::vector<std::uint32_t>& words)
{
    return words.empty() ? std::string("none") : std::to_string(words.front());
}

foundation::LogAttribute requestIdOf(const std::optional<RequestGuid>& guid)
{
    return guid ? requestIdAttribute(foundation::NullableValue<RequestGuid>(*guid))
                : requestIdAttribute(foundation::NullableValue<RequestGuid>());
}

// A log message with attributes, filled only when its statement is
// enabled: `QV_LOG_DEBUG << lazyMessage([&](foundation::LogMessage& m) {...});`.
template <class FILL>
struct LazyMessage {
    FILL d_fill;
};

template <class FILL>
std::ostream& operator<<(std::ostream& stream, const LazyMessage<FILL>& lazy)
{
    foundation::LogMessage message;
    lazy.d_fill(message);
    return stream << message;
}

// Deduces the type of the lambda, which a caller has no way to write out.
template <class FILL>
LazyMessage<FILL> lazyMessage(FILL fill)
{
    return LazyMessage<FILL>{std::move(fill)};
}

RequestGuid newRequestGuid()
{
    foundation::Guid guid;
    foundation::Guid::generateRandom(&guid);
    return RequestGuid(guid.d_bytes);
}

// The child `name` of `parent` when it has been set: an array (possibly
// empty), a complex element, or a simple element holding a value.
FieldImpl* setChild(const FieldImpl* parent, Name name)
{
    // A null parent counts as an unset child, so lookups can be chained: textOf on a reason that
    // is missing simply yields nothing.
    IElement* child = parent ? parent->findElement(name) : nullptr;
    if (!child) {
        return nullptr;
    }
    auto* field = dynamic_cast<FieldImpl*>(child);
    if (!field) {
        return nullptr;
    }
    const int type = field->datatype();
    // An empty array counts as set while a simple element without a value does not. A permission
    // whose `eids` list has no entries therefore passes the check for missing elements.
    if (field->isArray() || type == DataType::SEQUENCE || type == DataType::CHOICE ||
        field->numValues() > 0) {
        return field;
    }
    return nullptr;
}

// Yields nothing when the child is unset, is an array or does not convert to text. The characters
// are copied, so the result does not depend on how long the element keeps its buffer.
std::optional<std::string> textOf(const FieldImpl* parent, Name name)
{
    const FieldImpl* child = setChild(parent, name);
    const char* text = nullptr;
    std::size_t length = 0;
    if (!child || child->isArray() || child->getValueAsString(&text, &length, 0) != 0) {
        return std::nullopt;
    }
    return std::string(text, length);
}

// Works as textOf does. An explicit 0 comes back as a value and stays distinct from an unset
// element, which matters for `result`, where 0 means that the topic is granted.
std::optional<std::int32_t> int32Of(const FieldImpl* parent, Name name)
{
    const FieldImpl* child = setChild(parent, name);
    std::int32_t value = 0;
    if (!child || child->isArray() || child->getValueAsInt32(&value, 0) != 0) {
        return std::nullopt;
    }
    return value;
}

// The items of the array child `name` (empty when unset).
std::vector<FieldImpl*> itemsOf(const FieldImpl* parent, Name name)
{
    std::vector<FieldImpl*> items;
    const FieldImpl* array = setChild(parent, name);
    if (!array || !array->isArray()) {
        return items;
    }
    for (std::uint32_t i = 0; i < array->numValues(); ++i) {
        IElement* item = nullptr;
        // An item that cannot be read as an element is skipped, so the vector may be shorter than
        // the array and its indexes need not match.
        if (array->getValueAsElement(&item, i) == 0) {
            if (auto* field = dynamic_cast<FieldImpl*>(item)) {
                items.push_back(field);
            }
        }
    }
    return items;
}

bool equalsIgnoringCase(const std::string& text, const char* expected)
{
    const std::size_t length = std::strlen(expected);
    if (text.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // Folds the letters A to Z by hand, so the outcome does not depend on the locale:
        // "bad_topic" equals "BAD_TOPIC", and other characters must match exactly.
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(expected[i])) {
            return false;
        }
    }
    return true;
}

// Checks what the translation of a PermissionResponse reads without
// testing: the name of the first element found missing, or empty.
std::string missingPermissionElement(const FieldImpl* root)
{
    const ResponseManagerNames& n = names();
    if (!setChild(root, n.topicPermissions)) {
        return "topicPermissions";
    }
    for (const FieldImpl* entry : itemsOf(root, n.topicPermissions)) {
        // Tests the text and not just the presence of the element, because sendPermissionResponse
        // dereferences the result of textOf directly. A topic that is set but does not convert has
        // to be caught here. The same holds for `result` and `permissionService`.
        if (!textOf(entry, n.topic)) {
            return "topic";
        }
        const std::optional<std::int32_t> result = int32Of(entry, n.result);
        if (!result) {
            return "result";
        }
        // A non-zero result is a refusal, and the translation reads no exceptions or permissions
        // for it, so none are demanded. Its `reason` is optional as well.
        if (*result != 0) {
            continue;
        }
        for (const FieldImpl* exception : itemsOf(entry, n.exceptions)) {
            if (!setChild(exception, n.reason)) {
                return "reason";
            }
        }
        for (const FieldImpl* permission : itemsOf(entry, n.permissions)) {
            if (!textOf(permission, n.permissionService)) {
                return "permissionService";
            }
            if (!setChild(permission, n.eids)) {
                return "eids";
            }
        }
    }
    return std::string();
}

// The numbers change meaning on the way through: an incoming 1 becomes QVLINK_ERROR_IO_ERROR,
// whereas a returned 1 stands for a failure that has no mapping here, such as an incoming 5.
int mapSendResult(int rc)
{
    switch (rc) {
      case 0:
        return 0;
      case 1:
        return QVLINK_ERROR_IO_ERROR;
      case 2:
        return QVLINK_ERROR_MSG_TOO_LARGE;
      default:
        return 1;
    }
}

// Appends to `ended` the contexts of `table` (the contexts by correlation id)
// that `belongs` selects and `ended` does not hold yet, in the order of their
// correlation ids: the contexts filed by correlation id only, which a table
// keyed by context words does not reach.
template <class Table, class Context, class Predicate>
void appendUnkeyedContexts(const Table& table, std::vector<Context>* ended, Predicate belongs)
{
    // Collected apart from `ended`, so that the sort below leaves the order of the contexts
    // already there untouched.
    std::vector<Context> unkeyed;
    for (const auto& entry : table) {
        // Both tables share the same context objects, so comparing the pointers is enough to tell
        // that a context was already collected through its key.
        if (belongs(*entry.second) &&
            std::find(ended->begin(), ended->end(), entry.second) == ended->end()) {
            unkeyed.push_back(entry.second);
        }
    }
    std::sort(unkeyed.begin(), unkeyed.end(), [](const Context& a, const Context& b) {
        return a->correlationId().data().value.intValue <
               b->correlationId().data().value.intValue;
    });
    ended->insert(ended->end(), unkeyed.begin(), unkeyed.end());
}

}  // namespace

// ---- contexts

ResponseManager_RequestContext::ResponseManager_RequestContext(
    const CorrelationId& correlationId, const ContextIds& contextIds,
    const std::optional<RequestGuid>& requestGuid, const ConnectionContext& connection,
    std::shared_ptr<ServiceImpl> service)
: d_correlationId(correlationId)
, d_contextIds(wordsOf(contextIds))
, d_requestGuid(requestGuid)
, d_connection(connection)
, d_service(std::move(service))
, d_key(PendingRequestKey::make(connection, contextIds.data(), contextIds.size()))
{
}

ResponseManager_RequestContext::~ResponseManager_RequestContext() = default;

// What a service request needs at response time on top of the common context: the request info
// that goes back with each frame, and the operation that the response event has to match.
class ResponseManager::ServiceRequestContext : public ResponseManager_RequestContext {
  public:
    ServiceRequestContext(const CorrelationId& correlationId, const ContextIds& contextIds,
                          const std::optional<RequestGuid>& requestGuid,
                          const std::optional<std::vector<unsigned char>>& requestInfo,
                          const ConnectionContext& connection,
                          std::shared_ptr<ServiceImpl> service,
                          const ServiceImplOperation* operation)
    : ResponseManager_RequestContext(correlationId, contextIds, requestGuid, connection,
                                     std::move(service))
    , d_requestInfo(requestInfo)
    , d_operation_p(operation)
    {
    }

    // Serves as the type tag: the send methods test it before they cast a context down with
    // static_cast, so each subclass must answer truthfully.
    bool isServiceRequest() const override { return true; }
    const std::optional<std::vector<unsigned char>>& requestInfo() const { return d_requestInfo; }
    const ServiceImplOperation* operation() const { return d_operation_p; }

  private:
    std::optional<std::vector<unsigned char>> d_requestInfo;
    // Not owned. The operation must outlive the context, because a response is matched by
    // comparing this address with that of the response event's operation.
    const ServiceImplOperation* d_operation_p;
};

// Remembers which topics of a permission request are unanswered. They are kept in a multiset
// because a request may name a topic twice, and each mention needs its own answer: from {A, A, B},
// one answer for A leaves {A, B}.
class ResponseManager::PermissionRequestContext : public ResponseManager_RequestContext {
  public:
    using Topics = std::multiset<std::string>;

    PermissionRequestContext(const CorrelationId& correlationId, const ContextIds& contextIds,
                             const std::optional<RequestGuid>& requestGuid,
                             const ConnectionContext& connection, Topics topics,
                             std::shared_ptr<ServiceImpl> service)
    : ResponseManager_RequestContext(correlationId, contextIds, requestGuid, connection,
                                     std::move(service))
    , d_topics(std::move(topics))
    {
    }

    bool isServiceRequest() const override { return false; }
    // The topics still to be answered (guarded by the manager's mutex).
    Topics& topics() { return d_topics; }

  private:
    Topics d_topics;
};

// ---- construction

ResponseManager::ResponseManager(const ProviderCollaborators& collaborators)
: d_serviceManager(collaborators.d_serviceManager)
, d_adminServiceHolder(collaborators.d_adminServiceHolder)
, d_eventPublisher(collaborators.d_eventPublisher)
, d_deferredRequestManager(collaborators.d_deferredRequestManager)
, d_platformProxy(collaborators.d_platformProxy)
, d_blobBufferFactory_p(collaborators.d_blobBufferFactory_p)
, d_allocator_p(foundation::AllocatorDefaults::choose(collaborators.d_allocator_p))
, d_logger(k_LOG_CATEGORY, collaborators.d_instanceNumber)
{
    (void)names();
    // Makes room for 100 pending requests up front, so that the table need not grow while the
    // first ones are filed.
    d_correlationTable.reserve(100);
}

ResponseManager::~ResponseManager() = default;

std::size_t ResponseManager::numPending() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_correlationTable.size();
}

// Counts the entries that a cancellation can find by context words. Requests for which no key
// could be made show up in numPending but not here.
std::size_t ResponseManager::numKeyed() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_contextTable.size();
}

// The caller must hold the mutex. A context without a key goes into the correlation table alone;
// it can still be answered, and the connection and service clean-up finds it through
// appendUnkeyedContexts, but a cancellation by context words does not reach it.
void ResponseManager::file(const ContextPtr& context)
{
    d_correlationTable.emplace(context->correlationId(), context);
    if (context->key()) {
        d_contextTable.insert(ContextTable::makeEntry(*context->key(), context));
    }
}

// The caller must hold the mutex and pass a pointer of its own. A reference to the table's entry
// would be destroyed by the first erase while the key is still to be read.
void ResponseManager::forget(const ContextPtr& context)
{
    d_correlationTable.erase(context->correlationId());
    if (context->key()) {
        const auto found = d_contextTable.find(*context->key());
        // Another request may since have been filed under an equal key. Comparing the contexts
        // keeps its entry in place when this one is forgotten.
        if (found != d_contextTable.end() && found->second == context) {
            d_contextTable.erase(found);
        }
    }
}

// ---- incoming requests

void ResponseManager::handlePermissionRequest(const api::protocol::ResolveRequest& request,
                                              const ResolveIdentity& identity,
                                              const RequestCredentials& credentials,
                                              std::uint32_t serviceCode,
                                              const ContextIds& contextIds,
                                              const std::optional<RequestGuid>& requestId,
                                              const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::string name =
        d_serviceManager ? d_serviceManager->partlyRegisteredServiceName(
                               static_cast<int>(serviceCode), connection)
                         : std::string();
    RequestGuid guid;
    if (requestId) {
        guid = *requestId;
    }
    else {
        // The generated id goes into both the message and the context, so the published request, a
        // later cancellation status and the response frame all carry the same one.
        guid = newRequestGuid();
        QV_LOG_DEBUG << lazyMessage([&](foundation::LogMessage& message) {
            message << "Assigning new requestId" << "to request without a requestId"
                    << requestIdOf(guid);
        });
    }
    // The topics are copied into strings of their own because the work may be deferred until after
    // `request` is gone. The lambda below captures its other inputs by value for the same reason.
    std::vector<std::string> topics;
    topics.reserve(request.topicStringList().size());
    for (const auto& topic : request.topicStringList()) {
        topics.emplace_back(topic.data(), topic.size());
    }
    // With no name to wait on, or nobody to do the waiting, the request is handled at once on this
    // thread. Otherwise the deferred request manager decides when the lambda runs.
    if (name.empty() || !d_deferredRequestManager) {
        processPermissionRequest(topics, identity, credentials, serviceCode, contextIds, guid,
                                 connection);
        return;
    }
    // A strong reference in the stored lambda would keep this manager alive for as long as the
    // request waits. With a weak one, a request that outlives the manager is dropped. The manager
    // itself must be owned by a shared_ptr, or this reference is empty from the start.
    const std::weak_ptr<ResponseManager> weak = weak_from_this();
    d_deferredRequestManager->executeOrDefer(
        [weak, topics, identity, credentials, serviceCode, contextIds, guid, connection] {
            if (const auto manager = weak.lock()) {
                manager->processPermissionRequest(topics, identity, credentials, serviceCode,
                                                  contextIds, guid, connection);
            }
        },
        name, connection);
}

void ResponseManager::processPermissionRequest(const std::vector<std::string>& topics,
                                               const ResolveIdentity& identity,
                                               const RequestCredentials& credentials,
                                               std::uint32_t serviceCode,
                                               const ContextIds& contextIds,
                                               const RequestGuid& requestId,
                                               const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    const ResponseManagerNames& n = names();
    // The topics for which an answer will be accepted. One malformed topic does not spoil the
    // others, but when none is left the method returns before anything is filed or published.
    PermissionRequestContext::Topics kept;
    for (const std::string& topic : topics) {
        if (TopicStringUtil::hasTopic(topic.c_str())) {
            kept.insert(topic);
        }
        else {
            QV_LOG_WARN << "Ignoring invalid resolve(permission) request"
                        << " because of bad topic " << topic;
        }
    }
    if (kept.empty()) {
        return;
    }
    // Held to the end of the method, so that the registration check, the filing and the publishing
    // are one step for other threads. A deregistration that arrives meanwhile waits for the mutex,
    // then finds the context filed and cancels it.
    foundation::LockGuard guard(&d_mutex);
    // Looked up now rather than on arrival, since the request may have been deferred and the
    // service may have changed in between.
    const std::shared_ptr<ServiceImpl> service =
        d_serviceManager ? d_serviceManager->findRegisteredServiceById(static_cast<int>(serviceCode))
                         : nullptr;
    if (!service || !service->isRegistered()) {
        QV_LOG_WARN << "Ignore resolve(permission) request on unregistered service "
                    << serviceCode;
        return;
    }
    const CorrelationId correlationId = makeAutogenCorrelationId();
    const auto event = SimpleEventList::create(EventImpl::REQUEST, d_allocator_p);
    const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessage(
        d_adminServiceHolder ? d_adminServiceHolder->adminDictionary() : nullptr,
        d_adminServiceHolder ? d_adminServiceHolder->allocator() : d_allocator_p,
        k_RM_PERMISSION_REQUEST, correlationId, std::optional<RequestGuid>(requestId));
    message->setUserCredentials(credentials);
    if (FieldImpl* root = message->fieldImpl().get()) {
        // Only the elements the admin schema defines are set.
        const auto element = [root](Name name) -> FieldImpl* {
            FieldImpl* existing = nullptr;
            // A lookup that succeeds but finds nothing gives null, as does a getElement that
            // fails. The setters below then leave the field out instead of failing the whole
            // request.
            if (root->findExistingElement(&existing, name) == 0 && !existing) {
                return nullptr;
            }
            FieldImpl* made = nullptr;
            return root->getElement(&made, name) == 0 ? made : nullptr;
        };
        if (FieldImpl* list = element(n.topics)) {
            for (const std::string& topic : topics) {
                list->setValueString(topic.c_str(), FieldImpl::k_APPEND);
            }
        }
        // An identity value that the requester did not supply leaves its element unset, so the
        // application can tell "not given" from 0 or from empty text.
        const auto setInt = [&](Name name, const std::optional<std::int32_t>& value) {
            if (value) {
                if (FieldImpl* field = element(name)) {
                    field->setValueInt32(*value, 0);
                }
            }
        };
        const auto setText = [&](Name name, const std::optional<std::string>& value) {
            if (value) {
                if (FieldImpl* field = element(name)) {
                    field->setValueString(value->c_str(), 0);
                }
            }
        };
        setInt(n.uuid, identity.d_uuid);
        setInt(n.applicationId, identity.d_applicationId);
        setInt(n.seatType, identity.d_seatType);
        setText(n.userName, identity.d_userName);
        setText(n.appName, identity.d_appName);
        setText(n.serviceName, identity.d_serviceName);
        setText(n.deviceAddress, identity.d_deviceName);
    }
    QV_LOG_DEBUG << lazyMessage([&](foundation::LogMessage& text) {
        text << "Associate correlationId " << " with permission request contextId "
             << contextIdText(wordsOf(contextIds)) << correlationIdAttribute(correlationId);
    });
    event->appendMessage(message);
    // Filed before the event is published, so that the correlation id is already known when the
    // application gets to answer it. The topics are moved into the context here, and `kept` must
    // not be used afterwards.
    file(std::make_shared<PermissionRequestContext>(correlationId, contextIds, requestId,
                                                    connection, std::move(kept), service));
    if (d_eventPublisher) {
        d_eventPublisher->publish(event);
    }
}

void ResponseManager::handleServiceRequest(
    const std::shared_ptr<FieldImpl>& request, const std::shared_ptr<ServiceImpl>&,
    const ServiceImplOperation& operation, const ContextIds& contextIds,
    const std::optional<RequestGuid>& requestId,
    const std::optional<std::vector<unsigned char>>& requestInfo,
    const RequestCredentials& credentials, const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_mutex);
    // The service handed in by the caller is left unnamed and unused. It is looked up again under
    // the mutex, so that a service deregistered since the request was read is noticed before
    // anything is filed.
    const std::shared_ptr<ServiceImpl> service =
        d_serviceManager ? d_serviceManager->findRegisteredServiceById(operation.serviceId())
                         : nullptr;
    if (!service || !service->isRegistered()) {
        QV_LOG_DEBUG << "Ignore service request on deregistered service";
        return;
    }
    const CorrelationId correlationId = makeAutogenCorrelationId();
    QV_LOG_DEBUG << lazyMessage([&](foundation::LogMessage& text) {
        std::ostringstream printed;
        printed << connection;
        if (request) {
            printed << " --> Service request (" << "service=" << service->name().view()
                    << " operation=" << operation.name()
                    << " contextId=" << contextIdText(wordsOf(contextIds)) << ") ";
            request->print(printed, 0, 4);
        }
        text << printed.str() << correlationIdAttribute(correlationId) << requestIdOf(requestId);
    });
    // A copy that can take a generated id when the request came without one. Both the context and
    // the message are given this copy and not `requestId`.
    std::optional<RequestGuid> guid = requestId;
    if (!guid) {
        guid = newRequestGuid();
        QV_LOG_DEBUG << lazyMessage([&](foundation::LogMessage& text) {
            text << "Assigning new requestId" << "to request without a requestId"
                 << requestIdOf(guid) << correlationIdAttribute(correlationId);
        });
    }
    const auto event = SimpleEventList::create(EventImpl::REQUEST, d_allocator_p);
    // The context keeps the address of `operation`, not a copy of it, so the caller must pass the
    // service's lasting object and not a temporary.
    file(std::make_shared<ServiceRequestContext>(correlationId, contextIds, guid, requestInfo,
                                                 connection, service, &operation));
    // The message is stamped with the time at which it is built here.
    qvlink_TimePoint now = 0;
    qvlink_HighResolutionClock_now(&now);
    const std::shared_ptr<MessageImpl> message =
        createMessageImpl(request, correlationId, now, guid);
    message->setService(service);
    message->setUserCredentials(credentials);
    event->appendMessage(message);
    if (d_eventPublisher) {
        d_eventPublisher->publish(event);
    }
}

void ResponseManager::handleRequestCancelled(const ContextIds& contextIds,
                                             const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::string id = contextIdText(wordsOf(contextIds));
    // No key can be made from some context ids. Such a cancellation is treated like one for an
    // unknown request: it is logged, and nothing is published.
    const std::optional<PendingRequestKey> key =
        PendingRequestKey::make(connection, contextIds.data(), contextIds.size());
    foundation::LockGuard guard(&d_mutex);
    const auto found = key ? d_contextTable.find(*key) : d_contextTable.end();
    if (found == d_contextTable.end()) {
        QV_LOG_DEBUG << connection << "Request cancelled does not exist contextId=" << id;
        return;
    }
    // Takes a reference of its own, since the two erase calls below drop those of the tables while
    // the notification still needs the ids.
    const ContextPtr context = found->second;
    QV_LOG_DEBUG << lazyMessage([&](foundation::LogMessage& text) {
        std::ostringstream printed;
        printed << connection << " --> Incoming request cancelled contextId=" << id;
        text << printed.str() << requestIdOf(context->requestGuid());
    });
    // Erases directly rather than through forget, because `found` already points at the keyed
    // entry. From here on a late response finds no context and is refused.
    d_correlationTable.erase(context->correlationId());
    d_contextTable.erase(found);
    notifyRequestCancelled(context->correlationId(), context->requestGuid(),
                           "Request is cancelled");
}

void ResponseManager::handleConnectionDown(const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Declared outside the locked block: the contexts are gathered and unfiled under the mutex,
    // and the status events go out after it has been released. The vector keeps the contexts alive
    // in between.
    std::vector<ContextPtr> ended;
    {
        foundation::LockGuard guard(&d_mutex);
        // The keyed entries of the connection are one run of the table.
        auto it = d_contextTable.begin();
        // Skips to the first entry of this connection; the next loop gathers up to the first entry
        // of another one. With entries for connections 5, 7, 7 and 9, losing 7 takes the middle
        // two. This depends on the table keeping a connection's entries next to each other, since
        // whatever follows a gap would not be visited.
        while (it != d_contextTable.end() &&
               !(it->first.platformId() == connection.platformId() &&
                 it->first.connectionId() == connection.number())) {
            ++it;
        }
        auto runEnd = it;
        while (runEnd != d_contextTable.end() &&
               runEnd->first.platformId() == connection.platformId() &&
               runEnd->first.connectionId() == connection.number()) {
            ended.push_back(runEnd->second);
            ++runEnd;
        }
        for (auto erase = it; erase != runEnd;) {
            // The successor is fetched first, because an iterator cannot be advanced once its
            // entry has been erased.
            auto next = std::next(erase);
            d_contextTable.erase(erase);
            erase = next;
        }
        // Adds the requests that have no key. They are matched by comparing the whole connection
        // context, as there is no key to take the platform and connection number from.
        appendUnkeyedContexts(d_correlationTable, &ended, [&](const auto& context) {
            return context.connectionContext() == connection;
        });
        for (const ContextPtr& context : ended) {
            QV_LOG_DEBUG << "Incoming request cancelled contextId="
                         << contextIdText(context->contextIds()) << " due to lost connection";
            d_correlationTable.erase(context->correlationId());
        }
    }
    for (const ContextPtr& context : ended) {
        notifyRequestCancelled(context->correlationId(), context->requestGuid(),
                               "Request is cancelled due to lost connection");
    }
}

void ResponseManager::handleServiceDeregistered(const std::shared_ptr<ServiceImpl>& service)
{
    if (!service) {
        return;
    }
    foundation::LockGuard guard(&d_mutex);
    std::vector<ContextPtr> ended;
    // Entries are grouped by connection and not by service, so the whole table has to be walked.
    for (auto it = d_contextTable.begin(); it != d_contextTable.end();) {
        if (it->second->service() == service) {
            ended.push_back(it->second);
            // Steps past the entry before erasing it, so that `it` stays valid; std::prev then
            // names the entry just left.
            it = std::next(it);
            d_contextTable.erase(std::prev(it));
        }
        else {
            ++it;
        }
    }
    appendUnkeyedContexts(d_correlationTable, &ended,
                          [&](const auto& context) { return context.service() == service; });
    for (const ContextPtr& context : ended) {
        // Unlike handleConnectionDown, this publishes with the mutex still held. The keyed
        // requests come first, in table order, and the unkeyed ones follow by correlation id.
        d_correlationTable.erase(context->correlationId());
        notifyRequestCancelled(context->correlationId(), context->requestGuid(),
                               "Request is cancelled");
    }
}

// Tells the application that a request is over, with a REQUEST_STATUS event whose reason category
// is CANCELLED. It touches neither table, so it works with the mutex held, as on a cancellation or
// deregistration, and without it, as after a lost connection. The callers take the context out of
// the tables first.
void ResponseManager::notifyRequestCancelled(const CorrelationId& correlationId,
                                             const std::optional<RequestGuid>& requestGuid,
                                             const char* description)
{
    const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessageWithReason(
        d_adminServiceHolder ? d_adminServiceHolder->adminDictionary() : nullptr,
        d_adminServiceHolder ? d_adminServiceHolder->allocator() : d_allocator_p,
        k_RM_REQUEST_FAILURE, "", "CANCELLED", nullptr, 0, description, correlationId,
        std::nullopt, requestGuid);
    const auto event = std::allocate_shared<SimpleEvent>(
        foundation::StlAllocator<SimpleEvent>(d_allocator_p), EventImpl::REQUEST_STATUS, message,
        SimpleEvent::Callback(), d_allocator_p);
    if (d_eventPublisher) {
        d_eventPublisher->publish(event);
    }
}

// ---- responses

int ResponseManager::sendResponse(const std::shared_ptr<OutResponseEventImpl>& event,
                                  bool isPartial)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Checks the event before looking at its content, as the two send methods below use the
    // response message and its root without testing them again.
    if (!event || event->numMessages() == 0 || !event->responseMessage()) {
        static const char k_EMPTY[] = "Attempted to send empty response";
        QV_LOG_WARN << k_EMPTY;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, k_EMPTY);
    }
    FieldImpl* root = event->responseMessage()->fieldImpl().get();
    if (!root) {
        QV_LOG_WARN << "Response field is null";
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Attempted to send response with null field");
    }
    // The name of the root's schema definition decides the route. Whatever is not a
    // PermissionResponse is taken for a service response, and sendServiceResponse then checks that
    // it belongs to the request's operation.
    if (root->definition() && root->definition()->name() == names().permissionResponse) {
        return sendPermissionResponse(root, event->correlationId(), isPartial);
    }
    return sendServiceResponse(*event, isPartial);
}

int ResponseManager::sendPermissionResponse(FieldImpl* root, const CorrelationId& correlationId,
                                            bool isPartial)
{
    QV_LOG_SET_HOLDER(d_logger);
    const ResponseManagerNames& n = names();
    api::protocol::ResolveResponse response(d_allocator_p);
    // Held until the frame has been sent, so that two responses for one request cannot take the
    // same topic, and the request cannot be cancelled between the lookup and the final clean-up.
    foundation::LockGuard guard(&d_mutex);
    const auto found = d_correlationTable.find(correlationId);
    // An id that belongs to a service request is refused like an unknown one; the static_cast
    // below relies on this test.
    if (found == d_correlationTable.end() || found->second->isServiceRequest()) {
        std::ostringstream id;
        id << correlationId;
        QV_LOG_WARN << "No matching permission requests for response " << id.str();
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "No matching permission requests for response");
    }
    // Keeps the context alive through forget, which removes the tables' references at the end.
    const ContextPtr context = found->second;
    auto& permission = static_cast<PermissionRequestContext&>(*context);
    // A response the translation could not read whole is refused before
    // anything is taken from the context.
    const std::string missing = missingPermissionElement(root);
    if (!missing.empty()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Invalid permission response: '%s' not set",
                                         missing.c_str());
    }
    // The topics taken from the context so far, so that a failure can put them back. With {A, B}
    // pending and a response for A and C, A is taken, C is not found, and the rollback restores
    // {A, B}; the application can then send a corrected response.
    std::vector<std::string> taken;
    const auto rollback = [&] {
        for (const std::string& topic : taken) {
            QV_LOG_TRACE << "Rolling back for topic = " << topic;
            permission.topics().insert(topic);
        }
    };
    for (const FieldImpl* entry : itemsOf(root, n.topicPermissions)) {
        const std::string topic = *textOf(entry, n.topic);
        // Answered topics leave the set as the loop goes, so a response that names a topic more
        // often than the request did is refused at the surplus entry.
        const auto pending = permission.topics().find(topic);
        if (pending == permission.topics().end()) {
            rollback();
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                             "Invalid original topic specified %s", topic.c_str());
        }
        api::protocol::ResolveResult& result = response.resolveResult().emplace_back();
        result.topicString() = api::String(topic.c_str(), d_allocator_p);
        api::protocol::ResultCode& code = result.responseCode();
        const std::int32_t outcome = *int32Of(entry, n.result);
        if (outcome != 0) {
            const FieldImpl* reason = setChild(entry, n.reason);
            const std::optional<std::string> category =
                reason ? textOf(reason, n.category) : std::nullopt;
            // Stands for a refusal whose category is missing or not recognised. Only the number is
            // mapped, while the category text goes out as the application wrote it:
            // "not_authorized" gives 7 and keeps its lower case, "OTHER" gives 11, and no category
            // at all gives 11 with "UNCLASSIFIED".
            int value = 11;
            if (category && equalsIgnoringCase(*category, "BAD_TOPIC")) {
                value = 3;
            }
            else if (category && equalsIgnoringCase(*category, "NOT_AUTHORIZED")) {
                value = 7;
            }
            code.result().fromBaseValue(value);
            code.category() =
                api::String(category ? category->c_str() : "UNCLASSIFIED", d_allocator_p);
            if (reason) {
                if (const auto text = textOf(reason, n.subcategory)) {
                    code.subcategory() = api::String(text->c_str(), d_allocator_p);
                }
                if (const auto text = textOf(reason, n.source)) {
                    code.sourceId() = api::String(text->c_str(), d_allocator_p);
                }
                if (const auto text = textOf(reason, n.description)) {
                    code.resultText() = api::String(text->c_str(), d_allocator_p);
                }
            }
        }
        else {
            code.result().fromBaseValue(0);
            // The original topic serves as the unique one unless the application supplies a
            // resolved topic, which replaces it as a whole before the sub-service code is added.
            std::string unique = topic;
            if (const auto resolved = textOf(entry, n.resolvedTopic)) {
                if (!TopicStringUtil::hasTopic(resolved->c_str())) {
                    rollback();
                    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                                     "Invalid resolve topic specified %s",
                                                     resolved->c_str());
                }
                unique = *resolved;
            }
            if (const auto subServiceCode = int32Of(entry, n.subServiceCode)) {
                // Zero is accepted and written out like any positive code; only negative ones are
                // refused.
                if (*subServiceCode < 0) {
                    rollback();
                    return ErrorUtil::setErrorFormat(
                        QVLINK_ERROR_ILLEGAL_ARG,
                        "Invalid subservice code %d specified for topic %s", *subServiceCode,
                        topic.c_str());
                }
                // The code becomes a further option if the topic already has some: with 12,
                // "//svc/X" turns into "//svc/X?API::SSC=12", and "//svc/X?a=1" into
                // "//svc/X?a=1&API::SSC=12".
                unique += unique.find('?') == std::string::npos ? "?API::SSC=" : "&API::SSC=";
                unique += std::to_string(*subServiceCode);
            }
            result.uniqueTopicString() = api::String(unique.c_str(), d_allocator_p);
            for (const FieldImpl* exception : itemsOf(entry, n.exceptions)) {
                api::protocol::SubscriptionException& out = code.exceptions().emplace_back();
                if (const auto field = textOf(exception, n.fieldId)) {
                    out.field() = api::String(field->c_str(), d_allocator_p);
                }
                const FieldImpl* reason = setChild(exception, n.reason);
                api::protocol::ErrorInfo& info = out.errorInfo();
                if (const auto text = textOf(reason, n.source)) {
                    info.source() = api::String(text->c_str(), d_allocator_p);
                }
                if (const auto value = int32Of(reason, n.errorCode)) {
                    info.code() = *value;
                }
                if (const auto text = textOf(reason, n.category)) {
                    info.category() = api::String(text->c_str(), d_allocator_p);
                }
                if (const auto text = textOf(reason, n.description)) {
                    info.errorMessage() = api::String(text->c_str(), d_allocator_p);
                }
                if (const auto text = textOf(reason, n.subcategory)) {
                    info.subcategory() = api::String(text->c_str(), d_allocator_p);
                }
            }
            for (const FieldImpl* entitlement : itemsOf(entry, n.permissions)) {
                api::protocol::Entitlement& out = result.permissions().emplace_back();
                // Dereferenced without a test because missingPermissionElement has already made
                // sure that the text can be read.
                out.permissionService() =
                    api::String(textOf(entitlement, n.permissionService)->c_str(), d_allocator_p);
                const FieldImpl* eids = setChild(entitlement, n.eids);
                for (std::uint32_t i = 0; eids && i < eids->numValues(); ++i) {
                    std::int32_t eid = 0;
                    // An entry that does not read as a 32-bit integer is left out, and the
                    // remaining ones are still sent.
                    if (eids->getValueAsInt32(&eid, i) == 0) {
                        out.eids().push_back(eid);
                    }
                }
            }
        }
        // Done last, after the checks that can refuse the entry. A rollback inside the entry
        // therefore does not find the current topic in `taken`, and cannot insert it a second
        // time. The topic must join `taken` whenever it leaves the set.
        permission.topics().erase(pending);
        taken.push_back(topic);
    }
    // The answer to the last open topic closes the request even when the application calls it
    // partial. With {A, B} pending, a partial response for A goes out as partial; one for B after
    // it goes out as final. A response not marked partial ends the request even if topics remain.
    const bool partial = isPartial && !permission.topics().empty();
    QV_LOG_DEBUG << context->connectionContext() << " <-- ResolveResponse = "
                 << api::message_util_detail::OneLine<api::protocol::ResolveResponse>{response}
                 << ", isPartial = " << (partial ? 1 : 0);
    // The request is forgotten only after a successful send. On failure its topics are restored,
    // so that the same response can be sent again.
    if (const int rc = sendResolveResponse(response, *context, partial)) {
        rollback();
        return rc;
    }
    if (!partial) {
        QV_LOG_DEBUG << lazyMessage([&](foundation::LogMessage& text) {
            text << "Removing completed request from pendingPermissionRequests map."
                 << correlationIdAttribute(correlationId);
        });
        forget(context);
    }
    return 0;
}

int ResponseManager::sendResolveResponse(const api::protocol::ResolveResponse& response,
                                         const ResponseManager_RequestContext& context,
                                         bool isPartial)
{
    QV_LOG_SET_HOLDER(d_logger);
    // The response is encoded in full before a frame is built, so an encoding failure puts nothing
    // on the wire. The non-zero result makes sendPermissionResponse roll back.
    foundation::Blob payload(d_blobBufferFactory_p, d_allocator_p);
    const int rc = ProviderMessageUtil::encodeBer(&payload, response);
    if (rc != 0) {
        foundation::LogMessage message;
        message << "ResolveResponse encode failed" << foundation::LogAttribute("ResultCode", rc);
        QV_LOG_ERROR << message;
        ErrorUtil::setErrorFormat(k_RM_CODEC_FAILURE, "ResolveResponse encode failed, rc = '%d'",
                                  rc);
        return k_RM_CODEC_FAILURE;
    }
    // No request info is passed, because a permission context does not store any.
    return sendFrame(k_RM_RESOLVE_RESPONSE, context, nullptr, isPartial, payload);
}

int ResponseManager::sendServiceResponse(const OutResponseEventImpl& event, bool isPartial)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_mutex);
    const auto found = d_correlationTable.find(event.correlationId());
    // The counterpart of the test for permission responses: an id that belongs to a permission
    // request is refused before the cast.
    if (found == d_correlationTable.end() || !found->second->isServiceRequest()) {
        std::ostringstream id;
        id << event.correlationId();
        QV_LOG_WARN << "No matching service requests for response " << id.str();
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "No matching service requests for response");
    }
    const ContextPtr context = found->second;
    const auto& request = static_cast<const ServiceRequestContext&>(*context);
    // Compares addresses and not names, so the response event must have been created for the very
    // operation object stored with the request.
    if (event.responseOperation() != request.operation()) {
        std::ostringstream id;
        id << event.correlationId();
        QV_LOG_WARN << "Invalid response event for service request" << id.str();
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Invalid response event for service request");
    }
    // Relies on sendResponse, which has already turned away events without a response message or a
    // root element.
    const FieldImpl& root = *event.responseMessage()->fieldImpl();
    QV_LOG_DEBUG << lazyMessage([&](foundation::LogMessage& text) {
        std::ostringstream printed;
        printed << context->connectionContext() << " <-- Service response (isPartial="
                << (isPartial ? 1 : 0) << " contextId=" << contextIdText(context->contextIds())
                << ") ";
        root.print(printed, 0, 4);
        text << printed.str() << requestIdOf(context->requestGuid());
    });
    foundation::Blob payload(d_blobBufferFactory_p, d_allocator_p);
    // Nothing has been changed in the context up to here, so an encoding failure needs no rollback
    // and the request stays open.
    if (const int rc = SessionUtil::encodeBer(&payload, root)) {
        foundation::LogMessage message;
        message << "Service response encode failed" << foundation::LogAttribute("ResultCode", rc);
        QV_LOG_ERROR << message;
        return k_RM_CODEC_FAILURE;
    }
    // Points into the context, which `context` keeps alive for the length of the send.
    const std::vector<unsigned char>* info =
        request.requestInfo() ? &*request.requestInfo() : nullptr;
    if (const int rc = sendFrame(k_RM_RESPONSE, *context, info, isPartial, payload)) {
        return rc;
    }
    // A partial response leaves the request filed so that more can follow. The first one not
    // marked partial removes it, and later responses with the same id are refused.
    if (!isPartial) {
        forget(context);
    }
    return 0;
}

// Wraps an encoded payload in a prolog that lets the requester match it to its request by context
// id and request id. Both callers hold the mutex, so the frames of this manager go out one at a
// time.
int ResponseManager::sendFrame(int messageType, const ResponseManager_RequestContext& context,
                               const std::vector<unsigned char>* requestInfo, bool isPartial,
                               const foundation::Blob& payload)
{
    api::MessageProlog prolog(d_allocator_p);
    prolog.setMessageType(static_cast<std::uint16_t>(messageType));
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);
    const std::vector<std::uint32_t>& words = context.contextIds();
    if (!words.empty()) {
        // At most the first 31 words are returned, so a context id of 33 words loses its last two.
        // A request without a single whole word gets a frame with no context id.
        prolog.setContextId(words.data(), static_cast<int>(std::min<std::size_t>(words.size(), 31)));
    }
    // The request's id; 16 zero bytes stand for a request that had none.
    foundation::Guid guid;
    std::memset(guid.d_bytes, 0, sizeof guid.d_bytes);
    if (context.requestGuid()) {
        std::memcpy(guid.d_bytes, context.requestGuid()->bytes(), sizeof guid.d_bytes);
    }
    api::setGuidOption(&prolog, &guid);
    // The option takes exactly four words, so info of any other length is left out. The bytes are
    // copied as they lie in memory, without the big-endian conversion that wordsOf does for
    // context ids.
    if (requestInfo && requestInfo->size() == 16) {
        std::uint32_t infoWords[4];
        std::memcpy(infoWords, requestInfo->data(), sizeof infoWords);
        prolog.addOption(k_RM_OPTION_REQUEST_INFO, infoWords, 4);
    }
    if (isPartial) {
        prolog.setFlags(1);
    }
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));
    if (!d_platformProxy) {
        // The same value that mapSendResult gives for an unmapped failure, so the callers handle a
        // missing proxy as a failed send and keep the request open.
        return 1;
    }
    return mapSendResult(d_platformProxy->sendMessageSync(prolog, payload,
                                                          context.connectionContext()));
}

}  // namespace qvlink
