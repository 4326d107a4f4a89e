// The single-proxy SOCKS5 connector: its failure names, the walk through
// the list of alternative proxies, the CONNECT replies it accepts (read
// whole, however they are split, and never beyond their end), its refusals,
// and a real proxy (microsocks) carrying it to an echo server.

#include "groups/api/connectors/socks5connector.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hexbytes.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/channeltestutil.h"
#include "tests/groups/api/connectors/socks5testutil.h"

namespace socks5connector_test {
namespace {

using qvlink::api::Socks5Connector;
using channel_test::PythonPeer;
using channel_test::Recorder;
using channel_test::RunningEventManager;
using qvlink::foundation::Endpoint;
using testing_support::LogCapture;
using channel_test::MicrosocksProcess;
using channel_test::ScriptedSocks5Proxy;

// Holds the three arguments of the connector's callback, so that a test can check them after the
// callback has run.
struct Outcome {
    // The tests expect 0 for a connection made, 1 for a failure named by d_code, and 2 when the
    // last proxy stays silent.
    int d_status;
    // With status 1 this is an index into the names checked in ErrorNames; with status 0 or 2 it
    // is 0.
    int d_code;
    // On success the test owns this socket and must close it. The failures checked here deliver 0.
    int d_handle;
};

// A granted CONNECT reply with an IPv4 bound address.
const char* const k_GRANTED = "05000001" "7f000001" "1f90";

// The list keeps the order of `ports`, and MovesThroughTheAlternatives relies on that, since the
// connector tries its proxies in list order.
Socks5Connector::EndpointList endpoints(const std::vector<int>& ports)
{
    Socks5Connector::EndpointList list;
    for (int port : ports) {
        list.emplace_back("127.0.0.1", port);
    }
    return list;
}

// Runs one connect to `host`:`port` and waits for its outcome.
Outcome connectThrough(Socks5Connector* connector, const std::string& host, int port)
{
    // The callback holds its own reference to the recorder, so a callback that arrives after the
    // wait has given up still writes to a live object.
    auto outcomes = std::make_shared<Recorder<Outcome>>();
    connector->connect(
        [outcomes](int status, int code, qvlink::foundation::SocketHandle handle) {
            outcomes->add(Outcome{status, code, handle});
        },
        host, port);
    if (!outcomes->waitForCount(1)) {
        // No test expects 99, so a callback that never came fails the checks and can't be mistaken
        // for the connector's own status 2.
        return Outcome{99, 99, 0};
    }
    return outcomes->values()[0];
}

TEST(Socks5Connector, ErrorNames)
{
    RunningEventManager manager;
    Socks5Connector connector(0, 0, 0, endpoints({1080}), manager.get());
    // The position in this list is the code: 1 is the first real name and 16 the last. The entries
    // at 0 and 17 check the values just outside that range.
    const std::vector<std::string> names = {
        "(* NA *)",
        "FAIL_CONNECT_TO_SOCKS_SERVER",
        "FAIL_METHOD_REQUEST_WRITE",
        "FAIL_REGISTER_READ",
        "FAIL_METHOD_RESPONSE_READ",
        "FAIL_UNSUPPORTED_METHOD",
        "FAIL_CONNECT_REQUEST_WRITE",
        "FAIL_CONNECT_RESPONSE_READ",
        "FAIL_CONNECT_SOCKS_SERVER_FAILURE",
        "FAIL_CONNECT_CONNECTION_NOT_ALLOWED",
        "FAIL_CONNECT_NETWORK_UNREACHABLE",
        "FAIL_CONNECT_HOST_UNREACHABLE",
        "FAIL_CONNECT_CONNECTION_REFUSED",
        "FAIL_CONNECT_TTL_EXPIRED",
        "FAIL_CONNECT_COMMAND_NOT_SUPPORTED",
        "FAIL_CONNECT_ADDRESS_TYPE_NOT_SUPPORTED",
        "FAIL_CONNECT_OTHER",
        "(* NA *)",
    };
    for (int code = 0; code < static_cast<int>(names.size()); ++code) {
        EXPECT_EQ(names[static_cast<std::size_t>(code)], connector.errorName(code)) << code;
    }
    // Both sides are C strings here, so EXPECT_EQ would compare pointers; EXPECT_STREQ compares
    // the text.
    EXPECT_STREQ("(* NA *)", connector.errorName(-1));
}

TEST(Socks5Connector, ReversedSourceRangeIsCleared)
{
    RunningEventManager manager;
    // The minimum 20 exceeds the maximum 10. The bounds are not swapped: both become 0, while the
    // valid range 10 to 20 below is kept.
    const Socks5Connector reversed(20, 10, 3, endpoints({1080}), manager.get());
    EXPECT_EQ(0, reversed.minSourcePort());
    EXPECT_EQ(0, reversed.maxSourcePort());
    const Socks5Connector kept(10, 20, 3, endpoints({1080}), manager.get());
    EXPECT_EQ(10, kept.minSourcePort());
    EXPECT_EQ(20, kept.maxSourcePort());
}

TEST(Socks5Connector, MovesThroughTheAlternatives)
{
    // The capture has to exist before the connect starts, because the very first debug line is
    // part of the expected list.
    LogCapture log;
    RunningEventManager manager;
    const int refusing = channel_test::freeLoopbackPort();
    // This proxy answers the method request with 05ff and then holds the connection, so it is the
    // reply that must send the connector on to the next proxy, not a close.
    ScriptedSocks5Proxy rejecting("[[[\"method\"], [\"send\", \"05ff\"], [\"hold\"]]]");
    ScriptedSocks5Proxy working(std::string("[[[\"method\"], [\"send\", \"0500\"], [\"connect\"], "
                                            "[\"send\", \"") +
                                k_GRANTED + "\"], [\"send\", \"" + testing_support::hexFromBytes("tunnel") +
                                "\"], [\"hold\"]]]");
    ASSERT_TRUE(rejecting.ok() && working.ok());
    Socks5Connector connector(0, 0, 0, endpoints({refusing, rejecting.port(), working.port()}),
                              manager.get());
    // 0x1f92 is 8082. Its two bytes differ, so a port written in the wrong byte order would show
    // up in the request checked below.
    const Outcome outcome = connectThrough(&connector, "10.1.2.3", 0x1f92);
    ASSERT_EQ(0, outcome.d_status);
    EXPECT_EQ(0, outcome.d_code);
    // The handle is the caller's, with the tunnel's first bytes unread.
    EXPECT_EQ("tunnel", channel_test::readBytes(outcome.d_handle, 6));
    ::close(outcome.d_handle);
    // Only the method request arrived: after the refusal, no CONNECT may be sent to this proxy.
    EXPECT_EQ("050100", rejecting.received(0));
    EXPECT_EQ("050100" "050100010a010203" "1f92", working.received(0));

    const std::string refused = "127.0.0.1:" + std::to_string(refusing);
    const std::string second = "127.0.0.1:" + std::to_string(rejecting.port());
    const std::string third = "127.0.0.1:" + std::to_string(working.port());
    const std::vector<std::string> expected = {
        "DEBUG Attempting to connect to socks5 server at " + refused,
        "DEBUG Failed to connect to socks5 server at " + refused,
        "DEBUG Attempting to connect to socks5 server at " + second,
        "DEBUG Connected to socks5 server at " + second,
        "DEBUG Connection failure to 10.1.2.3:8082 with errorCode 5 FAIL_UNSUPPORTED_METHOD",
        "DEBUG Attempting to connect to socks5 server at " + third,
        "DEBUG Connected to socks5 server at " + third,
        "DEBUG Successfully connected to 10.1.2.3:8082 using proxy " + third,
    };
    // The whole list is compared, so an extra, missing or reordered SOCKS5 message fails the test,
    // as does any change of wording.
    EXPECT_EQ(expected, log.observer().namedMessagesOf("SOCKS5"));
}

TEST(Socks5Connector, LastProxyDecidesTheFailure)
{
    RunningEventManager manager;
    {
        // Every proxy refuses TCP: the TCP connector's status, code 1.
        Socks5Connector connector(0, 0, 0,
                                  endpoints({channel_test::freeLoopbackPort(),
                                             channel_test::freeLoopbackPort()}),
                                  manager.get());
        const Outcome outcome = connectThrough(&connector, "10.1.2.3", 80);
        EXPECT_EQ(1, outcome.d_status);
        EXPECT_EQ(1, outcome.d_code);
        EXPECT_EQ(0, outcome.d_handle);
    }
    {
        // The last proxy stays silent: (2, 0, 0), even with the connector
        // destroyed while the attempt runs.
        ScriptedSocks5Proxy silent("[[[\"method\"], [\"sleep\", 3]]]");
        ASSERT_TRUE(silent.ok());
        auto outcomes = std::make_shared<Recorder<Outcome>>();
        // Held by pointer, and without connectThrough, because the connector must be destroyed
        // before the outcome is awaited.
        auto connector = std::make_unique<Socks5Connector>(
            0, 0, 1, endpoints({channel_test::freeLoopbackPort(), silent.port()}),
            manager.get());
        connector->connect(
            [outcomes](int status, int code, qvlink::foundation::SocketHandle handle) {
                outcomes->add(Outcome{status, code, handle});
            },
            "10.1.2.3", 80);
        // A silent proxy is reported with code 0, which has no failure name; status 2 alone tells
        // the caller what happened.
        EXPECT_STREQ("(* NA *)", connector->errorName(0));
        connector.reset();
        ASSERT_TRUE(outcomes->waitForCount(1));
        EXPECT_EQ(2, outcomes->values()[0].d_status);
        EXPECT_EQ(0, outcomes->values()[0].d_code);
        EXPECT_EQ(0, outcomes->values()[0].d_handle);
        // The silent proxy did get the method request, so the attempt had moved past the refusing
        // port before it ended.
        EXPECT_EQ("050100", silent.received(0));
        EXPECT_TRUE(manager.drain());
        EXPECT_EQ(0, manager.get()->numTimers());
    }
}

TEST(Socks5Connector, RepliesAreReadWholeAndNoFurther)
{
    struct Case {
        // The source line of the case, which SCOPED_TRACE prints so that a failure in the loop can
        // be traced to its entry.
        int d_line;
        std::string d_steps;  // after the method request
        int d_status;
        int d_code;
    };
    // Follows each granted reply. Reading too little of the reply would leave its bytes in front
    // of "tunnel"; reading too much would swallow the start of it.
    const std::string tunnel = "[\"send\", \"" + testing_support::hexFromBytes("tunnel") + "\"]";
    // The bound address sets the reply's length: type 04 takes 18 more bytes (36 hex digits), type
    // 03 a length byte, that many bytes and a port. For a refused CONNECT the code is the reply
    // byte plus 7, so 05 gives 12 and 08 gives 15, while 09, beyond the named replies, gives 16. A
    // reply cut off by a close gives 4 in the method phase and 7 in the CONNECT phase.
    const std::vector<Case> cases = {
        {__LINE__,
         "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05000004" + std::string(36, 'a') +
             "\"], " + tunnel,
         0, 0},
        // An unknown address type: only the header is read.
        {__LINE__, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05000007\"], " + tunnel, 0,
         0},
        // The version byte of the method reply is not looked at.
        {__LINE__,
         std::string("[\"send\", \"0400\"], [\"connect\"], [\"send\", \"") + k_GRANTED + "\"], " +
             tunnel,
         0, 0},
        // Every reply one byte at a time, in separate segments.
        {__LINE__,
         std::string("[\"send\", \"0500\", 1, 0.02], [\"connect\"], [\"send\", \"") + k_GRANTED +
             "\", 1, 0.02], " + tunnel,
         0, 0},
        {__LINE__,
         "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"0500000306" + testing_support::hexFromBytes("bound.") +
             "0050\", 3, 0.02], " + tunnel,
         0, 0},
        {__LINE__, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05050001\"]", 1, 12},
        {__LINE__, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05010001\"]", 1, 8},
        {__LINE__, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05080001\"]", 1, 15},
        {__LINE__, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"05090001\"]", 1, 16},
        {__LINE__, "[\"send\", \"0502\"]", 1, 5},
        {__LINE__, "[\"send\", \"05\"], [\"close\"]", 1, 4},
        {__LINE__, "[\"send\", \"0500\"], [\"connect\"], [\"send\", \"0500000100\"], [\"close\"]",
         1, 7},
    };
    RunningEventManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_line);
        ScriptedSocks5Proxy proxy("[[[\"method\"], " + c.d_steps + ", [\"hold\"]]]");
        ASSERT_TRUE(proxy.ok());
        Socks5Connector connector(0, 0, 5, endpoints({proxy.port()}), manager.get());
        // Names under .test are reserved and don't resolve, so no case depends on a lookup of the
        // target.
        const Outcome outcome = connectThrough(&connector, "example.test", 80);
        EXPECT_EQ(c.d_status, outcome.d_status);
        EXPECT_EQ(c.d_code, outcome.d_code);
        if (outcome.d_status == 0) {
            EXPECT_EQ("tunnel", channel_test::readBytes(outcome.d_handle, 6));
            ::close(outcome.d_handle);
        }
        else {
            EXPECT_EQ(0, outcome.d_handle);
        }
        // Checked without draining the manager first: a finished attempt must already have given
        // up its timer.
        EXPECT_EQ(0, manager.get()->numTimers());
    }
}

