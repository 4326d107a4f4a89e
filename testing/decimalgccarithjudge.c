/* GCC's decimal arithmetic as a judge; see decimalgccarithjudge.h. Bits
   move through memcpy only. */

#include "testing/decimalgccarithjudge.h"

#include <string.h>

/* Computes a decimal128 sum, difference or product in libgcc and returns its encoding with the
   exception bits raised. Both entry points copy words into decimals and hand them to run, which
   sets the rounding mode, clears the flags, calls apply, reads the flags and restores the mode, in
   that order. */
extern int __dfp_test_except(int mask);
extern void __dfp_clear_except(int mask);
extern int __dfp_set_round(int mode);
extern int __dfp_get_round(void);

static _Decimal128 apply(int op, _Decimal128 a, _Decimal128 b)
{
    /* Volatile operands stop the compiler from folding the operation or moving it across the flag
       calls. */
    volatile _Decimal128 va = a;
    volatile _Decimal128 vb = b;
    switch (op) {
    case QV_GCC_ADD: return va + vb;
    case QV_GCC_SUB: return va - vb;
    default: return va * vb;
    }
}

static void run(int op, _Decimal128 a, _Decimal128 b, int mode, unsigned long long* result, int* flags)
{
    const int previous = __dfp_get_round();
    volatile _Decimal128 r;
    _Decimal128 t;
    __dfp_set_round(mode);
    __dfp_clear_except(0x3F);
    r = apply(op, a, b);
    *flags = __dfp_test_except(0x3D);
    __dfp_set_round(previous);
    t = r;
    memcpy(result, &t, sizeof t);
}

void qvGccArith128(int op, const unsigned long long* x, const unsigned long long* y, int mode,
                   unsigned long long* result, int* flags)
{
    _Decimal128 a;
    _Decimal128 b;
    memcpy(&a, x, sizeof a);
    memcpy(&b, y, sizeof b);
    run(op, a, b, mode, result, flags);
}

void qvGccArith128From64(int op, unsigned long long x, unsigned long long y, int mode, unsigned long long* result,
                         int* flags)
{
    _Decimal64 a;
    _Decimal64 b;
    volatile _Decimal128 wa;
    volatile _Decimal128 wb;
    int widening;
    memcpy(&a, &x, sizeof a);
    memcpy(&b, &y, sizeof b);
    /* run clears the flags again, so those of the widening are saved first and merged at the end. */
    __dfp_clear_except(0x3F);
    wa = (_Decimal128)a;
    wb = (_Decimal128)b;
    widening = __dfp_test_except(0x3D);
    run(op, wa, wb, mode, result, flags);
    *flags |= widening;
}
