#ifndef TESTING_CLUSTERSERVICEHANDLERFAKES_H
#define TESTING_CLUSTERSERVICEHANDLERFAKES_H

// Recording stand-ins for what the cluster service handler reaches through
// interfaces: received messages read as elements (`FakeElement`) and the
// events carrying them (`FakeEvent`); the admin messages, list events and
// publisher it builds and publishes to (`FakeAdminMessageFactory`,
// `FakeMessage`, `FakeEventList`, `RecordingEventPublisher`); the private
// subscription manager (`RecordingSubscriptionManager`, writing into a
// `SubscriptionManagerLog` that the test keeps); and the platform
// controller (`RecordingPlatformController`). Every recorder may be used
// from several threads.

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/qvlink_adminmessagefactory.h"
#include "src/qvlink_clusterservicehandler.h"
#include "src/qvlink_eventimpl.h"
#include "src/qvlink_eventpublisher.h"
#include "src/qvlink_messageimpl.h"
#include "src/qvlink_platformcontroller.h"
#include "src/qvlink_routingelements.h"
#include "src/qvlink_subscriptionmanager.h"

namespace testing_support {

// Writes an element tree: the value, or "{" then " name=" and each named
// child, " " and each array element, and " }".
template <class CHILDREN, class ELEMENTS>
void printTree(std::ostream& stream, const std::optional<std::string>& value,
               const CHILDREN& children, const ELEMENTS& elements)
{
    if (value) {
        stream << *value;
        return;
    }
    stream << "{";
    for (const auto& [name, child] : children) {
        stream << " " << name << "=";
        child->print(stream);
    }
    for (const auto& element : elements) {
        stream << " ";
        element->print(stream);
    }
    stream << " }";
}

// A received message or one of its elements: named sub-elements, an array
// of elements, or a text value (read as an integer when it is one).
class FakeElement : public qvlink::RoutingElement {
  public:
    FakeElement() = default;
    explicit FakeElement(std::string value) : d_value(std::move(value)) {}

    // A message of `type` carrying `id`.
    static std::shared_ptr<FakeElement> message(const char* type, const qvlink::CorrelationId& id)
    {
        auto element = std::make_shared<FakeElement>();
        element->d_type = qvlink::Name(type);
        element->d_id = id;
        element->d_hasId = true;
        return element;
    }

    // A cluster instance; a field given as nullopt is absent.
    static std::shared_ptr<FakeElement> instance(std::optional<std::string> id,
                                                 std::optional<std::string> ipaddress,
                                                 std::optional<std::string> port)
    {
        auto element = std::make_shared<FakeElement>();
        if (id) {
            element->set("id", *id);
        }
        if (ipaddress) {
            element->set("ipaddress", *ipaddress);
        }
        if (port) {
            element->set("port", *port);
        }
        return element;
    }

    FakeElement& set(const std::string& name, const std::string& value)
    {
        d_children[name] = std::make_shared<FakeElement>(value);
        return *this;
    }

    // An array sub-element holding `elements`.
    FakeElement& setArray(const std::string& name,
                          const std::vector<std::shared_ptr<FakeElement>>& elements)
    {
        auto array = std::make_shared<FakeElement>();
        array->d_elements = elements;
        array->d_isArray = true;
        d_children[name] = array;
        return *this;
    }

    // A sub-element that is present but null.
    FakeElement& setNull(const std::string& name)
    {
        auto element = std::make_shared<FakeElement>();
        element->d_null = true;
        d_children[name] = element;
        return *this;
    }

    qvlink::Name messageType() const override { return d_type; }
    int numCorrelationIds() const override { return d_hasId ? 1 : 0; }
    qvlink::CorrelationId correlationId() const override { return d_id; }

    const qvlink::RoutingElement* getElement(const qvlink::Name& name) const override
    {
        const auto found = d_children.find(std::string(name.view()));
        return found == d_children.end() ? nullptr : found->second.get();
    }

    bool hasElement(const qvlink::Name& name) const override
    {
        const auto found = d_children.find(std::string(name.view()));
        return found != d_children.end() && !found->second->d_null;
    }

    std::size_t numValues() const override { return d_isArray ? d_elements.size() : 1; }

    const qvlink::RoutingElement* getValueAsElement(std::size_t index) const override
    {
        return index < d_elements.size() ? d_elements[index].get() : nullptr;
    }

