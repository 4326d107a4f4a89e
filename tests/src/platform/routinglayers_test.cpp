/*
 * Checks how a list of routing domains is narrowed on its way up from the host layer. The
 * authorization layer takes the host's list and drops endpoints the identity may not use, and the
 * availability map takes that result and drops connections whose route is down for one service
 * code. Most of these tests put a scripted host at the bottom, so list and answer are fixed, while
 * the last one runs a real domain manager under several threads. The connection view is tested by
 * itself: it records which connection serves a code or a service.
 */
#include "src/platform/authorizationlayerimpl.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/services/serviceconnectionviewimpl.h"

#include <atomic>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/platformcontroller.h"
#include "src/platform/routingdomainmanager.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/threadfixtures.h"

namespace qvlink::routingLayersTest {
namespace {

// The three contexts differ in the first number only, so rendered lists tell them apart as [0/1],
// [1/1] and [2/1].
const ConnectionContext k_A(0, 1);
const ConnectionContext k_B(1, 1);
const ConnectionContext k_C(2, 1);

// A host layer that answers a fixed list.
class ScriptedHostLayer : public HostLayer {
  public:
    // Overwrites the caller's list with a copy, so a layer above can erase endpoints from its list
    // and the next call still starts from the full script.
    bool getDomains(DomainList* domains) override
    {
        *domains = d_domains;
        return d_removed;
    }

    DomainList d_domains;
    // Returned as it stands, whatever d_domains holds, so a test can tell an answer passed up from
    // here from one a higher layer decided.
    bool d_removed = false;
};

// An identity authorized on the listed contexts (on every context when it
// needs no per-connection authorization), or never authorized.
class ScriptedIdentity : public UserHandleImpl {
  public:
    ScriptedIdentity(bool authorized, std::vector<ConnectionContext> contexts)
    : d_authorized(authorized)
    , d_contexts(std::move(contexts))
    {
    }

    int setAuthorizationOptions(api::MessageProlog*, const ConnectionContext&) const override { return 1; }
    bool isAuthorized() const override { return d_authorized; }
    // Looks only at the listed contexts and not at d_authorized. An identity can therefore list
    // all three contexts and still be unauthorized, which shows that a layer has to ask
    // isAuthorized() as well.
    bool isAuthorizedOn(const ConnectionContext& context) const override
    {
        for (const ConnectionContext& authorized : d_contexts) {
            if (authorized == context) {
                return true;
            }
        }
        return false;
    }

  private:
    bool d_authorized;
    std::vector<ConnectionContext> d_contexts;
};

// Two domains: "one" with a on A and b on B, "two" with c on C.
HostLayer::DomainList twoDomains()
{
    // One domain is routable and the other is not, so the rendered text also shows that the flag
    // stays with its domain through the filtering.
    return {HostLayer::Domain{true, "one", {RoutingEndpoint("a", k_A), RoutingEndpoint("b", k_B)}},
            HostLayer::Domain{false, "two", {RoutingEndpoint("c", k_C)}}};
}

// Flattens a list to one string, such as "one(R): a[0/1] b[1/1];two(N): c[2/1];". A domain without
// endpoints would still print as "one(R):;", so an expected text that lacks the name proves the
// domain itself was dropped. An empty list gives an empty string.
std::string render(const HostLayer::DomainList& domains)
{
    std::ostringstream text;
    for (const HostLayer::Domain& domain : domains) {
        text << domain.d_name << (domain.d_routable ? "(R)" : "(N)") << ":";
        for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
            text << " " << endpoint.d_pointOfPresenceId << endpoint.d_connection;
        }
        text << ";";
    }
    return text.str();
}

std::shared_ptr<const UserHandleImpl> identity(bool authorized, std::vector<ConnectionContext> on)
{
    return std::make_shared<ScriptedIdentity>(authorized, std::move(on));
}

TEST(AuthorizationLayerTest, KeepsOnlyAuthorizedEndpoints)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        struct Row {
            const char* d_label;
            std::shared_ptr<const UserHandleImpl> d_identity;
            bool d_removedBelow;
            std::string d_expected;
            bool d_answer;
            std::vector<std::string> d_logs;
        };
        // The answer follows the layer below as long as an endpoint is left: "one of two" loses
        // a[0/1] but still answers false, as the host did. With nothing left the two causes
        // differ. An identity that is not authorized at all answers false although the host said
        // true, while one authorized on no listed connection answers true although the host said
        // false.
        const Row rows[] = {
            {"no identity", nullptr, true, "one(R): a[0/1] b[1/1];two(N): c[2/1];", true, {}},
            {"never authorized", identity(false, {k_A, k_B, k_C}), true, "", false,
             {"INFO Identity is not authorized, returning empty domain"}},
            {"one of two", identity(true, {k_B, k_C}), false, "one(R): b[1/1];two(N): c[2/1];", true, {}},
            {"emptied domain dropped", identity(true, {k_C}), false, "two(N): c[2/1];", true, {}},
            {"on none", identity(true, {}), false, "", true,
             {"WARN The identity is not authorized for any of the connections. "
              "Endpoints removed in this layer."}},
            {"on all, removed below", identity(true, {k_A, k_B, k_C}), true,
             "one(R): a[0/1] b[1/1];two(N): c[2/1];", true, {}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_label);
            auto host = std::make_shared<ScriptedHostLayer>();
            host->d_domains = twoDomains();
            host->d_removed = row.d_removedBelow;
            AuthorizationLayerImpl layer(host, 4);
            // Starts with three default domains, which would show up in the rendered text if the
            // layer appended to the list or left it alone when it returns nothing.
            HostLayer::DomainList domains(3);
            EXPECT_EQ(row.d_answer, layer.getDomains(&domains, row.d_identity));
            EXPECT_EQ(row.d_expected, render(domains));
            // The number in braces is the one given to the layer's constructor, so the category
            // picks out this instance's messages.
            EXPECT_EQ(row.d_logs, capture.observer().namedMessagesOf("qvlink.authorizationlayer.{4}"));
            // The capture is shared by all rows, so without this a row would also see the messages
            // of the rows before it.
            capture.observer().clear();
        }

