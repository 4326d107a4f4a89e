#ifndef TESTING_DECIMALGCCCONVERSIONJUDGE_H
#define TESTING_DECIMALGCCCONVERSIONJUDGE_H

// GCC's casts into its decimal types as an independent judge of the
// conversions (decimalgccconversionjudge.c, compiled by gcc as C). Rounding
// codes 0..4 and the exception bits are the product's (libgcc shares both);
// each call restores the thread's libgcc rounding mode. 128-bit values
// travel as two words, the low word first.

#ifdef __cplusplus
extern "C" {
#endif

// The integer types of qvGccFromInteger.
enum { QV_GCC_INT32, QV_GCC_UINT32, QV_GCC_INT64, QV_GCC_UINT64 };

// (_Decimal32/64/128) of an integer of type `type` whose two's-complement
// bits are `bits` (the low 32 of them for the 32-bit types), under rounding
// code `mode`; `width` is 32, 64 or 128. `result` receives the encoding
// (two words; the high word 0 below 128 bits), `*flags` the exception bits.
void qvGccFromInteger(int type, unsigned long long bits, int width, int mode, unsigned long long* result,
                      int* flags);

// (_Decimal64) of a _Decimal32 and (_Decimal128) of a _Decimal64.
unsigned long long qvGccWiden32To64(unsigned int x, int* flags);
void qvGccWiden64To128(unsigned long long x, unsigned long long* result, int* flags);

#ifdef __cplusplus
}
#endif

#endif
