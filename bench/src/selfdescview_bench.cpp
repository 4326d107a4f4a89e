// One self-describing tick event of 20 fields read in place, beside its
// references in the same run:
//   - the navigator built over the event, every field read as its schema
//     type and as text;
//   - a memcpy of the event's bytes;
//   - a std::unordered_map<int, const char*> of the same records (field id
//     to record), filled and every id looked up;
//   - the event decoded into a field element tree, every field read as its
//     type and as text.

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/system/byteorder.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/fieldrecord.h"
#include "src/elements/fieldimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/ticks/subscriptioneventparser.h"
#include "src/ticks/unorderedindexedselfdescnavigatorelementimpl.h"

namespace src_selfdescview_bench {
namespace {

using namespace qvlink;

constexpr int k_FIELDS = 20;

// Field f (1 to 20) by f mod 4: 0 LONG as INT32, 1 IEEE_DOUBLE as
// FLOAT64, 2 STRING as STRING, 3 DATE as DATE.
std::string eventBytes()
{
    api::SubscriptionDataMsgBuilder builder(0, 5, 0, 1, 0);
    for (int f = 1; f <= k_FIELDS; ++f) {
        unsigned char data[16] = {};
        switch (f % 4) {
          case 0: {
            foundation::storeBigEndian<std::uint32_t>(data, std::uint32_t(f * 1000));
            builder.appendItem(f, api::TickFieldType::LONG, data, 4, false);
            break;
          }
          case 1: {
            foundation::storeBigEndian<std::uint64_t>(data,
                                                      std::bit_cast<std::uint64_t>(f + 0.25));
            builder.appendItem(f, api::TickFieldType::IEEE_DOUBLE, data, 8, false);
            break;
          }
          case 2:
            builder.appendItem(f, api::TickFieldType::STRING, "quote text", 11, false);
            break;
          default: {
            foundation::storeBigEndian<std::uint32_t>(data, 20240229);
            builder.appendItem(f, api::TickFieldType::DATE, data, 4, false);
            break;
          }
        }
    }
    return std::string(reinterpret_cast<const char*>(builder.bytes()), builder.eventLength());
}

const std::string& event()
{
    static const std::string bytes = eventBytes();
    return bytes;
}

// Quote: SEQUENCE { F1 .. F20 of the types above (ids 1 to 20) }
struct Schema {
    std::vector<std::shared_ptr<SchemaTypeDefImpl>> d_types;
    std::shared_ptr<SchemaTypeDefImpl> d_quote =
        std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Quote"), "", 0);
    std::shared_ptr<SchemaFieldDefImpl> d_definition;

    Schema()
    {
        for (int type : {DataType::INT32, DataType::FLOAT64, DataType::STRING, DataType::DATE}) {
            d_types.push_back(std::make_shared<SchemaTypeDefImpl>(
                type, Name(dataTypeName(type)), "", 0));
        }
        for (int f = 1; f <= k_FIELDS; ++f) {
            std::string error;
            d_quote->addElementDefinition(
                std::make_shared<SchemaFieldDefImpl>(Name("F" + std::to_string(f)), f, f - 1,
                                                     d_types[std::size_t(f % 4)].get(), "", 0, 1,
                                                     0, false, nullptr, nullptr),
                &error);
        }
        d_definition = std::make_shared<SchemaFieldDefImpl>(Name("Quote"), 0, 0, d_quote.get(),
                                                            "", 1, 1, 0, false, nullptr, nullptr);
    }
};

// Every element read as its type and as text; the number of reads that
// succeeded.
int readAll(const IElement& root)
{
    int ok = 0;
    for (std::uint32_t i = 0; i < root.numElements(); ++i) {
        const IElement* element = nullptr;
        if (root.getElementAt(&element, i) != 0) {
            continue;
        }
        int rc = -1;
        switch (element->datatype()) {
          case DataType::INT32: {
            std::int32_t v = 0;
            rc = element->getValueAsInt32(&v, 0);
            benchmark::DoNotOptimize(v);
            break;
          }
          case DataType::FLOAT64: {
            double v = 0;
            rc = element->getValueAsFloat64(&v, 0);
            benchmark::DoNotOptimize(v);
            break;
          }
          case DataType::DATE: {
            HighPrecisionDatetime v{};
            rc = element->getValueAsDatetime(&v, 0);
            benchmark::DoNotOptimize(v);
            break;
          }
          default: {
            const char* text = nullptr;
            std::size_t length = 0;
            rc = element->getValueAsString(&text, &length, 0);
            benchmark::DoNotOptimize(text);
            break;
          }
        }
        ok += rc == 0 ? 1 : 0;
        const char* text = nullptr;
        std::size_t length = 0;
        ok += element->getValueAsString(&text, &length, 0) == 0 ? 1 : 0;
        benchmark::DoNotOptimize(length);
    }
    return ok;
}

void BM_NavigatorReadsTheTwentyFieldEvent(benchmark::State& state)
{
    const Schema schema;
    const std::string& bytes = event();
    const api::EventHeader header(reinterpret_cast<const unsigned char*>(bytes.data()));
    for (auto _ : state) {
        const UnorderedIndexedSelfDescNavigatorElementImpl navigator(header,
                                                                     schema.d_definition.get());
        if (readAll(navigator) != 2 * k_FIELDS) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_NavigatorReadsTheTwentyFieldEvent);

void BM_MemcpyOfTheTwentyFieldEvent(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, event());
}
BENCHMARK(BM_MemcpyOfTheTwentyFieldEvent);

// The reference: the records indexed by field id in a standard hash map,
// every id looked up.
void BM_UnorderedMapOfTheTwentyRecords(benchmark::State& state)
{
    const std::string& bytes = event();
    const api::EventHeader header(reinterpret_cast<const unsigned char*>(bytes.data()));
    for (auto _ : state) {
        std::unordered_map<int, const char*> records;
        records.reserve(10);
        api::EventFieldIterator fields(header);
        while (fields.next()) {
            const api::FieldRecord record = fields.current();
            records[record.fieldId()] = reinterpret_cast<const char*>(record.bytes());
        }
        std::size_t found = 0;
        for (int f = 1; f <= k_FIELDS; ++f) {
            found += records.count(f);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_UnorderedMapOfTheTwentyRecords);

// The field element road: the event decoded into a read-only tree, then
// the same reads.
void BM_FieldElementDecodesTheTwentyFieldEvent(benchmark::State& state)
{
    const Schema schema;
    const std::string& bytes = event();
    const api::EventHeader header(reinterpret_cast<const unsigned char*>(bytes.data()));
    for (auto _ : state) {
        FieldImpl root(schema.d_definition.get(), true);
        SubscriptionEventParser::parseTickFields(&root, header);
        if (readAll(root) != 2 * k_FIELDS) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_FieldElementDecodesTheTwentyFieldEvent);

}  // namespace
}  // namespace src_selfdescview_bench
