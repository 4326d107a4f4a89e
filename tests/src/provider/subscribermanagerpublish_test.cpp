// Publishing to subscribers: numbering per topic, one frame per
// connection, recap answers routed to their connection and checked
// (refusals change nothing), released recap ids, deregistration,
// termination and the replay of cached ticks.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/messagebuilding/publishmessageinfo.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/provider/recapcorrelationidutil.h"
#include "tests/src/provider/providerlogs_testutil.h"
#include "tests/src/provider/subscribermanagerfixtures.h"

namespace qvlink::subscriberManagerTest {

using Events = std::vector<std::vector<std::string>>;
using providerTestUtil::providerLogs;

const Name k_TICK("MarketDataEvents");

// Adds event builders and readers of the recorded output to the shared fixture. The builders only
// assemble an event; numbering and sending happen once a test hands it to the manager's publish.
struct PublishFixture : Fixture {
    std::shared_ptr<WritableSubscriptionEvent> event()
    {
        return std::make_shared<WritableSubscriptionEvent>(d_service);
    }

    // An event of one regular tick per topic.
    std::shared_ptr<WritableSubscriptionEvent> ticks(
        const std::vector<std::shared_ptr<TopicImpl>>& topics)
    {
        auto made = event();
        for (const auto& topic : topics) {
            // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that
            // returns a value. A failed append is reported and the event is still returned.
            EXPECT_EQ(0, made->appendMessage(topic, k_TICK, std::nullopt));
        }
        return made;
    }

    // The recap id of the last TopicRecap published.
    CorrelationId lastRecapId()
    {
        const auto events = d_publisher->events();
        // Searches from the newest event back and takes the first SimpleEvent, so a test must call
        // this right after the request it is interested in, before another recap is published.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (auto single = std::dynamic_pointer_cast<SimpleEvent>(*it)) {
                return single->message()->correlationId();
            }
        }
        // Reached when no SimpleEvent was recorded. The failure is registered, and the default id
        // lets the caller run on without a crash here.
        ADD_FAILURE() << "no TopicRecap";
        return CorrelationId();
    }

    // The sequence numbers of the data frames sent to `connection`.
    std::vector<std::uint32_t> numbers(const ConnectionContext& connection)
    {
        std::vector<std::uint32_t> result;
        for (const Frame& frame : d_proxy->framesOfType(1213)) {
            if (frame.connection == connection) {
                // A frame can carry several ticks, so its events are unpacked in order. The result
                // follows sending order across frames.
                for (const DataEvent& event : dataEvents(frame)) {
                    result.push_back(event.sequence);
                }
            }
        }
        return result;
    }

};

