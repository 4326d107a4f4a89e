/* GCC's _Decimal128 on the benchmark's operands, for comparison with the
   product's routines in the same run. Operands are 128-bit words, low
   first, two per value. */

#include <string.h>

/* Copies the two words with memcpy, so the array needs no 16-byte alignment and no aliasing rule
   is broken, as reading through a _Decimal128 pointer would require. Two words must be readable at
   the address. */
static _Decimal128 load(const unsigned long long* words)
{
    _Decimal128 v;
    memcpy(&v, words, sizeof v);
    return v;
}

/* Pair i occupies words 4i to 4i+3, so pair 3 loads x from word 12 and y from word 14. Each
   comparison adds 0 or 1, and returning the total keeps the comparisons from being dropped as
   unused. A NaN operand adds 0, and a count of zero or less returns 0. */
int qvBenchGccLess128(const unsigned long long* pairs, int count)
{
    int n = 0;
    int i;
    for (i = 0; i < count; ++i) {
        n += load(pairs + 4 * i) < load(pairs + 4 * i + 2);
    }
    return n;
}

/* Equality is by value, not by bits: 1.0 and 1.00 have different encodings yet add 1, as do +0 and
   -0. A NaN adds 0 even against itself. */
int qvBenchGccEqual128(const unsigned long long* pairs, int count)
{
    int n = 0;
    int i;
    for (i = 0; i < count; ++i) {
        n += load(pairs + 4 * i) == load(pairs + 4 * i + 2);
    }
    return n;
}

/* The values lie two words apart here, not four. The cast rounds a coefficient of more than 16
   digits to fit _Decimal64. */
unsigned long long qvBenchGccNarrow128(const unsigned long long* values, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        _Decimal64 narrow = (_Decimal64)load(values + 2 * i);
        unsigned long long bits;
        /* Takes the encoding itself; a cast to an integer would convert the value instead.
           Unsigned addition may wrap, which is harmless as the sum only keeps the results in use. */
        memcpy(&bits, &narrow, sizeof bits);
        sum += bits;
    }
    return sum;
}

/* x * y + z on triples (six words each) with two roundings: GCC has no
   fused decimal operation. */
unsigned long long qvBenchGccMulAdd128(const unsigned long long* triples, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        /* The product is rounded to 34 digits before z is added, and the sum is rounded again. */
        _Decimal128 r = load(triples + 6 * i) * load(triples + 6 * i + 2) + load(triples + 6 * i + 4);
        unsigned long long w[2];
        memcpy(w, &r, sizeof w);
        sum += w[0] ^ w[1];
    }
    return sum;
}

/* x + y, x - y and x * y on pairs (four words each). */
static unsigned long long fold(_Decimal128 r)
{
    /* Folds a result into one word so that both halves count: low 12 and high 10 give 6. Summing
       the low word alone would leave the high one unused. */
    unsigned long long w[2];
    memcpy(w, &r, sizeof w);
    return w[0] ^ w[1];
}

/* The sum of folded results wraps modulo 2^64. */
unsigned long long qvBenchGccAdd128(const unsigned long long* pairs, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        sum += fold(load(pairs + 4 * i) + load(pairs + 4 * i + 2));
    }
    return sum;
}

/* Operand order matters here: the second value of each pair is subtracted from the first. */
unsigned long long qvBenchGccSub128(const unsigned long long* pairs, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        sum += fold(load(pairs + 4 * i) - load(pairs + 4 * i + 2));
    }
    return sum;
}

/* Uses the same pair layout and folding as the addition loop, so the loops differ only in the
   operator. */
unsigned long long qvBenchGccMul128(const unsigned long long* pairs, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        sum += fold(load(pairs + 4 * i) * load(pairs + 4 * i + 2));
    }
    return sum;
}

/* (_Decimal128)a + (_Decimal128)b and * on _Decimal64 pairs (two words
   each), and (_Decimal64)(x + y) on _Decimal128 pairs. */
static _Decimal64 load64(const unsigned long long* word)
{
    /* One word is a whole value here, so callers step by one word within a pair. */
    _Decimal64 v;
    memcpy(&v, word, sizeof v);
    return v;
}

unsigned long long qvBenchGccAdd64To128(const unsigned long long* pairs, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        /* Both operands widen exactly before the addition, so it rounds at 34 digits instead of
           16: 1 + 1E-20 keeps its small term. */
        sum += fold((_Decimal128)load64(pairs + 2 * i) + (_Decimal128)load64(pairs + 2 * i + 1));
    }
    return sum;
}

unsigned long long qvBenchGccMul64To128(const unsigned long long* pairs, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        /* Two coefficients of 16 digits give at most 32, which fit in 34, so finite products are
           exact. */
        sum += fold((_Decimal128)load64(pairs + 2 * i) * (_Decimal128)load64(pairs + 2 * i + 1));
    }
    return sum;
}

unsigned long long qvBenchGccAdd128To64(const unsigned long long* pairs, int count)
{
    unsigned long long sum = 0;
    int i;
    for (i = 0; i < count; ++i) {
        /* The sum is rounded to 34 digits first and the cast then rounds that to 16, so two
           roundings can occur. */
        _Decimal64 r = (_Decimal64)(load(pairs + 4 * i) + load(pairs + 4 * i + 2));
        unsigned long long bits;
        memcpy(&bits, &r, sizeof bits);
        sum += bits;
    }
    return sum;
}

/* The 64- and 32-bit operators on pairs of words (x at even, y at odd
   indices), one loop per type and operator. */
#define QV_GCC_NARROW_LOOP(NAME, WORD, TYPE, OP)                                                         \
    int NAME(const void* pairs, int count)                                                               \
    {                                                                                                    \
        const WORD* words = (const WORD*)pairs;                                                          \
        int n = 0;                                                                                       \
        int i;                                                                                           \
        for (i = 0; i < count; ++i) {                                                                    \
            TYPE x;                                                                                      \
            TYPE y;                                                                                      \
            memcpy(&x, words + 2 * i, sizeof x);                                                         \
            memcpy(&y, words + 2 * i + 1, sizeof y);                                                     \
            n += x OP y;                                                                                 \
        }                                                                                                \
        return n;                                                                                        \
    }

/* WORD and TYPE must have the same size, since the index steps in WORD while memcpy copies sizeof
   TYPE: 8 bytes for the first two, 4 for the others. Pair 2 reads words 4 and 5. The void pointer
   gives both widths one signature. */
QV_GCC_NARROW_LOOP(qvBenchGccLess64, unsigned long long, _Decimal64, <)
QV_GCC_NARROW_LOOP(qvBenchGccEqual64, unsigned long long, _Decimal64, ==)
QV_GCC_NARROW_LOOP(qvBenchGccLess32, unsigned int, _Decimal32, <)
QV_GCC_NARROW_LOOP(qvBenchGccEqual32, unsigned int, _Decimal32, ==)
