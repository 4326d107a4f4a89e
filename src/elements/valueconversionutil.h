#ifndef SRC_ELEMENTS_VALUECONVERSIONUTIL_H
#define SRC_ELEMENTS_VALUECONVERSIONUTIL_H

// Conversions between element values and texts, and the lookups of
// enumeration constants by name, text and integer. Independent of the
// process locale.
//
// The parsers (`parseInt32`, `parseInt64`, `parseFloat32`, `parseFloat64`)
// report through their result alone: 0 success, 1 the text is not a number
// of that kind, 2 the number is out of range; they write `*result` only on
// success. The other functions that can fail return 0 or an error code and
// store the code and its text in the calling thread's last-error record
// (`ErrorUtil`).
//
// Converted texts of element values are written into the calling thread's
// scratch buffer (`scratchBuffer`), which stays valid until the same
// thread's next conversion and is freed when the thread ends.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "src/common/name.h"

namespace qvlink {

class ConstantImpl;
class ConstantListImpl;

struct ValueConversionUtil {
    // The size every scratch buffer has at least: room for the longest
    // "%f" text of a double (317 characters) and its terminator.
    static constexpr std::size_t k_SCRATCH_BUFFER_SIZE = 340;

    // The calling thread's scratch buffer, holding at least `size` bytes
    // (and at least `k_SCRATCH_BUFFER_SIZE`): made on the thread's first
    // call, replaced by a larger one when `size` asks for more (the old
    // contents are not kept). Null only when the memory cannot be had.
    static char* scratchBuffer(std::size_t size = k_SCRATCH_BUFFER_SIZE);

    // A signed 32-bit integer as C's strtol reads one with base 0: leading
    // white space, an optional sign, then hexadecimal digits after "0x" or
    // "0X", octal digits after a leading 0, else decimal digits. An empty
    // text gives 1; anything but white space after the number gives 1; a
    // value outside the signed 32-bit range gives 2 (a malformed text is
    // reported before the range); a text of white space alone reads as 0.
    // `text` must not be null.
    static int parseInt32(std::int32_t* result, const char* text);

    // The same for the signed 64-bit range.
    static int parseInt64(std::int64_t* result, const char* text);

    // A double as C's strtod reads one in the C locale (decimal and
    // hexadecimal forms, "inf", "nan"): an empty text or anything but white
    // space after the number gives 1; an overflow or underflow of the parse
    // gives 2 (after the trailing check); white space alone reads as 0.
    static int parseFloat64(double* result, const char* text);

    // As `parseFloat64`, then a magnitude above the largest float
    // (3.4028234663852886e38, so also an infinity) gives 2; the double is
    // narrowed to float.
    static int parseFloat32(float* result, const char* text);

    // "true", "yes" and "y" give true, "false", "no" and "n" give false, in
    // any case and with nothing else in the text; any other text fails with
    // 0x20002 "Fail converting to BOOL: <text>".
    static int parseBool(bool* result, const char* text);

    // 'T', 'Y', 't' and 'y' give true, 'F', 'N', 'f' and 'n' false; any
    // other character fails with 0x20002 "Cannot convert to Bool type.
    // Invalid character: <c>".
    static int charToBool(bool* result, char value);

    // The same reading without a failure text: false for any other
    // character (`*result` untouched).
    static bool readCharAsBool(bool* result, char value);

    // `value` truncated toward zero into the integer type INT when it lies
    // inside an element's bounds: for a 32-bit INT strictly between -2^31
    // and 2^31 from a float, strictly between -2147483648.0 and
    // 2147483647.0 from a double (2147483647.0 itself is refused); for a
    // 64-bit INT from -2^63 up to but not including 2^63. NaN never fits.
    // Returns false, `*result` untouched, outside them.
    template <class INT, class FLOAT>
    static bool truncateFloat(INT* result, FLOAT value)
    {
        static_assert(std::is_integral_v<INT> && std::is_floating_point_v<FLOAT>);
        bool fits;
        if constexpr (sizeof(INT) == 4) {
            fits = std::is_same_v<FLOAT, float> ? value > FLOAT(-2147483648.0) &&
                                                      value < FLOAT(2147483648.0)
                                                : value > FLOAT(-2147483648.0) &&
                                                      value < FLOAT(2147483647.0);
        }
        else {
            fits = value >= FLOAT(-9223372036854775808.0) &&
                   value < FLOAT(9223372036854775808.0);
        }
        if (fits) {
            *result = INT(value);
        }
        return fits;
    }

    // The text of `value` ("%d", "%lld", or "%f" with a float widened to
    // double) written with its terminator into `buffer` of `size` bytes;
    // returns the number of characters. A buffer of
    // `k_SCRATCH_BUFFER_SIZE` bytes always suffices; a smaller one that
    // cannot hold the text gets an empty text and 0.
    static std::size_t formatInt32(char* buffer, std::size_t size, std::int32_t value);
    static std::size_t formatInt64(char* buffer, std::size_t size, std::int64_t value);
    static std::size_t formatFloat32(char* buffer, std::size_t size, float value);
    static std::size_t formatFloat64(char* buffer, std::size_t size, double value);

    // The parser of that kind; on any failure 0x20002 with "Fail converting
    // to INT32: <text>" (INT64, FLOAT32, FLOAT64 alike).
    static int toInt32(std::int32_t* result, const char* text);
    static int toInt64(std::int64_t* result, const char* text);
    static int toFloat32(float* result, const char* text);
    static int toFloat64(double* result, const char* text);

    // The constant of `name` in `list`; none: 0x4000c "Enumeration type
    // could not be found for <name>".
    static int enumerationConstantFromName(const ConstantImpl** result, Name name,
                                           const ConstantListImpl& list);

    // The constant whose name is `text`: a text that is no interned name
    // fails with 0x6000d "Constant with value '<text>' does not exist.";
    // otherwise as `enumerationConstantFromName`.
    static int enumerationConstantFromString(const ConstantImpl** result, const char* text,
                                             const ConstantListImpl& list);

    // `ConstantListImpl::findConstantByValue` of `value`; none: 0x4000c
    // "Fail converting <value> to Enumeration.".
    static int enumerationConstantFromInt(const ConstantImpl** result, std::int32_t value,
                                          const ConstantListImpl& list);
};

}  // namespace qvlink

#endif
