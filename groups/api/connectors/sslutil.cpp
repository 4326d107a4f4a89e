/*
 * Builds TLS contexts on OpenSSL and fills them with certificates, private keys and trust material
 * from files or memory. Input is first wrapped in a BIO, then parsed by format, and the parsed
 * objects are handed to the context, after which the local references are released. Failures come
 * back as null or negative codes, and their details go to a caller's stream or, through the
 * OpenSSL error queue, to the log. Two custom BIO methods link OpenSSL to a C++ output stream and
 * to a socket handle. Library set-up runs once, on the first call that needs it.
 */
#include "groups/api/connectors/sslutil.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "foundation/logging/log.h"
#include "groups/api/connectors/certificateutil.h"

namespace qvlink::api {
namespace {

// Log category for failures while loading trust material, certificates and keys from a BIO.
const char k_UTIL_SOCKET_CATEGORY[] = "X_TLSAD.SOCKET";

struct SslBioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The "ostream" BIO method: writes append to the stream in the data pointer.
int streamBioWrite(BIO* bio, const char* data, int length)
{
    // The pointer is null until `newStreamBio` sets it, so a write before that returns -1 instead
    // of dereferencing it.
    auto* stream = static_cast<std::ostream*>(BIO_get_data(bio));
    if (!stream || length < 0) {
        return -1;
    }
    stream->write(data, length);
    return length;
}

int streamBioPuts(BIO* bio, const char* text)
{
    return streamBioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long streamBioCtrl(BIO*, int command, long, void*)
{
    // OpenSSL sends flush and similar requests through this one function. They need no work here
    // but must report 1, or callers that check the result of a flush would see an error. An
    // unlisted command reports 0.
    switch (command) {
      case BIO_CTRL_RESET:
      case BIO_CTRL_EOF:
      case BIO_CTRL_SET:
      case BIO_CTRL_SET_CLOSE:
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      default:
        return 0;
    }
}

int streamBioCreate(BIO* bio)
{
    // OpenSSL refuses reads and writes on a BIO whose init flag is not set, so it is set here
    // although the stream arrives later.
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    BIO_clear_flags(bio, ~0);
    return 1;
}

int streamBioDestroy(BIO* bio)
{
    // The stream belongs to whoever passed it to `newStreamBio`, so nothing is released here.
    return bio ? 1 : 0;
}

const BIO_METHOD* streamBioMethod()
{
    // Built once, on first use, even when several threads arrive together. It is never freed
    // because each BIO made from it keeps pointing at it.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(99 | BIO_TYPE_SOURCE_SINK, "ostream");
        BIO_meth_set_write(m, streamBioWrite);
        BIO_meth_set_puts(m, streamBioPuts);
        BIO_meth_set_ctrl(m, streamBioCtrl);
        BIO_meth_set_create(m, streamBioCreate);
        BIO_meth_set_destroy(m, streamBioDestroy);
        return m;
    }();
    return method;
}

// Writes of the socket BIO: `send` with MSG_NOSIGNAL.
int socketBioWrite(BIO* bio, const char* data, int length)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    // The retry test below looks at errno. Clearing it first keeps an EAGAIN left by an earlier
    // call from being taken for the outcome of this `send`.
    errno = 0;
    // MSG_NOSIGNAL makes a write to a connection closed by the peer fail with EPIPE. Without it
    // the process would get SIGPIPE, which ends it by default.
    const int sent = static_cast<int>(::send(fd, data, static_cast<std::size_t>(length),
                                             MSG_NOSIGNAL));
    // Flags from the previous write must go first, or a hard error now would still look like "try
    // again". With a full send buffer on a non-blocking socket, `send` gives -1 with EAGAIN, the
    // retry flag is set, and the TLS layer reports that it wants to write.
    BIO_clear_retry_flags(bio);
    if (sent <= 0 && BIO_sock_should_retry(sent)) {
        BIO_set_retry_write(bio);
    }
    return sent;
}

const BIO_METHOD* socketBioMethod()
{
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        // Only the write function is new. The others are taken from the standard socket BIO, so
        // reading and the control calls behind `BIO_set_fd` and `BIO_get_fd` behave as usual.
        BIO_meth_set_write(m, socketBioWrite);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

// Writes nothing when `errorNumber` is 0, and then leaves the error queue as it is. Otherwise the
// queue is emptied into the stream after the errno text.
void writeErrnoAndQueue(std::ostream& stream, int errorNumber, const char* separator)
{
    if (errorNumber != 0) {
        stream << " errno = " << errorNumber << ": " << errnoText(errorNumber) << separator;
        SslUtil::appendErrorQueue(stream);
    }
}

}  // namespace

void SslUtil::initialize()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
        // Loading one provider explicitly stops the default from loading
        // implicitly: load both. A missing legacy module only means that
        // bundles with the old algorithms cannot be read.
        // Loaded for the life of the process; the handles are kept so that
        // they stay reachable.
        static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
        (void)legacy;
        (void)standard;
        // Drops errors queued while loading the providers, such as a missing legacy module, so
        // that they don't turn up in the text of a later, unrelated failure.
        ERR_clear_error();
    });
}

