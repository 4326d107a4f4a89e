#ifndef GROUPS_API_CONNECTORS_SSLSTREAMSOCKETFACTORY_H
#define GROUPS_API_CONNECTORS_SSLSTREAMSOCKETFACTORY_H

// Turns a TLS configuration into a working TLS context and hands out TLS
// stream sockets.
//
// `SslSocketFactoryImpl` owns the context: protocol, options, cipher list,
// credentials, trust and certificate verification; it makes and destroys
// sockets. `SslStreamSocketFactory` adds the configuration, the start
// steps, the event manager on which asynchronous handshakes finish, and the
// pending handshake requests.
//
// Verification (with `verifyPeer` and `verifyChain`, the defaults): the
// peer's chain must verify against the trusted certificates; a self-signed
// certificate passes only when it is trusted, or when `allowSelfSigned` is
// set (then logged at DEBUG instead of WARN). When a peer name is given to
// `allocateAsync`, the certificate must also carry it (an IP address for a
// dotted name), also under the self-signed allowance. A failed verification
// is logged under "SSL_ERROR": "Certificate Verification failed." with the
// error and the printed certificate.
//
// Threads: construction, start and stop on one thread; `allocateAsync` on
// its caller's; the handshake's socket and timer callbacks on the event
// manager's dispatcher thread, serialised on the factory's lock so that
// each request completes exactly once. Completion callbacks run without
// the lock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "foundation/memory/allocator.h"
#include "foundation/socket/streamsocket.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/connectors/sslstreamsocket.h"

namespace qvlink::api {

class SslStreamSocketFactoryConfig {
  public:
    std::string d_privateKey;          // PEM private key in memory
    std::string d_privateKeyFile;
    int d_privateKeyFormat = 0;        // only 0 (PEM) is accepted
    std::string d_privateKeyPassword;  // empty: none
    std::string d_certificate;         // PEM client certificate in memory
    std::string d_certificateFile;
    int d_certificateFormat = 0;       // 0 or 5 PEM, 1 or 6 DER
    std::string d_certificatePassword;
    std::string d_certificateBundle;   // PKCS#12 client credentials in memory
    std::string d_certificateBundleFile;
    std::string d_certificateBundlePassword;
    std::string d_trustedCertificate;  // trust material in memory
    std::string d_trustedCertificateFile;
    int d_trustedCertificateFormat = 0;  // SslUtil::TrustFormat
    std::string d_trustedCertificatePassword;
    std::vector<std::string> d_caCertFiles;  // PEM CA files
    int d_protocol = 1;                // 1 or 2: TLS 1.2 and 1.3; 0 is refused
    bool d_verifyPeer = true;
    bool d_verifyChain = true;
    bool d_allowSelfSigned = false;    // an untrusted self-signed peer passes

    // Bundle bytes (file emptied) with `password` (null: empty); clears the
    // bytes, file and password of the private key and of the certificate.
    void setCertificateBundle(const void* data, std::size_t length, const char* password);

    // Bundle file and password; the same clearing; bundle bytes unchanged.
    void setCertificateBundleFile(const std::string& file, const char* password);

    // Trusted bytes (file emptied), format 5, and the password.
    void setTrustedCertificate(const void* data, std::size_t length, const char* password);

    // Trusted file (bytes emptied), format 5, and the password.
    void setTrustedCertificateFile(const std::string& file, const char* password);

  private:
    // Empties bytes, file and password of the private key and of the
    // certificate (formats unchanged).
    void clearKeyAndCertificate();
};

class SslSocketFactoryImpl : public foundation::StreamSocketFactory {
  public:
    // (result, PEM text, length): sets `*result` non-zero to accept.
    using CertificateCheck = std::function<void(int* result, const char* pem, int length)>;

    static constexpr const char* k_CIPHER_LIST = "ALL:!DES:!RC4:!RC2:!EBC:!eNULL:!aNULL:!MD5";

    // A context for `protocol`; without one (an unknown protocol) the
    // factory makes no sockets.
    explicit SslSocketFactoryImpl(int protocol, foundation::Allocator* allocator = nullptr);
    ~SslSocketFactoryImpl() override;

    SslSocketFactoryImpl(const SslSocketFactoryImpl&) = delete;
    SslSocketFactoryImpl& operator=(const SslSocketFactoryImpl&) = delete;

    SSL_CTX* context() const { return d_context_p; }

    // A TLS socket over a new TCP handle (connect mode, non-blocking), or
    // null.
    foundation::StreamSocket* allocate() override;

    // Sends close-notify when the socket has a TLS object, closes the
    // handle, destroys the socket.
    void deallocate(foundation::StreamSocket* socket) override;

    // A TLS socket over `handle`, or null without a context.
    SslStreamSocket* wrapHandle(foundation::SocketHandle handle, int mode, bool nonBlocking,
                                const char* categoryName, int severity);

    // `deallocate` when `closeHandle`, else destroys the socket and leaves
    // the handle open.
    void disposeSocket(foundation::StreamSocket* socket, bool closeHandle);

