/* GCC's decimal types as a judge for the decimal tests; see
   decimalgccjudge.h. Bits move through memcpy only. */

#include "testing/decimalgccjudge.h"

#include <string.h>

/* libgcc's decimal exception state (per thread); the bits follow the x86
   floating-point exception bits, 0x01 being invalid. */
extern int __dfp_test_except(int mask);
extern void __dfp_clear_except(int mask);

struct Literal32 { const char* text; _Decimal32 value; };
struct Literal64 { const char* text; _Decimal64 value; };
struct Literal128 { const char* text; _Decimal128 value; };
/* #v keeps the source spelling while the second v is encoded by the compiler, so text and value
   come from one token: LITERAL(1E1DD) gives "1E1DD" and 1E1DD. */
#define LITERAL(v) { #v, v }

static const struct Literal32 literals32[] = {
    LITERAL(1.DF), LITERAL(-1.DF), LITERAL(9999999.DF), LITERAL(9.999999E96DF), LITERAL(1E-101DF), LITERAL(0E90DF),
};
/* Equal values can have different encodings: 10.DD is coefficient 10 with exponent 0, 1E1DD is
   coefficient 1 with exponent 1. */
static const struct Literal64 literals64[] = {
    LITERAL(1.50DD), LITERAL(1.DD), LITERAL(-1.DD), LITERAL(10.DD), LITERAL(1E1DD), LITERAL(9999999999999999.DD),
    LITERAL(9.999999999999999E384DD), LITERAL(1E-398DD), LITERAL(0E369DD),
};
static const struct Literal128 literals128[] = {
    LITERAL(1.DL), LITERAL(-1.DL), LITERAL(9.999999999999999999999999999999999E6144DL), LITERAL(1E-6176DL),
    LITERAL(0E6111DL),
};

/* Works on arrays only; on a pointer sizeof would give the pointer's size. */
#define COUNT(a) ((int)(sizeof a / sizeof a[0]))
/* Sized from the three tables, now 6 + 9 + 5 = 20 entries, so a literal added to one of them gets
   its place here. */
static struct QvGccDecimalLiteral all[COUNT(literals32) + COUNT(literals64) + COUNT(literals128)];

/* Refills the static table with the same contents on each call and returns it, so the caller must
   not free it. n runs on through the three loops: the 64-bit entries start at index 6 and the
   128-bit ones at 15. */
const struct QvGccDecimalLiteral* qvGccDecimalLiterals(int* count)
{
    int n = 0;
    int i;
    for (i = 0; i < COUNT(literals32); ++i, ++n) {
        unsigned int bits;
        memcpy(&bits, &literals32[i].value, sizeof bits);
        all[n].text = literals32[i].text;
        all[n].width = 32;
        all[n].low = bits;
        all[n].high = 0;
    }
    for (i = 0; i < COUNT(literals64); ++i, ++n) {
        all[n].text = literals64[i].text;
        all[n].width = 64;
        memcpy(&all[n].low, &literals64[i].value, sizeof all[n].low);
        all[n].high = 0;
    }
    for (i = 0; i < COUNT(literals128); ++i, ++n) {
        unsigned long long w[2];
        memcpy(w, &literals128[i].value, sizeof w);
        all[n].text = literals128[i].text;
        all[n].width = 128;
        all[n].low = w[0];
        all[n].high = w[1];
    }
    *count = n;
    return all;
}

/* x and y each point to two words. An op outside the six cases leaves r at 0 and returns that. */
int qvGccCompare128(const unsigned long long* x, const unsigned long long* y, int op, int* invalid)
{
    volatile _Decimal128 a;
    volatile _Decimal128 b;
    _Decimal128 t;
    /* Volatile, so that the result is stored, and the comparison done, before the flags are read. */
    volatile int r = 0;
    memcpy(&t, x, sizeof t);
    a = t;
    memcpy(&t, y, sizeof t);
    b = t;
    __dfp_clear_except(0x3F);
    switch (op) {
    case QV_GCC_EQ: r = a == b; break;
    case QV_GCC_NE: r = a != b; break;
    case QV_GCC_LT: r = a < b; break;
    case QV_GCC_LE: r = a <= b; break;
    case QV_GCC_GT: r = a > b; break;
    case QV_GCC_GE: r = a >= b; break;
    }
    *invalid = __dfp_test_except(0x01) ? 1 : 0;
    return r;
}

extern int __dfp_set_round(int mode);
extern int __dfp_get_round(void);

/* The product of two 34-digit coefficients can have 68 digits, so mode decides how it is cut back
   to 34. The mode is set only around the multiplication and the flag read. */
void qvGccMul128(const unsigned long long* x, const unsigned long long* y, int mode, unsigned long long* result,
                 int* flags)
{
    volatile _Decimal128 a;
    volatile _Decimal128 b;
    volatile _Decimal128 r;
    _Decimal128 t;
    const int previous = __dfp_get_round();
    memcpy(&t, x, sizeof t);
    a = t;
    memcpy(&t, y, sizeof t);
    b = t;
    __dfp_set_round(mode);
    __dfp_clear_except(0x3F);
    /* Must stay between clearing and reading the flags; the volatile operands and result hold it
       there. */
    r = a * b;
    *flags = __dfp_test_except(0x3D);
    __dfp_set_round(previous);
    t = r;
    memcpy(result, &t, sizeof t);
}

/* Up to 34 digits shrink to 16 under mode. 12345678901234565 has 17 and lies halfway: nearest-even
   gives 1234567890123456E1, upward 1234567890123457E1. */
unsigned long long qvGccNarrow128To64(const unsigned long long* x, int mode, int* flags)
{
    volatile _Decimal128 wide;
    _Decimal128 t;
    _Decimal64 narrow;
    unsigned long long bits;
    const int previous = __dfp_get_round();
    memcpy(&t, x, sizeof t);
    wide = t;
    __dfp_set_round(mode);
    __dfp_clear_except(0x3F);
    narrow = (_Decimal64)wide;
    *flags = __dfp_test_except(0x3D);
    __dfp_set_round(previous);
    memcpy(&bits, &narrow, sizeof bits);
    return bits;
}

/* The same steps from 16 digits to seven: 12345665 becomes 1234566E1 under nearest-even, but
   1234567E1 under nearest away. */
unsigned int qvGccNarrow64To32(unsigned long long x, int mode, int* flags)
{
    volatile _Decimal64 wide;
    _Decimal64 t;
    _Decimal32 narrow;
    unsigned int bits;
    const int previous = __dfp_get_round();
    memcpy(&t, &x, sizeof t);
    wide = t;
    __dfp_set_round(mode);
    __dfp_clear_except(0x3F);
    narrow = (_Decimal32)wide;
    *flags = __dfp_test_except(0x3D);
    __dfp_set_round(previous);
    memcpy(&bits, &narrow, sizeof bits);
    return bits;
}
