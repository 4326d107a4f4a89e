/*
 * Drives a ClusterServiceHandler without a network and checks what it does to its collaborators. A
 * Harness owns the handler together with a real routing domain manager, a real dispatcher and
 * recording fakes; a test declares a connection in the proxy, reports it up and then hands in
 * cluster messages or status events under the correlation id of the subscription made. The effects
 * are read from the platform controller's calls, the published events, the subscription log and
 * the routing state. Events are normally handed straight to the handler on the test's own thread,
 * so results can be checked at once. Tests that capture the log run in a child process.
 */
#include "src/services/clusterservicehandler.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/platformconnection.h"
#include "src/platform/routingdomainmanager.h"
#include "testing/childprocess.h"
#include "testing/clusterservicehandlerfakes.h"
#include "testing/logcapture.h"
#include "testing/threadfixtures.h"

namespace qvlink::clusterServiceHandlerTest {
namespace {

using testing_support::ClusterMessages;
using testing_support::FakeAdminMessageFactory;
using testing_support::FakeSchema;
using testing_support::InstanceSpec;
using testing_support::RecordingEventPublisher;
using testing_support::RecordingPlatformController;
using testing_support::RecordingSubscriptionManager;
using testing_support::SubscriptionManagerLog;

// The number in braces is the 7 that Harness passes to the handler, so the two have to change
// together; otherwise the log searches find nothing.
const char* const k_CATEGORY = "qvlink.session.clusterServiceHandler.{7}";
// Kept as plain integers because the tests also build a whole log line, in which the severity is
// written with std::to_string.
constexpr int k_DEBUG = foundation::Severity::e_DEBUG;
constexpr int k_INFO = foundation::Severity::e_INFO;
constexpr int k_WARN = foundation::Severity::e_WARN;
constexpr int k_ERROR = foundation::Severity::e_ERROR;

// A platform proxy that answers for the connections a test declares: the
// point of presence, the connection kind and whether the server reported
// "CLUSTER_INFO_SUPPORTED".
class AnsweringProxy : public PlatformProxy {
  public:
    // The defaults are what an undeclared connection answers with: no id, legacy, no cluster
    // service. Such a connection is therefore never subscribed on by mistake.
    struct Connection {
        std::string d_pointOfPresenceId;
        int d_kind = PlatformConnection::k_KIND_LEGACY;
        bool d_clusterInfo = false;
    };

    // Has to run before the connection is reported up, because the handler asks the proxy for the
    // id, kind and property of a connection. A second declaration for the same connection replaces
    // the first.
    void declare(const ConnectionContext& context, const Connection& connection)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_connections[key(context)] = connection;
    }

    std::string pointOfPresenceId(std::string* out, const ConnectionContext& context) override
    {
        // One lookup serves both the out parameter, which may be null, and the return value.
        const std::string id = find(context).d_pointOfPresenceId;
        if (out) {
            *out = id;
        }
        return id;
    }

    int connectionKind(const ConnectionContext& context) override { return find(context).d_kind; }

    int getProperty(std::string* value, const std::string& name,
                    const ConnectionContext& context) override
    {
        // Any other property name, and a connection declared without the cluster service, give -1
        // and leave `value` untouched. Success is 0 with the text "1".
        if (name != "CLUSTER_INFO_SUPPORTED" || !find(context).d_clusterInfo) {
            return -1;
        }
        if (value) {
            *value = "1";
        }
        return 0;
    }

    // These and the following overrides give fixed answers and send nothing. What the handler
    // subscribes to shows in the subscription log and not in the proxy.
    int addPlatform(const PlatformAddress&) override { return -1; }
    int sendMessageSync(const api::MessageProlog&, const foundation::Blob&,
                        const ConnectionContext&) override
    {
        return 1;
    }
    int sendMessageAsync(const api::MessageProlog&, const foundation::Blob&,
                         const ConnectionContext&) override
    {
        return 1;
    }
    int sendRequest(api::MessageProlog*, const foundation::Blob&,
                    const std::shared_ptr<const UserHandleImpl>&, const RequestCallback&,
                    unsigned int*, const ConnectionContext&) override
    {
        return 1;
    }
    int setPlatformAddress(int, const std::string&, std::uint16_t) override { return -1; }
    std::string endpointDescription(const ConnectionContext&) override { return std::string(); }
    int getTlsStatus(TlsStatus*, const ConnectionContext&) override { return -1; }
    bool isCompressed(const ConnectionContext&) override { return false; }
    bool hasPendingWrites() override { return false; }

  private:
    // Both parts are needed: the platform id alone would let a new connection to the same platform
    // take over the answers of an earlier one.
    static std::pair<int, int> key(const ConnectionContext& context)
    {
        return {context.platformId(), context.number()};
    }

    // Returns a copy, so the answer stays valid after the lock is released. The thread test
    // declares connections on one thread while events are being handled on another.
    Connection find(const ConnectionContext& context)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        const auto found = d_connections.find(key(context));
        return found == d_connections.end() ? Connection() : found->second;
    }

    std::mutex d_mutex;
    std::map<std::pair<int, int>, Connection> d_connections;
};