    // Loading; failures are logged at ERROR under "SSL_ERROR".
    int addCaFile(const std::string& file, int format);       // 0, -1 format, -2
    int loadVerifyLocations(const std::string& file);         // 1 on success
    int useCertificateFile(const std::string& file, int format, const char* password);  // 0/-1
    int usePrivateKeyFile(const std::string& file, int format, const char* password);   // 0/-1
    int useCertificate(const std::string& data, const char* password);                  // 0/-1
    int usePrivateKey(const std::string& data, const char* password);                   // 0/-1
    int useCertificateBundle(const std::string& data, const std::string& password);
    int useCertificateBundleFile(const std::string& file, const std::string& password);
    int addTrustedCertificate(const std::string& data, int format, const char* password);
    int addTrustedCertificateFile(const std::string& file, int format, const char* password);

    // Verifies peers with the chain check, then `check`; `allowSelfSigned`
    // lets an untrusted self-signed peer pass. 1, or 0 without a context.
    int setCertificateCheck(const CertificateCheck& check, bool allowSelfSigned);

    // Asks for the peer's certificate but accepts any.
    void acceptAnyCertificate();

  private:
    static int verifyCertificate(X509_STORE_CTX* storeContext, void* factory);

    // Loads `file` of `type` into the context with `use` (a password, when
    // given, for the time of the call): 0, or -1 with `failureText`, the
    // file, the errno and the error queue logged.
    int useFile(const std::string& file, int type, const char* password,
                const char* failureText, int (*use)(SSL_CTX*, const char*, int));

    foundation::Allocator* d_allocator_p;
    SSL_CTX* d_context_p = nullptr;
    std::string d_cipherList;
    CertificateCheck d_check;
    bool d_allowSelfSigned = false;
};

class SslStreamSocketFactory : public foundation::StreamSocketFactory {
  public:
    // (socket, status): the socket and 0 on success, owned by the receiver
    // (give it back with `disposeSocket` or `deallocate`); null and a
    // negative status on failure (-7 time-out, or a handshake status).
    using AllocateCallback = std::function<void(SslStreamSocket* socket, int status)>;

    // `eventManager` (not owned) may be null: start then makes one.
    SslStreamSocketFactory(const SslStreamSocketFactoryConfig& config,
                           foundation::TcpTimerEventManager* eventManager,
                           foundation::Allocator* allocator = nullptr);
    ~SslStreamSocketFactory() override;

    SslStreamSocketFactory(const SslStreamSocketFactory&) = delete;
    SslStreamSocketFactory& operator=(const SslStreamSocketFactory&) = delete;

    // Makes the context and loads credentials (when `loadClientCredentials`)
    // and trust, then enables the event manager: 0; -1 certificate; -2
    // private key; -3 CA file as accepted-CA list, trusted certificate or
    // event manager; -4 certificate bundle or CA file as verify location;
    // -5 no context (an unknown protocol).
    int start(bool loadClientCredentials);

    // Disables an event manager made by `start`: its result, else 0.
    int stop();

    // Forwarded to the socket maker; `start` must have run.
    foundation::StreamSocket* allocate() override;
    void deallocate(foundation::StreamSocket* socket) override;

    // Wraps the connected `handle` in a TLS socket of `mode` and runs its
    // handshake on the event manager, checking the peer's certificate
    // against `peerName` (empty: no name check). 0 started (or finished:
    // the callback may have run already); -1 no socket could be made
    // (the handle stays the caller's); -2 the handle could not be
    // registered (it is closed). A failed or timed-out handshake calls back
    // with null and leaves the handle open. A zero `timeout` means none.
    int allocateAsync(foundation::SocketHandle handle, int mode, const AllocateCallback& callback,
                      const foundation::TimeInterval& timeout,
                      const std::string& peerName = std::string());

    // Destroys a socket of this factory, closing its handle when asked.
    void disposeSocket(foundation::StreamSocket* socket, bool closeHandle);

    const SslStreamSocketFactoryConfig& config() const { return d_config; }
    SslSocketFactoryImpl* socketMaker() const { return d_impl.get(); }
    foundation::TcpTimerEventManager* eventManager() const { return d_eventManager_p; }

  private:
    struct Request;

    // The handle is readable: one more handshake step; completes the
    // request unless the handshake still waits.
    static void onSocketEvent(const std::shared_ptr<Request>& request);

    // Completes the request with -7 unless it is done.
    static void onTimeout(const std::shared_ptr<Request>& request);

    std::unique_ptr<SslSocketFactoryImpl> d_impl;
    foundation::TcpTimerEventManager* d_eventManager_p;
    std::unique_ptr<foundation::TcpTimerEventManager> d_ownedEventManager;
    // Guards the requests' done flags; shared with the requests, whose
    // callbacks never reach the factory itself.
    std::shared_ptr<foundation::Mutex> d_lock;
    SslStreamSocketFactoryConfig d_config;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
