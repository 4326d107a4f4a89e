/*
 * Tests a pool that creates objects in blocks, hands them out one by one and takes them back for
 * reuse. An object is built once by the creator, passes through the resetter when it is released,
 * and is destroyed only with the pool. The tests compare the created and available counts with the
 * expected growth, plug in their own creators and resetters, and use an owner flag to detect an
 * object handed to two threads.
 */
#include "foundation/threads/objectpool.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/foundation/schedulers/schedulertesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::TestThread;

TEST(ObjectPoolTest, GrowsBy1_2_4_8_16_ThenBy32)
{
    ObjectPool<int> pool(-1);
    EXPECT_EQ(0, pool.numObjects());  // nothing before the first get
    // The sizes of successive blocks for a count of -1: they double up to 32 and then stay there.
    // The sum is 1 + 2 + 4 + 8 + 16 + 32 + 32 = 95.
    const int growth[] = {1, 2, 4, 8, 16, 32, 32};
    std::vector<int*> taken;
    int created = 0;
    for (int step : growth) {
        for (int i = 0; i < step; ++i) {
            taken.push_back(pool.getObject());
            // The pool grows only when a get finds it empty, that is on the first object of each
            // step. That get takes one of the new objects, so a step of 8 leaves 7 available.
            if (i == 0) {
                created += step;
            }
            ASSERT_EQ(created, pool.numObjects()) << "step " << step << " object " << i;
            EXPECT_EQ(step - i - 1, pool.numAvailableObjects());
        }
    }
    // A set drops duplicates, so 95 entries mean that no address was handed out twice.
    EXPECT_EQ(95u, std::set<int*>(taken.begin(), taken.end()).size());
    for (int* object : taken) {
        pool.releaseObject(object);
    }
    EXPECT_EQ(95, pool.numAvailableObjects());
    EXPECT_EQ(95, pool.numObjects());
}

TEST(ObjectPoolTest, PositiveReplenishCountGrowsByThatCount)
{
    ObjectPool<int> pool(5);
    pool.getObject();
    EXPECT_EQ(5, pool.numObjects());
    // The first get created five objects and used one. Four of these gets take the rest, and the
    // fifth finds the pool empty and adds five more.
    for (int i = 0; i < 5; ++i) {
        pool.getObject();
    }
    EXPECT_EQ(10, pool.numObjects());
}

// Counts its calls by name, so a test can tell which function a resetter used and how often.
struct Resettable {
    int d_clears = 0;
    int d_removeAlls = 0;
    int d_resets = 0;
    void clear() { ++d_clears; }
    void removeAll() { ++d_removeAlls; }
    void reset() { ++d_resets; }
};

// Sends one object through a release and returns its counters, for the resetter given as the
// template argument.
template <class RESETTER>
Resettable releasedOnce()
{
    ObjectPool<Resettable, ObjectPoolFunctors::DefaultCreator<Resettable>, RESETTER> pool(-1);
    Resettable* object = pool.getObject();
    pool.releaseObject(object);
    Resettable* again = pool.getObject();
    // The first block holds one object, so the released one is the only one available and must
    // come back.
    EXPECT_EQ(object, again);  // the given-back object is reused
    // Copied before the second release, so the counters show exactly one run of the resetter, and
    // before the pool destroys the object.
    Resettable copy = *again;
    pool.releaseObject(again);
    return copy;
}

TEST(ObjectPoolTest, ResetterRunsOnEveryRelease)
{
    const Resettable nil = releasedOnce<ObjectPoolFunctors::Nil<Resettable>>();
    EXPECT_EQ(0, nil.d_clears + nil.d_removeAlls + nil.d_resets);
    const Resettable clear = releasedOnce<ObjectPoolFunctors::Clear<Resettable>>();
    EXPECT_EQ(1, clear.d_clears);
    EXPECT_EQ(0, clear.d_removeAlls + clear.d_resets);
    const Resettable removeAll = releasedOnce<ObjectPoolFunctors::RemoveAll<Resettable>>();
    EXPECT_EQ(1, removeAll.d_removeAlls);
    EXPECT_EQ(0, removeAll.d_clears + removeAll.d_resets);
    const Resettable reset = releasedOnce<ObjectPoolFunctors::Reset<Resettable>>();
    EXPECT_EQ(1, reset.d_resets);
    EXPECT_EQ(0, reset.d_clears + reset.d_removeAlls);
}

