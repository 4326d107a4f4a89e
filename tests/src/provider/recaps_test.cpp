// Recap correlation ids (their value, its copies and the callback when the
// last copy goes), the pending recap requests filed under their keys, and
// the topic list's lookup by correlation id.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/recapcorrelationidutil.h"
#include "src/provider/topiclistimpl.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"

namespace qvlink::providerRecapsTest {

// What the callbacks of recap ids saw: the keys, in order.
struct Released {
    std::vector<const void*> d_keys;

    RecapCorrelationIdUtil::Callback callback()
    {
        return [this](const void* key) { d_keys.push_back(key); };
    }
};

std::shared_ptr<TopicImpl> topicWithId(std::int64_t id)
{
    const auto text = std::make_shared<const std::string>("//ns/svc/t" + std::to_string(id));
    return std::make_shared<TopicImpl>(text, text, id, nullptr);
}

std::shared_ptr<RecapRequestContext> contextFor(std::int64_t topicId)
{
    auto context = std::make_shared<RecapRequestContext>();
    context->topic = topicWithId(topicId);
    return context;
}

int otherManager(ManagedPtr*, const ManagedPtr*, int)
{
    return 0;
}

// The id's layout: a POINTER id of class 0 and size 56, whose pointer is
// its value's key, with the recap manager and user-data words 2 and 3 zero.
// Two copies and three releases: the callback runs once, after the third,
// with the key; the map is found while it lives and not after.
TEST(RecapCorrelationIdTest, CopiesShareTheValueAndTheLastReleaseCallsBackOnceWithTheKey)
{
    testing_support::CountingAllocator allocator;
    Released released;
    auto map = std::make_shared<PendingRecapRequestsMap>(1);
    const void* key = nullptr;
    {
        const CorrelationId first =
            RecapCorrelationIdUtil::makeCorrelationId(released.callback(), map, &allocator);
        EXPECT_EQ(CorrelationId::e_POINTER, first.valueType());
        EXPECT_EQ(0u, first.classId());
        EXPECT_EQ(56u, first.size());
        const auto value = RecapCorrelationIdUtil::recapValue(first);
        ASSERT_TRUE(value);
        key = value->key();
        EXPECT_EQ(value.get(), key);
        EXPECT_EQ(key, first.asPointer());
        EXPECT_EQ(key, RecapCorrelationIdUtil::pointerValue(first));
        EXPECT_EQ(&RecapCorrelationIdUtil::recapManager, first.asManagedPtr().manager.function);
        EXPECT_EQ(key, first.asManagedPtr().userData[0].pointer);
        EXPECT_EQ(0u, first.asManagedPtr().userData[2].bits);
        EXPECT_EQ(0u, first.asManagedPtr().userData[3].bits);
        EXPECT_EQ(map, RecapCorrelationIdUtil::pendingRecapRequestsMap(first));
        // The value and its representation: one block from the allocator.
        EXPECT_EQ(1u, allocator.allocations());
        EXPECT_EQ(2, value.use_count());  // the id and `value`

        CorrelationId second(first);
        CorrelationId third;
        third = second;
        EXPECT_EQ(first, third);
        EXPECT_EQ(0, std::memcmp(&first.data(), &third.data(), sizeof(CorrelationIdData)));
        EXPECT_EQ(4, value.use_count());
        second = CorrelationId(7);  // one release
        EXPECT_TRUE(released.d_keys.empty());
    }  // two more releases, and `value`
    ASSERT_EQ(1u, released.d_keys.size());
    EXPECT_EQ(key, released.d_keys[0]);
    EXPECT_EQ(0u, allocator.outstanding());

    // An id that outlives its session's map finds no map.
    CorrelationId orphan = RecapCorrelationIdUtil::makeCorrelationId(released.callback(), map);
    map.reset();
    EXPECT_TRUE(RecapCorrelationIdUtil::recapValue(orphan));
    EXPECT_FALSE(RecapCorrelationIdUtil::pendingRecapRequestsMap(orphan));

    // An id made without a callback goes quietly: nobody is called, and the
    // process does not end.
    { const CorrelationId quiet = RecapCorrelationIdUtil::makeCorrelationId({}, nullptr); }
    EXPECT_EQ(1u, released.d_keys.size());
}

// Ids that are no recap ids have no value and no map; only POINTER ids have
// a pointer value.
TEST(RecapCorrelationIdTest, OtherIdsHaveNoValueNorMapAndOnlyPointersAPointerValue)
{
    int object = 0;
    ManagedPtr managed;
    std::memset(&managed, 0, sizeof managed);
    managed.pointer.pointer = &object;
    managed.manager.function = &otherManager;

    struct Case {
        const char* name;
        CorrelationId id;
        const void* pointer;
    };
    const Case cases[] = {
        {"unset", CorrelationId(), nullptr},
        {"integer", CorrelationId(std::uint64_t(0x1234)), nullptr},
        {"autogen", makeAutogenCorrelationId(), nullptr},
        {"pointer", CorrelationId(static_cast<void*>(&object)), &object},
        {"another manager", CorrelationId(managed), &object},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(RecapCorrelationIdUtil::recapValue(c.id));
        EXPECT_FALSE(RecapCorrelationIdUtil::pendingRecapRequestsMap(c.id));
        EXPECT_EQ(c.pointer, RecapCorrelationIdUtil::pointerValue(c.id));
    }
}

// Filing, finding and taking out contexts; removing the requests of some
// topics removes every one of theirs (and releases them) and keeps the
// others.
TEST(PendingRecapRequestsMapTest, FilesFindsRemovesAndRemovesByTopic)
{
    PendingRecapRequestsMap map(3);
    int slots[6];
    const auto first = contextFor(-2);
    const auto second = contextFor(-2);
    EXPECT_TRUE(map.insert(&slots[0], first));
    EXPECT_FALSE(map.insert(&slots[0], second));
    EXPECT_EQ(first, map.find(&slots[0]));
    EXPECT_FALSE(map.find(&slots[1]));

    EXPECT_EQ(first, map.remove(&slots[0]));
    EXPECT_FALSE(map.remove(&slots[0]));
    EXPECT_FALSE(map.find(&slots[0]));
    EXPECT_EQ(0u, map.size());

    // Topics -2 (twice), -3, -4, -5.
    std::weak_ptr<RecapRequestContext> removedOnes[3];
    {
        const std::int64_t ids[] = {-2, -3, -4, -2, -5};
        int removedCount = 0;
        for (int i = 0; i < 5; ++i) {
            auto context = contextFor(ids[i]);
            if (ids[i] == -2 || ids[i] == -3) {
                removedOnes[removedCount++] = context;
            }
            ASSERT_TRUE(map.insert(&slots[i], std::move(context)));
        }
    }
    EXPECT_EQ(3u, map.removeTopics({-2, -3}));
    for (const auto& gone : removedOnes) {
        EXPECT_TRUE(gone.expired());
    }
    EXPECT_EQ(2u, map.size());
    ASSERT_TRUE(map.find(&slots[2]));
    EXPECT_EQ(-4, map.find(&slots[2])->topic->id());
    ASSERT_TRUE(map.find(&slots[4]));
    EXPECT_EQ(-5, map.find(&slots[4])->topic->id());
    EXPECT_EQ(0u, map.removeTopics({}));
    EXPECT_EQ(0u, map.removeTopics({-2, -9}));
    EXPECT_EQ(2u, map.size());
}

// A recap id's key files its request; releasing the id's last copy lets
// the callback take it out again, as the subscriber manager does.
TEST(PendingRecapRequestsMapTest, TheLastReleaseOfARecapIdCanTakeItsRequestOut)
{
    auto map = std::make_shared<PendingRecapRequestsMap>(1);
    std::weak_ptr<PendingRecapRequestsMap> weakMap = map;
    std::vector<std::shared_ptr<RecapRequestContext>> taken;
    {
        const CorrelationId id = RecapCorrelationIdUtil::makeCorrelationId(
            [&](const void* key) {
                if (auto owner = weakMap.lock()) {
                    taken.push_back(owner->remove(key));
                }
            },
            map);
        ASSERT_TRUE(map->insert(RecapCorrelationIdUtil::pointerValue(id), contextFor(-7)));
        EXPECT_EQ(-7, map->find(RecapCorrelationIdUtil::pointerValue(id))->topic->id());
    }
    ASSERT_EQ(1u, taken.size());
    ASSERT_TRUE(taken[0]);
    EXPECT_EQ(-7, taken[0]->topic->id());
    EXPECT_EQ(0u, map->size());
}

// A topic list finds an entry only by an id equal in all 56 bytes: the
// same value under another class id, or with another size byte, or a
// pointer id whose user data differ, is unknown (WARN, 0x20002, the
// position untouched). The first entry added under an id is the one found.
TEST(TopicListImplTest, FindsOnlyIdsIdenticalInAllTheirBytes)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        int object = 0;
        ManagedPtr withData;
        std::memset(&withData, 0, sizeof withData);
        withData.pointer.pointer = &object;
        withData.userData[1].bits = 9;

