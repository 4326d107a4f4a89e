/*
 * Checks allocators that take memory from a backing allocator and hand out blocks aligned to 8
 * bytes: two block lists, a pool of equal blocks, and a multipool that picks a pool by request
 * size. The backing CountingAllocator logs the requests and what is still outstanding, and the
 * tests work out chunk sizes, reuse and leaks from that log. A pool serves from its newest chunk
 * first, then from the blocks given back, and takes a new chunk when both are used up. The
 * multipool marks a block with its pool's index, or with -1 for a request too large for the pools,
 * and that header decides the expected path.
 */
#include "foundation/memory/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "foundation/memory/blocklist.h"
#include "foundation/memory/multipoolallocator.h"
#include "testing/countingallocator.h"
#include "tests/foundation/pools/poolstesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing_support::CountingAllocator;
using testing::chunkBlocks;
using testing::headerOf;

// A request of 9 takes (9 + 15) rounded down to 8, which is 24: 8 bytes for the link and 16 for
// the rounded size.
TEST(BlockListTest, TakesLinkPlusRoundedSizeAndReleasesAll)
{
    struct Case {
        std::uint64_t request;
        std::uint64_t taken;  // (n + 15) rounded down to 8
    };
    const Case cases[] = {{1, 16}, {7, 16}, {8, 16}, {9, 24}, {16, 24}, {100, 112}};
    CountingAllocator backing;
    {
        BlockList list(&backing);
        EXPECT_EQ(list.allocate(0), nullptr);
        for (const Case& c : cases) {
            char* p = static_cast<char*>(list.allocate(c.request));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
            // Filling the whole request before release() checks that the caller's bytes do not
            // overlap what the list needs to find its blocks again.
            std::memset(p, 0x5a, c.request);
            EXPECT_EQ(backing.requests().back(), c.taken) << c.request;
        }
        list.release();
        EXPECT_EQ(backing.outstanding(), 0u);
        // The list stays usable after release(); this block is left for the destructor to give
        // back.
        list.allocate(3);
    }
    EXPECT_EQ(backing.outstanding(), 0u);  // the destructor releases
}

// The overhead is 16 bytes here, 8 more than in BlockList, since a single block can be taken out
// of the list. A request of 9 takes 16 + 16 = 32.
TEST(DeletableBlockListTest, GivesBackSingleBlocksInAnyOrder)
{
    struct Case {
        std::uint64_t request;
        std::uint64_t taken;  // (n + 23) rounded down to 8
    };
    const Case cases[] = {{1, 24}, {8, 24}, {9, 32}, {4105, 4128}};
    CountingAllocator backing;
    DeletableBlockList list(&backing);
    EXPECT_EQ(list.allocate(0), nullptr);
    std::vector<void*> blocks;
    for (const Case& c : cases) {
        blocks.push_back(list.allocate(c.request));
        std::memset(blocks.back(), 0x33, c.request);
        EXPECT_EQ(backing.requests().back(), c.taken) << c.request;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back()) % 8, 0u);
    }
    list.deallocate(nullptr);
    // Removing from the middle, the head and the tail covers the different neighbour situations; a
    // link left wrong would make a later deallocate or release() go astray.
    list.deallocate(blocks[1]);  // middle
    EXPECT_EQ(backing.outstanding(), 3u);
    list.deallocate(blocks[3]);  // newest (the head)
    list.deallocate(blocks[0]);  // oldest (the tail)
    EXPECT_EQ(backing.outstanding(), 1u);
    // One old block (blocks[2]) and this new one are in the list, so release() has to find both
    // after the removals.
    blocks.push_back(list.allocate(5));
    list.release();
    EXPECT_EQ(backing.outstanding(), 0u);
}

TEST(PoolTest, GeometricChunksHold1To32Blocks)
{
    CountingAllocator backing;
    Pool pool(24, &backing);
    std::set<void*> seen;
    // These are 96 blocks: the first 95 fill the chunks of 1, 2, 4, 8, 16, 32 and 32, and the last
    // one opens another chunk of 32, which shows that growth stops there.
    for (int i = 0; i < 1 + 2 + 4 + 8 + 16 + 32 + 32 + 1; ++i) {
        char* p = static_cast<char*>(pool.allocate());
        ASSERT_TRUE(seen.insert(p).second);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        std::memset(p, i, 24);
    }
    EXPECT_EQ(chunkBlocks(backing), (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 32, 32}));
}

TEST(PoolTest, ConstantGrowthTakesTheMaximumEveryTime)
{
    CountingAllocator backing;
    Pool pool(16, GrowthStrategy::e_CONSTANT, 5, &backing);
    // Eleven blocks in chunks of five need 5 + 5 + 1, so three chunks.
    for (int i = 0; i < 11; ++i) {
        pool.allocate();
    }
    ASSERT_EQ(backing.allocations(), 3u);
    const std::vector<std::uint64_t> sizes = backing.requests();
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[1], sizes[2]);
    // This is a lower bound of 88 bytes, the chunk's 8-byte link plus five blocks of 16; a pool
    // may use more per block.
    EXPECT_GE(sizes[0], 8u + 5 * 16);
}

