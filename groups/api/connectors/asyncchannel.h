#ifndef GROUPS_API_CONNECTORS_ASYNCCHANNEL_H
#define GROUPS_API_CONNECTORS_ASYNCCHANNEL_H

// `AsyncChannel`: the asynchronous channel of a connection that is being
// established. The session negotiation and the TLS step exchange bytes with
// the server through it; once they are done the connection either goes on
// over the channel's socket (`detachSocket` closes the channel but leaves
// the socket open for its next owner) or over a TLS socket.
//
// On top of the transport channel's operations it offers exact reads (the
// channel takes no byte off the socket that the pending read does not still
// need), a raw-bytes write, the hand-over of the socket, and four counters.
//
// Reads deliver through a `ReadCallback` (status, numConsumed, numNeeded,
// data); statuses are those of `foundation::ReadResult`: 0 data, 2 channel
// closed, 4 read cancelled. With status 0, `data` holds every byte buffered
// so far from the oldest unconsumed one; the callback stores how many of
// them it used (from the front) and how many bytes it needs before it wants
// to be called again (0 ends the read).

#include <functional>
#include <memory>

#include "foundation/socket/transportasyncchannel.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::api {

class AsyncChannel : public foundation::TransportAsyncChannel {
  public:
    using ReadCallback = foundation::TransportAsyncChannel::ReadCallback;

    ~AsyncChannel() override;

    using foundation::TransportAsyncChannel::write;

    // `timedReadExact` without a time-out.
    virtual int readExact(int numBytes, const ReadCallback& callback) = 0;

    // A read of at least `numBytes` during which the channel never reads
    // more bytes from the socket than this request still needs.
    virtual int timedReadExact(int numBytes, const foundation::TimeInterval& timeout,
                               const ReadCallback& callback) = 0;

    // Writes `length` bytes from `data`, queueing what cannot be sent at
    // once.
    virtual int write(const char* data, int length, int highWaterMark) = 0;

    // Closes the channel like `close` but leaves the socket open.
    virtual void detachSocket() = 0;

    // Non-zero makes every read exact.
    virtual void setExactReadMode(int enabled) = 0;

    // Successful socket reads, bytes read, successful socket writes, bytes
    // written.
    virtual int numReads() const = 0;
    virtual int numBytesRead() const = 0;
    virtual int numWrites() const = 0;
    virtual int numBytesWritten() const = 0;
};

using ReadCallback = AsyncChannel::ReadCallback;

// An owned channel together with the function that gives it back to where
// it came from (for a channel of a `ChannelFactory`, its `deallocate`).
using AsyncChannelDeleter = std::function<void(AsyncChannel*)>;
using ManagedAsyncChannel = std::unique_ptr<AsyncChannel, AsyncChannelDeleter>;

}  // namespace qvlink::api

#endif
