#ifndef FOUNDATION_DECIMAL_WIDEINTEGER_H
#define FOUNDATION_DECIMAL_WIDEINTEGER_H

// Unsigned integers wider than 64 bits for the decimal code: arrays of
// 64-bit words, least significant word first. One exact 64 x 64 -> 128-bit
// multiplication serves every wider product.

#include <cstdint>

namespace qvlink::foundation {

// The exact product a * b from 32-bit halves; works on every target.
inline void mul64x64Portable(std::uint64_t a, std::uint64_t b, std::uint64_t* low, std::uint64_t* high)
{
    const std::uint64_t a0 = a & 0xFFFFFFFFu;
    const std::uint64_t a1 = a >> 32;
    const std::uint64_t b0 = b & 0xFFFFFFFFu;
    const std::uint64_t b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0;
    const std::uint64_t p01 = a0 * b1;
    const std::uint64_t p10 = a1 * b0;
    const std::uint64_t p11 = a1 * b1;
    // Three terms below 2^32 each: the middle column cannot overflow.
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    *low = (middle << 32) | (p00 & 0xFFFFFFFFu);
    *high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// The exact product a * b; the compiler's 128-bit type where it has one.
inline void mul64x64(std::uint64_t a, std::uint64_t b, std::uint64_t* low, std::uint64_t* high)
{
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    *low = static_cast<std::uint64_t>(product);
    *high = static_cast<std::uint64_t>(product >> 64);
#else
    mul64x64Portable(a, b, low, high);
#endif
}

// out[0 .. NA + NB - 1] = a * b, exact. `out` must not overlap the operands.
template <int NA, int NB>
inline void mulWords(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out)
{
    for (int i = 0; i < NA + NB; ++i) {
        out[i] = 0;
    }
    for (int i = 0; i < NA; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < NB; ++j) {
            std::uint64_t low;
            std::uint64_t high;
            mul64x64(a[i], b[j], &low, &high);
            low += carry;
            high += low < carry;
            const std::uint64_t sum = out[i + j] + low;
            high += sum < low;
            out[i + j] = sum;
            carry = high;
        }
        out[i + NB] = carry;
    }
}

// a += b over N words; returns the carry out of the top word.
template <int N>
inline std::uint64_t addWords(std::uint64_t* a, const std::uint64_t* b)
{
    std::uint64_t carry = 0;
    for (int i = 0; i < N; ++i) {
        const std::uint64_t sum = a[i] + b[i];
        const std::uint64_t carried = sum + carry;
        carry = (sum < a[i]) | (carried < sum);
        a[i] = carried;
    }
    return carry;
}

// Compares a and b over N words: -1, 0 or 1.
template <int N>
inline int compareWords(const std::uint64_t* a, const std::uint64_t* b)
{
    for (int i = N - 1; i >= 0; --i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// A 256-bit unsigned integer: four words, least significant first.
struct Uint256 {
    std::uint64_t w[4];
};

// x + y; a carry out of the top word is dropped.
Uint256 addUint256(Uint256 x, Uint256 y);

// x - y; a borrow out of the top word is dropped (callers subtract a
// smaller value from a larger one).
Uint256 subUint256(Uint256 x, Uint256 y);

// The number of decimal digits of x (1 for 0), for values of up to 68
// digits; anything of 69 digits or more answers 69.
int digitCountUint256(Uint256 x);

}  // namespace qvlink::foundation

#endif
