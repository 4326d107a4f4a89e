// 100,000 contributions through the provider's contribution queue, its
// loop on a thread of its own and its sender, to a send function that only
// counts, beside, in the same run, the same requests handed to one consumer
// thread through a std::deque under a std::mutex and a
// std::condition_variable. Each request has a preferred route of its own,
// so every contribution is sent alone: the queue, the batch pop, the run
// checks and the per-send work are measured, not merging.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/correlationid.h"
#include "src/provider/contributionloop.h"
#include "src/provider/contributionqueue.h"
#include "src/provider/contributionsender.h"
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

}  // namespace qvlink::providerStoresBench
