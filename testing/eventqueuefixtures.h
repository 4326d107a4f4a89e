#ifndef TESTING_EVENTQUEUEFIXTURES_H
#define TESTING_EVENTQUEUEFIXTURES_H

// Stand-ins for tests of the session's event queues and of what drives
// them:
//  - `NumberedEvent`: an event with a type, a number, optionally internal
//    and with a callback; it has no messages;
//  - `DataLossStandIn` and `CountingDataLossFactory`: data-loss events that
//    count the events dropped into them (subscription data is an event of
//    type 8), and can be closed as when the application starts reading;
//  - `RecordingEventHandler`: records the numbers of the events it is
//    handed, notes overlapping calls, and runs an optional hook.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventimplqueue.h"
#include "testing/threadfixtures.h"

namespace testing_support {

class NoMessagesIterator : public qvlink::MessageIteratorImpl {
  public:
    std::shared_ptr<qvlink::MessageImpl> next() override { return nullptr; }
};

class NumberedEvent : public qvlink::EventImpl {
  public:
    NumberedEvent(int type, int number, bool internal = false,
                  std::function<void()> callback = std::function<void()>())
    : d_type(type)
    , d_number(number)
    , d_internal(internal)
    , d_callback(std::move(callback))
    {
    }

    std::shared_ptr<qvlink::MessageIteratorImpl> createMessageIterator() const override
    {
        return std::make_shared<NoMessagesIterator>();
    }

    void runCallbacks() override
    {
        if (d_callback) {
            d_callback();
        }
    }

    int eventType() const override { return d_type; }
    bool isInternal() const override { return d_internal; }
    int number() const { return d_number; }

  private:
    int d_type;
    int d_number;
    bool d_internal;
    std::function<void()> d_callback;
};

inline std::shared_ptr<qvlink::EventImpl> numberedEvent(int type, int number,
                                                        bool internal = false)
{
    return std::make_shared<NumberedEvent>(type, number, internal);
}

class DataLossStandIn : public qvlink::EventImpl {
  public:
    std::shared_ptr<qvlink::MessageIteratorImpl> createMessageIterator() const override
    {
        return std::make_shared<NoMessagesIterator>();
    }

    int eventType() const override { return ADMIN; }

    // The number of events counted into this one.
    int dropped() const { return d_dropped.load(); }

    // Makes it refuse further drops, as when the application reads it.
    void close() { d_closed.store(true); }

  private:
    friend class CountingDataLossFactory;

    std::atomic<int> d_dropped{0};
    std::atomic<bool> d_closed{false};
};

class CountingDataLossFactory : public qvlink::DataLossEventFactory {
  public:
    bool isSubscriptionData(const qvlink::EventImpl& event) const override
    {
        return event.eventType() == qvlink::EventImpl::SUBSCRIPTION_DATA;
    }

    int addToDataLossEvent(const std::shared_ptr<qvlink::EventImpl>& dataLoss,
                           const std::shared_ptr<qvlink::EventImpl>&) override
    {
        auto* standIn = static_cast<DataLossStandIn*>(dataLoss.get());
        if (standIn->d_closed.load()) {
            return 1;
        }
        ++standIn->d_dropped;
        return 0;
    }

    std::shared_ptr<qvlink::EventImpl> createDataLossEvent(
        const std::shared_ptr<qvlink::EventImpl>&, qvlink::foundation::Allocator* allocator) override
    {
        auto dataLoss = std::allocate_shared<DataLossStandIn>(
            qvlink::foundation::StlAllocator<DataLossStandIn>(allocator));
        dataLoss->d_dropped = 1;
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_created;
        d_last = dataLoss;
        return dataLoss;
    }

    // The number of data-loss events made.
    int created() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_created;
    }

    // The data-loss event made last, or null.
    std::shared_ptr<DataLossStandIn> last() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_last;
    }

  private:
    mutable std::mutex d_mutex;
    int d_created = 0;
    std::shared_ptr<DataLossStandIn> d_last;
};

// The number of a `NumberedEvent`, -2 for a data-loss stand-in, -1 for
// anything else.
inline int numberOf(const std::shared_ptr<qvlink::EventImpl>& event)
{
    if (auto* numbered = dynamic_cast<NumberedEvent*>(event.get())) {
        return numbered->number();
    }
    return dynamic_cast<DataLossStandIn*>(event.get()) ? -2 : -1;
}

class RecordingEventHandler : public qvlink::EventHandlerImpl {
  public:
    using Hook = std::function<void(const std::shared_ptr<qvlink::EventImpl>& event)>;

    // `hook` runs for every event, after it was recorded.
    explicit RecordingEventHandler(Hook hook = Hook()) : d_hook(std::move(hook)) {}

    void processEvent(const std::shared_ptr<qvlink::EventImpl>& event) override
    {
        if (d_inside.fetch_add(1) != 0) {
            d_overlapped.store(true);
        }
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_numbers.push_back(numberOf(event));
            d_changed.notify_all();
        }
        if (d_hook) {
            d_hook(event);
        }
        d_inside.fetch_sub(1);
    }

    // Records `number` as if an event had it: a marker between events.
    void mark(int number)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_numbers.push_back(number);
        d_changed.notify_all();
    }

    // Waits (bounded) until `count` numbers were recorded.
    bool waitForCount(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_changed.wait_for(lock, k_PATIENCE, [&] { return d_numbers.size() >= count; });
    }

    std::vector<int> numbers() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numbers;
    }

    bool overlapped() const { return d_overlapped.load(); }

  private:
    Hook d_hook;
    mutable std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<int> d_numbers;
    std::atomic<int> d_inside{0};
    std::atomic<bool> d_overlapped{false};
};

}  // namespace testing_support

#endif
