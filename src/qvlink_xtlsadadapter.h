#ifndef SRC_QVLINK_XTLSADADAPTER_H
#define SRC_QVLINK_XTLSADADAPTER_H

// The TLS pieces of the connection adapter. Without TLS options it supplies
// the negotiator factory that only checks that the server does not demand
// TLS, and starts and stops with 0. TLS connections are not built yet:
// with TLS options its start fails (-1), so that the adapter and the
// transport manager refuse to start and nothing connects without the TLS
// that was asked for.
//
// Logging: "qvlink.session.transporttcp.kendroadapter.xtlsadadapter.{<n>}".

#include <memory>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "groups/api/connectors/nosslnegotiator.h"
#include "groups/api/connectors/sslnegotiator.h"
#include "src/qvlink_tlsoptionsimpl.h"

namespace qvlink {

class XtlsadAdapter {
  public:
    // `tlsOptions` may be null; it is copied.
    XtlsadAdapter(int sessionInstance, const TlsOptionsImpl* tlsOptions,
                  foundation::Allocator* allocator = nullptr);

    ~XtlsadAdapter();

    XtlsadAdapter(const XtlsadAdapter&) = delete;
    XtlsadAdapter& operator=(const XtlsadAdapter&) = delete;

    // The negotiator factory for the connector factory; never null.
    const std::shared_ptr<api::SslNegotiatorFactory>& negotiatorFactory() const
    {
        return d_negotiatorFactory;
    }

    // 0; -1 with TLS options.
    int start();

    // 0.
    int stop();

    bool hasTlsOptions() const { return d_hasTlsOptions; }

  private:
    std::shared_ptr<api::SslNegotiatorFactory> d_negotiatorFactory;
    bool d_hasTlsOptions;
    foundation::ComponentCategoryHolder d_logHolder;
};

}  // namespace qvlink

#endif
