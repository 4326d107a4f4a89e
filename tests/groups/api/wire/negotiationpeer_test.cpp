// The negotiator over a real TCP connection on loopback, with socat as the
// peer: socat replays fixture bytes (written with `xxd -r -p`) and captures
// what the client sends, which is compared with the bytes Python's struct
// builds. The channel is the channel pool's, so reads are timed. Every wait
// is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/socket/channelpool.h"
#include "foundation/socket/channelpoolchannel.h"
#include "groups/api/wire/nuvrelsessionnegotiator.h"
#include "groups/api/wire/sessioninfo.h"
#include "testing/channelpoolharness.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/threadfixtures.h"
#include "tests/groups/api/wire/negotiationfixtures.h"

namespace {

using qvlink::api::NuvrelSessionNegotiator;
using qvlink::api::SessionInfo;
using namespace negotiation_testing;

using testing_support::k_PATIENCE;

// A socat process that connects to a port of this process and runs a shell
// script in a scratch directory as the other end of the connection.
class SocatPeer {
  public:
    SocatPeer()
    {
        char path[] = "/tmp/qv_negotiation_XXXXXX";
        if (::mkdtemp(path)) {
            d_directory = path;
        }
    }

    ~SocatPeer()
    {
        if (!d_directory.empty()) {
            testing_support::runCommand("rm -rf '" + d_directory + "'");
        }
        if (d_listener >= 0) {
            ::close(d_listener);
        }
    }

    const std::string& directory() const { return d_directory; }

    // Writes `bytes` to `name` in the scratch directory through xxd.
    bool writeFixture(const std::string& name, const std::string& bytes)
    {
        int status = -1;
        testing_support::runCommand("printf '%s' '" + testing_support::toHex(bytes) +
                                        "' | xxd -r -p > '" + d_directory + "/" + name + "'",
                                    &status);
        return status == 0 && testing_support::readWholeFile(d_directory + "/" + name) == bytes;
    }

    // Listens on a loopback port, starts socat with `script` (run by sh in
    // the scratch directory, its standard input what the client sends, its
    // output what the client receives), and returns the accepted
    // connection's descriptor (-1 on failure).
    int start(const std::string& script)
    {
        testing_support::writeWholeFile(d_directory + "/peer.sh", script);
        d_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(d_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(d_listener, 1) != 0 ||
            ::getsockname(d_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return -1;
        }
        const int port = ntohs(address.sin_port);
        // In the background, bounded by `timeout`; its output goes to a file
        // so that the shell returns at once.
        testing_support::runCommand("cd '" + d_directory + "' && (timeout 20 socat -T 20 TCP:127.0.0.1:" +
                                    std::to_string(port) +
                                    " SYSTEM:'sh peer.sh' >socat.log 2>&1 &)");
        pollfd entry{d_listener, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(k_PATIENCE.count() * 1000)) != 1) {
            return -1;
        }
        return ::accept4(d_listener, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // The file `name` once it holds `size` bytes (what it holds after the
    // patience otherwise).
    std::string waitForFile(const std::string& name, std::size_t size)
    {
        const auto end = std::chrono::steady_clock::now() + k_PATIENCE;
        std::string contents;
        do {
            contents = testing_support::readWholeFile(d_directory + "/" + name);
            if (contents.size() >= size) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return contents;
    }

  private:
    std::string d_directory;
    int d_listener = -1;
};

// What the callback reported, from the dispatcher thread.
class Outcome {
  public:
    void set(int result, const SessionInfo& info)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_results.push_back(result);
        d_info = std::make_unique<SessionInfo>(info);
        d_condition.notify_all();
    }

    bool wait()
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_condition.wait_for(lock, k_PATIENCE, [this] { return !d_results.empty(); });
    }

    std::vector<int> results()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_results;
    }