// A handler over the real routing domain manager (rotation 0) and
// recording fakes of everything else; the session has two configured
// server addresses unless told otherwise.
struct Harness {
    // The collaborators are held here as well as by the handler, so a test can still read their
    // records after resetting the handler.
    std::shared_ptr<AnsweringProxy> d_proxy = std::make_shared<AnsweringProxy>();
    std::shared_ptr<RecordingPlatformController> d_controller =
        std::make_shared<RecordingPlatformController>();
    std::shared_ptr<RoutingDomainManager> d_routing;
    // Passed to the handler by address, so it has to outlive the handler; the destructor sees to
    // that.
    RecordingEventPublisher d_publisher;
    std::shared_ptr<SubscriptionManagerLog> d_log = std::make_shared<SubscriptionManagerLog>();
    std::shared_ptr<FakeAdminMessageFactory> d_admin = std::make_shared<FakeAdminMessageFactory>();
    std::shared_ptr<EventDispatcherImpl> d_dispatcher =
        std::make_shared<EventDispatcherImpl>(nullptr, 2);
    std::unique_ptr<ClusterServiceHandler> d_handler;

    // Platform ids below `numServerAddresses` count as configured and have a priority. With the
    // default of 2, platforms 0 and 1 are configured, while 2 or 4 stand for platforms added later
    // for cluster endpoints. The other two arguments decide how many failed connects the routing
    // manager accepts.
    explicit Harness(int numServerAddresses = 2, int numStartAttempts = 3, bool autoRestart = true)
    : d_routing(std::make_shared<RoutingDomainManager>(numStartAttempts, autoRestart, 0u))
    {
        EXPECT_EQ(0, d_dispatcher->start());
        // The null arguments are collaborators these tests run without. The factory makes the
        // private subscription manager record into d_log, from which the tests take correlation
        // ids.
        d_handler = std::make_unique<ClusterServiceHandler>(
            nullptr, nullptr, nullptr, d_proxy, nullptr, nullptr, d_controller, 7,
            numServerAddresses, d_routing, &d_publisher, nullptr, nullptr, d_dispatcher,
            RecordingSubscriptionManager::factory(d_log), d_admin);
    }

    ~Harness()
    {
        // The handler goes first, while the dispatcher it publishes through is still running. A
        // test may have reset the handler already; a second reset does nothing.
        d_handler.reset();
        d_dispatcher->stop();
    }

    // Declares the connection and reports it up.
    void up(const ConnectionContext& context, const std::string& pointOfPresenceId, int kind,
            bool clusterInfo)
    {
        // This order matters: connectionUp reads the declared values during the call, and an
        // undeclared connection would be treated as legacy.
        d_proxy->declare(context, {pointOfPresenceId, kind, clusterInfo});
        d_handler->connectionUp(context);
    }

    // Reports a cluster connection (with the cluster service) up and
    // returns the correlation id of the subscription made on it.
    CorrelationId subscribed(const ConnectionContext& context, const std::string& id)
    {
        // The count before the call is compared with the one after it, so this may be used only
        // where a new subscription is expected. For a connection that joins a domain with a live
        // subscription, `up` is the right call. Should no subscription exist at all, an unset id
        // is returned instead of reading from an empty list.
        const std::size_t before = d_log->subscribes().size();
        up(context, id, PlatformConnection::k_KIND_CLUSTER, true);
        const auto subscribes = d_log->subscribes();
        EXPECT_EQ(before + 1, subscribes.size());
        return subscribes.empty() ? CorrelationId() : subscribes.back().d_id;
    }

    void deliver(int type, const std::vector<std::shared_ptr<MessageImpl>>& messages)
    {
        // Bypasses the dispatcher: the handler has finished with the event when this returns, so
        // no waiting is needed before the checks.
        d_handler->handleSubscriptionEvent(testing_support::makeEvent(type, messages));
    }

    // The messages of the published event at `index`.
    std::vector<std::shared_ptr<MessageImpl>> published(std::size_t index) const
    {
        // An index past the end gives an empty list, so a missing event shows up as a failed size
        // check and not as an invalid access.
        const auto events = d_publisher.events();
        return index < events.size() ? testing_support::messagesOf(*events[index])
                                     : std::vector<std::shared_ptr<MessageImpl>>();
    }

    std::vector<HostLayer::Domain> domains()
    {
        // The return value of getDomains is dropped; a test that needs it asks the routing manager
        // directly.
        HostLayer::DomainList list;
        d_routing->getDomains(&list);
        return list;
    }

    std::string routingState()
    {
        std::ostringstream state;
        d_routing->print(state, false);
        return state.str();
    }
};

using Message = std::shared_ptr<MessageImpl>;

// The cluster service's messages for every test of this file.
ClusterMessages& clusterMessages()
{
    // Built on first use and shared afterwards, so the tests of one process do not set up the
    // message definitions again.
    static ClusterMessages s_messages;
    return s_messages;
}

Message clusterInfo(const CorrelationId& id, const std::string& name,
                    const std::vector<InstanceSpec>& instances)
{
    return clusterMessages().clusterInfo(id, name, instances);
}

Message clusterUpdate(const CorrelationId& id, const std::string& name,
                      const std::vector<InstanceSpec>& added,
                      const std::vector<InstanceSpec>& removed)
{
    return clusterMessages().clusterUpdate(id, name, added, removed);
}