SSL_CTX* SslUtil::createContext(int protocol, const char* categoryName)
{
    initialize();
    // The protocol is only checked: both accepted values lead to the same kind of context below.
    // Any other value is logged and gives null.
    if (protocol != TLS_FLEXIBLE && protocol != TLS_ONLY) {
        static constinit foundation::CategoryHolder qvLogHolder_;
        [[maybe_unused]] const char* const qvLogCategoryName_ = categoryName;
        QV_LOG_ERROR << "Invalid protocol " << protocol;
        return nullptr;
    }
    // The version-flexible method serves both roles (the socket's mode picks
    // one); versions below TLS 1.2 are refused.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    // A context that can't be held to the minimum version is given up, so the caller gets either a
    // restricted context or null. The caller owns the result.
    if (ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call straight
// after returns an empty string. Two entries a and b give "SSL error queue: [a] [b] ". Each entry
// is cut to 127 characters by the buffer.
std::string SslUtil::errorQueueText()
{
    std::vector<std::string> texts;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[128] = {};
        ERR_error_string_n(code, buffer, sizeof buffer);
        texts.emplace_back(buffer);
    }
    std::string result;
    if (!texts.empty()) {
        result = "SSL error queue: ";
        for (const std::string& text : texts) {
            result += '[';
            result += text;
            result += "] ";
        }
    }
    return result;
}

void SslUtil::appendErrorQueue(std::ostream& stream)
{
    stream << errorQueueText();
}

void SslUtil::logErrorQueue(const char* categoryName, int severity)
{
    static constinit foundation::CategoryHolder qvLogHolder_;
    static std::once_flag once;
    static std::string firstName;
    // The first caller's name is copied once and kept, so the pointer handed to the logging macros
    // does not depend on a caller's string. Later calls log under that first name, whatever they
    // pass.
    std::call_once(once, [categoryName] { firstName = categoryName; });
    [[maybe_unused]] const char* const qvLogCategoryName_ = firstName.c_str();

    const std::string text = errorQueueText();
    if (!text.empty()) {
        QV_LOG_STREAM(severity) << text;
    }
}

SharedBio SslUtil::openFile(std::ostream& errorStream, const std::string& fileName)
{
    errno = 0;
    BIO* bio = BIO_new_file(fileName.c_str(), "rb");
    if (!bio) {
        // Saved before anything is streamed, since output may itself change errno.
        const int errorNumber = errno;
        errorStream << "Failed to open file '" << fileName << "'.";
        writeErrnoAndQueue(errorStream, errorNumber, ". ");
        return SharedBio();
    }
    return SharedBio(bio, SslBioFree());
}

SharedBio SslUtil::memoryBio(const void* data, std::size_t length)
{
    // OpenSSL takes the length as an int, and a negative one would mean "use strlen". A length of
    // 2147483648 would wrap, so it gives an empty pointer instead.
    if (length > static_cast<std::size_t>(INT32_MAX)) {
        return SharedBio();
    }
    // The BIO reads the caller's bytes in place without copying them, so `data` must outlive it.
    BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
    return bio ? SharedBio(bio, SslBioFree()) : SharedBio();
}

int SslUtil::loadCertificateBundle(SSL_CTX* ctx, std::ostream& errorStream,
                                   const SharedBio& bio, const std::string& password)
{
    if (!bio) {
        return -1;
    }
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (!p12) {
        errorStream << "d2i_PKCS12_bio failed";
        return -2;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* ca = nullptr;
    int rc = 0;
    // Fails with -3 only when both checks fail: the first covers bundles protected with no
    // password at all, the second the given password. The parse that follows always uses
    // `password`.
    if (PKCS12_verify_mac(p12, nullptr, 0) != 1 &&
        PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size())) != 1) {
        errorStream << "PKCS12_verify_mac failed, incorrect password or corrupted bundle?";
        rc = -3;
    }
    else if (PKCS12_parse(p12, password.c_str(), &key, &certificate, &ca) != 1) {
        errorStream << "PKCS12_parse failed";
        rc = -4;
    }
    // The library hands out the certificate that matches the key; a key
    // that none matched has no certificate here.
    else if (key && (!certificate || X509_check_private_key(certificate, key) != 1)) {
        errorStream << "X509_check_private_key failed";
        rc = -5;
    }
    else if ((certificate && SSL_CTX_use_certificate(ctx, certificate) != 1) ||
             (key && SSL_CTX_use_PrivateKey(ctx, key) != 1)) {
        errorStream << "SSL_CTX_use_certificate or SSL_CTX_use_PrivateKey failed";
        rc = -6;
    }
    else {
        {
            QV_LOG_SET_CATEGORY("loadCertificateBundle");
            CertificateInfo info;
            CertificateUtil::getCertificateInfo(&info, certificate);
            QV_LOG_INFO << "Loaded certificate = " << info;
        }
        const int count = ca ? sk_X509_num(ca) : 0;
        for (int i = 0; i < count; ++i) {
            X509* chainCertificate = sk_X509_value(ca, i);
            // Unlike the two calls above, this one takes over the caller's reference on success.
            if (SSL_CTX_add_extra_chain_cert(ctx, chainCertificate) != 1) {
                errorStream << "SSL_CTX_add_extra_chain_cert failed";
                rc = -7;
                break;
            }
            // The context owns it now.
            sk_X509_set(ca, i, nullptr);
        }
    }
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    return rc;
}

