// The TCP connector: failure names, resolution (with the process resolver
// observed through an interposed `getaddrinfo`), refused and unanswered
// connects, the time-out, the options of the handed-over socket and the
// source-port range.

#include "groups/api/connectors/tcpconnector.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/channeltestutil.h"

// The process resolver as this test binary sees it: every lookup is
// counted, names under ".invalid" fail at once with EAI_NONAME (no name
// server is asked), everything else goes to the system.
namespace {
// Atomic, so that a lookup made on another thread can be counted while a test reads the number.
std::atomic<int> g_resolverCalls{0};
}

// A definition in the executable is found before the one in the C library, so calls from the code
// under test arrive here too. That needs C linkage and the exact signature.
extern "C" int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    g_resolverCalls.fetch_add(1);
    // getaddrinfo allows a null name, but a string_view must not be built from a null pointer.
    const std::string_view text = name ? name : "";
    const std::string_view invalid = ".invalid";
    // The length is checked first, since the subtraction would wrap around for a shorter name and
    // substr would throw. For "no-such-host.invalid", 20 - 8 = 12 is where the ending starts.
    if (text.size() >= invalid.size() && text.substr(text.size() - invalid.size()) == invalid) {
        return EAI_NONAME;
    }
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // RTLD_NEXT looks behind this binary and finds the system's function; calling it by name would
    // come back here without end. The static makes the lookup happen once, even with several
    // threads.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(name, service, hints, result);
}

namespace {

using qvlink::api::TcpConnector;
using channel_test::PythonPeer;
using channel_test::Recorder;
using channel_test::RunningEventManager;
using testing_support::LogCapture;
using testing_support::runInChild;

// What one callback delivered. In these tests status 0 is a connection, 1 a failure and 2 a
// time-out; the code names the failed step and is 0 when there is none. The handle is 0 unless the
// status is 0, and then the receiver has to close it.
struct Outcome {
    int d_status;
    int d_code;
    int d_handle;
};

// A listening loopback socket on a free port.
class Listener {
  public:
    // The kernel completes handshakes for a listening socket on its own, up to the backlog, so
    // connects succeed although nobody calls accept here.
    explicit Listener(int backlog = 16)
    {
        d_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address asks for port 0, which lets the kernel choose; getsockname then tells
        // the port it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (d_fd < 0 || ::bind(d_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(d_fd, backlog) != 0 ||
            ::getsockname(d_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // The port stays 0, which the tests check before they use the listener.
            return;
        }
        d_port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return d_port; }
    int fd() const { return d_fd; }
    void close()
    {
        // Tests may close the listener early and the destructor calls this again. The check and
        // the -1 keep it from closing a number that was given to another descriptor in the
        // meantime.
        if (d_fd >= 0) {
            ::close(d_fd);
            d_fd = -1;
        }
    }

  private:
    int d_fd = -1;
    int d_port = 0;
};

// A socket bound to 127.0.0.1:`port` that does not listen; `ok()` is false
// when the port could not be bound.
class BoundPort {
  public:
    // Such a socket serves two purposes: a connect to its port is refused, and another bind to the
    // port fails with EADDRINUSE. Port 0 lets the kernel choose a free one.
    explicit BoundPort(int port = 0)
    {
        d_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        socklen_t length = sizeof address;
        if (::bind(d_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(d_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            d_port = ntohs(address.sin_port);
        }
    }
    ~BoundPort() { ::close(d_fd); }
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;

    bool ok() const { return d_port != 0; }
    int port() const { return d_port; }

  private:
    int d_fd = -1;
    int d_port = 0;
};

// Fills the accept queue of a listener with backlog 0 until a connect no
// longer completes: from then on the listener drops SYNs. False when the
// queue never filled.
bool fillAcceptQueue(const Listener& listener, std::vector<int>* clients)
{
    // Even with backlog 0 the kernel queues some connections, so the number that fits is found by
    // trying, with 16 as the limit.
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Recorded before the outcome is known, so the unanswered socket is in the list too. The
        // caller has to keep the sockets open while the listener should stay full, and to close
        // them afterwards, also when the result is false.
        clients->push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            continue;
        }
        // A non-blocking connect that is under way makes the socket writable once it is answered.
        // If that does not happen within the wait, the queue is taken to be full.
        if (errno != EINPROGRESS || !channel_test::waitFor(fd, POLLOUT, 500)) {
            return true;
        }
    }
    return false;
}

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Gives 0 if getsockname failed, as the address was zeroed.
    return ntohs(address.sin_port);
}

