// The TlsOptions functions of the C interface over the value record
// `TlsOptionsImpl`.
//
// A handle is a pointer to one record made with the global `new`. A null
// handle, text or byte range (one with a positive length) is refused with
// the null-argument check. Texts and bytes are copied when the record is
// made, so the caller may free its own buffers right after the call.

#include <cstddef>
#include <string>
#include <utility>

#include "src/capi/capi.h"
#include "src/platform/tlsoptionsimpl.h"

namespace qvlink {
namespace tlsOptionsFunctionsDetail {
namespace {

TlsOptionsImpl& tlsOptionsOf(qvlink_TlsOptions* handle)
{
    return *reinterpret_cast<TlsOptionsImpl*>(handle);
}

const TlsOptionsImpl& tlsOptionsOf(const qvlink_TlsOptions* handle)
{
    return *reinterpret_cast<const TlsOptionsImpl*>(handle);
}

qvlink_TlsOptions* newTlsOptionsHandle(TlsOptionsImpl&& options)
{
    return reinterpret_cast<qvlink_TlsOptions*>(new TlsOptionsImpl(std::move(options)));
}

// The bytes of [data, data + count); no bytes for a count of 0 or less.
std::string bytesCopied(const char* data, int count)
{
    return count > 0 ? std::string(data, static_cast<std::size_t>(count)) : std::string();
}

}  // namespace
}  // namespace tlsOptionsFunctionsDetail
}  // namespace qvlink

using qvlink::tlsOptionsFunctionsDetail::newTlsOptionsHandle;
using qvlink::tlsOptionsFunctionsDetail::tlsOptionsOf;

extern "C" {

qvlink_TlsOptions* qvlink_TlsOptions_create(void)
{
    return newTlsOptionsHandle(qvlink::TlsOptionsImpl());
}

qvlink_TlsOptions* qvlink_TlsOptions_createFromFiles(const char* clientCredentialsFilename,
                                                     const char* clientCredentialsPassword,
                                                     const char* trustedCertificatesFilename)
{
    QVLINK_REQUIRE_ARGUMENT(clientCredentialsFilename, {});
    QVLINK_REQUIRE_ARGUMENT(clientCredentialsPassword, {});
    QVLINK_REQUIRE_ARGUMENT(trustedCertificatesFilename, {});
    return newTlsOptionsHandle(qvlink::TlsOptionsImpl::fromFiles(
        clientCredentialsFilename, clientCredentialsPassword, trustedCertificatesFilename));
}

qvlink_TlsOptions* qvlink_TlsOptions_createFromBlobs(const char* clientCredentialsRawData,
                                                     int clientCredentialsRawDataLength,
                                                     const char* clientCredentialsPassword,
                                                     const char* trustedCertificatesRawData,
                                                     int trustedCertificatesRawDataLength)
{
    using qvlink::tlsOptionsFunctionsDetail::bytesCopied;
    // Bytes are read only up to their lengths: a null range of no bytes
    // stands for none.
    if (clientCredentialsRawDataLength > 0) {
        QVLINK_REQUIRE_ARGUMENT(clientCredentialsRawData, {});
    }
    QVLINK_REQUIRE_ARGUMENT(clientCredentialsPassword, {});
    if (trustedCertificatesRawDataLength > 0) {
        QVLINK_REQUIRE_ARGUMENT(trustedCertificatesRawData, {});
    }
    return newTlsOptionsHandle(qvlink::TlsOptionsImpl::fromBlobs(
        bytesCopied(clientCredentialsRawData, clientCredentialsRawDataLength),
        clientCredentialsPassword,
        bytesCopied(trustedCertificatesRawData, trustedCertificatesRawDataLength)));
}

qvlink_TlsOptions* qvlink_TlsOptions_duplicate(const qvlink_TlsOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return newTlsOptionsHandle(qvlink::TlsOptionsImpl(tlsOptionsOf(options)));
}

void qvlink_TlsOptions_copy(qvlink_TlsOptions* destination, const qvlink_TlsOptions* source)
{
    QVLINK_REQUIRE_ARGUMENT(destination, );
    QVLINK_REQUIRE_ARGUMENT(source, );
    if (destination != source) {
        tlsOptionsOf(destination) = tlsOptionsOf(source);
    }
}

void qvlink_TlsOptions_destroy(qvlink_TlsOptions* options)
{
    delete reinterpret_cast<qvlink::TlsOptionsImpl*>(options);
}

void qvlink_TlsOptions_setTlsHandshakeTimeoutMs(qvlink_TlsOptions* options, int timeoutMs)
{
    QVLINK_REQUIRE_ARGUMENT(options, );
    tlsOptionsOf(options).setTlsHandshakeTimeoutMs(timeoutMs);
}

void qvlink_TlsOptions_setCrlFetchTimeoutMs(qvlink_TlsOptions* options, int timeoutMs)
{
    QVLINK_REQUIRE_ARGUMENT(options, );
    tlsOptionsOf(options).setCrlFetchTimeoutMs(timeoutMs);
}

}  // extern "C"
