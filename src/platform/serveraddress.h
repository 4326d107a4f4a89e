#ifndef SRC_PLATFORM_SERVERADDRESS_H
#define SRC_PLATFORM_SERVERADDRESS_H

// One entry of a session's server list: a host (a name or an address text)
// and a port. A value; two addresses are the same entry when host and port
// are equal.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"

namespace qvlink {

class ServerAddress {
  public:
    using String = std::basic_string<char, std::char_traits<char>, foundation::StlAllocator<char>>;

    // The host text taken from `host`, allocated from `allocator` (the
    // default allocator when null).
    ServerAddress(std::string_view host, std::uint16_t port,
                  foundation::Allocator* allocator = nullptr);

    // Copies allocate from the default allocator unless one is given.
    ServerAddress(const ServerAddress& other, foundation::Allocator* allocator = nullptr);
    ServerAddress& operator=(const ServerAddress& other) = default;

    const String& host() const { return d_host; }
    std::uint16_t port() const { return d_port; }

    void setHost(std::string_view host) { d_host.assign(host); }
    void setPort(std::uint16_t port) { d_port = port; }

    // The attributes `host` (quoted) and `port`, through the structured
    // printer.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    String d_host;
    std::uint16_t d_port;
};

inline bool operator==(const ServerAddress& lhs, const ServerAddress& rhs)
{
    return lhs.port() == rhs.port() && lhs.host() == rhs.host();
}

inline bool operator!=(const ServerAddress& lhs, const ServerAddress& rhs)
{
    return !(lhs == rhs);
}

// The host, ":" and the port in decimal, e.g. localhost:8194.
std::ostream& operator<<(std::ostream& stream, const ServerAddress& address);

}  // namespace qvlink

#endif