int SslUtil::loadCertificateBundle(SSL_CTX* ctx, std::ostream& errorStream,
                                   const std::string& fileName, const std::string& password)
{
    const SharedBio bio = openFile(errorStream, fileName);
    if (!bio) {
        return -1;
    }
    // Cleared after the file was opened, so that the errno reported below does not stem from the
    // opening.
    errno = 0;
    // Collects the parse message separately so that the file name can go in front of it, and so
    // that nothing is written on success.
    std::ostringstream inner;
    const int rc = loadCertificateBundle(ctx, inner, bio, password);
    if (rc != 0) {
        const int errorNumber = errno;
        errorStream << "Failed to use cert bundle " << fileName << ". " << inner.str();
        writeErrnoAndQueue(errorStream, errorNumber, " ");
    }
    return rc;
}

int SslUtil::addTrustMaterial(SSL_CTX* ctx, const SharedBio& bio, int format,
                              const char* password)
{
    if (!bio) {
        logErrorQueue(k_UTIL_SOCKET_CATEGORY, foundation::Severity::e_INFO);
        return -1;
    }
    // With no callback given, the PEM readers take this pointer as the passphrase text. If it is
    // null, OpenSSL's default callback asks for one on the terminal when the input is encrypted.
    void* const passphrase = const_cast<char*>(password);
    switch (format) {
      case PEM_CERTIFICATES:
      case PEM_CERTIFICATES_ALT:
        return addPemCertificates(ctx, bio, password);
      case DER_CERTIFICATE:
      case DER_CERTIFICATE_ALT: {
        X509* certificate = d2i_X509_bio(bio.get(), nullptr);
        // A failed parse leaves a null certificate, which `addCertificate` logs and turns into -3.
        // The PKCS#7 cases pass null on to `addPkcs7Certificates` in the same way.
        const int rc = addCertificate(ctx, certificate);
        X509_free(certificate);
        return rc;
      }
      case PEM_PKCS7: {
        PKCS7* pkcs7 = PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, passphrase);
        const int rc = addPkcs7Certificates(ctx, pkcs7);
        PKCS7_free(pkcs7);
        return rc;
      }
      case DER_PKCS7: {
        PKCS7* pkcs7 = d2i_PKCS7_bio(bio.get(), nullptr);
        const int rc = addPkcs7Certificates(ctx, pkcs7);
        PKCS7_free(pkcs7);
        return rc;
      }
      default:
        return -2;
    }
}

int SslUtil::addPemCertificates(SSL_CTX* ctx, const SharedBio& bio, const char* password)
{
    void* const passphrase = const_cast<char*>(password);
    int numRead = 0;
    // Each read continues where the last one ended, so a file with three certificates adds three.
    // A certificate that can't be added ends the loop with its code, and those before it stay in
    // the store.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, passphrase)) {
        ++numRead;
        const int rc = addCertificate(ctx, certificate);
        X509_free(certificate);
        if (rc != 0) {
            return rc;
        }
    }
    // The reads end with a "no start line" error: not a failure once at
    // least one certificate was read.
    ERR_clear_error();
    return numRead == 0 ? -1 : 0;
}

