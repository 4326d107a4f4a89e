#ifndef FOUNDATION_SYSTEM_UTFCONVERSION_H
#define FOUNDATION_SYSTEM_UTFCONVERSION_H

// Conversion between UTF-8 and UTF-16, and from UTF-32 code points to
// UTF-8, with a replacement for invalid input.
//
// Byte order arguments name the order of the UTF-16 or UTF-32 units:
// 0 the host's, 1 the opposite one (each unit is byte-swapped).
// Character counts include one for the terminating 0; byte and unit counts
// include the terminating 0 too.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qvlink::foundation {

struct Utf16Conversion {
    // Converts [begin, end) to UTF-8 in `output`, which must hold
    // utf8Size(begin, end, byteOrder) bytes, and writes a terminating 0.
    // A lone surrogate gives `errorCharacter` as one byte (nothing when it is
    // 0). Returns 0, or 1 when invalid input was met.
    static int toUtf8(char* output, const std::uint16_t* begin, const std::uint16_t* end,
                      std::size_t* numCharsWritten, std::size_t* numBytesWritten,
                      char errorCharacter = '?', int byteOrder = 0);

    // The bytes toUtf8 needs, the terminating 0 included.
    static std::size_t utf8Size(const std::uint16_t* begin, const std::uint16_t* end,
                                int byteOrder = 0);

    // Converts the zero-terminated UTF-8 `input` to UTF-16 units in
    // `output`, which must hold utf16Size(input) units, and writes a
    // terminating 0 unit. Each invalid sequence gives `errorCharacter` as
    // one unit (nothing when it is 0). Returns 0, or 1 when invalid input was
    // met.
    static int fromUtf8(std::uint16_t* output, const char* input, std::size_t* numCharsWritten,
                        std::size_t* numUnitsWritten, std::uint16_t errorCharacter = '?',
                        int byteOrder = 0);

    // The units fromUtf8 needs, the terminating 0 included.
    static std::size_t utf16Size(const char* input);

    // String forms: the result holds the converted text without the
    // terminating 0. `String` is a string of char for toUtf8 and a container
    // of std::uint16_t (such as a vector) for fromUtf8.
    template <class String>
    static int toUtf8(String* output, const std::uint16_t* begin, const std::uint16_t* end,
                      char errorCharacter = '?', int byteOrder = 0)
    {
        output->resize(utf8Size(begin, end, byteOrder));
        std::size_t bytes = 0;
        const int rc = toUtf8(&(*output)[0], begin, end, nullptr, &bytes, errorCharacter, byteOrder);
        output->resize(bytes - 1);
        return rc;
    }

    template <class String>
    static int fromUtf8(String* output, const char* input, std::uint16_t errorCharacter = '?',
                        int byteOrder = 0)
    {
        static_assert(std::is_same_v<typename String::value_type, std::uint16_t>);
        output->resize(utf16Size(input));
        std::size_t units = 0;
        const int rc = fromUtf8(output->data(), input, nullptr, &units, errorCharacter, byteOrder);
        output->resize(units - 1);
        return rc;
    }
};

struct Utf32Conversion {
    // The bytes toUtf8 needs, the terminating 0 included: 1 to 4 per valid
    // code point, 1 per invalid one when `errorByte` is not 0.
    static std::size_t utf8Size(const std::uint32_t* begin, const std::uint32_t* end,
                                char errorByte = '?', int byteOrder = 0);

    // Converts [begin, end) into `output` (`output` must hold utf8Size()
    // bytes) and writes a terminating 0. An invalid code point (a surrogate or
    // above 0x10FFFF) gives `errorByte` as one byte, nothing when it is 0.
    // Returns 0, or 1 when an invalid code point was met.
    static int toUtf8(char* output, const std::uint32_t* begin, const std::uint32_t* end,
                      std::size_t* numCharsWritten, std::size_t* numBytesWritten,
                      char errorByte = '?', int byteOrder = 0);

    // String form: the string holds the bytes without the terminating 0;
    // `*numCharsWritten` counts the characters plus 1.
    template <class String>
    static int toUtf8(String* output, const std::uint32_t* begin, const std::uint32_t* end,
                      std::size_t* numCharsWritten, char errorByte = '?', int byteOrder = 0)
    {
        output->resize(utf8Size(begin, end, errorByte, byteOrder));
        std::size_t bytes = 0;
        const int rc = toUtf8(&(*output)[0], begin, end, numCharsWritten, &bytes, errorByte,
                              byteOrder);
        output->resize(bytes - 1);
        return rc;
    }
};

}  // namespace qvlink::foundation

#endif
