// Building the admin service from the definition embedded in the library
// (decoding the XML text and building the service model), beside decoding
// the text alone and libxml2 reading the same text into a document tree,
// in one run.

#include <cstdint>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/servicedefinition.h"
#include "src/services/adminserviceholder.h"

namespace qvlink::adminserviceholderBench {

namespace {

// Every iteration of each benchmark here handles the whole definition text once, so bytes are
// iterations times its length, which makes the three throughput figures directly comparable. It is
// called after the timing loop, when the iteration count is final.
void setBytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(qvlink::g_adminServiceDefinitionLength));
}

void BM_AdminServiceHolderConstruction(benchmark::State& state)
{
    for (auto _ : state) {
        // The holder lives inside the loop, so its destruction is timed along with its
        // construction.
        qvlink::AdminServiceHolder holder;
        benchmark::DoNotOptimize(holder.adminService().get());
    }
    setBytes(state);
}
BENCHMARK(BM_AdminServiceHolderConstruction);

void BM_AdminDefinitionXmlDecodeOnly(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh record each time keeps one decode from adding to the last one's result. Setting
        // up the reader and decoder is timed too.
        qvlink::api::servicedef::ServiceDefinition definition;
        const qvlink::foundation::DecoderOptions options;
        qvlink::foundation::MiniReader reader;
        qvlink::foundation::Decoder decoder(&options, &reader);
        if (decoder.decode(qvlink::g_adminServiceDefinitionText,
                           qvlink::g_adminServiceDefinitionLength, &definition) != 0) {
            // Returning here skips setBytes, so a failed run reports no throughput.
            state.SkipWithError("the admin definition does not decode");
            return;
        }
        benchmark::DoNotOptimize(definition);
    }
    setBytes(state);
}
BENCHMARK(BM_AdminDefinitionXmlDecodeOnly);

void BM_LibXml2ReadMemoryOfTheAdminText(benchmark::State& state)
{
    for (auto _ : state) {
        // The caller owns the returned tree. Freeing it within the loop keeps memory flat and
        // charges libxml2 for teardown, as the other two benchmarks pay for their destructors.
        xmlDocPtr document =
            xmlReadMemory(qvlink::g_adminServiceDefinitionText,
                          static_cast<int>(qvlink::g_adminServiceDefinitionLength), nullptr,
                          nullptr, XML_PARSE_NONET);
        if (!document) {
            state.SkipWithError("libxml2 does not read the admin definition");
            return;
        }
        benchmark::DoNotOptimize(xmlDocGetRootElement(document));
        xmlFreeDoc(document);
    }
    setBytes(state);
}
BENCHMARK(BM_LibXml2ReadMemoryOfTheAdminText);

}  // namespace
}  // namespace qvlink::adminserviceholderBench
