// The tables of the packing routines, computed by the compiler from their
// rules: exact integer arithmetic on four 64-bit words (the widest value is
// 2^230), so the tables need no literal beyond the two lists of shifts.

#include "foundation/decimal/decimalpacking.h"

namespace qvlink::foundation {
namespace {

// Entry k - 1 belongs to k removed digits. For k = 4, floor(log2 10^4) = 13 gives 13 - 10 = 3.
constexpr int k_SHIFTS128[34] = {1,  1,  1,  3,  6,  9,  13, 16, 19, 23, 26, 29, 33, 36, 39, 43, 46,
                                 49, 53, 56, 59, 63, 66, 69, 73, 76, 79, 83, 86, 89, 92, 96, 99, 102};
// These follow floor(log2 10^k) - 2, except that k = 2 has 5 instead of 4. With them each
// reciprocal stays below 2^63, so it fits the single word the table has for it.
constexpr int k_SHIFTS64[17] = {1, 5, 7, 11, 14, 17, 21, 24, 27, 31, 34, 37, 41, 44, 47, 51, 54};

// An unsigned 256-bit integer, least significant word first.
struct Words {
    std::uint64_t w[4];
};

// n must lie in 1..63, since n = 0 would shift a word by 64, which is undefined. Bits pushed past
// the top word are lost.
constexpr Words shiftLeft(Words x, int n)
{
    Words r{};
    for (int i = 3; i >= 0; --i) {
        r.w[i] = x.w[i] << n;
        if (i > 0) {
            r.w[i] |= x.w[i - 1] >> (64 - n);
        }
    }
    return r;
}

constexpr Words add(Words a, Words b)
{
    Words r{};
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t sum = a.w[i] + b.w[i];
        r.w[i] = sum + carry;
        // At most one of the two tests holds: a sum that wrapped is at most 2^64 - 2, so adding
        // the carry cannot wrap it again.
        carry = (sum < a.w[i]) | (r.w[i] < sum);
    }
    return r;
}

// Needs a >= b; otherwise the result wraps modulo 2^256.
constexpr Words sub(Words a, Words b)
{
    Words r{};
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t difference = a.w[i] - b.w[i];
        r.w[i] = difference - borrow;
        borrow = (a.w[i] < b.w[i]) | (difference < borrow);
    }
    return r;
}

constexpr bool less(Words a, Words b)
{
    for (int i = 3; i >= 0; --i) {
        if (a.w[i] != b.w[i]) {
            return a.w[i] < b.w[i];
        }
    }
    return false;
}

constexpr Words powerOfTen(int k)
{
    Words r{{1, 0, 0, 0}};
    for (int i = 0; i < k; ++i) {
        // 10r is formed as 8r + 2r.
        r = add(shiftLeft(r, 3), shiftLeft(r, 1));
    }
    return r;
}

// ceil(2^n / d) for n < 256, by binary long division.
constexpr Words ceilPowerOfTwoOver(int n, Words d)
{
    Words quotient{};
    Words remainder{};
    for (int bit = n; bit >= 0; --bit) {
        remainder = shiftLeft(remainder, 1);
        if (bit == n) {
            remainder.w[0] |= 1;
        }
        // The remainder is below d before each doubling, so one subtraction is enough. For n = 4
        // and d = 10 it runs 1, 2, 4, 8, 16, leaving 6 with quotient 1, which the final step
        // raises to 2.
        if (!less(remainder, d)) {
            remainder = sub(remainder, d);
            quotient.w[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    }
    if (remainder.w[0] | remainder.w[1] | remainder.w[2] | remainder.w[3]) {
        quotient = add(quotient, Words{{1, 0, 0, 0}});
    }
    return quotient;
}

// The addend of rounding code `code` for removing k digits.
constexpr Words addend(unsigned code, int k)
{
    switch (code) {
      case DEC_ROUND_NEAREST_EVEN:
      case DEC_ROUND_NEAREST_AWAY: {
        // powerOfTen(-1) would return 1 and make the addend 5, so k = 0 needs its own case.
        if (k == 0) {
            return Words{};
        }
        const Words tenth = powerOfTen(k - 1);
        return add(shiftLeft(tenth, 2), tenth);
      }
      case DEC_ROUND_UPWARD:
        return sub(powerOfTen(k), Words{{1, 0, 0, 0}});
      default:
        return Words{};
    }
}

constexpr DecimalPackingTables makeTables()
{
    DecimalPackingTables t{};
    for (unsigned code = 0; code < 5; ++code) {
        for (int k = 0; k < 19; ++k) {
            // The largest addend here, 10^18 - 1, fits the low word.
            t.addends64[code][k] = addend(code, k).w[0];
        }
        for (int k = 0; k < 36; ++k) {
            const Words a = addend(code, k);
            t.addends128[code][k][0] = a.w[0];
            t.addends128[code][k][1] = a.w[1];
        }
    }
    for (int k = 1; k <= 34; ++k) {
        const Words r = ceilPowerOfTwoOver(128 + k_SHIFTS128[k - 1], powerOfTen(k));
        t.reciprocals128[k - 1][0] = r.w[0];
        t.reciprocals128[k - 1][1] = r.w[1];
        t.shifts128[k - 1] = k_SHIFTS128[k - 1];
    }
    for (int k = 1; k <= 17; ++k) {
        t.reciprocals64[k - 1] = ceilPowerOfTwoOver(64 + k_SHIFTS64[k - 1], powerOfTen(k)).w[0];
        t.shifts64[k - 1] = k_SHIFTS64[k - 1];
    }
    return t;
}

}  // namespace

// Constant initialization makes the tables readable from other static initializers, whatever their
// order.
constinit const DecimalPackingTables decimalPackingTables = makeTables();

}  // namespace qvlink::foundation