TEST(PoolTest, FreedBlocksWaitUntilTheNewestChunkIsUsedUp)
{
    CountingAllocator backing;
    Pool pool(8, &backing);
    void* a = pool.allocate();  // chunk of 1
    void* b = pool.allocate();  // chunk of 2, one block left
    pool.deallocate(a);
    // The second block of the newest chunk is still unused, so it is handed out before the freed
    // one.
    void* c = pool.allocate();
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(pool.allocate(), a);  // the chunk is used up: the free list
    EXPECT_EQ(backing.allocations(), 2u);
    pool.deallocate(nullptr);
}

TEST(PoolTest, ReserveCapacityTakesExactlyTheShortfall)
{
    CountingAllocator backing;
    Pool pool(16, &backing);
    pool.reserveCapacity(4);  // a fresh pool: the reserved chunk becomes the newest chunk
    ASSERT_EQ(backing.allocations(), 1u);
    // The chunk's link takes 8 bytes and the rest is split among the four blocks; later checks use
    // this size to turn request sizes into block counts.
    const std::uint64_t blockBytes = (backing.requests()[0] - 8) / 4;
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(pool.allocate());
    }
    EXPECT_EQ(backing.allocations(), 1u);
    pool.deallocate(blocks[0]);
    pool.deallocate(blocks[1]);
    pool.reserveCapacity(2);  // two free blocks already
    EXPECT_EQ(backing.allocations(), 1u);
    // Five wanted minus two free leaves three.
    pool.reserveCapacity(5);  // three more, linked onto the free list
    ASSERT_EQ(backing.allocations(), 2u);
    EXPECT_EQ(backing.requests()[1], 8 + 3 * blockBytes);
    std::set<void*> seen;
    // Two freed blocks and three reserved ones must all come out, without repeats.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(seen.insert(pool.allocate()).second);
    }
    EXPECT_EQ(backing.allocations(), 2u);
    // Reserving did not advance the geometric growth: after reserved chunks of 4 and 3, the first
    // ordinary chunk still has one block.
    pool.allocate();  // replenishment starts with a chunk of one block
    EXPECT_EQ(backing.requests()[2], 8 + blockBytes);
}

TEST(PoolTest, ReleaseGivesBackEverythingAndKeepsTheChunkSize)
{
    CountingAllocator backing;
    Pool pool(8, &backing);
    // Giving a block back in each round lets three rounds get by with the chunks of 1 and 2, as
    // freed blocks are reused once the newest chunk is used up.
    for (int i = 0; i < 3; ++i) {
        pool.deallocate(pool.allocate());
        pool.allocate();
    }
    const std::size_t taken = backing.allocations();
    pool.release();
    EXPECT_EQ(backing.outstanding(), 0u);
    const int chunkSize = pool.chunkSize();
    EXPECT_GT(chunkSize, 1);
    pool.allocate();
    // The chunk size survives release(), so growth goes on from there instead of starting again at
    // one block.
    EXPECT_EQ(chunkBlocks(backing).back(), std::uint64_t(chunkSize));
    EXPECT_EQ(backing.allocations(), taken + 1);
}

// --- MultipoolAllocator ---------------------------------------------------