// For instances with all three fields. A test that needs a field missing writes the InstanceSpec
// out with std::nullopt. The port is text, which allows values such as "1e12" that no port type
// could hold.
InstanceSpec instance(const std::string& id, const std::string& ipaddress,
                      const std::string& port)
{
    return InstanceSpec{id, ipaddress, port};
}

// A message of `type` without elements.
Message status(const char* type, const CorrelationId& id)
{
    // Also the starting point for incomplete messages: a test takes the bare message and adds only
    // the fields it wants present.
    return clusterMessages().message(type, id);
}

// Each endpoint becomes its id and connection, for example "A [0/1]", so one comparison covers
// both.
std::vector<std::string> endpointIds(const HostLayer::Domain& domain)
{
    std::vector<std::string> ids;
    for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
        ids.push_back(endpoint.d_pointOfPresenceId + " " +
                      std::string(endpoint.d_connection.description()));
    }
    return ids;
}

std::string printed(const CorrelationId& id)
{
    std::ostringstream text;
    text << id;
    return text.str();
}

// ---------------------------------------------------------------------------
// Connections coming up

TEST(ClusterServiceHandlerTest, ConnectionsUpByKindAndPriority)
{
    // The log capture is confined to a child process, so it sees only what this test causes.
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        // The second configured address first: the listing follows the
        // priorities, not the order of arrival.
        harness.up(ConnectionContext(1, 3), "B", PlatformConnection::k_KIND_CLUSTER, false);
        harness.up(ConnectionContext(0, 1), "A", PlatformConnection::k_KIND_LEGACY, false);
        // A platform added for a cluster endpoint is not configured: it
        // goes in without priority and is not listed on its own.
        harness.up(ConnectionContext(4, 9), "C", PlatformConnection::k_KIND_CLUSTER, true);

        const std::vector<HostLayer::Domain> domains = harness.domains();
        // Three connections are up but two domains are listed, since platform 4 lies outside the
        // two configured addresses. It is nevertheless the one that gets subscribed on: a
        // subscription depends on the kind and the reported service, not on the listing.
        ASSERT_EQ(2u, domains.size());
        EXPECT_EQ(std::vector<std::string>{"A [0/1]"}, endpointIds(domains[0]));
        EXPECT_FALSE(domains[0].d_routable);
        EXPECT_EQ(std::vector<std::string>{"B [1/3]"}, endpointIds(domains[1]));
        EXPECT_TRUE(domains[1].d_routable);

        // Only the cluster connection that reported the cluster service is
        // subscribed on.
        const auto subscribes = harness.d_log->subscribes();
        ASSERT_EQ(1u, subscribes.size());
        EXPECT_EQ(ConnectionContext(4, 9), subscribes[0].d_context);

        auto& observer = capture.observer();
        EXPECT_EQ(1u, observer
                          .find(k_CATEGORY, k_DEBUG,
                                "CLUSTER_INFO_SUPPORTED not reported, so cluster service not "
                                "available on [1/3]")
                          .size())
            << observer.namedText();
        // One such entry per connection. Only the last can be compared with routingState, which
        // prints the present state, after all three connections; the two earlier entries show
        // states that no longer exist.
        const std::vector<std::string> ups = observer.find(
            k_CATEGORY, k_INFO, "Connection up, new state of the routing domain manager:");
        ASSERT_EQ(3u, ups.size());
        EXPECT_EQ(
            "Connection up, new state of the routing domain manager:" + harness.routingState() +
                "Up connection:  { ConnectionContext=[4/9] PointOfPresenceId=C } ",
            ups[2]);
    });
}

TEST(ClusterServiceHandlerTest, SubscribesOncePerDomainOnTheReportingConnection)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        const CorrelationId id = harness.subscribed(ConnectionContext(0, 1), "a");

        const auto subscribes = harness.d_log->subscribes();
        ASSERT_EQ(1u, subscribes.size());
        // Refers into the local copy of the log, which therefore has to stay in scope while the
        // reference is used.
        const SubscriptionManagerLog::Subscribe& subscribe = subscribes[0];
        EXPECT_EQ(CorrelationId::e_AUTOGEN, subscribe.d_id.valueType());
        EXPECT_EQ("//kvr/apiclstr/cluster_update", subscribe.d_topic);
        EXPECT_EQ(1u, subscribe.d_entries);
        EXPECT_EQ(ConnectionContext(0, 1), subscribe.d_context);
        EXPECT_FALSE(subscribe.d_identity);
        EXPECT_EQ("", subscribe.d_label);
        EXPECT_TRUE(subscribe.d_emptyOpenedServices);
        EXPECT_TRUE(subscribe.d_terminateOnFailover);
        // The observer's text joins category, severity and message with '|', so this checks all
        // three at once, including the correlation id that the log line has to name.
        EXPECT_TRUE(capture.observer().contains(
            std::string(k_CATEGORY) + "|" + std::to_string(k_DEBUG) +
            "|Subscribing to cluster service on a [0/1] (the correlation ID for this "
            "subscription is " +
            printed(id) + ")"))
            << capture.observer().namedText();

        // Another member of the cluster comes up in the domain that already
        // carries the subscription: no second one. The second configured
        // address is a cluster of its own and gets its own subscription.
        harness.deliver(EventImpl::SUBSCRIPTION_DATA,
                        {clusterInfo(id, "east", {instance("a", "10.0.0.1", "8194"),
                                                  instance("b", "10.0.0.2", "8194")})});
        // The cluster information delivered just before is what makes "b" a member of the domain
        // of "a". Hence `up` is used and not `subscribed`, which would fail for want of a new
        // subscription.
        harness.up(ConnectionContext(2, 5), "b", PlatformConnection::k_KIND_CLUSTER, true);
        EXPECT_EQ(1u, harness.d_log->subscribes().size());
        // `subscribed` itself checks that exactly one subscription was added for this second
        // cluster.
        const CorrelationId other = harness.subscribed(ConnectionContext(1, 2), "z");
        EXPECT_NE(id, other);
        EXPECT_EQ(ConnectionContext(1, 2), harness.d_log->subscribes().back().d_context);
    });
}

