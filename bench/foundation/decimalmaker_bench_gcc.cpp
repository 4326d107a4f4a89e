// libstdc++'s std::decimal::make_decimal64 over arrays of significands and
// exponents, the reference of the decimal maker's benchmark. Its header uses
// GCC's decimal modes, so only g++ compiles this unit.

#include <decimal/decimal>

#include <cstring>

extern "C" unsigned long long qvBenchLibstdcxxMakeDecimal64(const long long* significands,
                                                            const int* exponents, int count)
{
    unsigned long long sum = 0;
    for (int i = 0; i < count; ++i) {
        const std::decimal::decimal64 made = std::decimal::make_decimal64(significands[i], exponents[i]);
        unsigned long long bits;
        std::memcpy(&bits, &made, sizeof bits);
        sum += bits;
    }
    return sum;
}
