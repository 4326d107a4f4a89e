/*
 * Times decimal arithmetic, comparison, packing and formatting, with GCC, libstdc++ or double
 * counterparts beside most of them. A generator with a fixed seed fills an array of operands
 * before the timed loop, and both sides of a comparison call the same generator, so they see
 * identical values. A 128-bit value is stored as two words, low word first, with the exponent and
 * sign in the high one. Results are folded into a sum or count that is kept alive, and throughput
 * is reported per operation rather than per pass over the array.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/decimal/coefficientrounding.h"
#include "foundation/decimal/decimaladdition.h"
#include "foundation/decimal/decimalcomparison.h"
#include "foundation/decimal/decimalfma.h"
#include "foundation/decimal/decimalformat.h"
#include "foundation/decimal/decimalmultiplication.h"
#include "foundation/decimal/decimalnumput.h"
#include "foundation/decimal/decimalpacking.h"
#include "foundation/decimal/decimalvalue.h"
#include "foundation/decimal/fmacore128.h"
#include "foundation/decimal/wideinteger.h"
#include "testing/decimalrandomcoefficient.h"

#include <charconv>
#include <cstdlib>
#include <ostream>
#include <streambuf>

extern "C" {
// The operands cross this C interface as flat word arrays. For 128-bit operands a pair takes four
// words, a triple six and a single value two; for 64-bit operands a pair takes two. The count is
// the number of pairs, triples or values, not of words.
int qvBenchGccLess128(const unsigned long long* pairs, int count);
int qvBenchGccEqual128(const unsigned long long* pairs, int count);
unsigned long long qvBenchGccNarrow128(const unsigned long long* values, int count);
unsigned long long qvBenchGccMulAdd128(const unsigned long long* triples, int count);
unsigned long long qvBenchGccAdd128(const unsigned long long* pairs, int count);
unsigned long long qvBenchGccSub128(const unsigned long long* pairs, int count);
unsigned long long qvBenchGccMul128(const unsigned long long* pairs, int count);
unsigned long long qvBenchGccAdd64To128(const unsigned long long* pairs, int count);
unsigned long long qvBenchGccMul64To128(const unsigned long long* pairs, int count);
unsigned long long qvBenchGccAdd128To64(const unsigned long long* pairs, int count);
}

namespace {

using namespace qvlink::foundation;

constexpr int k_COUNT = 1024;

// Puts the exponent into the high word of a BID128 value, from bit 49 up, with a bias of 6176:
// exponent -50 is stored as 6126. The field is ORed in, so it must still be clear. A coefficient
// of up to 34 digits is below 2^113 and therefore leaves it clear.
void encode(unsigned long long* words, int exponent)
{
    words[1] |= static_cast<std::uint64_t>(exponent + 6176) << 49;
}

// Pairs of positive values whose exponents lie `minDistance`..`maxDistance`
// apart, the one with the larger exponent having fewer digits so that the
// magnitudes overlap and the comparison has to scale.
std::vector<unsigned long long> pairs(int minDistance, int maxDistance)
{
    // The seed comes from the distances, for example 119 for 1 to 19, so the library and GCC
    // benchmarks get the same pairs for the same argument.
    std::mt19937_64 rng(minDistance * 100 + maxDistance);
    std::vector<unsigned long long> words(4 * k_COUNT);
    for (int i = 0; i < k_COUNT; ++i) {
        // The added 1 makes the upper bound inclusive: for 20 to 33 the remainder is taken by 14,
        // giving 0 to 13.
        const int d = minDistance + static_cast<int>(rng() % (maxDistance - minDistance + 1));
        const int e = -50 + static_cast<int>(rng() % 100);
        // With d = 19 the first value has 15 digits and an exponent 19 higher, so its top digit
        // lines up with that of the 34-digit second value. The fallback keeps at least one digit
        // once d reaches 34.
        testing_support::randomDecimalCoefficient(rng, 34 - d > 0 ? 34 - d : 1, &words[4 * i]);
        encode(&words[4 * i], e + d);
        testing_support::randomDecimalCoefficient(rng, 34, &words[4 * i + 2]);
        encode(&words[4 * i + 2], e);
    }
    return words;
}

Bid128 load(const unsigned long long* words) { return {words[0], words[1]}; }

// Equal exponents need no scaling. Up to a distance of 19 the power of ten fits one 64-bit word,
// as 10^19 is below 2^64; from 20 on it needs two.
const int k_DISTANCES[3][2] = {{0, 0}, {1, 19}, {20, 33}};

// One predicate over pairs whose exponents lie range(0)'s distance apart
// (an index into k_DISTANCES).
template <int (*PREDICATE)(Bid128, Bid128, int*)>
void BM_Bid128Predicate(benchmark::State& state)
{
    const auto& range = k_DISTANCES[state.range(0)];
    const std::vector<unsigned long long> words = pairs(range[0], range[1]);
    for (auto _ : state) {
        int flags = 0;
        int n = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            // Adding up the results makes the loop depend on each comparison, so the compiler
            // can't drop the calls.
            n += PREDICATE(load(&words[4 * i]), load(&words[4 * i + 2]), &flags);
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// GCC's _Decimal128 operator on the same pairs.
template <int (*GCC_LOOP)(const unsigned long long*, int)>
void BM_GccDecimal128Predicate(benchmark::State& state)
{
    const auto& range = k_DISTANCES[state.range(0)];
    const std::vector<unsigned long long> words = pairs(range[0], range[1]);
    for (auto _ : state) {
        // One call covers the whole array, so the cost of crossing into the GCC function is spread
        // over 1024 comparisons.
        benchmark::DoNotOptimize(GCC_LOOP(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// 34-digit coefficients rounded to 16 digits: the product's rounding step
// beside GCC's narrowing of the same values to _Decimal64.
std::vector<unsigned long long> values34()
{
    std::mt19937_64 rng(34);
    std::vector<unsigned long long> words(2 * k_COUNT);
    for (int i = 0; i < k_COUNT; ++i) {
        testing_support::randomDecimalCoefficient(rng, 34, &words[2 * i]);
        // The exponent matters to GCC, which reads the words as complete decimal values. The
        // coefficient rounding masks it off again.
        encode(&words[2 * i], 0);
    }
    return words;
}

void BM_RoundCoefficient128Drop18(benchmark::State& state)
{
    const std::vector<unsigned long long> words = values34();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            // The mask keeps the low 49 bits of the high word, which are the upper part of the
            // coefficient, and removes the exponent and sign.
            std::uint64_t c[2] = {words[2 * i], words[2 * i + 1] & 0x0001FFFFFFFFFFFFull};
            std::uint64_t result[2];
            int carry;
            RoundingIndicators indicators{};
            // Dropping 18 of 34 digits leaves 16, the precision of a _Decimal64. The carry and one
            // indicator go into the sum as well, so that these outputs count as used.
            roundCoefficient128(34, 18, c, result, &carry, &indicators);
            sum += result[0] + static_cast<std::uint64_t>(carry + indicators.inexactRoundedUp);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_GccDecimal128ToDecimal64(benchmark::State& state)
{
    const std::vector<unsigned long long> words = values34();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchGccNarrow128(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// Triples x, y, z (six words each) for the fused multiply-add, one set per
// way the product and the addend meet:
//   0 a zero addend (the multiplication);
//   1 the addend wholly below a product of more than 34 digits;
//   2 the product wholly below the addend's last digit, or within one
//     unit of it (34 to 40 positions apart);
//   3 overlapping terms, 2 to 20 positions apart;
//   4 a deep cancellation: z close to minus the product.
std::vector<unsigned long long> fmaTriples(int kind)
{
    std::mt19937_64 rng(1000 + kind);
    std::vector<unsigned long long> words(6 * k_COUNT);
    for (int i = 0; i < k_COUNT; ++i) {
        unsigned long long* t = &words[6 * i];
        // Digit counts by kind: 34 by 34 for kind 1, so the product has 67 or 68 digits; 5 to 14
        // for both factors in kind 2; 10 to 17 for both in kinds 3 and 4. Kind 0 pairs 10 to 17
        // digits with 17 to 34, which yields products that fit 34 digits and products that must be
        // rounded.
        const int qx = kind == 1 ? 34 : kind == 2 ? 5 + static_cast<int>(rng() % 10) : 10 + static_cast<int>(rng() % 8);
        const int qy = kind == 1 ? 34 : kind == 0 ? 17 + static_cast<int>(rng() % 18) : qx;
        testing_support::randomDecimalCoefficient(rng, qx, t);
        testing_support::randomDecimalCoefficient(rng, qy, t + 2);
        const int ex = -20 + static_cast<int>(rng() % 40);
        const int ey = -20 + static_cast<int>(rng() % 40);
        encode(t, ex);
        encode(t + 2, ey);
        const int tp = ex + ey + qx + qy;  // the product's top, give or take one
        if (kind == 0) {
            // A zero coefficient with exponent 0 is still a properly encoded zero, so the
            // operation takes its normal route for finite operands.
            t[4] = 0;
            t[5] = 0;
            encode(t + 4, 0);
        }
        else if (kind == 4) {
            // -(x * y) with its last digits changed: the product has at most
            // 34 digits here.
            const std::uint64_t cx[2] = {t[0], t[1] & 0x0001FFFFFFFFFFFFull};
            const std::uint64_t cy[2] = {t[2], t[3] & 0x0001FFFFFFFFFFFFull};
            std::uint64_t product[4];
            // Both factors have at most 17 digits, so the product is below 10^34. It fits the two
            // low words, and the upper two are zero.
            mulWords<2, 2>(cx, cy, product);
            // Changing just the low four bits moves the coefficient by at most 15, so nearly all
            // of the digits cancel. Low bits 1010 with a mask of 0011 become 1001, a difference of
            // one. A mask of zero leaves an exact cancellation.
            t[4] = product[0] ^ (rng() % 16);
            t[5] = product[1];
            encode(t + 4, ex + ey);
            // Sets the sign bit. Both factors are positive, so a negative addend makes the sum a
            // subtraction.
            t[5] |= 0x8000000000000000ull;
        }
        else {
            const int qz = kind == 1 ? 10 : kind == 2 ? 34 : 20 + static_cast<int>(rng() % 15);
            // delta is the distance from the product's top digit to the addend's. In kind 1 the
            // addend starts 40 to 49 places lower, past the 34 digits that a result can hold. In
            // kind 2 a 34-digit addend starts 34 to 40 places higher, so its last digit lies at or
            // above the product's top.
            const int delta = kind == 1   ? -40 - static_cast<int>(rng() % 10)
                              : kind == 2 ? 34 + static_cast<int>(rng() % 7)
                                          : 2 + static_cast<int>(rng() % 19);
            testing_support::randomDecimalCoefficient(rng, qz, t + 4);
            // Subtracting qz turns the wanted top position into the exponent of the last digit.
            // With tp = 10, delta = 5 and qz = 30 the exponent is -15, and the top is back at 15.
            encode(t + 4, tp + delta - qz);
            // About half of the addends are negative, so sums and differences are mixed.
            if (rng() % 2) {
                t[5] |= 0x8000000000000000ull;
            }
        }
    }
    return words;
}

void BM_Bid128FmaCore(benchmark::State& state)
{
    const std::vector<unsigned long long> words = fmaTriples(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::uint64_t sum = 0;
        int flags = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            RoundingIndicators indicators;
            const Bid128 r = bid128FmaCore(load(&words[6 * i]), load(&words[6 * i + 2]), load(&words[6 * i + 4]),
                                           &indicators, &flags);
            // XOR folds both halves of the result into the sum, so neither word can be treated as
            // unused.
            sum += r.low ^ r.high;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_GccDecimal128MulAdd(benchmark::State& state)
{
    const std::vector<unsigned long long> words = fmaTriples(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchGccMulAdd128(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

// Argument: 0 same exponent, 1 distances 1-19, 2 distances 20-33.
BENCHMARK_TEMPLATE(BM_Bid128Predicate, bid128QuietLess)->Name("BM_Bid128QuietLess")->DenseRange(0, 2);
// The argument is an index into k_DISTANCES. Name replaces the template spelling in the output, so
// the two sides can be matched by their labels.
BENCHMARK_TEMPLATE(BM_GccDecimal128Predicate, qvBenchGccLess128)->Name("BM_GccDecimal128Less")->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_Bid128Predicate, bid128QuietEqual)->Name("BM_Bid128QuietEqual")->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_GccDecimal128Predicate, qvBenchGccEqual128)->Name("BM_GccDecimal128Equal")->DenseRange(0, 2);
BENCHMARK(BM_RoundCoefficient128Drop18);
BENCHMARK(BM_GccDecimal128ToDecimal64);
// Argument: 0 zero addend, 1 addend below the product, 2 product below the
// addend, 3 overlapping terms, 4 deep cancellation.
BENCHMARK(BM_Bid128FmaCore)->DenseRange(0, 4);
BENCHMARK(BM_GccDecimal128MulAdd)->DenseRange(0, 4);

namespace {

// Packing inputs by path (the argument): 0 in range, 1 above the range
// brought in by appending zeros, 2 below the range (subnormal rounding),
// 3 overflow. Coefficients have up to 16 digits, so GCC's narrowing of the
// same value as a _Decimal128 runs the same path of its own packing.
struct PackInput {
    std::uint64_t coefficient;
    int exponent;  // biased for Bid64
};

std::vector<PackInput> packInputs(int path)
{
    std::mt19937_64 rng(4600 + path);
    std::vector<PackInput> inputs(k_COUNT);
    for (PackInput& in : inputs) {
        int digits = 1 + static_cast<int>(rng() % 16);
        switch (path) {
          // Biased exponents 0 to 767 are the ones a Bid64 can store directly.
          case 0: in.exponent = static_cast<int>(rng() % 768); break;
          case 1:
            // Exponents 768 to 782 need 1 to 15 appended zeros to come down to 767, and the digits
            // are limited so that the zeros still fit in 16. Exponent 770 needs three zeros and
            // allows at most 13 digits; 782 needs 15 and allows one. The divisor is therefore at
            // least 1.
            in.exponent = 768 + static_cast<int>(rng() % 15);
            digits = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(16 - (in.exponent - 767)));
            break;
          // Exponents -1 to -16 are below the smallest biased exponent, so 1 to 16 digits have to
          // be rounded away to reach 0.
          case 2: in.exponent = -1 - static_cast<int>(rng() % 16); break;
          // From 784 on at least 17 zeros would be needed, too many even for a one-digit
          // coefficient.
          default: in.exponent = 784 + static_cast<int>(rng() % 100); break;
        }
        std::uint64_t scale = 1;
        for (int i = 0; i < digits; ++i) {
            scale *= 10;
        }
        // Draws a number with exactly the chosen number of digits. For three digits scale is 1000,
        // so the result is 100 plus a remainder from 0 to 899. The lowest result is 1, so the
        // coefficient is nonzero, and 10^16 as the largest scale still fits the word.
        in.coefficient = scale / 10 + rng() % (scale - scale / 10);
    }
    return inputs;
}

void BM_PackBid64(benchmark::State& state)
{
    const std::vector<PackInput> inputs = packInputs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (const PackInput& in : inputs) {
            sum += packBid64(0, in.exponent, in.coefficient, DEC_ROUND_NEAREST_EVEN, &flags);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_GccDecimal128ToDecimal64Path(benchmark::State& state)
{
    const std::vector<PackInput> inputs = packInputs(static_cast<int>(state.range(0)));
    std::vector<unsigned long long> words(2 * k_COUNT);
    for (int i = 0; i < k_COUNT; ++i) {
        words[2 * i] = inputs[i].coefficient;
        // Exchanges the Bid64 bias of 398 for the 128-bit bias of 6176: a stored 0 becomes 5778.
        // The lowest input, -16, gives 5762, so the field stays positive. The coefficient has at
        // most 16 digits and fits the low word, which leaves the high word to the exponent.
        words[2 * i + 1] = static_cast<std::uint64_t>(inputs[i].exponent - 398 + 6176) << 49;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchGccNarrow128(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

// Argument: 0 in range, 1 zeros appended, 2 subnormal, 3 overflow.
BENCHMARK(BM_PackBid64)->DenseRange(0, 3);
BENCHMARK(BM_GccDecimal128ToDecimal64Path)->DenseRange(0, 3);

namespace {

// Operand pairs of the arithmetic benchmarks by the argument: 0 short
// coefficients (1 to 8 digits) with exponents -4..0, the exact common case;
// 1 and 2 a short and a 34-digit operand whose exponents lie 1-19 or 20-33
// apart, so that sums round; 3 two 34-digit operands of mixed signs.
std::vector<unsigned long long> arithmeticPairs(int kind)
{
    if (kind == 1 || kind == 2) {
        // These are the same operands as in the comparison benchmarks with distances 1 to 19 and
        // 20 to 33, since the seed depends on the distances alone.
        std::vector<unsigned long long> words = pairs(kind == 1 ? 1 : 20, kind == 1 ? 19 : 33);
        for (int i = 0; i < k_COUNT; i += 2) {
            // Word 3 of a pair is the high word of its second operand, where bit 63 is the sign.
            words[4 * i + 3] |= 0x8000000000000000ull;  // every other pair a difference
        }
        return words;
    }
    std::mt19937_64 rng(70 + kind);
    std::vector<unsigned long long> words(4 * k_COUNT);
    // Runs over single operands, two per pair and two words per operand, which is why the limit is
    // doubled and the index is 2 * i.
    for (int i = 0; i < 2 * k_COUNT; ++i) {
        if (kind == 0) {
            testing_support::randomDecimalCoefficient(rng, 1 + static_cast<int>(rng() % 8), &words[2 * i]);
            encode(&words[2 * i], -static_cast<int>(rng() % 5));
        }
        else {
            testing_support::randomDecimalCoefficient(rng, 34, &words[2 * i]);
            // Exponents run from -40 to 39 and are drawn separately for the two operands, so their
            // distance can be anything up to 79. Beyond the 34 digits of a coefficient the
            // operands no longer overlap.
            encode(&words[2 * i], -40 + static_cast<int>(rng() % 80));
        }
        if (rng() % 2) {
            words[2 * i + 1] |= 0x8000000000000000ull;
        }
    }
    return words;
}

template <Bid128 (*OPERATION)(Bid128, Bid128, int*)>
void BM_Bid128Arithmetic(benchmark::State& state)
{
    const std::vector<unsigned long long> words = arithmeticPairs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::uint64_t sum = 0;
        int flags = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            // The operation is a template argument, so addition, subtraction and multiplication
            // share one loop and one set of operands. The flags are cleared once per pass over the
            // array, not per operation.
            const Bid128 r = OPERATION(load(&words[4 * i]), load(&words[4 * i + 2]), &flags);
            sum += r.low ^ r.high;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// GCC's _Decimal128 operator on the same pairs.
template <unsigned long long (*GCC_LOOP)(const unsigned long long*, int)>
void BM_GccDecimal128Arithmetic(benchmark::State& state)
{
    const std::vector<unsigned long long> words = arithmeticPairs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(GCC_LOOP(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

// The four arguments are the kinds of arithmeticPairs. Signs are mixed in the operands, so
// addition and subtraction both meet like and unlike signs.
BENCHMARK_TEMPLATE(BM_Bid128Arithmetic, bid128Add)->Name("BM_Bid128Add")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_GccDecimal128Arithmetic, qvBenchGccAdd128)->Name("BM_GccDecimal128Add")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_Bid128Arithmetic, bid128Sub)->Name("BM_Bid128Sub")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_GccDecimal128Arithmetic, qvBenchGccSub128)->Name("BM_GccDecimal128Sub")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_Bid128Arithmetic, bid128Mul)->Name("BM_Bid128Mul")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_GccDecimal128Arithmetic, qvBenchGccMul128)->Name("BM_GccDecimal128Mul")->DenseRange(0, 3);

namespace {

// _Decimal64 pairs by the argument: 0 short coefficients (1 to 8 digits)
// with exponents -4..0; 1 16-digit coefficients with exponents -20..20,
// mixed signs.
std::vector<unsigned long long> pairs64(int kind)
{
    std::mt19937_64 rng(640 + kind);
    std::vector<unsigned long long> words(2 * k_COUNT);
    for (int i = 0; i < 2 * k_COUNT; ++i) {
        unsigned long long c[2];
        testing_support::randomDecimalCoefficient(rng, kind == 0 ? 1 + static_cast<int>(rng() % 8) : 16, c);
        const int exponent = kind == 0 ? -static_cast<int>(rng() % 5) : -20 + static_cast<int>(rng() % 41);
        // The bias of 398 is added here, so -20 to 20 becomes 378 to 418, well within 0 to 767. At
        // most 16 digits were drawn, so c[0] holds the whole coefficient. A plain shift as in
        // encode would not do, because BID64 stores coefficients from 2^53 up in a second layout.
        words[i] = packBid64Fast(rng() % 2 ? 0x8000000000000000ull : 0, exponent + 398, c[0]);
    }
    return words;
}

template <Bid128 (*OPERATION)(Bid64, Bid64, int*)>
void BM_Bid128Arithmetic64x64(benchmark::State& state)
{
    const std::vector<unsigned long long> words = pairs64(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::uint64_t sum = 0;
        int flags = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            // Two 64-bit operands give a 128-bit result. A product of two 16-digit coefficients
            // has at most 32 digits and so fits the 34 available without rounding.
            const Bid128 r = OPERATION(words[2 * i], words[2 * i + 1], &flags);
            sum += r.low ^ r.high;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

template <unsigned long long (*GCC_LOOP)(const unsigned long long*, int)>
void BM_GccDecimal64Widened(benchmark::State& state)
{
    const std::vector<unsigned long long> words = pairs64(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The same template serves sums and products; the GCC function decides which operation is
        // run.
        benchmark::DoNotOptimize(GCC_LOOP(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

// The sum of two 128-bit values rounded once to 16 digits, beside GCC's
// sum rounded to 34 digits and then narrowed (two roundings, the nearest
// thing GCC offers), on the arithmetic pairs.
void BM_Bid64Add128x128(benchmark::State& state)
{
    const std::vector<unsigned long long> words = arithmeticPairs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::uint64_t sum = 0;
        int flags = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            // The results are single 64-bit words here, so they are added up directly.
            sum += bid64Add128x128(load(&words[4 * i]), load(&words[4 * i + 2]), &flags);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

// Argument: 0 short coefficients, 1 16-digit coefficients.
BENCHMARK_TEMPLATE(BM_Bid128Arithmetic64x64, bid128Add64x64)->Name("BM_Bid128Add64x64")->DenseRange(0, 1);
BENCHMARK_TEMPLATE(BM_GccDecimal64Widened, qvBenchGccAdd64To128)->Name("BM_GccDecimal64AddTo128")->DenseRange(0, 1);
BENCHMARK_TEMPLATE(BM_Bid128Arithmetic64x64, bid128Mul64x64)->Name("BM_Bid128Mul64x64")->DenseRange(0, 1);
BENCHMARK_TEMPLATE(BM_GccDecimal64Widened, qvBenchGccMul64To128)->Name("BM_GccDecimal64MulTo128")->DenseRange(0, 1);
BENCHMARK(BM_Bid64Add128x128)->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_GccDecimal128Arithmetic, qvBenchGccAdd128To64)->Name("BM_GccDecimal128AddTo64")->DenseRange(0, 3);

// The 64- and 32-bit comparison predicates beside GCC's _Decimal64 and
// _Decimal32 operators on the same words.
extern "C" {
// The untyped pointer gives the 64- and 32-bit functions one signature, so a single benchmark
// template can take them as arguments. The element width is fixed by the function chosen.
int qvBenchGccLess64(const void* pairs, int count);
int qvBenchGccEqual64(const void* pairs, int count);
int qvBenchGccLess32(const void* pairs, int count);
int qvBenchGccEqual32(const void* pairs, int count);
}

namespace {

// The unnamed first parameter is a tag: its value is ignored and its type selects the overload,
// which lets narrowPairs pack either width with the same call.
Bid64 packNarrow(Bid64, int exponent, std::uint64_t coefficient) { return packBid64Fast(0, exponent, coefficient); }
Bid32 packNarrow(Bid32, int exponent, std::uint64_t coefficient)
{
    // A 32-bit value has at most seven digits, so the narrowing cast loses nothing.
    return packBid32Fast(0, exponent, static_cast<std::uint32_t>(coefficient));
}

// One array of pairs of positive values (x at even, y at odd indices): a
// third with one exponent, a third whose exponents lie 1 to p - 1 apart with
// overlapping magnitudes (the comparison scales), a third of equal values
// in different cohorts; every fourth pair negated.
template <typename Word, int DIGITS, int LARGEST_EXPONENT>
std::vector<Word> narrowPairs()
{
    std::mt19937_64 rng(DIGITS);
    std::vector<Word> words(2 * k_COUNT);
    const auto randomDigits = [&rng](int digits) {
        std::uint64_t scale = 1;
        for (int i = 0; i < digits; ++i) {
            scale *= 10;
        }
        return scale / 10 + rng() % (scale - scale / 10);
    };
    for (int i = 0; i < k_COUNT; ++i) {
        const int kind = i % 3;
        // For kinds 1 and 2 d lies between 1 and DIGITS - 1, so the shorter coefficient keeps at
        // least one digit.
        const int d = kind == 0 ? 0 : 1 + static_cast<int>(rng() % (DIGITS - 1));
        // Leaves room for d, so that e + d stays within the largest exponent. With 767 and d = 15
        // the remainder is at most 752, and the sum at most 767.
        const int e = static_cast<int>(rng() % (LARGEST_EXPONENT + 1 - d));
        const std::uint64_t small = randomDigits(DIGITS - d);
        std::uint64_t scale = 1;
        for (int k = 0; k < d; ++k) {
            scale *= 10;
        }
        // Kind 2 writes the same value in a longer form. With seven digits, d = 3 and small =
        // 1234, x is 1234 with exponent e + 3 and y is 1234000 with exponent e. The product has
        // exactly DIGITS digits, so it still fits.
        const std::uint64_t other = kind == 2 ? small * scale : randomDigits(1 + static_cast<int>(rng() % DIGITS));
        words[2 * i] = packNarrow(Word(), e + d, small);
        words[2 * i + 1] = packNarrow(Word(), e, other);
        // Both members get the sign, so an equal pair stays equal and an unequal one swaps its
        // order. As 3 and 4 share no factor, each kind is reached: i = 3 is kind 0, i = 7 kind 1
        // and i = 11 kind 2.
        if (i % 4 == 3) {
            // The sign is the top bit of the word: bit 63 for Bid64 and bit 31 for Bid32.
            const Word sign = Word(1) << (sizeof(Word) * 8 - 1);
            words[2 * i] |= sign;
            words[2 * i + 1] |= sign;
        }
    }
    return words;
}

// Declared without a general body, so a width needs its own specialization before the benchmarks
// can use it.
template <typename Word>
const std::vector<Word>& benchPairs();

template <>
const std::vector<Bid64>& benchPairs<Bid64>()
{
    // Built on the first call and then shared by the library and GCC benchmarks of this width. The
    // call comes before the timed loop, so building is not measured. The arguments are 16 digits
    // and the largest biased exponent, 767.
    static const std::vector<Bid64> words = narrowPairs<Bid64, 16, 767>();
    return words;
}

template <>
const std::vector<Bid32>& benchPairs<Bid32>()
{
    // For 32 bits the limits are seven digits and a largest biased exponent of 191.
    static const std::vector<Bid32> words = narrowPairs<Bid32, 7, 191>();
    return words;
}

template <typename Word, int (*PREDICATE)(Word, Word, int*)>
void BM_NarrowPredicate(benchmark::State& state)
{
    const std::vector<Word>& words = benchPairs<Word>();
    for (auto _ : state) {
        int flags = 0;
        int n = 0;
        for (int i = 0; i < k_COUNT; ++i) {
            n += PREDICATE(words[2 * i], words[2 * i + 1], &flags);
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

template <typename Word, int (*GCC_LOOP)(const void*, int)>
void BM_GccNarrowPredicate(benchmark::State& state)
{
    const std::vector<Word>& words = benchPairs<Word>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(GCC_LOOP(words.data(), k_COUNT));
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

// These have no argument, since the one array already mixes the three kinds of pairs. A result is
// thus an average over equal exponents, scaled comparisons and equal values in different forms.
BENCHMARK_TEMPLATE(BM_NarrowPredicate, Bid64, bid64QuietLess)->Name("BM_Bid64QuietLess");
BENCHMARK_TEMPLATE(BM_GccNarrowPredicate, Bid64, qvBenchGccLess64)->Name("BM_GccDecimal64Less");
BENCHMARK_TEMPLATE(BM_NarrowPredicate, Bid64, bid64QuietEqual)->Name("BM_Bid64QuietEqual");
BENCHMARK_TEMPLATE(BM_GccNarrowPredicate, Bid64, qvBenchGccEqual64)->Name("BM_GccDecimal64Equal");
BENCHMARK_TEMPLATE(BM_NarrowPredicate, Bid32, bid32QuietLess)->Name("BM_Bid32QuietLess");
BENCHMARK_TEMPLATE(BM_GccNarrowPredicate, Bid32, qvBenchGccLess32)->Name("BM_GccDecimal32Less");
BENCHMARK_TEMPLATE(BM_NarrowPredicate, Bid32, bid32QuietEqual)->Name("BM_Bid32QuietEqual");
BENCHMARK_TEMPLATE(BM_GccNarrowPredicate, Bid32, qvBenchGccEqual32)->Name("BM_GccDecimal32Equal");

// The decimal layer: construction from a significand and an exponent beside
// libstdc++'s maker, formatting in each style beside std::to_chars of the
// nearest double, and stream output beside printing that double.
extern "C" unsigned long long qvBenchLibstdcxxMakeDecimal64(const long long* significands,
                                                            const int* exponents, int count);

namespace qvlink::foundation::decimalLayerBench {
namespace {

constexpr int k_VALUES = 1024;

// Stands for significand times ten to the exponent, before any decimal is built from it.
struct Product {
    long long significand;
    int exponent;
};

// Range 0: the direct path (up to 16 digits, price-like exponents); range 1:
// 17 to 19 digits, which take the rounding path.
const std::vector<Product>& products(int wide)
{
    // One slot for each range, filled on first use. The array has a fixed size and a filled slot
    // is not changed again, so the returned references stay valid.
    static std::vector<Product> cache[2];
    std::vector<Product>& out = cache[wide];
    if (out.empty()) {
        std::mt19937_64 rng(161 + wide);
        for (int i = 0; i < k_VALUES; ++i) {
            // The wide limit is the largest long long. The remainder is below it, so both the cast
            // and the negation stay in range.
            const std::uint64_t limit = wide ? 9223372036854775807ull : 9999999999999999ull;
            // The narrow range is shifted right by 0 to 39 bits, which spreads the magnitudes from
            // 16 digits down to about five or fewer. The wide range is not shifted, so it keeps
            // its long significands.
            const long long magnitude = static_cast<long long>((rng() % limit) >> (wide ? 0 : rng() % 40));
            out.push_back({rng() % 2 ? -magnitude : magnitude, -12 + static_cast<int>(rng() % 16)});
        }
    }
    return out;
}

void BM_MakeDecimal64(benchmark::State& state)
{
    const auto& in = products(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const Product& p : in) {
            // Adding up the raw words keeps the conversions from being removed.
            sum += makeDecimal64(p.significand, p.exponent).d_value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}

void BM_LibstdcxxMakeDecimal64(benchmark::State& state)
{
    const auto& in = products(static_cast<int>(state.range(0)));
    // The maker called below takes two parallel arrays, so the products are split before timing
    // starts.
    std::vector<long long> significands;
    std::vector<int> exponents;
    for (const Product& p : in) {
        significands.push_back(p.significand);
        exponents.push_back(p.exponent);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchLibstdcxxMakeDecimal64(significands.data(), exponents.data(), k_VALUES));
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}

// Price-like values and the doubles nearest to them.
struct Values {
    // The two vectors run in parallel: the same index gives a decimal and its nearest double.
    std::vector<Decimal_Type64> decimals;
    std::vector<double> doubles;
};

const Values& values()
{
    static Values v;
    if (v.decimals.empty()) {
        const auto& in = products(0);
        const DecimalFormatConfig natural = {0, e_NATURAL, 0, "inf", "nan", "snan", '.', 'e'};
        for (const Product& p : in) {
            const Decimal_Type64 d = makeDecimal64(p.significand, p.exponent);
            char text[64];
            // One byte is held back for the terminator written below, which strtod needs to find
            // the end of the text.
            const int n = formatDecimal64(text, sizeof text - 1, d, natural);
            text[n] = '\0';
            v.decimals.push_back(d);
            // Going through the text lets strtod do the rounding to the nearest double, instead of
            // a power-of-ten multiplication that would add its own error.
            v.doubles.push_back(std::strtod(text, nullptr));
        }
    }
    return v;
}

constexpr int k_STYLES[3] = {e_NATURAL, e_FIXED, e_SCIENTIFIC};

// Range: 0 natural, 1 fixed, 2 scientific; precision 6 where it counts.
void BM_FormatDecimal64(benchmark::State& state)
{
    const DecimalFormatConfig config = {6, k_STYLES[state.range(0)], 0, "inf", "nan", "snan", '.', 'e'};
    const auto& in = values().decimals;
    // Ample for these values: 16 digits with exponent 3 in fixed style take a sign, 19 digits, a
    // point and six decimals, 27 characters in total.
    char text[800];
    for (auto _ : state) {
        int total = 0;
        for (const Decimal_Type64& d : in) {
            total += formatDecimal64(text, sizeof text, d, config);
        }
        benchmark::DoNotOptimize(total);
        // Makes the compiler treat the text as observed, so the character writes can't be dropped
        // although just the length is summed.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}

// The same styles for the nearest double: shortest general form, fixed and
// scientific with precision 6.
void BM_DoubleToChars(benchmark::State& state)
{
    const auto& in = values().doubles;
    char text[800];
    for (auto _ : state) {
        long total = 0;
        for (const double d : in) {
            std::to_chars_result r;
            switch (state.range(0)) {
            case 0:
                // Without a precision to_chars yields the shortest text that reads back as the
                // same double.
                r = std::to_chars(text, text + sizeof text, d, std::chars_format::general);
                break;
            case 1:
                r = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, 6);
                break;
            default:
                r = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific, 6);
                break;
            }
            // r.ptr points one past the last character, so the difference is the length. No
            // terminator is written.
            total += r.ptr - text;
        }
        benchmark::DoNotOptimize(total);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}

// A stream buffer that discards its text whenever its area fills.
class DiscardingBuffer : public std::streambuf {
  public:
    DiscardingBuffer() { setp(d_area, d_area + sizeof d_area); }

  protected:
    int_type overflow(int_type c) override
    {
        // Resetting the put area to its start lets new text overwrite the old. The character that
        // did not fit is then stored as the first one, and since the area is empty again, sputc
        // does not come back here.
        setp(d_area, d_area + sizeof d_area);
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            sputc(traits_type::to_char_type(c));
        }
        // Returns a value other than eof even if c was eof, because eof would tell the stream that
        // the write failed.
        return traits_type::not_eof(c);
    }

  private:
    char d_area[4096];
};

void BM_DecimalStreamOutput(benchmark::State& state)
{
    const auto& in = values().decimals;
    // Declared before the stream, which keeps a pointer to it, and so destroyed after it.
    DiscardingBuffer buffer;
    std::ostream stream(&buffer);
    for (auto _ : state) {
        for (const Decimal_Type64& d : in) {
            stream << d;
        }
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}

void BM_DoubleStreamOutput(benchmark::State& state)
{
    const auto& in = values().doubles;
    DiscardingBuffer buffer;
    std::ostream stream(&buffer);
    // 17 significant digits are enough to tell any two doubles apart; the default of 6 would
    // shorten the output and the work. For example, 0.1 prints as 0.10000000000000001.
    stream.precision(17);
    for (auto _ : state) {
        for (const double d : in) {
            stream << d;
        }
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}

}  // namespace

// Argument 0 uses significands of up to 16 digits, argument 1 the wide ones that have to be
// rounded.
BENCHMARK(BM_MakeDecimal64)->Arg(0)->Arg(1);
BENCHMARK(BM_LibstdcxxMakeDecimal64)->Arg(0)->Arg(1);
// The argument is an index into k_STYLES here; the double version maps the same numbers in its
// switch, so equal arguments compare equal styles.
BENCHMARK(BM_FormatDecimal64)->DenseRange(0, 2);
BENCHMARK(BM_DoubleToChars)->DenseRange(0, 2);
BENCHMARK(BM_DecimalStreamOutput);
BENCHMARK(BM_DoubleStreamOutput);

}  // namespace qvlink::foundation::decimalLayerBench
