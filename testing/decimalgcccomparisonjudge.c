/* GCC's 64- and 32-bit decimal comparisons as a judge; see
   decimalgcccomparisonjudge.h. Bits move through memcpy only. */

#include "testing/decimalgcccomparisonjudge.h"

#include <string.h>

/* libgcc's decimal exception state (per thread), 0x01 being invalid. */
extern int __dfp_test_except(int mask);
/* The flags stay set until cleared, so without this call an invalid from an earlier operation on
   the thread would be reported for the next comparison. */
extern void __dfp_clear_except(int mask);

/* One body for both types: a and b are volatile so that the comparison
   happens here, between clearing and reading the flags. */
#define QV_GCC_COMPARE(TYPE)                                                                            \
    volatile TYPE a;                                                                                    \
    volatile TYPE b;                                                                                    \
    TYPE t;                                                                                             \
    volatile int r = 0;                                                                                 \
    memcpy(&t, &x, sizeof t);                                                                           \
    a = t;                                                                                              \
    memcpy(&t, &y, sizeof t);                                                                           \
    b = t;                                                                                              \
    __dfp_clear_except(0x3F);                                                                           \
    switch (op) {                                                                                       \
    case QV_GCC_EQ: r = a == b; break;                                                                  \
    case QV_GCC_NE: r = a != b; break;                                                                  \
    case QV_GCC_LT: r = a < b; break;                                                                   \
    case QV_GCC_LE: r = a <= b; break;                                                                  \
    case QV_GCC_GT: r = a > b; break;                                                                   \
    case QV_GCC_GE: r = a >= b; break;                                                                  \
    }                                                                                                   \
    *invalid = __dfp_test_except(0x01) ? 1 : 0;                                                         \
    return r;

/* The macro is the whole body, return included, and refers to x, y, op and invalid by name, so
   these parameters can't be renamed here alone. The comparison is by value, not by bits: the
   encodings of 10.DD and 1E1DD differ, yet QV_GCC_EQ gives 1. With a NaN operand only QV_GCC_NE
   gives 1. An op outside the six cases compares nothing and returns 0 with *invalid 0. */
int qvGccCompare64(unsigned long long x, unsigned long long y, int op, int* invalid)
{
    QV_GCC_COMPARE(_Decimal64)
}

/* The parameters must be exactly as wide as _Decimal32, because the macro copies sizeof t, here
   four bytes, from the start of each. With a wider parameter the bytes copied would depend on the
   machine's byte order. */
int qvGccCompare32(unsigned int x, unsigned int y, int op, int* invalid)
{
    QV_GCC_COMPARE(_Decimal32)
}
