#ifndef TESTS_SRC_SESSIONEVENTMANAGERFIXTURES_H
#define TESTS_SRC_SESSIONEVENTMANAGERFIXTURES_H

// What the session event manager's tests share: events that say which
// they are, a counting stand-in for the data-loss events, a description of
// what a consumer received, a recording event handler and a dispatcher
// whose jobs the test runs by hand.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/qvlink_eventdispatcherint.h"
#include "src/qvlink_eventhandlerimpl.h"
#include "src/qvlink_eventimpl.h"
#include "src/qvlink_eventimplqueue.h"
#include "src/qvlink_ielement.h"
#include "src/qvlink_messageimpl.h"
#include "src/qvlink_notifyingeventwrapper.h"
#include "src/qvlink_simpleevent.h"

namespace qvlink::sessionEventManagerFixtures {

// No messages.
class NoMessages : public MessageIteratorImpl {
  public:
    std::shared_ptr<MessageImpl> next() override { return {}; }
};

// An event of a given type with a tag, counting how often its callbacks
// ran.
class TaggedEvent : public EventImpl {
  public:
    TaggedEvent(int type, std::string tag) : d_type(type), d_tag(std::move(tag)) {}

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override
    {
        return std::make_shared<NoMessages>();
    }
    int eventType() const override { return d_type; }
    void runCallbacks() override { d_callbackRuns.fetch_add(1); }

    const std::string& tag() const { return d_tag; }
    int callbackRuns() const { return d_callbackRuns.load(); }

  private:
    int d_type;
    std::string d_tag;
    std::atomic<int> d_callbackRuns{0};
};

inline std::shared_ptr<TaggedEvent> tagged(int type, const std::string& tag)
{
    return std::make_shared<TaggedEvent>(type, tag);
}

// The stand-in's data-loss event: counts the drops it stands for and takes
// no more once taken for delivery.
class CountedDataLoss : public EventImpl {
  public:
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override
    {
        return std::make_shared<NoMessages>();
    }
    int eventType() const override { return EventImpl::ADMIN; }
    void runCallbacks() override { d_accepting.store(false); }

    std::atomic<int> d_count{0};
    std::atomic<bool> d_accepting{true};
};

// Subscription data is every event of type 8; drops are counted into
// `CountedDataLoss` events.
class CountingDataLossFactory : public DataLossEventFactory {
  public:
    bool isSubscriptionData(const EventImpl& event) const override
    {
        return event.eventType() == EventImpl::SUBSCRIPTION_DATA;
    }
    int addToDataLossEvent(const std::shared_ptr<EventImpl>& dataLoss,
                           const std::shared_ptr<EventImpl>&) override
    {
        auto* loss = static_cast<CountedDataLoss*>(dataLoss.get());
        if (!loss->d_accepting.load()) {
            return 1;
        }
        loss->d_count.fetch_add(1);
        return 0;
    }
    std::shared_ptr<EventImpl> createDataLossEvent(const std::shared_ptr<EventImpl>&,
                                                   foundation::Allocator*) override
    {
        d_created.fetch_add(1);
        auto loss = std::make_shared<CountedDataLoss>();
        loss->d_count.store(1);
        return loss;
    }

    std::atomic<int> d_created{0};
};

// One received event as text: a tagged event's tag; "loss*N" for a
// data-loss stand-in; otherwise the type and the message types, with
// "(eventsDropped=N)" where that element is present (a wrapped event is
// described as the event it wraps), e.g.
// "1:SlowConsumerWarning+SlowConsumerWarningCleared(eventsDropped=3)".
inline std::string describe(const std::shared_ptr<EventImpl>& event)
{
    if (!event) {
        return "null";
    }
    if (auto* wrapper = dynamic_cast<const NotifyingEventWrapper*>(event.get())) {
        // What the application sees of the final event: the wrapped one.
        return describe(wrapper->wrappedEvent());
    }
    if (auto* taggedEvent = dynamic_cast<const TaggedEvent*>(event.get())) {
        return taggedEvent->tag();
    }
    if (auto* loss = dynamic_cast<const CountedDataLoss*>(event.get())) {
        return "loss*" + std::to_string(loss->d_count.load());
    }
    std::string text = std::to_string(event->eventType()) + ":";
    const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    bool first = true;
    while (std::shared_ptr<MessageImpl> message = iterator->next()) {
        text += first ? "" : "+";
        first = false;
        text += message->messageType().string();
        IElement* dropped = nullptr;
        std::int32_t value = 0;
        if (message->elements() &&
            message->elements()->lookupElement(&dropped, "eventsDropped", false) == 0 &&
            dropped->getValueAsInt32(&value, 0) == 0) {
            text += "(eventsDropped=" + std::to_string(value) + ")";
        }
    }
    return text;
}

// Records what it receives; can act on an event from inside the drain.
class RecordingHandler : public EventHandlerImpl {
  public:
    using Action = std::function<void(const std::shared_ptr<EventImpl>& event)>;

    void processEvent(const std::shared_ptr<EventImpl>& event) override
    {
        Action action;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            action = d_action;
        }
        if (action) {
            action(event);
        }
        std::lock_guard<std::mutex> guard(d_mutex);
        d_received.push_back(describe(event));
        d_changed.notify_all();
    }

    void setAction(Action action)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_action = std::move(action);
    }

    std::vector<std::string> received() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_received;
    }

    // Waits (at most 10 s) until an event described as `text` arrived.
    bool waitFor(const std::string& text)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const std::string& entry : d_received) {
                if (entry == text) {
                    return true;
                }
            }
            return false;
        });
    }

  private:
    mutable std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<std::string> d_received;
    Action d_action;
};

// A started dispatcher that keeps the jobs handed to it until the test
// runs them, on the test's thread; it reports no pending jobs, so a drain
// never yields.
class ManualDispatcher : public EventDispatcherInt {
  public:
    int start() override { return 0; }
    int stop() override { return 0; }
    int createQueue() override { return 1; }
    int deleteQueue(int) override { return 0; }
    int dispatch(const Job& job) override
    {
        d_jobs.push_back(job);
        return 0;
    }
    int dispatchOnQueue(const Job& job, int) override { return dispatch(job); }
    int dispatchOnDefaultQueue(const Job& job) override { return dispatch(job); }
    bool isStarted() const override { return true; }
    int numPendingJobs() const override { return 0; }
    foundation::Allocator* allocator() const override { return nullptr; }
    int numThreads() const override { return 1; }

    std::size_t numJobs() const { return d_jobs.size(); }

    // Runs the job at `index` (0 is the oldest kept) and forgets it.
    void runJob(std::size_t index)
    {
        Job job = d_jobs[index];
        d_jobs.erase(d_jobs.begin() + static_cast<std::ptrdiff_t>(index));
        job();
    }

    // Runs jobs, oldest first, until none is left.
    void runAll()
    {
        while (!d_jobs.empty()) {
            runJob(0);
        }
    }

  private:
    std::deque<Job> d_jobs;
};

}  // namespace qvlink::sessionEventManagerFixtures

#endif
