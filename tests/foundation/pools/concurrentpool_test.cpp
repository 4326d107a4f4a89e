#include "foundation/memory/concurrentpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "foundation/memory/concurrentallocatoradapter.h"
#include "foundation/memory/concurrentmultipoolallocator.h"
#include "foundation/memory/concurrentpoolallocator.h"
#include "testing/countingallocator.h"
#include "testing/sanitizers.h"
#include "tests/foundation/pools/poolstesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing_support::CountingAllocator;
using testing::chunkBlocks;
using testing::headerOf;

// Iterations per thread of the stress tests. ThreadSanitizer and the 32-bit
// build (run under an emulator) are much slower, so they run fewer.
#if defined(QV_THREAD_SANITIZER) || defined(__i386__)
constexpr int k_STRESS_ITERATIONS = 100000;
#else
constexpr int k_STRESS_ITERATIONS = 1000000;
#endif
constexpr int k_STRESS_THREADS = 8;

TEST(ConcurrentPoolTest, GeometricChunksHold1To32Blocks)
{
    CountingAllocator backing;
    ConcurrentPool pool(40, &backing);
    EXPECT_EQ(pool.blockSize(), 40u);
    std::set<void*> seen;
    for (int i = 0; i < 1 + 2 + 4 + 8 + 16 + 32 + 32 + 1; ++i) {
        char* p = static_cast<char*>(pool.allocate());
        ASSERT_TRUE(seen.insert(p).second);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        std::memset(p, i, 40);
    }
    EXPECT_EQ(chunkBlocks(backing), (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 32, 32}));
}

TEST(ConcurrentPoolTest, ConstantGrowthTakesTheMaximumEveryTime)
{
    CountingAllocator backing;
    ConcurrentPool pool(8, GrowthStrategy::e_CONSTANT, 3, &backing);
    for (int i = 0; i < 7; ++i) {
        pool.allocate();
    }
    const std::vector<std::uint64_t> sizes = backing.requests();
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], sizes[2]);
}

// The free-list links live in the pool's own header words: a given-back
// block keeps every byte its owner wrote.
TEST(ConcurrentPoolTest, LinksStayOutOfTheCallersMemory)
{
    for (std::uint64_t size : {1u, 8u, 24u}) {
        ConcurrentPool pool(size);
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < 7; ++i) {
            blocks.push_back(static_cast<unsigned char*>(pool.allocate()));
            std::memset(blocks.back(), 0xA0 + i, size);
        }
        for (unsigned char* p : blocks) {
            pool.deallocate(p);
        }
        std::set<unsigned char*> again;
        for (int i = 0; i < 7; ++i) {
            again.insert(static_cast<unsigned char*>(pool.allocate()));
        }
        EXPECT_EQ(again, std::set<unsigned char*>(blocks.begin(), blocks.end()));
        for (int i = 0; i < 7; ++i) {
            for (std::uint64_t j = 0; j < size; ++j) {
                ASSERT_EQ(blocks[i][j], 0xA0 + i) << "size " << size << " block " << i;
            }
        }
    }
}

TEST(ConcurrentPoolTest, ReserveCapacityCountsTheFreeBlocksFirst)
{
    CountingAllocator backing;
    ConcurrentPool pool(16, &backing);
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i) {  // chunks of 1 and 2
        blocks.push_back(pool.allocate());
    }
    for (void* p : blocks) {
        pool.deallocate(p);
    }
    ASSERT_EQ(backing.allocations(), 2u);
    pool.reserveCapacity(2);
    pool.reserveCapacity(3);
    EXPECT_EQ(backing.allocations(), 2u);  // three free blocks already
    pool.reserveCapacity(5);               // two more, exactly
    ASSERT_EQ(backing.allocations(), 3u);
    EXPECT_EQ(chunkBlocks(backing).back(), 2u);
    std::set<void*> seen;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(seen.insert(pool.allocate()).second);
    }
    EXPECT_EQ(backing.allocations(), 3u);
    pool.allocate();  // replenishment goes on with a chunk of 4
    EXPECT_EQ(chunkBlocks(backing).back(), 4u);
}