TEST(MultipoolAllocatorTest, SortsRequestsIntoTwelveClasses)
{
    struct Case {
        std::uint64_t size;
        std::int32_t pool;  // -1: a large block
    };
    // Class k serves requests up to 8 << k bytes, and the sizes sit on both sides of such limits:
    // 4096 still fits class 9, while 4097 needs class 10. Above 8 << 11 = 16384 no pool fits.
    const Case cases[] = {{1, 0},     {8, 0},     {9, 1},     {16, 1},    {17, 2},
                          {32, 2},    {33, 3},    {64, 3},    {65, 4},    {4096, 9},
                          {4097, 10}, {8192, 10}, {8193, 11}, {16384, 11}, {16385, -1}};
    CountingAllocator backing;
    MultipoolAllocator allocator(12, &backing);
    EXPECT_EQ(allocator.multipool().maxPooledSize(), 16384u);
    EXPECT_EQ(allocator.allocate(0), nullptr);
    for (const Case& c : cases) {
        char* p = static_cast<char*>(allocator.allocate(c.size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        std::memset(p, 0x77, c.size);
        EXPECT_EQ(headerOf(p), c.pool) << c.size;
        if (c.pool >= 0) {
            // The pool's blocks are 8 bytes larger than the class size, which leaves room for the
            // header: class 4 has blocks of 128 + 8 = 136.
            EXPECT_EQ(allocator.multipool().pool(c.pool).blockSize(), (8u << c.pool) + 8);
        } else {
            // a large block: (size + 8) in a deletable list block
            EXPECT_EQ(backing.requests().back(), (c.size + 8 + 23) & ~std::uint64_t(7));
            // A large block goes back to the backing allocator at once, so the count rises by one
            // with this call. For 16385 bytes that block took 16416.
            const std::size_t freed = backing.deallocations();
            allocator.deallocate(p);
            EXPECT_EQ(backing.deallocations(), freed + 1);
        }
    }
    allocator.deallocate(nullptr);
}

TEST(MultipoolAllocatorTest, DefaultHasTwelvePools)
{
    MultipoolAllocator allocator;
    EXPECT_EQ(allocator.multipool().numPools(), 12);
    // One byte more than the largest default class.
    void* p = allocator.allocate(16385);
    EXPECT_EQ(headerOf(p), -1);
    allocator.deallocate(p);
}

TEST(MultipoolAllocatorTest, FreedBlockWaitsWhileTheNewestChunkHasRoom)
{
    CountingAllocator backing;
    MultipoolAllocator allocator(12, &backing);
    // The sizes 8, 7 and 1 used in this test all fall into class 0, so the four requests share one
    // pool and its free list.
    void* a = allocator.allocate(8);   // chunk of 1
    void* b = allocator.allocate(8);   // chunk of 2, one left
    allocator.deallocate(a);
    void* c = allocator.allocate(7);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    void* d = allocator.allocate(1);   // the chunk is used up
    EXPECT_EQ(d, a);
    EXPECT_EQ(headerOf(d), 0);         // the header is rewritten over the free-list link
    EXPECT_EQ(backing.allocations(), 2u + 1u);  // the pool array and two chunks
}

TEST(MultipoolAllocatorTest, ReservedBlocksNeedNoBackingCalls)
{
    CountingAllocator backing;
    MultipoolAllocator allocator(12, &backing);
    allocator.reserveCapacity(0, 4);  // nothing
    const std::size_t before = backing.allocations();
    // A size of 1 selects class 0, the pool that also serves the requests of 8 bytes below.
    allocator.reserveCapacity(1, 4);
    EXPECT_EQ(backing.allocations(), before + 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(headerOf(allocator.allocate(8)), 0);
    }
    EXPECT_EQ(backing.allocations(), before + 1);
    // The four reserved blocks are used up, so the fifth request costs one backing call.
    allocator.allocate(8);
    EXPECT_EQ(backing.allocations(), before + 2);
}

TEST(MultipoolAllocatorTest, ReleaseThenAllocateWorksAndKeepsChunkSizes)
{
    CountingAllocator backing;
    MultipoolAllocator allocator(12, &backing);
    std::set<void*> before;
    for (int i = 0; i < 7; ++i) {  // chunks of 1, 2 and 4 blocks
        before.insert(allocator.allocate(16));
    }
    // Larger than 16384, so it bypasses the pools, and release() has to give it back as well.
    allocator.allocate(20000);
    const std::size_t arrayAndChunks = backing.allocations();
    allocator.release();
    EXPECT_EQ(backing.outstanding(), 1u);  // only the pool array is left
    // Request 0 was the pool array, so request 1 is the first chunk, which holds a single block.
    const std::uint64_t firstChunk = backing.requests()[1];
    char* p = static_cast<char*>(allocator.allocate(16));
    std::memset(p, 1, 16);
    EXPECT_EQ(headerOf(p), 1);
    ASSERT_EQ(backing.allocations(), arrayAndChunks + 1);
    // Without the 8-byte link the first chunk is the size of one block, so the quotient is the
    // number of blocks in the new chunk.
    EXPECT_EQ((backing.requests().back() - 8) / (firstChunk - 8), 8u);  // the next size after 4
    for (int i = 0; i < 7; ++i) {
        allocator.allocate(16);  // served from the new chunk of 8
    }
    EXPECT_EQ(backing.allocations(), arrayAndChunks + 1);
}

TEST(MultipoolAllocatorTest, DestructionGivesEverythingBack)
{
    CountingAllocator backing;
    {
        MultipoolAllocator allocator(3, &backing);
        EXPECT_EQ(allocator.multipool().maxPooledSize(), 32u);
        // Three pools end at 8 << 2 = 32 bytes, so 33 is already a large block. It and the block
        // of 32 are still held when the allocator is destroyed, and both must go back.
        EXPECT_EQ(headerOf(allocator.allocate(33)), -1);
        EXPECT_EQ(headerOf(allocator.allocate(32)), 2);
        allocator.deallocate(allocator.allocate(3));
    }
    EXPECT_EQ(backing.outstanding(), 0u);
}

// Unlike allocate(), which serves 16385 bytes as a large block, reserving has no pool to fill for
// that size and stops the process with an assertion.
TEST(MultipoolAllocatorDeathTest, ReservingAboveTheLargestClassIsRefused)
{
    MultipoolAllocator allocator;
    EXPECT_DEATH(allocator.reserveCapacity(16385, 1), "Assertion failed");
}

}  // namespace
}  // namespace qvlink::foundation
