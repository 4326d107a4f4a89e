// The plain TLS step: ALIVE hands a plain socket over the same handle with
// every later byte intact, START_TLS and other messages fail, a failed read
// reports TIMEOUT, whole messages only, cancelling changes nothing, and a
// negotiator dropped while its read waits is never called back.

#include "groups/api/connectors/nosslnegotiator.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/pooledbufferchain.h"
#include "groups/api/connectors/channel.h"
#include "groups/api/wire/sessioninfo.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/channeltestutil.h"

namespace {

using qvlink::api::Channel;
using qvlink::api::ChannelFactory;
using qvlink::api::NoSslNegotiatorFactory;
using channel_test::Recorder;
using channel_test::RunningEventManager;
using channel_test::SocketPair;
using testing_support::LogCapture;
using testing_support::runInChild;

// The server's messages, made by Python's struct: name -> bytes.
std::map<std::string, std::string> serverMessages()
{
    // A v1 message packs a 12-byte prolog and pads it with zero bytes to its length, so alive40 is
    // 12 + 28 bytes while its words field stays 6. A v0 message is two 32-bit numbers and 16 zero
    // bytes, 24 in all. Numbers are big-endian: type 984 goes out as 03 d8.
    const std::string script =
        "import struct\n"
        "def v1(kind, length=24, words=6):\n"
        "    head = struct.pack('>BBHIHBB', 1, 6, kind, length, words, 0, 5)\n"
        "    return head + bytes(length - len(head))\n"
        "def v0(kind):\n"
        "    return struct.pack('>II', kind, 24) + bytes(16)\n"
        "cases = [('alive', v1(984)), ('alive40', v1(984, 40)), ('starttls', v1(1200)),\n"
        "         ('connectask', v1(951)), ('stoptls', v1(1202)), ('alivev0', v0(984)),\n"
        "         ('starttlsv0', v0(1200))]\n"
        "for name, data in cases:\n"
        "    print(name, data.hex())\n";
    std::string output;
    std::map<std::string, std::string> messages;
    // When Python cannot be run the map stays empty. The callers compare its size with 7 before
    // they look a name up, so they stop there and at() does not throw.
    if (!testing_support::runPython(script, &output)) {
        return messages;
    }
    for (const auto& line : testing_support::splitLines(output)) {
        // A line that is not exactly a name and a hex string is skipped, which then shows as a
        // count below 7 in the callers.
        if (line.size() == 2) {
            messages[line[0]] = testing_support::bytesFromHex(line[1]);
        }
    }
    return messages;
}

// What the result callback saw, kept as plain values because the socket itself is moved elsewhere.
// The handle is -1 when no socket came with the result.
struct Report {
    int d_result;
    bool d_hasSocket;
    int d_handle;
};

// One negotiation over a loopback pair, set up as the platform connector
// does it: an exact-reading channel handed to the negotiator.
class Negotiation {
  public:
    explicit Negotiation(RunningEventManager* manager)
    : d_manager_p(manager)
    , d_factory(1 << 20, manager->get(), &d_chains, &d_blobs)
    {
        d_sessionInfo.peerAddress() = qvlink::foundation::IPv4Address("10.1.2.3", 8194);
        // The handle's number is kept after the channel takes it over, so that a test can later
        // ask whether the descriptor is still open and compare it with the handle of the socket
        // handed out.
        d_handle = d_pair.releaseLocal();
        d_channel_p = d_factory.allocate(d_handle);
        // In this mode the channel takes no more from the socket than the read asks for. Without
        // it, bytes behind the server's message could end up in the channel's buffers and be lost
        // to the next owner of the handle.
        d_channel_p->setExactReadMode(1);
        ChannelFactory* factory = &d_factory;
        // The deleter gives the channel back to the factory that allocated it, so d_factory has to
        // outlive whoever holds the channel. The cast is needed because the managed pointer
        // carries the base type.
        qvlink::api::ManagedAsyncChannel channel(d_channel_p, [factory](qvlink::api::AsyncChannel* c) {
            factory->deallocate(static_cast<Channel*>(c));
        });
        // The callback captures shared copies of the two result stores and not this object, so the
        // stores exist for as long as the callback does.
        std::shared_ptr<Recorder<Report>> reports = d_reports;
        std::shared_ptr<std::vector<qvlink::foundation::ManagedStreamSocket>> sockets = d_sockets;
        d_negotiatorFactory.allocate(
            &d_negotiator,
            [reports, sockets](int result, qvlink::foundation::ManagedStreamSocket* socket) {
                // The handle is read before the socket is moved out below; after the move there is
                // no socket left here to ask.
                const Report report{result, static_cast<bool>(*socket),
                                    *socket ? (*socket)->handle() : -1};
                // The socket is stored before the report is added. Tests wait for the report count
                // and then read sockets() from their own thread, so the other order could let them
                // find the vector still empty.
                if (*socket) {
                    sockets->push_back(std::move(*socket));
                }
                reports->add(report);
            },
            d_handle, &channel, &d_sessionInfo, "localhost");
        // Taking the channel means emptying the caller's pointer. This is recorded here because
        // the local pointer is gone when the constructor returns.
        d_channelTaken = !channel;
    }