// Counts constructions and destructions, and remembers its allocator.
struct Counted {
    static inline std::atomic<int> s_alive{0};
    explicit Counted(Allocator* allocator)
    : d_allocator_p(allocator)
    {
        ++s_alive;
    }
    ~Counted() { --s_alive; }
    Allocator* d_allocator_p;
};

TEST(ObjectPoolTest, ObjectsGetThePoolsAllocatorAndAreDestroyedWithThePool)
{
    // The counter is static and outlives a test, so it is set to zero before use.
    Counted::s_alive = 0;
    {
        ObjectPool<Counted> pool(-1, &MallocFreeAllocator::singleton());
        // The pool is used through its factory and deleter interfaces: creating takes an object
        // from the pool, and deleting gives it back without destroying it.
        Factory<Counted>& factory = pool;
        Deleter<Counted>& deleter = pool;
        Counted* a = factory.createObject();
        Counted* b = factory.createObject();
        EXPECT_EQ(&MallocFreeAllocator::singleton(), a->d_allocator_p);
        EXPECT_EQ(3, Counted::s_alive.load());  // 1 + 2 created
        deleter.deleteObject(a);
        deleter.deleteObject(b);
        EXPECT_EQ(3, Counted::s_alive.load());  // released, not destroyed
    }
    EXPECT_EQ(0, Counted::s_alive.load());
}

TEST(ObjectPoolTest, CustomCreatorReceivesTheAddressAndAllocator)
{
    struct Creator {
        // Shared, so the count is the same for the test and for the creator held by the pool, and
        // it can be raised from a const call operator.
        std::shared_ptr<int> d_calls;
        void operator()(void* address, Allocator* allocator) const
        {
            ++*d_calls;
            EXPECT_NE(nullptr, allocator);
            new (address) std::string("made " + std::to_string(*d_calls));
        }
    };
    auto calls = std::make_shared<int>(0);
    ObjectPool<std::string, Creator> pool(Creator{calls}, -1);
    EXPECT_EQ("made 1", *pool.getObject());
    std::string* second = pool.getObject();
    // The first get built one object and the second a block of two, which makes three calls
    // although two objects were taken.
    EXPECT_EQ(3, *calls);
    EXPECT_EQ("made 2", *second);  // the first object of the second block
}

TEST(ObjectPoolTest, ConcurrentGetAndReleaseNeverHandOutAnObjectTwice)
{
    // Every object carries an owner flag: a thread that gets an object
    // already owned by another has seen the free list go wrong.
    struct Owned {
        std::atomic<int> d_owner{0};
    };
    ObjectPool<Owned> pool(-1);
    constexpr int k_THREADS = 8;
    constexpr int k_ROUNDS = 20000;
    std::atomic<int> doubleHandOuts{0};
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int t = 1; t <= k_THREADS; ++t) {
            threads.push_back(std::make_unique<TestThread>([&, t] {
                Owned* held[3] = {};
                for (int i = 0; i < k_ROUNDS; ++i) {
                    const int slot = i % 3;
                    // Empty only in a thread's first three rounds. Afterwards each round returns
                    // the object taken three rounds earlier, so a thread holds up to three at a
                    // time.
                    if (held[slot]) {
                        // The flag is cleared before the release. In the other order the next
                        // owner could get the object with the flag still set and count a false
                        // error.
                        held[slot]->d_owner.store(0);
                        pool.releaseObject(held[slot]);
                    }
                    held[slot] = pool.getObject();
                    if (held[slot]->d_owner.exchange(t) != 0) {
                        ++doubleHandOuts;
                    }
                }
                for (Owned* object : held) {
                    object->d_owner.store(0);
                    pool.releaseObject(object);
                }
            }));
        }
    }
    EXPECT_EQ(0, doubleHandOuts.load());
    // The threads have returned what they held, so a difference here would mean that an object was
    // lost from the free list.
    EXPECT_EQ(pool.numObjects(), pool.numAvailableObjects());
}

}  // namespace
}  // namespace qvlink::foundation
