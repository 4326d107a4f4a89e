#include "src/qvlink_xtlsadadapter.h"

namespace qvlink {

XtlsadAdapter::XtlsadAdapter(int sessionInstance, const TlsOptionsImpl* tlsOptions,
                             foundation::Allocator* allocator)
: d_negotiatorFactory(std::make_shared<api::NoSslNegotiatorFactory>(allocator))
, d_hasTlsOptions(tlsOptions != nullptr)
, d_logHolder("qvlink.session.transporttcp.kendroadapter.xtlsadadapter", sessionInstance)
{
}

XtlsadAdapter::~XtlsadAdapter() = default;

int XtlsadAdapter::start()
{
    if (!d_hasTlsOptions) {
        return 0;
    }
    // TLS sockets are not part of this build: the start fails as a TLS
    // socket factory that cannot start does.
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_WARN << "Failed to start SslStreamSocketFactory, reason: "
                << "unknown";
    return -1;
}

int XtlsadAdapter::stop()
{
    return 0;
}

}  // namespace qvlink