    ~Negotiation()
    {
        // The negotiator and the sockets go first, while the factories they return their channel
        // to still exist. The drain then lets work they posted to the dispatcher run before the
        // members are destroyed.
        d_negotiator.reset();
        d_sockets->clear();
        d_manager_p->drain();
    }

    int handle() const { return d_handle; }
    int peer() const { return d_pair.peer(); }
    SocketPair& pair() { return d_pair; }
    Channel* channel() { return d_channel_p; }
    bool channelTaken() const { return d_channelTaken; }
    qvlink::api::ManagedSslNegotiator& negotiator() { return d_negotiator; }
    Recorder<Report>& reports() { return *d_reports; }
    std::vector<qvlink::foundation::ManagedStreamSocket>& sockets() { return *d_sockets; }

  private:
    RunningEventManager* d_manager_p;
    qvlink::foundation::PooledBufferChainFactory d_chains{8};
    qvlink::foundation::PooledBlobBufferFactory d_blobs{16};
    ChannelFactory d_factory;
    NoSslNegotiatorFactory d_negotiatorFactory;
    qvlink::api::SessionInfo d_sessionInfo;
    SocketPair d_pair;
    int d_handle = -1;
    // Borrowed, not owned: the channel belongs to the negotiator or to what it handed over. Tests
    // read its counters before they reset the negotiator.
    Channel* d_channel_p = nullptr;
    bool d_channelTaken = false;
    std::shared_ptr<Recorder<Report>> d_reports = std::make_shared<Recorder<Report>>();
    std::shared_ptr<std::vector<qvlink::foundation::ManagedStreamSocket>> d_sockets =
        std::make_shared<std::vector<qvlink::foundation::ManagedStreamSocket>>();
    qvlink::api::ManagedSslNegotiator d_negotiator;
};

// Waits until the channel has taken `count` bytes off the socket.
bool waitForBytesRead(Channel* channel, int count)
{
    const auto deadline = std::chrono::steady_clock::now() + channel_test::k_PATIENCE;
    // The count is polled because the channel reads on another thread. Reaching more than `count`
    // also ends the wait, so a caller that cares about too many bytes has to compare the exact
    // number itself.
    while (channel->numBytesRead() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(NoSslNegotiatorDeathTest, TheServersAnswerDecides)
{
    runInChild([] {
        const std::map<std::string, std::string> messages = serverMessages();
        // An ASSERT leaves just the lambda it stands in, which is enough here because the whole
        // test body is inside it.
        ASSERT_EQ(7u, messages.size());
        LogCapture log;
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());

        const std::string category = "NoSslNegotiator::readCallback";
        const struct {
            const char* d_message;
            int d_result;
            const char* d_info;  // null: success
        } k_CASES[] = {
            {"alive", 0, nullptr},
            {"alive40", 0, nullptr},
            {"alivev0", 0, nullptr},
            {"starttls", 2, "Received message START_TLS from server, but SSL is not configured."},
            {"starttlsv0", 2,
             "Received message START_TLS from server, but SSL is not configured."},
            {"connectask", 2, "Unexpected message CONNECTASK, failing SSL negotiation."},
            {"stoptls", 2, "Unexpected message UNKNOWN, failing SSL negotiation."},
        };
        for (const auto& c : k_CASES) {
            // Lines from the previous case are taken out first; otherwise the count of exactly one
            // deletion line further down would add up over the successful cases.
            log.observer().take();
            Negotiation negotiation(&manager);
            ASSERT_TRUE(negotiation.channelTaken());
            // These bytes are sent in the same write as the message, so they may already lie in
            // the socket buffer while the negotiator reads. A read that takes too much would
            // swallow part of them.
            const std::string extra = "bytes for the next owner";
            ASSERT_EQ(0, negotiation.negotiator()->startSslNegotiation()) << c.d_message;
            ASSERT_TRUE(
                channel_test::writeAll(negotiation.peer(), messages.at(c.d_message) + extra));
            ASSERT_TRUE(negotiation.reports().waitForCount(1)) << c.d_message;
            // The report is added from inside the callback. Draining lets the dispatcher finish
            // that round of work before the log and the counters are examined.
            ASSERT_TRUE(manager.drain());
            const Report report = negotiation.reports().values()[0];
            EXPECT_EQ(c.d_result, report.d_result) << c.d_message;
            // The channel must have taken the message and nothing else, also when the message is
            // refused: 24 bytes for alive or starttls, 40 for alive40, with the extra bytes left
            // in the socket.
            EXPECT_EQ(static_cast<int>(messages.at(c.d_message).size()),
                      negotiation.channel()->numBytesRead())
                << c.d_message;
            if (c.d_info) {
                EXPECT_FALSE(report.d_hasSocket) << c.d_message;
                EXPECT_TRUE(log.observer().contains(category + "|128|" + c.d_info)) << c.d_message;
                // A refused message yields no socket, so the ownership checks below do not apply.
                // The destructor of Negotiation cleans up this case.
                continue;
            }
            // A plain socket over the same handle; the channel let it go.
            ASSERT_TRUE(report.d_hasSocket) << c.d_message;
            EXPECT_EQ(negotiation.handle(), report.d_handle) << c.d_message;
            EXPECT_TRUE(log.observer().contains(
                category + "|160|SSL not required for host: " + "127.0.0.1:" +
                std::to_string(negotiation.channel()->peerAddress().portNumber())))
                << c.d_message;
            // With the negotiator gone and its posted work done, the handed-over socket is the
            // remaining owner of the handle. If the channel still closed the handle on its way
            // out, the next check would find it closed.
            negotiation.negotiator().reset();
            ASSERT_TRUE(manager.drain());
            EXPECT_TRUE(channel_test::isOpen(negotiation.handle())) << c.d_message;
            qvlink::foundation::StreamSocket& socket = *negotiation.sockets()[0];
            // The buffer has the exact size of the extra text, 24 bytes, so a missing or shifted
            // byte shows either in the read count or in the comparison.
            std::string rest(extra.size(), '\0');
            ASSERT_TRUE(channel_test::waitFor(negotiation.handle(), POLLIN));
            EXPECT_EQ(static_cast<int>(extra.size()),
                      socket.read(rest.data(), static_cast<int>(rest.size())))
                << c.d_message;
            EXPECT_EQ(extra, rest) << c.d_message;

            // Releasing the socket closes the handle, through the factory.
            negotiation.sockets().clear();
            EXPECT_FALSE(channel_test::isOpen(negotiation.handle())) << c.d_message;
            // One line means the deleter ran once for the handed-over socket. Two would mean a
            // double release, none that the socket did not go back through the factory.
            EXPECT_EQ(1u, log.observer()
                              .find("factoryDeleterAdaptor", channel_test::k_INFO, "deleting 0x")
                              .size())
                << c.d_message;
        }
    });
}

TEST(NoSslNegotiatorTest, OnlyAWholeMessageCounts)
{
    const std::map<std::string, std::string> messages = serverMessages();
    ASSERT_EQ(7u, messages.size());
    RunningEventManager manager;
    ASSERT_TRUE(manager.ok());
    Negotiation negotiation(&manager);
    ASSERT_EQ(0, negotiation.negotiator()->startSslNegotiation());
    // Cancelling the plain negotiator changes nothing.
    negotiation.negotiator()->cancel();

    const std::string& alive = messages.at("alive40");
    // The cuts test different kinds of incomplete: 10 bytes end inside the 12-byte prolog, 24
    // bytes would be a whole message of the shorter kind, and 39 bytes are one short of the
    // announced 40.
    const struct {
        int d_from;
        int d_to;
    } k_CHUNKS[] = {{0, 10}, {10, 24}, {24, 39}};
    for (const auto& chunk : k_CHUNKS) {
        ASSERT_TRUE(channel_test::writeAll(negotiation.peer(),
                                           alive.substr(chunk.d_from, chunk.d_to - chunk.d_from)));
        // Waiting until the channel has taken the chunk gives the check for no report its meaning;
        // without it the check could pass because the bytes had not been read yet.
        ASSERT_TRUE(waitForBytesRead(negotiation.channel(), chunk.d_to));
        ASSERT_TRUE(manager.drain());
        EXPECT_EQ(0u, negotiation.reports().size()) << chunk.d_to;
    }
    // This write carries the missing 40th byte and four more. The channel count must stop at 40,
    // and the four are then read straight from the handle, which the stored socket keeps open.
    ASSERT_TRUE(channel_test::writeAll(negotiation.peer(), alive.substr(39) + "tail"));
    ASSERT_TRUE(negotiation.reports().waitForCount(1));
    EXPECT_EQ(0, negotiation.reports().values()[0].d_result);
    EXPECT_EQ(40, negotiation.channel()->numBytesRead());
    EXPECT_EQ("tail", channel_test::readBytes(negotiation.handle(), 4));
}

TEST(NoSslNegotiatorDeathTest, AFailedReadReportsTimeOutWithoutASocket)
{
    runInChild([] {
        LogCapture log;
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());
        Negotiation negotiation(&manager);
        ASSERT_EQ(0, negotiation.negotiator()->startSslNegotiation());
        // Closing the peer ends the stream while the read waits for its first byte, so the read
        // fails without any message having arrived.
        negotiation.pair().closePeer();
        ASSERT_TRUE(negotiation.reports().waitForCount(1));
        ASSERT_TRUE(manager.drain());
        EXPECT_EQ(1, negotiation.reports().values()[0].d_result);
        EXPECT_FALSE(negotiation.reports().values()[0].d_hasSocket);
        EXPECT_TRUE(
            log.observer().contains("NoSslNegotiator::readCallback|96|Read from 10.1.2.3:8194 "
                                    "failed, status=2"));
        EXPECT_EQ(1u, negotiation.reports().size());
    });
}

TEST(NoSslNegotiatorDeathTest, ARefusedReadIsNotReported)
{
    runInChild([] {
        LogCapture log;
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());
        Negotiation negotiation(&manager);
        // The channel is closed but still held by the negotiator, so the read is refused at the
        // moment it is enqueued. The caller learns this from the return value -2 and gets no
        // callback on top of it.
        negotiation.channel()->close();
        EXPECT_EQ(-2, negotiation.negotiator()->startSslNegotiation());
        ASSERT_TRUE(manager.drain());
        EXPECT_EQ(0u, negotiation.reports().size());
        EXPECT_TRUE(log.observer().contains(
            "NoSslNegotiator::startSslNegotiation|96|Failed to enqueue read request, rc = -2"));
    });
}