        // An empty list below is passed on whatever the identity, with the
        // answer from below and nothing logged.
        auto host = std::make_shared<ScriptedHostLayer>();
        // The host's list stays empty here. With a filled list this identity would get false and
        // an INFO record, so true and no records show that the empty list is handled before the
        // identity is looked at.
        host->d_removed = true;
        AuthorizationLayerImpl layer(host, 4);
        HostLayer::DomainList domains;
        EXPECT_TRUE(layer.getDomains(&domains, identity(false, {})));
        EXPECT_TRUE(domains.empty());
        EXPECT_TRUE(capture.observer().records().empty());
    });
}

// The availability map over the authorization layer over a scripted host.
struct MapFixture {
    MapFixture()
    : d_host(std::make_shared<ScriptedHostLayer>())
    , d_map(std::make_shared<AuthorizationLayerImpl>(d_host, 5), 5)
    {
        // Set after the layers are built, which works because they ask the host on every call.
        // Tests change the script through d_host in the same way between calls.
        d_host->d_domains = twoDomains();
    }

    // Must stay declared before d_map: members are initialised in declaration order, and d_map's
    // initialiser passes d_host on.
    std::shared_ptr<ScriptedHostLayer> d_host;
    ServiceAvailabilityMapImpl d_map;
};

TEST(ServiceAvailabilityMapTest, RoutesDownAndUp)
{
    MapFixture fixture;
    ServiceAvailabilityMapImpl& map = fixture.d_map;
    EXPECT_FALSE(map.isRouteDown(k_A, 7));
    map.setRouteDown(k_A, 7);
    map.setRouteDown(k_A, 8);
    EXPECT_TRUE(map.isRouteDown(k_A, 7));
    // Compared by platform id and number only.
    EXPECT_TRUE(map.isRouteDown(ConnectionContext(0, 1), 8));
    EXPECT_FALSE(map.isRouteDown(k_B, 7));
    // The same platform id with another number is a different connection, so a route that is down
    // on [0/1] says nothing about [0/2].
    EXPECT_FALSE(map.isRouteDown(ConnectionContext(0, 2), 7));

    // Raises code 7 only. Code 8 on the same connection stays down until it is raised itself.
    map.setRouteUp(k_A, 7);
    map.setRouteUp(k_B, 7);  // no entry: nothing to do
    EXPECT_FALSE(map.isRouteDown(k_A, 7));
    EXPECT_TRUE(map.isRouteDown(k_A, 8));
    map.setRouteUp(k_A, 8);
    EXPECT_FALSE(map.isRouteDown(k_A, 8));

    map.setRouteDown(k_B, 1);
    map.setRouteDown(k_B, 2);
    // Forgets both codes of the connection in one call, with no setRouteUp for either.
    map.removeConnection(k_B);
    EXPECT_FALSE(map.isRouteDown(k_B, 1));
    EXPECT_FALSE(map.isRouteDown(k_B, 2));
}

