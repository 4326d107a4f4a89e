/*
 * Wraps one transport session pool behind an interface, so callers depend on SessionPool and not
 * on the pool class. Arguments pass through unchecked, and no state is kept besides the pool
 * itself.
 */
#include "src/platform/sessionpool.h"

namespace qvlink {

SessionPool::~SessionPool() = default;

SessionPoolImpl::SessionPoolImpl(
    const foundation::ChannelPoolConfiguration& configuration,
    const foundation::TransportSessionPool::PoolStateCallback& poolStateCallback,
    foundation::Allocator* allocator)
: d_pool(configuration, poolStateCallback, allocator)
{
}

SessionPoolImpl::~SessionPoolImpl() = default;

int SessionPoolImpl::start()
{
    return d_pool.start();
}

int SessionPoolImpl::stop()
{
    return d_pool.stop();
}

// The pointers are handed on as they are, without a copy or null check here, so their required
// lifetimes are those the underlying pool sets.
int SessionPoolImpl::connect(int* handle, const SessionStateCallback& callback,
                             const foundation::IPv4Address& address, int numAttempts,
                             const foundation::TimeInterval& attemptInterval,
                             foundation::TransportSessionFactory* factory, void* userData,
                             const foundation::SocketOptions* socketOptions,
                             const foundation::IPv4Address* localAddress)
{
    return d_pool.connect(handle, callback, address, numAttempts, attemptInterval, factory,
                          userData, socketOptions, localAddress);
}

int SessionPoolImpl::import(int* handle, const SessionStateCallback& callback,
                            foundation::ManagedStreamSocket* socket,
                            foundation::TransportSessionFactory* factory, void* userData)
{
    return d_pool.import(handle, callback, socket, false, false, factory, userData);
}

// The close callback passed on is empty, so the caller learns the outcome of the request from the
// return value and gets no callback through that argument.
int SessionPoolImpl::closeHandle(int handle)
{
    return d_pool.closeHandle(handle, foundation::TransportSessionPool::CloseCallback());
}

}  // namespace qvlink