        TopicListImpl list;
        EXPECT_EQ(0u, list.add("//ns/svc/a", CorrelationId(std::uint64_t(5), 1)));
        EXPECT_EQ(1u, list.add("//ns/svc/b", CorrelationId(static_cast<void*>(&object)), true));
        EXPECT_EQ(2u, list.add("//ns/svc/c", CorrelationId(std::uint64_t(5), 1), false, -4));
        ASSERT_EQ(3u, list.size());
        EXPECT_EQ("//ns/svc/b", list.entry(1).topicString);
        EXPECT_TRUE(list.entry(1).resolve);
        EXPECT_EQ(-1, list.entry(1).topicId);
        EXPECT_EQ(-4, list.entry(2).topicId);
        EXPECT_EQ(0, list.entry(0).status);
        EXPECT_FALSE(list.entry(0).message);

        struct Found {
            const char* name;
            CorrelationId id;
            std::uint64_t position;
        };
        const Found found[] = {
            {"integer", CorrelationId(std::uint64_t(5), 1), 0},
            {"pointer", CorrelationId(static_cast<void*>(&object)), 1},
        };
        for (const Found& f : found) {
            SCOPED_TRACE(f.name);
            std::uint64_t position = 99;
            EXPECT_EQ(0, list.findByCorrelationId(f.id, &position));
            EXPECT_EQ(f.position, position);
        }

