/*
 * Drives the socket wrappers against real loopback sockets and checks the two results they give: a
 * status, and the native errno through an optional out-parameter. The table in the first test
 * fixes how errno values group into negative statuses, and later tests provoke real failures and
 * expect the same groups. Reads and writes return a byte count instead of 0 on success, so 0 from
 * a read means end of stream and must stay distinct from -4, which means the call would block.
 * Where sockets are created in pairs, the number of open descriptors is compared before and after
 * to catch leaks.
 */
#include "foundation/socket/socketimputil.h"

#include "testing/judge.h"
#include "tests/foundation/socket/sockettesthelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace qvlink::foundation {
namespace {

using testing::TcpPair;

TEST(SocketImpUtilTest, ErrorMapping)
{
    struct Case {
        // Records the source line of the table row, so that a failure in the shared loop below
        // names the row that caused it.
        int line;
        int error;
        int status;
    };
    // Statuses group errors by kind: -6 for an interrupted call, -4 for one that cannot finish
    // now, -3 for a lost or unreachable connection, -5 for a listed set of other errors and -2 for
    // the rest. On Linux EWOULDBLOCK and EAGAIN are the same number, so their two rows test one
    // value there.
    const Case cases[] = {
        {__LINE__, 0, 0},
        {__LINE__, EINTR, -6},
        {__LINE__, EWOULDBLOCK, -4},
        {__LINE__, EAGAIN, -4},
        {__LINE__, EINPROGRESS, -4},
        {__LINE__, ENETDOWN, -3},
        {__LINE__, ENETUNREACH, -3},
        {__LINE__, ENETRESET, -3},
        {__LINE__, ECONNABORTED, -3},
        {__LINE__, ECONNRESET, -3},
        {__LINE__, ENOTCONN, -3},
        {__LINE__, ETIMEDOUT, -3},
        {__LINE__, ECONNREFUSED, -3},
        {__LINE__, EHOSTDOWN, -3},
        {__LINE__, EHOSTUNREACH, -3},
        {__LINE__, EPIPE, -3},
        {__LINE__, EACCES, -5},
        {__LINE__, EMFILE, -5},
        {__LINE__, ENOTSOCK, -5},
        {__LINE__, EMSGSIZE, -5},
        {__LINE__, EADDRINUSE, -5},
        {__LINE__, EADDRNOTAVAIL, -5},
        {__LINE__, EISCONN, -5},
        {__LINE__, ELOOP, -5},
        {__LINE__, ESTALE, -5},
        // Anything else.
        {__LINE__, ENXIO, -2},
        {__LINE__, EBADF, -2},
        {__LINE__, EALREADY, -2},
        {__LINE__, ENOBUFS, -2},
        {__LINE__, EINVAL, -2},
        {__LINE__, 10035, -2},
        {__LINE__, -1, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.status, SocketImpUtil::mapErrorCode(c.error));
    }
}

TEST(SocketImpUtilTest, NativeErrorIsReportedOnlyOnFailure)
{
    // An arbitrary marker: it must survive each successful call below, which shows that the
    // out-parameter is written on failure only.
    int errorCode = 12345;
    SocketHandle handle = k_INVALID_SOCKET;
    ASSERT_EQ(0, SocketImpUtil::open(&handle, SocketImpUtil::e_STREAM, 0, &errorCode));
    EXPECT_EQ(12345, errorCode);
    // Port 0 lets the system pick a free port, so the test cannot clash with other programs. The
    // chosen port is read back below.
    EXPECT_EQ(0, SocketImpUtil::bind(handle, IPv4Address("127.0.0.1", 0), &errorCode));
    EXPECT_EQ(12345, errorCode);

    // Binding a second socket to the same port: address in use.
    IPv4Address bound;
    ASSERT_EQ(0, SocketImpUtil::getLocalAddress(&bound, handle, &errorCode));
    EXPECT_EQ(12345, errorCode);
    SocketHandle other = k_INVALID_SOCKET;
    ASSERT_EQ(0, SocketImpUtil::open(&other, SocketImpUtil::e_STREAM, 0));
    // The first socket is only bound, not listening, yet it already holds the port. EADDRINUSE
    // maps to -5.
    EXPECT_EQ(-5, SocketImpUtil::bind(other, bound, &errorCode));
    EXPECT_EQ(EADDRINUSE, errorCode);
    // Without an out-parameter the status is the same.
    EXPECT_EQ(-5, SocketImpUtil::bind(other, bound));

    EXPECT_EQ(0, SocketImpUtil::close(other));
    EXPECT_EQ(0, SocketImpUtil::close(handle));

    // A handle that is not open.
    errorCode = 0;
    // The variable still holds the number of the descriptor closed above. These calls must come
    // before the pipe is created, because the system hands out the lowest free number and could
    // give this one to a pipe end.
    EXPECT_EQ(-2, SocketImpUtil::close(handle, &errorCode));
    EXPECT_EQ(EBADF, errorCode);
    EXPECT_EQ(-2, SocketImpUtil::listen(handle, 1, &errorCode));

    // A descriptor that is not a socket.
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    // A pipe end is an open descriptor, so the error is ENOTSOCK with status -5, not EBADF with
    // status -2.
    EXPECT_EQ(-5, SocketImpUtil::listen(fds[0], 1, &errorCode));
    EXPECT_EQ(ENOTSOCK, errorCode);
    ::close(fds[0]);
    ::close(fds[1]);

    // A failed open leaves the invalid handle.
    handle = 77;
    // The handle is preset to 77 so that the check below proves the failing call overwrote it.
    EXPECT_EQ(-2, SocketImpUtil::open(&handle, 12345, 0, &errorCode));
    EXPECT_EQ(k_INVALID_SOCKET, handle);
}

TEST(SocketImpUtilTest, ConnectAcceptAndAddresses)
{
    testing::Listener listener;
    SocketHandle client = k_INVALID_SOCKET;
    ASSERT_EQ(0, SocketImpUtil::open(&client, SocketImpUtil::e_STREAM, 0));
    // One thread can do both ends in turn: the system completes the connection into the listener's
    // backlog, so this blocking connect returns before accept is called.
    ASSERT_EQ(0, SocketImpUtil::connect(client, IPv4Address("127.0.0.1", listener.port())));
    SocketHandle accepted = k_INVALID_SOCKET;
    ASSERT_EQ(0, SocketImpUtil::accept(&accepted, listener.fd()));

    IPv4Address clientLocal;
    IPv4Address acceptedPeer;
    IPv4Address clientPeer;
    ASSERT_EQ(0, SocketImpUtil::getLocalAddress(&clientLocal, client));
    ASSERT_EQ(0, SocketImpUtil::getPeerAddress(&acceptedPeer, accepted));
    ASSERT_EQ(0, SocketImpUtil::getPeerAddress(&clientPeer, client));
    // Both sides describe the same connection, so the client's own address is the peer that the
    // accepted socket sees.
    EXPECT_EQ(clientLocal, acceptedPeer);
    EXPECT_EQ(IPv4Address("127.0.0.1", listener.port()), clientPeer);
    // Compares the wrapper's answer with the port obtained directly from getsockname.
    EXPECT_EQ(testing::localPort(client), clientLocal.portNumber());

    SocketImpUtil::close(client);
    SocketImpUtil::close(accepted);

    // Nothing listens: the connection is refused.
    ASSERT_EQ(0, SocketImpUtil::open(&client, SocketImpUtil::e_STREAM, 0));
    int errorCode = 0;
    EXPECT_EQ(-3, SocketImpUtil::connect(client, IPv4Address("127.0.0.1", testing::closedPort()),
                                         &errorCode));
    EXPECT_EQ(ECONNREFUSED, errorCode);

    // A non-blocking accept with nobody waiting would block.
    ASSERT_EQ(0, SocketImpUtil::setBlockingMode(listener.fd(), 1));
    // A non-negative preset shows that a failed accept stores the invalid handle and does not
    // leave the old value behind.
    accepted = 5;
    EXPECT_EQ(-4, SocketImpUtil::accept(&accepted, listener.fd(), &errorCode));
    EXPECT_EQ(k_INVALID_SOCKET, accepted);
    EXPECT_EQ(EAGAIN, errorCode);
    SocketImpUtil::close(client);
}

TEST(SocketImpUtilTest, ReadsAndWrites)
{
    TcpPair pair;
    char buffer[16] = {};

    EXPECT_EQ(5, SocketImpUtil::write(pair.client(), "hello", 5));
    EXPECT_EQ(5, SocketImpUtil::read(buffer, pair.server(), sizeof buffer));
    EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));

    // The empty middle piece must neither stop the write nor add to the count: 2 + 0 + 3 = 5.
    const ConstSocketBuffer constPieces[] = {{"ab", 2}, {"", 0}, {"cde", 3}};
    EXPECT_EQ(5, SocketImpUtil::writev(pair.client(), constPieces, 3));
    char piece[] = "fg";
    // Pieces of the writable buffer type are accepted for sending too, not just the const ones
    // above.
    const SocketBuffer writablePieces[] = {{piece, 2}};
    EXPECT_EQ(2, SocketImpUtil::writev(pair.client(), writablePieces, 1));

    char first[3] = {};
    char second[4] = {};
    const SocketBuffer into[] = {{first, 3}, {second, 4}};
    // The 5 and 2 bytes were sent by separate writes and may arrive separately, in which case
    // readv could return fewer than 7. Peeking waits for all of them without consuming any.
    ASSERT_TRUE(testing::eventually([&] {
        return ::recv(pair.server(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT) == 7;
    }));
    // Pieces are filled in order and ignore how the data was sent: "abcdefg" splits into 3 and 4
    // bytes, although the writes were 2, 3 and 2.
    EXPECT_EQ(7, SocketImpUtil::readv(into, pair.server(), 2));
    EXPECT_EQ(0, std::memcmp(first, "abc", 3));
    EXPECT_EQ(0, std::memcmp(second, "defg", 4));

    // Nothing to read on a non-blocking socket.
    ASSERT_EQ(0, SocketImpUtil::setBlockingMode(pair.server(), 1));
    int errorCode = 0;
    // The readv above drained all 7 bytes, so the stream is empty but still open.
    EXPECT_EQ(-4, SocketImpUtil::read(buffer, pair.server(), sizeof buffer, &errorCode));
    EXPECT_EQ(EAGAIN, errorCode);
    EXPECT_EQ(-4, SocketImpUtil::readv(into, pair.server(), 2, &errorCode));

    // Back to blocking, and the peer closes: a read returns 0, not a status.
    ASSERT_EQ(0, SocketImpUtil::setBlockingMode(pair.server(), 0));
    pair.closeClient();
    EXPECT_EQ(0, SocketImpUtil::read(buffer, pair.server(), sizeof buffer));
    EXPECT_EQ(0, SocketImpUtil::readv(into, pair.server(), 2));
}