// ---------------------------------------------------------------------------
// Cluster information and updates

TEST(ClusterServiceHandlerTest, ClusterInfoSetsPlatformsAddsEndpointsAndIsRepublished)
{
    Harness harness;
    const CorrelationId id = harness.subscribed(ConnectionContext(0, 1), "a");
    // Handed to the event so that its handling can be counted: one pass through the handler has to
    // leave 1.
    auto runs = std::make_shared<std::atomic<int>>(0);
    harness.d_handler->handleSubscriptionEvent(testing_support::makeEvent(
        EventImpl::SUBSCRIPTION_DATA,
        {clusterInfo(id, "east", {instance("a", "10.0.0.1", "8194"),
                                  InstanceSpec{"b", "10.0.0.2", std::nullopt},
                                  instance("c", "10.0.0.3", "8196")})},
        runs));

    EXPECT_EQ(1, runs->load());
    // Instance "b" has no port and so causes no address call, but it does not stop "c" after it.
    // The success report comes last, once the addresses have been passed on, and names the
    // connection that carried the message.
    EXPECT_EQ((std::vector<std::string>{"setPlatformAddress 0 a|10.0.0.1:8194",
                                        "setPlatformAddress 0 c|10.0.0.3:8196",
                                        "clusterSuccess [0/1]"}),
              harness.d_controller->calls());
    // The routing domain manager knows the cluster and its two members;
    // only the connected one is listed.
    const std::string state = harness.routingState();
    EXPECT_NE(std::string::npos, state.find("east @")) << state;
    // "a" appears with its live connection and "c" with '*', known but not connected. The skipped
    // "b" must not appear between them.
    EXPECT_NE(std::string::npos, state.find("[ a ] <a, [0/1]>  <c, *> [Routable]")) << state;
    const std::vector<HostLayer::Domain> domains = harness.domains();
    ASSERT_EQ(1u, domains.size());
    // The domain has taken the name that the cluster information gave.
    EXPECT_EQ("east", domains[0].d_name);

    const auto events = harness.d_publisher.events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EventImpl::SESSION_STATUS, events[0]->eventType());
    const std::vector<Message> messages = harness.published(0);
    ASSERT_EQ(1u, messages.size());
    const MessageImpl& message = *messages[0];
    EXPECT_EQ("SessionClusterInfo", message.messageType().view());
    EXPECT_EQ(1u, message.numCorrelationIds());
    // The published message carries the id of the subscription the cluster information came in on,
    // so the two can be matched.
    EXPECT_EQ(id, message.correlationId());
    EXPECT_EQ("east", testing_support::textOf(message, "name"));
    // The list holds the same instances as the address calls, written as "address:port"; "b" is
    // missing here too.
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1:8194", "10.0.0.3:8196"}),
              testing_support::addressesOf(message, "endpoints"));

    // The subscription stays: the next list is processed too.
    harness.deliver(EventImpl::SUBSCRIPTION_DATA,
                    {clusterInfo(id, "east", {instance("a", "10.0.0.1", "8194")})});
    EXPECT_EQ(2u, harness.d_publisher.events().size());
}

