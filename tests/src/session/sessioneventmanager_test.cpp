/*
 * Drives a SessionEventManager through its two delivery modes and compares what a consumer
 * receives, as text from describe(), with the expected order. Without a handler, the test pulls
 * events itself through tryNextEvent() or nextEvent(); with a handler, publishing hands drain jobs
 * to a dispatcher, often one whose jobs the test runs by hand. Both modes share a pending count
 * that is held against a high and a low mark, and much of the code follows that count to the exact
 * event at which the session turns slow, drops data or recovers. The rest covers start conditions,
 * the final event, stopping, internal events and time-outs.
 */
#include "src/session/sessioneventmanager.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/errorutil.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/services/adminserviceholder.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/src/session/sessioneventmanagerfixtures.h"

namespace qvlink::sessionEventManagerTest {
namespace {

using namespace sessionEventManagerFixtures;

// Severity number as the log capture's find() takes it. The contains() checks below write the
// severity as text between bars instead, as in `category|160|message`.
constexpr int k_WARN = 96;
constexpr int k_DEBUG = 160;

// Default service definitions for the managers built here. A test that needs a different schema
// passes its own holder to pollingManager() instead.
const std::shared_ptr<const AdminServiceHolder>& admin()
{
    return AdminServiceHolder::processWide();
}

// A polling manager of `maximum` events with the marks 0.75 and 0.5.
std::unique_ptr<SessionEventManager> pollingManager(
    std::uint64_t maximum, const std::shared_ptr<DataLossEventFactory>& factory = {},
    const std::shared_ptr<const AdminServiceHolder>& holder = admin())
{
    // The null handler is what makes this a polling manager, so no dispatcher is needed either.
    // The 7 returns in the log category, `qvlink.sessioneventmanager.{7}`, which the log checks
    // rely on. With a maximum of 10 the marks are 7 (7.5 truncated) and 5.
    return std::make_unique<SessionEventManager>(nullptr, nullptr, holder, maximum, 0.75f, 0.5f,
                                                 7, nullptr, factory);
}

// Every event the polling manager hands out now, described.
std::vector<std::string> takeAll(SessionEventManager& manager)
{
    // Taking events can itself queue one: when the count falls to the low mark, a Cleared event
    // joins the queue. The result can therefore be longer than numPendingEvents() was before the
    // call.
    std::vector<std::string> taken;
    std::shared_ptr<EventImpl> event;
    while (manager.tryNextEvent(&event) == 0) {
        taken.push_back(describe(event));
    }
    return taken;
}

// Checks waterMark() against an independent calculation in Python, because the result depends on
// where rounding happens. For 10 x 0.7f the exact product is about 6.9999999, which would truncate
// to 6; rounded to single precision first it becomes 7.0 and gives 7.
TEST(SessionEventManagerTest, WaterMarksAreComputedInSinglePrecision)
{
    struct Case {
        std::uint64_t maximum;
        float fraction;
    };
    // The rows include a zero maximum, a fraction of 1, and maxima that a float can't hold
    // exactly: 16777217 is 2^24 + 1 and rounds to 16777216 before the multiplication.
    const std::vector<Case> cases = {
        {10000, 0.75f}, {10000, 0.5f}, {10001, 0.75f}, {10, 0.7f}, {0, 0.75f},
        {16777217, 0.3f}, {3, 0.1f}, {100000001, 0.9f}, {1, 1.0f},
    };
    // Python's struct rounds each operand and the product to single
    // precision (the double product of two floats is exact).
    std::string script =
        "import struct, math\n"
        "f = lambda x: struct.unpack('f', struct.pack('f', x))[0]\n";
    for (const Case& c : cases) {
        char fraction[64];
        // Nine significant digits are enough to bring a float back unchanged, so Python multiplies
        // by the very value the C++ side uses.
        std::snprintf(fraction, sizeof fraction, "%.9g", static_cast<double>(c.fraction));
        script += "print(math.trunc(f(f(" + std::to_string(c.maximum) + ") * f(" + fraction +
                  "))))\n";
    }
    // One Python run prints a line per case in the order of `cases`. The size check must stop the
    // test on a mismatch, since the loop indexes `lines` by case number.
    const auto lines = testing_support::splitLines(testing_support::runPython(script));
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(std::to_string(SessionEventManager::waterMark(cases[i].maximum, cases[i].fraction)),
                  lines[i].at(0))
            << cases[i].maximum << " x " << cases[i].fraction;
    }
    // The Part's figures.
    EXPECT_EQ(SessionEventManager::waterMark(10000, 0.75f), 7500u);
    EXPECT_EQ(SessionEventManager::waterMark(10000, 0.5f), 5000u);
    EXPECT_EQ(SessionEventManager::waterMark(10001, 0.75f), 7500u);
    EXPECT_EQ(SessionEventManager::waterMark(10, 0.7f), 7u);
}

// The constructor accepts any marks; it is start() that compares them and reports the error.
TEST(SessionEventManagerTest, StartRefusesMarksThatAreNotApart)
{
    struct Case {
        std::uint64_t maximum;
        float hi;
        float lo;
    };
    // Equal fractions, a maximum of 0 (both marks become 0 although the fractions differ) and a
    // high mark below the low one (4000 against 5000).
    for (const Case& c : std::vector<Case>{{10000, 0.5f, 0.5f}, {0, 0.75f, 0.5f},
                                           {10000, 0.4f, 0.5f}}) {
        SessionEventManager manager(nullptr, nullptr, admin(), c.maximum, c.hi, c.lo, 1);
        EXPECT_EQ(manager.start(), QVLINK_ERROR_ILLEGAL_ARG) << c.maximum << " " << c.hi;
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                     "Specified slowConsumerHiwatermark should be sufficiently greater than "
                     "slowConsumerLoWatermark.");
    }
    // Marks of 7500 and 5000 pass, and a polling manager starts with no dispatcher at all.
    SessionEventManager polling(nullptr, nullptr, admin(), 10000, 0.75f, 0.5f, 1);
    EXPECT_EQ(polling.start(), 0);
}

