// Topic availability and control topics: the batches of a control-topic
// subscription (event ids, sequence numbers, header words, the BER records
// read by openssl), availability changes to every control-topic
// subscriber, activations and recaps, and unavailability.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hexbytes.h"
#include "tests/src/provider/providerlogs_testutil.h"
#include "tests/src/provider/subscribermanagerfixtures.h"

namespace qvlink::subscriberManagerTest {

using Events = std::vector<std::vector<std::string>>;
// Drives a subscriber manager through a Fixture and checks its two outputs: frames that the
// fixture's proxy records per connection, and events that takeEvents hands over for the
// application. Setup usually ends by emptying one or both, so that the assertions see only the
// step under test. Topic ids count down from -2 in order of creation, with control topics drawing
// from the same numbers. Lookups by a literal id therefore depend on how many topics were made
// before, and change if setup gains or loses one.
const char k_CONTROL[] = "//ns/svc/KVR:CONTROL/TOPICLIST";

TEST(SubscriberManagerTopicsTest, ControlTopicSubscriptionSendsTheListInBatches)
{
    Fixture f;
    std::set<std::string> expected;
    for (int i = 0; i < 2500; ++i) {
        const std::string name = "T" + std::to_string(i);
        auto topic = f.topic("//ns/svc/" + name);
        topic->setSubscriptionTopicString(std::make_shared<const std::string>("//ns/svc/" + name));
        // No connection has subscribed to the control topic yet, so these 2500 calls send nothing
        // and only fill the list that the subscription below receives.
        f.d_manager->topicsAvailable(topic);
        expected.insert(name);
    }
    f.subscribe(k_A, {k_CONTROL}, 0, {0x11223344u});
    // The 2500 topics took the ids -2 to -2501, so the control topic, created by the subscription,
    // has -2502.
    const auto control = f.d_registry->findTopic(-2502);
    ASSERT_NE(nullptr, control);
    ASSERT_TRUE(control->isControlTopic());

    const auto frames = f.d_proxy->frames();
    // One answer and three batches. This is an ASSERT because the loop below indexes frames 1 to
    // 3.
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(1209, frames[0].type);
    const auto answer = decode<api::protocol::SubscriptionResponse>(frames[0]);
    EXPECT_EQ(control->id(), answer.subscriptionResult()[0].subscriptionHandle());
    EXPECT_EQ(k_CONTROL, std::string(answer.subscriptionResult()[0].uts().c_str()));

    const std::vector<std::size_t> sizes{1000, 1000, 500};
    std::set<std::string> listed;
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(1213, frames[i].type);
        EXPECT_EQ(0, static_cast<unsigned char>(frames[i].prolog[16]) & 0x0F);
        const auto events = dataEvents(frames[i]);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(10002u, events[0].eventId);
        EXPECT_EQ(0xF5u, events[0].descriptor);
        // The batches are numbered 1, 2, 3 on the control topic, which matches the frame index
        // because the answer at index 0 carries no sequence number.
        EXPECT_EQ(i, events[0].sequence);
        // The two header words together hold the negative id sign-extended to 64 bits: the high
        // word is all ones and the low word is the id in two's complement, FFFFF63A for -2502.
        EXPECT_EQ(0xFFFFFFFFu, events[0].high);
        EXPECT_EQ(static_cast<std::uint32_t>(control->id()), events[0].low);
        EXPECT_EQ(0u, events[0].time);
        std::string ber;
        // Only the first batch is an AvailableTopicListEvent; the later ones arrive as
        // TopicAvailableEvent, so the decoder has to be chosen by position.
        const auto entries =
            i == 1 ? topicEntries<api::protocol::AvailableTopicListEvent>(events[0].body, &ber)
                   : topicEntries<api::protocol::TopicAvailableEvent>(events[0].body, &ber);
        EXPECT_EQ(sizes[i - 1], entries.size());
        listed.insert(entries.begin(), entries.end());
    }
    // The batch sizes add up to 2500 and the set drops duplicates, so equality with the 2500
    // expected names also proves that no topic was listed twice. The entries are names relative to
    // the service, such as T0.
    EXPECT_EQ(expected, listed);
    EXPECT_EQ((std::vector<ConnectionContext>{k_A}), f.d_manager->controlTopicSubscribers(f.d_service));
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerTopicsTest, EmptyListIsSentAndReadByOpenssl)
{
    Fixture f;
    f.subscribe(k_A, {k_CONTROL});
    auto frames = f.d_proxy->framesOfType(1213);
    ASSERT_EQ(1u, frames.size());
    auto events = dataEvents(frames[0]);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0xFFFFFFFEu, events[0].low);
    EXPECT_EQ(1u, events[0].sequence);
    std::string ber;
    EXPECT_TRUE(topicEntries<api::protocol::AvailableTopicListEvent>(events[0].body, &ber).empty());
    // 30 80 opens a sequence of indefinite length and A0 80 the list inside it; the two pairs of
    // zero octets close them in turn. An empty list is thus still written out, not omitted.
    EXPECT_EQ(testing_support::bytesFromHex("30 80 A0 80 00 00 00 00"), ber);
    bool accepted = false;
    asn1parse(ber, &accepted);
    EXPECT_TRUE(accepted);

    // A topic becomes available: one record, read by openssl.
    auto topic = f.topic("//ns/svc/IBM");
    // The subscription string differs from the topic's key by its options, which shows below that
    // the entry is taken from this string, less the service prefix.
    topic->setSubscriptionTopicString(std::make_shared<const std::string>("//ns/svc/IBM?fields=LAST"));
    f.d_manager->topicsAvailable(topic);
    frames = f.d_proxy->framesOfType(1213);
    ASSERT_EQ(2u, frames.size());
    events = dataEvents(frames[1]);
    // Numbering continues from the empty list, which used 1. The proxy was not cleared, so the new
    // frame is the second one.
    EXPECT_EQ(2u, events[0].sequence);
    EXPECT_EQ(std::vector<std::string>{"IBM?fields=LAST"},
              topicEntries<api::protocol::TopicAvailableEvent>(events[0].body, &ber));
    const std::string parsed = asn1parse(ber, &accepted);
    EXPECT_TRUE(accepted) << parsed;
    // The text IBM?fields=LAST has 15 octets: 3 for the name, 1 for the question mark, 11 for the
    // option.
    EXPECT_NE(std::string::npos, parsed.find("l=  15 prim:    cont [ 0 ]")) << parsed;
    EXPECT_NE(std::string::npos, ber.find("IBM?fields=LAST"));
}

