#ifndef TESTING_SUBSCRIPTIONMANAGERHARNESS_H
#define TESTING_SUBSCRIPTIONMANAGERHARNESS_H

// What the subscription manager's tests build it over:
//  - `RecordingBundler`: keeps every entry added and the result callbacks
//    it was given, hands out result ids from 1 upwards, counts flushes;
//  - `CountingEndpointSelector`: counts the releases of each handle,
//    answers selections as scripted, hands out handles from 100;
//  - `BalancingSelector`: a new handle for every creation and copy, and
//    whether each was released exactly once;
//  - `PropertyPlatformProxy`: connection properties from a table,
//    "host<platform id>:<connection number>" as a connection's address,
//    the messages sent asynchronously recorded (with scripted refusals),
//    connections up unless marked down;
//  - `trimmedAdminDefinition`: the embedded admin definition without one
//    element of one type, to see how the manager meets an older schema;
//  - `ListedAvailabilityMap`: the same listed connections for every code;
//  - `NamedServiceManager`: services found by name (or code) from a table;
//  - `OpeningServiceManager`: one that records the opens asked of it;
//  - `publishedStatus`: the status messages a recording publisher holds;
//  - `endingsById`: the ending status messages per correlation id;
//  - `makeSubscribedInfo`, `addActivatedDataSet`: a SUBSCRIBED
//    subscription and its active data sets, made by hand;
//  - `SubscriptionManagerHarness`: a manager over these, its publishers
//    recording, its released correlation ids recorded; `rebuild` makes it
//    again with other options, request provider, points of presence or
//    service manager.

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "foundation/buffers/blob.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/platform/endpointselector.h"
#include "src/platform/pointofpresenceid.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/requests/bundler.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/recordingeventpublisher.h"
#include "testing/stubplatformproxy.h"

namespace testing_support {

class RecordingBundler : public qvlink::Bundler {
  public:
    struct Entry {
        std::string d_kind;
        std::string d_topic;
        Identity d_identity;
        qvlink::ConnectionContext d_context{-1, 0};
        std::string d_featureUsage;
        std::int64_t d_resultId = 0;
        std::vector<std::string> d_routerIds;  // route and resolve-and-route
    };

    void setResultCallbacks(const ResultCallbacks& callbacks) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_numSetCallbacks;
        d_callbacks = callbacks;
    }
    void flush() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_numFlushes;
    }
    std::int64_t addOpen(const qvlink::BundlerOpenRequestContent& item, const Identity& identity,
                         const qvlink::ConnectionContext& context,
                         const std::string& featureUsage) override
    {
        return add("open", item.uts, identity, context, featureUsage);
    }
    std::int64_t addRoute(const qvlink::RoutingItem& item, const Identity& identity,
                          const qvlink::ConnectionContext& context,
                          const std::string& featureUsage) override
    {
        return add("route", item.topic, identity, context, featureUsage, item.routerIds);
    }
    std::int64_t addResolveAndRoute(const qvlink::RoutingItem& item, const Identity& identity,
                                    const qvlink::ConnectionContext& context,
                                    const std::string& featureUsage) override
    {
        return add("resolveAndRoute", item.topic, identity, context, featureUsage,
                   item.routerIds);
    }
    std::int64_t addDesubscription(const std::int64_t& handle, const Identity& identity,
                                   const qvlink::ConnectionContext& context,
                                   const std::string& featureUsage) override
    {
        return add("desubscription", std::to_string(handle), identity, context, featureUsage);
    }
    std::int64_t addResubscription(const qvlink::ResubscriptionItem& item,
                                   const Identity& identity,
                                   const qvlink::ConnectionContext& context,
                                   const std::string& featureUsage) override
    {
        return add("resubscription", item.topic, identity, context, featureUsage);
    }
    std::int64_t addSubscription(const qvlink::SubscriptionItem& item, const Identity& identity,
                                 const qvlink::ConnectionContext& context,
                                 const std::string& featureUsage) override
    {
        return add("subscription", item.topic, identity, context, featureUsage);
    }

    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_entries;
    }
    ResultCallbacks callbacks() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_callbacks;
    }
    int numSetCallbacks() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numSetCallbacks;
    }
    int numFlushes() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numFlushes;
    }

  private:
    std::int64_t add(const char* kind, const std::string& topic, const Identity& identity,
                     const qvlink::ConnectionContext& context, const std::string& featureUsage,
                     const std::vector<std::string>& routerIds = {})
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_entries.push_back(
            Entry{kind, topic, identity, context, featureUsage, ++d_lastId, routerIds});
        return d_lastId;
    }

    mutable std::mutex d_mutex;
    std::vector<Entry> d_entries;
    ResultCallbacks d_callbacks;
    std::int64_t d_lastId = 0;
    int d_numSetCallbacks = 0;
    int d_numFlushes = 0;
};

