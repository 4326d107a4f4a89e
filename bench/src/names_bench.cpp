// Interning and finding names, from 1 and 8 threads: the process-wide name
// table beside a std::unordered_map of owned strings under a std::mutex,
// the plain way to intern texts.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/name.h"

namespace qvlink::namesBench {
namespace {

// The benchmarks take their index modulo this count, so the same texts come round again and again:
// after the first full round an intern meets a text that is already there.
constexpr int k_TEXTS = 4096;

// The vector is built on the first call, which the language makes safe when several threads arrive
// together. The benchmarks fetch it before their loop, so the building is not timed.
const std::vector<std::string>& texts()
{
    static const std::vector<std::string> values = [] {
        std::vector<std::string> result;
        for (int i = 0; i < k_TEXTS; ++i) {
            // The product differs for each i, so no text occurs twice; the largest, 4095 * 7919 =
            // 32,428,305, fits an int.
            result.push_back("bench.element.name." + std::to_string(i * 7919));
        }
        return result;
    }();
    return values;
}

// The reference: texts interned as owned strings whose addresses are the
// names.
class MutexMapInterner {
  public:
    const std::string* intern(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // An existing entry stays as it is, so equal texts yield the same address. The map keeps
        // its keys in nodes that a rehash does not move, and nothing here erases them, so the
        // address stays good after the lock is released.
        return &d_map.try_emplace(text, 0).first->first;
    }
    const std::string* find(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        const auto found = d_map.find(text);
        return found == d_map.end() ? nullptr : &found->first;
    }

  private:
    std::mutex d_mutex;
    std::unordered_map<std::string, int> d_map;
};

// One interner serves both the intern and the find benchmark on every thread, so they contend for
// one mutex and the finds see what the interns stored.
MutexMapInterner& reference()
{
    static MutexMapInterner interner;
    return interner;
}

void BM_NameTableIntern(benchmark::State& state)
{
    const std::vector<std::string>& all = texts();
    // Threads start 512 texts apart: 8 * 512 = 4096, so eight threads begin evenly spread over the
    // cycle, at 0, 512 and so on up to 3584.
    std::size_t i = std::size_t(state.thread_index()) * 512;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvlink_Name_create(all[i % k_TEXTS].c_str()));
        ++i;
    }
}

void BM_MutexMapIntern(benchmark::State& state)
{
    const std::vector<std::string>& all = texts();
    std::size_t i = std::size_t(state.thread_index()) * 512;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reference().intern(all[i % k_TEXTS]));
        ++i;
    }
}

void BM_NameTableFind(benchmark::State& state)
{
    const std::vector<std::string>& all = texts();
    std::size_t i = std::size_t(state.thread_index()) * 512;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvlink_Name_findName(all[i % k_TEXTS].c_str()));
        ++i;
    }
}

void BM_MutexMapFind(benchmark::State& state)
{
    const std::vector<std::string>& all = texts();
    std::size_t i = std::size_t(state.thread_index()) * 512;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reference().find(all[i % k_TEXTS]));
        ++i;
    }
}

// Benchmarks run in the order they are registered, so the interns come first and fill what the
// finds look up. Real time is used because the CPU time of a thread leaves out its waiting for a
// lock.
BENCHMARK(BM_NameTableIntern)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexMapIntern)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NameTableFind)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexMapFind)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace qvlink::namesBench
