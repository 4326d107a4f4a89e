#ifndef TESTING_DECIMALTEXTGCCJUDGE_H
#define TESTING_DECIMALTEXTGCCJUDGE_H

// The compiler's own parse of decimal literals (to nearest, ties to even)
// as a judge for the text parsers (decimaltextgccjudge.c, gcc only): each
// entry's text is the literal as written, its type suffix (DF, DD, DL)
// last.

#include "testing/decimalgccjudge.h"

#ifdef __cplusplus
extern "C" {
#endif

const struct QvGccDecimalLiteral* qvGccDecimalTextLiterals(int* count);

#ifdef __cplusplus
}
#endif

#endif