class CountingEndpointSelector : public qvlink::EndpointSelector {
  public:
    int createHandle(const std::shared_ptr<const qvlink::UserHandleImpl>&,
                     int serviceCode) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_createdFor.push_back(serviceCode);
        return d_nextHandle++;
    }
    int copyHandle(int handle) override { return handle; }
    void releaseHandle(int handle) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_releases[handle];
    }
    int selectConnection(qvlink::ConnectionContext* out, int) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        if (d_selectResult == SELECTED) {
            *out = d_selected;
        }
        return d_selectResult;
    }
    int fillConnectivity(std::vector<qvlink::PointOfPresenceId>* out, int) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        *out = d_connectivity;
        return d_fillResult;
    }

    // What `selectConnection` and `fillConnectivity` answer.
    void script(int selectResult, const qvlink::ConnectionContext& selected, int fillResult,
                std::vector<qvlink::PointOfPresenceId> connectivity = {})
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_selectResult = selectResult;
        d_selected = selected;
        d_fillResult = fillResult;
        d_connectivity = std::move(connectivity);
    }

    // The service codes of the handles made, in order (handles from 100).
    std::vector<int> createdFor() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_createdFor;
    }
    int eliminateConnection(int, const qvlink::ConnectionContext&) override { return 0; }
    int eliminateDomain(int, const qvlink::ConnectionContext&) override { return 0; }
    bool isValidHandle(int) override { return true; }
    void connectionUp() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_numConnectionUps;
    }
    void connectionDown(const qvlink::ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_connectionsDown.push_back(context);
    }

    int numConnectionUps() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numConnectionUps;
    }
    std::vector<qvlink::ConnectionContext> connectionsDown() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_connectionsDown;
    }
    // Records each call: (platform id, connection number, code, up).
    void serviceStateChanged(const qvlink::ConnectionContext& context, int serviceCode,
                             bool up) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_serviceStates.emplace_back(context.platformId(), context.number(), serviceCode, up);
    }
    std::vector<std::tuple<int, int, int, bool>> serviceStates() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_serviceStates;
    }

    // Handle to the number of its releases.
    std::map<int, int> releases() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_releases;
    }

  private:
    mutable std::mutex d_mutex;
    std::map<int, int> d_releases;
    int d_selectResult = NONE_AVAILABLE;
    qvlink::ConnectionContext d_selected{-1, 0};
    int d_fillResult = UNKNOWN_HANDLE;
    std::vector<qvlink::PointOfPresenceId> d_connectivity;
    std::vector<int> d_createdFor;
    int d_nextHandle = 100;
    int d_numConnectionUps = 0;
    std::vector<qvlink::ConnectionContext> d_connectionsDown;
    std::vector<std::tuple<int, int, int, bool>> d_serviceStates;
};

// Hands out a new handle for every creation and copy (from 100), and
// counts the releases of each.
class BalancingSelector : public CountingEndpointSelector {
  public:
    int createHandle(const std::shared_ptr<const qvlink::UserHandleImpl>&, int) override
    {
        return newHandle();
    }
    int copyHandle(int) override { return newHandle(); }
    void releaseHandle(int handle) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_releases[handle];
    }

    int newHandle()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_releases[d_next] = 0;
        return d_next++;
    }

    // Whether every handle made was released once, and no other.
    bool balanced() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const auto& [handle, releases] : d_releases) {
            if (handle < 100 || handle >= d_next || releases != 1) {
                return false;
            }
        }
        return true;
    }

  private:
    mutable std::mutex d_mutex;
    std::map<int, int> d_releases;
    int d_next = 100;
};

