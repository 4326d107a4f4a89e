/* GCC's casts into its decimal types; see decimalgccconversionjudge.h.
   Bits move through memcpy only; sources are volatile so that the casts
   run in libgcc at run time. */

#include "testing/decimalgccconversionjudge.h"

#include <stdint.h>
#include <string.h>

/* Casts integers and narrower decimals to decimal types in libgcc and reports the encoding with
   the exception bits. qvGccFromInteger selects the source type, then CAST_TO selects the target,
   reads the flags and passes the value to a store helper, which lays it out as two words. The
   flags are sticky thread state, so they are cleared before the cast and read right after it. Only
   the integer casts set a rounding mode, and they put the old one back. */
extern int __dfp_test_except(int mask);
extern void __dfp_clear_except(int mask);
extern int __dfp_set_round(int mode);
extern int __dfp_get_round(void);

static void store32(_Decimal32 d, unsigned long long* result)
{
    /* Going through a 32-bit integer zero-extends the encoding, so the upper half of result[0] is
       0 on either byte order. */
    unsigned int bits;
    memcpy(&bits, &d, sizeof bits);
    result[0] = bits;
    result[1] = 0;
}

static void store64(_Decimal64 d, unsigned long long* result)
{
    memcpy(&result[0], &d, sizeof result[0]);
    result[1] = 0;
}

/* Copies the 16 bytes in memory order, which puts the low word first on a little-endian machine. */
static void store128(_Decimal128 d, unsigned long long* result) { memcpy(result, &d, 2 * sizeof result[0]); }

/* One cast of the volatile source `v` to the width, flags read in the
   statement after it. */
#define CAST_TO(width, v)                                                                                            \
    do {                                                                                                             \
        if ((width) == 32) {                                                                                         \
            _Decimal32 d = (_Decimal32)(v);                                                                          \
            *flags = __dfp_test_except(0x3D);                                                                        \
            store32(d, result);                                                                                      \
        }                                                                                                            \
        else if ((width) == 64) {                                                                                    \
            _Decimal64 d = (_Decimal64)(v);                                                                          \
            *flags = __dfp_test_except(0x3D);                                                                        \
            store64(d, result);                                                                                      \
        }                                                                                                            \
        else {                                                                                                       \
            _Decimal128 d = (_Decimal128)(v);                                                                        \
            *flags = __dfp_test_except(0x3D);                                                                        \
            store128(d, result);                                                                                     \
        }                                                                                                            \
    } while (0)

/* The mode matters only when the integer has more digits than the target holds. 12345675 has eight
   and _Decimal32 keeps seven, so nearest-even gives 1234568E1 and toward zero 1234567E1. A 64-bit
   integer has at most 20 digits and is exact in _Decimal128, which keeps 34. */
void qvGccFromInteger(int type, unsigned long long bits, int width, int mode, unsigned long long* result,
                      int* flags)
{
    const int previous = __dfp_get_round();
    __dfp_set_round(mode);
    __dfp_clear_except(0x3F);
    switch (type) {
    case QV_GCC_INT32: {
        /* Drops the upper 32 bits and reads the rest as two's complement: 0xFFFFFFFF becomes -1,
           while the unsigned case below makes it 4294967295. */
        volatile int32_t v = (int32_t)(uint32_t)bits;
        CAST_TO(width, v);
        break;
    }
    case QV_GCC_UINT32: {
        volatile uint32_t v = (uint32_t)bits;
        CAST_TO(width, v);
        break;
    }
    case QV_GCC_INT64: {
        volatile int64_t v = (int64_t)bits;
        CAST_TO(width, v);
        break;
    }
    /* Takes QV_GCC_UINT64 and also any type value outside the enum. */
    default: {
        volatile uint64_t v = (uint64_t)bits;
        CAST_TO(width, v);
        break;
    }
    }
    /* Comes after CAST_TO has read the flags, on the one path out of the switch, so the caller's
       mode is back for every type. */
    __dfp_set_round(previous);
}

/* No rounding mode is needed: the seven digits of a _Decimal32 fit in the sixteen of a _Decimal64,
   so a finite value widens exactly. */
unsigned long long qvGccWiden32To64(unsigned int x, int* flags)
{
    volatile _Decimal32 narrow;
    _Decimal32 t;
    _Decimal64 wide;
    unsigned long long bits;
    memcpy(&t, &x, sizeof t);
    narrow = t;
    __dfp_clear_except(0x3F);
    wide = (_Decimal64)narrow;
    *flags = __dfp_test_except(0x3D);
    memcpy(&bits, &wide, sizeof bits);
    return bits;
}

/* result must have room for two words, since the whole 16-byte value is copied into it. */
void qvGccWiden64To128(unsigned long long x, unsigned long long* result, int* flags)
{
    volatile _Decimal64 narrow;
    _Decimal64 t;
    _Decimal128 wide;
    memcpy(&t, &x, sizeof t);
    narrow = t;
    __dfp_clear_except(0x3F);
    wide = (_Decimal128)narrow;
    *flags = __dfp_test_except(0x3D);
    memcpy(result, &wide, sizeof wide);
}