TEST(NoSslNegotiatorTest, ANegotiatorDroppedWhileItsReadWaitsIsNotCalledBack)
{
    RunningEventManager manager;
    ASSERT_TRUE(manager.ok());
    Negotiation negotiation(&manager);
    ASSERT_EQ(0, negotiation.negotiator()->startSslNegotiation());
    // This drain makes sure the read has reached the dispatcher and is really waiting; otherwise
    // the reset below could test a negotiator whose read had not begun.
    ASSERT_TRUE(manager.drain());
    // The owner drops the negotiator (after its deadline): the channel goes
    // with it and cancels the read on the dispatcher thread.
    negotiation.negotiator().reset();
    ASSERT_TRUE(manager.drain());
    // Nothing was handed over, so dropping the negotiator has to close the handle too, and it does
    // so without a report.
    EXPECT_EQ(0u, negotiation.reports().size());
    EXPECT_FALSE(channel_test::isOpen(negotiation.handle()));
}

TEST(NoSslNegotiatorTest, TheResultCallbackIsReleasedAfterReporting)
{
    RunningEventManager manager;
    ASSERT_TRUE(manager.ok());
    qvlink::foundation::PooledBufferChainFactory chains(8);
    qvlink::foundation::PooledBlobBufferFactory blobs(16);
    ChannelFactory factory(1 << 20, manager.get(), &chains, &blobs);
    NoSslNegotiatorFactory negotiators;
    qvlink::api::SessionInfo sessionInfo;
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    const int handle = pair.releaseLocal();
    qvlink::api::ManagedAsyncChannel channel(factory.allocate(handle), [&factory](qvlink::api::AsyncChannel* c) {
        factory.deallocate(static_cast<Channel*>(c));
    });

    // The callback holds something that tells when the callback is gone.
    auto token = std::make_shared<int>(0);
    // A weak reference watches the token without keeping it alive, so it expires when the last
    // copy of the callback is destroyed.
    std::weak_ptr<int> watch = token;
    auto reports = std::make_shared<Recorder<int>>();
    qvlink::api::ManagedSslNegotiator negotiator;
    negotiators.allocate(
        &negotiator,
        [token, reports](int result, qvlink::foundation::ManagedStreamSocket*) { reports->add(result); },
        handle, &channel, &sessionInfo, "");
    // The test gives up its own reference. From here on the callback's copies are what keeps the
    // token alive.
    token.reset();
    ASSERT_EQ(0, negotiator->startSslNegotiation());
    pair.closePeer();
    ASSERT_TRUE(reports->waitForCount(1));
    // A copy of the callback may still be on the dispatcher's stack when the report arrives. The
    // drain lets it go, and since the negotiator is still alive at the check, its destruction
    // cannot be what released the token.
    ASSERT_TRUE(manager.drain());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(std::vector<int>{1}, reports->values());
    // The channel returns to the local factory, so the negotiator is dropped and its posted work
    // finished while factory and buffer pools still exist.
    negotiator.reset();
    ASSERT_TRUE(manager.drain());
}

}  // namespace
