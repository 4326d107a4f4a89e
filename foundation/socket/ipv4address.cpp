#include "foundation/socket/ipv4address.h"

#include <arpa/inet.h>

#include "foundation/system/assert.h"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace qvlink::foundation {

namespace {

constexpr std::uint32_t k_ALL_ONES = 0xffffffffu;

// The four bytes of a network-order address, in memory order.
void addressBytes(unsigned char bytes[4], std::uint32_t networkAddress)
{
    std::memcpy(bytes, &networkAddress, 4);
}

bool isDigitIn(char c, int base)
{
    if (c >= '0' && c <= '9') {
        return c - '0' < base;
    }
    if (base == 16) {
        return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    return false;
}

int digitOf(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    // isDigitIn has already accepted the character, so only A to F is left.
    return c - 'A' + 10;
}

// Reads one number with automatic base at `*cursor` (which starts with a
// decimal digit) and advances the cursor past it: "0x" followed by a
// hexadecimal digit is hexadecimal, another leading zero octal, anything
// else decimal. A value beyond 32 bits reads as 0xffffffff.
std::uint32_t readNumber(const char** cursor)
{
    const char* p = *cursor;
    int base = 10;
    // A "0x" without a hexadecimal digit after it falls to octal: the zero is read, the cursor
    // stops at the "x", and isBroadcastText rejects the text there.
    if (p[0] == '0') {
        if ((p[1] == 'x' || p[1] == 'X') && isDigitIn(p[2], 16)) {
            base = 16;
            p += 2;
        }
        else {
            base = 8;
        }
    }
    // 64 bits hold the largest step, 0xffffffff times 16 plus 15, so an excess is noticed before
    // it can wrap. Digits after that are still skipped, which leaves the cursor at the separator.
    std::uint64_t value = 0;
    bool saturated = false;
    while (isDigitIn(*p, base)) {
        if (!saturated) {
            value = value * std::uint64_t(base) + std::uint64_t(digitOf(*p));
            if (value > k_ALL_ONES) {
                saturated = true;
            }
        }
        ++p;
    }
    *cursor = p;
    return saturated ? k_ALL_ONES : static_cast<std::uint32_t>(value);
}

}  // namespace

IPv4Address::IPv4Address(const char* text, int port)
: d_port(static_cast<std::uint16_t>(port))
{
    setIpAddress(text);
}

bool IPv4Address::setIpAddress(const char* text)
{
    QV_ASSERT_OPT(text);
    d_address = ::inet_addr(text);
    if (d_address == INADDR_NONE) {
        return isBroadcastText(text);
    }
    return true;
}

int IPv4Address::parseIpAddress(std::uint32_t* result, const char* text)
{
    IPv4Address address;
    if (address.setIpAddress(text)) {
        *result = address.d_address;
        return 0;
    }
    *result = 0;
    return -1;
}

bool IPv4Address::isBroadcastText(const char* text)
{
    std::uint32_t numbers[4];
    int count = 0;
    const char* cursor = text;
    while (true) {
        if (count == 4 || !(*cursor >= '0' && *cursor <= '9')) {
            return false;
        }
        numbers[count++] = readNumber(&cursor);
        if (*cursor == '\0') {
            break;
        }
        if (*cursor != '.') {
            return false;
        }
        ++cursor;
    }
    // The last number fills all the bytes the earlier ones leave, so "255.16777215" and
    // "255.255.65535" both spell the all-ones address.
    switch (count) {
      case 1:
        return numbers[0] == k_ALL_ONES;
      case 2:
        return numbers[0] == 0xff && numbers[1] == 0xffffff;
      case 3:
        return numbers[0] == 0xff && numbers[1] == 0xff && numbers[2] == 0xffff;
      default:
        return numbers[0] == 0xff && numbers[1] == 0xff && numbers[2] == 0xff &&
               numbers[3] == 0xff;
    }
}

int IPv4Address::formatIpAddress(char* buffer) const
{
    unsigned char b[4];
    addressBytes(b, d_address);
    const int length = std::snprintf(buffer, k_MAX_IP_TEXT, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return length + 1;
}

int IPv4Address::formatAddressAndPort(char* buffer) const
{
    unsigned char b[4];
    addressBytes(b, d_address);
    const int length = std::snprintf(buffer, k_MAX_ADDRESS_AND_PORT_TEXT, "%d.%d.%d.%d:%d", b[0],
                                     b[1], b[2], b[3], int(d_port));
    return length + 1;
}

std::ostream& IPv4Address::print(std::ostream& stream) const
{
    char buffer[32];
    formatAddressAndPort(buffer);
    return stream << buffer;
}

std::ostream& operator<<(std::ostream& stream, const IPv4Address& address)
{
    return address.print(stream);
}

}  // namespace qvlink::foundation
