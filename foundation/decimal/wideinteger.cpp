#include "foundation/decimal/wideinteger.h"

#include "foundation/decimal/decimaltables.h"

#include <bit>

namespace qvlink::foundation {

Uint256 addUint256(Uint256 x, Uint256 y)
{
    addWords<4>(x.w, y.w);
    return x;
}

Uint256 subUint256(Uint256 x, Uint256 y)
{
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t difference = x.w[i] - y.w[i];
        const std::uint64_t borrowed = difference - borrow;
        borrow = (x.w[i] < y.w[i]) | (difference < borrow);
        x.w[i] = borrowed;
    }
    return x;
}

int digitCountUint256(Uint256 x)
{
    int bits = 0;
    for (int i = 3; i >= 0; --i) {
        if (x.w[i] != 0) {
            bits = 64 * i + std::bit_width(x.w[i]);
            break;
        }
    }
    if (bits == 0) {
        return 1;
    }
    // floor(bits * log10(2)) is the digit count of 2^(bits - 1) or one less;
    // a single comparison with the next power of ten settles it.
    const int estimate = (bits * 1233) >> 12;
    if (estimate >= 69) {
        return 69;
    }
    std::uint64_t power[4];
    powerOfTenWords(estimate, power);
    return estimate + (compareWords<4>(x.w, power) >= 0 ? 1 : 0);
}

}  // namespace qvlink::foundation
