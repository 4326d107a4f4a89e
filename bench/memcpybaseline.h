#ifndef BENCH_MEMCPYBASELINE_H
#define BENCH_MEMCPYBASELINE_H

// The reference that codec benchmarks run beside themselves: a memcpy of
// the bytes they read or write, with the bytes counted as processed, so
// that the report gives the ratio of a codec to a plain copy.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_support {

inline void runMemcpyBaseline(benchmark::State& state, const std::string& bytes)
{
    std::vector<char> target(bytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

}  // namespace bench_support

#endif
