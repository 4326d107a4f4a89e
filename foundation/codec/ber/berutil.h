#ifndef FOUNDATION_CODEC_BER_BERUTIL_H
#define FOUNDATION_CODEC_BER_BERUTIL_H

// The primitive pieces of the Basic Encoding Rules (ITU-T X.690) that the
// BER encoder and decoder are built from: identifier octets, length octets,
// end-of-contents octets, and the contents of booleans, integers, reals,
// strings, byte vectors and the date and time types.
//
// Every operation works directly on a stream buffer. Writers append octets
// and return 0, or -1 when a put is refused or the value cannot be written.
// Readers take octets one at a time, add the number they consumed to
// `*consumed`, and return 0, or non-zero on failure (the end of input
// included). The value writers write the length octets and the contents;
// the value readers read the contents of the given length.
//
// Dates and times are written either as ISO 8601 text or, with the encoder
// option EncodeDateAndTimeTypesAsBinary, in a compact binary form (big-endian
// two's complement, in the fewest octets):
//   Date        days since 2020-01-01                           1-3 octets
//   DateTz      offset (2 octets), days (at least 2)            4-5 octets
//   Time        milliseconds since midnight                     1-4 octets
//   TimeTz      offset (2 octets), milliseconds (at least 3)    5-6 octets
//   Datetime    milliseconds since 2020-01-01T00:00:00.000      1-6 octets,
//               or a zero offset and 7 octets                   9 octets
//   DatetimeTz  offset (2 octets), milliseconds (at least 5)    7-9 octets
// A zero offset is written in the form of the type without offset. The
// readers tell text from binary by the content length.

#include <cstdint>
#include <limits>
#include <streambuf>
#include <string>
#include <type_traits>

#include "foundation/codec/ber/berdecoderoptions.h"
#include "foundation/codec/ber/berencoderoptions.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

// The get area of any stream buffer, for readers that take octets in place
// when the buffer already holds them: the next octet, the end of the octets
// at hand (both null when the buffer keeps no get area), and a step over
// octets at hand. It only names the stream buffer's own protected accessors.
class BerUtil_GetArea : private std::streambuf {
  public:
    static const char* next(std::streambuf* streamBuf)
    {
        return (streamBuf->*&BerUtil_GetArea::gptr)();
    }
    static const char* end(std::streambuf* streamBuf)
    {
        return (streamBuf->*&BerUtil_GetArea::egptr)();
    }
    // `count` must not exceed `end - next`.
    static void consume(std::streambuf* streamBuf, int count)
    {
        (streamBuf->*&BerUtil_GetArea::gbump)(count);
    }
};

struct BerUtil {
    // ---- identifier, length and end-of-contents octets ----

    // A number up to 30 in one octet class | type | number; a larger one as
    // class | type | 0x1F followed by its base-128 groups, most significant
    // first, every group but the last with bit 0x80. A negative number fails.
    static int putIdentifierOctets(std::streambuf* streamBuf, int tagClass, int tagType,
                                   int tagNumber);
    static int getIdentifierOctets(std::streambuf* streamBuf, int* tagClass, int* tagType,
                                   int* tagNumber, int* consumed);

    // Up to 127 in one octet, otherwise 0x80 | n and n big-endian octets. A
    // negative length fails. Reading gives -1 for the indefinite length
    // (0x80); more than 4 length octets, or a length above 0x7FFFFFFF, fails.
    static int putLength(std::streambuf* streamBuf, int length);
    static int getLength(std::streambuf* streamBuf, int* length, int* consumed);

    static int putIndefiniteLengthOctet(std::streambuf* streamBuf);
    static int putEndOfContentOctets(std::streambuf* streamBuf);
    // Two octets that must both be 0.
    static int getEndOfContentOctets(std::streambuf* streamBuf, int* consumed)
    {
        int octets[2];
        if (getOctets(streamBuf, octets, 2, consumed) != 0) {
            return -1;
        }
        return octets[0] == 0 && octets[1] == 0 ? 0 : -1;
    }

    // ---- integers, booleans, characters ----

    // The value of `length` (1 to 8) big-endian two's-complement octets.
    static std::int64_t signedFromOctets(const char* octets, int length)
    {
        std::uint64_t bits = 0;
        for (int i = 0; i < length; ++i) {
            bits = (bits << 8) | static_cast<unsigned char>(octets[i]);
        }
        if (length < 8 && (bits >> (8 * length - 1)) != 0) {
            bits |= ~0ULL << (8 * length);  // sign extension
        }
        return static_cast<std::int64_t>(bits);
    }

