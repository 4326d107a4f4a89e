// The provider's stores:
// - 100,000 contributions through the provider's contribution queue, its
//   loop on a thread of its own and its sender, to a send function that
//   only counts, beside, in the same run, the same requests handed to one
//   consumer thread through a std::deque under a std::mutex and a
//   std::condition_variable. Each request has a preferred route of its own,
//   so every contribution is sent alone: the queue, the batch pop, the run
//   checks and the per-send work are measured, not merging;
// - the tick buffer cache's `add` over 1,000 topics (one tick each in turn,
//   under the write lock, as publishing takes it) and `iterateLocked` of
//   one topic's cached ticks (under the read lock, as a recap takes it),
//   beside a std::unordered_map of per-topic std::deque rings bounded at
//   the same 128 ticks.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/threads/readerwriterlock.h"
#include "foundation/time/timeinterval.h"
#include "src/common/correlationid.h"
#include "src/provider/contributionloop.h"
#include "src/provider/contributionqueue.h"
#include "src/provider/contributionsender.h"
#include "src/provider/tickbuffercache.h"
#include "src/requests/requestimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/requestmanagerfakes.h"

namespace qvlink::providerStoresBench {

constexpr int k_CONTRIBUTIONS = 100'000;

// The requests, made once: contributions of one service, each with its
// own preferred route.
const std::vector<std::shared_ptr<RequestImpl>>& contributions()
{
    static const std::vector<std::shared_ptr<RequestImpl>> made = [] {
        std::vector<std::shared_ptr<RequestImpl>> requests;
        const std::shared_ptr<ServiceImpl> service = requestManagerFakes::makeService();
        requests.reserve(k_CONTRIBUTIONS);
        for (int i = 0; i < k_CONTRIBUTIONS; ++i) {
            auto request = std::make_shared<RequestImpl>(service, "Lookup");
            request->setPreferredRoute(CorrelationId(std::uint64_t(i + 1)));
            requests.push_back(std::move(request));
        }
        return requests;
    }();
    return made;
}

void BM_ContributionQueueLoopSender(benchmark::State& state)
{
    const auto& requests = contributions();
    std::int64_t sent = 0;
    for (auto _ : state) {
        auto queue = std::make_shared<ContributionQueue>();
        auto sender = std::make_shared<ContributionSender>(
            [&sent](const RequestImpl&, const CorrelationId&,
                    const std::shared_ptr<UserHandleImpl>&,
                    const std::shared_ptr<EventQueueImpl>&, const std::string&) {
                ++sent;
                return 0;
            },
            1);
        std::thread consumer([queue, sender] { ContributionLoop::run(queue, sender); });
        for (const auto& request : requests) {
            queue->pushBack(request);
        }
        queue->pushBack(nullptr);
        consumer.join();
    }
    if (sent != std::int64_t(state.iterations()) * k_CONTRIBUTIONS) {
        state.SkipWithError("not every contribution was sent");
    }
    state.SetItemsProcessed(sent);
}

void BM_DequeMutexConditionHandOff(benchmark::State& state)
{
    const auto& requests = contributions();
    std::int64_t taken = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable notEmpty;
        std::deque<std::shared_ptr<RequestImpl>> queue;
        std::thread consumer([&] {
            for (;;) {
                std::shared_ptr<RequestImpl> request;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    notEmpty.wait(lock, [&] { return !queue.empty(); });
                    request = std::move(queue.front());
                    queue.pop_front();
                }
                if (!request) {
                    return;
                }
                ++taken;
                benchmark::DoNotOptimize(request.get());
            }
        });
        for (const auto& request : requests) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                queue.push_back(request);
            }
            notEmpty.notify_one();
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            queue.push_back(nullptr);
        }
        notEmpty.notify_one();
        consumer.join();
    }
    state.SetItemsProcessed(taken);
}

