/*
 * Checks a reader-writer lock mainly through its 64-bit state word, which packs the reader, writer
 * and waiting-reader counts with flags and a generation. Threads are steered into a known state,
 * the word is compared with the expected sum, and eventuallyAsleep confirms that a thread is
 * really blocked. The upgrade tests cover the results of upgradeToWrite(): -1 without a read lock,
 * 0 for the upgrader that goes first, and 1 for one that had to queue as a writer. A mixed load at
 * the end checks exclusion under contention.
 */
#include "foundation/threads/readerwriterlock.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/foundation/threads/threadtesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::eventuallyAsleep;
using testing::TestThread;

// The state word's values as the lock's description gives them.
constexpr std::uint64_t k_INITIAL = 0x1000000000000;    // read-OK, all counts 0
// Writers are counted from bit 0, readers from bit 16 and waiting readers from bit 32. Read-OK,
// upgrade pending and reserved are bits 48, 49 and 50, and the generation starts at bit 52. The
// writer count includes writers that still wait, so two readers with one writer waiting give
// 0x20001.
constexpr std::uint64_t k_ONE_READER = 0x10000;
constexpr std::uint64_t k_ONE_WRITER = 0x1;
constexpr std::uint64_t k_ONE_WAITING_READER = 0x100000000;
constexpr std::uint64_t k_UPGRADE_PENDING = 0x2000000000000;
constexpr std::uint64_t k_RESERVED = 0x4000000000000;
constexpr std::uint64_t k_GENERATION_STEP = 0x10000000000000;

// Polls, because another thread makes the change at a moment the test cannot know.
bool eventuallyState(const ReaderWriterLock& lock, std::uint64_t expected)
{
    return eventually([&] { return lock.state() == expected; });
}

TEST(ReaderWriterLockTest, StateWordSteps)
{
    ReaderWriterLock lock;
    EXPECT_EQ(k_INITIAL, lock.state());

    lock.lockRead();
    EXPECT_EQ(k_INITIAL + k_ONE_READER, lock.state());
    lock.lockRead();  // no writer waits: a second read lock is fine
    EXPECT_EQ(k_INITIAL + 2 * k_ONE_READER, lock.state());
    lock.unlock();
    lock.unlock();
    EXPECT_EQ(k_INITIAL, lock.state());

    lock.lockWrite();
    EXPECT_EQ(k_ONE_WRITER, lock.state());  // read-OK cleared
    lock.unlock();
    EXPECT_EQ(k_INITIAL, lock.state());

    lock.lockUpgradable();
    // An upgradable lock counts as a reader and also books a writer place, while read-OK stays set
    // so that other readers can enter: 0x5000000010001.
    EXPECT_EQ(k_INITIAL | k_RESERVED | k_ONE_WRITER | k_ONE_READER, lock.state());
    lock.unlock();
    EXPECT_EQ(k_INITIAL, lock.state());

    {
        ReaderWriterLockGuard guard(&lock, ReaderWriterLockGuard::e_READ);
        EXPECT_EQ(k_INITIAL + k_ONE_READER, lock.state());
    }
    {
        ReaderWriterLockGuard guard(&lock, ReaderWriterLockGuard::e_WRITE);
        EXPECT_EQ(k_ONE_WRITER, lock.state());
    }
    EXPECT_EQ(k_INITIAL, lock.state());
}

TEST(ReaderWriterLockTest, WaitingWriterHoldsBackLaterReaders)
{
    ReaderWriterLock lock;
    std::atomic<int> writerIn{0};
    std::atomic<int> thirdReaderIn{0};

    lock.lockRead();
    // The thread ends with its read lock still held. Read locks are counted and not tied to a
    // thread, so the main thread can give back both.
    TestThread secondReader([&] { lock.lockRead(); });
    secondReader.join();
    ASSERT_EQ(k_INITIAL + 2 * k_ONE_READER, lock.state());

    TestThread writer([&] {
        lock.lockWrite();
        writerIn.store(1);
        // Holds the write lock until the third reader is counted as waiting, so the later
        // hand-over from writer to reader is certain to happen.
        ASSERT_TRUE(eventuallyState(lock, k_ONE_WRITER + k_ONE_WAITING_READER));
        EXPECT_EQ(0, thirdReaderIn.load());
        lock.unlock();
    });
    // The word shows that the writer has registered, with read-OK already cleared, and the sleep
    // check shows that it is blocked. The third reader must start after both, or it could enter as
    // an ordinary reader.
    ASSERT_TRUE(eventuallyState(lock, 2 * k_ONE_READER + k_ONE_WRITER));
    ASSERT_TRUE(eventuallyAsleep(writer.id()));

    TestThread thirdReader([&] {
        lock.lockRead();
        thirdReaderIn.store(1);
        EXPECT_EQ(1, writerIn.load());
        lock.unlock();
    });
    ASSERT_TRUE(eventuallyState(lock, 2 * k_ONE_READER + k_ONE_WRITER + k_ONE_WAITING_READER));
    ASSERT_TRUE(eventuallyAsleep(thirdReader.id()));

    // Read unlocks may come from any thread holding a read lock.
    lock.unlock();
    EXPECT_EQ(0, writerIn.load());
    ASSERT_TRUE(eventuallyAsleep(writer.id()));
    EXPECT_EQ(0, writerIn.load());
    lock.unlock();  // the last reader lets the writer in

    writer.join();
    thirdReader.join();
    EXPECT_EQ(1, thirdReaderIn.load());
    // The counts are back to 0, but handing the lock from the writer to the waiting reader has
    // moved the generation on by one step. Tests in which no reader had to wait end at plain
    // k_INITIAL.
    EXPECT_EQ(k_INITIAL + k_GENERATION_STEP, lock.state());
}

