// Decoding a large ResolutionResponse (2,000 results: resolved data sets
// with filters, field whitelists and permissions, and errors) as payload
// decoding does it, beside a reference in the same run:
//   - from BER, beside a memcpy of the same bytes (the floor of any reader
//     that touches every byte once);
//   - from XML, beside libxml2's xmlTextReader walking every node and
//     reading its value (a mature pull parser that fills no typed value).
// Compare each decode with its own reference; bytes per second are given
// for all four.

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>

#include "foundation/buffers/memstreambuf.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageutil.h"

namespace {

namespace protocol = qvlink::api::protocol;

// Index i settles the shape of each result: when i % 10 is 9 it holds an error, otherwise a
// resolved data set. Of the 2,000 results, 200 are errors (9, 19, up to 1999) and 1,800 are
// successes, so a decoder keeps meeting both alternatives of the choice.
protocol::ResolutionResponse largeResponse()
{
    protocol::ResolutionResponse response;
    for (int i = 0; i < 2000; ++i) {
        protocol::ResolutionResult& result = response.resultList().emplace_back();
        result.resolveId() = i;
        if (i % 10 == 9) {
            protocol::Error& error = result.choice().makeError();
            error.code() = 2;
            error.message().makeValue(qvlink::api::String(("unknown topic " + std::to_string(i)).c_str()));
            // An error result ends here; going on would call makeResolveSuccess on the same choice
            // and replace the error.
            continue;
        }
        protocol::ResolveSuccess& success = result.choice().makeResolveSuccess();
        protocol::DataSet& dataSet = success.dataSetList().emplace_back();
        dataSet.uts().fromBaseValue(
            qvlink::api::String(("//blp/mktdata/ticker/" + std::to_string(i) + " US Equity").c_str()));
        // The event filter and the whitelist below are optional layers: each makeDefaultValue call
        // yields the object that the next call or the assignment fills.
        dataSet.eventFilter().makeDefaultValue().permittedEventIds() = {1, 2, 3, 5, 8};
        dataSet.contentTransform().makeDefaultValue().fieldIdWhitelist().makeDefaultValue().permittedFieldIds() =
            {10, 20, 30, 40, 50, 60, 70, 80};
        protocol::Permissions& permissions = dataSet.permissionsList().emplace_back();
        permissions.service() = "mktdata";
        permissions.entitlementsList() = {100, 200, 300};
    }
    return response;
}

// Failure is reported as an empty string, which decodeRun checks for before it starts timing.
std::string encoded(int encoding)
{
    qvlink::foundation::MemOutStreamBuf out;
    if (qvlink::api::MessageUtil::encodePayload(&out, encoding, largeResponse()) != 0) {
        return std::string();
    }
    // The length is passed explicitly because BER is binary and may contain zero bytes, which
    // would cut short a copy made from a plain C string.
    return std::string(out.data(), out.length());
}

const std::string& berPayload()
{
    // Encoded on the first call and kept for the process. The decode benchmark and its memcpy
    // reference therefore work on the same bytes, and both fetch them before their timed loops, so
    // encoding is never measured.
    static const std::string bytes = encoded(qvlink::api::MessageUtil::e_BER);
    return bytes;
}

const std::string& xmlPayload()
{
    static const std::string bytes = encoded(qvlink::api::MessageUtil::e_XML);
    return bytes;
}

// Shared by the BER and XML decodes; `encoding` must be the one that produced `payload`. Both
// failure paths return before the byte count is set, so a failed run reports no throughput.
void decodeRun(benchmark::State& state, const std::string& payload, int encoding)
{
    if (payload.empty()) {
        state.SkipWithError("encoding failed");
        return;
    }
    for (auto _ : state) {
        // A fresh response on each iteration means every decode starts from an empty object; its
        // construction and destruction are part of the measured time.
        protocol::ResolutionResponse response;
        // The stream buffer is consumed by decoding, so each iteration needs a new one positioned
        // at the first byte.
        qvlink::foundation::FixedMemInStreamBuf in(payload.data(), payload.size());
        if (qvlink::api::MessageUtil::decodePayload(&response, encoding, &in) != 0) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(response.resultList().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
}

void BM_ResolutionResponseFromBer(benchmark::State& state)
{
    decodeRun(state, berPayload(), qvlink::api::MessageUtil::e_BER);
}
BENCHMARK(BM_ResolutionResponseFromBer);

void BM_MemcpyOfTheBerBytes(benchmark::State& state)
{
    const std::string& payload = berPayload();
    // Allocated once outside the loop, so only the copy is timed and not the allocation.
    std::vector<char> copy(payload.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_MemcpyOfTheBerBytes);

void BM_ResolutionResponseFromXml(benchmark::State& state)
{
    decodeRun(state, xmlPayload(), qvlink::api::MessageUtil::e_XML);
}
BENCHMARK(BM_ResolutionResponseFromXml);

void BM_LibXml2TextReaderOverTheXml(benchmark::State& state)
{
    const std::string& payload = xmlPayload();
    for (auto _ : state) {
        // The reader only moves forward, so each iteration creates one and frees it below; that
        // setup counts in the time, as the decoder's own setup does in decodeRun.
        xmlTextReaderPtr reader = xmlReaderForMemory(
            payload.data(), static_cast<int>(payload.size()), nullptr, nullptr, 0);
        std::size_t seen = 0;
        while (xmlTextReaderRead(reader) == 1) {
            // The string belongs to the reader and must not be freed here. Nodes without a value,
            // such as elements, give null and are not counted.
            const xmlChar* value = xmlTextReaderConstValue(reader);
            seen += value ? 1 : 0;
        }
        xmlFreeTextReader(reader);
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_LibXml2TextReaderOverTheXml);

}  // namespace
