/*
 * Checks the allocators that hand out memory by moving a cursor through blocks taken from a
 * backing allocator. A counting allocator stands behind them, so the tests can compare the exact
 * block sizes requested, the blocks given back and the owner of an address. Blocks come from size
 * classes that double, from a constant size, or as dedicated blocks when no class fits. Rewinding
 * moves back to the start and keeps the reusable blocks, while release and destruction return
 * them. The buffered variants use up a given or built-in buffer before asking for a block.
 */
#include "foundation/memory/sequentialallocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testing/countingallocator.h"

namespace {

using qvlink::foundation::AlignmentStrategy;
using qvlink::foundation::BufferedSequentialAllocator;
using qvlink::foundation::GrowthStrategy;
using qvlink::foundation::LocalSequentialAllocator;
using qvlink::foundation::SequentialAllocator;
using qvlink::foundation::SequentialPool;
using testing_support::CountingAllocator;

// Gives the signed distance in bytes from the first address to the second. It has a meaning only
// while both lie in the same block.
std::intptr_t offset(const void* from, const void* to)
{
    return static_cast<const char*>(to) - static_cast<const char*>(from);
}

TEST(SequentialAllocator, ZeroBytesGiveNullAndLeaveTheCursor)
{
    CountingAllocator backing;
    SequentialAllocator allocator(&backing);
    EXPECT_EQ(allocator.allocate(0), nullptr);
    // Construction and a request for zero bytes take nothing from the backing allocator; the first
    // block is fetched on the first real request.
    EXPECT_TRUE(backing.requests().empty());
    allocator.allocate(10);
    const auto cursor = allocator.pool().cursor();
    EXPECT_EQ(allocator.allocate(0), nullptr);
    EXPECT_EQ(allocator.pool().cursor(), cursor);
}

TEST(SequentialAllocator, BlocksGrowGeometricallyFromTheInitialSize)
{
    struct Case {
        const char* name;
        std::vector<std::uint64_t> requests;
        std::vector<std::uint64_t> blocks;  // what the backing allocator is asked for
    };
    // In the first row, 200 bytes leave 56 of the 256, so the next 200 open a block of 512, and
    // 400 no longer fit in its remaining 312, which opens 1024. In the fourth row, 10000 goes
    // straight to 16384 and leaves 6384. The smaller classes passed over are still available, so
    // 7000 takes 8192 and 2000 then takes 2048.
    const Case cases[] = {
        {"doubling", {200, 200, 400}, {256, 512, 1024}},
        {"small requests share a block", {100, 100, 50}, {256}},
        {"large first request skips to its class", {10000}, {16384}},
        {"skipped classes serve later", {10000, 7000, 2000}, {16384, 8192, 2048}},
        {"exactly a class", {256, 1}, {256, 512}},
    };
    for (const Case& c : cases) {
        CountingAllocator backing;
        SequentialAllocator allocator(&backing);
        for (std::uint64_t size : c.requests) {
            void* block = allocator.allocate(size);
            ASSERT_NE(block, nullptr);
            // The whole range has to lie inside memory obtained from the backing allocator, not
            // just its first byte.
            EXPECT_TRUE(backing.owns(block, size)) << c.name;
        }
        EXPECT_EQ(backing.requests(), c.blocks) << c.name;
    }
}

TEST(SequentialAllocator, AlignmentStrategies)
{
    struct Case {
        AlignmentStrategy strategy;
        std::vector<std::uint64_t> sizes;
        std::vector<std::intptr_t> offsets;  // from the first address
    };
    // Natural alignment pads according to the request: after the byte at 18 the cursor is at 19,
    // and a request for 4 moves to 20, while the final 3 bytes go to 36 without a gap. Maximum
    // alignment starts each request on a multiple of 8. Byte alignment packs them, so 1, 8, 3 and
    // 4 start at 0, 1, 9 and 12.
    const Case cases[] = {
        {AlignmentStrategy::e_NATURAL, {1, 1, 8, 2, 1, 4, 12, 3}, {0, 1, 8, 16, 18, 20, 24, 36}},
        {AlignmentStrategy::e_MAXIMUM, {1, 1, 2, 16}, {0, 8, 16, 24}},
        {AlignmentStrategy::e_BYTE, {1, 8, 3, 4}, {0, 1, 9, 12}},
    };
    for (const Case& c : cases) {
        CountingAllocator backing;
        SequentialAllocator allocator(c.strategy, &backing);
        void* first = nullptr;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            void* block = allocator.allocate(c.sizes[i]);
            if (i == 0) {
                first = block;
                // The table holds distances from the first address. They say something about real
                // alignment only because that address is itself a multiple of 8.
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
            }
            EXPECT_EQ(offset(first, block), c.offsets[i])
                << "strategy " << static_cast<int>(c.strategy) << " request " << i;
        }
    }
}

