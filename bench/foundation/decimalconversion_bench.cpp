#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/decimal/decimalconversion.h"
#include "foundation/decimal/decimalscaling.h"
#include "testing/decimalrandomcoefficient.h"

namespace qvlink::decimalconversionBench {

extern "C" {
unsigned long long qvBenchGccInt64ToDecimal64(const unsigned long long* values, int count);
unsigned long long qvBenchGccWiden64To128(const unsigned long long* values, int count);
unsigned long long qvBenchGccNarrow128(const unsigned long long* values, int count);  // decimal_bench_gcc.c
unsigned long long qvBenchGccMulPowerOfTen64(const unsigned long long* pairs, int count);
}

namespace {

using namespace qvlink::foundation;

constexpr int k_COUNT = 1024;

// Every input set is a vector of words, built from the benchmark's
// argument (a path where there are several).

// 19-digit signed integers, both signs, as their bits: every one rounds.
std::vector<unsigned long long> int64Values(int)
{
    std::mt19937_64 rng(19);
    std::vector<unsigned long long> values(k_COUNT);
    for (unsigned long long& v : values) {
        const std::uint64_t m = 1000000000000000000ull + rng() % 8000000000000000000ull;
        v = rng() % 2 ? 0 - m : m;
    }
    return values;
}

// Finite 64-bit values of 1-16 digits (both forms) across the range.
std::vector<unsigned long long> bid64Values(int)
{
    std::mt19937_64 rng(64);
    std::vector<unsigned long long> values(k_COUNT);
    for (unsigned long long& v : values) {
        unsigned long long c[2];
        testing_support::randomDecimalCoefficient(rng, 1 + static_cast<int>(rng() % 16), c);
        const std::uint64_t e = rng() % 768;
        const std::uint64_t sign = rng() % 2 ? 0x8000000000000000ull : 0;
        v = c[0] < (std::uint64_t{1} << 53) ? sign | e << 53 | c[0]
                                            : sign | 0x6000000000000000ull | e << 51 | (c[0] & 0x0007FFFFFFFFFFFFull);
    }
    return values;
}

// 128-bit values to narrow, by path: 0 exact (at most 16 digits, exponent
// in range), 1 rounding (17-34 digits, exponent in range), 2 tiny (17-34
// digits rounded onto the smallest exponent).
std::vector<unsigned long long> bid128Values(int path)
{
    std::mt19937_64 rng(128 + path);
    std::vector<unsigned long long> words(2 * k_COUNT);
    for (int i = 0; i < k_COUNT; ++i) {
        const int digits = path == 0 ? 1 + static_cast<int>(rng() % 16) : 17 + static_cast<int>(rng() % 18);
        testing_support::randomDecimalCoefficient(rng, digits, &words[2 * i]);
        int e;
        switch (path) {
          case 0: e = -398 + static_cast<int>(rng() % 768); break;
          case 1: e = -398 + static_cast<int>(rng() % (768 - (digits - 16))); break;
          default: e = -398 - digits + static_cast<int>(rng() % 16); break;
        }
        words[2 * i + 1] |= static_cast<std::uint64_t>(e + 6176) << 49 | (rng() % 2 ? 0x8000000000000000ull : 0);
    }
    return words;
}

// Pairs (x, 1E n as a _Decimal64) by path: 0 result in range, 1 above the
// range and filled with zeros, 2 below the range (rounded onto the
// smallest exponent). GCC multiplies x by the second word; the product
// scales x by the n it holds.
std::vector<unsigned long long> scalePairs(int path)
{
    std::mt19937_64 rng(6400 + path);
    std::vector<unsigned long long> pairs(2 * k_COUNT);
    for (int i = 0; i < k_COUNT; ++i) {
        const int digits = path == 1 ? 1 + static_cast<int>(rng() % 8) : 1 + static_cast<int>(rng() % 16);
        unsigned long long c[2];
        testing_support::randomDecimalCoefficient(rng, digits, c);
        const int e = -20 + static_cast<int>(rng() % 40);
        int n;
        switch (path) {
          case 0: n = -300 + static_cast<int>(rng() % 600); break;
          case 1: n = 369 - e + 1 + static_cast<int>(rng() % (16 - digits)); break;
          default: n = -398 - e - 1 - static_cast<int>(rng() % 16); break;
        }
        pairs[2 * i] = static_cast<std::uint64_t>(e + 398) << 53 | c[0];  // below 2^53: small form
        pairs[2 * i + 1] = static_cast<std::uint64_t>(n + 398) << 53 | 1;  // n lies within the range
    }
    return pairs;
}

// One product routine on item i of the words, its result folded to a word.
std::uint64_t fromInt64(const unsigned long long* words, int i, int* flags)
{
    return bid64FromInt64(static_cast<std::int64_t>(words[i]), flags);
}

std::uint64_t widen(const unsigned long long* words, int i, int* flags)
{
    Bid128 wide;
    bid64ToBid128(&wide, words[i], flags);
    return wide.low ^ wide.high;
}

std::uint64_t narrow(const unsigned long long* words, int i, int* flags)
{
    const Bid128 x{words[2 * i], words[2 * i + 1]};
    return bid128ToBid64(&x, flags);
}

std::uint64_t scale(const unsigned long long* words, int i, int* flags)
{
    return bid64ScaleB(words[2 * i], static_cast<int>(words[2 * i + 1] >> 53) - 398, flags);
}

template <std::vector<unsigned long long> (*INPUTS)(int), std::uint64_t (*ROUTINE)(const unsigned long long*, int, int*)>
void BM_Product(benchmark::State& state)
{
    const std::vector<unsigned long long> words = INPUTS(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            sum += ROUTINE(words.data(), i, &flags);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// GCC's loop over the same words.
template <std::vector<unsigned long long> (*INPUTS)(int), unsigned long long (*GCC_LOOP)(const unsigned long long*, int)>
void BM_Gcc(benchmark::State& state)
{
    const std::vector<unsigned long long> words = INPUTS(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(GCC_LOOP(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Product, int64Values, fromInt64)->Name("BM_Bid64FromInt64")->Arg(0);
BENCHMARK_TEMPLATE(BM_Gcc, int64Values, qvBenchGccInt64ToDecimal64)->Name("BM_GccInt64ToDecimal64")->Arg(0);
BENCHMARK_TEMPLATE(BM_Product, bid64Values, widen)->Name("BM_Bid64ToBid128")->Arg(0);
BENCHMARK_TEMPLATE(BM_Gcc, bid64Values, qvBenchGccWiden64To128)->Name("BM_GccDecimal64ToDecimal128")->Arg(0);
// Argument: 0 exact, 1 rounding, 2 tiny.
BENCHMARK_TEMPLATE(BM_Product, bid128Values, narrow)->Name("BM_Bid128ToBid64")->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_Gcc, bid128Values, qvBenchGccNarrow128)->Name("BM_GccDecimal128ToDecimal64")->DenseRange(0, 2);
// Argument: 0 in range, 1 filling with zeros, 2 underflow.
BENCHMARK_TEMPLATE(BM_Product, scalePairs, scale)->Name("BM_Bid64ScaleB")->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_Gcc, scalePairs, qvBenchGccMulPowerOfTen64)->Name("BM_GccDecimal64MulPowerOfTen")->DenseRange(0, 2);
}  // namespace qvlink::decimalconversionBench
