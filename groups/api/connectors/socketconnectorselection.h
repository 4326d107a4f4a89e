#ifndef GROUPS_API_CONNECTORS_SOCKETCONNECTORSELECTION_H
#define GROUPS_API_CONNECTORS_SOCKETCONNECTORSELECTION_H

// `createSocketConnector`: the socket connector that fits a connector
// configuration and a proxy chain. Without proxy levels it is a
// `TcpConnector` with the configuration's source-port range and connection
// time-out. The SOCKS5 connectors do not exist yet: with proxy levels no
// connector is made, and the creation logs at ERROR why (a connection
// through proxies must never silently go direct).

#include <functional>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/socket/proxynetwork.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "groups/api/connectors/connectorconfiguration.h"
#include "groups/api/connectors/socketconnector.h"

namespace api {

using SocketConnectorDeleter = std::function<void(SocketConnector*)>;
using ManagedSocketConnector = std::unique_ptr<SocketConnector, SocketConnectorDeleter>;

// The connector for `proxies` (see above), taken from `allocator` (null:
// the default) and given back to it by the returned pointer's deleter;
// empty when none can be made. `useNetworkConnector` chooses between the
// two SOCKS5 connectors once they exist.
ManagedSocketConnector createSocketConnector(bool useNetworkConnector,
                                             const ConnectorConfiguration& configuration,
                                             const foundation::ProxyNetwork& proxies,
                                             foundation::TcpTimerEventManager* eventManager,
                                             foundation::Allocator* allocator = nullptr);

}  // namespace api

#endif