TEST(SocketImpUtilTest, WritingToAClosedConnectionFailsWithoutSignal)
{
    // SIGPIPE keeps its default action (ending the process): a write that
    // raised it would end this test program.
    struct sigaction current;
    // A null new action only queries the current one. If SIGPIPE were ignored in this process, the
    // test would pass even if the wrappers raised it.
    ASSERT_EQ(0, ::sigaction(SIGPIPE, nullptr, &current));
    ASSERT_EQ(SIG_DFL, current.sa_handler);

    TcpPair pair;
    pair.closeServer();
    int errorCode = 0;
    int rc = 0;
    // The first write may still be taken by the system; a later one fails
    // once the peer's reset has arrived.
    for (int i = 0; i < 1000 && rc >= 0; ++i) {
        // With a pause of 1 ms after each accepted byte, the loop gives the reset about a second
        // to arrive before giving up.
        rc = SocketImpUtil::write(pair.client(), "x", 1, &errorCode);
        if (rc >= 0) {
            ::usleep(1000);
        }
    }
    EXPECT_EQ(-3, rc);
    // Which of the two errors comes first depends on how the reset meets the write; both map to
    // -3.
    EXPECT_TRUE(errorCode == EPIPE || errorCode == ECONNRESET) << errorCode;

    const ConstSocketBuffer piece[] = {{"y", 1}};
    // The failure was already reported once, so this write just finds the connection closed, and
    // EPIPE is the only error expected.
    EXPECT_EQ(-3, SocketImpUtil::writev(pair.client(), piece, 1, &errorCode));
    EXPECT_EQ(EPIPE, errorCode);

    // Shutting the sending side down makes the next write fail with EPIPE.
    TcpPair other;
    ASSERT_EQ(0, SocketImpUtil::shutDown(other.client(), SocketImpUtil::e_SHUTDOWN_SEND));
    EXPECT_EQ(-3, SocketImpUtil::write(other.client(), "z", 1, &errorCode));
    EXPECT_EQ(EPIPE, errorCode);
    char byte;
    // Shutting down the sending side tells the peer that the stream has ended. The failed "z" was
    // never sent, so the read returns 0, not 1.
    EXPECT_EQ(0, SocketImpUtil::read(&byte, other.server(), 1));
}

