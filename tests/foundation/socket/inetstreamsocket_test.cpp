/*
 * Runs the stream sockets and their factory against TCP connections on the loopback interface and
 * checks the exact return codes. A socket object only refers to a handle, while the factory's
 * deallocate closes it unless told otherwise, so tests that use a TcpPair can wrap its descriptors
 * in short-lived views. The codes go by operation: -4 is an accept or connect that would have to
 * wait, -7 a wait whose deadline passed, while the meaning of -1, -2 and -3 depends on the call.
 * Most waits carry a deadline, so that a lost event fails the test instead of hanging it.
 */
#include "foundation/socket/inetstreamsocket.h"

#include "testing/countingallocator.h"
#include "tests/foundation/socket/sockettesthelpers.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "foundation/time/systemtime.h"
#include "testing/deadline.h"

namespace qvlink::foundation {
namespace {

using testing_support::millisecondsFromNow;
using testing::TcpPair;

// Values outside the enumeration print a fixed text rather than failing; 4 and -1 lie just beyond
// either end of the range 0 to 3.
TEST(ShutdownTypeTest, PrintedNames)
{
    struct Case {
        int value;
        const char* name;
    };
    const Case cases[] = {
        {0, "SHUTDOWN_RECEIVE"}, {1, "SHUTDOWN_SEND"},     {2, "SHUTDOWN_BOTH"},
        {3, "SHUTDOWN_GRACEFUL"}, {4, "(* UNKNOWN *)"},    {-1, "(* UNKNOWN *)"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, ShutdownType::toAscii(c.value));
        std::ostringstream out;
        out << static_cast<ShutdownType::Value>(c.value);
        EXPECT_EQ(c.name, out.str());
    }
}

TEST(InetStreamSocketTest, FactoryOwnsTheHandleSocketDoesNot)
{
    testing_support::CountingAllocator allocator;
    InetStreamSocketFactory factory(&allocator);

    // A destroyed socket leaves its handle open.
    StreamSocket* socket = factory.allocate();
    ASSERT_NE(nullptr, socket);
    const SocketHandle handle = socket->handle();
    EXPECT_TRUE(testing::isOpen(handle));
    {
        InetStreamSocket view(handle);
        EXPECT_EQ(handle, view.handle());
    }
    EXPECT_TRUE(testing::isOpen(handle));

    // deallocate(socket, false) too; the memory goes back.
    factory.deallocate(socket, false);
    EXPECT_TRUE(testing::isOpen(handle));
    EXPECT_EQ(0u, allocator.outstanding());

    // Over the existing handle, and deallocate closes it.
    socket = factory.allocate(handle);
    EXPECT_EQ(handle, socket->handle());
    factory.deallocate(socket);
    EXPECT_FALSE(testing::isOpen(handle));
    EXPECT_EQ(0u, allocator.outstanding());

    // The socket is a TCP socket.
    socket = factory.allocate();
    int type = 0;
    ASSERT_EQ(0, socket->getOption(&type, SOL_SOCKET, SO_TYPE));
    EXPECT_EQ(SOCK_STREAM, type);
    factory.deallocate(socket);
}

TEST(InetStreamSocketTest, ListenAcceptConnectAndAddresses)
{
    testing_support::CountingAllocator allocator;
    InetStreamSocketFactory factory(&allocator);
    StreamSocket* listener = factory.allocate();
    // Port 0 lets the system pick a free port; localAddress then tells which one, and the clients
    // connect to that.
    ASSERT_EQ(0, listener->bind(IPv4Address("127.0.0.1", 0)));
    ASSERT_EQ(0, listener->listen(4));
    IPv4Address listening;
    ASSERT_EQ(0, listener->localAddress(&listening));

    StreamSocket* client = factory.allocate();
    // Never connected.
    EXPECT_EQ(-3, client->checkConnected());
    ASSERT_EQ(0, client->connect(listening));
    EXPECT_EQ(0, client->checkConnected());

    // The listener still blocks here, so waiting with a deadline first keeps a missing connection
    // from hanging the accept.
    ASSERT_EQ(0, listener->awaitAccept(millisecondsFromNow(5000)));
    StreamSocket* accepted = nullptr;
    IPv4Address peer;
    ASSERT_EQ(0, listener->accept(&accepted, &peer));
    ASSERT_NE(nullptr, accepted);
    IPv4Address clientLocal;
    ASSERT_EQ(0, client->localAddress(&clientLocal));
    EXPECT_EQ(clientLocal, peer);
    IPv4Address acceptedPeer;
    ASSERT_EQ(0, accepted->peerAddress(&acceptedPeer));
    EXPECT_EQ(clientLocal, acceptedPeer);

    // The second form; a failed accept leaves its results untouched.
    StreamSocket* second = factory.allocate();
    ASSERT_EQ(0, second->connect(listening));
    StreamSocket* secondAccepted = nullptr;
    ASSERT_EQ(0, listener->accept(&secondAccepted));
    // Both connections have been taken, so the queue is empty: a blocking accept would hang here,
    // a non-blocking one returns -4.
    ASSERT_EQ(0, listener->setBlockingMode(BlockingMode::NONBLOCKING));
    // A marker that is compared and never dereferenced; unlike null it would also reveal an accept
    // that clears its result on failure.
    StreamSocket* none = reinterpret_cast<StreamSocket*>(0x1);
    IPv4Address untouched("1.2.3.4", 5);
    EXPECT_EQ(-4, listener->accept(&none, &untouched));
    EXPECT_EQ(reinterpret_cast<StreamSocket*>(0x1), none);
    EXPECT_EQ(IPv4Address("1.2.3.4", 5), untouched);

    // Accepted sockets are deallocated through the factory like its own.
    for (StreamSocket* s : {listener, client, accepted, second, secondAccepted}) {
        factory.deallocate(s);
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

TEST(InetStreamSocketTest, ReadsOnAClosedConnection)
{
    TcpPair pair;
    InetStreamSocket socket(pair.server());
    char buffer[8];
    ASSERT_EQ(3, InetStreamSocket(pair.client()).write("abc", 3));
    // Drains the three bytes before the peer closes, so that later reads meet the end of the
    // stream and not leftover data.
    EXPECT_EQ(3, socket.read(buffer, sizeof buffer));
    pair.closeClient();

    struct Case {
        int line;
        int length1;
        int length2;
        int readvResult;
    };
    // The peer closed: any room gives -1, nothing but empty buffers gives 0.
    const Case cases[] = {
        {__LINE__, 4, 4, -1},
        {__LINE__, 0, 4, -1},
        {__LINE__, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const SocketBuffer buffers[] = {{buffer, c.length1}, {buffer + 4, c.length2}};
        EXPECT_EQ(c.readvResult, socket.readv(buffers, 2));
    }
    EXPECT_EQ(-1, socket.read(buffer, 1));
    // A result of 0 therefore says that no room was offered, not that the stream ended; the end is
    // -1.
    EXPECT_EQ(0, socket.read(buffer, 0));
}

TEST(InetStreamSocketTest, VectoredWritesOfBothKinds)
{
    TcpPair pair;
    InetStreamSocket writer(pair.client());
    InetStreamSocket reader(pair.server());
    const ConstSocketBuffer constant[] = {{"one", 3}, {"-", 1}};
    char writable[] = "two";
    const SocketBuffer mutableBuffers[] = {{writable, 3}};
    EXPECT_EQ(4, writer.writev(constant, 2));
    EXPECT_EQ(3, writer.writev(mutableBuffers, 1));
    std::string received;
    char buffer[16];
    // TCP keeps no message boundaries, so the 4 and 3 bytes may arrive in one read or several; the
    // loop runs until the 7 are there. Waiting before each read puts a limit on how long a
    // blocking read could take.
    while (received.size() < 7) {
        ASSERT_EQ(IoWaitKind::WAIT_READ, reader.awaitIo(IoWaitKind::WAIT_READ, millisecondsFromNow(5000)));
        const int n = reader.read(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ("one-two", received);
}

TEST(InetStreamSocketTest, AwaitIoResults)
{
    TcpPair pair;
    InetStreamSocket socket(pair.server());
    // Writable, nothing to read.
    EXPECT_EQ(IoWaitKind::WAIT_WRITE, socket.awaitIo(IoWaitKind::WAIT_EITHER, millisecondsFromNow(5000)));
    EXPECT_EQ(IoWaitKind::WAIT_WRITE, socket.awaitIo(IoWaitKind::WAIT_WRITE));
    // Nothing to read: a deadline in the past polls once.
    EXPECT_EQ(-7, socket.awaitIo(IoWaitKind::WAIT_READ, TimeInterval(0, 0)));
    EXPECT_EQ(-7, socket.awaitIo(IoWaitKind::WAIT_READ, millisecondsFromNow(20)));

    // The byte is never read, so the socket stays readable for the waits that follow, with and
    // without a deadline.
    ASSERT_EQ(1, ::send(pair.client(), "x", 1, 0));
    EXPECT_EQ(IoWaitKind::WAIT_READ, socket.awaitIo(IoWaitKind::WAIT_READ, millisecondsFromNow(5000)));
    EXPECT_EQ(IoWaitKind::WAIT_READ, socket.awaitIo(IoWaitKind::WAIT_READ));
    // With a byte waiting and room to send, both directions are ready, and WAIT_EITHER as a result
    // means both.
    EXPECT_EQ(IoWaitKind::WAIT_EITHER, socket.awaitIo(IoWaitKind::WAIT_EITHER));

    // An unknown kind fails at once.
    EXPECT_EQ(-2, socket.awaitIo(static_cast<IoWaitKind::Value>(5), millisecondsFromNow(60000)));
    EXPECT_EQ(-2, socket.awaitIo(static_cast<IoWaitKind::Value>(5)));

    // No socket, or a handle that is not open.
    InetStreamSocket none(k_INVALID_SOCKET);
    EXPECT_EQ(-2, none.awaitIo(IoWaitKind::WAIT_READ, millisecondsFromNow(5000)));
    // Duplicating and closing yields a number that was valid a moment ago. It must be used before
    // anything in the process opens another descriptor, which could receive the same number.
    const int fd = ::dup(pair.server());
    ::close(fd);
    InetStreamSocket closed(fd);
    EXPECT_EQ(-2, closed.awaitIo(IoWaitKind::WAIT_READ, millisecondsFromNow(5000)));
    EXPECT_EQ(-2, closed.awaitConnect(millisecondsFromNow(5000)));
}

TEST(InetStreamSocketTest, AwaitConnect)
{
    // A listener with a full queue leaves a second connect in progress.
    testing::Listener listener(0);
    InetStreamSocketFactory factory;
    StreamSocket* first = factory.allocate();
    StreamSocket* pending = factory.allocate();
    ASSERT_EQ(0, first->setBlockingMode(BlockingMode::NONBLOCKING));
    ASSERT_EQ(0, pending->setBlockingMode(BlockingMode::NONBLOCKING));
    const IPv4Address address("127.0.0.1", listener.port());
    const int firstRc = first->connect(address);
    // On loopback a non-blocking connect may finish at once or still be in progress, so both
    // results are accepted.
    EXPECT_TRUE(firstRc == 0 || firstRc == -4) << firstRc;
    // The first connect must be complete before the second starts, since it is the one that fills
    // the queue; nobody accepts it.
    ASSERT_EQ(0, first->awaitConnect(millisecondsFromNow(5000)));
    EXPECT_EQ(-4, pending->connect(address));
    // The deadline has passed: one poll, and the connect has not completed.
    EXPECT_EQ(-7, pending->awaitConnect(TimeInterval(0, 0)));
    EXPECT_EQ(-7, pending->awaitConnect(millisecondsFromNow(20)));

    // A failed connect is reported by the wait as well.
    StreamSocket* refused = factory.allocate();
    ASSERT_EQ(0, refused->setBlockingMode(BlockingMode::NONBLOCKING));
    const int rc = refused->connect(IPv4Address("127.0.0.1", testing::closedPort()));
    EXPECT_TRUE(rc == -4 || rc == -3) << rc;
    // Here 0 means that the connect has ended, not that it succeeded: the refusal itself has to be
    // fetched with a second call, through SO_ERROR.
    EXPECT_EQ(0, refused->awaitConnect(millisecondsFromNow(5000)));
    int error = 0;
    ASSERT_EQ(0, refused->getOption(&error, SOL_SOCKET, SO_ERROR));
    EXPECT_EQ(ECONNREFUSED, error);
    // Reading SO_ERROR also clears it, so this -3 does not rest on an error still being pending.
    EXPECT_EQ(-3, refused->checkConnected());

    for (StreamSocket* s : {first, pending, refused}) {
        factory.deallocate(s);
    }
}

TEST(InetStreamSocketTest, OptionsLingerBlockingAndShutdown)
{
    TcpPair pair;
    InetStreamSocket socket(pair.client());

    EXPECT_EQ(0, socket.setOption(IPPROTO_TCP, TCP_NODELAY, 1));
    int value = -1;
    EXPECT_EQ(0, socket.getOption(&value, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, value);
    // Every failure is -2.
    EXPECT_EQ(-2, socket.setOption(SOL_SOCKET, 0x7fff, 1));
    EXPECT_EQ(-2, socket.getOption(&value, SOL_SOCKET, 0x7fff));

    SocketLinger linger;
    linger.d_onOff = 1;
    linger.d_seconds = 9;
    EXPECT_EQ(0, socket.setLinger(linger));
    SocketLinger read;
    EXPECT_EQ(0, socket.getLinger(&read));
    EXPECT_EQ(1, read.d_onOff);
    EXPECT_EQ(9, read.d_seconds);
    ::linger native{};
    socklen_t length = sizeof native;
    // Asks the system directly; if setLinger and getLinger swapped the two fields alike, their own
    // round trip would still match.
    ASSERT_EQ(0, ::getsockopt(pair.client(), SOL_SOCKET, SO_LINGER, &native, &length));
    EXPECT_EQ(9, native.l_linger);
    InetStreamSocket closed(-1);
    EXPECT_EQ(-2, closed.setLinger(linger));
    EXPECT_EQ(-2, closed.getLinger(&read));

    // The blocking mode cannot be read back on this platform.
    BlockingMode::Value mode = BlockingMode::BLOCKING;
    // The call fails with -1 and mode keeps its value, which is why the checks below read the
    // descriptor's flags with fcntl.
    EXPECT_EQ(-1, socket.getBlockingMode(&mode));
    EXPECT_EQ(BlockingMode::BLOCKING, mode);
    EXPECT_EQ(0, socket.setBlockingMode(BlockingMode::NONBLOCKING));
    EXPECT_NE(0, ::fcntl(pair.client(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, socket.setBlockingMode(BlockingMode::BLOCKING));
    EXPECT_EQ(0, ::fcntl(pair.client(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(-1, closed.setBlockingMode(BlockingMode::NONBLOCKING));

    // A graceful shutdown ends the sending direction: the peer reads the
    // end of the stream, and this side still reads.
    InetStreamSocket peer(pair.server());
    EXPECT_EQ(0, socket.shutdown(ShutdownType::SHUTDOWN_GRACEFUL));
    char byte;
    EXPECT_EQ(-1, peer.read(&byte, 1));
    EXPECT_EQ(1, peer.write("k", 1));
    EXPECT_EQ(0, socket.setBlockingMode(BlockingMode::BLOCKING));
    EXPECT_EQ(1, socket.read(&byte, 1));
    // Writing after the sending side was ended gives -3, while a read at the end of the stream
    // gives -1.
    EXPECT_EQ(-3, socket.write("x", 1));
    EXPECT_EQ(0, socket.shutdown(ShutdownType::SHUTDOWN_BOTH));
    EXPECT_EQ(-1, socket.shutdown(static_cast<ShutdownType::Value>(9)));
}

}  // namespace
}  // namespace qvlink::foundation
