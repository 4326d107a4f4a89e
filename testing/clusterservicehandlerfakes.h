#ifndef TESTING_CLUSTERSERVICEHANDLERFAKES_H
#define TESTING_CLUSTERSERVICEHANDLERFAKES_H

// Stand-ins for what the cluster service handler reaches through
// interfaces, and real messages for it to read: the cluster service's
// messages as element trees over a small schema (`ClusterMessages`); the
// admin messages it builds, over a small admin schema that can lack
// elements (`FakeAdminMessageFactory`, `FakeSchema`); the publisher it
// publishes to (`RecordingEventPublisher`); the private subscription
// manager (`RecordingSubscriptionManager`, writing into a
// `SubscriptionManagerLog` that the test keeps); and the platform
// controller (`RecordingPlatformController`). Every recorder may be used
// from several threads.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/platformcontroller.h"
#include "src/schema/datatype.h"
#include "src/services/adminmessagefactory.h"
#include "src/services/clusterservicehandler.h"
#include "src/services/isubscriptionmanager.h"
#include "src/subscriptions/subscriptionlistimpl.h"
#include "testing/elementtrees.h"
#include "testing/recordingeventpublisher.h"
#include "testing/standinsubscriptionmanager.h"

namespace testing_support {

// One instance of a cluster message; a field given as nullopt is absent,
// and `d_nullPort` makes "port" present without a value.
struct InstanceSpec {
    std::optional<std::string> d_id;
    std::optional<std::string> d_ipaddress;
    std::optional<std::string> d_port;
    bool d_nullPort = false;
};

// Messages of the cluster service, each with a writable root over a small
// schema:
//   ClusterInfo    { name, instances[] }
//   ClusterUpdate  { name, instancesAdded[], instancesRemoved[] }
//   Instance       { id, ipaddress (texts), port (FLOAT64, so that a value
//                    which is no 32-bit integer can be sent) }
// Any other type name makes a message whose root has no members.
class ClusterMessages {
  public:
    ClusterMessages()
    {
        ElementSchema& schema = *d_schema;
        auto* text = schema.simple(qvlink::DataType::STRING);
        auto* instance = schema.complex(
            "Instance", {{"id", text},
                         {"ipaddress", text},
                         {"port", schema.simple(qvlink::DataType::FLOAT64)}});
        d_roots["ClusterInfo"] =
            schema.root("ClusterInfo", schema.complex("ClusterInfo", {{"name", text},
                                                                      {"instances", instance, true}}));
        d_roots["ClusterUpdate"] = schema.root(
            "ClusterUpdate", schema.complex("ClusterUpdate", {{"name", text},
                                                              {"instancesAdded", instance, true},
                                                              {"instancesRemoved", instance, true}}));
    }

    // A message of `type` carrying `id`.
    std::shared_ptr<qvlink::MessageImpl> message(const std::string& type,
                                                 const qvlink::CorrelationId& id)
    {
        const qvlink::SchemaFieldDefImpl* definition = nullptr;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            const qvlink::SchemaFieldDefImpl*& root = d_roots[type];
            if (!root) {
                root = d_schema->root(type.c_str(), d_schema->complex(type.c_str(), {}));
            }
            definition = root;
        }
        return qvlink::createMessageImpl(makeRoot(d_schema, definition), id);
    }

    std::shared_ptr<qvlink::MessageImpl> clusterInfo(const qvlink::CorrelationId& id,
                                                     const std::string& name,
                                                     const std::vector<InstanceSpec>& instances)
    {
        auto result = message("ClusterInfo", id);
        setText(*result->fieldImpl(), "name", name);
        addInstances(*result->fieldImpl(), "instances", instances);
        return result;
    }

    std::shared_ptr<qvlink::MessageImpl> clusterUpdate(const qvlink::CorrelationId& id,
                                                       const std::string& name,
                                                       const std::vector<InstanceSpec>& added,
                                                       const std::vector<InstanceSpec>& removed)
    {
        auto result = message("ClusterUpdate", id);
        setText(*result->fieldImpl(), "name", name);
        addInstances(*result->fieldImpl(), "instancesAdded", added);
        addInstances(*result->fieldImpl(), "instancesRemoved", removed);
        return result;
    }

    // Sets the sub-element `name` of `element` from `text`.
    static void setText(qvlink::FieldImpl& element, const char* name, const std::string& text)
    {
        qvlink::FieldImpl* child = nullptr;
        if (element.getElement(&child, qvlink::Name(name)) != 0 ||
            child->setValueString(text.c_str(), 0) != 0) {
            throw std::logic_error(std::string("cannot set ") + name + " to " + text);
        }
    }

