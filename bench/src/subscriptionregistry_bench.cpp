// The subscription manager's lookup structures:
// - tick lookups of 10,000 streams in the live subscription registry (under
//   its read lock) and in a snapshot of it (no lock), beside a
//   std::unordered_map keyed by (stream id, connection number);
// - add, find and remove of 10,000 correlation ids in the manager's
//   SubscriptionCorrelation, beside a std::unordered_map under a
//   std::mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptioninfo.h"
#include "src/subscriptions/subscriptionregistry.h"

namespace qvlink::subscriptionRegistryBench {

// Compares two lookup structures with standard maps over the same 10,000 entries. The registry
// benchmarks share one filled Streams object and the correlation benchmarks one list of
// subscriptions, both function-local statics made on first use and kept for the rest of the
// process. Every lookup rebuilds its key from i and i % 4, exactly as the fill did, so all of them
// hit. The registry is only read after its fill, while the correlation benchmarks empty their
// container again at the end of each iteration.
constexpr int k_STREAMS = 10000;

// The four connections, made once: tick delivery copies the connection it
// received a tick on into the key.
const std::vector<qvlink::ConnectionContext>& connections()
{
    // Built on the first call and then returned by reference. Callers index it with i % 4, so the
    // number of entries and that divisor have to stay in step.
    static const std::vector<qvlink::ConnectionContext> s_connections{
        qvlink::ConnectionContext(1, 0), qvlink::ConnectionContext(1, 1),
        qvlink::ConnectionContext(1, 2), qvlink::ConnectionContext(1, 3)};
    return s_connections;
}

// Adds the two parts as unsigned values, so a large sum wraps instead of overflowing a signed
// type. Different keys may share a hash, as (3, 3) and (5, 1) both give 6; the map's equality test
// tells them apart.
struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, int>& key) const noexcept
    {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(key.first) +
                                        static_cast<std::uint64_t>(key.second));
    }
};

// Streams 0..9999 on connection (1, 0..3): the registry filled once.
struct Streams {
    std::shared_ptr<qvlink::ServiceImpl> d_service =
        std::make_shared<qvlink::ServiceImpl>("//ns/svc", 5);
    // Kept beside the registry so that the standard map baseline can hold the very same receiver
    // objects.
    std::vector<std::shared_ptr<const qvlink::TickDeliveryInfo>> d_receivers;
    qvlink::SubscriptionRegistry d_registry;

    Streams()
    {
        // Stream i gets correlation id i + 1 and connection i % 4: stream 9999 has id 10000 and
        // the connection at index 3.
        for (int i = 0; i < k_STREAMS; ++i) {
            d_receivers.push_back(std::make_shared<const qvlink::TickDeliveryInfo>(
                qvlink::CorrelationId(static_cast<std::uint64_t>(i + 1)), d_service));
            d_registry.insert(
                qvlink::SubscriptionRegistryStreamId(i, connections()[i % 4]),
                d_receivers.back(), qvlink::RequestGuid());
        }
    }
};

Streams& streams()
{
    static Streams s_streams;
    return s_streams;
}