TEST(ClusterServiceHandlerTest, InstancesWithoutAUsableFieldAreSkipped)
{
    // `d_taken` says whether the instance has to lead to an address call and a published endpoint.
    // The rows probe both ends of the port range: 1 and 65535 are taken, 0 and 65536 are not.
    struct Row {
        const char* d_name;
        InstanceSpec d_instance;
        bool d_taken;
    };
    // The port is sent as a floating-point number: a value that is no
    // 32-bit integer cannot be read as a port.
    const std::vector<Row> rows = {
        {"port 1", instance("p", "10.0.0.9", "1"), true},
        {"port 65535", instance("p", "10.0.0.9", "65535"), true},
        {"port 0", instance("p", "10.0.0.9", "0"), false},
        {"port 65536", instance("p", "10.0.0.9", "65536"), false},
        {"negative port", instance("p", "10.0.0.9", "-1"), false},
        {"port not a 32-bit integer", instance("p", "10.0.0.9", "1e12"), false},
        {"null port", InstanceSpec{"p", "10.0.0.9", std::nullopt, true}, false},
        {"no port", InstanceSpec{"p", "10.0.0.9", std::nullopt}, false},
        {"no id", InstanceSpec{std::nullopt, "10.0.0.9", "8194"}, false},
        {"no ipaddress", InstanceSpec{"p", std::nullopt, "8194"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        // A new harness for each row keeps the calls and events of one row out of the counts of
        // the next.
        Harness harness;
        const CorrelationId id = harness.subscribed(ConnectionContext(0, 1), "a");
        harness.deliver(EventImpl::SUBSCRIPTION_DATA, {clusterInfo(id, "east", {row.d_instance})});
        const std::vector<std::string> calls = harness.d_controller->calls();
        // Has to be fatal, because `back` on an empty list is undefined.
        ASSERT_FALSE(calls.empty());
        // A usable instance gives two calls, its address and the success report. A skipped one
        // leaves only the report, so an unusable instance does not turn the whole message into a
        // failure.
        EXPECT_EQ(row.d_taken ? 2u : 1u, calls.size());
        EXPECT_EQ("clusterSuccess [0/1]", calls.back());
        ASSERT_EQ(1u, harness.d_publisher.events().size());
        const std::vector<Message> messages = harness.published(0);
        ASSERT_EQ(1u, messages.size());
        // `value` demands that the field is there: with the instance skipped, the list has to be
        // present and empty, not absent.
        EXPECT_EQ(row.d_taken ? 1u : 0u,
                  testing_support::addressesOf(*messages[0], "endpoints").value().size());
    }
}

TEST(ClusterServiceHandlerTest, UpdateRemovingTheCarrierMovesTheSubscription)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        const CorrelationId id = harness.subscribed(ConnectionContext(0, 1), "a");
        harness.deliver(EventImpl::SUBSCRIPTION_DATA,
                        {clusterInfo(id, "east", {instance("a", "10.0.0.1", "8194"),
                                                  instance("b", "10.0.0.2", "8195")})});
        // Gives the cluster a second connected member, the only one that can take over the
        // subscription when "a" is removed.
        harness.up(ConnectionContext(2, 7), "b", PlatformConnection::k_KIND_CLUSTER, true);
        ASSERT_EQ(1u, harness.d_log->subscribes().size());
        // Marks where the calls of the set-up end, so that only those caused by the update are
        // compared below.
        const std::size_t callsBefore = harness.d_controller->calls().size();

        // A removed instance is matched by its id; its port is not checked.
        harness.deliver(EventImpl::SUBSCRIPTION_DATA,
                        {clusterUpdate(id, "east", {instance("d", "10.0.0.4", "8200")},
                                       {instance("a", "10.0.0.1", "1e12")})});

        const std::vector<std::string> calls = harness.d_controller->calls();
        // The addition is handled before the removal. The new instance is passed on with -1,
        // whereas the instances of a cluster information on connection [0/1] are passed on with 0.
        EXPECT_EQ((std::vector<std::string>{"setPlatformAddress -1 d|10.0.0.4:8200",
                                            "deactivatePlatform a"}),
                  std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore),
                                           calls.end()));
        const auto subscribes = harness.d_log->subscribes();
        ASSERT_EQ(2u, subscribes.size());
        // The subscription goes to "b" on [2/7]. The added "d" has no connection yet and cannot
        // carry it.
        EXPECT_EQ(ConnectionContext(2, 7), subscribes[1].d_context);
        EXPECT_EQ("//kvr/apiclstr/cluster_update", subscribes[1].d_topic);
        EXPECT_NE(id, subscribes[1].d_id);
        EXPECT_EQ(1u, capture.observer()
                          .find(k_CATEGORY, k_DEBUG,
                                "Removed instance: a which had the cluster service subscription "
                                "for east.  Failing over cluster service subscription to b")
                          .size())
            << capture.observer().namedText();

        const auto events = harness.d_publisher.events();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(EventImpl::SESSION_STATUS, events[1]->eventType());
        const std::vector<Message> messages = harness.published(1);
        ASSERT_EQ(1u, messages.size());
        const MessageImpl& message = *messages[0];
        EXPECT_EQ("SessionClusterUpdate", message.messageType().view());
        // The update is published under the id it arrived on, even though that instance has just
        // been removed and a new subscription exists.
        EXPECT_EQ(id, message.correlationId());
        EXPECT_EQ("east", testing_support::textOf(message, "name"));
        EXPECT_EQ(std::vector<std::string>{"10.0.0.4:8200"},
                  testing_support::addressesOf(message, "endpointsAdded"));
        // The port "1e12" cannot be read as an integer and is published as 0; the address still
        // identifies the removed endpoint.
        EXPECT_EQ(std::vector<std::string>{"10.0.0.1:0"},
                  testing_support::addressesOf(message, "endpointsRemoved"));

        // Both subscriptions are live: the old one was not finished.
        harness.deliver(EventImpl::SUBSCRIPTION_DATA,
                        {clusterInfo(id, "east", {}), clusterInfo(subscribes[1].d_id, "east", {})});
        // Two events from before plus one for each of the two messages, which shows that both ids
        // are still accepted.
        EXPECT_EQ(4u, harness.d_publisher.events().size());
    });
}

