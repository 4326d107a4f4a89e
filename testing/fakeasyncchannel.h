#ifndef TESTING_FAKEASYNCCHANNEL_H
#define TESTING_FAKEASYNCCHANNEL_H

// An asynchronous channel driven by the test on one thread: the test feeds
// the bytes the peer sends (`feed`, whole or in pieces) and reads what the
// code under test wrote (`written`). It serves one read at a time the way
// the channel pool's channel does: the callback runs once at least the
// asked number of unconsumed bytes is there, with every unconsumed byte in
// one chain; it drops what the reader consumed and calls again while the
// reader asks for more (numNeeded, counted from the new front) and the
// bytes are there; numNeeded 0 ends the read, and the bytes left over wait
// for the next read. Failures, cancel notices and the channel's addresses
// are the test's to choose. Nothing runs on another thread.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/transportasyncchannel.h"
#include "foundation/time/timeinterval.h"

namespace testing_support {

class FakeAsyncChannel : public qvlink::foundation::TransportAsyncChannel {
  public:
    // Delivered chains are built with buffers of `bufferSize` bytes, so
    // that small sizes put message boundaries inside and across buffers.
    explicit FakeAsyncChannel(int bufferSize = 16,
                              const qvlink::foundation::IPv4Address& localAddress =
                                  qvlink::foundation::IPv4Address("127.0.0.1", 40001),
                              const qvlink::foundation::IPv4Address& peerAddress =
                                  qvlink::foundation::IPv4Address("127.0.0.1", 8194))
    : d_factory(bufferSize)
    , d_localAddress(localAddress)
    , d_peerAddress(peerAddress)
    {
    }

    // --- the test's side

    // The result of the next `read`/`timedRead` and of the next writes
    // (0: accepted).
    void setReadResult(int result) { d_readResult = result; }
    void setWriteResult(int result) { d_writeResult = result; }

    // In the eager mode the reader is called whenever bytes are there, even
    // fewer than it asked for (a stricter test of its counts).
    void setEager(bool eager) { d_eager = eager; }

    // Appends `bytes` to what the peer sent and serves the pending read.
    void feed(const std::string& bytes)
    {
        d_unconsumed += bytes;
        serve();
    }

    // Feeds `bytes` one byte at a time.
    void feedByteByByte(const std::string& bytes)
    {
        for (char c : bytes) {
            feed(std::string(1, c));
        }
    }

    // Completes the pending read with `status` and no data (a success
    // without data is a faulty channel's).
    void failRead(int status)
    {
        if (!d_hasRead) {
            return;
        }
        const ReadCallback callback = d_callback;
        d_hasRead = false;
        int consumed = 0;
        int needed = 0;
        callback(status, &consumed, &needed, qvlink::foundation::DataMsg());
    }

    // Delivers the READ_CANCELED notices of the reads `cancelRead`
    // removed, as the channel pool's channel does after `cancelRead` has
    // returned.
    void deliverCancelNotices()
    {
        std::vector<ReadCallback> cancelled;
        cancelled.swap(d_cancelled);
        for (const ReadCallback& callback : cancelled) {
            int consumed = 0;
            int needed = 0;
            callback(qvlink::foundation::ReadResult::READ_CANCELED, &consumed, &needed,
                     qvlink::foundation::DataMsg());
        }
    }

    bool hasPendingRead() const { return d_hasRead; }
    int pendingNumBytes() const { return d_hasRead ? d_numBytes : 0; }
    bool pendingReadIsTimed() const { return d_timed; }
    const qvlink::foundation::TimeInterval& pendingTimeout() const { return d_timeout; }
    int numReads() const { return d_numReads; }
    int numCancels() const { return d_numCancels; }
    int numCallbacks() const { return d_numCallbacks; }
    bool isClosed() const { return d_closed; }

    // What the peer sent and no reader consumed.
    const std::string& unconsumed() const { return d_unconsumed; }
    // Everything written, in order, and each write on its own.
    std::string written() const
    {
        std::string all;
        for (const std::string& w : d_writes) {
            all += w;
        }
        return all;
    }
    const std::vector<std::string>& writes() const { return d_writes; }
    void clearWrites() { d_writes.clear(); }

    // --- TransportAsyncChannel

