#ifndef TESTING_STUBREQUESTPROVIDER_H
#define TESTING_STUBREQUESTPROVIDER_H

// `StubRequestProvider`: a request provider that sends nothing. Every send
// refuses as a stopped provider does (-1, the callback is never called),
// cancels and failovers do nothing, no request is outstanding, and the
// cancel function cancels nothing. Tests derive from it and override what
// they observe.

#include <cstdint>
#include <memory>
#include <vector>

#include "src/services/requestprovider.h"

namespace testing_support {

class StubRequestProvider : public qvlink::RequestProvider {
  public:
    int sendRequest(const qvlink::api::MessageProlog&, const qvlink::foundation::Blob&,
                    const qvlink::CorrelationId&, const qvlink::ResponseCallback&,
                    const Identity&, bool, const qvlink::ConnectionContext&) override
    {
        return -1;
    }

    int sendRequestWithTimeout(const qvlink::api::MessageProlog&, const qvlink::foundation::Blob&,
                               const qvlink::CorrelationId&, const qvlink::ResponseCallback&,
                               const qvlink::foundation::TimeInterval&, const Identity&, bool,
                               const qvlink::ConnectionContext&) override
    {
        return -1;
    }

    int sendSplitRequest(const std::vector<qvlink::api::MessageProlog>&,
                         const std::vector<qvlink::foundation::Blob>&, const qvlink::CorrelationId&,
                         const qvlink::ResponseCallback&, const Identity&, bool,
                         const qvlink::ConnectionContext&) override
    {
        return -1;
    }

    void cancelRequest(const qvlink::CorrelationId&) override {}

    void failover(std::uint32_t) override {}

    void cancelRequestsForIdentity(const Identity&) override {}

    void stop() override {}

    qvlink::CancelCallback cancelFunction() override
    {
        return std::make_shared<qvlink::CancelFunction>(
            [](const std::vector<qvlink::CorrelationId>&) {});
    }

    bool findOutstandingRequestIdentity(Identity*, std::uint32_t) override { return false; }
};

}  // namespace testing_support

#endif
