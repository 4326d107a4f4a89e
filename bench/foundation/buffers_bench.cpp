/*
 * Times three memory building blocks: appending small pieces to a pooled blob, reading a blob
 * through a stream buffer, and cycling blocks through a shared pool. The blob cases use a local
 * factory declared before the blob, so it outlives it. In the pool case thread 0 creates g_pool
 * before the timed loop and deletes it afterwards; the library's barriers at loop start and end
 * keep the other threads inside that span.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/memory/concurrentpool.h"

namespace qvlink::buffersBench {

namespace {

using namespace qvlink::foundation;

// Appends a message of range(0) bytes in 100-byte pieces to a blob of
// 4096-byte pooled buffers.
void BM_BlobAppend(benchmark::State& state)
{
    const int total = static_cast<int>(state.range(0));
    const std::string piece(100, 'x');
    PooledBlobBufferFactory factory(4096);
    for (auto _ : state) {
        Blob blob(&factory);
        // Pieces are written whole: a total of 4096 takes 41 appends and ends at 4100 bytes.
        for (int written = 0; written < total; written += 100) {
            BlobUtil::append(&blob, piece.data(), 0, 100);
        }
        benchmark::DoNotOptimize(blob.dataLength());
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_BlobAppend)->Arg(1 << 12)->Arg(1 << 16)->Arg(1 << 20);

// Reads a blob of range(0) bytes through an InBlobStreamBuf in 64-byte reads.
void BM_BlobRead(benchmark::State& state)
{
    const int total = static_cast<int>(state.range(0));
    PooledBlobBufferFactory factory(4096);
    Blob blob(&factory);
    const std::string bytes(static_cast<std::size_t>(total), 'y');
    BlobUtil::append(&blob, bytes.data(), 0, total);
    char out[64];
    for (auto _ : state) {
        InBlobStreamBuf buf(&blob);
        // A 4096-byte blob gives 64 full reads, then a zero that ends the loop.
        while (buf.sgetn(out, sizeof out) > 0) {
        }
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_BlobRead)->Arg(1 << 12)->Arg(1 << 16)->Arg(1 << 20);

// One allocate and deallocate on a pool shared by all benchmark threads.
ConcurrentPool* g_pool = nullptr;

void BM_ConcurrentPool(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_pool = new ConcurrentPool(64);
    }
    // Local to the thread, so blocks go back through the thread that took them.
    std::vector<void*> held(8);
    for (auto _ : state) {
        for (void*& p : held) {
            p = g_pool->allocate();
        }
        for (void* p : held) {
            g_pool->deallocate(p);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(held.size()));
    if (state.thread_index() == 0) {
        delete g_pool;
        g_pool = nullptr;
    }
}
BENCHMARK(BM_ConcurrentPool)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace qvlink::buffersBench