TEST(ReaderWriterLockTest, UnlockByAThreadThatHoldsNothing)
{
    ReaderWriterLock lock;
    lock.unlock();
    EXPECT_EQ(k_INITIAL, lock.state());

    // A writer holds the lock: a stranger's unlock changes nothing.
    std::atomic<bool> release{false};
    TestThread writer([&] {
        lock.lockWrite();
        while (!release.load()) {
            ThreadUtil::yield();
        }
        lock.unlock();
    });
    ASSERT_TRUE(eventuallyState(lock, k_ONE_WRITER));
    // Here the owner matters: the caller is not the writer, so the word must stay as it is and the
    // writer's own unlock must still work.
    lock.unlock();
    EXPECT_EQ(k_ONE_WRITER, lock.state());
    release.store(true);
    writer.join();
    EXPECT_EQ(k_INITIAL, lock.state());

    // While readers are active it counts as a read unlock.
    TestThread reader([&] { lock.lockRead(); });
    reader.join();
    EXPECT_EQ(k_INITIAL + k_ONE_READER, lock.state());
    lock.unlock();
    EXPECT_EQ(k_INITIAL, lock.state());
}

TEST(ReaderWriterLockTest, UpgradeWithoutReadLockFails)
{
    ReaderWriterLock lock;
    // With no reader counted there is nothing to upgrade, so the call fails at once and leaves the
    // word unchanged.
    EXPECT_EQ(-1, lock.upgradeToWrite());
    EXPECT_EQ(k_INITIAL, lock.state());
}

TEST(ReaderWriterLockTest, ReservingReaderAloneUpgradesAtOnce)
{
    ReaderWriterLock lock;
    lock.lockUpgradable();
    // The upgrade turns the read lock into the write lock: the reader count and the reservation
    // are gone, one writer is left, and a single unlock() frees it.
    EXPECT_EQ(0, lock.upgradeToWrite());
    EXPECT_EQ(k_ONE_WRITER, lock.state());
    lock.unlock();
    EXPECT_EQ(k_INITIAL, lock.state());

    // A plain reader alone upgrades at once too.
    lock.lockRead();
    EXPECT_EQ(0, lock.upgradeToWrite());
    EXPECT_EQ(k_ONE_WRITER, lock.state());
    lock.unlock();
    EXPECT_EQ(k_INITIAL, lock.state());
}

TEST(ReaderWriterLockTest, ReservingReaderWaitsForTheOtherReader)
{
    ReaderWriterLock lock;
    // upgradeToWrite() is expected to return -1, 0 or 1 in these tests, so -2 means that it has
    // not returned yet.
    std::atomic<int> result{-2};
    std::atomic<bool> otherReaderIn{false};
    std::atomic<bool> releaseOther{false};
    TestThread other([&] {
        lock.lockRead();
        otherReaderIn.store(true);
        while (!releaseOther.load()) {
            ThreadUtil::yield();
        }
        lock.unlock();
    });
    ASSERT_TRUE(eventually([&] { return otherReaderIn.load(); }));

    TestThread upgrader([&] {
        lock.lockUpgradable();
        result.store(lock.upgradeToWrite());
        // Holds the write lock now.
        EXPECT_EQ(k_ONE_WRITER, lock.state());
        lock.unlock();
    });
    // The one reader left is the other thread, since the upgrader has given up its own reader
    // count. Its booked writer place stays, the reservation has become a pending upgrade, and
    // read-OK is cleared to keep new readers out.
    ASSERT_TRUE(eventuallyState(lock, k_ONE_READER | k_ONE_WRITER | k_UPGRADE_PENDING));
    ASSERT_TRUE(eventuallyAsleep(upgrader.id()));
    EXPECT_EQ(-2, result.load());
    releaseOther.store(true);
    upgrader.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(k_INITIAL, lock.state());
}