    SessionInfo info()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return SessionInfo(*d_info);
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_condition;
    std::vector<int> d_results;
    std::unique_ptr<SessionInfo> d_info;
};

// A channel pool channel over the accepted connection, fed by the pool's
// data callback as the session pool feeds its channels.
class PoolChannelFixture {
  public:
    PoolChannelFixture()
    {
        qvlink::foundation::ChannelPoolConfiguration config;
        config.setReadTimeout(0.0);
        d_harness = std::make_unique<channelpool_testing::PoolHarness>(config);
        d_harness->setReader([this](int* consumed, int* needed, const qvlink::foundation::DataMsg& msg) {
            std::shared_ptr<qvlink::foundation::ChannelPoolChannel> channel;
            {
                std::lock_guard<std::mutex> guard(d_mutex);
                channel = d_channel;
            }
            if (channel) {
                channel->deliverData(consumed, needed, msg);
            }
            else {
                *consumed = 0;
                *needed = 1;
            }
        });
    }

    ~PoolChannelFixture()
    {
        std::shared_ptr<qvlink::foundation::ChannelPoolChannel> channel;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            channel.swap(d_channel);
        }
        if (channel) {
            channel->close();
        }
        d_harness.reset();
    }

    // Imports `fd`; the channel, or null.
    qvlink::foundation::ChannelPoolChannel* open(int fd)
    {
        if (d_harness->pool().start() != 0 || d_harness->importFd(fd, 1, false) != 0) {
            return nullptr;
        }
        const int id = d_harness->waitOpened(1);
        if (id == 0) {
            return nullptr;
        }
        auto channel = std::make_shared<qvlink::foundation::ChannelPoolChannel>(
            id, &d_harness->pool(), &d_chains, &d_blobBuffers);
        channel->setLifetimeOwner(channel);
        std::lock_guard<std::mutex> guard(d_mutex);
        d_channel = channel;
        return channel.get();
    }

  private:
    qvlink::foundation::PooledBufferChainFactory d_chains{16};
    qvlink::foundation::PooledBlobBufferFactory d_blobBuffers{16};
    std::unique_ptr<channelpool_testing::PoolHarness> d_harness;
    std::mutex d_mutex;
    std::shared_ptr<qvlink::foundation::ChannelPoolChannel> d_channel;
};

struct PeerCase {
    const char* d_label;
    std::vector<std::int32_t> d_schemes;
    const char* d_alive;
    const char* d_ask;    // what the client must send
    const char* d_grant;
    const char* d_compression;
};

void PrintTo(const PeerCase& c, std::ostream* stream)
{
    *stream << c.d_label;
}

class NegotiationPeerTest : public ::testing::TestWithParam<PeerCase> {};

