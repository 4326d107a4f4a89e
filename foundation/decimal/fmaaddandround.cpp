/*
 * Supplies the 256-bit steps from which roundSum128 and the fused multiply-add core build a
 * result: scaling by powers of ten, counting digits, signed addition, dropping digits, and
 * unpacking and packing operands. A sum is aligned and added exactly, then rounded to 34 digits,
 * and rounded again only if its exponent is still below -6176. The indicators of the first
 * rounding travel into the second, where combineRoundings undoes the error of rounding twice.
 */
#include "foundation/decimal/fmaaddandround.h"

#include "foundation/decimal/coefficientrounding.h"
#include "foundation/decimal/decimaltables.h"

#include <bit>

namespace qvlink::foundation {
namespace fma128 {

Uint256 mulPowerOfTen(const Uint256& c, int k)
{
    if (k == 0) {
        return c;
    }
    std::uint64_t product[8];
    const bool narrow = (c.w[2] | c.w[3]) == 0;
    if (k < 20) {
        if (narrow) {
            // Two words times one fill only three words, so the fourth has to be cleared by hand.
            mulWords<2, 1>(c.w, &powersOfTen64[k], product);
            product[3] = 0;
        }
        else {
            mulWords<4, 1>(c.w, &powersOfTen64[k], product);
        }
    }
    else if (k < 39) {
        if (narrow) {
            mulWords<2, 2>(c.w, powersOfTen128[k - 20], product);
        }
        else {
            mulWords<4, 2>(c.w, powersOfTen128[k - 20], product);
        }
    }
    else {
        // The tables continue one another: 10^0 to 10^19 in one word, from 10^20 in two, from
        // 10^39 in four. Words of the product above the fourth are dropped, hence the limit of 256
        // bits.
        mulWords<4, 4>(c.w, powersOfTen256[k - 39], product);
    }
    return {{product[0], product[1], product[2], product[3]}};
}

int digitCount(const Uint256& x)
{
    if ((x.w[2] | x.w[3]) == 0) {
        // Up to 113 bits the bit length and one comparison decide.
        const int bits = x.w[1] != 0 ? 64 + std::bit_width(x.w[1]) : std::bit_width(x.w[0]);
        // Zero has bit length 0 and would index the table at -1.
        if (bits == 0) {
            return 1;
        }
        if (bits <= 113) {
            const DigitCountEntry& row = digitCountByBitLength[bits - 1];
            if (row.digits != 0) {
                return row.digits;
            }
            // Some bit lengths span two digit counts: 4 bits cover 8 to 15, so 9 has one digit and
            // 10 has two. The threshold keeps its high word first, unlike Uint256.
            const bool atThreshold = x.w[1] > row.threshold[0]
                                     || (x.w[1] == row.threshold[0] && x.w[0] >= row.threshold[1]);
            return row.lowerDigits + (atThreshold ? 1 : 0);
        }
    }
    const int digits = digitCountUint256(x);
    // 10^69 is the smallest 70-digit number, so a count of 69 is raised from there on.
    if (digits == 69 && compareWords<4>(x.w, powersOfTen256[69 - 39]) >= 0) {
        return 70;
    }
    return digits;
}

// When rounding reaches 10^(q - x), the coefficient comes back as 10^(q - x - 1) with the carry
// set: 9996 less one digit gives 100 and a carry, not 1000. The caller must raise the exponent or
// multiply by ten.
void roundDigits(const Uint256& c, int q, int x, Uint256* rounded, int* carry, RoundingIndicators* indicators)
{
    // The wider forms leave C + 5 * 10^(x - 1) in the words they are given.
    Uint256 work = c;
    *rounded = Uint256{};
    if (q <= 18) {
        roundCoefficient64(q, x, work.w[0], rounded->w, carry, indicators);
    }
    else if (q <= 38) {
        roundCoefficient128(q, x, work.w, rounded->w, carry, indicators);
    }
    else if (q <= 57) {
        roundCoefficient192(q, x, work.w, rounded->w, carry, indicators);
    }
    else {
        roundCoefficient256(q, x, work.w, rounded->w, carry, indicators);
    }
}

std::uint64_t addSigned(const Uint256& a, std::uint64_t signA, const Uint256& b, std::uint64_t signB, Uint256* sum)
{
    if (signA == signB) {
        *sum = addUint256(a, b);
        return signA;
    }
    // The smaller magnitude is subtracted from the larger, so no borrow leaves the top word: +5
    // and -8 give 3 with the sign of b. Equal magnitudes give 0, which callers replace by
    // cancellationZero.
    if (compareWords<4>(b.w, a.w) <= 0) {
        *sum = subUint256(a, b);
        return signA;
    }
    *sum = subUint256(b, a);
    return signB;
}

int compareWithHalf(const Uint256& c, int q)
{
    Uint256 half{};
    // 5 * 10^18 for q = 19 still fits one word; 5 * 10^19 for q = 20 does not.
    if (q <= 19) {
        half.w[0] = halfPowersOfTen64[q - 1];
    }
    else {
        half.w[0] = halfPowersOfTen128[q - 20][0];
        half.w[1] = halfPowersOfTen128[q - 20][1];
    }
    return compareWords<4>(c.w, half.w);
}

Bid128 quietNan(const Bid128& v)
{
    std::uint64_t sign;
    int exponent;
    std::uint64_t canonical[2];
    unpackBid128(&sign, &exponent, canonical, &v);
    // The mask clears bits 46 to 57 of the high word, among them bit 57, which isSignaling tests;
    // the sign and the payload below bit 46 stay.
    return {canonical[0], canonical[1] & 0xFC003FFFFFFFFFFFull};
}

Finite unpackFinite(const Bid128& v)
{
    Finite f;
    std::uint64_t words[2];
    int biased;
    unpackBid128(&f.sign, &biased, words, &v);
    f.exponent = biased - k_BIAS;
    f.coefficient = {{words[0], words[1], 0, 0}};
    return f;
}

Bid128 packFinite(std::uint64_t sign, int exponent, const Uint256& c)
{
    Bid128 r;
    packBid128Fast(&r, sign, exponent + k_BIAS, c.w);
    return r;
}

Bid128 cancellationZero(int e, unsigned mode)
{
    // Keeps the biased exponent from going negative. There is no upper clamp, so e must not exceed
    // 6111.
    const int exponent = e > k_MIN_EXPONENT ? e : k_MIN_EXPONENT;
    return {0, (mode == DEC_ROUND_DOWNWARD ? k_SIGN : 0) | (static_cast<std::uint64_t>(exponent + k_BIAS) << 49)};
}

}  // namespace fma128

using namespace fma128;

namespace {

Uint256 fromWord(std::uint64_t v) { return {{v, 0, 0, 0}}; }

void setOnly(RoundingIndicators* r, int RoundingIndicators::*member)
{
    *r = RoundingIndicators{};
    r->*member = 1;
}

}  // namespace

int combineRoundings(const RoundingIndicators& first, RoundingIndicators* second)
{
    const bool firstUp = first.inexactRoundedUp || first.midpointRoundedUp;
    const bool firstDown = first.inexactRoundedDown || first.midpointRoundedDown;
    // An exact first rounding, or an inexact second one, already says all.
    if ((!firstUp && !firstDown) || second->inexactRoundedDown || second->inexactRoundedUp) {
        // The first error is at most half a unit of the intermediate's last digit, while an
        // inexact second rounding is at least a whole such unit from a tie or an exact result, so
        // its direction stands.
        return 0;
    }
    int move = 0;
    int RoundingIndicators::*final;
    // 134.6 goes to 135 and then, as a tie, to 14 tens; the exact value is nearer 13, so the move
    // is -1. From 135.4 the 14 is right and only the indicator changes.
    if (second->midpointRoundedUp) {
        // The tie was rounded up; the exact value lay below it when the
        // first rounding had gone up.
        move = firstUp ? -1 : 0;
        final = firstUp ? &RoundingIndicators::inexactRoundedDown : &RoundingIndicators::inexactRoundedUp;
    }
    else if (second->midpointRoundedDown) {
        // The mirror case: 125.4 goes to 125 and then to 12 tens, but belongs at 13, so the move
        // is 1. From 124.6 the 12 stands.
        move = firstDown ? 1 : 0;
        final = firstDown ? &RoundingIndicators::inexactRoundedUp : &RoundingIndicators::inexactRoundedDown;
    }
    else {
        // The second rounding was exact: the first one decides.
        final = firstUp ? &RoundingIndicators::inexactRoundedUp : &RoundingIndicators::inexactRoundedDown;
    }
    setOnly(second, final);
    return move;
}

void roundToMinimumExponent128(Uint256* coefficient, int q, int x, RoundingIndicators* indicators)
{
    // Saved before the reset, since the second rounding needs cleared indicators and
    // combineRoundings needs both sets.
    const RoundingIndicators first = *indicators;
    *indicators = RoundingIndicators{};
    if (x < q) {
        int carry = 0;
        Uint256 rounded;
        roundDigits(*coefficient, q, x, &rounded, &carry, indicators);
        // The exponent cannot grow past the smallest one: keep 10^(q - x).
        *coefficient = carry ? mulPowerOfTen(rounded, 1) : rounded;
    }
    else if (x == q) {
        // The whole coefficient is now a fraction of one unit: for q = 1, 7 becomes 1, 3 becomes
        // 0, and the tie 5 goes to the even 0.
        const int side = compareWithHalf(*coefficient, q);
        *coefficient = fromWord(side > 0 ? 1 : 0);
        setOnly(indicators, side < 0    ? &RoundingIndicators::inexactRoundedDown
                            : side == 0 ? &RoundingIndicators::midpointRoundedDown
                                        : &RoundingIndicators::inexactRoundedUp);
    }
    else {
        *coefficient = Uint256{};
        // With x above q the value is less than a tenth of a unit. The coefficient must not be 0
        // here, as the result is marked inexact.
        setOnly(indicators, &RoundingIndicators::inexactRoundedDown);
    }
    const int move = combineRoundings(first, indicators);
    // A move of -1 follows only a tie that was rounded up, so the coefficient is at least 1 and
    // the subtraction cannot borrow.
    if (move > 0) {
        *coefficient = addUint256(*coefficient, fromWord(1));
    }
    else if (move < 0) {
        *coefficient = subUint256(*coefficient, fromWord(1));
    }
}

}  // namespace qvlink::foundation