TEST(ServiceAvailabilityMapTest, DomainsLeaveOutConnectionsWhoseRouteIsDown)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::string category = "qvlink.serviceavailabilitymapimpl.{5}";
        MapFixture fixture;
        ServiceAvailabilityMapImpl& map = fixture.d_map;
        HostLayer::DomainList domains;

        // Down on one endpoint: that one goes, the order of the rest stays.
        map.setRouteDown(k_A, 7);
        // The host answers false, so the true comes from this layer having removed a[0/1] itself.
        EXPECT_TRUE(map.getDomains(&domains, 7, nullptr));
        EXPECT_EQ("one(R): b[1/1];two(N): c[2/1];", render(domains));
        EXPECT_EQ(std::vector<std::string>{"DEBUG Removing unavailable domain from routing domains."},
                  capture.observer().namedMessagesOf(category));
        capture.observer().clear();

        // Another code is untouched.
        EXPECT_FALSE(map.getDomains(&domains, 8, nullptr));
        // The list still held the shorter result for code 7, so getting a[0/1] back shows that it
        // is refilled on each call.
        EXPECT_EQ("one(R): a[0/1] b[1/1];two(N): c[2/1];", render(domains));

        // Down everywhere: nothing left, and the answer is true.
        map.setRouteDown(k_B, 7);
        map.setRouteDown(k_C, 7);
        EXPECT_TRUE(map.getDomains(&domains, 7, nullptr));
        EXPECT_TRUE(domains.empty());
        // Three endpoints go but only two DEBUG records appear, one for each domain that lost
        // something: a and b share "one", and c is in "two". The INFO record is added because no
        // domain is left.
        EXPECT_EQ((std::vector<std::string>{
                      "DEBUG Removing unavailable domain from routing domains.",
                      "DEBUG Removing unavailable domain from routing domains.",
                      "INFO Candidate domains have a route down for service code 7. "
                      "Endpoints removed in this layer."}),
                  capture.observer().namedMessagesOf(category));
        capture.observer().clear();

        // The identity reaches the authorization layer below; its answer
        // passes through when this layer removes nothing.
        fixture.d_host->d_removed = true;
        EXPECT_TRUE(map.getDomains(&domains, 9, identity(true, {k_C})));
        EXPECT_EQ("two(N): c[2/1];", render(domains));
        fixture.d_host->d_removed = false;
        // No route is down for code 9, so the empty list and the false both come from the
        // authorization layer, and this layer logs nothing.
        EXPECT_FALSE(map.getDomains(&domains, 9, identity(false, {})));
        EXPECT_TRUE(domains.empty());
        EXPECT_TRUE(capture.observer().namedMessagesOf(category).empty());
    });
}

TEST(ServiceAvailabilityMapTest, AvailableConnections)
{
    MapFixture fixture;
    ServiceAvailabilityMapImpl& map = fixture.d_map;
    // k_A serves in two domains; the authorization layer is asked with no
    // identity, so no endpoint is left out there.
    fixture.d_host->d_domains.push_back(HostLayer::Domain{true, "three", {RoutingEndpoint("a2", k_A)}});
    map.setRouteDown(k_B, 7);
    map.setRouteDown(k_C, 8);

    struct Row {
        std::vector<int> d_codes;
        std::vector<ConnectionContext> d_expected;
    };
    // Before filtering, the list is the caller's k_B followed by k_A, k_B, k_C and k_A from the
    // domains, and repeats are kept. One down code is enough to drop a connection: for {8, 7},
    // code 7 takes out both k_B entries and code 8 takes out k_C, which leaves k_A twice.
    const Row rows[] = {
        {{}, {k_B, k_A, k_B, k_C, k_A}},
        {{7}, {k_A, k_C, k_A}},
        {{8, 7}, {k_A, k_A}},
        {{9}, {k_B, k_A, k_B, k_C, k_A}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_codes.size());
        // Appended to what the caller had, which is filtered too.
        std::vector<ConnectionContext> connections{k_B};
        map.availableConnections(&connections, row.d_codes);
        EXPECT_EQ(row.d_expected, connections);
    }
}

