/*
 * Prints decimals from several threads at once through one shared facet and compares each thread's
 * whole output with a text built without the facet.
 */
#include "foundation/decimal/decimalnumput.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qvlink::foundation::decimalNumPutThreadsTest {
namespace {

// Eight threads print through the shared default instance at once, each on
// its own stream, the first of them making the instance.
TEST(DecimalNumPutThreadsTest, EightThreadsShareTheDefaultInstance)
{
    constexpr int k_THREADS = 8;
    constexpr int k_ROUNDS = 200;
    // Sized before the threads start; each thread then writes only its own element, so no lock is
    // needed.
    std::vector<std::string> texts(k_THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.emplace_back([t, &texts] {
            std::ostringstream stream;
            stream.width(6);
            stream.fill('*');
            for (int i = 0; i < k_ROUNDS; ++i) {
                // Thread 3 prints -35 x 10^-1, that is -3.5. The width survives each insertion, so
                // it is set once.
                stream << makeDecimal64(-(t * 10 + 5), -1);
            }
            texts[static_cast<std::size_t>(t)] = stream.str();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < k_THREADS; ++t) {
        std::string one = "-" + std::to_string(t) + ".5";
        // Four characters in a field of six leave two stars.
        one = std::string(6 - one.size(), '*') + one;
        std::string expected;
        for (int i = 0; i < k_ROUNDS; ++i) {
            expected += one;
        }
        EXPECT_EQ(expected, texts[static_cast<std::size_t>(t)]) << t;
    }
}

}  // namespace
}  // namespace qvlink::foundation::decimalNumPutThreadsTest