TEST(Socks5Connector, RefusalsWithoutContactingAProxy)
{
    RunningEventManager manager;
    // A listener that counts the connections made to it.
    PythonPeer listener(std::string(channel_test::k_PYTHON_LISTENER) +
                        "listener.settimeout(1.5)\n"
                        "try:\n"
                        "    listener.accept()\n"
                        "    print('contacted', flush=True)\n"
                        "except OSError:\n"
                        "    print('quiet', flush=True)\n");
    ASSERT_GT(listener.port(), 0);
    Socks5Connector connector(0, 0, 0, endpoints({listener.port()}), manager.get());
    // SOCKS5 sends a host name's length in one byte, so 255 is the longest that fits and 256 is
    // the first to be refused.
    const Outcome tooLong = connectThrough(&connector, std::string(256, 'h'), 80);
    EXPECT_EQ(1, tooLong.d_status);
    EXPECT_EQ(6, tooLong.d_code);
    EXPECT_EQ(0, tooLong.d_handle);
    // Waits for the listener's verdict, which comes after its 1.5 second accept timeout if nobody
    // connects.
    EXPECT_EQ("quiet", listener.readLine());

    // With no proxies to try, the callback still runs, with the same status and code as when every
    // proxy refuses TCP.
    Socks5Connector empty(0, 0, 0, Socks5Connector::EndpointList(), manager.get());
    const Outcome none = connectThrough(&empty, "10.1.2.3", 80);
    EXPECT_EQ(1, none.d_status);
    EXPECT_EQ(1, none.d_code);
    EXPECT_EQ(0, none.d_handle);
}