TEST(ServiceConnectionViewTest, DefaultConnectionServesTheMostCodes)
{
    ServiceConnectionViewImpl view;
    ConnectionContext out(7, 7);
    // With nothing mapped the call fails and leaves the output as the caller set it.
    EXPECT_EQ(-1, view.defaultConnection(&out));
    EXPECT_EQ(ConnectionContext(7, 7), out);

    view.setConnection(k_A, 1);
    view.setConnection(k_A, 2);
    view.setConnection(k_B, 3);
    ASSERT_EQ(0, view.defaultConnection(&out));
    EXPECT_EQ(k_A, out);

    // A new mapping drops the cached choice: codes 1 and 3 are on B now.
    view.setConnection(k_B, 1);
    ASSERT_EQ(0, view.defaultConnection(&out));
    EXPECT_EQ(k_B, out);
    EXPECT_EQ("[1/1]", out.description());

    // Equal counts: the context that reached the count first in code order.
    view.setConnection(k_A, 4);  // A: 2, 4; B: 1, 3
    // Counting in code order, 1 gives B one, 2 gives A one, 3 brings B to two, and 4 brings A to
    // two. B got there first and A only draws level, so B is chosen.
    ASSERT_EQ(0, view.defaultConnection(&out));
    EXPECT_EQ(k_B, out);
}

TEST(ServiceConnectionViewTest, ConnectionsPerCode)
{
    ServiceConnectionViewImpl view;
    view.setConnection(k_B, 30);
    view.setConnection(k_A, 20);
    view.setConnection(k_B, 10);
    view.setConnection(k_A, 30);  // replaces

    ConnectionContext out(7, 7);
    EXPECT_EQ(-1, view.connectionForServiceCode(&out, 40));
    EXPECT_EQ(ConnectionContext(7, 7), out);
    EXPECT_EQ("[7/7]", out.description());
    ASSERT_EQ(0, view.connectionForServiceCode(&out, 30));
    EXPECT_EQ(k_A, out);
    EXPECT_EQ("[0/1]", out.description());

    // The 99 must disappear, as the list is replaced. Codes come back ascending although 30 was
    // first set before 20.
    std::vector<std::uint32_t> codes{99};
    view.serviceCodesOn(&codes, ConnectionContext(0, 1));
    EXPECT_EQ((std::vector<std::uint32_t>{20, 30}), codes);
    view.serviceCodesOn(&codes, k_B);
    EXPECT_EQ((std::vector<std::uint32_t>{10}), codes);
    view.serviceCodesOn(&codes, k_C);
    EXPECT_TRUE(codes.empty());
}

TEST(ServiceConnectionViewTest, ConnectionsPerService)
{
    ServiceConnectionViewImpl view;
    auto first = std::make_shared<ServiceImpl>("//svc/first", 10);
    auto second = std::make_shared<ServiceImpl>("//svc/second", 20);
    auto third = std::make_shared<ServiceImpl>("//svc/third", 30);
    const std::weak_ptr<ServiceImpl> watch = third;
    view.setConnectionForService(k_B, first);
    view.setConnectionForService(k_A, second);
    view.setConnectionForService(k_A, first);  // replaces
    view.setConnectionForService(k_A, third);
    // Drops the test's own reference, so from here only the view can be keeping the object alive,
    // and the weak pointer shows whether it does.
    third.reset();
    // The view keeps a service it maps alive.
    ASSERT_FALSE(watch.expired());

    ConnectionContext out(7, 7);
    ASSERT_EQ(0, view.connectionForService(&out, first));
    EXPECT_EQ(k_A, out);
    // A new object with the same name and code is not found: services are looked up by object
    // identity, not by content. The failed call leaves k_A in the output.
    EXPECT_EQ(-1, view.connectionForService(&out, std::make_shared<ServiceImpl>("//svc/first", 10)));
    EXPECT_EQ(k_A, out);

    // In ascending order of the objects' addresses.
    std::vector<std::shared_ptr<ServiceImpl>> expected{first, second, watch.lock()};
    std::sort(expected.begin(), expected.end(), [](const auto& lhs, const auto& rhs) {
        // std::less gives a total order even for pointers to unrelated objects, which the built-in
        // < does not promise.
        return std::less<const ServiceImpl*>()(lhs.get(), rhs.get());
    });
    std::vector<std::shared_ptr<ServiceImpl>> services{second};
    view.servicesOn(&services, ConnectionContext(0, 1));
    EXPECT_EQ(expected, services);
    // The first service was the only one on k_B, and mapping it to k_A moved it, so nothing is
    // left here.
    view.servicesOn(&services, k_B);
    EXPECT_TRUE(services.empty());

    // Services and codes are separate maps.
    EXPECT_EQ(-1, view.defaultConnection(&out));
    EXPECT_EQ(-1, view.connectionForServiceCode(&out, 10));
}

