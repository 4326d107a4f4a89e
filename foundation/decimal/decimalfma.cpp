#include "foundation/decimal/decimalfma.h"

#include "foundation/decimal/coefficientrounding.h"
#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/fmaaddandround.h"
#include "foundation/decimal/fmacore128.h"

namespace qvlink::foundation {

using fma128::anySet;

namespace {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;
constexpr std::uint64_t k_INFINITY = 0x7800000000000000ull;
constexpr std::uint64_t k_NAN = 0x7C00000000000000ull;
// Bits 62-0 of the smallest normal Bid64 magnitude, 10^15 * 10^-398.
constexpr std::uint64_t k_SMALLEST_NORMAL64 = 0x00038D7EA4C68000ull;
constexpr std::uint64_t k_TEN_TO_15 = 1000000000000000ull;

Bid128 core(const Bid128& x, const Bid128& y, const Bid128& z, RoundingIndicators* r, int* flags)
{
    return bid128FmaCore(x, y, z, r, flags);
}

bool roundedUp(const RoundingIndicators& r) { return r.midpointRoundedUp || r.inexactRoundedUp; }

// r moved by the unit that combineRoundings asks for.
void move(std::uint64_t* r, int unit)
{
    if (unit > 0) {
        ++*r;
    }
    else if (unit < 0) {
        --*r;
    }
}

// Drops x digits of the q-digit r (1 <= x <= q - 1) to nearest-even.
std::uint64_t dropDigits(int q, int x, std::uint64_t r, int* carry, RoundingIndicators* i)
{
    std::uint64_t rounded;
    roundCoefficient64(q, x, r, &rounded, carry, i);
    return rounded;
}

// The directed modes, and NaN or infinite results: narrowing the 34-digit
// result in the same direction gives the once-rounded value; the core's
// indicators add INEXACT and the underflow of a tiny exact value.
Bid64 narrowDirected(const Bid128& result, const RoundingIndicators& i0, unsigned mode, int* flags)
{
    const Bid64 r = narrowBid128(result, flags);
    if ((r & k_NAN) == k_NAN || !anySet(i0)) {
        return r;
    }
    *flags |= DEC_FLAG_INEXACT;
    if (((r >> 53) & 0x3FF) == 0 && (r & 0x001FFFFFFFFFFFFFull) < k_TEN_TO_15) {
        *flags |= DEC_FLAG_UNDERFLOW;
    }
    // Reached by rounding the magnitude up to the smallest normal one.
    const bool negative = (r & k_SIGN) != 0;
    if ((r & ~k_SIGN) == k_SMALLEST_NORMAL64
        && (negative ? mode == DEC_ROUND_DOWNWARD : mode == DEC_ROUND_UPWARD)) {
        *flags |= DEC_FLAG_UNDERFLOW;
    }
    return r;
}

// The nearest modes on a finite 34-digit result R with the core's
// indicators i0: one rounding to 16 digits, i0 merged in.
Bid64 roundNearest(const Bid128& result, RoundingIndicators i0, unsigned mode, int* flags)
{
    std::uint64_t sign;
    int biased;
    std::uint64_t c[2];
    unpackBid128(&sign, &biased, c, &result);
    int e = biased - 6176;
    // A zero converts exactly; below half the smallest subnormal or above
    // the largest finite value the narrowing decides alone.
    if ((c[0] | c[1]) == 0 || e <= -433 || e >= 385) {
        return narrowBid128(result, flags);
    }

    int q = fma128::digitCount({{c[0], c[1], 0, 0}});
    std::uint64_t r = c[0];
    RoundingIndicators i1{};
    if (q > 16) {
        int carry = 0;
        if (q <= 18) {
            r = dropDigits(q, q - 16, c[0], &carry, &i1);
        }
        else {
            std::uint64_t rounded[2];
            roundCoefficient128(q, q - 16, c, rounded, &carry, &i1);
            r = rounded[0];
        }
        e += q - 16 + carry;
        q = 16;
    }

    // The exact value against r.
    const bool tieUpAfterUp = roundedUp(i0) && i1.midpointRoundedUp;
    move(&r, combineRoundings(i0, &i1));
    if (tieUpAfterUp && r == k_TEN_TO_15 - 1) {
        // r was 10^15 after a carry: back to 16 digits one exponent lower.
        r = 9999999999999999ull;
        --e;
    }

    if (e + q >= 386) {
        *flags |= DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
        return sign | k_INFINITY;
    }
    if (e > 369) {
        // Fits 16 digits: e + q <= 385.
        r *= powersOfTen64[e - 369];
        e = 369;
    }
    if (e + q < -382) {
        // Below the smallest normal magnitude.
        if (e < -398) {
            const int x0 = -398 - e;
            i0 = i1;
            i1 = RoundingIndicators{};
            if (x0 < q) {
                int carry = 0;
                r = dropDigits(q, x0, r, &carry, &i1);
                if (carry) {
                    r = powersOfTen64[q - x0];  // the exponent cannot grow
                }
            }
            else if (x0 == q) {
                const std::uint64_t half = halfPowersOfTen64[q - 1];
                i1.inexactRoundedDown = r < half;
                i1.midpointRoundedDown = r == half;
                i1.inexactRoundedUp = r > half;
                r = r > half ? 1 : 0;
            }
            else {
                r = 0;
                i1.inexactRoundedDown = 1;
            }
            e = -398;
            move(&r, combineRoundings(i0, &i1));
        }
        if (anySet(i0) || anySet(i1)) {
            *flags |= DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT;
        }
    }
    else if (anySet(i1)) {
        *flags |= DEC_FLAG_INEXACT;
    }
    if (mode == DEC_ROUND_NEAREST_AWAY && i1.midpointRoundedDown) {
        ++r;  // r was even, so this stays below 10^16
    }
    const Bid64 packed = packBid64Fast(sign, e + 398, r);
    if ((packed & ~k_SIGN) == k_SMALLEST_NORMAL64 && roundedUp(i1)) {
        *flags |= DEC_FLAG_UNDERFLOW;
    }
    return packed;
}

}  // namespace

Bid128 bid128Fma(Bid128 x, Bid128 y, Bid128 z, int* flags)
{
    RoundingIndicators r;
    return core(x, y, z, &r, flags);
}

Bid128 bid128Fma64x64x64(Bid64 x, Bid64 y, Bid64 z, int* flags)
{
    const Bid128 wx = widenBid64(x, flags);
    const Bid128 wy = widenBid64(y, flags);
    return bid128Fma(wx, wy, widenBid64(z, flags), flags);
}

Bid128 bid128Fma64x64x128(Bid64 x, Bid64 y, Bid128 z, int* flags)
{
    const Bid128 wx = widenBid64(x, flags);
    return bid128Fma(wx, widenBid64(y, flags), z, flags);
}

Bid128 bid128Fma64x128x64(Bid64 x, Bid128 y, Bid64 z, int* flags)
{
    const Bid128 wx = widenBid64(x, flags);
    return bid128Fma(wx, y, widenBid64(z, flags), flags);
}

Bid128 bid128Fma64x128x128(Bid64 x, Bid128 y, Bid128 z, int* flags)
{
    return bid128Fma(widenBid64(x, flags), y, z, flags);
}

Bid128 bid128Fma128x64x64(Bid128 x, Bid64 y, Bid64 z, int* flags)
{
    const Bid128 wy = widenBid64(y, flags);
    return bid128Fma(x, wy, widenBid64(z, flags), flags);
}

Bid128 bid128Fma128x64x128(Bid128 x, Bid64 y, Bid128 z, int* flags)
{
    return bid128Fma(x, widenBid64(y, flags), z, flags);
}

Bid128 bid128Fma128x128x64(Bid128 x, Bid128 y, Bid64 z, int* flags)
{
    return bid128Fma(x, y, widenBid64(z, flags), flags);
}

Bid64 bid64Fma128x128x128(Bid128 x, Bid128 y, Bid128 z, int* flags)
{
    // Everything raised below lands in a clear word; the caller's bits are
    // ORed back at the end, so the caller only ever sees bits added.
    const int callerFlags = *flags;
    int raised = 0;
    RoundingIndicators i0{};
    const Bid128 result = core(x, y, z, &i0, &raised);
    const unsigned mode = decimalRoundingMode;
    const bool special = (result.high & k_INFINITY) == k_INFINITY;
    const Bid64 r = (special || (mode != DEC_ROUND_NEAREST_EVEN && mode != DEC_ROUND_NEAREST_AWAY))
                        ? narrowDirected(result, i0, mode, &raised)
                        : roundNearest(result, i0, mode, &raised);
    *flags = callerFlags | raised;
    return r;
}

Bid64 bid64Fma64x64x128(Bid64 x, Bid64 y, Bid128 z, int* flags)
{
    const Bid128 wx = widenBid64(x, flags);
    return bid64Fma128x128x128(wx, widenBid64(y, flags), z, flags);
}

Bid64 bid64Fma64x128x64(Bid64 x, Bid128 y, Bid64 z, int* flags)
{
    const Bid128 wx = widenBid64(x, flags);
    return bid64Fma128x128x128(wx, y, widenBid64(z, flags), flags);
}

Bid64 bid64Fma64x128x128(Bid64 x, Bid128 y, Bid128 z, int* flags)
{
    return bid64Fma128x128x128(widenBid64(x, flags), y, z, flags);
}

Bid64 bid64Fma128x64x64(Bid128 x, Bid64 y, Bid64 z, int* flags)
{
    const Bid128 wy = widenBid64(y, flags);
    return bid64Fma128x128x128(x, wy, widenBid64(z, flags), flags);
}

Bid64 bid64Fma128x64x128(Bid128 x, Bid64 y, Bid128 z, int* flags)
{
    return bid64Fma128x128x128(x, widenBid64(y, flags), z, flags);
}

Bid64 bid64Fma128x128x64(Bid128 x, Bid128 y, Bid64 z, int* flags)
{
    return bid64Fma128x128x128(x, y, widenBid64(z, flags), flags);
}

}  // namespace qvlink::foundation
