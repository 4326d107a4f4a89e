#ifndef SRC_PLATFORM_SESSIONPOOL_H
#define SRC_PLATFORM_SESSIONPOOL_H

// The library's view of the transport session pool in which every TCP
// session of a session's platform transports lives. `SessionPool` is the
// interface: transports connect through it, the connection adapter imports
// sockets it connected itself. `SessionPoolImpl` forwards every operation to
// one `foundation::TransportSessionPool` and returns the pool's result
// unchanged (0 on success).

#include "foundation/memory/allocator.h"
#include "foundation/socket/channelpoolconfiguration.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/socketoptions.h"
#include "foundation/socket/transportsession.h"
#include "foundation/socket/transportsessionpool.h"
#include "foundation/time/timeinterval.h"

namespace qvlink {

class SessionPool {
  public:
    // (state, handle, session, user data); the states are those of
    // `foundation::SessionState`.
    using SessionStateCallback = foundation::TransportSessionPool::SessionStateCallback;

    virtual ~SessionPool();

    virtual int start() = 0;
    virtual int stop() = 0;

    // Connects to `address` in up to `numAttempts` attempts `attemptInterval`
    // apart and has `factory` make the session; `*handle` names the
    // connection from now on.
    virtual int connect(int* handle, const SessionStateCallback& callback,
                        const foundation::IPv4Address& address, int numAttempts,
                        const foundation::TimeInterval& attemptInterval,
                        foundation::TransportSessionFactory* factory, void* userData,
                        const foundation::SocketOptions* socketOptions = nullptr,
                        const foundation::IPv4Address* localAddress = nullptr) = 0;

    // Takes over the connected `socket` and has `factory` make the session.
    virtual int import(int* handle, const SessionStateCallback& callback,
                       foundation::ManagedStreamSocket* socket,
                       foundation::TransportSessionFactory* factory, void* userData) = 0;

    // Closes the connection or connect of `handle`.
    virtual int closeHandle(int handle) = 0;
};

class SessionPoolImpl : public SessionPool {
  public:
    SessionPoolImpl(const foundation::ChannelPoolConfiguration& configuration,
                    const foundation::TransportSessionPool::PoolStateCallback& poolStateCallback,
                    foundation::Allocator* allocator = nullptr);

    ~SessionPoolImpl() override;

    SessionPoolImpl(const SessionPoolImpl&) = delete;
    SessionPoolImpl& operator=(const SessionPoolImpl&) = delete;

    int start() override;
    int stop() override;
    int connect(int* handle, const SessionStateCallback& callback,
                const foundation::IPv4Address& address, int numAttempts,
                const foundation::TimeInterval& attemptInterval,
                foundation::TransportSessionFactory* factory, void* userData,
                const foundation::SocketOptions* socketOptions = nullptr,
                const foundation::IPv4Address* localAddress = nullptr) override;
    int import(int* handle, const SessionStateCallback& callback,
               foundation::ManagedStreamSocket* socket,
               foundation::TransportSessionFactory* factory, void* userData) override;
    int closeHandle(int handle) override;

    const foundation::TransportSessionPool& pool() const { return d_pool; }

  private:
    foundation::TransportSessionPool d_pool;
};

}  // namespace qvlink

#endif
