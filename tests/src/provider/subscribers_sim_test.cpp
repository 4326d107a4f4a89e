// The platform's subscribers against a real provider session: the platform
// simulator registers the session's publishing service, then sends it
// subscription, unsubscription and control-topic requests
// (testing/platformsim/psim/subscribers.py) and records what the session
// answers and publishes. Answers are read from the simulator's JSON record
// with Python, their BER payloads once more with openssl asn1parse; what
// reaches the application is read from the session's event queue.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::subscribersSimTest {
namespace {

using testing_support::fromJsonRecord;

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions/provider";
}

int appendText(const char* data, int length, void* stream)
{
    static_cast<std::string*>(stream)->append(data, static_cast<std::size_t>(length));
    return 0;
}

// Appends the printed messages of the events that `session` has queued,
// waiting at most `milliseconds` for the first, to `printed`.
void drainEvents(qvlink_ProviderSession* session, std::string* printed, unsigned milliseconds)
{
    qvlink_Event* event = nullptr;
    // A time-out gives an event of its own, without messages; 0 would
    // wait without a limit.
    const int first = milliseconds == 0
                          ? qvlink_ProviderSession_tryNextEvent(session, &event)
                          : qvlink_ProviderSession_nextEvent(session, &event, milliseconds);
    if (first != 0 || !event) {
        return;
    }
    do {
        if (qvlink_Event_eventType(event) != QVLINK_EVENTTYPE_TIMEOUT) {
            qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
            qvlink_Message* message = nullptr;
            while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
                qvlink_Message_print(message, &appendText, printed, 0, -1);
                printed->append("\n");
            }
            if (iterator) {
                qvlink_MessageIterator_destroy(iterator);
            }
        }
        qvlink_Event_release(event);
        event = nullptr;
    } while (qvlink_ProviderSession_tryNextEvent(session, &event) == 0 && event);
}

