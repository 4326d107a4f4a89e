#ifndef TESTING_DECIMALGCCROUNDJUDGE_H
#define TESTING_DECIMALGCCROUNDJUDGE_H

// GCC's conversion of its decimal types to `long long`, which truncates
// toward zero, as an independent judge of rounding toward zero
// (decimalgccroundjudge.c, compiled by gcc as C). Only values whose
// truncation lies within `long long` are meaningful. 128-bit values travel
// as two words, the low word first.

#ifdef __cplusplus
extern "C" {
#endif

long long qvGccTruncate32(unsigned int x);
long long qvGccTruncate64(unsigned long long x);
long long qvGccTruncate128(const unsigned long long* x);

#ifdef __cplusplus
}
#endif

#endif