TEST(ConcurrentPoolTest, ReleaseGivesBackEverythingAndKeepsTheChunkSize)
{
    CountingAllocator backing;
    {
        ConcurrentPool pool(8, &backing);
        for (int i = 0; i < 4; ++i) {  // chunks of 1, 2 and 4
            pool.allocate();
        }
        pool.release();
        EXPECT_EQ(backing.outstanding(), 0u);
        EXPECT_EQ(pool.chunkSize(), 8);
        pool.allocate();
        EXPECT_EQ(chunkBlocks(backing).back(), 8u);
        pool.deallocate(nullptr);
    }
    EXPECT_EQ(backing.outstanding(), 0u);
}

// Every thread takes a block, stamps all of it with its own pattern, checks
// the stamp and gives the block back; a block handed to two owners at once
// shows up as a broken stamp (or as a report of ThreadSanitizer).
TEST(ConcurrentPoolTest, StressNoBlockIsHandedOutTwice)
{
    constexpr std::uint64_t k_SIZE = 32;
    ConcurrentPool pool(k_SIZE);
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_STRESS_THREADS; ++t) {
        threads.emplace_back([&pool, &broken, t] {
            constexpr int k_HELD = 4;  // a few blocks held at once mixes the free list
            std::uint64_t* held[k_HELD] = {};
            for (int i = 0; i < k_STRESS_ITERATIONS; ++i) {
                const int slot = i % k_HELD;
                if (held[slot]) {
                    const std::uint64_t stamp = held[slot][0];
                    for (std::uint64_t w = 1; w < k_SIZE / 8; ++w) {
                        if (held[slot][w] != stamp) {
                            broken.fetch_add(1, std::memory_order_relaxed);
                        }
                    }
                    if (stamp >> 32 != std::uint64_t(t)) {
                        broken.fetch_add(1, std::memory_order_relaxed);
                    }
                    pool.deallocate(held[slot]);
                }
                std::uint64_t* p = static_cast<std::uint64_t*>(pool.allocate());
                const std::uint64_t stamp = (std::uint64_t(t) << 32) | std::uint32_t(i);
                for (std::uint64_t w = 0; w < k_SIZE / 8; ++w) {
                    p[w] = stamp;
                }
                held[slot] = p;
            }
            for (std::uint64_t* p : held) {
                pool.deallocate(p);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(broken.load(), 0);
}

// Threads take and give back blocks of a small pool while another thread
// keeps reserving: each reservation detaches the free list and pushes it
// back, while the others pop and push. A pop that read the link of the
// list's last block before it was pushed back must not cut off the blocks
// pushed meanwhile. Once the threads have ended, every block the pool
// created is free again: taking them all needs no new chunk.
TEST(ConcurrentPoolTest, StressReserveLosesNoFreeBlock)
{
    constexpr int k_THREADS = 4;
    // As many blocks as threads: while the others hold theirs, a thread
    // takes the only free block, whose link is null.
    constexpr int k_BLOCKS = k_THREADS;
    constexpr std::uint64_t k_SIZE = 64;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    CountingAllocator backing;
    ConcurrentPool pool(k_SIZE, GrowthStrategy::e_CONSTANT, k_BLOCKS, &backing);
    pool.reserveCapacity(k_BLOCKS);
    std::atomic<int> running{k_THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.emplace_back([&, t] {
            // The time bound ends the run first, unless the machine is fast.
            for (int i = 0; i < 10 * k_STRESS_ITERATIONS; ++i) {
                void* p = pool.allocate();
                std::memset(p, t, k_SIZE);
                pool.deallocate(p);
                if (i % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
                    break;
                }
            }
            running.fetch_sub(1);
        });
    }
    threads.emplace_back([&] {
        while (running.load() > 0) {
            pool.reserveCapacity(0);  // detaches and pushes back what is free
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::uint64_t created = 0;
    for (std::uint64_t request : backing.requests()) {
        created += (request - 8) / pool.internalBlockSize();  // after the chunk's link
    }
    const std::size_t chunks = backing.allocations();
    std::set<void*> taken;
    for (std::uint64_t i = 0; i < created; ++i) {
        EXPECT_TRUE(taken.insert(pool.allocate()).second);
    }
    EXPECT_EQ(backing.allocations(), chunks) << "blocks fell off the free list";
}

// --- ConcurrentPoolAllocator ----------------------------------------------

TEST(ConcurrentPoolAllocatorTest, FirstRequestFixesTheBlockSize)
{
    CountingAllocator backing;
    {
        ConcurrentPoolAllocator allocator(&backing);
        EXPECT_EQ(allocator.allocate(0), nullptr);
        EXPECT_EQ(allocator.blockSize(), 0u);
        char* first = static_cast<char*>(allocator.allocate(24));
        EXPECT_EQ(allocator.blockSize(), 24u);
        EXPECT_EQ(headerOf(first), 0x111902);
        std::memset(first, 0xEE, 24);
        std::vector<char*> pooled{first};
        for (std::uint64_t size : {1u, 8u, 23u, 24u}) {
            pooled.push_back(static_cast<char*>(allocator.allocate(size)));
            EXPECT_EQ(headerOf(pooled.back()), 0x111902) << size;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pooled.back()) % 8, 0u);
            std::memset(pooled.back(), 0xEE, size);
        }
        const std::size_t chunks = backing.allocations();
        char* large = static_cast<char*>(allocator.allocate(25));
        EXPECT_EQ(headerOf(large), 0);
        ASSERT_EQ(backing.allocations(), chunks + 1);
        EXPECT_EQ(backing.requests().back(), 25u + 8u);
        EXPECT_EQ(static_cast<void*>(large - 8), backing.addresses().back());
        std::memset(large, 0xEE, 25);

        allocator.deallocate(large);  // straight back to the backing allocator
        EXPECT_EQ(backing.deallocations(), 1u);
        for (char* p : pooled) {
            allocator.deallocate(p);  // back to the pool
        }
        EXPECT_EQ(backing.deallocations(), 1u);
        allocator.deallocate(nullptr);
        // The pool's own bookkeeping survived the headers: reuse works.
        std::set<void*> again;
        for (int i = 0; i < 5; ++i) {
            char* p = static_cast<char*>(allocator.allocate(24));
            EXPECT_EQ(headerOf(p), 0x111902);
            again.insert(p);
        }
        EXPECT_EQ(again, std::set<void*>(pooled.begin(), pooled.end()));
        EXPECT_EQ(backing.allocations(), chunks + 1);
    }
    EXPECT_EQ(backing.outstanding(), 0u);
}

TEST(ConcurrentPoolAllocatorTest, ConcurrentFirstRequestsInitialiseOnce)
{
    CountingAllocator backing;
    ConcurrentPoolAllocator allocator(&backing);
    std::atomic<bool> go{false};
    std::vector<void*> results(k_STRESS_THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_STRESS_THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            results[t] = allocator.allocate(16);
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(allocator.blockSize(), 16u);
    EXPECT_EQ(std::set<void*>(results.begin(), results.end()).size(), results.size());
    for (void* p : results) {
        EXPECT_EQ(headerOf(p), 0x111902);
        allocator.deallocate(p);
    }
}

// --- ConcurrentMultipoolAllocator -----------------------------------------

TEST(ConcurrentMultipoolAllocatorTest, SortsRequestsIntoTenClasses)
{
    struct Case {
        std::uint64_t size;
        std::int32_t pool;  // -1: a large block
    };
    const Case cases[] = {{1, 0},  {8, 0},  {9, 1},    {16, 1},   {17, 2},
                          {33, 3}, {65, 4}, {2049, 9}, {4096, 9}, {4097, -1}};
    CountingAllocator backing;
    ConcurrentMultipoolAllocator allocator(&backing);
    EXPECT_EQ(allocator.numPools(), 10);
    EXPECT_EQ(allocator.maxPooledSize(), 4096u);
    EXPECT_EQ(allocator.allocate(0), nullptr);
    for (const Case& c : cases) {
        char* p = static_cast<char*>(allocator.allocate(c.size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        std::memset(p, 0x42, c.size);
        EXPECT_EQ(headerOf(p), c.pool) << c.size;
        if (c.pool >= 0) {
            EXPECT_EQ(allocator.pool(c.pool).blockSize(), (8u << c.pool) + 8);
        } else {
            EXPECT_EQ(backing.requests().back(), (c.size + 8 + 23) & ~std::uint64_t(7));
        }
        allocator.deallocate(p);
    }
    EXPECT_EQ(backing.deallocations(), 1u);  // only the large block went back
    allocator.deallocate(nullptr);
}

TEST(ConcurrentMultipoolAllocatorTest, ReleaseKeepsChunkSizesAndDestructionFreesAll)
{
    CountingAllocator backing;
    {
        ConcurrentMultipoolAllocator allocator(4, &backing);
        EXPECT_EQ(allocator.maxPooledSize(), 64u);
        const std::size_t arrayOnly = backing.allocations();
        for (int i = 0; i < 3; ++i) {  // chunks of 1 and 2
            allocator.allocate(64);
        }
        allocator.allocate(65);
        const std::uint64_t firstChunk = backing.requests()[arrayOnly];
        allocator.release();
        EXPECT_EQ(backing.outstanding(), 1u);  // the pool array
        EXPECT_EQ(headerOf(allocator.allocate(40)), 3);
        EXPECT_EQ((backing.requests().back() - 8) / (firstChunk - 8), 4u);
        allocator.allocate(100);
    }
    EXPECT_EQ(backing.outstanding(), 0u);
}

TEST(ConcurrentMultipoolAllocatorTest, StressMixedSizesFromManyThreads)
{
    ConcurrentMultipoolAllocator allocator;
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_STRESS_THREADS; ++t) {
        threads.emplace_back([&allocator, &broken, t] {
            for (int i = 0; i < k_STRESS_ITERATIONS / 20; ++i) {
                const std::uint64_t size = 1 + (std::uint64_t(i) * 37 + t * 101) % 5000;
                unsigned char* p = static_cast<unsigned char*>(allocator.allocate(size));
                const unsigned char stamp = static_cast<unsigned char>(t * 16 + i);
                std::memset(p, stamp, size);
                if (p[0] != stamp || p[size - 1] != stamp) {
                    broken.fetch_add(1);
                }
                allocator.deallocate(p);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(broken.load(), 0);
}

// --- ConcurrentAllocatorAdapter -------------------------------------------

// A backing allocator that lets another thread try to take the mutex during
// every call: while the adapter holds it, the other thread gets it only
// after the call has finished.
class LockProbeAllocator : public Allocator {
  public:
    explicit LockProbeAllocator(Mutex* mutex) : d_mutex_p(mutex) {}
    ~LockProbeAllocator() override
    {
        for (std::thread& thread : d_probes) {
            thread.join();
        }
    }

    void* allocate(std::uint64_t size) override
    {
        probe();
        return NewDeleteAllocator::singleton().allocate(size);
    }
    void deallocate(void* address) override
    {
        probe();
        NewDeleteAllocator::singleton().deallocate(address);
    }

    // Waits for the probes and returns how many took the mutex while a call
    // was still running.
    int probesInsideCalls()
    {
        for (std::thread& thread : d_probes) {
            thread.join();
        }
        d_probes.clear();
        return d_inside.load();
    }

    int calls = 0;

  private:
    void probe()
    {
        ++calls;
        d_inCall.store(true);
        auto acquired = std::make_shared<std::atomic<bool>>(false);
        d_probes.emplace_back([this, acquired] {
            d_mutex_p->lock();
            if (d_inCall.load()) {
                d_inside.fetch_add(1);
            }
            acquired->store(true);
            d_mutex_p->unlock();
        });
        // Give the probe a bounded chance to run while the call lasts.
        for (int i = 0; i < 2000 && !acquired->load(); ++i) {
            std::this_thread::yield();
        }
        d_inCall.store(false);
    }

    Mutex* d_mutex_p;
    std::atomic<bool> d_inCall{false};
    std::atomic<int> d_inside{0};
    std::vector<std::thread> d_probes;
};

TEST(ConcurrentAllocatorAdapterTest, HoldsTheMutexAroundEveryCall)
{
    Mutex mutex;
    LockProbeAllocator backing(&mutex);
    ConcurrentAllocatorAdapter adapter(&mutex, &backing);
    EXPECT_EQ(adapter.mutex(), &mutex);
    EXPECT_EQ(adapter.allocator(), &backing);
    void* p = adapter.allocate(10);
    adapter.deallocate(p);
    EXPECT_EQ(backing.calls, 2);
    EXPECT_EQ(backing.probesInsideCalls(), 0);
}

TEST(ConcurrentAllocatorAdapterTest, WithoutAMutexItOnlyForwards)
{
    CountingAllocator backing;
    ConcurrentAllocatorAdapter adapter(nullptr, &backing);
    void* p = adapter.allocate(10);
    EXPECT_EQ(backing.requests(), std::vector<std::uint64_t>{10});
    adapter.deallocate(p);
    EXPECT_EQ(backing.deallocations(), 1u);
    EXPECT_EQ(adapter.allocate(0), nullptr);
}

}  // namespace
}  // namespace qvlink::foundation
