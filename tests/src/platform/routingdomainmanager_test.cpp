#include "src/platform/routingdomainmanager.h"

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/platformcontroller.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::routingDomainManagerTest {
namespace {

const ConnectionContext k_A(0, 1);
const ConnectionContext k_B(1, 1);
const ConnectionContext k_C(2, 1);

// The list as one line per domain: "<name> <R|N>: <id><context> ...";
// without `withNames` the name is left out (generated names count across
// the process).
std::vector<std::string> render(const HostLayer::DomainList& domains, bool withNames = true)
{
    std::vector<std::string> lines;
    for (const HostLayer::Domain& domain : domains) {
        std::ostringstream line;
        if (withNames) {
            line << domain.d_name << " ";
        }
        line << (domain.d_routable ? "R" : "N") << ":";
        for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
            line << " " << endpoint.d_pointOfPresenceId << endpoint.d_connection;
        }
        lines.push_back(line.str());
    }
    return lines;
}

std::vector<std::string> listing(RoutingDomainManager& manager, bool* removed = nullptr,
                                 bool withNames = true)
{
    HostLayer::DomainList domains(2);  // refilled, not appended to
    const bool answer = manager.getDomains(&domains);
    if (removed) {
        *removed = answer;
    }
    return render(domains, withNames);
}

// The print form with every domain address replaced by "@ADDR".
std::string printed(const RoutingDomainManager& manager, bool verbose)
{
    std::ostringstream text;
    manager.print(text, verbose);
    return std::regex_replace(text.str(), std::regex("@(0x)?[0-9a-f]+"), "@ADDR");
}

ClusterEndpoint member(const std::string& id)
{
    return ClusterEndpoint{id, "host-" + id, 8194};
}

bool up(RoutingDomainManager& manager, const std::string& id, const ConnectionContext& context,
        int priority = -1000, bool routed = true)
{
    bool hasSubscriptionEndpoint = true;
    if (priority == -1000) {
        manager.connectionUp(&hasSubscriptionEndpoint, routed, RoutingEndpoint(id, context));
    }
    else {
        manager.connectionUp(&hasSubscriptionEndpoint, routed, RoutingEndpoint(id, context),
                             priority);
    }
    return hasSubscriptionEndpoint;
}

// The cluster "clu" of a, b and c (on k_A, k_B, k_C): `carrier` connects at
// priority 0 and reports the other two, of which "c" connects and `quiet`
// does not.
void clusterOfThree(RoutingDomainManager& manager, const std::string& carrier, const std::string& quiet)
{
    const ConnectionContext& context = carrier == "a" ? k_A : k_B;
    up(manager, carrier, context, 0);
    manager.addEndpoint("clu", member(quiet), RoutingEndpoint(carrier, context));
    manager.addEndpoint("clu", member("c"), RoutingEndpoint(carrier, context));
    up(manager, "c", k_C);
}

TEST(RoutingDomainManagerTest, PlatformsWithoutClustersThenClusterUpdateMerges)
{
    // Generated names count from 0 in a fresh process.
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        RoutingDomainManager manager(3, true, 0u);
        EXPECT_FALSE(up(manager, "p0", k_A, 0));
        EXPECT_FALSE(up(manager, "p1", k_B, 1));
        bool removed = true;
        EXPECT_EQ((std::vector<std::string>{"Cluster_0 R: p0[0/1]", "Cluster_1 R: p1[1/1]"}),
                  listing(manager, &removed));
        EXPECT_FALSE(removed);

        // The cluster service on p1 names p0 a member: p0's domain merges
        // into the cluster's, which takes p0's better priority.
        manager.addEndpoint("clu", member("p0"), RoutingEndpoint("p1", k_B));
        EXPECT_EQ((std::vector<std::string>{"clu R: p0[0/1] p1[1/1]"}), listing(manager, &removed));
        EXPECT_FALSE(removed);
        EXPECT_EQ("\nPrioritised domain list:\n"
                  "0: clu @ADDR - [ p1 ] <p0, [0/1]>  <p1, [1/1]> [Routable]\n",
                  printed(manager, false));
        EXPECT_EQ("\nPrioritised domain list:\n"
                  "0: clu @ADDR - [ p1 ] <p0, [0/1]>  <p1, [1/1]> [Routable]\n"
                  "1: Cluster_0 @ADDR - MERGED\n"
                  "\nMembers:\np0: @ADDR\np1: @ADDR\n"
                  "\nClusters:\nclu: @ADDR\n",
                  printed(manager, true));

        // The domain now carries a cluster subscription; an endpoint the
        // cluster names but that never connected is neither listed nor
        // counted as removed, and shows "*".
        EXPECT_TRUE(up(manager, "p0", k_A, 0));
        manager.addEndpoint("clu", member("p2"), RoutingEndpoint("p1", k_B));
        EXPECT_EQ((std::vector<std::string>{"clu R: p0[0/1] p1[1/1]"}), listing(manager, &removed));
        EXPECT_FALSE(removed);
        EXPECT_NE(std::string::npos, printed(manager, false).find(" <p2, *> [Routable]"));

        const std::vector<std::string> expected{
            "DEBUG connectionUp for connection: [0/1] point of presence id: p0 priority: 0",
            "DEBUG connectionUp for connection: [1/1] point of presence id: p1 priority: 1",
            "DEBUG addEndpoint p0 to cluster clu",
            "DEBUG connectionUp for connection: [0/1] point of presence id: p0 priority: 0",
            "DEBUG addEndpoint p2 to cluster clu"};
        EXPECT_EQ(expected, capture.observer().namedMessagesOf("RoutingDomainManager"));
    });
}

