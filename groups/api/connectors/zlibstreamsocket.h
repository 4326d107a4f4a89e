#ifndef GROUPS_API_CONNECTORS_ZLIBSTREAMSOCKET_H
#define GROUPS_API_CONNECTORS_ZLIBSTREAMSOCKET_H

// `ZlibStreamSocket`: a stream socket that deflates everything written to
// it and inflates everything read from it, as one raw zlib stream in each
// direction over the socket it wraps (zlib format, window 15). Every write
// ends in a sync flush, so the peer can inflate everything written so far;
// the streams are never finished, so no trailer is ever sent.
//
// The wrapped socket is always non-blocking. Towards its user the socket
// behaves like the plain socket it replaces: in non-blocking mode (1) an
// operation that cannot proceed returns -4; in blocking mode (0) it waits
// for the wrapped socket instead (a blocking read waits until it can
// deliver something, not until the caller's buffers are full).
//
// Writes: compressed bytes wait in a 16,384-byte output buffer until the
// wrapped socket takes them; a flush that does not fit is completed by the
// same write (or, when it cannot be handed on, by the next one). When a non-blocking write consumed input but
// its compressed bytes could not all be handed on, it reports one byte
// less than it consumed and remembers that it owes that byte: the caller,
// seeing an incomplete write, writes again starting with that byte, which
// is then skipped instead of being compressed a second time, after what
// waits has been flushed. Every caller of a stream socket continues a
// partial write that way.
//
// Reads: compressed input is gathered in a 16,384-byte input buffer and
// inflated straight into the caller's memory. A read returns the bytes
// delivered, else -4 (would block), -1 (end of stream, or the receive side
// was shut down), -2 or -5 (zlib failure, -5 when zlib ran out of memory),
// or the wrapped socket's status.
//
// zlib's memory and the stream records come from the socket's allocator;
// the two buffers from the default allocator. Not thread-safe, except
// `statistics`.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"
#include "groups/api/connectors/compressedstreamsocket.h"

namespace qvlink::api {

class ZlibStreamSocket : public CompressedStreamSocket {
  public:
    // Bytes in each of the two buffers.
    static constexpr int k_BUFFER_SIZE = 16384;

    // Buffer descriptors of `readv` and `writev` that are copied without
    // using the heap.
    static constexpr int k_MAX_LOCAL_BUFFERS = 64;

    // Takes `*socket` over (leaving it empty); behaves as blocking when
    // `mode` is 0; deflates at `level` (-1: zlib's default). Switches the
    // wrapped socket to non-blocking mode (a failure is logged at ERROR).
    ZlibStreamSocket(foundation::ManagedStreamSocket* socket, foundation::BlockingMode::Value mode,
                     int level, foundation::Allocator* allocator = nullptr);

    // Frees both buffers, ends and frees the deflate and then the inflate
    // stream if they are still live, and gives the wrapped socket back
    // through its deleter. Waiting compressed bytes are not flushed.
    ~ZlibStreamSocket() override;

    // Not supported: a fatal assertion.
    int accept(foundation::StreamSocket** result, foundation::IPv4Address* peer) override;
    int accept(foundation::StreamSocket** result) override;
    int awaitAccept(const foundation::TimeInterval& deadline) override;

    int read(char* buffer, int numBytes) override;
    int readv(const foundation::SocketBuffer* buffers, int numBuffers) override;

    // Bytes accepted; when none were: the flush status (-4 would block, or
    // the wrapped socket's error), -3 after the send side was shut down, or
    // a zlib failure status.
    int write(const char* buffer, int numBytes) override;
    int writev(const foundation::ConstSocketBuffer* buffers, int numBuffers) override;
    int writev(const foundation::SocketBuffer* buffers, int numBuffers) override;

    // Only changes how this socket behaves towards its user; 0.
    int setBlockingMode(foundation::BlockingMode::Value mode) override;

    // Flushes waiting compressed bytes once without waiting (while the send
    // side is open), shuts the wrapped socket down in `direction` and ends
    // the streams of the directions shut: SHUTDOWN_RECEIVE the inflate
    // stream, SHUTDOWN_SEND the deflate stream, SHUTDOWN_BOTH both,
    // SHUTDOWN_GRACEFUL neither. The wrapped socket's result.
    int shutdown(foundation::ShutdownType::Value direction) override;

    // Waiting for writability while no compressed bytes wait reports 1
    // (WAIT_WRITE) at once; otherwise the wrapped socket waits.
    int awaitIo(foundation::IoWaitKind::Value kind) override;