TEST(SequentialAllocator, RewindReplaysTheSameAddressesWithoutBackingCalls)
{
    CountingAllocator backing;
    SequentialAllocator allocator(&backing);
    // These sizes spread over three blocks: 200 and 7 share 256, 300 opens 512, and 1000 and 3
    // share 1024. The replay therefore has to change blocks at the same points.
    const std::uint64_t sizes[] = {200, 7, 300, 1000, 3};
    std::vector<void*> first;
    for (auto size : sizes) {
        first.push_back(allocator.allocate(size));
    }
    const auto calls = backing.requests().size();
    allocator.rewind();
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(allocator.allocate(sizes[i]), first[i]) << i;
    }
    EXPECT_EQ(backing.requests().size(), calls);
    // Rewinding kept the blocks; release is what hands them back.
    allocator.release();
    EXPECT_EQ(backing.outstanding(), 0u);
}

TEST(SequentialAllocator, RequestsNoClassCanServeGetDedicatedBlocks)
{
    CountingAllocator backing;
    // The largest class is 1024 here, so a request for 5000 cannot be met by a class and gets a
    // block of its own, 8 bytes larger than the request.
    SequentialAllocator allocator(256, 1024, GrowthStrategy::e_GEOMETRIC,
                                  AlignmentStrategy::e_NATURAL, false, &backing);
    void* large = allocator.allocate(5000);
    EXPECT_EQ(backing.requests(), (std::vector<std::uint64_t>{5008}));
    EXPECT_TRUE(backing.owns(large, 5000));
    allocator.rewind();
    // A dedicated block is given back on rewind instead of being kept for reuse as class blocks
    // are.
    EXPECT_EQ(backing.freed(), (std::vector<std::uint64_t>{5008}));
    // Classes 256, 512 and 1024 are the only ones, then large blocks again.
    for (std::uint64_t size : {200u, 400u, 1000u, 600u}) {
        allocator.allocate(size);
    }
    // 200, 400 and 1000 use up the three classes. The last block has 24 bytes left, so 600 gets a
    // dedicated block of 608 although it is below the largest class.
    EXPECT_EQ(backing.requests(), (std::vector<std::uint64_t>{5008, 256, 512, 1024, 608}));
}

TEST(SequentialAllocator, ConstantGrowthReusesItsBlocksAfterRewind)
{
    CountingAllocator backing;
    SequentialAllocator allocator(100, SequentialPool::k_NO_MAXIMUM, GrowthStrategy::e_CONSTANT,
                                  AlignmentStrategy::e_NATURAL, false, &backing);
    void* a = allocator.allocate(60);
    void* b = allocator.allocate(60);
    // The constant size of 100 reaches the backing allocator as 112. After the first 60 bytes 52
    // remain, so the second request needs another block of the same size.
    EXPECT_EQ(backing.requests(), (std::vector<std::uint64_t>{112, 112}));
    allocator.rewind();
    EXPECT_EQ(allocator.allocate(60), a);
    EXPECT_EQ(allocator.allocate(60), b);
    EXPECT_EQ(backing.requests().size(), 2u);
    // A request above the constant size goes to the size classes.
    allocator.allocate(150);
    // 150 exceeds the constant size, so the first size class that holds it, 256, is used.
    EXPECT_EQ(backing.requests().back(), 256u);
}

TEST(SequentialAllocator, ReservingTheFirstBlockAtConstruction)
{
    CountingAllocator backing;
    // The fifth argument, true here, makes the constructor fetch the first block. The later
    // request for 100 bytes is then served without another call.
    SequentialAllocator allocator(256, SequentialPool::k_NO_MAXIMUM, GrowthStrategy::e_GEOMETRIC,
                                  AlignmentStrategy::e_NATURAL, true, &backing);
    EXPECT_EQ(backing.requests(), (std::vector<std::uint64_t>{256}));
    allocator.allocate(100);
    EXPECT_EQ(backing.requests().size(), 1u);
}

TEST(SequentialAllocator, FailedBackingAllocationLeavesThePoolUsable)
{
    CountingAllocator backing;
    SequentialAllocator allocator(&backing);
    backing.failNext();
    EXPECT_THROW(allocator.allocate(10), std::bad_alloc);
    EXPECT_NE(allocator.allocate(10), nullptr);
    // The failed attempt neither appears in the list nor uses up its class: the retry asks for 256
    // again, not 512.
    EXPECT_EQ(backing.requests(), (std::vector<std::uint64_t>{256}));
}

