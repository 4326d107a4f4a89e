// JSON reading throughput (bytes per second) over a 1 MB document of
// market-data-like records: the tokenizer with every value parsed by the
// member's type, beside a callback parse of the same bytes by yajl (which
// converts numbers and unescapes strings itself) and beside memcpy of the
// bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/json/jsonparserutil.h"
#include "foundation/codec/json/jsontokenizer.h"

#ifdef QV_HAVE_YAJL
#include <yajl/yajl_parse.h>
#endif

namespace qvlink::jsonBench {

namespace {

// {"records":[{...},...]} of about `bytes` bytes.
std::string marketDocument(std::size_t bytes)
{
    std::string out = "{\"records\":[";
    char record[512];
    // The size is tested before a record is added, so the text overshoots the requested size by
    // part of a record and the closing brackets.
    for (unsigned i = 0; out.size() < bytes; ++i) {
        std::snprintf(record, sizeof record,
                      "%s{\"symbol\":\"SYM%u.L\",\"venue\":\"XLON \\u00e9\",\"bid\":\"%u.%02u\","
                      "\"ask\":%u.%02u5,\"bidSize\":%u,\"askSize\":%ue2,\"sequence\":%u,"
                      "\"time\":\"2026-12-14T23:30:%02u.%03uZ\",\"halted\":%s,"
                      "\"conditions\":[\"A\",\"B\\/C\"]}",
                      i == 0 ? "" : ",", i % 5000, 100 + i % 900, i % 100, 100 + i % 900,
                      (i + 1) % 100, 100 * (i % 97), i % 53, i, i % 60, i % 1000,
                      i % 11 == 0 ? "true" : "false");
        out += record;
    }
    out += "]}";
    return out;
}

const std::string& document()
{
    // Built once, on the first call. The benchmarks call this before their timing loops, which
    // keeps the snprintf work out of the figures.
    static const std::string text = marketDocument(1 << 20);
    return text;
}

void jsonTokenizeAndParse(benchmark::State& state)
{
    const std::string& text = document();
    qvlink::foundation::JsonTokenizer tokenizer;
    std::string string;
    std::uint64_t count = 0;
    for (auto _ : state) {
        qvlink::foundation::FixedMemInStreamBuf input(text.data(), text.size());
        // The tokenizer outlives the stream buffer of one iteration, so it has to be pointed at
        // the new one before the first advance.
        tokenizer.reset(&input);
        std::string_view name;
        std::string_view value;
        while (tokenizer.advanceToNextToken() == 0) {
            // A name is kept until the next one arrives, so the elements of the `conditions` array
            // are still handled under that name.
            if (tokenizer.tokenType() == qvlink::foundation::JsonTokenizer::ELEMENT_NAME) {
                tokenizer.value(&name);
                continue;
            }
            if (tokenizer.tokenType() != qvlink::foundation::JsonTokenizer::ELEMENT_VALUE ||
                tokenizer.value(&value) != 0) {
                continue;
            }
            int rc = 0;
            // The names are tested before the quote because `bid` is quoted text: further down it
            // would be parsed as a string, not as a decimal. Likewise `ask` would fall through to
            // the integer branch.
            if (name == "bid") {
                qvlink::foundation::Decimal_Type64 decimal;
                rc = qvlink::foundation::JsonParserUtil::getValue(&decimal, value);
            }
            else if (name == "ask") {
                double number = 0;
                rc = qvlink::foundation::JsonParserUtil::getValue(&number, value);
            }
            else if (name == "halted") {
                bool flag = false;
                rc = qvlink::foundation::JsonParserUtil::getValue(&flag, value);
            }
            else if (value[0] == '"') {
                rc = qvlink::foundation::JsonParserUtil::getValue(&string, value);
            }
            else {
                std::uint64_t number = 0;
                rc = qvlink::foundation::JsonParserUtil::getValue(&number, value);
            }
            count += rc == 0 ? 1 : 0;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(jsonTokenizeAndParse);

#ifdef QV_HAVE_YAJL
struct YajlCounts {
    std::uint64_t values = 0;
};

// The comma operator counts the value and then returns 1; yajl cancels the parse when a callback
// returns 0.
int yajlNull(void* ctx) { return ++static_cast<YajlCounts*>(ctx)->values, 1; }
int yajlBoolean(void* ctx, int) { return ++static_cast<YajlCounts*>(ctx)->values, 1; }
int yajlInteger(void* ctx, long long) { return ++static_cast<YajlCounts*>(ctx)->values, 1; }
int yajlDouble(void* ctx, double) { return ++static_cast<YajlCounts*>(ctx)->values, 1; }
int yajlString(void* ctx, const unsigned char*, std::size_t)
{
    return ++static_cast<YajlCounts*>(ctx)->values, 1;
}
int yajlKey(void*, const unsigned char*, std::size_t) { return 1; }
int yajlStructure(void*) { return 1; }

void yajlCallbackParse(benchmark::State& state)
{
    const std::string& text = document();
    // The order is that of the yajl_callbacks members. The null entry is the raw-number callback:
    // if it were set, yajl would hand over the digits as text and the integer and double callbacks
    // would not run.
    const yajl_callbacks callbacks = {yajlNull,      yajlBoolean,   yajlInteger,   yajlDouble,
                                      nullptr,       yajlString,    yajlStructure, yajlKey,
                                      yajlStructure, yajlStructure, yajlStructure};
    YajlCounts counts;
    for (auto _ : state) {
        // A handle holds the state of one document, so each iteration allocates and frees its own,
        // and that cost is part of the figure.
        yajl_handle handle = yajl_alloc(&callbacks, nullptr, &counts);
        if (yajl_parse(handle, reinterpret_cast<const unsigned char*>(text.data()), text.size()) !=
                yajl_status_ok ||
            yajl_complete_parse(handle) != yajl_status_ok) {
            // This does not leave the loop body, so the handle is still freed below.
            state.SkipWithError("yajl refused the document");
        }
        yajl_free(handle);
        benchmark::DoNotOptimize(counts.values);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(yajlCallbackParse);
#endif

void memcpyOfTheBytes(benchmark::State& state)
{
    const std::string& text = document();
    // Allocated and zeroed before the loop, so the timing covers neither the allocation nor the
    // first touch of the pages.
    std::vector<char> copy(text.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler assume that the copied bytes are read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(memcpyOfTheBytes);

}  // namespace
}  // namespace qvlink::jsonBench
