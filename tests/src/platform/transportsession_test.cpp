/*
 * Checks how platform sessions are made and what they carry, from the bare session factory up to a
 * negotiated connection. ApiInterfaceImplFactory turns keep-alive settings and the server's
 * announced features into a session's keep-alive form, and ClientSessionFactory puts a negotiation
 * with a time limit in front of it. The first tests drive a fake channel and a clock held in a
 * variable, so reads and time move only when the test says so. The last test runs both factories
 * in a session pool against a simulator process, where results come back through a state callback
 * that the test waits for.
 */
#include "src/platform/apiinterfaceimpl.h"
#include "src/platform/clientsessionfactory.h"

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/transportsessionpool.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/sessioninfo.h"
#include "src/platform/sessionpool.h"
#include "testing/channelpoolfixtures.h"
#include "testing/fakeasyncchannel.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"

namespace qvlink::transportSessionTest {
namespace {

using foundation::TimeInterval;

// The shared factories of the sessions.
struct Factories {
    std::shared_ptr<foundation::PooledBufferChainFactory> d_chains =
        std::make_shared<foundation::PooledBufferChainFactory>(1024);
    std::shared_ptr<foundation::BlobBufferFactory> d_blobs =
        std::make_shared<foundation::PooledBlobBufferFactory>(1024);