// Outcomes are recorded through callbacks and taken in order with next(). A test that closes a
// connected handle itself has to replace d_outcomes, because TearDown closes the handles of the
// successful ones.
class TcpConnectorTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(d_manager.ok()); }

    void TearDown() override
    {
        // Draining comes first, so that a callback still on its way is recorded before the list is
        // read; its handle would stay open otherwise.
        EXPECT_TRUE(d_manager.drain());
        for (const Outcome& outcome : d_outcomes->values()) {
            // Failed outcomes carry handle 0, and closing that would close standard input.
            if (outcome.d_status == 0) {
                ::close(outcome.d_handle);
            }
        }
    }

    qvlink::api::ConnectCallback record()
    {
        // The callback holds the recorder and not the fixture, so it stays valid if it runs after
        // the fixture is gone or after d_outcomes was replaced.
        std::shared_ptr<Recorder<Outcome>> outcomes = d_outcomes;
        return [outcomes](int status, int code, qvlink::foundation::SocketHandle handle) {
            outcomes->add(Outcome{status, code, handle});
        };
    }

    // The next outcome, waiting for it.
    Outcome next()
    {
        // The position moves on even when the wait fails, so a later call does not wait for the
        // same outcome again.
        const std::size_t index = d_taken++;
        if (!d_outcomes->waitForCount(index + 1)) {
            ADD_FAILURE() << "no outcome";
            // Values that no test expects: the comparisons that follow fail, and nothing reads
            // past the end of the list.
            return Outcome{-1, -1, -1};
        }
        return d_outcomes->values()[index];
    }

    RunningEventManager d_manager;
    std::shared_ptr<Recorder<Outcome>> d_outcomes = std::make_shared<Recorder<Outcome>>();
    std::size_t d_taken = 0;
};

TEST_F(TcpConnectorTest, ErrorNames)
{
    TcpConnector connector(0, 0, 0, d_manager.get());
    // Both ends of the list are probed: 0 and 10 lie just outside and give the placeholder, as
    // does a negative code. The connect tests below meet the codes 7, 8 and 9.
    const struct {
        int d_code;
        const char* d_name;
    } k_NAMES[] = {
        {1, "SOCKET"},         {2, "SET_NONBLOCKING"},      {3, "SET_REUSEADDR"},
        {4, "SET_LINGER"},     {5, "SET_KEEPALIVE"},        {6, "BIND_PORT"},
        {7, "connect failed"}, {8, "connect event failed"}, {9, "RESOLVE_HOSTNAME"},
        {0, "(* NA *)"},       {10, "(* NA *)"},            {-1, "(* NA *)"},
    };
    for (const auto& n : k_NAMES) {
        EXPECT_STREQ(n.d_name, connector.errorName(n.d_code)) << n.d_code;
    }
}

TEST_F(TcpConnectorTest, ARangeEndingBelowItsStartIsNoRange)
{
    // A range that ends below its start is stored as 0-0, the same as no range: 40002-40000
    // becomes 0-0. Equal ends are kept as a range of one port.
    const struct {
        int d_first;
        int d_last;
        int d_storedFirst;
        int d_storedLast;
    } k_CASES[] = {
        {40002, 40000, 0, 0},
        {40000, 40002, 40000, 40002},
        {40000, 40000, 40000, 40000},
        {0, 0, 0, 0},
    };
    for (const auto& c : k_CASES) {
        TcpConnector connector(c.d_first, c.d_last, 3, d_manager.get());
        EXPECT_EQ(c.d_storedFirst, connector.firstPort()) << c.d_first << "-" << c.d_last;
        EXPECT_EQ(c.d_storedLast, connector.lastPort()) << c.d_first << "-" << c.d_last;
        EXPECT_EQ(3, connector.timeoutSeconds());
    }
}