TEST(RoutingDomainManagerTest, DownEndpointCountsAsRemovedUntilItFailedMaxAttempts)
{
    struct Row {
        int d_numStartAttempts;
        bool d_autoRestart;
        int d_maxAttempts;
    };
    const Row rows[] = {{3, true, 3}, {3, false, 1}, {250, true, 100}, {100, true, 100}, {0, true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.d_numStartAttempts << " " << row.d_autoRestart);
        RoutingDomainManager manager(row.d_numStartAttempts, row.d_autoRestart, 0u);
        up(manager, "a", k_A, 0);
        up(manager, "b", k_B, 1);
        manager.connectionDown("a");
        for (int failures = 0; failures <= row.d_maxAttempts; ++failures) {
            bool removed = !(failures < row.d_maxAttempts);
            EXPECT_EQ((std::vector<std::string>{"R: b[1/1]"}), listing(manager, &removed, false));
            EXPECT_EQ(failures < row.d_maxAttempts, removed) << failures;
            manager.connectionFailed("a");
        }

        // Coming back forgets the failures.
        up(manager, "a", ConnectionContext(0, 2), 0);
        EXPECT_EQ((std::vector<std::string>{"R: a[0/2]", "R: b[1/1]"}), listing(manager, nullptr, false));
        manager.connectionDown("a");
        bool removed = false;
        listing(manager, &removed);
        EXPECT_EQ(row.d_maxAttempts > 0, removed);
    }
}

