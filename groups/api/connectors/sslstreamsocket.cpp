/*
 * Runs TLS over an existing TCP handle, with blocking and non-blocking calls on top. The
 * constructor makes the handle non-blocking; blocking TLS calls are imitated by polling and
 * calling the library again. The TLS object is made on first use by a handshake, read, write or
 * wait, so the peer name must be set before. Failed handshakes, reads and writes are classified
 * into a negative status or the direction the library waits for. Reads, writes and waits share
 * those directions, and a blocking write may leave a copy of its bytes for later calls to send.
 */
#include "groups/api/connectors/sslstreamsocket.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <ostream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "foundation/logging/log.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/time/systemtime.h"
#include "groups/api/connectors/sslutil.h"

namespace qvlink::api {
namespace {

using foundation::SocketImpUtil;
using foundation::TimeInterval;

const char k_STREAMSOCKET_QUEUE_CATEGORY[] = "X_TLSAD.SOCKET";
const char k_STREAMSOCKET_DEFAULT_CATEGORY[] = "X_TLSAD_STREAMSOCKET";

// Library wants of a failed call: 1 readable, 2 writable.
enum { WANT_NONE = 0, WANT_READ = 1, WANT_WRITE = 2 };

// The wants are bits, so those of a reader and a writer can be ORed: 1 | 2 gives 3, which matches
// neither single want and becomes WAIT_BOTH.
int sslWaitTypeOf(int want)
{
    return want == WANT_READ    ? SslStreamSocket::WAIT_READ
           : want == WANT_WRITE ? SslStreamSocket::WAIT_WRITE
                                : SslStreamSocket::WAIT_BOTH;
}

TimeInterval sslDeadlineAfter(const TimeInterval& base, const TimeInterval& delta)
{
    TimeInterval result = base;
    result.addInterval(delta.seconds(), delta.nanoseconds());
    return result;
}

const char* sslErrorCodeName(int code)
{
    // A null result makes reportError print the number instead of a name.
    switch (code) {
      case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
      case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
      case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
      case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
      case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
      case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
      case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
      case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_CONNECT";
      case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
      default: return nullptr;
    }
}

// Whether the earliest queued error says the peer closed the TCP stream
// without close-notify.
bool isSslUnexpectedEof()
{
    // Peeking leaves the error in the queue, so that reportError can still print it when it is
    // something else.
    const unsigned long code = ERR_peek_error();
    return ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

bool isDottedIpv4Name(const std::string& name)
{
    in_addr address;
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

// One record under the named category at `severity`, when it passes.
void logToNamedCategory(const char* categoryName, int severity, const std::string& text)
{
    foundation::Category* category = foundation::Log::lookupCategory(categoryName);
    // A larger severity number means a more detailed record. A record passes up to the category's
    // threshold, or up to e_WARN when the category does not exist.
    if (category ? category->threshold() < severity
                 : severity > foundation::Severity::e_WARN) {
        return;
    }
    foundation::LogStream(category, __FILE__, __LINE__, severity).stream() << text;
}

}  // namespace

// Makes no TLS object yet; initSsl does that on first use. The context is kept as a bare pointer
// and must stay valid until then.
SslStreamSocket::SslStreamSocket(foundation::SocketHandle handle, int mode, SSL_CTX* context,
                                 bool nonBlocking, foundation::Allocator* allocator,
                                 std::ostream* diagnosticStream, bool loggingEnabled,
                                 const char* categoryName, int severity)
: d_handle(handle)
, d_mode(mode)
, d_blocking(!nonBlocking)
, d_context_p(context)
, d_allocator_p(allocator)
, d_diagnosticStream_p(diagnosticStream)
, d_loggingEnabled(loggingEnabled)
, d_categoryName(categoryName ? categoryName : k_STREAMSOCKET_DEFAULT_CATEGORY)
, d_severity(severity)
{
    // Mode 1 is non-blocking. The library calls must return with a want rather than stall inside
    // the library, because the deadlines are kept by pollForIO.
    SocketImpUtil::setBlockingMode(d_handle, 1);
}

SslStreamSocket::~SslStreamSocket()
{
    // Also frees the BIO handed over in initSsl, and accepts null when no TLS object was ever
    // made. The context is not freed here.
    SSL_free(d_ssl_p);
}

// Takes effect only before the first handshake, read, write or wait, since initSsl reads the name
// once when it makes the TLS object. An empty name means that no name is checked.
void SslStreamSocket::setPeerName(const std::string& name)
{
    d_peerName = name;
}

// Makes the TLS object once; later calls return 0 at once. `d_ssl_p` is set only after every step
// has succeeded, so after a failure (-2) it is still null and the next call starts afresh.
int SslStreamSocket::initSsl()
{
    if (d_ssl_p) {
        return 0;
    }
    // Saved for reportError, which falls back on these addresses when the handle can no longer be
    // asked.
    SocketImpUtil::getPeerAddress(&d_peerAddress, d_handle);
    SocketImpUtil::getLocalAddress(&d_localAddress, d_handle);
    SSL* ssl = d_context_p ? SSL_new(d_context_p) : nullptr;
    if (!ssl) {
        SslUtil::logErrorQueue(k_STREAMSOCKET_QUEUE_CATEGORY, foundation::Severity::e_INFO);
        return -2;
    }
    // The library's own socket BIO would raise SIGPIPE on a write to a
    // closed connection.
    BIO* bio = SslUtil::newSocketBio(d_handle);
    bool ok = bio != nullptr;
    if (ok) {
        // The TLS object owns the BIO from here on, one reference serving both directions, so the
        // failure path below frees only `ssl`.
        SSL_set_bio(ssl, bio, bio);
    }
    if (ok && !d_peerName.empty()) {
        // Checked by the chain verification, together with the chain.
        ok = isDottedIpv4Name(d_peerName)
                 ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), d_peerName.c_str()) == 1
                 : SSL_set1_host(ssl, d_peerName.c_str()) == 1;
    }
    if (!ok) {
        SslUtil::logErrorQueue(k_STREAMSOCKET_QUEUE_CATEGORY, foundation::Severity::e_INFO);
        SSL_free(ssl);
        return -2;
    }
    // A blocking write retries its bytes from the pending copy.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With the role fixed here, SSL_read, SSL_write and SSL_peek carry out the handshake
    // themselves if `handshake` was not called first.
    if (d_mode == CONNECT) {
        SSL_set_connect_state(ssl);
    }
    else {
        SSL_set_accept_state(ssl);
    }
    d_ssl_p = ssl;
    return 0;
}

// Turns a failed library call into one number whose sign tells the caller what to do: positive is
// the want to poll for before trying again, negative is a final status. -1 means that the peer
// ended the TLS session with close-notify.
int SslStreamSocket::classifyError(int sslError, int returnValue, const char* operation)
{
    switch (sslError) {
      case SSL_ERROR_WANT_READ:
        return WANT_READ;
      case SSL_ERROR_WANT_WRITE:
        return WANT_WRITE;
      case SSL_ERROR_SYSCALL:
        if (returnValue < 0) {
            // Taken before anything else, because the address lookups in reportError make system
            // calls that can overwrite it.
            const int nativeError = SocketImpUtil::lastError();
            reportError(nativeError, sslError, returnValue, false, operation);
            const int status = SocketImpUtil::mapErrorCode(nativeError);
            // A mapped code that is not negative must not get out, as callers would take it for a
            // want; it becomes -2.
            return status < 0 ? status : -2;
        }
        // A return value of 0 carries no system error to report, so this ends without a record.
        ERR_clear_error();
        return -2;
      case SSL_ERROR_ZERO_RETURN:
        return -1;
      default:
        if (sslError == SSL_ERROR_SSL && isSslUnexpectedEof()) {
            // A TCP close without close-notify: a cut stream, quietly.
            ERR_clear_error();
            // Remembered so that later writes fail with -3 at once instead of writing to a
            // connection the peer has left.
            d_streamCut = true;
            return -2;
        }
        // The context's statistics are added for failed handshakes only.
        reportError(0, sslError, returnValue,
                    std::strcmp(operation, "handshake") == 0, operation);
        return -2;
    }
}

// Builds the text once and sends it to the diagnostic stream, the log, or both, whichever are set
// up. The parts go on separate lines in the stream and are joined by commas in the log.
void SslStreamSocket::reportError(int nativeError, int sslError, int returnValue,
                                  bool withStatistics, const char* operation)
{
    std::ostringstream main;
    if (const char* name = sslErrorCodeName(sslError)) {
        main << name;
    }
    else {
        main << "SSL_ERROR=" << sslError;
    }
    main << " (" << operation << ") " << "return=" << returnValue << ", errno=" << nativeError
         << ", mode=" << (d_mode == CONNECT ? "connect" : d_mode == ACCEPT ? "accept" : "???");
    if (d_ssl_p && !isHandshakeDone()) {
        main << ", SSL handshake state=" << SSL_state_string(d_ssl_p)
             << ", SSL read state=" << SSL_rstate_string(d_ssl_p);
    }
    foundation::IPv4Address address;
    // "localAddress" and "peer" are live answers from the handle; the "had" forms show the
    // addresses saved earlier, for a connection that is already gone.
    if (SocketImpUtil::getLocalAddress(&address, d_handle) == 0) {
        main << ", localAddress=" << address;
    }
    else {
        main << ", had localAddress=" << d_localAddress;
    }
    if (SocketImpUtil::getPeerAddress(&address, d_handle) == 0) {
        main << ", peer=" << address;
    }
    else {
        main << ", had peer=" << d_peerAddress;
    }
    const std::string queue = SslUtil::errorQueueText();
    std::ostringstream statistics;
    if (withStatistics) {
        printSslStatistics(statistics, d_context_p);
    }
    if (d_diagnosticStream_p) {
        *d_diagnosticStream_p << main.str() << '\n' << std::flush;
        if (!queue.empty()) {
            *d_diagnosticStream_p << queue << '\n' << std::flush;
        }
        if (!statistics.str().empty()) {
            *d_diagnosticStream_p << statistics.str() << '\n' << std::flush;
        }
    }
    if (d_loggingEnabled) {
        int severity = d_severity;
        // A would-block condition is no real failure, so its record is lowered to debug level
        // unless the configured severity is already that detailed.
        if (severity < foundation::Severity::e_DEBUG && sslError == SSL_ERROR_SYSCALL &&
            (nativeError == EWOULDBLOCK || nativeError == EAGAIN)) {
            severity = foundation::Severity::e_DEBUG;
        }
        std::string text = main.str();
        if (!queue.empty()) {
            text += ", " + queue;
        }
        if (!statistics.str().empty()) {
            text += ", " + statistics.str();
        }
        logToNamedCategory(d_categoryName.c_str(), severity, text);
    }
}

// The counters belong to the context, so they add up the connections of all sockets that share it,
// not just this one.
void SslStreamSocket::printSslStatistics(std::ostream& stream, SSL_CTX* ctx)
{
    if (!ctx) {
        return;
    }
    stream << "SSL stats " << "connects: [" << "attempts = " << SSL_CTX_sess_connect(ctx)
           << ", renegotiates = " << SSL_CTX_sess_connect_renegotiate(ctx)
           << ", successful = " << SSL_CTX_sess_connect_good(ctx) << "], " << "accepts: ["
           << "attempts = " << SSL_CTX_sess_accept(ctx)
           << ", renegotiates = " << SSL_CTX_sess_accept_renegotiate(ctx)
           << ", successful = " << SSL_CTX_sess_accept_good(ctx) << "], " << "cache: ["
           << "items = " << SSL_CTX_sess_number(ctx) << ", hits = " << SSL_CTX_sess_hits(ctx)
           << ", cb hits = " << SSL_CTX_sess_cb_hits(ctx)
           << ", misses = " << SSL_CTX_sess_misses(ctx)
           << ", timeouts = " << SSL_CTX_sess_timeouts(ctx)
           << ", overflows = " << SSL_CTX_sess_cache_full(ctx)
           << ", size = " << SSL_CTX_sess_get_cache_size(ctx) << "]" << std::flush;
}

// Alternates SSL_do_handshake with polls for whatever the library wants. It tries at least once,
// even with a zero or negative timeout. -9 (wants to read) or -10 (wants to write) is returned
// when the deadline has passed right after an attempt; when it passes during the poll, the poll's
// -7 is returned.
int SslStreamSocket::handshake(const TimeInterval& timeout)
{
    if (const int rc = initSsl()) {
        return rc;
    }
    const TimeInterval now = foundation::SystemTime::realtimeNow();
    const TimeInterval zero;
    const TimeInterval deadline = zero < timeout ? sslDeadlineAfter(now, timeout) : now;
    int lastClass = WANT_NONE;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call would make a plain want look like a failure. The queue is therefore emptied before
        // each library call whose result is classified.
        ERR_clear_error();
        const int rc = SSL_do_handshake(d_ssl_p);
        if (rc == 1) {
            return 0;
        }
        lastClass = classifyError(SSL_get_error(d_ssl_p, rc), rc, "handshake");
        if (lastClass < 0) {
            return lastClass;
        }
        if (!(foundation::SystemTime::realtimeNow() < deadline)) {
            break;
        }
        const int ready = pollForIO(d_handle, sslWaitTypeOf(lastClass), &deadline);
        if (ready < 0) {
            return ready;
        }
    }
    SslUtil::logErrorQueue(k_STREAMSOCKET_QUEUE_CATEGORY, foundation::Severity::e_DEBUG);
    return lastClass == WANT_READ ? -9 : -10;
}

