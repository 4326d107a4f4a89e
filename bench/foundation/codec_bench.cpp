// BER encode and decode throughput (bytes per second) of a representative
// nested message: a record with strings, bytes, dates, nested sequences,
// choices, nullable values and arrays, and a list of such records.

#include <benchmark/benchmark.h>

#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "tests/foundation/codec/codec_testtypes.h"

namespace qvlink::codecBench {

namespace {

using codec_test::Record;
using codec_test::Vector;

// Builds the list from copies of one sample record. Only count differs, running from 0 to records
// - 1, so the encoded size grows nearly in step with the number of records.
Vector<Record> message(int records)
{
    Vector<Record> list;
    for (int i = 0; i < records; ++i) {
        list.push_back(codec_test::sampleRecord());
        list.back().count = i;
    }
    return list;
}

std::string encoded(const Vector<Record>& value, const qvlink::foundation::BerEncoderOptions* options)
{
    qvlink::foundation::MemOutStreamBuf out;
    qvlink::foundation::BerEncoder encoder(options);
    encoder.encode(&out, value);
    return std::string(out.data(), out.length());
}

void encodeBench(benchmark::State& state, bool binaryDates)
{
    const Vector<Record> value = message(static_cast<int>(state.range(0)));
    qvlink::foundation::BerEncoderOptions options;
    options.setEncodeDateAndTimeTypesAsBinary(binaryDates);
    // A trial encoding gives the size, which serves both to reserve the output buffer and to
    // compute the bytes per iteration.
    const std::size_t size = encoded(value, &options).size();
    qvlink::foundation::BerEncoder encoder(&options);
    qvlink::foundation::MemOutStreamBuf out;
    out.reserveCapacity(size);
    for (auto _ : state) {
        // Moves the write position back to the start, so the same memory is overwritten. Without
        // this the output would grow with the iteration count and the timing would include
        // reallocation.
        out.pubseekpos(0, std::ios_base::out);
        if (encoder.encode(&out, value) != 0) {
            state.SkipWithError("encoding failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["octets"] = static_cast<double>(size);
}

void decodeBench(benchmark::State& state, bool binaryDates)
{
    qvlink::foundation::BerEncoderOptions options;
    options.setEncodeDateAndTimeTypesAsBinary(binaryDates);
    // Encoded once, outside the timed loop, with the same date option that the benchmark's name
    // states.
    const std::string bytes = encoded(message(static_cast<int>(state.range(0))), &options);
    qvlink::foundation::BerDecoder decoder;
    Vector<Record> value;
    for (auto _ : state) {
        // Decoding consumes the stream buffer, so an iteration needs a new one over the same
        // bytes. The decoder and the target value are reused, so storage kept by value can serve
        // again.
        qvlink::foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
        if (decoder.decode(&in, &value) != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(value.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["octets"] = static_cast<double>(bytes.size());
}

// The flag selects how dates and times are encoded: false for text, true for binary.
void BM_BerEncodeText(benchmark::State& state) { encodeBench(state, false); }
void BM_BerEncodeBinaryDates(benchmark::State& state) { encodeBench(state, true); }
void BM_BerDecodeText(benchmark::State& state) { decodeBench(state, false); }
void BM_BerDecodeBinaryDates(benchmark::State& state) { decodeBench(state, true); }

// The argument is the number of records in the list.
BENCHMARK(BM_BerEncodeText)->Arg(1)->Arg(100);
BENCHMARK(BM_BerEncodeBinaryDates)->Arg(1)->Arg(100);
BENCHMARK(BM_BerDecodeText)->Arg(1)->Arg(100);
BENCHMARK(BM_BerDecodeBinaryDates)->Arg(1)->Arg(100);

}  // namespace
}  // namespace qvlink::codecBench
