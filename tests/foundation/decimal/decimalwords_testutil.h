#ifndef TESTS_FOUNDATION_DECIMAL_DECIMALWORDS_TESTUTIL_H
#define TESTS_FOUNDATION_DECIMAL_DECIMALWORDS_TESTUTIL_H

// Shared by the decimal tests that run routines of every width through one
// table: an operand or result of any width as up to two words, and its
// printed form in failure messages.

#include <cstdint>
#include <sstream>
#include <string>

namespace decimal_test {

// A 32- or 64-bit encoding or integer in `low` (high 0), or a Bid128.
struct Words {
    std::uint64_t low;
    std::uint64_t high;
    bool operator==(const Words&) const = default;
};

// "high:low" in hexadecimal.
inline std::string hexOf(const Words& w)
{
    std::ostringstream out;
    out << std::hex << w.high << ":" << w.low;
    return out.str();
}

}  // namespace decimal_test

#endif
