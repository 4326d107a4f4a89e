// The test utilities on the realistic service "//zelqor/mktdata" (the
// golden document the simulator serves), each beside a libxml2 reference in
// the same run:
//   - `qvlink_TestUtil_serializeService` of the service read from the
//     golden, beside libxml2's xmlTextWriter writing the same document;
//   - `qvlink_TestUtil_deserializeService` of the golden's bytes (decoding,
//     the BER re-encoding and the service model), beside `xmlReadMemory`
//     of the same bytes into a tree.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include "bench/libxmlwriterbaseline.h"
#include "src/capi/capi.h"

namespace qvlink::testutilBench {

namespace {

std::string goldenPath()
{
    return std::string(QV_SERVICE_DEFINITIONS) + "/zelqor_mktdata.xml";
}

std::string golden()
{
    std::ifstream in(goldenPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int countingWriter(const char*, int length, void* stream)
{
    *static_cast<std::int64_t*>(stream) += length;
    return 0;
}

void BM_TestUtilSerializeService(benchmark::State& state)
{
    const std::string text = golden();
    qvlink_Service* service = nullptr;
    if (qvlink_TestUtil_deserializeService(text.data(), text.size(), &service) != 0) {
        state.SkipWithError("the golden does not deserialize");
        return;
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const int rc = qvlink_TestUtil_serializeService(&countingWriter, &bytes, service);
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(bytes);
    qvlink_Service_release(service);
}
BENCHMARK(BM_TestUtilSerializeService);

void BM_LibxmlTextWriterSameDocument(benchmark::State& state)
{
    bench_support::runLibxmlTextWriterBaseline(state, goldenPath());
}
BENCHMARK(BM_LibxmlTextWriterSameDocument);

void BM_TestUtilDeserializeService(benchmark::State& state)
{
    const std::string text = golden();
    for (auto _ : state) {
        qvlink_Service* service = nullptr;
        if (qvlink_TestUtil_deserializeService(text.data(), text.size(), &service) != 0) {
            state.SkipWithError("the golden does not deserialize");
            break;
        }
        qvlink_Service_release(service);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_TestUtilDeserializeService);

void BM_LibxmlReadMemorySameBytes(benchmark::State& state)
{
    const std::string text = golden();
    for (auto _ : state) {
        xmlDocPtr document =
            xmlReadMemory(text.data(), int(text.size()), "STREAM.xml", nullptr, 0);
        benchmark::DoNotOptimize(document);
        xmlFreeDoc(document);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_LibxmlReadMemorySameBytes);

}  // namespace
}  // namespace qvlink::testutilBench
