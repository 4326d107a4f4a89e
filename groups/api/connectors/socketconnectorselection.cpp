/*
 * Builds the connector for a proxy chain in memory from the chosen allocator. The factory resolves
 * the allocator first, picks the class from the number of proxy levels and the flag, and leaves
 * placement construction and cleanup to one helper. Exceptions while building the object or its
 * endpoint list become an empty pointer, so callers must test the result before using it.
 */
#include "groups/api/connectors/socketconnectorselection.h"

#include <new>
#include <utility>

#include "groups/api/connectors/socks5connector.h"
#include "groups/api/connectors/socks5netconnector.h"
#include "groups/api/connectors/tcpconnector.h"

namespace qvlink::api {

namespace {

// A `T` built from `arguments` in `allocator` memory, owned so that it goes
// back there; empty when its construction fails (the memory then goes back
// at once).
template <class T, class... Arguments>
ManagedSocketConnector make(foundation::Allocator* allocator, Arguments&&... arguments)
{
    void* memory = nullptr;
    T* connector = nullptr;
    try {
        memory = allocator->allocate(sizeof(T));
        connector = new (memory) T(std::forward<Arguments>(arguments)...);
    }
    catch (...) {
        // Null here means that the allocation itself threw; otherwise the constructor threw and
        // the raw memory must go back without a destructor call.
        if (memory) {
            allocator->deallocate(memory);
        }
        return ManagedSocketConnector(nullptr, SocketConnectorDeleter());
    }
    // The deleter keeps the raw allocator pointer, so the allocator must outlive the connector.
    // The address given back is that of the `SocketConnector` base, so `T` must have that base at
    // its very start.
    return ManagedSocketConnector(connector, [allocator](SocketConnector* object) {
        object->~SocketConnector();
        allocator->deallocate(object);
    });
}

}  // namespace

ManagedSocketConnector createSocketConnector(bool useNetworkConnector,
                                             const ConnectorConfiguration& configuration,
                                             const foundation::ProxyNetwork& proxies,
                                             foundation::TcpTimerEventManager* eventManager,
                                             foundation::Allocator* allocator)
{
    foundation::Allocator* const alloc = foundation::AllocatorDefaults::choose(allocator);
    const Socks5Configuration& socks5 = configuration.socks5();
    if (proxies.numLevels() == 0) {
        return make<TcpConnector>(alloc, socks5.minSourcePort(), socks5.maxSourcePort(),
                                  configuration.connectionTimeout(), eventManager, alloc);
    }
    if (useNetworkConnector) {
        return make<Socks5NetConnector>(alloc, proxies, eventManager, configuration, alloc);
    }
    // This list is only needed during construction, because `Socks5Connector` copies the endpoints
    // into its own state.
    Socks5Connector::EndpointList endpoints{foundation::StlAllocator<foundation::Endpoint>(alloc)};
    try {
        for (const foundation::ProxyEntry& entry : proxies.level(0)) {
            endpoints.emplace_back(entry.address(), alloc);
        }
    }
    catch (...) {
        return ManagedSocketConnector(nullptr, SocketConnectorDeleter());
    }
    return make<Socks5Connector>(alloc, socks5.minSourcePort(), socks5.maxSourcePort(),
                                 configuration.connectionTimeout(), endpoints, eventManager, alloc);
}

}  // namespace qvlink::api
