#include "groups/api/connectors/socketconnectorselection.h"

#include <new>

#include "foundation/logging/log.h"
#include "groups/api/connectors/tcpconnector.h"

namespace api {

ManagedSocketConnector createSocketConnector(bool useNetworkConnector,
                                             const ConnectorConfiguration& configuration,
                                             const foundation::ProxyNetwork& proxies,
                                             foundation::TcpTimerEventManager* eventManager,
                                             foundation::Allocator* allocator)
{
    QV_LOG_SET_CATEGORY("createSocketConnector");
    foundation::Allocator* const alloc = foundation::AllocatorDefaults::choose(allocator);
    if (proxies.numLevels() != 0) {
        QV_LOG_ERROR << "SOCKS5 proxies are not supported (" << proxies.numLevels()
                     << " proxy levels, network connector "
                     << (useNetworkConnector ? "on" : "off")
                     << "): refusing to connect without them";
        return ManagedSocketConnector(nullptr, SocketConnectorDeleter());
    }
    void* memory = nullptr;
    TcpConnector* connector = nullptr;
    try {
        memory = alloc->allocate(sizeof(TcpConnector));
        connector = new (memory) TcpConnector(configuration.socks5().minSourcePort(),
                                              configuration.socks5().maxSourcePort(),
                                              configuration.connectionTimeout(), eventManager,
                                              alloc);
    }
    catch (...) {
        // The memory goes back and the caller gets no connector.
        if (memory) {
            alloc->deallocate(memory);
        }
        return ManagedSocketConnector(nullptr, SocketConnectorDeleter());
    }
    return ManagedSocketConnector(connector, [alloc](SocketConnector* object) {
        object->~SocketConnector();
        alloc->deallocate(object);
    });
}

}  // namespace api