TEST(SubscriberManagerPublishTest, TicksAreNumberedPerTopicAndWrap)
{
    PublishFixture f;
    auto topic = f.topic("//ns/svc/IBM");
    f.subscribe(k_A, {"//ns/svc/IBM"});
    // Two separate publish calls give two frames, with the topic's number going from 0 to 1 and
    // then 2.
    EXPECT_EQ(0, f.d_manager->publish(f.ticks({topic})));
    EXPECT_EQ(0, f.d_manager->publish(f.ticks({topic})));
    const auto frames = f.d_proxy->framesOfType(1213);
    ASSERT_EQ(2u, frames.size());
    EXPECT_TRUE(frames[0].sync);
    EXPECT_EQ(0, static_cast<unsigned char>(frames[0].prolog[16]) & 0x0F);
    EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), f.numbers(k_A));

    // The highest 32-bit value, so the next tick wraps to 0, and 0 is sent like any other number.
    topic->setSequenceNumber(0xFFFFFFFFu);
    f.d_manager->publish(f.ticks({topic}));
    EXPECT_EQ(0u, f.numbers(k_A).back());

    // A new subscriber raises the number to its own when not greater
    // (unsigned), never lowers it.
    struct Case {
        std::uint32_t before;
        int requested;
        std::uint32_t after;
    };
    // In the third row -1 becomes 0xFFFFFFFF as an unsigned value and beats 500; a signed
    // comparison would have kept 500. The second row keeps 500 because 10 is lower.
    const Case cases[] = {{3, 500, 500}, {500, 10, 500}, {500, -1, 0xFFFFFFFFu}, {7, 7, 7}};
    for (const Case& c : cases) {
        // Ends the subscription of the previous row so that the next subscribe counts as a new
        // one. On the first row k_B has no subscription yet, which must do no harm.
        f.unsubscribe(k_B, {topic->id()});
        // Must come before the subscribe below, since subscribing is the step that compares the
        // requested number with the topic's.
        topic->setSequenceNumber(c.before);
        f.subscribe(k_B, {"//ns/svc/IBM"}, c.requested);
        EXPECT_EQ(c.after, topic->sequenceNumber()) << c.before << " " << c.requested;
    }
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerPublishTest, OneFramePerConnectionHoldsAllItsTicks)
{
    PublishFixture f;
    auto a = f.topic("//ns/svc/A");
    auto b = f.topic("//ns/svc/B");
    // The 0 yields a topic that counts as not yet created, so its ticks are skipped with a
    // warning.
    auto unborn = f.topic("//ns/svc/U", 0);
    // k_C subscribes before k_A, yet the frame for k_A is expected first below, so the frame order
    // does not follow the order of subscribing.
    f.subscribe(k_C, {"//ns/svc/A"});
    f.subscribe(k_A, {"//ns/svc/A", "//ns/svc/B", "//ns/svc/U"});
    f.d_proxy->clear();
    // The topic that is not created sits between the two good ones, which shows that skipping it
    // does not stop the loop: b is still sent, and publish still returns 0.
    EXPECT_EQ(0, f.d_manager->publish(f.ticks({a, unborn, b})));
    const auto frames = f.d_proxy->framesOfType(1213);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(k_A, frames[0].connection);
    EXPECT_EQ(2u, dataEvents(frames[0]).size());
    EXPECT_EQ(k_C, frames[1].connection);
    EXPECT_EQ(1u, dataEvents(frames[1]).size());
    // A skipped tick uses up no sequence number.
    EXPECT_EQ(0u, unborn->sequenceNumber());
    const auto warnings = f.logs(foundation::Severity::e_WARN);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ("Trying to publish on topic that has not been created. Topic = //ns/svc/U",
              warnings.back());

    // A topic without subscribers: numbered, sent nowhere.
    auto lone = f.topic("//ns/svc/L");
    f.d_proxy->clear();
    providerLogs().clear();
    EXPECT_EQ(0, f.d_manager->publish(f.ticks({lone})));
    EXPECT_TRUE(f.d_proxy->frames().empty());
    // The number advances even though nobody receives the tick, so it counts what was published,
    // not what was delivered.
    EXPECT_EQ(1u, lone->sequenceNumber());
    const auto traces = f.logs(foundation::Severity::e_TRACE);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ("Received event with 1 ticks. Sent 0 ticks on the wire.", traces.back());
}

