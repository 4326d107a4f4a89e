/*
 * Turns the session's TLS options into the factories that connections are negotiated with, or into
 * a plain negotiator factory when there are no options. `makeConfig` makes that choice once,
 * during construction: a null configuration leaves the socket and channel factories null for the
 * adapter's whole life. `start` and `stop` then act on the socket factory alone and take its
 * absence to mean that there is nothing to do.
 */
#include "src/platform/xtlsadadapter.h"

#include "foundation/time/timeinterval.h"
#include "groups/api/connectors/apisslnegotiator.h"
#include "groups/api/connectors/nosslnegotiator.h"

namespace qvlink {

namespace {

// The TLS options' handshake time-out (milliseconds) as an interval.
foundation::TimeInterval handshakeTimeout(const TlsOptionsImpl& options)
{
    // Whole seconds and the rest in nanoseconds: 2500 ms gives 2 s and 500 * 1000000 = 500000000
    // ns. The remainder is at most 999, so the product stays within a 32-bit int.
    const int milliseconds = options.tlsHandshakeTimeoutMs();
    return foundation::TimeInterval(milliseconds / 1000, (milliseconds % 1000) * 1000000);
}

// The factory configuration for `options`; null without options.
std::shared_ptr<api::SslStreamSocketFactoryConfig> makeConfig(const TlsOptionsImpl* options)
{
    if (!options) {
        return nullptr;
    }
    auto config = std::make_shared<api::SslStreamSocketFactoryConfig>();
    const std::string& password = options->clientCredentialsPassword();
    // A pair is taken from one source as a whole. With a credentials file, raw trusted
    // certificates and nothing else, neither branch applies and the configuration still comes back
    // non-null, so the adapter remains in TLS mode.
    if (!options->clientCredentialsFilename().empty() &&
        !options->trustedCertificatesFilename().empty()) {
        config->setCertificateBundleFile(options->clientCredentialsFilename(), password.c_str());
        config->setTrustedCertificateFile(options->trustedCertificatesFilename(), "");
    }
    else if (!options->clientCredentialsRawData().empty() &&
             !options->trustedCertificatesRawData().empty()) {
        const std::string& bundle = options->clientCredentialsRawData();
        const std::string& trusted = options->trustedCertificatesRawData();
        config->setCertificateBundle(bundle.data(), bundle.size(), password.c_str());
        config->setTrustedCertificate(trusted.data(), trusted.size(), "");
    }
    // The trusted certificates come as a DER-encoded PKCS#7 bundle.
    config->d_trustedCertificateFormat = 3;
    return config;
}

}  // namespace

XtlsadAdapter::XtlsadAdapter(int writeQueueLimit, foundation::TcpTimerEventManager* eventManager,
                             foundation::PooledBufferChainFactory* bufferChainFactory,
                             foundation::BlobBufferFactory* blobBufferFactory,
                             int sessionInstance, const TlsOptionsImpl* tlsOptions,
                             foundation::Allocator* allocator)
: d_config(makeConfig(tlsOptions))
, d_logHolder("qvlink.session.transporttcp.kendroadapter.xtlsadadapter", sessionInstance)
{
    // `d_config` was set in the initializer list, so the body can branch on it. The socket and
    // channel factories must exist before the negotiator factory, which is given their addresses.
    if (d_config) {
        d_socketFactory =
            std::make_shared<api::SslStreamSocketFactory>(*d_config, eventManager, allocator);
        d_channelFactory = std::make_shared<api::SslChannelFactory>(
            writeQueueLimit, eventManager, bufferChainFactory, blobBufferFactory, allocator);
        // The two factories go in as raw pointers, so the negotiator factory has no share in their
        // ownership. A caller that keeps the pointer from `negotiatorFactory` does not keep them
        // alive; this adapter must outlive its use.
        d_negotiatorFactory = std::make_shared<api::ApiSslNegotiatorFactory>(
            api::ApiSslNegotiator::AuthorizationFailureHook(), d_socketFactory.get(),
            d_channelFactory.get(), eventManager,
            handshakeTimeout(*tlsOptions), allocator);
    }
    else {
        d_negotiatorFactory = std::make_shared<api::NoSslNegotiatorFactory>(allocator);
    }
}

XtlsadAdapter::~XtlsadAdapter()
{
    // In reverse order: the negotiator factory refers to the other two.
    d_config.reset();
    d_negotiatorFactory.reset();
    d_channelFactory.reset();
    d_socketFactory.reset();
}

// `start` passes on only -1, so this text in the log is the one place where the different causes
// can be told apart.
const char* XtlsadAdapter::startFailureReason(int result)
{
    switch (result) {
    case -1:
        return "failed to use certificate[File]";
    case -2:
        return "failed to use privateKey[File]";
    case -3:
        return "failed to load CA cert file as a CA cert, or add TrustedCertificate[File], or "
               "start TcpTimerEventManager";
    case -4:
        return "failed to use CertificateBundleFile, or load CA cert file as a verify location";
    default:
        return "unknown";
    }
}

int XtlsadAdapter::start()
{
    if (!d_socketFactory) {
        return 0;
    }
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "Starting SslStreamSocketFactory";
    const int rc = d_socketFactory->start(true);
    if (rc != 0) {
        QV_LOG_WARN << "Failed to start SslStreamSocketFactory, reason: "
                    << startFailureReason(rc);
        return -1;
    }
    return 0;
}

int XtlsadAdapter::stop()
{
    if (!d_socketFactory) {
        return 0;
    }
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "Stopping SslStreamSocketFactory";
    // The factory's own result is returned unchanged, unlike in `start`, which reduces each
    // failure to -1.
    return d_socketFactory->stop();
}

}  // namespace qvlink