int SslStreamSocket::handshakeStep()
{
    // An empty timeout makes the deadline equal to now: one attempt, no poll, and -9 or -10 tells
    // the caller which event to wait for.
    return handshake(TimeInterval());
}

bool SslStreamSocket::isHandshakeDone() const
{
    return d_ssl_p && SSL_is_init_finished(d_ssl_p);
}

int SslStreamSocket::cipherDescription(char* buffer, int length) const
{
    // No cipher is known before the TLS object exists or before the handshake has agreed on one;
    // both give -1.
    const SSL_CIPHER* cipher = d_ssl_p ? SSL_get_current_cipher(d_ssl_p) : nullptr;
    if (!cipher) {
        return -1;
    }
    return SSL_CIPHER_description(cipher, buffer, length) ? 0 : -2;
}

// Bytes already decrypted and held by the library. A poll of the handle does not announce them, so
// a reader has to ask here before it waits for the socket.
int SslStreamSocket::pendingBytes() const
{
    return d_ssl_p ? SSL_pending(d_ssl_p) : 0;
}

int SslStreamSocket::read(char* buffer, int numBytes)
{
    if (numBytes <= 0) {
        return 0;
    }
    if (const int rc = initSsl()) {
        return rc;
    }
    if (d_blocking) {
        // A blocking reader may be waiting for the answer to pending bytes:
        // send them first.
        if (const int rc = flushPendingWrite()) {
            return rc;
        }
    }
    for (;;) {
        // A new attempt makes the old want obsolete; it is set again only if this attempt would
        // block.
        d_readWant = WANT_NONE;
        ERR_clear_error();
        const int rc = SSL_read(d_ssl_p, buffer, numBytes);
        if (rc > 0) {
            return rc;
        }
        const int cls = classifyError(SSL_get_error(d_ssl_p, rc), rc, "read");
        if (cls < 0) {
            return cls;
        }
        if (!d_blocking) {
            // Kept for waitForIOImpl, which then polls for this direction before it tries the
            // library again. The want may be to write, even though the caller is reading.
            d_readWant = cls;
            return -4;
        }
        const int ready = pollForIO(d_handle, sslWaitTypeOf(cls), nullptr);
        if (ready < 0) {
            return ready;
        }
    }
}

