#ifndef FOUNDATION_SOCKET_TRANSPORTASYNCCHANNEL_H
#define FOUNDATION_SOCKET_TRANSPORTASYNCCHANNEL_H

// The asynchronous channel under every session: reads are requests (at
// least n bytes, a callback, optionally an absolute time-out on the system
// clock), answered when the bytes are there, when the time-out expires or
// when the read is cancelled; writes, a socket option, cancelling, closing
// and the two addresses.

#include <functional>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

// The result argument of the read callbacks.
struct ReadResult {
    enum Value {
        READ_SUCCESS = 0,   // data is delivered
        READ_TIMEOUT = 1,   // the read's time-out expired first
        READ_CLOSED = 2,    // left by `close` on a read whose callback runs; never delivered
        READ_CANCELED = 4   // `cancelRead` removed the read
    };
};

class TransportAsyncChannel {
  public:
    // (result, numConsumed, numNeeded, data): on success the reader sets
    // *numConsumed to the bytes it took from the front of `data` and
    // *numNeeded to 0 when the read is finished, or to the number of bytes
    // it needs before it is called again. With any other result both start
    // at 0 and `data` holds no chain.
    using ReadCallback =
        std::function<void(int result, int* numConsumed, int* numNeeded, const DataMsg& data)>;

    // (result, numNeeded, data, channelId): `data` holds a copy of everything
    // received and not yet consumed; the reader removes from its front what
    // it consumes and sets *numNeeded as above.
    using BlobBasedReadCallback =
        std::function<void(int result, int* numNeeded, Blob* data, int channelId)>;

    virtual ~TransportAsyncChannel();

    // `timedRead` without a time-out.
    virtual int read(int numBytes, const BlobBasedReadCallback& callback) = 0;
    virtual int read(int numBytes, const ReadCallback& callback) = 0;

    // Queues a read of at least `numBytes`; `timeout` is absolute (real time
    // since 1970), a zero interval meaning none.
    virtual int timedRead(int numBytes, const TimeInterval& timeout,
                          const BlobBasedReadCallback& callback) = 0;
    virtual int timedRead(int numBytes, const TimeInterval& timeout,
                          const ReadCallback& callback) = 0;

    virtual int write(const DataMsg& data, int highWaterMark) = 0;
    virtual int write(const DataMsg& data) = 0;
    virtual int write(const std::shared_ptr<Blob>& blob, int highWaterMark) = 0;
    virtual int write(const Blob& blob, int highWaterMark) = 0;

    virtual int setSocketOption(int option, int level, int value) = 0;

    virtual void cancelRead() = 0;
    virtual void close() = 0;

    virtual IPv4Address localAddress() const = 0;
    virtual IPv4Address peerAddress() const = 0;
};

}  // namespace qvlink::foundation

#endif