class PropertyPlatformProxy : public StubPlatformProxy {
  public:
    // `code` is what a missing property answers.
    explicit PropertyPlatformProxy(int code = 7) : d_missingCode(code) {}

    void setProperty(const qvlink::ConnectionContext& context, const std::string& name,
                     const std::string& value)
    {
        d_properties[{context.platformId(), context.number(), name}] = value;
    }

    int getProperty(std::string* value, const std::string& name,
                    const qvlink::ConnectionContext& context) override
    {
        const auto found = d_properties.find({context.platformId(), context.number(), name});
        if (found == d_properties.end()) {
            return d_missingCode;
        }
        *value = found->second;
        return 0;
    }

    std::string endpointDescription(const qvlink::ConnectionContext& context) override
    {
        return "host" + std::to_string(context.platformId()) + ":" +
               std::to_string(context.number());
    }

    // A message sent with `sendMessageAsync`.
    struct SentMessage {
        qvlink::api::MessageProlog d_prolog;
        std::string d_payload;
        qvlink::ConnectionContext d_context{-1, 0};
    };

    // Records the message; answers the scripted code of its position (0
    // when none).
    int sendMessageAsync(const qvlink::api::MessageProlog& prolog,
                         const qvlink::foundation::Blob& payload,
                         const qvlink::ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::string bytes;
        for (int i = 0; i < payload.numDataBuffers(); ++i) {
            const int size = i + 1 == payload.numDataBuffers() ? payload.lastDataBufferLength()
                                                                 : payload.buffer(i).size();
            bytes.append(payload.buffer(i).data(), static_cast<std::size_t>(size));
        }
        d_sentMessages.push_back(SentMessage{prolog, std::move(bytes), context});
        const auto found = d_sendCodes.find(d_sentMessages.size());
        return found == d_sendCodes.end() ? 0 : found->second;
    }

    // `sendMessageAsync` number `position` (from 1) answers `code`.
    void setSendCode(std::size_t position, int code)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_sendCodes[position] = code;
    }

    std::vector<SentMessage> sentMessages() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sentMessages;
    }

    // Connections are up unless marked down.
    void setConnected(const qvlink::ConnectionContext& context, bool connected)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_down[{context.platformId(), context.number()}] = !connected;
    }

    bool isConnected(const qvlink::ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        const auto found = d_down.find({context.platformId(), context.number()});
        return found == d_down.end() || !found->second;
    }

  private:
    int d_missingCode;
    std::map<std::tuple<int, int, std::string>, std::string> d_properties;
    mutable std::mutex d_mutex;
    std::vector<SentMessage> d_sentMessages;
    std::map<std::size_t, int> d_sendCodes;
    std::map<std::pair<int, int>, bool> d_down;
};

// A service availability map that lists the connections it is given for
// every service code; no route is ever down.
class ListedAvailabilityMap : public qvlink::ServiceAvailabilityMap {
  public:
    void setConnections(std::vector<qvlink::ConnectionContext> connections)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_connections = std::move(connections);
    }
    void availableConnections(std::vector<qvlink::ConnectionContext>* connections,
                              const std::vector<int>&) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        connections->insert(connections->end(), d_connections.begin(), d_connections.end());
    }
    void removeConnection(const qvlink::ConnectionContext&) override {}
    void setRouteUp(const qvlink::ConnectionContext&, std::uint32_t) override {}
    void setRouteDown(const qvlink::ConnectionContext&, std::uint32_t) override {}
    bool getDomains(qvlink::HostLayer::DomainList*, std::uint32_t,
                    const std::shared_ptr<const qvlink::UserHandleImpl>&) override
    {
        return false;
    }
    bool isRouteDown(const qvlink::ConnectionContext&, std::uint32_t) override { return false; }

  private:
    std::mutex d_mutex;
    std::vector<qvlink::ConnectionContext> d_connections;
};