TEST(SequentialAllocator, DestructionGivesEverythingBack)
{
    CountingAllocator backing;
    {
        SequentialAllocator allocator(&backing);
        for (std::uint64_t size : {10u, 300u, 70000u, 5u}) {
            allocator.allocate(size);
            allocator.deallocate(nullptr);
        }
        // Shows that memory is still held at this point, so the zero after the scope is the work
        // of the destructor.
        EXPECT_GT(backing.outstanding(), 0u);
    }
    EXPECT_EQ(backing.outstanding(), 0u);
}

TEST(SequentialPool, ExpandAndTruncateTheMostRecentBlock)
{
    CountingAllocator backing;
    SequentialAllocator allocator(&backing);
    // This refers to the pool inside the allocator, so a cursor moved here decides where the next
    // allocate() call starts.
    SequentialPool& pool = allocator.pool();
    void* first = allocator.allocate(16);
    void* second = allocator.allocate(24);
    ASSERT_EQ(offset(first, second), 16);
    ASSERT_EQ(pool.cursor(), 40u);
    ASSERT_EQ(pool.currentBlockSize(), 256u);

    // Growing this block would run into the second one, so its old size comes back and the cursor
    // stays.
    EXPECT_EQ(pool.expand(first, 16), 16u);  // not the most recent block
    EXPECT_EQ(pool.cursor(), 40u);
    // The second block starts at 16 and takes the rest of the 256 bytes, which makes 240.
    EXPECT_EQ(pool.expand(second, 24), 240u);
    EXPECT_EQ(pool.cursor(), 256u);

    EXPECT_EQ(pool.truncate(first, 16, 8), 16u);  // not the most recent: unchanged
    EXPECT_EQ(pool.cursor(), 256u);
    // Shrinking to 10 bytes puts the cursor at 16 + 10 = 26, and the single byte requested next
    // lands exactly there.
    EXPECT_EQ(pool.truncate(second, 240, 10), 10u);
    EXPECT_EQ(pool.cursor(), 26u);
    EXPECT_EQ(offset(first, allocator.allocate(1)), 26);
}

TEST(LocalSequentialAllocator, UsesItsOwnBufferFirst)
{
    CountingAllocator backing;
    LocalSequentialAllocator<32> allocator(&backing);
    auto* self = reinterpret_cast<const char*>(&allocator);
    auto* a = static_cast<const char*>(allocator.allocate(24));
    // The buffer is part of the allocator object, so the address must fall within the object's own
    // bytes.
    EXPECT_TRUE(a >= self && a + 24 <= self + sizeof allocator);
    EXPECT_TRUE(backing.requests().empty());

    // 24 of the 32 bytes are taken, so 16 more do not fit and the first backing block is
    // requested.
    void* b = allocator.allocate(16);
    EXPECT_EQ(backing.requests(), (std::vector<std::uint64_t>{32}));
    EXPECT_TRUE(backing.owns(b, 16));

    allocator.rewind();
    EXPECT_EQ(allocator.allocate(24), a);
    EXPECT_EQ(allocator.allocate(16), b);
    EXPECT_EQ(backing.requests().size(), 1u);

    allocator.release();
    EXPECT_EQ(backing.outstanding(), 0u);
    // After a release the allocator is usable again and starts once more with its own buffer.
    EXPECT_EQ(allocator.allocate(8), a);
}

TEST(BufferedSequentialAllocator, OwnersBufferIsNeverGivenToTheBackingAllocator)
{
    CountingAllocator backing;
    // The buffer must start on a multiple of 8. Padding at the front would leave less than 64
    // bytes, and the first request would no longer fit.
    alignas(8) char buffer[64];
    {
        BufferedSequentialAllocator allocator(buffer, sizeof buffer, &backing);
        EXPECT_EQ(allocator.allocate(64), buffer);
        void* spill = allocator.allocate(1);
        EXPECT_TRUE(backing.owns(spill, 1));
        // The buffer is full after exactly 64 bytes, so a single further byte brings in a block
        // from the backing allocator.
        EXPECT_EQ(backing.requests(), (std::vector<std::uint64_t>{64}));
    }
    EXPECT_EQ(backing.outstanding(), 0u);
    EXPECT_EQ(backing.foreignFrees(), 0);
}

}  // namespace
