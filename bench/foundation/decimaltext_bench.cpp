/*
 * Times conversion between text and decimal encodings in both directions, with strtod and snprintf
 * on doubles as the yardstick. A cached generator supplies the same texts to the parsers and,
 * parsed beforehand, to the writers. Thus the writers time formatting alone. Each pass handles the
 * whole set, and its results or buffer go to DoNotOptimize so the calls stay.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/decimal/decimaltextoutput.h"
#include "foundation/decimal/decimaltextparsing.h"

// The decimal text parsers and writers beside glibc's strtod and
// snprintf("%.17g") on doubles of the same texts (GCC's decimal types have
// no run-time text conversion to compare with).

namespace qvlink::foundation::decimalTextBench {
namespace {

constexpr int k_COUNT = 1024;

// Texts of `digits` significant digits with the point somewhere inside and
// a small exponent part on half of them, e.g. "-1234.567890123456E-12".
const std::vector<std::string>& texts(int digits)
{
    // There is one slot for counts up to 16 and one for larger counts, filled on first use. Two
    // different counts on the same side of 16 would share the first one's texts; the 16 and 34
    // used here do not collide.
    static std::vector<std::string> cache[2];
    std::vector<std::string>& out = cache[digits > 16 ? 1 : 0];
    if (out.empty()) {
        std::mt19937_64 rng(static_cast<std::uint64_t>(digits));
        for (int i = 0; i < k_COUNT; ++i) {
            std::string t = (rng() & 1) ? "-" : "";
            // The point follows digit number `point`: with 16 digits and point 4 the text reads
            // like 1234.567890123456. When point equals digits, no point is written and the text
            // is an integer.
            const int point = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(digits));
            for (int d = 0; d < digits; ++d) {
                // The first digit is 1 to 9, since a leading zero would reduce the number of
                // significant digits.
                t += static_cast<char>('0' + (d == 0 ? 1 + rng() % 9 : rng() % 10));
                if (d + 1 == point && point < digits) {
                    t += '.';
                }
            }
            if (rng() & 1) {
                // The remainder becomes an int before 20 is subtracted, because unsigned
                // arithmetic would wrap. Exponents run from -20 to 20, positive ones without a
                // sign.
                t += "E" + std::to_string(static_cast<int>(rng() % 41) - 20);
            }
            out.push_back(t);
        }
    }
    return out;
}

// Texts of 16 digits fit the 64-bit format's precision, while those of 34 digits need rounding.
void BM_Bid64FromString(benchmark::State& state)
{
    const auto& in = texts(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (const std::string& t : in) {
            sum += bid64FromString(t.c_str(), &flags);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_Bid128FromString(benchmark::State& state)
{
    const auto& in = texts(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int flags = 0;
        std::uint64_t sum = 0;
        for (const std::string& t : in) {
            const Bid128 x = bid128FromString(t.c_str(), &flags);
            // Mixing both words makes the whole result count.
            sum += x.low ^ x.high;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_Strtod(benchmark::State& state)
{
    // The texts are built or fetched before the timed loop starts.
    const auto& in = texts(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        double sum = 0;
        for (const std::string& t : in) {
            sum += std::strtod(t.c_str(), nullptr);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_Bid64ToString(benchmark::State& state)
{
    std::vector<Bid64> values;
    int flags = 0;
    // The digit count is fixed at 16, the format's full precision, so this benchmark takes no
    // argument.
    for (const std::string& t : texts(16)) {
        values.push_back(bid64FromString(t.c_str(), &flags));
    }
    char buffer[DEC_BID64_STRING_SIZE];
    for (auto _ : state) {
        for (Bid64 x : values) {
            bid64ToString(buffer, x, &flags);
            // The buffer is overwritten by each conversion, so it is marked as used every time,
            // not once per pass.
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_Bid128ToString(benchmark::State& state)
{
    std::vector<Bid128> values;
    int flags = 0;
    // Both 16 and 34 digits fit the 128-bit format, so the argument varies the output length.
    for (const std::string& t : texts(static_cast<int>(state.range(0)))) {
        values.push_back(bid128FromString(t.c_str(), &flags));
    }
    char buffer[DEC_BID128_STRING_SIZE];
    for (auto _ : state) {
        for (const Bid128& x : values) {
            bid128ToString(buffer, x, &flags);
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

void BM_SnprintfDouble(benchmark::State& state)
{
    std::vector<double> values;
    for (const std::string& t : texts(static_cast<int>(state.range(0)))) {
        values.push_back(std::strtod(t.c_str(), nullptr));
    }
    // The longest finite output of %.17g has 24 characters, a sign, 17 digits, a point and an
    // exponent such as e-308, so 32 bytes leave room for the terminator.
    char buffer[32];
    for (auto _ : state) {
        for (double x : values) {
            std::snprintf(buffer, sizeof buffer, "%.17g", x);
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * k_COUNT);
}

}  // namespace

// The arguments are digit counts passed to texts().
BENCHMARK(BM_Bid64FromString)->Arg(16)->Arg(34);
BENCHMARK(BM_Bid128FromString)->Arg(16)->Arg(34);
BENCHMARK(BM_Strtod)->Arg(16)->Arg(34);
BENCHMARK(BM_Bid64ToString);
BENCHMARK(BM_Bid128ToString)->Arg(16)->Arg(34);
BENCHMARK(BM_SnprintfDouble)->Arg(16)->Arg(34);

}  // namespace qvlink::foundation::decimalTextBench
