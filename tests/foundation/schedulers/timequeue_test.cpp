/*
 * Exercises TimeQueue through its public calls: items go in with add, move with update, and leave
 * through remove, popDue or removeAll. The int handle that add returns packs a node index in its
 * low bits and an iteration count above them, so several tests work out the expected handle by
 * hand; with 17 index bits the two parts split at 131072. A full queue makes add return -1, while
 * remove and update return 0 on success and 1 when handle or key do not match. The last test runs
 * these calls from several threads and balances the counts.
 */
#include "foundation/threads/timequeue.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/foundation/schedulers/schedulertesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::TestThread;

using StringQueue = TimeQueue<std::string>;

// The data of the items, in the order popDue hands them back.
std::vector<std::string> popAllDue(StringQueue* queue, const TimeInterval& time)
{
    StringQueue::ItemVector items;
    // The cap of 1000 is far above the five items the largest caller queues, so only the time
    // decides what comes out.
    queue->popDue(time, 1000, &items);
    std::vector<std::string> result;
    for (const auto& item : items) {
        result.push_back(item.data());
    }
    return result;
}

const TimeInterval T1(1, 0);
const TimeInterval T2(2, 0);
const TimeInterval T3(3, 0);

TEST(TimeQueueTest, SeventeenIndexBitsHoldAtMost131070Items)
{
    TimeQueue<int> queue(17);
    const int first = queue.add(T1, 0);
    // Index 1 in the low 17 bits and iteration count 1 above them: 1 * 131072 + 1 = 131073.
    EXPECT_EQ(131073, first);
    std::vector<int> handles{first};
    // One item is already in, so the loop adds 131069 more, 131070 in total.
    for (int i = 1; i < 131070; ++i) {
        const int handle = queue.add(T1, i);
        ASSERT_NE(-1, handle) << i;
        handles.push_back(handle);
    }
    EXPECT_EQ(131070, queue.length());
    EXPECT_EQ(-1, queue.add(T1, 131070));  // the 131,071st add
    EXPECT_EQ(131070, queue.length());

    // One removal makes room for exactly one add: T2 gets in, and the add after it fails again.
    ASSERT_EQ(0, queue.remove(handles[500]));
    const int reused = queue.add(T2, 131071);
    ASSERT_NE(-1, reused);
    EXPECT_NE(handles[500], reused);
    EXPECT_EQ(handles[500] & 131071, reused & 131071);  // the freed node
    EXPECT_EQ(-1, queue.add(T2, 131072));
}

TEST(TimeQueueTest, StaleHandleFailsEvenAfterItsNodeIsReused)
{
    StringQueue queue(17);
    const int handle = queue.add(T1, "a");
    ASSERT_EQ(0, queue.remove(handle));
    EXPECT_EQ(1, queue.remove(handle));
    EXPECT_EQ(1, queue.update(handle, nullptr, T2));

    const int reused = queue.add(T1, "b");
    // Both handles have index 1, and the count goes from 1 to 2, so 131073 is followed by 262145.
    EXPECT_EQ(handle & 131071, reused & 131071);
    EXPECT_EQ(handle + 131072, reused);  // next iteration count
    // The old handle must not reach "b", which now sits in the same node; the length shows that
    // "b" stayed.
    EXPECT_EQ(1, queue.remove(handle));
    EXPECT_EQ(1, queue.update(handle, nullptr, T2));
    EXPECT_EQ(1, queue.length());

    // A popped item's handle is stale too.
    EXPECT_EQ((std::vector<std::string>{"b"}), popAllDue(&queue, T1));
    EXPECT_EQ(1, queue.remove(reused));
}

