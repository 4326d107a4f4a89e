// The publisher's bookkeeping: topics grouped for their resolution, the
// keys and the map of requests awaiting the publisher's answer, and the
// texts of values in log messages.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/system/byteorder.h"
#include "groups/api/messages/protocol.h"
#include "src/common/connectioncontext.h"
#include "src/common/name.h"
#include "src/provider/pendingrequestkey.h"
#include "src/provider/providerlogtext.h"
#include "src/provider/topicgroups.h"
#include "testing/countingallocator.h"

namespace qvlink::providerbookkeepingTest {

struct Topic {
    std::string d_name;
};

// Returns the names in list order, so a test can check the order of appending. at() throws for a
// key without a group, where operator[] would add one and change the map under test.
template <class MAP>
std::vector<std::string> namesOf(const MAP& groups, const typename MAP::key_type& key)
{
    std::vector<std::string> names;
    for (const auto& topic : *groups.at(key)) {
        names.push_back(topic->d_name);
    }
    return names;
}

TEST(TopicGroupsTest, FirstTopicMakesTheListASecondAppends)
{
    testing_support::CountingAllocator allocator;
    TopicGroupsByServiceCode<Topic> groups;
    const auto a = std::make_shared<Topic>(Topic{"a"});
    const auto b = std::make_shared<Topic>(Topic{"b"});
    const auto c = std::make_shared<Topic>(Topic{"c"});

    // The returned pointer is kept so that the next call can be shown to return the same list and
    // not a replacement.
    const TopicListPtr<Topic> first = addTopicToGroup(&groups, 7, a, &allocator);
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(std::vector<std::string>({"a"}), namesOf(groups, 7));
    // The list and its elements come from the allocator given.
    EXPECT_EQ(2u, allocator.requests().size());

    // The same list grows; nothing is made for it but its elements.
    EXPECT_EQ(first.get(), addTopicToGroup(&groups, 7, b, &allocator).get());
    EXPECT_EQ(std::vector<std::string>({"a", "b"}), namesOf(groups, 7));
    EXPECT_EQ(1u, groups.size());

    // A new key makes a second group without touching the first. Keys order as signed numbers, so
    // -3 comes before 7.
    addTopicToGroup(&groups, -3, c, &allocator);
    EXPECT_EQ(2u, groups.size());
    EXPECT_EQ(std::vector<std::string>({"c"}), namesOf(groups, -3));
    EXPECT_EQ(-3, groups.begin()->first);
    // The topics are shared, not copied.
    EXPECT_EQ(a.get(), (*groups.at(7))[0].get());
}

TEST(TopicGroupsTest, TextKeysOrderByUnsignedBytes)
{
    TopicGroupsByServiceName<Topic> groups;
    const auto topic = std::make_shared<Topic>(Topic{"t"});
    // The keys go in unsorted. The byte 0xC3 is 195 when unsigned and sorts after the letters; as
    // a signed char it would be -61 and come first. A null allocator is accepted here as well.
    for (const char* key : {"\xC3\xA9", "b", "abc", "ab"}) {
        addTopicToGroup(&groups, std::string(key), topic, nullptr);
    }
    std::vector<std::string> keys;
    for (const auto& [key, list] : groups) {
        keys.push_back(key);
        EXPECT_EQ(1u, list->size());
    }
    EXPECT_EQ(std::vector<std::string>({"ab", "abc", "b", "\xC3\xA9"}), keys);
}

struct PendingContext {
    int d_id;
};

using Map = PendingRequestMap<PendingContext>;

// Lists the entries in map order as platform id, connection id, context id and the id of the
// context. The description is left out because it takes no part in the order.
std::vector<std::vector<int>> keysOf(const Map& map)
{
    std::vector<std::vector<int>> keys;
    for (const auto& [key, context] : map) {
        keys.push_back({key.platformId(), key.connectionId(), key.contextId(), context->d_id});
    }
    return keys;
}

TEST(PendingRequestMapTest, KeysCompareWithoutTheirDescription)
{
    Map map;
    const auto five = std::make_shared<PendingContext>(PendingContext{1});
    const auto six = std::make_shared<PendingContext>(PendingContext{2});
    const auto other = std::make_shared<PendingContext>(PendingContext{3});

    // The arguments of the key are platform id, connection id, description and context id.
    const auto inserted = map.insert(Map::makeEntry(PendingRequestKey(0, 1, "x", 5), five));
    EXPECT_TRUE(inserted.second);
    // One reference is held here and one by the map; the entry passed to insert() is a temporary
    // and is gone by now.
    EXPECT_EQ(2, five.use_count());
    EXPECT_TRUE(map.insert(Map::makeEntry(PendingRequestKey(0, 1, "x", 6), six)).second);
    EXPECT_EQ(2u, map.size());

    // Another description is the same key: the held entry is answered.
    const auto again = map.insert(Map::makeEntry(PendingRequestKey(0, 1, "y", 5), other));
    EXPECT_FALSE(again.second);
    EXPECT_EQ(inserted.first, again.first);
    EXPECT_EQ("x", again.first->first.description());
    EXPECT_EQ(five, again.first->second);
    // The rejected entry was a temporary, so its reference is released and only the local one
    // remains.
    EXPECT_EQ(1, other.use_count());
    EXPECT_EQ(2u, map.size());

    // A lookup succeeds with a description that was never inserted. The three lookups after it
    // each change one compared id and must miss.
    EXPECT_EQ(inserted.first, map.find(PendingRequestKey(0, 1, "z", 5)));
    EXPECT_EQ(map.end(), map.find(PendingRequestKey(0, 1, "x", 7)));
    EXPECT_EQ(map.end(), map.find(PendingRequestKey(0, 2, "x", 5)));
    EXPECT_EQ(map.end(), map.find(PendingRequestKey(1, 1, "x", 5)));
}

TEST(PendingRequestMapTest, OrderByPlatformConnectionAndContextId)
{
    Map map;
    // Each row is platform, connection and context id. The rows share leading ids so that each
    // later id has to decide somewhere: {0, 1, 7} and {0, 1, -7} differ only in the last, where
    // the signed order puts -7 first.
    const int keys[][3] = {{1, 0, 0}, {0, 2, -1}, {0, 1, 7}, {-1, 5, 5}, {0, 1, -7}, {0, -2, 9}};
    int id = 0;
    for (const auto& key : keys) {
        // The running id records the place of insertion. It is the last number of each expected
        // row, so it also shows that each key kept its own context.
        map.insert(Map::makeEntry(PendingRequestKey(key[0], key[1], "", key[2]),
                                  std::make_shared<PendingContext>(PendingContext{id++})));
    }
    EXPECT_EQ(std::vector<std::vector<int>>({{-1, 5, 5, 3},
                                             {0, -2, 9, 5},
                                             {0, 1, -7, 4},
                                             {0, 1, 7, 2},
                                             {0, 2, -1, 1},
                                             {1, 0, 0, 0}}),
              keysOf(map));
}

TEST(PendingRequestKeyTest, TheFirstContextIdWordAsItsValue)
{
    const ConnectionContext context(3, 4);
    // Two words in network byte order, 5 and 9. Only the first becomes the context id; the second
    // shows that further words are allowed and ignored.
    const unsigned char words[] = {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09};
    const auto key = PendingRequestKey::make(context, words, sizeof words);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(3, key->platformId());
    EXPECT_EQ(4, key->connectionId());
    EXPECT_EQ(std::string(context.description()), key->description());
    EXPECT_EQ(5, key->contextId());

    // The word is read as a signed number in two's complement, so 0xFFFFFFFE is -2.
    const unsigned char negative[] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(-2, PendingRequestKey::make(context, negative, 4)->contextId());

    // Fewer than four bytes give no key, and are not read.
    EXPECT_FALSE(PendingRequestKey::make(context, words, 3).has_value());
    EXPECT_FALSE(PendingRequestKey::make(context, words, 0).has_value());
    // A null pointer is accepted together with a length of 0.
    EXPECT_FALSE(PendingRequestKey::make(context, nullptr, 0).has_value());
}

TEST(ProviderLogTextTest, NamesNumbersAndMessages)
{
    std::string text = "service ";
    // appendToString() adds to the text it is given and also returns it. The text is therefore set
    // anew before each check, or the earlier output would still be in front.
    EXPECT_EQ("service //ns/svc", appendToString(text, Name("//ns/svc")));
    text = "service ";
    // A null name gets a visible text of its own, so a log line does not end in nothing.
    EXPECT_EQ("service <null name>", appendToString(text, Name()));

    text = " contextId=";
    EXPECT_EQ(" contextId=256",
              appendToString(text, foundation::BigEndianInt32::make(256)));
    const unsigned char bytes[] = {0x00, 0x00, 0x01, 0x00};
    foundation::BigEndianInt32 word;
    // The bytes are stored as they would arrive on the wire. 00 00 01 00 must print as 256; read
    // in the opposite byte order it would be 65536.
    std::copy(bytes, bytes + 4, word.bytes());
    text.clear();
    EXPECT_EQ("256", appendToString(text, word));

    api::protocol::ErrorInfo error;
    error.source() = "s";
    error.code() = 3;
    text = "Received error ObjectIdResolveResponse: ";
    appendToString(text, error);
    // The printed message must stay on one line, so that one log record does not spread over
    // several.
    EXPECT_EQ(std::string::npos, text.find('\n'));
    EXPECT_NE(std::string::npos, text.find("code = 3"));
    api::protocol::ObjectIdResolveResponse response;
    text = "ObjectIdResolveResponse = ";
    appendToString(text, response);
    // A response in which no choice has been made is still printable and says so.
    EXPECT_NE(std::string::npos, text.find("SELECTION UNDEFINED"));
    api::protocol::ResolveResponse resolved;
    resolved.resolveResult().emplace_back().topicString() = "t";
    text = "ResolveResponse = ";
    appendToString(text, resolved);
    // Topic strings are printed in quotes, so the search cannot be met by a letter t in some
    // member name.
    EXPECT_NE(std::string::npos, text.find("\"t\""));
    EXPECT_EQ(std::string::npos, text.find('\n'));
}

}  // namespace qvlink::providerbookkeepingTest
