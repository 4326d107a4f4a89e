// Serializing the realistic service definition (the document of
// "//zelqor/mktdata") as an XML service-definition document, beside
// libxml2's xmlTextWriter writing the same elements, attributes and texts,
// indented, into a memory buffer. The reference walks a tree parsed once
// from the golden document, as the serializer walks its records; both
// build their writer and output buffer on every run.
//
// Reading the same definition, each beside a reference in the same run:
//   - its BER encoding (as the metadata service delivers it) decoded into a
//     `ServiceDefinition`, beside a memcpy of the same bytes;
//   - the golden document decoded into a `ServiceDefinition`, beside
//     libxml2's xmlTextReader walking every node and reading its value.

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include "bench/libxmlwriterbaseline.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/servicedefinition.h"
#include "groups/api/servicedef/serviceserializer.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::servicedefinitionBench {

namespace {

namespace samples = testing_support::servicedefinitionsamples;

// Output callback for the serializer: it discards the text and adds its length to the counter
// behind `stream`, which must point to a long long. No buffer grows here, and returning 0 lets the
// serializer carry on.
int countingWriter(const char*, int length, void* stream)
{
    *static_cast<long long*>(stream) += length;
    return 0;
}

void BM_ServiceSerializer(benchmark::State& state)
{
    qvlink::api::servicedef::Service service;
    qvlink::api::servicedef::Schema schema;
    // The records are filled once before the loop, so the timing covers serialization alone.
    samples::buildMarketData(&service, &schema);
    // Runs on across iterations and is never reset.
    long long bytes = 0;
    for (auto _ : state) {
        const int rc = qvlink::api::ServiceSerializer::serialize(
            samples::k_MARKET_DATA_DEFINITION_NAME, samples::k_MARKET_DATA_DEFINITION_VERSION,
            service, &schema, &countingWriter, &bytes);
        benchmark::DoNotOptimize(rc);
    }
    // The counter already holds the total of all iterations, so it is not multiplied by the
    // iteration count as in the reading benchmarks. Three runs of 1,000 bytes each would leave
    // 3,000 here.
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ServiceSerializer);

// Takes the same file that goldenDocument reads, so the writer reference and the XML reading
// benchmarks rest on one document. The macro must expand to something a std::string can be built
// from, with no trailing slash needed.
void BM_LibxmlTextWriter(benchmark::State& state)
{
    bench_support::runLibxmlTextWriterBaseline(
        state, std::string(QV_SERVICE_DEFINITIONS) + "/zelqor_mktdata.xml");
}
BENCHMARK(BM_LibxmlTextWriter);

// ---- reading ----

const std::string& goldenDocument()
{
    // The lambda runs once, on the first call, and later calls return the same string. Callers
    // fetch it before their loops, which keeps file access out of the timings.
    static const std::string text = [] {
        // Binary mode keeps the bytes as they are on disk, without newline translation, so the
        // size used for throughput is the file's own.
        std::ifstream in(std::string(QV_SERVICE_DEFINITIONS) + "/zelqor_mktdata.xml",
                         std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }();
    return text;
}

// Builds the definition in memory and encodes it once. It does not go through the golden document,
// so the BER benchmarks need no file.
const std::string& definitionBer()
{
    static const std::string bytes = [] {
        qvlink::api::servicedef::ServiceDefinition definition;
        definition.name() = samples::k_MARKET_DATA_DEFINITION_NAME;
        definition.version() = samples::k_MARKET_DATA_DEFINITION_VERSION;
        // The same sample builder feeds BM_ServiceSerializer, so writing and BER reading cover the
        // same service. The definition's service list gets exactly one entry.
        samples::buildMarketData(&definition.service().emplace_back(), &definition.schema());
        std::stringbuf out;
        qvlink::foundation::BerEncoder encoder;
        encoder.encode(&out, definition);
        return out.str();
    }();
    return bytes;
}

// Definition, stream buffer and decoder are all created inside the loop, so each iteration decodes
// from the first byte into an empty object and pays for its own setup.
void BM_ServiceDefinitionFromBer(benchmark::State& state)
{
    const std::string& bytes = definitionBer();
    for (auto _ : state) {
        qvlink::api::servicedef::ServiceDefinition definition;
        qvlink::foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
        qvlink::foundation::BerDecoder decoder;
        const int rc = decoder.decode(&in, &definition);
        if (rc != 0) {
            // The return leaves before SetBytesProcessed, so a failed decode shows as an error and
            // not as a speed.
            state.SkipWithError("the BER does not decode");
            return;
        }
        benchmark::DoNotOptimize(definition);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ServiceDefinitionFromBer);

// The destination is sized once up front, so the loop holds nothing but the copy. Its byte count
// is computed as in the BER decode, which makes the two rates directly comparable.
void BM_MemcpyOfTheDefinitionBer(benchmark::State& state)
{
    const std::string& bytes = definitionBer();
    std::vector<char> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_MemcpyOfTheDefinitionBer);

void BM_ServiceDefinitionFromXml(benchmark::State& state)
{
    const std::string& text = goldenDocument();
    for (auto _ : state) {
        qvlink::api::servicedef::ServiceDefinition definition;
        const qvlink::foundation::DecoderOptions options;
        // The decoder is given pointers to the options and the reader, so both are declared before
        // it and, by reverse destruction order, outlive it.
        qvlink::foundation::MiniReader reader;
        qvlink::foundation::Decoder decoder(&options, &reader);
        if (decoder.decode(text.data(), text.size(), &definition) != 0) {
            state.SkipWithError("the golden document does not decode");
            return;
        }
        // Passing the whole object forces the compiler to treat the decoded result as used.
        benchmark::DoNotOptimize(definition);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ServiceDefinitionFromXml);

// Creating and freeing the reader happens inside the loop, matching BM_ServiceDefinitionFromXml,
// which also builds its reader for each document.
void BM_LibXml2TextReaderOverTheDocument(benchmark::State& state)
{
    const std::string& text = goldenDocument();
    for (auto _ : state) {
        xmlTextReaderPtr reader =
            xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
        std::size_t seen = 0;
        while (xmlTextReaderRead(reader) == 1) {
            // xmlTextReaderRead does not stop on attributes, so they are stepped through here. On
            // a node with none the call returns 0 at once, and the next read moves on from the
            // owning element.
            while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
                seen += xmlTextReaderConstValue(reader) ? 1 : 0;
            }
            const xmlChar* value = xmlTextReaderConstValue(reader);
            seen += value ? 1 : 0;
        }
        xmlFreeTextReader(reader);
        // Keeps the count alive, so the value lookups above cannot be optimized away.
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LibXml2TextReaderOverTheDocument);

}  // namespace
}  // namespace qvlink::servicedefinitionBench
