// The bundler's routable requests:
// - flushing 100,000 subscription topics of one service (added, then
//   encoded into one SubscriptionRequest and handed to a fake request
//   provider), beside the generic BER encoder writing that same request
//   through the session's BER driver and a memcpy of its bytes;
// - matching the 100,000 results of its response back to the entries,
//   beside a std::multimap from topic to result id doing the same lookups
//   and removals.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/messages/protocol.h"
#include "src/requests/bundlerimpl.h"
#include "src/requests/requestcontentmanagersimpl.h"
#include "src/requests/sessionutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink::bundlerBench {

namespace {

namespace protocol = qvlink::api::protocol;
using qvlink::Bundler;
using qvlink::RequestResult;

constexpr int k_TOPICS = 100000;

// A provider that only counts what it is given.
class CountingProvider : public qvlink::RequestProvider {
  public:
    // Adds up payload sizes and reports success without ever invoking the response callback, so
    // the flush benchmark measures only the sending side. The total lets that benchmark check
    // afterwards what was sent.
    int sendRequest(const qvlink::api::MessageProlog&, const qvlink::foundation::Blob& payload,
                    const qvlink::CorrelationId&, const qvlink::ResponseCallback&,
                    const Identity&, bool, const qvlink::ConnectionContext&) override
    {
        d_bytes += payload.dataLength();
        return 0;
    }
    // Refuses with -1 and counts nothing, as the split variant does. A flush that went out by
    // either route would therefore leave the byte total short and fail the benchmark's check.
    int sendRequestWithTimeout(const qvlink::api::MessageProlog&, const qvlink::foundation::Blob&,
                               const qvlink::CorrelationId&, const qvlink::ResponseCallback&,
                               const qvlink::foundation::TimeInterval&, const Identity&, bool,
                               const qvlink::ConnectionContext&) override
    {
        return -1;
    }
    int sendSplitRequest(const std::vector<qvlink::api::MessageProlog>&,
                         const std::vector<qvlink::foundation::Blob>&,
                         const qvlink::CorrelationId&, const qvlink::ResponseCallback&,
                         const Identity&, bool, const qvlink::ConnectionContext&) override
    {
        return -1;
    }
    void cancelRequest(const qvlink::CorrelationId&) override {}
    void failover(std::uint32_t) override {}
    void cancelRequestsForIdentity(const Identity&) override {}
    void stop() override {}
    qvlink::CancelCallback cancelFunction() override { return {}; }
    bool findOutstandingRequestIdentity(Identity*, std::uint32_t) override { return false; }

    std::int64_t d_bytes = 0;
};

// The data shared by the benchmarks below: the topics, the request naming them, a response with
// one result per topic in the same order, and the request's encoded bytes. Sharing one instance
// means that each variant works on identical input.
struct Input {
    Input()
    {
        for (int i = 0; i < k_TOPICS; ++i) {
            // Starting at 1000000 gives every number seven digits (1000000 to 1099999), so all
            // topics have the same length and their creation order is also their sorted order. The
            // hinted inserts below rely on that order.
            d_topics.push_back("//zelqor/mktdata/ticker/QV" + std::to_string(1000000 + i) +
                               " Equity");
        }
        for (const std::string& topic : d_topics) {
            d_request.topicStringList().emplace_back(topic.data(), topic.size());
            d_response.subscriptionResult().emplace_back();
            // Result i carries the topic of request entry i, so each lookup finds a match and none
            // is a duplicate.
            d_response.subscriptionResult().back().uts() = d_request.topicStringList().back();
        }
        qvlink::foundation::Blob blob(d_factory.get());
        (void)qvlink::SessionUtil::encodeBer(&blob, d_request);
        // This size is the yardstick for the flush check and for the throughput of both encoding
        // benchmarks.
        d_bytes.resize(static_cast<std::size_t>(blob.dataLength()));
        qvlink::foundation::BlobUtil::copy(d_bytes.data(), blob, 0, blob.dataLength());
    }

