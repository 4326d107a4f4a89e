#ifndef TESTING_STUBPLATFORMPROXY_H
#define TESTING_STUBPLATFORMPROXY_H

// `StubPlatformProxy`: a platform proxy that implements only what the
// interface leaves abstract, each operation refusing or answering "none":
// no platform is added (0), nothing is sent (1), no address is taken (-1),
// no description, no TLS status (-1), not compressed, no pending writes.
// Tests derive from it and override what they observe; everything else is
// the interface's own answer.

#include <cstdint>
#include <memory>
#include <string>

#include "src/qvlink_platformproxy.h"

namespace testing_support {

class StubPlatformProxy : public qvlink::PlatformProxy {
  public:
    int addPlatform(const qvlink::PlatformAddress&) override { return 0; }

    int sendMessageSync(const api::MessageProlog&, const foundation::Blob&,
                        const qvlink::ConnectionContext&) override
    {
        return 1;
    }

    int sendMessageAsync(const api::MessageProlog&, const foundation::Blob&,
                         const qvlink::ConnectionContext&) override
    {
        return 1;
    }

    int sendRequest(api::MessageProlog*, const foundation::Blob&,
                    const std::shared_ptr<const qvlink::UserHandleImpl>&, const RequestCallback&,
                    unsigned int*, const qvlink::ConnectionContext&) override
    {
        return 1;
    }

    int setPlatformAddress(int, const std::string&, std::uint16_t) override { return -1; }

    std::string endpointDescription(const qvlink::ConnectionContext&) override { return {}; }

    int getTlsStatus(qvlink::TlsStatus*, const qvlink::ConnectionContext&) override { return -1; }

    bool isCompressed(const qvlink::ConnectionContext&) override { return false; }

    bool hasPendingWrites() override { return false; }
};

}  // namespace testing_support

#endif
