#ifndef GROUPS_API_CONNECTORS_TCPCONNECTOR_H
#define GROUPS_API_CONNECTORS_TCPCONNECTOR_H

// `TcpConnector`: the direct TCP `SocketConnector`. All of its work runs on
// the dispatcher thread of a `TcpTimerEventManager`; `connect` only queues
// it. One attempt resolves the host (a dotted address is used as is),
// creates a non-blocking socket with linger on for 0 seconds (so that
// closing it resets the connection), keep-alive and no-delay, optionally
// binds a local port from the source-port range (rotating through the range
// across connects), starts the connect and waits for the socket's connect
// event, under a time-out in whole seconds when one is configured.
//
// Every outcome is reported once, on the dispatcher thread; only when the
// event manager refuses the attempt (its dispatcher cannot be woken) is the
// failure, status 1 with code 8, reported at once inside `connect`. Pending
// attempts keep what they need alive themselves; the event manager must
// outlive them. Destroying the connector does not cancel them.
//
// Every record is logged under "TcpConnector".

#include <memory>
#include <string_view>

#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "groups/api/connectors/socketconnector.h"

namespace qvlink::api {

class TcpConnector : public SocketConnector {
  public:
    // The failure codes (the `code` of a status-1 report).
    struct Error {
        enum Value {
            SOCKET = 1,
            SET_NONBLOCKING = 2,
            SET_REUSEADDR = 3,  // never reported by this connector
            SET_LINGER = 4,
            SET_KEEPALIVE = 5,
            BIND_PORT = 6,  // never reported by this connector
            CONNECT_FAILED = 7,
            CONNECT_EVENT_FAILED = 8,
            RESOLVE_HOSTNAME = 9
        };
    };

    // Binds each connect to a local port from `firstPort` to `lastPort`
    // when both are non-zero (a range whose last port is below its first
    // means no binding) and gives each connect `timeoutSeconds` (0 or below:
    // no time-out). Works on `eventManager`, which must outlive every
    // pending connect.
    TcpConnector(int firstPort, int lastPort, int timeoutSeconds,
                 foundation::TcpTimerEventManager* eventManager,
                 foundation::Allocator* allocator = nullptr);

    ~TcpConnector() override;

    TcpConnector(const TcpConnector&) = delete;
    TcpConnector& operator=(const TcpConnector&) = delete;

    void connect(const ConnectCallback& callback, std::string_view host, int port) override;
    void connect(const ConnectCallback& callback,
                 const foundation::IPv4Address& address) override;

    // "SOCKET", "SET_NONBLOCKING", "SET_REUSEADDR", "SET_LINGER",
    // "SET_KEEPALIVE", "BIND_PORT", "connect failed", "connect event
    // failed", "RESOLVE_HOSTNAME"; "(* NA *)" for any other code.
    const char* errorName(int code) const override;

    int firstPort() const;
    int lastPort() const;
    int timeoutSeconds() const;

  private:
    struct State;
    struct Request;

    static void resolveAndConnect(const std::shared_ptr<State>& state,
                                  const ConnectCallback& callback, std::string_view host,
                                  int port);
    static void connectTo(const std::shared_ptr<State>& state, const ConnectCallback& callback,
                          const foundation::IPv4Address& address);
    static void connectEventCallback(const std::shared_ptr<State>& state,
                                     const std::shared_ptr<Request>& request);
    static void timeoutCallback(const std::shared_ptr<State>& state,
                                const std::shared_ptr<Request>& request);
    // Reports an attempt that the event manager refused with `rc`.
    static void refused(const ConnectCallback& callback, int rc);

    // What pending connects share with the connector.
    std::shared_ptr<State> d_state;
};

}  // namespace qvlink::api

#endif