TEST(Socks5Connector, ThroughMicrosocksToAnEchoServer)
{
    if (!MicrosocksProcess::available()) {
        GTEST_SKIP() << "microsocks is not installed (/usr/bin/microsocks)";
    }
    MicrosocksProcess proxy;
    ASSERT_TRUE(proxy.ok());
    // The echo server accepts a single connection, which the first half of the test uses up.
    PythonPeer echo(std::string(channel_test::k_PYTHON_LISTENER) +
                    "conn, _ = listener.accept()\n"
                    "conn.settimeout(20)\n"
                    "conn.sendall(conn.recv(4))\n");
    ASSERT_GT(echo.port(), 0);
    RunningEventManager manager;
    Socks5Connector connector(0, 0, 5, endpoints({proxy.port()}), manager.get());
    const Outcome outcome = connectThrough(&connector, "127.0.0.1", echo.port());
    ASSERT_EQ(0, outcome.d_status);
    ASSERT_TRUE(channel_test::writeAll(outcome.d_handle, "ping"));
    EXPECT_EQ("ping", channel_test::readBytes(outcome.d_handle, 4));
    ::close(outcome.d_handle);

    // A proxy that demands authentication answers the offer of none with
    // X'FF'.
    MicrosocksProcess guarded("alice", "s3cret");
    ASSERT_TRUE(guarded.ok());
    Socks5Connector refused(0, 0, 5, endpoints({guarded.port()}), manager.get());
    // The refusal comes in the method phase, before any CONNECT, so it doesn't matter that the
    // echo server has already served its one connection.
    const Outcome rejected = connectThrough(&refused, "127.0.0.1", echo.port());
    EXPECT_EQ(1, rejected.d_status);
    EXPECT_EQ(5, rejected.d_code);
}

}  // namespace
}  // namespace socks5connector_test
