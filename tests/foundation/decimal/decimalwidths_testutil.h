#ifndef TESTS_FOUNDATION_DECIMAL_DECIMALWIDTHS_TESTUTIL_H
#define TESTS_FOUNDATION_DECIMAL_DECIMALWIDTHS_TESTUTIL_H

// An operand of any of the three decimal widths, for tables that mix them.

#include <cstdint>
#include <cstdio>
#include <string>

namespace decimal_test {

// The whole word sits in `low` for 32 and 64 bits.
struct WidthOperand {
    int width;  // 32, 64 or 128
    std::uint64_t low;
    std::uint64_t high;
};

inline WidthOperand w32(std::uint32_t word) { return {32, word, 0}; }
inline WidthOperand w64(std::uint64_t word) { return {64, word, 0}; }
inline WidthOperand w128(std::uint64_t high, std::uint64_t low) { return {128, low, high}; }

// "width:high:low" in hexadecimal.
inline std::string describe(const WidthOperand& x)
{
    char text[64];
    std::snprintf(text, sizeof text, "%d:%llx:%llx", x.width, static_cast<unsigned long long>(x.high),
                  static_cast<unsigned long long>(x.low));
    return text;
}

}  // namespace decimal_test

#endif
