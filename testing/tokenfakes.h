#ifndef TESTING_TOKENFAKES_H
#define TESTING_TOKENFAKES_H

// Stand-ins for the collaborators of token requests and the token
// generator:
//  - `InstalledTokenQueries`: stand-in system queries of the token request
//    utility for the life of the object;
//  - `oneAddressMachine`: queries of a machine whose user is "alice" and
//    whose only address is the adapter address 10.0.0.9 (host name and
//    resolver fail, no remote display);
//  - `tokenResponseBytes`: a token service answer in BER;
//  - `RecordingTokenProvider`: a request provider that records every send
//    (prolog, payload bytes, correlation id, handler, routing, identity)
//    and every cancel through its cancel function, from any thread, and
//    answers nothing by itself.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "groups/api/messages/token.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/auth/tokenutil.h"
#include "testing/metadatamanagerfakes.h"
#include "testing/stubrequestprovider.h"

namespace testing_support {

class InstalledTokenQueries {
  public:
    explicit InstalledTokenQueries(const qvlink::TokenUtil::SystemQueries* queries)
    : d_previous(qvlink::TokenUtil::setSystemQueries(queries))
    {
    }
    ~InstalledTokenQueries() { qvlink::TokenUtil::setSystemQueries(d_previous); }
    InstalledTokenQueries(const InstalledTokenQueries&) = delete;
    InstalledTokenQueries& operator=(const InstalledTokenQueries&) = delete;

  private:
    const qvlink::TokenUtil::SystemQueries* d_previous;
};

inline const qvlink::TokenUtil::SystemQueries& oneAddressMachine()
{
    static const qvlink::TokenUtil::SystemQueries queries = [] {
        qvlink::TokenUtil::SystemQueries q;
        q.d_logonInfo = [](std::string* user, std::string* domain, int*) {
            *user = "alice";
            *domain = "";
            return 0;
        };
        q.d_localHostName = [](std::string*) { return -1; };
        q.d_resolveAddresses = [](std::vector<std::uint32_t>*, const std::string&, int*) {
            return -1;
        };
        q.d_adapterAddresses = [](std::vector<std::string>* out) {
            out->push_back("10.0.0.9");
            return 1;
        };
        q.d_displayAddress = [](int, std::string*) { return 0x1000001u; };
        return q;
    }();
    return queries;
}

inline std::string tokenResponseBytes(const qvlink::api::token::Response& response)
{
    qvlink::foundation::PooledBlobBufferFactory blobs(64);
    qvlink::foundation::Blob blob(&blobs);
    {
        qvlink::foundation::OutBlobStreamBuf streamBuf(&blob);
        if (qvlink::api::MessageUtil::encodePayload(&streamBuf, qvlink::api::MessageUtil::e_BER, response) != 0) {
            return std::string();
        }
    }
    return blobBytesOf(blob);
}

class RecordingTokenProvider : public StubRequestProvider {
  public:
    struct Sent {
        qvlink::api::MessageProlog d_prolog;
        std::string d_payload;
        qvlink::CorrelationId d_correlationId;
        qvlink::ResponseCallback d_callback;
        bool d_retryOnFailover;
        qvlink::ConnectionContext d_context;
        Identity d_identity;
    };

    int sendRequest(const qvlink::api::MessageProlog& prolog, const qvlink::foundation::Blob& payload,
                    const qvlink::CorrelationId& correlationId,
                    const qvlink::ResponseCallback& callback, const Identity& identity,
                    bool retryOnFailover, const qvlink::ConnectionContext& context) override
    {
        const std::string bytes = blobBytesOf(payload);
        std::lock_guard<std::mutex> guard(d_mutex);
        d_sent.push_back(
            {prolog, bytes, correlationId, callback, retryOnFailover, context, identity});
        return 0;
    }

    qvlink::CancelCallback cancelFunction() override { return d_cancelFunction; }

    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent;
    }

    std::vector<qvlink::CorrelationId> cancelled() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancelled;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<Sent> d_sent;
    std::vector<qvlink::CorrelationId> d_cancelled;
    const qvlink::CancelCallback d_cancelFunction = std::make_shared<qvlink::CancelFunction>(
        [this](const std::vector<qvlink::CorrelationId>& ids) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_cancelled.insert(d_cancelled.end(), ids.begin(), ids.end());
        });
};

}  // namespace testing_support

#endif