// A dispatcher passed in stays the caller's: the manager neither starts it nor stops it. With a
// handler but no dispatcher, the manager makes its own and start() brings it up.
TEST(SessionEventManagerTest, HandlerSessionNeedsAStartedDispatcher)
{
    auto handler = std::make_shared<RecordingHandler>();
    auto dispatcher = std::make_shared<EventDispatcherImpl>(nullptr, 1);
    {
        // The inner scope destroys the manager while the dispatcher still runs, so the check after
        // it shows that destruction leaves the dispatcher alone.
        SessionEventManager manager(handler, dispatcher, admin(), 10000, 0.75f, 0.5f, 1);
        EXPECT_FALSE(manager.hasOwnDispatcher());
        EXPECT_EQ(manager.start(), QVLINK_ERROR_ILLEGAL_STATE);
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE),
                     "Dispatcher has not been started");
        // The failed start is not final: the same manager starts once its dispatcher is running.
        ASSERT_EQ(dispatcher->start(), 0);
        EXPECT_EQ(manager.start(), 0);
    }
    // The application's dispatcher is left running.
    EXPECT_TRUE(dispatcher->isStarted());
    dispatcher->stop();

    SessionEventManager own(handler, nullptr, admin(), 10000, 0.75f, 0.5f, 1);
    EXPECT_TRUE(own.hasOwnDispatcher());
    EXPECT_EQ(own.start(), 0);
}

