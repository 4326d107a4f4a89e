// The factory of compressing sockets and the pass-through socket.

#include "groups/api/connectors/compressedstreamsocketfactory.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "groups/api/connectors/zlibstreamsocket.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/compressiontestutil.h"

namespace {

using qvlink::api::CompressedStreamSocket;
using qvlink::api::CompressedStreamSocketCounters;
using qvlink::api::CompressedStreamSocketFactory;
using qvlink::api::ForwardingStreamSocket;
using qvlink::api::ZlibStreamSocket;
using compression_test::LoopbackPair;
using compression_test::plainSocket;
using compression_test::pythonDeflate;
using compression_test::pythonInflate;
using qvlink::foundation::BlockingMode;
using qvlink::foundation::ManagedStreamSocket;
using qvlink::foundation::StreamSocket;
using testing_support::LogCapture;

// The plain factory's sockets, counted as they go back to it.
class CountingPlainFactory : public qvlink::foundation::InetStreamSocketFactory {
  public:
    using InetStreamSocketFactory::allocate;
    using InetStreamSocketFactory::deallocate;

    // Only the two-argument overload is overridden. The using-declarations above keep the base's
    // other overloads callable on this type, because declaring any `deallocate` here would
    // otherwise hide them.
    void deallocate(StreamSocket* socket, bool closeHandle) override
    {
        ++d_returned;
        d_closedHandles += closeHandle ? 1 : 0;
        InetStreamSocketFactory::deallocate(socket, closeHandle);
    }

