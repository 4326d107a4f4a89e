/*
 * Wraps a stream socket in a forwarding or zlib socket picked by the scheme number, and later
 * destroys such wrappers. The `allocate` overloads meet in the three-argument one, which builds
 * the wrapper from the factory's allocator; the two that start from the plain factory go through
 * `wrapPlainSocket` on the way. `deallocate` undoes what `makeFrom` did, so a wrapper made here
 * has to come back here instead of being deleted.
 */
#include "groups/api/connectors/compressedstreamsocketfactory.h"

#include <new>

#include "foundation/logging/log.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/system/assert.h"
#include "groups/api/connectors/zlibstreamsocket.h"

namespace qvlink::api {

using foundation::BlockingMode;
using foundation::ManagedStreamSocket;
using foundation::StreamSocket;

namespace {

// Makes a T from `allocator`; the memory is given back when the
// constructor throws.
template <class T, class... Args>
T* makeFrom(foundation::Allocator* allocator, Args&&... args)
{
    void* memory = allocator->allocate(sizeof(T));
    try {
        return new (memory) T(std::forward<Args>(args)...);
    }
    catch (...) {
        allocator->deallocate(memory);
        throw;
    }
}

// Counterpart of `makeFrom`. `T` must be the type the object was made as, since the pointer goes
// to the allocator as it stands and has to be the address that `allocate` returned.
template <class T>
void destroyFrom(foundation::Allocator* allocator, T* object)
{
    object->~T();
    allocator->deallocate(object);
}

}  // namespace

CompressedStreamSocketFactory::CompressedStreamSocketFactory(
    foundation::InetStreamSocketFactory* plainFactory, BlockingMode::Value mode, int scheme,
    int level, foundation::Allocator* allocator)
: foundation::InetStreamSocketFactory(allocator)
, d_plainFactory_p(plainFactory)
, d_mode(mode)
, d_scheme(scheme)
, d_level(level)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

CompressedStreamSocketFactory::~CompressedStreamSocketFactory() = default;

CompressedStreamSocket* CompressedStreamSocketFactory::allocate(ManagedStreamSocket* socket,
                                                                BlockingMode::Value mode,
                                                                int scheme)
{
    QV_LOG_SET_CATEGORY("CompressedStreamSocketFactory::allocate");

    switch (scheme) {
    case 0:
        QV_LOG_DEBUG << "Allocated forwarding socket";
        return makeFrom<ForwardingStreamSocket>(d_allocator_p, socket, mode);
    case 1:
        QV_LOG_DEBUG << "Allocated zlib socket";
        return makeFrom<ZlibStreamSocket>(d_allocator_p, socket, mode, d_level, d_allocator_p);
    default:
        QV_LOG_ERROR << "Failed due to unknown compression: " << scheme;
        return nullptr;
    }
}

CompressedStreamSocket* CompressedStreamSocketFactory::allocate(ManagedStreamSocket* socket,
                                                                int scheme)
{
    BlockingMode::Value mode = d_mode;
    if ((*socket)->getBlockingMode(&mode) != 0) {
        // Whatever the failed call left in `mode` is dropped in favour of the factory's own mode.
        mode = d_mode;
    }
    return allocate(socket, mode, scheme);
}

StreamSocket* CompressedStreamSocketFactory::wrapPlainSocket(StreamSocket* socket,
                                                             bool ownsHandle)
{
    foundation::InetStreamSocketFactory* plain = d_plainFactory_p;
    // The deleter captures the plain factory by value, not `this`. It runs when the finished
    // wrapper is destroyed, or at the end of this method when no wrapper was made and the handle
    // belongs to the caller; either way the handle stays open.
    ManagedStreamSocket managed(socket, [plain](StreamSocket* s) { plain->deallocate(s, false); });
    StreamSocket* result = allocate(&managed, d_mode, d_scheme);
    // `release` empties `managed`, so its deleter does not hand the same socket back a second
    // time.
    if (!result && ownsHandle) {
        // Nobody else knows the new handle: close it with the socket.
        plain->deallocate(managed.release(), true);
    }
    return result;
}

StreamSocket* CompressedStreamSocketFactory::allocate()
{
    StreamSocket* socket = d_plainFactory_p->allocate();
    return socket ? wrapPlainSocket(socket, true) : nullptr;
}

StreamSocket* CompressedStreamSocketFactory::allocate(foundation::SocketHandle handle)
{
    StreamSocket* socket = d_plainFactory_p->allocate(handle);
    return socket ? wrapPlainSocket(socket, false) : nullptr;
}

void CompressedStreamSocketFactory::deallocate(StreamSocket* socket)
{
    deallocate(socket, true);
}

void CompressedStreamSocketFactory::deallocate(StreamSocket* socket, bool closeHandle)
{
    if (!socket) {
        return;
    }
    if (closeHandle) {
        // Both the shutdown and `handle()` go through the wrapper, so these steps must come before
        // it is destroyed below.
        socket->shutdown(foundation::ShutdownType::SHUTDOWN_BOTH);
        foundation::SocketImpUtil::close(socket->handle());
    }
    if (ZlibStreamSocket* zlib = dynamic_cast<ZlibStreamSocket*>(socket)) {
        destroyFrom(d_allocator_p, zlib);
    }
    else if (ForwardingStreamSocket* forwarding = dynamic_cast<ForwardingStreamSocket*>(socket)) {
        destroyFrom(d_allocator_p, forwarding);
    }
    else {
        QV_ASSERT_OPT(false && "Unsupported streamSocket at deallocate");
    }
}

}  // namespace qvlink::api
