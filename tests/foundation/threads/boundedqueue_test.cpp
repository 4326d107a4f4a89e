/*
 * Checks the ring CircularQueue and the blocking BoundedQueue. The ring tests run on one thread
 * and look at growth, order and the release of popped values. The queue tests mostly start threads
 * that block in a push or pop, wait until they are asleep, and then act from the test thread to
 * let them go on. Results cross threads through atomics that are read once the threads have ended
 * or are known to sleep. The last test runs producers and consumers freely and checks the sum of
 * what arrived.
 */
#include "foundation/threads/boundedqueue.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/circularqueue.h"
#include "testing/countingallocator.h"
#include "tests/foundation/threads/threadtesthelpers.h"

namespace qvlink::foundation::boundedQueueTest {
namespace {

// Pops every value of `queue` in order.
std::vector<int> drainRing(CircularQueue<int>& queue)
{
    std::vector<int> values;
    while (!queue.isEmpty()) {
        values.push_back(queue.popFront());
    }
    return values;
}

// The end is left out: range(1, 4) is 1, 2, 3.
std::vector<int> range(int first, int end)
{
    std::vector<int> values;
    for (int i = first; i < end; ++i) {
        values.push_back(i);
    }
    return values;
}

TEST(CircularQueueTest, GrowsByDoublingWhenFullAndKeepsTheOrder)
{
    // A ring for 512 values has 514 slots; the 513th value doubles it to
    // 1,028 slots (1,026 values), and only the 1,027th grows it again.
    CircularQueue<int> queue(512);
    EXPECT_EQ(512u, queue.capacity());
    for (int i = 0; i < 512; ++i) {
        queue.pushBack(i);
    }
    EXPECT_EQ(512u, queue.capacity());
    queue.pushBack(512);
    EXPECT_EQ(1026u, queue.capacity());
    EXPECT_EQ(513u, queue.length());
    for (int i = 513; i < 1026; ++i) {
        queue.pushBack(i);
    }
    EXPECT_EQ(1026u, queue.capacity());
    queue.pushBack(1026);
    // 1,028 slots double to 2,056, and again two of them are not available for values.
    EXPECT_EQ(2054u, queue.capacity());
    EXPECT_EQ(range(0, 1027), drainRing(queue));
    EXPECT_EQ(2054u, queue.capacity());  // never shrinks
}

TEST(CircularQueueTest, WrappedRingGrowsFromEitherEndInOrder)
{
    // Values wrap round the end of the ring before it grows: from the back
    // and, in the second case, from the front.
    for (const bool growAtFront : {false, true}) {
        SCOPED_TRACE(growAtFront ? "front" : "back");
        CircularQueue<int> queue(4);
        // Three pushes and pops leave the ring empty but move its start forward, so that the four
        // values pushed next reach past the end of its six slots.
        for (int i = 0; i < 3; ++i) {
            queue.pushBack(-1);
            queue.popFront();
        }
        for (int i = 1; i <= 4; ++i) {
            queue.pushBack(i);
        }
        EXPECT_EQ(4u, queue.capacity());
        if (growAtFront) {
            queue.pushFront(0);
        }
        else {
            queue.pushBack(5);
        }
        // Six slots double to 12, less two. If growing copied the slots as they lie instead of
        // from the first value on, the order checked next would break.
        EXPECT_EQ(10u, queue.capacity());
        EXPECT_EQ(growAtFront ? range(0, 5) : range(1, 6), drainRing(queue));
    }

    // A ring made without capacity holds nothing until its first push.
    CircularQueue<int> empty;
    EXPECT_EQ(0u, empty.capacity());
    empty.pushFront(2);
    empty.pushFront(1);
    empty.pushBack(3);
    EXPECT_EQ(range(1, 4), drainRing(empty));
}

TEST(CircularQueueTest, PoppedSlotsReleaseTheirValues)
{
    CircularQueue<std::shared_ptr<int>> queue(2);
    auto value = std::make_shared<int>(7);
    queue.pushBack(value);
    EXPECT_EQ(2, value.use_count());
    // The popped pointer is a temporary that is gone after this statement. A count of 1 on the
    // next line therefore also needs the ring's slot to have let go of its copy.
    EXPECT_EQ(7, *queue.popFront());
    EXPECT_EQ(1, value.use_count());
}

TEST(BoundedQueueTest, PopsWaitForAValueOrTheirDeadline)
{
    BoundedQueue<int> queue;
    int value = -1;
    // The result 1 means that no value was taken; the -1 in value shows that the output was not
    // written either.
    EXPECT_EQ(1, queue.tryPopFront(&value));
    EXPECT_EQ(-1, value);

    // A deadline 50 ms ahead passes with the value untouched, not early.
    const TimeInterval deadline = testing::fromNow(e_REALTIME, 0, 50'000'000);
    EXPECT_EQ(1, queue.timedPopFront(&value, deadline));
    EXPECT_EQ(-1, value);
    // The deadline is an absolute time on the realtime clock, so the same clock shows whether the
    // pop returned too soon.
    EXPECT_GE(SystemTime::realtimeNow(), deadline);

    // A blocked popper takes a value pushed later; a timed one too.
    std::atomic<int> popped{-1};
    {
        // popped is read right after this block, so the test depends on the TestThread destructor
        // waiting for the thread to finish.
        testing::TestThread popper([&] {
            int v = 0;
            queue.popFront(&v);
            popped = v;
        });
        // Without this wait the push could come first, and the popper would find a value without
        // ever blocking.
        ASSERT_TRUE(testing::eventuallyAsleep(popper.id()));
        queue.pushBack(11);
    }
    EXPECT_EQ(11, popped.load());
    {
        testing::TestThread popper([&] {
            int v = 0;
            EXPECT_EQ(0, queue.timedPopFront(&v, testing::fromNow(e_REALTIME, 30, 0)));
            popped = v;
        });
        ASSERT_TRUE(testing::eventuallyAsleep(popper.id()));
        queue.pushFront(12);
    }
    EXPECT_EQ(12, popped.load());
}

TEST(BoundedQueueTest, PushFrontInsertsBeforeTheFirstValue)
{
    BoundedQueue<int> queue;
    queue.pushBack(2);
    queue.pushBack(3);
    EXPECT_EQ(0, queue.pushFront(1));
    {
        // The queue's own mutex is held while its first value is looked at in place. The length()
        // calls made without it come when no other thread is using the queue.
        LockGuard guard(queue.mutex());
        EXPECT_EQ(3, queue.length());
        EXPECT_EQ(1, queue.front());
    }
    std::vector<int> values;
    queue.removeAll(&values);
    EXPECT_EQ(range(1, 4), values);
    EXPECT_EQ(0, queue.length());
}

TEST(BoundedQueueTest, HighWaterMarkHoldsPushersUntilThereIsRoom)
{
    // With the mark at 2, a third push waits; one pop lets it in. A
    // removeAll of a queue at the mark wakes every waiting pusher.
    BoundedQueue<int> queue;
    queue.setHighWaterMark(2);
    queue.pushBack(1);
    queue.pushBack(2);
    std::atomic<int> pushed{0};
    {
        // The queue holds 1, 2 and is at its mark, so this push blocks. Popping 1 makes room, and
        // the queue becomes 0, 2, which is at the mark again for the two pushers below.
        testing::TestThread pusher([&] {
            queue.pushFront(0);
            ++pushed;
        });
        ASSERT_TRUE(testing::eventuallyAsleep(pusher.id()));
        EXPECT_EQ(0, pushed.load());
        int value = 0;
        ASSERT_EQ(0, queue.tryPopFront(&value));
        EXPECT_EQ(1, value);
    }
    EXPECT_EQ(1, pushed.load());
    {
        LockGuard guard(queue.mutex());
        // A push that had to wait still goes to the end it was meant for.
        EXPECT_EQ(0, queue.front());
    }

    testing::TestThread first([&] {
        queue.pushBack(3);
        ++pushed;
    });
    testing::TestThread second([&] {
        queue.pushBack(4);
        ++pushed;
    });
    ASSERT_TRUE(testing::eventuallyAsleep(first.id()));
    ASSERT_TRUE(testing::eventuallyAsleep(second.id()));
    std::vector<int> values;
    // Both pushers must be woken here. If only one were, the other would sleep on and its join()
    // would never return. Which of 3 and 4 gets in first is left open, so only the length is
    // checked.
    queue.removeAll(&values);
    EXPECT_EQ((std::vector<int>{0, 2}), values);
    first.join();
    second.join();
    EXPECT_EQ(3, pushed.load());
    EXPECT_EQ(2, queue.length());
}

TEST(BoundedQueueTest, BatchPopsTakeUpToTheirLimitInOrderAndWaitWhileEmpty)
{
    // 40 values: batches of at most 32 take 32, then 8, appended behind
    // what the vector held; a limit of 0 takes nothing and never waits.
    BoundedQueue<int> queue;
    for (int i = 0; i < 40; ++i) {
        queue.pushBack(i);
    }
    // The -1 already in the vector shows that a batch is added behind it and does not replace it.
    std::vector<int> batch{-1};
    EXPECT_EQ(0u, queue.popFrontBatch(0, &batch));
    EXPECT_EQ(32u, queue.popFrontBatch(32, &batch));
    std::vector<int> expected{-1};
    for (int i = 0; i < 32; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(expected, batch);
    batch.clear();
    EXPECT_EQ(8u, queue.popFrontBatch(32, &batch));
    EXPECT_EQ(range(32, 40), batch);
    EXPECT_EQ(0, queue.length());

    // An empty queue: the batch pop waits for the push.
    std::atomic<int> taken{-1};
    {
        testing::TestThread popper([&] {
            std::vector<int> values;
            // The limit is 32, yet one value is enough to end the wait: a batch pop does not hold
            // out for a full batch.
            taken = static_cast<int>(queue.popFrontBatch(32, &values));
            EXPECT_EQ((std::vector<int>{7}), values);
        });
        ASSERT_TRUE(testing::eventuallyAsleep(popper.id()));
        EXPECT_EQ(-1, taken.load());
        queue.pushBack(7);
    }
    EXPECT_EQ(1, taken.load());

    // At a high-water mark of 3 with two pushers waiting, a batch that
    // leaves one value frees two places: both pushers get in.
    queue.setHighWaterMark(3);
    for (int i = 0; i < 3; ++i) {
        queue.pushBack(i);
    }
    std::atomic<int> pushed{0};
    testing::TestThread first([&] {
        queue.pushBack(10);
        ++pushed;
    });
    testing::TestThread second([&] {
        queue.pushBack(11);
        ++pushed;
    });
    ASSERT_TRUE(testing::eventuallyAsleep(first.id()));
    ASSERT_TRUE(testing::eventuallyAsleep(second.id()));
    batch.clear();
    // The batch takes 0 and 1 and leaves 2. With 10 and 11 let in, the length is 3, back at the
    // mark.
    EXPECT_EQ(2u, queue.popFrontBatch(2, &batch));
    EXPECT_EQ((std::vector<int>{0, 1}), batch);
    first.join();
    second.join();
    EXPECT_EQ(2, pushed.load());
    EXPECT_EQ(3, queue.length());
}

TEST(BoundedQueueTest, RemoveAllReleasesValuesAndRingMemoryComesFromTheAllocator)
{
    // Declared outside the block so that it outlives the queue, which returns its memory on
    // destruction.
    testing_support::CountingAllocator allocator;
    {
        BoundedQueue<std::shared_ptr<int>> queue(3, &allocator);
        EXPECT_EQ(3u, queue.capacity());
        // Memory is already taken before the first push, since the constructor was given a
        // capacity.
        EXPECT_GT(allocator.outstanding(), 0u);
        auto value = std::make_shared<int>(1);
        queue.pushBack(value);
        queue.pushBack(value);
        // One reference is the local variable and two are the copies in the queue. removeAll()
        // without a vector must destroy both copies, not just reset the length.
        EXPECT_EQ(3, value.use_count());
        queue.removeAll();
        EXPECT_EQ(1, value.use_count());
        EXPECT_EQ(0, queue.length());
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

TEST(BoundedQueueTest, ConcurrentProducersAndConsumersLoseNothing)
{
    // Producer p pushes p * 2000 + 1 to p * 2000 + 2000, so together they push each number from 1
    // to 6,000 once. Two consumers pop 3,000 each, as many as are pushed, so the queue must end up
    // empty.
    constexpr int k_PRODUCERS = 3;
    constexpr int k_PER_PRODUCER = 2000;
    // Starting at capacity 4 below a mark of 8 lets the ring grow while threads are using it.
    BoundedQueue<int> queue(4);
    queue.setHighWaterMark(8);
    std::atomic<long> sum{0};
    std::vector<std::unique_ptr<testing::TestThread>> threads;
    for (int p = 0; p < k_PRODUCERS; ++p) {
        // p is captured by value because the loop changes it while the thread runs.
        threads.push_back(std::make_unique<testing::TestThread>([&queue, p] {
            for (int i = 1; i <= k_PER_PRODUCER; ++i) {
                // Both ends are used, so the order of arrival means nothing here and only the sum
                // is checked.
                if (i % 2 == 0) {
                    queue.pushBack(p * k_PER_PRODUCER + i);
                }
                else {
                    queue.pushFront(p * k_PER_PRODUCER + i);
                }
            }
        }));
    }
    for (int c = 0; c < 2; ++c) {
        threads.push_back(std::make_unique<testing::TestThread>([&queue, &sum] {
            for (int i = 0; i < k_PRODUCERS * k_PER_PRODUCER / 2; ++i) {
                int value = 0;
                if (i % 2 == 0) {
                    queue.popFront(&value);
                }
                else {
                    // On a time-out ASSERT_EQ leaves only this lambda: the consumer stops early
                    // and the sum comes out short.
                    ASSERT_EQ(0, queue.timedPopFront(&value, testing::fromNow(e_REALTIME, 30, 0)));
                }
                sum += value;
            }
        }));
    }
    // Destroying the threads waits for them, so sum is final when it is read. For n = 6,000 it
    // must be 18,003,000.
    threads.clear();
    const long n = k_PRODUCERS * k_PER_PRODUCER;
    EXPECT_EQ(n * (n + 1) / 2, sum.load());
    EXPECT_EQ(0, queue.length());
}

}  // namespace
}  // namespace qvlink::foundation::boundedQueueTest
