// Tick data at the byte level, each beside its reference in the same run:
//   - walking 1,000 SELF_DESCRIBING events of ten fields each, with their
//     records, in one buffer and over 4 KiB buffers, beside a memcpy of the
//     same payload bytes;
//   - building those events with the event builder and appending them to a
//     payload, beside a std::vector<uint8_t> append of the finished bytes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"

namespace ticks_bench {
namespace {

using namespace qvlink;

// Must stay below 65,536: payloadBytes stores it in two bytes, and walkRun expects to meet exactly
// this many events.
constexpr int k_EVENTS = 1000;
constexpr int k_FIELDS = 10;

// Appends event `i` (ten 4-byte fields) to `payload`.
void buildEvent(std::vector<std::uint8_t>* payload, int i)
{
    api::SubscriptionDataMsgBuilder builder(0, std::uint32_t(i), std::uint32_t(i * 3), 1, 0);
    for (int f = 0; f < k_FIELDS; ++f) {
        // Differs for every field of every event: event 2, field index 3 gives 23, and the last
        // one is 9999.
        const std::uint32_t value = std::uint32_t(i * k_FIELDS + f);
        builder.appendItem(f + 1, 5, &value, 4, false);
    }
    // Read after the last append so that the length covers all ten fields. The bytes are copied
    // into the payload before the builder goes out of scope.
    const unsigned char* bytes = builder.bytes();
    payload->insert(payload->end(), bytes, bytes + builder.eventLength());
}

// Eight leading bytes come before the events; the last two hold the event count, high byte first,
// so 1,000 is stored as 3 and 232. The other six stay zero.
std::string payloadBytes()
{
    std::vector<std::uint8_t> payload(8, 0);
    payload[6] = std::uint8_t(k_EVENTS >> 8);
    payload[7] = std::uint8_t(k_EVENTS);
    for (int i = 0; i < k_EVENTS; ++i) {
        buildEvent(&payload, i);
    }
    return std::string(payload.begin(), payload.end());
}

const std::string& payload()
{
    static const std::string bytes = payloadBytes();
    return bytes;
}

// Cuts `bytes` into separately allocated buffers of `bufferSize`, the last one holding the rest:
// 10,000 bytes at 4,096 give 4,096, 4,096 and 1,808. The size must be positive, since zero would
// never advance the loop; empty input gives a blob without buffers.
foundation::Blob blobOf(const std::string& bytes, int bufferSize)
{
    foundation::Blob blob;
    for (std::size_t at = 0; at < bytes.size(); at += std::size_t(bufferSize)) {
        const std::size_t n = std::min(bytes.size() - at, std::size_t(bufferSize));
        // The array deleter is needed because the memory comes from new[], while a
        // shared_ptr<char> would call plain delete by default.
        std::shared_ptr<char> buffer(new char[n], std::default_delete<char[]>());
        std::memcpy(buffer.get(), bytes.data() + at, n);
        blob.appendDataBuffer(foundation::BlobBuffer(buffer, int(n)));
    }
    return blob;
}

void walkRun(benchmark::State& state, int bufferSize)
{
    // Built outside the loop, so splitting and copying the payload are not timed.
    const foundation::Blob blob = blobOf(payload(), bufferSize);
    for (auto _ : state) {
        api::SubscriptionDataMsgIterator it(blob);
        std::uint32_t sum = 0;
        int events = 0;
        // A blob in one buffer is walked with nextEvent, one split over several with
        // nextBlobEvent; both leave the event for header() to return.
        while (it.isOneBuffer() ? it.nextEvent() : it.nextBlobEvent()) {
            api::EventFieldIterator fields(it.header());
            while (fields.next()) {
                // Reads one byte inside each 4-byte value, so the walk really touches the field
                // data. The unsigned sum may wrap harmlessly.
                sum += std::uint32_t(fields.current().fieldId()) + fields.current().data()[3];
            }
            ++events;
        }
        benchmark::DoNotOptimize(sum);
        // A walk that stops early would look fast, so a wrong event count turns the run into an
        // error.
        if (events != k_EVENTS) {
            state.SkipWithError("the walk did not reach every event");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload().size()));
}

void BM_TickWalkOneBuffer(benchmark::State& state)
{
    // A buffer size equal to the payload length makes blobOf produce a single buffer.
    walkRun(state, int(payload().size()));
}
BENCHMARK(BM_TickWalkOneBuffer);

void BM_TickWalk4KiBBuffers(benchmark::State& state)
{
    // Buffers are cut at fixed offsets regardless of where events begin, so an event can lie
    // across two of them.
    walkRun(state, 4096);
}
BENCHMARK(BM_TickWalk4KiBBuffers);

void BM_MemcpyOfTheTickPayload(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, payload());
}
BENCHMARK(BM_MemcpyOfTheTickPayload);

void BM_TickBuild(benchmark::State& state)
{
    std::vector<std::uint8_t> target;
    // Reserving the final size up front keeps reallocation out of the loop.
    target.reserve(payload().size());
    for (auto _ : state) {
        // Drops the previous iteration's events but keeps the capacity, leaving eight zero bytes
        // where payloadBytes has its header.
        target.assign(8, 0);
        for (int i = 0; i < k_EVENTS; ++i) {
            buildEvent(&target, i);
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload().size()));
}
BENCHMARK(BM_TickBuild);

// The reference: appending the finished bytes of each event.
void BM_VectorAppendOfTheEventBytes(benchmark::State& state)
{
    const std::string& bytes = payload();
    // Dividing works because every event has the same ten 4-byte fields and thus the same length.
    const std::size_t eventBytes = (bytes.size() - 8) / k_EVENTS;
    std::vector<std::uint8_t> target;
    target.reserve(bytes.size());
    for (auto _ : state) {
        target.assign(8, 0);
        for (int i = 0; i < k_EVENTS; ++i) {
            // Event i starts after the eight header bytes and i whole events; with 100-byte
            // events, event 2 would start at 208.
            const auto* event = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 8 + eventBytes * i;
            target.insert(target.end(), event, event + eventBytes);
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_VectorAppendOfTheEventBytes);

}  // namespace
}  // namespace ticks_bench
