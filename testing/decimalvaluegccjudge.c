/* GCC's _Decimal64 literals as significand x 10^exponent; see
   decimalvaluegccjudge.h. The compiler rounds literals to nearest, ties to
   even. */

#include "testing/decimalvaluegccjudge.h"

#include <string.h>

/* Pairs the significand and exponent a literal spells with the value the compiler made of it, then
   hands the rows out with that value as raw 64 bits, so callers need no decimal type. */
struct Entry {
    long long significand;
    int exponent;
    _Decimal64 value;
};

/* Nothing checks the arguments against each other: 15 and -1 must go with 15E-1DD. */
#define PRODUCT(s, e, literal) { s, e, literal }

/* Some literals overflow to infinity or underflow to zero on purpose. */
#pragma GCC diagnostic ignored "-Woverflow"

static const struct Entry entries[] = {
    PRODUCT(-242453626619898LL, -28, -242453626619898E-28DD),
    PRODUCT(0, 17, 0E17DD),
    PRODUCT(0, 400, 0E400DD),
    PRODUCT(0, -500, 0E-500DD),
    PRODUCT(1, 370, 1E370DD),
    PRODUCT(9999999999999999LL, 369, 9999999999999999E369DD),
    PRODUCT(10000000000000000LL, 0, 10000000000000000.DD),
    PRODUCT(12345678901234567LL, 0, 12345678901234567.DD),
    PRODUCT(-9223372036854775807LL - 1, 0, -9223372036854775808.DD),
    PRODUCT(5, 385, 5E385DD),
    PRODUCT(-5, 385, -5E385DD),
    PRODUCT(1000000000000000000LL, 384, 1000000000000000000E384DD),
    PRODUCT(5, -422, 5E-422DD),
    PRODUCT(1, -399, 1E-399DD),
    PRODUCT(15, -1, 15E-1DD),
    PRODUCT(-1, -398, -1E-398DD),
    PRODUCT(99999999999999995LL, -17, 99999999999999995E-17DD),
};

#define COUNT(a) ((int)(sizeof a / sizeof a[0]))
static struct QvGccDecimal64Product all[COUNT(entries)];

/* Refills one static array on each call; callers must not free it, and `count` must not be null. */
const struct QvGccDecimal64Product* qvGccDecimal64Products(int* count)
{
    int i;
    for (i = 0; i < COUNT(entries); ++i) {
        all[i].significand = entries[i].significand;
        all[i].exponent = entries[i].exponent;
        /* Copies the encoding itself; plain assignment would convert the number, turning 15E-1DD
           into 1. */
        memcpy(&all[i].bits, &entries[i].value, sizeof all[i].bits);
    }
    *count = COUNT(entries);
    return all;
}
