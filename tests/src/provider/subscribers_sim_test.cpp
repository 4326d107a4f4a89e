// The platform's subscribers against a real provider session: the platform
// simulator registers the session's publishing service, then sends it
// subscription, unsubscription and control-topic requests
// (testing/platformsim/psim/subscribers.py) and records what the session
// answers and publishes. Answers are read from the simulator's JSON record
// with Python, their BER payloads once more with openssl asn1parse; what
// reaches the application is read from the session's event queue.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "testing/childprocess.h"
#include "tests/src/provider/subscribersimfixture.h"

namespace qvlink::subscribersSimTest {
namespace {

using subscriberSimFixture::SubscriberSim;
using subscriberSimFixture::subscribeAfter;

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
