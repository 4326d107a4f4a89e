/*
 * Checks the basic allocators and the rules for choosing one. The two process-wide singletons are
 * exercised directly, while the aligning allocator and the STL adapter are placed over a counting
 * allocator that records the sizes asked for and what is still outstanding. A null allocator
 * pointer stands for the new/delete singleton throughout, including on first use by several
 * threads at once. A backing allocator has to outlive whatever draws on it, so the tests declare
 * it first.
 */
#include "foundation/memory/allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/countingallocator.h"
#include "testing/sanitizers.h"

namespace {

using qvlink::foundation::AligningAllocator;
using qvlink::foundation::Allocator;
using qvlink::foundation::AllocatorDefaults;
using qvlink::foundation::MallocFreeAllocator;
using qvlink::foundation::NewDeleteAllocator;
using testing_support::CountingAllocator;

TEST(Allocator, ZeroBytesGiveNullAndNullDeallocationIsIgnored)
{
    CountingAllocator backing;
    AligningAllocator aligning(4, &backing);
    Allocator* allocators[] = {&NewDeleteAllocator::singleton(), &MallocFreeAllocator::singleton(),
                               &aligning};
    for (Allocator* allocator : allocators) {
        EXPECT_EQ(allocator->allocate(0), nullptr);
        allocator->deallocate(nullptr);
    }
    // The aligning allocator sits on this one, so an empty list shows that the request for zero
    // bytes was answered without being passed on.
    EXPECT_TRUE(backing.requests().empty());
}

TEST(Allocator, ProcessAllocatorsServeAndTakeBackMemory)
{
    for (Allocator* allocator :
         {static_cast<Allocator*>(&NewDeleteAllocator::singleton()),
          static_cast<Allocator*>(&MallocFreeAllocator::singleton())}) {
        auto* bytes = static_cast<unsigned char*>(allocator->allocate(100));
        ASSERT_NE(bytes, nullptr);
        // Writing the full length shows that the 100 bytes are usable, not merely that the pointer
        // is non-null.
        for (int i = 0; i < 100; ++i) {
            bytes[i] = static_cast<unsigned char>(i);
        }
        allocator->deallocate(bytes);
    }
}

#if !defined(QV_ADDRESS_SANITIZER)
// Left out under AddressSanitizer, whose own allocator by default ends the process on an oversized
// request instead of letting it fail.
TEST(Allocator, ExhaustedMemoryThrowsBadAlloc)
{
    // This is 4096 below the largest 64-bit value, so adding a small header or rounding up does
    // not wrap it round to a small size that could succeed.
    const std::uint64_t huge = ~std::uint64_t(0) - 4096;
    EXPECT_THROW(NewDeleteAllocator::singleton().allocate(huge), std::bad_alloc);
    EXPECT_THROW(MallocFreeAllocator::singleton().allocate(huge), std::bad_alloc);
}
#endif

TEST(Allocator, NullSelectsTheNewDeleteSingleton)
{
    Allocator* newDelete = &NewDeleteAllocator::singleton();
    EXPECT_EQ(AllocatorDefaults::defaultAllocator(), newDelete);
    EXPECT_EQ(AllocatorDefaults::choose(nullptr), newDelete);
    EXPECT_EQ(AllocatorDefaults::globalAllocator(nullptr), newDelete);
    EXPECT_EQ(AllocatorDefaults::globalAllocator(), newDelete);

    CountingAllocator given;
    // A pointer that is not null comes back unchanged from both functions.
    EXPECT_EQ(AllocatorDefaults::choose(&given), &given);
    EXPECT_EQ(AllocatorDefaults::globalAllocator(&given), &given);
}

// The first use of the default allocator happens in a fresh process, with
// eight threads racing on it.
TEST(AllocatorDeathTest, ThreadsRacingOnFirstUseAllGetTheNewDeleteSingleton)
{
    // The threadsafe style starts the test program again for the child. A plain fork would inherit
    // an allocator that earlier tests had already initialised, and there would be no first use to
    // race on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<Allocator*> seen(8, nullptr);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                // The vector has its eight slots before the threads start and each thread writes
                // its own, so no lock is needed. The index is captured by value because the loop
                // goes on changing it. Odd and even threads take different ways to the same
                // singleton.
                threads.emplace_back([&seen, i] {
                    seen[i] = i % 2 ? AllocatorDefaults::defaultAllocator()
                                    : AllocatorDefaults::choose(nullptr);
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            for (Allocator* allocator : seen) {
                if (allocator != &NewDeleteAllocator::singleton()) {
                    // The parent sees the child's exit code, so a mismatch is reported as 1. A
                    // slot that stayed null would end here too.
                    std::exit(1);
                }
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AligningAllocator, RoundsRequestsUpToTheAlignmentCappedAtEight)
{
    struct Case {
        std::uint64_t alignment;
        std::uint64_t request;
        std::uint64_t forwarded;
    };
    // The request is rounded up to a multiple of the alignment, and an alignment above 8 counts as
    // 8: with 16, a request for 20 becomes 24, not 32. With alignment 1 the size passes through
    // unchanged.
    const Case cases[] = {
        {4, 5, 8}, {4, 8, 8}, {4, 1, 4}, {16, 20, 24}, {16, 8, 8}, {1, 7, 7}, {2, 3, 4},
    };
    for (const Case& c : cases) {
        // A new backing allocator per row keeps the request list down to the single entry checked
        // below.
        CountingAllocator backing;
        AligningAllocator aligning(c.alignment, &backing);
        void* block = aligning.allocate(c.request);
        ASSERT_EQ(backing.requests().size(), 1u);
        EXPECT_EQ(backing.requests()[0], c.forwarded)
            << "alignment " << c.alignment << " request " << c.request;
        aligning.deallocate(block);
        EXPECT_EQ(backing.outstanding(), 0u);
    }
}

TEST(AligningAllocator, NullUnderlyingMeansTheDefault)
{
    AligningAllocator aligning(4, nullptr);
    EXPECT_EQ(aligning.underlying(), &NewDeleteAllocator::singleton());
}

TEST(StlAllocator, ContainersTakeMemoryFromTheGivenAllocator)
{
    CountingAllocator backing;
    {
        // The inner scope destroys both vectors before the final check, while the backing
        // allocator is still alive.
        std::vector<int, qvlink::foundation::StlAllocator<int>> values(&backing);
        for (int i = 0; i < 100; ++i) {
            values.push_back(i);
        }
        EXPECT_FALSE(backing.requests().empty());
        // A copy takes the default allocator, not the source's.
        auto copy = values;
        // Memory for the copy therefore does not come from the backing allocator, and the copy may
        // outlive it.
        EXPECT_EQ(copy.get_allocator().allocator(), AllocatorDefaults::defaultAllocator());
    }
    EXPECT_EQ(backing.outstanding(), 0u);
}

}  // namespace
