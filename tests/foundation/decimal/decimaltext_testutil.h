/*
 * Turns short texts into 128-bit decimal words and back into printable hexadecimal. dec() splits
 * off the sign, recognizes infinities and NaNs, and otherwise packs coefficient and exponent by
 * plain shifts; integer() reads the digits for it. Nothing is validated, so callers must pass
 * well-formed texts.
 */
#ifndef TESTS_FOUNDATION_DECIMAL_DECIMALTEXT_TESTUTIL_H
#define TESTS_FOUNDATION_DECIMAL_DECIMALTEXT_TESTUTIL_H

// Shared by the decimal tests: 128-bit decimals written as short texts, and
// their words printed for comparison messages.

#include "foundation/decimal/decimalencoding.h"
#include "foundation/decimal/wideinteger.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace decimal_test {

// A decimal integer of up to 77 digits as four words.
inline qvlink::foundation::Uint256 integer(const std::string& digits)
{
    // Starts at zero, so an empty text gives 0; "nan" without a payload relies on that.
    qvlink::foundation::Uint256 v{};
    for (const char ch : digits) {
        const std::uint64_t ten = 10;
        std::uint64_t product[5];
        // Multiplies by ten, then adds the digit. The fifth product word is dropped, which loses
        // nothing up to 77 digits because 10^77 is below 2^256.
        qvlink::foundation::mulWords<4, 1>(v.w, &ten, product);
        const qvlink::foundation::Uint256 digit = {{static_cast<std::uint64_t>(ch - '0'), 0, 0, 0}};
        v = qvlink::foundation::addUint256({{product[0], product[1], product[2], product[3]}}, digit);
    }
    return v;
}

// "[-]digitsE[-]exponent", "[-]inf", "[-]nan<payload>", "[-]snan<payload>".
inline qvlink::foundation::Bid128 dec(const std::string& text)
{
    std::size_t i = 0;
    const std::uint64_t sign = text[0] == '-' ? 0x8000000000000000ull : 0;
    if (text[0] == '-' || text[0] == '+') {
        i = 1;
    }
    const std::string rest = text.substr(i);
    if (rest == "inf") {
        return {0, sign | 0x7800000000000000ull};
    }
    if (rest.rfind("nan", 0) == 0 || rest.rfind("snan", 0) == 0) {
        const bool signaling = rest[0] == 's';
        const qvlink::foundation::Uint256 payload = integer(rest.substr(signaling ? 4 : 3));
        return {payload.w[0], sign | (signaling ? 0x7E00000000000000ull : 0x7C00000000000000ull) | payload.w[1]};
    }
    // Without an E the whole text is the coefficient and the exponent is 0.
    const std::size_t e = rest.find('E');
    const qvlink::foundation::Uint256 c = integer(rest.substr(0, e));
    const int exponent = e == std::string::npos ? 0 : std::atoi(rest.c_str() + e + 1);
    // The coefficient must stay below 2^113, or it would run into the exponent field at bit 49 of
    // the high word. "1E0" stores 6176 there and gives a high word of 0x3040000000000000.
    return {c.w[0], sign | (static_cast<std::uint64_t>(exponent + 6176) << 49) | c.w[1]};
}

inline std::string hexWords(const qvlink::foundation::Bid128& v)
{
    // Two words of 16 digits, the colon and the terminator need 34 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "%016llx:%016llx", static_cast<unsigned long long>(v.high),
                  static_cast<unsigned long long>(v.low));
    return text;
}

}  // namespace decimal_test

#endif