// Only the first buffer may wait for the network. Later ones are filled only while decrypted bytes
// are at hand, so a blocking caller is not held up with data already received. An error after some
// bytes is not returned; the caller gets the byte count.
int SslStreamSocket::readv(const foundation::SocketBuffer* buffers, int numBuffers)
{
    int total = 0;
    int last = 0;
    for (int i = 0; i < numBuffers; ++i) {
        if (total > 0 && pendingBytes() <= 0) {
            break;
        }
        last = read(static_cast<char*>(buffers[i].buffer()), buffers[i].length());
        if (last <= 0) {
            break;
        }
        total += last;
    }
    return total > 0 ? total : last;
}

// Bytes left by an earlier blocking write go out first, which keeps the stream in order. Results
// are the bytes accepted, -4 when a non-blocking call would block, -3 when the peer has closed, or
// another negative status.
int SslStreamSocket::write(const char* buffer, int numBytes)
{
    if (numBytes <= 0) {
        return 0;
    }
    if (const int rc = initSsl()) {
        return rc;
    }
    if (d_streamCut || (SSL_get_shutdown(d_ssl_p) & SSL_RECEIVED_SHUTDOWN)) {
        // The peer closed the TLS session, or the stream under it: the
        // connection is dead.
        return -3;
    }
    while (d_writePending) {
        const int rc = sendPending();
        if (rc > 0) {
            d_writeWant = WANT_NONE;
            continue;
        }
        const int cls = classifyError(SSL_get_error(d_ssl_p, rc), rc, "write_pending");
        if (cls < 0) {
            // For a writer, the peer's close-notify (-1 from classifyError) is reported as a dead
            // connection, -3.
            return cls == -1 ? -3 : cls;
        }
        if (!d_blocking) {
            d_writeWant = cls;
            return -4;
        }
        const int ready = pollForIO(d_handle, sslWaitTypeOf(cls), nullptr);
        if (ready < 0) {
            return ready;
        }
        d_readWant = WANT_NONE;
    }
    ERR_clear_error();
    const int rc = SSL_write(d_ssl_p, buffer, numBytes);
    if (rc > 0) {
        return rc;
    }
    const int cls = classifyError(SSL_get_error(d_ssl_p, rc), rc, "write");
    if (cls < 0) {
        return cls == -1 ? -3 : cls;
    }
    d_writeWant = cls;
    if (!d_blocking) {
        // Nothing is copied in this case: the library expects the same bytes again, so the caller
        // must repeat the write with them.
        return -4;
    }
    // The library has to be given these same bytes again, but the caller's buffer may be gone by
    // then. They are copied and reported as written; the next write, blocking read, shutdown or
    // wait for writing sends them, and a failure shows up only there.
    d_pendingData.assign(buffer, buffer + numBytes);
    d_pendingOffset = 0;
    d_writePending = true;
    return numBytes;
}