TEST(ClusterServiceHandlerTest, MessagesThatCannotBeUsedAreIgnored)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        const CorrelationId id = harness.subscribed(ConnectionContext(0, 1), "a");
        // A valid id that the handler never gave out, for the messages that belong to no
        // subscription.
        const CorrelationId unknown = makeAutogenCorrelationId();

        auto noInstances = status("ClusterInfo", id);
        ClusterMessages::setText(*noInstances->fieldImpl(), "name", "east");
        auto unnamedInfo = status("ClusterInfo", id);
        ClusterMessages::addInstances(*unnamedInfo->fieldImpl(), "instances",
                                      {instance("b", "10.0.0.2", "1")});
        auto unnamedUpdate = status("ClusterUpdate", id);
        ClusterMessages::addInstances(*unnamedUpdate->fieldImpl(), "instancesAdded",
                                      {instance("b", "10.0.0.2", "1")});
        // A message without a root element has nothing to read.
        auto rootless = createMessageImpl(nullptr, id);
        // All go in as one event, so the test also shows that an unusable message does not keep
        // the handler from looking at those after it.
        harness.deliver(EventImpl::SUBSCRIPTION_DATA,
                        {noInstances, unnamedInfo, unnamedUpdate, rootless,
                         clusterInfo(unknown, "east", {instance("b", "10.0.0.2", "1")}),
                         clusterUpdate(unknown, "east", {instance("b", "10.0.0.2", "1")}, {}),
                         status("SomethingElse", id)});
        harness.deliver(EventImpl::SUBSCRIPTION_STATUS,
                        {status("SubscriptionTerminated", unknown),
                         status("SubscriptionFailure", unknown),
                         status("SubscriptionStarted", id)});

        // Not even a success report is made for an unusable message. The single subscription shows
        // in addition that a termination under an unknown id starts no failover.
        EXPECT_TRUE(harness.d_controller->calls().empty());
        EXPECT_TRUE(harness.d_publisher.events().empty());
        EXPECT_EQ(1u, harness.d_log->subscribes().size());
        auto& observer = capture.observer();
        EXPECT_EQ(1u, observer.find(k_CATEGORY, k_WARN, "Ignoring ClusterInfo without").size());
        EXPECT_EQ(1u, observer.find(k_CATEGORY, k_WARN, "Ignoring ClusterUpdate without").size());
        // Every kind is searched together with the unknown id, so a message about the valid
        // subscription cannot satisfy the check.
        for (const char* kind : {"ClusterInfo", "ClusterUpdate", "SubscriptionTerminated"}) {
            EXPECT_EQ(1u, observer
                              .find(k_CATEGORY, k_DEBUG,
                                    std::string("Unexpected ") + kind +
                                        " with correlation ID: " + printed(unknown))
                              .size())
                << kind << "\n"
                << observer.namedText();
        }

        // Absent arrays of an update count as empty.
        auto bare = status("ClusterUpdate", id);
        // The name is the only field this update has, and it is enough for the update to be
        // published. It becomes event 0, because nothing was published before it.
        ClusterMessages::setText(*bare->fieldImpl(), "name", "east");
        harness.deliver(EventImpl::SUBSCRIPTION_DATA, {bare});
        const std::vector<Message> messages = harness.published(0);
        ASSERT_EQ(1u, messages.size());
        // The comparison is with an optional value, so the field has to be present and empty; a
        // field left out would not be equal.
        EXPECT_EQ(std::vector<std::string>(),
                  testing_support::addressesOf(*messages[0], "endpointsAdded"));
        EXPECT_EQ(std::vector<std::string>(),
                  testing_support::addressesOf(*messages[0], "endpointsRemoved"));

        // Events of another type are only logged, message by message.
        harness.deliver(EventImpl::SERVICE_STATUS,
                        {status("ServiceUp", id), status("ServiceDown", id)});
        const std::string header = "CID: {" + printed(id) + "}\nFragmentType: \nRequestId: \n";
        // Two messages in one event have to give two log entries in the order of the event, each
        // with its own header.
        EXPECT_EQ((std::vector<std::string>{header + "ServiceUp = {\n}\n",
                                            header + "ServiceDown = {\n}\n"}),
                  observer.find(k_CATEGORY, k_INFO, "CID: "))
            << observer.namedText();
    });
}

