/*
 * Stress-tests the shared ownership behind Aggregate: many handles to one tree are copied,
 * assigned and dropped by several threads at once. The main thread builds the tree, hands each
 * thread its own vector of handles and lets go of its own, so the last release happens on a
 * worker. A CountingAllocator, which outlives all of them, then shows whether everything was given
 * back.
 */
#include "foundation/selfdesc/aggregate.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "testing/countingallocator.h"
#include "tests/foundation/selfdesc/aggregatefixture.h"

namespace qvlink::aggregateConcurrencyTest {
namespace {

using foundation::selfdesc::Aggregate;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::Schema;

// Eight threads copy, assign, navigate and release aggregates that share
// one tree; the tree goes exactly once, with the last reference, whichever
// thread holds it.
TEST(AggregateConcurrencyTest, ThreadsShareOneTreeAndItIsFreedOnce)
{
    constexpr int k_THREADS = 8;
    constexpr int k_ROUNDS = 2000;
    const std::shared_ptr<Schema> schema = qvlink::selfdescTesting::AggregateFixture::make();
    testing_support::CountingAllocator allocator;
    {
        std::vector<std::vector<Aggregate>> handed(k_THREADS);
        {
            // The root and the seeds end with this block, so afterwards only the handed-out copies
            // keep the tree alive.
            const Aggregate root(schema, "Top", ElemType::VOID, &allocator);
            ASSERT_EQ(root.errorCode(), 0);
            const std::vector<Aggregate> seeds = {
                root, root.field("i"), root.field({"sv", "depth"}), root.field("plain"),
                root.field("ch"), root.field("nope")};
            for (auto& copies : handed) {
                copies = seeds;
            }
        }
        const std::size_t outstanding = allocator.outstanding();
        // The tree must still be allocated here, or the zero at the end would prove nothing.
        ASSERT_GT(outstanding, 0u);

        std::latch start(k_THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            // Moving the vector in leaves no references behind on the main thread.
            threads.emplace_back([&start, &schema, copies = std::move(handed[std::size_t(t)]),
                                  t]() mutable {
                const auto* top = schema->lookupRecord("Top");
                // Holds every thread until all eight have arrived, so that their rounds overlap.
                start.arrive_and_wait();
                int wrong = 0;
                for (int round = 0; round < k_ROUNDS; ++round) {
                    // Adding t staggers the slots: in round 0 thread 2 works on slot 2.
                    const std::size_t k = std::size_t(round + t) % copies.size();
                    Aggregate copy(copies[k]);
                    Aggregate assigned;
                    assigned = copy;
                    // The second assignment replaces a handle that already holds something, so it
                    // has to release one reference and take another.
                    assigned = copies[(k + 1) % copies.size()];
                    if (copy.recordDef() == top && copy.field("i").asInt() != 5) {
                        ++wrong;
                    }
                    copies[k] = assigned;
                }
                EXPECT_EQ(wrong, 0);
                copies.clear();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(allocator.outstanding(), 0u);
    EXPECT_EQ(allocator.foreignFrees(), 0);
}

}  // namespace
}  // namespace qvlink::aggregateConcurrencyTest