    // Appends `instances` to the array `name` of `root`, which is present
    // afterwards even when `instances` is empty.
    static void addInstances(qvlink::FieldImpl& root, const char* name,
                             const std::vector<InstanceSpec>& instances)
    {
        qvlink::FieldImpl* array = nullptr;
        if (root.getElement(&array, qvlink::Name(name)) != 0) {
            throw std::logic_error(std::string("no array ") + name);
        }
        for (const InstanceSpec& spec : instances) {
            qvlink::FieldImpl* item = nullptr;
            if (array->appendElement(&item) != 0) {
                throw std::logic_error(std::string("cannot append to ") + name);
            }
            if (spec.d_id) {
                setText(*item, "id", *spec.d_id);
            }
            if (spec.d_ipaddress) {
                setText(*item, "ipaddress", *spec.d_ipaddress);
            }
            if (spec.d_port) {
                setText(*item, "port", *spec.d_port);
            }
            qvlink::FieldImpl* port = nullptr;
            if (spec.d_nullPort && item->getElement(&port, qvlink::Name("port")) != 0) {
                throw std::logic_error("no port");
            }
        }
    }

  private:
    std::shared_ptr<ElementSchema> d_schema = std::make_shared<ElementSchema>();
    std::mutex d_mutex;
    std::map<std::string, const qvlink::SchemaFieldDefImpl*> d_roots;
};

// An event of `type` holding `messages`, whose callback counts its runs in
// `*runs` (when given).
inline std::shared_ptr<qvlink::SimpleEventList> makeEvent(
    int type, const std::vector<std::shared_ptr<qvlink::MessageImpl>>& messages,
    std::shared_ptr<std::atomic<int>> runs = nullptr)
{
    auto event = qvlink::SimpleEventList::create(type);
    for (const auto& message : messages) {
        event->appendMessage(message);
    }
    if (runs) {
        event->addCallback([runs] { ++*runs; });
    }
    return event;
}

// The messages of `event` in order.
inline std::vector<std::shared_ptr<qvlink::MessageImpl>> messagesOf(const qvlink::EventImpl& event)
{
    std::vector<std::shared_ptr<qvlink::MessageImpl>> messages;
    const auto iterator = event.createMessageIterator();
    while (auto message = iterator->next()) {
        messages.push_back(message);
    }
    return messages;
}

// The text of the root's sub-element `name`; nothing when it is absent.
inline std::optional<std::string> textOf(const qvlink::MessageImpl& message, const char* name)
{
    const qvlink::IElement* root = message.elements().get();
    const qvlink::IElement* child = root ? root->findElement(qvlink::Name(name)) : nullptr;
    if (!child) {
        return std::nullopt;
    }
    return valueText(*child, 0);
}