TEST(SocketImpUtilTest, StreamPairIsConnectedInTheStatedOrder)
{
    // Taken before the pair exists, as the baseline for both descriptor counts below.
    const int openBefore = testing::numOpenDescriptors();
    SocketHandle ends[2] = {k_INVALID_SOCKET, k_INVALID_SOCKET};
    ASSERT_EQ(0, SocketImpUtil::socketPair(ends, SocketImpUtil::e_STREAM, 0));
    // The listening socket is gone: only the two ends were left open.
    EXPECT_EQ(openBefore + 2, testing::numOpenDescriptors());

    // The first end connected, the second was accepted: the first end's
    // peer is the listening address, the second end's local port is that
    // same port, and their addresses match crosswise.
    IPv4Address firstLocal, firstPeer, secondLocal, secondPeer;
    ASSERT_EQ(0, SocketImpUtil::getLocalAddress(&firstLocal, ends[0]));
    ASSERT_EQ(0, SocketImpUtil::getPeerAddress(&firstPeer, ends[0]));
    ASSERT_EQ(0, SocketImpUtil::getLocalAddress(&secondLocal, ends[1]));
    ASSERT_EQ(0, SocketImpUtil::getPeerAddress(&secondPeer, ends[1]));
    EXPECT_EQ(firstLocal, secondPeer);
    EXPECT_EQ(secondLocal, firstPeer);
    // The expected address borrows the port under test, so this checks only that the host is
    // 127.0.0.1.
    EXPECT_EQ(IPv4Address("127.0.0.1", firstLocal.portNumber()), firstLocal);
    EXPECT_EQ(IPv4Address("127.0.0.1", secondLocal.portNumber()), secondLocal);

    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(0, ::getsockopt(ends[0], SOL_SOCKET, SO_TYPE, &type, &length));
    EXPECT_EQ(SOCK_STREAM, type);
    // Starts at 1 so that the 0 below must come from the system. It shows that the second end is
    // the accepted socket, not the listener.
    int acceptConn = 1;
    ASSERT_EQ(0, ::getsockopt(ends[1], SOL_SOCKET, SO_ACCEPTCONN, &acceptConn, &length));
    EXPECT_EQ(0, acceptConn);

    char byte = 0;
    EXPECT_EQ(1, SocketImpUtil::write(ends[0], "S", 1));
    EXPECT_EQ(1, SocketImpUtil::read(&byte, ends[1], 1));
    EXPECT_EQ('S', byte);

    EXPECT_EQ(0, SocketImpUtil::close(ends[0]));
    EXPECT_EQ(0, SocketImpUtil::close(ends[1]));
    EXPECT_EQ(openBefore, testing::numOpenDescriptors());
}