// Joins the buffers so that they go out through a single write and one result covers them all.
// After -4 the joined copy is gone; a repeat comes from a new address, which the moving-buffer
// mode set in initSsl permits. No bytes at all gives 0.
int SslStreamSocket::writev(const foundation::ConstSocketBuffer* buffers, int numBuffers)
{
    std::vector<char> gathered;
    for (int i = 0; i < numBuffers; ++i) {
        const char* data = static_cast<const char*>(buffers[i].buffer());
        gathered.insert(gathered.end(), data, data + buffers[i].length());
    }
    return write(gathered.data(), static_cast<int>(gathered.size()));
}

int SslStreamSocket::writev(const foundation::SocketBuffer* buffers, int numBuffers)
{
    std::vector<char> gathered;
    for (int i = 0; i < numBuffers; ++i) {
        const char* data = static_cast<const char*>(buffers[i].buffer());
        gathered.insert(gathered.end(), data, data + buffers[i].length());
    }
    return write(gathered.data(), static_cast<int>(gathered.size()));
}

int SslStreamSocket::setBlockingMode(foundation::BlockingMode::Value mode)
{
    // Changes only how the methods here behave. The handle stays non-blocking for TLS calls;
    // connect and accept switch it themselves.
    d_blocking = mode == foundation::BlockingMode::BLOCKING;
    return 0;
}

