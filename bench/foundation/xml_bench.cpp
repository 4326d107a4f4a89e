// XML encode and decode throughput (bytes per second) of a large nested
// document: a catalog of items with attributes, text, dates, lists, nil
// and optional members and choices, in the compact and the pretty layout.

#include <benchmark/benchmark.h>

#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "tests/foundation/codec/xml/xml_testtypes.h"

namespace qvlink::xmlBench {

namespace {

using xml_test::Catalog;

// Used for the encoding runs and for the text that the decoding runs read, so both directions
// handle the same document for a given layout.
qvlink::foundation::EncoderOptions optionsFor(bool pretty)
{
    qvlink::foundation::EncoderOptions options;
    options.setEncodingStyle(pretty ? qvlink::foundation::EncodingStyle::PRETTY
                                    : qvlink::foundation::EncodingStyle::COMPACT);
    options.setObjectNamespace("urn:x-test:catalog");
    return options;
}

std::string encoded(const Catalog& catalog, const qvlink::foundation::EncoderOptions& options)
{
    qvlink::foundation::MemOutStreamBuf out;
    qvlink::foundation::Encoder encoder(&options);
    encoder.encode(&out, catalog);
    // Takes the length explicitly, so the result does not depend on a terminating zero in the
    // buffer.
    return std::string(out.data(), out.length());
}

void encodeBench(benchmark::State& state, bool pretty)
{
    const Catalog catalog = xml_test::sampleCatalog(static_cast<int>(state.range(0)));
    const qvlink::foundation::EncoderOptions options = optionsFor(pretty);
    // One encoding outside the timing gives the document size, which serves both to reserve the
    // buffer and to compute the bytes per second.
    const std::size_t size = encoded(catalog, options).size();
    qvlink::foundation::Encoder encoder(&options);
    qvlink::foundation::MemOutStreamBuf out;
    out.reserveCapacity(size);
    for (auto _ : state) {
        // Moves the write position back to the start, so each iteration overwrites the previous
        // text. Without this the buffer would grow by one document per iteration.
        out.pubseekpos(0, std::ios_base::out);
        if (encoder.encode(&out, catalog) != 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["bytes"] = static_cast<double>(size);
}

void decodeBench(benchmark::State& state, bool pretty)
{
    const Catalog catalog = xml_test::sampleCatalog(static_cast<int>(state.range(0)));
    const std::string text = encoded(catalog, optionsFor(pretty));
    qvlink::foundation::DecoderOptions options;
    qvlink::foundation::MiniReader reader;
    qvlink::foundation::Decoder decoder(&options, &reader);
    // Reused, so from the second iteration on the decoder writes into a catalog that is already
    // filled, and the figure includes replacing its old contents.
    Catalog value;
    for (auto _ : state) {
        if (decoder.decode(text.data(), text.size(), &value) != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    // Counts the bytes of XML text read, not the size of the decoded objects.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

// BENCHMARK registers functions that take only the state, so these wrappers fix the layout flag.
void BM_XmlEncodeCompact(benchmark::State& state) { encodeBench(state, false); }
void BM_XmlEncodePretty(benchmark::State& state) { encodeBench(state, true); }
void BM_XmlDecodeCompact(benchmark::State& state) { decodeBench(state, false); }
void BM_XmlDecodePretty(benchmark::State& state) { decodeBench(state, true); }

// The argument is handed to sampleCatalog(); the "bytes" counter shows the document size that it
// leads to in each layout.
BENCHMARK(BM_XmlEncodeCompact)->Arg(10)->Arg(1000);
BENCHMARK(BM_XmlEncodePretty)->Arg(10)->Arg(1000);
BENCHMARK(BM_XmlDecodeCompact)->Arg(10)->Arg(1000);
BENCHMARK(BM_XmlDecodePretty)->Arg(10)->Arg(1000);

}  // namespace
}  // namespace qvlink::xmlBench
