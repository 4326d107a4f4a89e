#include "src/session/sessioneventmanager.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/events/eventdispatcherimpl.h"
#include "src/events/eventpublisher.h"
#include "src/services/adminserviceholder.h"
#include "testing/childprocess.h"
#include "testing/threadfixtures.h"
#include "tests/src/session/sessioneventmanagerfixtures.h"

namespace qvlink::sessionEventManagerConcurrencyTest {
namespace {

using namespace sessionEventManagerFixtures;

std::unique_ptr<SessionEventManager> handlerManager(
    const std::shared_ptr<RecordingHandler>& handler,
    const std::shared_ptr<EventDispatcherInt>& dispatcher = {})
{
    auto manager = std::make_unique<SessionEventManager>(
        handler, dispatcher, AdminServiceHolder::processWide(), 10000, 0.75f, 0.5f, 3);
    EXPECT_EQ(manager->start(), 0);
    return manager;
}

// The positions of the events tagged `prefix` + number, in the order they
// were received, as numbers.
std::vector<int> numbersOf(const std::vector<std::string>& received, const std::string& prefix)
{
    std::vector<int> numbers;
    for (const std::string& text : received) {
        if (text.rfind(prefix, 0) == 0) {
            numbers.push_back(std::stoi(text.substr(prefix.size())));
        }
    }
    return numbers;
}

std::vector<int> oneTo(int count)
{
    std::vector<int> numbers;
    for (int i = 1; i <= count; ++i) {
        numbers.push_back(i);
    }
    return numbers;
}

TEST(SessionEventManagerConcurrencyTest, HandlerReceivesEachQueueInOrderAndTheFinalEventLast)
{
    // Producers on two threads, into both queues, on the manager's own
    // dispatcher and on an application dispatcher of 3 threads.
    for (bool ownDispatcher : {true, false}) {
        auto handler = std::make_shared<RecordingHandler>();
        std::shared_ptr<EventDispatcherImpl> application;
        if (!ownDispatcher) {
            application = std::make_shared<EventDispatcherImpl>(nullptr, 3);
            ASSERT_EQ(application->start(), 0);
        }
        auto manager = handlerManager(handler, application);
        const int count = 2000;
        std::thread mainProducer([&] {
            for (int i = 1; i <= count; ++i) {
                manager->eventPublisher()->publish(tagged(2, "m" + std::to_string(i)));
            }
        });
        std::thread dataProducer([&] {
            for (int i = 1; i <= count; ++i) {
                manager->subscriptionDataPublisher()->publish(tagged(8, "d" + std::to_string(i)));
                if (i % 100 == 0) {
                    manager->subscriptionStatusPublisher()->publish(
                        tagged(3, "s" + std::to_string(i / 100)));
                }
            }
        });
        mainProducer.join();
        dataProducer.join();
        manager->publishFinalEvent(tagged(2, "final"));
        manager->waitForFinalEventDelivery();
        EXPECT_EQ(manager->eventPublisher()->publish(tagged(2, "late")), -2);

        // Once the wait returned, every handler call has ended.
        const std::vector<std::string> received = handler->received();
        ASSERT_EQ(received.size(), 2 * count + count / 100 + 1u);
        if (ownDispatcher) {
            EXPECT_EQ(received.back(), "final");
        }
        else {
            // Three threads may run the handler for both queues at once:
            // the final event is taken after every other event, but the
            // data queue's last call may still be running when it arrives.
            std::vector<std::string> mainQueue;
            for (const std::string& text : received) {
                if (text[0] == 'm' || text == "final") {
                    mainQueue.push_back(text);
                }
            }
            EXPECT_EQ(mainQueue.back(), "final");
        }
        EXPECT_EQ(numbersOf(received, "m"), oneTo(count));
        EXPECT_EQ(numbersOf(received, "d"), oneTo(count));
        EXPECT_EQ(numbersOf(received, "s"), oneTo(count / 100));
        EXPECT_EQ(manager->numPendingEvents(), 0u);
        manager.reset();
        if (application) {
            EXPECT_TRUE(application->isStarted());  // not the manager's to stop
            application->stop();
        }
    }
}

TEST(SessionEventManagerConcurrencyTest, HandlerThatStopsItsSessionFromEitherQueue)
{
    // A handler that ends its session while handling an event of either
    // queue: waiting for the final event there returns at once, and the
    // final event still reaches the handler, after everything before it.
    for (bool fromDataQueue : {false, true}) {
        auto handler = std::make_shared<RecordingHandler>();
        auto manager = handlerManager(handler);
        SessionEventManager* raw = manager.get();
        std::promise<void> returned;
        // The handler holds the first event until all three are published:
        // an event published after the final one is discarded.
        std::promise<void> published;
        std::shared_future<void> allPublished = published.get_future().share();
        handler->setAction([&](const std::shared_ptr<EventImpl>& event) {
            if (describe(event) == "before") {
                allPublished.wait();
            }
            if (describe(event) == "stop") {
                raw->publishFinalEvent(tagged(2, "final"));
                raw->waitForFinalEventDelivery();
                returned.set_value();
            }
        });
        const std::shared_ptr<EventPublisher> publisher =
            fromDataQueue ? manager->subscriptionDataPublisher() : manager->eventPublisher();
        publisher->publish(tagged(8, "before"));
        publisher->publish(tagged(8, "stop"));
        publisher->publish(tagged(8, "after"));
        published.set_value();

        std::future<void> done = returned.get_future();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << fromDataQueue;
        ASSERT_TRUE(handler->waitFor("final"));
        EXPECT_THAT(handler->received(), ::testing::ElementsAre("before", "stop", "after", "final"));
        // A synchronous stop on another thread now returns too.
        manager->waitForFinalEventDelivery();
    }
}

TEST(SessionEventManagerConcurrencyTest, HandlerThatDestroysItsManagersQueues)
{
    // `stop` from inside the drain (the session destroyed by its handler)
    // ends delivery without waiting for itself.
    auto handler = std::make_shared<RecordingHandler>();
    auto manager = handlerManager(handler);
    SessionEventManager* raw = manager.get();
    std::promise<void> stopped;
    handler->setAction([&](const std::shared_ptr<EventImpl>& event) {
        if (describe(event) == "stop") {
            raw->stop();
            stopped.set_value();
        }
    });
    for (const char* tag : {"a", "stop", "b", "c"}) {
        manager->eventPublisher()->publish(tagged(2, tag));
    }
    std::future<void> done = stopped.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(handler->waitFor("stop"));
    EXPECT_EQ(manager->eventPublisher()->publish(tagged(2, "late")), -2);
    manager.reset();  // waits for nothing more
    EXPECT_THAT(handler->received(), ::testing::ElementsAre("a", "stop"));
}

TEST(SessionEventManagerConcurrencyTest, SlowConsumerAcrossThreads)
{
    // A handler slower than its producer: the session is marked slow and
    // clear again, and the counts end at 0 with every event delivered.
    auto handler = std::make_shared<RecordingHandler>();
    auto manager = std::make_unique<SessionEventManager>(
        handler, nullptr, AdminServiceHolder::processWide(), 100, 0.75f, 0.5f, 3,
        nullptr, std::make_shared<testing_support::CountingDataLossFactory>());
    ASSERT_EQ(manager->start(), 0);
    std::atomic<int> handled{0};
    handler->setAction([&](const std::shared_ptr<EventImpl>&) {
        if (handled.fetch_add(1) % 50 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int marked = 0;
    for (int i = 1; i <= 3000; ++i) {
        marked += manager->subscriptionDataPublisher()->publish(tagged(8, "d")) == 1;
    }
    manager->publishFinalEvent(tagged(2, "final"));
    manager->waitForFinalEventDelivery();
    const std::vector<std::string> received = handler->received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), "final");
    int warnings = 0;
    int cleared = 0;
    int delivered = 0;
    for (const std::string& text : received) {
        if (text.rfind("1:", 0) == 0) {
            // Admin events: one message per slow-consumer transition.
            std::size_t at = 2;
            while (at <= text.size()) {
                std::size_t plus = text.find('+', at);
                const std::string message =
                    text.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
                cleared += message.rfind("SlowConsumerWarningCleared", 0) == 0;
                warnings += message == "SlowConsumerWarning";
                at = plus == std::string::npos ? text.size() + 1 : plus + 1;
            }
        }
        delivered += text == "d";
        if (text.rfind("loss*", 0) == 0) {
            delivered += std::stoi(text.substr(5));
        }
    }
    EXPECT_GE(marked, 1);
    EXPECT_EQ(warnings, marked);  // every publish that marked slow queued one warning
    EXPECT_GE(cleared, marked - 1);
    EXPECT_LE(cleared, marked);
    EXPECT_EQ(delivered, 3000);  // each event delivered or counted in a data-loss event
    EXPECT_EQ(manager->numPendingEvents(), 0u);
}

// Two handler sessions deliver on one application dispatcher of a single
// thread. The handler of one stops the other: the other's final event can
// only be delivered by the thread that handler runs on, so the wait for it
// returns at once, and the final event still reaches the other's handler
// once the first handler returns.
TEST(SessionEventManagerConcurrencyTest, WaitFromAnotherSessionsHandlerOnASharedThreadReturns)
{
    testing_support::runInChild([] {
        auto shared = std::make_shared<EventDispatcherImpl>(nullptr, 1);
        ASSERT_EQ(0, shared->start());
        auto firstHandler = std::make_shared<RecordingHandler>();
        auto secondHandler = std::make_shared<RecordingHandler>();
        auto first = handlerManager(firstHandler, shared);
        auto second = handlerManager(secondHandler, shared);
        std::atomic<bool> returned{false};
        firstHandler->setAction([&](const std::shared_ptr<EventImpl>& event) {
            if (describe(event) == "stop the other") {
                second->publishFinalEvent(tagged(2, "final"));
                second->waitForFinalEventDelivery();
                returned = true;
            }
        });
        first->eventPublisher()->publish(tagged(2, "stop the other"));
        if (!testing_support::eventually([&] { return returned.load(); })) {
            // The dispatcher's one thread is stuck: nothing can be torn down.
            ADD_FAILURE() << "the wait did not return";
            std::_Exit(1);
        }
        EXPECT_TRUE(secondHandler->waitFor("final"));
        second->waitForFinalEventDelivery();
        EXPECT_EQ(std::vector<std::string>{"final"}, secondHandler->received());
        first.reset();
        second.reset();
        shared->stop();
    });
}

}  // namespace
}  // namespace qvlink::sessionEventManagerConcurrencyTest
