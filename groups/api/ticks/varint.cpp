/*
 * Codes both integer widths through one pair of templates, instantiated by value type. Decoding is
 * bounded by an end pointer; the encoders and float writers get none, so their callers must
 * provide enough room.
 */
#include "groups/api/ticks/varint.h"

#include <bit>

#include "groups/api/ticks/tickbytes.h"

namespace qvlink::api {
namespace varint_detail {

template <class T>
bool decode(T* value, const unsigned char** position, const unsigned char* end)
{
    // The bytes 0x82 0x2C give 2, then 2 * 128 + 44 = 300. Both outputs are written only at the
    // last byte, so a failed call leaves them unchanged.
    T result = 0;
    for (const unsigned char* p = *position; p < end; ++p) {
        result = static_cast<T>((result << 7) | (*p & 0x7F));
        if (!(*p & 0x80)) {
            *value = result;
            *position = p + 1;
            return true;
        }
    }
    return false;
}

template <class T>
unsigned char* encode(unsigned char* position, T value)
{
    // Ten groups are needed for 64 bits, since nine hold only 63.
    unsigned char groups[10];
    int count = 0;
    // Runs at least once, so zero still takes one byte.
    do {
        groups[count++] = static_cast<unsigned char>(value & 0x7F);
        value = static_cast<T>(value >> 7);
    } while (value != 0);
    // Groups were collected lowest first and go out in reverse: 300 is held as 0x2C, 0x02 and
    // written as 0x82 0x2C.
    while (count > 1) {
        *position++ = static_cast<unsigned char>(groups[--count] | 0x80);
    }
    *position++ = groups[0];
    return position;
}

}  // namespace varint_detail

bool decodeVarint32(std::uint32_t* value, const unsigned char** position, const unsigned char* end)
{
    return varint_detail::decode(value, position, end);
}

bool decodeVarint64(std::uint64_t* value, const unsigned char** position, const unsigned char* end)
{
    return varint_detail::decode(value, position, end);
}

unsigned char* encodeVarint32(unsigned char* position, std::uint32_t value)
{
    return varint_detail::encode(position, value);
}

unsigned char* encodeVarint64(unsigned char* position, std::uint64_t value)
{
    return varint_detail::encode(position, value);
}

unsigned char* encodeFloat32(unsigned char* position, float value)
{
    tick_bytes::put32(position, std::bit_cast<std::uint32_t>(value));
    return position + 4;
}

unsigned char* encodeFloat64(unsigned char* position, double value)
{
    tick_bytes::put64(position, std::bit_cast<std::uint64_t>(value));
    return position + 8;
}

}  // namespace qvlink::api
