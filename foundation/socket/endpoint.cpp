/*
 * Builds host-and-port records and writes them in two forms, a bracketed attribute list and the
 * short host:port text. The constructors wrap the given allocator for the host name's string,
 * which does the memory handling.
 */
#include "foundation/socket/endpoint.h"

#include <ostream>

#include "foundation/system/printer.h"

namespace qvlink::foundation {

Endpoint::Endpoint(Allocator* allocator)
: d_hostname(StlAllocator<char>(allocator))
, d_port(0)
{
}

// The name is copied by pointer and size, so the view need not end in a null character.
Endpoint::Endpoint(std::string_view hostname, int port, Allocator* allocator)
: d_hostname(hostname.data(), hostname.size(), StlAllocator<char>(allocator))
, d_port(port)
{
}

Endpoint::Endpoint(const Endpoint& other, Allocator* allocator)
: d_hostname(other.d_hostname, StlAllocator<char>(allocator))
, d_port(other.d_port)
{
}

std::ostream& Endpoint::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("hostname", d_hostname.c_str());
    printer.printAttribute("port", d_port);
    printer.end();
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const Endpoint& endpoint)
{
    return stream << endpoint.hostname() << ':' << endpoint.port();
}

}  // namespace qvlink::foundation
