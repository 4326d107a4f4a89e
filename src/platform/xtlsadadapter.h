#ifndef SRC_PLATFORM_XTLSADADAPTER_H
#define SRC_PLATFORM_XTLSADADAPTER_H

// The TLS pieces of the connection adapter. With TLS options it builds a
// TLS socket factory from them (client credentials from a PKCS#12 bundle,
// trusted certificates from a DER PKCS#7 bundle; files win over bytes when
// both pairs are complete, and a pair that is incomplete loads nothing), a
// TLS channel factory and the negotiator factory that runs the TLS step;
// without them it supplies the negotiator factory that only checks that the
// server does not demand TLS, and starts and stops with 0.
//
// Nothing is read at construction: unreadable credentials or trust
// material surface at `start`, logged at WARN "Failed to start
// SslStreamSocketFactory, reason: " with the reason, and make it fail
// (-1), so that the adapter and the transport manager refuse to start.
//
// Logging: "qvlink.session.transporttcp.kendroadapter.xtlsadadapter.{<n>}".

#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "groups/api/connectors/sslchannel.h"
#include "groups/api/connectors/sslnegotiator.h"
#include "groups/api/connectors/sslstreamsocketfactory.h"
#include "src/platform/tlsoptionsimpl.h"

namespace qvlink {

class XtlsadAdapter {
  public:
    // Channels get `writeQueueLimit`; handshakes and TLS channels run on
    // `eventManager`, with buffers from the two factories (none owned).
    // `tlsOptions` may be null; it is read at once, not kept.
    XtlsadAdapter(int writeQueueLimit, foundation::TcpTimerEventManager* eventManager,
                  foundation::PooledBufferChainFactory* bufferChainFactory,
                  foundation::BlobBufferFactory* blobBufferFactory, int sessionInstance,
                  const TlsOptionsImpl* tlsOptions, foundation::Allocator* allocator = nullptr);

    ~XtlsadAdapter();

    XtlsadAdapter(const XtlsadAdapter&) = delete;
    XtlsadAdapter& operator=(const XtlsadAdapter&) = delete;

    // The negotiator factory for the connector factory; never null.
    const std::shared_ptr<api::SslNegotiatorFactory>& negotiatorFactory() const
    {
        return d_negotiatorFactory;
    }

    // 0; -1 when the TLS socket factory fails to start.
    int start();

    // 0, or the TLS socket factory's stop result.
    int stop();

    bool hasTlsOptions() const { return d_socketFactory != nullptr; }

    // The configuration built from the TLS options; null without them.
    const api::SslStreamSocketFactoryConfig* config() const { return d_config.get(); }

    // The reason logged for a start result of the TLS socket factory.
    static const char* startFailureReason(int result);

  private:
    std::shared_ptr<api::SslStreamSocketFactory> d_socketFactory;
    std::shared_ptr<api::SslChannelFactory> d_channelFactory;
    std::shared_ptr<api::SslNegotiatorFactory> d_negotiatorFactory;
    std::shared_ptr<api::SslStreamSocketFactoryConfig> d_config;
    foundation::ComponentCategoryHolder d_logHolder;
};

}  // namespace qvlink

#endif
