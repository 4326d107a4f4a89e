// The channel pool's connectors: attempts, their schedule and their
// failures.

#include "foundation/socket/channelpool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/socket/socketoptions.h"
#include "foundation/time/systemtime.h"
#include "testing/channelpoolfixtures.h"
#include "testing/channelpoolharness.h"

namespace qvlink::foundation {
namespace {

using namespace channelpool_testing;

ChannelPoolConfiguration config(int maxConnections = 1024)
{
    ChannelPoolConfiguration config;
    config.setReadTimeout(0.0);
    config.setMaxConnections(maxConnections);
    return config;
}

ConnectParameters toPort(std::uint16_t port, int numAttempts = 1, double interval = 10.0)
{
    ConnectParameters parameters;
    parameters.setServerAddress(IPv4Address("127.0.0.1", port));
    parameters.setNumAttempts(numAttempts);
    parameters.setAttemptInterval(TimeInterval(interval));
    return parameters;
}

auto isEvent(int event)
{
    return [event](const PoolEvent& e) { return e.d_event == event; };
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ChannelPoolConnectTest, ParameterDefaults)
{
    const ConnectParameters parameters;
    EXPECT_EQ(ConnectParameters::e_ADDRESS, parameters.serverKind());
    EXPECT_EQ(0, parameters.serverKind());
    EXPECT_EQ(IPv4Address(), parameters.serverAddress());
    EXPECT_EQ(1, parameters.numAttempts());
    EXPECT_EQ(TimeInterval(), parameters.attemptInterval());
    EXPECT_TRUE(parameters.readEnabled());
    EXPECT_FALSE(parameters.allowHalfOpen());
    EXPECT_FALSE(parameters.writeOnDispatcherOnly());
    EXPECT_FALSE(parameters.resolveEachAttempt());
    EXPECT_FALSE(parameters.socketOptions());
    EXPECT_FALSE(parameters.localAddress());
    EXPECT_EQ(nullptr, parameters.socket());
    ConnectParameters byName;
    byName.setServerHostName("localhost", 8194);
    EXPECT_EQ(1, byName.serverKind());
    EXPECT_EQ(8194, byName.port());
}

// A second connect for a pending source id is refused and leaves the first
// alone; once the first is admitted, the id can connect again.
TEST(ChannelPoolConnectTest, DuplicateSourceIds)
{
    PythonPeer peer(1 << 20, 0);
    ASSERT_EQ("OK", peer.command("fill"));  // the accept queue is full: SYNs wait
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());

    int error = -1;
    ASSERT_EQ(0, harness.pool().connect(5, toPort(peer.port()), &error));
    error = -1;
    EXPECT_EQ(1, harness.pool().connect(5, toPort(peer.port()), &error));
    EXPECT_EQ(0, error);

    ASSERT_EQ("OK", peer.command("drainfill"));
    ASSERT_EQ("0", peer.command("accept"));
    const int first = harness.waitOpened(5);
    ASSERT_NE(0, first);
    IPv4Address peerAddress;
    ASSERT_EQ(0, harness.pool().channelPeerAddress(&peerAddress, first));
    EXPECT_EQ(IPv4Address("127.0.0.1", peer.port()), peerAddress);

    ASSERT_EQ(0, harness.pool().connect(5, toPort(peer.port()), &error));
    ASSERT_EQ("1", peer.command("accept"));
    ASSERT_TRUE(harness.channelEvents.waitCount(
        [](const ChannelEvent& e) {
            return e.d_sourceId == 5 && e.d_event == ChannelEvents::CHANNEL_OPENED;
        },
        2));
    EXPECT_EQ(0, harness.poolEvents.entries().size());
}

TEST(ChannelPoolConnectTest, HostNames)
{
    PythonPeer peer;
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());

    // Resolved once, in `connect`.
    ConnectParameters unknown;
    unknown.setServerHostName("nosuchhost.invalid", 80);
    int error = 0;
    EXPECT_EQ(-2, harness.pool().connect(1, unknown, &error));
    EXPECT_NE(0, error);
    EXPECT_EQ(0, harness.pool().connect(1, toPort(peer.port())));  // nothing was left pending
    ASSERT_EQ("0", peer.command("accept"));
    ASSERT_NE(0, harness.waitOpened(1));

    // Resolved in every attempt: every attempt fails.
    unknown.setResolveEachAttempt(true);
    unknown.setNumAttempts(2);
    unknown.setAttemptInterval(TimeInterval(0.05));
    ASSERT_EQ(0, harness.pool().connect(2, unknown, &error));
    ASSERT_TRUE(harness.poolEvents.waitCount(isEvent(PoolStateEvents::CONNECT_FAILED), 2));
    for (const PoolEvent& e : harness.poolEvents.entries()) {
        EXPECT_EQ(2, e.d_sourceId);
        EXPECT_NE(0, e.d_error);
    }

