#include "src/platform/pointofpresenceid.h"

#include <gtest/gtest.h>

namespace qvlink::pointOfPresenceIdTest {
namespace {

std::vector<std::string> texts(const std::shared_ptr<const PointOfPresenceIdList::Ids>& ids)
{
    std::vector<std::string> result;
    for (const PointOfPresenceId& id : *ids) {
        result.push_back(id.d_id);
    }
    return result;
}

TEST(PointOfPresenceIdListTest, CopyOnWriteSnapshots)
{
    PointOfPresenceIdList list;
    EXPECT_TRUE(list.ids()->empty());
    list.add(PointOfPresenceId("P"));
    list.add(PointOfPresenceId("Q"));
    list.add(PointOfPresenceId("P"));
    const auto before = list.ids();
    EXPECT_EQ((std::vector<std::string>{"P", "Q", "P"}), texts(before));

    // One remove takes every equal element out; the earlier snapshot stays.
    list.remove(PointOfPresenceId("P"));
    EXPECT_EQ((std::vector<std::string>{"Q"}), texts(list.ids()));
    EXPECT_EQ((std::vector<std::string>{"P", "Q", "P"}), texts(before));

    // Removing an absent id publishes an equal copy; ids are compared by
    // the whole text.
    const auto current = list.ids();
    list.remove(PointOfPresenceId("Q "));
    EXPECT_NE(current.get(), list.ids().get());
    EXPECT_EQ((std::vector<std::string>{"Q"}), texts(list.ids()));
}

TEST(PointOfPresenceIdMapTest, BothDirections)
{
    PointOfPresenceIdMap map;
    const ConnectionContext first(0, 11);
    const ConnectionContext second(1, 12);
    map.add(PointOfPresenceId("P"), first);
    // An id mapped already keeps its context; the new context still maps
    // back to it.
    map.add(PointOfPresenceId("P"), second);

    ConnectionContext found(-2, 0);
    ASSERT_EQ(0, map.findConnection(PointOfPresenceId("P"), &found));
    EXPECT_EQ(first, found);
    EXPECT_EQ("[0/11]", found.description());
    PointOfPresenceId id;
    ASSERT_EQ(0, map.findPointOfPresenceId(second, &id));
    EXPECT_EQ("P", id.d_id);
    EXPECT_EQ(-1, map.findConnection(PointOfPresenceId("Q"), &found));
    EXPECT_EQ(-1, map.findPointOfPresenceId(ConnectionContext(0, 12), &id));

    map.remove(PointOfPresenceId("P"), first);
    EXPECT_EQ(-1, map.findConnection(PointOfPresenceId("P"), &found));
    EXPECT_EQ(-1, map.findPointOfPresenceId(first, &id));
    EXPECT_EQ(0, map.findPointOfPresenceId(second, &id));
    // Absent keys are ignored.
    map.remove(PointOfPresenceId("Z"), ConnectionContext(5, 5));
    EXPECT_EQ(0, map.findPointOfPresenceId(second, &id));
}

}  // namespace
}  // namespace qvlink::pointOfPresenceIdTest