TEST_F(TcpConnectorTest, DottedAddressesAreNotResolvedAndNamesAre)
{
    Listener listener;
    ASSERT_NE(0, listener.port());
    TcpConnector connector(0, 0, 0, d_manager.get());

    // The counter is shared by the whole process and other tests add to it, so only the difference
    // counts.
    const int before = g_resolverCalls.load();
    connector.connect(record(), "127.0.0.1", listener.port());
    const Outcome dotted = next();
    EXPECT_EQ(0, dotted.d_status);
    EXPECT_EQ(0, dotted.d_code);
    // Read after the outcome arrived, so a lookup made on the way would have been counted.
    EXPECT_EQ(before, g_resolverCalls.load());

    connector.connect(record(), "localhost", listener.port());
    const Outcome named = next();
    EXPECT_EQ(0, named.d_status);
    // Exactly one lookup for a name; the overload with a ready address below must leave the count
    // as it is.
    EXPECT_EQ(before + 1, g_resolverCalls.load());

    connector.connect(record(), qvlink::foundation::IPv4Address("127.0.0.1", listener.port()));
    EXPECT_EQ(0, next().d_status);
    EXPECT_EQ(before + 1, g_resolverCalls.load());
}

TEST_F(TcpConnectorTest, RefusedPortsFail)
{
    // Bound but not listening: the connect is refused.
    BoundPort closed;
    ASSERT_TRUE(closed.ok());
    // The time-out of 5 makes a timer necessary, which the last check of this test wants gone
    // after the refusal.
    TcpConnector connector(0, 0, 5, d_manager.get());
    connector.connect(record(), "127.0.0.1", closed.port());
    connector.connect(record(), qvlink::foundation::IPv4Address("127.0.0.1", closed.port()));
    for (int i = 0; i < 2; ++i) {
        const Outcome outcome = next();
        EXPECT_EQ(1, outcome.d_status);
        // Linux may refuse a loopback connect at once (7) or through the
        // connect event (8).
        EXPECT_TRUE(outcome.d_code == 8 || outcome.d_code == 7) << outcome.d_code;
        EXPECT_EQ(0, outcome.d_handle);
    }
    // After draining, nothing is left that could report, so a count of 2 means one outcome per
    // attempt.
    ASSERT_TRUE(d_manager.drain());
    EXPECT_EQ(2u, d_outcomes->size());
    EXPECT_EQ(0, d_manager.get()->numTimers());
}

TEST_F(TcpConnectorTest, AnAttemptTheEventManagerRefusesFailsAtOnce)
{
    // The dispatcher is kept busy while its wake-up channel is broken, so
    // the manager drops whatever `execute` hands it.
    Listener listener;
    ASSERT_NE(0, listener.port());
    testing_support::Latch busy;
    testing_support::Latch release;
    // Occupies the dispatcher until `release` is set, so it can neither repair its channel nor
    // work on the attempts in the meantime.
    ASSERT_EQ(0, d_manager.get()->execute([&] {
        busy.set();
        release.wait();
    }));
    // The channel may be broken only after the blocking task runs; before that, the task itself
    // would depend on the channel.
    ASSERT_TRUE(busy.wait());
    ASSERT_EQ(0, ::shutdown(d_manager.get()->controlChannel().clientEnd(), SHUT_WR));

    TcpConnector connector(0, 0, 5, d_manager.get());
    connector.connect(record(), "127.0.0.1", listener.port());
    connector.connect(record(), qvlink::foundation::IPv4Address("127.0.0.1", listener.port()));
    // Each attempt ends once, with the event failure, before the
    // dispatcher is free again.
    const bool both = d_outcomes->waitForCount(2);
    // Comes before the assertion, which would leave the test with the dispatcher still blocked and
    // TearDown waiting for it.
    release.set();
    ASSERT_TRUE(both) << "an attempt that was dropped never reported";
    for (int i = 0; i < 2; ++i) {
        const Outcome outcome = next();
        EXPECT_EQ(1, outcome.d_status);
        EXPECT_EQ(8, outcome.d_code);
        EXPECT_EQ(0, outcome.d_handle);
    }

    // The dispatcher mends its channel; the next attempt connects.
    ASSERT_TRUE(testing_support::eventually([&] { return d_manager.drain(); }));
    connector.connect(record(), "127.0.0.1", listener.port());
    EXPECT_EQ(0, next().d_status);
    ASSERT_TRUE(d_manager.drain());
    // Two failures and one connection: the dropped attempts must not report again once the
    // dispatcher runs.
    EXPECT_EQ(3u, d_outcomes->size());
}

