#ifndef SRC_PLATFORM_PLATFORMPROXY_H
#define SRC_PLATFORM_PLATFORMPROXY_H

// The session's single entry to its platform connections. A platform is
// identified by its position in the proxy's list (the configured server
// addresses are platforms 0, 1, 2 ... in order; added platforms take the
// next ids; platforms are never removed). Messages, requests and cancels
// name their connection by a `ConnectionContext`: the default context
// (-1, 0) selects the default connection, any other names one platform
// and must be that platform's current context (an older one is stale and
// refused).
//
// Connection events are never delivered from inside a call into the proxy:
// they arrive on the transports' threads, so a caller may hold its own lock
// while it starts a connection.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/common/userhandleimpl.h"
#include "src/platform/platformconnection.h"
#include "src/platform/platformtransport.h"
#include "src/platform/platformtransportmanager.h"

namespace qvlink {

class PlatformProxy {
  public:
    enum ConnectionProperty { LOCAL_IPADDRESS = 0, CLUSTER_INFO_SUPPORTED = 1, SUBMGMT_SUPPORTED = 2 };

    using EventCallback = PlatformConnection::EventCallback;
    using RequestCallback = PlatformConnection::RequestCallback;

    virtual ~PlatformProxy();

    // Adds a platform for `address`: its id.
    virtual int addPlatform(const PlatformAddress& address) = 0;

    virtual int start();

    // Starts the connection of `platformId`; its events reach
    // `eventCallback`.
    virtual int startConnection(int platformId, const EventCallback& eventCallback,
                                const foundation::TimeInterval& connectTimeout);

    virtual void stopConnection(int platformId, bool asynchronous);

    virtual int stop(bool asynchronous);

    virtual void setDefaultConnection(const ConnectionContext& context);

    // Sends a message, after the transport's flush: 0 SUCCESS, 1 FAILURE
    // (a bad context too), 2 MESSAGE_TOO_LARGE.
    virtual int sendMessageSync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                                const ConnectionContext& context) = 0;

    // The same without the flush.
    virtual int sendMessageAsync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                                 const ConnectionContext& context) = 0;

    // Sends a request through the connection of `context`, with the
    // authorization options of `identity` (may be null) for it.
    virtual int sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                            const std::shared_ptr<const UserHandleImpl>& identity,
                            const RequestCallback& callback, unsigned int* contextIdOut,
                            const ConnectionContext& context) = 0;

    virtual int cancelRequest(unsigned int contextId, const ConnectionContext& context);

    // Replaces the server address of `platformId` for its next start: 0, or
    // -1 for a refused address.
    virtual int setPlatformAddress(int platformId, const std::string& host, std::uint16_t port) = 0;

    // The current context of `platformId`; the invalid context (-2, 0) when
    // there is none.
    virtual ConnectionContext connectionContext(int platformId);

    virtual std::string endpointDescription(const ConnectionContext& context) = 0;

    // The connection's point-of-presence id, also stored in `out`.
    virtual std::string pointOfPresenceId(std::string* out, const ConnectionContext& context);

    // 0 never connected, 1 legacy, 2 routed.
    virtual int connectionKind(const ConnectionContext& context);

    // 0 and the value of the server property `name`, else non-zero.
    virtual int getProperty(std::string* value, const std::string& name,
                            const ConnectionContext& context);

    // Whether the connection that `context` names is up: the default
    // context asks about the default connection, any other context only
    // while it is its platform's current one (false for an older one).
    virtual bool isConnected(const ConnectionContext& context);

    virtual std::vector<int> platformIds(std::vector<int>* out);

    virtual int numPlatforms();

    virtual int getTlsStatus(TlsStatus* status, const ConnectionContext& context) = 0;

    virtual bool isCompressed(const ConnectionContext& context) = 0;

    // The number of connected platforms; the number of platforms goes to
    // `numPlatforms`.
    virtual int numConnected(int* numPlatforms);

    virtual bool hasPendingWrites() = 0;

    // `getProperty` of the property's name; -1 with a WARN for an unknown
    // property.
    int connectionProperty(std::string* value, int property, const ConnectionContext& context);
};

}  // namespace qvlink

#endif
