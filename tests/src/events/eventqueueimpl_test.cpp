#include "src/events/eventqueueimpl.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "src/events/simpleevent.h"
#include "testing/countingallocator.h"
#include "testing/threadfixtures.h"

namespace qvlink::eventQueueImplTest {
namespace {

std::shared_ptr<EventImpl> makeEvent(int type = EventImpl::RESPONSE)
{
    return SimpleEventList::create(type);
}

// True when `event` is a time-out event without messages.
void expectTimeoutEvent(const std::shared_ptr<EventImpl>& event)
{
    ASSERT_TRUE(event);
    EXPECT_EQ(EventImpl::TIMEOUT, event->eventType());
    EXPECT_EQ(nullptr, event->createMessageIterator()->next());
}

// Records the cancel calls it is given, as (owner, item) pairs.
struct CancelLog {
    std::vector<std::pair<void*, const void*>> d_calls;

    EventQueueImpl::CancelFunction function()
    {
        return [this](void* owner, const std::shared_ptr<void>& item) {
            d_calls.emplace_back(owner, item.get());
        };
    }
};

TEST(EventQueueImplTest, NextEventWaitsUntilItsDeadline)
{
    EventQueueImpl queue;
    const foundation::TimeInterval start = foundation::SystemTime::realtimeNow();
    std::shared_ptr<EventImpl> event;
    EXPECT_EQ(0, queue.nextEvent(&event, 50));
    foundation::TimeInterval earliest = start;
    earliest.addInterval(0, 50 * 1000000);
    EXPECT_GE(foundation::SystemTime::realtimeNow(), earliest);
    expectTimeoutEvent(event);
}

TEST(EventQueueImplTest, NegativeTimeOutsReturnAtOnce)
{
    // A negative time-out makes a deadline in the past (the seconds and the
    // remainder both negative); the wait ends at once, however far back.
    for (int timeoutMs : {-1, -999, -1000, -1001, -120000, INT_MIN}) {
        SCOPED_TRACE(timeoutMs);
        EventQueueImpl queue;
        auto taken = std::async(std::launch::async, [&queue, timeoutMs] {
            std::shared_ptr<EventImpl> event;
            EXPECT_EQ(0, queue.nextEvent(&event, timeoutMs));
            return event;
        });
        if (taken.wait_for(testing_support::k_PATIENCE) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting";
            queue.events().pushBack(makeEvent());  // releases the reader
            continue;
        }
        expectTimeoutEvent(taken.get());
    }
}

TEST(EventQueueImplTest, QueuedEventsComeFirstAndInOrder)
{
    EventQueueImpl queue;
    std::vector<std::shared_ptr<EventImpl>> sent;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(makeEvent());
        queue.events().pushBack(sent.back());
    }
    std::shared_ptr<EventImpl> event;
    EXPECT_EQ(0, queue.nextEvent(&event, 0));
    EXPECT_EQ(sent[0], event);
    EXPECT_EQ(0, queue.nextEvent(&event, -1));
    EXPECT_EQ(sent[1], event);
    EXPECT_EQ(0, queue.tryNextEvent(&event));
    EXPECT_EQ(sent[2], event);
    EXPECT_EQ(0, queue.nextEvent(&event, 60000));
    EXPECT_EQ(sent[3], event);

