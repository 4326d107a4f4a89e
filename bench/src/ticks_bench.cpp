// Tick data made into messages and counted when dropped, each beside its
// reference in the same run:
//   - 1,000 SELF_DESCRIBING events of ten INT32 fields, each decoded into a
//     message of a read-only field element tree, beside a memcpy of the
//     same payload bytes;
//   - the same payload (1,000 events over 100 streams) counted into a new
//     data-loss event, beside the same walk counting the stream ids in a
//     std::unordered_map<uint64_t, uint32_t>.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/ticks/subscriptiondatalosseventimpl.h"
#include "src/ticks/subscriptioneventparser.h"

namespace src_ticks_bench {
namespace {

using namespace qvlink;

// Walks one payload of 1,000 events in two ways: decoding each event into a message, and counting
// the events per stream as lost. The payload is built once and shared, and each walking benchmark
// copies it into its own blob before timing starts. Field ids 1 to 10 link the payload writer to
// Schema, which must outlive the messages parsed against it. The memcpy and hash map baselines
// work on the same bytes, so their rates compare directly.
constexpr int k_EVENTS = 1000;
constexpr int k_FIELDS = 10;
constexpr int k_STREAMS = 100;
constexpr int k_LONG = 4;  // the tick type code of a signed 32-bit value

std::string payloadBytes()
{
    // Eight leading bytes, zero but for the event count in the last two, high byte first: 1000
    // becomes 03 E8. Only sixteen bits are written, so k_EVENTS must stay below 65536.
    std::vector<std::uint8_t> payload(8, 0);
    payload[6] = std::uint8_t(k_EVENTS >> 8);
    payload[7] = std::uint8_t(k_EVENTS);
    for (int i = 0; i < k_EVENTS; ++i) {
        api::SubscriptionDataMsgBuilder builder(0, std::uint32_t(i % k_STREAMS),
                                                std::uint32_t(i * 3), 1, 0);
        for (int f = 0; f < k_FIELDS; ++f) {
            // Makes every value distinct: field index 3 of event 2 holds 23, and the last field of
            // the last event holds 9999.
            const std::uint32_t value = std::uint32_t(i * k_FIELDS + f);
            // Most significant byte first, so 9999 is written as 00 00 27 0F.
            const unsigned char bytes[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16),
                                            std::uint8_t(value >> 8), std::uint8_t(value)};
            builder.appendItem(f + 1, k_LONG, bytes, 4, false);
        }
        // Copies the finished event out, since the builder and its bytes are gone at the end of
        // the pass.
        payload.insert(payload.end(), builder.bytes(), builder.bytes() + builder.eventLength());
    }
    return std::string(payload.begin(), payload.end());
}

const std::string& payload()
{
    // Built on the first call; later calls return the same string, which lets callers keep the
    // reference.
    static const std::string bytes = payloadBytes();
    return bytes;
}

// Copies the bytes into an array owned through a shared pointer, so the returned blob does not
// depend on the string. The array deleter matches the new[].
foundation::Blob blobOf(const std::string& bytes)
{
    foundation::Blob blob;
    std::shared_ptr<char> buffer(new char[bytes.size()], std::default_delete<char[]>());
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    blob.appendDataBuffer(foundation::BlobBuffer(buffer, int(bytes.size())));
    return blob;
}

// Tick: SEQUENCE { Field1 .. Field10: INT32 (ids 1 to 10) }
struct Schema {
    // Field definitions receive the types as raw pointers. Holding the types as members keeps them
    // alive for as long as the schema is.
    std::shared_ptr<SchemaTypeDefImpl> d_int32 =
        std::make_shared<SchemaTypeDefImpl>(DataType::INT32, Name("Int32"), "", 0);
    std::shared_ptr<SchemaTypeDefImpl> d_tick =
        std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0);
    std::shared_ptr<SchemaFieldDefImpl> d_definition;