    std::string getValueAsString(std::size_t) const override
    {
        if (!d_value) {
            throw std::runtime_error("not a text value");
        }
        return *d_value;
    }

    std::int32_t getValueAsInt32(std::size_t) const override
    {
        const std::string text = getValueAsString(0);
        std::int32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) {
            throw std::runtime_error("not a 32-bit integer: " + text);
        }
        return value;
    }

    std::ostream& print(std::ostream& stream) const override
    {
        if (!d_type.isNull()) {
            stream << d_type.view();
        }
        printTree(stream, d_value, d_children, d_elements);
        return stream;
    }

  private:
    qvlink::Name d_type;
    qvlink::CorrelationId d_id;
    bool d_hasId = false;
    bool d_null = false;
    bool d_isArray = false;
    std::optional<std::string> d_value;
    std::map<std::string, std::shared_ptr<FakeElement>> d_children;
    std::vector<std::shared_ptr<FakeElement>> d_elements;
};

// An event of a type holding received messages; counts its callback runs.
class FakeEvent : public qvlink::EventImpl {
  public:
    FakeEvent(int type, std::vector<std::shared_ptr<FakeElement>> messages)
    : d_type(type)
    , d_messages(std::move(messages))
    {
    }

    void runCallbacks() override { ++d_callbackRuns; }
    int eventType() const override { return d_type; }
    std::size_t numMessages() const override { return d_messages.size(); }
    const qvlink::RoutingElement& message(std::size_t index) const override
    {
        return *d_messages.at(index);
    }

    int callbackRuns() const { return d_callbackRuns.load(); }

  private:
    int d_type;
    std::vector<std::shared_ptr<FakeElement>> d_messages;
    std::atomic<int> d_callbackRuns{0};
};

// What an admin message's schema lacks: element names that cannot be got,
// and whether arrays refuse new elements.
struct FakeSchema {
    std::set<std::string> d_missing;
    bool d_refuseAppend = false;
};

// An element of a message being built; it records what was set.
class FakeField : public qvlink::RoutingField {
  public:
    explicit FakeField(const FakeSchema* schema) : d_schema_p(schema) {}

    RoutingField* getElement(const qvlink::Name& name) override
    {
        const std::string key(name.view());
        if (d_schema_p->d_missing.count(key) != 0) {
            return nullptr;
        }
        std::unique_ptr<FakeField>& child = d_children[key];
        if (!child) {
            child = std::make_unique<FakeField>(d_schema_p);
        }
        return child.get();
    }

    int setValue(const std::string& value) override
    {
        d_value = value;
        return 0;
    }

    int appendValue(const std::string& value) override
    {
        d_values.push_back(value);
        return 0;
    }

    RoutingField* appendElement() override
    {
        if (d_schema_p->d_refuseAppend) {
            return nullptr;
        }
        d_elements.push_back(std::make_unique<FakeField>(d_schema_p));
        return d_elements.back().get();
    }

    // The child `name`, or null when it was never got.
    const FakeField* child(const std::string& name) const
    {
        const auto found = d_children.find(name);
        return found == d_children.end() ? nullptr : found->second.get();
    }

    const std::optional<std::string>& value() const { return d_value; }

    // The "address" of each appended element ("-" where none was set).
    std::vector<std::string> addresses() const
    {
        std::vector<std::string> result;
        for (const auto& element : d_elements) {
            const FakeField* address = element->child("address");
            result.push_back(address && address->value() ? *address->value() : "-");
        }
        return result;
    }

    void print(std::ostream& stream) const { printTree(stream, d_value, d_children, d_elements); }

  private:
    const FakeSchema* d_schema_p;
    std::optional<std::string> d_value;
    std::vector<std::string> d_values;
    std::map<std::string, std::unique_ptr<FakeField>> d_children;
    std::vector<std::unique_ptr<FakeField>> d_elements;
};

class FakeMessage : public qvlink::MessageImpl {
  public:
    FakeMessage(const char* type, int number, const qvlink::CorrelationId& id, FakeSchema schema)
    : d_type(type)
    , d_number(number)
    , d_id(id)
    , d_schema(std::move(schema))
    , d_root(&d_schema)
    {
    }

    qvlink::Name messageType() const override { return d_type; }
    qvlink::RoutingField& rootElement() override { return d_root; }
    std::ostream& print(std::ostream& stream) const override
    {
        stream << d_type.view();
        d_root.print(stream);
        return stream;
    }

