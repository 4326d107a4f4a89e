#ifndef TESTS_FOUNDATION_SOCKET_SOCKETTESTHELPERS_H
#define TESTS_FOUNDATION_SOCKET_SOCKETTESTHELPERS_H

// Loopback fixtures for the socket tests, built straight on the system
// calls so that they do not depend on the code under test: a connected TCP
// pair, a listening socket, a port with no listener, and descriptor checks.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/loopback.h"
#include "testing/threadfixtures.h"

namespace qvlink::foundation::testing {

using testing_support::closedPort;
using testing_support::eventually;
using testing_support::k_PATIENCE;

inline bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

using testing_support::loopback;

inline std::uint16_t localPort(int fd)
{
    sockaddr_in address;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening TCP socket on 127.0.0.1 and an ephemeral port.
class Listener {
  public:
    explicit Listener(int backlog = 8)
    {
        d_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(0);
        EXPECT_EQ(0, ::bind(d_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, ::listen(d_fd, backlog));
        d_port = localPort(d_fd);
    }
    ~Listener()
    {
        if (d_fd >= 0) {
            ::close(d_fd);
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return d_fd; }
    std::uint16_t port() const { return d_port; }

  private:
    int d_fd = -1;
    std::uint16_t d_port = 0;
};

// Two connected TCP sockets over loopback: `client` connected, `server`
// accepted.
class TcpPair {
  public:
    TcpPair()
    {
        Listener listener;
        d_client = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(listener.port());
        EXPECT_EQ(0,
                  ::connect(d_client, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        d_server = ::accept(listener.fd(), nullptr, nullptr);
        EXPECT_GE(d_server, 0);
    }
    ~TcpPair()
    {
        closeClient();
        closeServer();
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    int client() const { return d_client; }
    int server() const { return d_server; }

    void closeClient()
    {
        if (d_client >= 0) {
            ::close(d_client);
            d_client = -1;
        }
    }
    void closeServer()
    {
        if (d_server >= 0) {
            ::close(d_server);
            d_server = -1;
        }
    }

  private:
    int d_client = -1;
    int d_server = -1;
};

// The number of descriptors this process has open.
inline int numOpenDescriptors()
{
    int count = 0;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(directory)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(directory);
    }
    return count;
}

}  // namespace qvlink::foundation::testing

#endif
