// `SessionUtil::decodeBer` of the privilege data of an authorization
// response (`AuthorizationResponsePrivileges` holding 1,000 entitlement
// ids, as `SessionUtil::encodeBer` writes it, in the session's 1,000-byte
// blob buffers) beside, in the same run, a memcpy of the same bytes.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/messages/protocol.h"
#include "src/requests/sessionutil.h"

namespace qvlink::sessionutilberBench {

namespace {

namespace protocol = qvlink::api::protocol;

constexpr int k_EIDS = 1000;

struct Input {
    Input()
    {
        protocol::AuthorizationResponsePrivileges privileges;
        // Entitlement ids of one to four octets.
        for (int i = 0; i < k_EIDS; ++i) {
            privileges.eids().push_back(i * 40503 % 16777259);
        }
        privileges.consumesvcs().push_back(101);
        privileges.producesvcs().push_back(202);
        privileges.useCached().makeDefaultValue() = true;
        if (qvlink::SessionUtil::encodeBer(&d_blob, privileges) != 0) {
            return;
        }
        d_bytes.resize(static_cast<std::size_t>(d_blob.dataLength()));
        qvlink::foundation::BlobUtil::copy(d_bytes.data(), d_blob, 0, d_blob.dataLength());
    }

    qvlink::foundation::PooledBlobBufferFactory d_factory{1000};  // the session's buffer size
    qvlink::foundation::Blob d_blob{&d_factory};
    std::string d_bytes;
};

Input& input()
{
    static Input instance;
    return instance;
}

void BM_SessionUtilDecodeBerPrivileges(benchmark::State& state)
{
    Input& in = input();
    for (auto _ : state) {
        protocol::AuthorizationResponsePrivileges privileges;
        if (qvlink::SessionUtil::decodeBer(&privileges, 2, in.d_blob) != 0 ||
            privileges.eids().size() != k_EIDS) {
            state.SkipWithError("the privileges do not decode");
            break;
        }
        benchmark::DoNotOptimize(privileges);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size()));
}
BENCHMARK(BM_SessionUtilDecodeBerPrivileges);

void BM_SessionUtilBerMemcpySameBytes(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, input().d_bytes);
}
BENCHMARK(BM_SessionUtilBerMemcpySameBytes);

}  // namespace
}  // namespace qvlink::sessionutilberBench
