/*
 * Tests a catalog that stores values in reusable nodes and names each by an integer handle. A
 * handle combines the node's index, a busy bit and a generation that advances when the node is
 * reused, so an old handle stops matching once its value is removed. The tests compute handles
 * from this layout, follow them through removal, reuse and wrap-around, and use reference counts
 * to check that stored values are destroyed. The last one has several threads share a catalog.
 */
#include "foundation/threads/objectcatalog.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/foundation/schedulers/schedulertesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::TestThread;

TEST(ObjectCatalogTest, HandlesCarryIndexAndBusyBit)
{
    ObjectCatalog<std::string> catalog;
    // 0x800000 is the busy bit, bit 23. The index sits below it and the generation above it, so
    // the third value of a new catalog gets 0x800000 | 2 = 0x800002 in generation 0.
    EXPECT_EQ(0x800000, catalog.add("zero"));
    EXPECT_EQ(0x800001, catalog.add("one"));
    EXPECT_EQ(0x800002, catalog.add("two"));
    EXPECT_EQ(3, catalog.length());

    std::string value;
    EXPECT_EQ(0, catalog.find(0x800001, &value));
    EXPECT_EQ("one", value);
    // The output pointer may be left out when only the presence of the value matters.
    EXPECT_EQ(0, catalog.find(0x800002));
}

TEST(ObjectCatalogTest, InvalidHandlesFail)
{
    ObjectCatalog<std::string> catalog;
    const int handle = catalog.add("a");
    std::string value = "untouched";
    // The valid handle is 0x800000, so the values tried are 0, 0x800001, 0x1800000 and -1. A
    // failed call must leave both the output value and the catalog as they were.
    for (int bad : {handle & ~0x800000,  // busy bit clear
                    0x800001,            // index past the nodes
                    handle + 0x1000000,  // another generation
                    -1}) {
        EXPECT_NE(0, catalog.find(bad, &value)) << bad;
        EXPECT_NE(0, catalog.remove(bad, &value)) << bad;
    }
    EXPECT_EQ("untouched", value);
    EXPECT_EQ(1, catalog.length());
}

TEST(ObjectCatalogTest, SecondRemoveFailsAndTheNodeIsReusedUnderTheNextGeneration)
{
    ObjectCatalog<std::string> catalog;
    const int handle = catalog.add("a");
    std::string value;
    EXPECT_EQ(0, catalog.remove(handle, &value));
    EXPECT_EQ("a", value);
    EXPECT_NE(0, catalog.remove(handle));
    EXPECT_EQ(0, catalog.length());

    // Index 0 again, now in generation 1: 0x1000000 | 0x800000 = 0x1800000. The old handle differs
    // only in the generation, which is enough for `find` to refuse it.
    EXPECT_EQ(0x1800000, catalog.add("b"));
    EXPECT_NE(0, catalog.find(handle));
}

TEST(ObjectCatalogTest, GenerationWrapsAfter256Reuses)
{
    ObjectCatalog<int> catalog;
    const int first = catalog.add(0);
    int handle = first;
    for (int reuse = 1; reuse <= 256; ++reuse) {
        ASSERT_EQ(0, catalog.remove(handle));
        handle = catalog.add(reuse);
        // The generation has eight bits, 24 to 31. From reuse 128 on the top bit is set and the
        // handle is negative as an int, hence the cast. At reuse 256 the generation is 0 again.
        EXPECT_EQ(0x800000 | ((reuse % 256) << 24), static_cast<std::uint32_t>(handle));
    }
    EXPECT_EQ(first, handle);  // the old handle names the node again
    int value = -1;
    EXPECT_EQ(0, catalog.find(first, &value));
    EXPECT_EQ(256, value);
}