// Follows the count through both marks for a maximum of 10000: slow at 7500, no longer slow at
// 5000.
TEST(SessionEventManagerTest, SlowConsumerWarningAndClearedAtTheMarks)
{
    auto manager = pollingManager(10000);
    const std::shared_ptr<EventPublisher> data = manager->subscriptionDataPublisher();
    // Stops at 7499 events, one short of the high mark.
    for (int i = 1; i < 7500; ++i) {
        ASSERT_EQ(data->publish(tagged(8, "d")), 0) << i;
    }
    EXPECT_FALSE(manager->isSlow());
    // Reaching the mark is enough. The result 1 tells the publisher that this very event turned
    // the session slow; it was queued all the same.
    EXPECT_EQ(data->publish(tagged(8, "d7500")), 1);
    EXPECT_TRUE(manager->isSlow());
    EXPECT_EQ(data->publish(tagged(8, "d")), 0);  // already slow
    // 7501 data events and one warning.
    EXPECT_EQ(manager->numPendingEvents(), 7502u);  // the warning counts

    std::shared_ptr<EventImpl> event;
    ASSERT_EQ(manager->tryNextEvent(&event), 0);
    // The warning was queued after 7500 data events but comes out first, so a slow consumer learns
    // of it without working through the backlog.
    EXPECT_EQ(describe(event), "1:SlowConsumerWarning");

    // 7,501 data events remain; taking 2,501 leaves 5,000 and clears.
    for (int i = 0; i < 2500; ++i) {
        ASSERT_EQ(manager->tryNextEvent(&event), 0);
        ASSERT_EQ(describe(event), "d");
    }
    // The warning and 2500 data events are gone, which leaves 5001, one above the low mark.
    EXPECT_TRUE(manager->isSlow());
    // This take returns an ordinary data event and, by bringing the count to 5000, also clears the
    // slow state. The Cleared event goes to the front and is the next one out.
    ASSERT_EQ(manager->tryNextEvent(&event), 0);
    EXPECT_FALSE(manager->isSlow());
    ASSERT_EQ(manager->tryNextEvent(&event), 0);
    EXPECT_EQ(describe(event), "1:SlowConsumerWarningCleared");  // no eventsDropped
}

// Events from eventPublisher() count towards the marks but ignore the maximum, here 10 with marks
// 7 and 5.
TEST(SessionEventManagerTest, ForcedEventsMarkSlowAndAreNeverDropped)
{
    auto factory = std::make_shared<testing_support::CountingDataLossFactory>();
    auto manager = pollingManager(10, factory);
    const std::shared_ptr<EventPublisher> forced = manager->eventPublisher();
    EXPECT_EQ(manager->subscriptionStatusPublisher(), forced);  // one queue
    for (int i = 1; i <= 6; ++i) {
        ASSERT_EQ(forced->publish(tagged(8, "f")), 0);
    }
    EXPECT_FALSE(manager->isSlow());
    EXPECT_EQ(forced->publish(tagged(8, "f7")), 0);  // forced: 0 even when marking slow
    EXPECT_TRUE(manager->isSlow());
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(forced->publish(tagged(8, "f")), 0);
    }
    EXPECT_EQ(factory->created(), 0);
    // 7 + 20 forced events and the warning, far beyond the maximum of 10, with no data-loss event
    // made.
    EXPECT_EQ(manager->numPendingEvents(), 28u);
    const std::vector<std::string> taken = takeAll(*manager);
    ASSERT_EQ(taken.size(), 29u);  // the Cleared joins on the way down
    EXPECT_EQ(taken[0], "1:SlowConsumerWarning");
    // Index 0 is the warning and 1 to 6 are the first six events, so the seventh keeps its place
    // behind them.
    EXPECT_EQ(taken[7], "f7");
}

