#ifndef GROUPS_API_CONNECTORS_SSLUTIL_H
#define GROUPS_API_CONNECTORS_SSLUTIL_H

// The one place where the connection layer touches the TLS library
// (OpenSSL 3) outside a socket: the once-only library set-up, TLS contexts
// for a protocol choice, client credentials from PKCS#12 bundles, trusted
// certificates (X.509 or PKCS#7, PEM or DER) from files or from memory,
// and the text of the calling thread's error queue.
//
// Stateless apart from the once-only set-up, which also loads the library's
// "legacy" provider beside the "default" one, so that bundles protected
// with the older algorithms (RC2, 3DES, as `openssl pkcs12 -legacy` writes
// them) still load. Any thread may call these functions; the error queue is
// the calling thread's own.
//
// Error-queue records are logged under "X_TLSAD.SOCKET"; loading failures
// are written to the caller's error stream, which decides whether to log.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace qvlink::api {

// A BIO given back with `BIO_free`; empty when there is none.
using SharedBio = std::shared_ptr<BIO>;

struct SslUtil {
    // Protocol choices of `createContext`.
    enum Protocol {
        // 0 (SSL 3.0 only) does not exist in this TLS library and is refused.
        TLS_FLEXIBLE = 1,  // TLS 1.2 and 1.3
        TLS_ONLY = 2       // TLS 1.2 and 1.3
    };

    // Trust-material formats of `addTrustMaterial`: 0 and 5 one or more PEM
    // certificates, 1 and 6 one DER certificate, 2 one PEM PKCS#7, 3 one
    // DER PKCS#7; anything else is refused with -2.
    enum TrustFormat {
        PEM_CERTIFICATES = 0,
        DER_CERTIFICATE = 1,
        PEM_PKCS7 = 2,
        DER_PKCS7 = 3,
        PEM_CERTIFICATES_ALT = 5,
        DER_CERTIFICATE_ALT = 6
    };

    // Sets the library up once per process.
    static void initialize();

    // A new context (owned by the caller) for `protocol` 1 or 2: the
    // version-flexible method limited to TLS 1.2 and 1.3. Any other number
    // logs ERROR "Invalid protocol <n>" under `categoryName` and gives null.
    static SSL_CTX* createContext(int protocol, const char* categoryName);

    // Drains the calling thread's error queue; when it held something and
    // the category passes at `severity`, one record holds its text. The
    // category is the first name passed in the process.
    static void logErrorQueue(const char* categoryName, int severity);

    // Drains the calling thread's error queue into `stream`:
    // "SSL error queue: [text] [text] ", nothing for an empty queue.
    static void appendErrorQueue(std::ostream& stream);

    // The text `appendErrorQueue` writes.
    static std::string errorQueueText();

    // The file opened for reading; empty on failure, with "Failed to open
    // file '<name>'." (and the errno and the error queue) written to
    // `errorStream`.
    static SharedBio openFile(std::ostream& errorStream, const std::string& fileName);

    // A read-only BIO over the caller's bytes (not copied; they must outlive
    // the BIO).
    static SharedBio memoryBio(const void* data, std::size_t length);

    // Loads the certificate, private key and CA chain of a PKCS#12 bundle
    // into `ctx`. 0; -1 empty BIO; -2 not a bundle; -3 MAC fails with no
    // password and with `password`; -4 cannot be parsed; -5 the key matches
    // no certificate of the bundle; -6 the context refuses certificate or key;
    // -7 the context refuses a chain certificate. The failing step's text
    // goes to `errorStream`.
    static int loadCertificateBundle(SSL_CTX* ctx, std::ostream& errorStream,
                                     const SharedBio& bio, const std::string& password);

    // The same from a file: -1 when it cannot be opened; a failure is
    // written as "Failed to use cert bundle <file>. <text>".
    static int loadCertificateBundle(SSL_CTX* ctx, std::ostream& errorStream,
                                     const std::string& fileName, const std::string& password);

    // Adds the trust material in `bio` (`format` a TrustFormat) to the
    // context's certificate store: 0; -1 empty BIO or no PEM certificate;
    // -2 unknown format; -3 unreadable; -4 a PKCS#7 structure that carries
    // no certificates; -5 or -7 the store refuses one. `password` (may be
    // null) decrypts PEM material.
    static int addTrustMaterial(SSL_CTX* ctx, const SharedBio& bio, int format,
                                const char* password);

    // Every PEM certificate of `bio`: 0, -1 when there was none, or the
    // first failure of `addCertificate`.
    static int addPemCertificates(SSL_CTX* ctx, const SharedBio& bio, const char* password);

    // Every certificate of a signed (or signed-and-enveloped) PKCS#7
    // structure: 0; -3 null; -4 another type; -5 one was refused.
    static int addPkcs7Certificates(SSL_CTX* ctx, PKCS7* pkcs7);

    // One certificate into the store: 0 (also when it is there already), -3
    // null, -7 refused.
    static int addCertificate(SSL_CTX* ctx, X509* certificate);

    // A PEM certificate or private key from memory into the context: 0 or
    // -1. `password` (may be null) decrypts the PEM object.
    static int useCertificate(SSL_CTX* ctx, const void* data, std::size_t length,
                              const char* password);
    static int usePrivateKey(SSL_CTX* ctx, const void* data, std::size_t length,
                             const char* password);

    // A socket BIO over `handle` (not closed with the BIO) whose writes
    // never raise SIGPIPE: a write to a connection the peer has closed
    // fails with EPIPE instead.
    static BIO* newSocketBio(int handle);

    // A new BIO (free with `BIO_free`) that appends what is written to it
    // to `*stream`, which must outlive it: the "ostream" method.
    static BIO* newStreamBio(std::ostream* stream);
};

// The C library's text of `errorNumber`; "Unknown error <n>" for a number
// it does not know.
std::string errnoText(int errorNumber);

}  // namespace qvlink::api

#endif