TEST(ObjectCatalogTest, RemoveAllEmptiesTheCatalogAndKeepsCountingGenerations)
{
    ObjectCatalog<std::string> catalog;
    const int a = catalog.add("a");
    const int b = catalog.add("b");
    const int c = catalog.add("c");
    catalog.remove(b);
    ObjectCatalog<std::string>::ValueVector values;
    catalog.removeAll(&values);
    // The values come out in index order, and the removed "b" leaves no gap.
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), std::vector<std::string>(values.begin(), values.end()));
    EXPECT_EQ(0, catalog.length());
    for (int handle : {a, b, c}) {
        EXPECT_NE(0, catalog.find(handle));
    }

    // A handle kept from before `removeAll` (a late job of a terminated
    // connection, say) never reaches a value added after it, even when the
    // value lands on the same node.
    std::vector<int> later;
    // One more value than the three nodes used so far, so a reused node that repeated an old
    // handle would be caught whichever node it was.
    for (const char* text : {"d", "e", "f", "g"}) {
        later.push_back(catalog.add(text));
    }
    for (int old : {a, b, c}) {
        for (int added : later) {
            EXPECT_NE(old, added);
        }
        std::string value = "untouched";
        EXPECT_NE(0, catalog.find(old, &value)) << old;
        EXPECT_NE(0, catalog.remove(old)) << old;
        EXPECT_EQ("untouched", value);
    }
    EXPECT_EQ(4, catalog.length());

    // A second `removeAll` keeps counting too.
    catalog.removeAll();
    const int next = catalog.add("h");
    for (int old : later) {
        EXPECT_NE(old, next);
        EXPECT_NE(0, catalog.find(old));
    }
}

TEST(ObjectCatalogTest, ForEachVisitsTheHeldValuesWithTheirHandlesAndKeepsThem)
{
    ObjectCatalog<std::string> catalog;
    const int a = catalog.add("a");
    const int b = catalog.add("b");
    const int c = catalog.add("c");
    catalog.remove(b);
    const int d = catalog.add("d");  // reuses b's node under the next generation
    std::vector<std::pair<int, std::string>> seen;
    catalog.forEach([&seen](int handle, const std::string& value) {
        seen.emplace_back(handle, value);
    });
    // The visit follows the node index and not the order of adding: "d" took over index 1 from "b"
    // and so comes before "c".
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{a, "a"}, {d, "d"}, {c, "c"}}), seen);
    EXPECT_NE(b, d);
    EXPECT_EQ(3, catalog.length());
    std::string value;
    EXPECT_EQ(0, catalog.find(c, &value));
    EXPECT_EQ("c", value);

    catalog.removeAll();
    int visits = 0;
    catalog.forEach([&visits](int, const std::string&) { ++visits; });
    EXPECT_EQ(0, visits);
}

TEST(ObjectCatalogTest, ValuesAreDestroyedOnRemoveRemoveAllAndDestruction)
{
    auto token = std::make_shared<int>(0);
    {
        ObjectCatalog<std::shared_ptr<int>> catalog;
        const int a = catalog.add(token);
        catalog.add(token);
        // The local token and the two stored copies make 3. `find` copies the value out for 4;
        // resetting that copy and removing the first value leave 2.
        EXPECT_EQ(3, token.use_count());
        std::shared_ptr<int> out;
        catalog.find(a, &out);
        EXPECT_EQ(4, token.use_count());
        out.reset();
        catalog.remove(a);
        EXPECT_EQ(2, token.use_count());
        catalog.removeAll();
        EXPECT_EQ(1, token.use_count());
        // Left in the catalog on purpose, so that the final count of 1 depends on the catalog's
        // destructor.
        catalog.add(token);
    }
    EXPECT_EQ(1, token.use_count());
}

TEST(ObjectCatalogTest, ConcurrentUseKeepsEveryValueApart)
{
    ObjectCatalog<int> catalog;
    constexpr int k_THREADS = 4;
    constexpr int k_ROUNDS = 2000;
    std::atomic<int> failures{0};
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            threads.push_back(std::make_unique<TestThread>([&, t] {
                for (int i = 0; i < k_ROUNDS; ++i) {
                    // Values are unique across threads: thread 1 uses 2000 to 3999, for instance.
                    // A handle that led to another thread's value would therefore show as a
                    // mismatch.
                    const int value = t * k_ROUNDS + i;
                    const int handle = catalog.add(value);
                    int found = -1;
                    if (catalog.find(handle, &found) != 0 || found != value) {
                        ++failures;
                    }
                    int removed = -1;
                    if (catalog.remove(handle, &removed) != 0 || removed != value) {
                        ++failures;
                    }
                }
            }));
        }
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, catalog.length());
}

}  // namespace
}  // namespace qvlink::foundation
