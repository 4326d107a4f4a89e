/*
 * Makes stream sockets that speak TLS and configures the OpenSSL context they share. `start` turns
 * the stored configuration into that context in a fixed order (protocol, peer verification, own
 * credentials, CA files, trusted certificate) and enables the event manager last. Sockets come
 * over a fresh handle from `allocate`, or over the caller's handle from `allocateAsync`, which
 * drives the handshake from socket events and an optional timer. These two event sources share one
 * request record, whose done flag, changed under a lock, decides which of them reports the
 * outcome.
 */
#include "groups/api/connectors/sslstreamsocketfactory.h"

#include <cerrno>
#include <new>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "foundation/logging/log.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/time/systemtime.h"
#include "groups/api/connectors/sslutil.h"

namespace qvlink::api {
namespace {

using foundation::SocketImpUtil;

const char k_FACTORY_SOCKET_CATEGORY[] = "X_TLSAD.SOCKET";

// Ends a failure text with the saved errno and the library's error queue. An errno of 0 gives an
// empty description, so the text reads "0: . " and the cause has to come from the queue that
// follows.
void appendErrnoAndQueue(std::ostream& stream, int errorNumber)
{
    stream << errorNumber << ": " << (errorNumber != 0 ? errnoText(errorNumber) : std::string())
           << ". ";
    SslUtil::appendErrorQueue(stream);
}

// Builds the socket in memory from `allocator`, so it must be released with `destroySslSocket` and
// the same allocator, not with `delete`. Null means the allocator had no memory; the handle is
// then untouched and still the caller's. No diagnostic stream is passed, so failures go to the log
// category alone.
SslStreamSocket* newSslSocket(foundation::Allocator* allocator, foundation::SocketHandle handle,
                           int mode, SSL_CTX* ctx, bool nonBlocking, const char* categoryName,
                           int severity)
{
    void* memory = allocator->allocate(sizeof(SslStreamSocket));
    if (!memory) {
        return nullptr;
    }
    return new (memory) SslStreamSocket(handle, mode, ctx, nonBlocking, allocator, nullptr, true,
                                        categoryName, severity);
}

// Runs the virtual destructor and then returns the memory, the two halves of undoing a placement
// new. The handle stays open, since the socket's destructor does not close it. Null is ignored.
void destroySslSocket(foundation::Allocator* allocator, foundation::StreamSocket* socket)
{
    if (socket) {
        socket->~StreamSocket();
        allocator->deallocate(socket);
    }
}

// Whether the peer's certificate carries the name the verification was
// given (a host name or an IP address); true when it was given none.
bool matchesExpectedName(X509_STORE_CTX* storeContext, X509* certificate)
{
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(storeContext);
    // A host name decides the result by itself; the IP address is looked at when no host is set.
    // The check functions return 1 for a match and 0 or a negative value otherwise, so comparing
    // with 1 makes an internal error count as a mismatch.
    if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) {
        return certificate && X509_check_host(certificate, host, 0, 0, nullptr) == 1;
    }
    // Unlike the host pointer above, which belongs to the parameters, this text is a copy the
    // caller must free, hence the result is stored before the return.
    if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
        const bool ok = certificate && X509_check_ip_asc(certificate, ip, 0) == 1;
        OPENSSL_free(ip);
        return ok;
    }
    return true;
}