// The whole chain and the view used from several threads at once: the map's
// lock is taken before the domain manager's, and every listing shows only
// connected endpoints.
TEST(RoutingChainTest, ConcurrentUse)
{
    auto manager = std::make_shared<RoutingDomainManager>(3, true);
    ServiceAvailabilityMapImpl map(std::make_shared<AuthorizationLayerImpl>(manager, 6), 6);
    ServiceConnectionViewImpl view;
    const auto anyone = identity(true, {k_A, k_B, k_C});
    constexpr int k_ROUNDS = 2000;
    std::atomic<int> badListings{0};

    {
        testing_support::TestThread connections([&] {
            // Each round takes the cluster through its changes while others read: b reports c as a
            // member, c connects, then b (odd rounds) or c (even rounds) is removed again.
            // Endpoint a stays outside the cluster and goes up and down.
            for (int i = 0; i < k_ROUNDS; ++i) {
                bool has = false;
                manager->connectionUp(&has, true, RoutingEndpoint("a", k_A), 0);
                manager->connectionUp(&has, true, RoutingEndpoint("b", k_B), 1);
                manager->addEndpoint("clu", ClusterEndpoint{"c", "h", 1}, RoutingEndpoint("b", k_B));
                manager->connectionUp(&has, true, RoutingEndpoint("c", k_C));
                RoutingEndpoint failover;
                manager->removeEndpoint(&failover, "clu", i % 2 ? "b" : "c");
                manager->connectionDown("a");
                manager->connectionFailed("a");
                manager->clusterSubscriptionTerminated(&failover, "b");
            }
        });
        testing_support::TestThread routes([&] {
            for (int i = 0; i < k_ROUNDS; ++i) {
                map.setRouteDown(i % 2 ? k_A : k_C, 7);
                std::vector<ConnectionContext> available;
                map.availableConnections(&available, {7});
                map.setRouteUp(i % 2 ? k_A : k_C, 7);
                // The result is not used; the call only adds a reader that competes for the map.
                map.isRouteDown(k_A, 7);
                if (i % 100 == 0) {
                    map.removeConnection(k_C);
                }
            }
        });
        testing_support::TestThread readers([&] {
            for (int i = 0; i < k_ROUNDS; ++i) {
                HostLayer::DomainList domains;
                // Odd rounds go through the per-connection authorization check, and even rounds
                // pass no identity and skip it.
                map.getDomains(&domains, 7, i % 2 ? anyone : nullptr);
                for (const HostLayer::Domain& domain : domains) {
                    for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
                        // The invalid context marks an endpoint without a connection, such as c
                        // between being reported and connecting, and no listing may show one.
                        if (endpoint.d_connection == ConnectionContext::invalidContext()) {
                            ++badListings;
                        }
                    }
                }
                std::ostringstream text;
                // Printing goes straight to the manager and not through the map, so it also meets
                // the updates by a second path.
                text << *manager;
            }
        });
        testing_support::TestThread codes([&] {
            for (int i = 0; i < k_ROUNDS; ++i) {
                view.setConnection(i % 3 ? k_A : k_B, static_cast<std::uint32_t>(i % 10));
                ConnectionContext out = ConnectionContext::invalidContext();
                // A mapping was stored just above, so the view is not empty and a default must be
                // found. Codes repeat every ten rounds and change connection, as code 0 does from
                // k_B at i = 0 to k_A at i = 10, so the cached choice keeps being dropped.
                EXPECT_EQ(0, view.defaultConnection(&out));
                std::vector<std::uint32_t> served;
                view.serviceCodesOn(&served, k_A);
                view.connectionForServiceCode(&out, 3);
            }
        });
    }
    // Read only after the inner block has destroyed the four thread objects.
    EXPECT_EQ(0, badListings.load());
}

}  // namespace
}  // namespace qvlink::routingLayersTest
