// Self-describing tables: filling and copying 10,000 rows of (INT64,
// DOUBLE, 12-byte STRING, INT) in the DIRECT, POOLED and ARENA modes beside
// a std::vector of a plain struct with the same members; DECIMAL64
// equality through its descriptor beside GCC's == on _Decimal64.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/decimal/decimalvalue.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/list.h"

extern "C" int qvBenchGccEqual64(const void* pairs, int count);

namespace {

using foundation::selfdesc::ElemType;
using foundation::selfdesc::Table;
using foundation::selfdesc::ValueString;

constexpr int k_ROWS = 10000;
const int k_TYPES[] = {ElemType::INT64, ElemType::DOUBLE, ElemType::STRING, ElemType::INT};

struct PlainRow {
    std::int64_t id;
    double price;
    std::string name;
    std::int32_t size;
};

void fill(Table& table)
{
    table.insertNullRows(0, k_ROWS);
    for (int r = 0; r < k_ROWS; ++r) {
        foundation::selfdesc::RowData& row = table.row(r);
        *static_cast<std::int64_t*>(row.elementRef(0).data()) = r;
        *static_cast<double*>(row.elementRef(1).data()) = r * 0.5;
        *static_cast<ValueString*>(row.elementRef(2).data()) = "twelve bytes";
        *static_cast<std::int32_t*>(row.elementRef(3).data()) = r;
        for (int c = 0; c < 4; ++c) {
            row.elementRef(c).makeNonNull();
        }
        table.elementRef(r).makeNonNull();
    }
}

void BM_TableFill(benchmark::State& state)
{
    const int mode = int(state.range(0));
    for (auto _ : state) {
        Table table(k_TYPES, 4, mode);
        fill(table);
        benchmark::DoNotOptimize(table.numRows());
    }
    state.SetItemsProcessed(state.iterations() * k_ROWS);
}
BENCHMARK(BM_TableFill)->Arg(0)->Arg(1)->Arg(3)->ArgName("mode");

void BM_TableCopy(benchmark::State& state)
{
    const int mode = int(state.range(0));
    Table source(k_TYPES, 4, mode);
    fill(source);
    for (auto _ : state) {
        Table copy(source, mode);
        benchmark::DoNotOptimize(copy.numRows());
    }
    state.SetItemsProcessed(state.iterations() * k_ROWS);
}
BENCHMARK(BM_TableCopy)->Arg(0)->Arg(1)->Arg(3)->ArgName("mode");

void fillPlain(std::vector<PlainRow>& rows)
{
    rows.resize(k_ROWS);
    for (int r = 0; r < k_ROWS; ++r) {
        rows[std::size_t(r)] = PlainRow{r, r * 0.5, "twelve bytes", r};
    }
}

void BM_PlainVectorFill(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<PlainRow> rows;
        fillPlain(rows);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * k_ROWS);
}
BENCHMARK(BM_PlainVectorFill);

void BM_PlainVectorCopy(benchmark::State& state)
{
    std::vector<PlainRow> source;
    fillPlain(source);
    for (auto _ : state) {
        std::vector<PlainRow> copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * k_ROWS);
}
BENCHMARK(BM_PlainVectorCopy);

// Pairs of decimals: equal cohort members, zeros, distinct values.
std::vector<std::uint64_t> decimalPairs()
{
    std::mt19937_64 random(5);
    std::vector<std::uint64_t> words;
    for (int i = 0; i < 1024; ++i) {
        const std::int64_t significand = std::int64_t(random() % 1000000) - 500000;
        const int exponent = int(random() % 20) - 10;
        words.push_back(foundation::makeDecimal64(significand, exponent).d_value);
        const bool same = i % 2 == 0;
        words.push_back(same ? foundation::makeDecimal64(significand * 10, exponent - 1).d_value
                             : foundation::makeDecimal64(significand + 1, exponent).d_value);
    }
    return words;
}

void BM_Decimal64AreEqual(benchmark::State& state)
{
    const std::vector<std::uint64_t> words = decimalPairs();
    const foundation::selfdesc::TypeDescriptor* d = foundation::selfdesc::descriptorFor(ElemType::DECIMAL64);
    const int count = int(words.size() / 2);
    for (auto _ : state) {
        int n = 0;
        for (int i = 0; i < count; ++i) {
            n += d->areEqual(&words[std::size_t(2 * i)], &words[std::size_t(2 * i + 1)]);
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Decimal64AreEqual);

void BM_GccDecimal64Equal(benchmark::State& state)
{
    const std::vector<std::uint64_t> words = decimalPairs();
    const int count = int(words.size() / 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvBenchGccEqual64(words.data(), count));
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_GccDecimal64Equal);

}  // namespace
