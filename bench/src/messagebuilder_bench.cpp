// Events written into subscription-data payloads, each beside its reference
// in the same run: 1,000 SELF_DESCRIBING events of one stream (ten INT32
// fields each, the time advancing) appended compacted and appended plain,
// beside a memcpy of the plain events' bytes. The compacted run reports the
// ratio of its payload's size to the plain payload's. Then messages built
// and published: 20 INT32 values set and the message appended to a payload
// by a flat builder and by a generic builder (encoding first, and its kept
// event appended again), beside a memcpy of the event's bytes.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/publishmessageinfoflat.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace src_messagebuilder_bench {
namespace {

using namespace qvlink;

constexpr int k_EVENTS = 1000;
constexpr int k_FIELDS = 10;
constexpr int k_LONG = 4;  // the tick type code of a signed 32-bit value

// The events back to back and where each starts.
struct Events {
    std::string d_bytes;
    std::vector<std::size_t> d_offsets;
};

const Events& events()
{
    static const Events result = [] {
        Events built;
        for (int i = 0; i < k_EVENTS; ++i) {
            api::SubscriptionDataMsgBuilder builder(0, 42, std::uint32_t(i / 10), 1, 0);
            for (int f = 0; f < k_FIELDS; ++f) {
                const std::uint32_t value = std::uint32_t(i * k_FIELDS + f);
                const unsigned char bytes[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16),
                                                std::uint8_t(value >> 8), std::uint8_t(value)};
                builder.appendItem(f + 1, k_LONG, bytes, 4, false);
            }
            built.d_offsets.push_back(built.d_bytes.size());
            built.d_bytes.append(reinterpret_cast<const char*>(builder.bytes()),
                                 builder.eventLength());
        }
        return built;
    }();
    return result;
}

void appendAll(benchmark::State& state, bool compacted)
{
    const Events& input = events();
    foundation::PooledBlobBufferFactory factory(64 * 1024);
    std::int64_t payloadSize = 0;
    for (auto _ : state) {
        api::SubscriptionDataMsgFormatter formatter(compacted, 0, &factory);
        for (std::size_t offset : input.d_offsets) {
            formatter.appendEvent(
                api::EventHeader(reinterpret_cast<const unsigned char*>(input.d_bytes.data()) + offset),
                false, true);
        }
        payloadSize = formatter.blob()->dataLength();
        benchmark::DoNotOptimize(formatter.blob());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(input.d_bytes.size()));
    state.counters["payloadBytes"] = double(payloadSize);
    state.counters["sizeRatio"] = double(payloadSize) / double(input.d_bytes.size() + 8);
}

void BM_AppendCompacted(benchmark::State& state)
{
    appendAll(state, true);
}
BENCHMARK(BM_AppendCompacted);

void BM_AppendPlain(benchmark::State& state)
{
    appendAll(state, false);
}
BENCHMARK(BM_AppendPlain);

void BM_MemcpyOfThePlainEvents(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, events().d_bytes);
}
BENCHMARK(BM_MemcpyOfThePlainEvents);

constexpr int k_SETS = 20;

// A message of 20 INT32 fields ("f1" ... "f20", ids 1-20), published on
// one topic.
struct Message {
    std::shared_ptr<SchemaTypeDefImpl> d_int32;
    std::shared_ptr<SchemaTypeDefImpl> d_type;
    std::shared_ptr<SchemaFieldDefImpl> d_root;
    std::vector<Name> d_names;
    std::shared_ptr<TopicImpl> d_topic;

    Message()
    : d_int32(std::make_shared<SchemaTypeDefImpl>(DataType::INT32, Name("Int32"), "", 0))
    , d_type(std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0))
    {
        for (int i = 1; i <= k_SETS; ++i) {
            d_names.emplace_back("f" + std::to_string(i));
            std::string error;
            d_type->addElementDefinition(
                std::make_shared<SchemaFieldDefImpl>(d_names.back(), i, i - 1, d_int32.get(), "",
                                                     0, 1, 0, false, nullptr, nullptr),
                &error);
        }
        d_root = std::make_shared<SchemaFieldDefImpl>(Name("Tick"), 1, 0, d_type.get(), "", 1, 1,
                                                      0, false, nullptr, nullptr);
        auto text = std::make_shared<const std::string>("//ns/svc/t");
        d_topic = std::make_shared<TopicImpl>(text, text, -2, nullptr);
    }
};

const Message& message()
{
    static const Message instance;
    return instance;
}

void fill(PublishMessageInfo& builder)
{
    const Message& m = message();
    for (int i = 0; i < k_SETS; ++i) {
        builder.setValueInt32(m.d_names[std::size_t(i)], i);
    }
}

std::shared_ptr<PublishMessageInfoGeneric> genericBuilder()
{
    const Message& m = message();
    return std::make_shared<PublishMessageInfoGeneric>(
        std::make_shared<FieldImpl>(m.d_root.get(), false), 5, 9, m.d_topic, 1, 0xF0);
}

// The flat builder's event bytes.
const std::string& flatEvent()
{
    static const std::string bytes = [] {
        const Message& m = message();
        PublishMessageInfoFlat builder(5, m.d_root.get(), 9, m.d_topic, 1, 0xF0);
        fill(builder);
        foundation::PooledBlobBufferFactory factory(4096);
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        builder.encodeInto(formatter);
        const foundation::Blob& blob = *formatter.blob();
        std::string out(std::size_t(blob.dataLength()), '\0');
        foundation::BlobUtil::copy(out.data(), blob, 0, blob.dataLength());
        return out.substr(8);
    }();
    return bytes;
}

void BM_Flat20SetsAndEncode(benchmark::State& state)
{
    const Message& m = message();
    foundation::PooledBlobBufferFactory factory(4096);
    for (auto _ : state) {
        PublishMessageInfoFlat builder(5, m.d_root.get(), 9, m.d_topic, 1, 0xF0);
        fill(builder);
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        benchmark::DoNotOptimize(builder.encodeInto(formatter));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(flatEvent().size()));
}
BENCHMARK(BM_Flat20SetsAndEncode);

void BM_Generic20SetsAndFirstEncode(benchmark::State& state)
{
    foundation::PooledBlobBufferFactory factory(4096);
    for (auto _ : state) {
        auto builder = genericBuilder();
        fill(*builder);
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        benchmark::DoNotOptimize(builder->encodeInto(formatter));
    }
}
BENCHMARK(BM_Generic20SetsAndFirstEncode);

void BM_GenericCachedEncode(benchmark::State& state)
{
    auto builder = genericBuilder();
    fill(*builder);
    foundation::PooledBlobBufferFactory factory(4096);
    {
        api::SubscriptionDataMsgFormatter first(false, 0, &factory);
        builder->encodeInto(first);
    }
    for (auto _ : state) {
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        benchmark::DoNotOptimize(builder->encodeInto(formatter));
    }
}
BENCHMARK(BM_GenericCachedEncode);

void BM_MemcpyOfTheFlatEvent(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, flatEvent());
}
BENCHMARK(BM_MemcpyOfTheFlatEvent);

}  // namespace
}  // namespace src_messagebuilder_bench