// The "address" of each item of the root's array `name` ("-" where none was
// set); nothing when the array is absent.
inline std::optional<std::vector<std::string>> addressesOf(const qvlink::MessageImpl& message,
                                                           const char* name)
{
    const qvlink::IElement* root = message.elements().get();
    const qvlink::IElement* array = root ? root->findElement(qvlink::Name(name)) : nullptr;
    if (!array) {
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    for (std::uint32_t i = 0; i < array->numValues(); ++i) {
        qvlink::IElement* item = nullptr;
        const qvlink::IElement* address =
            array->getValueAsElement(&item, i) == 0 ? item->findElement(qvlink::Name("address"))
                                                    : nullptr;
        addresses.push_back(address && !address->isNull() ? valueText(*address, 0) : "-");
    }
    return addresses;
}

// What an admin message's schema lacks: element names, and whether the
// endpoint arrays hold texts, so that appending an element to them fails.
struct FakeSchema {
    std::set<std::string> d_missing;
    bool d_refuseAppend = false;
};

// Makes admin messages over a small schema after `d_schema`:
//   44 SessionClusterInfo    { name, endpoints[] }
//   45 SessionClusterUpdate  { name, endpointsAdded[], endpointsRemoved[] }
//   15 ServiceDown, 16 ServiceUp
//      { endpoint, serviceName, servicePart { subscriberResolution,
//        publisherResolution, publishing, operations { operationNames[] } } }
//   Endpoint                 { address }
// (texts, and sequences without members where nothing else is said).
class FakeAdminMessageFactory : public qvlink::IAdminMessageFactory {
  public:
    FakeAdminMessageFactory() { setSchema(FakeSchema()); }

    std::shared_ptr<qvlink::MessageImpl> createMessage(
        int number, const qvlink::CorrelationId& id) override
    {
        const char* type = number == SESSION_CLUSTER_INFO     ? "SessionClusterInfo"
                           : number == SESSION_CLUSTER_UPDATE ? "SessionClusterUpdate"
                           : number == SERVICE_DOWN           ? "ServiceDown"
                                                              : "ServiceUp";
        std::lock_guard<std::mutex> guard(d_mutex);
        return qvlink::createMessageImpl(makeRoot(d_schema, d_roots.at(type)), id);
    }

    std::shared_ptr<qvlink::SimpleEventList> createEventList(int eventType) override
    {
        return qvlink::SimpleEventList::create(eventType);
    }

    // Messages made from now on follow `fakeSchema`.
    void setSchema(const FakeSchema& fakeSchema)
    {
        auto schema = std::make_shared<ElementSchema>();
        schema->d_missing = fakeSchema.d_missing;
        auto* text = schema->simple(qvlink::DataType::STRING);
        auto* endpoint = fakeSchema.d_refuseAppend ? text
                                                   : schema->complex("Endpoint", {{"address", text}});
        std::map<std::string, const qvlink::SchemaFieldDefImpl*> roots;
        roots["SessionClusterInfo"] = schema->root(
            "SessionClusterInfo",
            schema->complex("SessionClusterInfo", {{"name", text}, {"endpoints", endpoint, true}}));
        roots["SessionClusterUpdate"] =
            schema->root("SessionClusterUpdate",
                         schema->complex("SessionClusterUpdate",
                                         {{"name", text},
                                          {"endpointsAdded", endpoint, true},
                                          {"endpointsRemoved", endpoint, true}}));
        auto* empty = schema->complex("Empty", {});
        auto* servicePart = schema->complex(
            "ServicePart",
            {{"subscriberResolution", empty},
             {"publisherResolution", empty},
             {"publishing", empty},
             {"operations", schema->complex("Operations", {{"operationNames", text, true}})}});
        for (const char* type : {"ServiceDown", "ServiceUp"}) {
            roots[type] = schema->root(
                type, schema->complex(type, {{"endpoint", text},
                                             {"serviceName", text},
                                             {"servicePart", servicePart}}));
        }
        std::lock_guard<std::mutex> guard(d_mutex);
        d_schema = schema;
        d_roots = roots;
    }

  private:
    std::mutex d_mutex;
    std::shared_ptr<ElementSchema> d_schema;
    std::map<std::string, const qvlink::SchemaFieldDefImpl*> d_roots;
};

// What the private subscription manager was asked, and the publisher it
// was given.
class SubscriptionManagerLog {
  public:
    struct Subscribe {
        qvlink::CorrelationId d_id;
        std::string d_topic;
        std::size_t d_entries;
        qvlink::ConnectionContext d_context;
        bool d_identity;
        std::string d_label;
        bool d_emptyOpenedServices;
        bool d_terminateOnFailover;
    };

    void addSubscribe(const Subscribe& subscribe)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_subscribes.push_back(subscribe);
    }

    void addCall(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.push_back(call);
    }

    void setCollaborators(
        const qvlink::ClusterServiceHandler_SubscriptionManager::Collaborators& collaborators)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_collaborators = collaborators;
    }

    std::vector<Subscribe> subscribes() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_subscribes;
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }

    qvlink::ClusterServiceHandler_SubscriptionManager::Collaborators collaborators() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_collaborators;
    }

    std::shared_ptr<qvlink::EventPublisher> publisher() const
    {
        return collaborators().d_eventPublisher;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<Subscribe> d_subscribes;
    std::vector<std::string> d_calls;
    qvlink::ClusterServiceHandler_SubscriptionManager::Collaborators d_collaborators;
};

class RecordingSubscriptionManager : public StandInSubscriptionManager {
  public:
    explicit RecordingSubscriptionManager(std::shared_ptr<SubscriptionManagerLog> log)
    : d_log(std::move(log))
    {
    }

    ~RecordingSubscriptionManager() override { d_log->addCall("destroyed"); }

    // A factory for the handler that records into `log`.
    static qvlink::ClusterServiceHandler_SubscriptionManager::ManagerFactory factory(
        const std::shared_ptr<SubscriptionManagerLog>& log)
    {
        return [log](const qvlink::ClusterServiceHandler_SubscriptionManager::Collaborators&
                         collaborators) -> std::unique_ptr<qvlink::ISubscriptionManager> {
            log->setCollaborators(collaborators);
            return std::make_unique<RecordingSubscriptionManager>(log);
        };
    }