TEST(TimeQueueTest, HandlesOutsideTheNodeArrayFail)
{
    StringQueue queue(17);
    const int handle = queue.add(T1, "a");
    // With handle 131073 these are: -1, which a failed add returns; index 0 without and with a
    // count; 131074, the index of a node not yet used; and 1, the right index with a count of
    // zero.
    for (int bad : {-1, 0, 131072, handle + 1, handle & 131071}) {
        EXPECT_EQ(1, queue.remove(bad)) << bad;
        EXPECT_EQ(1, queue.update(bad, nullptr, T2)) << bad;
    }
    EXPECT_EQ(1, queue.length());
}

TEST(TimeQueueTest, IterationCountSkipsZeroWhenItWraps)
{
    // 30 index bits leave 2 bits of iteration count: 1, 2, 3, then 1 again.
    TimeQueue<int> queue(30);
    const std::uint32_t index = 1;
    // Counts 2 and 3 reach the sign bit, so valid handles can be negative: count 2 with index 1 is
    // -2147483647 as an int. Callers may test for -1, but not for a value below zero.
    const std::uint32_t expected[] = {(1u << 30) | index, (2u << 30) | index, (3u << 30) | index,
                                      (1u << 30) | index};
    for (std::uint32_t bits : expected) {
        const int handle = queue.add(T1, 7);
        EXPECT_EQ(static_cast<int>(bits), handle);
        // Freeing the node each round lets the next add take the same index with the next count.
        ASSERT_EQ(0, queue.remove(handle));
    }
}

TEST(TimeQueueTest, WrongKeyFails)
{
    StringQueue queue(17);
    // The two ints matter only for their different addresses, which serve as keys.
    int owner = 0;
    int other = 0;
    const int handle = queue.add(T1, "a", &owner);
    EXPECT_EQ(1, queue.remove(handle, &other));
    EXPECT_EQ(1, queue.remove(handle));  // the null key is a key too
    EXPECT_EQ(1, queue.update(handle, &other, T2));
    EXPECT_EQ(1, queue.update(handle, nullptr, T2));
    // Only the owner's update takes effect. The item read back below has the new time T2 but its
    // first handle, so an update does not make a handle stale.
    EXPECT_EQ(0, queue.update(handle, &owner, T2));

    StringQueue::Item item;
    // The null pointers show that a caller can leave out the length and the minimum and still
    // receive the item.
    EXPECT_EQ(0, queue.remove(handle, &owner, nullptr, nullptr, &item));
    EXPECT_EQ("a", item.data());
    EXPECT_EQ(T2, item.time());
    EXPECT_EQ(handle, item.handle());
    EXPECT_EQ(&owner, item.key());
}

TEST(TimeQueueTest, ItemsLeaveByTimeAndFirstInFirstOutWithinATime)
{
    StringQueue queue(17);
    queue.add(T2, "b1");
    queue.add(T1, "a1");
    queue.add(T2, "b2");
    queue.add(T1, "a2");
    queue.add(T2, "b3");
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1", "b2", "b3"}), popAllDue(&queue, T3));
    EXPECT_TRUE(queue.isEmpty());
}

TEST(TimeQueueTest, UpdateOntoAnOccupiedTimeGoesLast)
{
    StringQueue queue(17);
    const int a = queue.add(T1, "a");
    queue.add(T1, "b");
    const int c = queue.add(T2, "c");
    queue.add(T3, "d");
    // T1 holds a, b. Moving c there gives a, b, c; updating a to its own time then gives b, c, a.
    EXPECT_EQ(0, queue.update(c, nullptr, T1));
    EXPECT_EQ(0, queue.update(a, nullptr, T1));  // its own time: behind the others
    EXPECT_EQ((std::vector<std::string>{"b", "c", "a", "d"}), popAllDue(&queue, T3));
}

TEST(TimeQueueTest, UpdateOfTheOnlyItemOfItsTimeToThatTimeKeepsIt)
{
    StringQueue queue(17);
    const int a = queue.add(T1, "a");
    // No other item shares T1, so taking this one out before putting it back would leave that time
    // empty for a moment; the item must survive that.
    EXPECT_EQ(0, queue.update(a, nullptr, T1));
    EXPECT_EQ(1, queue.length());
    EXPECT_EQ((std::vector<std::string>{"a"}), popAllDue(&queue, T1));
}

