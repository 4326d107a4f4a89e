// A provider session's handling of one subscription request (1208) of 100
// topics, from the prolog and payload to a subscriber manager that only
// counts, beside the generic payload decoder filling the same request
// record from the same bytes (the decoding the handling cannot avoid).

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/provider/providermanagers.h"
#include "src/provider/providersessionimpl.h"
#include "src/provider/subscribermanager.h"
#include "src/session/sessionparametersimpl.h"

namespace qvlink::providerSessionBench {

// Sets the size of the request and is also the factor in both checks after the loops, so the two
// cannot drift apart.
constexpr int k_TOPICS = 100;

// Counts the subscription requests it is handed, and their topics.
class CountingSubscribers : public SubscriberManager {
  public:
    using SubscriberManager::SubscriberManager;

    void handleSubscriptionRequest(const ConnectionContext&,
                                   const api::protocol::SubscriptionRequest& request,
                                   const ContextIds&, const RequestCredentials&) override
    {
        ++d_requests;
        d_topics += request.topicStringList().size();
    }

    std::uint64_t d_requests = 0;
    std::uint64_t d_topics = 0;
};

// Holds the encoded request that both benchmarks read. The factory is declared before the payload,
// which is given its address: it must exist first, and it is destroyed last.
struct Request {
    foundation::PooledBlobBufferFactory d_factory{1000};
    api::MessageProlog d_prolog;
    foundation::Blob d_payload{&d_factory};

    Request()
    {
        api::protocol::SubscriptionRequest request;
        for (int i = 0; i < k_TOPICS; ++i) {
            // The texts run from "//ns/svc/topic-0?fields=BID,ASK" to the same with 99. They come
            // to 10 * 31 + 90 * 32 = 3,190 characters, more than one buffer of 1,000 bytes holds,
            // so the decoders cross buffer boundaries.
            request.topicStringList().emplace_back(
                ("//ns/svc/topic-" + std::to_string(i) + "?fields=BID,ASK").c_str());
        }
        std::stringbuf out;
        // The encoding given here must be the one set in the prolog below, since the decoding
        // benchmark picks its decoder by the prolog's value.
        api::MessageUtil::encodePayload(&out, 2, request);
        const std::string bytes = out.str();
        foundation::BlobUtil::append(&d_payload, bytes.data(), 0, static_cast<int>(bytes.size()));
        d_prolog.setMessageType(1208);
        d_prolog.setServiceCode(0x12345);
        d_prolog.setPayloadEncoding(2);
        const std::uint32_t contextIds[2] = {0x11111111, 0x22222222};
        d_prolog.setContextId(contextIds, 2);
    }
};

void BM_ProviderSessionHandleSubscriptionRequest(benchmark::State& state)
{
    const Request request;
    std::shared_ptr<CountingSubscribers> subscribers;
    ProviderSessionSeams seams;
    // The function both returns the manager to its caller and keeps a share in `subscribers`,
    // through which the counts are read after the loop. It captures that variable by reference, so
    // the variable is declared ahead of the session.
    seams.d_managers.d_subscriberManager = [&](const ProviderCollaborators& collaborators) {
        subscribers = std::make_shared<CountingSubscribers>(collaborators);
        return subscribers;
    };
    ProviderSessionImpl session(SessionParametersImpl(), nullptr, nullptr, nullptr, seams);
    const ConnectionContext connection(0, 1);
    for (auto _ : state) {
        session.handleMessage(request.d_prolog, request.d_payload, connection);
    }
    // Each request must have arrived with all its topics: three requests have to show 300. A
    // decoding that dropped some would otherwise only look faster.
    if (subscribers->d_topics != subscribers->d_requests * k_TOPICS) {
        state.SkipWithError("a request lost topics");
    }
    // The items are the requests that reached the manager, not the iterations, so a request that
    // stopped on the way does not raise the rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(subscribers->d_requests));
}
BENCHMARK(BM_ProviderSessionHandleSubscriptionRequest);

void BM_DecodePayloadOfSubscriptionRequest(benchmark::State& state)
{
    const Request request;
    std::uint64_t topics = 0;
    std::uint64_t decoded = 0;
    for (auto _ : state) {
        // The record and the stream buffer are made anew in each iteration: the decoding fills an
        // empty record and reads from the first byte, and the time includes building and freeing
        // the record's topics.
        api::protocol::SubscriptionRequest record;
        foundation::InBlobStreamBuf streamBuf(&request.d_payload);
        if (api::MessageUtil::decodePayload(&record, request.d_prolog.payloadEncoding(),
                                            &streamBuf) == 0) {
            ++decoded;
            topics += record.topicStringList().size();
        }
    }
    // The same check as for the session, against the requests that decoded, since a failed
    // decoding adds to neither count.
    if (topics != decoded * k_TOPICS) {
        state.SkipWithError("a request lost topics");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(decoded));
}
BENCHMARK(BM_DecodePayloadOfSubscriptionRequest);

}  // namespace qvlink::providerSessionBench
