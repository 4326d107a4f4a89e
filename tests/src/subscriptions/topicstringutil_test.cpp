// Topic strings taken apart: topic and service parts, the query, another
// service name, and the control-topic-list and reserved-topic tests.

#include <string>

#include <gtest/gtest.h>

#include "src/subscriptions/topicstringutil.h"

namespace qvlink::topicStringUtilTest {
namespace {

// Each text is asked twice, once as plain characters and once through the object that make
// returns, so a difference between the two sets of functions shows up here.
TEST(TopicStringUtilTest, TopicAndServiceParts)
{
    // An empty topic alone doesn't tell the cases apart: "//ns/svc/" and "//ns/svc" both give one,
    // but only the first still yields a service. A caller who needs to know whether the text was
    // well-formed has to look at the service part.
    struct Case {
        const char* text;
        bool hasTopic;
        const char* topic;    // of a well-formed text
        const char* service;  // of a well-formed text
    };
    // The service ends before the slash that follows its second part, and everything after that
    // slash is topic, further slashes and the query included: "//ns/svc/a/b" splits into
    // "//ns/svc" and "a/b".
    const Case cases[] = {
        {"//ns/svc/topic", true, "topic", "//ns/svc"},
        {"//ns/svc/", false, "", "//ns/svc"},
        {"//ns/svc/a/b", true, "a/b", "//ns/svc"},
        {"//ns/svc/t?opt=1", true, "t?opt=1", "//ns/svc"},
        {"//ns/svc/?q", true, "?q", "//ns/svc"},
        // Not well-formed: no topic, and empty parts rather than a read
        // past the text.
        {"//ns/svc", false, "", ""},
        {"/ns/svc/t", false, "", ""},
        {"///svc/t", false, "", ""},
        {"//ns//t", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        // All rows share the same checks, so the trace is what names the failing text.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.hasTopic, TopicStringUtil::hasTopic(c.text));
        EXPECT_EQ(c.topic, TopicStringUtil::topic(c.text));
        EXPECT_EQ(c.service, TopicStringUtil::serviceNameOf(c.text));
        const TopicStringUtil::TopicString object = TopicStringUtil::make(c.text);
        EXPECT_EQ(c.topic, TopicStringUtil::topic(object));
        EXPECT_EQ(c.service, TopicStringUtil::serviceName(object));
    }
}

TEST(TopicStringUtilTest, StripQuery)
{
    struct Case {
        const char* text;
        const char* stripped;
    };
    const Case cases[] = {
        {"//ns/svc/t?opt=1", "//ns/svc/t"},
        {"//ns/svc/t?a?b", "//ns/svc/t"},
        {"//ns?x/svc/t", "//ns"},  // the first "?", wherever it stands
        {"?only", ""},
        {"//ns/svc/t?", "//ns/svc/t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TopicStringUtil::TopicString original = TopicStringUtil::make(c.text);
        const TopicStringUtil::TopicString stripped = TopicStringUtil::stripQuery(original);
        // Stops here on a null result, since the next checks dereference it.
        ASSERT_TRUE(stripped);
        EXPECT_EQ(c.stripped, *stripped);
        EXPECT_EQ(c.text, *original) << "the original text is unchanged";
    }
    // Without a query: the same object.
    const TopicStringUtil::TopicString plain = TopicStringUtil::make("//ns/svc/t");
    // Compares the pointers, not the texts: with nothing to strip, no new object is made.
    EXPECT_EQ(plain.get(), TopicStringUtil::stripQuery(plain).get());
}

TEST(TopicStringUtilTest, WithServiceName)
{
    const TopicStringUtil::TopicString original = TopicStringUtil::make("//ns/svc/t/u?x=1");
    const TopicStringUtil::TopicString renamed =
        TopicStringUtil::withServiceName(original, "//NS/SVC");
    ASSERT_TRUE(renamed);
    EXPECT_EQ("//NS/SVC/t/u?x=1", *renamed);
    EXPECT_EQ("//ns/svc/t/u?x=1", *original);
    // The slash after the service is enough to be well-formed, so an empty topic is renamed too
    // and the slash is kept.
    EXPECT_EQ("//other/x/", *TopicStringUtil::withServiceName(TopicStringUtil::make("//ns/svc/"),
                                                              "//other/x"));
    // A text that is not well-formed comes back as it is.
    const TopicStringUtil::TopicString bad = TopicStringUtil::make("//ns/svc");
    EXPECT_EQ(bad.get(), TopicStringUtil::withServiceName(bad, "//a/b").get());
}

TEST(TopicStringUtilTest, ControlTopicListAndReservedTopics)
{
    // The two answers are independent columns because neither implies the other:
    // "KVRCONTROL/TOPICLIST" without the colon counts as the list but is not reserved, while
    // "KVR:x" is reserved but is not the list.
    struct Case {
        const char* text;
        bool controlTopicList;
        bool reserved;
    };
    // Both tests look only at the start of the topic part. The same words one level deeper, as in
    // "x/KVR:CONTROL/TOPICLIST", or in the place of the service do not count.
    const Case cases[] = {
        {"//ns/svc/KVR:CONTROL/TOPICLIST", true, true},
        {"//ns/svc/KVRCONTROL/TOPICLIST", true, false},
        {"//ns/svc/KVR:CONTROL/TOPICLISTS?x", true, true},  // anything may follow
        {"//ns/svc/KVR:CONTROL/TOPICLIS", false, true},
        {"//ns/svc/KVR:x", false, true},
        {"//ns/svc/KVR:", false, true},
        {"//ns/svc/KVR", false, false},
        {"//ns/svc/kvr:x", false, false},  // case matters
        {"//ns/svc/kvr:control/topiclist", false, false},
        {"//ns/svc/x/KVR:CONTROL/TOPICLIST", false, false},
        {"KVR:CONTROL/TOPICLIST", false, false},  // not well-formed
        {"//ns/KVR:CONTROL/TOPICLIST", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TopicStringUtil::TopicString object = TopicStringUtil::make(c.text);
        EXPECT_EQ(c.controlTopicList, TopicStringUtil::isControlTopicList(object));
        EXPECT_EQ(c.reserved, TopicStringUtil::isReservedTopic(object));
    }
}

}  // namespace
}  // namespace qvlink::topicStringUtilTest