    // A name that resolves.
    ConnectParameters local;
    local.setServerHostName("localhost", peer.port());
    local.setAttemptInterval(TimeInterval(10.0));
    ASSERT_EQ(0, harness.pool().connect(3, local, &error));
    ASSERT_EQ("1", peer.command("accept"));
    const int id = harness.waitOpened(3);
    IPv4Address peerAddress;
    ASSERT_EQ(0, harness.pool().channelPeerAddress(&peerAddress, id));
    EXPECT_EQ(IPv4Address("127.0.0.1", peer.port()), peerAddress);
}

// Three attempts of one second against a port that refuses: CONNECT_FAILED
// at the end of the first slot, at the end of the second, and as soon as the
// third attempt fails; then the connector is gone.
TEST(ChannelPoolConnectTest, AttemptScheduleAgainstARefusingPort)
{
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    const std::uint16_t port = closedPort();
    std::vector<double> times;
    std::mutex timesMutex;
    const auto start = std::chrono::steady_clock::now();
    harness.setChannelHook(nullptr);
    ASSERT_EQ(0, harness.pool().connect(9, toPort(port, 3, 1.0)));
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(harness.poolEvents.waitCount(isEvent(PoolStateEvents::CONNECT_FAILED), k));
        std::lock_guard<std::mutex> guard(timesMutex);
        times.push_back(secondsSince(start));
    }
    EXPECT_TRUE(eventually([&] { return harness.pool().connect(9, toPort(port, 1, 0.0)) == 0; }));
    const std::vector<PoolEvent> events = harness.poolEvents.entries();
    ASSERT_GE(events.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(PoolStateEvents::CONNECT_FAILED, events[std::size_t(k)].d_event);
        EXPECT_EQ(9, events[std::size_t(k)].d_sourceId);
        EXPECT_EQ(0, events[std::size_t(k)].d_error);  // an asynchronous failure
    }
    EXPECT_GE(times[0], 0.95);
    EXPECT_GE(times[1], 1.95);
    // The third does not wait for the end of its slot.
    EXPECT_LT(times[2] - times[1], 0.7);
}

// Binding to an address of no local interface, or applying options the
// system refuses, ends the connector after one event, whatever numAttempts
// says.
TEST(ChannelPoolConnectTest, BindAndOptionFailuresEndTheConnector)
{
    struct Row {
        const char* d_name;
        int d_event;
        int d_error;
    };
    const Row rows[] = {
        {"local address 192.0.2.1", PoolStateEvents::LOCAL_BIND_FAILED, EADDRNOTAVAIL},
        {"minimum send buffer size", PoolStateEvents::SOCKET_OPTIONS_FAILED, ENOPROTOOPT},
    };
    PythonPeer peer;
    int source = 0;
    for (const Row& row : rows) {
        PoolHarness harness(config());
        ASSERT_EQ(0, harness.pool().start());
        ConnectParameters parameters = toPort(peer.port(), 3, 0.05);
        if (row.d_event == PoolStateEvents::LOCAL_BIND_FAILED) {
            parameters.setLocalAddress(IPv4Address("192.0.2.1", 0));
        }
        else {
            SocketOptions options;
            options.tcpNoDelay() = true;
            options.minimumSendBufferSize() = 1;
            parameters.setSocketOptions(options);
        }
        ++source;
        ASSERT_EQ(0, harness.pool().connect(source, parameters));
        ASSERT_TRUE(harness.poolEvents.waitCount(isEvent(row.d_event), 1)) << row.d_name;
        // The connector is gone after its one event: a new connect for the
        // id succeeds before any second event.
        int eventsBefore = -1;
        EXPECT_TRUE(eventually([&] {
            eventsBefore = int(harness.poolEvents.entries().size());
            return harness.pool().connect(source, parameters) == 0;
        }));
        EXPECT_EQ(1, eventsBefore) << row.d_name;
        const PoolEvent first = harness.poolEvents.entries().front();
        EXPECT_EQ(row.d_event, first.d_event) << row.d_name;
        EXPECT_EQ(source, first.d_sourceId);
        EXPECT_EQ(row.d_error, first.d_error) << row.d_name;
    }

    // Options that the system takes do not stand in the way.
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    ConnectParameters parameters = toPort(peer.port());
    SocketOptions options;
    options.tcpNoDelay() = true;
    options.keepAlive() = true;
    parameters.setSocketOptions(options);
    parameters.setLocalAddress(IPv4Address("127.0.0.1", 0));
    ASSERT_EQ(0, harness.pool().connect(1, parameters));
    ASSERT_EQ("0", peer.command("accept"));
    EXPECT_NE(0, harness.waitOpened(1));
}

