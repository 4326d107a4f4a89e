/*
 * Builds addresses whose host text uses the given allocator, and writes them either as named
 * attributes or as compact host:port text.
 */
#include "src/platform/serveraddress.h"

#include "foundation/system/printer.h"

namespace qvlink {

ServerAddress::ServerAddress(std::string_view host, std::uint16_t port,
                             foundation::Allocator* allocator)
: d_host(host, String::allocator_type(allocator))
, d_port(port)
{
}

ServerAddress::ServerAddress(const ServerAddress& other, foundation::Allocator* allocator)
: d_host(other.d_host, String::allocator_type(allocator))
, d_port(other.d_port)
{
}

std::ostream& ServerAddress::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("host", d_host.c_str());
    printer.printAttribute("port", d_port);
    printer.end();
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const ServerAddress& address)
{
    // This unformatted write takes its length from size() and ignores a field width set on the
    // stream, which then applies to the ':' that follows.
    stream.write(address.host().data(), std::streamsize(address.host().size()));
    return stream << ':' << unsigned(address.port());
}

}  // namespace qvlink