    std::shared_ptr<qvlink::foundation::BlobBufferFactory> d_factory =
        std::make_shared<qvlink::foundation::PooledBlobBufferFactory>(1000);
    std::vector<std::string> d_topics;
    protocol::SubscriptionRequest d_request;
    protocol::SubscriptionResponse d_response;
    std::string d_bytes;
};

Input& input()
{
    // Built on the first call and kept until the process exits. The benchmarks call input() before
    // their timing loops, so building it is not measured.
    static Input instance;
    return instance;
}

void BM_BundlerFlushSubscriptions(benchmark::State& state)
{
    Input& in = input();
    auto provider = std::make_shared<CountingProvider>();
    // One bundler serves all iterations, so each flush must leave nothing pending, or the next
    // request would grow and the byte total would no longer fit.
    qvlink::BundlerImpl bundler(provider, nullptr, in.d_factory,
                                std::make_shared<qvlink::ContentManagersFactoryImpl>());
    const auto service = std::make_shared<const qvlink::ServiceImpl>("//zelqor/mktdata", 1);
    for (auto _ : state) {
        for (const std::string& topic : in.d_topics) {
            // Adding the topics is timed together with the flush, unlike in the encoder benchmark,
            // which starts from a finished request.
            bundler.addSubscription({topic, service, false}, nullptr,
                                    qvlink::ConnectionContext::defaultContext(), "");
        }
        bundler.flush();
    }
    // After 3 iterations, for example, the provider must have counted exactly 3 times the size of
    // the generically encoded request. Dropped or repeated topics would change the total.
    if (provider->d_bytes != std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size())) {
        state.SkipWithError("the provider did not get one request of the expected size");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size()));
}
BENCHMARK(BM_BundlerFlushSubscriptions)->Unit(benchmark::kMillisecond);

void BM_BundlerBerEncoderSameRequest(benchmark::State& state)
{
    Input& in = input();
    for (auto _ : state) {
        qvlink::foundation::Blob blob(in.d_factory.get());
        if (qvlink::SessionUtil::encodeBer(&blob, in.d_request) != 0) {
            state.SkipWithError("the request does not encode");
            break;
        }
        benchmark::DoNotOptimize(blob);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size()));
}
BENCHMARK(BM_BundlerBerEncoderSameRequest)->Unit(benchmark::kMillisecond);

void BM_BundlerMemcpySameRequest(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, input().d_bytes);
}
BENCHMARK(BM_BundlerMemcpySameRequest);

void BM_BundlerMatchSubscriptionResults(benchmark::State& state)
{
    Input& in = input();
    using Manager = qvlink::SubscriptionRequestContentManagerImpl;
    std::int64_t reported = 0;
    // Sums the sizes of the result lists rather than counting calls, so the check holds however
    // the results are batched. It captures the counter by reference, so the counter must outlive
    // it.
    const Manager::Callback callback =
        [&reported](RequestResult::Type,
                    const std::vector<Bundler::ResultIdAndResult<protocol::SubscriptionResult>>&
                        results,
                    const qvlink::RequestGuid*) { reported += std::int64_t(results.size()); };
    const auto category = qvlink::RequestContentManagerUtil::makeCategory("qvlink.bench");
    for (auto _ : state) {
        // Matching removes entries, so the pending topics must be rebuilt for each iteration,
        // outside the measured time.
        state.PauseTiming();
        auto pending = std::make_shared<Manager::PendingTopics>();
        std::int64_t id = 1;
        for (const std::string& topic : in.d_topics) {
            // The topics arrive in ascending order, so the end is the right hint each time and no
            // search is needed. Ids run from 1 to 100000.
            pending->emplace_hint(pending->end(), topic, id++);
        }
        state.ResumeTiming();
        Manager::handleResponse(RequestResult::FINAL_RESPONSE, pending, in.d_response, callback,
                                category, nullptr);
    }
    if (reported != std::int64_t(state.iterations()) * k_TOPICS) {
        state.SkipWithError("not every result was matched");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * k_TOPICS);
}
BENCHMARK(BM_BundlerMatchSubscriptionResults)->Unit(benchmark::kMillisecond);

void BM_BundlerMatchStdMultimap(benchmark::State& state)
{
    Input& in = input();
    std::int64_t matched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::multimap<std::string, std::int64_t> pending;
        std::int64_t id = 1;
        for (const std::string& topic : in.d_topics) {
            pending.emplace_hint(pending.end(), topic, id++);
        }
        state.ResumeTiming();
        std::vector<std::int64_t> ids;
        for (const auto& result : in.d_response.subscriptionResult()) {
            // The multimap is keyed by std::string, so each lookup first builds one from the
            // result's characters, and that cost is part of the baseline.
            const std::string uts(result.uts().data(), result.uts().size());
            // lower_bound yields the first entry not less than the topic, which may be a greater
            // one or the end, so both are ruled out before the entry is used.
            const auto it = pending.lower_bound(uts);
            if (it != pending.end() && it->first == uts) {
                // The id is read before the erase, which invalidates the iterator. Only this one
                // entry goes, so equal topics would be matched one at a time.
                ids.push_back(it->second);
                pending.erase(it);
            }
        }
        matched += std::int64_t(ids.size());
        benchmark::DoNotOptimize(ids.data());
    }
    // Proves that the baseline did the full work: a missed lookup in any iteration leaves the sum
    // below 100000 per iteration.
    if (matched != std::int64_t(state.iterations()) * k_TOPICS) {
        state.SkipWithError("not every result was matched");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * k_TOPICS);
}
BENCHMARK(BM_BundlerMatchStdMultimap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvlink::bundlerBench
