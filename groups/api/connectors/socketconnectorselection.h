#ifndef GROUPS_API_CONNECTORS_SOCKETCONNECTORSELECTION_H
#define GROUPS_API_CONNECTORS_SOCKETCONNECTORSELECTION_H

// `createSocketConnector`: the socket connector that fits a connector
// configuration and a proxy chain:
//   no proxy levels                 a `TcpConnector` with the
//                                   configuration's source-port range and
//                                   connection time-out;
//   levels, useNetworkConnector     a `Socks5NetConnector` over the whole
//                                   chain and configuration;
//   levels, otherwise               a `Socks5Connector` over the endpoints
//                                   (host and port, credentials dropped) of
//                                   level 0 in order, with the source-port
//                                   range and the connection time-out.

#include <functional>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/socket/proxynetwork.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "groups/api/connectors/connectorconfiguration.h"
#include "groups/api/connectors/socketconnector.h"

namespace qvlink::api {

using SocketConnectorDeleter = std::function<void(SocketConnector*)>;
using ManagedSocketConnector = std::unique_ptr<SocketConnector, SocketConnectorDeleter>;

// The connector for `proxies` (see above), taken from `allocator` (null:
// the default) and given back to it by the returned pointer's deleter;
// empty when its construction fails.
ManagedSocketConnector createSocketConnector(bool useNetworkConnector,
                                             const ConnectorConfiguration& configuration,
                                             const foundation::ProxyNetwork& proxies,
                                             foundation::TcpTimerEventManager* eventManager,
                                             foundation::Allocator* allocator = nullptr);

}  // namespace qvlink::api

#endif
