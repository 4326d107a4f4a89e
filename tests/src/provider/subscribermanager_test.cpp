// The subscriber manager's subscriptions: answers (bytes of the prolog,
// context words echoed, partial flags), deferral while a registration is
// outstanding, admin messages, unsubscriptions, resubscriptions, a lost
// connection and the SubscriptionLost contents. After each case the topic
// and connection indexes agree.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/provider/subscribermanagerfixtures.h"

namespace qvlink::subscriberManagerTest {

using Events = std::vector<std::vector<std::string>>;

// Puts requests through a Fixture and compares what comes out on two sides: the frames sent to
// connections, picked by message type, and the admin messages published to the application, read
// as text by takeEvents. Types 1209, 1211 and 1217 carry the subscription, unsubscription and
// resubscription answers. Both recorders accumulate, so a test interested only in later steps
// first calls takeEvents and clears the proxy. Topic ids count down from -2 in a new fixture,
// which lets a test look up a topic it did not make itself. The last test instead calls a static
// function and checks the message it fills.
TEST(SubscriberManagerTest, InvalidTopicIsAnsweredAtOnceAndDeferredOneAfterRegistration)
{
    Fixture f;
    f.d_deferred->setOutstanding("//ns/svc", k_A, true);
    // The two entries part ways: the first names a service whose registration is outstanding and
    // is held, the second has nothing after the service name and is refused without waiting.
    f.subscribe(k_A, {"//ns/svc/IBM?fields=LAST", "//ns/svc/"}, 0, {0xA1B2C3D4u, 0x00000005u});

    auto frames = f.d_proxy->framesOfType(1209);
    ASSERT_EQ(1u, frames.size());
    auto invalid = decode<api::protocol::SubscriptionResponse>(frames[0]);
    ASSERT_EQ(1u, invalid.subscriptionResult().size());
    const auto& bad = invalid.subscriptionResult()[0];
    EXPECT_EQ("//ns/svc/", std::string(bad.uts().c_str()));
    EXPECT_EQ(5, bad.resultCode().result().toBaseValue());
    EXPECT_EQ("Invalid subscription topic.", std::string(bad.resultCode().resultText().value().c_str()));
    // A refused entry gets no topic, so its handle is 0 rather than a negative topic id.
    EXPECT_EQ(0, bad.subscriptionHandle());
    EXPECT_EQ(0, frames[0].flags);  // the last entry
    EXPECT_EQ(std::vector<std::string>{"Failing invalid subscription topic: //ns/svc/"},
              f.logs(foundation::Severity::e_ERROR));
    // The held request is counted under the upper-case service name, although the outstanding mark
    // above was matched with the spelling used in the request.
    EXPECT_EQ(1u, f.d_deferred->numDeferred("//NS/SVC", k_A));

    // The registration completes: the held subscription runs.
    f.d_deferred->setOutstanding("//ns/svc", k_A, false);
    // Status 0 means the registration succeeded. The outstanding mark is cleared first, so a check
    // of isOutstanding made while the held entry runs is told no.
    f.d_deferred->handleServiceRegistration(0, f.d_service, k_A, std::nullopt);
    frames = f.d_proxy->framesOfType(1209);
    // The proxy was not cleared, so the refusal is still frame 0 and the late answer is frame 1.
    ASSERT_EQ(2u, frames.size());
    const Frame& good = frames[1];
    auto answer = decode<api::protocol::SubscriptionResponse>(good);
    ASSERT_EQ(1u, answer.subscriptionResult().size());
    const auto& result = answer.subscriptionResult()[0];
    EXPECT_EQ(-2, result.subscriptionHandle());
    EXPECT_EQ(-2, result.subscriptionStreamId());
    EXPECT_EQ("//ns/svc/IBM?fields=LAST", std::string(result.uts().c_str()));
    EXPECT_EQ(0, result.resultCode().result().toBaseValue());
    EXPECT_EQ(1, good.flags);  // the flag given to the first entry stays
    EXPECT_EQ(2, static_cast<unsigned char>(good.prolog[16]) & 0x0F);
    // The context words of the original request were kept with the held entry and come back in the
    // same order, though the answer is sent from a later call.
    EXPECT_EQ((std::vector<std::uint32_t>{0xA1B2C3D4u, 0x00000005u}), good.contextIds);
    const auto topic = f.d_registry->findTopic(-2);
    ASSERT_NE(nullptr, topic);
    // The key drops the options after the question mark, while the answer above repeats the topic
    // string as the subscriber wrote it.
    EXPECT_EQ("//ns/svc/IBM", *topic->key());
    EXPECT_EQ((std::vector<ConnectionContext>{k_A}), f.d_manager->subscribersOf(-2));
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerTest, FailedRegistrationNeverAnswersAndMismatchedListsAreDropped)
{
    Fixture f;
    f.d_deferred->setOutstanding("//ns/svc", k_A, true);
    f.subscribe(k_A, {"//ns/svc/IBM"});
    // A non-zero status ends the held request: it gets neither a success nor a failure answer.
    f.d_deferred->handleServiceRegistration(3, f.d_service, k_A, std::nullopt);
    EXPECT_TRUE(f.d_proxy->framesOfType(1209).empty());

    api::protocol::SubscriptionRequest request;
    request.topicStringList().push_back(api::String("//ns/svc/A"));
    request.topicStringList().push_back(api::String("//ns/svc/B"));
    // One context entry for two topics. The lists are matched by position, so unequal lengths make
    // the whole request be dropped, the first topic included.
    request.contextList().emplace_back();
    f.d_manager->handleSubscriptionRequest(k_B, request, {}, RequestCredentials());
    EXPECT_TRUE(f.d_proxy->frames().empty());

    // No registration is outstanding for this service name, so the entry is not held; it is
    // answered at once with the same code 5 as an invalid topic but another text.
    f.subscribe(k_B, {"//ns/unknown/T"});
    auto frames = f.d_proxy->framesOfType(1209);
    ASSERT_EQ(1u, frames.size());
    const auto answer = decode<api::protocol::SubscriptionResponse>(frames[0]);
    EXPECT_EQ(5, answer.subscriptionResult()[0].resultCode().result().toBaseValue());
    EXPECT_EQ("Cannot find the corresponding registered service",
              std::string(answer.subscriptionResult()[0].resultCode().resultText().value().c_str()));
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerTest, FirstSubscriberOfACreatedTopicActivatesItWithTheCredentials)
{
    Fixture f;
    const auto topic = f.topic("//ns/svc/IBM");
    RequestCredentials credentials;
    // Sets a field that the default credentials used for k_B leave alone, so the messages can be
    // traced to the first subscriber's request.
    credentials.d_apiIdentUsed = true;
    f.subscribe(k_A, {"//ns/svc/IBM"}, 0, {1}, credentials);
    f.subscribe(k_B, {"//ns/svc/IBM"});

    const std::string id = std::to_string(topic->id());
    // One event with both messages, subscribed before activated. The second subscriber adds
    // nothing here because topic options are off and the topic already has a subscriber.
    EXPECT_EQ((Events{{"TopicSubscribed " + id + " topic=//ns/svc/IBM",
                       "TopicActivated " + id + " topic=//ns/svc/IBM"}}),
              f.takeEvents());
    // takeEvents only moves its own read position, so the recorder still holds the event and its
    // messages can be examined again.
    for (const auto& event : f.d_publisher->events()) {
        auto list = std::dynamic_pointer_cast<SimpleEventList>(event);
        ASSERT_TRUE(list);
        for (const auto& message : list->messages()) {
            ASSERT_TRUE(message->userCredentials().has_value());
            EXPECT_TRUE(message->userCredentials()->d_apiIdentUsed);
        }
    }
    EXPECT_TRUE(topic->isActive());
    for (const Frame& frame : f.d_proxy->framesOfType(1209)) {
        EXPECT_EQ(0, decode<api::protocol::SubscriptionResponse>(frame)
                         .subscriptionResult()[0]
                         .resultCode()
                         .result()
                         .toBaseValue());
    }
    EXPECT_EQ((std::vector<ConnectionContext>{k_A, k_B}), f.d_manager->subscribersOf(topic->id()));

    // A topic the application has not created: its id all the same (the
    // application creates the topic from this message), no activation.
    f.subscribe(k_A, {"//ns/svc/MSFT"});
    // The next topic made gets the next lower id: if IBM has -2, MSFT has -3.
    const auto msft = f.d_registry->findTopic(topic->id() - 1);
    ASSERT_NE(nullptr, msft);
    EXPECT_EQ((Events{{"TopicSubscribed " + std::to_string(msft->id()) + " topic=//ns/svc/MSFT"}}),
              f.takeEvents());
    EXPECT_FALSE(msft->isActive());
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

// With topic options on, the messages about a topic the application never
// created: TopicSubscribed, TopicResubscribed for a second subscriber and
// for a resubscription, TopicUnsubscribed; each carries the topic's id.
TEST(SubscriberManagerTest, MessagesAboutATopicNeverCreatedCarryItsId)
{
    // With topic options on, a further subscriber to a topic is announced as TopicResubscribed;
    // with them off, the same step publishes nothing.
    Fixture f(true);
    f.subscribe(k_A, {"//ns/svc/IBM?fields=BID"});
    f.subscribe(k_B, {"//ns/svc/IBM?fields=ASK"});
    const auto topic = f.d_registry->findTopic(-2);
    ASSERT_NE(nullptr, topic);
    // A create count of 0 is why no TopicActivated or TopicDeactivated shows up among the messages
    // below.
    EXPECT_EQ(0, topic->createCount());
    api::protocol::ResubscriptionRequest request;
    auto& entry = request.resubscriptionList().emplace_back();
    entry.topicString() = api::String("//ns/svc/IBM?fields=LAST");
    entry.subscriptionHandle() = topic->id();
    f.d_manager->handleResubscriptionRequest(k_A, request, {}, RequestCredentials());
    // k_B still holds the topic after this, so nothing is published; only the next call, which
    // removes the last subscriber, brings TopicUnsubscribed.
    f.unsubscribe(k_A, {topic->id()});
    f.unsubscribe(k_B, {topic->id()});

    const std::string head = "-2 topic=//ns/svc/IBM";
    EXPECT_EQ((Events{{"TopicSubscribed " + head + " topicWithOptions=//ns/svc/IBM?fields=BID"},
                      {"TopicResubscribed " + head +
                       " reason=Received subscription request for the same topic from "
                       "subscriber topicWithOptions=//ns/svc/IBM?fields=ASK"},
                      {"TopicResubscribed " + head +
                       " reason=Received resubscription request for the topic from "
                       "subscriber topicWithOptions=//ns/svc/IBM?fields=LAST"},
                      {"TopicUnsubscribed " + head +
                       " reason=Received unsubscription request for the topic from "
                       "subscriber"}}),
              f.takeEvents());
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerTest, UnsubscriptionsAnswerEachHandleAndPublishOneEvent)
{
    Fixture f;
    const auto a = f.topic("//ns/svc/A");
    const auto b = f.topic("//ns/svc/B");
    // Count 0 leaves C in the registry as a topic the application has not created.
    const auto c = f.topic("//ns/svc/C", 0);
    f.subscribe(k_A, {"//ns/svc/A", "//ns/svc/B", "//ns/svc/C"});
    f.takeEvents();
    f.d_proxy->clear();

    f.unsubscribe(k_A, {a->id(), b->id(), c->id()});
    const auto frames = f.d_proxy->framesOfType(1211);
    ASSERT_EQ(3u, frames.size());
    // Flag 1 means more answers to the same request follow; the answer to the last handle has 0.
    const std::vector<int> flags{1, 1, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(flags[i], frames[i].flags) << i;
        // The word 7 is the context id that Fixture::unsubscribe sends with its requests.
        EXPECT_EQ(std::vector<std::uint32_t>{7}, frames[i].contextIds);
        const auto answer = decode<api::protocol::DesubscriptionResponse>(frames[i]);
        EXPECT_EQ(0, answer.desubscriptionResult()[0].resultCode().result().toBaseValue());
    }
    const std::string reason = " reason=Received unsubscription request for the topic from subscriber";
    const std::string ida = std::to_string(a->id()), idb = std::to_string(b->id());
    // C, never created, was not active; its TopicUnsubscribed has its id.
    EXPECT_EQ((Events{{"TopicDeactivated " + ida + " topic=//ns/svc/A" + reason,
                       "TopicUnsubscribed " + ida + " topic=//ns/svc/A" + reason,
                       "TopicDeactivated " + idb + " topic=//ns/svc/B" + reason,
                       "TopicUnsubscribed " + idb + " topic=//ns/svc/B" + reason,
                       "TopicUnsubscribed " + std::to_string(c->id()) + " topic=//ns/svc/C" +
                           reason}}),
              f.takeEvents());

    // Again: the connection no longer holds it; an unknown id likewise.
    f.d_proxy->clear();
    // Two ways to miss: A is a known topic that k_A gave up above, while -99 matches no topic.
    // Both handles are answered with 11.
    f.unsubscribe(k_A, {a->id(), -99});
    for (const Frame& frame : f.d_proxy->framesOfType(1211)) {
        EXPECT_EQ(11, decode<api::protocol::DesubscriptionResponse>(frame)
                          .desubscriptionResult()[0]
                          .resultCode()
                          .result()
                          .toBaseValue());
    }
    EXPECT_TRUE(f.takeEvents().empty());
    const std::string unknownConnection = "Received UnsubscriptionRequest for topic = //ns/svc/A"
                                          " from unknown connection " + Fixture::printed(k_A);
    const auto infos = f.logs(foundation::Severity::e_INFO);
    // Exactly one such line is expected, from the handle of A; the unknown id has no topic whose
    // name could be logged.
    EXPECT_EQ(1, std::count(infos.begin(), infos.end(), unknownConnection));
    EXPECT_TRUE(f.d_manager->topicsOf(k_A).empty());
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerTest, ResubscriptionsAnswerByCase)
{
    Fixture f;
    const auto topic = f.topic("//ns/svc/IBM");
    f.subscribe(k_A, {"//ns/svc/IBM"});
    // The fixture starts its services without recap support, so it has to be switched on here for
    // the resubscription to ask for a recap.
    f.d_service->setPublisherSupportsRecap(true);
    const auto control = f.topic("//ns/svc/KVR:CONTROL/TOPICLIST", 0);
    f.takeEvents();

    struct Case {
        std::int64_t handle;
        const char* uts;
        int result;
        std::int64_t answeredHandle;
    };
    // An unknown handle, a control topic that does exist in the registry, and an ordinary topic.
    // The first two are refused with 11 and handle 0; only the third is answered with its own id.
    const Case cases[] = {{-77, "//ns/svc/X", 11, 0},
                          {control->id(), "//ns/svc/KVR:CONTROL/TOPICLIST", 11, 0},
                          {topic->id(), "//ns/svc/IBM?fields=BID", 0, topic->id()}};
    api::protocol::ResubscriptionRequest request;
    for (const Case& c : cases) {
        auto& entry = request.resubscriptionList().emplace_back();
        entry.topicString() = api::String(c.uts);
        entry.subscriptionHandle() = c.handle;
    }
    f.d_proxy->clear();
    // The request comes over k_B although k_A made the subscription; the ordinary topic is still
    // answered with success.
    f.d_manager->handleResubscriptionRequest(k_B, request, Fixture::bytesOf({9}),
                                             RequestCredentials());
    const auto frames = f.d_proxy->framesOfType(1217);
    ASSERT_EQ(3u, frames.size());
    for (std::size_t i = 0; i < 3; ++i) {
        const auto answer = decode<api::protocol::ResubscriptionResponse>(frames[i]);
        const auto& result = answer.resubscriptionResult()[0];
        EXPECT_EQ(cases[i].result, result.resultCode().result().toBaseValue()) << i;
        EXPECT_EQ(cases[i].uts, std::string(result.uts().c_str())) << i;
        EXPECT_EQ(cases[i].answeredHandle, result.subscriptionHandle()) << i;
        EXPECT_EQ(i + 1 < 3 ? 1 : 0, frames[i].flags) << i;
    }
    // The topic now keeps the string of the resubscription, options included, in place of the
    // plain one from the first request.
    EXPECT_EQ("//ns/svc/IBM?fields=BID", *topic->subscriptionTopicString());
    // The active topic of a service that takes recaps: a solicited recap.
    EXPECT_EQ((Events{{"TopicRecap " + std::to_string(topic->id()) +
                       " topic=//ns/svc/IBM isSolicited=true"}}),
              f.takeEvents());
    // The solicited recap leaves one entry in the pending map, which stays while the recorder
    // holds the event.
    EXPECT_EQ(1u, f.d_pending->size());
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerTest, LostConnectionUnsubscribesEverythingWithoutAnswers)
{
    Fixture f;
    const auto a = f.topic("//ns/svc/A");
    // A is held by k_A alone and B by both connections, so losing k_A ends A but only shortens the
    // subscriber list of B.
    f.subscribe(k_A, {"//ns/svc/A", "//ns/svc/B"});
    f.subscribe(k_B, {"//ns/svc/B"});
    f.takeEvents();
    f.d_proxy->clear();

    f.d_manager->handleConnectionDown(k_A);
    EXPECT_TRUE(f.d_proxy->frames().empty());
    const std::string id = std::to_string(a->id());
    // The two reasons differ on purpose of the expected text: the deactivation keeps the wording
    // of an unsubscription request, and only TopicUnsubscribed tells that the connection went
    // down.
    EXPECT_EQ((Events{{"TopicDeactivated " + id +
                           " topic=//ns/svc/A reason=Received unsubscription request for the "
                           "topic from subscriber",
                       "TopicUnsubscribed " + id +
                           " topic=//ns/svc/A reason=Connection on which the topic is available "
                           "has gone down"}}),
              f.takeEvents());
    EXPECT_TRUE(f.d_manager->topicsOf(k_A).empty());
    EXPECT_EQ(1u, f.d_manager->topicsOf(k_B).size());
    // k_C holds no subscription, so its loss has to pass without an event.
    f.d_manager->handleConnectionDown(k_C);
    EXPECT_TRUE(f.takeEvents().empty());
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerTest, SubscriptionLostIsFilledByKind)
{
    Fixture f;
    const auto a = f.topic("//ns/svc/A");
    const auto b = f.topic("//ns/svc/B");
    struct Case {
        int kind;
        const char* text;
        const char* resultText;
        int innerCode;
    };
    // Kind 0 uses the given text, or a default when it is null; kind 1 ignores the text and sets
    // code 102; kind 2 sets code 101. An inner code of -1 and a null result text stand for a field
    // that must be absent.
    const Case cases[] = {{0, nullptr, "Subscription terminated by publisher", -1},
                          {0, "bye", "bye", -1},
                          {1, "ignored", nullptr, 102},
                          {2, nullptr, nullptr, 101}};
    for (const Case& c : cases) {
        SubscriberManager::Termination entry;
        entry.d_kind = c.kind;
        entry.d_topics = {a, b};
        // New topic strings are supplied for each kind, so the last check can tell that only kind
        // 2 copies them into the message.
        entry.d_newTopicStrings = {"//ns/svc/A2", "//ns/svc/B2"};
        api::protocol::SubscriptionLost message;
        SubscriberManager::fillSubscriptionLost(&message, entry, c.text);
        ASSERT_EQ(2u, message.result().size()) << c.kind;
        EXPECT_EQ((std::vector<std::int64_t>{a->id(), b->id()}),
                  std::vector<std::int64_t>(message.subscriptionHandles().begin(),
                                            message.subscriptionHandles().end()));
        EXPECT_EQ(message.subscriptionHandles(), message.subscriptionStreamId());
        for (const auto& result : message.result()) {
            EXPECT_EQ(11, result.result().toBaseValue());
            EXPECT_EQ("qvlink.SubscriberManager", std::string(result.sourceId().value().c_str()));
            // Presence is compared before the value is read, since value() may only be used on a
            // field that is set.
            EXPECT_EQ(c.resultText != nullptr, !result.resultText().isNull()) << c.kind;
            if (c.resultText) {
                EXPECT_EQ(c.resultText, std::string(result.resultText().value().c_str()));
            }
            EXPECT_EQ(c.innerCode >= 0, !result.resultCode().isNull()) << c.kind;
            if (c.innerCode >= 0) {
                EXPECT_EQ(c.innerCode, result.resultCode().value());
            }
        }
        EXPECT_EQ(c.kind == 2 ? 2u : 0u, message.newUTS().size());
    }
}

}  // namespace qvlink::subscriberManagerTest
