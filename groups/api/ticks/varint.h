#ifndef GROUPS_API_TICKS_VARINT_H
#define GROUPS_API_TICKS_VARINT_H

// Varints of subscription-data payloads: an unsigned value in groups of 7
// bits, most significant group first; every byte but the last has its top
// bit set. A 32-bit value takes 1 to 5 bytes, a 64-bit value 1 to 10 (a
// value of 2^63 or more starts with 0x81). Beside them the big-endian
// writers of floats.

#include <cstdint>

namespace qvlink::api {

// Reads one varint at `*position`, never at or past `end`, accumulating
// 7 bits per byte; on success moves `*position` past it. False (nothing
// moved) when the bytes end before a byte with its top bit clear.
bool decodeVarint32(std::uint32_t* value, const unsigned char** position, const unsigned char* end);
bool decodeVarint64(std::uint64_t* value, const unsigned char** position, const unsigned char* end);

// Write the value at `position` and return the position after it (at most
// 5, or 10, bytes).
unsigned char* encodeVarint32(unsigned char* position, std::uint32_t value);
unsigned char* encodeVarint64(unsigned char* position, std::uint64_t value);

// Write the value's bits big-endian (4 or 8 bytes).
unsigned char* encodeFloat32(unsigned char* position, float value);
unsigned char* encodeFloat64(unsigned char* position, double value);

}  // namespace qvlink::api

#endif
