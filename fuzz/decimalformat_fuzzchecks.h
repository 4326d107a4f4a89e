#ifndef FUZZ_DECIMALFORMAT_FUZZCHECKS_H
#define FUZZ_DECIMALFORMAT_FUZZCHECKS_H

// Checks for the decimal fuzz target: arbitrary words of each width are
// formatted in every style (the three and an unknown one), with a precision
// and sign rule taken from the input, into a heap buffer of exactly the
// length the formatter asked for (so that a sanitizer sees any write past
// it) and into one a character shorter, which must stay untouched. The
// natural text of a canonical finite value parses back to the same
// encoding.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/decimal/decimalclassification.h"
#include "foundation/decimal/decimalformat.h"
#include "foundation/decimal/decimaltextparsing.h"
#include "fuzz/decimalclassification_fuzzchecks.h"

namespace qvlink::decimalFormatFuzz {

using namespace qvlink::foundation;
using decimalClassificationFuzz::require;

constexpr char k_MARK = '\x5A';

// Formats through `format` (buffer, length) into exactly the need and one
// less; returns the text.
template <typename Format>
std::vector<char> formatChecked(Format format)
{
    const int need = format(nullptr, 0);
    require(need >= 0);
    std::vector<char> text(static_cast<std::size_t>(need));
    require(format(text.data(), need) == need);
    if (need > 0) {
        std::vector<char> shorter(static_cast<std::size_t>(need - 1), k_MARK);
        require(format(shorter.data(), need - 1) == need);
        for (char c : shorter) {
            require(c == k_MARK);
        }
    }
    return text;
}

inline std::string asString(const std::vector<char>& text) { return std::string(text.begin(), text.end()); }

// `control` chooses the precision (-128..127, or up to 7000 in fixed and
// scientific style now and then) and the sign rule.
inline void checkWidths(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t bytes[36] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    Decimal_Type32 v32;
    Decimal_Type64 v64;
    Decimal_Type128 v128;
    std::memcpy(&v32.d_value, bytes, 4);
    std::memcpy(&v64.d_value, bytes + 4, 8);
    std::memcpy(&v128.d_value.low, bytes + 12, 8);
    std::memcpy(&v128.d_value.high, bytes + 20, 8);
    const std::uint8_t* control = bytes + 28;
    const bool wide = (control[0] & 0x80) != 0;
    const int precision = wide ? static_cast<int>((control[1] | control[2] << 8) % 7000)
                               : static_cast<int>(static_cast<std::int8_t>(control[1]));
    for (int style = 0; style < 4; ++style) {
        const DecimalFormatConfig config = {precision, style, control[0] & 1, "inf", "nan", "snan", '.', 'e'};
        formatChecked([&](char* b, int n) { return formatDecimal32(b, n, v32, config); });
        formatChecked([&](char* b, int n) { return formatDecimal64(b, n, v64, config); });
        formatChecked([&](char* b, int n) { return formatDecimal128(b, n, v128, config); });
    }

    // Natural text back through the parsers.
    const DecimalFormatConfig natural = {0, e_NATURAL, control[0] & 1, "inf", "nan", "snan", '.', 'e'};
    int flags = 0;
    if (bid32IsFinite(v32.d_value) && bid32IsCanonical(v32.d_value)) {
        const std::string text = asString(formatChecked([&](char* b, int n) {
            return formatDecimal32(b, n, v32, natural);
        }));
        require(bid32FromString(text.c_str(), &flags) == v32.d_value);
    }
    if (bid64IsFinite(v64.d_value) && bid64IsCanonical(v64.d_value)) {
        const std::string text = asString(formatChecked([&](char* b, int n) {
            return formatDecimal64(b, n, v64, natural);
        }));
        require(bid64FromString(text.c_str(), &flags) == v64.d_value);
    }
    if (bid128IsFinite(&v128.d_value) && bid128IsCanonical(&v128.d_value)) {
        const std::string text = asString(formatChecked([&](char* b, int n) {
            return formatDecimal128(b, n, v128, natural);
        }));
        const Bid128 back = bid128FromString(text.c_str(), &flags);
        require(back.low == v128.d_value.low && back.high == v128.d_value.high);
    }
}

}  // namespace qvlink::decimalFormatFuzz

#endif
