/*
 * Runs the simulator as a child process and checks what its owner sees over its life: the port it
 * listens on, its greeting to a client, and its exit status. The socket helpers act as a bare
 * client, so the greeting is compared byte by byte. The tests cover an end after the client
 * leaves, by stop(), by the destructor and through refused arguments.
 */
#include "testing/platformsim/platformsimprocess.h"

#include "testing/judge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using testing_support::PlatformSimProcess;

// Bounds the wait for the simulator's exit, so that one that hangs fails the test instead of
// blocking it.
constexpr std::chrono::milliseconds k_PATIENCE{20000};

// A plain TCP connection to 127.0.0.1:port whose reads give up after the
// patience; -1 when the connect fails.
int connectLoopback(int port)
{
    // On success the descriptor belongs to the caller, who must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    timeval timeout = {20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `count` bytes; fewer when the peer closes or the read times out.
std::string readBytes(int fd, std::size_t count)
{
    std::string data;
    char buffer[256];
    while (data.size() < count) {
        // Asking for no more than is still missing keeps later bytes unread in the socket. If 50
        // of 88 bytes arrive first, the next call asks for 38.
        const std::size_t want = std::min(sizeof buffer, count - data.size());
        const ssize_t got = ::recv(fd, buffer, want, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

TEST(PlatformSimProcessTest, GreetsAClientWithTheLegacyAliveAndEndsWhenItLeaves)
{
    PlatformSimProcess sim({"--lifetime", "30"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_GT(sim.port(), 0);

    const int fd = connectLoopback(sim.port());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string alive = readBytes(fd, 88);
    ::close(fd);
    ASSERT_EQ(88u, alive.size());

    // The legacy ALIVE: type 984, length 88, long form, BB BB and the
    // protocol version 1.6, service code 9, "Hi from <address>:<port>".
    std::string expected(88, '\0');
    // Numbers are big-endian: 0x03D8 is 3*256+216 = 984, and 0x58 is 88.
    const unsigned char head[] = {0x00, 0x00, 0x03, 0xD8, 0x00, 0x00, 0x00, 0x58};
    expected.replace(0, 8, reinterpret_cast<const char*>(head), 8);
    const unsigned char versions[] = {0xBB, 0xBB, 0x01, 0x06};
    expected.replace(24, 4, reinterpret_cast<const char*>(versions), 4);
    expected[55] = 9;
    // The text starts at byte 56, leaving 32 bytes. It needs at most 18 plus 5 port digits, 23 in
    // all, and the rest stays zero.
    const std::string key = "Hi from 127.0.0.1:" + std::to_string(sim.port());
    expected.replace(56, key.size(), key);
    EXPECT_EQ(testing_support::toHex(expected), testing_support::toHex(alive));

    int status = 0;
    ASSERT_TRUE(sim.waitForExit(k_PATIENCE, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The child has already been waited for, so stop() must hand back the status collected then.
    EXPECT_EQ(status, sim.stop());
}

TEST(PlatformSimProcessTest, StopEndsARunningSimulatorAndTheDestructorReapsIt)
{
    pid_t pid = -1;
    {
        PlatformSimProcess sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        pid = sim.pid();
        const int status = sim.stop();
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(SIGTERM, WTERMSIG(status));
        EXPECT_FALSE(sim.ok());
        EXPECT_EQ(status, sim.stop());
    }
    {
        // No stop() here, so only the destructor can end and reap this child.
        PlatformSimProcess sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        pid = sim.pid();
    }
    // Reaped: no child of this process has that id any more.
    errno = 0;
    // A result of 0 would mean the child still runs, and its pid that it had ended but was not yet
    // reaped.
    EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST(PlatformSimProcessTest, ReportsASimulatorThatRefusesItsArguments)
{
    PlatformSimProcess sim({"--at", "nonsense"});
    EXPECT_FALSE(sim.ok());
    EXPECT_EQ(0, sim.port());
    EXPECT_NE(std::string::npos, sim.error().find("ended before printing its port")) << sim.error();
    // The simulator ended by itself, so stop() must report its own exit code 2 and not a signal.
    const int status = sim.stop();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(2, WEXITSTATUS(status));
}

}  // namespace
