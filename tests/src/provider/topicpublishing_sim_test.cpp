// The topic manager's publishing end to end: a provider session creates,
// publishes on and deletes topics of //zelqor/pubres (resolved by a resolve
// request to publisher id 31) against one platform simulator per test that
// both answers the resolution requests (psim/resolution.py) and plays the
// platform's subscribers (psim/subscribers.py). What the session sends is
// read from the simulator's records with Python (the published tick fields
// by the simulator's own reader), the BER topic lists once more with
// openssl asn1parse; what reaches the application from the session's event
// queue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/sharedhandle.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/providersessionimpl.h"
#include "src/provider/topicimplregistry.h"
#include "src/provider/topiclistimpl.h"
#include "testing/childprocess.h"
#include "tests/src/provider/subscribersimfixture.h"

namespace qvlink::topicPublishingSimTest {
namespace {

using subscriberSimFixture::definitionsDir;
using subscriberSimFixture::SubscriberSim;
using subscriberSimFixture::subscribeAfter;

const char k_SERVICE[] = "//zelqor/pubres";
const char k_CONTROL_TOPIC[] = "//zelqor/pubres/KVR:CONTROL/TOPICLIST";

// The subscriber simulator serving the resolution definitions, its
// resolution service answering in `mode` (psim/resolution.py) and recording
// its requests; `setUp` opens the publishing service (which gives publisher
// id 31 its connection) and registers it.
class PublishingSim : public SubscriberSim {
  public:
    PublishingSim(const std::string& plan, const std::string& mode)
    : SubscriberSim(plan, {"--resolution", mode, "--resolution-record", "$SCRATCH/resolution.json"},
                    definitionsDir("resolution"))
    {
    }

    // Opens and registers the service; false (with the failure added) when
    // either refuses.
    bool setUp()
    {
        if (!ok()) {
            return false;
        }
        qvlink_AbstractSession* abstract = qvlink_ProviderSession_getAbstractSession(session());
        const int opened = qvlink_AbstractSession_openService(abstract, k_SERVICE);
        EXPECT_EQ(0, opened) << qvlink_getLastErrorDescription(opened);
        const int registered = registerService(k_SERVICE);
        EXPECT_EQ(0, registered) << qvlink_getLastErrorDescription(registered);
        return opened == 0 && registered == 0;
    }

    ProviderSessionImpl& impl() { return *objectOf<ProviderSessionImpl>(session()); }

    // createTopics of `names` (topic parts of the service), synchronously,
    // without registering; the topics of the entries that were created.
    std::vector<std::shared_ptr<TopicImpl>> createTopics(const std::vector<std::string>& names)
    {
        auto list = std::make_shared<TopicListImpl>();
        for (std::size_t i = 0; i < names.size(); ++i) {
            list->add(std::string(k_SERVICE) + "/" + names[i], CorrelationId(std::uint64_t(i + 1)),
                      true, -1);
        }
        EXPECT_EQ(0, impl().createTopics(list, 0, nullptr));
        std::vector<std::shared_ptr<TopicImpl>> topics;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto& entry = list->entry(i);
            EXPECT_EQ(1, entry.status) << names[i];
            std::shared_ptr<TopicImpl> topic;
            if (entry.message && impl().getTopic(*entry.message, &topic) == 0 && topic) {
                topics.push_back(topic);
            }
            else {
                ADD_FAILURE() << "no topic for " << names[i];
            }
        }
        return topics;
    }

    // One message of a published event: a topic and the Quote's values.
    struct Quote {
        std::shared_ptr<TopicImpl> topic;
        std::vector<std::pair<const char*, double>> values;
    };

    // Publishes one event whose messages `fill` appends and sets through
    // the event's formatter; the publish result.
    int publishWith(const std::function<void(qvlink_EventFormatter*)>& fill)
    {
        qvlink_AbstractSession* abstract = qvlink_ProviderSession_getAbstractSession(session());
        qvlink_Service* service = nullptr;
        qvlink_Event* event = nullptr;
        if (qvlink_AbstractSession_getService(abstract, &service, k_SERVICE) != 0 ||
            qvlink_Service_createPublishEvent(service, &event) != 0) {
            ADD_FAILURE() << "no publish event";
            return -1;
        }
        qvlink_EventFormatter* formatter = qvlink_EventFormatter_create(event);
        EXPECT_NE(nullptr, formatter);
        fill(formatter);
        qvlink_EventFormatter_destroy(formatter);
        const int published = qvlink_ProviderSession_publish(session(), event);
        qvlink_Event_release(event);
        return published;
    }