int SslUtil::addPkcs7Certificates(SSL_CTX* ctx, PKCS7* pkcs7)
{
    if (!pkcs7) {
        logErrorQueue(k_UTIL_SOCKET_CATEGORY, foundation::Severity::e_INFO);
        return -3;
    }
    // Points into `pkcs7`, which keeps ownership: the stack must not be freed here or used after
    // the caller frees the structure.
    STACK_OF(X509)* certificates = nullptr;
    const int type = OBJ_obj2nid(pkcs7->type);
    if (type == NID_pkcs7_signed && pkcs7->d.sign) {
        certificates = pkcs7->d.sign->cert;
    }
    else if (type == NID_pkcs7_signedAndEnveloped && pkcs7->d.signed_and_enveloped) {
        certificates = pkcs7->d.signed_and_enveloped->cert;
    }
    if (!certificates) {
        logErrorQueue(k_UTIL_SOCKET_CATEGORY, foundation::Severity::e_INFO);
        return -4;
    }
    // Stops at the first certificate that can't be added; earlier ones stay in the store. A stack
    // that exists but is empty adds nothing and returns 0.
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        if (addCertificate(ctx, sk_X509_value(certificates, i)) != 0) {
            return -5;
        }
    }
    return 0;
}

int SslUtil::addCertificate(SSL_CTX* ctx, X509* certificate)
{
    if (!certificate) {
        logErrorQueue(k_UTIL_SOCKET_CATEGORY, foundation::Severity::e_INFO);
        return -3;
    }
    // The store takes its own reference, so the caller still owns `certificate` and must free it
    // or leave it to its container.
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), certificate) == 1) {
        return 0;
    }
    // A certificate that is already in the store counts as added, so overlapping trust files can
    // be loaded one after another. The error is cleared so that it isn't logged later.
    if (ERR_GET_REASON(ERR_peek_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        return 0;
    }
    logErrorQueue(k_UTIL_SOCKET_CATEGORY, foundation::Severity::e_INFO);
    return -7;
}

int SslUtil::useCertificate(SSL_CTX* ctx, const void* data, std::size_t length,
                            const char* password)
{
    const SharedBio bio = memoryBio(data, length);
    // Reads only the first certificate in the data; any that follow are ignored. An empty BIO, a
    // parse error and a refusal by the context all end in the same logged -1.
    X509* certificate =
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char*>(password))
            : nullptr;
    const bool ok = certificate && SSL_CTX_use_certificate(ctx, certificate) == 1;
    X509_free(certificate);
    if (!ok) {
        logErrorQueue(k_UTIL_SOCKET_CATEGORY, foundation::Severity::e_INFO);
        return -1;
    }
    return 0;
}

int SslUtil::usePrivateKey(SSL_CTX* ctx, const void* data, std::size_t length,
                           const char* password)
{
    const SharedBio bio = memoryBio(data, length);
    EVP_PKEY* key =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(password))
            : nullptr;
    // OpenSSL also refuses a key that does not match a certificate of the same type already in the
    // context, so -1 can mean a mismatched pair as well as unreadable data.
    const bool ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        logErrorQueue(k_UTIL_SOCKET_CATEGORY, foundation::Severity::e_INFO);
        return -1;
    }
    return 0;
}

BIO* SslUtil::newSocketBio(int handle)
{
    BIO* bio = BIO_new(socketBioMethod());
    if (bio) {
        // BIO_NOCLOSE leaves the handle open when the BIO is freed, so closing it stays the job of
        // the handle's owner.
        BIO_set_fd(bio, handle, BIO_NOCLOSE);
    }
    return bio;
}

BIO* SslUtil::newStreamBio(std::ostream* stream)
{
    BIO* bio = BIO_new(streamBioMethod());
    if (bio) {
        // The stream is only borrowed and must outlive the BIO. The caller owns the BIO, which is
        // null if it could not be made.
        BIO_set_data(bio, stream);
    }
    return bio;
}

std::string errnoText(int errorNumber)
{
    char buffer[256] = {};
    // This is the GNU form of `strerror_r`, which may return a fixed string and leave `buffer`
    // untouched, so only the returned pointer is used.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    // Gives unknown numbers one form, with the number in it, whether or not the library's text had
    // it: 9999 becomes "Unknown error 9999". The 14 is the length of the prefix including its
    // final space.
    if (!text || std::strcmp(text, "Unknown error") == 0 ||
        std::strncmp(text, "Unknown error ", 14) == 0) {
        return "Unknown error " + std::to_string(errorNumber);
    }
    return text;
}

}  // namespace qvlink::api