    int read(int, const BlobBasedReadCallback&) override { return -1; }
    int read(int numBytes, const ReadCallback& callback) override
    {
        return queue(numBytes, callback, false, qvlink::foundation::TimeInterval());
    }
    int timedRead(int, const qvlink::foundation::TimeInterval&, const BlobBasedReadCallback&) override
    {
        return -1;
    }
    int timedRead(int numBytes, const qvlink::foundation::TimeInterval& timeout,
                  const ReadCallback& callback) override
    {
        return queue(numBytes, callback, true, timeout);
    }

    int write(const qvlink::foundation::DataMsg& data, int) override { return write(data); }
    int write(const qvlink::foundation::DataMsg& data) override
    {
        if (d_writeResult != 0) {
            return d_writeResult;
        }
        std::string bytes(static_cast<std::size_t>(data.length()), '\0');
        if (!bytes.empty()) {
            data.data()->copyOut(&bytes[0], data.length(), 0);
        }
        d_writes.push_back(bytes);
        return 0;
    }
    int write(const std::shared_ptr<qvlink::foundation::Blob>& blob, int highWaterMark) override
    {
        return write(*blob, highWaterMark);
    }
    int write(const qvlink::foundation::Blob& blob, int) override
    {
        if (d_writeResult != 0) {
            return d_writeResult;
        }
        std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
        if (!bytes.empty()) {
            qvlink::foundation::BlobUtil::copy(&bytes[0], blob, 0, blob.dataLength());
        }
        d_writes.push_back(bytes);
        return 0;
    }

    int setSocketOption(int, int, int) override { return 0; }

    void cancelRead() override
    {
        ++d_numCancels;
        if (d_hasRead) {
            d_cancelled.push_back(d_callback);
            d_hasRead = false;
        }
    }

    void close() override
    {
        d_closed = true;
        d_hasRead = false;
    }

    qvlink::foundation::IPv4Address localAddress() const override { return d_localAddress; }
    qvlink::foundation::IPv4Address peerAddress() const override { return d_peerAddress; }

  private:
    int queue(int numBytes, const ReadCallback& callback, bool timed,
              const qvlink::foundation::TimeInterval& timeout)
    {
        ++d_numReads;
        if (d_readResult != 0) {
            return d_readResult;
        }
        d_hasRead = true;
        d_numBytes = numBytes;
        d_callback = callback;
        d_timed = timed;
        d_timeout = timeout;
        return 0;
    }

    void serve()
    {
        // Bounded: each round either ends the read or is followed by one
        // only when the reader consumed bytes or asked for a different count.
        for (int rounds = 0; d_hasRead && rounds < 1000000; ++rounds) {
            const int have = static_cast<int>(d_unconsumed.size());
            if (have < d_numBytes && !(d_eager && have > 0)) {
                return;
            }
            const int available = static_cast<int>(d_unconsumed.size());
            std::shared_ptr<qvlink::foundation::PooledBufferChain> chain = d_factory.allocate(0);
            chain->append(d_unconsumed.data(), available);
            // The reader may destroy its owner (and queue or cancel reads):
            // it runs from a copy, and the read is taken off first.
            const ReadCallback callback = d_callback;
            const int asked = d_numBytes;
            d_hasRead = false;
            int consumed = 0;
            int needed = 0;
            ++d_numCallbacks;
            callback(qvlink::foundation::ReadResult::READ_SUCCESS, &consumed, &needed,
                     qvlink::foundation::DataMsg(chain, 0));
            consumed = std::max(0, std::min(consumed, available));
            d_unconsumed.erase(0, static_cast<std::size_t>(consumed));
            if (needed == 0 || d_hasRead) {
                return;  // finished, or a new read was queued meanwhile
            }
            d_hasRead = true;
            d_numBytes = needed;
            if (consumed == 0 && needed == asked) {
                return;  // nothing changed: wait for more bytes
            }
        }
    }

    qvlink::foundation::PooledBufferChainFactory d_factory;
    qvlink::foundation::IPv4Address d_localAddress;
    qvlink::foundation::IPv4Address d_peerAddress;
    bool d_eager = false;
    int d_readResult = 0;
    int d_writeResult = 0;
    std::string d_unconsumed;
    std::vector<std::string> d_writes;
    bool d_hasRead = false;
    int d_numBytes = 0;
    ReadCallback d_callback;
    bool d_timed = false;
    qvlink::foundation::TimeInterval d_timeout;
    std::vector<ReadCallback> d_cancelled;
    int d_numReads = 0;
    int d_numCancels = 0;
    int d_numCallbacks = 0;
    bool d_closed = false;
};

}  // namespace testing_support

#endif