// The client's CONNECTASK as socat captured it, the result, and the bytes
// the peer sent after the grant, read by the next reader of the channel.
TEST_P(NegotiationPeerTest, NegotiatesWithARawPeer)
{
    const PeerCase& c = GetParam();
    const auto fixtures = negotiationFixtures(::getpid());
    ASSERT_FALSE(fixtures.empty());
    const std::string ask = fixtures.at(c.d_ask);
    const std::string tail = fixtures.at("tail");

    SocatPeer peer;
    ASSERT_FALSE(peer.directory().empty());
    ASSERT_TRUE(peer.writeFixture("alive.bin", fixtures.at(c.d_alive)));
    ASSERT_TRUE(peer.writeFixture("grant.bin", fixtures.at(c.d_grant)));
    ASSERT_TRUE(peer.writeFixture("tail.bin", tail));
    const int fd = peer.start("cat alive.bin\nhead -c " + std::to_string(ask.size()) +
                              " > captured.bin\ncat grant.bin tail.bin\ncat > /dev/null\n");
    ASSERT_GE(fd, 0);

    PoolChannelFixture pool;
    qvlink::foundation::ChannelPoolChannel* channel = pool.open(fd);
    ASSERT_NE(nullptr, channel);

    Outcome outcome;
    qvlink::foundation::PooledBufferChainFactory factory(64);
    const std::uint8_t protocol[4] = {1, 6, 0, 0};
    auto negotiator = std::make_unique<NuvrelSessionNegotiator>(
        channel, NuvrelSessionNegotiator::e_CONNECTING,
        [&outcome](int result, const SessionInfo& info) { outcome.set(result, info); }, &factory,
        k_PRODUCT_TYPE, k_APPLICATION_VERSION, protocol, k_SERIAL_NUMBER, k_FEATURES, 10,
        c.d_schemes, 1);
    EXPECT_EQ(0, negotiator->start());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(std::vector<int>{0}, outcome.results());
    const SessionInfo info = outcome.info();
    EXPECT_EQ(4242U, info.processId());
    EXPECT_EQ(c.d_compression, std::string(info.compressionUsedName()));
    EXPECT_EQ(1U, info.features().count(std::string_view("CLUSTER_INSTANCE_ID")));
    negotiator.reset();

    EXPECT_EQ(testing_support::toHex(ask),
              testing_support::toHex(peer.waitForFile("captured.bin", ask.size())));

    // The next reader gets every byte the peer sent after the grant.
    std::mutex mutex;
    std::condition_variable condition;
    std::string received;
    bool done = false;
    ASSERT_EQ(0, channel->read(static_cast<int>(tail.size()),
                               [&](int status, int* consumed, int* needed,
                                   const qvlink::foundation::DataMsg& data) {
                                   std::lock_guard<std::mutex> guard(mutex);
                                   if (status == 0) {
                                       received.resize(static_cast<std::size_t>(data.length()));
                                       data.data()->copyOut(&received[0], data.length(), 0);
                                       *consumed = data.length();
                                   }
                                   *needed = 0;
                                   done = true;
                                   condition.notify_all();
                               }));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(condition.wait_for(lock, k_PATIENCE, [&] { return done; }));
    EXPECT_EQ(testing_support::toHex(tail), testing_support::toHex(received));
}

INSTANTIATE_TEST_SUITE_P(
    Framings, NegotiationPeerTest,
    ::testing::Values(PeerCase{"prolog framing, ZLIB", {2, 1}, "alive16", "ask16_m6",
                               "grant16_m2", "e_ZLIB"},
                      PeerCase{"legacy framing", {}, "alive_plain", "ask_legacy", "legacy_grant",
                               "e_NONE"}),
    [](const ::testing::TestParamInfo<PeerCase>& info) {
        return info.index == 0 ? std::string("Prolog") : std::string("Legacy");
    });

// A peer that never grants: the channel pool channel's timed read ends the
// negotiation with result 4 after the time-out (1 second here).
TEST(NegotiationPeerTimeoutTest, SilentPeerTimesOut)
{
    const auto fixtures = negotiationFixtures(::getpid());
    ASSERT_FALSE(fixtures.empty());
    SocatPeer peer;
    ASSERT_TRUE(peer.writeFixture("alive.bin", fixtures.at("alive16")));
    const int fd = peer.start("cat alive.bin\ncat > /dev/null\n");
    ASSERT_GE(fd, 0);
    PoolChannelFixture pool;
    qvlink::foundation::ChannelPoolChannel* channel = pool.open(fd);
    ASSERT_NE(nullptr, channel);

    Outcome outcome;
    qvlink::foundation::PooledBufferChainFactory factory(64);
    const std::uint8_t protocol[4] = {1, 6, 0, 0};
    auto negotiator = std::make_unique<NuvrelSessionNegotiator>(
        channel, NuvrelSessionNegotiator::e_CONNECTING,
        [&outcome](int result, const SessionInfo& info) { outcome.set(result, info); }, &factory,
        k_PRODUCT_TYPE, k_APPLICATION_VERSION, protocol, k_SERIAL_NUMBER, k_FEATURES, 1, 1);
    EXPECT_EQ(0, negotiator->start());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(std::vector<int>{4}, outcome.results());
    EXPECT_EQ(NuvrelSessionNegotiator::COMPLETE, negotiator->state());
}

}  // namespace
