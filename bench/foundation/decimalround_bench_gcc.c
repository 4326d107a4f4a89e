/* GCC's truncation through an integer on the round-to-integral benchmark's
   values, for comparison with the product's routines in the same run.
   128-bit values are two words, low first. */

#include <string.h>

unsigned long long qvBenchGccTruncate64(const unsigned long long* values, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        _Decimal64 x;
        unsigned long long bits;
        memcpy(&x, &values[i], sizeof x);
        _Decimal64 r = (_Decimal64)(long long)x;
        memcpy(&bits, &r, sizeof bits);
        sum += bits;
    }
    return sum;
}

unsigned long long qvBenchGccTruncate128(const unsigned long long* values, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        _Decimal128 x;
        unsigned long long w[2];
        memcpy(&x, values + 2 * i, sizeof x);
        _Decimal128 r = (_Decimal128)(long long)x;
        memcpy(w, &r, sizeof w);
        sum += w[0] ^ w[1];
    }
    return sum;
}