// Sends pending bytes, then close-notify, and only then shuts the TCP side down, since nothing
// could be sent after that. Without a TLS object only the TCP part is done.
int SslStreamSocket::shutdown(foundation::ShutdownType::Value direction)
{
    if (d_ssl_p) {
        if (const int rc = flushPendingWrite()) {
            return rc;
        }
        int rc = 0;
        for (;;) {
            ERR_clear_error();
            rc = SSL_shutdown(d_ssl_p);
            if (rc >= 0) {
                break;
            }
            int cls;
            // Mapped here and not by classifyError, so a failed shutdown writes no record.
            switch (SSL_get_error(d_ssl_p, rc)) {
              case SSL_ERROR_WANT_READ: cls = WANT_READ; break;
              case SSL_ERROR_WANT_WRITE: cls = WANT_WRITE; break;
              case SSL_ERROR_SYSCALL: {
                const int status = SocketImpUtil::mapErrorCode(SocketImpUtil::lastError());
                cls = status < 0 ? status : -2;
                break;
              }
              case SSL_ERROR_ZERO_RETURN: cls = -1; break;
              default: cls = -2; break;
            }
            ERR_clear_error();
            if (cls < 0) {
                return cls;
            }
            if (!d_blocking) {
                return -4;
            }
            const int ready = pollForIO(d_handle, sslWaitTypeOf(cls), nullptr);
            if (ready < 0) {
                return ready;
            }
        }
        // 0 means that our close-notify is sent but the peer's has not arrived. A non-blocking
        // caller gets -4, with TCP still open, and calls again; a blocking one goes on without
        // waiting for it.
        if (rc == 0 && !d_blocking) {
            return -4;
        }
    }
    int how = direction;
    if (how == foundation::ShutdownType::SHUTDOWN_GRACEFUL) {
        how = foundation::ShutdownType::SHUTDOWN_SEND;
    }
    return SocketImpUtil::shutDown(d_handle, how);
}

