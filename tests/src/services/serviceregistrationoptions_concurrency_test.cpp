// Unique ids made on many threads at once: every time value handed out is
// distinct and each thread sees its own rise strictly.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "src/services/serviceregistrationoptionsimpl.h"
#include "testing/threadfixtures.h"

namespace qvlink::serviceRegistrationOptionsConcurrencyTest {
namespace {

TEST(UniqueIdConcurrencyTest, TimeValuesRiseStrictlyAcrossThreads)
{
    constexpr int k_THREADS = 8;
    constexpr int k_IDS = 500;
    std::vector<std::vector<std::uint64_t>> times(k_THREADS);
    // Threads of the thread utility, as the library's own: their lock
    // semaphores are released when they end.
    std::vector<std::unique_ptr<testing_support::TestThread>> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.push_back(std::make_unique<testing_support::TestThread>([&times, t] {
            for (int i = 0; i < k_IDS; ++i) {
                std::uint64_t value = 0;
                const std::string id = ServiceRegistrationOptionsImplUtil::makeUniqueId();
                if (ServiceRegistrationOptionsImplUtil::timeValueOfUniqueId(&value, id)) {
                    times[t].push_back(value);
                }
            }
        }));
    }
    for (const std::unique_ptr<testing_support::TestThread>& thread : threads) {
        thread->join();
    }
    std::set<std::uint64_t> all;
    for (const std::vector<std::uint64_t>& own : times) {
        ASSERT_EQ(std::size_t(k_IDS), own.size());
        EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
        EXPECT_EQ(own.end(), std::adjacent_find(own.begin(), own.end()));
        all.insert(own.begin(), own.end());
    }
    // Same microsecond or not, no value is handed out twice.
    EXPECT_EQ(std::size_t(k_THREADS * k_IDS), all.size());
}

}  // namespace
}  // namespace qvlink::serviceRegistrationOptionsConcurrencyTest
