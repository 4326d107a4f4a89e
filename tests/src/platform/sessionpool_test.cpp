/*
 * Runs a session pool against a loopback listener and checks that a connected and an imported
 * socket both become sessions with different handles and their own user data. The session and
 * factory classes do little more than hold the channel and create or delete the session. State
 * callbacks are collected in one event list; the test waits there for two up reports before it
 * closes the handles, and for two down reports before it stops the pool.
 */
#include "src/platform/sessionpool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "testing/channelpoolfixtures.h"

namespace qvlink::sessionPoolTest {
namespace {

using channelpool_testing::Events;

// A loopback listener of this process on an ephemeral port.
class Listener {
  public:
    Listener()
    {
        d_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system pick a free port, which getsockname reads back below. Nothing
        // calls accept: the listen backlog is enough for a client's connect to complete.
        sockaddr_in address = testing_support::loopback(0);
        ::bind(d_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(d_fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(d_fd, reinterpret_cast<sockaddr*>(&address), &length);
        d_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(d_fd); }

    std::uint16_t port() const { return d_port; }

  private:
    int d_fd;
    std::uint16_t d_port;
};

class PlainSession : public foundation::TransportSession {
  public:
    explicit PlainSession(foundation::TransportAsyncChannel* channel)
    : d_channel_p(channel)
    {
    }
    int start() override { return 0; }
    int stop() override { return 0; }
    foundation::TransportAsyncChannel* channel() override { return d_channel_p; }

  private:
    foundation::TransportAsyncChannel* d_channel_p;
};

class PlainFactory : public foundation::TransportSessionFactory {
  public:
    using foundation::TransportSessionFactory::allocate;
    // Answers within the call itself, with status 0 and a new session around the channel;
    // deallocate later deletes that session. The using-declaration above keeps the base class's
    // other allocate overloads visible, which this override would otherwise hide.
    void allocate(foundation::TransportAsyncChannel* channel,
                  const AllocationCallback& callback) override
    {
        callback(0, new PlainSession(channel));
    }
    void deallocate(foundation::TransportSession* session) override { delete session; }
};

struct Report {
    int d_state;
    int d_handle;
    void* d_userData;
};

TEST(SessionPoolImplTest, ConnectAndImportReachThePoolAndHandlesClose)
{
    PlainFactory factory;
    Listener listener;
    // Factory, listener and reports are declared before the pool, so they are destroyed after it
    // and outlive its use of them.
    Events<Report> reports;
    const SessionPool::SessionStateCallback callback =
        [&](int state, int handle, foundation::TransportSession*, void* userData) {
            reports.add(Report{state, handle, userData});
        };
    channelpool_testing::SocketSource sockets;
    std::unique_ptr<SessionPool> pool = std::make_unique<SessionPoolImpl>(
        foundation::ChannelPoolConfiguration(), [](int, int, void*) {});
    ASSERT_EQ(0, pool->start());

    int connected = 0;
    // Only the addresses of the two tags matter: they are the user data that tells the reports
    // apart.
    int connectTag = 1;
    ASSERT_EQ(0, pool->connect(&connected, callback,
                               foundation::IPv4Address("127.0.0.1", listener.port()), 1,
                               foundation::TimeInterval(1, 0), &factory, &connectTag));
    const int fd = channelpool_testing::connectTo(listener.port());
    ASSERT_GE(fd, 0);
    foundation::ManagedStreamSocket socket = sockets.make(fd);
    int imported = 0;
    int importTag = 2;
    ASSERT_EQ(0, pool->import(&imported, callback, &socket, &factory, &importTag));
    EXPECT_NE(connected, imported);

    const auto up = [](const Report& r) {
        return r.d_state == foundation::SessionState::SESSION_UP;
    };
    ASSERT_TRUE(reports.waitCount(up, 2));
    for (const Report& r : reports.entries()) {
        // Compared here and not in the callback, because by now both calls have returned and the
        // handles are stored.
        EXPECT_EQ(r.d_handle == connected ? &connectTag : &importTag, r.d_userData);
    }

    EXPECT_EQ(-1, pool->closeHandle(0));  // handles are never 0
    EXPECT_EQ(0, pool->closeHandle(connected));
    EXPECT_EQ(0, pool->closeHandle(imported));
    const auto down = [](const Report& r) {
        return r.d_state == foundation::SessionState::SESSION_DOWN;
    };
    EXPECT_TRUE(reports.waitCount(down, 2));
    EXPECT_EQ(0, pool->stop());
}

}  // namespace
}  // namespace qvlink::sessionPoolTest