// Returns a blocking server-side socket that shares this one's context and logging settings. No
// TLS traffic happens here: the handshake runs on the new socket's first use.
int SslStreamSocket::accept(foundation::StreamSocket** result, foundation::IPv4Address* peer)
{
    SocketImpUtil::setBlockingMode(d_handle, d_blocking ? 0 : 1);
    foundation::SocketHandle accepted = foundation::k_INVALID_SOCKET;
    if (const int rc = SocketImpUtil::accept(&accepted, d_handle)) {
        return rc;
    }
    if (peer) {
        SocketImpUtil::getPeerAddress(peer, accepted);
    }
    SslStreamSocket* socket = new (std::nothrow) SslStreamSocket(
        accepted, ACCEPT, d_context_p, false, d_allocator_p, d_diagnosticStream_p,
        d_loggingEnabled, d_categoryName.c_str(), d_severity);
    if (!socket) {
        // No socket object exists to look after the accepted handle, so it is closed here.
        SocketImpUtil::close(accepted);
        return -2;
    }
    *result = socket;
    return 0;
}

int SslStreamSocket::accept(foundation::StreamSocket** result)
{
    return accept(result, nullptr);
}

int SslStreamSocket::bind(const foundation::IPv4Address& address)
{
    const int rc = SocketImpUtil::bind(d_handle, address);
    // Read back from the handle because the system may have chosen part of it, for instance the
    // port when binding to port 0.
    SocketImpUtil::getLocalAddress(&d_localAddress, d_handle);
    return rc;
}

int SslStreamSocket::connect(const foundation::IPv4Address& address)
{
    // A blocking connect waits in the system call, so the handle is blocking just for that call
    // and is set back to non-blocking before any TLS traffic.
    SocketImpUtil::setBlockingMode(d_handle, d_blocking ? 0 : 1);
    const int rc = SocketImpUtil::connect(d_handle, address);
    SocketImpUtil::setBlockingMode(d_handle, 1);
    SocketImpUtil::getLocalAddress(&d_localAddress, d_handle);
    SocketImpUtil::getPeerAddress(&d_peerAddress, d_handle);
    return rc;
}

int SslStreamSocket::listen(int backlog)
{
    return SocketImpUtil::listen(d_handle, backlog);
}

// Polls the handle directly, without TLS: a pending connect is over when the handle turns
// writable. A failed connect also ends the wait with 0, because an error condition counts as
// ready.
int SslStreamSocket::awaitConnect(const TimeInterval& deadline)
{
    const int rc = pollForIO(d_handle, WAIT_WRITE, &deadline);
    return rc < 0 ? rc : 0;
}

int SslStreamSocket::awaitAccept(const TimeInterval& deadline)
{
    const int rc = pollForIO(d_handle, WAIT_READ, &deadline);
    return rc < 0 ? rc : 0;
}

int SslStreamSocket::awaitIo(foundation::IoWaitKind::Value kind)
{
    return waitForIOImpl(kind, nullptr);
}

int SslStreamSocket::awaitIo(foundation::IoWaitKind::Value kind, const TimeInterval& deadline)
{
    return waitForIOImpl(kind, &deadline);
}

// Makes one attempt at the unsent rest and returns the library's raw result, which callers need
// for SSL_get_error. If 100 bytes are pending at offset 0 and 60 go out, the offset becomes 60 and
// the next call offers 40.
int SslStreamSocket::sendPending()
{
    ERR_clear_error();
    const int size = static_cast<int>(d_pendingData.size());
    const int rc =
        SSL_write(d_ssl_p, d_pendingData.data() + d_pendingOffset, size - d_pendingOffset);
    if (rc > 0) {
        d_pendingOffset += rc;
        if (d_pendingOffset >= size) {
            d_writePending = false;
            // Swapping with an empty vector gives the memory back, which clear() would not do.
            std::vector<char>().swap(d_pendingData);
            d_pendingOffset = 0;
        }
    }
    return rc;
}

