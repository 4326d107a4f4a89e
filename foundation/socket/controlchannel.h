#ifndef FOUNDATION_SOCKET_CONTROLCHANNEL_H
#define FOUNDATION_SOCKET_CONTROLCHANNEL_H

// The loopback TCP connection over which other threads wake a dispatcher
// thread from its socket wait: the client end writes the wake-up byte 'S',
// the server end (non-blocking) is watched by the dispatcher, which reads
// one byte per signal.
//
// At most one byte is in flight for non-forced wake-ups: the pending count
// tells how many wake-ups were asked for since the dispatcher last read.
// `sendWakeup` may be called from any thread; `readWakeup` only from the
// dispatcher. Opening and closing must not overlap any other call.

#include <atomic>
#include <cstdint>

#include "foundation/socket/socketimputil.h"

namespace qvlink::foundation {

class ControlChannel {
  public:
    static constexpr char k_WAKEUP_BYTE = 'S';

    // Both ends invalid.
    ControlChannel() = default;

    // Closes both ends.
    ~ControlChannel();

    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Opens a new loopback connection (closing any previous one): the
    // connecting end, with TCP no-delay, becomes the client end, the
    // accepted end, non-blocking, the server end; no wake-up is pending. 0,
    // or the status of the failed call with its native error in
    // `*errorCode` and both ends invalid.
    int open(int* errorCode = nullptr);

    // Closes both ends, which become invalid: 0, or the status of the first
    // close that failed.
    int close();

    // Adds one to the pending count; unless `force`, returns 0 when a
    // wake-up was already pending. Otherwise writes the wake-up byte
    // (again while interrupted) and returns 1; on failure takes the pending
    // count back, writes "(PID: %d) Failed to communicate request to control
    // channel (platformErrorCode = %d, rc = %d).\n" to the low-level log and
    // returns the negative status.
    int sendWakeup(bool force);

    // Takes the pending count (setting it to 0) and reads one byte from the
    // server end: the pending count taken, or -1 when no byte came.
    int readWakeup();

    SocketHandle clientEnd() const { return d_clientEnd.load(std::memory_order_relaxed); }
    SocketHandle serverEnd() const { return d_serverEnd.load(std::memory_order_relaxed); }

    // Statistics: reads of the server end that brought a byte, and bytes.
    std::uint32_t numReads() const { return d_numReads.load(std::memory_order_relaxed); }
    std::uint32_t numBytesRead() const { return d_numBytesRead.load(std::memory_order_relaxed); }

    int pendingCount() const { return d_pendingCount.load(); }

  private:
    std::atomic<SocketHandle> d_clientEnd{k_INVALID_SOCKET};
    std::atomic<SocketHandle> d_serverEnd{k_INVALID_SOCKET};
    std::atomic<std::uint32_t> d_numReads{0};
    std::atomic<std::uint32_t> d_numBytesRead{0};
    std::atomic<std::int32_t> d_pendingCount{0};
};

}  // namespace qvlink::foundation

#endif
