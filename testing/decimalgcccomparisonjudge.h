#ifndef TESTING_DECIMALGCCCOMPARISONJUDGE_H
#define TESTING_DECIMALGCCCOMPARISONJUDGE_H

// GCC's _Decimal64 and _Decimal32 comparison operators as a judge
// (decimalgcccomparisonjudge.c, gcc only): x op y with op one of QV_GCC_EQ
// .. QV_GCC_GE of decimalgccjudge.h; `*invalid` is 1 when libgcc raised its
// invalid flag during the comparison (for signalling NaNs only).

#include "testing/decimalgccjudge.h"

#ifdef __cplusplus
extern "C" {
#endif

int qvGccCompare64(unsigned long long x, unsigned long long y, int op, int* invalid);
int qvGccCompare32(unsigned int x, unsigned int y, int op, int* invalid);

#ifdef __cplusplus
}
#endif

#endif
