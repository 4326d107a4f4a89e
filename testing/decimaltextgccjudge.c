/* See decimaltextgccjudge.h. Bits move through memcpy only. */

#include "testing/decimaltextgccjudge.h"

#include <string.h>

/* Pairs the source text of decimal literals with the encodings the compiler gave them. An entry
   has a slot for each decimal type, and width tells which one holds the value; the macros put zero
   in the other two. qvGccDecimalTextLiterals copies the chosen slot into a static table of words
   and returns that table. */
struct TextLiteral {
    const char* text;
    int width;
    _Decimal32 d32;
    _Decimal64 d64;
    _Decimal128 d128;
};
#define DF(v) { #v, 32, v, 0.DD, 0.DL }
#define DD(v) { #v, 64, 0.DF, v, 0.DL }
#define DL(v) { #v, 128, 0.DF, 0.DD, v }

/* 12345675.DF and 12345665.DF are ties at the seventh digit: nearest-even takes the first up to
   1234568E1 and the second down to 1234566E1. */
static const struct TextLiteral textLiterals[] = {
    DF(12345675.DF), DF(12345665.DF), DF(-1.5e-3DF), DF(12345749E-103DF), DF(1E-101DF), DF(6E-102DF), DF(0.000DF),
    DD(1.50DD), DD(-0.0E-3DD), DD(1E380DD), DD(12345678901234549E-400DD), DD(12345678901234565.DD),
    DD(123456789012345650001.DD), DD(9999999999999999.5DD), DD(15E-399DD), DD(1E-398DD),
    DL(1.50DL), DL(12345678901234567890123456789012345.DL), DL(12345678901234567890123456789012345000000000000001.DL),
    DL(-9.999999999999999999999999999999999E6144DL), DL(15E-6177DL),
    DL(0.000123456789012345678901234567890123456789E-6140DL),
};

#define TEXT_LITERAL_COUNT ((int)(sizeof textLiterals / sizeof textLiterals[0]))
static struct QvGccDecimalLiteral textEncodings[TEXT_LITERAL_COUNT];

const struct QvGccDecimalLiteral* qvGccDecimalTextLiterals(int* count)
{
    int i;
    for (i = 0; i < TEXT_LITERAL_COUNT; ++i) {
        const struct TextLiteral* l = &textLiterals[i];
        struct QvGccDecimalLiteral* e = &textEncodings[i];
        /* Zeroed first, because the 32- and 64-bit branches fill only words[0] and the high word
           must be 0. */
        unsigned long long words[2] = {0, 0};
        if (l->width == 32) {
            unsigned int bits;
            memcpy(&bits, &l->d32, sizeof bits);
            words[0] = bits;
        }
        else if (l->width == 64) {
            memcpy(words, &l->d64, sizeof l->d64);
        }
        else {
            memcpy(words, &l->d128, sizeof l->d128);
        }
        e->text = l->text;
        e->width = l->width;
        e->low = words[0];
        e->high = words[1];
    }
    *count = TEXT_LITERAL_COUNT;
    return textEncodings;
}