    int subscribe(OpenedServices* openedServices, const qvlink::SubscriptionListImpl& list,
                  const std::shared_ptr<const qvlink::UserHandleImpl>& identity,
                  const std::string& requestLabel, const qvlink::ConnectionContext& context,
                  qvlink::CorrelationRegistrations) override
    {
        const bool empty = list.size() == 0;
        d_log->addSubscribe(SubscriptionManagerLog::Subscribe{
            empty ? qvlink::CorrelationId() : list.entryAt(0).d_correlationId,
            empty || !list.entryAt(0).d_subscriptionString
                ? std::string()
                : *list.entryAt(0).d_subscriptionString,
            list.size(), context, identity != nullptr, requestLabel,
            openedServices != nullptr && openedServices->empty(),
            !empty && list.entryAt(0).d_terminateOnFailover});
        return 0;
    }

    // Recorded as a one-entry subscribe for no identity, with no label,
    // marked terminate-on-failover.
    int subscribeTerminatingOnFailover(OpenedServices* openedServices,
                                       const qvlink::CorrelationId& correlationId,
                                       const std::string& subscriptionString,
                                       const qvlink::ConnectionContext& context) override
    {
        d_log->addSubscribe(SubscriptionManagerLog::Subscribe{
            correlationId, subscriptionString, 1, context, false, std::string(),
            openedServices != nullptr && openedServices->empty(), true});
        return 0;
    }

    void connectionDown(const qvlink::ConnectionContext& context) override
    {
        d_log->addCall("connectionDown " + std::string(context.description()));
    }
    void processSubscriptionDataMessage(const qvlink::ConnectionContext&,
                                        const ::qvlink::api::MessageProlog&,
                                        const qvlink::foundation::Blob&) override
    {
        d_log->addCall("processSubscriptionDataMessage");
    }
    void processSubscriptionLostMessage(const qvlink::ConnectionContext&,
                                        const ::qvlink::api::MessageProlog&,
                                        const qvlink::foundation::Blob&) override
    {
        d_log->addCall("processSubscriptionLostMessage");
    }
    void processUpdateStreams(const qvlink::ConnectionContext&, const ::qvlink::api::MessageProlog&,
                              const qvlink::foundation::Blob&) override
    {
        d_log->addCall("processUpdateStreams");
    }
    void failover(int serviceCode) override
    {
        d_log->addCall("failover " + std::to_string(serviceCode));
    }
    void serviceUp(const qvlink::ConnectionContext& context, int serviceCode) override
    {
        d_log->addCall("serviceUp " + std::string(context.description()) + " " +
                       std::to_string(serviceCode));
    }
    void serviceDown(const qvlink::ConnectionContext& context, int serviceCode) override
    {
        d_log->addCall("serviceDown " + std::string(context.description()) + " " +
                       std::to_string(serviceCode));
    }
    void wakeupHandles(const std::vector<int>&) override { d_log->addCall("wakeupHandles"); }
    int clusterInstanceId(std::string*, const qvlink::ConnectionContext&) override { return -1; }

  private:
    std::shared_ptr<SubscriptionManagerLog> d_log;
};

// Records the calls the handler makes, as "operation arguments" lines;
// contexts are written by their description.
class RecordingPlatformController : public qvlink::IPlatformController {
  public:
    int start(const SetupCallback&) override { return 0; }
    int stop(bool) override { return 0; }
    void setConnectionStatusCallback(const ConnectionStatusCallback&) override {}

    void setPlatformAddress(int master, const qvlink::ClusterEndpoint& endpoint) override
    {
        std::ostringstream line;
        line << "setPlatformAddress " << master << " " << endpoint;
        add(line.str());
    }
    void deactivatePlatform(const std::string& id) override { add("deactivatePlatform " + id); }
    std::shared_ptr<qvlink::PointOfPresenceIdList> pointOfPresenceIdList() override
    {
        return d_list;
    }
    std::shared_ptr<qvlink::PointOfPresenceIdMap> pointOfPresenceIdMap() override
    {
        return d_map;
    }
    void isolatedSuccess(const qvlink::ConnectionContext& context) override
    {
        add("isolatedSuccess " + std::string(context.description()));
    }
    void clusterSuccess(const qvlink::ConnectionContext& context) override
    {
        add("clusterSuccess " + std::string(context.description()));
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }

    std::shared_ptr<qvlink::PointOfPresenceIdList> d_list =
        std::make_shared<qvlink::PointOfPresenceIdList>();
    std::shared_ptr<qvlink::PointOfPresenceIdMap> d_map =
        std::make_shared<qvlink::PointOfPresenceIdMap>();

  private:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.push_back(line);
    }

    mutable std::mutex d_mutex;
    std::vector<std::string> d_calls;
};

}  // namespace testing_support

#endif
