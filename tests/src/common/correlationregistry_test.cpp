// The correlation registry: which ids are one key, duplicates, removal with
// the stored callback, the references a POINTER id takes, many ids in a
// few buckets, release through the weakly bound releaser, and the
// registrations that one call holds until it hands them over.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/correlationregistry.h"
#include "testing/countedpointerid.h"
#include "testing/countingallocator.h"

namespace qvlink::correlationRegistryTest {
namespace {

CancelCallback makeCallback(std::vector<CorrelationId>* seen)
{
    return std::make_shared<CancelFunction>([seen](const std::vector<CorrelationId>& ids) {
        seen->insert(seen->end(), ids.begin(), ids.end());
    });
}

CorrelationId autogenId(std::uint64_t value)
{
    CorrelationIdData data{};
    data.header = CorrelationId::k_SIZE | (CorrelationId::e_AUTOGEN << 8);
    data.value.intValue = value;
    return CorrelationId(data);
}

TEST(CorrelationRegistryTest, KeysAreKindClassIdAndValue)
{
    CorrelationRegistry registry;
    std::vector<CorrelationId> seen;
    const CancelCallback callback = makeCallback(&seen);

    // INT 5, AUTOGEN 5 and INT 5 of another class are three keys.
    EXPECT_EQ(0, registry.add(CorrelationId(std::uint64_t(5)), callback));
    EXPECT_EQ(0, registry.add(autogenId(5), callback));
    EXPECT_EQ(0, registry.add(CorrelationId(std::uint64_t(5), 7), callback));
    EXPECT_EQ(3u, registry.size());

    EXPECT_EQ(1, registry.add(CorrelationId(std::uint64_t(5), 7), callback));
    EXPECT_EQ(0, registry.remove(autogenId(5)));
    EXPECT_EQ(1, registry.remove(autogenId(5)));
    EXPECT_EQ(0, registry.remove(CorrelationId(std::uint64_t(5))));
    EXPECT_EQ(0, registry.remove(CorrelationId(std::uint64_t(5), 7)));
    EXPECT_EQ(0u, registry.size());
    EXPECT_TRUE(seen.empty()) << "the registry never calls a callback";
}

TEST(CorrelationRegistryTest, DuplicateKeepsTheFirstCallbackAndRemoveHandsItOut)
{
    CorrelationRegistry registry;
    std::vector<CorrelationId> firstSeen;
    std::vector<CorrelationId> secondSeen;
    const CancelCallback first = makeCallback(&firstSeen);
    const CancelCallback second = makeCallback(&secondSeen);
    const CorrelationId id(std::uint64_t(42), 3);

    ASSERT_EQ(0, registry.add(id, first));
    EXPECT_EQ(1, registry.add(id, second));
    EXPECT_EQ(1, second.use_count()) << "a refused callback is not stored";

    CancelCallback out;
    ASSERT_EQ(0, registry.remove(id, &out));
    EXPECT_EQ(first, out);
    (*out)({id});
    EXPECT_EQ(1u, firstSeen.size());
    EXPECT_TRUE(secondSeen.empty());

    CancelCallback untouched = second;
    EXPECT_EQ(1, registry.remove(id, &untouched));
    EXPECT_EQ(second, untouched) << "a failed remove leaves the output alone";
}

TEST(CorrelationRegistryTest, PointerIdsTakeAndReturnReferences)
{
    testing_support::CountedTarget calls;
    const CorrelationId id(testing_support::countedPointer(&calls), 2);
    calls.operations.clear();
    const CancelCallback callback = makeCallback(nullptr);
    {
        CorrelationRegistry registry;
        // The temporary copy (+1), the entry's copy (+1), the temporary
        // dropped (-1).
        ASSERT_EQ(0, registry.add(id, callback));
        EXPECT_EQ((std::vector<int>{1, 1, -1}), calls.operations);
        calls.operations.clear();

        // A duplicate only makes and drops the temporary copy.
        EXPECT_EQ(1, registry.add(id, callback));
        EXPECT_EQ((std::vector<int>{1, -1}), calls.operations);
        calls.operations.clear();

        ASSERT_EQ(0, registry.remove(id));
        EXPECT_EQ((std::vector<int>{-1}), calls.operations);
        calls.operations.clear();

        // An entry still present when the registry goes is released too,
        // with its callback reference.
        ASSERT_EQ(0, registry.add(id, callback));
        EXPECT_EQ(2, callback.use_count());
        calls.operations.clear();
    }
    EXPECT_EQ((std::vector<int>{-1}), calls.operations);
    EXPECT_EQ(1, callback.use_count());
}

TEST(CorrelationRegistryTest, IdsSharingBucketsAreAllFound)
{
    // Values that differ by multiples of every small bucket count pile up
    // in one bucket whatever the table's size is, across its growth.
    CorrelationRegistry registry;
    const CancelCallback callback = makeCallback(nullptr);
    const std::uint64_t step = 2ull * 3 * 5 * 7 * 11 * 13 * 17 * 19 * 23 * 29 * 31 * 37;
    for (std::uint64_t i = 0; i < 300; ++i) {
        ASSERT_EQ(0, registry.add(CorrelationId(i * step), callback)) << i;
    }
    for (std::uint64_t i = 0; i < 300; ++i) {
        EXPECT_EQ(1, registry.add(CorrelationId(i * step), callback)) << i;
    }
    for (std::uint64_t i = 0; i < 300; i += 2) {
        ASSERT_EQ(0, registry.remove(CorrelationId(i * step))) << i;
    }
    for (std::uint64_t i = 0; i < 300; ++i) {
        EXPECT_EQ(i % 2 == 0 ? 1 : 0, registry.remove(CorrelationId(i * step))) << i;
    }
    EXPECT_EQ(0u, registry.size());
}

TEST(CorrelationRegistryTest, RemovedEntriesAreReusedAndReleaseAtOnce)
{
    testing_support::CountingAllocator allocator;
    testing_support::CountedTarget calls;
    std::vector<CorrelationId> seen;
    const CancelCallback callback = makeCallback(&seen);
    {
        CorrelationRegistry registry(&allocator);
        for (std::uint64_t i = 0; i < 20; ++i) {
            ASSERT_EQ(0, registry.add(CorrelationId(i), callback));
        }
        for (std::uint64_t i = 0; i < 20; ++i) {
            ASSERT_EQ(0, registry.remove(CorrelationId(i)));
        }
        EXPECT_EQ(1, callback.use_count()) << "a removed entry keeps no callback";
        const std::size_t allocations = allocator.allocations();

        // Ids that come and go take the kept entries: nothing is allocated.
        for (std::uint64_t round = 0; round < 5; ++round) {
            for (std::uint64_t i = 0; i < 20; ++i) {
                ASSERT_EQ(0, registry.add(CorrelationId(100 + i, 1), callback));
            }
            for (std::uint64_t i = 0; i < 20; ++i) {
                CancelCallback out;
                ASSERT_EQ(0, registry.remove(CorrelationId(100 + i, 1), &out));
                EXPECT_EQ(callback, out);
            }
        }
        EXPECT_EQ(allocations, allocator.allocations());

        // A kept entry reused for a POINTER id: the same references as a new
        // one, and the id's reference goes back on removal, not later.
        const CorrelationId pointerId(testing_support::countedPointer(&calls));
        calls.operations.clear();
        ASSERT_EQ(0, registry.add(pointerId, callback));
        EXPECT_EQ((std::vector<int>{1, 1, -1}), calls.operations);
        ASSERT_EQ(0, registry.add(CorrelationId(std::uint64_t(7)), callback));
        EXPECT_EQ(1, registry.add(pointerId, callback));
        calls.operations.clear();
        ASSERT_EQ(0, registry.remove(pointerId));
        EXPECT_EQ((std::vector<int>{-1}), calls.operations);
        EXPECT_EQ(1u, registry.size());
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

TEST(CorrelationRegistryTest, ReleaserRemovesItsOwnEntryWhileTheRegistryLives)
{
    auto registry = std::make_shared<CorrelationRegistry>();
    const CorrelationId id(std::uint64_t(9));
    const CancelCallback first = makeCallback(nullptr);
    std::uint64_t oldGeneration = 0;
    ASSERT_EQ(0, registry->add(id, first, &oldGeneration));
    const auto releaseOld = CorrelationRegistry::releaser(registry, oldGeneration);

    // Cancelled, then reused by a new request: the old request's late
    // completion leaves the new entry alone.
    ASSERT_EQ(0, registry->remove(id));
    const CancelCallback second = makeCallback(nullptr);
    std::uint64_t newGeneration = 0;
    ASSERT_EQ(0, registry->add(id, second, &newGeneration));
    EXPECT_NE(oldGeneration, newGeneration);
    releaseOld(id);
    EXPECT_EQ(1, registry->release(id, oldGeneration));
    ASSERT_EQ(1u, registry->size());
    CancelCallback found;
    ASSERT_EQ(0, registry->remove(id, &found));
    EXPECT_EQ(second, found);

    // Its own completion removes it, once.
    ASSERT_EQ(0, registry->add(id, second, &newGeneration));
    const auto releaseNew = CorrelationRegistry::releaser(registry, newGeneration);
    releaseNew(id);
    EXPECT_EQ(0u, registry->size());
    releaseNew(id);  // unknown now: harmless
    EXPECT_EQ(1, registry->release(id, newGeneration));

    ASSERT_EQ(0, registry->add(id, second, &newGeneration));
    const auto releaseLast = CorrelationRegistry::releaser(registry, newGeneration);
    registry.reset();
    releaseLast(id);  // the registry is gone: nothing happens
}

// Registrations release what they still hold when they go, each entry once
// and only its own; what they hand over, or hand on by a move, they never
// release. A POINTER id's references show each entry released exactly once.
TEST(CorrelationRegistrationsTest, EachEntryIsReleasedOnceByWhoeverHoldsItLast)
{
    testing_support::CountedTarget calls;
    const CorrelationId pointer(testing_support::countedPointer(&calls), 2);
    const CorrelationId reused(std::uint64_t(4));
    const CorrelationId kept(std::uint64_t(5));
    const CancelCallback callback = makeCallback(nullptr);
    auto registry = std::make_shared<CorrelationRegistry>();
    const int references = calls.references;
    {
        std::optional<CorrelationRegistrations> last;
        {
            CorrelationRegistrations registrations(registry);
            ASSERT_EQ(0, registrations.add(pointer, callback));
            ASSERT_EQ(0, registrations.add(reused, callback));
            // A duplicate is refused and not held.
            EXPECT_EQ(1, registrations.add(pointer, callback));
            EXPECT_EQ(2u, registrations.size());
            CorrelationRegistrations taker(std::move(registrations));
            EXPECT_EQ(0u, registrations.size());
            last.emplace(std::move(taker));
            // Cancelled and added again by another call: that entry is not
            // the registrations' own.
            ASSERT_EQ(0, registry->remove(reused));
            ASSERT_EQ(0, registry->add(reused, callback));
        }
        // The moved-from registrations released nothing.
        EXPECT_EQ(2u, last->size());
        EXPECT_EQ(2u, registry->size());
    }
    EXPECT_EQ(1u, registry->size());
    EXPECT_EQ(0, registry->remove(reused));
    EXPECT_EQ(references, calls.references);

    // Handed over: kept.
    {
        CorrelationRegistrations registrations(registry);
        ASSERT_EQ(0, registrations.add(kept, callback));
        registrations.handOver();
        EXPECT_EQ(0u, registrations.size());
    }
    EXPECT_EQ(0, registry->remove(kept));

    // Without a registry nothing is added.
    CorrelationRegistrations none;
    EXPECT_EQ(1, none.add(kept, callback));
    EXPECT_EQ(0u, none.size());
}

}  // namespace
}  // namespace qvlink::correlationRegistryTest
