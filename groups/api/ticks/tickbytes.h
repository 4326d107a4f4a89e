/*
 * Assembles and splits integers byte by byte with shifts, so neither the host's byte order nor the
 * pointer's alignment matters. No length is checked: the caller guarantees 2, 4 or 8 bytes at the
 * pointer.
 */
#ifndef GROUPS_API_TICKS_TICKBYTES_H
#define GROUPS_API_TICKS_TICKBYTES_H

// Big-endian reads and writes of the integers of subscription-data payloads.

#include <cstdint>

namespace qvlink::api::tick_bytes {

inline std::uint16_t get16(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>((unsigned(bytes[0]) << 8) | unsigned(bytes[1]));
}

inline std::uint32_t get32(const unsigned char* bytes)
{
    // Widening each byte to unsigned first keeps a leading byte of 0x80 or more out of an int's
    // sign bit.
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

inline std::uint64_t get64(const unsigned char* bytes)
{
    return (std::uint64_t(get32(bytes)) << 32) | get32(bytes + 4);
}

inline void put16(unsigned char* bytes, std::uint32_t value)
{
    // Only the low 16 bits are stored: 0x12345 is written as 23 45.
    bytes[0] = static_cast<unsigned char>(value >> 8);
    bytes[1] = static_cast<unsigned char>(value);
}

inline void put32(unsigned char* bytes, std::uint32_t value)
{
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

inline void put64(unsigned char* bytes, std::uint64_t value)
{
    put32(bytes, static_cast<std::uint32_t>(value >> 32));
    put32(bytes + 4, static_cast<std::uint32_t>(value));
}

}  // namespace qvlink::api::tick_bytes

#endif
