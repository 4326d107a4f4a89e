#include "foundation/decimal/decimalscaling.h"

#include "foundation/decimal/decimalpacking.h"

#include <climits>
#include <cstdint>

namespace foundation {
namespace {

constexpr std::uint32_t k_NAN32 = 0x7C000000u;
constexpr std::uint32_t k_SIGNALLING32 = 0x02000000u;
constexpr std::uint64_t k_NAN64 = 0x7C00000000000000ull;
constexpr std::uint64_t k_SIGNALLING64 = 0x0200000000000000ull;

// The biased exponent e + n handed to a full pack: at most INT_MAX, which
// overflows every format, and at least `lowest`, where every digit is lost
// already, so that the pack returns the all-digits-lost result directly.
int packExponent(std::int64_t d, int lowest)
{
    return d > INT_MAX ? INT_MAX : d < lowest ? lowest : static_cast<int>(d);
}

// A zero's exponent e + n clamped into 0..top.
int zeroExponent(std::int64_t d, int top)
{
    return d < 0 ? 0 : d > top ? top : static_cast<int>(d);
}

}  // namespace

Bid32 bid32ScaleB(Bid32 x, int n, int* flags)
{
    Bid32 sign;
    int exponent;
    std::uint32_t c;
    if (unpackBid32(&sign, &exponent, &c, x) == 0) {
        if (c == 0) {
            return packBid32Fast(sign, zeroExponent(std::int64_t{exponent} + n, 191), 0);
        }
        if ((c & k_NAN32) != k_NAN32) {
            return c;  // the canonical infinity
        }
        if (c & k_SIGNALLING32) {
            *flags |= DEC_FLAG_INVALID;
        }
        return c & ~k_SIGNALLING32;
    }
    const std::int64_t d = std::int64_t{exponent} + n;
    if (d >= 0 && d <= 191) {
        return packBid32Fast(sign, static_cast<int>(d), c);
    }
    return packBid32(sign, packExponent(d, -8), c, decimalRoundingMode, flags);
}

Bid64 bid64ScaleB(Bid64 x, int n, int* flags)
{
    Bid64 sign;
    int exponent;
    std::uint64_t c;
    if (unpackBid64(&sign, &exponent, &c, x) == 0) {
        if (c == 0) {
            return packBid64SmallCoefficient(sign, zeroExponent(std::int64_t{exponent} + n, 767), 0);
        }
        if ((c & k_NAN64) != k_NAN64) {
            return c;
        }
        if (c & k_SIGNALLING64) {
            *flags |= DEC_FLAG_INVALID;
        }
        return c & ~k_SIGNALLING64;
    }
    const std::int64_t d = std::int64_t{exponent} + n;
    if (d >= 0 && d <= 767) {
        return packBid64Fast(sign, static_cast<int>(d), c);
    }
    return packBid64(sign, packExponent(d, -17), c, decimalRoundingMode, flags);
}

Bid128* bid128ScaleB(Bid128* result, const Bid128* x, int n, int* flags)
{
    std::uint64_t sign;
    int exponent;
    std::uint64_t c[2];
    if (unpackBid128(&sign, &exponent, c, x) == 0) {
        if ((c[1] & 0x7800000000000000ull) != 0x7800000000000000ull) {
            return packBid128Fast(result, sign, zeroExponent(std::int64_t{exponent} + n, 12287), c);
        }
        if ((c[1] & k_NAN64) == k_NAN64 && (c[1] & k_SIGNALLING64)) {
            *flags |= DEC_FLAG_INVALID;
        }
        result->low = c[0];
        result->high = c[1] & ~k_SIGNALLING64;
        return result;
    }
    const std::int64_t d = std::int64_t{exponent} + n;
    if (d >= 0 && d <= 12287) {
        return packBid128Fast(result, sign, static_cast<int>(d), c);
    }
    const unsigned rounding = decimalRoundingMode;
    return packBid128(result, sign, packExponent(d, -35), c, &rounding, flags);
}

}  // namespace foundation
