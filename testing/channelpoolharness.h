#ifndef TESTING_CHANNELPOOLHARNESS_H
#define TESTING_CHANNELPOOLHARNESS_H

// A channel pool with recording callbacks: every channel event, pool event
// and data delivery is recorded with the thread it ran on; the data read
// callback's answer can be replaced by the test.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/socket/channelpool.h"
#include "foundation/time/systemtime.h"
#include "testing/channelpoolfixtures.h"

namespace channelpool_testing {

// The pseudo-event recorded among a channel's events for each delivery of
// data, so that the order of events and data can be checked.
inline constexpr int k_DATA_EVENT = 100;

struct ChannelEvent {
    int d_channelId;
    int d_sourceId;
    int d_event;
    std::uint32_t d_thread;
};

struct PoolEvent {
    int d_event;
    int d_sourceId;
    int d_error;
};

struct DataEvent {
    int d_channelId;
    std::string d_bytes;  // the whole message as presented
    std::uint32_t d_thread;
};

inline std::string chainBytes(const qvlink::foundation::DataMsg& msg)
{
    std::string bytes(static_cast<std::size_t>(msg.length()), '\0');
    if (msg.length() > 0) {
        msg.data()->copyOut(&bytes[0], msg.length(), 0);
    }
    return bytes;
}

class PoolHarness {
  public:
    // (numConsumed, numNeeded, msg): the test's answer to a delivery.
    using Reader = std::function<void(int*, int*, const qvlink::foundation::DataMsg&)>;

    explicit PoolHarness(const qvlink::foundation::ChannelPoolConfiguration& configuration)
    {
        d_pool = std::make_unique<qvlink::foundation::ChannelPool>(
            [this](int channelId, int sourceId, int event, void*) {
                channelEvents.add(ChannelEvent{channelId, sourceId, event, currentThreadId()});
                std::function<void(int, int, int)> hook;
                {
                    std::lock_guard<std::mutex> guard(d_mutex);
                    hook = d_channelHook;
                }
                if (hook) {
                    hook(channelId, sourceId, event);
                }
            },
            [this](int* numConsumed, int* numNeeded, const qvlink::foundation::DataMsg& msg, void*) {
                channelEvents.add(ChannelEvent{msg.channelId(), 0, k_DATA_EVENT, currentThreadId()});
                data.add(DataEvent{msg.channelId(), chainBytes(msg), currentThreadId()});
                Reader reader;
                {
                    std::lock_guard<std::mutex> guard(d_mutex);
                    reader = d_reader;
                }
                if (reader) {
                    reader(numConsumed, numNeeded, msg);
                }
                else {
                    *numConsumed = msg.length();  // everything; numNeeded stays -1
                }
            },
            [this](int event, int sourceId, int error) {
                poolEvents.add(PoolEvent{event, sourceId, error});
            },
            configuration);
    }

    ~PoolHarness()
    {
        d_pool->stop();
        d_pool.reset();
    }

    qvlink::foundation::ChannelPool& pool() { return *d_pool; }

    void setReader(const Reader& reader)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_reader = reader;
    }

    // Called after each channel event has been recorded.
    void setChannelHook(const std::function<void(int, int, int)>& hook)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_channelHook = hook;
    }

    // Imports the connected descriptor `fd` under `sourceId`: the pool's
    // result.
    int importFd(int fd, int sourceId, bool readEnabled = true, bool allowHalfOpen = false,
                 bool writeOnDispatcherOnly = false)
    {
        qvlink::foundation::ManagedStreamSocket socket = sockets.make(fd);
        return d_pool->importSocket(&socket, sourceId, readEnabled, allowHalfOpen,
                                    writeOnDispatcherOnly);
    }

    // The id of the channel that opened for `sourceId` (0 when none did
    // within the patience).
    int waitOpened(int sourceId)
    {
        int channelId = 0;
        channelEvents.waitUntil([&](const std::vector<ChannelEvent>& entries) {
            for (const ChannelEvent& e : entries) {
                if (e.d_sourceId == sourceId &&
                    e.d_event == qvlink::foundation::ChannelEvents::CHANNEL_OPENED) {
                    channelId = e.d_channelId;
                    return true;
                }
            }
            return false;
        });
        return channelId;
    }

    // Waits until channel `channelId` has delivered at least `n` events
    // `event`.
    bool waitEvent(int channelId, int event, int n = 1)
    {
        return channelEvents.waitCount(
            [&](const ChannelEvent& e) { return e.d_channelId == channelId && e.d_event == event; },
            n);
    }

    int countEvents(int channelId, int event)
    {
        return channelEvents.count(
            [&](const ChannelEvent& e) { return e.d_channelId == channelId && e.d_event == event; });
    }

    // The events of one channel, in order.
    std::vector<int> eventsOf(int channelId)
    {
        std::vector<int> result;
        for (const ChannelEvent& e : channelEvents.entries()) {
            if (e.d_channelId == channelId) {
                result.push_back(e.d_event);
            }
        }
        return result;
    }

    // All bytes delivered for `channelId` that the default reader consumed.
    std::string bytesOf(int channelId)
    {
        std::string bytes;
        for (const DataEvent& e : data.entries()) {
            if (e.d_channelId == channelId) {
                bytes += e.d_bytes;
            }
        }
        return bytes;
    }

    // Waits until the work queued so far on the dispatcher of `channelId`
    // (functions, and timers due now) has run: a clock due now registers a
    // second one, which fires after the functions of the next cycle.
    bool barrier(int channelId)
    {
        auto latch = std::make_shared<Latch>();
        qvlink::foundation::ChannelPool* pool = d_pool.get();
        auto second = [pool, latch, channelId] {
            pool->addClock([latch] { latch->set(); }, qvlink::foundation::CurrentTime::now(),
                           qvlink::foundation::TimeInterval(), nextClockId(), channelId);
        };
        const int rc = d_pool->addClock(second, qvlink::foundation::CurrentTime::now(),
                                        qvlink::foundation::TimeInterval(), nextClockId(), channelId);
        return rc == 0 && latch->wait();
    }

    Events<ChannelEvent> channelEvents;
    Events<PoolEvent> poolEvents;
    Events<DataEvent> data;
    SocketSource sockets;

  private:
    static int nextClockId()
    {
        static std::atomic<int> s_next{0x7f000000};
        return s_next.fetch_add(1);
    }

    std::mutex d_mutex;
    Reader d_reader;
    std::function<void(int, int, int)> d_channelHook;
    std::unique_ptr<qvlink::foundation::ChannelPool> d_pool;
};

}  // namespace channelpool_testing

#endif
