#ifndef TESTING_DECIMALVALUEGCCJUDGE_H
#define TESTING_DECIMALVALUEGCCJUDGE_H

// The compiler's encodings of _Decimal64 literals written as a significand
// and a power of ten (decimalvaluegccjudge.c, gcc only), for construction
// from a significand and an exponent: each entry carries the significand
// and exponent that the literal spells and the encoding GCC gave it.

#ifdef __cplusplus
extern "C" {
#endif

struct QvGccDecimal64Product {
    long long significand;
    int exponent;
    unsigned long long bits;
};

const struct QvGccDecimal64Product* qvGccDecimal64Products(int* count);

#ifdef __cplusplus
}
#endif

#endif