// At the maximum, an event of type 8 is replaced by a data-loss event, while other types still get
// in. Consecutive drops share one data-loss event; a queued event between them starts a new one,
// which keeps the position of the gap visible.
TEST(SessionEventManagerTest, FullQueueDropsOnlySubscriptionData)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::string category = "qvlink.sessioneventmanager.{7}";
        auto factory = std::make_shared<testing_support::CountingDataLossFactory>();
        auto manager = pollingManager(10, factory);  // marks 7 and 5
        const std::shared_ptr<EventPublisher> data = manager->subscriptionDataPublisher();

        std::vector<int> results;
        // The seventh publish reaches the high mark and returns 1. The warning it adds takes a
        // place, so nine data events already fill a queue of ten.
        for (int i = 1; i <= 9; ++i) {
            results.push_back(data->publish(tagged(8, "d" + std::to_string(i))));
        }
        // 9 data events and the warning: the maximum is reached.
        EXPECT_THAT(results, ::testing::ElementsAre(0, 0, 0, 0, 0, 0, 1, 0, 0));
        EXPECT_EQ(data->publish(tagged(8, "x")), -1);  // new data-loss event
        EXPECT_EQ(data->publish(tagged(8, "x")), -1);  // folded into it
        // Same publisher as the dropped events: it is the type, 3 instead of 8, that lets this one
        // through.
        EXPECT_EQ(data->publish(tagged(3, "status")), 0);  // queued beyond the maximum
        EXPECT_EQ(data->publish(tagged(8, "x")), -1);  // a new one behind the status
        EXPECT_EQ(manager->eventPublisher()->publish(tagged(2, "forced")), 0);
        EXPECT_EQ(factory->created(), 2);
        // Ten at the maximum, then two data-loss events, the status and the forced event. The drop
        // that was folded in added nothing.
        EXPECT_EQ(manager->numPendingEvents(), 14u);
        // Three events were dropped, but the message is logged for the first drop of the episode
        // alone.
        EXPECT_EQ(capture.observer()
                      .find(category, k_WARN, "Slow consumer: event queue is full, events are "
                                              "being dropped.")
                      .size(),
                  1u);

        // The Cleared comes once 5 remain, in front of them.
        EXPECT_THAT(takeAll(*manager),
                    ::testing::ElementsAre("1:SlowConsumerWarning", "d1", "d2", "d3", "d4", "d5",
                                           "d6", "d7", "d8", "1:SlowConsumerWarningCleared("
                                                             "eventsDropped=3)",
                                           "d9", "loss*2", "status", "loss*1", "forced"));
        // The total covers both data-loss events, 2 + 1, and matches the eventsDropped element of
        // the Cleared event.
        EXPECT_EQ(capture.observer()
                      .find(category, k_WARN,
                            "Marking Session is no longer slow. Dropped 3 events when consumer "
                            "was slow.")
                      .size(),
                  1u);
        EXPECT_EQ(capture.observer()
                      .find(category, k_WARN,
                            "Marking Session as slow because current number of pending events = "
                            "7 exceed the slowConsumerWarningHiThreshold option set to 7")
                      .size(),
                  1u);

        // A second episode warns again and counts its drops from 0.
        for (int i = 0; i < 9; ++i) {
            data->publish(tagged(8, "e"));
        }
        // Nine events and a new warning fill the queue again, so this tenth one is dropped.
        EXPECT_EQ(data->publish(tagged(8, "x")), -1);
        // The capture still holds the first episode's message, hence two: the once-per-episode
        // rule starts afresh after a recovery.
        EXPECT_EQ(capture.observer()
                      .find(category, k_WARN, "Slow consumer: event queue is full")
                      .size(),
                  2u);
        const std::vector<std::string> second = takeAll(*manager);
        EXPECT_THAT(second, ::testing::Contains("1:SlowConsumerWarningCleared(eventsDropped=1)"));
    });
}

