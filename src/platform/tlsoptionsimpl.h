#ifndef SRC_PLATFORM_TLSOPTIONSIMPL_H
#define SRC_PLATFORM_TLSOPTIONSIMPL_H

// What a session needs to connect over TLS: the client credentials (a
// PKCS#12 bundle and its password) and the trusted certificates (a PKCS#7
// bundle), each either as a file name that the connection layer reads or as
// the bytes themselves, and the handshake and CRL-fetch time-outs. A value:
// copies are independent.
//
// The print form never shows the password, nor the raw bytes (only their
// number).

#include <ostream>
#include <string>

namespace qvlink {

class TlsOptionsImpl {
  public:
    static constexpr int k_DEFAULT_TLS_HANDSHAKE_TIMEOUT_MS = 10000;
    static constexpr int k_DEFAULT_CRL_FETCH_TIMEOUT_MS = 20000;

    // Default time-outs, every text empty.
    TlsOptionsImpl() = default;

    // Credentials and trust material as file names.
    static TlsOptionsImpl fromFiles(const std::string& clientCredentialsFilename,
                                    const std::string& clientCredentialsPassword,
                                    const std::string& trustedCertificatesFilename);

    // Credentials and trust material as bytes, copied.
    static TlsOptionsImpl fromBlobs(const std::string& clientCredentialsRawData,
                                    const std::string& clientCredentialsPassword,
                                    const std::string& trustedCertificatesRawData);

    // A value of 0 or less stores the default.
    void setTlsHandshakeTimeoutMs(int milliseconds);
    void setCrlFetchTimeoutMs(int milliseconds);

    int tlsHandshakeTimeoutMs() const { return d_tlsHandshakeTimeoutMs; }
    int crlFetchTimeoutMs() const { return d_crlFetchTimeoutMs; }
    const std::string& clientCredentialsFilename() const { return d_clientCredentialsFilename; }
    const std::string& clientCredentialsRawData() const { return d_clientCredentialsRawData; }
    const std::string& clientCredentialsPassword() const { return d_clientCredentialsPassword; }
    const std::string& trustedCertificatesFilename() const
    {
        return d_trustedCertificatesFilename;
    }
    const std::string& trustedCertificatesRawData() const { return d_trustedCertificatesRawData; }

    // The structured print: the two time-outs, the two file names quoted,
    // then the sizes of the two byte strings.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    int d_tlsHandshakeTimeoutMs = k_DEFAULT_TLS_HANDSHAKE_TIMEOUT_MS;
    int d_crlFetchTimeoutMs = k_DEFAULT_CRL_FETCH_TIMEOUT_MS;
    std::string d_clientCredentialsFilename;
    std::string d_clientCredentialsRawData;
    std::string d_clientCredentialsPassword;
    std::string d_trustedCertificatesFilename;
    std::string d_trustedCertificatesRawData;
};

inline std::ostream& operator<<(std::ostream& stream, const TlsOptionsImpl& options)
{
    return options.print(stream, 0, -1);
}

}  // namespace qvlink

#endif