TEST(ReaderWriterLockTest, SecondUpgraderQueuesAsWriter)
{
    // Two plain readers upgrade: the first waits as the upgrader (0), the
    // second lets it in and queues as an ordinary writer (1).
    ReaderWriterLock lock;
    std::atomic<int> firstResult{-2};
    std::atomic<int> secondResult{-2};
    std::atomic<int> writersInside{0};
    // Neither thread upgrades until both hold read locks. Otherwise the first could upgrade alone
    // and the second would not meet a pending upgrade.
    std::atomic<bool> bothRead{false};
    std::atomic<int> readers{0};

    auto body = [&](std::atomic<int>* result, bool first) {
        lock.lockRead();
        readers.fetch_add(1);
        ASSERT_TRUE(eventually([&] { return bothRead.load(); }));
        if (!first) {
            // The first has set the pending upgrade before this one upgrades.
            ASSERT_TRUE(eventually([&] { return (lock.state() & k_UPGRADE_PENDING) != 0; }));
        }
        // After a result of 1 another writer has been inside in between, so a caller could no
        // longer rely on what it read under its read lock.
        result->store(lock.upgradeToWrite());
        EXPECT_EQ(1, writersInside.fetch_add(1) + 1);
        writersInside.fetch_sub(1);
        lock.unlock();
    };
    TestThread a([&] { body(&firstResult, true); });
    TestThread b([&] { body(&secondResult, false); });
    ASSERT_TRUE(eventually([&] { return readers.load() == 2; }));
    bothRead.store(true);
    a.join();
    b.join();
    EXPECT_EQ(0, firstResult.load());
    EXPECT_EQ(1, secondResult.load());
    // Masks out the generation in bits 52 to 63 and compares just the counts and flags.
    EXPECT_EQ(k_INITIAL, lock.state() & ~0xfff0000000000000ULL);
}

TEST(ReaderWriterLockTest, MixedLoadKeepsWritersExclusive)
{
    ReaderWriterLock lock;
    long value = 0;  // written under the write lock, read under read locks
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    constexpr int k_ROUNDS = 1500;
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int t = 0; t < 6; ++t) {
            threads.push_back(std::make_unique<TestThread>([&, t] {
                for (int i = 0; i < k_ROUNDS; ++i) {
                    // Kind 0 writes, kind 1 takes an upgradable lock, and kinds 2 and 3 read. Kind
                    // 1 needs t + i to be odd, so threads 1, 3 and 5 meet it on even rounds and
                    // upgrade, while threads 0, 2 and 4 meet it on odd rounds and just read.
                    const int kind = (t + i) % 4;
                    if (kind == 0) {
                        lock.lockWrite();
                    }
                    else if (kind == 1) {
                        lock.lockUpgradable();
                    }
                    else {
                        lock.lockRead();
                    }
                    if (kind == 1 && i % 2 == 0) {
                        // The result can be ignored here: 0 and 1 both mean that the write lock is
                        // now held.
                        lock.upgradeToWrite();
                        EXPECT_EQ(0, writersInside.fetch_add(1));
                        EXPECT_EQ(0, readersInside.load());
                        ++value;
                        writersInside.fetch_sub(1);
                    }
                    else if (kind == 0) {
                        EXPECT_EQ(0, writersInside.fetch_add(1));
                        EXPECT_EQ(0, readersInside.load());
                        ++value;
                        writersInside.fetch_sub(1);
                    }
                    else {
                        readersInside.fetch_add(1);
                        EXPECT_EQ(0, writersInside.load());
                        // The volatile target keeps the compiler from dropping the read of value.
                        volatile long seen = value;
                        (void)seen;
                        readersInside.fetch_sub(1);
                    }
                    // One call ends every kind of lock, as unlock() works out from the state what
                    // the caller holds.
                    lock.unlock();
                }
            }));
        }
    }
    long expected = 0;
    for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < k_ROUNDS; ++i) {
            const int kind = (t + i) % 4;
            // Adds 1 for each round that writes. Kind 0 gives 6 * 375 = 2250 and the upgrades give
            // 3 * 375 = 1125, so 3375 in all.
            expected += kind == 0 || (kind == 1 && i % 2 == 0);
        }
    }
    EXPECT_EQ(expected, value);
    EXPECT_EQ(k_INITIAL, lock.state() & ~0xfff0000000000000ULL);
}

}  // namespace
}  // namespace qvlink::foundation