// A schema without eventsDropped costs the Cleared event its count and logs a warning, but must
// not keep the event from the consumer.
TEST(SessionEventManagerTest, ClearedWithoutTheCountElementIsStillPublished)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Works on a copy of the built-in definitions and cuts the element out whole, from its
        // opening tag through its closing tag, so that the remaining text still parses.
        std::string text(g_adminServiceDefinitionText, g_adminServiceDefinitionLength);
        const std::size_t begin = text.find("<element name=\"eventsDropped\"");
        const std::size_t end = text.find("</element>", begin);
        ASSERT_NE(begin, std::string::npos);
        text.erase(begin, end + std::string("</element>").size() - begin);
        auto holder = std::make_shared<const AdminServiceHolder>(text, nullptr);

        auto factory = std::make_shared<testing_support::CountingDataLossFactory>();
        auto manager = pollingManager(10, factory, holder);
        // Nine events and the warning fill the queue and the tenth is dropped, so there is a count
        // to report. The exact match below, without an "(eventsDropped=...)" suffix, shows that it
        // was left out.
        for (int i = 0; i < 10; ++i) {
            manager->subscriptionDataPublisher()->publish(tagged(8, "d"));
        }
        EXPECT_THAT(takeAll(*manager), ::testing::Contains("1:SlowConsumerWarningCleared"));
        EXPECT_EQ(capture.observer()
                      .find("qvlink.sessioneventmanager.{7}", k_WARN,
                            "SlowConsumerWarningCleared schema does not contain 'eventsDropped' "
                            "field")
                      .size(),
                  1u);
    });
}

TEST(SessionEventManagerTest, ClearedJoinsAWarningStillAtTheFront)
{
    // Handler session on a dispatcher run by hand: the data queue drains
    // while the main queue's drain has not run, so the warning is still at
    // the front when the count falls to the low mark.
    auto handler = std::make_shared<RecordingHandler>();
    auto dispatcher = std::make_shared<SelectiveDispatcher>();
    SessionEventManager manager(handler, dispatcher, admin(), 10000, 0.75f, 0.5f, 1);
    ASSERT_EQ(manager.start(), 0);
    for (int i = 1; i <= 7500; ++i) {
        // The last of the 7500 reaches the high mark and returns 1; its warning goes to the main
        // queue, not to the data queue.
        ASSERT_EQ(manager.subscriptionDataPublisher()->publish(tagged(8, "d")), i < 7500 ? 0 : 1);
    }
    // A queue has one drain job outstanding however many events it holds. The data queue's job
    // came with the first event, the main queue's with the warning.
    ASSERT_EQ(dispatcher->numJobs(), 2u);  // the data queue's, then the main queue's
    // Delivers all 7500 data events on this thread. The count starts at 7501 with the warning and
    // reaches 5000 after 2501 of them, while the warning is still waiting.
    dispatcher->runJob(0);
    EXPECT_FALSE(manager.isSlow());
    EXPECT_EQ(handler->received().size(), 7500u);
    dispatcher->runAll();
    const std::vector<std::string> received = handler->received();
    ASSERT_EQ(received.size(), 7501u);
    // The Cleared message was added to the waiting warning event, so the handler gets one event
    // with two messages and the total is 7501, not 7502.
    EXPECT_EQ(received.back(), "1:SlowConsumerWarning+SlowConsumerWarningCleared");
    EXPECT_EQ(manager.numPendingEvents(), 0u);
}

TEST(SessionEventManagerTest, FinalEventComesLastAndLaterEventsAreDiscarded)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        auto manager = pollingManager(10000);
        for (const char* tag : {"a", "b", "c"}) {
            manager->eventPublisher()->publish(tagged(2, tag));
        }
        // Closes the manager to further events but leaves those already queued, so a consumer can
        // still take them and then the final one.
        manager->publishFinalEvent(tagged(2, "final"));
        EXPECT_TRUE(manager->isStopped());
        // -2 means stopped and differs from the -1 of a full queue. It applies to forced events
        // too, which a full queue would have accepted.
        EXPECT_EQ(manager->eventPublisher()->publish(tagged(2, "late")), -2);
        EXPECT_EQ(manager->subscriptionDataPublisher()->publish(tagged(8, "late")), -2);
        manager->publishFinalEvent(tagged(2, "second final"));  // ignored

        EXPECT_THAT(takeAll(*manager), ::testing::ElementsAre("a", "b", "c", "final"));
        EXPECT_EQ(manager->numPendingEvents(), 0u);
        const std::string category = "qvlink.sessioneventmanager.{7}";
        EXPECT_TRUE(capture.observer().contains(category + "|160|Final event enqued"));
        // The number in the message is the event's type. Forced events and subscription data have
        // different wording, so both are checked.
        EXPECT_TRUE(capture.observer().contains(
            category + "|160|Dropping forced event 2 because SessionEventManager already "
                       "stopped."));
        EXPECT_TRUE(capture.observer().contains(
            category + "|160|Dropping event 8 because SessionEventManager already stopped."));
    });
}