TEST(RoutingDomainManagerTest, RotationSpreadsTheStartingEndpoint)
{
    struct Row {
        std::uint32_t d_rotation;
        std::vector<std::string> d_ids;
        std::string d_expected;
    };
    const Row rows[] = {
        {4, {"a", "b", "c"}, "R: b[1/1] c[2/1] a[0/1]"},
        {0, {"a", "b", "c"}, "R: a[0/1] b[1/1] c[2/1]"},
        {32767, {"a", "b", "c"}, "R: b[1/1] c[2/1] a[0/1]"},
        {5, {"a", "b"}, "R: b[1/1] a[0/1]"},
        {7, {"a"}, "R: a[0/1]"},
    };
    const ConnectionContext contexts[] = {k_A, k_B, k_C};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_rotation);
        RoutingDomainManager manager(3, true, row.d_rotation);
        // "a" connects at priority 0 and reports the others as members.
        for (std::size_t i = 0; i < row.d_ids.size(); ++i) {
            if (i == 0) {
                up(manager, row.d_ids[i], contexts[i], 0);
            }
            else {
                manager.addEndpoint("clu", member(row.d_ids[i]), RoutingEndpoint("a", k_A));
                up(manager, row.d_ids[i], contexts[i]);
            }
        }
        EXPECT_EQ(std::vector<std::string>{row.d_expected}, listing(manager, nullptr, false));
    }

    // Managers built without a rotation draw one and keep it: the listing
    // is stable.
    RoutingDomainManager manager(3, true);
    up(manager, "a", k_A, 0);
    manager.addEndpoint("clu", member("b"), RoutingEndpoint("a", k_A));
    up(manager, "b", k_B);
    const std::vector<std::string> first = listing(manager, nullptr, false);
    EXPECT_EQ(first, listing(manager, nullptr, false));
}

TEST(RoutingDomainManagerTest, EmptyListingLogsWhetherEndpointsWereRemoved)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        RoutingDomainManager manager(3, true, 0u);
        bool removed = true;
        EXPECT_TRUE(listing(manager, &removed).empty());
        EXPECT_FALSE(removed);
        EXPECT_EQ("\nPrioritised domain list:\n", printed(manager, false));

        up(manager, "a", k_A, 0);
        manager.connectionDown("a");
        EXPECT_TRUE(listing(manager, &removed).empty());
        EXPECT_TRUE(removed);

        const auto infos = capture.observer().find("RoutingDomainManager", 128, "");
        EXPECT_EQ((std::vector<std::string>{
                      "No routing domains were added. No endpoints removed in this layer.",
                      "No routing domains were added. Endpoints removed in this layer."}),
                  infos);
    });
}

TEST(RoutingDomainManagerTest, RemovedCarrierFailsOverAndStaysUnclusteredUntilDown)
{
    RoutingDomainManager manager(3, true, 0u);
    clusterOfThree(manager, "a", "b");

    // Removing a member that does not carry the subscription leaves the
    // failover as the caller passed it.
    RoutingEndpoint failover("untouched", k_B);
    manager.removeEndpoint(&failover, "clu", "b");
    EXPECT_EQ(RoutingEndpoint("untouched", k_B), failover);

    // Removing the carrier names the first connected member left; the
    // removed endpoint keeps its connection in a domain of its own.
    manager.removeEndpoint(&failover, "clu", "a");
    EXPECT_EQ(RoutingEndpoint("c", k_C), failover);
    EXPECT_EQ((std::vector<std::string>{"R: c[2/1]", "R: a[0/1]"}), listing(manager, nullptr, false));
    const std::string text = printed(manager, false);
    EXPECT_NE(std::string::npos, text.find("0: clu @ADDR - [  ] <c, [2/1]> [Routable]\n"));
    EXPECT_NE(std::string::npos, text.find("\nUnclustered:\na: Cluster_"));
    EXPECT_NE(std::string::npos, text.find(" - [ a ] <a, [0/1]> [Routable]\n"));

    // Named again while unclustered, an endpoint returns with its state.
    manager.addEndpoint("clu", member("a"), RoutingEndpoint("c", k_C));
    manager.addEndpoint("clu", member("b"), RoutingEndpoint("c", k_C));
    EXPECT_EQ((std::vector<std::string>{"R: a[0/1] c[2/1]"}), listing(manager, nullptr, false));
    EXPECT_EQ(std::string::npos, printed(manager, false).find("Unclustered"));

    // Removed again, it leaves the unclustered domains when its connection
    // goes down.
    manager.removeEndpoint(&failover, "clu", "a");
    EXPECT_EQ(RoutingEndpoint("c", k_C), failover);
    EXPECT_EQ((std::vector<std::string>{"R: c[2/1]", "R: a[0/1]"}), listing(manager, nullptr, false));
    manager.connectionDown("a");
    EXPECT_EQ((std::vector<std::string>{"R: c[2/1]"}), listing(manager, nullptr, false));
    EXPECT_EQ(std::string::npos, printed(manager, false).find("Unclustered"));
}

