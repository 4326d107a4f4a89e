/*
 * Checks a reader-writer mutex through its state word, which is 0 when free and holds a reader
 * count, a waiting-writer count and a writer bit. The tests show how unlock() picks the read or
 * write form, that a writer waiting for readers shuts out later readers, and that a second writer
 * is counted while it waits. A mixed load then checks that writers stay exclusive and the word
 * returns to 0.
 */
#include "foundation/threads/readerwritermutex.h"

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

// The writer bit is bit 60, waiting writers are counted from bit 32 and active readers from bit 0.
constexpr std::uint64_t k_WRITER_BIT = 0x1000000000000000;
constexpr std::uint64_t k_WAITING_WRITER = 0x100000000;

TEST(ReaderWriterMutexTest, StateWordAndUnlockDispatch)
{
    ReaderWriterMutex mutex;
    EXPECT_EQ(0u, mutex.state());
    mutex.lockRead();
    mutex.lockRead();
    EXPECT_EQ(2u, mutex.state());
    mutex.unlock();  // readers active: a read unlock
    mutex.unlockRead();
    EXPECT_EQ(0u, mutex.state());
    mutex.lockWrite();
    EXPECT_EQ(k_WRITER_BIT, mutex.state());
    mutex.unlock();  // no reader: a write unlock
    EXPECT_EQ(0u, mutex.state());
    mutex.lockWrite();
    mutex.unlockWrite();
    EXPECT_EQ(0u, mutex.state());
}

TEST(ReaderWriterMutexTest, WriterWaitsExactlyUntilTheLastReaderUnlocks)
{
    ReaderWriterMutex mutex;
    std::atomic<bool> writerIn{false};
    std::atomic<bool> lateReaderIn{false};

    mutex.lockRead();
    mutex.lockRead();
    TestThread writer([&] {
        mutex.lockWrite();
        writerIn.store(true);
        EXPECT_FALSE(lateReaderIn.load());
        mutex.unlockWrite();
    });
    // The writer claims its bit before the readers have left, and that bit is what stops new
    // readers. The word is then the bit plus the 2 readers still inside.
    ASSERT_TRUE(eventually([&] { return mutex.state() == (k_WRITER_BIT | 2); }));
    ASSERT_TRUE(eventuallyAsleep(writer.id()));

    // A reader that comes while the writer waits does not enter.
    TestThread lateReader([&] {
        mutex.lockRead();
        lateReaderIn.store(true);
        mutex.unlockRead();
    });
    ASSERT_TRUE(eventuallyAsleep(lateReader.id()));

    mutex.unlockRead();
    ASSERT_TRUE(eventuallyAsleep(writer.id()));
    EXPECT_FALSE(writerIn.load());
    // One reader is left. The late reader sleeps without being part of the count, or this would be
    // 2.
    EXPECT_EQ(k_WRITER_BIT | 1, mutex.state());

    mutex.unlockRead();  // the last reader lets the writer in
    writer.join();
    EXPECT_TRUE(writerIn.load());
    lateReader.join();
    EXPECT_TRUE(lateReaderIn.load());
    EXPECT_EQ(0u, mutex.state());
}

TEST(ReaderWriterMutexTest, WaitingWriterIsCounted)
{
    ReaderWriterMutex mutex;
    mutex.lockWrite();
    TestThread second([&] {
        mutex.lockWrite();
        mutex.unlockWrite();
    });
    // The bit belongs to the first writer here, so the second shows up in the waiting count. A
    // writer that waits just for readers holds the bit itself and is not counted there.
    ASSERT_TRUE(eventually([&] { return mutex.state() == (k_WRITER_BIT | k_WAITING_WRITER); }));
    mutex.unlockWrite();
    second.join();
    EXPECT_EQ(0u, mutex.state());
}

TEST(ReaderWriterMutexTest, MixedLoadKeepsWritersExclusive)
{
    ReaderWriterMutex mutex;
    // A plain long, so the mutex alone keeps the increments from being lost.
    long value = 0;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    constexpr int k_ROUNDS = 2000;
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int t = 0; t < 6; ++t) {
            threads.push_back(std::make_unique<TestThread>([&, t] {
                for (int i = 0; i < k_ROUNDS; ++i) {
                    // A thread writes in every third round, and its neighbours do so in different
                    // rounds, so reads and writes overlap between threads.
                    if ((t + i) % 3 == 0) {
                        mutex.lockWrite();
                        EXPECT_EQ(0, writersInside.fetch_add(1));
                        EXPECT_EQ(0, readersInside.load());
                        ++value;
                        writersInside.fetch_sub(1);
                        mutex.unlockWrite();
                    }
                    else {
                        mutex.lockRead();
                        readersInside.fetch_add(1);
                        EXPECT_EQ(0, writersInside.load());
                        volatile long seen = value;
                        (void)seen;
                        readersInside.fetch_sub(1);
                        mutex.unlockRead();
                    }
                }
            }));
        }
    }
    long expected = 0;
    for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < k_ROUNDS; ++i) {
            // In any round two of the six threads write, so the sum is 2 * 2000 = 4000.
            expected += (t + i) % 3 == 0;
        }
    }
    EXPECT_EQ(expected, value);
    EXPECT_EQ(0u, mutex.state());
}

}  // namespace
}  // namespace qvlink::foundation
