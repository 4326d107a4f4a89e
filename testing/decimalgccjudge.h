#ifndef TESTING_DECIMALGCCJUDGE_H
#define TESTING_DECIMALGCCJUDGE_H

// GCC's own decimal types as an independent judge (decimalgccjudge.c,
// compiled by gcc as C): encodings of decimal literals, and the comparison
// operators with the invalid flag of libgcc's decimal support (per thread).
// 128-bit values travel as two words, the low word first.

#ifdef __cplusplus
extern "C" {
#endif

struct QvGccDecimalLiteral {
    const char* text;          // the literal as written in the C source
    int width;                 // 32, 64 or 128
    unsigned long long low;    // the encoding (the whole of it for 32, 64)
    unsigned long long high;   // 128 only
};

// The literals that the judge compiled, and their number.
const struct QvGccDecimalLiteral* qvGccDecimalLiterals(int* count);

// Operators of qvGccCompare128.
enum { QV_GCC_EQ, QV_GCC_NE, QV_GCC_LT, QV_GCC_LE, QV_GCC_GT, QV_GCC_GE };

// x op y on _Decimal128; `*invalid` is 1 when libgcc raised its invalid
// flag during the comparison (it raises it for signalling NaNs only).
int qvGccCompare128(const unsigned long long* x, const unsigned long long* y, int op, int* invalid);

// x * y on _Decimal128 in rounding mode `mode` (libgcc's codes are the
// product's: 0 nearest-even, 1 downward, 2 upward, 3 toward zero, 4 nearest
// away); `*flags` receives libgcc's exception bits, which are the product's
// flag bits.
void qvGccMul128(const unsigned long long* x, const unsigned long long* y, int mode, unsigned long long* result,
                 int* flags);

// Narrowing casts under rounding code `mode` (0..4, the product's codes,
// which libgcc's rounding modes share): (_Decimal64) of a _Decimal128 (two
// words, low first) and (_Decimal32) of a _Decimal64. `*flags` receives the
// exception bits libgcc raised during the cast (they match the product's
// DEC_FLAG_* bits). The thread's libgcc rounding mode is restored.
unsigned long long qvGccNarrow128To64(const unsigned long long* x, int mode, int* flags);
unsigned int qvGccNarrow64To32(unsigned long long x, int mode, int* flags);

#ifdef __cplusplus
}
#endif

#endif
