#ifndef SRC_QVLINK_VALUECONVERSIONUTIL_H
#define SRC_QVLINK_VALUECONVERSIONUTIL_H

// Conversions of texts to element values. Results: 0 success, 1 the text is
// not a number of that kind, 2 the number is out of range. Independent of
// the process locale.

#include <cstdint>

namespace qvlink {

struct ValueConversionUtil {
    // A signed 32-bit integer as C's strtol reads one with base 0: leading
    // white space, an optional sign, then hexadecimal digits after "0x" or
    // "0X", octal digits after a leading 0, else decimal digits. An empty
    // text gives 1; anything but white space after the number gives 1; a
    // value outside the signed 32-bit range gives 2 (a malformed text is
    // reported before the range); a text of white space alone reads as 0.
    // `*result` is written only on success. `text` must not be null.
    static int parseInt32(std::int32_t* result, const char* text);
};

}  // namespace qvlink

#endif
