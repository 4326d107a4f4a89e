#ifndef GROUPS_API_CONNECTORS_SSLSTREAMSOCKET_H
#define GROUPS_API_CONNECTORS_SSLSTREAMSOCKET_H

// A stream socket that runs TLS over one socket handle. The TLS socket
// factory makes it over a connected handle (or a new one); the TLS channel
// reads and writes through it on the event manager's thread.
//
// The TLS object is created lazily by the first handshake, read or write.
// The operating-system handle is always non-blocking; blocking mode is
// emulated with `select`. A blocking write that the library cannot finish
// keeps its bytes pending (and reports them written); the next write, a
// wait for writing, a blocking read or the shutdown sends them first.
//
// Status codes: those of the socket transport (0, byte counts, -2 failure,
// -3 connection dead, -4 would block, -5 invalid use, -6 interrupted, -7
// time-out or the handle in the exception set) and -1 (the peer closed the
// TLS session with close-notify: reads give -1, writes -3), -9 (the
// handshake waits for input) and -10 (it waits for output). A TCP close
// without close-notify reads as -2 and is not reported: a cut stream is no
// clean close; later writes give -3.
//
// Every TLS failure is reported once, as one text (error name, operation,
// addresses, handshake state, the library's error queue and, for
// handshakes, the context's session statistics), to the diagnostic stream
// when there is one and to the socket's own log category.
//
// A socket is used by one thread at a time. It never closes its handle: the
// factory's deallocation does.

#include <iosfwd>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/streamsocket.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::api {

class SslStreamSocket : public foundation::StreamSocket {
  public:
    enum Mode { CONNECT = 1, ACCEPT = 2 };

    // What `pollForIO` waits for.
    enum WaitType { WAIT_READ = 0, WAIT_WRITE = 1, WAIT_BOTH = 2 };

    // A socket over `handle` (made non-blocking) in `mode`, on `context`
    // (not owned). `nonBlocking` false emulates blocking calls.
    // `diagnosticStream` may be null. Failures are logged when
    // `loggingEnabled`, under `categoryName` (null: "X_TLSAD_STREAMSOCKET")
    // at `severity`.
    SslStreamSocket(foundation::SocketHandle handle, int mode, SSL_CTX* context,
                    bool nonBlocking, foundation::Allocator* allocator = nullptr,
                    std::ostream* diagnosticStream = nullptr, bool loggingEnabled = true,
                    const char* categoryName = nullptr, int severity = 128);

    // Frees the TLS object; leaves the handle open.
    ~SslStreamSocket() override;

    SslStreamSocket(const SslStreamSocket&) = delete;
    SslStreamSocket& operator=(const SslStreamSocket&) = delete;

    // The name the peer's certificate must carry, checked during the
    // handshake: a dotted IPv4 address must be among the certificate's IP
    // addresses, any other name among its DNS names (or its common name).
    // Takes effect when the TLS object is created: call it before the first
    // handshake. Empty checks nothing.
    void setPeerName(const std::string& name);
    const std::string& peerName() const { return d_peerName; }

    // Runs the handshake until it finishes or `timeout` passes: 0; a
    // failure status; -7 when the deadline passed while waiting; -9 or -10
    // when the time-out is zero (one attempt) and the library must wait.
    int handshake(const foundation::TimeInterval& timeout);

    // One handshake attempt: `handshake` with a zero time-out.
    int handshakeStep();

    bool isHandshakeDone() const;

    // The library's description of the current cipher (as `openssl ciphers
    // -v` prints it) in `buffer`: 0; -1 no current cipher; -2 it does not
    // fit or the library failed.
    int cipherDescription(char* buffer, int length) const;

    // Decrypted bytes held by the library, readable without the handle
    // becoming readable.
    int pendingBytes() const;

    // The TLS object (null before the first handshake, read or write).
    SSL* ssl() const { return d_ssl_p; }

    int mode() const { return d_mode; }

    int accept(foundation::StreamSocket** result, foundation::IPv4Address* peer) override;
    int accept(foundation::StreamSocket** result) override;
    int bind(const foundation::IPv4Address& address) override;
    int connect(const foundation::IPv4Address& address) override;
    int listen(int backlog) override;
    int read(char* buffer, int numBytes) override;
    int readv(const foundation::SocketBuffer* buffers, int numBuffers) override;
    int write(const char* buffer, int numBytes) override;
    int writev(const foundation::ConstSocketBuffer* buffers, int numBuffers) override;
    int writev(const foundation::SocketBuffer* buffers, int numBuffers) override;

    // Sets emulated blocking; the handle stays non-blocking. 0.
    int setBlockingMode(foundation::BlockingMode::Value mode) override;

    // Sends close-notify (after any pending bytes) when the TLS object
    // exists, then shuts the handle down in `direction`.
    int shutdown(foundation::ShutdownType::Value direction) override;

    int awaitConnect(const foundation::TimeInterval& deadline) override;
    int awaitAccept(const foundation::TimeInterval& deadline) override;

    // TLS-level readiness: readable when the library has (or can decrypt)
    // a byte, writable when no write is pending or the pending bytes went
    // out.
    int awaitIo(foundation::IoWaitKind::Value kind) override;
    int awaitIo(foundation::IoWaitKind::Value kind,
                const foundation::TimeInterval& deadline) override;

    int setLinger(const foundation::SocketLinger& linger) override;
    int setOption(int level, int option, int value) override;
    int getBlockingMode(foundation::BlockingMode::Value* result) const override;
    int checkConnected() const override;
    foundation::SocketHandle handle() const override;
    int localAddress(foundation::IPv4Address* result) const override;
    int peerAddress(foundation::IPv4Address* result) const override;
    int getLinger(foundation::SocketLinger* result) const override;
    int getOption(int* result, int level, int option) const override;

    // Waits with `select` for `type` on `handle`, until the absolute
    // `deadline` when given: 0 readable, 1 writable, 2 both; -7 time-out or
    // the handle in the exception set (urgent data); -6 interrupted; -2
    // another failure (WARN "select failed: ..." under "pollForIO").
    static int pollForIO(foundation::SocketHandle handle, int type,
                         const foundation::TimeInterval* deadline);

    // "SSL stats connects: [attempts = ...], accepts: [...], cache: [...]";
    // nothing for a null context.
    static void printSslStatistics(std::ostream& stream, SSL_CTX* context);

  private:
    int initSsl();
    int classifyError(int sslError, int returnValue, const char* operation);
    void reportError(int nativeError, int sslError, int returnValue, bool withStatistics,
                     const char* operation);
    int waitForIOImpl(int type, const foundation::TimeInterval* deadline);
    void clearWants(int ready, int* wants);

    // One `SSL_write` of the pending bytes from the pending offset; a
    // positive count advances it (and ends the pending write at the end).
    int sendPending();

    // Waits until every pending byte is written: 0 or a failure status.
    int flushPendingWrite();

    foundation::SocketHandle d_handle;
    int d_mode;
    bool d_blocking;
    SSL_CTX* d_context_p;
    SSL* d_ssl_p = nullptr;
    foundation::Allocator* d_allocator_p;
    bool d_writePending = false;
    std::vector<char> d_pendingData;
    int d_pendingOffset = 0;
    int d_writeWant = 0;
    int d_readWant = 0;
    std::ostream* d_diagnosticStream_p;
    bool d_loggingEnabled;
    std::string d_categoryName;
    int d_severity;
    foundation::IPv4Address d_localAddress;
    foundation::IPv4Address d_peerAddress;
    std::string d_peerName;
    bool d_streamCut = false;  // the peer closed TCP without close-notify
};

}  // namespace qvlink::api

#endif
