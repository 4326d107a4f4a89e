/*
 * Checks a channel that wakes a waiting thread by sending a byte through a connected socket pair.
 * sendWakeup counts each request but writes a byte only if none is pending or the call is forced;
 * readWakeup takes one byte and the whole count. The tests read the server end with raw socket
 * calls too, which lets them compare the bytes really sent with the channel's own counters. A
 * channel has no sockets until open succeeds.
 */
#include "foundation/socket/controlchannel.h"

#include "testing/lowlevellogcapture.h"
#include "tests/foundation/socket/sockettesthelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/platform/processes.h"

namespace qvlink::foundation {
namespace {

// The bytes waiting on the server end, read without the channel.
std::string drain(SocketHandle serverEnd)
{
    std::string bytes;
    char buffer[64];
    // Gives the bytes time to arrive, peeking so that none is consumed. The result is ignored: if
    // nothing comes, the loop below ends at once and the string is empty.
    testing::eventually([&] {
        char c;
        return ::recv(serverEnd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    });
    ssize_t n;
    while ((n = ::recv(serverEnd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

TEST(ControlChannelTest, OpenSetsUpBothEnds)
{
    ControlChannel channel;
    EXPECT_EQ(k_INVALID_SOCKET, channel.clientEnd());
    EXPECT_EQ(k_INVALID_SOCKET, channel.serverEnd());
    ASSERT_EQ(0, channel.open());
    const SocketHandle client = channel.clientEnd();
    const SocketHandle server = channel.serverEnd();
    ASSERT_NE(k_INVALID_SOCKET, client);
    ASSERT_NE(k_INVALID_SOCKET, server);

    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(0, ::getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length));
    EXPECT_EQ(1, noDelay);
    // The server end must not block, so a read without a byte fails at once; the client end stays
    // blocking.
    EXPECT_NE(0, ::fcntl(server, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, ::fcntl(client, F_GETFL) & O_NONBLOCK);

    // Opening again replaces both ends with a working pair.
    const int openBefore = testing::numOpenDescriptors();
    ASSERT_EQ(0, channel.open());
    EXPECT_EQ(openBefore, testing::numOpenDescriptors());
    EXPECT_EQ(1, channel.sendWakeup(true));
    EXPECT_EQ("S", drain(channel.serverEnd()));
    EXPECT_EQ(0, channel.close());
    EXPECT_EQ(openBefore - 2, testing::numOpenDescriptors());
    EXPECT_EQ(k_INVALID_SOCKET, channel.clientEnd());
    EXPECT_EQ(0, channel.close());
}

TEST(ControlChannelTest, OneWakeupByteInFlight)
{
    ControlChannel channel;
    ASSERT_EQ(0, channel.open());
    // The first wake-up writes 'S'; the next ones find it pending.
    EXPECT_EQ(1, channel.sendWakeup(false));
    EXPECT_EQ(0, channel.sendWakeup(false));
    EXPECT_EQ(0, channel.sendWakeup(false));
    EXPECT_EQ(3, channel.pendingCount());
    // A forced one writes anyway.
    EXPECT_EQ(1, channel.sendWakeup(true));
    EXPECT_EQ(4, channel.pendingCount());
    // Draining goes past the channel, so its count stays at 4 until readWakeup resets it.
    EXPECT_EQ("SS", drain(channel.serverEnd()));
    // No byte left: the read fails, and takes the pending count all the same.
    EXPECT_EQ(-1, channel.readWakeup());
    EXPECT_EQ(0, channel.pendingCount());
    EXPECT_EQ(0u, channel.numReads());

    // Reading takes the pending count and one byte.
    EXPECT_EQ(1, channel.sendWakeup(false));
    EXPECT_EQ(0, channel.sendWakeup(false));
    ASSERT_TRUE(testing::eventually([&] {
        char c;
        return ::recv(channel.serverEnd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));
    // Returns the number of requests taken, here 2, although only one byte was read.
    EXPECT_EQ(2, channel.readWakeup());
    EXPECT_EQ(0, channel.pendingCount());
    EXPECT_EQ(1u, channel.numReads());
    EXPECT_EQ(1u, channel.numBytesRead());

    // Nothing left to read: -1.
    EXPECT_EQ(-1, channel.readWakeup());
    EXPECT_EQ(1u, channel.numReads());
}

TEST(ControlChannelTest, FailedWakeupIsLoggedAndTakenBack)
{
    testing_support::LowLevelLogCapture capture;
    ControlChannel channel;
    ASSERT_EQ(0, channel.open());
    ASSERT_EQ(0, ::shutdown(channel.clientEnd(), SHUT_WR));
    // Writing after the shutdown fails with a broken pipe, error 32 on Linux, as the logged text
    // shows.
    EXPECT_EQ(-3, channel.sendWakeup(false));
    // The failed request has to leave the count again. Otherwise the next wake-up would find one
    // pending and write nothing.
    EXPECT_EQ(0, channel.pendingCount());
    const auto messages = capture.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(LowLevelLog::e_ERROR, messages[0].severity);
    EXPECT_EQ("(PID: " + std::to_string(platform::currentProcessId()) +
                  ") Failed to communicate request to control channel "
                  "(platformErrorCode = 32, rc = -3).\n",
              messages[0].text);

    // The peer's end of stream: no byte comes.
    EXPECT_EQ(-1, channel.readWakeup());
}

}  // namespace
}  // namespace qvlink::foundation