    // Empty now: tryNextEvent leaves its output alone.
    const std::shared_ptr<EventImpl> sentinel = makeEvent(EventImpl::ADMIN);
    event = sentinel;
    EXPECT_EQ(1, queue.tryNextEvent(&event));
    EXPECT_EQ(sentinel, event);
}

TEST(EventQueueImplTest, WaitingReaderGetsTheDeliveredEvent)
{
    // Without limit (0) and with a long time-out, a waiting reader takes
    // the event delivered meanwhile, not a time-out event.
    for (int timeoutMs : {0, 60000}) {
        SCOPED_TRACE(timeoutMs);
        EventQueueImpl queue;
        testing_support::Latch entered;
        auto taken = std::async(std::launch::async, [&] {
            std::shared_ptr<EventImpl> event;
            entered.set();
            queue.nextEvent(&event, timeoutMs);
            return event;
        });
        ASSERT_TRUE(entered.wait());
        EXPECT_EQ(std::future_status::timeout, taken.wait_for(std::chrono::milliseconds(20)));
        const std::shared_ptr<EventImpl> sent = makeEvent();
        queue.events().pushBack(sent);
        ASSERT_EQ(std::future_status::ready, taken.wait_for(testing_support::k_PATIENCE));
        EXPECT_EQ(sent, taken.get());
    }
}

TEST(EventQueueImplTest, PurgeCancelsEachPendingRequestOnceAndDiscardsEvents)
{
    EventQueueImpl queue;
    CancelLog log;
    CancelLog duplicateLog;
    int ownerA = 0;
    int ownerB = 0;
    const auto itemA = std::make_shared<int>(1);
    const auto itemB = std::make_shared<int>(2);
    const auto itemGone = std::make_shared<int>(3);

    EXPECT_EQ(0, queue.addPendingRequest(&ownerA, itemA, log.function()));
    // The same item again: the first entry stays.
    EXPECT_EQ(0, queue.addPendingRequest(&ownerB, itemA, duplicateLog.function()));
    EXPECT_EQ(0, queue.addPendingRequest(&ownerB, itemB, log.function()));
    EXPECT_EQ(0, queue.addPendingRequest(&ownerA, itemGone, log.function()));
    EXPECT_EQ(3u, queue.numPendingRequests());
    // A finished request is forgotten; an unknown item changes nothing.
    EXPECT_EQ(0, queue.removePendingRequest(itemGone.get()));
    const int neverAdded = 0;
    EXPECT_EQ(0, queue.removePendingRequest(&neverAdded));
    EXPECT_EQ(2u, queue.numPendingRequests());

    std::weak_ptr<EventImpl> queued = [&] {
        std::shared_ptr<EventImpl> event = makeEvent();
        queue.events().pushBack(event);
        return std::weak_ptr<EventImpl>(event);
    }();

    queue.purge();
    // In key order, i.e. by item address.
    std::vector<std::pair<void*, const void*>> expected = {{&ownerA, itemA.get()},
                                                           {&ownerB, itemB.get()}};
    if (itemB.get() < itemA.get()) {
        std::swap(expected[0], expected[1]);
    }
    EXPECT_EQ(expected, log.d_calls);
    EXPECT_TRUE(duplicateLog.d_calls.empty());
    EXPECT_EQ(0u, queue.numPendingRequests());
    EXPECT_TRUE(queued.expired());
    std::shared_ptr<EventImpl> event;
    EXPECT_EQ(1, queue.tryNextEvent(&event));
    // The queue kept no reference to the items.
    EXPECT_EQ(1, itemA.use_count());
    EXPECT_EQ(1, itemB.use_count());

    // Nothing is left to cancel.
    queue.purge();
    EXPECT_EQ(2u, log.d_calls.size());
}

TEST(EventQueueImplTest, CancelFunctionsMayReenterTheQueue)
{
    // The cancel function has another thread remove its request, register
    // a new one and deliver an event to the same queue, and waits for that
    // thread (as a component whose cancel takes a lock another thread holds
    // while calling into the queue): a purge holding the queue's mutex
    // across the call would keep that thread out.
    auto queue = std::make_shared<EventQueueImpl>();
    const auto item = std::make_shared<int>(1);
    const auto later = std::make_shared<int>(2);
    const std::shared_ptr<EventImpl> delivered = makeEvent();
    std::atomic<int> laterCancels{0};
    EventQueueImpl* target = queue.get();
    testing_support::Latch reentered;
    bool reenteredInTime = false;
    std::thread other;
    queue->addPendingRequest(nullptr, item, [&](void*, const std::shared_ptr<void>& own) {
        other = std::thread([&, own] {
            target->removePendingRequest(own.get());
            target->addPendingRequest(nullptr, later,
                                      [&laterCancels](void*, const std::shared_ptr<void>&) {
                                          ++laterCancels;
                                      });
            target->events().pushBack(delivered);
            reentered.set();
        });
        reenteredInTime = reentered.wait();
    });
    queue->purge();
    other.join();
    EXPECT_TRUE(reenteredInTime);

    // What the cancel function delivered and registered stays.
    std::shared_ptr<EventImpl> event;
    EXPECT_EQ(0, queue->tryNextEvent(&event));
    EXPECT_EQ(delivered, event);
    EXPECT_EQ(1u, queue->numPendingRequests());
    EXPECT_EQ(0, laterCancels.load());
    // Releasing the queue purges it: the request registered meanwhile is
    // cancelled then.
    queue.reset();
    EXPECT_EQ(1, laterCancels.load());
    EXPECT_EQ(1, later.use_count());
}

TEST(EventQueueImplTest, MemoryComesFromTheGivenAllocator)
{
    testing_support::CountingAllocator allocator;
    {
        EventQueueImpl queue(&allocator);
        // The time-out event.
        const std::size_t before = allocator.allocations();
        std::shared_ptr<EventImpl> event;
        queue.nextEvent(&event, -1);
        EXPECT_GT(allocator.allocations(), before);
        event.reset();

        // The pending requests' nodes come in chunks of 1, 2 and 4: seven
        // requests take three chunks, and a removed node is reused.
        std::vector<std::shared_ptr<int>> items;
        const std::size_t beforeNodes = allocator.allocations();
        for (int i = 0; i < 7; ++i) {
            items.push_back(std::make_shared<int>(i));
            queue.addPendingRequest(nullptr, items.back(),
                                    [](void*, const std::shared_ptr<void>&) {});
        }
        EXPECT_EQ(beforeNodes + 3, allocator.allocations());
        queue.removePendingRequest(items[2].get());
        queue.addPendingRequest(nullptr, items[2], [](void*, const std::shared_ptr<void>&) {});
        EXPECT_EQ(beforeNodes + 3, allocator.allocations());
    }
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_EQ(0, allocator.foreignFrees());
}

TEST(EventQueueImplTest, ConcurrentDeliveryTakingAndPurging)
{
    // Producers deliver while two readers take with short time-outs and a
    // third thread registers, removes and purges requests. No event is
    // taken twice, each reader sees each producer's events in delivery
    // order, and every registered request is removed or cancelled exactly
    // once.
    EventQueueImpl queue;
    constexpr int k_PRODUCERS = 2;
    constexpr int k_EVENTS = 500;
    std::map<const EventImpl*, std::pair<int, int>> origin;  // producer, index
    std::vector<std::shared_ptr<EventImpl>> events[k_PRODUCERS];
    for (int p = 0; p < k_PRODUCERS; ++p) {
        for (int i = 0; i < k_EVENTS; ++i) {
            events[p].push_back(makeEvent());
            origin[events[p].back().get()] = {p, i};
        }
    }
    std::atomic<bool> producing{true};
    std::atomic<int> cancels{0};
    int removed = 0;
    int registered = 0;

    std::vector<std::thread> producers;
    for (int p = 0; p < k_PRODUCERS; ++p) {
        producers.emplace_back([&queue, &events, p] {
            for (const std::shared_ptr<EventImpl>& event : events[p]) {
                queue.events().pushBack(event);
            }
        });
    }
    std::vector<const EventImpl*> seen[2];
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            const auto end = std::chrono::steady_clock::now() + testing_support::k_PATIENCE;
            while (std::chrono::steady_clock::now() < end) {
                std::shared_ptr<EventImpl> event;
                queue.nextEvent(&event, 2);
                if (event->eventType() != EventImpl::TIMEOUT) {
                    seen[r].push_back(event.get());
                }
                else if (!producing) {
                    return;
                }
            }
        });
    }
    std::thread requester([&] {
        for (int i = 0; i < 300; ++i) {
            auto item = std::make_shared<int>(i);
            queue.addPendingRequest(nullptr, item, [&cancels](void*, const std::shared_ptr<void>&) {
                ++cancels;
            });
            ++registered;
            if (i % 3 == 0) {
                queue.removePendingRequest(item.get());
                ++removed;
            }
            if (i % 50 == 49) {
                queue.purge();
            }
        }
    });
    for (std::thread& producer : producers) {
        producer.join();
    }
    requester.join();
    producing = false;
    for (std::thread& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(registered - removed, cancels.load());
    EXPECT_EQ(0u, queue.numPendingRequests());
    std::shared_ptr<EventImpl> left;
    EXPECT_EQ(1, queue.tryNextEvent(&left));
    std::set<const EventImpl*> taken;
    for (const auto& sequence : seen) {
        int last[k_PRODUCERS] = {-1, -1};
        for (const EventImpl* event : sequence) {
            ASSERT_EQ(1u, origin.count(event));
            EXPECT_TRUE(taken.insert(event).second);
            const auto [producer, index] = origin[event];
            EXPECT_LT(last[producer], index);
            last[producer] = index;
        }
    }
}

}  // namespace
}  // namespace qvlink::eventQueueImplTest
