// The SOCKS5 negotiator against the scripted proxy (testing/socks5proxy.py),
// which records every byte it receives: the requests on the wire, the
// outcome of each reply, replies split into single bytes, the time-out, the
// abort and the refusal of over-long fields.

#include "groups/api/connectors/socks5negotiator.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/socket/inetstreamsocket.h"
#include "testing/hexbytes.h"
#include "testing/loopback.h"
#include "tests/groups/api/connectors/channeltestutil.h"
#include "tests/groups/api/connectors/socks5testutil.h"

namespace socks5negotiator_test {
namespace {

using qvlink::api::DetailedStatus;
using qvlink::api::Negotiator;
using channel_test::Recorder;
using channel_test::RunningEventManager;
using qvlink::foundation::Endpoint;
using qvlink::foundation::ProxyCredentials;
using qvlink::foundation::TimeInterval;
using channel_test::ScriptedSocks5Proxy;

// What the completion callback delivered. The text is copied into a `std::string` of its own
// because the callback gets the `DetailedStatus` by reference, while the test thread reads the
// outcome later.
struct Outcome {
    int d_status;
    std::string d_text;
};

// A non-blocking socket connected to 127.0.0.1:`port`; -1 on failure.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = testing_support::loopback(static_cast<std::uint16_t>(port));
    // The connect runs while the socket is still blocking, so a return value of 0 means the
    // connection stands. `O_NONBLOCK` is set only afterwards; set earlier, the connect could
    // return with EINPROGRESS and be taken for a failure.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// A SOCKS5 length-prefixed field in hexadecimal: one length byte, then the text. "alice" gives 05
// followed by 616c696365. The length has to fit one byte, so `text` may hold at most 255 bytes.
std::string hexText(const std::string& text)
{
    return testing_support::hexFromBytes(std::string(1, static_cast<char>(text.size())) + text);
}

// The port as two bytes, high byte first, which is network order: 8082 is 0x1f92 and gives "1f92".
std::string portHex(int port)
{
    return testing_support::hexFromBytes(std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)});
}

// One negotiation against the proxy running `script`, launched on the
// dispatcher thread as the proxy chain does.
class Session {
  public:
    // Connects only when the proxy came up. Otherwise `d_fd` keeps its -1 and `ok()` turns false,
    // so a test must assert `ok()` before it calls `launch`.
    explicit Session(const std::string& script) : d_proxy(script)
    {
        if (d_proxy.ok()) {
            d_fd = connectTo(d_proxy.port());
        }
    }
    ~Session()
    {
        // The drain comes before the close: the descriptor number stays taken until the manager is
        // drained and cannot be reused by another socket while the manager may still refer to it.
        d_manager.drain();
        closeSocket();
    }

    bool ok() const { return d_manager.ok() && d_fd >= 0; }

    // Builds the negotiation on the calling thread, then launches it on the dispatcher thread. The
    // return value is that of `launchNegotiation`; the result of the exchange itself arrives later
    // through the callback and is read with `outcome()`. The default `TimeInterval()` stands for
    // no time-out.
    int launch(const Endpoint& destination, const ProxyCredentials& credentials,
               const TimeInterval& timeout = TimeInterval())
    {
        d_socket = std::make_unique<qvlink::foundation::InetStreamSocket>(d_fd);
        // The callbacks hold shared pointers to the recorders instead of `this`, so a call that
        // comes late still finds a living recorder.
        auto outcomes = d_outcomes;
        auto logs = d_logs;
        d_negotiation = d_negotiator.createNegotiation(
            d_socket.get(), destination, credentials,
            [outcomes](int status, const DetailedStatus& detail) {
                outcomes->add(Outcome{status, std::string(detail.description())});
            },
            timeout);
        // Starts at 1, a value no test expects, so a lambda that did not run cannot pass for a
        // successful launch. The lambda writes `rc` through a reference, so `run` must not return
        // before the lambda has finished.
        int rc = 1;
        d_manager.run([&] {
            rc = d_negotiator.launchNegotiation(
                d_negotiation, [logs](int severity, const std::string& text) {
                    logs->add(std::to_string(severity) + " " + text);
                });
        });
        return rc;
    }

