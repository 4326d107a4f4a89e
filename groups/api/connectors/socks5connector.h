#ifndef GROUPS_API_CONNECTORS_SOCKS5CONNECTOR_H
#define GROUPS_API_CONNECTORS_SOCKS5CONNECTOR_H

// `Socks5Connector`: the `SocketConnector` that reaches a destination
// through one SOCKS5 proxy, taken in turn from an ordered list of
// alternatives. For each proxy it opens a TCP connection (an embedded
// `TcpConnector`), offers only the no-authentication method, asks for a
// CONNECT to the destination and, when granted, hands the raw handle to
// its caller: (0, 0, handle). Any failure with one proxy moves on to the
// next; when the list is exhausted the caller gets the last proxy's
// outcome: the TCP connector's status with code 1 when its TCP connect
// failed, (1, code, 0) for a protocol failure (codes 2 to 16), (2, 0, 0)
// when its negotiation timed out.
//
// Refused at once, without contacting a proxy (reported on the dispatcher
// thread): an empty list, (1, 1, 0); a destination name longer than 255
// bytes, (1, 6, 0).
//
// Every step runs on the dispatcher thread of the event manager. Pending
// connects share what they use with the connector, so destroying the
// connector while they run is safe; they still end and report. Logged
// under "SOCKS5" at DEBUG.

#include <memory>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/socket/endpoint.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "groups/api/connectors/socketconnector.h"

namespace qvlink::api {

class Socks5Connector : public SocketConnector {
  public:
    struct Error {
        enum Value {
            FAIL_CONNECT_TO_SOCKS_SERVER = 1,
            FAIL_METHOD_REQUEST_WRITE = 2,
            FAIL_REGISTER_READ = 3,
            FAIL_METHOD_RESPONSE_READ = 4,
            FAIL_UNSUPPORTED_METHOD = 5,
            FAIL_CONNECT_REQUEST_WRITE = 6,
            FAIL_CONNECT_RESPONSE_READ = 7,
            FAIL_CONNECT_SOCKS_SERVER_FAILURE = 8,
            FAIL_CONNECT_CONNECTION_NOT_ALLOWED = 9,
            FAIL_CONNECT_NETWORK_UNREACHABLE = 10,
            FAIL_CONNECT_HOST_UNREACHABLE = 11,
            FAIL_CONNECT_CONNECTION_REFUSED = 12,
            FAIL_CONNECT_TTL_EXPIRED = 13,
            FAIL_CONNECT_COMMAND_NOT_SUPPORTED = 14,
            FAIL_CONNECT_ADDRESS_TYPE_NOT_SUPPORTED = 15,
            FAIL_CONNECT_OTHER = 16
        };
    };

    using EndpointList = std::vector<foundation::Endpoint, foundation::StlAllocator<foundation::Endpoint>>;

    // Connects through the `proxies` (copied), binding each TCP connect to
    // a local port from `minSourcePort` to `maxSourcePort` (both 0 when the
    // range is reversed), and bounds each proxy's TCP connect and its
    // negotiation by `timeoutSeconds` (0 or below: none). Works on
    // `eventManager`, which must outlive every pending connect.
    Socks5Connector(int minSourcePort, int maxSourcePort, int timeoutSeconds,
                    const EndpointList& proxies, foundation::TcpTimerEventManager* eventManager,
                    foundation::Allocator* allocator = nullptr);

    ~Socks5Connector() override;

    Socks5Connector(const Socks5Connector&) = delete;
    Socks5Connector& operator=(const Socks5Connector&) = delete;

    void connect(const ConnectCallback& callback, std::string_view host, int port) override;
    void connect(const ConnectCallback& callback,
                 const foundation::IPv4Address& address) override;

    // The failure names above ("FAIL_CONNECT_TO_SOCKS_SERVER" ...
    // "FAIL_CONNECT_OTHER"); "(* NA *)" for any other code.
    const char* errorName(int code) const override;

    int minSourcePort() const;
    int maxSourcePort() const;
    int timeoutSeconds() const;
    const EndpointList& proxies() const;

    // What pending connects share with the connector (opaque).
    struct State;

  private:
    std::shared_ptr<State> d_state;
};

}  // namespace qvlink::api

#endif