BENCHMARK(BM_ContributionQueueLoopSender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DequeMutexConditionHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t k_TOPICS = 1000;
constexpr std::uint32_t k_TICKS_PER_TOPIC = 100;
constexpr std::uint64_t k_BUDGET = 16u << 20;

std::shared_ptr<foundation::Blob> payload()
{
    static foundation::PooledBlobBufferFactory factory(100);
    auto blob = std::make_shared<foundation::Blob>(&factory);
    const char bytes[100] = {};
    foundation::BlobUtil::append(blob.get(), bytes, 0, 100);
    return blob;
}

// Ticks of topic (n mod 1,000), numbered per topic, 1 µs apart.
struct CacheFeed {
    TickBufferCache d_cache{foundation::TimeInterval(5, 0),
                            [] { return foundation::TimeInterval(); }, k_BUDGET};
    std::shared_ptr<foundation::Blob> d_payload = payload();
    std::uint64_t d_n = 0;

    void addNext()
    {
        const std::uint64_t topic = d_n % k_TOPICS;
        const auto seqNo = static_cast<std::uint32_t>(d_n / k_TOPICS);
        const foundation::TimeInterval at(static_cast<std::int64_t>(d_n / 1000000),
                                          static_cast<std::int32_t>(d_n % 1000000) * 1000);
        foundation::ReaderWriterLockGuard guard(&d_cache.lock(),
                                                foundation::ReaderWriterLockGuard::e_WRITE);
        d_cache.add({{~topic, seqNo}}, 1213, d_payload, at);
        ++d_n;
    }
};

// The baseline: per-topic deques of (sequence number, payload), each kept
// to its newest 128, in an unordered map.
struct DequeFeed {
    std::unordered_map<std::uint64_t,
                       std::deque<std::pair<std::uint32_t, std::shared_ptr<foundation::Blob>>>>
        d_topics;
    std::shared_ptr<foundation::Blob> d_payload = payload();
    std::uint64_t d_n = 0;
    foundation::ReaderWriterLock d_lock;

    DequeFeed() { d_topics.reserve(k_TOPICS); }

    void addNext()
    {
        const std::uint64_t topic = d_n % k_TOPICS;
        const auto seqNo = static_cast<std::uint32_t>(d_n / k_TOPICS);
        foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
        auto& ring = d_topics[~topic];
        ring.emplace_back(seqNo, d_payload);
        if (ring.size() > TickBufferCache::k_INITIAL_CAPACITY) {
            ring.pop_front();
        }
        ++d_n;
    }
};

void BM_TickBufferCacheAdd(benchmark::State& state)
{
    CacheFeed feed;
    for (auto _ : state) {
        feed.addNext();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickBufferCacheAdd);

void BM_DequeMapAdd(benchmark::State& state)
{
    DequeFeed feed;
    for (auto _ : state) {
        feed.addNext();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequeMapAdd);

void BM_TickBufferCacheIterate(benchmark::State& state)
{
    CacheFeed feed;
    for (std::uint64_t i = 0; i < k_TOPICS * k_TICKS_PER_TOPIC; ++i) {
        feed.addNext();
    }
    std::uint64_t topic = 0;
    std::uint64_t visited = 0;
    for (auto _ : state) {
        foundation::ReaderWriterLockGuard guard(&feed.d_cache.lock(),
                                                foundation::ReaderWriterLockGuard::e_READ);
        visited += feed.d_cache.iterateLocked(~(topic++ % k_TOPICS), 0,
                                              [](std::uint16_t type, const auto& blob) {
                                                  benchmark::DoNotOptimize(type);
                                                  benchmark::DoNotOptimize(blob.get());
                                                  return true;
                                              });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(visited));
}
BENCHMARK(BM_TickBufferCacheIterate);

void BM_DequeMapIterate(benchmark::State& state)
{
    DequeFeed feed;
    for (std::uint64_t i = 0; i < k_TOPICS * k_TICKS_PER_TOPIC; ++i) {
        feed.addNext();
    }
    std::uint64_t topic = 0;
    std::uint64_t visited = 0;
    for (auto _ : state) {
        foundation::ReaderWriterLockGuard guard(&feed.d_lock, foundation::ReaderWriterLockGuard::e_READ);
        const auto found = feed.d_topics.find(~(topic++ % k_TOPICS));
        for (const auto& [seqNo, blob] : found->second) {
            benchmark::DoNotOptimize(seqNo);
            benchmark::DoNotOptimize(blob.get());
            ++visited;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(visited));
}
BENCHMARK(BM_DequeMapIterate);

}  // namespace qvlink::providerStoresBench
