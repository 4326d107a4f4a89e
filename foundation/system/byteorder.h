#ifndef FOUNDATION_SYSTEM_BYTEORDER_H
#define FOUNDATION_SYSTEM_BYTEORDER_H

// Integers stored most significant byte first (network byte order), as they
// appear inside wire headers: `loadBigEndian` and `storeBigEndian` read and
// write one at any byte address; `BigEndian<T>` is an object that is exactly
// the stored bytes, its value converted to host order on every read.

#include "foundation/system/printer.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <type_traits>

namespace qvlink::foundation {

template <class T>
constexpr bool k_IS_BIG_ENDIAN_STORABLE =
    std::is_integral_v<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// The integer of type T whose sizeof(T) bytes start at `bytes`, most
// significant first.
template <class T>
T loadBigEndian(const unsigned char* bytes)
{
    static_assert(k_IS_BIG_ENDIAN_STORABLE<T>);
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v = U(U(v << 8) | bytes[i]);
    }
    return T(v);
}

// Writes `value` as sizeof(T) bytes at `bytes`, most significant first. T
// is always named: `storeBigEndian<std::uint16_t>(p, n)` writes the low 16
// bits of `n`.
template <class T>
void storeBigEndian(unsigned char* bytes, std::type_identity_t<T> value)
{
    static_assert(k_IS_BIG_ENDIAN_STORABLE<T>);
    using U = std::make_unsigned_t<T>;
    U v = U(value);
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bytes[i] = static_cast<unsigned char>(v & 0xFF);
        v = U(v >> 8);
    }
}

template <class T>
class BigEndian {
    static_assert(k_IS_BIG_ENDIAN_STORABLE<T>);

  public:
    BigEndian() = default;

    static BigEndian make(T value)
    {
        BigEndian result;
        result.set(value);
        return result;
    }

    // The value in host order.
    T value() const { return loadBigEndian<T>(d_bytes); }

    void set(T value) { storeBigEndian<T>(d_bytes, value); }

    operator T() const { return value(); }  // NOLINT: reads like the integer it stores

    const unsigned char* bytes() const { return d_bytes; }
    unsigned char* bytes() { return d_bytes; }

    // Nothing on a stream in a bad state; otherwise the indentation of a
    // positive level, the value in decimal, and a newline unless
    // spacesPerLevel is negative.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const
    {
        if (stream.bad()) {
            return stream;
        }
        if (level > 0) {
            PrintUtil::indent(stream, level, spacesPerLevel);
        }
        // Widened so that nothing prints as a character.
        if constexpr (std::is_signed_v<T>) {
            stream << static_cast<long long>(value());
        }
        else {
            stream << static_cast<unsigned long long>(value());
        }
        if (spacesPerLevel >= 0) {
            stream << '\n';
        }
        return stream;
    }

  private:
    unsigned char d_bytes[sizeof(T)] = {};
};

using BigEndianInt16 = BigEndian<std::int16_t>;
using BigEndianUint16 = BigEndian<std::uint16_t>;
using BigEndianInt32 = BigEndian<std::int32_t>;
using BigEndianUint32 = BigEndian<std::uint32_t>;
using BigEndianInt64 = BigEndian<std::int64_t>;
using BigEndianUint64 = BigEndian<std::uint64_t>;

static_assert(sizeof(BigEndianUint64) == 8 && alignof(BigEndianUint64) == 1);

}  // namespace qvlink::foundation

#endif
