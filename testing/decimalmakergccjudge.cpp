// libstdc++'s decimal maker; see decimalmakergccjudge.h. Its header uses
// GCC's decimal modes, so only g++ compiles this unit.

#include "testing/decimalmakergccjudge.h"

#include <decimal/decimal>

#include <cstring>

unsigned long long qvLibstdcxxMakeDecimal64(long long significand, int exponent)
{
    const std::decimal::decimal64 made = std::decimal::make_decimal64(significand, exponent);
    unsigned long long bits;
    static_assert(sizeof made == sizeof bits);
    std::memcpy(&bits, &made, sizeof bits);
    return bits;
}

unsigned long long qvLibstdcxxMakeDecimal64Sum(const long long* significands, const int* exponents,
                                               int count)
{
    unsigned long long sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += qvLibstdcxxMakeDecimal64(significands[i], exponents[i]);
    }
    return sum;
}
