#ifndef GROUPS_API_CONNECTORS_CONNECTOR_H
#define GROUPS_API_CONNECTORS_CONNECTOR_H

// `Connector`: one attempt to turn a `ConnectionSite` into a ready-to-use
// stream socket to a platform server, reported exactly once through its
// result callback; `ConnectorFactory` makes connectors.
//
// Result codes (`ConnectorResultCode`) and their texts:
//   -1 "connection cancelled"          4 "SSL negotiation error"
//    0 "success"                       5 "timeout"
//    1 "failed to establish TCP connection"
//                                      6 "internal error"
//    2 "channel allocation error"      7 "Socket Transformation Error"
//    3 "NUVREL negotiation error"      other "<unknown error>"

#include <functional>
#include <memory>

#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/proxynetwork.h"

namespace qvlink::api {

class ConnectionSite;
class SessionInfo;

using ConnectorResultCode = int;

struct ConnectorResult {
    enum Value {
        CANCELLED = -1,
        SUCCESS = 0,
        SOCKET_CONNECT_FAILED = 1,
        CHANNEL_ALLOCATION_FAILED = 2,
        SESSION_NEGOTIATION_FAILED = 3,
        SSL_NEGOTIATION_FAILED = 4,
        TIMEOUT = 5,
        INTERNAL_ERROR = 6,
        SOCKET_TRANSFORMATION_FAILED = 7
    };
};

// The states of a connector and their printed names.
struct ConnectorState {
    enum Value {
        COMPLETED = 0,
        DISCONNECTED = 1,
        ERROR = 2,
        CONNECTING = 3,
        SESSION_NEGOTIATION = 4,
        SSL_NEGOTIATION = 5,
        SOCKET_TRANSFORMATION = 6,
        CANCELLED = 7,
        TIMEOUT = 8
    };

    // "COMPLETED", "DISCONNECTED", ... "TIMEOUT"; "<unknown>" for any other
    // value.
    static const char* toString(int value);
};

class Connector {
  public:
    // (result code, socket, session information, reporting connector):
    // `*socket` holds the socket on success (the receiver takes it out)
    // and is empty otherwise.
    using ResultCallback = std::function<void(int result, foundation::ManagedStreamSocket* socket,
                                              const SessionInfo& sessionInfo,
                                              Connector* connector)>;

    virtual ~Connector();

    // Starts the attempt: 0, or -1 when it was started before (nothing is
    // reported then). The outcome arrives later, never from inside.
    virtual int connect() = 0;

    // Cancels the attempt; 0.
    virtual int cancel() = 0;

    // The text of a result code (constant strings).
    virtual const char* describeResult(int code) const;
};

using ManagedConnector = std::shared_ptr<Connector>;

class ConnectorFactory {
  public:
    virtual ~ConnectorFactory();

    // Fills `*result` with a new connector for `site` that reports through
    // `callback`; `proxies` is the proxy chain, without levels for a
    // direct connection.
    virtual void allocate(ManagedConnector* result, const Connector::ResultCallback& callback,
                          const ConnectionSite& site, const foundation::ProxyNetwork& proxies) = 0;
};

}  // namespace qvlink::api

#endif
