#include "foundation/decimal/decimalmultiplication.h"

#include "foundation/decimal/decimalfma.h"

namespace qvlink::foundation {

namespace {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;
constexpr std::uint64_t k_SPECIAL = 0x7800000000000000ull;
// +0E6111: the addend that turns the fused multiply-add into a product.
constexpr Bid128 k_ZERO_AT_LARGEST_EXPONENT = {0, 0x5FFE000000000000ull};

// True when neither operand is a NaN or an infinity and a coefficient is 0;
// `*sign` and `*exponent` then receive the sign of the zero product and the
// unbiased sum of the exponents.
bool zeroProduct(const Bid128& x, const Bid128& y, std::uint64_t* sign, int* exponent)
{
    if ((x.high & k_SPECIAL) == k_SPECIAL || (y.high & k_SPECIAL) == k_SPECIAL) {
        return false;
    }
    std::uint64_t s;
    int ex;
    int ey;
    std::uint64_t cx[2];
    std::uint64_t cy[2];
    const bool xZero = unpackBid128(&s, &ex, cx, &x) == 0;
    const bool yZero = unpackBid128(&s, &ey, cy, &y) == 0;
    *sign = (x.high ^ y.high) & k_SIGN;
    *exponent = ex + ey - 2 * 6176;
    return xZero || yZero;
}

int clamp(int e, int low, int high) { return e < low ? low : e > high ? high : e; }

}  // namespace

Bid128 bid128Mul(Bid128 x, Bid128 y, int* flags)
{
    std::uint64_t sign;
    int e;
    if (zeroProduct(x, y, &sign, &e)) {
        const std::uint64_t zero[2] = {0, 0};
        Bid128 result;
        return *packBid128Fast(&result, sign, clamp(e, -6176, 6111) + 6176, zero);
    }
    return bid128Fma(y, x, k_ZERO_AT_LARGEST_EXPONENT, flags);
}

Bid128 bid128Mul64x64(Bid64 x, Bid64 y, int* flags)
{
    const Bid128 wx = widenBid64(x, flags);
    return bid128Mul(wx, widenBid64(y, flags), flags);
}

Bid128 bid128Mul64x128(Bid64 x, Bid128 y, int* flags) { return bid128Mul(widenBid64(x, flags), y, flags); }

Bid128 bid128Mul128x64(Bid128 x, Bid64 y, int* flags) { return bid128Mul(x, widenBid64(y, flags), flags); }

Bid64 bid64Mul128x128(Bid128 x, Bid128 y, int* flags)
{
    std::uint64_t sign;
    int e;
    if (zeroProduct(x, y, &sign, &e)) {
        return packBid64Fast(sign, clamp(e, -398, 369) + 398, 0);
    }
    return bid64Fma128x128x128(y, x, k_ZERO_AT_LARGEST_EXPONENT, flags);
}

Bid64 bid64Mul64x128(Bid64 x, Bid128 y, int* flags) { return bid64Mul128x128(widenBid64(x, flags), y, flags); }

Bid64 bid64Mul128x64(Bid128 x, Bid64 y, int* flags) { return bid64Mul128x128(x, widenBid64(y, flags), flags); }

}  // namespace qvlink::foundation