TEST(SubscriberManagerPublishTest, RecapAnswersGoToTheirConnectionOnly)
{
    PublishFixture f;
    auto topic = f.topic("//ns/svc/IBM");
    f.subscribe(k_A, {"//ns/svc/IBM"});
    f.subscribe(k_C, {"//ns/svc/IBM"});
    // The last argument separates a forced recap (1) from a solicited one (0). The difference
    // shows up in the event id checked further down.
    f.d_manager->requestUserRecap(topic, k_C, 1);
    const CorrelationId forced = f.lastRecapId();
    f.d_manager->requestUserRecap(topic, k_A, 0);
    const CorrelationId solicited = f.lastRecapId();
    f.d_proxy->clear();

    auto recap = f.event();
    // The 0 after the id marks an answer complete in one message. The refusal test uses 1 for a
    // start, 2 for an intermediate and 3 for an end fragment.
    ASSERT_EQ(0, recap->appendRecapMessage(topic, forced, 0, k_TICK, std::nullopt));
    // Acts on the message appended last, so it has to follow its own append and precede the next
    // one.
    recap->lastMessage()->setEventId(9999);
    ASSERT_EQ(0, recap->appendRecapMessage(topic, solicited, 0, k_TICK, std::nullopt));
    recap->lastMessage()->setEventId(9999);
    EXPECT_EQ(0, f.d_manager->publish(recap));
    // Both complete answers have used up their pending requests.
    EXPECT_EQ(0u, f.d_pending->size());
    const auto toC = f.numbers(k_C);
    EXPECT_EQ(std::vector<std::uint32_t>{1}, toC);  // a recap before any tick gets 1
    auto frames = f.d_proxy->framesOfType(1213);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(9999u, dataEvents(frames[0])[0].eventId);   // k_A, not forced
    // The forced recap goes out with the event id raised by one, 9999 to 10000, while the
    // solicited one keeps 9999.
    EXPECT_EQ(10000u, dataEvents(frames[1])[0].eventId);  // k_C, forced

    f.d_proxy->clear();
    f.d_manager->publish(f.ticks({topic}));
    // Two recaps were sent under number 1 and the next tick gets 2, not 3, so a recap does not
    // take a number of its own for each message.
    EXPECT_EQ(std::vector<std::uint32_t>{2}, f.numbers(k_A));

    // A skipped recap message (topic not created) still uses its context.
    auto unborn = f.topic("//ns/svc/U", 0);
    f.subscribe(k_A, {"//ns/svc/U"});
    f.d_manager->requestUserRecap(unborn, k_A, 0);
    const CorrelationId first = f.lastRecapId();
    f.d_manager->requestUserRecap(topic, k_C, 0);
    const CorrelationId second = f.lastRecapId();
    f.d_proxy->clear();
    auto mixed = f.event();
    ASSERT_EQ(0, mixed->appendRecapMessage(unborn, first, 0, k_TICK, std::nullopt));
    ASSERT_EQ(0, mixed->appendRecapMessage(topic, second, 0, k_TICK, std::nullopt));
    EXPECT_EQ(0, f.d_manager->publish(mixed));
    frames = f.d_proxy->framesOfType(1213);
    ASSERT_EQ(1u, frames.size());
    // If the skipped message left its context behind, the second answer would be paired with the
    // first request and go to k_A instead of k_C.
    EXPECT_EQ(k_C, frames[0].connection);
}