TEST(SubscriberManagerTopicsTest, AvailabilityReachesEverySubscriberWithOneNumber)
{
    Fixture f;
    f.subscribe(k_A, {k_CONTROL});
    f.subscribe(k_C, {k_CONTROL});
    // The refusal survives the clear on the next line, which drops only recorded frames. A refused
    // frame is still recorded, hence two frames below although one send fails.
    f.d_proxy->refuse(k_A);  // a stale first subscriber
    f.d_proxy->clear();
    auto topic = f.topic("//ns/svc/IBM");
    f.d_manager->topicsAvailable(topic);
    const auto frames = f.d_proxy->framesOfType(1213);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(k_A, frames[0].connection);
    EXPECT_EQ(k_C, frames[1].connection);
    EXPECT_EQ(frames[0].payload, frames[1].payload);
    // The initial lists for the two subscribers used 1 and 2. The change takes 3 once and both
    // connections get the same payload, so the number is not advanced per receiver.
    EXPECT_EQ(3u, dataEvents(frames[1])[0].sequence);
    EXPECT_EQ(std::vector<std::string>{"Failed to send TopicAvailableEvent to " +
                                       Fixture::printed(k_A)},
              f.logs(foundation::Severity::e_WARN));
    EXPECT_TRUE(f.takeEvents().empty());  // nobody subscribes the topic itself

    // Without control-topic subscribers: nothing sent, a TRACE.
    f.d_proxy->clear();
    f.d_manager->topicsAvailable(f.topic("//ns/other/X"));
    EXPECT_TRUE(f.d_proxy->frames().empty());
    const auto traces = f.logs(foundation::Severity::e_TRACE);
    EXPECT_EQ(1, std::count(traces.begin(), traces.end(),
                            "No active subscribers for control topic of topic = //ns/other/X"));
}

