/*
 * Copies the options that are present onto a socket, one `setsockopt` call each, through small
 * helpers that convert a flag, a number or a time-out to the form the system expects. `apply`
 * tests for presence before it calls a helper, and the first failure ends the sequence. The
 * system's own -1 is returned unmapped, with the cause left in `errno`.
 */
#include "foundation/socket/socketoptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace qvlink::foundation {

namespace {

int setFlag(SocketHandle handle, int level, int option, const std::optional<bool>& value)
{
    // The value must be present, as the dereference is unchecked. The system expects an int for
    // these options, not a bool.
    const int flag = *value ? 1 : 0;
    return ::setsockopt(handle, level, option, &flag, sizeof flag);
}

int setInt(SocketHandle handle, int option, const std::optional<int>& value)
{
    const int number = *value;
    return ::setsockopt(handle, SOL_SOCKET, option, &number, sizeof number);
}

// A time-out given in milliseconds.
int setTimeout(SocketHandle handle, int option, const std::optional<int>& milliseconds)
{
    timeval time;
    // 2500 ms becomes 2 s and 500000 us. A time-out of 0 means no limit to the system.
    time.tv_sec = *milliseconds / 1000;
    time.tv_usec = (*milliseconds % 1000) * 1000;
    return ::setsockopt(handle, SOL_SOCKET, option, &time, sizeof time);
}

}  // namespace

int SocketOptions::apply(SocketHandle handle) const
{
    int rc = 0;
    // Presence is what counts here, not the value: a flag holding false still makes a call, which
    // turns the option off.
    if (d_debugFlag && (rc = setFlag(handle, SOL_SOCKET, SO_DEBUG, d_debugFlag)) != 0) {
        return rc;
    }
    if (d_allowBroadcasting &&
        (rc = setFlag(handle, SOL_SOCKET, SO_BROADCAST, d_allowBroadcasting)) != 0) {
        return rc;
    }
    if (d_reuseAddress && (rc = setFlag(handle, SOL_SOCKET, SO_REUSEADDR, d_reuseAddress)) != 0) {
        return rc;
    }
    if (d_keepAlive && (rc = setFlag(handle, SOL_SOCKET, SO_KEEPALIVE, d_keepAlive)) != 0) {
        return rc;
    }
    if (d_bypassNormalRouting &&
        (rc = setFlag(handle, SOL_SOCKET, SO_DONTROUTE, d_bypassNormalRouting)) != 0) {
        return rc;
    }
    // The `::` is needed because the member function `linger` hides the system's struct of that
    // name.
    if (d_linger) {
        ::linger value;
        value.l_onoff = d_linger->useLingering ? 1 : 0;
        // Keeps the low 16 bits: 10 stays 10, while 70000 becomes 4464.
        value.l_linger = d_linger->timeout & 0xffff;
        if ((rc = ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value)) != 0) {
            return rc;
        }
    }
    if (d_leaveOutOfBandDataInline &&
        (rc = setFlag(handle, SOL_SOCKET, SO_OOBINLINE, d_leaveOutOfBandDataInline)) != 0) {
        return rc;
    }
    if (d_sendBufferSize && (rc = setInt(handle, SO_SNDBUF, d_sendBufferSize)) != 0) {
        return rc;
    }
    if (d_receiveBufferSize && (rc = setInt(handle, SO_RCVBUF, d_receiveBufferSize)) != 0) {
        return rc;
    }
    // Where the system refuses this option, the ones after it are not attempted.
    if (d_minimumSendBufferSize &&
        (rc = setInt(handle, SO_SNDLOWAT, d_minimumSendBufferSize)) != 0) {
        return rc;
    }
    if (d_minimumReceiveBufferSize &&
        (rc = setInt(handle, SO_RCVLOWAT, d_minimumReceiveBufferSize)) != 0) {
        return rc;
    }
    if (d_sendTimeout && (rc = setTimeout(handle, SO_SNDTIMEO, d_sendTimeout)) != 0) {
        return rc;
    }
    if (d_receiveTimeout && (rc = setTimeout(handle, SO_RCVTIMEO, d_receiveTimeout)) != 0) {
        return rc;
    }
    // Set at the TCP level, unlike the options above, so it needs a TCP socket.
    if (d_tcpNoDelay && (rc = setFlag(handle, IPPROTO_TCP, TCP_NODELAY, d_tcpNoDelay)) != 0) {
        return rc;
    }
    return 0;
}

}  // namespace qvlink::foundation
