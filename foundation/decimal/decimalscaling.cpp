/*
 * Scales decimals by unpacking the operand, settling zeros, infinities and NaNs first, and
 * repacking the coefficient under a shifted exponent. A shifted exponent inside the format's range
 * takes the fast pack; one outside goes to the full pack, the one path that is handed the thread's
 * rounding mode. The 32- and 64-bit widths share a template driven by a format description, while
 * the 128-bit routine takes the same steps on two words.
 */
#include "foundation/decimal/decimalscaling.h"

#include "foundation/decimal/decimalpacking.h"

#include <climits>
#include <cstdint>

namespace qvlink::foundation {
namespace {

// Both masks apply to the high word of a 128-bit operand.
constexpr std::uint64_t k_NAN64 = 0x7C00000000000000ull;
constexpr std::uint64_t k_SIGNALLING64 = 0x0200000000000000ull;

// The biased exponent e + n handed to a full pack: at most INT_MAX, which
// overflows every format, and at least `lowest`, where every digit is lost
// already, so that the pack returns the all-digits-lost result directly.
int packExponent(std::int64_t d, int lowest)
{
    // The sum can pass INT_MAX: exponent 101 with n = 2147483647 gives 2147483748, which a plain
    // cast to int would not preserve.
    return d > INT_MAX ? INT_MAX : d < lowest ? lowest : static_cast<int>(d);
}

// A zero's exponent e + n clamped into 0..top.
int zeroExponent(std::int64_t d, int top)
{
    return d < 0 ? 0 : d > top ? top : static_cast<int>(d);
}

// What tells the 32- and 64-bit formats apart.
struct Format32 {
    using Word = Bid32;
    using Coefficient = std::uint32_t;
    static constexpr Word k_NAN = 0x7C000000u;
    static constexpr Word k_SIGNALLING = 0x02000000u;  // the bit that makes a NaN signal
    static constexpr int k_TOP = 191;                  // largest biased exponent
    // Seven digits at -8 stay below a tenth of the smallest unit, so lower exponents round alike;
    // at -7, 9999999 is still 0.9999999 units and can round to 1.
    static constexpr int k_LOWEST = -8;                // -109 unbiased: every digit lost
    static Word unpack(Word* sign, int* exponent, Coefficient* c, Word x) { return unpackBid32(sign, exponent, c, x); }
    static Word fast(Word sign, int exponent, Coefficient c) { return packBid32Fast(sign, exponent, c); }
    static Word pack(Word sign, int exponent, Coefficient c, unsigned rounding, int* flags)
    {
        return packBid32(sign, exponent, c, rounding, flags);
    }
};

struct Format64 {
    using Word = Bid64;
    using Coefficient = std::uint64_t;
    static constexpr Word k_NAN = 0x7C00000000000000ull;
    static constexpr Word k_SIGNALLING = 0x0200000000000000ull;
    static constexpr int k_TOP = 767;
    static constexpr int k_LOWEST = -17;  // -415 unbiased
    static Word unpack(Word* sign, int* exponent, Coefficient* c, Word x) { return unpackBid64(sign, exponent, c, x); }
    static Word fast(Word sign, int exponent, Coefficient c) { return packBid64Fast(sign, exponent, c); }
    static Word pack(Word sign, int exponent, Coefficient c, unsigned rounding, int* flags)
    {
        return packBid64(sign, exponent, c, rounding, flags);
    }
};

template <typename F>
typename F::Word scaleSmall(typename F::Word x, int n, int* flags)
{
    typename F::Word sign;
    int exponent;
    typename F::Coefficient c;
    if (F::unpack(&sign, &exponent, &c, x) == 0) {
        // A zero return covers zeros and special values alike; for the latter `c` holds the
        // special word itself, which is never 0.
        if (c == 0) {
            return F::fast(sign, zeroExponent(std::int64_t{exponent} + n, F::k_TOP), 0);
        }
        if ((c & F::k_NAN) != F::k_NAN) {
            return c;  // the canonical infinity
        }
        if (c & F::k_SIGNALLING) {
            *flags |= DEC_FLAG_INVALID;
        }
        // Sign and payload stay: 0x7E000005 becomes 0x7C000005.
        return c & ~F::k_SIGNALLING;
    }
    const std::int64_t d = std::int64_t{exponent} + n;
    // In 32 bits, exponent 101 with n = 90 gives 191 and still fits; n = 91 gives 192 and needs
    // the full pack.
    if (d >= 0 && d <= F::k_TOP) {
        return F::fast(sign, static_cast<int>(d), c);
    }
    return F::pack(sign, packExponent(d, F::k_LOWEST), c, decimalRoundingMode, flags);
}

}  // namespace

Bid32 bid32ScaleB(Bid32 x, int n, int* flags) { return scaleSmall<Format32>(x, n, flags); }

Bid64 bid64ScaleB(Bid64 x, int n, int* flags) { return scaleSmall<Format64>(x, n, flags); }

Bid128* bid128ScaleB(Bid128* result, const Bid128* x, int n, int* flags)
{
    std::uint64_t sign;
    int exponent;
    std::uint64_t c[2];
    if (unpackBid128(&sign, &exponent, c, x) == 0) {
        if ((c[1] & 0x7800000000000000ull) != 0x7800000000000000ull) {
            return packBid128Fast(result, sign, zeroExponent(std::int64_t{exponent} + n, 12287), c);
        }
        // The signalling bit counts only once the NaN pattern is established.
        if ((c[1] & k_NAN64) == k_NAN64 && (c[1] & k_SIGNALLING64)) {
            *flags |= DEC_FLAG_INVALID;
        }
        // `x` has already been unpacked into locals, so writing here is fine even when `result` is
        // `x`.
        result->low = c[0];
        result->high = c[1] & ~k_SIGNALLING64;
        return result;
    }
    const std::int64_t d = std::int64_t{exponent} + n;
    if (d >= 0 && d <= 12287) {
        return packBid128Fast(result, sign, static_cast<int>(d), c);
    }
    const unsigned rounding = decimalRoundingMode;
    // With at most 34 digits, -35 is the first exponent that leaves every coefficient below a
    // tenth of the smallest unit.
    return packBid128(result, sign, packExponent(d, -35), c, &rounding, flags);
}

}  // namespace qvlink::foundation