TEST(SubscriberManagerTopicsTest, PriorSubscribersActivateAndGetRecaps)
{
    Fixture f;
    f.d_service->setPublisherSupportsRecap(true);
    // With a create count of 0 the topic does not exist for the publisher yet, so the two
    // subscriptions below come before its creation and must not activate it.
    auto topic = f.topic("//ns/svc/IBM", 0);
    f.subscribe(k_A, {"//ns/svc/IBM"});
    f.subscribe(k_B, {"//ns/svc/IBM"});
    f.takeEvents();
    topic->setCreateCount(1);
    f.d_manager->topicsAvailable(topic);
    const std::string id = std::to_string(topic->id());
    // Each inner list is one event. The topic is activated once, before the recaps, and then there
    // is one unsolicited recap request per subscriber, each in an event of its own.
    EXPECT_EQ((Events{{"TopicActivated " + id + " topic=//ns/svc/IBM"},
                      {"TopicRecap " + id + " topic=//ns/svc/IBM isSolicited=false"},
                      {"TopicRecap " + id + " topic=//ns/svc/IBM isSolicited=false"}}),
              f.takeEvents());
    EXPECT_EQ(2u, f.d_pending->size());

    // A request-response contribution service: activated, not listed.
    auto other = f.d_services->getService("//ns/other");
    other->setContributorType(1);
    auto contribution = f.topic("//ns/other/C");
    // With a control-topic subscriber in place, the absence of frames below comes from the kind of
    // service and not from a lack of receivers.
    f.subscribe(k_A, {"//ns/other/KVR:CONTROL/TOPICLIST"});
    f.d_proxy->clear();
    f.d_manager->topicsAvailable(contribution);
    EXPECT_EQ((Events{{"TopicActivated " + std::to_string(contribution->id()) +
                       " topic=//ns/other/C"}}),
              f.takeEvents());
    EXPECT_TRUE(f.d_proxy->frames().empty());
    EXPECT_EQ(0u, f.d_manager->numAvailableTopics(other));
}

