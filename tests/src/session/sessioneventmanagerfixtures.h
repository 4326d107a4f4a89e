#ifndef TESTS_SRC_SESSIONEVENTMANAGERFIXTURES_H
#define TESTS_SRC_SESSIONEVENTMANAGERFIXTURES_H

// What the session event manager's tests share beside the event-queue
// stand-ins (testing/eventqueuefixtures.h, whose counting data-loss factory
// they use): events that say which they are, a description of what a
// consumer received, an event handler that records those descriptions and
// can act from inside the drain, and a dispatcher whose jobs the test runs
// one by one in the order it chooses.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/elements/ielement.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventdispatcherint.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventimplqueue.h"
#include "src/events/notifyingeventwrapper.h"
#include "src/events/simpleevent.h"
#include "testing/eventqueuefixtures.h"

namespace qvlink::sessionEventManagerFixtures {

// An event of a given type with a tag, counting how often its callbacks
// ran.
class TaggedEvent : public EventImpl {
  public:
    TaggedEvent(int type, std::string tag) : d_type(type), d_tag(std::move(tag)) {}

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override
    {
        return std::make_shared<testing_support::NoMessagesIterator>();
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

// One received event as text: a tagged event's tag; "loss*N" for a
// data-loss stand-in counting N drops; otherwise the type and the message types, with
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
    if (auto* loss = dynamic_cast<const testing_support::DataLossStandIn*>(event.get())) {
        return "loss*" + std::to_string(loss->dropped());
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
// runs them, on the test's thread, any one first; it reports no pending
// jobs, so a drain never yields and one job drains its queue whole.
class SelectiveDispatcher : public EventDispatcherInt {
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