TEST_F(TcpConnectorTest, TheConnectedSocketResetsTheConnectionWhenClosed)
{
    // The peer tells the two ways of closing apart: an ordinary close makes recv return no data
    // and prints "end", a reset raises an exception and prints "reset". Its time-out keeps it from
    // waiting forever.
    const std::string script = std::string(channel_test::k_PYTHON_LISTENER) +
                               "conn, _ = listener.accept()\n"
                               "conn.settimeout(20)\n"
                               "print('accepted', flush=True)\n"
                               "try:\n"
                               "    data = conn.recv(10)\n"
                               "    print('end' if not data else 'data', flush=True)\n"
                               "except ConnectionResetError:\n"
                               "    print('reset', flush=True)\n";
    PythonPeer peer(script);
    ASSERT_NE(0, peer.port());
    TcpConnector connector(0, 0, 5, d_manager.get());
    connector.connect(record(), "127.0.0.1", peer.port());
    const Outcome outcome = next();
    ASSERT_EQ(0, outcome.d_status);
    EXPECT_EQ(0, outcome.d_code);
    const int handle = outcome.d_handle;
    // Waits until the peer has accepted, so the reset later meets its recv and not a connection
    // still in the queue.
    ASSERT_EQ("accepted", peer.readLine());

    EXPECT_NE(0, ::fcntl(handle, F_GETFL) & O_NONBLOCK);
    linger value{};
    socklen_t length = sizeof value;
    ASSERT_EQ(0, ::getsockopt(handle, SOL_SOCKET, SO_LINGER, &value, &length));
    // Lingering switched on with 0 seconds makes close drop the connection with a reset instead of
    // the usual orderly end, which is what the peer reports below.
    EXPECT_NE(0, value.l_onoff);
    EXPECT_EQ(0, value.l_linger);
    int flag = 0;
    // getsockopt also writes the length, so it is set again before the next call.
    length = sizeof flag;
    ASSERT_EQ(0, ::getsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &flag, &length));
    EXPECT_NE(0, flag);
    length = sizeof flag;
    ASSERT_EQ(0, ::getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &flag, &length));
    EXPECT_NE(0, flag);
    sockaddr_in remote{};
    length = sizeof remote;
    ASSERT_EQ(0, ::getpeername(handle, reinterpret_cast<sockaddr*>(&remote), &length));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), remote.sin_addr.s_addr);
    EXPECT_EQ(peer.port(), ntohs(remote.sin_port));
    ASSERT_TRUE(d_manager.drain());
    // The manager holds nothing of the finished connect.
    EXPECT_EQ(0, d_manager.get()->numTimers());
    EXPECT_EQ(0, d_manager.get()->numSocketEvents(handle));

    ::close(handle);
    // TearDown would close the same number a second time, and by then it may belong to another
    // descriptor. The position of next() is not reset, so next() must not be called after this.
    d_outcomes = std::make_shared<Recorder<Outcome>>();  // closed here already
    EXPECT_EQ("reset", peer.readLine());
    EXPECT_EQ(0, peer.finish());
}

TEST_F(TcpConnectorTest, AConnectThatIsNotAnsweredTimesOutOnce)
{
    Listener listener(0);
    ASSERT_NE(0, listener.port());
    std::vector<int> clients;
    const bool full = fillAcceptQueue(listener, &clients);
    // GTEST_SKIP leaves the function, so the sockets have to be closed before it.
    if (!full) {
        for (int fd : clients) {
            ::close(fd);
        }
        GTEST_SKIP() << "the accept queue did not fill";
    }
    TcpConnector connector(0, 0, 1, d_manager.get());
    connector.connect(record(), "127.0.0.1", listener.port());
    const Outcome outcome = next();
    // A time-out has its own status and names no failed step, hence code 0. The unfinished socket
    // is not handed over.
    EXPECT_EQ(2, outcome.d_status);
    EXPECT_EQ(0, outcome.d_code);
    EXPECT_EQ(0, outcome.d_handle);
    ASSERT_TRUE(d_manager.drain());
    EXPECT_EQ(0, d_manager.get()->numTimers());
    // The attempt has to remove its socket event as well as its timer, or the end of the listener
    // below could trigger a second report.
    EXPECT_EQ(0, d_manager.get()->numEvents());

    // Freeing the listener does not bring a second report.
    listener.close();
    for (int fd : clients) {
        ::close(fd);
    }
    ASSERT_TRUE(d_manager.drain());
    EXPECT_EQ(1u, d_outcomes->size());
}