TEST(SubscriberManagerPublishTest, RefusedRecapEventsSendAndNumberNothing)
{
    struct Case {
        const char* name;
        std::string text;  // the last error's beginning
    };
    const char* const invalid = "InvalidCorrelationId = ";
    // Each text is only the beginning of the expected error, because the correlation id that
    // follows differs from run to run.
    const std::vector<Case> cases = {
        {"integer id", invalid},
        {"unknown id", invalid},
        {"other topic", invalid},
        {"two starts", "Trying to publish multiple start fragments for CorrelationId = "},
        {"intermediate without start",
         "Trying to publish an intermediate fragment for recap Message with CorrelationId = "},
        {"end without start",
         "Trying to publish an end fragment for a recap message for CorrelationId = "},
        {"second complete answer", invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no pending request, number or frame carries over.
        PublishFixture f;
        auto topic = f.topic("//ns/svc/IBM");
        auto other = f.topic("//ns/svc/OTHER");
        f.subscribe(k_A, {"//ns/svc/IBM", "//ns/svc/OTHER"});
        f.d_manager->requestUserRecap(topic, k_A, 0);
        const CorrelationId id = f.lastRecapId();
        auto event = f.event();
        const std::string name = c.name;
        if (name == "integer id") {
            // A plain integer id, not one made for a recap request.
            ASSERT_EQ(0, event->appendRecapMessage(topic, CorrelationId(5), 0, k_TICK, std::nullopt));
        }
        else if (name == "unknown id") {
            auto map = std::make_shared<PendingRecapRequestsMap>(2);
            // This id has the right form but belongs to a separate map, so the manager's own
            // pending requests do not contain it.
            ASSERT_EQ(0, event->appendRecapMessage(
                             topic, RecapCorrelationIdUtil::makeCorrelationId({}, map), 0, k_TICK,
                             std::nullopt));
        }
        else if (name == "other topic") {
            // The id is pending, but it was issued for a different topic than the one being
            // answered.
            ASSERT_EQ(0, event->appendRecapMessage(other, id, 0, k_TICK, std::nullopt));
        }
        else if (name == "two starts") {
            ASSERT_EQ(0, event->appendRecapMessage(topic, id, 1, k_TICK, std::nullopt));
            // Both starts travel in one event, so the first has already been accepted when the
            // second is refused and must be undone.
            ASSERT_EQ(0, event->appendRecapMessage(topic, id, 1, k_TICK, std::nullopt));
        }
        else if (name == "intermediate without start") {
            ASSERT_EQ(0, event->appendRecapMessage(topic, id, 2, k_TICK, std::nullopt));
        }
        else if (name == "end without start") {
            ASSERT_EQ(0, event->appendRecapMessage(topic, id, 3, k_TICK, std::nullopt));
        }
        else {
            auto answer = f.event();
            ASSERT_EQ(0, answer->appendRecapMessage(topic, id, 0, k_TICK, std::nullopt));
            // The complete answer uses up the request, so the same id is refused as invalid the
            // second time even though a copy of it is still alive.
            ASSERT_EQ(0, f.d_manager->publish(answer));
            ASSERT_EQ(0, event->appendRecapMessage(topic, id, 0, k_TICK, std::nullopt));
        }
        // A valid tick follows the bad recap in the same event. It must be neither sent nor
        // numbered, because an event is refused as a whole.
        ASSERT_EQ(0, event->appendMessage(topic, k_TICK, std::nullopt));
        f.d_proxy->clear();
        // Read only now, because in the last case the first answer was already published and may
        // have moved the number.
        const std::uint32_t before = topic->sequenceNumber();
        EXPECT_EQ(1, f.d_manager->publish(event));
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, ErrorUtil::errorInfo()->code);
        // rfind with start position 0 returns 0 only when the text begins with the expected words,
        // which makes this a prefix check.
        EXPECT_EQ(0u, std::string(ErrorUtil::errorInfo()->text).rfind(c.text, 0))
            << ErrorUtil::errorInfo()->text;
        EXPECT_TRUE(f.d_proxy->frames().empty());
        EXPECT_EQ(before, topic->sequenceNumber());
        if (name == "two starts") {
            // The first start was rolled back: a start is accepted again.
            auto again = f.event();
            ASSERT_EQ(0, again->appendRecapMessage(topic, id, 1, k_TICK, std::nullopt));
            EXPECT_EQ(0, f.d_manager->publish(again));
        }
    }
}

