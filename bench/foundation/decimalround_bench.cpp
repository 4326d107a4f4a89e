/*
 * Times rounding of decimal values to integers, for 64- and 128-bit encodings, beside GCC loops
 * that truncate through long long. One generator builds the operands from a fixed seed before
 * timing starts, so the routines of one width all see the same words. The product's routines are
 * called one value at a time, while GCC's loops take the whole array. Results are summed and
 * handed to the benchmark library so that the work cannot be optimized away.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/decimal/decimalroundintegral.h"
#include "testing/decimalrandomcoefficient.h"

namespace qvlink::decimalroundBench {

extern "C" {
unsigned long long qvBenchGccTruncate64(const unsigned long long* values, int count);
// The count is in values, so this one reads 2 * count words.
unsigned long long qvBenchGccTruncate128(const unsigned long long* values, int count);
}

namespace {

using namespace qvlink::foundation;

constexpr int k_COUNT = 1024;

// Values of both signs with 1..p digits and 0..p fractional digits whose
// integral part has at most 18 digits (so that GCC's conversion through
// long long is defined), as the words of one encoding each (two for 128
// bits, low first).
std::vector<unsigned long long> values(int width)
{
    const int precision = width == 64 ? 16 : 34;
    // Seeding with the width makes every call for that width return the same values.
    std::mt19937_64 rng(width);
    std::vector<unsigned long long> words(width == 64 ? k_COUNT : 2 * k_COUNT);
    for (int i = 0; i < k_COUNT; ++i) {
        unsigned long long c[2];
        const int q = 1 + static_cast<int>(rng() % precision);
        testing_support::randomDecimalCoefficient(rng, q, c);
        // Caps the integral part at 18 digits, below the long long limit of about 9.2E18. For q =
        // 34, lowest is 16 and e runs from -34 to -16; for q = 5, lowest is 0 and e runs from -5
        // to 0.
        const int lowest = q > 18 ? q - 18 : 0;  // fractional digits at least
        const int e = -(lowest + static_cast<int>(rng() % static_cast<unsigned>(q - lowest + 1)));
        const std::uint64_t sign = rng() % 2 ? 0x8000000000000000ull : 0;
        // A coefficient under 2^53 fits below an exponent placed at bit 53. A larger one, still
        // under 10^16, has leading bits 100, which the second form implies: only its low 51 bits
        // are stored and the exponent moves to bit 51.
        if (width == 64) {
            // Below 2^53 or not, in the form it needs.
            words[i] = c[0] < (std::uint64_t{1} << 53)
                           ? sign | static_cast<std::uint64_t>(e + 398) << 53 | c[0]
                           : sign | 0x6000000000000000ull | static_cast<std::uint64_t>(e + 398) << 51
                                 | (c[0] & 0x0007FFFFFFFFFFFFull);
        }
        else {
            words[2 * i] = c[0];
            // A 34-digit coefficient is below 2^113, so c[1] stays under bit 49 and cannot overlap
            // the exponent.
            words[2 * i + 1] = sign | static_cast<std::uint64_t>(e + 6176) << 49 | c[1];
        }
    }
    return words;
}

template <Bid64 (*ROUND)(Bid64, int*)>
void BM_Round64(benchmark::State& state)
{
    const std::vector<unsigned long long> words = values(64);
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            sum += ROUND(words[i], &flags);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

template <Bid128* (*ROUND)(Bid128*, const Bid128*, int*)>
void BM_Round128(benchmark::State& state)
{
    const std::vector<unsigned long long> words = values(128);
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            // The operand is assembled inside the timed loop, so that small cost is part of the
            // measurement.
            const Bid128 x{words[2 * i], words[2 * i + 1]};
            Bid128 r;
            ROUND(&r, &x, &flags);
            sum += r.low ^ r.high;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// GCC's loop over the same words.
template <int WIDTH, unsigned long long (*GCC_LOOP)(const unsigned long long*, int)>
void BM_Gcc(benchmark::State& state)
{
    // WIDTH must match the encoding GCC_LOOP reads, because it decides whether one or two words
    // are generated per value.
    const std::vector<unsigned long long> words = values(WIDTH);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GCC_LOOP(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Round64, bid64RoundIntegralZero)->Name("BM_Bid64RoundIntegralZero");
BENCHMARK_TEMPLATE(BM_Round64, bid64RoundIntegralNearestEven)->Name("BM_Bid64RoundIntegralNearestEven");
// The cast to long long drops the fraction, -2.7 becoming -2, so this compares with rounding
// toward zero and not with nearest-even.
BENCHMARK_TEMPLATE(BM_Gcc, 64, qvBenchGccTruncate64)->Name("BM_GccDecimal64TruncateThroughLongLong");
BENCHMARK_TEMPLATE(BM_Round128, bid128RoundIntegralZero)->Name("BM_Bid128RoundIntegralZero");
BENCHMARK_TEMPLATE(BM_Round128, bid128RoundIntegralNearestEven)->Name("BM_Bid128RoundIntegralNearestEven");
BENCHMARK_TEMPLATE(BM_Gcc, 128, qvBenchGccTruncate128)->Name("BM_GccDecimal128TruncateThroughLongLong");
}  // namespace qvlink::decimalroundBench