TEST(RoutingDomainManagerTest, ClusterSubscriptionTerminatedNamesFirstConnectedMember)
{
    RoutingDomainManager manager(3, true, 0u);
    clusterOfThree(manager, "b", "a");

    // The carrier itself is still connected and comes before "c".
    RoutingEndpoint failover;
    manager.clusterSubscriptionTerminated(&failover, "b");
    EXPECT_EQ(RoutingEndpoint("b", k_B), failover);
    EXPECT_FALSE(up(manager, "b", k_B, 0));  // the domain has no carrier now

    manager.connectionDown("b");
    manager.clusterSubscriptionTerminated(&failover, "b");
    EXPECT_EQ(RoutingEndpoint("c", k_C), failover);

    // Unknown ids change nothing.
    RoutingEndpoint untouched("x", k_A);
    manager.clusterSubscriptionTerminated(&untouched, "nobody");
    manager.connectionDown("nobody");
    manager.connectionFailed("nobody");
    EXPECT_EQ(RoutingEndpoint("x", k_A), untouched);
    EXPECT_EQ((std::vector<std::string>{"R: c[2/1]"}), listing(manager, nullptr, false));
}

TEST(RoutingDomainManagerTest, UpdatesFromUnknownReportersAndUnprioritisedMerges)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        RoutingDomainManager manager(3, true, 0u);
        // "a" connects for a cluster endpoint (no priority): not listed.
        up(manager, "a", k_A, -1000, false);
        EXPECT_TRUE(listing(manager).empty());

        // An update from an endpoint never seen: it gets the cluster's
        // domain; merging "a" in finds neither domain prioritised.
        manager.addEndpoint("clu", member("a"), RoutingEndpoint("r", k_B));
        const std::vector<std::string> warnings{
            "WARN Received cluster update from unknown endpoint: 'r'",
            "WARN Failed to adjust priorities (keeping=r, removing=a)"};
        std::vector<std::string> seen;
        for (const std::string& line : capture.observer().namedMessagesOf("RoutingDomainManager")) {
            if (line.rfind("WARN ", 0) == 0) {
                seen.push_back(line);
            }
        }
        EXPECT_EQ(warnings, seen);
        EXPECT_TRUE(listing(manager).empty());

        // Once the reporter connects with a priority, the merged domain is
        // listed with both members under the cluster's name.
        EXPECT_TRUE(up(manager, "r", k_B, 1));
        EXPECT_EQ((std::vector<std::string>{"clu R: a[0/1] r[1/1]"}), listing(manager));
        EXPECT_NE(std::string::npos,
                  printed(manager, false).find("1: clu @ADDR - [ r ] <a, [0/1]>  <r, [1/1]> [Routable]"));
    });
}

TEST(RoutingDomainManagerTest, UnroutedConnectionPrintsNotRoutable)
{
    RoutingDomainManager manager(3, true, 0u);
    up(manager, "a", k_A, 3, false);
    EXPECT_EQ((std::vector<std::string>{"N: a[0/1]"}), listing(manager, nullptr, false));
    std::ostringstream text;
    text << manager;
    const std::string printedText =
        std::regex_replace(text.str(), std::regex("Cluster_[0-9]+ @(0x)?[0-9a-f]+"), "NAME");
    EXPECT_EQ("\nPrioritised domain list:\n3: NAME - [ a ] <a, [0/1]> [Not routable]\n", printedText);
}

}  // namespace
}  // namespace qvlink::routingDomainManagerTest