    Schema()
    {
        for (int f = 1; f <= k_FIELDS; ++f) {
            std::string error;
            // The id is f and the position f - 1, so Field10 has id 10 at index 9. The ids must
            // match the f + 1 that payloadBytes writes.
            d_tick->addElementDefinition(
                std::make_shared<SchemaFieldDefImpl>(Name("Field" + std::to_string(f)), f, f - 1,
                                                     d_int32.get(), "", 0, 1, 0, false, nullptr,
                                                     nullptr),
                &error);
        }
        // Wraps the finished Tick sequence in a definition of its own, because the root element of
        // each message is made from a field definition.
        d_definition = std::make_shared<SchemaFieldDefImpl>(Name("Tick"), 0, 0, d_tick.get(), "",
                                                            1, 1, 0, false, nullptr, nullptr);
    }
};

void BM_TickEventsParsedIntoMessages(benchmark::State& state)
{
    const Schema schema;
    const foundation::Blob blob = blobOf(payload());
    for (auto _ : state) {
        api::SubscriptionDataMsgIterator it(blob);
        std::int64_t sum = 0;
        int events = 0;
        while (it.nextEvent()) {
            // A new tree for each event, so no value carries over from the one before and the
            // allocation is part of the measured cost.
            auto root = std::make_shared<FieldImpl>(schema.d_definition.get(), true);
            const std::shared_ptr<MessageImpl> message =
                createMessageImpl(root, CorrelationId(std::uint64_t(1)));
            // Parsing goes through the message, but root is the tree the message was made from, so
            // the decoded fields can be read back through it.
            SubscriptionEventParser::parseEvent(message.get(), it.header());
            std::int32_t value = 0;
            FieldImpl* last = nullptr;
            // Reads the field written last in each event. If it is absent, value stays 0. With all
            // present the sum of an iteration is 5,004,000, which needs no more than the 64 bits
            // given to it.
            if (root->findExistingElement(&last, Name("Field10")) == 0 && last) {
                last->getValueAsInt32(&value, 0);
            }
            sum += value;
            ++events;
        }
        benchmark::DoNotOptimize(sum);
        // A short walk would make the rate look better than it is, so it is reported as an error.
        // SkipWithError does not leave the loop by itself, hence the break.
        if (events != k_EVENTS) {
            state.SkipWithError("the walk did not reach every event");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload().size()));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * k_EVENTS);
}
BENCHMARK(BM_TickEventsParsedIntoMessages);

void BM_MemcpyOfTheTenFieldTickPayload(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, payload());
}
BENCHMARK(BM_MemcpyOfTheTenFieldTickPayload);

void BM_DataLossCounting(benchmark::State& state)
{
    const foundation::Blob blob = blobOf(payload());
    const ConnectionContext connection(1, 1);
    const std::shared_ptr<const AdminServiceHolder>& holder = AdminServiceHolder::processWide();
    for (auto _ : state) {
        // Made anew in each iteration, so counting starts from nothing and the construction and
        // destruction are timed too, as they are for the map in the reference below.
        SubscriptionDataLossEventImpl loss(nullptr, SubscriptionDataLossEventImpl::RefreshFunction(),
                                           false, holder);
        loss.addDroppedEvent(blob, connection);
        benchmark::DoNotOptimize(&loss);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * k_EVENTS);
}
BENCHMARK(BM_DataLossCounting);

// The reference: the same walk counting into a standard hash map.
void BM_UnorderedMapCountingOfTheStreams(benchmark::State& state)
{
    const foundation::Blob blob = blobOf(payload());
    for (auto _ : state) {
        std::unordered_map<std::uint64_t, std::uint32_t> counts;
        api::SubscriptionDataMsgIterator it(blob);
        while (it.nextEvent()) {
            // The first sight of a stream creates a zero count. After the walk there are 100 keys
            // with a count of 10 each.
            ++counts[it.header().streamId()];
        }
        benchmark::DoNotOptimize(counts.size());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * k_EVENTS);
}
BENCHMARK(BM_UnorderedMapCountingOfTheStreams);

}  // namespace
}  // namespace src_ticks_bench