    // Each call makes a new session factory over the same two buffer factories, so factories made
    // here differ only in their settings.
    std::shared_ptr<ApiInterfaceImplFactory> make(const KeepAliveSettings& settings)
    {
        return std::make_shared<ApiInterfaceImplFactory>(d_chains, d_blobs, nullptr, settings, 1);
    }
};

api::SessionInfo infoWith(const std::vector<std::pair<std::string, std::string>>& features)
{
    api::SessionInfo info;
    for (const auto& [name, value] : features) {
        info.addFeature(name, value);
    }
    return info;
}

// Python's view of this host's name.
std::string pythonHostName()
{
    // The expected name comes from a separate program, so the comparison does not rest on the code
    // under test. It needs /usr/bin/python3 on the host; without a name the caller's check for an
    // empty string stops the test.
    std::string name = testing_support::runCommand(
        "/usr/bin/python3 -c 'import socket; print(socket.gethostname())'");
    // print() ends its output with a line break, which would otherwise become part of the expected
    // host name.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
        name.pop_back();
    }
    return name;
}

TEST(ApiInterfaceImplFactoryTest, KeepAliveFormFromSettingsAndFeatures)
{
    // The first five members are the input of a row: its name, three settings and the server's
    // features. The rest is what the session made from them must report.
    struct Row {
        const char* d_name;
        bool d_enabled;
        int d_send;
        int d_receive;
        std::vector<std::pair<std::string, std::string>> d_features;
        bool d_aliveRequests;
        // In the rows below the mode reads as two bits: 1 for sending and 2 for a receive timeout.
        // So 3 means both and 0 means neither, the latter also when alive requests are used
        // instead.
        int d_mode;
        int d_sendInterval;
        int d_receiveTimeout;
    };
    // A valid server interval sets the receive timeout to three times its value, in place of the
    // configured one: 30 gives 90, not 20. An interval that is announced but unusable gives 0 and
    // does not fall back to the configured 20. The limit is the tripled value fitting an int:
    // 715827882 * 3 = 2147483646 fits, 715827883 * 3 = 2147483649 does not. Alive requests take
    // precedence over any interval, even a malformed one, but settings that are disabled override
    // both.
    const std::vector<Row> rows = {
        {"alive requests win", true, 5, 20,
         {{"ALIVE_REQUEST_SUPPORTED", "1"}, {"KEEPALIVE_SEND_INTERVAL", "3x"}}, true, 0, 0, 0},
        {"server interval tripled", true, 5, 20, {{"KEEPALIVE_SEND_INTERVAL", "30"}}, false, 3, 5,
         90},
        {"malformed interval", true, 5, 20, {{"KEEPALIVE_SEND_INTERVAL", "3x"}}, false, 1, 5, 0},
        {"empty interval", true, 5, 20, {{"KEEPALIVE_SEND_INTERVAL", ""}}, false, 1, 5, 0},
        {"negative interval", true, 5, 20, {{"KEEPALIVE_SEND_INTERVAL", "-1"}}, false, 1, 5, 0},
        {"tripled past int", true, 5, 20, {{"KEEPALIVE_SEND_INTERVAL", "715827883"}}, false, 1, 5,
         0},
        {"largest tripled", true, 0, 20, {{"KEEPALIVE_SEND_INTERVAL", "715827882"}}, false, 2, 0,
         2147483646},
        {"configured receive only", true, 0, 20, {}, false, 2, 0, 20},
        {"configured send only", true, 7, 0, {}, false, 1, 7, 0},
        {"nothing configured", true, 0, 0, {}, false, 0, 0, 0},
        {"disabled", false, 5, 20, {{"KEEPALIVE_SEND_INTERVAL", "30"}}, false, 0, 0, 0},
        {"disabled, alive requests offered", false, 5, 20, {{"ALIVE_REQUEST_SUPPORTED", "1"}},
         false, 0, 0, 0},
    };
    Factories factories;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        KeepAliveSettings settings;
        settings.d_enabled = row.d_enabled;
        settings.d_sendInterval = row.d_send;
        settings.d_receiveTimeout = row.d_receive;
        settings.d_inactivityInterval = 20000;
        settings.d_aliveResponseTimeout = 5000;
        settings.d_inactivityRetries = 3;
        std::shared_ptr<ApiInterfaceImplFactory> factory = factories.make(settings);
        testing_support::FakeAsyncChannel channel;
        // allocate() returns the interface type; the cast below is needed to read the keep-alive
        // accessors of the implementation.
        api::ApiSession* made = factory->allocate(&channel, infoWith(row.d_features));
        ASSERT_NE(nullptr, made);
        auto* session = dynamic_cast<ApiInterfaceImpl*>(made);
        ASSERT_NE(nullptr, session);
        EXPECT_EQ(row.d_aliveRequests, session->usesAliveRequests());
        EXPECT_EQ(row.d_mode, session->keepAliveMode());
        EXPECT_EQ(row.d_sendInterval, session->sendInterval());
        EXPECT_EQ(row.d_receiveTimeout, session->receiveTimeout());
        // The alive check settings are compared only for the row that uses them. They must arrive
        // unchanged from the settings above, with round-trip sampling left at 0.
        if (row.d_aliveRequests) {
            EXPECT_EQ(20000, session->aliveCheckConfig().d_inactivityIntervalMS);
            EXPECT_EQ(5000, session->aliveCheckConfig().d_aliveResponseTimeoutMS);
            EXPECT_EQ(3u, session->aliveCheckConfig().d_inactivityRetries);
            EXPECT_EQ(0, session->aliveCheckConfig().d_rttSamplingIntervalMS);
        }
        // The session goes back to the factory that made it and is not deleted directly, and it
        // does so while its channel still exists.
        factory->deallocate(made);
    }
}

TEST(ApiInterfaceImplTest, MessagesReachTheInstalledCallback)
{
    Factories factories;
    std::shared_ptr<ApiInterfaceImplFactory> factory = factories.make(KeepAliveSettings());
    testing_support::FakeAsyncChannel channel;
    // The deleter hands the session back to its factory and holds a shared pointer to it, so the
    // factory lives at least as long as the session. The channel is declared earlier and is
    // therefore destroyed after the session.
    std::unique_ptr<ApiInterfaceImpl, std::function<void(ApiInterfaceImpl*)>> session(
        dynamic_cast<ApiInterfaceImpl*>(factory->allocate(&channel, api::SessionInfo())),
        [factory](ApiInterfaceImpl* s) { factory->deallocate(s); });
    ASSERT_TRUE(session);

    api::MessageProlog prolog;
    foundation::Blob payload;
    // A new session holds an empty std::function, and calling one throws. A message before
    // setMessageCallback() is therefore an error the caller sees, not a message silently dropped.
    EXPECT_THROW(session->onMessage(prolog, payload), std::bad_function_call);

    int calls = 0;
    const foundation::Blob* seen = nullptr;
    session->setMessageCallback([&](const api::MessageProlog&, const foundation::Blob& blob) {
        ++calls;
        // Keeping the address lets the test show that the callback receives the caller's own blob
        // and not a copy of it.
        seen = &blob;
    });
    session->onMessage(prolog, payload);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(&payload, seen);

    // Installing an empty callback replaces the old one and brings back the initial state, in
    // which a message throws.
    session->setMessageCallback(ApiInterfaceImpl::MessageCallback());
    EXPECT_THROW(session->onMessage(prolog, payload), std::bad_function_call);

    // Not a pool channel: nothing is known of a write cache.
    EXPECT_EQ(0, session->writeCacheSize());
}