// A service manager whose lookup by name answers from a table.
class NamedServiceManager : public qvlink::ServiceManagerImpl {
  public:
    NamedServiceManager()
    : ServiceManagerImpl(nullptr, nullptr, nullptr, {}, nullptr, {}, nullptr, 0, nullptr, nullptr)
    {
    }

    void add(const std::shared_ptr<qvlink::ServiceImpl>& service)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_services[std::string(service->name().view())] = service;
    }

    std::shared_ptr<qvlink::ServiceImpl> service(const std::string& name) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        const auto found = d_services.find(name);
        return found == d_services.end() ? nullptr : found->second;
    }

    // The first service of the table (by name) with code `serviceCode`.
    std::shared_ptr<qvlink::ServiceImpl> findServiceById(int serviceCode) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const auto& entry : d_services) {
            if (entry.second->serviceId() == serviceCode) {
                return entry.second;
            }
        }
        return nullptr;
    }

  private:
    std::mutex d_mutex;
    std::map<std::string, std::shared_ptr<qvlink::ServiceImpl>> d_services;
};

// A named service manager whose opens are recorded, not run: the test
// completes each through its callback.
class OpeningServiceManager : public NamedServiceManager {
  public:
    struct Open {
        std::string d_name;
        qvlink::CorrelationId d_id;
        OpenCallback d_callback;
    };

    void openService(const std::string& serviceName, const qvlink::CorrelationId& correlationId,
                     const OpenCallback& callback) override
    {
        std::lock_guard<std::mutex> guard(d_openMutex);
        d_opens.push_back(Open{serviceName, correlationId, callback});
    }

    std::vector<Open> opens() const
    {
        std::lock_guard<std::mutex> guard(d_openMutex);
        return d_opens;
    }

  private:
    mutable std::mutex d_openMutex;
    std::vector<Open> d_opens;
};

// The embedded admin definition without the element `element` of the
// sequence type `type`.
inline std::string trimmedAdminDefinition(const std::string& type, const std::string& element)
{
    std::string text(qvlink::g_adminServiceDefinitionText,
                     qvlink::g_adminServiceDefinitionLength);
    const std::string::size_type typeStart = text.find("<sequenceType name=\"" + type + "\">");
    const std::string::size_type typeEnd = text.find("</sequenceType>", typeStart);
    const std::string::size_type start = text.find("<element name=\"" + element + "\"", typeStart);
    if (typeStart == std::string::npos || start == std::string::npos || start > typeEnd) {
        throw std::runtime_error("no element " + element + " in " + type);
    }
    const std::string closing = "</element>";
    const std::string::size_type end = text.find(closing, start) + closing.size();
    text.erase(start, end - start);
    return text;
}

struct SubscriptionManagerHarness {
    explicit SubscriptionManagerHarness(
        std::shared_ptr<qvlink::AdminServiceHolder> admin = nullptr, bool withBundler = true)
    : d_admin(admin ? std::move(admin) : std::make_shared<qvlink::AdminServiceHolder>())
    , d_bundler(withBundler ? std::make_shared<RecordingBundler>() : nullptr)
    {
        rebuild(Parts());
    }

    // What a test may give the manager in place of the harness's defaults.
    struct Parts {
        qvlink::SubscriptionManagerOptions d_options;
        std::shared_ptr<qvlink::RequestProvider> d_requestProvider;
        std::shared_ptr<qvlink::PointOfPresenceIdList> d_pointsOfPresence;
        // Empty: the harness's own `d_serviceManager`.
        std::shared_ptr<qvlink::ServiceManager> d_serviceManager;
    };

    // The components of a manager over the harness's members, with default
    // options, no request provider, no points of presence, no routing
    // domain manager, no event allocators and log instance number 7; its
    // released correlation ids go nowhere. A test changes what it needs.
    qvlink::SubscriptionManagerComponents components() const
    {
        qvlink::SubscriptionManagerComponents components;
        components.d_platformProxy = d_proxy;
        components.d_serviceConnectionView = d_serviceConnectionView;
        components.d_pointOfPresenceIdMap = d_pointOfPresenceIdMap;
        components.d_serviceAvailabilityMap = d_availabilityMap;
        components.d_adminServiceHolder = d_admin;
        components.d_blobBufferFactory = d_blobBufferFactory;
        components.d_serviceManager = d_serviceManager;
        components.d_bundler = d_bundler;
        components.d_eventPublisher = d_statusPublisher;
        components.d_snapshotEventPublisher = d_statusPublisher;
        components.d_dataEventPublisher = d_dataPublisher;
        components.d_instanceNumber = 7;
        return components;
    }