    // The single outcome, after waiting for it.
    Outcome outcome()
    {
        // When the wait gives up, a status of 99 makes the caller's comparison fail with a
        // readable text; without this branch `values()[0]` would index an empty vector.
        if (!d_outcomes->waitForCount(1)) {
            return Outcome{99, "no outcome"};
        }
        return d_outcomes->values()[0];
    }

    // Closes the client's end so that the proxy reports, and returns what
    // the proxy read.
    std::string received()
    {
        d_manager.drain();
        closeSocket();
        return d_proxy.received(0);
    }

    // May be called repeatedly. `received()` closes the descriptor and the destructor comes here
    // again; the reset to -1 keeps the second call from closing a number that another socket may
    // have been given meanwhile.
    void closeSocket()
    {
        if (d_fd >= 0) {
            ::close(d_fd);
            d_fd = -1;
        }
    }

    // The order of the members matters: the negotiator is built from the manager's pointer, so the
    // manager is declared first and, as members are destroyed in reverse, outlives the negotiator,
    // the socket and the negotiation.
    RunningEventManager d_manager;
    ScriptedSocks5Proxy d_proxy;
    Negotiator d_negotiator{d_manager.get()};
    int d_fd = -1;
    std::unique_ptr<qvlink::foundation::InetStreamSocket> d_socket;
    std::shared_ptr<qvlink::api::Negotiator_Negotiation> d_negotiation;
    std::shared_ptr<Recorder<Outcome>> d_outcomes = std::make_shared<Recorder<Outcome>>();
    std::shared_ptr<Recorder<std::string>> d_logs = std::make_shared<Recorder<std::string>>();
};

// A granted CONNECT reply with an IPv4 bound address.
const char* const k_GRANTED = "05000001" "7f000001" "1f90";

// Runs whole successful negotiations and compares everything the proxy read, so a surplus byte
// fails the test just as a wrong one does.
TEST(Socks5Negotiator, RequestsOnTheWire)
{
    struct Case {
        // The source line of the row. `SCOPED_TRACE` prints it with a failure, which tells the
        // rows of the table apart.
        int d_line;
        std::string d_host;
        ProxyCredentials d_credentials;
        std::string d_script;
        std::string d_expected;  // what the proxy read, in hexadecimal
    };
    // 8082 in decimal, as the log lines below print it. The two bytes, 1f and 92, differ, so a
    // port sent in the wrong byte order would show.
    const int port = 0x1f92;
    const std::vector<Case> cases = {
        // No user name: one method; an IPv4 destination as type X'01'.
        {__LINE__, "10.1.2.3", ProxyCredentials(),
         std::string("[[[\"method\"], [\"send\", \"0500\"], [\"connect\"], [\"send\", \"") +
             k_GRANTED + "\"], [\"hold\"]]]",
         "050100" "050100010a010203" + portHex(port)},
        // A user name: both methods, the RFC 1929 request, then a name as
        // type X'03'.
        {__LINE__, "example.test", ProxyCredentials("alice", "s3cret"),
         std::string("[[[\"method\"], [\"send\", \"0502\"], [\"auth\"], [\"send\", \"0100\"], "
                     "[\"connect\"], [\"send\", \"") +
             k_GRANTED + "\"], [\"hold\"]]]",
         "05020002" "01" + hexText("alice") + hexText("s3cret") + "05010003" +
             hexText("example.test") + portHex(port)},
        // The proxy chooses no authentication: straight to the CONNECT.
        {__LINE__, "10.1.2.3", ProxyCredentials("alice", "s3cret"),
         std::string("[[[\"method\"], [\"send\", \"0500\"], [\"connect\"], [\"send\", \"") +
             k_GRANTED + "\"], [\"hold\"]]]",
         "05020002" "050100010a010203" + portHex(port)},
        // An empty user name with a password: no authentication offered.
        {__LINE__, "10.1.2.3", ProxyCredentials("", "s3cret"),
         std::string("[[[\"method\"], [\"send\", \"0500\"], [\"connect\"], [\"send\", \"") +
             k_GRANTED + "\"], [\"hold\"]]]",
         "050100" "050100010a010203" + portHex(port)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_line);
        Session session(c.d_script);
        ASSERT_TRUE(session.ok());
        ASSERT_EQ(0, session.launch(Endpoint(c.d_host, port), c.d_credentials));
        const Outcome outcome = session.outcome();
        EXPECT_EQ(0, outcome.d_status);
        EXPECT_EQ("connect response: status: request granted", outcome.d_text);
        // No time-out, no timer; after success nothing stays registered.
        EXPECT_EQ(0, session.d_manager.get()->numTimers());
        // Has to be asked before `received()`, which closes the socket and sets `d_fd` to -1.
        EXPECT_EQ(0, session.d_manager.get()->numSocketEvents(session.d_fd));
        EXPECT_EQ(c.d_expected, session.received());
        const std::string request = c.d_host == "10.1.2.3"
                                        ? "5 request connection to IPv4 10.1.2.3:8082"
                                        : "5 request connection to domainname example.test:8082";
        // Comparing the whole vector also shows that a successful negotiation logs this one line
        // and nothing else. The leading 5 is the severity that `launch` puts in front of the text.
        EXPECT_EQ(std::vector<std::string>{request}, session.d_logs->values());
    }
}

