#ifndef GROUPS_API_CONNECTORS_SOCKS5NETCONNECTOR_H
#define GROUPS_API_CONNECTORS_SOCKS5NETCONNECTOR_H

// Connections through a chain of SOCKS5 proxies.
//
// The chain is a `ProxyNetwork`: level 0 holds the proximate proxies
// (reached by TCP), each later level the proxies that the previous level's
// proxy is asked to reach, and the last level's proxy is asked to reach the
// destination; the entries of a level are alternatives, tried in order.
//
// `NetworkConnector` runs one `ConnectionAttempt` per connect: a TCP
// connection to a level-0 proxy, then one SOCKS5 negotiation per level over
// that same socket, each proxy tunnelling to the next. A failure at any
// level moves to the next alternative at that level, backtracking to
// earlier levels when a level is exhausted; every retry rebuilds the chain
// from level 0 on a new socket. Optional time-outs bound each TCP connect
// and each negotiation (the proxy time-out) and the whole attempt (the
// total time-out). The attempt ends once:
//   (0, socket, factory, "Success")  the receiver owns the tunnel socket
//                                    and releases it through the factory;
//   (1, null, factory, detail)       the total time-out expired;
//   (4, null, factory, detail)       level 0 is exhausted, or the chain is
//                                    refused (no levels counts as an empty
//                                    level 0; an empty later level is
//                                    refused before any socket opens).
//
// `Socks5NetConnector` is the `SocketConnector` over it: (0, 0, handle),
// (2, 0, 0) for the total time-out, (1, 0, 0) for any other failure, whose
// printed detail `errorName` then returns. `connect` hands the whole
// launch, name resolution included, to the event manager's dispatcher
// thread, where every step runs. Attempts share ownership of what they use,
// so destroying a connector while its attempts run is safe.

#include <functional>
#include <memory>
#include <string_view>

#include "foundation/memory/allocator.h"
#include "foundation/socket/endpoint.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/proxynetwork.h"
#include "foundation/socket/streamsocket.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/connectors/connectorconfiguration.h"
#include "groups/api/connectors/socketconnector.h"
#include "groups/api/connectors/socks5negotiator.h"

namespace qvlink::api {

struct ConnectionStatus {
    enum Value { SUCCESS = 0, TIMED_OUT = 1, FAILURE = 4 };
};

class NetworkConnector {
  public:
    // (ConnectionStatus, socket, factory, detail).
    using AttemptCallback =
        std::function<void(int status, foundation::StreamSocket* socket,
                           foundation::StreamSocketFactory* factory, const DetailedStatus& detail)>;

    // What every attempt shares (opaque).
    struct Connector;

    // One connect (opaque).
    class ConnectionAttempt;

    // Connects through a copy of `proxies` with sockets from
    // `socketFactory`, binding each into `minSourcePort`..`maxSourcePort`
    // when `minSourcePort` > 0; works on `eventManager`, which must outlive
    // every attempt.
    NetworkConnector(const foundation::ProxyNetwork& proxies,
                     const std::shared_ptr<foundation::StreamSocketFactory>& socketFactory,
                     foundation::TcpTimerEventManager* eventManager, int minSourcePort,
                     int maxSourcePort, foundation::Allocator* allocator = nullptr);

    // A new idle attempt to reach `server`; nothing starts yet. A zero
    // time-out means none.
    std::shared_ptr<ConnectionAttempt> createAttempt(const AttemptCallback& callback,
                                                     const foundation::TimeInterval& proxyTimeout,
                                                     const foundation::TimeInterval& totalTimeout,
                                                     const foundation::Endpoint& server) const;

    // Starts `attempt`, which logs through `logCallback`.
    void launchAttempt(const std::shared_ptr<ConnectionAttempt>& attempt,
                       const Negotiator::LogCallback& logCallback) const;

    // The chain.
    const foundation::ProxyNetwork& proxies() const;

  private:
    std::shared_ptr<Connector> d_connector;
};

class Socks5NetConnector : public SocketConnector {
  public:
    // What the attempts share with the connector (opaque).
    struct LastError;

    // Connects through a copy of `proxies` with the source-port range and
    // the proxy and total time-outs of `configuration`'s SOCKS5 settings.
    Socks5NetConnector(const foundation::ProxyNetwork& proxies,
                       foundation::TcpTimerEventManager* eventManager,
                       const ConnectorConfiguration& configuration,
                       foundation::Allocator* allocator = nullptr);

    ~Socks5NetConnector() override;

    Socks5NetConnector(const Socks5NetConnector&) = delete;
    Socks5NetConnector& operator=(const Socks5NetConnector&) = delete;

    void connect(const ConnectCallback& callback, std::string_view host, int port) override;
    void connect(const ConnectCallback& callback,
                 const foundation::IPv4Address& address) override;

    // The printed detail of the last failed attempt, whatever the code;
    // the text stays valid until this thread's next call.
    const char* errorName(int code) const override;

    virtual void connect(const ConnectCallback& callback, const foundation::Endpoint& server);

    const NetworkConnector& networkConnector() const { return d_networkConnector; }
    int proxyTimeoutSeconds() const { return d_proxyTimeoutSeconds; }
    int totalTimeoutSeconds() const { return d_totalTimeoutSeconds; }

  private:
    foundation::Allocator* d_allocator_p;
    foundation::TcpTimerEventManager* d_eventManager_p;
    std::shared_ptr<foundation::InetStreamSocketFactory> d_socketFactory;
    NetworkConnector d_networkConnector;
    int d_proxyTimeoutSeconds;
    int d_totalTimeoutSeconds;
    std::shared_ptr<LastError> d_lastError;
};

}  // namespace qvlink::api

#endif
