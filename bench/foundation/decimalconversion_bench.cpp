#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/decimal/decimalconversion.h"
#include "foundation/decimal/decimalscaling.h"
#include "testing/decimalrandomcoefficient.h"

extern "C" {
unsigned long long qvBenchGccInt64ToDecimal64(const long long* values, int count);
unsigned long long qvBenchGccWiden64To128(const unsigned long long* values, int count);
unsigned long long qvBenchGccNarrow128To64(const unsigned long long* values, int count);
unsigned long long qvBenchGccMulPowerOfTen64(const unsigned long long* pairs, int count);
}

namespace {

using namespace foundation;

constexpr int k_COUNT = 1024;

void randomCoefficient(std::mt19937_64& rng, int digits, unsigned long long* words)
{
    std::uint64_t w[2];
    testing_support::randomDecimalCoefficient(rng, digits, w);
    words[0] = w[0];
    words[1] = w[1];
}

// 19-digit signed integers, both signs: every one rounds.
std::vector<long long> int64Values()
{
    std::mt19937_64 rng(19);
    std::vector<long long> values(k_COUNT);
    for (long long& v : values) {
        const std::uint64_t m = 1000000000000000000ull + rng() % 8000000000000000000ull;
        v = rng() % 2 ? -static_cast<long long>(m) : static_cast<long long>(m);
    }
    return values;
}

void BM_Bid64FromInt64(benchmark::State& state)
{
    const std::vector<long long> values = int64Values();
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (long long v : values) {
            sum += bid64FromInt64(v, &flags);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_GccInt64ToDecimal64(benchmark::State& state)
{
    const std::vector<long long> values = int64Values();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchGccInt64ToDecimal64(values.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// Finite 64-bit values of 1-16 digits (both forms) across the range.
std::vector<unsigned long long> bid64Values()
{
    std::mt19937_64 rng(64);
    std::vector<unsigned long long> values(k_COUNT);
    for (unsigned long long& v : values) {
        unsigned long long c[2];
        randomCoefficient(rng, 1 + static_cast<int>(rng() % 16), c);
        const std::uint64_t e = rng() % 768;
        const std::uint64_t sign = rng() % 2 ? 0x8000000000000000ull : 0;
        v = c[0] < (std::uint64_t{1} << 53) ? sign | e << 53 | c[0]
                                            : sign | 0x6000000000000000ull | e << 51 | (c[0] & 0x0007FFFFFFFFFFFFull);
    }
    return values;
}

void BM_Bid64ToBid128(benchmark::State& state)
{
    const std::vector<unsigned long long> values = bid64Values();
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (unsigned long long v : values) {
            Bid128 wide;
            bid64ToBid128(&wide, v, &flags);
            sum += wide.low ^ wide.high;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_GccDecimal64ToDecimal128(benchmark::State& state)
{
    const std::vector<unsigned long long> values = bid64Values();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchGccWiden64To128(values.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// 128-bit values to narrow, by path (the argument): 0 exact (at most 16
// digits, exponent in range), 1 rounding (17-34 digits, exponent in
// range), 2 tiny (17-34 digits rounded onto the smallest exponent).
std::vector<unsigned long long> bid128Values(int path)
{
    std::mt19937_64 rng(128 + path);
    std::vector<unsigned long long> words(2 * k_COUNT);
    for (int i = 0; i < k_COUNT; ++i) {
        const int digits = path == 0 ? 1 + static_cast<int>(rng() % 16) : 17 + static_cast<int>(rng() % 18);
        randomCoefficient(rng, digits, &words[2 * i]);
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

void BM_Bid128ToBid64(benchmark::State& state)
{
    const std::vector<unsigned long long> words = bid128Values(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            const Bid128 x{words[2 * i], words[2 * i + 1]};
            sum += bid128ToBid64(&x, &flags);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_GccDecimal128ToDecimal64(benchmark::State& state)
{
    const std::vector<unsigned long long> words = bid128Values(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchGccNarrow128To64(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// Scaling by path (the argument): 0 result in range, 1 above the range and
// filled with zeros, 2 below the range (rounded onto the smallest
// exponent). Pairs of (x, 1E n as a _Decimal64) for GCC's multiplication;
// the scales alone for the product.
struct ScaleInputs {
    std::vector<unsigned long long> pairs;
    std::vector<int> scales;
};

ScaleInputs scaleInputs(int path)
{
    std::mt19937_64 rng(6400 + path);
    ScaleInputs in{std::vector<unsigned long long>(2 * k_COUNT), std::vector<int>(k_COUNT)};
    for (int i = 0; i < k_COUNT; ++i) {
        const int digits = path == 1 ? 1 + static_cast<int>(rng() % 8) : 1 + static_cast<int>(rng() % 16);
        unsigned long long c[2];
        randomCoefficient(rng, digits, c);
        const int e = -20 + static_cast<int>(rng() % 40);
        int n;
        switch (path) {
          case 0: n = -300 + static_cast<int>(rng() % 600); break;
          case 1: n = 369 - e + 1 + static_cast<int>(rng() % (16 - digits)); break;
          default: n = -398 - e - 1 - static_cast<int>(rng() % 16); break;
        }
        const std::uint64_t x = static_cast<std::uint64_t>(e + 398) << 53 | c[0];  // below 2^53: small form
        in.pairs[2 * i] = x;
        in.pairs[2 * i + 1] = static_cast<std::uint64_t>(n + 398) << 53 | 1;  // 1E n, n within the range
        in.scales[i] = n;
    }
    return in;
}

void BM_Bid64ScaleB(benchmark::State& state)
{
    const ScaleInputs in = scaleInputs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            sum += bid64ScaleB(in.pairs[2 * i], in.scales[i], &flags);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_GccDecimal64MulPowerOfTen(benchmark::State& state)
{
    const ScaleInputs in = scaleInputs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchGccMulPowerOfTen64(in.pairs.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

BENCHMARK(BM_Bid64FromInt64);
BENCHMARK(BM_GccInt64ToDecimal64);
BENCHMARK(BM_Bid64ToBid128);
BENCHMARK(BM_GccDecimal64ToDecimal128);
// Argument: 0 exact, 1 rounding, 2 tiny.
BENCHMARK(BM_Bid128ToBid64)->DenseRange(0, 2);
BENCHMARK(BM_GccDecimal128ToDecimal64)->DenseRange(0, 2);
// Argument: 0 in range, 1 filling with zeros, 2 underflow.
BENCHMARK(BM_Bid64ScaleB)->DenseRange(0, 2);
BENCHMARK(BM_GccDecimal64MulPowerOfTen)->DenseRange(0, 2);
