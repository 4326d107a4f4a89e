/*
 * Moves a coefficient rounded to nearest-even to the neighbour that a directed mode wants, then
 * packs it. The indicators say on which side of the coefficient the exact value lies, so one unit
 * step is enough and the dropped digits are not needed. The step comes first, the exponent range
 * is judged on its outcome, and the words are assembled last. roundSum128 calls this for modes
 * other than nearest-even, with the exponent already raised to at least -6176.
 */
#include "foundation/decimal/directedrounding.h"

#include "foundation/decimal/fmaaddandround.h"

namespace qvlink::foundation {
namespace {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;
constexpr std::uint64_t k_TEN_TO_34_HIGH = 0x0001ED09BEAD87C0ull;
constexpr std::uint64_t k_TEN_TO_34_LOW = 0x378D8E6400000000ull;
constexpr std::uint64_t k_TEN_TO_33_HIGH = 0x0000314DC6448D93ull;
constexpr std::uint64_t k_TEN_TO_33_LOW = 0x38C15B0A00000000ull;
// 10^34 - 1 packed at exponent 6111: the biased exponent 12287 shifted left by 49, above the top
// coefficient bits.
constexpr std::uint64_t k_LARGEST_HIGH = 0x5FFFED09BEAD87C0ull;
constexpr std::uint64_t k_LARGEST_LOW = 0x378D8E63FFFFFFFFull;
constexpr std::uint64_t k_INFINITY_HIGH = 0x7800000000000000ull;
constexpr int k_BIAS = 6176;
constexpr int k_MAX_EXPONENT = 6111;
constexpr int k_MIN_EXPONENT = -6176;

}  // namespace

void fixDirectedRounding128(unsigned mode, const RoundingIndicators& indicators, int exponent, Bid128* result,
                            int* flags)
{
    const std::uint64_t sign = result->high & k_SIGN;
    std::uint64_t high = result->high & 0x0001FFFFFFFFFFFFull;
    std::uint64_t low = result->low;
    const bool negative = sign != 0;

    if (fma128::anySet(indicators)) {
        *flags |= DEC_FLAG_INEXACT;
    }

    // The directions that move the magnitude away from zero, and those that
    // move it toward zero, for this sign.
    const unsigned awayDirection = negative ? DEC_ROUND_DOWNWARD : DEC_ROUND_UPWARD;
    const unsigned towardDirection = negative ? DEC_ROUND_UPWARD : DEC_ROUND_DOWNWARD;
    const bool increment = (mode == awayDirection && (indicators.inexactRoundedDown || indicators.midpointRoundedDown))
                           || (mode == DEC_ROUND_NEAREST_AWAY && indicators.midpointRoundedDown);
    const bool decrement = !increment && (indicators.midpointRoundedUp || indicators.inexactRoundedUp)
                           && (mode == towardDirection || mode == DEC_ROUND_TOWARD_ZERO);

    if (increment) {
        ++low;
        high += low == 0;
        if (high == k_TEN_TO_34_HIGH && low == k_TEN_TO_34_LOW) {
            high = k_TEN_TO_33_HIGH;
            low = k_TEN_TO_33_LOW;
            ++exponent;
        }
    }
    else if (decrement) {
        // The borrow must be taken while low still holds its old value. A coefficient that was
        // rounded up is at least 1, so the pair cannot wrap.
        high -= low == 0;
        --low;
        // Results just below 10^33 are spaced ten times finer: one step down from 10^33 at
        // exponent 0 is 10^34 - 1 at exponent -1.
        if (high == k_TEN_TO_33_HIGH && low == k_TEN_TO_33_LOW - 1) {
            if (exponent > k_MIN_EXPONENT) {
                high = k_TEN_TO_34_HIGH;
                low = k_TEN_TO_34_LOW - 1;
                --exponent;
            }
            else {
                *flags |= DEC_FLAG_UNDERFLOW;
            }
        }
    }

    // Tested after the unit step, which can cross the limit either way: 10^34 - 1 at 6111 may grow
    // to 10^33 at 6112, and 10^33 at 6112 may shrink to 10^34 - 1 at 6111.
    if (exponent > k_MAX_EXPONENT) {
        *flags |= DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
        // The magnitude goes to infinity unless the mode rounds it toward
        // zero: truncation, or the direction opposite to the sign.
        const bool toInfinity = mode != DEC_ROUND_TOWARD_ZERO && mode != towardDirection;
        if (toInfinity) {
            result->high = sign | k_INFINITY_HIGH;
            result->low = 0;
        }
        else {
            result->high = sign | k_LARGEST_HIGH;
            result->low = k_LARGEST_LOW;
        }
        return;
    }
    result->high = sign | (static_cast<std::uint64_t>(exponent + k_BIAS) << 49) | high;
    result->low = low;
}

}  // namespace qvlink::foundation
