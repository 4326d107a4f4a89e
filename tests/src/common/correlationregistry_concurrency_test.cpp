// The correlation registry used from several threads at once.

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/correlationregistry.h"

namespace qvlink::correlationRegistryConcurrencyTest {
namespace {

TEST(CorrelationRegistryConcurrencyTest, AddAndRemoveFromSeveralThreads)
{
    // Threads that add and remove their own ids and fight over shared ones;
    // each shared id ends registered exactly once per successful add.
    CorrelationRegistry registry;
    const CancelCallback callback = std::make_shared<CancelFunction>();
    constexpr int k_THREADS = 4;
    constexpr std::uint64_t k_IDS = 500;
    std::vector<int> addedShared(k_THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < k_IDS; ++i) {
                const CorrelationId own(i, unsigned(t + 1));
                EXPECT_EQ(0, registry.add(own, callback));
                addedShared[t] += registry.add(CorrelationId(i), callback) == 0 ? 1 : 0;
                EXPECT_EQ(0, registry.remove(own));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int total = 0;
    for (int count : addedShared) {
        total += count;
    }
    EXPECT_EQ(int(k_IDS), total);
    EXPECT_EQ(k_IDS, registry.size());
}

}  // namespace
}  // namespace qvlink::correlationRegistryConcurrencyTest