// Unlike publishFinalEvent(), stop() throws the queued events away.
TEST(SessionEventManagerTest, StopDiscardsPendingEventsWithoutTheirCallbacks)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        auto manager = pollingManager(10000);
        // Keeps a reference to each event so that it can be examined after the queue has let go of
        // it.
        std::vector<std::shared_ptr<TaggedEvent>> events;
        for (int i = 0; i < 3; ++i) {
            events.push_back(tagged(2, "e"));
            manager->eventPublisher()->publish(events.back());
        }
        manager->stop();
        EXPECT_EQ(manager->numPendingEvents(), 0u);
        std::shared_ptr<EventImpl> event;
        EXPECT_NE(manager->tryNextEvent(&event), 0);
        for (const auto& pending : events) {
            EXPECT_EQ(pending->callbackRuns(), 0);
            // The one reference left is the vector's. The loop variable must be a reference, since
            // a copied pointer would raise the count to 2.
            EXPECT_EQ(pending.use_count(), 1);  // released by the queue
        }
        EXPECT_EQ(manager->eventPublisher()->publish(tagged(2, "late")), -2);
        EXPECT_TRUE(capture.observer().contains(
            "qvlink.sessioneventmanager.{7}|160|Stopped. 3 pending events from session "
            "dropped."));
    });
}

// Internal events exist for their callbacks. Both polling calls must consume them and run those
// callbacks without showing the event to the application.
TEST(SessionEventManagerTest, PollingSkipsInternalEventsButRunsTheirCallbacks)
{
    auto manager = pollingManager(10000);
    int callbacks = 0;
    // Makes a new event per call, whose single callback adds one to `callbacks`; the running total
    // shows how many internal events were consumed.
    auto internalEvent = [&callbacks] {
        auto list = SimpleEventList::create(EventImpl::ADMIN);
        list->addCallback([&callbacks] { ++callbacks; });
        return list->createInternalEvent();
    };

    manager->eventPublisher()->publish(internalEvent());
    manager->eventPublisher()->publish(tagged(2, "visible"));
    manager->eventPublisher()->publish(internalEvent());
    std::shared_ptr<EventImpl> event;
    // One call passes over the internal event and returns the one behind it.
    ASSERT_EQ(manager->tryNextEvent(&event), 0);
    EXPECT_EQ(describe(event), "visible");
    EXPECT_EQ(callbacks, 1);
    EXPECT_NE(manager->tryNextEvent(&event), 0);  // the internal one is taken, not returned
    EXPECT_EQ(describe(event), "visible");        // out-parameter untouched
    EXPECT_EQ(callbacks, 2);

    manager->eventPublisher()->publish(internalEvent());
    manager->eventPublisher()->publish(tagged(2, "blocking"));
    // nextEvent() skips internal events in the same way as tryNextEvent().
    EXPECT_EQ(describe(manager->nextEvent(0)), "blocking");
    EXPECT_EQ(callbacks, 3);

    // Only an internal event before the deadline: a time-out event.
    manager->eventPublisher()->publish(internalEvent());
    EXPECT_EQ(describe(manager->nextEvent(20)), "10:");
    EXPECT_EQ(callbacks, 4);
    EXPECT_EQ(manager->numPendingEvents(), 0u);
}

