// Events written into subscription-data payloads, each beside its reference
// in the same run: 1,000 SELF_DESCRIBING events of one stream (ten INT32
// fields each, the time advancing) appended compacted and appended plain,
// beside a memcpy of the plain events' bytes. The compacted run reports the
// ratio of its payload's size to the plain payload's.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"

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

}  // namespace
}  // namespace src_messagebuilder_bench
