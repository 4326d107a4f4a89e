#include "foundation/decimal/decimalmultiplication.h"

#include "foundation/decimal/fmacore128.h"

namespace foundation {

namespace {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;
constexpr std::uint64_t k_SPECIAL = 0x7800000000000000ull;
// +0E6111: the addend that turns the fused multiply-add into a product.
constexpr Bid128 k_ZERO_AT_LARGEST_EXPONENT = {0, 0x5FFE000000000000ull};

}  // namespace

Bid128 bid128Fma(Bid128 x, Bid128 y, Bid128 z, int* flags)
{
    int midpointRoundedUp;
    int midpointRoundedDown;
    int inexactRoundedDown;
    int inexactRoundedUp;
    return bid128FmaCore(x, y, z, &midpointRoundedUp, &midpointRoundedDown, &inexactRoundedDown, &inexactRoundedUp,
                         flags);
}

Bid128 bid128Mul(Bid128 x, Bid128 y, int* flags)
{
    if ((x.high & k_SPECIAL) != k_SPECIAL && (y.high & k_SPECIAL) != k_SPECIAL) {
        std::uint64_t sign;
        int ex;
        int ey;
        std::uint64_t cx[2];
        std::uint64_t cy[2];
        const bool xZero = unpackBid128(&sign, &ex, cx, &x) == 0;
        const bool yZero = unpackBid128(&sign, &ey, cy, &y) == 0;
        if (xZero || yZero) {
            // Biased exponents: their sum carries the bias twice.
            int e = ex + ey - 6176;
            e = e < 0 ? 0 : e > 12287 ? 12287 : e;
            const std::uint64_t zero[2] = {0, 0};
            Bid128 result;
            return *packBid128Fast(&result, (x.high ^ y.high) & k_SIGN, e, zero);
        }
    }
    return bid128Fma(y, x, k_ZERO_AT_LARGEST_EXPONENT, flags);
}

}  // namespace foundation