int acceptAnyPeerCertificate(X509_STORE_CTX*, void*)
{
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// SslStreamSocketFactoryConfig
// ---------------------------------------------------------------------------

void SslStreamSocketFactoryConfig::clearKeyAndCertificate()
{
    d_privateKey.clear();
    d_privateKeyFile.clear();
    d_privateKeyPassword.clear();
    d_certificate.clear();
    d_certificateFile.clear();
    d_certificatePassword.clear();
}

// Copies the bytes by length, so binary data with zero bytes survives. A bundle brings both key
// and certificate, so separately set ones are dropped. A null password is stored as an empty
// string.
void SslStreamSocketFactoryConfig::setCertificateBundle(const void* data, std::size_t length,
                                                        const char* password)
{
    d_certificateBundle.assign(static_cast<const char*>(data), length);
    d_certificateBundleFile.clear();
    d_certificateBundlePassword = password ? password : "";
    clearKeyAndCertificate();
}

void SslStreamSocketFactoryConfig::setCertificateBundleFile(const std::string& file,
                                                            const char* password)
{
    d_certificateBundleFile = file;
    d_certificateBundlePassword = password ? password : "";
    clearKeyAndCertificate();
}

// Bytes and file name replace each other here and in `setTrustedCertificateFile`; `start` looks at
// the file name first, so a name left over would hide these bytes. The format is reset as well: a
// caller that needs another one must set it after this call.
void SslStreamSocketFactoryConfig::setTrustedCertificate(const void* data, std::size_t length,
                                                         const char* password)
{
    d_trustedCertificate.assign(static_cast<const char*>(data), length);
    d_trustedCertificateFile.clear();
    d_trustedCertificateFormat = SslUtil::PEM_CERTIFICATES_ALT;
    d_trustedCertificatePassword = password ? password : "";
}

void SslStreamSocketFactoryConfig::setTrustedCertificateFile(const std::string& file,
                                                             const char* password)
{
    d_trustedCertificateFile = file;
    d_trustedCertificate.clear();
    d_trustedCertificateFormat = SslUtil::PEM_CERTIFICATES_ALT;
    d_trustedCertificatePassword = password ? password : "";
}

// ---------------------------------------------------------------------------
// SslSocketFactoryImpl
// ---------------------------------------------------------------------------

SslSocketFactoryImpl::SslSocketFactoryImpl(int protocol, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::globalAllocator(allocator))
, d_cipherList(k_CIPHER_LIST)
{
    QV_LOG_SET_CATEGORY("X_TLSAD.SOCKET");

    SocketImpUtil::startup();
    // A failed creation leaves the context null and the object half usable: `allocate`,
    // `wrapHandle` and the two verification setters test for that, the loading methods do not.
    // Callers must therefore check `context()` before loading anything, as `start` does.
    d_context_p = SslUtil::createContext(protocol, k_FACTORY_SOCKET_CATEGORY);
    if (!d_context_p) {
        SslUtil::logErrorQueue(k_FACTORY_SOCKET_CATEGORY, foundation::Severity::e_INFO);
        return;
    }
    if (protocol == SslUtil::TLS_FLEXIBLE) {
        QV_LOG_TRACE << "SSL3/TLS1: Disabling SSLv2";
        SSL_CTX_set_options(d_context_p, SSL_OP_NO_SSLv2);
    }
    else {
        QV_LOG_TRACE << "TLS1: Disabling SSLv2, SSLv3. "
                     << "TLSv1.0 enabled only because of legacy clients.";
        SSL_CTX_set_options(d_context_p, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    }
    SSL_CTX_set_options(d_context_p, SSL_OP_NO_COMPRESSION);
    // Partial writes let `SSL_write` report success once some of the bytes have gone out. The
    // moving buffer mode lets a repeated write pass the same bytes from another address, which a
    // socket needs when it retries from its own copy of the pending data.
    SSL_CTX_set_mode(d_context_p,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_cipher_list(d_context_p, d_cipherList.c_str());
    // OpenSSL keeps its error queue per thread and appends to it, so entries left from this setup
    // would otherwise show up in the text of a later, unrelated failure.
    ERR_clear_error();
}

SslSocketFactoryImpl::~SslSocketFactoryImpl()
{
    // Drops this object's reference. A TLS object holds its own reference to the context, so the
    // context itself lasts until the last of them is freed. Null is accepted, which covers a
    // failed construction.
    SSL_CTX_free(d_context_p);
    SocketImpUtil::cleanup();
}

// Opens a new handle and wraps it as a non-blocking client socket; connecting it is up to the
// caller. Gives null without a context, when no handle can be opened, or when memory runs out.
foundation::StreamSocket* SslSocketFactoryImpl::allocate()
{
    if (!d_context_p) {
        return nullptr;
    }
    foundation::SocketHandle handle = foundation::k_INVALID_SOCKET;
    if (SocketImpUtil::open(&handle, SocketImpUtil::e_STREAM, 0) != 0) {
        return nullptr;
    }
    SslStreamSocket* socket = newSslSocket(d_allocator_p, handle, SslStreamSocket::CONNECT,
                                        d_context_p, true, "X_TLSAD_STREAMSOCKET",
                                        foundation::Severity::e_INFO);
    if (!socket) {
        // No socket object exists to carry the handle to `deallocate`, so it has to be closed here
        // or it would leak.
        SocketImpUtil::close(handle);
    }
    return socket;
}

void SslSocketFactoryImpl::deallocate(foundation::StreamSocket* socket)
{
    if (!socket) {
        return;
    }
    // A TLS object exists once a handshake, read or write was tried. In that case the shutdown
    // sends close-notify, which needs the handle still open, so it comes before the close. A
    // socket that was never used skips it.
    if (auto* ssl = dynamic_cast<SslStreamSocket*>(socket); ssl && ssl->ssl()) {
        socket->shutdown(foundation::ShutdownType::SHUTDOWN_BOTH);
    }
    // The handle is read from the socket, so this must come before the object is destroyed.
    SocketImpUtil::close(socket->handle());
    destroySslSocket(d_allocator_p, socket);
}

// Puts a TLS socket over a handle that already exists. Ownership of the handle does not move on
// failure: with a null result the caller still has to close it.
SslStreamSocket* SslSocketFactoryImpl::wrapHandle(foundation::SocketHandle handle, int mode,
                                                  bool nonBlocking, const char* categoryName,
                                                  int severity)
{
    if (!d_context_p) {
        return nullptr;
    }
    return newSslSocket(d_allocator_p, handle, mode, d_context_p, nonBlocking, categoryName,
                     severity);
}

// With `closeHandle` false the object alone goes away: no close-notify is sent and the handle
// stays open for whoever owns it.
void SslSocketFactoryImpl::disposeSocket(foundation::StreamSocket* socket, bool closeHandle)
{
    if (closeHandle) {
        deallocate(socket);
    }
    else {
        destroySslSocket(d_allocator_p, socket);
    }
}

int SslSocketFactoryImpl::addCaFile(const std::string& file, int format)
{
    QV_LOG_SET_CATEGORY("SSL_ERROR");
    if (format != 0 && format != 5) {
        return -1;
    }
    // Cleared first and copied straight after the call: a library failure need not set errno, so
    // an old value could be reported as the cause, and later calls could overwrite a real one.
    errno = 0;
    // Reads the subject names of the certificates in the file. A server sends such names to tell
    // clients which issuers it accepts; they do not make a certificate trusted, which is the task
    // of `loadVerifyLocations`.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file.c_str());
    const int errorNumber = errno;
    if (!names) {
        std::ostringstream text;
        text << "Failed to add to accepted CA list " << "from '" << file << "', errno = ";
        appendErrnoAndQueue(text, errorNumber);
        QV_LOG_ERROR << text.str();
        return -2;
    }
    // The context takes ownership of the name list, so it must not be freed here.
    SSL_CTX_set_client_CA_list(d_context_p, names);
    return 0;
}

// Returns OpenSSL's own result, where 1 is success. Most neighbouring loaders return 0 for
// success, so callers must compare with 1, as `start` does.
int SslSocketFactoryImpl::loadVerifyLocations(const std::string& file)
{
    QV_LOG_SET_CATEGORY("SSL_ERROR");
    errno = 0;
    const int rc = SSL_CTX_load_verify_locations(d_context_p, file.c_str(), nullptr);
    const int errorNumber = errno;
    if (rc != 1) {
        std::ostringstream text;
        text << "SSL (loadVerifyLocations) " << " filename = " << file << ". path = "
             << "(none)" << " return= " << rc << ", errno=";
        appendErrnoAndQueue(text, errorNumber);
        QV_LOG_ERROR << text.str();
    }
    return rc;
}

// Shared body of the certificate and key file loaders: `use` is the OpenSSL function to run, and
// `failureText` must end with an opening quote, because the file name and the closing quote are
// appended to it. OpenSSL's 1 for success becomes 0, anything else -1 after logging.
int SslSocketFactoryImpl::useFile(const std::string& file, int type, const char* password,
                                  const char* failureText,
                                  int (*use)(SSL_CTX*, const char*, int))
{
    QV_LOG_SET_CATEGORY("SSL_ERROR");
    if (password) {
        // The context keeps this pointer without copying the text, and the default password
        // callback reads it while the file is parsed. It is reset to null after the call so that
        // the context does not hold on to memory the caller may free.
        SSL_CTX_set_default_passwd_cb_userdata(d_context_p, const_cast<char*>(password));
    }
    errno = 0;
    const int rc = use(d_context_p, file.c_str(), type);
    const int errorNumber = errno;
    if (password) {
        SSL_CTX_set_default_passwd_cb_userdata(d_context_p, nullptr);
    }
    if (rc != 1) {
        std::ostringstream text;
        text << failureText << file << "', errno = ";
        appendErrnoAndQueue(text, errorNumber);
        QV_LOG_ERROR << text.str();
        return -1;
    }
    return 0;
}

// Formats 0 and 5 are read as PEM, 1 and 6 as ASN.1. Any other value, such as 2, gives -1 without
// touching the context or logging.
int SslSocketFactoryImpl::useCertificateFile(const std::string& file, int format,
                                             const char* password)
{
    if (format == 0 || format == 5) {
        return useFile(file, SSL_FILETYPE_PEM, password, "Failed use certificate from '",
                       &SSL_CTX_use_certificate_file);
    }
    if (format == 1 || format == 6) {
        return useFile(file, SSL_FILETYPE_ASN1, password, "Failed use certificate from '",
                       &SSL_CTX_use_certificate_file);
    }
    return -1;
}

int SslSocketFactoryImpl::usePrivateKeyFile(const std::string& file, int format,
                                            const char* password)
{
    if (format != 0) {
        return -1;
    }
    return useFile(file, SSL_FILETYPE_PEM, password, "Failed to use private key from '",
                   &SSL_CTX_use_PrivateKey_file);
}

int SslSocketFactoryImpl::useCertificate(const std::string& data, const char* password)
{
    return SslUtil::useCertificate(d_context_p, data.data(), data.size(), password);
}

int SslSocketFactoryImpl::usePrivateKey(const std::string& data, const char* password)
{
    return SslUtil::usePrivateKey(d_context_p, data.data(), data.size(), password);
}

int SslSocketFactoryImpl::useCertificateBundle(const std::string& data,
                                               const std::string& password)
{
    QV_LOG_SET_CATEGORY("SSL_ERROR");
    std::ostringstream errors;
    const int rc = SslUtil::loadCertificateBundle(
        d_context_p, errors, SslUtil::memoryBio(data.data(), data.size()), password);
    if (rc != 0) {
        QV_LOG_ERROR << errors.str() << " " << SslUtil::errorQueueText();
    }
    return rc;
}

int SslSocketFactoryImpl::useCertificateBundleFile(const std::string& file,
                                                   const std::string& password)
{
    QV_LOG_SET_CATEGORY("SSL_ERROR");
    std::ostringstream errors;
    const int rc = SslUtil::loadCertificateBundle(d_context_p, errors, file, password);
    if (rc != 0) {
        QV_LOG_ERROR << errors.str();
    }
    return rc;
}

int SslSocketFactoryImpl::addTrustedCertificate(const std::string& data, int format,
                                                const char* password)
{
    return SslUtil::addTrustMaterial(d_context_p, SslUtil::memoryBio(data.data(), data.size()),
                                     format, password);
}

// Opens the file first so that a missing or unreadable one is logged with its own message and
// gives -1; after that the path is the same as for material held in memory.
int SslSocketFactoryImpl::addTrustedCertificateFile(const std::string& file, int format,
                                                    const char* password)
{
    QV_LOG_SET_CATEGORY("SSL_ERROR");
    std::ostringstream errors;
    const SharedBio bio = SslUtil::openFile(errors, file);
    if (!bio) {
        QV_LOG_ERROR << errors.str();
        return -1;
    }
    return SslUtil::addTrustMaterial(d_context_p, bio, format, password);
}

// Makes the context demand a peer certificate and verify it with `verifyCertificate`. Returns 1
// when installed and 0 when there is no context, so here 0 is not success. An empty `check` leaves
// the decision to the chain verification.
int SslSocketFactoryImpl::setCertificateCheck(const CertificateCheck& check,
                                              bool allowSelfSigned)
{
    d_allowSelfSigned = allowSelfSigned;
    if (!d_context_p) {
        return 0;
    }
    d_check = check;
    SSL_CTX_set_verify(d_context_p, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The context stores the raw address of this object. The object must therefore stay alive, at
    // the same address, while any socket made on the context can still run a handshake.
    SSL_CTX_set_cert_verify_callback(d_context_p, &SslSocketFactoryImpl::verifyCertificate,
                                     this);
    return 1;
}

void SslSocketFactoryImpl::acceptAnyCertificate()
{
    d_check = CertificateCheck();
    if (!d_context_p) {
        return;
    }
    SSL_CTX_set_verify(d_context_p, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(d_context_p, &acceptAnyPeerCertificate, nullptr);
}

// Called by OpenSSL during the handshake in place of its built-in verification: 1 lets the
// handshake go on, 0 makes it fail. The chain is judged first, and the installed check can then
// turn down a certificate that passed, but cannot rescue one that failed.
int SslSocketFactoryImpl::verifyCertificate(X509_STORE_CTX* storeContext, void* argument)
{
    QV_LOG_SET_CATEGORY("SSL_ERROR");
    auto* factory = static_cast<SslSocketFactoryImpl*>(argument);

    // Setting a verify callback replaces the library's chain verification entirely, so it has to
    // be run explicitly. Without this call neither signatures nor validity dates would be
    // examined.
    const int verified = X509_verify_cert(storeContext);
    // Verification stops at its first error when nothing overrides it. A self-signed certificate
    // can thus end it before the name was compared, which is why the allowance below makes that
    // comparison itself.
    const int error = X509_STORE_CTX_get_error(storeContext);
    // The allowance covers the self-signed error only: the certificate must
    // still carry the name the connection expects.
    const bool allowance =
        factory->d_allowSelfSigned && error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT &&
        matchesExpectedName(storeContext, X509_STORE_CTX_get0_cert(storeContext));
    if (verified != 1) {
        std::ostringstream printed;
        // The BIO writes into `printed`, so it is freed before that stream goes out of scope. If
        // it cannot be made, the failure is still logged, just without the certificate's text.
        if (BIO* bio = SslUtil::newStreamBio(&printed)) {
            X509_print_ex(bio, X509_STORE_CTX_get_current_cert(storeContext), 0x10000, 0x789);
            BIO_free(bio);
        }
        QV_LOG_STREAM(allowance ? foundation::Severity::e_DEBUG : foundation::Severity::e_WARN)
            << "Certificate Verification failed." << "error code = " << error
            << " error msg = " << '"' << X509_verify_cert_error_string(error) << '"' << '\n'
            << printed.str();
        // An allowed self-signed certificate is logged at debug level and continues to the check
        // below; every other failure is a warning and ends here.
        if (!allowance) {
            return 0;
        }
    }
    if (!factory->d_check) {
        return 1;
    }
    X509* certificate = X509_STORE_CTX_get_current_cert(storeContext);
    if (!certificate) {
        return 0;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_X509(bio, certificate) != 1) {
        // `BIO_free` accepts null, so this one branch serves both a failed allocation and a failed
        // write.
        BIO_free(bio);
        return 0;
    }
    char* pem = nullptr;
    // The bytes belong to the BIO and carry no terminating zero. The check therefore gets the
    // length, and the BIO may be freed only after the check has returned.
    const long length = BIO_get_mem_data(bio, &pem);
    // Starts as a refusal: a check that stores nothing rejects the certificate.
    int result = 0;
    factory->d_check(&result, pem, static_cast<int>(length));
    BIO_free(bio);
    return result != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// SslStreamSocketFactory
// ---------------------------------------------------------------------------

struct SslStreamSocketFactory::Request {
    SslStreamSocket* d_socket_p;
    std::function<void(SslStreamSocket*, int)> d_complete;
    // Set once, under the lock, by whichever of the socket event, the timer and a failed
    // registration ends the request; the callbacks that find it set do nothing.
    bool d_done = false;
    foundation::TimerEventManager::TimerHandle d_timer = foundation::TimerEventManager::k_NULL_TIMER;
    foundation::SocketHandle d_handle;
    foundation::TcpTimerEventManager* d_eventManager_p;
    // Shared by all requests of one factory and kept alive by each of them, so a callback can
    // still lock it after the factory is gone. It also means that handshake steps of different
    // requests run one after another.
    std::shared_ptr<foundation::Mutex> d_lock;
};

SslStreamSocketFactory::SslStreamSocketFactory(const SslStreamSocketFactoryConfig& config,
                                               foundation::TcpTimerEventManager* eventManager,
                                               foundation::Allocator* allocator)
: d_eventManager_p(eventManager)
, d_lock(std::make_shared<foundation::Mutex>())
, d_config(config)
, d_allocator_p(foundation::AllocatorDefaults::globalAllocator(allocator))
{
}

SslStreamSocketFactory::~SslStreamSocketFactory()
{
    // The owned manager goes first, because its pending callbacks may use sockets whose
    // verification refers to the inner factory. A manager supplied by the caller is left alone.
    d_ownedEventManager.reset();
    d_impl.reset();
}

// Applies the configuration and returns at the first failure: -5 no context, -1 certificate, -2
// private key, -4 bundle or verify location, -3 CA names, trusted certificate or event manager.
// Own credentials are loaded on request only, and a bundle in memory is preferred to a bundle
// file, which is preferred to a separate certificate and key.
int SslStreamSocketFactory::start(bool loadClientCredentials)
{
    QV_LOG_SET_CATEGORY("SslStreamSocketFactory::start");

    if (!d_eventManager_p) {
        d_ownedEventManager = std::make_unique<foundation::TcpTimerEventManager>(d_allocator_p);
        d_eventManager_p = d_ownedEventManager.get();
    }
    d_impl = std::make_unique<SslSocketFactoryImpl>(d_config.d_protocol, d_allocator_p);
    if (!d_impl->context()) {
        return -5;
    }
    if (d_config.d_verifyPeer) {
        if (d_config.d_verifyChain) {
            // This check agrees to everything, so the outcome rests on the chain verification and
            // the self-signed allowance that run before it.
            d_impl->setCertificateCheck([](int* result, const char*, int) { *result = 1; },
                                        d_config.d_allowSelfSigned);
        }
        else {
            d_impl->acceptAnyCertificate();
        }
    }
    // Turns an empty password into null, which the loaders take as no password. The pointer refers
    // to the configuration's own string and is valid while that string is unchanged.
    const auto passwordOf = [](const std::string& password) {
        return password.empty() ? nullptr : password.c_str();
    };
    if (loadClientCredentials) {
        if (!d_config.d_certificateBundle.empty()) {
            if (d_impl->useCertificateBundle(d_config.d_certificateBundle,
                                             d_config.d_certificateBundlePassword) != 0) {
                return -4;
            }
        }
        else if (!d_config.d_certificateBundleFile.empty()) {
            if (d_impl->useCertificateBundleFile(d_config.d_certificateBundleFile,
                                                 d_config.d_certificateBundlePassword) != 0) {
                return -4;
            }
        }
        else {
            const int certificateRc =
                d_config.d_certificate.empty()
                    ? d_impl->useCertificateFile(d_config.d_certificateFile,
                                                 d_config.d_certificateFormat, nullptr)
                    : d_impl->useCertificate(d_config.d_certificate,
                                             passwordOf(d_config.d_certificatePassword));
            if (certificateRc != 0) {
                return -1;
            }
            // The key comes after the certificate because OpenSSL compares a new key with the
            // certificate already in the context; a key file that does not belong to it fails here
            // with -2.
            const char* keyPassword = passwordOf(d_config.d_privateKeyPassword);
            const int keyRc = d_config.d_privateKey.empty()
                                  ? d_impl->usePrivateKeyFile(d_config.d_privateKeyFile,
                                                              d_config.d_privateKeyFormat,
                                                              keyPassword)
                                  : d_impl->usePrivateKey(d_config.d_privateKey, keyPassword);
            if (keyRc != 0) {
                return -2;
            }
        }
    }
    for (const std::string& name : d_config.d_caCertFiles) {
        QV_LOG_DEBUG << "Adding CA certificate file '" << name << "'";
        if (const int rc = d_impl->addCaFile(name, 0)) {
            QV_LOG_ERROR << "Could not load CA cert file: '" << name << "' as a CA cert - rc: "
                         << rc;
            return -3;
        }
        // Each CA file is used twice: above for the names announced to clients, here as an anchor
        // for verifying peers.
        if (const int rc = d_impl->loadVerifyLocations(name); rc != 1) {
            QV_LOG_ERROR << "Could not load CA cert file: '" << name
                         << "' as a verify location - rc: " << rc;
            return -4;
        }
    }
    const char* trustPassword = passwordOf(d_config.d_trustedCertificatePassword);
    if (!d_config.d_trustedCertificateFile.empty()) {
        if (d_impl->addTrustedCertificateFile(d_config.d_trustedCertificateFile,
                                              d_config.d_trustedCertificateFormat,
                                              trustPassword) != 0) {
            return -3;
        }
    }
    else if (!d_config.d_trustedCertificate.empty()) {
        if (d_impl->addTrustedCertificate(d_config.d_trustedCertificate,
                                          d_config.d_trustedCertificateFormat,
                                          trustPassword) != 0) {
            return -3;
        }
    }
    // Enabled last, so a configuration that fails to load returns before an owned manager has been
    // enabled.
    if (d_eventManager_p->enable() != 0) {
        return -3;
    }
    return 0;
}

// Disables the manager this factory created. One passed to the constructor may serve others, so it
// keeps running and the result is 0.
int SslStreamSocketFactory::stop()
{
    return d_ownedEventManager ? d_ownedEventManager->disable() : 0;
}

// Gives null until `start` has created the inner factory.
foundation::StreamSocket* SslStreamSocketFactory::allocate()
{
    return d_impl ? d_impl->allocate() : nullptr;
}

void SslStreamSocketFactory::deallocate(foundation::StreamSocket* socket)
{
    if (d_impl) {
        d_impl->deallocate(socket);
    }
}

void SslStreamSocketFactory::disposeSocket(foundation::StreamSocket* socket, bool closeHandle)
{
    if (d_impl) {
        d_impl->disposeSocket(socket, closeHandle);
    }
}

// Runs the handshake over the caller's handle without blocking. A result of 0 means the outcome
// goes to `callback`, possibly before this method returns, so the caller must be ready for it
// beforehand. With -1 no socket could be made and the callback is not called. -2 means the read
// event could not be registered.
int SslStreamSocketFactory::allocateAsync(foundation::SocketHandle handle, int mode,
                                          const AllocateCallback& callback,
                                          const foundation::TimeInterval& timeout,
                                          const std::string& peerName)
{
    SslStreamSocket* socket =
        d_impl ? d_impl->wrapHandle(handle, mode, true, "x_tlsad", foundation::Severity::e_INFO)
               : nullptr;
    if (!socket) {
        return -1;
    }
    // Has to precede the first handshake step, which creates the TLS object and fixes the name to
    // be checked.
    socket->setPeerName(peerName);

    // A failed handshake gives the socket object back (the handle stays
    // open for its owner); the caller receives null and the status. The
    // wrapper does not refer to the factory.
    foundation::Allocator* const allocator = d_allocator_p;
    auto complete = [callback, allocator](SslStreamSocket* s, int status) {
        if (status != 0) {
            destroySslSocket(allocator, s);
            callback(nullptr, status);
        }
        else {
            callback(s, 0);
        }
    };

    // The first step is taken here because a client has to speak first: without its opening
    // message the peer would send nothing and no read event would arrive. Nothing is registered
    // yet, so no other thread can use the socket at this point.
    const int rc = socket->handshakeStep();
    if (rc == 0 || (rc != -9 && rc != -10)) {
        // Finished, or failed for good: no event would change the outcome.
        complete(socket, rc);
        return 0;
    }

    auto request = std::make_shared<Request>();
    request->d_socket_p = socket;
    request->d_complete = std::move(complete);
    request->d_handle = handle;
    request->d_eventManager_p = d_eventManager_p;
    request->d_lock = d_lock;

    {
        foundation::LockGuard guard(d_lock.get());
        // A zero time-out means no timer, so the handshake may wait indefinitely. Otherwise the
        // relative time becomes an absolute one: 5 seconds requested at clock time 100 sets the
        // timer for 105.
        if (!(timeout == foundation::TimeInterval())) {
            foundation::TimeInterval when = foundation::SystemTime::realtimeNow();
            when.addInterval(timeout.seconds(), timeout.nanoseconds());
            request->d_timer =
                d_eventManager_p->registerTimer(when, [request] { onTimeout(request); });
        }
    }
    if (d_eventManager_p->registerSocketEvent(handle, foundation::SocketEventType::READ,
                                              [request] { onSocketEvent(request); }) != 0) {
        {
            // Marking the request done before removing the timer makes a timer callback that gets
            // the lock afterwards return without reporting.
            foundation::LockGuard guard(d_lock.get());
            request->d_done = true;
        }
        if (foundation::TimerEventManager::isTimer(request->d_timer)) {
            d_eventManager_p->deregisterTimer(request->d_timer);
        }
        d_impl->deallocate(socket);
        return -2;
    }
    return 0;
}

// Advances the handshake by one step per event. The lock is held during the step, so a time-out
// arriving meanwhile waits and cannot destroy the socket while it is in use.
void SslStreamSocketFactory::onSocketEvent(const std::shared_ptr<Request>& request)
{
    int status = 0;
    {
        foundation::LockGuard guard(request->d_lock.get());
        if (request->d_done) {
            return;
        }
        if (!request->d_socket_p->isHandshakeDone()) {
            status = request->d_socket_p->handshakeStep();
            // The handshake needs more traffic: the timer and the registration stay in place, and
            // the request remains open for a later event.
            if (status == -9 || status == -10) {
                return;
            }
        }
        request->d_done = true;
        if (foundation::TimerEventManager::isTimer(request->d_timer)) {
            request->d_eventManager_p->deregisterTimer(request->d_timer);
        }
        // Done before the completion, since the callback may register its own events for this
        // handle and a later removal would take those away.
        request->d_eventManager_p->deregisterSocket(request->d_handle);
    }
    // Runs after the lock is released, because the callback may call `allocateAsync`, which takes
    // the same lock.
    request->d_complete(request->d_socket_p, status);
}

// Ends a request whose time is up, unless the socket event finished it first. The completion
// destroys the socket object and passes null with -7 to the caller, leaving the handle open.
void SslStreamSocketFactory::onTimeout(const std::shared_ptr<Request>& request)
{
    {
        foundation::LockGuard guard(request->d_lock.get());
        if (request->d_done) {
            return;
        }
        request->d_done = true;
    }
    request->d_eventManager_p->deregisterSocket(request->d_handle);
    request->d_complete(request->d_socket_p, -7);
}

}  // namespace qvlink::api