    // The length, then the fewest big-endian two's-complement octets that
    // hold the value (an unsigned value with its top bit set takes a
    // leading 0x00).
    template <class T>
    static int putIntegerValue(std::streambuf* streamBuf, T value)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
        if constexpr (std::is_unsigned_v<T>) {
            return putUnsigned64(streamBuf, static_cast<std::uint64_t>(value));
        }
        else {
            return putSigned64(streamBuf, static_cast<std::int64_t>(value));
        }
    }

    // Reads `length` octets big-endian, sign-extended from the first. A
    // length of 9 or more fails, and so does one longer than the type: at
    // most sizeof(T) octets, or for an unsigned type also sizeof(T) + 1
    // octets whose first is 0.
    template <class T>
    static int getIntegerValue(std::streambuf* streamBuf, T* value, int length, int* consumed)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
        constexpr int size = static_cast<int>(sizeof(T));
        if (length < 0 || length > size + (std::is_unsigned_v<T> ? 1 : 0)) {
            return -1;
        }
        // Contents no longer than the type, already in the get area: read in
        // place, to the same value as below.
        const char* const next = BerUtil_GetArea::next(streamBuf);
        if (length > 0 && length <= size && BerUtil_GetArea::end(streamBuf) - next >= length) {
            *value = static_cast<T>(signedFromOctets(next, length));
            BerUtil_GetArea::consume(streamBuf, length);
            addConsumed(consumed, length);
            return 0;
        }
        std::int64_t result = 0;
        if (length == size + 1) {
            // An unsigned value with its top bit set: a leading zero octet.
            int first = 0;
            if (getOctets(streamBuf, &first, 1, consumed) != 0 || first != 0) {
                return -1;
            }
            std::uint64_t magnitude = 0;
            if (getUnsignedOctets(streamBuf, &magnitude, size, consumed) != 0) {
                return -1;
            }
            *value = static_cast<T>(magnitude);
            return 0;
        }
        if (getSignedOctets(streamBuf, &result, length, consumed) != 0) {
            return -1;
        }
        *value = static_cast<T>(result);
        return 0;
    }

    // Length 1 and the octet 1 or 0. Reading needs length 1; any octet but
    // 0 is true.
    static int putBooleanValue(std::streambuf* streamBuf, bool value);
    static int getBooleanValue(std::streambuf* streamBuf, bool* value, int length,
                               int* consumed);

    // A char as an integer: one octet; reading accepts one octet, or two
    // whose first is 0.
    static int putCharValue(std::streambuf* streamBuf, char value);
    static int getCharValue(std::streambuf* streamBuf, char* value, int length, int* consumed);

    // ---- reals ----

    // Zero as no contents; infinities and NaN as the octets 0x40, 0x41,
    // 0x42; others in base 2 with an odd significand. Floats are widened.
    static int putDoubleValue(std::streambuf* streamBuf, double value);
    static int getDoubleValue(std::streambuf* streamBuf, double* value, int length,
                              int* consumed);
    static int putFloatValue(std::streambuf* streamBuf, float value);
    static int getFloatValue(std::streambuf* streamBuf, float* value, int length, int* consumed);

    // ---- strings and bytes ----

    // The length, then the bytes as they are.
    static int putStringValue(std::streambuf* streamBuf, const char* data, int length);

    // `length` > 0: exactly that many bytes, copied at once when the get
    // area holds them all, else read in pieces so that nothing is allocated
    // ahead of the input. 0: with `options` asking for
    // DefaultEmptyStrings the string keeps its current value (logging a
    // warning once per process when that is not empty); otherwise it
    // becomes empty.
    template <class A>
    static int getStringValue(std::streambuf* streamBuf,
                              std::basic_string<char, std::char_traits<char>, A>* string,
                              int length, const BerDecoderOptions* options, int* consumed)
    {
        if (length < 0) {
            return -1;
        }
        if (length == 0) {
            if (options && options->defaultEmptyStrings()) {
                if (!string->empty()) {
                    warnEmptyStringKeepsDefault();
                }
            }
            else {
                string->clear();
            }
            return 0;
        }
        // Contents wholly in the get area are copied from there at once.
        const char* const next = BerUtil_GetArea::next(streamBuf);
        if (BerUtil_GetArea::end(streamBuf) - next >= length) {
            string->assign(next, static_cast<std::size_t>(length));
            BerUtil_GetArea::consume(streamBuf, length);
            addConsumed(consumed, length);
            return 0;
        }
        string->clear();
        return readPieces(streamBuf, length, consumed, [string](std::size_t size) {
            const std::size_t old = string->size();
            string->resize(old + size);
            return string->data() + old;
        });
    }

    // Exactly `length` bytes appended to `bytes`, read in pieces.
    template <class Vector>
    static int appendBytes(std::streambuf* streamBuf, Vector* bytes, int length, int* consumed)
    {
        if (length < 0) {
            return -1;
        }
        return readPieces(streamBuf, length, consumed, [bytes](std::size_t size) {
            const std::size_t old = bytes->size();
            bytes->resize(old + size);
            return bytes->data() + old;
        });
    }

    // ---- dates and times ----

    // Text, or binary when `options` asks for it. The text carries the
    // fractional-second precision of `options` (6 without options).
    static int putDateValue(std::streambuf* streamBuf, const Date& value,
                            const BerEncoderOptions* options = nullptr);
    static int putDateTzValue(std::streambuf* streamBuf, const DateTz& value,
                              const BerEncoderOptions* options = nullptr);
    static int putTimeValue(std::streambuf* streamBuf, const Time& value,
                            const BerEncoderOptions* options = nullptr);
    static int putTimeTzValue(std::streambuf* streamBuf, const TimeTz& value,
                              const BerEncoderOptions* options = nullptr);
    static int putDatetimeValue(std::streambuf* streamBuf, const Datetime& value,
                                const BerEncoderOptions* options = nullptr);
    static int putDatetimeTzValue(std::streambuf* streamBuf, const DatetimeTz& value,
                                  const BerEncoderOptions* options = nullptr);

    static int getDateValue(std::streambuf* streamBuf, Date* value, int length, int* consumed);
    static int getDateTzValue(std::streambuf* streamBuf, DateTz* value, int length,
                              int* consumed);
    static int getTimeValue(std::streambuf* streamBuf, Time* value, int length, int* consumed);
    static int getTimeTzValue(std::streambuf* streamBuf, TimeTz* value, int length,
                              int* consumed);
    static int getDatetimeValue(std::streambuf* streamBuf, Datetime* value, int length,
                                int* consumed);
    static int getDatetimeTzValue(std::streambuf* streamBuf, DatetimeTz* value, int length,
                                  int* consumed);

    // ---- pieces shared with the codecs ----

    // `count` octets big-endian, sign-extended (count 0 gives 0; at most 8).
    static int getSignedOctets(std::streambuf* streamBuf, std::int64_t* value, int count,
                               int* consumed);
    // `count` octets big-endian, unsigned (at most 8).
    static int getUnsignedOctets(std::streambuf* streamBuf, std::uint64_t* value, int count,
                                 int* consumed);
    // `count` single octets (0 to 255 each) into `octets`.
    static int getOctets(std::streambuf* streamBuf, int* octets, int count, int* consumed);

    // Reads and drops `length` octets in pieces of at most 1024.
    static int skipOctets(std::streambuf* streamBuf, int length, int* consumed);

    // `*consumed` + `count`, held at 0x7FFFFFFF instead of overflowing.
    static void addConsumed(int* consumed, std::int64_t count);

  private:
    static int putSigned64(std::streambuf* streamBuf, std::int64_t value);
    static int putUnsigned64(std::streambuf* streamBuf, std::uint64_t value);
    static void warnEmptyStringKeepsDefault();

    // Reads `length` bytes into the places `reserve(size)` returns, at most
    // 4096 at a time.
    template <class Reserve>
    static int readPieces(std::streambuf* streamBuf, int length, int* consumed, Reserve reserve)
    {
        constexpr int k_PIECE = 4096;
        int left = length;
        while (left > 0) {
            const int piece = left < k_PIECE ? left : k_PIECE;
            char* place = reserve(static_cast<std::size_t>(piece));
            const std::streamsize got = streamBuf->sgetn(place, piece);
            addConsumed(consumed, got > 0 ? got : 0);
            if (got != piece) {
                return -1;
            }
            left -= piece;
        }
        return 0;
    }
};