TEST(ClusterServiceHandlerTest, AdminMessageSchemaFaultsAreLoggedAndTheEventStillPublished)
{
    struct Row {
        const char* d_name;
        // The first part names the elements left out of the admin schema; the second makes the
        // append of an endpoint fail.
        FakeSchema d_schema;
        bool d_update;
        const char* d_error;
        std::vector<std::string> d_addresses;  // of "endpoints" or "endpointsAdded"
    };
    // Two instances are sent in each row, yet one error is expected, so filling a list ends at its
    // first failure. That explains the single "-" in the last row: the first endpoint was appended
    // before its address turned out to be missing. A missing name or a missing `endpointsRemoved`
    // does not affect the list that is checked.
    const std::vector<Row> rows = {
        {"no name", {{"name"}, false}, false,
         "SessionClusterInfo schema does not contain 'name' field", {"10.0.0.1:1", "10.0.0.2:2"}},
        {"no endpoints", {{"endpoints"}, false}, false,
         "ClusterInfo schema does not contain 'endpoints' field", {}},
        {"no endpointsRemoved", {{"endpointsRemoved"}, false}, true,
         "ClusterInfo schema does not contain 'endpointsRemoved' field",
         {"10.0.0.1:1", "10.0.0.2:2"}},
        {"append refused", {{}, true}, false,
         "Failed to append element for endpoint to 'endpoints' field", {}},
        {"no address", {{"address"}, false}, false,
         "Endpoint schema does not contain 'address' field", {"-"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        testing_support::runInChild([&row] {
            testing_support::LogCapture capture;
            Harness harness;
            // Set before any message is delivered, since the handler builds its admin message
            // while it handles the event.
            harness.d_admin->setSchema(row.d_schema);
            const CorrelationId id = harness.subscribed(ConnectionContext(0, 1), "a");
            const std::vector<InstanceSpec> instances = {
                instance("x", "10.0.0.1", "1"), instance("y", "10.0.0.2", "2")};
            harness.deliver(EventImpl::SUBSCRIPTION_DATA,
                            {row.d_update ? clusterUpdate(id, "east", instances, instances)
                                          : clusterInfo(id, "east", instances)});
            // The empty search text matches every entry of that severity, so the comparison also
            // rules out a second error.
            const std::vector<std::string> errors =
                capture.observer().find(k_CATEGORY, k_ERROR, "");
            EXPECT_EQ(std::vector<std::string>{row.d_error}, errors);
            const auto events = harness.d_publisher.events();
            ASSERT_EQ(1u, events.size());
            const std::vector<Message> messages = testing_support::messagesOf(*events[0]);
            ASSERT_EQ(1u, messages.size());
            // `value_or` treats an absent list as an empty one, which the row without `endpoints`
            // needs, because the message then has no such field.
            EXPECT_EQ(row.d_addresses,
                      testing_support::addressesOf(*messages[0],
                                                   row.d_update ? "endpointsAdded" : "endpoints")
                          .value_or(std::vector<std::string>()));
        });
    }
}

// ---------------------------------------------------------------------------
// Subscription status

TEST(ClusterServiceHandlerTest, FailureMakesThePlatformIsolatedAndEndsTheSubscription)
{
    Harness harness;
    const CorrelationId id = harness.subscribed(ConnectionContext(1, 4), "a");
    harness.deliver(EventImpl::SUBSCRIPTION_STATUS, {status("SubscriptionFailure", id)});
    // Only the connection is reported, with [1/4] taken from the subscription's own context and
    // not from the event.
    EXPECT_EQ(std::vector<std::string>{"isolatedSuccess [1/4]"}, harness.d_controller->calls());

    // The entry is gone: neither a second failure nor data act on it.
    harness.deliver(EventImpl::SUBSCRIPTION_STATUS, {status("SubscriptionFailure", id)});
    harness.deliver(EventImpl::SUBSCRIPTION_DATA,
                    {clusterInfo(id, "east", {instance("a", "10.0.0.1", "8194")})});
    // The count stays at one although two more messages came in under the old id: the failure
    // removed the entry that the id led to. A termination behaves differently and moves the
    // subscription instead.
    EXPECT_EQ(1u, harness.d_controller->calls().size());
    EXPECT_TRUE(harness.d_publisher.events().empty());
}

TEST(ClusterServiceHandlerTest, TerminationFailsOverToAConnectedMemberOrWarns)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        auto& observer = capture.observer();

        // The carrier is still connected: the subscription is made again on
        // it.
        const CorrelationId first = harness.subscribed(ConnectionContext(0, 1), "a");
        // No cluster information has been delivered, so "a" is the only member; being still
        // connected, it may take its own subscription back under a new id.
        harness.deliver(EventImpl::SUBSCRIPTION_STATUS, {status("SubscriptionTerminated", first)});
        auto subscribes = harness.d_log->subscribes();
        ASSERT_EQ(2u, subscribes.size());
        EXPECT_EQ(ConnectionContext(0, 1), subscribes[1].d_context);
        EXPECT_NE(first, subscribes[1].d_id);
        EXPECT_EQ(1u, observer.find(k_CATEGORY, k_DEBUG,
                                    "Cluster service subscription terminated on a")
                          .size());
        EXPECT_EQ(1u, observer.find(k_CATEGORY, k_DEBUG,
                                    "Failing over cluster service subscription to a")
                          .size());

        // Its connection went down and no other member is left.
        harness.d_handler->connectionDown(ConnectionContext(0, 1));
        // The private manager is told of the lost connection as well. The log keeps subscriptions
        // apart from other calls, so this is the only entry.
        EXPECT_EQ(std::vector<std::string>{"connectionDown [0/1]"}, harness.d_log->calls());
        harness.deliver(EventImpl::SUBSCRIPTION_STATUS,
                        {status("SubscriptionTerminated", subscribes[1].d_id)});
        // Still two, so the termination made no new subscription. The search for warnings has an
        // empty text and covers the whole test, which also shows that the first failover gave no
        // warning.
        EXPECT_EQ(2u, harness.d_log->subscribes().size());
        EXPECT_EQ(std::vector<std::string>{"No instance to fail over cluster service "
                                           "subscription to."},
                  observer.find(k_CATEGORY, k_WARN, ""));
        EXPECT_EQ(1u, observer.find(k_CATEGORY, k_INFO,
                                    "Connection down, new state of the routing domain manager:")
                          .size());
        EXPECT_TRUE(harness.domains().empty());
    });
}

// ---------------------------------------------------------------------------
// Failed connections and forwarded messages

