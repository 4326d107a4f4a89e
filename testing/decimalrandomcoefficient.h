#ifndef TESTING_DECIMALRANDOMCOEFFICIENT_H
#define TESTING_DECIMALRANDOMCOEFFICIENT_H

// Random decimal coefficients for the decimal tests and benchmarks.

#include "foundation/decimal/wideinteger.h"

#include <cstdint>
#include <random>

namespace testing_support {

// A coefficient of exactly `digits` decimal digits (1..34), uniform within
// each piece of up to 18 digits, as two 64-bit words, low first (Word is
// std::uint64_t or unsigned long long).
template <typename Word>
void randomDecimalCoefficient(std::mt19937_64& rng, int digits, Word* words)
{
    static_assert(sizeof(Word) == 8);
    std::uint64_t value[2] = {0, 0};
    int left = digits;
    bool first = true;
    while (left > 0) {
        const int k = left > 18 ? 18 : left;
        std::uint64_t scale = 1;
        for (int i = 0; i < k; ++i) {
            scale *= 10;
        }
        // No leading zero in the first piece.
        const std::uint64_t piece = first ? scale / 10 + rng() % (scale - scale / 10) : rng() % scale;
        first = false;
        std::uint64_t product[3];
        qvlink::foundation::mulWords<2, 1>(value, &scale, product);
        value[0] = product[0];
        value[1] = product[1];
        const std::uint64_t addend[2] = {piece, 0};
        qvlink::foundation::addWords<2>(value, addend);
        left -= k;
    }
    words[0] = value[0];
    words[1] = value[1];
}

}  // namespace testing_support

#endif
