#ifndef FOUNDATION_SOCKET_SOCKETOPTIONS_H
#define FOUNDATION_SOCKET_SOCKETOPTIONS_H

// The socket options that a connect may ask for, each present or absent,
// and the routine that sets the present ones on a socket.
//
// The two time-outs are in milliseconds; `linger.timeout` is in seconds.

#include <optional>

#include "foundation/socket/socketimputil.h"

namespace qvlink::foundation {

struct LingerOptions {
    int timeout = 0;  // seconds
    bool useLingering = false;
};

inline bool operator==(const LingerOptions& lhs, const LingerOptions& rhs)
{
    return lhs.timeout == rhs.timeout && lhs.useLingering == rhs.useLingering;
}

class SocketOptions {
  public:
    // Every option absent.
    SocketOptions() = default;

    // Makes every option absent.
    void reset() { *this = SocketOptions(); }

    // Sets the present options on `handle` in this order: debugFlag,
    // allowBroadcasting, reuseAddress, keepAlive, bypassNormalRouting,
    // linger, leaveOutOfBandDataInline, sendBufferSize, receiveBufferSize,
    // minimumSendBufferSize, minimumReceiveBufferSize, sendTimeout,
    // receiveTimeout, tcpNoDelay. The first failing call ends the operation
    // and its own result (-1) is returned; options set before it stay set.
    // 0 when every present option was set (nothing is called for a record
    // without options). This platform refuses a minimum send buffer size.
    int apply(SocketHandle handle) const;

    // Each option: the value when present; assign a value or `std::nullopt`
    // through the modifiable form.
    const std::optional<LingerOptions>& linger() const { return d_linger; }
    const std::optional<int>& sendBufferSize() const { return d_sendBufferSize; }
    const std::optional<int>& receiveBufferSize() const { return d_receiveBufferSize; }
    const std::optional<int>& minimumSendBufferSize() const { return d_minimumSendBufferSize; }
    const std::optional<int>& minimumReceiveBufferSize() const
    {
        return d_minimumReceiveBufferSize;
    }
    const std::optional<int>& sendTimeout() const { return d_sendTimeout; }
    const std::optional<int>& receiveTimeout() const { return d_receiveTimeout; }
    const std::optional<bool>& debugFlag() const { return d_debugFlag; }
    const std::optional<bool>& allowBroadcasting() const { return d_allowBroadcasting; }
    const std::optional<bool>& reuseAddress() const { return d_reuseAddress; }
    const std::optional<bool>& keepAlive() const { return d_keepAlive; }
    const std::optional<bool>& bypassNormalRouting() const { return d_bypassNormalRouting; }
    const std::optional<bool>& leaveOutOfBandDataInline() const
    {
        return d_leaveOutOfBandDataInline;
    }
    const std::optional<bool>& tcpNoDelay() const { return d_tcpNoDelay; }

    std::optional<LingerOptions>& linger() { return d_linger; }
    std::optional<int>& sendBufferSize() { return d_sendBufferSize; }
    std::optional<int>& receiveBufferSize() { return d_receiveBufferSize; }
    std::optional<int>& minimumSendBufferSize() { return d_minimumSendBufferSize; }
    std::optional<int>& minimumReceiveBufferSize() { return d_minimumReceiveBufferSize; }
    std::optional<int>& sendTimeout() { return d_sendTimeout; }
    std::optional<int>& receiveTimeout() { return d_receiveTimeout; }
    std::optional<bool>& debugFlag() { return d_debugFlag; }
    std::optional<bool>& allowBroadcasting() { return d_allowBroadcasting; }
    std::optional<bool>& reuseAddress() { return d_reuseAddress; }
    std::optional<bool>& keepAlive() { return d_keepAlive; }
    std::optional<bool>& bypassNormalRouting() { return d_bypassNormalRouting; }
    std::optional<bool>& leaveOutOfBandDataInline() { return d_leaveOutOfBandDataInline; }
    std::optional<bool>& tcpNoDelay() { return d_tcpNoDelay; }

  private:
    std::optional<LingerOptions> d_linger;
    std::optional<int> d_sendBufferSize;
    std::optional<int> d_receiveBufferSize;
    std::optional<int> d_minimumSendBufferSize;
    std::optional<int> d_minimumReceiveBufferSize;
    std::optional<int> d_sendTimeout;
    std::optional<int> d_receiveTimeout;
    std::optional<bool> d_debugFlag;
    std::optional<bool> d_allowBroadcasting;
    std::optional<bool> d_reuseAddress;
    std::optional<bool> d_keepAlive;
    std::optional<bool> d_bypassNormalRouting;
    std::optional<bool> d_leaveOutOfBandDataInline;
    std::optional<bool> d_tcpNoDelay;
};

}  // namespace qvlink::foundation

#endif