TEST(ClusterServiceHandlerTest, FailedConnectsCountTowardTheEndpointsAttempts)
{
    struct Row {
        int d_numStartAttempts;
        bool d_autoRestart;
        int d_attemptsUntilGone;
    };
    // With restart on, the endpoint survives until the third failed connect. With restart off the
    // first one is final, whatever the number of attempts.
    for (const Row& row : {Row{3, true, 3}, Row{3, false, 1}}) {
        SCOPED_TRACE(row.d_attemptsUntilGone);
        Harness harness(2, row.d_numStartAttempts, row.d_autoRestart);
        const ConnectionContext context(0, 1);
        harness.up(context, "a", PlatformConnection::k_KIND_LEGACY, false);
        harness.d_handler->connectionDown(context);
        HostLayer::DomainList list;
        for (int attempt = 1; attempt <= row.d_attemptsUntilGone; ++attempt) {
            // Asked before each failure: with three attempts it has to be true three times and
            // false only after the loop. The first pass also shows that the connection going down
            // does not count as an attempt.
            EXPECT_TRUE(harness.d_routing->getDomains(&list)) << attempt;
            harness.d_handler->connectionFailed(context);
        }
        EXPECT_FALSE(harness.d_routing->getDomains(&list));
        EXPECT_TRUE(list.empty());
    }
}

TEST(ClusterServiceHandlerTest, ReceivedMessagesGoToThePrivateManager)
{
    Harness harness;
    const ConnectionContext context(0, 1);
    const api::MessageProlog prolog;
    const foundation::Blob payload;
    // The prolog and payload are empty: only the forwarding is tested, and the handler has to pass
    // the three messages on in the order of the calls.
    harness.d_handler->processSubscriptionDataMessage(context, prolog, payload);
    harness.d_handler->processSubscriptionLostMessage(context, prolog, payload);
    harness.d_handler->processUpdateStreams(context, prolog, payload);
    EXPECT_EQ((std::vector<std::string>{"processSubscriptionDataMessage",
                                        "processSubscriptionLostMessage", "processUpdateStreams"}),
              harness.d_log->calls());
    // The private manager got the session's collaborators and the
    // controller's point-of-presence registry.
    const auto collaborators = harness.d_log->collaborators();
    // The comparisons are between shared pointers, so they demand the same objects and not merely
    // equal ones. A private manager with its own copies would miss what the session changes.
    EXPECT_EQ(harness.d_proxy, collaborators.d_platformProxy);
    EXPECT_EQ(harness.d_routing, collaborators.d_routingDomainManager);
    EXPECT_EQ(harness.d_controller->d_list, collaborators.d_pointOfPresenceIdList);
    EXPECT_EQ(harness.d_controller->d_map, collaborators.d_pointOfPresenceIdMap);
    EXPECT_NE(nullptr, collaborators.d_eventPublisher);
}

// ---------------------------------------------------------------------------
// Threads

TEST(ClusterServiceHandlerTest, PublishedEventsRunOnTheDispatcherUntilTheHandlerGoes)
{
    // Eight addresses, so that all six connections count as configured. Each has an id of its own
    // and no cluster in common, which gives six separate subscriptions.
    Harness harness(8);
    constexpr int k_CONNECTIONS = 6;
    // Subscriptions are added on one thread while the private manager's
    // events about them are handled on the dispatcher.
    const std::shared_ptr<EventPublisher> publisher = harness.d_log->publisher();
    ASSERT_NE(nullptr, publisher);
    {
        testing_support::TestThread connections([&] {
            for (int i = 0; i < k_CONNECTIONS; ++i) {
                harness.up(ConnectionContext(i, 1), "p" + std::to_string(i),
                           PlatformConnection::k_KIND_CLUSTER, true);
            }
        });
        testing_support::TestThread events([&] {
            int published = 0;
            // `published` keeps its value across rounds, so a failure goes out once for each
            // subscription, soon after it appears in the log. The bound of 2000 rounds with a
            // sleep of 1 ms lets the thread end by itself if a subscription never comes.
            for (int round = 0; round < 2000 && published < k_CONNECTIONS; ++round) {
                const auto subscribes = harness.d_log->subscribes();
                for (; published < static_cast<int>(subscribes.size()); ++published) {
                    EXPECT_EQ(0, publisher->publish(testing_support::makeEvent(
                                     EventImpl::SUBSCRIPTION_STATUS,
                                     {status("SubscriptionFailure",
                                             subscribes[static_cast<std::size_t>(published)]
                                                 .d_id)})));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // The events were only handed to the dispatcher, so the six resulting calls have to be
    // awaited. One call for each subscription shows that none was lost between the two threads.
    EXPECT_TRUE(testing_support::eventually(
        [&] { return harness.d_controller->calls().size() == std::size_t(k_CONNECTIONS); }));

    // Once the handler is gone, an event published through the retained
    // publisher reaches nobody.
    harness.d_handler.reset();
    // The private manager is destroyed together with the handler, and nothing else was called on
    // it before.
    EXPECT_EQ(std::vector<std::string>{"destroyed"}, harness.d_log->calls());
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto late = testing_support::makeEvent(
        EventImpl::SUBSCRIPTION_STATUS,
        {status("SubscriptionFailure", harness.d_log->subscribes().front().d_id)}, runs);
    EXPECT_EQ(0, publisher->publish(late));  // handed to the dispatcher
    // The job holds the event until it has run.
    EXPECT_TRUE(testing_support::eventually([&] { return late.use_count() == 1; }));
    EXPECT_EQ(0, runs->load());
    EXPECT_EQ(std::size_t(k_CONNECTIONS), harness.d_controller->calls().size());
}

}  // namespace
}  // namespace qvlink::clusterServiceHandlerTest