    // The wrapped socket waits; for WAIT_WRITE with no compressed bytes
    // waiting the result is 1, or'ed with the wrapped socket's result when
    // that is positive.
    int awaitIo(foundation::IoWaitKind::Value kind,
                const foundation::TimeInterval& deadline) override;

    // 0 (BLOCKING) or 1 (NONBLOCKING) as set by `setBlockingMode`; 0.
    int getBlockingMode(foundation::BlockingMode::Value* result) const override;

    // True while a write owes its caller the byte it did not report.
    bool owesByte() const { return d_owedByte; }

    // Compressed bytes waiting for the wrapped socket.
    int pendingCompressedBytes() const { return int(d_compression.pending()); }

    // Received compressed bytes not inflated yet.
    int pendingDecompressionBytes() const { return int(d_decompression.pending()); }

  private:
    // One zlib stream record with the state of its life.
    struct ZStream;

    struct ZStreamDeleter {
        void (*d_function)(ZStream*);
        void operator()(ZStream* stream) const { d_function(stream); }
    };
    using ManagedZStream = std::unique_ptr<ZStream, ZStreamDeleter>;

    // A fixed buffer of k_BUFFER_SIZE bytes with the positions of its next
    // unread byte and of the end of its data; frees its memory.
    class Buffer {
      public:
        explicit Buffer(foundation::Allocator* allocator);
        ~Buffer();
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;

        char* begin() const { return d_begin_p; }
        char* end() const { return d_begin_p + k_BUFFER_SIZE; }
        std::ptrdiff_t pending() const { return d_writePtr_p - d_readPtr_p; }
        std::ptrdiff_t spaceAfter() const { return end() - d_writePtr_p; }
        std::ptrdiff_t spaceBefore() const { return d_readPtr_p - d_begin_p; }
        void rewind() { d_readPtr_p = d_writePtr_p = d_begin_p; }

        char* d_readPtr_p;   // next byte to hand on
        char* d_writePtr_p;  // end of the bytes held

      private:
        foundation::Allocator* d_allocator_p;
        char* d_begin_p;
    };

    // `Direction` is `Deflating` or `Inflating` (zlibstreamsocket.cpp):
    // what ends a stream of that direction and the names of its log lines.

    // Ends a live stream; -7 when it is not live.
    template <class Direction>
    static int endStream(ZStream* stream);
    // Ends a live stream and frees the record.
    template <class Direction>
    static void deleteStream(ZStream* stream);
    // The status for the result `code` (not Z_OK) of a deflate or inflate
    // call: 0 for Z_BUF_ERROR (no progress possible), else -2 or -5 (out of
    // memory), logged at WARN with the socket's addresses.
    template <class Direction>
    int streamFailure(int code) const;

    // A new zeroed stream record from the socket's allocator, with zlib's
    // memory callbacks installed.
    ZStream* newStream();

    // One transfer on the wrapped socket (`transfer`, a read or a write)
    // that moves at least one byte, or its failure. When `blocking`, a
    // transfer that would block (or, with `nothingBlocks`, moved nothing)
    // waits for `kind` and is tried again, and so is an interrupted one.
    // `*calls` counts the transfers.
    template <class Transfer>
    int transferOnce(Transfer&& transfer, foundation::IoWaitKind::Value kind, bool blocking,
                     bool nothingBlocks, int* calls);

    // `internal` (internalRead or internalWrite) over a copy of the buffer
    // list, which it may change: on the stack when it fits, else on the heap.
    template <class Target, class Source>
    int overCopy(const Source* buffers, int numBuffers,
                 int (ZlibStreamSocket::*internal)(Target*, int));

    int internalWrite(foundation::ConstSocketBuffer* buffers, int numBuffers);
    int compressBuffers(foundation::ConstSocketBuffer** buffers, int* numBuffers);
    // True while zlib holds output of the last flush that is not in the
    // compression buffer yet.
    bool deflateHoldsOutput();
    int compressToBuffer(const char* data, int length, bool flush);
    int flushCompressionBuffer(bool blocking);

    int internalRead(foundation::SocketBuffer* buffers, int numBuffers);
    int decompressToBuffer(char* destination, int length, bool flush);
    int readToDecompressionBuffer(bool blocking);

    ManagedZStream d_inflateStream;
    ManagedZStream d_deflateStream;
    Buffer d_compression;    // compressed output waiting for the wrapped socket
    Buffer d_decompression;  // compressed input read from the wrapped socket
    bool d_blockingMode;
    bool d_owedByte;
    // The last sync flush ran out of output space before it completed.
    bool d_flushIncomplete;
    int d_level;
    foundation::IPv4Address d_localAddress;
    foundation::IPv4Address d_peerAddress;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