TEST(SessionEventManagerTest, NextEventTimesOutWithAnEmptyTimeoutEvent)
{
    auto manager = pollingManager(10000);
    // The lower bound is measured on the system clock: the call must not come back before the full
    // 100 ms have passed.
    const auto begin = std::chrono::system_clock::now();
    const std::shared_ptr<EventImpl> event = manager->nextEvent(100);
    EXPECT_GE(std::chrono::system_clock::now() - begin, std::chrono::milliseconds(100));
    EXPECT_EQ(describe(event), "10:");  // type 10, no messages

    const auto before = std::chrono::steady_clock::now();
    // A negative time-out gives a time-out event promptly instead of waiting without end. The 5 s
    // limit is generous so that a loaded machine does not fail the test.
    EXPECT_EQ(describe(manager->nextEvent(-5)), "10:");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(SessionEventManagerTest, HandlerSessionQueuesAndPublishers)
{
    // Subscription data and subscription status share the data queue in
    // publish order; the event publisher feeds the main queue; there is no
    // polling.
    auto handler = std::make_shared<RecordingHandler>();
    auto dispatcher = std::make_shared<SelectiveDispatcher>();
    // start() is not called here; publishing hands drain jobs to the dispatcher all the same.
    SessionEventManager manager(handler, dispatcher, admin(), 10000, 0.75f, 0.5f, 1);
    manager.subscriptionDataPublisher()->publish(tagged(8, "d1"));
    manager.subscriptionStatusPublisher()->publish(tagged(3, "s1"));
    manager.eventPublisher()->publish(tagged(2, "m1"));
    manager.subscriptionDataPublisher()->publish(tagged(8, "d2"));
    // A handler session answers null at once where a polling session would return a time-out
    // event, so callers must be ready for both.
    EXPECT_EQ(manager.nextEvent(10), nullptr);
    std::shared_ptr<EventImpl> event;
    EXPECT_EQ(manager.tryNextEvent(&event), -1);
    EXPECT_EQ(event, nullptr);

    // Four events but two jobs, in the order in which the queues first received something: data,
    // then main.
    ASSERT_EQ(dispatcher->numJobs(), 2u);
    // Draining the data queue delivers d2 before m1 although m1 was published earlier. Order holds
    // within a queue, not between the two.
    dispatcher->runJob(0);
    EXPECT_THAT(handler->received(), ::testing::ElementsAre("d1", "s1", "d2"));
    dispatcher->runAll();
    EXPECT_THAT(handler->received(), ::testing::ElementsAre("d1", "s1", "d2", "m1"));
}

// The two queues drain independently, so queueing the final event straight away on one could let
// it overtake events on the other. It is held back until nothing is pending on either.
TEST(SessionEventManagerTest, HandlerSessionHoldsTheFinalEventForBothQueues)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        auto handler = std::make_shared<RecordingHandler>();
        auto dispatcher = std::make_shared<SelectiveDispatcher>();
        SessionEventManager manager(handler, dispatcher, admin(), 10000, 0.75f, 0.5f, 4);
        manager.subscriptionDataPublisher()->publish(tagged(8, "d1"));
        manager.eventPublisher()->publish(tagged(2, "m1"));
        manager.publishFinalEvent(tagged(2, "final"));

        // The jobs are those of d1 and m1; the held final event has added none.
        ASSERT_EQ(dispatcher->numJobs(), 2u);
        dispatcher->runJob(1);  // the main queue: m1, and no final event yet
        EXPECT_THAT(handler->received(), ::testing::ElementsAre("m1"));
        // runAll() loops until the dispatcher is empty, so it also runs a job that is handed over
        // while d1 is being drained.
        dispatcher->runAll();  // d1 empties the count and releases the final event
        EXPECT_THAT(handler->received(), ::testing::ElementsAre("m1", "d1", "final"));
        // Has to follow runAll(): the jobs run on this thread, so waiting earlier would leave
        // nobody to deliver the event.
        manager.waitForFinalEventDelivery();  // delivered: returns
        EXPECT_TRUE(capture.observer().contains(
            "qvlink.sessioneventmanager.{4}|128|Last event delivered"));
    });
}

}  // namespace
}  // namespace qvlink::sessionEventManagerTest