TEST(SubscriberManagerPublishTest, ReleasedRecapIdsAreCleanedUp)
{
    // The four states in which the last copy of a recap id can disappear: fully answered, not
    // answered, started but not ended, and after the manager itself is destroyed.
    enum Answer { e_COMPLETE, e_NONE, e_STARTED, e_MANAGER_GONE };
    for (Answer answer : {e_COMPLETE, e_NONE, e_STARTED, e_MANAGER_GONE}) {
        SCOPED_TRACE(answer);
        PublishFixture f;
        auto topic = f.topic("//ns/svc/IBM");
        f.subscribe(k_A, {"//ns/svc/IBM"});
        f.d_manager->requestUserRecap(topic, k_A, 0);
        // Kept outside the block below because the log text needs the number after every local
        // copy of the id is gone.
        std::uint64_t key = 0;
        {
            // The block limits the lifetime of this copy and of the answering event, which also
            // holds one. Afterwards the recorded events of the publisher hold the last copy.
            const CorrelationId id = f.lastRecapId();
            key = static_cast<std::uint64_t>(
                reinterpret_cast<std::uintptr_t>(RecapCorrelationIdUtil::pointerValue(id)));
            if (answer == e_COMPLETE || answer == e_STARTED) {
                auto event = f.event();
                ASSERT_EQ(0, event->appendRecapMessage(topic, id, answer == e_COMPLETE ? 0 : 1,
                                                       k_TICK, std::nullopt));
                ASSERT_EQ(0, f.d_manager->publish(event));
            }
        }
        // Destroys the manager while the request is still pending. The map of pending requests
        // outlives it, as the final check of this test reads it.
        if (answer == e_MANAGER_GONE) {
            f.d_manager.reset();
        }
        // Frames and logs are emptied first, so that whatever is found afterwards was caused by
        // the release of the id.
        f.d_proxy->clear();
        providerLogs().clear();
        f.d_publisher->clear();  // the last copy of the id goes
        const auto warnings = f.logs(foundation::Severity::e_WARN);
        const std::string destroyed =
            "CorrelationId " + std::to_string(key) + " destroyed without completing a recap response";
        switch (answer) {
          // A completed request has left nothing to clean up, and without a manager the release
          // has no effect, so both are silent.
          case e_COMPLETE:
          case e_MANAGER_GONE:
            EXPECT_TRUE(warnings.empty());
            EXPECT_TRUE(f.d_proxy->frames().empty());
            break;
          // Nothing was sent to the subscriber yet, so dropping the request costs only a warning
          // and the subscription is left alone.
          case e_NONE:
            EXPECT_EQ(std::vector<std::string>{destroyed}, warnings);
            EXPECT_TRUE(f.d_proxy->frames().empty());
            break;
          // The subscriber already holds a start fragment whose end can no longer come, so besides
          // the warning it is told that its subscription is lost.
          case e_STARTED: {
            ASSERT_EQ(2u, warnings.size());
            EXPECT_EQ(destroyed, warnings[0]);
            EXPECT_EQ("Publisher started responding to recap for CorrelationId: " +
                          std::to_string(key) +
                          " without sending a Message::FRAGMENT_END. Terminating subscription.",
                      warnings[1]);
            const auto lost = f.d_proxy->framesOfType(1212);
            ASSERT_EQ(1u, lost.size());
            EXPECT_EQ(std::vector<std::uint32_t>{0}, lost[0].contextIds);
            const auto message = decode<api::protocol::SubscriptionLost>(lost[0]);
            ASSERT_EQ(1u, message.result().size());
            EXPECT_EQ(11, message.result()[0].result().toBaseValue());
            EXPECT_EQ("Subscription terminated due to bad publisher",
                      std::string(message.result()[0].resultText().value().c_str()));
            // Sending SubscriptionLost does not remove the entry here: k_A is still listed, unlike
            // after terminateSubscriptionsOnTopics in the next test.
            EXPECT_EQ(std::vector<ConnectionContext>{k_A}, f.d_manager->subscribersOf(topic->id()));
            break;
          }
        }
        // A manager that is gone cleans nothing up.
        EXPECT_EQ(answer == e_MANAGER_GONE ? 1u : 0u, f.d_pending->size());
    }
}

