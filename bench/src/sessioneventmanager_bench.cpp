// Publish-to-delivery latency of events through a handler session (the
// session event manager's forced publisher, its active main queue and its
// own one-thread dispatcher) beside a plain hand-off of the same events to
// one consumer thread through a std::mutex, a std::condition_variable and a
// std::deque. Each round publishes a burst of 1 or 64 events and waits
// until the consumer has received all of them; both sides signal delivery
// back the same way.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "src/events/eventhandlerimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessioneventmanager.h"

namespace qvlink::sessionEventManagerBench {
namespace {

// Counts deliveries; the publisher waits until a count is reached.
class DeliveryCounter {
  public:
    void delivered()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        if (++d_count >= d_target) {
            d_reached.notify_one();
        }
    }

    void waitFor(std::uint64_t target)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        d_target = target;
        d_reached.wait(lock, [&] { return d_count >= d_target; });
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_reached;
    std::uint64_t d_count = 0;
    std::uint64_t d_target = 0;
};

class CountingHandler : public EventHandlerImpl {
  public:
    explicit CountingHandler(DeliveryCounter* counter) : d_counter_p(counter) {}
    void processEvent(const std::shared_ptr<EventImpl>& event) override
    {
        benchmark::DoNotOptimize(event.get());
        d_counter_p->delivered();
    }

  private:
    DeliveryCounter* d_counter_p;
};

void BM_HandlerSessionPublishToDelivery(benchmark::State& state)
{
    const int burst = static_cast<int>(state.range(0));
    DeliveryCounter counter;
    auto handler = std::make_shared<CountingHandler>(&counter);
    SessionEventManager manager(handler, nullptr, AdminServiceHolder::processWide(), 10000,
                                0.75f, 0.5f, 1);
    if (manager.start() != 0) {
        state.SkipWithError("the manager did not start");
        return;
    }
    const std::shared_ptr<EventPublisher> publisher = manager.eventPublisher();
    const std::shared_ptr<EventImpl> event = SimpleEventList::create(EventImpl::SESSION_STATUS);
    std::uint64_t published = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            publisher->publish(event);
        }
        published += static_cast<std::uint64_t>(burst);
        counter.waitFor(published);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(published));
}

// The reference: one consumer thread taking events from a deque under a
// mutex, woken by a condition variable.
class PlainHandOff {
  public:
    explicit PlainHandOff(DeliveryCounter* counter)
    : d_counter_p(counter)
    , d_consumer([this] { consume(); })
    {
    }

    ~PlainHandOff()
    {
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_done = true;
        }
        d_notEmpty.notify_one();
        d_consumer.join();
    }

    void publish(const std::shared_ptr<EventImpl>& event)
    {
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_events.push_back(event);
        }
        d_notEmpty.notify_one();
    }

  private:
    void consume()
    {
        for (;;) {
            std::shared_ptr<EventImpl> event;
            {
                std::unique_lock<std::mutex> lock(d_mutex);
                d_notEmpty.wait(lock, [&] { return d_done || !d_events.empty(); });
                if (d_events.empty()) {
                    return;
                }
                event = std::move(d_events.front());
                d_events.pop_front();
            }
            benchmark::DoNotOptimize(event.get());
            d_counter_p->delivered();
        }
    }

    DeliveryCounter* d_counter_p;
    std::mutex d_mutex;
    std::condition_variable d_notEmpty;
    std::deque<std::shared_ptr<EventImpl>> d_events;
    bool d_done = false;
    std::thread d_consumer;
};

void BM_MutexConditionHandOff(benchmark::State& state)
{
    const int burst = static_cast<int>(state.range(0));
    DeliveryCounter counter;
    PlainHandOff handOff(&counter);
    const std::shared_ptr<EventImpl> event = SimpleEventList::create(EventImpl::SESSION_STATUS);
    std::uint64_t published = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            handOff.publish(event);
        }
        published += static_cast<std::uint64_t>(burst);
        counter.waitFor(published);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(published));
}

BENCHMARK(BM_HandlerSessionPublishToDelivery)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_MutexConditionHandOff)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace qvlink::sessionEventManagerBench