    // Publishes one event holding `quotes` in order; the publish result.
    int publish(const std::vector<Quote>& quotes)
    {
        return publishWith([&](qvlink_EventFormatter* formatter) {
            for (const Quote& quote : quotes) {
                const int appended = qvlink_EventFormatter_appendMessage(
                    formatter, "Quote", nullptr,
                    handleOf<qvlink_Topic>(SharedHandle::share(quote.topic, false)));
                EXPECT_EQ(0, appended) << qvlink_getLastErrorDescription(appended);
                for (const auto& [name, value] : quote.values) {
                    EXPECT_EQ(0, qvlink_EventFormatter_setValueFloat64(formatter, name, nullptr,
                                                                       value));
                }
            }
        });
    }

    // The resolution requests' types and topics, "1206 //zelqor/pubres/a ...".
    std::string resolutionRequests() const
    {
        return testing_support::fromJsonRecord(
            file("resolution.json"),
            "[' '.join([str(q['type'])] + q['topics']) for q in r['requests']]");
    }

    // `expression` over each received subscription-data event `e`, as a
    // JSON list; from the `from`-th event on (counted from the end when
    // negative).
    std::string dataEvents(const std::string& expression, int from = 0) const
    {
        return record("[" + expression +
                      " for m in r['messages'] if m['direction'] == 'received' and "
                      "m['type'] == 1213 for e in m['events']][" + std::to_string(from) + ":]");
    }
};

// Counts `text` in `where`.
int occurrences(const std::string& where, const std::string& text)
{
    int count = 0;
    for (std::size_t at = where.find(text); at != std::string::npos;
         at = where.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

TEST(TopicPublishingSimTest, ControlTopicSubscriberHearsOfEachCreatedTopic)
{
    testing_support::runInChild([] {
        // Resolution renames every topic (its resolved string ends "~r"):
        // the availability lists name the resolved topics.
        PublishingSim fixture(
            "[" + subscribeAfter("\"sent\": 1275", {k_CONTROL_TOPIC}, "[3]") + "]", "rename");
        ASSERT_TRUE(fixture.setUp());
        // The empty list answers the control-topic subscription first.
        ASSERT_TRUE(fixture.waitForReceived(1213, 1)) << fixture.order();

        const auto topics = fixture.createTopics({"t0", "t1", "t2"});
        ASSERT_EQ(3u, topics.size());
        EXPECT_EQ("[\"1206 //zelqor/pubres/t0 //zelqor/pubres/t1 //zelqor/pubres/t2\"]",
                  fixture.resolutionRequests());

        // Each creation sends one TopicAvailableEvent (10002) with its one
        // entry on the control topic (-2), numbered on from the list's 1.
        ASSERT_TRUE(fixture.waitForReceived(1213, 4)) << fixture.order();
        EXPECT_EQ("[[4294967295,4294967294,10002,1,[]],"
                  "[4294967295,4294967294,10002,2,[\"t0~r\"]],"
                  "[4294967295,4294967294,10002,3,[\"t1~r\"]],"
                  "[4294967295,4294967294,10002,4,[\"t2~r\"]]]",
                  fixture.dataEvents("[e['idHigh'], e['idLow'], e['eventId'], e['number'], "
                                     "e['topics']]"));
        // The subscription came between the registration's two answers and
        // was answered after the final one.
        EXPECT_EQ("\"s1275 s1208 s1277 r1209 r1213 r1213 r1213 r1213\"", fixture.order());
        // openssl reads the second entry's record: List [0], one SEQUENCE,
        // Topic [0] of four octets.
        const std::string parsed = fixture.asn1parseOf(
            "[e['body'] for m in r['messages'] if m['type'] == 1213 for e in m['events']][2]");
        EXPECT_NE(std::string::npos, parsed.find("cons:  cont [ 0 ]")) << parsed;
        EXPECT_NE(std::string::npos, parsed.find("l=   4 prim:    cont [ 0 ]")) << parsed;

        // The application got a TopicCreated for each; none has a
        // subscriber, so none was activated.
        EXPECT_TRUE(testing_support::eventually(
            [&] { return occurrences(fixture.events(50), "TopicCreated") == 3; }))
            << fixture.events();
        EXPECT_EQ(std::string::npos, fixture.events().find("TopicActivated")) << fixture.events();
    });
}

TEST(TopicPublishingSimTest, PublishedQuotesReachTheSubscribedConnectionNumbered)
{
    testing_support::runInChild([] {
        // The subscriber asks for IBM before the application creates it.
        PublishingSim fixture(
            "[" + subscribeAfter("\"sent\": 1275", {"//zelqor/pubres/IBM"}, "[9]") + "]", "ok");
        ASSERT_TRUE(fixture.setUp());
        ASSERT_TRUE(fixture.waitForReceived(1209, 1)) << fixture.order();
        ASSERT_TRUE(fixture.waitForEvent("TopicSubscribed")) << fixture.events();

        const auto topics = fixture.createTopics({"IBM", "MSFT"});
        ASSERT_EQ(2u, topics.size());
        // The subscription's topic, now created and active.
        EXPECT_EQ(-2, topics[0]->id());
        EXPECT_TRUE(fixture.waitForEvent("TopicActivated")) << fixture.events();

        // Two events: the first quotes IBM (both fields) and MSFT, which
        // nobody subscribes to; the second IBM's bid alone. Values no short
        // decimal writes exactly check that every bit travels.
        EXPECT_EQ(0, fixture.publish({{topics[0], {{"BID", 1.25}, {"ASK", 101.0 / 3}}},
                                      {topics[1], {{"BID", 7.0}}}}));
        EXPECT_EQ(0, fixture.publish({{topics[0], {{"BID", -2.0 / 7}}}}));

        // One subscription-data message per publish, each with IBM's event
        // alone, on its stream (-2), numbered 1 and 2, event id 1 (the
        // Quote). The Quote has only scalar elements, so it travels flat:
        // one IEEE_DOUBLE tick field (code 7) per value set, under its
        // element's id, read back by the simulator by the service's Quote.
        // Python prints the doubles by their shortest exact form.
        ASSERT_TRUE(fixture.waitForReceived(1213, 2)) << fixture.order();
        // Each frame: one event, payload encoding 0, service code 0.
        EXPECT_EQ("[[1,0,0],[1,0,0]]",
                  fixture.record("[[len(m['events']), m['encoding'], m['serviceCode']] "
                                 "for m in r['messages'] if m['type'] == 1213]"));
        const std::string expected = testing_support::runPython(
            "import json\n"
            "print(json.dumps([[4294967295, 4294967294, 1, 1, 0, {'BID': 1.25, 'ASK': 101 / 3}],"
            " [4294967295, 4294967294, 1, 2, 0, {'BID': -2 / 7}]], separators=(',', ':')), "
            "end='')\n");
        EXPECT_EQ(expected,
                  fixture.dataEvents("[e['idHigh'], e['idLow'], e['eventId'], e['number'], "
                                     "e['format'], e['fields']]"));
        EXPECT_EQ("[[[7,0,false],[7,1,false]],[[7,0,false]]]",
                  fixture.dataEvents("[t[:3] for t in e['ticks']]"));
    });
}

TEST(TopicPublishingSimTest, FlatSummaryWithARepeatedFieldReachesTheSubscriberWhole)
{
    testing_support::runInChild([] {
        PublishingSim fixture(
            "[" + subscribeAfter("\"sent\": 1275", {"//zelqor/pubres/IBM"}, "[9]") + "]", "ok");
        ASSERT_TRUE(fixture.setUp());
        ASSERT_TRUE(fixture.waitForReceived(1209, 1)) << fixture.order();
        ASSERT_TRUE(fixture.waitForEvent("TopicSubscribed")) << fixture.events();
        const auto topics = fixture.createTopics({"IBM"});
        ASSERT_EQ(1u, topics.size());
        ASSERT_TRUE(fixture.waitForEvent("TopicActivated")) << fixture.events();

        // A Summary (event id 2, all scalar, so flat) with one element of
        // each type. TRADES is set first and again last: the second set
        // finds its field already written, so the builder reads back what
        // it wrote so far into an element tree and the element-tree encoder
        // writes the whole message from it.
        EXPECT_EQ(0, fixture.publishWith([&](qvlink_EventFormatter* formatter) {
            ASSERT_EQ(0, qvlink_EventFormatter_appendMessage(
                             formatter, "Summary", nullptr,
                             handleOf<qvlink_Topic>(SharedHandle::share(topics[0], false))));
            qvlink_Datetime date{};
            date.parts = QVLINK_DATETIME_DATE_PART;
            date.year = 2024;
            date.month = 3;
            date.day = 5;
            qvlink_Datetime time{};
            time.parts = QVLINK_DATETIME_TIME_PART;
            time.hours = 9;
            time.minutes = 30;
            time.seconds = 15;
            time.milliseconds = 500;  // dropped by the TIME record
            qvlink_HighPrecisionDatetime stamp{};
            stamp.datetime.parts = QVLINK_DATETIME_DATE_PART | QVLINK_DATETIME_TIME_PART |
                                   QVLINK_DATETIME_OFFSET_PART;
            stamp.datetime.year = 2024;
            stamp.datetime.month = 3;
            stamp.datetime.day = 5;
            stamp.datetime.hours = 10;
            stamp.datetime.milliseconds = 123;
            stamp.datetime.offset = -300;
            const std::vector<std::pair<const char*, int>> results = {
                {"TRADES", qvlink_EventFormatter_setValueInt32(formatter, "TRADES", nullptr, 17)},
                {"HALTED", qvlink_EventFormatter_setValueBool(formatter, "HALTED", nullptr, 1)},
                {"VOLUME", qvlink_EventFormatter_setValueInt64(formatter, "VOLUME", nullptr,
                                                               6000000007LL)},
                {"LAST",
                 qvlink_EventFormatter_setValueFloat64(formatter, "LAST", nullptr, 101.0 / 3)},
                {"VENUE",
                 qvlink_EventFormatter_setValueString(formatter, "VENUE", nullptr, "ARCA-X")},
                {"TRADE_DATE",
                 qvlink_EventFormatter_setValueDatetime(formatter, "TRADE_DATE", nullptr, &date)},
                {"TRADE_TIME",
                 qvlink_EventFormatter_setValueDatetime(formatter, "TRADE_TIME", nullptr, &time)},
                {"STAMP", qvlink_EventFormatter_setValueHighPrecisionDatetime(formatter, "STAMP",
                                                                              nullptr, &stamp)},
                {"STATUS",
                 qvlink_EventFormatter_setValueString(formatter, "STATUS", nullptr, "AUCTION")},
                {"TRADES again",
                 qvlink_EventFormatter_setValueInt32(formatter, "TRADES", nullptr, -4211)},
            };
            for (const auto& [what, rc] : results) {
                EXPECT_EQ(0, rc) << what << ": " << qvlink_getLastErrorDescription(rc);
            }
        }));

        // The simulator reads each field by its own type-code reader and
        // names it by the Summary's element ids: DATE and TIME as their wire
        // numbers, the datetime as its UTC seconds (calendar.timegm judges
        // them), milliseconds and offset, the String enumeration as the
        // enumerator at the position written. The repeated field holds its
        // last value.
        ASSERT_TRUE(fixture.waitForReceived(1213, 1)) << fixture.order();
        const std::string expected = testing_support::runPython(
            "import calendar, json\n"
            "print(json.dumps([[2, 1, {'TRADES': -4211, 'HALTED': True, 'VOLUME': 6000000007,"
            " 'LAST': 101 / 3, 'VENUE': 'ARCA-X', 'TRADE_DATE': 20240305,"
            " 'TRADE_TIME': 9 * 3600 + 30 * 60 + 15,"
            " 'STAMP': {'seconds': calendar.timegm((2024, 3, 5, 15, 0, 0)),"
            " 'milliseconds': 123, 'offset': -300}, 'STATUS': 'AUCTION'}]],"
            " separators=(',', ':')), end='')\n");
        EXPECT_EQ(expected, fixture.dataEvents("[e['eventId'], e['number'], e['fields']]"));
        // One record per element, in the order the elements were first
        // set (the read-back tree holds its children in creation order),
        // each under its type code: LONG, BOOLEAN, LONG64, IEEE_DOUBLE,
        // STRING, DATE, TIME, DATETIME_TZ, and LONG for the enumerator's
        // position.
        EXPECT_EQ("[[[4,2,false],[13,1,false],[14,3,false],[7,4,false],[11,5,false],"
                  "[8,6,false],[9,7,false],[16,8,false],[4,9,false]]]",
                  fixture.dataEvents("[t[:3] for t in e['ticks']]"));
        // The datetime's whole record as it travels: header word 0x800C
        // (DATETIME_TZ, 12 bytes), field id 8, then the seconds
        // 0x65E73370, 123 ms and -300 minutes.
        const std::string seconds = testing_support::runPython(
            "import calendar\n"
            "print('%08x' % calendar.timegm((2024, 3, 5, 15, 0, 0)), end='')\n");
        EXPECT_EQ("65e73370", seconds);
        const std::string payload = fixture.record(
            "[m['payload'] for m in r['messages'] if m['direction'] == 'received' and "
            "m['type'] == 1213][0]");
        EXPECT_NE(std::string::npos, payload.find("800c0008" + seconds + "007bfed4")) << payload;
    });
}

TEST(TopicPublishingSimTest, DeletedTopicsLeaveTheControlTopicSubscribersInOneMessage)
{
    testing_support::runInChild([] {
        // One request subscribes the control topic (-2) and b (-3).
        PublishingSim fixture("[" +
                                  subscribeAfter("\"sent\": 1275",
                                                 {k_CONTROL_TOPIC, "//zelqor/pubres/b"}, "[3]") +
                                  "]",
                              "ok");
        ASSERT_TRUE(fixture.setUp());
        // Both subscriptions answered and b's told to the application, so b
        // has its subscriber before it is created.
        ASSERT_TRUE(fixture.waitForReceived(1209, 2)) << fixture.order();
        ASSERT_TRUE(fixture.waitForReceived(1213, 1)) << fixture.order();
        ASSERT_TRUE(fixture.waitForEvent("TopicSubscribed")) << fixture.events();
        const auto topics = fixture.createTopics({"a", "b", "c"});
        ASSERT_EQ(3u, topics.size());
        ASSERT_TRUE(fixture.waitForReceived(1213, 4)) << fixture.order();
        ASSERT_TRUE(fixture.waitForEvent("TopicActivated")) << fixture.events();

        std::vector<const qvlink_Topic*> handles;
        for (const auto& topic : topics) {
            handles.push_back(handleOf<qvlink_Topic>(SharedHandle::share(topic, false)));
        }
        ASSERT_EQ(0, qvlink_ProviderSession_deleteTopics(fixture.session(), handles.data(),
                                                         handles.size()));

        // One TopicUnavailableEvent (10003) with the three entries in the
        // order deleted, on the control topic's next number.
        ASSERT_TRUE(fixture.waitForReceived(1213, 5)) << fixture.order();
        EXPECT_EQ("[[4294967295,4294967294,10002,4,[\"c\"]],"
                  "[4294967295,4294967294,10003,5,[\"a\",\"b\",\"c\"]]]",
                  fixture.dataEvents("[e['idHigh'], e['idLow'], e['eventId'], e['number'], "
                                     "e['topics']]", -2));

        // The application: b, the active one, deactivated with an empty
        // reason, then a TopicDeleted for each in order. Topics without a
        // subscriber left the registry; b, still subscribed, stays.
        EXPECT_TRUE(testing_support::eventually(
            [&] { return occurrences(fixture.events(50), "TopicDeleted") == 3; }))
            << fixture.events();
        EXPECT_EQ(1, occurrences(fixture.events(), "TopicDeactivated")) << fixture.events();
        std::size_t at = 0;
        for (const char* text :
             {"TopicDeactivated = { topic = \"//zelqor/pubres/b\" reason = \"\" }",
              "TopicDeleted = { topic = \"//zelqor/pubres/a\" reason = \"Topic has been "
              "deleted by publisher\" }",
              "TopicDeleted = { topic = \"//zelqor/pubres/b\" reason = \"Topic has been "
              "deleted by publisher\" }",
              "TopicDeleted = { topic = \"//zelqor/pubres/c\" reason = \"Topic has been "
              "deleted by publisher\" }"}) {
            at = fixture.events().find(text, at);
            ASSERT_NE(std::string::npos, at) << text << "\n" << fixture.events();
        }
        ProviderSessionImpl& impl = fixture.impl();
        EXPECT_FALSE(impl.topicRegistry()->findTopic(topics[0]->id()));
        EXPECT_TRUE(impl.topicRegistry()->findTopic(topics[1]->id()));
        EXPECT_FALSE(impl.topicRegistry()->findTopic(topics[2]->id()));

        // A quote on b, deleted though still subscribed, goes nowhere: the
        // next message on the connection is d's availability.
        EXPECT_EQ(0, fixture.publish({{topics[1], {{"BID", 1.0}}}}));
        ASSERT_EQ(1u, fixture.createTopics({"d"}).size());
        ASSERT_TRUE(fixture.waitForReceived(1213, 6)) << fixture.order();
        EXPECT_EQ("[[10003,5],[10002,6,[\"d\"]]]",
                  fixture.dataEvents("[e['eventId'], e['number']] + "
                                     "([e['topics']] if e['eventId'] == 10002 else [])",
                                     -2));
    });
}

}  // namespace
}  // namespace qvlink::topicPublishingSimTest