    // Replaces the manager by one over `parts` and the harness's members;
    // its released correlation ids are recorded in `d_released`.
    void rebuild(const Parts& parts)
    {
        qvlink::SubscriptionManagerComponents built = components();
        built.d_options = parts.d_options;
        built.d_requestProvider = parts.d_requestProvider;
        built.d_pointOfPresenceIdList = parts.d_pointsOfPresence;
        if (parts.d_serviceManager) {
            built.d_serviceManager = parts.d_serviceManager;
        }
        built.d_releaseCorrelationCb = [this](const qvlink::CorrelationId& id) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_released.push_back(id);
        };
        d_manager = std::make_unique<qvlink::SubscriptionManager>(built);
    }

    std::vector<qvlink::CorrelationId> released() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_released;
    }

    std::shared_ptr<qvlink::AdminServiceHolder> d_admin;
    std::shared_ptr<RecordingBundler> d_bundler;
    // The service availability map `rebuild` gives the manager; none by
    // default (and then no endpoint selector of the manager's own).
    std::shared_ptr<qvlink::ServiceAvailabilityMap> d_availabilityMap;
    std::shared_ptr<qvlink::foundation::BlobBufferFactory> d_blobBufferFactory =
        std::make_shared<qvlink::foundation::PooledBlobBufferFactory>(4096);
    std::shared_ptr<qvlink::ServiceConnectionViewImpl> d_serviceConnectionView =
        std::make_shared<qvlink::ServiceConnectionViewImpl>();
    std::shared_ptr<NamedServiceManager> d_serviceManager =
        std::make_shared<NamedServiceManager>();
    // Connections listed here have a point of presence.
    std::shared_ptr<qvlink::PointOfPresenceIdMap> d_pointOfPresenceIdMap =
        std::make_shared<qvlink::PointOfPresenceIdMap>();
    std::shared_ptr<PropertyPlatformProxy> d_proxy = std::make_shared<PropertyPlatformProxy>();
    std::shared_ptr<RecordingEventPublisher> d_statusPublisher =
        std::make_shared<RecordingEventPublisher>();
    std::shared_ptr<RecordingEventPublisher> d_dataPublisher =
        std::make_shared<RecordingEventPublisher>();
    mutable std::mutex d_mutex;
    std::vector<qvlink::CorrelationId> d_released;
    std::unique_ptr<qvlink::SubscriptionManager> d_manager;
};

// The element at a '/'-separated path below the message's root, a number
// naming an item of an array; null when any step is missing.
inline qvlink::FieldImpl* elementAt(const qvlink::MessageImpl& message, const std::string& path)
{
    qvlink::FieldImpl* current = message.fieldImpl().get();
    std::istringstream steps(path);
    std::string step;
    while (current && std::getline(steps, step, '/')) {
        if (!step.empty() && std::isdigit(static_cast<unsigned char>(step[0]))) {
            qvlink::IElement* item = nullptr;
            if (current->getValueAsElement(&item, static_cast<std::uint32_t>(std::stoul(step))) !=
                0) {
                return nullptr;
            }
            current = dynamic_cast<qvlink::FieldImpl*>(item);
            continue;
        }
        qvlink::FieldImpl* child = nullptr;
        current = current->findExistingElement(&child, qvlink::Name(step.c_str())) == 0 ? child
                                                                                         : nullptr;
    }
    return current;
}

// The text of value `index` of the element at `path`, or "<none>".
inline std::string textAt(const qvlink::MessageImpl& message, const std::string& path,
                          std::uint32_t index = 0)
{
    qvlink::FieldImpl* element = elementAt(message, path);
    const char* text = nullptr;
    std::size_t length = 0;
    if (!element || element->getValueAsString(&text, &length, index) != 0) {
        return "<none>";
    }
    return std::string(text, length);
}