int SslStreamSocket::flushPendingWrite()
{
    while (d_writePending) {
        // Waiting for writability is what sends the bytes: waitForIOImpl calls sendPending. The
        // loop covers a copy that goes out in parts, and there is no deadline.
        const int rc = waitForIOImpl(WAIT_WRITE, nullptr);
        if (rc < 0) {
            return rc;
        }
    }
    return 0;
}

// Forgets the wants that a poll has satisfied (0 readable, 1 writable, 2 both). Each side is
// checked for either direction, as a read may be waiting to write: with `d_readWant` at
// WANT_WRITE, a result of 1 lets the next peek go ahead.
void SslStreamSocket::clearWants(int ready, int* wants)
{
    if (ready == 0 || ready == 2) {
        if (d_readWant == WANT_READ) d_readWant = WANT_NONE;
        if (d_writeWant == WANT_READ) d_writeWant = WANT_NONE;
    }
    if (ready == 1 || ready == 2) {
        if (d_readWant == WANT_WRITE) d_readWant = WANT_NONE;
        if (d_writeWant == WANT_WRITE) d_writeWant = WANT_NONE;
    }
    (void)wants;
}

// Waits until TLS data can be read or written, not merely until the handle is ready. Returns 0 for
// readable, 1 for writable, 2 for both, or a negative status; a null deadline waits without limit.
int SslStreamSocket::waitForIOImpl(int type, const TimeInterval* deadline)
{
    int wanted = type == WAIT_READ ? 1 : type == WAIT_WRITE ? 2 : type == WAIT_BOTH ? 3 : type & 3;
    if (const int rc = initSsl()) {
        return rc;
    }
    int result = -2;
    const auto currentWants = [&] {
        return ((wanted & 1) ? d_readWant : 0) | ((wanted & 2) ? d_writeWant : 0);
    };
    int wants = currentWants();
    if (wants != 0) {
        // Wants left by an earlier call may be satisfied by now. A deadline of now makes this poll
        // return at once, and -7 just means that they still stand.
        const TimeInterval now = foundation::SystemTime::realtimeNow();
        const int ready = pollForIO(d_handle, sslWaitTypeOf(wants), &now);
        if (ready >= 0) {
            clearWants(ready, &wants);
        }
        else if (ready != -7) {
            return ready;
        }
    }
    for (;;) {
        bool readable = false;
        bool writable = false;
        if ((wanted & 1) && d_readWant == WANT_NONE) {
            char byte;
            ERR_clear_error();
            // A ready handle may hold only part of a record or a handshake message. Peeking makes
            // the library process it and proves that a byte of data is there, while leaving that
            // byte for the next read.
            const int rc = SSL_peek(d_ssl_p, &byte, 1);
            if (rc == 1) {
                readable = true;
            }
            else {
                const int cls = classifyError(SSL_get_error(d_ssl_p, rc), rc, "waitForIOImpl_peek");
                if (cls < 0) {
                    // A failed side is dropped and its status kept, so that a wait for both can
                    // still end through the other side. The status is returned once no side is
                    // left.
                    wanted &= ~1;
                    result = cls;
                }
                else {
                    d_readWant = cls;
                }
            }
        }
        if ((wanted & 2) && d_writeWant == WANT_NONE) {
            if (d_writePending) {
                const int rc = sendPending();
                if (rc > 0) {
                    writable = true;
                }
                else {
                    const int cls =
                        classifyError(SSL_get_error(d_ssl_p, rc), rc, "waitForIOImpl_write");
                    if (cls < 0) {
                        wanted &= ~2;
                        result = cls;
                    }
                    else {
                        d_writeWant = cls;
                    }
                }
            }
            else {
                // With nothing pending and no want recorded, a write may be tried straight away,
                // so the handle is not polled.
                writable = true;
            }
        }
        if (readable || writable) {
            return readable && writable ? 2 : readable ? 0 : 1;
        }
        if (wanted == 0) {
            return result;
        }
        wants = currentWants();
        if (wants == 0) {
            continue;
        }
        const int ready = pollForIO(d_handle, sslWaitTypeOf(wants), deadline);
        if (ready < 0) {
            return ready;
        }
        clearWants(ready, &wants);
    }
}

