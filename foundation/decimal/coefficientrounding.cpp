#include "foundation/decimal/coefficientrounding.h"

#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/wideinteger.h"

namespace qvlink::foundation {
namespace {

// 5 * 10^(k - 1) (k = 1..77) as four words, from the narrowest table that
// holds it.
void halfPowerOfTenWords(int k, std::uint64_t* out)
{
    out[0] = out[1] = out[2] = out[3] = 0;
    if (k < 20) {
        out[0] = halfPowersOfTen64[k - 1];
    }
    else if (k < 39) {
        out[0] = halfPowersOfTen128[k - 20][0];
        out[1] = halfPowersOfTen128[k - 20][1];
    }
    else if (k < 59) {
        for (int i = 0; i < 3; ++i) {
            out[i] = halfPowersOfTen192[k - 39][i];
        }
    }
    else {
        for (int i = 0; i < 4; ++i) {
            out[i] = halfPowersOfTen256[k - 59][i];
        }
    }
}

// The whole words of the product below the one that holds the lowest
// quotient bits, beyond the n words that E = 64n - 1 + bitLength(10^x)
// always spans: (bitLength(10^x) - 1) / 64.
int extraFractionWords(int x)
{
    return x >= 58 ? 3 : x >= 39 ? 2 : x >= 20 ? 1 : 0;
}

template <int N>
void subtractWords(std::uint64_t* a, const std::uint64_t* b)
{
    std::uint64_t borrow = 0;
    for (int i = 0; i < N; ++i) {
        const std::uint64_t difference = a[i] - b[i];
        const std::uint64_t borrowed = difference - borrow;
        borrow = (a[i] < b[i]) | (difference < borrow);
        a[i] = borrowed;
    }
}

template <int N>
void roundWords(int q,
                int x,
                std::uint64_t* coefficient,
                const std::uint64_t* reciprocal,
                std::uint64_t* result,
                int* incrementExponent,
                RoundingIndicators* indicators)
{
    constexpr int P = 2 * N;

    // 1. C + 10^x / 2, in the caller's words; within the limits it never
    // leaves N words.
    std::uint64_t half[4];
    halfPowerOfTenWords(x, half);
    addWords<N>(coefficient, half);

    // 2. The exact product with the reciprocal.
    std::uint64_t product[P];
    mulWords<N, N>(coefficient, reciprocal, product);

    // 3. The quotient: the product shifted right by E bits. `top` is the word
    // that holds the lowest quotient bits, `shift` the bits of it below them.
    const int shift = roundCoefficientShift[x - 1];
    const int top = N + extraFractionWords(x);
    std::uint64_t quotient[N];
    for (int i = 0; i < N; ++i) {
        const int w = top + i;
        std::uint64_t word = 0;
        if (w < P) {
            word = product[w] >> shift;
            if (shift != 0 && w + 1 < P) {
                word |= product[w + 1] << (64 - shift);
            }
        }
        quotient[i] = word;
    }

    // 4. The fraction F = product mod 2^E, and Half = 2^(E - 1).
    std::uint64_t fraction[P] = {};
    std::uint64_t halfBit[P] = {};
    for (int i = 0; i < top; ++i) {
        fraction[i] = product[i];
    }
    if (shift != 0) {
        fraction[top] = product[top] & ((std::uint64_t{1} << shift) - 1);
        halfBit[top] = std::uint64_t{1} << (shift - 1);
    }
    else {
        halfBit[top - 1] = std::uint64_t{1} << 63;
    }
    // K padded to the product's width; F <= K - 1 is F < K.
    std::uint64_t bound[P] = {};
    for (int i = 0; i < N; ++i) {
        bound[i] = reciprocal[i];
    }

    // 5. Which side of the midpoint C lay on.
    if (compareWords<P>(fraction, halfBit) > 0) {
        std::uint64_t above[P];
        for (int i = 0; i < P; ++i) {
            above[i] = fraction[i];
        }
        subtractWords<P>(above, halfBit);
        if (compareWords<P>(above, bound) >= 0) {
            indicators->inexactRoundedDown = 1;
        }
    }
    else {
        indicators->inexactRoundedUp = 1;
    }

    // 6. A tie: back to the even neighbour when the quotient is odd.
    if (compareWords<P>(fraction, bound) < 0) {
        if (quotient[0] & 1u) {
            quotient[0] &= ~std::uint64_t{1};
            indicators->midpointRoundedDown = 1;
        }
        else {
            indicators->midpointRoundedUp = 1;
        }
        indicators->inexactRoundedDown = 0;
        indicators->inexactRoundedUp = 0;
    }

    // 7. A carry into a new digit.
    std::uint64_t power[4];
    powerOfTenWords(q - x, power);
    bool carried = true;
    for (int i = 0; i < 4; ++i) {
        if (power[i] != (i < N ? quotient[i] : 0)) {
            carried = false;
            break;
        }
    }
    if (carried) {
        powerOfTenWords(q - x - 1, power);
        for (int i = 0; i < N; ++i) {
            quotient[i] = power[i];
        }
    }
    *incrementExponent = carried ? 1 : 0;

    // 8.
    for (int i = 0; i < N; ++i) {
        result[i] = quotient[i];
    }
}

}  // namespace

void roundCoefficient64(int q, int x, std::uint64_t coefficient, std::uint64_t* result,
                        int* incrementExponent, RoundingIndicators* indicators)
{
    roundWords<1>(q, x, &coefficient, roundCoefficientReciprocals64[x - 1], result, incrementExponent, indicators);
}

void roundCoefficient128(int q, int x, std::uint64_t* coefficient, std::uint64_t* result,
                         int* incrementExponent, RoundingIndicators* indicators)
{
    roundWords<2>(q, x, coefficient, roundCoefficientReciprocals128[x - 1], result, incrementExponent, indicators);
}

void roundCoefficient192(int q, int x, std::uint64_t* coefficient, std::uint64_t* result,
                         int* incrementExponent, RoundingIndicators* indicators)
{
    roundWords<3>(q, x, coefficient, roundCoefficientReciprocals192[x - 1], result, incrementExponent, indicators);
}

void roundCoefficient256(int q, int x, std::uint64_t* coefficient, std::uint64_t* result,
                         int* incrementExponent, RoundingIndicators* indicators)
{
    roundWords<4>(q, x, coefficient, roundCoefficientReciprocals256[x - 1], result, incrementExponent, indicators);
}

}  // namespace qvlink::foundation