TEST_F(TcpConnectorTest, WithoutATimeOutNoTimerIsRegisteredAndAFailedConnectIsReported)
{
    Listener listener(0);
    ASSERT_NE(0, listener.port());
    std::vector<int> clients;
    if (!fillAcceptQueue(listener, &clients)) {
        for (int fd : clients) {
            ::close(fd);
        }
        GTEST_SKIP() << "the accept queue did not fill";
    }
    TcpConnector connector(0, 0, 0, d_manager.get());
    connector.connect(record(), "127.0.0.1", listener.port());
    // Gives the dispatcher time to start the attempt; without it the two checks would hold simply
    // because nothing had happened yet.
    ASSERT_TRUE(d_manager.drain());
    EXPECT_EQ(0, d_manager.get()->numTimers());
    EXPECT_EQ(0u, d_outcomes->size());

    // Once the listener is gone the retried SYN is refused: the connect
    // event comes for a connection that failed.
    listener.close();
    // Takes as long as the kernel waits before it sends the SYN again, about a second for the
    // first retry on Linux.
    const Outcome outcome = next();
    EXPECT_EQ(1, outcome.d_status);
    EXPECT_EQ(8, outcome.d_code);
    EXPECT_EQ(0, outcome.d_handle);
    for (int fd : clients) {
        ::close(fd);
    }
}

TEST_F(TcpConnectorTest, PendingConnectsOutliveTheConnector)
{
    Listener listener;
    ASSERT_NE(0, listener.port());
    {
        // The connector is destroyed while its attempts may still be running, so they must not
        // depend on it for their state.
        TcpConnector connector(0, 0, 5, d_manager.get());
        connector.connect(record(), "127.0.0.1", listener.port());
        connector.connect(record(), qvlink::foundation::IPv4Address("127.0.0.1", listener.port()));
    }
    EXPECT_EQ(0, next().d_status);
    EXPECT_EQ(0, next().d_status);
}

TEST(TcpConnectorLogDeathTest, UnresolvableNamesFailWithTheResolverError)
{
    runInChild([] {
        LogCapture log;
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());
        auto outcomes = std::make_shared<Recorder<Outcome>>();
        TcpConnector connector(0, 0, 0, manager.get());
        connector.connect(
            [outcomes](int status, int code, qvlink::foundation::SocketHandle handle) {
                outcomes->add(Outcome{status, code, handle});
            },
            "no-such-host.invalid", 8194);
        // A failed lookup has to reach the callback like other failures, with code 9, which
        // ErrorNames shows as RESOLVE_HOSTNAME. The record contains the resolver's own error, here
        // the EAI_NONAME from the interposed getaddrinfo.
        ASSERT_TRUE(outcomes->waitForCount(1));
        const Outcome outcome = outcomes->values()[0];
        EXPECT_EQ(1, outcome.d_status);
        EXPECT_EQ(9, outcome.d_code);
        EXPECT_EQ(0, outcome.d_handle);
        EXPECT_TRUE(
            log.observer().contains("TcpConnector|96|Unable to resolve no-such-host.invalid, "
                                    "errorCode = " +
                                    std::to_string(EAI_NONAME)));
    });
}

