/* GCC's casts and _Decimal64 multiplication on the conversion benchmark's
   operands, for comparison with the product's routines in the same run.
   128-bit values are two words, low first; integers travel as their
   two's-complement bits. */

#include <string.h>

unsigned long long qvBenchGccInt64ToDecimal64(const unsigned long long* values, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        _Decimal64 d = (_Decimal64)(long long)values[i];
        unsigned long long bits;
        memcpy(&bits, &d, sizeof bits);
        sum += bits;
    }
    return sum;
}

unsigned long long qvBenchGccWiden64To128(const unsigned long long* values, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        _Decimal64 narrow;
        unsigned long long w[2];
        memcpy(&narrow, &values[i], sizeof narrow);
        _Decimal128 wide = (_Decimal128)narrow;
        memcpy(w, &wide, sizeof w);
        sum += w[0] ^ w[1];
    }
    return sum;
}

/* x * 10^n for pairs (x, the _Decimal64 1E n), the same result as scaling
   x by n. */
unsigned long long qvBenchGccMulPowerOfTen64(const unsigned long long* pairs, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        _Decimal64 x;
        _Decimal64 scale;
        unsigned long long bits;
        memcpy(&x, pairs + 2 * i, sizeof x);
        memcpy(&scale, pairs + 2 * i + 1, sizeof scale);
        _Decimal64 r = x * scale;
        memcpy(&bits, &r, sizeof bits);
        sum += bits;
    }
    return sum;
}
