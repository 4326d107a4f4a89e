#include "foundation/buffers/pooledbufferchain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/buffers/bufferstesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::contentOf;

// Chains and their buffers are taken and given back on several threads at
// once; every chain keeps its own bytes.
TEST(PooledBufferChainTest, ChainsFromSeveralThreads)
{
    PooledBufferChainFactory factory(32);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&factory, &bad, t] {
            for (int i = 0; i < 2000; ++i) {
                std::shared_ptr<PooledBufferChain> chain = factory.allocate(0);
                const std::string text(static_cast<std::size_t>(1 + i % 100), char('a' + t));
                chain->append(text.data(), static_cast<int>(text.size()));
                bad[t] += contentOf(*chain) != text;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// A blob's buffers shared with a blob on another thread: the reference
// counts are atomic, so both may drop their references concurrently.
TEST(PooledBlobBufferFactoryTest, BuffersSharedAcrossThreads)
{
    PooledBlobBufferFactory factory(64);
    for (int round = 0; round < 200; ++round) {
        Blob blob(&factory);
        blob.setLength(64 * 4);
        auto copy = std::make_unique<Blob>(blob);
        std::thread other([moved = std::move(copy)]() mutable { moved.reset(); });
        blob.removeAll();
        other.join();
    }
}

}  // namespace
}  // namespace qvlink::foundation