        CorrelationIdData sizeless = CorrelationId(std::uint64_t(5), 1).data();
        sizeless.header &= ~0xffu;
        struct Unknown {
            const char* name;
            CorrelationId id;
            const char* printed;
        };
        const Unknown unknown[] = {
            {"other class id", CorrelationId(std::uint64_t(5), 2),
             "[ valueType=INT classId=2 value=5 ]"},
            {"other size", CorrelationId(sizeless), "[ valueType=INT classId=1 value=5 ]"},
            {"other user data", CorrelationId(withData), nullptr},
            {"other value", CorrelationId(std::uint64_t(6), 1),
             "[ valueType=INT classId=1 value=6 ]"},
        };
        for (const Unknown& u : unknown) {
            SCOPED_TRACE(u.name);
            capture.observer().clear();
            ErrorUtil::setError(0, "");
            std::uint64_t position = 99;
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, list.findByCorrelationId(u.id, &position));
            EXPECT_EQ(99u, position);
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, ErrorUtil::errorInfo()->code);
            EXPECT_STREQ("Unknown correlation id", ErrorUtil::errorInfo()->text);
            const std::vector<std::string> lines = capture.observer().namedLines();
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(0u, lines[0].rfind("WARN qvlink.TopicListImpl Unknown correlation id [ ", 0))
                << lines[0];
            if (u.printed) {
                EXPECT_EQ(std::string("WARN qvlink.TopicListImpl Unknown correlation id ") +
                              u.printed,
                          lines[0]);
            }
        }
    });
}

}  // namespace qvlink::providerRecapsTest
