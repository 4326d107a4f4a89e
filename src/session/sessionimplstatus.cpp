// The session's status events: start failures, connection status changes,
// termination when the last connection drops, the status events the
// session builds itself (SessionConnectionUp, SessionConnectionDown,
// SessionStarted with its initial endpoints), and the platform's messages
// (ErrorComm service codes, admin data, subscription and authorization
// messages).

#include "src/session/sessionimpl.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "foundation/logging/logmessage.h"
#include "groups/api/wire/errorcommpayload.h"
#include "groups/api/wire/errorcommutil.h"
#include "src/common/logattributes.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/ticks/subscriptiondataeventimpl.h"

namespace qvlink {
namespace {

// Unity builds put other session sources in this translation unit: the
// helpers keep to a namespace of their own.
namespace sessionStatus {

// Admin message numbers of the session's status events.
constexpr int k_SESSION_STARTED = 1;
// The terminated message and the startup failure below go out through publishFinalEvent and close
// the session's event stream. The started and connection messages go through the ordinary event
// publisher.
constexpr int k_SESSION_TERMINATED = 2;
constexpr int k_SESSION_STARTUP_FAILURE = 3;
constexpr int k_SESSION_CONNECTION_UP = 32;
constexpr int k_SESSION_CONNECTION_DOWN = 33;

// Event type of the session status events.
constexpr int k_SESSION_STATUS_EVENT = 2;

// The message types the session handles itself.
constexpr int k_ERRORCOMM = 956;
constexpr int k_SUBSCRIPTION_LOST = 1212;
constexpr int k_SUBSCRIPTION_DATA = 1213;
constexpr int k_AUTHORIZATION_UPDATE = 1235;
constexpr int k_ADMIN_DATA = 1253;
constexpr int k_UPDATE_STREAMS = 1293;

// The miscellaneous value that marks an ErrorComm message carrying a list
// of service codes.
constexpr int k_SERVICE_CODE_LIST = -2189;

// The connection property that gives a connection's server id.
constexpr const char* k_CLUSTER_INSTANCE_ID = "CLUSTER_INSTANCE_ID";

// The element names of the status events, interned once.
struct StatusElementNames {
    Name d_server{"server"};
    Name d_serverId{"serverId"};
    Name d_encryptionStatus{"encryptionStatus"};
    Name d_encryptionCipher{"encryptionCipher"};
    Name d_compressionStatus{"compressionStatus"};
    Name d_initialEndpoints{"initialEndpoints"};
    Name d_address{"address"};
};

// The names are built on the first call, and the language makes that initialization happen once
// even when threads race for it. The returned reference stays valid for the rest of the program.
const StatusElementNames& statusElementNames()
{
    static const StatusElementNames names;
    return names;
}

// The admin category table: category texts to event types, built once.
using CategoryTable = std::unordered_map<std::string, int>;

// Each event type is listed twice, by its number as text and by its name, so "9" and
// "ServiceStatusEvents" both give 9. The match is exact, including case. After construction the
// table is only read, so lookups need no lock.
const CategoryTable& categoryTable()
{
    static const CategoryTable table = [] {
        // The argument is a bucket count, not a size: the table starts empty, and its 18 entries
        // fit without a rehash.
        CategoryTable result(100);
        const std::pair<const char*, int> entries[] = {
            {"1", 1},   {"AdminEvents", 1},
            {"2", 2},   {"SessionStatusEvents", 2},
            {"3", 3},   {"SubscriptionStatusEvents", 3},
            {"4", 4},   {"RequestStatusEvents", 4},
            {"9", 9},   {"ServiceStatusEvents", 9},
            {"11", 11}, {"AuthorizationEvents", 11},
            {"12", 12}, {"ResolutionStatusEvents", 12},
            {"13", 13}, {"TopicStatusEvents", 13},
            {"14", 14}, {"TokenStatusEvents", 14},
        };
        for (const auto& entry : entries) {
            result.emplace(entry.first, entry.second);
        }
        return result;
    }();
    return table;
}

// The caller must provide four readable bytes; they need no alignment. Each byte is widened to
// unsigned before its shift, because a byte of 0x80 or more shifted by 24 as a plain int would not
// fit. For example, 00 00 01 02 gives 258 and FF FF FF FE gives -2.
std::int32_t readBigEndian32(const unsigned char* bytes)
{
    const std::uint32_t value = (static_cast<std::uint32_t>(bytes[0]) << 24) |
                                (static_cast<std::uint32_t>(bytes[1]) << 16) |
                                (static_cast<std::uint32_t>(bytes[2]) << 8) |
                                static_cast<std::uint32_t>(bytes[3]);
    return static_cast<std::int32_t>(value);
}

// Values outside 0 to 2, negative ones included, give "Unknown"; the caller logs them as errors.
// The texts are literals, so nobody has to free or copy them.
const char* encryptionStatusText(int status)
{
    switch (status) {
      case 0:
        return "Clear";
      case 1:
        return "Verified";
      case 2:
        return "Encrypted";
      default:
        return "Unknown";
    }
}

// Whether the sequence `element` defines a sub-element `name`; asks the
// schema only, so no error text is left behind.
bool definesElement(const FieldImpl& element, Name name)
{
    // An element without a definition, or a definition without a type, counts as not defining the
    // name, so callers take the same path as for a schema that lacks the element.
    const SchemaFieldDefImpl* const definition = element.definition();
    const SchemaTypeDefImpl* const type = definition ? definition->typeDefinition() : nullptr;
    return type && type->findElementDefinition(name) != nullptr;
}

}  // namespace sessionStatus
}  // namespace

void SessionImpl::connectionStatusChanged(const ConnectionContext& context, int status,
                                          int /* extra: the cluster handler takes none */)
{
    QV_LOG_SET_HOLDER(*d_logger);
    switch (status) {
      case IPlatformController::CONNECTION_UP: {
        // The event goes out before authorization is asked for, so the application hears of the
        // connection even if the continuation below runs much later. The managers, in contrast,
        // learn of the connection only from that continuation.
        publishConnectionStatus(sessionStatus::k_SESSION_CONNECTION_UP, context);
        // The authorization manager may call the continuation later, on its
        // own thread: it holds the managers weakly, never the session.
        std::weak_ptr<PlatformProxy> proxy = d_platformProxy;
        std::weak_ptr<ServiceManagerImpl> serviceManager = d_serviceManager;
        std::weak_ptr<IClusterServiceHandler> clusterHandler = d_clusterServiceHandler;
        std::weak_ptr<IServiceConnectionController> controller = d_serviceConnectionController;
        std::weak_ptr<ISubscriptionManager> subscriptionManager = d_subscriptionManager;
        d_authorizationManager->connectionUp(
            context, [context, proxy, serviceManager, clusterHandler, controller,
                      subscriptionManager] {
                // The connection may have dropped, or the session gone, between the request and
                // this call. Stopping here keeps the managers from being told that a dead
                // connection is up, after they may already have handled its connectionDown. The
                // locked pointer also keeps the proxy alive until the continuation ends.
                const std::shared_ptr<PlatformProxy> platformProxy = proxy.lock();
                if (!platformProxy || !platformProxy->isConnected(context)) {
                    return;
                }
                if (auto manager = serviceManager.lock()) {
                    manager->connectionActive(context);
                }
                if (auto handler = clusterHandler.lock()) {
                    handler->connectionUp(context);
                }
                // A session may have no service connection controller. The weak pointer taken from
                // an empty pointer locks to null, so this one test covers both a missing
                // controller and one already destroyed.
                if (auto connectionController = controller.lock()) {
                    connectionController->connectionUp(context);
                }
                if (auto manager = subscriptionManager.lock()) {
                    manager->connectionUp(context);
                }
            });
        break;
      }
      case IPlatformController::CONNECTION_DOWN: {
        publishConnectionStatus(sessionStatus::k_SESSION_CONNECTION_DOWN, context);
        // Once the session is stopping or terminated, its managers are shut down by stopManagers
        // and are not told of single connections any more. In the other states, CANCELLING
        // included, they still are.
        const int state = d_state.load();
        if (state != STOPPING && state != TERMINATED) {
            d_clusterServiceHandler->connectionDown(context);
            d_subscriptionManager->connectionDown(context);
            d_authorizationManager->connectionDown(context);
            d_serviceManager->connectionDown(context);
            if (d_serviceConnectionController) {
                d_serviceConnectionController->connectionDown(context);
            }
        }
        // The observer stands outside the state test: it hears of a dropped connection even while
        // the session is stopping.
        if (d_connectionDownObserver) {
            d_connectionDownObserver(context);
        }
        break;
      }
      case IPlatformController::CONNECTION_FAILED: {
        d_clusterServiceHandler->connectionFailed(context);
        break;
      }
      case IPlatformController::CONTROLLER_TERMINATED: {
        // The transitions below exclude those of start, stop and startCompleted, which use the
        // same mutex. The mutex stays held until the final event is published, so no other holder
        // can see TERMINATED here before that event is out.
        foundation::LockGuard guard(&d_mutex);
        int expected = STARTED;
        const bool fromStarted = d_state.compare_exchange_strong(expected, TERMINATED);
        // A failed exchange overwrites `expected` with the state it found, so it has to be set
        // again before the second attempt. At most one of the two flags ends up true.
        expected = STOPPING;
        const bool fromStopping =
            !fromStarted && d_state.compare_exchange_strong(expected, TERMINATED);
        // While the session is starting, the state is left to startCompleted and only the fact is
        // recorded. In CANCELLING nothing happens here either, because startCompleted makes that
        // move to TERMINATED and publishes the startup failure as the final event.
        if (!fromStarted && !fromStopping && d_state.load() == STARTING) {
            d_controllerTerminatedWhileStarting = true;
        }
        // Only a session that was running needs this job. In STOPPING a stop call is already under
        // way and stops the managers itself.
        if (fromStarted) {
            // An injected scheduler may run the job after the session went.
            ApiTimerEventScheduler::Handle handle{};
            // The managers are stopped from a job and not directly, since this call holds the
            // session mutex and is still reporting on the very controller that stopManagers stops.
            // The handle is dropped, so the job cannot be cancelled; the lifetime guard turns it
            // into a no-op once the session is gone.
            d_timerScheduler->scheduleEvent(
                foundation::TimeInterval(),
                [this, life = std::weak_ptr<LifetimeGuard>(d_lifetime)] {
                    LifetimeGuard::runIfOpen(life, [this] { terminationJob(); });
                },
                &handle);
        }
        // Both exchanges fail when the state is already TERMINATED, so a repeated report publishes
        // no second final event.
        if (fromStarted || fromStopping) {
            std::shared_ptr<MessageImpl> message;
            d_adminServiceHolder->createMessage(&message, sessionStatus::k_SESSION_TERMINATED,
                                                CorrelationId());
            if (message && d_defaultIdentityRequestId) {
                message->setRequestId(d_defaultIdentityRequestId->text());
            }
            QV_LOG_INFO << "Session terminated, last connection dropped";
            // The event is published even if no message could be created, because a synchronous
            // stop waits for the delivery of the final event.
            d_eventManager_mp->publishFinalEvent(
                makeStatusEvent(sessionStatus::k_SESSION_STATUS_EVENT, message, d_allocator_p));
        }
        break;
      }
      default: {
        QV_LOG_DEBUG << "connectionStatusChanged unhandled status: " << status
                     << " for connection: " << context;
        break;
      }
    }
}

void SessionImpl::messageReceived(const api::MessageProlog& prolog,
                                  const foundation::Blob& payload,
                                  const ConnectionContext& context)
{
    {
        // The log holder covers just this line. The block ends before the dispatch, and the
        // handlers of this class set their own.
        QV_LOG_SET_HOLDER(*d_logger);
        QV_LOG_DEBUG << "Received Message: " << prolog;
    }
    switch (prolog.messageType()) {
      case sessionStatus::k_ERRORCOMM:
        handleErrorComm(prolog, payload, context);
        break;
      // For lost subscriptions, subscription data and stream updates, the subscription manager
      // sees the message first and the cluster handler then gets the same prolog and payload.
      case sessionStatus::k_SUBSCRIPTION_LOST:
        d_subscriptionManager->processSubscriptionLostMessage(context, prolog, payload);
        d_clusterServiceHandler->processSubscriptionLostMessage(context, prolog, payload);
        break;
      case sessionStatus::k_SUBSCRIPTION_DATA:
        d_subscriptionManager->processSubscriptionDataMessage(context, prolog, payload);
        d_clusterServiceHandler->processSubscriptionDataMessage(context, prolog, payload);
        break;
      case sessionStatus::k_AUTHORIZATION_UPDATE:
        d_authorizationManager->processAuthorizationUpdate(prolog, payload, context);
        break;
      case sessionStatus::k_ADMIN_DATA:
        handleAdminData(payload, context);
        break;
      case sessionStatus::k_UPDATE_STREAMS:
        d_subscriptionManager->processUpdateStreams(context, prolog, payload);
        d_clusterServiceHandler->processUpdateStreams(context, prolog, payload);
        break;
      // Other message types are dropped; the debug line above is their only trace.
      default:
        break;
    }
}

// start and startCompleted call this with the session mutex held, which works because the mutex is
// recursive for its owner. The lock taken here covers only the copy of the request id, for callers
// that do not hold it.
void SessionImpl::reportStartFailure(const std::string& category, const std::string& description,
                                     int code)
{
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_ERROR << "Failed to start session: " << description;

    std::optional<RequestGuid> requestId;
    {
        foundation::LockGuard guard(&d_mutex);
        requestId = d_defaultIdentityRequestId;
    }
    std::shared_ptr<MessageImpl> message;
    d_adminServiceHolder->createMessage(&message, sessionStatus::k_SESSION_STARTUP_FAILURE,
                                        "Session", category.c_str(), nullptr, code,
                                        description.c_str(), CorrelationId());
    if (message && requestId) {
        message->setRequestId(requestId->text());
    }
    d_eventManager_mp->publishFinalEvent(
        makeStatusEvent(sessionStatus::k_SESSION_STATUS_EVENT, message, d_allocator_p));
}

// A category that is not in the table falls back to 1, the type of "AdminEvents". So
// "RequestStatusEvents" gives 4, while "7" gives 1.
int SessionImpl::adminCategoryEventType(const std::string& category)
{
    const sessionStatus::CategoryTable& table = sessionStatus::categoryTable();
    const auto found = table.find(category);
    return found == table.end() ? 1 : found->second;
}

// This runs on the timer scheduler's thread, so it asks for the asynchronous form of the stop. The
// scheduled job ignores the result.
int SessionImpl::terminationJob()
{
    stopManagers(true);
    return 0;
}

void SessionImpl::handleErrorComm(const api::MessageProlog& prolog,
                                  const foundation::Blob& payload,
                                  const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(*d_logger);
    const std::string endpoint = d_platformProxy->endpointDescription(context);

    int miscValue = 0;
    // The miscellaneous value must be both readable and the list marker before the payload is
    // parsed, since another kind of ErrorComm message would be misread as service entries.
    if (!api::ErrorCommUtil::miscValue(&miscValue, prolog) ||
        miscValue != sessionStatus::k_SERVICE_CODE_LIST) {
        // The level is checked first so that the attributes are not formatted for a message that
        // nobody will see.
        if (foundation::Log::isEnabledFor(d_logger.get(), foundation::Severity::e_DEBUG)) {
            foundation::LogMessage message;
            message << "Received unknown ErrorComm response prolog: " << prolog
                    << connectionContextAttribute(context)
                    << foundation::endpointAttribute(endpoint);
            QV_LOG_DEBUG << message;
        }
        return;
    }

    const api::ErrorCommPayload entries(payload, d_allocator_p);
    // The loop compares with != and so relies on end() lying a whole number of entries after
    // begin(). Entries are handled in payload order, so if a service code occurs twice, its last
    // status is the last one reported.
    for (const unsigned char* entry = entries.begin(); entry != entries.end();
         entry += api::ErrorCommPayload::k_ENTRY_NUM_BYTES) {
        const int serviceCode = sessionStatus::readBigEndian32(entry);
        // An entry starts with the service code, followed by a four-byte status. Only a status of
        // 1 means up: 00 00 00 05 00 00 00 01 reports service 5 up, and any other second value
        // reports it down.
        const bool up = sessionStatus::readBigEndian32(entry + 4) == 1;
        if (foundation::Log::isEnabledFor(d_logger.get(), foundation::Severity::e_INFO)) {
            foundation::LogMessage message;
            message << "Received ErrorComm Service Code " << serviceCode
                    << (up ? " Up" : " Down") << connectionContextAttribute(context)
                    << foundation::endpointAttribute(endpoint);
            QV_LOG_INFO << message;
        }
        // The test sits inside the loop so that the service codes are logged even in a session
        // without a controller.
        if (!d_serviceConnectionController) {
            continue;
        }
        if (up) {
            d_serviceConnectionController->serviceUp(context, serviceCode);
        }
        else {
            d_serviceConnectionController->serviceDown(context, serviceCode);
        }
    }
}

void SessionImpl::handleAdminData(const foundation::Blob& payload,
                                  const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(*d_logger);
    std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> registry =
        d_subscriptionManager ? d_subscriptionManager->tickDeliveryRegistry() : nullptr;
    if (!registry) {
        // No manager keeps streams: no admin stream can be registered.
        return;
    }
    // The registry is moved into the event and must not be used after this statement.
    const auto event = std::allocate_shared<SubscriptionDataEventImpl>(
        foundation::StlAllocator<SubscriptionDataEventImpl>(d_allocator_p), payload, context,
        std::move(registry), SubscriptionDataEventImpl::RefreshFunction(),
        d_parameters.allowMultipleCorrelatorsPerMsg(), std::nullopt, true, d_allocator_p);
    QV_LOG_TRACE << "Processing admin data ...";

    const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    // The message published last stays held here while the iterator makes
    // the next one, so the iterator never rewrites a message that the
    // application may be reading on another thread.
    std::shared_ptr<MessageImpl> published;
    while (std::shared_ptr<MessageImpl> message = iterator->next()) {
        int eventType = EventImpl::ADMIN;
        std::string category;
        // Messages without a service, and message types without an event definition, leave the
        // entry null and keep the ADMIN type.
        const EventDefinitionEntry* entry =
            message->service() ? message->service()->eventDefinitions().find(message->messageType())
                               : nullptr;
        // The schema can route a message to another event type: a "categoryMapping" of
        // "TokenStatusEvents" publishes it as type 14. An unrecognized category gives 1.
        if (entry && entry->findProperty("categoryMapping", &category)) {
            eventType = adminCategoryEventType(category);
        }
        d_eventPublisher->publish(makeStatusEvent(eventType, message, d_allocator_p));
        // This assignment releases the message published before this one, which is no longer
        // needed now that the iterator has moved past it.
        published = std::move(message);
    }
}

// Returns -1 only for a message number that is not a connection status. A message that cannot be
// built is skipped without an event and still gives 0, so 0 does not prove that something was
// published.
int SessionImpl::publishConnectionStatus(int messageNumber, const ConnectionContext& context)
{
    if (messageNumber != sessionStatus::k_SESSION_CONNECTION_UP &&
        messageNumber != sessionStatus::k_SESSION_CONNECTION_DOWN) {
        return -1;
    }
    QV_LOG_SET_HOLDER(*d_logger);
    const sessionStatus::StatusElementNames& names = sessionStatus::statusElementNames();

    std::shared_ptr<MessageImpl> message;
    d_adminServiceHolder->createMessage(&message, messageNumber, CorrelationId());
    FieldImpl* const root = message ? message->fieldImpl().get() : nullptr;
    if (!root) {
        return 0;
    }

    const std::string server = d_platformProxy->endpointDescription(context);
    root->setElementString(names.d_server, server.c_str(), true);

    std::string serverId;
    // The server id is optional: a connection without the property yields an event whose serverId
    // is left unset.
    if (d_platformProxy->getProperty(&serverId, sessionStatus::k_CLUSTER_INSTANCE_ID,
                                     context) == 0) {
        root->setElementString(names.d_serverId, serverId.c_str(), true);
    }

    // Encryption and compression are queried only for a new connection. The down event carries
    // just the server and, if known, its id.
    if (messageNumber == sessionStatus::k_SESSION_CONNECTION_UP) {
        TlsStatus tls;
        if (d_platformProxy->getTlsStatus(&tls, context) != 0) {
            QV_LOG_INFO << "Failed to get connection encryption";
            // The failed call may have filled part of the status, so it is reset to its defaults
            // before use. The event is published all the same.
            tls = TlsStatus();
        }
        const char* const statusText = sessionStatus::encryptionStatusText(tls.d_state);
        if (tls.d_state < 0 || tls.d_state > 2) {
            QV_LOG_ERROR << "Unknown encryption status: " << tls.d_state;
        }
        root->setElementString(names.d_encryptionStatus, statusText, true);
        // The cipher accompanies only the state "Encrypted"; for the other states the element
        // stays unset.
        if (tls.d_state == 2) {
            root->setElementString(names.d_encryptionCipher, tls.d_cipher.c_str(), true);
        }
        root->setElementString(names.d_compressionStatus,
                               d_platformProxy->isCompressed(context) ? "Compressed"
                                                                      : "Uncompressed",
                               true);
    }

    const std::shared_ptr<SimpleEvent> event =
        makeStatusEvent(sessionStatus::k_SESSION_STATUS_EVENT, message, d_allocator_p);
    // The message can be dereferenced without a test because a null one already returned at the
    // check of root.
    QV_LOG_DEBUG << "Publishing message: " << *message;
    d_eventPublisher->publish(event);
    return 0;
}

// startCompleted calls this after it has stored STARTED and run the inner completion. Unlike
// publishConnectionStatus, it publishes the event whatever goes wrong with the contents, since the
// application waits for it to learn that the session runs.
void SessionImpl::publishSessionStarted()
{
    QV_LOG_SET_HOLDER(*d_logger);
    const sessionStatus::StatusElementNames& names = sessionStatus::statusElementNames();

    std::shared_ptr<MessageImpl> message;
    d_adminServiceHolder->createMessage(&message, sessionStatus::k_SESSION_STARTED,
                                        CorrelationId());

    const std::vector<int> platformIds = d_platformProxy->platformIds(nullptr);
    FieldImpl* const root = message ? message->fieldImpl().get() : nullptr;
    FieldImpl* endpoints = nullptr;
    // The order of the tests matters: root is checked before it is dereferenced, and the schema is
    // asked before getElement, so that a schema without the element leaves no error text behind.
    if (!root || !sessionStatus::definesElement(*root, names.d_initialEndpoints) ||
        root->getElement(&endpoints, names.d_initialEndpoints) != 0) {
        QV_LOG_WARN << "SessionStarted schema does not contain '"
                    << "initialEndpoints" << "' field";
    }
    else {
        for (const int platformId : platformIds) {
            FieldImpl* endpoint = nullptr;
            // A failed append ends the list but not the event: the endpoints added so far are kept
            // and published.
            if (endpoints->appendElement(&endpoint) != 0 || !endpoint) {
                QV_LOG_WARN << "Fail to append element to '" << "initialEndpoints" << "' field";
                break;
            }
            const ConnectionContext context = d_platformProxy->connectionContext(platformId);
            const std::string address = d_platformProxy->endpointDescription(context);
            // All endpoints share one schema, so if the address is not defined for this one,
            // trying the rest is pointless. The element just appended stays in the list without an
            // address.
            if (!sessionStatus::definesElement(*endpoint, names.d_address) ||
                endpoint->setElementString(names.d_address, address.c_str(), true) != 0) {
                QV_LOG_WARN << "Endpoint schema does not contain '" << "address" << "' field";
                break;
            }
        }
    }

    const std::shared_ptr<SimpleEvent> event =
        makeStatusEvent(sessionStatus::k_SESSION_STATUS_EVENT, message, d_allocator_p);
    if (message) {
        QV_LOG_DEBUG << "Publishing message: " << *message;
    }
    d_eventPublisher->publish(event);
}

std::shared_ptr<SimpleEvent> SessionImpl::makeStatusEvent(
    int eventType, const std::shared_ptr<MessageImpl>& message, foundation::Allocator* allocator)
{
    // The allocator is chosen once, so that the event, its reference count and whatever it
    // allocates itself use the same one. That allocator must outlive the last reference to the
    // event.
    foundation::Allocator* const chosen = foundation::AllocatorDefaults::choose(allocator);
    return std::allocate_shared<SimpleEvent>(foundation::StlAllocator<SimpleEvent>(chosen),
                                             eventType, message, SimpleEvent::Callback(), chosen);
}

}  // namespace qvlink