// A topic the application creates from an admin message: the creation event
// handed in is published with the topic's state after it, the topic is
// listed to the control topic's subscriber, and one that has subscribers
// is activated by its creation and asks each of them for a recap.
TEST(SubscriberManagerTopicsTest, CreationFromAMessageEndsWithTheTopicsState)
{
    // The subscribers join before the creation, wasActive is the flag set just before it, and
    // state names the message expected to follow TopicCreated.
    struct Case {
        const char* what;
        std::vector<ConnectionContext> subscribers;
        bool wasActive;
        const char* state;
    };
    const Case cases[] = {
        {"two subscribers", {k_A, k_B}, false, "TopicActivated"},
        {"no subscriber", {}, false, "TopicDeactivated"},
        {"active without subscribers", {}, true, "TopicActivated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.d_service->setPublisherSupportsRecap(true);
        f.subscribe(k_C, {k_CONTROL});
        auto topic = f.topic("//ns/svc/IBM", 0);
        topic->setResolvedTopic(std::make_shared<const std::string>("//ns/svc/IBM"));
        for (const ConnectionContext& connection : c.subscribers) {
            f.subscribe(connection, {"//ns/svc/IBM"});
        }
        // Set after the subscriptions and before the creation, so the third case reaches
        // topicCreated active with no subscriber and has to stay active.
        topic->setActive(c.wasActive);
        f.takeEvents();
        f.d_proxy->clear();

        topic->setCreateCount(1);
        const auto event = SimpleEventList::create(EventImpl::TOPIC_STATUS, nullptr);
        std::shared_ptr<MessageImpl> created;
        f.d_admin->createMessage(&created, 28, CorrelationId());
        event->appendMessage(created);
        f.d_manager->topicCreated(topic, event);

        const std::string id = std::to_string(topic->id());
        // The state message is appended to the event handed in, so the application reads both in
        // one event; the recap requests follow as separate events.
        Events expected{{"TopicCreated -1", std::string(c.state) + " " + id + " topic=//ns/svc/IBM"}};
        for (std::size_t i = 0; i < c.subscribers.size(); ++i) {
            expected.push_back({"TopicRecap " + id + " topic=//ns/svc/IBM isSolicited=false"});
        }
        EXPECT_EQ(expected, f.takeEvents());
        EXPECT_EQ(std::string(c.state) == "TopicActivated", topic->isActive());
        EXPECT_EQ(c.subscribers.size(), f.d_pending->size());
        const auto frames = f.d_proxy->framesOfType(1213);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(k_C, frames[0].connection);
        std::string ber;
        EXPECT_EQ(std::vector<std::string>{"IBM"},
                  topicEntries<api::protocol::TopicAvailableEvent>(dataEvents(frames[0])[0].body,
                                                                   &ber));
        // The topic counts as available in all three cases, even when its creation ends in
        // TopicDeactivated: listing does not depend on subscribers.
        EXPECT_EQ(1u, f.d_manager->numAvailableTopics(f.d_service));
    }
}

TEST(SubscriberManagerTopicsTest, UnavailableTopicsAreAnnouncedOnceAndForgotten)
{
    Fixture f;
    auto a = f.topic("//ns/svc/A");
    auto b = f.topic("//ns/svc/B");
    auto c = f.topic("//ns/svc/C");
    for (const auto& topic : {a, b, c}) {
        f.d_manager->topicsAvailable(topic);
    }
    f.subscribe(k_B, {"//ns/svc/B"});  // activates B
    f.subscribe(k_A, {k_CONTROL});
    f.subscribe(k_C, {k_CONTROL});
    f.takeEvents();
    f.d_proxy->clear();
    // Refusing only now lets the setup's own sends to this connection succeed, so the log below
    // holds exactly one warning.
    f.d_proxy->refuse(k_A);  // a stale first subscriber: the second still served

    f.d_manager->topicsUnavailable({a, b, c});
    EXPECT_EQ(std::vector<std::string>{"Failed to send TopicUnavailableEvent to " +
                                       Fixture::printed(k_A)},
              f.logs(foundation::Severity::e_WARN));
    // Only B had been activated, so only B is reported as deactivated; A and C leave without an
    // event to the application.
    EXPECT_EQ((Events{{"TopicDeactivated " + std::to_string(b->id()) + " topic=//ns/svc/B reason="}}),
              f.takeEvents());
    const auto frames = f.d_proxy->framesOfType(1213);
    // Three topics in one call make one frame per control-topic subscriber, not one per topic.
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(k_C, frames[1].connection);
    EXPECT_EQ(frames[0].payload, frames[1].payload);
    for (const Frame& frame : frames) {
        const auto events = dataEvents(frame);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(10003u, events[0].eventId);
        std::string ber;
        EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}).size(),
                  topicEntries<api::protocol::TopicUnavailableEvent>(events[0].body, &ber).size());
    }
    // The local pointers keep the topics alive, so their ids can still be read after the registry
    // has dropped them.
    EXPECT_EQ(nullptr, f.d_registry->findTopic(a->id()));
    EXPECT_EQ(nullptr, f.d_registry->findTopic(c->id()));
    EXPECT_NE(nullptr, f.d_registry->findTopic(b->id()));  // still subscribed
    EXPECT_EQ(0u, f.d_manager->numAvailableTopics(f.d_service));
    EXPECT_TRUE(f.d_manager->indexesAgree());

    // A control-topic subscriber leaves through an unsubscription.
    auto control = f.d_registry->findTopic(-5);
    // A, B and C hold -2 to -4, so the control topic created by the first subscription to it is
    // -5.
    ASSERT_NE(nullptr, control);
    ASSERT_TRUE(control->isControlTopic());
    // The proxy still refuses this connection; it must leave the subscriber list all the same,
    // with k_C the only one left.
    f.unsubscribe(k_A, {control->id()});
    EXPECT_EQ((std::vector<ConnectionContext>{k_C}), f.d_manager->controlTopicSubscribers(f.d_service));
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

}  // namespace qvlink::subscriberManagerTest
