#ifndef FOUNDATION_SOCKET_ENDPOINT_H
#define FOUNDATION_SOCKET_ENDPOINT_H

// Where a connection goes, or where a proxy accepts connections: a host
// name (or dotted IPv4 text) and a TCP port. Port 0 marks an endpoint that
// was not set. No value is checked.
//
// The host name takes its memory from the allocator given at construction
// (null means the default allocator) and keeps it for the record's life.

#include <iosfwd>
#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class Endpoint {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // Empty host name, port 0.
    explicit Endpoint(Allocator* allocator = nullptr);

    Endpoint(std::string_view hostname, int port, Allocator* allocator = nullptr);

    // Copies with `allocator` (the default when null, never the other's).
    Endpoint(const Endpoint& other, Allocator* allocator = nullptr);

    Endpoint(Endpoint&& other) noexcept = default;

    // The target keeps its allocator.
    Endpoint& operator=(const Endpoint& other) = default;
    Endpoint& operator=(Endpoint&& other) = default;

    const String& hostname() const { return d_hostname; }
    int port() const { return d_port; }

    // The bracketed form:
    //   "[", hostname = "<host name>", port = <port>, "]"
    // one attribute per line indented by spacesPerLevel x (level + 1) when
    // spacesPerLevel >= 0, else on one line; a negative level writes nothing
    // before the opening bracket.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    Allocator* allocator() const { return d_hostname.get_allocator().allocator(); }

  private:
    String d_hostname;
    int d_port;
};

// The stream form: the host name, ":", the port; "127.0.0.1:1080".
std::ostream& operator<<(std::ostream& stream, const Endpoint& endpoint);

}  // namespace qvlink::foundation

#endif