TEST(SubscriberManagerPublishTest, DeregistrationAndTerminationEndSubscriptions)
{
    PublishFixture f;
    auto a = f.topic("//ns/svc/A");
    auto b = f.topic("//ns/svc/B");
    f.subscribe(k_A, {"//ns/svc/A", "//ns/svc/B"});
    f.subscribe(k_C, {"//ns/svc/A"});
    f.d_manager->requestUserRecap(a, k_A, 0);
    // Drains the events so far, which leaves only those of the deregistration for the check
    // further down.
    f.takeEvents();
    f.d_proxy->clear();

    SubscriberManager::Termination request;
    // Only the topics are set, so the termination reaches every subscriber of a, here k_A and k_C,
    // with one frame each.
    request.d_topics = {a};
    f.d_manager->terminateSubscriptionsOnTopics(request, "gone");
    const auto lost = f.d_proxy->framesOfType(1212);
    ASSERT_EQ(2u, lost.size());
    EXPECT_EQ(k_A, lost[0].connection);
    EXPECT_EQ(k_C, lost[1].connection);
    EXPECT_TRUE(lost[0].contextIds.size() <= 1);
    const auto message = decode<api::protocol::SubscriptionLost>(lost[0]);
    ASSERT_EQ(1u, message.result().size());
    EXPECT_EQ("gone", std::string(message.result()[0].resultText().value().c_str()));
    EXPECT_TRUE(f.d_manager->subscribersOf(a->id()).empty());
    EXPECT_EQ(0u, f.d_pending->size());  // its recaps went with its unavailability
    EXPECT_TRUE(f.d_manager->indexesAgree());

    // b was untouched by the termination and k_A still subscribes to it, so this opens a new
    // pending recap that deregistration has to clear.
    f.d_manager->requestUserRecap(b, k_A, 0);
    f.takeEvents();
    f.d_manager->deregisterService(f.d_service);
    const std::string reason = " reason=Service that has been deregistered by publisher";
    const auto events = f.takeEvents();
    ASSERT_EQ(1u, events.size());
    // Searches the entries instead of comparing the whole list, because the event may hold other
    // messages besides this one.
    EXPECT_NE(events[0].end(),
              std::find(events[0].begin(), events[0].end(),
                        "TopicUnsubscribed " + std::to_string(b->id()) + " topic=//ns/svc/B" +
                            reason));
    EXPECT_EQ(0u, f.d_pending->size());
    EXPECT_TRUE(f.d_manager->topicsOf(k_A).empty());
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

TEST(SubscriberManagerPublishTest, ContributionServiceDeregistrationDeactivatesAndKeepsRecaps)
{
    PublishFixture f;
    f.d_service->setContributorType(1);
    auto a = f.topic("//ns/svc/A");
    // k_A asks for a recap without having subscribed, so the topic has a pending request but no
    // subscriber.
    f.d_manager->requestUserRecap(a, k_A, 0);
    f.takeEvents();
    f.d_manager->deregisterService(f.d_service);
    // The whole list is compared: exactly one event with one TopicDeactivated message, and no
    // TopicUnsubscribed as for the service in the previous test.
    EXPECT_EQ((Events{{"TopicDeactivated " + std::to_string(a->id()) +
                       " topic=//ns/svc/A reason=Service that has been deregistered by "
                       "publisher"}}),
              f.takeEvents());
    // The request stays pending here, whereas deregistering the service in the previous test
    // emptied the map.
    EXPECT_EQ(1u, f.d_pending->size());
}

TEST(SubscriberManagerPublishTest, CachedTicksAreReplayedOneFramePerTick)
{
    PublishFixture f;
    auto topic = f.topic("//ns/svc/IBM");
    topic->setCachingMode(2);
    f.subscribe(k_A, {"//ns/svc/IBM"});
    for (int i = 1; i <= 3; ++i) {
        auto event = f.event();
        ASSERT_EQ(0, event->appendMessage(topic, k_TICK, i));
        ASSERT_EQ(0, f.d_manager->publish(event));
    }
    // Drops the live frames sent to k_A, since the loop below collects data frames without looking
    // at their connection.
    f.d_proxy->clear();
    // Sends to k_C now fail, but the proxy still records the attempted frames, which is how the
    // replay can be inspected.
    f.d_proxy->refuse(k_C);
    providerLogs().clear();
    f.subscribe(k_C, {"//ns/svc/IBM"}, 1);  // wants 2 on
    std::vector<Frame> replayed;
    for (const Frame& frame : f.d_proxy->framesOfType(1213)) {
        // Replayed frames are sent without the sync flag, while the first test expects it on a
        // live tick.
        EXPECT_FALSE(frame.sync);
        replayed.push_back(frame);
    }
    // The cache holds 1 to 3 and the subscriber already has 1, so 2 and 3 are replayed, each in
    // its own frame.
    ASSERT_EQ(2u, replayed.size());
    EXPECT_EQ(2u, dataEvents(replayed[0])[0].sequence);
    EXPECT_EQ(3u, dataEvents(replayed[1])[0].sequence);
    // One warning for each failed frame: the failure on 2 does not keep 3 from being tried.
    EXPECT_EQ(2u, f.logs(foundation::Severity::e_WARN).size());
    EXPECT_EQ("Failed to resend event", f.logs(foundation::Severity::e_WARN)[0]);
}

}  // namespace qvlink::subscriberManagerTest
