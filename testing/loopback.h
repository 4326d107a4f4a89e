#ifndef TESTING_LOOPBACK_H
#define TESTING_LOOPBACK_H

// The IPv4 loopback address with a port, for tests that open plain sockets.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace testing_support {

inline sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace testing_support

#endif
