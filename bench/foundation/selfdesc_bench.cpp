// Self-describing tables: filling and copying 10,000 rows of (INT64,
// DOUBLE, 12-byte STRING, INT) in the DIRECT, POOLED and ARENA modes beside
// a std::vector of a plain struct with the same members; DECIMAL64
// equality through its descriptor beside GCC's == on _Decimal64. Element
// conversion to and from text beside the C library (snprintf "%.6g",
// strtol, strtoll, strtod), DECIMAL64 to STRING beside DOUBLE through
// snprintf (GCC's decimal types have no text output), and the print of a
// 1,000-row table beside writing the same numbers with operator<<.
// Aggregates: an INT and a STRING read by field name through the checked
// layer beside the same values read through the row's element references;
// INT_ARRAY insertion and removal through an aggregate beside
// std::vector<int>.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/decimal/decimalvalue.h"
#include "foundation/selfdesc/aggregate.h"
#include "foundation/selfdesc/elemconversion.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/list.h"

namespace qvlink::selfdescBench {

// Takes the words as decimalPairs() lays them out, the two sides of a pair next to each other;
// `count` is the number of pairs, half the number of words.
extern "C" int qvBenchGccEqual64(const void* pairs, int count);

namespace {

using qvlink::foundation::selfdesc::ElemType;
using qvlink::foundation::selfdesc::Table;
using qvlink::foundation::selfdesc::ValueString;

constexpr int k_ROWS = 10000;
// fill() casts the storage of each column to the C++ type that matches this order, so a change
// here needs the same change there.
const int k_TYPES[] = {ElemType::INT64, ElemType::DOUBLE, ElemType::STRING, ElemType::INT};

// The members follow the column order of k_TYPES, and fillPlain() initializes them by position.
struct PlainRow {
    std::int64_t id;
    double price;
    std::string name;
    std::int32_t size;
};

// Expects an empty table built with k_TYPES, because it inserts its rows at index 0 and then
// addresses rows 0 to k_ROWS - 1. Values go straight into the element storage through untyped
// pointers, without the conversions and checks of a typed setter.
void fill(Table& table)
{
    table.insertNullRows(0, k_ROWS);
    for (int r = 0; r < k_ROWS; ++r) {
        qvlink::foundation::selfdesc::RowData& row = table.row(r);
        *static_cast<std::int64_t*>(row.elementRef(0).data()) = r;
        *static_cast<double*>(row.elementRef(1).data()) = r * 0.5;
        *static_cast<ValueString*>(row.elementRef(2).data()) = "twelve bytes";
        *static_cast<std::int32_t*>(row.elementRef(3).data()) = r;
        // Writing through data() cannot tell the row that a value is present, and the rows were
        // inserted as null, so each element is marked separately.
        for (int c = 0; c < 4; ++c) {
            row.elementRef(c).makeNonNull();
        }
        // A row has a null state of its own in the table, apart from those of its elements.
        table.elementRef(r).makeNonNull();
    }
}

void BM_TableFill(benchmark::State& state)
{
    const int mode = int(state.range(0));
    for (auto _ : state) {
        // The table is created and destroyed inside the loop, so the figure includes obtaining and
        // releasing the memory, which is where the modes are meant to differ.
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
    // Source and copy use the same mode, so no run mixes two of them. The source is filled once,
    // outside the timing.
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
    // Creates the rows first and assigns them afterwards, the same two steps that fill() takes
    // with insertNullRows() and the element writes.
    rows.resize(k_ROWS);
    for (int r = 0; r < k_ROWS; ++r) {
        // The name has 12 characters, which fits the in-place buffer of std::string in the common
        // standard libraries (15 characters in libstdc++), so there the names need no heap memory.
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
    // The fixed seed gives both equality benchmarks the same pairs.
    std::mt19937_64 random(5);
    std::vector<std::uint64_t> words;
    for (int i = 0; i < 1024; ++i) {
        // The significand lies in -500000 to 499999 and the exponent in -10 to 9.
        const std::int64_t significand = std::int64_t(random() % 1000000) - 500000;
        const int exponent = int(random() % 20) - 10;
        words.push_back(qvlink::foundation::makeDecimal64(significand, exponent).d_value);
        const bool same = i % 2 == 0;
        // Even entries pair a value with the same value in another encoding: 123 with exponent 2
        // against 1230 with exponent 1. Comparing the words bit by bit would call these different,
        // so the comparison has to work out the value. Odd entries differ by one in the
        // significand, 123 against 124 at the same exponent. A significand of 0 in an even entry
        // gives two zeros with different exponents.
        words.push_back(same ? qvlink::foundation::makeDecimal64(significand * 10, exponent - 1).d_value
                             : qvlink::foundation::makeDecimal64(significand + 1, exponent).d_value);
    }
    return words;
}

void BM_Decimal64AreEqual(benchmark::State& state)
{
    const std::vector<std::uint64_t> words = decimalPairs();
    // Looked up once before the loop, so the figure is that of areEqual() alone. It takes untyped
    // addresses and reads each stored word as a DECIMAL64.
    const qvlink::foundation::selfdesc::TypeDescriptor* d = qvlink::foundation::selfdesc::descriptorFor(ElemType::DECIMAL64);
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
        // The loop over the pairs runs inside the called function, so this side pays for one call
        // per iteration, while the descriptor benchmark makes one call per pair.
        benchmark::DoNotOptimize(qvBenchGccEqual64(words.data(), count));
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_GccDecimal64Equal);

// ---- Text ----

constexpr int k_VALUES = 1024;

std::vector<double> doubles()
{
    std::mt19937_64 random(54);
    std::vector<double> values;
    for (int i = 0; i < k_VALUES; ++i) {
        // Dividing integers of up to a billion by 997 gives magnitudes up to about 1,003,009,
        // mostly with long fractions, so output at six significant digits has to round: 1000000 /
        // 997 becomes 1003.01.
        values.push_back(double(std::int64_t(random() % 2000000000) - 1000000000) / 997.0);
    }
    return values;
}

void BM_DoubleToString(benchmark::State& state)
{
    const std::vector<double> values = doubles();
    // Kept across the loop so that its capacity is reused and the conversion is timed rather than
    // the allocation. The snprintf counterpart does the same.
    std::string text;
    for (auto _ : state) {
        std::size_t total = 0;
        for (const double& value : values) {
            qvlink::foundation::selfdesc::convertToString(&text, &value, ElemType::DOUBLE);
            total += text.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_DoubleToString);

void BM_SelfDescSnprintfDouble(benchmark::State& state)
{
    const std::vector<double> values = doubles();
    std::string text;
    for (auto _ : state) {
        std::size_t total = 0;
        for (const double value : values) {
            char buffer[32];
            const int n = std::snprintf(buffer, sizeof buffer, "%.6g", value);
            // The result is copied into a std::string so that both benchmarks end with the text in
            // the same kind of object. 32 bytes are enough, since "%.6g" writes at most 13
            // characters, as in -1.23457e-308.
            text.assign(buffer, std::size_t(n));
            total += text.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_SelfDescSnprintfDouble);

// Texts of integers up to 18 digits and of doubles, as STRING values and as
// plain C strings.
struct NumberTexts {
    // `real` chooses between texts of doubles and texts of integers. The seed is fixed, so
    // benchmarks that pass the same flag convert the same texts, one side from `values` and the
    // other from `plain`.
    explicit NumberTexts(bool real)
    {
        std::mt19937_64 random(54);
        for (int i = 0; i < k_VALUES; ++i) {
            // The random right shift spreads the lengths: a shift of 0 leaves up to 18 digits, a
            // shift of 59 leaves 0 or 1. Without it nearly every number would have 17 or 18
            // digits.
            const std::int64_t n = std::int64_t(random() % 1000000000000000000ull) >> (random() % 60);
            char buffer[48];
            if (real) {
                // Gives both fixed and exponent notation: n = 1536 prints as 1.5, while n =
                // 1099511627776 gives 1073741824, which needs ten digits and prints as
                // 1.07374182e+09. These texts are never negative.
                std::snprintf(buffer, sizeof buffer, "%.9g", double(n) / 1024.0);
            } else {
                // Odd entries are positive and even ones negative, so the sign is parsed as well.
                std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(i % 2 ? n : -n));
            }
            plain.push_back(buffer);
            values.emplace_back(buffer);
        }
    }
    std::vector<std::string> plain;
    std::vector<ValueString> values;
};

void BM_StringToInt(benchmark::State& state)
{
    const NumberTexts texts(false);
    for (auto _ : state) {
        std::int64_t total = 0;
        for (const ValueString& value : texts.values) {
            std::int32_t n;
            qvlink::foundation::selfdesc::convertToInt(&n, &value, ElemType::STRING);
            total += n;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_StringToInt);

void BM_Strtol(benchmark::State& state)
{
    const NumberTexts texts(false);
    for (auto _ : state) {
        std::int64_t total = 0;
        for (const std::string& text : texts.plain) {
            char* end;
            // Where long has 64 bits no text here overflows it, since the magnitudes stay below
            // 10^18. `end` receives the place where the parse stopped; the sum keeps the calls
            // from being optimized away.
            total += std::strtol(text.c_str(), &end, 10);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_Strtol);

void BM_StringToInt64(benchmark::State& state)
{
    const NumberTexts texts(false);
    for (auto _ : state) {
        std::int64_t total = 0;
        for (const ValueString& value : texts.values) {
            std::int64_t n;
            qvlink::foundation::selfdesc::convertToInt64(&n, &value, ElemType::STRING);
            total += n;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_StringToInt64);

void BM_Strtoll(benchmark::State& state)
{
    const NumberTexts texts(false);
    for (auto _ : state) {
        std::int64_t total = 0;
        for (const std::string& text : texts.plain) {
            char* end;
            total += std::strtoll(text.c_str(), &end, 10);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_Strtoll);

void BM_StringToDouble(benchmark::State& state)
{
    // True selects the texts of doubles; BM_SelfDescStrtod uses the same set.
    const NumberTexts texts(true);
    for (auto _ : state) {
        double total = 0;
        for (const ValueString& value : texts.values) {
            double d;
            qvlink::foundation::selfdesc::convertToDouble(&d, &value, ElemType::STRING);
            total += d;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_StringToDouble);

void BM_SelfDescStrtod(benchmark::State& state)
{
    const NumberTexts texts(true);
    for (auto _ : state) {
        double total = 0;
        for (const std::string& text : texts.plain) {
            char* end;
            total += std::strtod(text.c_str(), &end);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_SelfDescStrtod);

void BM_Decimal64ToString(benchmark::State& state)
{
    std::mt19937_64 random(54);
    std::vector<qvlink::foundation::Decimal_Type64> values;
    for (int i = 0; i < k_VALUES; ++i) {
        // Significands of up to nine digits, or -1000000000, with exponents from -9 to 2. Thus
        // 123456789 may stand for 0.123456789 or for 12345678900, and the output meets fractions
        // as well as trailing zeros.
        values.push_back(qvlink::foundation::makeDecimal64(std::int64_t(random() % 2000000000) - 1000000000,
                                                   int(random() % 12) - 9));
    }
    std::string text;
    for (auto _ : state) {
        std::size_t total = 0;
        for (const qvlink::foundation::Decimal_Type64& value : values) {
            qvlink::foundation::selfdesc::convertToString(&text, &value, ElemType::DECIMAL64);
            total += text.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * k_VALUES);
}
BENCHMARK(BM_Decimal64ToString);

// A table of 1,000 rows of (INT64, DOUBLE, INT), printed on one line.
void BM_TablePrint(benchmark::State& state)
{
    const int types[] = {ElemType::INT64, ElemType::DOUBLE, ElemType::INT};
    // Built and filled before the loop, since only the printing is measured. As in fill(), the
    // casts below must match the order of `types`, and both the elements and the rows have to be
    // marked non-null.
    Table table(types, 3);
    table.insertNullRows(0, 1000);
    for (int r = 0; r < 1000; ++r) {
        qvlink::foundation::selfdesc::RowData& row = table.row(r);
        *static_cast<std::int64_t*>(row.elementRef(0).data()) = r * 1000003LL;
        *static_cast<double*>(row.elementRef(1).data()) = r * 0.25;
        *static_cast<std::int32_t*>(row.elementRef(2).data()) = r;
        for (int c = 0; c < 3; ++c) {
            row.elementRef(c).makeNonNull();
        }
        table.elementRef(r).makeNonNull();
    }
    for (auto _ : state) {
        std::ostringstream stream;
        table.print(stream, 0, -1);
        // str() copies the text out of the stream. That copy is timed here and in
        // BM_OstreamNumbers alike.
        benchmark::DoNotOptimize(stream.str().size());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TablePrint);

void BM_OstreamNumbers(benchmark::State& state)
{
    for (auto _ : state) {
        std::ostringstream stream;
        for (int r = 0; r < 1000; ++r) {
            // The same expressions as the three table columns, with a plain space after each
            // number, so the difference between the two figures is the cost of the table's own
            // traversal and formatting.
            stream << r * 1000003LL << ' ' << r * 0.25 << ' ' << r << ' ';
        }
        benchmark::DoNotOptimize(stream.str().size());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_OstreamNumbers);

// ---- Aggregates ----

// A record of eight fields; the benchmarks read "size" (INT, the sixth) and
// "name" (STRING, the seventh) and fill "levels" (INT_ARRAY, default 0).
std::shared_ptr<qvlink::foundation::selfdesc::Schema> quoteSchema()
{
    using qvlink::foundation::selfdesc::FieldSpec;
    auto schema = std::make_shared<qvlink::foundation::selfdesc::Schema>();
    qvlink::foundation::selfdesc::RecordDef* quote = schema->createRecord("Quote");
    // Parallel to `types`: entry i of both describes field i. BM_RowElementRead reaches "size" and
    // "name" by their positions 5 and 6, so inserting or moving a field ahead of them breaks its
    // casts.
    const char* const names[] = {"id", "bid", "ask", "time", "venue", "size", "name", "levels"};
    const int types[] = {ElemType::INT64, ElemType::DOUBLE, ElemType::DOUBLE, ElemType::INT64,
                         ElemType::STRING, ElemType::INT, ElemType::STRING, ElemType::INT_ARRAY};
    for (int i = 0; i < 8; ++i) {
        FieldSpec spec(types[i]);
        if (types[i] == ElemType::INT_ARRAY) {
            const std::int32_t zero = 0;
            // The default of the array field is given as a single INT, the type of its items,
            // hence the INT descriptor and not that of INT_ARRAY.
            spec.defaultValueRef().replaceValue(qvlink::foundation::selfdesc::ConstElementRef(
                &zero, qvlink::foundation::selfdesc::descriptorFor(ElemType::INT)));
        }
        quote->appendField(spec, nullptr, names[i]);
    }
    return schema;
}

struct QuoteAggregate {
    QuoteAggregate() : schema(quoteSchema()), quote(schema, "Quote")
    {
        // The value is written through the element's untyped storage and then marked non-null, as
        // in fill(). The int32_t and ValueString casts must agree with the types that
        // quoteSchema() gives these two fields.
        const qvlink::foundation::selfdesc::ElementRef size = quote.field("size").aggregateRaw().elemRef();
        *static_cast<std::int32_t*>(size.data()) = 1500;
        size.makeNonNull();
        const qvlink::foundation::selfdesc::ElementRef name = quote.field("name").aggregateRaw().elemRef();
        *static_cast<ValueString*>(name.data()) = "twelve bytes";
        name.makeNonNull();
    }
    // Must stay declared before `quote`: members are initialized in declaration order, and the
    // constructor of `quote` is given this pointer.
    std::shared_ptr<qvlink::foundation::selfdesc::Schema> schema;
    qvlink::foundation::selfdesc::Aggregate quote;
};

void BM_AggregateFieldRead(benchmark::State& state)
{
    const QuoteAggregate fixture;
    for (auto _ : state) {
        // The field is looked up by name in every iteration, and that lookup is part of what is
        // measured.
        const int size = fixture.quote.field("size").asInt();
        const std::string name = fixture.quote.field("name").asString();
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(name.data());
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AggregateFieldRead);

void BM_RowElementRead(benchmark::State& state)
{
    const QuoteAggregate fixture;
    // The value of a record aggregate is a List with one element per field. It is fetched once,
    // outside the loop, so the loop has neither name lookup nor type checks.
    qvlink::foundation::selfdesc::List& list =
        *static_cast<qvlink::foundation::selfdesc::List*>(fixture.quote.aggregateRaw().data());
    for (auto _ : state) {
        const int size = *static_cast<const std::int32_t*>(list.elementRef(5).data());
        // Position 5 is "size" and position 6 is "name" in quoteSchema(). The view is copied into
        // a std::string because asString() in the other benchmark also yields a string.
        const std::string name(static_cast<const ValueString*>(list.elementRef(6).data())->view());
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(name.data());
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RowElementRead);

constexpr int k_ITEMS = 1000;

// k_ITEMS insertions of one item, each in the middle (Arg 0) or at the end
// (Arg 1), then k_ITEMS removals of the first item.
void BM_AggregateIntArrayInsertRemove(benchmark::State& state)
{
    const bool atEnd = state.range(0) != 0;
    const QuoteAggregate fixture;
    const qvlink::foundation::selfdesc::Aggregate levels = fixture.quote.field("levels");
    const qvlink::foundation::selfdesc::AggregateRaw& raw = levels.aggregateRaw();
    qvlink::foundation::selfdesc::ErrorAttributes error;
    for (auto _ : state) {
        for (int i = 0; i < k_ITEMS; ++i) {
            // Before insertion i the array holds i items, so i / 2 is its middle: with 6 items the
            // new one goes to position 3.
            raw.insertItems(&error, atEnd ? -1 : i / 2, 1);
        }
        for (int i = 0; i < k_ITEMS; ++i) {
            // Taking the first item is the costly end for contiguous storage. As many items leave
            // as were inserted, so the next iteration starts from an empty array again.
            raw.removeItems(&error, 0, 1);
        }
        benchmark::DoNotOptimize(raw.length());
    }
    state.SetItemsProcessed(state.iterations() * 2 * k_ITEMS);
}
BENCHMARK(BM_AggregateIntArrayInsertRemove)->Arg(0)->Arg(1)->ArgName("atEnd");

void BM_VectorIntInsertRemove(benchmark::State& state)
{
    const bool atEnd = state.range(0) != 0;
    // Lives across iterations, as the "levels" field does, so from the second iteration on its
    // capacity is already there.
    std::vector<int> levels;
    for (auto _ : state) {
        for (int i = 0; i < k_ITEMS; ++i) {
            // The iterator is computed afresh for each insertion because the previous one may have
            // reallocated the vector. Inserting in the middle moves 250,000 items in total over
            // the 1,000 insertions; inserting at the end moves none apart from reallocation.
            levels.insert(atEnd ? levels.end() : levels.begin() + i / 2, 0);
        }
        for (int i = 0; i < k_ITEMS; ++i) {
            // Each removal shifts what remains: 999 + 998 + ... + 0 = 499,500 moves per iteration,
            // in both variants.
            levels.erase(levels.begin());
        }
        benchmark::DoNotOptimize(levels.size());
    }
    state.SetItemsProcessed(state.iterations() * 2 * k_ITEMS);
}
BENCHMARK(BM_VectorIntInsertRemove)->Arg(0)->Arg(1)->ArgName("atEnd");

}  // namespace
}  // namespace qvlink::selfdescBench