void registryLive(benchmark::State& state)
{
    // Fetched before the loop, so a first call that fills the registry is not timed.
    Streams& s = streams();
    for (auto _ : state) {
        std::size_t found = 0;
        for (int i = 0; i < k_STREAMS; ++i) {
            // Taken and released once per stream, so an iteration pays for 10,000 lock pairs. The
            // entry is a pointer obtained under the lock, so its receivers are counted before the
            // unlock; afterwards a writer could change what it points to.
            s.d_registry.lock();
            const qvlink::SubscriptionRegistryEntry* entry = s.d_registry.lookup(
                qvlink::SubscriptionRegistryStreamId(i, connections()[i % 4]));
            found += entry ? entry->d_receivers.size() : 0;
            s.d_registry.unlock();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * k_STREAMS);
}
BENCHMARK(registryLive);

void registrySnapshot(benchmark::State& state)
{
    // Taken once outside the loop, so the cost of making a snapshot is not part of the result. The
    // local variable holds on to it for the whole run.
    const auto snapshot = streams().d_registry.tickDeliveryInfo();
    for (auto _ : state) {
        std::size_t found = 0;
        for (int i = 0; i < k_STREAMS; ++i) {
            const qvlink::SubscriptionRegistryEntry* entry = snapshot->lookup(
                qvlink::SubscriptionRegistryStreamId(i, connections()[i % 4]));
            found += entry ? entry->d_receivers.size() : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * k_STREAMS);
}
BENCHMARK(registrySnapshot);

void registryStdUnorderedMap(benchmark::State& state)
{
    // Each value is a vector, although only one receiver goes in, to mirror the receiver list that
    // a registry entry carries.
    std::unordered_map<std::pair<std::int64_t, int>,
                       std::vector<std::shared_ptr<const qvlink::TickDeliveryInfo>>, PairHash>
        map;
    for (int i = 0; i < k_STREAMS; ++i) {
        map[{i, i % 4}].push_back(streams().d_receivers[static_cast<std::size_t>(i)]);
    }
    for (auto _ : state) {
        std::size_t found = 0;
        for (int i = 0; i < k_STREAMS; ++i) {
            const auto entry = map.find({i, i % 4});
            // A missing key would count as zero, the same treatment a null entry gets in the
            // registry loops.
            found += entry != map.end() ? entry->second.size() : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * k_STREAMS);
}
BENCHMARK(registryStdUnorderedMap);

std::vector<std::shared_ptr<qvlink::SubscriptionInfo>>& subscriptions()
{
    // The lambda is called at once to fill the static, so the subscriptions are made a single
    // time. Their ids run from 1 to 10,000 without duplicates, so no add in an iteration meets an
    // id already present.
    static std::vector<std::shared_ptr<qvlink::SubscriptionInfo>> s_subscriptions = [] {
        std::vector<std::shared_ptr<qvlink::SubscriptionInfo>> result;
        for (int i = 0; i < k_STREAMS; ++i) {
            result.push_back(std::make_shared<qvlink::SubscriptionInfo>(
                nullptr, qvlink::CorrelationId(static_cast<std::uint64_t>(i + 1)), nullptr));
        }
        return result;
    }();
    return s_subscriptions;
}

void correlationAddFindRemove(benchmark::State& state)
{
    const auto& all = subscriptions();
    // Lives across iterations. The removal pass leaves it without the added ids, so each iteration
    // starts by adding new entries rather than meeting old ones.
    qvlink::SubscriptionCorrelation correlation;
    for (auto _ : state) {
        for (const auto& subscription : all) {
            correlation.add(subscription->d_correlationId, subscription);
        }
        std::shared_ptr<qvlink::SubscriptionInfo> found;
        for (const auto& subscription : all) {
            correlation.find(&found, subscription->d_correlationId);
        }
        for (const auto& subscription : all) {
            correlation.remove(subscription->d_correlationId);
        }
        benchmark::DoNotOptimize(found);
    }
    // One item stands for a full add, find and remove of one id, not for a single operation.
    state.SetItemsProcessed(state.iterations() * k_STREAMS);
}
BENCHMARK(correlationAddFindRemove);

void correlationStdUnorderedMapUnderMutex(benchmark::State& state)
{
    const auto& all = subscriptions();
    std::mutex mutex;
    std::unordered_map<qvlink::CorrelationId, std::shared_ptr<qvlink::SubscriptionInfo>> map;
    for (auto _ : state) {
        for (const auto& subscription : all) {
            // Locked for each operation rather than once per pass. With one thread the mutex is
            // never contended, so this measures the bare cost of locking.
            std::lock_guard<std::mutex> guard(mutex);
            map.emplace(subscription->d_correlationId, subscription);
        }
        std::shared_ptr<qvlink::SubscriptionInfo> found;
        for (const auto& subscription : all) {
            std::lock_guard<std::mutex> guard(mutex);
            const auto entry = map.find(subscription->d_correlationId);
            if (entry != map.end()) {
                // Copies the shared pointer while the lock is held, so the subscription stays
                // alive even if another thread erased the entry right after.
                found = entry->second;
            }
        }
        for (const auto& subscription : all) {
            std::lock_guard<std::mutex> guard(mutex);
            map.erase(subscription->d_correlationId);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * k_STREAMS);
}
BENCHMARK(correlationStdUnorderedMapUnderMutex);

}  // namespace qvlink::subscriptionRegistryBench
