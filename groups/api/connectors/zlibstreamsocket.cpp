/*
 * Wraps a stream socket in zlib. Written bytes go through deflate into `d_compression` and from
 * there to the wrapped socket; read bytes come from the wrapped socket into `d_decompression` and
 * go through inflate into the caller's buffers. The wrapped socket is set non-blocking, and
 * blocking calls are built on top by waiting in `transferOnce`. The two directions have separate
 * streams and buffers, and shutting one down drops its stream, after which its calls fail at once.
 * A write whose output could not all be sent reports one byte less than it consumed, so that the
 * caller comes back.
 */
#include "groups/api/connectors/zlibstreamsocket.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/system/assert.h"

namespace qvlink::api {

using foundation::BlockingMode;
using foundation::ConstSocketBuffer;
using foundation::IoWaitKind;
using foundation::IPv4Address;
using foundation::ShutdownType;
using foundation::SocketBuffer;
using foundation::StreamSocket;
using foundation::TimeInterval;

// Carries its own allocator, so that the deleter can release it without reaching the socket.
// `d_live` limits the zlib end call to streams whose initialisation succeeded.
struct ZlibStreamSocket::ZStream {
    z_stream d_stream;
    bool d_live;  // initialised and not ended yet
    foundation::Allocator* d_allocator_p;
};

namespace {

// zlib's memory callbacks; the opaque value is the socket's allocator.
// Running out of memory is reported to zlib as a null result, which it
// turns into Z_MEM_ERROR.
voidpf zlibAllocate(voidpf opaque, uInt items, uInt size)
{
    // An exception must not unwind through zlib's C code, so it is stopped here.
    try {
        // The product is formed in 64 bits, because two 32-bit factors can exceed 32 bits.
        return static_cast<foundation::Allocator*>(opaque)->allocate(std::uint64_t(items) * size);
    }
    catch (const std::bad_alloc&) {
        return Z_NULL;
    }
}

void zlibFree(voidpf opaque, voidpf address)
{
    static_cast<foundation::Allocator*>(opaque)->deallocate(address);
}

// zlib takes unsigned, non-const pointers even for input, which it only reads; the cast therefore
// does not lead to writes into the caller's constant data.
inline Bytef* bytes(const char* data)
{
    return reinterpret_cast<Bytef*>(const_cast<char*>(data));
}

// The two directions of the socket's zlib streams: what ends a stream, and
// the categories of the log lines about it (the step that compresses or
// decompresses, the end, the deleter, and an unknown zlib status, whose
// category also names the zlib call).
struct Deflating {
    static constexpr char k_STEP_CATEGORY[] = "ZlibStreamSocket::compressToBuffer";
    static constexpr char k_END_CATEGORY[] = "deflateStreamEnd";
    static constexpr char k_DELETER_CATEGORY[] = "deflateStreamDeleter";
    static constexpr char k_ERROR_CATEGORY[] = "deflate";
    static int end(z_stream* stream) { return ::deflateEnd(stream); }
};

struct Inflating {
    static constexpr char k_STEP_CATEGORY[] = "ZlibStreamSocket::decompressToBuffer";
    static constexpr char k_END_CATEGORY[] = "inflateStreamEnd";
    static constexpr char k_DELETER_CATEGORY[] = "inflateStreamDeleter";
    static constexpr char k_ERROR_CATEGORY[] = "inflate";
    static int end(z_stream* stream) { return ::inflateEnd(stream); }
};

}  // namespace

// --- Buffer ------------------------------------------------------------------

ZlibStreamSocket::Buffer::Buffer(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_begin_p(static_cast<char*>(d_allocator_p->allocate(k_BUFFER_SIZE)))
{
    rewind();
}

ZlibStreamSocket::Buffer::~Buffer()
{
    d_allocator_p->deallocate(d_begin_p);
}

// --- zlib streams -----------------------------------------------------------

ZlibStreamSocket::ZStream* ZlibStreamSocket::newStream()
{
    void* memory = d_allocator_p->allocate(sizeof(ZStream));
    // The parentheses zero the whole structure, so zlib finds no input and null pointers. The
    // memory callbacks and the opaque pointer must follow before the init call, which already
    // allocates through them.
    ZStream* stream = new (memory) ZStream();
    stream->d_stream.zalloc = &zlibAllocate;
    stream->d_stream.zfree = &zlibFree;
    stream->d_stream.opaque = d_allocator_p;
    stream->d_live = false;
    stream->d_allocator_p = d_allocator_p;
    return stream;
}

// Gives zlib's status, or -7 for a stream that is not live. The mark is cleared even when zlib
// reports an error, so a stream is ended at most once. Such an error is only traced: deflate, for
// one, reports a data error when it is ended with output still undelivered.
template <class Direction>
int ZlibStreamSocket::endStream(ZStream* stream)
{
    QV_LOG_SET_CATEGORY(Direction::k_END_CATEGORY);
    QV_LOG_TRACE << "Called for " << static_cast<const void*>(stream);
    if (!stream->d_live) {
        return -7;
    }
    const int ret = Direction::end(&stream->d_stream);
    stream->d_live = false;
    if (ret != Z_OK) {
        QV_LOG_TRACE << "ret: " << ret << " "
                     << (stream->d_stream.msg ? stream->d_stream.msg : "");
    }
    return ret;
}

template <class Direction>
void ZlibStreamSocket::deleteStream(ZStream* stream)
{
    QV_LOG_SET_CATEGORY(Direction::k_DELETER_CATEGORY);
    QV_LOG_TRACE << "Called for " << static_cast<const void*>(stream);
    if (stream->d_live) {
        endStream<Direction>(stream);
    }
    // The pointer is stored inside the object, so it has to be read before the destructor runs.
    foundation::Allocator* allocator = stream->d_allocator_p;
    stream->~ZStream();
    allocator->deallocate(stream);
}

// Translates a zlib status other than Z_OK into a result of this socket. Z_BUF_ERROR only says
// that no progress was possible with the present input and space, so it becomes 0 without a log
// line, and callers then supply more of either. Negative results end the operation.
template <class Direction>
int ZlibStreamSocket::streamFailure(int code) const
{
    if (code == Z_BUF_ERROR) {
        return 0;
    }
    {
        QV_LOG_SET_CATEGORY(Direction::k_STEP_CATEGORY);
        QV_LOG_WARN << Direction::k_ERROR_CATEGORY << ": error return code: " << code
                    << " (local = " << d_localAddress << " peer = " << d_peerAddress
                    << " handle = " << handle() << ")";
    }
    switch (code) {
    case Z_NEED_DICT:
    case Z_DATA_ERROR:
    case Z_STREAM_ERROR:
        return -2;
    case Z_MEM_ERROR:
        return -5;
    default: {
        QV_LOG_SET_CATEGORY(Direction::k_ERROR_CATEGORY);
        QV_LOG_WARN << "unknown return code: " << code;
        return -2;
    }
    }
}

// --- Construction -------------------------------------------------------------

ZlibStreamSocket::ZlibStreamSocket(foundation::ManagedStreamSocket* socket,
                                   BlockingMode::Value mode, int level,
                                   foundation::Allocator* allocator)
: CompressedStreamSocket(socket)
, d_inflateStream(nullptr, ZStreamDeleter{&deleteStream<Inflating>})
, d_deflateStream(nullptr, ZStreamDeleter{&deleteStream<Deflating>})
, d_compression(nullptr)
, d_decompression(nullptr)
, d_blockingMode(mode == BlockingMode::BLOCKING)
, d_owedByte(false)
, d_flushIncomplete(false)
, d_level(level)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    QV_LOG_SET_CATEGORY("ZlibStreamSocket::ZlibStreamSocket");

    wrappedSocket()->localAddress(&d_localAddress);
    wrappedSocket()->peerAddress(&d_peerAddress);

    // A stream that zlib cannot initialise stays marked as not live: it is
    // never ended, and every use of it fails with Z_STREAM_ERROR (-2).
    d_inflateStream.reset(newStream());
    d_inflateStream->d_live = ::inflateInit(&d_inflateStream->d_stream) == Z_OK;
    d_deflateStream.reset(newStream());
    d_deflateStream->d_live = ::deflateInit(&d_deflateStream->d_stream, d_level) == Z_OK;

    // Done whatever `mode` asks for: the mode is kept in `d_blockingMode`, and blocking is
    // imitated by waiting between non-blocking calls. A failure here is logged but does not stop
    // the construction.
    const int ret = wrappedSocket()->setBlockingMode(BlockingMode::NONBLOCKING);
    if (ret != 0) {
        QV_LOG_ERROR << "Failed to set non-blocking on inetStream, "
                     << " local = " << d_localAddress << " peer = " << d_peerAddress
                     << " handle = " << handle() << " ret = " << ret;
    }
}

// Nothing is flushed here: compressed bytes still pending are dropped with their buffer.
// `shutdown` is the call that makes a last attempt to send them.
ZlibStreamSocket::~ZlibStreamSocket() = default;

// --- Writing ------------------------------------------------------------------

int ZlibStreamSocket::compressToBuffer(const char* data, int length, bool flush)
{
    // The first byte was compressed by the previous write, which reported
    // it as not written.
    int skipped = 0;
    // Suppose "abc" was compressed but not fully sent and the write reported 2. The caller returns
    // with "cd": "c" is skipped, "d" is compressed, and the result is 1 + 1 = 2. This works only
    // if the caller resumes with the byte reported as unwritten. An empty write leaves the debt
    // standing.
    if (d_owedByte && length != 0) {
        d_owedByte = false;
        ++data;
        --length;
        skipped = 1;
        if (length == 0) {
            return 1;
        }
    }

    z_stream& stream = d_deflateStream->d_stream;
    stream.next_out = bytes(d_compression.d_writePtr_p);
    stream.avail_out = uInt(d_compression.spaceAfter());
    stream.next_in = bytes(data);
    stream.avail_in = uInt(length);

    // A sync flush makes everything written so far decodable by the peer, at some cost in
    // compression; without it, zlib may hold input back to compress it better.
    const int rc = ::deflate(&stream, flush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    if (rc != Z_OK) {
        // Nothing was consumed: the skipped byte is still owed.
        d_owedByte = d_owedByte || skipped != 0;
        return streamFailure<Deflating>(rc);
    }

    d_compression.d_writePtr_p = reinterpret_cast<char*>(stream.next_out);
    if (flush) {
        // zlib completes a flush only when it returns with output space
        // left; otherwise it must be called again with more space.
        d_flushIncomplete = stream.avail_out == 0;
    }
    // Counts what the caller may regard as taken. With one byte skipped, 9 offered and 4 left in
    // `avail_in`, the result is 1 + (9 - 4) = 6.
    return skipped + (length - int(stream.avail_in));
}

// Tells whether deflate must be called again although no input is left. `deflatePending` covers
// output that is generated but not handed out, and the flag covers a flush that ran out of space
// and has to be repeated.
bool ZlibStreamSocket::deflateHoldsOutput()
{
    unsigned pendingBytes = 0;
    int pendingBits = 0;
    return d_flushIncomplete ||
           (::deflatePending(&d_deflateStream->d_stream, &pendingBytes, &pendingBits) == Z_OK &&
            (pendingBytes != 0 || pendingBits != 0));
}

// Compresses as many buffers as fit and moves the caller's array pointer, count and partly used
// entry forward, so the next call resumes where this one stopped. The entries are modified, which
// is why callers pass copies.
int ZlibStreamSocket::compressBuffers(ConstSocketBuffer** buffers, int* numBuffers)
{
    int consumed = 0;
    int last = 0;
    while (*numBuffers > 0 && d_compression.spaceAfter() > 0) {
        ConstSocketBuffer& buffer = **buffers;
        const char* data = static_cast<const char*>(buffer.buffer());
        const int length = buffer.length();
        // Only the last buffer asks for a flush, so a gathered write of several small pieces pays
        // for one flush instead of one for each piece.
        last = compressToBuffer(data, length, *numBuffers == 1);
        if (last < 0) {
            break;
        }
        consumed += last;
        // An empty buffer gives 0 for a length of 0 and is passed over here, so the test for 0
        // below sees only buffers with data left.
        if (last == length) {
            ++*buffers;
            --*numBuffers;
        }
        else if (last == 0) {
            break;  // no progress possible now
        }
        else {
            // With 100 bytes offered and 60 taken, the entry now describes the 40 bytes from `data
            // + 60`.
            buffer.setBuffer(data + last, length - last);
        }
    }

    // Every buffer is used up: move out what zlib still holds of the last
    // flush. This also covers a write that only repeats an owed byte, which
    // calls no deflate of its own.
    if (*numBuffers == 0 && last >= 0 && d_compression.spaceAfter() > 0 &&
        deflateHoldsOutput()) {
        const int rc = compressToBuffer(nullptr, 0, true);
        if (rc < 0 && consumed == 0) {
            last = rc;
        }
    }
    // Bytes that zlib has taken must be reported even if a later step failed; otherwise the caller
    // would send them twice.
    return consumed > 0 ? consumed : last;
}

// Repeats `transfer` until it moves bytes or gives a final result; a non-blocking call returns its
// first result whatever it is. Interrupted transfers and waits are retried. `nothingBlocks` says
// what 0 means: for a write, that nothing was accepted and waiting helps; for a read, the end of
// the stream, which must be returned. `*calls` counts the attempts for the statistics.
template <class Transfer>
int ZlibStreamSocket::transferOnce(Transfer&& transfer, IoWaitKind::Value kind, bool blocking,
                                   bool nothingBlocks, int* calls)
{
    for (;;) {
        const int rc = transfer();
        ++*calls;
        if (rc > 0 || !blocking) {
            return rc;
        }
        if (rc == foundation::SocketStatus::e_ERROR_WOULDBLOCK || (nothingBlocks && rc == 0)) {
            const int wait = wrappedSocket()->awaitIo(kind);
            if (wait < 0 && wait != foundation::SocketStatus::e_ERROR_INTERRUPTED) {
                return wait;
            }
        }
        else if (rc != foundation::SocketStatus::e_ERROR_INTERRUPTED) {
            return rc;
        }
    }
}

// Sends pending output until none is left or a transfer stops making progress. `blocking` is a
// parameter because `shutdown` must not wait, whatever the socket's own mode.
int ZlibStreamSocket::flushCompressionBuffer(bool blocking)
{
    QV_LOG_SET_CATEGORY("ZlibStreamSocket.flushCompressionBuffer");

    int written = 0;
    int writes = 0;
    int rc = 0;
    while (d_compression.pending() > 0) {
        rc = transferOnce(
            [this] {
                return wrappedSocket()->write(d_compression.d_readPtr_p,
                                              int(d_compression.pending()));
            },
            IoWaitKind::WAIT_WRITE, blocking, true, &writes);
        if (rc <= 0) {
            break;
        }
        d_compression.d_readPtr_p += rc;
        written += rc;
    }

    // Would-block is ordinary for a non-blocking socket and is not worth a record; other ways of
    // stopping short are logged.
    if (d_compression.pending() > 0 && rc != foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
        QV_LOG_INFO << "local = " << d_localAddress << ", peer = " << d_peerAddress
                    << ", handle = " << handle() << ", ret = " << rc
                    << ", bytesWritten = " << written << ", writes = " << writes
                    << ", pending = " << d_compression.pending()
                    << ", available = " << d_compression.spaceAfter()
                    << ", blockingMode = " << blocking
                    << (blocking != d_blockingMode ? " (forced)" : "");
    }

    counters().add(Counters::SOCKET_WRITES, std::uint64_t(writes));
    counters().add(Counters::BYTES_WRITTEN_TO_SOCKET, std::uint64_t(written));
    // Partial progress hides the result that stopped the loop. The caller sees bytes still
    // pending, flushes again and gets that result then.
    return written > 0 ? written : rc;
}

// Alternates between emptying the compression buffer and refilling it, until a refill produces
// nothing. In the usual case the first round compresses, the second sends and finds nothing more
// to compress, and the loop ends.
int ZlibStreamSocket::internalWrite(ConstSocketBuffer* buffers, int numBuffers)
{
    counters().add(Counters::WRITE_CALLS, 1);
    if (!d_deflateStream) {
        return foundation::SocketStatus::e_ERROR_CONNDEAD;
    }

    int consumed = 0;
    int result = 0;
    do {
        if (d_compression.pending() > 0) {
            result = flushCompressionBuffer(d_blockingMode);
            if (result <= 0) {
                break;
            }
            // `continue` jumps to the loop condition, which holds while bytes are pending, so no
            // new input is compressed before the old output is gone.
            if (d_compression.pending() > 0) {
                continue;  // flush again
            }
        }
        // Reached only with nothing pending, so no output is lost and deflate gets the whole
        // buffer.
        d_compression.rewind();
        result = compressBuffers(&buffers, &numBuffers);
        if (result < 0) {
            break;
        }
        consumed += result;
    } while (d_compression.pending() > 0);

    int reported = consumed;
    // Reporting the full count would give the caller no reason to call again, and the rest of the
    // output would stay in the buffer. If 10 bytes were consumed and the flush would block, 9 are
    // reported; the retry with the last byte first sends what is pending.
    if (result <= 0 && consumed > 0 && d_compression.pending() > 0) {
        // The last consumed byte is reported as not written; the caller
        // writes it again and it is skipped then.
        d_owedByte = true;
        reported = consumed - 1;
    }

    counters().add(Counters::BYTES_ACCEPTED, std::uint64_t(reported));
    // A one-byte write that was consumed but not sent reports 0 bytes, so the caller gets the
    // would-block or error result instead and repeats that byte.
    return reported > 0 ? reported : result;
}

int ZlibStreamSocket::write(const char* buffer, int numBytes)
{
    ConstSocketBuffer local(buffer, numBytes);
    return internalWrite(&local, 1);
}

// The internal calls advance the buffers they work on, while the callers' arrays are constant, so
// each entry is copied first. Up to `k_MAX_LOCAL_BUFFERS` copies stay on the stack; larger arrays
// use the socket's allocator. Only the descriptions are copied, not the data.
template <class Target, class Source>
int ZlibStreamSocket::overCopy(const Source* buffers, int numBuffers,
                               int (ZlibStreamSocket::*internal)(Target*, int))
{
    Target local[k_MAX_LOCAL_BUFFERS];
    std::vector<Target, foundation::StlAllocator<Target>> heap(d_allocator_p);
    Target* copy = local;
    if (numBuffers > k_MAX_LOCAL_BUFFERS) {
        heap.resize(std::size_t(numBuffers));
        copy = heap.data();
    }
    for (int i = 0; i < numBuffers; ++i) {
        copy[i].setBuffer(buffers[i].buffer(), buffers[i].length());
    }
    return (this->*internal)(copy, numBuffers);
}

int ZlibStreamSocket::writev(const ConstSocketBuffer* buffers, int numBuffers)
{
    return overCopy(buffers, numBuffers, &ZlibStreamSocket::internalWrite);
}

int ZlibStreamSocket::writev(const SocketBuffer* buffers, int numBuffers)
{
    return overCopy(buffers, numBuffers, &ZlibStreamSocket::internalWrite);
}

// --- Reading ------------------------------------------------------------------

int ZlibStreamSocket::decompressToBuffer(char* destination, int length, bool flush)
{
    if (!d_inflateStream) {
        return foundation::SocketStatus::e_ERROR_EOF;
    }
    z_stream& stream = d_inflateStream->d_stream;
    stream.next_in = bytes(d_decompression.d_readPtr_p);
    stream.avail_in = uInt(d_decompression.pending());
    stream.next_out = bytes(destination);
    stream.avail_out = uInt(length);

    // For inflate, a sync flush asks for as much output as fits; the reader requests it for its
    // last buffer.
    const int rc = ::inflate(&stream, flush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    if (rc != Z_OK) {
        return streamFailure<Inflating>(rc);
    }
    // Input can be consumed without giving any output, for example stream header bytes, so a
    // result of 0 does not mean that the read pointer stood still.
    d_decompression.d_readPtr_p = reinterpret_cast<char*>(stream.next_in);
    return length - int(stream.avail_out);
}

int ZlibStreamSocket::readToDecompressionBuffer(bool blocking)
{
    QV_LOG_SET_CATEGORY("ZlibStreamSocket.readToDecompressionBuffer");

    // A full buffer gives 0 without touching the socket. `internalRead` comes here with a full
    // buffer only after a pass that produced bytes, and so does not mistake this 0 for the end of
    // the stream.
    if (d_decompression.spaceAfter() == 0) {
        return 0;
    }
    int reads = 0;
    const int rc = transferOnce(
        [this] {
            return wrappedSocket()->read(d_decompression.d_writePtr_p,
                                         int(d_decompression.spaceAfter()));
        },
        IoWaitKind::WAIT_READ, blocking, false, &reads);
    if (rc > 0) {
        d_decompression.d_writePtr_p += rc;
    }

    if (rc <= 0 && rc != foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
        QV_LOG_INFO << "local = " << d_localAddress << ", peer = " << d_peerAddress
                    << ", handle = " << handle() << ", ret = " << rc
                    << ", bytesRead = " << 0 << ", reads = " << reads
                    << ", pending = " << d_decompression.pending()
                    << ", available = " << d_decompression.spaceAfter()
                    << ", d_blockingMode = " << d_blockingMode;
    }

    counters().add(Counters::SOCKET_READS, std::uint64_t(reads));
    if (rc > 0) {
        counters().add(Counters::BYTES_READ_FROM_SOCKET, std::uint64_t(rc));
    }
    return rc;
}

int ZlibStreamSocket::internalRead(SocketBuffer* buffers, int numBuffers)
{
    QV_LOG_SET_CATEGORY("ZlibStreamSocket.internalRead");

    counters().add(Counters::READ_CALLS, 1);
    if (!d_inflateStream) {
        return foundation::SocketStatus::e_ERROR_EOF;
    }

    int index = 0;
    while (index < numBuffers && buffers[index].length() == 0) {
        ++index;
    }
    // Returned early, because a result of 0 at the end of this method is turned into end of
    // stream.
    if (index == numBuffers) {
        return 0;  // no room to deliver anything
    }

    int total = 0;
    int result = 0;
    for (;;) {
        // Inflate into the caller's buffers while that makes progress.
        int produced = 0;
        int passResult = 0;
        while (index < numBuffers) {
            SocketBuffer& buffer = buffers[index];
            if (buffer.length() == 0) {
                ++index;
                continue;
            }
            const int rc = decompressToBuffer(static_cast<char*>(buffer.buffer()),
                                              buffer.length(), index == numBuffers - 1);
            // 0 means that inflate needs more input, which is fetched below; a negative result is
            // a broken stream.
            if (rc <= 0) {
                passResult = rc;
                break;
            }
            produced += rc;
            if (rc == buffer.length()) {
                ++index;
            }
            else {
                // The rest of a partly filled buffer is offered again, so inflate is asked until
                // it fills the buffer or has nothing more to give.
                buffer.setBuffer(static_cast<char*>(buffer.buffer()) + rc, buffer.length() - rc);
            }
        }
        // Bytes produced in this pass win over a failure that ended it, so they are counted in
        // `total` before anything else is decided.
        result = produced > 0 ? produced : passResult;
        if (result < 0) {
            break;
        }
        total += produced;
        if (index == numBuffers) {
            break;  // every buffer is full
        }

        // Make room for more input.
        if (d_decompression.pending() == 0) {
            // Costs no copying and gives the next socket read the whole buffer.
            d_decompression.rewind();
        }
        else if (d_decompression.spaceAfter() == 0) {
            if (d_decompression.spaceBefore() == 0) {
                // Full of input that inflate cannot use.
                if (produced == 0) {
                    result = foundation::SocketStatus::e_ERROR_UNCLASSIFIED;
                    break;
                }
            }
            else if (produced == 0) {
                // Moves the unread input to the front so that more can follow it: 100 bytes
                // pending at the very end become the first 100, and all the space after them is
                // free again. The two ranges may overlap, hence `memmove`. After a pass that made
                // progress this is put off, as inflate may use up the input by itself.
                const std::ptrdiff_t pending = d_decompression.pending();
                std::memmove(d_decompression.begin(), d_decompression.d_readPtr_p,
                             std::size_t(pending));
                d_decompression.d_readPtr_p = d_decompression.begin();
                d_decompression.d_writePtr_p = d_decompression.begin() + pending;
                QV_LOG_INFO << "warning, zero progress and zero space in decompression buffer, "
                            << "local = " << d_localAddress << ", peer = " << d_peerAddress
                            << ", handle = " << handle() << ", ret = " << 0
                            << ", bytesDecompressed = " << total << ", pending = " << pending
                            << ", available = " << d_decompression.spaceAfter()
                            << ", d_blockingMode = " << d_blockingMode;
            }
        }

        // A blocking read waits only until it can deliver something; once
        // bytes were delivered it returns what it has.
        const int rc = readToDecompressionBuffer(d_blockingMode && total == 0);
        // A 0 after a productive pass may only mean that the buffer was full, so inflate gets
        // another turn. At a real end of stream the next pass produces nothing, reads 0 again and
        // stops.
        if (rc < 0 || (rc == 0 && produced == 0)) {
            result = rc;
            break;
        }
    }

    counters().add(Counters::BYTES_DELIVERED, std::uint64_t(total));
    // Delivered bytes take precedence over the error, would-block or end of stream that stopped
    // the loop.
    if (total > 0) {
        return total;
    }
    return result != 0 ? result : foundation::SocketStatus::e_ERROR_EOF;
}

int ZlibStreamSocket::read(char* buffer, int numBytes)
{
    SocketBuffer local(buffer, numBytes);
    return internalRead(&local, 1);
}

int ZlibStreamSocket::readv(const SocketBuffer* buffers, int numBuffers)
{
    return overCopy(buffers, numBuffers, &ZlibStreamSocket::internalRead);
}

// --- Modes, waits and shutdown --------------------------------------------------

int ZlibStreamSocket::setBlockingMode(BlockingMode::Value mode)
{
    // Changes only how this class waits; the wrapped socket stays in the mode set by the
    // constructor.
    d_blockingMode = mode == BlockingMode::BLOCKING;
    return 0;
}

int ZlibStreamSocket::getBlockingMode(BlockingMode::Value* result) const
{
    *result = d_blockingMode ? BlockingMode::BLOCKING : BlockingMode::NONBLOCKING;
    return 0;
}

int ZlibStreamSocket::awaitIo(IoWaitKind::Value kind)
{
    // With no output pending, a write can put its data into the compression buffer at once, so
    // there is nothing to wait for. With output pending, the wrapped socket has to accept some
    // first.
    if (kind == IoWaitKind::WAIT_WRITE && d_compression.pending() == 0) {
        return IoWaitKind::WAIT_WRITE;
    }
    return wrappedSocket()->awaitIo(kind);
}

int ZlibStreamSocket::awaitIo(IoWaitKind::Value kind, const TimeInterval& deadline)
{
    const int rc = wrappedSocket()->awaitIo(kind, deadline);
    // Adds write readiness to whatever the wrapped socket reported. A time-out or error is not
    // positive and counts as 0, since its bits would corrupt the set of flags.
    if (kind == IoWaitKind::WAIT_WRITE && d_compression.pending() == 0) {
        return IoWaitKind::WAIT_WRITE | (rc > 0 ? rc : 0);
    }
    return rc;
}

int ZlibStreamSocket::shutdown(ShutdownType::Value direction)
{
    QV_LOG_SET_CATEGORY("ZlibStreamSocket::shutdown");

    QV_LOG_DEBUG << "local = " << d_localAddress << ", peer = " << d_peerAddress
                 << ", handle = " << handle() << ", decompression = [ "
                 << static_cast<const void*>(d_inflateStream.get())
                 << " pending = " << d_decompression.pending()
                 << ", available = " << d_decompression.spaceAfter() << " ], compression = [ "
                 << static_cast<const void*>(d_deflateStream.get())
                 << " pending = " << d_compression.pending()
                 << ", available = " << d_compression.spaceAfter()
                 << " ], shutdownOption = " << ShutdownType::toAscii(direction);

    const bool hadDeflate = d_deflateStream != nullptr;
    int flush = 0;
    if (hadDeflate) {
        // Must precede the wrapped shutdown, after which a closed sending side takes no more
        // bytes. One attempt is made without waiting, and its result only reaches the log.
        flush = flushCompressionBuffer(false);
    }

    const int ret = wrappedSocket()->shutdown(direction);
    if (hadDeflate) {
        QV_LOG_DEBUG << "local = " << d_localAddress << ", peer = " << d_peerAddress
                     << ", handle = " << handle() << ", flush = " << flush
                     << ", ret = " << ret;
    }
    else {
        QV_LOG_DEBUG << "local = " << d_localAddress << ", peer = " << d_peerAddress
                     << ", handle = " << handle() << ", ret = " << ret;
    }

    // Dropping a stream also marks its direction as closed: from now on reads return end of stream
    // and, for the sending side below, writes return a dead connection.
    if (direction == ShutdownType::SHUTDOWN_RECEIVE || direction == ShutdownType::SHUTDOWN_BOTH) {
        d_inflateStream.reset();
    }
    if (direction == ShutdownType::SHUTDOWN_SEND || direction == ShutdownType::SHUTDOWN_BOTH) {
        d_deflateStream.reset();
    }
    return ret;
}

// --- Not supported --------------------------------------------------------------

int ZlibStreamSocket::accept(StreamSocket**, IPv4Address*)
{
    // The class wraps one already connected socket, so there are no incoming connections to hand
    // out.
    QV_ASSERT_OPT(false && "not implemented");
    return -1;
}

int ZlibStreamSocket::accept(StreamSocket**)
{
    QV_ASSERT_OPT(false && "not implemented");
    return -1;
}

int ZlibStreamSocket::awaitAccept(const TimeInterval&)
{
    QV_ASSERT_OPT(false && "not implemented");
    return -1;
}

}  // namespace qvlink::api