TEST(SocketImpUtilTest, DatagramPairAndUnsupportedKinds)
{
    SocketHandle ends[2] = {k_INVALID_SOCKET, k_INVALID_SOCKET};
    ASSERT_EQ(0, SocketImpUtil::socketPair(ends, SocketImpUtil::e_DATAGRAM, 0));
    IPv4Address firstLocal, firstPeer, secondLocal, secondPeer;
    ASSERT_EQ(0, SocketImpUtil::getLocalAddress(&firstLocal, ends[0]));
    // Datagram sockets have a peer address only once connected. This is also what lets the plain
    // write below work without naming a destination.
    ASSERT_EQ(0, SocketImpUtil::getPeerAddress(&firstPeer, ends[0]));
    ASSERT_EQ(0, SocketImpUtil::getLocalAddress(&secondLocal, ends[1]));
    ASSERT_EQ(0, SocketImpUtil::getPeerAddress(&secondPeer, ends[1]));
    EXPECT_EQ(firstLocal, secondPeer);
    EXPECT_EQ(secondLocal, firstPeer);
    char byte = 0;
    EXPECT_EQ(1, SocketImpUtil::write(ends[1], "D", 1));
    EXPECT_EQ(1, SocketImpUtil::read(&byte, ends[0], 1));
    EXPECT_EQ('D', byte);
    SocketImpUtil::close(ends[0]);
    SocketImpUtil::close(ends[1]);

    // Any other kind opens nothing.
    for (int type : {0, 3, 5}) {
        SCOPED_TRACE(type);
        const int before = testing::numOpenDescriptors();
        // Unlike open and accept, which store the invalid handle on failure, a refused kind must
        // leave the caller's array as it was.
        SocketHandle untouched[2] = {-9, -9};
        EXPECT_EQ(-1, SocketImpUtil::socketPair(untouched, type, 0));
        EXPECT_EQ(-9, untouched[0]);
        EXPECT_EQ(-9, untouched[1]);
        EXPECT_EQ(before, testing::numOpenDescriptors());
    }
}