    int number() const { return d_number; }
    const qvlink::CorrelationId& correlationId() const { return d_id; }
    const FakeField& root() const { return d_root; }

  private:
    qvlink::Name d_type;
    int d_number;
    qvlink::CorrelationId d_id;
    FakeSchema d_schema;
    FakeField d_root;
};

class FakeEventList : public qvlink::SimpleEventList {
  public:
    explicit FakeEventList(int type) : d_type(type) {}

    void appendMessage(const std::shared_ptr<qvlink::MessageImpl>& message) override
    {
        d_messages.push_back(std::dynamic_pointer_cast<FakeMessage>(message));
    }
    void runCallbacks() override {}
    int eventType() const override { return d_type; }
    std::size_t numMessages() const override { return d_messages.size(); }
    const qvlink::RoutingElement& message(std::size_t) const override
    {
        throw std::logic_error("built messages are not read back");
    }

    const std::vector<std::shared_ptr<FakeMessage>>& messages() const { return d_messages; }

  private:
    int d_type;
    std::vector<std::shared_ptr<FakeMessage>> d_messages;
};

// Makes admin messages after `d_schema` (44 "SessionClusterInfo", 45
// "SessionClusterUpdate", 15 "ServiceDown", 16 "ServiceUp").
class FakeAdminMessageFactory : public qvlink::IAdminMessageFactory {
  public:
    std::shared_ptr<qvlink::MessageImpl> createMessage(
        int number, const qvlink::CorrelationId& id) override
    {
        const char* type = number == SESSION_CLUSTER_INFO     ? "SessionClusterInfo"
                           : number == SESSION_CLUSTER_UPDATE ? "SessionClusterUpdate"
                           : number == SERVICE_DOWN           ? "ServiceDown"
                                                              : "ServiceUp";
        std::lock_guard<std::mutex> guard(d_mutex);
        return std::make_shared<FakeMessage>(type, number, id, d_schema);
    }

    std::shared_ptr<qvlink::SimpleEventList> createEventList(int eventType) override
    {
        return std::make_shared<FakeEventList>(eventType);
    }

    void setSchema(FakeSchema schema)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_schema = std::move(schema);
    }

  private:
    std::mutex d_mutex;
    FakeSchema d_schema;
};

class RecordingEventPublisher : public qvlink::EventPublisher {
  public:
    void publish(const std::shared_ptr<qvlink::EventImpl>& event) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_events.push_back(std::dynamic_pointer_cast<FakeEventList>(event));
    }

    std::vector<std::shared_ptr<FakeEventList>> events() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_events;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<std::shared_ptr<FakeEventList>> d_events;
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

class RecordingSubscriptionManager : public qvlink::SubscriptionManager {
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
                         collaborators) -> std::unique_ptr<qvlink::SubscriptionManager> {
            log->setCollaborators(collaborators);
            return std::make_unique<RecordingSubscriptionManager>(log);
        };
    }

    int subscribe(OpenedServices* openedServices, const SubscriptionList& list,
                  const std::shared_ptr<const qvlink::UserHandleImpl>& identity,
                  const std::string& requestLabel,
                  const qvlink::ConnectionContext& context) override
    {
        d_log->addSubscribe(SubscriptionManagerLog::Subscribe{
            list.empty() ? qvlink::CorrelationId() : list.front().d_correlationId,
            list.empty() ? std::string() : list.front().d_subscriptionString, list.size(),
            context, identity != nullptr, requestLabel,
            openedServices != nullptr && openedServices->empty()});
        return 0;
    }

    void connectionDown(const qvlink::ConnectionContext& context) override
    {
        d_log->addCall("connectionDown " + std::string(context.description()));
    }
    void processSubscriptionDataMessage(const qvlink::ConnectionContext&,
                                        const ::api::MessageProlog&,
                                        const foundation::Blob&) override
    {
        d_log->addCall("processSubscriptionDataMessage");
    }
    void processSubscriptionLostMessage(const qvlink::ConnectionContext&,
                                        const ::api::MessageProlog&,
                                        const foundation::Blob&) override
    {
        d_log->addCall("processSubscriptionLostMessage");
    }
    void processUpdateStreams(const qvlink::ConnectionContext&, const ::api::MessageProlog&,
                              const foundation::Blob&) override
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
