#ifndef FOUNDATION_SOCKET_SOCKETBUFFER_H
#define FOUNDATION_SOCKET_SOCKETBUFFER_H

// The buffer descriptors of vectored socket reads and writes: an address and
// a length (never negative). `SocketBuffer` addresses writable memory (reads fill it, writes
// send it); `ConstSocketBuffer` addresses constant data (writes only).
//
// Both have the layout of the system's own I/O vector element, so an array
// of them is handed to the vectored system calls without copying (the socket
// primitives check the layout at compile time).

#include <cstddef>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

class SocketBuffer {
  public:
    SocketBuffer() = default;
    SocketBuffer(void* buffer, int length)
    : d_buffer_p(buffer)
    , d_length(static_cast<std::size_t>(length))
    {
        QV_ASSERT_OPT(length >= 0);
    }

    void setBuffer(void* buffer, int length)
    {
        QV_ASSERT_OPT(length >= 0);
        d_buffer_p = buffer;
        d_length = static_cast<std::size_t>(length);
    }

    void* buffer() const { return d_buffer_p; }
    int length() const { return static_cast<int>(d_length); }

  private:
    void* d_buffer_p = nullptr;
    std::size_t d_length = 0;
};

class ConstSocketBuffer {
  public:
    ConstSocketBuffer() = default;
    ConstSocketBuffer(const void* buffer, int length)
    : d_buffer_p(buffer)
    , d_length(static_cast<std::size_t>(length))
    {
        QV_ASSERT_OPT(length >= 0);
    }

    void setBuffer(const void* buffer, int length)
    {
        QV_ASSERT_OPT(length >= 0);
        d_buffer_p = buffer;
        d_length = static_cast<std::size_t>(length);
    }

    const void* buffer() const { return d_buffer_p; }
    int length() const { return static_cast<int>(d_length); }

  private:
    const void* d_buffer_p = nullptr;
    std::size_t d_length = 0;
};

}  // namespace qvlink::foundation

#endif