TEST(TcpConnectorLogDeathTest, SourcePortRange)
{
    runInChild([] {
        LogCapture log;
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());
        Listener listener;
        ASSERT_NE(0, listener.port());
        const std::string target = "127.0.0.1:" + std::to_string(listener.port());
        auto outcomes = std::make_shared<Recorder<Outcome>>();
        const qvlink::api::ConnectCallback record = [outcomes](int status, int code,
                                                       qvlink::foundation::SocketHandle handle) {
            outcomes->add(Outcome{status, code, handle});
        };
        std::vector<int> handles;
        // Runs one attempt at a time: the count before the connect is the index of its outcome.
        // Returns the source port, or -1 after a failure.
        const auto connectOnce = [&](TcpConnector* connector) {
            const std::size_t index = outcomes->size();
            connector->connect(record, "127.0.0.1", listener.port());
            EXPECT_TRUE(outcomes->waitForCount(index + 1));
            const Outcome outcome = outcomes->values()[index];
            EXPECT_EQ(0, outcome.d_status);
            // The sockets stay open until the end, so their source ports remain taken while
            // further connects choose theirs.
            handles.push_back(outcome.d_handle);
            return outcome.d_status == 0 ? localPort(outcome.d_handle) : -1;
        };

        // Every port of 40000-40002 taken: three attempts each time, the
        // warning, and an unbound connect; the next connect starts at 40000
        // again.
        {
            // Whether these binds succeed does not matter: a port that another socket already
            // holds is taken as well.
            BoundPort taken0(40000);
            BoundPort taken1(40001);
            BoundPort taken2(40002);
            TcpConnector connector(40000, 40002, 0, manager.get());
            for (int round = 0; round < 2; ++round) {
                const int port = connectOnce(&connector);
                // The kernel chooses the port of an unbound connect and cannot choose one of the
                // three, as they are in use.
                EXPECT_TRUE(port < 40000 || port > 40002) << port;
            }
            std::vector<std::string> attempts;
            for (const std::string& text : log.observer().find(
                     "TcpConnector", channel_test::k_TRACE, "Failed to Bind Source Port: ")) {
                // The fixed text is 28 characters long, so the port starts at 28 and ends at the
                // next space. The cut leaves "Failed to Bind Source Port: 40000" without the error
                // code and target checked below.
                attempts.push_back(text.substr(0, text.find(' ', 28)));
                EXPECT_NE(std::string::npos, text.find(" errCode = " + std::to_string(EADDRINUSE) +
                                                       " for " + target))
                    << text;
            }
            const std::vector<std::string> expected = {
                "Failed to Bind Source Port: 40000", "Failed to Bind Source Port: 40001",
                "Failed to Bind Source Port: 40002", "Failed to Bind Source Port: 40000",
                "Failed to Bind Source Port: 40001", "Failed to Bind Source Port: 40002"};
            EXPECT_EQ(expected, attempts);
            // One warning per connect and not per port: two rounds give 2, against 6 failed binds.
            EXPECT_EQ(2u, log.observer()
                              .find("TcpConnector", channel_test::k_WARN,
                                    "Failed to bind source port in range: 40000-40002, "
                                    "connecting without bind!")
                              .size());
        }

        // A free range: successive connects bind its ports in turn.
        int base = 0;
        // Tries groups of three neighbouring ports, 41000-41002, then 41003-41005 and so on, until
        // one group is free; a base other than 0 ends the loop. The sockets are closed at the end
        // of each round, which frees the ports for the connector.
        for (int candidate = 41000; candidate < 49000 && base == 0; candidate += 3) {
            BoundPort a(candidate);
            BoundPort b(candidate + 1);
            BoundPort c(candidate + 2);
            if (a.ok() && b.ok() && c.ok()) {
                base = candidate;
            }
        }
        ASSERT_NE(0, base);
        TcpConnector connector(base, base + 2, 0, manager.get());
        EXPECT_EQ(base, connectOnce(&connector));
        // The second connect goes on with the next port and does not start again at the first,
        // which the open first connection still holds.
        EXPECT_EQ(base + 1, connectOnce(&connector));
        EXPECT_EQ(1u, log.observer()
                          .find("TcpConnector", channel_test::k_TRACE,
                                "Bound Source Port as " + std::to_string(base) + " for " + target)
                          .size());
        EXPECT_EQ(1u,
                  log.observer()
                      .find("TcpConnector", channel_test::k_TRACE,
                            "Bound Source Port as " + std::to_string(base + 1) + " for " + target)
                      .size());
        for (int handle : handles) {
            ::close(handle);
        }
        // Nothing may still be running when the manager and the recorder go out of scope.
        ASSERT_TRUE(manager.drain());
    });
}

}  // namespace