    // Counts both kinds of return, with and without closing, so the difference from
    // `d_closedHandles` is the number of sockets given back with their handle left open.
    int d_returned = 0;
    int d_closedHandles = 0;
};

TEST(CompressedStreamSocketFactory, SchemeZeroGivesAPassThroughSocketInTheRequestedMode)
{
    testing_support::runInChild([] {
        LogCapture log;
        qvlink::foundation::InetStreamSocketFactory plain;
        // The factory's own scheme is 1 while the call below asks for 0, so a pass-through result
        // shows that the argument of `allocate` wins over the constructor's scheme.
        CompressedStreamSocketFactory factory(&plain, BlockingMode::NONBLOCKING, 1, -1);
        LoopbackPair pair;
        ManagedStreamSocket socket = plainSocket(pair.local(), &plain);
        // Remembered now because a successful `allocate` empties `socket`; without it there would
        // be nothing to compare `wrappedSocket()` with.
        StreamSocket* wrapped = socket.get();

        CompressedStreamSocket* forwarding =
            factory.allocate(&socket, BlockingMode::NONBLOCKING, 0);
        // Fatal on purpose: the unchecked `static_cast` two lines down relies on this type check
        // having passed.
        ASSERT_NE(nullptr, dynamic_cast<ForwardingStreamSocket*>(forwarding));
        EXPECT_EQ(nullptr, socket.get());  // taken over
        EXPECT_EQ(wrapped, static_cast<ForwardingStreamSocket*>(forwarding)->wrappedSocket());
        EXPECT_TRUE(compression_test::isNonBlocking(pair.local()));

        const auto records = log.observer().recordsOf("CompressedStreamSocketFactory::allocate");
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("Allocated forwarding socket", records[0].d_message);
        EXPECT_EQ(160, records[0].d_severity);  // DEBUG
        // `false` leaves the handle open, since the pair never released its local end and still
        // owns it.
        factory.deallocate(forwarding, false);
    });
}

TEST(CompressedStreamSocketFactory, SchemeOneGivesAZlibSocketInTheSocketsOwnMode)
{
    testing_support::runInChild([] {
        LogCapture log;
        qvlink::foundation::InetStreamSocketFactory plain;
        // Each factory setting differs from what the test uses later: non-blocking against a
        // socket that reports blocking, scheme 0 against a requested 1. A result taken from the
        // wrong source therefore fails a check.
        CompressedStreamSocketFactory factory(&plain, BlockingMode::NONBLOCKING, 0, 9);
        LoopbackPair pair;
        auto* controlled = new compression_test::ControlledSocket(pair.local());
        controlled->d_reportedMode = BlockingMode::BLOCKING;
        // From here the managed pointer owns `controlled`; the raw pointer is kept only to set it
        // up and to compare identities.
        ManagedStreamSocket socket(controlled, [](StreamSocket* s) { delete s; });

        CompressedStreamSocket* compressed = factory.allocate(&socket, 1);
        auto* zlib = dynamic_cast<ZlibStreamSocket*>(compressed);
        ASSERT_NE(nullptr, zlib);
        EXPECT_EQ(controlled, zlib->wrappedSocket());
        // Preset to the opposite of the expected mode, so a `getBlockingMode` that wrote nothing
        // would fail the check.
        BlockingMode::Value mode = BlockingMode::NONBLOCKING;
        zlib->getBlockingMode(&mode);
        EXPECT_EQ(BlockingMode::BLOCKING, mode);  // the socket's own mode
        // The factory's level (9: header 78 DA).
        ASSERT_EQ(2, zlib->write("hi", 2));
        std::string wire;
        ASSERT_TRUE(compression_test::waitFor(pair.peer(), POLLIN));
        pair.peerDrain(&wire);
        EXPECT_EQ("78da", testing_support::toHex(wire.substr(0, 2)));
        // The compressed stream has not been ended yet, as `deallocate` comes later. That "hi" can
        // already be inflated shows that a write sends its data in decodable form without waiting
        // for more.
        EXPECT_EQ("hi", pythonInflate(wire).d_data);

        const auto records = log.observer().recordsOf("CompressedStreamSocketFactory::allocate");
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("Allocated zlib socket", records[0].d_message);
        factory.deallocate(compressed, false);
    });
}

TEST(CompressedStreamSocketFactory, ASocketThatCannotTellItsModeGetsTheFactorysMode)
{
    qvlink::foundation::InetStreamSocketFactory plain;
    LoopbackPair pair;
    // Both rounds share one descriptor, which works because each ends with `deallocate(...,
    // false)`. As they expect opposite modes on it, a factory that ignored its own mode would fail
    // one of them.
    for (BlockingMode::Value factoryMode : {BlockingMode::BLOCKING, BlockingMode::NONBLOCKING}) {
        CompressedStreamSocketFactory factory(&plain, factoryMode, 1, -1);
        ManagedStreamSocket socket = plainSocket(pair.local(), &plain);
        BlockingMode::Value unused;
        // Precondition of the test: if the socket could tell its mode, that mode would be used and
        // the fallback would never be reached.
        ASSERT_NE(0, socket->getBlockingMode(&unused));  // a plain socket cannot tell
        CompressedStreamSocket* compressed = factory.allocate(&socket, 0);
        ASSERT_NE(nullptr, compressed);
        EXPECT_EQ(factoryMode == BlockingMode::NONBLOCKING,
                  compression_test::isNonBlocking(pair.local()));
        factory.deallocate(compressed, false);
    }
}

TEST(CompressedStreamSocketFactory, UnknownSchemesGiveNullAndLeaveTheSocketWithTheCaller)
{
    testing_support::runInChild([] {
        LogCapture log;
        qvlink::foundation::InetStreamSocketFactory plain;
        CompressedStreamSocketFactory factory(&plain, BlockingMode::NONBLOCKING, 1, -1);
        LoopbackPair pair;
        // The factory's own scheme is the valid 1, so null here also shows that an unknown request
        // does not fall back to it.
        for (int scheme : {2, 3}) {
            ManagedStreamSocket socket = plainSocket(pair.local(), &plain);
            StreamSocket* original = socket.get();
            EXPECT_EQ(nullptr, factory.allocate(&socket, scheme));
            EXPECT_EQ(original, socket.get());
        }
        const auto records = log.observer().recordsOf("CompressedStreamSocketFactory::allocate");
        ASSERT_EQ(2u, records.size());
        EXPECT_EQ("Failed due to unknown compression: 2", records[0].d_message);
        EXPECT_EQ("Failed due to unknown compression: 3", records[1].d_message);
        EXPECT_EQ(64, records[0].d_severity);  // ERROR
    });
}

TEST(CompressedStreamSocketFactory, SocketsOverAHandleGoBackToThePlainFactoryWithoutClosing)
{
    CountingPlainFactory plain;
    CompressedStreamSocketFactory factory(&plain, BlockingMode::NONBLOCKING, 1, -1);
    LoopbackPair pair;

    // With only a handle given, the scheme comes from the constructor, here 1, hence a zlib
    // socket.
    StreamSocket* socket = factory.allocate(pair.local());
    ASSERT_NE(nullptr, dynamic_cast<ZlibStreamSocket*>(socket));
    factory.deallocate(socket, false);
    EXPECT_EQ(1, plain.d_returned);
    EXPECT_EQ(0, plain.d_closedHandles);
    EXPECT_TRUE(compression_test::isOpen(pair.local()));

    // A factory of an unknown scheme wraps nothing; the handle stays open.
    CompressedStreamSocketFactory unknown(&plain, BlockingMode::NONBLOCKING, 3, -1);
    EXPECT_EQ(nullptr, unknown.allocate(pair.local()));
    // Up from 1 to 2: the failed call had already put the handle into a plain socket, and gave
    // that socket back without closing the caller's handle.
    EXPECT_EQ(2, plain.d_returned);
    EXPECT_EQ(0, plain.d_closedHandles);
    EXPECT_TRUE(compression_test::isOpen(pair.local()));
}

TEST(CompressedStreamSocketFactory, DeallocateFlushesShutsDownAndClosesTheHandleOnce)
{
    CountingPlainFactory plain;
    CompressedStreamSocketFactory factory(&plain, BlockingMode::NONBLOCKING, 1, -1);
    LoopbackPair pair;
    // The one-argument `deallocate` below closes the handle. If the pair still owned it, the same
    // number would be closed twice, the second time perhaps after it was reused for another
    // descriptor.
    pair.releaseLocal();

    StreamSocket* socket = factory.allocate(pair.local());
    ASSERT_NE(nullptr, socket);
    const std::string data = compression_test::textBytes(3000);
    // The result counts the uncompressed bytes accepted, not the smaller or larger number that
    // goes over the wire.
    ASSERT_EQ(3000, socket->write(data.data(), 3000));
    factory.deallocate(socket);

    EXPECT_FALSE(compression_test::isOpen(pair.local()));
    EXPECT_EQ(1, plain.d_returned);
    EXPECT_EQ(0, plain.d_closedHandles);  // the factory closed it itself
    std::string wire;
    // The peer sees the end of the stream only after the local side has shut down, so inflating
    // all 3000 bytes from what arrived shows that pending output went out before that.
    ASSERT_TRUE(pair.peerReadToEnd(&wire));
    EXPECT_EQ(data, pythonInflate(wire).d_data);
}

TEST(CompressedStreamSocketFactory, NewSocketsComeFromThePlainFactory)
{
    CountingPlainFactory plain;
    CompressedStreamSocketFactory factory(&plain, BlockingMode::NONBLOCKING, 0, -1);
    StreamSocket* socket = factory.allocate();
    ASSERT_NE(nullptr, dynamic_cast<ForwardingStreamSocket*>(socket));
    // Read before `deallocate`, since the socket object must not be used afterwards; only the
    // number is needed for the check.
    const int handle = socket->handle();
    EXPECT_TRUE(compression_test::isOpen(handle));
    factory.deallocate(socket);
    EXPECT_FALSE(compression_test::isOpen(handle));
    EXPECT_EQ(1, plain.d_returned);

    // A new socket that cannot be wrapped is closed, not leaked.
    CompressedStreamSocketFactory unknown(&plain, BlockingMode::NONBLOCKING, 2, -1);
    // Taken as a base line so that the check below measures this one call, whatever the earlier
    // steps did to the count.
    const int before = plain.d_closedHandles;
    EXPECT_EQ(nullptr, unknown.allocate());
    // Unlike a handle passed in by the caller, this one was created inside `allocate` and nobody
    // else knows it, so it is returned with `closeHandle` true.
    EXPECT_EQ(before + 1, plain.d_closedHandles);
}

TEST(CompressedStreamSocketFactoryDeathTest, OnlyItsOwnKindsOfSocketCanBeDeallocated)
{
    qvlink::foundation::InetStreamSocketFactory plain;
    CompressedStreamSocketFactory factory(&plain, BlockingMode::NONBLOCKING, 1, -1);
    // The statement runs in a child process, so the pair and the foreign socket are created inside
    // it and the parent has nothing to release.
    EXPECT_DEATH(
        {
            LoopbackPair pair;
            factory.deallocate(new qvlink::foundation::InetStreamSocket(pair.local()), false);
        },
        "false && \"Unsupported streamSocket at deallocate\"");
}

// --- ForwardingStreamSocket ---------------------------------------------------

TEST(ForwardingStreamSocket, PassesBytesThroughAndCountsThem)
{
    qvlink::foundation::InetStreamSocketFactory plain;
    LoopbackPair pair;
    ManagedStreamSocket socket = plainSocket(pair.local(), &plain);
    // Declared after `plain` and `pair` and therefore destroyed before them, while both still
    // exist for the release of the wrapped socket.
    ForwardingStreamSocket forwarding(&socket, BlockingMode::NONBLOCKING);

    ASSERT_EQ(5, forwarding.write("hello", 5));
    const char more[] = "more";
    // Splits "more" into "mo" and "re": the gathered write must keep their order and return the
    // sum, 2 + 2 = 4.
    const qvlink::foundation::ConstSocketBuffer buffers[] = {{more, 2}, {more + 2, 2}};
    ASSERT_EQ(4, forwarding.writev(buffers, 2));
    std::string received;
    // TCP keeps no message boundaries, so the 5 + 4 = 9 bytes may arrive in several pieces. The
    // round limit lets the comparison below fail instead of looping forever.
    for (int i = 0; i < 100 && received.size() < 9; ++i) {
        compression_test::waitFor(pair.peer(), POLLIN, 1000);
        pair.peerDrain(&received);
    }
    EXPECT_EQ("hellomore", received);

    char buffer[16];
    // The peer has sent nothing yet, so the non-blocking read returns -4 at once. It still counts
    // as a read in the statistics below.
    EXPECT_EQ(-4, forwarding.read(buffer, sizeof buffer));
    ASSERT_TRUE(pair.peerWrite("abc"));
    ASSERT_TRUE(compression_test::waitFor(pair.local(), POLLIN));
    EXPECT_EQ(3, forwarding.read(buffer, sizeof buffer));

    using C = CompressedStreamSocketCounters;
    // Two reads, one of which got nothing and one 3 bytes, give 2 calls but 3 bytes. `write` and
    // `writev` count as one call each, giving 2 calls and 5 + 4 = 9 bytes. The caller's side and
    // the socket's side agree because nothing is compressed.
    const auto* counters = forwarding.statistics();
    EXPECT_EQ(3u, counters[C::BYTES_DELIVERED].load());
    EXPECT_EQ(3u, counters[C::BYTES_READ_FROM_SOCKET].load());
    EXPECT_EQ(2u, counters[C::READ_CALLS].load());
    EXPECT_EQ(2u, counters[C::SOCKET_READS].load());
    EXPECT_EQ(9u, counters[C::BYTES_ACCEPTED].load());
    EXPECT_EQ(9u, counters[C::BYTES_WRITTEN_TO_SOCKET].load());
    EXPECT_EQ(2u, counters[C::WRITE_CALLS].load());
    EXPECT_EQ(2u, counters[C::SOCKET_WRITES].load());

    // Everything else is the wrapped socket's.
    EXPECT_EQ(pair.local(), forwarding.handle());
    // The socket was made non-blocking at construction, so the check on the descriptor below can
    // pass only if the change reached the wrapped socket.
    EXPECT_EQ(0, forwarding.setBlockingMode(BlockingMode::BLOCKING));
    EXPECT_FALSE(compression_test::isNonBlocking(pair.local()));
}

}  // namespace
