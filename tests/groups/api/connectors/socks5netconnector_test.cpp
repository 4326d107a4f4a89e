// The proxy chain connector over real proxies on loopback (microsocks, the
// scripted proxy): levels and backtracking, the proxy and total time-outs,
// refused descriptions, the options of the handed socket, and what
// `Socks5NetConnector` reports.

#include "groups/api/connectors/socks5netconnector.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/logcapture.h"
#include "testing/loopback.h"
#include "tests/groups/api/connectors/channeltestutil.h"
#include "tests/groups/api/connectors/socks5testutil.h"

namespace socks5netconnector_test {
namespace {

using qvlink::api::ConnectorConfiguration;
using qvlink::api::DetailedStatus;
using qvlink::api::NetworkConnector;
using qvlink::api::Socks5NetConnector;
using channel_test::PythonPeer;
using channel_test::Recorder;
using channel_test::RunningEventManager;
using qvlink::foundation::Endpoint;
using qvlink::foundation::ProxyCredentials;
using qvlink::foundation::ProxyEntry;
using qvlink::foundation::ProxyNetwork;
using qvlink::foundation::TimeInterval;
using testing_support::LogCapture;
using channel_test::MicrosocksProcess;
using channel_test::ScriptedSocks5Proxy;

// One proxy of a chain: its port on the loopback and its credentials.
struct Hop {
    int d_port;
    // An empty name means that no authentication is offered, even when a password is given;
    // `HandedSocketOptionsAndReversedSourceRange` relies on this.
    std::string d_username;
    std::string d_password;
};

// The outer index is the level and the inner order is the order in which the alternatives are
// tried. An empty inner vector still adds its level, which is how
// `RefusedDescriptionsOpenNoSocket` describes a level without proxies.
ProxyNetwork networkOf(const std::vector<std::vector<Hop>>& levels)
{
    ProxyNetwork network;
    for (const std::vector<Hop>& hops : levels) {
        const int level = network.addLevel();
        for (const Hop& hop : hops) {
            network.addProxy(level, ProxyEntry(Endpoint("127.0.0.1", hop.d_port),
                                               ProxyCredentials(hop.d_username, hop.d_password)));
        }
    }
    return network;
}

// Address and port written the way the connector's log lines show them.
std::string at(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// An echo server for one connection: returns the first 4 bytes.
std::unique_ptr<PythonPeer> echoServer()
{
    // The script accepts once and answers one `recv` of at most 4 bytes, then ends. Each test
    // therefore needs an echo server of its own and can use it for a single exchange.
    return std::make_unique<PythonPeer>(std::string(channel_test::k_PYTHON_LISTENER) +
                                        "conn, _ = listener.accept()\n"
                                        "conn.settimeout(20)\n"
                                        "conn.sendall(conn.recv(4))\n");
}

// True when `handle` carries "ping" to the echo server and back.
bool echoes(int handle)
{
    // Sends exactly the 4 bytes the echo server reads. A failed write ends the check at once,
    // without waiting for an answer that cannot come.
    return channel_test::writeAll(handle, "ping") && channel_test::readBytes(handle, 4) == "ping";
}

// What a `SocketConnector` reported: (status, code, handle).
using Reported = std::tuple<int, int, int>;

// Starts a connect with `start`, given the callback, and waits for what it
// reports.
template <class Start>
Reported outcomeOf(Start start)
{
    // Shared with the callback by value, so a report that arrives after the wait below has given
    // up still writes into a living recorder.
    auto outcomes = std::make_shared<Recorder<Reported>>();
    start([outcomes](int status, int code, qvlink::foundation::SocketHandle handle) {
        outcomes->add(std::make_tuple(status, code, handle));
    });
    // The tuple of 99, 99 and -1 matches no expected report, so a connector that stays silent
    // shows up as a plain mismatch in the caller.
    if (!outcomes->waitForCount(1)) {
        return Reported{99, 99, -1};
    }
    return outcomes->values()[0];
}

// A socket factory that counts the sockets it hands out.
class CountingSocketFactory : public qvlink::foundation::StreamSocketFactory {
  public:
    qvlink::foundation::StreamSocket* allocate() override
    {
        // Counts the sockets ever handed out. `deallocate` does not lower the number, so a chain
        // that was torn down and rebuilt counts twice.
        ++d_allocated;
        return d_factory.allocate();
    }
    void deallocate(qvlink::foundation::StreamSocket* socket) override { d_factory.deallocate(socket); }

    // Atomic because attempts run on the dispatcher thread while the test reads the number from
    // its own.
    std::atomic<int> d_allocated{0};

  private:
    qvlink::foundation::InetStreamSocketFactory d_factory;
};

// Here the detail is the full printed form, with brackets and, where set, the address; it is not
// the bare description.
struct Outcome {
    int d_status;
    int d_handle;  // -1: no socket
    std::string d_detail;
};

// One attempt of a `NetworkConnector`, with its log lines.
class Chain {
  public:
    // The connector is built from the factory and the manager, which works because both are
    // declared before it. They are also destroyed after it.
    explicit Chain(const ProxyNetwork& network, int minSourcePort = 0, int maxSourcePort = 0)
    : d_factory(std::make_shared<CountingSocketFactory>())
    , d_connector(network, d_factory, d_manager.get(), minSourcePort, maxSourcePort)
    {
    }
    // The callback hands over raw sockets, and they go back to the factory that allocated them.
    // `d_sockets` has no lock, so the drain comes first: the dispatcher must be done with the
    // vector before it is walked here.
    ~Chain()
    {
        d_manager.drain();
        for (qvlink::foundation::StreamSocket* socket : *d_sockets) {
            d_factory->deallocate(socket);
        }
    }

    // Runs an attempt to `server` on the dispatcher thread.
    void start(const Endpoint& server, const TimeInterval& proxyTimeout = TimeInterval(),
               const TimeInterval& totalTimeout = TimeInterval())
    {
        auto outcomes = d_outcomes;
        auto sockets = d_sockets;
        auto logs = d_logs;
        // A local copy, like the recorders above, so that the lambda with its `[=]` captures no
        // `this`. It copies the server and both time-outs as well, so nothing in it refers to the
        // caller's arguments.
        const NetworkConnector connector = d_connector;
        d_manager.run([=] {
            // The attempt is created and launched within one job on the dispatcher thread, so no
            // other job can run between the two steps.
            auto attempt = connector.createAttempt(
                [outcomes, sockets](int status, qvlink::foundation::StreamSocket* socket,
                                    qvlink::foundation::StreamSocketFactory*, const DetailedStatus& detail) {
                    // The socket is null when the attempt failed. It is stored before the outcome
                    // is added, so a test that has waited for the outcome knows that the socket is
                    // already in the list.
                    if (socket) {
                        sockets->push_back(socket);
                    }
                    outcomes->add(Outcome{status, socket ? socket->handle() : -1, detail.printed()});
                },
                proxyTimeout, totalTimeout, server);
            connector.launchAttempt(attempt, [logs](int severity, const std::string& text) {
                logs->add(std::to_string(severity) + " " + text);
            });
        });
    }

    Outcome outcome()
    {
        if (!d_outcomes->waitForCount(1)) {
            return Outcome{99, -1, "no outcome"};
        }
        return d_outcomes->values()[0];
    }

    // The log lines that say which proxy was tried and how it went.
    std::vector<std::string> steps()
    {
        // Filters by prefix: `rfind(text, 0) == 0` is true only for a match at position 0. The
        // stem "negotiat" takes in both "negotiate with" and "negotiation with". Other log lines
        // are dropped, so new messages with another beginning do not disturb the tests.
        std::vector<std::string> result;
        for (const std::string& line : d_logs->values()) {
            if (line.rfind("5 Try", 0) == 0 || line.rfind("5 negotiat", 0) == 0 ||
                line.rfind("5 TCP connect", 0) == 0) {
                // Cuts off the severity and the space, two characters: "5 Try TCP connect" becomes
                // "Try TCP connect".
                result.push_back(line.substr(2));
            }
        }
        return result;
    }

    // Declared first and so destroyed last, after the connector that holds its pointer.
    RunningEventManager d_manager;
    std::shared_ptr<CountingSocketFactory> d_factory;
    NetworkConnector d_connector;
    std::shared_ptr<Recorder<Outcome>> d_outcomes = std::make_shared<Recorder<Outcome>>();
    // The sockets handed to the callback. They belong to this object until the destructor returns
    // them to the factory.
    std::shared_ptr<std::vector<qvlink::foundation::StreamSocket*>> d_sockets =
        std::make_shared<std::vector<qvlink::foundation::StreamSocket*>>();
    std::shared_ptr<Recorder<std::string>> d_logs = std::make_shared<Recorder<std::string>>();
};

// Has to be a macro: `GTEST_SKIP` returns from the function it stands in, so inside a helper
// function it would end the helper and let the test run on.
#define QV_REQUIRE_MICROSOCKS()                                                     \
    if (!MicrosocksProcess::available()) {                                          \
        GTEST_SKIP() << "microsocks is not installed (/usr/bin/microsocks)";        \
    }

// A proxy that refuses the credentials at level 1 spoils the connection that led to it. The chain
// has to be built again from level 0, through the same first proxy, before the second alternative
// of level 1 can be asked.
TEST(ProxyChain, LevelOneRejectionRebuildsTheChainWithTheNextAlternative)
{
    QV_REQUIRE_MICROSOCKS();
    MicrosocksProcess first0;
    MicrosocksProcess second0;
    // Both level-1 proxies demand the password "right". The network below gives the first one
    // "wrong", which produces the rejection, and the second one the correct word.
    MicrosocksProcess guarded("alice", "right");
    MicrosocksProcess accepting("alice", "right");
    ASSERT_TRUE(first0.ok() && second0.ok() && guarded.ok() && accepting.ok());
    const std::unique_ptr<PythonPeer> echo = echoServer();
    ASSERT_GT(echo->port(), 0);

    Chain chain(networkOf({{{first0.port(), "", ""}, {second0.port(), "", ""}},
                           {{guarded.port(), "alice", "wrong"},
                            {accepting.port(), "alice", "right"}}}));
    chain.start(Endpoint("127.0.0.1", echo->port()));
    const Outcome outcome = chain.outcome();
    ASSERT_EQ(0, outcome.d_status);
    EXPECT_EQ("[ description = \"Success\" ]", outcome.d_detail);
    EXPECT_TRUE(echoes(outcome.d_handle));
    // One socket for the rejected chain and one for the rebuilt chain. Trying `second0` as well
    // would have taken a third.
    EXPECT_EQ(2, chain.d_factory->d_allocated.load());

    const std::string dest = at(echo->port());
    // Each negotiation line names the proxy that is asked and the address it is asked for. The
    // proxy at level 0 is told to reach a proxy of level 1, and only the proxy at level 1 is given
    // the real destination.
    const std::vector<std::string> expected = {
        "Try TCP connect to proximate proxy (level 0) 0 at address " + at(first0.port()),
        "TCP connect to proximate proxy (level 0) concluded with result 0 errno=0",
        "negotiate with proxy 0 at level 0 to connect to " + at(guarded.port()),
        "negotiation with proxy at level 0 concluded with result 0: [ description = \"connect "
        "response: status: request granted\" ]",
        "negotiate with proxy 0 at level 1 to connect to " + dest,
        "negotiation with proxy at level 1 concluded with result -2: [ description = "
        "\"authentication rejected\" ]",
        // Level 0's first proxy again, renegotiated, then level 1's second.
        "Try TCP connect to proximate proxy (level 0) 0 at address " + at(first0.port()),
        "TCP connect to proximate proxy (level 0) concluded with result 0 errno=0",
        "negotiate with proxy 0 at level 0 to connect to " + at(accepting.port()),
        "negotiation with proxy at level 0 concluded with result 0: [ description = \"connect "
        "response: status: request granted\" ]",
        "negotiate with proxy 1 at level 1 to connect to " + dest,
        "negotiation with proxy at level 1 concluded with result 0: [ description = \"connect "
        "response: status: request granted\" ]",
    };
    EXPECT_EQ(expected, chain.steps());
}

// With two proxies on each level and both of level 1 refusing, the search covers 2 x 2 = 4 pairs,
// each over a new TCP connection, before it gives up.
TEST(ProxyChain, ExhaustedLevelsBacktrackAndReportTheLastNegotiation)
{
    QV_REQUIRE_MICROSOCKS();
    MicrosocksProcess first0;
    MicrosocksProcess second0;
    MicrosocksProcess guarded1("alice", "right");
    MicrosocksProcess guarded2("bob", "right");
    ASSERT_TRUE(first0.ok() && second0.ok() && guarded1.ok() && guarded2.ok());

    const ProxyNetwork network = networkOf(
        {{{first0.port(), "", ""}, {second0.port(), "", ""}},
         {{guarded1.port(), "alice", "wrong"}, {guarded2.port(), "bob", "wrong"}}});
    // The address is that of `guarded2`, the level-1 proxy of the last pair tried: the final
    // detail describes the last negotiation and not the first failure.
    const std::string failing = "[ description = \"authentication rejected\" address = [ "
                                "hostname = \"127.0.0.1\" port = " +
                                std::to_string(guarded2.port()) + " ] ]";
    {
        Chain chain(network);
        // Nothing has to listen on the destination port, because no level-1 proxy gets past the
        // authentication and so none is asked to connect to it.
        chain.start(Endpoint("127.0.0.1", 9));
        const Outcome outcome = chain.outcome();
        EXPECT_EQ(4, outcome.d_status);
        EXPECT_EQ(-1, outcome.d_handle);
        EXPECT_EQ(failing, outcome.d_detail);
        // (0, 0), (0, 1), then level 0 advances and level 1 restarts at 0.
        std::vector<std::string> tried;
        // Reduces the log to the order of the attempts. Only the TCP connects and the level-1
        // negotiations are kept, cut off before the addresses, whose ports differ from run to run.
        for (const std::string& line : chain.steps()) {
            if (line.rfind("negotiate with proxy", 0) == 0 &&
                line.find("at level 1") != std::string::npos) {
                tried.push_back(line.substr(0, line.find(" to connect")));
            }
            if (line.rfind("Try", 0) == 0) {
                tried.push_back(line.substr(0, line.find(" at address")));
            }
        }
        const std::vector<std::string> expected = {
            "Try TCP connect to proximate proxy (level 0) 0",
            "negotiate with proxy 0 at level 1",
            "Try TCP connect to proximate proxy (level 0) 0",
            "negotiate with proxy 1 at level 1",
            "Try TCP connect to proximate proxy (level 0) 1",
            "negotiate with proxy 0 at level 1",
            "Try TCP connect to proximate proxy (level 0) 1",
            "negotiate with proxy 1 at level 1",
        };
        EXPECT_EQ(expected, tried);
    }
    {
        // Through the socket connector: (1, 0, 0), the detail as errorName.
        LogCapture log;
        RunningEventManager manager;
        // The same failure seen one layer up. The status 4 of the chain becomes 1 for the
        // callback, while the 4 itself remains visible in the log line checked below.
        Socks5NetConnector connector(network, manager.get(), ConnectorConfiguration());
        const Reported reported = outcomeOf([&](const qvlink::api::ConnectCallback& callback) {
            connector.connect(callback, "127.0.0.1", 9);
        });
        EXPECT_EQ(std::make_tuple(1, 0, 0), reported);
        EXPECT_EQ(failing, connector.errorName(0));
        // 77 was never reported, yet the answer is the same: the text is that of the connector's
        // last failure and does not depend on the code passed in.
        EXPECT_EQ(failing, connector.errorName(77));
        EXPECT_EQ(std::vector<std::string>{"DEBUG connect error 4 (" + failing + ")"},
                  log.observer().namedMessagesOf("SOCKS5 Connect Status"));
        EXPECT_TRUE(manager.drain());
    }
}

// A loopback listener whose accept queue is full: a connect to it never
// completes.
class FullListener {
  public:
    // Fills the accept queue with connections of its own until one hangs. If any step fails,
    // `d_port` stays 0, so a test must check `port()` before it uses the listener.
    FullListener()
    {
        d_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the kernel choose a free one. `getsockname` writes the chosen port back into
        // `address`, which the connects in the loop then use.
        sockaddr_in address = testing_support::loopback(0);
        socklen_t length = sizeof address;
        if (::bind(d_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(d_fd, 0) != 0 ||
            ::getsockname(d_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        for (int i = 0; i < 16; ++i) {
            // Non-blocking, because the connect that finds the queue full would otherwise hang the
            // constructor itself.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // Recorded before the connect, so the destructor closes the descriptor however the
            // connect turns out.
            d_fillers.push_back(filler);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd entry{filler, POLLOUT, 0};
            // A result of 0 means that 300 ms passed with the connect neither completed nor
            // failed, which is the state wanted. A completed connect makes the socket writable,
            // and the loop goes on to the next filler.
            if (::poll(&entry, 1, 300) == 0) {
                d_port = ntohs(address.sin_port);  // this one hangs: the queue is full
                return;
            }
        }
    }
    ~FullListener()
    {
        for (int fd : d_fillers) {
            ::close(fd);
        }
        ::close(d_fd);
    }
    // A copy would hold the same descriptors, and both destructors would close them.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    int port() const { return d_port; }

  private:
    int d_fd = -1;
    int d_port = 0;
    std::vector<int> d_fillers;
};

// Meets the per-proxy time-out in both places where it can strike: a TCP connect at level 0 that
// never completes and a negotiation at level 1 that gets no answer. The chain must get past both
// and still reach the echo server.
TEST(ProxyChain, ProxyTimeOutMovesToTheNextAlternative)
{
    QV_REQUIRE_MICROSOCKS();
    MicrosocksProcess proxy0;
    MicrosocksProcess proxy1;
    ASSERT_TRUE(proxy0.ok() && proxy1.ok());
    FullListener full;
    ASSERT_GT(full.port(), 0);
    // Reads the greeting and never answers it, so only a time-out can end this negotiation.
    ScriptedSocks5Proxy silent("[[[\"method\"], [\"hold\"]]]");
    ASSERT_TRUE(silent.ok());
    const std::unique_ptr<PythonPeer> echo = echoServer();
    ASSERT_GT(echo->port(), 0);

    Chain chain(networkOf({{{full.port(), "", ""}, {proxy0.port(), "", ""}},
                           {{silent.port(), "", ""}, {proxy1.port(), "", ""}}}));
    // Only the proxy time-out is set, to 1 s; the total one keeps its default. The two stalled
    // steps thus add about 2 s to the test.
    chain.start(Endpoint("127.0.0.1", echo->port()), TimeInterval(1, 0));
    const Outcome outcome = chain.outcome();
    ASSERT_EQ(0, outcome.d_status);
    EXPECT_TRUE(echoes(outcome.d_handle));
    const std::vector<std::string> steps = chain.steps();
    // Guards the access to `steps[1]` below. Entry 0 is the "Try" line and entry 1 its conclusion;
    // errno 110 is ETIMEDOUT on Linux.
    ASSERT_GE(steps.size(), 2u);
    // The connect that never completes concludes with -1 (timed out).
    EXPECT_EQ("TCP connect to proximate proxy (level 0) concluded with result -1 errno=110",
              steps[1]);
    // The silent level-1 proxy ends its negotiation with "timeout".
    int timeouts = 0;
    // Adds the result of the comparison, 1 for an equal line and 0 otherwise. Exactly one match is
    // expected, since the next alternative at level 1 answers.
    for (const std::string& line : steps) {
        timeouts += line == "negotiation with proxy at level 1 concluded with result -2: [ "
                            "description = \"timeout\" ]";
    }
    EXPECT_EQ(1, timeouts);
    // The greeting came through `proxy0`, and no CONNECT followed it after the time-out.
    EXPECT_EQ("050100", silent.received(0));
}

// The total time-out strikes in the middle of a level-1 negotiation. It must end the attempt with
// one report, stop the negotiation without a report of its own and close the socket.
TEST(ProxyChain, TotalTimeOutAbortsTheNegotiationAndClosesTheSocket)
{
    QV_REQUIRE_MICROSOCKS();
    MicrosocksProcess proxy0;
    ScriptedSocks5Proxy silent("[[[\"method\"], [\"hold\"]]]");
    ASSERT_TRUE(proxy0.ok() && silent.ok());
    // Declared before the manager and the connector, so it captures from their first message and
    // is destroyed after them.
    LogCapture log;
    RunningEventManager manager;
    ConnectorConfiguration configuration;
    configuration.socks5().totalTimeoutSeconds() = 1;
    Socks5NetConnector connector(networkOf({{{proxy0.port(), "", ""}}, {{silent.port(), "", ""}}}),
                                 manager.get(), configuration);
    const Reported reported = outcomeOf([&](const qvlink::api::ConnectCallback& callback) {
        connector.connect(callback, qvlink::foundation::IPv4Address(std::uint32_t(0x0100007f), 9));
    });
    // Status 2 marks a time-out of the whole attempt, as distinct from the 1 reported when the
    // proxies are exhausted. Code and handle are 0 in both cases.
    EXPECT_EQ(std::make_tuple(2, 0, 0), reported);
    EXPECT_STREQ("[ description = \"Connection attempt timed out.\" ]", connector.errorName(0));
    // The socket was closed: the silent proxy sees the end of the stream.
    EXPECT_EQ("050100", silent.received(0));
    // The aborted negotiation never reported.
    const std::vector<std::string> lines =
        log.observer().namedMessagesOf("varlo_socks5netconnector.logger");
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("at level 1 concluded")) << line;
    }
    // Proves that the level-1 negotiation had begun. Without this check, the loop above would also
    // pass if the attempt had never come that far.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                     "DEBUG connecting to 127.0.0.1:9: negotiate with proxy 0 at "
                                     "level 1 to connect to 127.0.0.1:9"));
    EXPECT_TRUE(manager.drain());
    // Neither the total timer nor one of the aborted negotiation may stay registered once the
    // attempt is over.
    EXPECT_EQ(0, manager.get()->numTimers());
}

TEST(ProxyChain, WithoutTimeOutsNoTimerIsRegistered)
{
    // The script ends with a sleep instead of a hold, so the proxy closes the connection after
    // about a second. With no time-out set, that close is what ends the attempt.
    ScriptedSocks5Proxy silent("[[[\"method\"], [\"sleep\", 1.0]]]");
    ASSERT_TRUE(silent.ok());
    Chain chain(networkOf({{{silent.port(), "", ""}}}));
    chain.start(Endpoint("127.0.0.1", 9));
    EXPECT_EQ("050100", silent.received(0));
    EXPECT_EQ(0, chain.d_manager.get()->numTimers());
    // The proxy closes: the negotiation fails and level 0 is exhausted.
    const Outcome outcome = chain.outcome();
    EXPECT_EQ(4, outcome.d_status);
    // The description is the one the negotiator gives for a closed connection; the chain adds the
    // address of the proxy that was asked.
    EXPECT_EQ("[ description = \"error reading method response, rc -1\" address = [ hostname = "
              "\"127.0.0.1\" port = " + std::to_string(silent.port()) + " ] ]",
              outcome.d_detail);
}

// A chain in which some level has no proxies can never be completed, so it is refused before the
// first socket is allocated, even if level 0 could be reached.
TEST(ProxyChain, RefusedDescriptionsOpenNoSocket)
{
    struct Case {
        int d_line;
        std::vector<std::vector<Hop>> d_levels;
        std::string d_detail;
    };
    // An empty level 0, or no level at all, gives the text about the first-level proxy. An empty
    // later level is named by its number, counted from 0, so the third one is "level 2".
    const std::vector<Case> cases = {
        {__LINE__, {}, "[ description = \"TCP connect to first-level proxy.\" ]"},
        {__LINE__, {{}}, "[ description = \"TCP connect to first-level proxy.\" ]"},
        {__LINE__, {{{1080, "", ""}}, {}}, "[ description = \"Proxy level 1 has no proxies.\" ]"},
        {__LINE__, {{{1080, "", ""}}, {{1081, "", ""}}, {}},
         "[ description = \"Proxy level 2 has no proxies.\" ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_line);
        Chain chain(networkOf(c.d_levels));
        // The total time-out of 5 s is there for the timer check at the end of the loop: a refused
        // attempt must not leave its timer running.
        chain.start(Endpoint("127.0.0.1", 9), TimeInterval(), TimeInterval(5, 0));
        const Outcome outcome = chain.outcome();
        EXPECT_EQ(4, outcome.d_status);
        EXPECT_EQ(c.d_detail, outcome.d_detail);
        EXPECT_EQ(0, chain.d_factory->d_allocated.load());
        EXPECT_TRUE(chain.d_manager.drain());
        EXPECT_EQ(0, chain.d_manager.get()->numTimers());
    }
}

TEST(ProxyChain, UnreachableFirstLevelIsReportedWithTheSystemText)
{
    // A port on which nothing listens, so the connect is refused at once with errno 111,
    // ECONNREFUSED on Linux. The chain reports this as -2, whereas a connect that timed out gives
    // -1.
    const int refusing = channel_test::freeLoopbackPort();
    Chain chain(networkOf({{{refusing, "", ""}}}));
    chain.start(Endpoint("127.0.0.1", 9));
    const Outcome outcome = chain.outcome();
    EXPECT_EQ(4, outcome.d_status);
    EXPECT_EQ("[ description = \"Unable to connect to any proximate proxies, last error -2, errno "
              "111: Connection refused\" address = [ hostname = \"127.0.0.1\" port = " +
                  std::to_string(refusing) + " ] ]",
              outcome.d_detail);
}

TEST(ProxyChain, ALaunchTheEventManagerRefusesFailsAtOnce)
{
    // The dispatcher is kept busy while its wake-up channel is broken, so
    // the manager drops whatever `execute` hands it.
    RunningEventManager manager;
    ASSERT_TRUE(manager.ok());
    testing_support::Latch busy;
    testing_support::Latch release;
    // Occupies the dispatcher thread until `release` is set. Both latches are captured by
    // reference and must live until this job has ended.
    ASSERT_EQ(0, manager.get()->execute([&] {
        busy.set();
        release.wait();
    }));
    // Makes sure that the dispatcher is inside the job before the channel is broken. Otherwise the
    // shutdown could hit the wake-up for this very job.
    ASSERT_TRUE(busy.wait());
    // After this, writes to the client's end of the control channel fail, so the manager can no
    // longer be woken for new work.
    ASSERT_EQ(0, ::shutdown(manager.get()->controlChannel().clientEnd(), SHUT_WR));

    Socks5NetConnector connector(networkOf({{{channel_test::freeLoopbackPort(), "", ""}}}),
                                 manager.get(), ConnectorConfiguration());
    // The report has to arrive while the dispatcher is still blocked, since `release` is set only
    // afterwards. It therefore cannot depend on the dispatcher; a connector that relied on it
    // would leave the caller with the 99 of `outcomeOf`.
    const Reported reported = outcomeOf([&](const qvlink::api::ConnectCallback& callback) {
        connector.connect(callback, "127.0.0.1", 9);
    });
    release.set();
    EXPECT_EQ(std::make_tuple(1, 0, 0), reported);
    EXPECT_EQ("[ description = \"Unable to start the connection attempt, event manager result "
              "-3\" ]",
              std::string(connector.errorName(0)));
    EXPECT_TRUE(testing_support::eventually([&] { return manager.drain(); }));
}

TEST(ProxyChain, HandedSocketOptionsAndReversedSourceRange)
{
    const std::unique_ptr<PythonPeer> echo = echoServer();
    ASSERT_GT(echo->port(), 0);
    // A forwarding scripted proxy: it sees an empty user name with a
    // password offered no authentication.
    ScriptedSocks5Proxy proxy(std::string("[[[\"method\"], [\"send\", \"0500\"], [\"connect\"], "
                                          "[\"send\", \"050000017f0000010000\"], [\"forward\"]]]"));
    ASSERT_TRUE(proxy.ok());
    LogCapture log;
    RunningEventManager manager;
    ConnectorConfiguration configuration;
    // The lower bound is above the upper one, so no port can fit. The connector must warn and go
    // on with a port chosen by the system instead of failing the attempt.
    configuration.socks5().minSourcePort() = 20;
    configuration.socks5().maxSourcePort() = 10;
    Socks5NetConnector connector(networkOf({{{proxy.port(), "", "secret"}}}), manager.get(),
                                 configuration);
    const Reported reported = outcomeOf([&](const qvlink::api::ConnectCallback& callback) {
        connector.connect(callback, "127.0.0.1", echo->port());
    });
    const auto [status, code, handle] = reported;
    ASSERT_EQ(0, status);
    EXPECT_EQ(0, code);
    int value = 0;
    // `getsockopt` takes the size of the buffer through this variable and writes back the size
    // used. It is therefore set again below, before the larger `linger` is read.
    socklen_t length = sizeof value;
    ASSERT_EQ(0, ::getsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &value, &length));
    EXPECT_EQ(1, value);
    ASSERT_EQ(0, ::getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, &length));
    EXPECT_EQ(1, value);
    linger lingering{};
    length = sizeof lingering;
    ASSERT_EQ(0, ::getsockopt(handle, SOL_SOCKET, SO_LINGER, &lingering, &length));
    EXPECT_EQ(1, lingering.l_onoff);
    // Lingering switched on with a time of 0 makes a close drop unsent data and reset the
    // connection instead of shutting it down in order.
    EXPECT_EQ(0, lingering.l_linger);
    EXPECT_NE(0, ::fcntl(handle, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(echoes(handle));
    EXPECT_TRUE(manager.drain());
    // Asked before the close, while the number still belongs to this connection. The manager must
    // have let go of the handle, because the callback's receiver now owns it and closes it itself.
    EXPECT_EQ(0, manager.get()->numSocketEvents(handle));
    ::close(handle);
    EXPECT_EQ("050100" "050100017f000001" + [&] {
        // Four hex digits and the terminating null; a port never needs more than four digits.
        char text[5];
        std::snprintf(text, sizeof text, "%04x", echo->port());
        return std::string(text);
    }(), proxy.received(0));

    const std::string prefix = "connecting to 127.0.0.1:" + std::to_string(echo->port()) + ": ";
    const std::vector<std::string> lines =
        log.observer().namedMessagesOf("varlo_socks5netconnector.logger");
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(),
                        "WARN " + prefix +
                            "Unable to bind source address to a port between 20 and 10, will "
                            "use a system-assigned port"));
    // No line may claim that a requested source range was used, since the range was unusable, and
    // the password must not appear in the log.
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("requested source range")) << line;
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    }
}

}  // namespace
}  // namespace socks5netconnector_test
