#ifndef GROUPS_API_CONNECTORS_COMPRESSEDSTREAMSOCKETFACTORY_H
#define GROUPS_API_CONNECTORS_COMPRESSEDSTREAMSOCKETFACTORY_H

// `CompressedStreamSocketFactory`: makes the compressing sockets that
// replace a connection's socket once the session negotiation has settled
// its compression scheme, and destroys them. Scheme 0 (no compression)
// gives a `ForwardingStreamSocket`, scheme 1 (zlib) a `ZlibStreamSocket`;
// the other schemes (2 LZW, 3 LZ4) have no socket.
//
// The factory wraps either a socket handed to it (taking its managed
// pointer over) or a socket of its plain factory; sockets of the plain
// factory go back to it without their handle being closed when the
// wrapper is destroyed. Making the factory starts the socket library and
// destroying it cleans it up (as every `InetStreamSocketFactory` does). It
// owns neither the plain factory nor the allocator; both must outlive it
// and every socket it made. Thread-safe.

#include "foundation/memory/allocator.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/managedstreamsocket.h"
#include "groups/api/connectors/compressedstreamsocket.h"

namespace qvlink::api {

class CompressedStreamSocketFactory : public foundation::InetStreamSocketFactory {
  public:
    // Sockets made by `allocate()` and `allocate(handle)` wrap sockets of
    // `plainFactory` with `mode` and `scheme`; zlib sockets deflate at
    // `level` (-1: zlib's default). The sockets come from `allocator`
    // (null: the default).
    CompressedStreamSocketFactory(foundation::InetStreamSocketFactory* plainFactory,
                                  foundation::BlockingMode::Value mode, int scheme, int level,
                                  foundation::Allocator* allocator = nullptr);

    ~CompressedStreamSocketFactory() override;

    CompressedStreamSocketFactory(const CompressedStreamSocketFactory&) = delete;
    CompressedStreamSocketFactory& operator=(const CompressedStreamSocketFactory&) = delete;

    // A socket over `*socket`, which it takes over on success: scheme 0 a
    // forwarding socket that sets the wrapped socket to `mode`, scheme 1 a
    // zlib socket that behaves as `mode` with the factory's level. Any
    // other scheme logs "Failed due to unknown compression: <scheme>" at
    // ERROR and gives null, leaving the socket with the caller.
    CompressedStreamSocket* allocate(foundation::ManagedStreamSocket* socket,
                                     foundation::BlockingMode::Value mode, int scheme);

    // The same with the socket's own blocking mode (the factory's mode when
    // the socket cannot tell).
    CompressedStreamSocket* allocate(foundation::ManagedStreamSocket* socket, int scheme);

    // A new TCP socket of the plain factory, wrapped with the factory's
    // mode and scheme; null when either step fails (a new TCP socket that
    // cannot be wrapped is closed).
    foundation::StreamSocket* allocate() override;

    // The same over an existing handle; a socket that cannot be wrapped
    // goes back to the plain factory with its handle left open.
    foundation::StreamSocket* allocate(foundation::SocketHandle handle) override;

    // `deallocate(socket, true)`.
    void deallocate(foundation::StreamSocket* socket) override;

    // With `closeHandle`, first shuts the socket down in both directions
    // (which flushes what a zlib socket still holds) and closes its handle;
    // then destroys it, which gives the wrapped socket back through its
    // deleter. `socket` must be a socket of this factory's kinds (a fatal
    // assertion otherwise).
    void deallocate(foundation::StreamSocket* socket, bool closeHandle) override;

    foundation::BlockingMode::Value blockingMode() const { return d_mode; }
    int compressionScheme() const { return d_scheme; }
    int compressionLevel() const { return d_level; }

  private:
    // `socket` of the plain factory, wrapped; null when it cannot be.
    foundation::StreamSocket* wrapPlainSocket(foundation::StreamSocket* socket, bool ownsHandle);

    foundation::InetStreamSocketFactory* d_plainFactory_p;
    foundation::BlockingMode::Value d_mode;
    int d_scheme;
    int d_level;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
