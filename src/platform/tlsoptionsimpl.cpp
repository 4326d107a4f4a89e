/*
 * Builds and prints the TLS settings of a session. The two factories fill either the file-name
 * fields or the byte fields and leave the other pair empty, the password being common to both. The
 * time-outs start at their defaults and can be changed afterwards through the setters.
 */
#include "src/platform/tlsoptionsimpl.h"

#include "foundation/system/printer.h"

namespace qvlink {

// The names are only stored; no file is opened here, so a wrong path goes unnoticed at this point.
TlsOptionsImpl TlsOptionsImpl::fromFiles(const std::string& clientCredentialsFilename,
                                         const std::string& clientCredentialsPassword,
                                         const std::string& trustedCertificatesFilename)
{
    TlsOptionsImpl options;
    options.d_clientCredentialsFilename = clientCredentialsFilename;
    options.d_clientCredentialsPassword = clientCredentialsPassword;
    options.d_trustedCertificatesFilename = trustedCertificatesFilename;
    return options;
}

TlsOptionsImpl TlsOptionsImpl::fromBlobs(const std::string& clientCredentialsRawData,
                                         const std::string& clientCredentialsPassword,
                                         const std::string& trustedCertificatesRawData)
{
    TlsOptionsImpl options;
    options.d_clientCredentialsRawData = clientCredentialsRawData;
    options.d_clientCredentialsPassword = clientCredentialsPassword;
    options.d_trustedCertificatesRawData = trustedCertificatesRawData;
    return options;
}

void TlsOptionsImpl::setTlsHandshakeTimeoutMs(int milliseconds)
{
    // Keeps the stored time-out positive: 250 is stored as 250, while 0 or -5 gives 10000.
    d_tlsHandshakeTimeoutMs = milliseconds > 0 ? milliseconds : k_DEFAULT_TLS_HANDSHAKE_TIMEOUT_MS;
}

void TlsOptionsImpl::setCrlFetchTimeoutMs(int milliseconds)
{
    // Same rule with its own default, so 0 gives 20000.
    d_crlFetchTimeoutMs = milliseconds > 0 ? milliseconds : k_DEFAULT_CRL_FETCH_TIMEOUT_MS;
}

std::ostream& TlsOptionsImpl::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("tlsHandshakeTimeoutMs", d_tlsHandshakeTimeoutMs);
    printer.printAttribute("crlFetchTimeoutMs", d_crlFetchTimeoutMs);
    printer.printAttribute("clientCredentialsFilename", d_clientCredentialsFilename);
    printer.printAttribute("trustedCertificatesFilename", d_trustedCertificatesFilename);
    // Passing size() is what keeps the bytes out of the output; a field added to the class appears
    // only if it gets a line here.
    printer.printAttribute("clientCredentialsRawData", d_clientCredentialsRawData.size());
    printer.printAttribute("trustedCertificatesRawData", d_trustedCertificatesRawData.size());
    printer.end();
    return stream;
}

}  // namespace qvlink