TEST(ChannelPoolConnectTest, GivenSocketServesTheFirstAttempt)
{
    PythonPeer peer;
    InetStreamSocketFactory factory;  // outlives the pool, which gives its socket back
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());

    StreamSocket* raw = factory.allocate();
    ASSERT_NE(nullptr, raw);
    ASSERT_EQ(0, raw->bind(IPv4Address("127.0.0.1", 0)));
    IPv4Address bound;
    ASSERT_EQ(0, raw->localAddress(&bound));
    ManagedStreamSocket given = makeManagedStreamSocket(raw, &factory);
    ConnectParameters parameters = toPort(peer.port());
    parameters.setSocket(&given);
    ASSERT_EQ(0, harness.pool().connect(1, parameters));
    EXPECT_FALSE(given);  // taken
    ASSERT_EQ("0", peer.command("accept"));
    const int id = harness.waitOpened(1);
    IPv4Address local;
    ASSERT_EQ(0, harness.pool().channelLocalAddress(&local, id));
    EXPECT_EQ(bound, local);

    // A time slot of zero length abandons an attempt still in progress at
    // the next timer dispatch.
    ConnectParameters zeroSlot = toPort(peer.port(), 1, 0.0);
    ASSERT_EQ(0, harness.pool().connect(3, zeroSlot));
    ASSERT_TRUE(harness.poolEvents.waitCount(isEvent(PoolStateEvents::CONNECT_FAILED), 1));
    EXPECT_EQ(3, harness.poolEvents.entries().front().d_sourceId);

    // A socket that cannot be made non-blocking: -7, and it stays with the
    // caller.
    ManagedStreamSocket broken = makeManagedStreamSocket(factory.allocate(-1), &factory);
    StreamSocket* brokenRaw = broken.get();
    ConnectParameters withBroken = toPort(peer.port());
    withBroken.setSocket(&broken);
    int error = 0;
    EXPECT_EQ(-7, harness.pool().connect(2, withBroken, &error));
    EXPECT_EQ(EBADF, error);
    EXPECT_EQ(brokenRaw, broken.get());
}

// A connection made while the pool is full is dropped and counts as a failed
// attempt.
TEST(ChannelPoolConnectTest, ConnectedWhileThePoolIsFull)
{
    PythonPeer peer;
    PoolHarness harness(config(1));
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 1));
    ASSERT_EQ("0", peer.command("accept"));
    ASSERT_NE(0, harness.waitOpened(1));

    ASSERT_EQ(0, harness.pool().connect(2, toPort(peer.port(), 2, 0.1)));
    ASSERT_TRUE(harness.poolEvents.waitCount(isEvent(PoolStateEvents::CONNECT_FAILED), 2));
    for (const PoolEvent& e : harness.poolEvents.entries()) {
        if (e.d_event == PoolStateEvents::CONNECT_FAILED) {
            EXPECT_EQ(2, e.d_sourceId);
            EXPECT_EQ(0, e.d_error);
        }
    }
    // Both connections were dropped: the peer sees them end.
    ASSERT_EQ("1", peer.command("accept"));
    EXPECT_EQ("EOF", peer.command("eof 1"));
    EXPECT_EQ(0, harness.channelEvents.count([](const ChannelEvent& e) {
        return e.d_sourceId == 2;
    }));
}

TEST(ChannelPoolConnectTest, ZeroAttemptsNeverRunOut)
{
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.pool().connect(4, toPort(closedPort(), 0, 0.02)));
    ASSERT_TRUE(harness.poolEvents.waitCount(isEvent(PoolStateEvents::CONNECT_FAILED), 6));
    EXPECT_EQ(1, harness.pool().connect(4, toPort(closedPort())));
}

// The channel flags of the parameters: reading enabled or not, half-open.
TEST(ChannelPoolConnectTest, ChannelFlagsOfTheParameters)
{
    PythonPeer peer;
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());

    ConnectParameters quiet = toPort(peer.port());
    quiet.setReadEnabled(false);
    quiet.setAllowHalfOpen(true);
    ASSERT_EQ(0, harness.pool().connect(1, quiet));
    ASSERT_EQ("0", peer.command("accept"));
    const int id = harness.waitOpened(1);
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(std::vector<int>{ChannelEvents::CHANNEL_OPENED}, harness.eventsOf(id));

    ASSERT_EQ("OK", peer.command("shutwr 0"));
    ASSERT_EQ(0, harness.pool().enableReading(id));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::READ_SIDE_CLOSED));
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(std::vector<int>({ChannelEvents::CHANNEL_OPENED, ChannelEvents::READING_ENABLED,
                                ChannelEvents::READ_SIDE_CLOSED}),
              harness.eventsOf(id));
}

}  // namespace
}  // namespace qvlink::foundation