// The text at a '/'-separated path of names below the message's root, or
// "<none>".
inline std::string textOf(const qvlink::MessageImpl& message, const std::string& path)
{
    return textAt(message, path);
}

// One message of the SimpleEventList events a publisher recorded: the
// index of its event, its type and its correlation id as an integer.
struct PublishedStatus {
    std::size_t d_event;
    std::string d_type;
    std::uint64_t d_id;
    std::shared_ptr<qvlink::MessageImpl> d_message;

    std::string text(const std::string& path) const { return textOf(*d_message, path); }
};

// Every message of the SimpleEventList events `publisher` recorded, in
// order.
inline std::vector<PublishedStatus> publishedStatus(const RecordingEventPublisher& publisher)
{
    std::vector<PublishedStatus> result;
    const auto events = publisher.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto* list = dynamic_cast<qvlink::SimpleEventList*>(events[i].get());
        if (!list) {
            continue;
        }
        for (const auto& message : list->messages()) {
            result.push_back(PublishedStatus{i, std::string(message->messageType().view()),
                                             message->correlationId().asInteger(), message});
        }
    }
    return result;
}

// The integer values of `ids`, in order.
inline std::vector<std::uint64_t> integersOf(const std::vector<qvlink::CorrelationId>& ids)
{
    std::vector<std::uint64_t> result;
    for (const qvlink::CorrelationId& id : ids) {
        result.push_back(id.asInteger());
    }
    return result;
}

// The number of SubscriptionTerminated and SubscriptionFailure messages
// per correlation id (0 to `count`) that `harness`'s status publisher
// recorded so far.
inline std::vector<int> endingsById(const SubscriptionManagerHarness& harness, int count)
{
    std::vector<int> ends(static_cast<std::size_t>(count) + 1, 0);
    for (const auto& event : harness.d_statusPublisher->events()) {
        auto* list = dynamic_cast<qvlink::SimpleEventList*>(event.get());
        if (!list) {
            continue;
        }
        for (const auto& message : list->messages()) {
            const std::string type(message->messageType().view());
            if (type == "SubscriptionTerminated" || type == "SubscriptionFailure") {
                ++ends.at(static_cast<std::size_t>(message->correlationId().asInteger()));
            }
        }
    }
    return ends;
}

// A SUBSCRIBED subscription `id` of "<service>/t<id>", a template when
// `snapshot` is given; it holds no data set yet.
inline std::shared_ptr<qvlink::SubscriptionInfo> makeSubscribedInfo(
    std::uint64_t id, const qvlink::ServiceImpl& service,
    std::shared_ptr<qvlink::SnapshotContext> snapshot = nullptr)
{
    auto request = std::make_shared<qvlink::SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>(std::string(service.name().view()) +
                                                           "/t" + std::to_string(id));
    auto subscription = std::make_shared<qvlink::SubscriptionInfo>(
        request, qvlink::CorrelationId(id), nullptr, false, std::move(snapshot));
    subscription->d_state = qvlink::SubscriptionInfo::e_SUBSCRIBED;
    return subscription;
}

// Adds to `subscription` the data set "u<handle>" on `connection` (stream
// handle `handle`, stream id 10 x handle), active unless the subscription
// is a template, and has `manager` activate it (its actions run).
inline std::shared_ptr<qvlink::DataSetInfo> addActivatedDataSet(
    qvlink::SubscriptionManager& manager,
    const std::shared_ptr<qvlink::SubscriptionInfo>& subscription,
    const std::shared_ptr<qvlink::ServiceImpl>& service,
    const qvlink::ConnectionContext& connection, std::int64_t handle)
{
    auto dataSet = subscription->addDataSet(service, "u" + std::to_string(handle), connection,
                                            handle, handle * 10);
    if (!subscription->isSnapshotSubscription()) {
        dataSet->d_activationState = 0;
    }
    qvlink::SubscriptionManager::Actions actions;
    manager.activateDataSets(&actions, subscription, {dataSet}, qvlink::RequestGuid());
    for (const auto& action : actions) {
        action();
    }
    return dataSet;
}

}  // namespace testing_support

#endif