TEST(TimeQueueTest, PopDueWithAMaximumLeavesTheRest)
{
    StringQueue queue(17);
    queue.add(T1, "a");
    queue.add(T1, "b");
    queue.add(T1, "c");
    queue.add(T2, "d");

    StringQueue::ItemVector items;
    int newLength = -1;
    TimeInterval newMinimum;
    // The limit cuts the pop off inside T1: "c" and "d" remain, hence the new length of 2.
    queue.popDue(T1, 2, &items, &newLength, &newMinimum);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ("a", items[0].data());
    EXPECT_EQ("b", items[1].data());
    EXPECT_EQ(T1, items[0].time());
    EXPECT_EQ(2, newLength);
    EXPECT_EQ(T1, newMinimum);  // "c" is now the first item of T1

    // Emptied so that the size check counts the items of the next call alone.
    items.clear();
    queue.popDue(T1, 5, &items, &newLength, &newMinimum);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ("c", items[0].data());
    EXPECT_EQ(1, newLength);
    EXPECT_EQ(T2, newMinimum);  // items not yet due stay

    TimeInterval untouched(99, 0);
    // Without a vector the due item is still removed. It is "d", the last one, so there is no
    // minimum left to report.
    queue.popDue(T2, 5, nullptr, &newLength, &untouched);
    EXPECT_EQ(0, newLength);
    EXPECT_EQ(TimeInterval(99, 0), untouched);  // written only when items remain
}

TEST(TimeQueueTest, BecameEarliestOnlyForANewEarliestTime)
{
    StringQueue queue(17);
    bool earliest = false;
    int remaining = 0;
    const struct {
        TimeInterval d_time;
        bool d_expected;
    } cases[] = {
        {T2, true},   // the first item
        {T2, false},  // exactly the time of the current earliest item
        {T3, false},  // later
        {T1, true},   // earlier than everything
        {T1, false},
    };
    int count = 0;
    // The queue carries over from row to row, so the order of the rows matters: T2 is the earliest
    // time until the fourth row brings T1.
    for (const auto& c : cases) {
        queue.add(c.d_time, "x", nullptr, &earliest, &remaining);
        EXPECT_EQ(c.d_expected, earliest) << c.d_time;
        EXPECT_EQ(++count, remaining);
    }
    const int late = queue.add(T3, "late");
    // The move to a time before T1 makes this item the earliest; the move back to T3 does not,
    // because T1 is still queued.
    EXPECT_EQ(0, queue.update(late, nullptr, TimeInterval(0, 5), &earliest));
    EXPECT_TRUE(earliest);
    EXPECT_EQ(0, queue.update(late, nullptr, T3, &earliest));
    EXPECT_FALSE(earliest);
}

TEST(TimeQueueTest, RemoveReportsTheNewLengthAndMinimum)
{
    StringQueue queue(17);
    const int a = queue.add(T1, "a");
    const int b = queue.add(T2, "b");
    int newLength = -1;
    TimeInterval newMinimum;
    EXPECT_EQ(0, queue.remove(a, nullptr, &newLength, &newMinimum));
    EXPECT_EQ(1, newLength);
    EXPECT_EQ(T2, newMinimum);
    TimeInterval untouched(99, 0);
    EXPECT_EQ(0, queue.remove(b, nullptr, &newLength, &untouched));
    EXPECT_EQ(0, newLength);
    EXPECT_EQ(TimeInterval(99, 0), untouched);
}