// Drives the negotiator into each kind of reply and checks status and text. Refusals, protocol
// errors and early closes all end with -2; the text alone tells them apart, so the tests pin it
// exactly.
TEST(Socks5Negotiator, OutcomeOfEachReply)
{
    struct Case {
        int d_line;
        // True: the session offers alice/s3cret and so both methods. False: it offers no
        // authentication, which makes a proxy answer of 05 02 a protocol error.
        bool d_credentials;
        std::string d_steps;  // the proxy's steps after the method request
        int d_status;
        std::string d_text;
    };
    const std::string granted = std::string("[\"connect\"], [\"send\", \"") + k_GRANTED + "\"]";
    // The rows with version 4 and with address type 7 send just the four header bytes and then
    // hold, so the failure must come from the header without waiting for an address. In the row
    // ending in 7f00 the reply needs 6 more bytes after the header, 4 of address and 2 of port,
    // but only 2 arrive before the close: "expected 6, got -1". Version, status and type are
    // appended to the texts as raw bytes, hence '\x04' and not "4". The IPv6 reply is 4 + 16 + 2 =
    // 22 bytes.
    const std::vector<Case> cases = {
        {__LINE__, false, "[\"send\", \"0502\"]", -2,
         "Got authentication request when we did not offer authentication as an option, closing"},
        {__LINE__, false, "[\"send\", \"05ff\"]", -2,
         "proxy server rejected all authentication methods"},
        {__LINE__, false, "[\"send\", \"0507\"]", -2, "unknown response 7 from proxy server"},
        {__LINE__, false, "[\"send\", \"05\"], [\"close\"]", -2,
         "error reading method response, rc -1"},
        {__LINE__, true, "[\"send\", \"0502\"], [\"auth\"], [\"send\", \"0101\"]", -2,
         "authentication rejected"},
        {__LINE__, true, "[\"send\", \"0502\"], [\"auth\"], [\"close\"]", -2,
         "error reading authentication response"},
        {__LINE__, false, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"04000001\"]", -2,
         std::string("connect response: invalid SOCK version, expected 5, got ") + '\x04'},
        {__LINE__, false,
         "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"0505000100000000" "0000\"]", -2,
         "connect response: status: connection refused"},
        {__LINE__, false,
         "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"0509000100000000" "0000\"]", -2,
         std::string("connect response: status: unknown = ") + '\x09'},
        {__LINE__, false, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05000007\"]", -2,
         std::string("connect response: received invalid address type: ") + '\x07'},
        {__LINE__, false, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"050000\"], [\"close\"]",
         -2, "connect response: error reading: -1"},
        {__LINE__, false, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05000003\"], [\"close\"]",
         -2, "connect response: error reading domainname length: -1"},
        {__LINE__, false,
         "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"050000017f00\"], [\"close\"]", -2,
         "connect response: error reading bound address, expected 6, got -1"},
        // Every reply one byte at a time, in separate segments.
        {__LINE__, true,
         std::string("[\"send\", \"0502\", 1, 0.02], [\"auth\"], [\"send\", \"0100\", 1, 0.02], "
                     "[\"connect\"], [\"send\", \"") +
             k_GRANTED + "\", 1, 0.02]",
         0, "connect response: status: request granted"},
        // An IPv6 bound address and a bound name.
        {__LINE__, false,
         "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05000004" + std::string(32, '0') +
             "0050\", 7, 0.02]",
         0, "connect response: status: request granted"},
        {__LINE__, false,
         "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"0500000304" + testing_support::hexFromBytes("name") + "0050\"]",
         0, "connect response: status: request granted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_line);
        // Each row supplies only the middle of the script. The final hold keeps the connection
        // open unless the row closes it, so the outcome is due to the bytes sent and not to an end
        // of stream.
        Session session("[[[\"method\"], " + c.d_steps + ", [\"hold\"]]]");
        ASSERT_TRUE(session.ok());
        ASSERT_EQ(0, session.launch(Endpoint("10.1.2.3", 80),
                                    c.d_credentials ? ProxyCredentials("alice", "s3cret")
                                                    : ProxyCredentials()));
        const Outcome outcome = session.outcome();
        EXPECT_EQ(c.d_status, outcome.d_status);
        EXPECT_EQ(c.d_text, outcome.d_text);
        EXPECT_EQ(0, session.d_manager.get()->numSocketEvents(session.d_fd));
        // A negotiation that reported an error and then went on to report again would leave two
        // entries here.
        EXPECT_EQ(1u, session.d_outcomes->size());
    }
}

// The reply and the first tunnel bytes go out in one send, so they can be waiting in the receive
// buffer together. A negotiator that read whatever is there would swallow the start of the
// tunnel's data.
TEST(Socks5Negotiator, ReadsNoByteBeyondTheReply)
{
    // A bound name of length 0 is followed by exactly 2 port bytes; what
    // follows belongs to the tunnel.
    Session session("[[[\"method\"], [\"send\", \"0500\"], [\"connect\"], "
                    "[\"send\", \"05000003000050" + testing_support::hexFromBytes("tunnel") + "\"], [\"hold\"]]]");
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(0, session.launch(Endpoint("10.1.2.3", 80), ProxyCredentials()));
    // Waiting for the outcome first matters: until then the negotiator is still reading from the
    // same descriptor, and the read below would compete with it.
    EXPECT_EQ(0, session.outcome().d_status);
    EXPECT_EQ("tunnel", channel_test::readBytes(session.d_fd, 6));
}

TEST(Socks5Negotiator, TimeOutEndsOnceAndLaterRepliesAreIgnored)
{
    // The proxy answers the greeting after 0.8 s, while the time-out given below is 200,000,000
    // ns, or 0.2 s, so the time-out wins by a wide margin.
    Session session("[[[\"method\"], [\"sleep\", 0.8], [\"send\", \"0500\"], [\"connect\"], "
                    "[\"send\", \"" + std::string(k_GRANTED) + "\"], [\"hold\"]]]");
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(0, session.launch(Endpoint("10.1.2.3", 80), ProxyCredentials(),
                                TimeInterval(0, 200000000)));
    const Outcome outcome = session.outcome();
    EXPECT_EQ(-2, outcome.d_status);
    EXPECT_EQ("timeout", outcome.d_text);
    // The late method reply arrives; nothing reads it and no CONNECT goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The pause of 1 s after the time-out ends about 1.2 s after the launch, well past the late
    // reply at 0.8 s. A second report caused by that reply would have been counted by now.
    EXPECT_EQ(1u, session.d_outcomes->size());
    EXPECT_EQ(0, session.d_manager.get()->numTimers());
    EXPECT_EQ("050100", session.received());
}

TEST(Socks5Negotiator, AbortedNegotiationNeverCalls)
{
    Session session("[[[\"method\"], [\"sleep\", 0.3], [\"send\", \"0500\"], [\"hold\"]]]");
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(0, session.launch(Endpoint("10.1.2.3", 80), ProxyCredentials(),
                                TimeInterval(0, 500000000)));
    // The abort runs on the dispatcher thread, like the launch, so it cannot overlap a socket or
    // timer callback of the same negotiation there.
    session.d_manager.run([&] { session.d_negotiator.abortNegotiation(session.d_negotiation); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(0u, session.d_outcomes->size());
    EXPECT_EQ(0, session.d_manager.get()->numTimers());
    EXPECT_EQ(0, session.d_manager.get()->numSocketEvents(session.d_fd));
    EXPECT_EQ("050100", session.received());
}

TEST(Socks5Negotiator, OverLongFieldsAreRefusedBeforeAnythingIsSent)
{
    // The protocol gives each of these fields a single length byte. 255 is the largest value it
    // holds; 256 would wrap to 00 and announce an empty field.
    const std::string tooLong(256, 'x');
    const std::string longest(255, 'x');
    struct Case {
        int d_line;
        std::string d_host;
        ProxyCredentials d_credentials;
        std::string d_log;
    };
    const std::vector<Case> cases = {
        {__LINE__, "10.1.2.3", ProxyCredentials(tooLong, "pw"), "user name longer than 255 bytes"},
        {__LINE__, "10.1.2.3", ProxyCredentials("alice", tooLong),
         "password longer than 255 bytes"},
        {__LINE__, tooLong, ProxyCredentials(), "destination name longer than 255 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_line);
        Session session("[[[\"hold\"]]]");
        ASSERT_TRUE(session.ok());
        // A refused launch reports through its return value only, and the callback stays silent,
        // as the last check of the loop confirms. The 5 s time-out is passed so that a timer count
        // of 0 says something: no timer was left behind.
        EXPECT_EQ(-2, session.launch(Endpoint(c.d_host, 80), c.d_credentials,
                                     TimeInterval(5, 0)));
        EXPECT_EQ(std::vector<std::string>{"5 " + c.d_log}, session.d_logs->values());
        EXPECT_EQ(0, session.d_manager.get()->numTimers());
        EXPECT_EQ("", session.received());
        EXPECT_EQ(0u, session.d_outcomes->size());
    }
    // 255 bytes still fit, for each field.
    Session session("[[[\"method\"], [\"send\", \"0502\"], [\"auth\"], [\"send\", \"0100\"], "
                    "[\"connect\"], [\"send\", \"" + std::string(k_GRANTED) + "\"], [\"hold\"]]]");
    ASSERT_TRUE(session.ok());
    // All three fields are at the limit at once. The authentication request is then 1 + 1 + 255 +
    // 1 + 255 = 513 bytes long and the CONNECT 4 + 1 + 255 + 2 = 262.
    ASSERT_EQ(0, session.launch(Endpoint(longest, 80), ProxyCredentials(longest, longest)));
    EXPECT_EQ(0, session.outcome().d_status);
}

// Pins the printed form exactly, since the connector tests compare whole strings of it, both in
// `errorName` and in the log lines. A change of format has to be carried over to them.
TEST(Socks5Negotiator, DetailedStatusPrint)
{
    EXPECT_EQ("[ description = \"Connection attempt timed out.\" ]",
              DetailedStatus("Connection attempt timed out.").printed());
    EXPECT_EQ("[ description = \"authentication rejected\" address = [ hostname = \"127.0.0.1\" "
              "port = 1080 ] ]",
              DetailedStatus("authentication rejected", Endpoint("127.0.0.1", 1080)).printed());
    // Port 0: the address is not set and not printed.
    EXPECT_EQ("[ description = \"x\" ]", DetailedStatus("x", Endpoint("host", 0)).printed());
}

}  // namespace
}  // namespace socks5negotiator_test