TEST(SocketImpUtilTest, ShutdownDirections)
{
    TcpPair pair;
    char byte = 0;
    ASSERT_EQ(0, SocketImpUtil::shutDown(pair.server(), SocketImpUtil::e_SHUTDOWN_RECEIVE));
    // The socket is blocking and no data was sent, so without the shutdown this read would wait
    // forever; with it, 0 comes back at once.
    EXPECT_EQ(0, SocketImpUtil::read(&byte, pair.server(), 1));

    ASSERT_EQ(0, SocketImpUtil::shutDown(pair.client(), SocketImpUtil::e_SHUTDOWN_BOTH));
    int errorCode = 0;
    EXPECT_EQ(-3, SocketImpUtil::write(pair.client(), "x", 1, &errorCode));
    EXPECT_EQ(EPIPE, errorCode);

    // The direction 7 is refused by the system with EINVAL, which falls in the -2 group.
    EXPECT_EQ(-2, SocketImpUtil::shutDown(pair.client(), 7, &errorCode));
    EXPECT_EQ(EINVAL, errorCode);
}

TEST(SocketImpUtilTest, StartupHostNameAndLastError)
{
    EXPECT_EQ(0, SocketImpUtil::startup());
    EXPECT_EQ(0, SocketImpUtil::cleanup());

    // The initial text shows that the name is replaced, not appended to.
    std::string name = "unchanged";
    ASSERT_EQ(0, SocketImpUtil::getHostName(&name));
    const std::string expected =
        testing_support::runPython("import socket\nprint(socket.gethostname())\n");
    // Python's print ends its output with a newline, which the host name itself does not have.
    EXPECT_EQ(expected, name + "\n");

    // Set directly before the query, since a library call in between could change errno.
    errno = EPIPE;
    EXPECT_EQ(EPIPE, SocketImpUtil::lastError());
}

}  // namespace
}  // namespace qvlink::foundation