TEST(TimeQueueTest, RemoveAllHandsBackEveryItemEarliestFirst)
{
    StringQueue queue(17);
    // "b" goes in first although it is later, so the order checked below can come only from the
    // times.
    const int b = queue.add(T2, "b");
    const int a = queue.add(T1, "a1");
    queue.add(T1, "a2");
    StringQueue::ItemVector items;
    queue.removeAll(&items);
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ("a1", items[0].data());
    EXPECT_EQ(a, items[0].handle());
    EXPECT_EQ("a2", items[1].data());
    EXPECT_EQ("b", items[2].data());
    EXPECT_EQ(b, items[2].handle());
    EXPECT_TRUE(queue.isEmpty());
    // Handles of items that removeAll took out are as stale as those of a single remove.
    EXPECT_EQ(1, queue.remove(a));
    EXPECT_EQ(1, queue.remove(b));
}

TEST(TimeQueueTest, EveryRemovedItemsDataIsDestroyedOnce)
{
    // Each queued item holds one copy of the token, so the use count is 1 for this variable plus
    // the number of live items.
    auto token = std::make_shared<int>(0);
    {
        TimeQueue<std::shared_ptr<int>> queue(17);
        const int a = queue.add(T1, token);
        queue.add(T1, token);
        queue.add(T2, token);
        queue.add(T3, token);
        const int e = queue.add(T3, token);
        EXPECT_EQ(6, token.use_count());
        queue.remove(a);
        EXPECT_EQ(5, token.use_count());
        queue.popDue(T1, 10);
        EXPECT_EQ(4, token.use_count());
        // Three items are left here, one at T2 and two at T3. Moving one of them to T1 must not
        // keep removeAll from releasing all three.
        queue.update(e, nullptr, T1);
        queue.removeAll();
        EXPECT_EQ(1, token.use_count());
        queue.add(T1, token);  // destroyed with the queue
        EXPECT_EQ(2, token.use_count());
    }
    EXPECT_EQ(1, token.use_count());
}

TEST(TimeQueueTest, ConcurrentAddRemoveAndPopKeepTheCount)
{
    // Four threads add and remove their own items while one pops due ones;
    // every item leaves exactly once.
    TimeQueue<int> queue(17);
    // 4 * 3000 = 12000 adds stay far below the 131070 items that 17 index bits allow, so add
    // cannot run out of room.
    constexpr int k_THREADS = 4;
    constexpr int k_ROUNDS = 3000;
    std::atomic<int> removed{0};
    std::atomic<int> popped{0};
    std::atomic<bool> producing{true};
    {
        TestThread popper([&] {
            TimeQueue<int>::ItemVector items;
            while (producing.load()) {
                items.clear();
                queue.popDue(TimeInterval(5, 0), 16, &items);
                popped += static_cast<int>(items.size());
            }
        });
        std::vector<std::unique_ptr<TestThread>> producers;
        std::atomic<int> running{k_THREADS};
        for (int t = 0; t < k_THREADS; ++t) {
            producers.push_back(std::make_unique<TestThread>([&, t] {
                for (int i = 0; i < k_ROUNDS; ++i) {
                    const int handle = queue.add(TimeInterval(i % 7, 0), t);
                    ASSERT_NE(-1, handle);
                    // The popper may have taken the item first. Then remove returns 1, and the
                    // item is counted as popped instead of removed.
                    if (i % 2 == 0 && queue.remove(handle) == 0) {
                        ++removed;
                    }
                }
                if (--running == 0) {
                    producing.store(false);
                }
            }));
        }
        // The producers use the counter declared after this vector, which is destroyed before it,
        // so they have to be finished here.
        producers.clear();
    }
    // What the popper left (items at time 6 are never due for it).
    TimeQueue<int>::ItemVector rest;
    queue.removeAll(&rest);
    // A lost item would make the sum smaller than 12000, and one handed out twice would make it
    // larger.
    EXPECT_EQ(k_THREADS * k_ROUNDS, removed.load() + popped.load() + static_cast<int>(rest.size()));
}

}  // namespace
}  // namespace qvlink::foundation
