#ifndef FOUNDATION_DECIMAL_FMAADDANDROUND_H
#define FOUNDATION_DECIMAL_FMAADDANDROUND_H

// The exact sum of two decimal terms rounded once to 34 digits, as the
// 128-bit fused multiply-add needs it: alignment in 256 bits, the sign of
// the larger magnitude, the signed zero of an exact cancellation, rounding
// to nearest-even with its indicators, tininess judged on the exact value,
// the re-rounding of a result below the smallest exponent, the overflow
// result and the correction for the other rounding modes. Also the two
// rules that keep a second rounding from becoming a double rounding.
// Internal to the decimal code.

#include "foundation/decimal/decimalencoding.h"
#include "foundation/decimal/directedrounding.h"
#include "foundation/decimal/wideinteger.h"

#include <cstdint>

namespace qvlink::foundation {

// A value rounded to nearest-even once (indicators `first`) and then again
// (indicators `*second`): rewrites `*second` to describe the exact value
// against the final coefficient and returns the unit (-1, 0 or 1) by which
// that coefficient must move. Only the direction of the first rounding
// matters: a midpoint of the first rounding is never one of the second.
int combineRoundings(const RoundingIndicators& first, RoundingIndicators* second);

// Brings a coefficient C of q digits (at most 34) at an exponent below
// -6176 to -6176 by dropping x digits: C is rounded to nearest-even (0 or 1
// when every digit goes), a carry keeps 10^(q - x) because the exponent
// stays put, and the indicators that `*indicators` held on entry (those of
// the rounding that produced C) are combined with the new ones.
void roundToMinimumExponent128(Uint256* coefficient, int q, int x, RoundingIndicators* indicators);

// Internal helpers shared with the fused multiply-add core.
namespace fma128 {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;
constexpr int k_BIAS = 6176;
constexpr int k_MIN_EXPONENT = -6176;
constexpr int k_MAX_EXPONENT = 6111;
constexpr int k_PRECISION = 34;

// c * 10^k for k = 0..77; the product must fit 256 bits.
Uint256 mulPowerOfTen(const Uint256& c, int k);

// The digit count of x (1 for 0), exact up to 70 digits.
int digitCount(const Uint256& x);

// Drops x digits (1 <= x <= q - 1) of the q-digit c (q <= 76) with
// nearest-even rounding, through the narrowest coefficient-rounding form
// that holds q digits; c itself is left alone. `*indicators` gains at most
// one set member.
void roundDigits(const Uint256& c, int q, int x, Uint256* rounded, int* carry, RoundingIndicators* indicators);

// The exact sum of the magnitudes a and b with sign bits signA and signB:
// `*sum` receives its magnitude and the result is its sign bit (that of the
// larger magnitude; `signA` when they cancel).
std::uint64_t addSigned(const Uint256& a, std::uint64_t signA, const Uint256& b, std::uint64_t signB, Uint256* sum);

// The zero of an exact cancellation at the unbiased exponent e (raised to
// -6176 when below): negative in DEC_ROUND_DOWNWARD, else positive.
Bid128 cancellationZero(int e, unsigned mode);

inline bool isZero(const Uint256& x) { return (x.w[0] | x.w[1] | x.w[2] | x.w[3]) == 0; }

// Compares c with half a unit of the digit above its q digits,
// 5 * 10^(q - 1) (q <= 38): -1, 0 or 1.
int compareWithHalf(const Uint256& c, int q);

inline bool isNan(const Bid128& v) { return (v.high & 0x7C00000000000000ull) == 0x7C00000000000000ull; }
inline bool isSignaling(const Bid128& v) { return (v.high & 0x7E00000000000000ull) == 0x7E00000000000000ull; }
inline bool isInfinite(const Bid128& v) { return (v.high & 0x7C00000000000000ull) == 0x7800000000000000ull; }

// The NaN `v` with a canonical payload, quieted.
Bid128 quietNan(const Bid128& v);

// A finite operand: sign bit, unbiased exponent, coefficient (0 for a
// non-canonical one).
struct Finite {
    std::uint64_t sign;
    int exponent;
    Uint256 coefficient;
};

Finite unpackFinite(const Bid128& v);

// Sign bit, unbiased exponent in range, coefficient below 10^34.
Bid128 packFinite(std::uint64_t sign, int exponent, const Uint256& c);

inline bool anySet(const RoundingIndicators& r)
{
    return (r.midpointRoundedUp | r.midpointRoundedDown | r.inexactRoundedDown | r.inexactRoundedUp) != 0;
}

}  // namespace fma128

// The rounding of an exact sum is defined here, where the addition and the
// fused multiply-add core that call it on their hot paths can inline it.

// Rounds the exact non-zero magnitude `sum` (at most 70 digits) at the
// unbiased exponent `exponent` to a 34-digit result with the sign bit
// `sign`, in `mode`. `*indicators` must be all 0 on entry; on return they
// describe the nearest-even rounding against `sum` (all 0 after an overflow
// to infinity in DEC_ROUND_NEAREST_EVEN). An exact result takes the exponent
// nearest to `preferredExponent` that 34 digits and the
// exponent range allow. Raises INEXACT, UNDERFLOW (tiny before rounding and
// inexact) and OVERFLOW into `*flags`.
inline void roundSum128(Uint256 sum,
                        std::uint64_t sign,
                        int exponent,
                        int preferredExponent,
                        unsigned mode,
                        RoundingIndicators* indicators,
                        int* flags,
                        Bid128* result)
{
    using namespace fma128;
    int q = digitCount(sum);
    int e = exponent;
    Uint256 c = sum;
    bool tiny;
    if (q > k_PRECISION) {
        const int x = q - k_PRECISION;
        // Judged before any carry: a value rounded up to exactly 10^33 at
        // the smallest exponent was tiny.
        tiny = e + x < k_MIN_EXPONENT;
        int carry = 0;
        roundDigits(sum, q, x, &c, &carry, indicators);
        e += x + carry;
        q = k_PRECISION;
    }
    else {
        tiny = q + e < k_MIN_EXPONENT + k_PRECISION;
    }

    if (mode == DEC_ROUND_NEAREST_EVEN && e + q > k_MAX_EXPONENT + k_PRECISION) {
        *indicators = RoundingIndicators{};
        *flags |= DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
        result->high = sign | 0x7800000000000000ull;
        result->low = 0;
        return;
    }

    if (e < k_MIN_EXPONENT) {
        roundToMinimumExponent128(&c, q, k_MIN_EXPONENT - e, indicators);
        e = k_MIN_EXPONENT;
    }

    const bool inexact = anySet(*indicators);
    if (!inexact) {
        // An exact result comes as close to the preferred exponent as 34
        // digits allow, and a short one above the largest exponent is
        // folded under it (the overflow test above leaves room for that).
        int target = preferredExponent > k_MIN_EXPONENT ? preferredExponent : k_MIN_EXPONENT;
        if (target > k_MAX_EXPONENT) {
            target = k_MAX_EXPONENT;
        }
        if (e > target) {
            const int room = k_PRECISION - digitCount(c);
            const int k = room < e - target ? room : e - target;
            c = mulPowerOfTen(c, k);
            e -= k;
        }
    }

    if (mode != DEC_ROUND_NEAREST_EVEN) {
        result->high = sign | c.w[1];
        result->low = c.w[0];
        fixDirectedRounding128(mode, *indicators, e, result, flags);
    }
    else {
        packBid128Fast(result, sign, e + k_BIAS, c.w);
    }
    if (inexact) {
        *flags |= DEC_FLAG_INEXACT | (tiny ? DEC_FLAG_UNDERFLOW : 0);
    }
}

// Adds A (qA digits, at most 34, sign bit sA, two words CA) and B (qB
// digits, at most 68, exponent eB <= 6111, sign bit sB) whose leading
// digits lie d = TB - TA positions apart (T = exponent + digits), B's last
// digit at or below A's, and rounds the sum to p = 34 digits in `mode`.
// `*indicators` must be all 0 on entry; it is left so after an exact
// cancellation (+0, or -0 in DEC_ROUND_DOWNWARD, at exponent
// max(eB, -6176), no flag) and after an overflow to infinity in
// DEC_ROUND_NEAREST_EVEN.
inline void addAndRound128(int qA,
                           int qB,
                           int eB,
                           int d,
                           int p,
                           std::uint64_t sA,
                           std::uint64_t sB,
                           const std::uint64_t* CA,
                           Uint256 CB,
                           unsigned mode,
                           RoundingIndicators* indicators,
                           int* flags,
                           Bid128* result)
{
    using namespace fma128;
    (void)p;  // the 128-bit format's precision, 34, which roundSum128 uses throughout
    const Uint256 a = mulPowerOfTen({{CA[0], CA[1], 0, 0}}, qB - d - qA);
    Uint256 sum;
    const std::uint64_t sign = addSigned(a, sA, CB, sB, &sum);
    if (isZero(sum)) {
        *result = cancellationZero(eB, mode);
        return;
    }
    roundSum128(sum, sign, eB, eB, mode, indicators, flags, result);
}

}  // namespace qvlink::foundation

#endif