// One provider session against one simulator that follows `plan` (the
// JSON steps of psim/subscribers.py), with `extra` simulator arguments.
class SubscriberSim {
  public:
    SubscriberSim(const std::string& plan, const std::vector<std::string>& extra = {})
    {
        {
            std::ofstream out(d_scratch.file("plan.json"));
            out << "{\"steps\": " << plan << "}";
        }
        d_record = d_scratch.file("subscribers.json");
        std::vector<std::string> arguments = {"--lifetime", "60", "--definitions",
                                              definitionsDir(), "--subscribers",
                                              d_scratch.file("plan.json"), "--subscriber-record",
                                              d_record};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        d_sim = std::make_unique<testing_support::PlatformSimProcess>(arguments);
        if (!d_sim->ok()) {
            ADD_FAILURE() << d_sim->error();
            return;
        }
        d_options = qvlink_SessionOptions_create();
        EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(d_options, "127.0.0.1",
                                                            d_sim->port() & 0xffff, 0));
        qvlink_SessionOptions_setAuthenticationOptions(d_options, "");
        d_session = qvlink_ProviderSession_create(d_options, nullptr, nullptr, nullptr);
        EXPECT_NE(nullptr, d_session);
        if (d_session) {
            EXPECT_EQ(0, qvlink_ProviderSession_start(d_session))
                << qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE);
        }
    }

    ~SubscriberSim()
    {
        if (d_session) {
            qvlink_ProviderSession_destroy(d_session);
        }
        if (d_options) {
            qvlink_SessionOptions_destroy(d_options);
        }
    }

    bool ok() const { return d_session != nullptr; }
    qvlink_ProviderSession* session() const { return d_session; }
    testing_support::PlatformSimProcess& sim() { return *d_sim; }

    int registerService(const char* name)
    {
        return qvlink_ProviderSession_registerService(d_session, name, nullptr, nullptr);
    }

    // `expression` over the record `r`, as compact JSON.
    std::string record(const std::string& expression) const
    {
        return fromJsonRecord(d_record, expression);
    }

    // The number of received messages of `type`, waited for until it is
    // at least `count`.
    bool waitForReceived(int type, int count) const
    {
        const std::string expression =
            "len([m for m in r['messages'] if m['direction'] == 'received' and m['type'] == " +
            std::to_string(type) + "])";
        return testing_support::eventually([&] {
            const std::string got = record(expression);
            return !got.empty() && got[0] != '<' && std::stoi(got) >= count;
        });
    }

    // The sequence of (direction, type) the record holds, as "s1275 r1209 ...".
    std::string order() const
    {
        return record("' '.join(m['direction'][0] + str(m['type']) for m in r['messages'])");
    }

    // What openssl asn1parse makes of the payload of the `index`-th
    // received message of `type`.
    std::string asn1parse(int type, int index) const
    {
        const std::string hex = record(
            "[m['payload'] for m in r['messages'] if m['direction'] == 'received' and "
            "m['type'] == " + std::to_string(type) + "][" + std::to_string(index) + "]");
        if (hex.size() < 2 || hex[0] != '"') {
            return "<no payload: " + hex + ">";
        }
        const std::string path = d_scratch.file("payload.der");
        {
            std::ofstream out(path, std::ios::binary);
            for (std::size_t i = 1; i + 2 < hex.size(); i += 2) {
                out.put(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
        }
        int status = 0;
        const std::string parsed =
            testing_support::runCommand("openssl asn1parse -inform DER -i -in '" + path + "'",
                                        &status);
        return status == 0 ? parsed : "<openssl failed: " + parsed + ">";
    }

    // The application's messages printed so far, read from the queue.
    const std::string& events(unsigned waitMilliseconds = 0)
    {
        drainEvents(d_session, &d_events, waitMilliseconds);
        return d_events;
    }

    // Waits until the application's messages hold `text`.
    bool waitForEvent(const std::string& text)
    {
        return testing_support::eventually(
            [&] { return events(50).find(text) != std::string::npos; });
    }

  private:
    testing_support::TemporaryDirectory d_scratch;
    std::string d_record;
    std::unique_ptr<testing_support::PlatformSimProcess> d_sim;
    qvlink_SessionOptions* d_options = nullptr;
    qvlink_ProviderSession* d_session = nullptr;
    std::string d_events;
};

// A subscription request sent right after the registration answer
// `after`, with the given topics (sequence numbers 0) and context words.
std::string subscribeAfter(const std::string& after, const std::vector<std::string>& topics,
                           const std::string& context, int count = 1)
{
    std::string list;
    std::string contexts;
    for (const std::string& topic : topics) {
        list += (list.empty() ? "" : ", ") + ("\"" + topic + "\"");
        contexts += std::string(contexts.empty() ? "" : ", ") +
                    "{\"SourceId\": 0, \"SequenceNumber\": 0}";
    }
    return "{\"after\": {" + after + ", \"count\": " + std::to_string(count) +
           "}, \"type\": 1208, \"context\": " + context + ", \"value\": {\"topicStringList\": [" +
           list + "], \"contextList\": [" + contexts + "]}}";
}

TEST(ProviderSubscribersSimTest, TwoTopicsOneInvalidAnsweredWithContextWordsAndFlags)
{
    testing_support::runInChild([] {
        SubscriberSim fixture(
            "[" +
            subscribeAfter("\"sent\": 1275",
                           {"//zelqor/pubdata/IBM?fields=LAST", "//zelqor/pubdata/"},
                           "[16909060, 168496141]") +  // 01020304 0A0B0C0D
            "]");
        ASSERT_TRUE(fixture.ok());
        ASSERT_EQ(0, fixture.registerService("//zelqor/pubdata"));
        ASSERT_TRUE(fixture.waitForReceived(1209, 2)) << fixture.order();

        // The first with the topic's id, the full string and the partial
        // flag; the invalid one, answered at once too, as the last entry
        // without it. Both echo the context words and name BER.
        EXPECT_EQ("[[[16909060,168496141],true,2,\"//zelqor/pubdata/IBM?fields=LAST\",0,null,"
                  "-2,-2],"
                  "[[16909060,168496141],false,2,\"//zelqor/pubdata/\",5,"
                  "\"Invalid subscription topic.\",0,0]]",
                  fixture.record("[[m['context'], m['partial'], m['encoding'], x['uts'], "
                                 "x['resultCode']['result'], x['resultCode']['resultText'], "
                                 "x['subscriptionStreamId'], x['subscriptionHandle']] "
                                 "for m in r['messages'] if m['type'] == 1209 "
                                 "for x in m['value']['subscriptionResult']]"));
        // openssl reads both: the handle's one octet, the text's 27.
        const std::string first = fixture.asn1parse(1209, 0);
        EXPECT_NE(std::string::npos, first.find("l=   1 prim:    cont [ 3 ]")) << first;
        const std::string second = fixture.asn1parse(1209, 1);
        EXPECT_NE(std::string::npos, second.find("l=  27 prim:     cont [ 1 ]")) << second;

        // The application hears of the subscriber under the key without
        // options; the topic was never created, so it is not activated.
        EXPECT_TRUE(fixture.waitForEvent("TopicSubscribed")) << fixture.events();
        EXPECT_NE(std::string::npos, fixture.events().find("\"//zelqor/pubdata/IBM\""))
            << fixture.events();
        EXPECT_EQ(std::string::npos, fixture.events().find("TopicActivated")) << fixture.events();
    });
}

TEST(ProviderSubscribersSimTest, SubscriptionBetweenRegistrationAnswersWaitsForTheFinalOne)
{
    testing_support::runInChild([] {
        // Publishing (1275) is a partial success of the two-part
        // registration; the subscription sent right after it is answered
        // only after the operations' answer (1279), the final one.
        SubscriberSim fixture(
            "[" + subscribeAfter("\"sent\": 1275", {"//zelqor/pubops/IBM"}, "[7]") + "]");
        ASSERT_TRUE(fixture.ok());
        ASSERT_EQ(0, fixture.registerService("//zelqor/pubops"));
        ASSERT_TRUE(fixture.waitForReceived(1209, 1)) << fixture.order();
        EXPECT_EQ("\"s1275 s1208 s1279 r1209\"", fixture.order());
        EXPECT_EQ("[[[7],false,2,0]]",
                  fixture.record("[[m['context'], m['partial'], m['encoding'], "
                                 "m['value']['subscriptionResult'][0]['resultCode']['result']] "
                                 "for m in r['messages'] if m['type'] == 1209]"));
    });
}

TEST(ProviderSubscribersSimTest, SubscriptionBeforeARefusedFinalAnswerIsNeverAnswered)
{
    testing_support::runInChild([] {
        // The operations part is refused: the held subscription is dropped.
        // A second subscription after the refusal is answered (result 5: the
        // service is not registered) and shows that nothing else came
        // before it on the connection.
        SubscriberSim fixture(
            "[" + subscribeAfter("\"sent\": 1275", {"//zelqor/pubops/IBM"}, "[7]") + ", " +
                subscribeAfter("\"sent\": 1279", {"//zelqor/pubops/MSFT"}, "[8]") + "]",
            {"--register", "operations=refuse:7:Not entitled"});
        ASSERT_TRUE(fixture.ok());
        EXPECT_NE(0, fixture.registerService("//zelqor/pubops"));
        ASSERT_TRUE(fixture.waitForReceived(1209, 1)) << fixture.order();
        EXPECT_EQ("[[[8],5,\"//zelqor/pubops/MSFT\"]]",
                  fixture.record("[[m['context'], "
                                 "m['value']['subscriptionResult'][0]['resultCode']['result'], "
                                 "m['value']['subscriptionResult'][0]['uts']] "
                                 "for m in r['messages'] if m['type'] == 1209]"));
    });
}

TEST(ProviderSubscribersSimTest, ControlTopicSubscriptionGetsTheEmptyTopicList)
{
    testing_support::runInChild([] {
        SubscriberSim fixture(
            "[" +
            subscribeAfter("\"sent\": 1275", {"//zelqor/pubdata/KVR:CONTROL/TOPICLIST"}, "[3]") +
            "]");
        ASSERT_TRUE(fixture.ok());
        ASSERT_EQ(0, fixture.registerService("//zelqor/pubdata"));
        ASSERT_TRUE(fixture.waitForReceived(1213, 1)) << fixture.order();
        EXPECT_EQ("\"s1275 s1208 r1209 r1213\"", fixture.order());
        EXPECT_EQ("[[0,-2,-2]]",
                  fixture.record("[[x['resultCode']['result'], x['subscriptionHandle'], "
                                 "x['subscriptionStreamId']] for m in r['messages'] if m['type'] "
                                 "== 1209 for x in m['value']['subscriptionResult']]"));
        // One event on the control topic (-2: header words FFFFFFFF
        // FFFFFFFE), event id 10002, number 1, the extension word 000000F5,
        // an empty list.
        EXPECT_EQ("[[4294967295,4294967294,10002,1,245,\"3080a08000000000\",[]]]",
                  fixture.record("[[e['idHigh'], e['idLow'], e['eventId'], e['number'], "
                                 "e['extension'], e['body'], e['topics']] for m in r['messages'] "
                                 "if m['type'] == 1213 for e in m['events']]"));
        EXPECT_EQ("[0]", fixture.record("[m['encoding'] for m in r['messages'] if m['type'] == "
                                        "1213]"));
    });
}

TEST(ProviderSubscribersSimTest, UnsubscriptionOfTwoHandlesGetsTwoAnswers)
{
    testing_support::runInChild([] {
        SubscriberSim fixture(
            "[" +
            subscribeAfter("\"sent\": 1275", {"//zelqor/pubdata/IBM", "//zelqor/pubdata/MSFT"},
                           "[3]") +
            ", {\"after\": {\"received\": 1209, \"count\": 2}, \"type\": 1210, \"context\": [5], "
            "\"value\": {\"subscriptionHandle\": [\"$handle:0\", \"$handle:1\"]}}]");
        ASSERT_TRUE(fixture.ok());
        ASSERT_EQ(0, fixture.registerService("//zelqor/pubdata"));
        ASSERT_TRUE(fixture.waitForReceived(1211, 2)) << fixture.order();
        EXPECT_EQ("[[-2,-3]]", fixture.record("[m['value']['subscriptionHandle'] for m in "
                                              "r['messages'] if m['type'] == 1210]"));
        EXPECT_EQ("[[[5],true,0,-2],[[5],false,0,-3]]",
                  fixture.record("[[m['context'], m['partial'], "
                                 "m['value']['desubscriptionResult'][0]['resultCode']['result'], "
                                 "m['value']['desubscriptionResult'][0]['subscriptionHandle']] "
                                 "for m in r['messages'] if m['type'] == 1211]"));
        const std::string parsed = fixture.asn1parse(1211, 1);
        EXPECT_NE(std::string::npos, parsed.find("l=   1 prim:    cont [ 1 ]")) << parsed;
        EXPECT_TRUE(fixture.waitForEvent("TopicUnsubscribed")) << fixture.events();
        EXPECT_NE(std::string::npos,
                  fixture.events().find("Received unsubscription request for the topic from "
                                        "subscriber"))
            << fixture.events();
    });
}

TEST(ProviderSubscribersSimTest, ResubscriptionOfAKnownAndAnUnknownHandle)
{
    testing_support::runInChild([] {
        SubscriberSim fixture(
            "[" + subscribeAfter("\"sent\": 1275", {"//zelqor/pubdata/IBM"}, "[3]") +
            ", {\"after\": {\"received\": 1209}, \"type\": 1216, \"context\": [6], "
            "\"value\": {\"resubscriptionList\": ["
            "{\"topicString\": \"//zelqor/pubdata/IBM?fields=BID\", "
            "\"subscriptionHandle\": \"$handle:0\"}, "
            "{\"topicString\": \"//zelqor/pubdata/X\", \"subscriptionHandle\": 99}]}}]");
        ASSERT_TRUE(fixture.ok());
        ASSERT_EQ(0, fixture.registerService("//zelqor/pubdata"));
        ASSERT_TRUE(fixture.waitForReceived(1217, 2)) << fixture.order();
        // The known handle: result 0, the new string, the topic's id; the
        // unknown one: 11, its own string, no id.
        EXPECT_EQ("[[[6],true,\"//zelqor/pubdata/IBM?fields=BID\",0,-2,-2],"
                  "[[6],false,\"//zelqor/pubdata/X\",11,0,0]]",
                  fixture.record("[[m['context'], m['partial'], x['uts'], "
                                 "x['resultCode']['result'], x['subscriptionStreamId'], "
                                 "x['subscriptionHandle']] for m in r['messages'] "
                                 "if m['type'] == 1217 "
                                 "for x in m['value']['resubscriptionResult']]"));
        EXPECT_EQ(std::string::npos, fixture.asn1parse(1217, 1).find("<openssl failed"));
    });
}

TEST(ProviderSubscribersSimTest, DroppedConnectionReachesTheApplicationWithItsReason)
{
    testing_support::runInChild([] {
        SubscriberSim fixture(
            "[" + subscribeAfter("\"sent\": 1275", {"//zelqor/pubdata/IBM"}, "[3]") + "]");
        ASSERT_TRUE(fixture.ok());
        ASSERT_EQ(0, fixture.registerService("//zelqor/pubdata"));
        ASSERT_TRUE(fixture.waitForReceived(1209, 1)) << fixture.order();
        ASSERT_TRUE(fixture.waitForEvent("TopicSubscribed")) << fixture.events();
        ASSERT_EQ(0, ::kill(fixture.sim().pid(), SIGUSR2));
        EXPECT_TRUE(fixture.waitForEvent("Connection on which the topic is available has gone "
                                         "down"))
            << fixture.events();
        EXPECT_NE(std::string::npos, fixture.events().find("TopicUnsubscribed"))
            << fixture.events();
    });
}

TEST(ProviderSubscribersSimTest, DeregistrationReachesTheApplicationWithItsReason)
{
    testing_support::runInChild([] {
        SubscriberSim fixture(
            "[" + subscribeAfter("\"sent\": 1275", {"//zelqor/pubdata/IBM"}, "[3]") + "]");
        ASSERT_TRUE(fixture.ok());
        ASSERT_EQ(0, fixture.registerService("//zelqor/pubdata"));
        ASSERT_TRUE(fixture.waitForReceived(1209, 1)) << fixture.order();
        ASSERT_TRUE(fixture.waitForEvent("TopicSubscribed")) << fixture.events();
        ASSERT_EQ(0, qvlink_ProviderSession_deregisterService(fixture.session(),
                                                              "//zelqor/pubdata"));
        EXPECT_TRUE(fixture.waitForEvent("Service that has been deregistered by publisher"))
            << fixture.events();
        EXPECT_NE(std::string::npos, fixture.events().find("TopicUnsubscribed"))
            << fixture.events();
    });
}

}  // namespace
}  // namespace qvlink::subscribersSimTest
