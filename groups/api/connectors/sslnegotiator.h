#ifndef GROUPS_API_CONNECTORS_SSLNEGOTIATOR_H
#define GROUPS_API_CONNECTORS_SSLNEGOTIATOR_H

// The TLS step of a connection attempt. After the session negotiation the
// server either answers ALIVE (984: the connection stays plain) or
// START_TLS (1200: the client runs a TLS handshake over the same TCP
// socket). A negotiator reads the server's answer from the channel it was
// given and reports exactly one result, with the socket the connection is
// to continue on (a plain socket over the handle, or a TLS socket) on
// success and an empty pointer otherwise.
//
// `SslNegotiatorFactory` makes one negotiator per connection. The factory's
// negotiators and their callbacks are called on the dispatcher thread of
// the channel's event manager.

#include <functional>
#include <memory>
#include <string>

#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/socketimputil.h"
#include "groups/api/connectors/asyncchannel.h"

namespace qvlink::api {

class SessionInfo;

// The results of a negotiator, and their names in log texts.
struct SslNegotiatorResult {
    enum Value {
        SUCCESS = 0,               // the socket is handed over
        TIMEOUT = 1,               // the read failed (plain); the authorization timed out (TLS)
        FAILED = 2,                // a read failed, an unexpected message, no TLS socket
        SSL_HANDSHAKE_FAILED = 3,  // the TLS handshake failed
        AUTH_FAILURE = 4,          // the server reported that the authorization failed
        INTERNAL_ERROR = 5,        // a short, failed or unknown authorization response
        READ_AFTER_CANCEL = 6      // a read completed after `cancel`; has no printed name
    };

    // "SUCCESS", "TIMEOUT", "FAILED", "SSL_HANDSHAKE_FAILED", "AUTH_FAILURE",
    // "INTERNAL_ERROR"; "<unknown resultcode>" for any other value.
    static const char* toString(int value);
};

class SslNegotiator {
  public:
    // (result, socket): `*socket` holds the socket on success (the receiver
    // takes it out) and is empty otherwise.
    using ResultCallback = std::function<void(int result, foundation::ManagedStreamSocket* socket)>;

    virtual ~SslNegotiator();

    // 0 when the negotiator is waiting for the server; -2 when its read
    // could not be queued (nothing is reported then).
    virtual int startSslNegotiation() = 0;

    // Stops the negotiation where the implementation can.
    virtual void cancel() = 0;
};

using ManagedSslNegotiator = std::shared_ptr<SslNegotiator>;

class SslNegotiatorFactory {
  public:
    virtual ~SslNegotiatorFactory();

    // Fills `*result` with a new negotiator that reports through
    // `callback`, works on `socketHandle` and takes `*channel` over (leaving
    // it empty). `*sessionInfo` is referred to, not copied, and must
    // outlive the negotiator. `peerName` is the name the server was
    // configured by: a TLS negotiator checks the server's certificate
    // against it.
    virtual void allocate(ManagedSslNegotiator* result, const SslNegotiator::ResultCallback& callback,
                          foundation::SocketHandle socketHandle, ManagedAsyncChannel* channel,
                          SessionInfo* sessionInfo, const std::string& peerName) = 0;
};

}  // namespace qvlink::api

#endif
