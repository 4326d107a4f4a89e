// The request manager's `sendRequest` of a Lookup request holding 25,000
// pivot values, cut into 2,500 pieces of 10 and handed to a provider that
// takes them, beside, in the same run, `SessionUtil::encodeBer` of the
// same request whole and a memcpy of its bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "src/common/correlationid.h"
#include "src/elements/elementberutil.h"
#include "src/requests/requestimpl.h"
#include "src/requests/requestmanager.h"
#include "src/requests/sessionutil.h"
#include "src/services/adminserviceholder.h"
#include "testing/requestmanagerfakes.h"
#include "testing/stubrequestprovider.h"

namespace qvlink::requestmanagerBench {

namespace {

// Must stay a multiple of 10, the piece size, because the check in the send benchmark compares the
// pieces with this value divided by 10: 25,000 / 10 = 2,500.
constexpr int k_VALUES = 25000;

// Takes every split request and counts its pieces.
class TakingProvider : public testing_support::StubRequestProvider {
  public:
    int sendSplitRequest(const std::vector<qvlink::api::MessageProlog>& prologs,
                         const std::vector<qvlink::foundation::Blob>&, const qvlink::CorrelationId&,
                         const qvlink::ResponseCallback&, const Identity&, bool,
                         const qvlink::ConnectionContext&) override
    {
        // The count is replaced, not added to, so after each send it tells the pieces of that
        // request alone. Returning 0 reports the pieces as taken.
        d_pieces = prologs.size();
        return 0;
    }

    std::size_t d_pieces = 0;
};

// The request and its whole encoding, prepared once for the three benchmarks. The fixture is
// declared first because the constructor makes the request from it, and so it also outlives the
// request.
struct Input {
    Input()
    {
        d_request = d_fixture.request("Lookup", k_VALUES);
        // A constructor that gives up here leaves the request null, which the send and encode
        // benchmarks test before they use it.
        if (!d_request) {
            return;
        }
        qvlink::foundation::Blob whole(d_fixture.blobs.get());
        if (qvlink::SessionUtil::encodeBer(&whole, *d_request->elements()) != 0) {
            return;
        }
        // The string gets its full length before the copy, which writes straight into its
        // characters.
        d_bytes.resize(static_cast<std::size_t>(whole.dataLength()));
        qvlink::foundation::BlobUtil::copy(d_bytes.data(), whole, 0, whole.dataLength());
    }

    qvlink::requestManagerFakes::Fixture d_fixture;
    std::unique_ptr<qvlink::RequestImpl> d_request;
    std::string d_bytes;
};

// Built on the first call. The benchmarks call this ahead of their loops, so making and encoding
// the 25,000 values is not timed.
Input& input()
{
    static Input instance;
    return instance;
}

void BM_RequestManagerSendRequest25000By10(benchmark::State& state)
{
    Input& in = input();
    const auto provider = std::make_shared<TakingProvider>();
    qvlink::RequestManager manager(provider, std::make_shared<qvlink::AdminServiceHolder>(),
                                   in.d_fixture.blobs, in.d_fixture.publisher, 1);
    // Each request ends with its final answer, so that the manager keeps
    // nothing from one iteration to the next.
    std::uint64_t id = 0;
    for (auto _ : state) {
        // The order of the tests matters: the request is checked before it is dereferenced, and
        // the piece count is read only after a send that returned 0. The id is raised before use,
        // so the first request has id 1 and no two requests share one.
        if (!in.d_request ||
            manager.sendRequest(*in.d_request, qvlink::CorrelationId(++id), nullptr, nullptr, "",
                                {}, nullptr) != 0 ||
            provider->d_pieces != k_VALUES / 10) {
            state.SkipWithError("the request is not sent in 2,500 pieces");
            // Reporting the error does not leave the loop by itself, so the break is needed.
            break;
        }
        // The request just sent is cancelled by its id with the clock stopped, so that only
        // `sendRequest` is measured.
        state.PauseTiming();
        (*manager.canceller())({qvlink::CorrelationId(id)});
        state.ResumeTiming();
    }
    // The bytes are those of the request encoded whole, not the sum over the pieces, so this rate
    // can be set beside that of the whole encoding.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size()));
}
BENCHMARK(BM_RequestManagerSendRequest25000By10)->Unit(benchmark::kMillisecond);

void BM_RequestManagerEncodeBerWhole(benchmark::State& state)
{
    Input& in = input();
    for (auto _ : state) {
        // A new blob for each iteration keeps the encodings from piling up in one; its making and
        // release are part of the time.
        qvlink::foundation::Blob payload(in.d_fixture.blobs.get());
        if (!in.d_request || qvlink::SessionUtil::encodeBer(&payload, *in.d_request->elements()) != 0) {
            state.SkipWithError("the request does not encode");
            break;
        }
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size()));
}
BENCHMARK(BM_RequestManagerEncodeBerWhole)->Unit(benchmark::kMillisecond);

void BM_RequestManagerMemcpySameBytes(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, input().d_bytes);
}
BENCHMARK(BM_RequestManagerMemcpySameBytes);

}  // namespace
}  // namespace qvlink::requestmanagerBench
