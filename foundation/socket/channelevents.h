#ifndef FOUNDATION_SOCKET_CHANNELEVENTS_H
#define FOUNDATION_SOCKET_CHANNELEVENTS_H

// The vocabulary of a channel pool's callbacks: the events of one channel,
// the events of the pool, and the three callback types through which the
// pool reports them and hands over received data.

#include <functional>

#include "foundation/socket/datamsg.h"

namespace qvlink::foundation {

// The event argument of the channel state callback.
struct ChannelEvents {
    enum Value {
        CHANNEL_CLOSED = 0,       // both directions closed; the channel left the pool
        CHANNEL_OPENED = 1,       // the first event of every channel
        READ_TIMED_OUT = 2,       // no data for the read time-out while reading
        WRITE_QUEUE_FULL = 3,     // a write was refused at the high-water mark
        WRITE_DATA_DROPPED = 4,   // data could not be written: the write side is closed
        READING_ENABLED = 5,
        READING_DISABLED = 6,
        WRITE_QUEUE_DRAINED = 7,  // after WRITE_QUEUE_FULL, the queue fell to the low-water mark
        READ_SIDE_CLOSED = 8,     // the read direction closed, the write direction is open
        WRITE_SIDE_CLOSED = 9     // the write direction closed, the read direction is open
    };
};

// The event argument of the pool state callback.
struct PoolStateEvents {
    enum Value {
        CONNECT_FAILED = 2,         // one connect attempt failed
        CHANNEL_LIMIT_REACHED = 3,  // the pool now holds its maximum of channels
        LOCAL_BIND_FAILED = 5,      // the connect is abandoned
        SOCKET_OPTIONS_FAILED = 6   // the connect is abandoned
    };
};

// (channelId, sourceId, ChannelEvents value, the channel's user data); on the
// channel's dispatcher thread.
using ChannelStateChangeCallback =
    std::function<void(int channelId, int sourceId, int event, void* userData)>;

// (PoolStateEvents value, sourceId, native error of the failing call or 0).
using PoolStateChangeCallback =
    std::function<void(int event, int sourceId, int platformErrorCode)>;

// (numConsumed, numNeeded, the received data, the channel's user data), both
// counters entering as -1; on the channel's dispatcher thread. The callback
// sets *numConsumed to the bytes it took from the front of the message and
// *numNeeded to the further bytes it needs beyond what remains; it may keep
// the message and with it the chain.
using DataReadCallback =
    std::function<void(int* numConsumed, int* numNeeded, const DataMsg& msg, void* userData)>;

}  // namespace qvlink::foundation

#endif
