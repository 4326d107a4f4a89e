/*
 * Checks the order, link results, level distribution and reference counting of a skip list. A node
 * is created with a number of references; insertion hands one of them to the list, and removal
 * does not give it back, so the tests release it themselves afterwards. The order tests drain a
 * list from the front and compare the payloads with the expected sequence. Where payloads are
 * shared pointers, the use count shows when a node lets go of its payload.
 */
#include "foundation/threads/skiplist.h"

#include <algorithm>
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

using List = SkipList<std::string>;
using Handle = SkipListHandle<std::string>;

// Takes every node out of `list` front first and returns their payloads.
std::vector<std::string> drain(List* list)
{
    std::vector<std::string> result;
    // front adds a reference for the caller, so the node stays valid after it is unlinked and
    // until both releases are done. An empty list gives null, which ends the loop.
    while (List::Node* node = list->front()) {
        result.push_back(node->payload());
        EXPECT_EQ(0, list->remove(node));
        list->releaseReference(node);  // front's
        list->releaseReference(node);  // the list's
    }
    return result;
}

TEST(SkipListTest, EqualKeysKeepInsertionOrderAndKeysOrderTheRest)
{
    // Enough nodes for several levels; keys repeat so that ties are common.
    List list;
    std::vector<std::pair<std::int64_t, std::string>> expected;
    for (int i = 0; i < 600; ++i) {
        // 7919 leaves 19 when divided by 50 and shares no factor with it, so 600 nodes give 12 of
        // each key. For example i = 1 gives 19, while i = 0 and i = 50 both give 0, and 0#0 must
        // come out before 0#50.
        const std::int64_t key = (i * 7919) % 50;
        const std::string name = std::to_string(key) + "#" + std::to_string(i);
        list.insert(list.createNode(name, key, 1));
        expected.emplace_back(key, name);
    }
    EXPECT_EQ(600, list.length());
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (const auto& entry : expected) {
        names.push_back(entry.second);
    }
    EXPECT_EQ(names, drain(&list));
    EXPECT_EQ(0, list.length());
}

TEST(SkipListTest, InsertTellsWhetherTheNodeBecameFirst)
{
    List list;
    EXPECT_TRUE(list.insert(list.createNode("b", 20, 1)));
    EXPECT_FALSE(list.insert(list.createNode("c", 30, 1)));
    EXPECT_FALSE(list.insert(list.createNode("b2", 20, 1)));  // equal to the first: behind it
    EXPECT_TRUE(list.insert(list.createNode("a", 10, 1)));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "b2", "c"}), drain(&list));
}

TEST(SkipListTest, UpdateMovesANodeBeforeNodesOfEqualKey)
{
    List list;
    List::Node* a = list.createNode("a", 10, 1);
    list.insert(a);
    list.insert(list.createNode("b", 20, 1));
    list.insert(list.createNode("c", 20, 1));
    // Insertion would put a behind b and c at key 20; an update is expected to put it in front of
    // them.
    EXPECT_EQ(0, list.update(a, 20));
    EXPECT_EQ(3, list.length());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), drain(&list));
}

TEST(SkipListTest, RemoveAndUpdateOfAnUnlinkedNodeFail)
{
    List list;
    // Two references: one goes to the list on insertion, the other keeps the node valid for the
    // calls after its removal.
    List::Node* node = list.createNode("a", 10, 2);
    EXPECT_EQ(1, list.remove(node));  // never linked
    list.insert(node);
    EXPECT_EQ(0, list.remove(node));
    EXPECT_EQ(1, list.remove(node));
    EXPECT_EQ(1, list.update(node, 5));
    list.releaseReference(node);
    list.releaseReference(node);
}

TEST(SkipListTest, LevelsFollowTheGeneratorsQuarterRule)
{
    // Levels come from pairs of zero bits: about 3/4 of the nodes are on
    // level 0, 3/16 on level 1, 3/64 on level 2.
    List list;
    int counts[4] = {};
    constexpr int k_DRAWS = 40000;
    for (int i = 0; i < k_DRAWS; ++i) {
        const int level = list.drawLevel();
        ASSERT_GE(level, 0);
        ASSERT_LE(level, 31);
        ++counts[std::min(level, 3)];
    }
    // Of 40000 draws about 30000, 7500 and 1875 are expected; the tolerances allow 800 draws
    // either way for the first two and 400 for the third.
    EXPECT_NEAR(0.75, counts[0] / double(k_DRAWS), 0.02);
    EXPECT_NEAR(0.1875, counts[1] / double(k_DRAWS), 0.02);
    EXPECT_NEAR(0.046875, counts[2] / double(k_DRAWS), 0.01);
}

TEST(SkipListTest, LastReferenceDestroysThePayload)
{
    SkipList<std::shared_ptr<int>> list;
    auto token = std::make_shared<int>(0);
    {
        SkipListHandle<std::shared_ptr<int>> handle;
        auto* node = list.createNode(token, 1, 2);
        // The handle takes over one of the two references without adding one; the other goes to
        // the list with the insertion below.
        handle.adopt(&list, node);
        list.insert(node);
        EXPECT_EQ(2, token.use_count());
        SkipListHandle<std::shared_ptr<int>> copy = handle;  // a third reference
        EXPECT_EQ(0, list.remove(node));
        list.releaseReference(node);  // the list's
        handle.release();
        EXPECT_TRUE(handle.isEmpty());
        EXPECT_EQ(2, token.use_count());  // the copy still holds it
    }
    EXPECT_EQ(1, token.use_count());
    // Nodes still linked are released with the list.
    {
        SkipList<std::shared_ptr<int>> other;
        other.insert(other.createNode(token, 1, 1));
        EXPECT_EQ(2, token.use_count());
    }
    EXPECT_EQ(1, token.use_count());
}

TEST(SkipListTest, NodesAreRecycledThroughThePoolUnderConcurrentUse)
{
    // Threads create, link, unlink and release nodes at once: every payload
    // is destroyed once, and a recycled node never reaches two owners.
    SkipList<std::shared_ptr<int>> list;
    auto token = std::make_shared<int>(0);
    constexpr int k_THREADS = 6;
    constexpr int k_ROUNDS = 4000;
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            threads.push_back(std::make_unique<TestThread>([&, t] {
                for (int i = 0; i < k_ROUNDS; ++i) {
                    auto* node = list.createNode(token, (i * 31 + t) % 97, 2);
                    list.insert(node);
                    // The first node may belong to another thread that unlinks it at this moment;
                    // the reference from front keeps it from being recycled until it is released
                    // here.
                    if (auto* first = list.front()) {
                        list.releaseReference(first);
                    }
                    EXPECT_EQ(0, list.remove(node));
                    list.releaseReference(node);
                    list.releaseReference(node);
                }
            }));
        }
    }
    EXPECT_EQ(0, list.length());
    EXPECT_EQ(1, token.use_count());
}

}  // namespace
}  // namespace qvlink::foundation
