/*
 * Wakes a thread waiting on a socket by sending it single bytes over a connected pair. Senders and
 * the reader share a pending count, which lets many requests collapse into one byte.
 */
#include "foundation/socket/controlchannel.h"

#include "foundation/platform/processes.h"
#include "foundation/socket/socketoptions.h"
#include "foundation/system/lowlevellog.h"

namespace qvlink::foundation {

ControlChannel::~ControlChannel()
{
    close();
}

int ControlChannel::open(int* errorCode)
{
    close();
    SocketHandle ends[2] = {k_INVALID_SOCKET, k_INVALID_SOCKET};
    const int rc = SocketImpUtil::socketPair(ends, SocketImpUtil::e_STREAM, 0, errorCode);
    // The ends are stored only after success, so a failure leaves both invalid from the close
    // above.
    if (rc != 0) {
        return rc;
    }
    SocketImpUtil::setBlockingMode(ends[1], 1);
    SocketOptions noDelay;
    noDelay.tcpNoDelay() = true;
    noDelay.apply(ends[0]);
    d_clientEnd.store(ends[0], std::memory_order_relaxed);
    d_serverEnd.store(ends[1], std::memory_order_relaxed);
    // Nothing is in flight on a new connection.
    d_pendingCount.store(0);
    return 0;
}

int ControlChannel::close()
{
    int result = 0;
    // Exchanging in the invalid value makes a repeated close, such as the destructor's, do nothing
    // and return 0.
    const SocketHandle client = d_clientEnd.exchange(k_INVALID_SOCKET, std::memory_order_relaxed);
    const SocketHandle server = d_serverEnd.exchange(k_INVALID_SOCKET, std::memory_order_relaxed);
    if (client != k_INVALID_SOCKET) {
        result = SocketImpUtil::close(client);
    }
    if (server != k_INVALID_SOCKET) {
        const int rc = SocketImpUtil::close(server);
        if (result == 0) {
            result = rc;
        }
    }
    return result;
}

int ControlChannel::sendWakeup(bool force)
{
    const std::int32_t previous = d_pendingCount.fetch_add(1);
    // With the count at 0, a first call writes a byte and a second unforced one only raises the
    // count to 2; the next read then returns 2.
    if (previous > 0 && !force) {
        return 0;
    }
    const char byte = k_WAKEUP_BYTE;
    int errorCode = 0;
    int rc;
    do {
        rc = SocketImpUtil::write(clientEnd(), &byte, 1, &errorCode);
    } while (rc == SocketStatus::e_ERROR_INTERRUPTED);
    if (rc > 0) {
        return rc;
    }
    // Zero is reserved for a wake-up that was already pending.
    if (rc == 0) {
        rc = SocketStatus::e_ERROR_EOF;  // nothing went out
    }
    // Left in place, this failed request would make later unforced calls skip their write.
    d_pendingCount.fetch_sub(1);
    QV_LLOG_ERROR("(PID: %d) Failed to communicate request to control channel "
                  "(platformErrorCode = %d, rc = %d).\n",
                  platform::currentProcessId(), errorCode, rc);
    return rc;
}

int ControlChannel::readWakeup()
{
    // The count is cleared before the read: a sender arriving in between sees 0 and writes another
    // byte. Cleared afterwards, its request would be erased with no byte sent.
    const std::int32_t pending = d_pendingCount.exchange(0);
    char byte;
    const int rc = SocketImpUtil::read(&byte, serverEnd(), 1);
    if (rc <= 0) {
        return -1;
    }
    d_numReads.fetch_add(1, std::memory_order_relaxed);
    d_numBytesRead.fetch_add(static_cast<std::uint32_t>(rc), std::memory_order_relaxed);
    return pending;
}

}  // namespace qvlink::foundation
