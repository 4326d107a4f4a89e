#include "foundation/decimal/fmacore128.h"

#include "foundation/decimal/fmaaddandround.h"
#include "foundation/decimal/wideinteger.h"

namespace qvlink::foundation {

using namespace fma128;

namespace {

constexpr std::uint64_t k_NAN_MASK = 0x7C00000000000000ull;
constexpr std::uint64_t k_INFINITY = 0x7800000000000000ull;

// A term of the sum: coefficient of q digits at an exponent.
struct Term {
    Uint256 c;
    int q;
    int e;
};

// Replaces the digits of `t` below position `cut` (cut > t.e) by what the
// rounding to 34 digits can see of them: nothing when they are all 0, else
// a single 1 one position lower. The caller has made sure that every
// rounding boundary of the sum is a multiple of 10^cut.
void keepAbove(Term* t, int cut)
{
    const int k = cut - t->e;
    Uint256 kept{};
    bool dropped = true;
    if (k < t->q) {
        RoundingIndicators r{};
        int carry = 0;
        roundDigits(t->c, t->q, k, &kept, &carry, &r);
        if (carry) {
            kept = mulPowerOfTen(kept, 1);
        }
        // Nearest-even to truncation.
        if (r.inexactRoundedUp || r.midpointRoundedUp) {
            kept = subUint256(kept, {{1, 0, 0, 0}});
        }
        dropped = anySet(r);
    }
    if (dropped) {
        t->c = addUint256(mulPowerOfTen(kept, 1), {{1, 0, 0, 0}});
        t->e = cut - 1;
    }
    else {
        t->c = kept;
        t->e = cut;
    }
}

}  // namespace

Bid128 bid128FmaCore(Bid128 x, Bid128 y, Bid128 z, RoundingIndicators* indicators, int* flags)
{
    *indicators = RoundingIndicators{};

    // NaNs, the second factor first, then the addend, then the first factor.
    if (isNan(x) || isNan(y) || isNan(z)) {
        if (isSignaling(x) || isSignaling(y) || isSignaling(z)) {
            *flags |= DEC_FLAG_INVALID;
        }
        return quietNan(isNan(y) ? y : isNan(z) ? z : x);
    }

    const bool xInfinite = isInfinite(x);
    const bool yInfinite = isInfinite(y);
    const bool zInfinite = isInfinite(z);
    const Finite fx = unpackFinite(x);
    const Finite fy = unpackFinite(y);
    const Finite fz = unpackFinite(z);
    const std::uint64_t productSign = (x.high ^ y.high) & k_SIGN;
    const std::uint64_t zSign = z.high & k_SIGN;
    const bool xZero = !xInfinite && isZero(fx.coefficient);
    const bool yZero = !yInfinite && isZero(fy.coefficient);

    if (xInfinite || yInfinite || zInfinite) {
        const Bid128 defaultNan = {0, k_NAN_MASK};
        if (xInfinite || yInfinite) {
            // Zero times infinity, or infinities of opposite signs.
            if (xZero || yZero || (zInfinite && zSign != productSign)) {
                *flags |= DEC_FLAG_INVALID;
                return defaultNan;
            }
            return {0, productSign | k_INFINITY};
        }
        return {0, zSign | k_INFINITY};
    }

    const int productExponent = fx.exponent + fy.exponent;
    const bool zZero = isZero(fz.coefficient);

    if (xZero || yZero) {
        const int floor = productExponent > k_MIN_EXPONENT ? productExponent : k_MIN_EXPONENT;
        if (zZero) {
            const std::uint64_t sign = zSign == productSign                     ? zSign
                                       : decimalRoundingMode == DEC_ROUND_DOWNWARD ? k_SIGN
                                                                                   : 0;
            return packFinite(sign, floor < fz.exponent ? floor : fz.exponent, Uint256{});
        }
        // z exactly, as close to the product's exponent as 34 digits allow.
        Uint256 c = fz.coefficient;
        int e = fz.exponent;
        if (floor < e) {
            const int room = k_PRECISION - digitCount(c);
            const int k = room < e - floor ? room : e - floor;
            c = mulPowerOfTen(c, k);
            e -= k;
        }
        return packFinite(zSign, e, c);
    }

    // The exact product, up to 68 digits.
    Term product;
    if ((fx.coefficient.w[1] | fy.coefficient.w[1]) == 0) {
        product.c = Uint256{};
        mul64x64(fx.coefficient.w[0], fy.coefficient.w[0], &product.c.w[0], &product.c.w[1]);
    }
    else {
        mulWords<2, 2>(fx.coefficient.w, fy.coefficient.w, product.c.w);
    }
    product.q = digitCount(product.c);
    product.e = productExponent;

    const unsigned mode = decimalRoundingMode;
    Bid128 result;
    const int preferredExponent = productExponent < fz.exponent ? productExponent : fz.exponent;

    if (zZero) {
        roundSum128(product.c, productSign, product.e, preferredExponent, mode, indicators, flags, &result);
    }
    else {
        Term addend = {fz.coefficient, digitCount(fz.coefficient), fz.exponent};
        const int productTop = product.e + product.q;
        const int addendTop = addend.e + addend.q;
        const int top = productTop > addendTop ? productTop : addendTop;
        // When the leading digits lie at least two positions apart the sum
        // reaches at least position top - 1, its 34-digit rounding keeps the
        // digits at and above position top - 35, and every boundary it
        // compares with (a power of ten, a midpoint between two results, the
        // smallest normal magnitude) is a multiple of 10^(top - 36): below
        // that position the lower term only has to say whether it has digits
        // there. Otherwise both terms end within 69 positions of the top
        // (each has at most 68 digits) and their exact sum fits 256 bits.
        if (productTop - addendTop >= 2 || addendTop - productTop >= 2) {
            Term* upper = productTop > addendTop ? &product : &addend;
            Term* lower = productTop > addendTop ? &addend : &product;
            const int cut = upper->e < top - 36 ? upper->e : top - 36;
            if (lower->e < cut - 1) {
                keepAbove(lower, cut);
            }
        }
        const int e = product.e < addend.e ? product.e : addend.e;
        const Uint256 p = mulPowerOfTen(product.c, product.e - e);
        const Uint256 a = mulPowerOfTen(addend.c, addend.e - e);
        Uint256 sum;
        const std::uint64_t sign = addSigned(p, productSign, a, zSign, &sum);
        if (isZero(sum)) {
            return cancellationZero(e, mode);
        }
        roundSum128(sum, sign, e, preferredExponent, mode, indicators, flags, &result);
    }
    return result;
}

}  // namespace qvlink::foundation