// ---- the reads of every element header and integer, inline: they run for
// every node the decoder reads ----

inline int BerUtil::getIdentifierOctets(std::streambuf* streamBuf, int* tagClass, int* tagType,
                                 int* tagNumber, int* consumed)
{
    int octet = 0;
    if (getOctets(streamBuf, &octet, 1, consumed) != 0) {
        return -1;
    }
    *tagClass = octet & 0xC0;
    *tagType = octet & 0x20;
    if ((octet & 0x1F) != 0x1F) {
        *tagNumber = octet & 0x1F;
        return 0;
    }
    std::int64_t number = 0;
    for (int i = 0; i < 5; ++i) {
        if (getOctets(streamBuf, &octet, 1, consumed) != 0) {
            return -1;
        }
        number = number * 128 + (octet & 0x7F);
        if ((octet & 0x80) == 0) {
            if (number > std::numeric_limits<int>::max()) {
                return -1;
            }
            *tagNumber = static_cast<int>(number);
            return 0;
        }
    }
    return -1;
}

inline int BerUtil::getLength(std::streambuf* streamBuf, int* length, int* consumed)
{
    int octet = 0;
    if (getOctets(streamBuf, &octet, 1, consumed) != 0) {
        return -1;
    }
    if (octet == 0x80) {
        *length = BerConstants::INDEFINITE_LENGTH;
        return 0;
    }
    if ((octet & 0x80) == 0) {
        *length = octet;
        return 0;
    }
    const int count = octet & 0x7F;
    if (count > 4) {
        return -1;
    }
    std::uint64_t value = 0;
    if (getUnsignedOctets(streamBuf, &value, count, consumed) != 0 ||
        value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    *length = static_cast<int>(value);
    return 0;
}

inline int BerUtil::getSignedOctets(std::streambuf* streamBuf, std::int64_t* value, int count,
                             int* consumed)
{
    if (count < 0 || count > 8) {
        return -1;
    }
    if (count == 0) {
        *value = 0;
        return 0;
    }
    std::uint64_t bits = 0;
    if (getUnsignedOctets(streamBuf, &bits, count, consumed) != 0) {
        return -1;
    }
    const int unused = 64 - 8 * count;
    if (unused > 0 && (bits >> (8 * count - 1)) != 0) {
        bits |= ~0ULL << (8 * count);  // sign extension
    }
    *value = static_cast<std::int64_t>(bits);
    return 0;
}

inline int BerUtil::getUnsignedOctets(std::streambuf* streamBuf, std::uint64_t* value, int count,
                               int* consumed)
{
    if (count < 0 || count > 8) {
        return -1;
    }
    int octets[8];
    if (getOctets(streamBuf, octets, count, consumed) != 0) {
        return -1;
    }
    std::uint64_t result = 0;
    for (int i = 0; i < count; ++i) {
        result = (result << 8) | static_cast<std::uint64_t>(octets[i]);
    }
    *value = result;
    return 0;
}

inline int BerUtil::getOctets(std::streambuf* streamBuf, int* octets, int count, int* consumed)
{
    // The octets already in the stream buffer's get area are read in place,
    // with one check and one count; the rest one at a time, through the
    // stream buffer's own reads (which refill the get area).
    const char* next = BerUtil_GetArea::next(streamBuf);
    if (count > 0 && BerUtil_GetArea::end(streamBuf) - next >= count) {
        for (int i = 0; i < count; ++i) {
            octets[i] = static_cast<unsigned char>(next[i]);
        }
        BerUtil_GetArea::consume(streamBuf, count);
        addConsumed(consumed, count);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const std::streambuf::int_type c = streamBuf->sbumpc();
        if (std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof())) {
            return -1;
        }
        octets[i] = std::streambuf::traits_type::to_int_type(
                        std::streambuf::traits_type::to_char_type(c)) & 0xFF;
        addConsumed(consumed, 1);
    }
    return 0;
}

inline void BerUtil::addConsumed(int* consumed, std::int64_t count)
{
    const std::int64_t sum = static_cast<std::int64_t>(*consumed) + count;
    *consumed = sum > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                      : static_cast<int>(sum);
}

}  // namespace qvlink::foundation

#endif
