/*
 * Copies connection requests without their socket pointer, so copying never leaves two requests
 * naming the same caller's socket. The address and the host name are both copied whichever the
 * server kind selects.
 */
#include "foundation/socket/connectparameters.h"

namespace qvlink::foundation {

ConnectParameters::ConnectParameters(Allocator* allocator)
: d_hostName(StlAllocator<char>(allocator))
{
}

// The socket pointer is absent from this list and therefore starts at its declared null.
ConnectParameters::ConnectParameters(const ConnectParameters& other, Allocator* allocator)
: d_serverKind(other.d_serverKind)
, d_serverAddress(other.d_serverAddress)
, d_hostName(other.d_hostName, StlAllocator<char>(allocator))
, d_port(other.d_port)
, d_numAttempts(other.d_numAttempts)
, d_attemptInterval(other.d_attemptInterval)
, d_readEnabled(other.d_readEnabled)
, d_allowHalfOpen(other.d_allowHalfOpen)
, d_writeOnDispatcherOnly(other.d_writeOnDispatcherOnly)
, d_resolveEachAttempt(other.d_resolveEachAttempt)
, d_socketOptions(other.d_socketOptions)
, d_localAddress(other.d_localAddress)
{
}

ConnectParameters& ConnectParameters::operator=(const ConnectParameters& other)
{
    if (this != &other) {
        d_serverKind = other.d_serverKind;
        d_serverAddress = other.d_serverAddress;
        d_hostName.assign(other.d_hostName.data(), other.d_hostName.size());
        d_port = other.d_port;
        d_numAttempts = other.d_numAttempts;
        d_attemptInterval = other.d_attemptInterval;
        d_readEnabled = other.d_readEnabled;
        d_allowHalfOpen = other.d_allowHalfOpen;
        d_writeOnDispatcherOnly = other.d_writeOnDispatcherOnly;
        d_resolveEachAttempt = other.d_resolveEachAttempt;
        d_socketOptions = other.d_socketOptions;
        d_localAddress = other.d_localAddress;
        // A socket set here earlier belonged to the request being overwritten, so it is dropped
        // too. Self-assignment skips this block and keeps it.
        d_socket_p = nullptr;
    }
    return *this;
}

}  // namespace qvlink::foundation