// Returns 0 for readable, 1 for writable, 2 for both, -7 when the deadline passes or priority data
// arrives, -6 when a signal interrupts, and -2 on failure.
int SslStreamSocket::pollForIO(foundation::SocketHandle handle, int type,
                               const TimeInterval* deadline)
{
    pollfd entry = {};
    entry.fd = handle;
    entry.events = POLLPRI;
    if (type == WAIT_READ || type == WAIT_BOTH) {
        entry.events |= POLLIN;
    }
    if (type == WAIT_WRITE || type == WAIT_BOTH) {
        entry.events |= POLLOUT;
    }
    timespec timeout = {};
    timespec* timeoutPtr = nullptr;
    if (deadline) {
        TimeInterval remaining = *deadline;
        const TimeInterval now = foundation::SystemTime::realtimeNow();
        remaining.addInterval(-now.seconds(), -static_cast<std::int64_t>(now.nanoseconds()));
        // A deadline of 10.5 s at time 8.2 s leaves 2.3 s. One that has passed leaves the timeout
        // at zero, so the handle is still checked once without waiting.
        if (remaining.seconds() >= 0 && remaining.nanoseconds() >= 0) {
            timeout.tv_sec = static_cast<time_t>(remaining.seconds());
            timeout.tv_nsec = remaining.nanoseconds();
        }
        timeoutPtr = &timeout;
    }
    const int rc = ppoll(&entry, 1, timeoutPtr, nullptr);
    // Saved at once, since the address lookups before the warning may change errno.
    const int error = errno;
    if (rc > 0) {
        if (entry.revents & POLLNVAL) {
            return -2;
        }
        if (entry.revents & POLLPRI) {
            return -7;
        }
        // An error condition counts as ready for both directions: the next
        // call on the socket reports it.
        const bool failed = (entry.revents & POLLERR) != 0;
        const bool readable = failed || (entry.revents & (POLLIN | POLLHUP));
        const bool writable = failed || (entry.revents & POLLOUT);
        const bool wantsRead = type == WAIT_READ || type == WAIT_BOTH;
        const bool wantsWrite = type == WAIT_WRITE || type == WAIT_BOTH;
        const bool r = readable && wantsRead;
        const bool w = writable && wantsWrite;
        // A hang-up alone while waiting to write sets neither flag and still yields 1, so the
        // writer wakes up and learns of it from its next call.
        return r && w ? 2 : r ? 0 : 1;
    }
    if (rc == 0 && deadline) {
        return -7;
    }
    if (rc < 0 && error == EINTR) {
        return -6;
    }
    QV_LOG_SET_CATEGORY("pollForIO");
    foundation::IPv4Address local;
    foundation::IPv4Address peer;
    SocketImpUtil::getLocalAddress(&local, handle);
    SocketImpUtil::getPeerAddress(&peer, handle);
    QV_LOG_WARN << "select failed: " << ", WSAGetLastError = " << error << ", local = " << local
                << ", peer = " << peer;
    return -2;
}

int SslStreamSocket::setLinger(const foundation::SocketLinger& linger)
{
    // Plain socket options have nothing to do with TLS, so these calls go through a temporary
    // InetStreamSocket on the same handle.
    return foundation::InetStreamSocket(d_handle).setLinger(linger);
}

int SslStreamSocket::setOption(int level, int option, int value)
{
    return foundation::InetStreamSocket(d_handle).setOption(level, option, value);
}

int SslStreamSocket::getBlockingMode(foundation::BlockingMode::Value* result) const
{
    *result = d_blocking ? foundation::BlockingMode::BLOCKING
                         : foundation::BlockingMode::NONBLOCKING;
    return 0;
}

int SslStreamSocket::checkConnected() const
{
    return foundation::InetStreamSocket(d_handle).checkConnected();
}

foundation::SocketHandle SslStreamSocket::handle() const
{
    return d_handle;
}

int SslStreamSocket::localAddress(foundation::IPv4Address* result) const
{
    // Asks the handle each time and does not use the saved address, which serves error texts.
    return SocketImpUtil::getLocalAddress(result, d_handle);
}

int SslStreamSocket::peerAddress(foundation::IPv4Address* result) const
{
    return SocketImpUtil::getPeerAddress(result, d_handle);
}

int SslStreamSocket::getLinger(foundation::SocketLinger* result) const
{
    return foundation::InetStreamSocket(d_handle).getLinger(result);
}

int SslStreamSocket::getOption(int* result, int level, int option) const
{
    return foundation::InetStreamSocket(d_handle).getOption(result, level, option);
}

}  // namespace qvlink::api
