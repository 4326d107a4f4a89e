#ifndef FOUNDATION_SOCKET_IPV4ADDRESS_H
#define FOUNDATION_SOCKET_IPV4ADDRESS_H

// An IPv4 address and a port: the address as 32 bits in network byte order
// (its four bytes, in memory order, are the four numbers of the dotted
// text), the port in host byte order. A default address is 0.0.0.0 port 0.
// Equality and hash are field by field.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>

namespace qvlink::foundation {

class IPv4Address {
  public:
    // Longest texts of the two formatting functions, terminating null
    // included.
    static constexpr int k_MAX_IP_TEXT = 16;
    static constexpr int k_MAX_ADDRESS_AND_PORT_TEXT = 22;

    // 0.0.0.0, port 0.
    IPv4Address() = default;

    // `networkAddress` in network byte order.
    IPv4Address(std::uint32_t networkAddress, int port)
    : d_address(networkAddress)
    , d_port(static_cast<std::uint16_t>(port))
    {
    }

    // Stores the port, then the address of `text` by `setIpAddress`; an
    // invalid text leaves the address at 255.255.255.255.
    IPv4Address(const char* text, int port);

    // Converts dotted text the way the system's `inet_addr` does (one to
    // four numbers, decimal, "0x" hexadecimal or leading-zero octal) and
    // stores the result. The system answers 255.255.255.255 both for that
    // address and for an invalid text; such a result is accepted only when
    // the text really spells the all-ones address (`isBroadcastText`).
    // True on success; on failure the stored address is 255.255.255.255.
    bool setIpAddress(const char* text);

    // `networkAddress` in network byte order.
    void setIpAddress(std::uint32_t networkAddress) { d_address = networkAddress; }

    void setPortNumber(int port) { d_port = static_cast<std::uint16_t>(port); }

    // The address in network byte order.
    std::uint32_t ipAddress() const { return d_address; }

    int portNumber() const { return d_port; }

    // 0 and the network-order address of `text` when `setIpAddress` accepts
    // it; else -1 and 0.
    static int parseIpAddress(std::uint32_t* result, const char* text);

    // True when `text` spells 255.255.255.255 in one of the forms the
    // system's conversion accepts: 1 to 4 numbers separated by single full
    // stops, each starting with a decimal digit and read with automatic base
    // (a value beyond 32 bits reads as 0xffffffff), equal by count to
    // 0xffffffff; 0xff, 0xffffff; 0xff, 0xff, 0xffff; or 0xff four times.
    static bool isBroadcastText(const char* text);

    // Writes "%d.%d.%d.%d" (at most k_MAX_IP_TEXT bytes with the null) and
    // returns the text length plus one.
    int formatIpAddress(char* buffer) const;

    // Writes "%d.%d.%d.%d:%d" (at most k_MAX_ADDRESS_AND_PORT_TEXT bytes
    // with the null) and returns the text length plus one.
    int formatAddressAndPort(char* buffer) const;

    // Writes "%d.%d.%d.%d:%d".
    std::ostream& print(std::ostream& stream) const;

  private:
    std::uint32_t d_address = 0;  // network byte order
    std::uint16_t d_port = 0;     // host byte order
};

inline bool operator==(const IPv4Address& lhs, const IPv4Address& rhs)
{
    return lhs.ipAddress() == rhs.ipAddress() && lhs.portNumber() == rhs.portNumber();
}

inline bool operator!=(const IPv4Address& lhs, const IPv4Address& rhs)
{
    return !(lhs == rhs);
}

std::ostream& operator<<(std::ostream& stream, const IPv4Address& address);

}  // namespace qvlink::foundation

template <>
struct std::hash<qvlink::foundation::IPv4Address> {
    std::size_t operator()(const qvlink::foundation::IPv4Address& address) const noexcept
    {
        const std::uint64_t key = (std::uint64_t(address.ipAddress()) << 16) |
                                  std::uint64_t(address.portNumber());
        return std::hash<std::uint64_t>()(key);
    }
};

#endif