TEST(ClientSessionFactoryTest, NegotiationOnlyWithinTheTimeout)
{
    Factories factories;
    // This variable is the factory's clock. The lambda given to each factory captures it by
    // reference, so advancing it between setTimeout() and allocate() replaces waiting.
    TimeInterval now(100, 0);
    struct Row {
        const char* d_name;
        bool d_setTimeout;
        TimeInterval d_elapsed;  // from setTimeout to allocate
        bool d_negotiates;
    };
    // The timeout is 5 s from time 100, so it ends at 105. An elapsed time of exactly 5 s counts
    // as expired, while 4.6 s leaves 0.4 s and still negotiates, so a remainder below one second
    // must not be cut to zero. Without setTimeout() there is no time at all.
    const Row rows[] = {
        {"no setTimeout", false, TimeInterval(), false},
        {"expired", true, TimeInterval(5, 0), false},
        {"expired long ago", true, TimeInterval(60, 0), false},
        {"0.4 s left", true, TimeInterval(4, 600000000), true},
        {"all left", true, TimeInterval(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        ClientSessionFactory factory(factories.make(KeepAliveSettings()), 11, "EXTRA: 1\r\n",
                                     [&now](TimeInterval* out) { *out = now; });
        // The previous row has advanced the clock, so it is set back before the timeout is counted
        // from it.
        now = TimeInterval(100, 0);
        if (row.d_setTimeout) {
            factory.setTimeout(TimeInterval(5, 0));
        }
        now.addInterval(row.d_elapsed.seconds(), row.d_elapsed.nanoseconds());
        testing_support::FakeAsyncChannel channel;
        std::vector<int> results;
        factory.allocate(&channel, [&](int result, foundation::TransportSession* session) {
            results.push_back(result);
            // No row ends with a session: the negotiation either does not start or is broken off
            // by the failed read below.
            EXPECT_EQ(nullptr, session);
        });
        if (row.d_negotiates) {
            // The negotiation waits for the server's greeting.
            EXPECT_TRUE(results.empty());
            EXPECT_TRUE(channel.hasPendingRead());
            // Failing the pending read ends the negotiation, and the callback then reports -1
            // exactly once.
            channel.failRead(-1);
            EXPECT_EQ(std::vector<int>{-1}, results);
        }
        else {
            // With no time left the callback has already run when allocate() returns, and the
            // channel has been neither read nor written.
            EXPECT_EQ(std::vector<int>{-1}, results);
            EXPECT_EQ(0, channel.numReads());
            EXPECT_TRUE(channel.written().empty());
        }
    }
}

TEST(ClientSessionFactoryTest, FeatureTextNamesTheLocalEndpoint)
{
    Factories factories;
    ClientSessionFactory plain(factories.make(KeepAliveSettings()), 11, "");
    ClientSessionFactory extra(factories.make(KeepAliveSettings()), 11, "A: 1\r\nB: 2\r\n");
    // The address given to the fake channel is the local endpoint that the HOSTIPPORT line must
    // show.
    testing_support::FakeAsyncChannel channel(16, foundation::IPv4Address("10.1.2.3", 51000));
    const std::string host = pythonHostName();
    ASSERT_FALSE(host.empty());
    const std::string lines = "HOSTIPPORT: 10.1.2.3:51000\r\nHOSTNAME: " + host + "\r\n";
    EXPECT_EQ(lines, plain.featureText(&channel));
    // The configured text comes first and is joined without a separator, so it has to bring its
    // own closing line break.
    EXPECT_EQ("A: 1\r\nB: 2\r\n" + lines, extra.featureText(&channel));
}

// A pooled connection to the simulator: the client factory negotiates and the
// session it makes carries what the server announced.
TEST(ClientSessionFactoryTest, NegotiatesAPooledConnectionWithTheSimulator)
{
    // The simulator announces an interval of 4 and one further feature. The checks at the end look
    // for both in the session, which shows that the announcement passed through the negotiation.
    testing_support::PlatformSimProcess sim(
        {"--lifetime", "30", "--features", "KEEPALIVE_SEND_INTERVAL:4\r\nQUENDO_SUPPORTED:1\r\n"});
    ASSERT_TRUE(sim.ok()) << sim.error();

    Factories factories;
    KeepAliveSettings settings;
    settings.d_enabled = true;
    settings.d_sendInterval = 5;
    settings.d_receiveTimeout = 20;
    ClientSessionFactory factory(factories.make(settings), 11, "");
    // Without this call the factory would refuse to negotiate, as the timeout test above shows.
    factory.setTimeout(TimeInterval(20, 0));

    struct Report {
        int d_state;
        foundation::TransportSession* d_session;
    };
    channelpool_testing::Events<Report> reports;
    SessionPoolImpl pool(foundation::ChannelPoolConfiguration(), [](int, int, void*) {});
    ASSERT_EQ(0, pool.start());
    int handle = 0;
    // The callback may run on a thread of the pool while the test thread waits, hence the atomics.
    // The start value -1 is no expected result, so a callback that never found its session cannot
    // pass for one that did.
    std::atomic<int> modeSeen{-1};
    std::atomic<int> receiveSeen{-1};
    std::atomic<bool> quendo{false};
    ASSERT_EQ(0, pool.connect(
                     &handle,
                     [&](int state, int, foundation::TransportSession* session, void*) {
                         if (state == foundation::SessionState::SESSION_UP) {
                             auto* api = dynamic_cast<ApiInterfaceImpl*>(session);
                             // The cast gives null for a null session or one of another type; the
                             // state is still reported below, so the wait does not depend on it.
                             if (api) {
                                 // Installed before the first message can
                                 // be handed over (the transport's way).
                                 api->setMessageCallback(
                                     [](const api::MessageProlog&, const foundation::Blob&) {});
                                 modeSeen = api->keepAliveMode();
                                 receiveSeen = api->receiveTimeout();
                                 const auto& features = api->sessionInformation().features();
                                 quendo = features.find(std::string_view("QUENDO_SUPPORTED")) !=
                                          features.end();
                                 api->enableNoDelay();
                             }
                         }
                         // The report is added last, after the values are stored, so once the test
                         // has seen SESSION_UP it can read them.
                         reports.add(Report{state, session});
                     },
                     foundation::IPv4Address("127.0.0.1", sim.port()), 1, TimeInterval(1, 0),
                     &factory, nullptr));
    ASSERT_TRUE(reports.waitCount(
        [](const Report& r) { return r.d_state == foundation::SessionState::SESSION_UP; }, 1));
    // Sending is configured with 5 and the server announced an interval, so both directions are
    // on.
    EXPECT_EQ(3, modeSeen.load());
    // The announced interval of 4 is tripled to 12 and replaces the configured 20.
    EXPECT_EQ(12, receiveSeen.load());
    EXPECT_TRUE(quendo.load());
    // Closing the handle leads to SESSION_DOWN, which is awaited before the pool is stopped.
    EXPECT_EQ(0, pool.closeHandle(handle));
    EXPECT_TRUE(reports.waitCount(
        [](const Report& r) { return r.d_state == foundation::SessionState::SESSION_DOWN; }, 1));
    EXPECT_EQ(0, pool.stop());
}

}  // namespace
}  // namespace qvlink::transportSessionTest
