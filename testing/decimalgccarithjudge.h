#ifndef TESTING_DECIMALGCCARITHJUDGE_H
#define TESTING_DECIMALGCCARITHJUDGE_H

// GCC's _Decimal128 and _Decimal64 arithmetic as a judge for the decimal
// addition, subtraction and multiplication tests (decimalgccarithjudge.c,
// compiled by gcc as C). Values travel as words, low first; `mode` is the
// product's rounding code (0..4, which libgcc shares) and `*flags` receives
// the exception bits libgcc raised, which are the product's flag bits. The
// thread's libgcc rounding mode is restored.

#ifdef __cplusplus
extern "C" {
#endif

enum { QV_GCC_ADD, QV_GCC_SUB, QV_GCC_MUL };

// x op y on _Decimal128.
void qvGccArith128(int op, const unsigned long long* x, const unsigned long long* y, int mode,
                   unsigned long long* result, int* flags);

// (_Decimal128)x op (_Decimal128)y on _Decimal64 operands: the widening is
// exact, so this is the one-rounding 128-bit result of the 64-bit values.
void qvGccArith128From64(int op, unsigned long long x, unsigned long long y, int mode, unsigned long long* result,
                         int* flags);

#ifdef __cplusplus
}
#endif

#endif
