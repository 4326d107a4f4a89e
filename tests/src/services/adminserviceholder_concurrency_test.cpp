// The process-wide admin service holder: sixteen threads that ask for it at
// once all get the one holder, which is built exactly once (the dictionary
// utility logs the admin service's version once per build). A child
// process, so that the holder is not built before the race.

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::adminserviceholderConcurrencyTest {
namespace {

TEST(AdminServiceHolderConcurrencyTest, ProcessWideHolderIsBuiltOnceWhileSixteenThreadsRace)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        constexpr int k_THREADS = 16;
        std::latch start(k_THREADS);
        std::vector<const AdminServiceHolder*> seen(k_THREADS, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < k_THREADS; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = AdminServiceHolder::processWide().get();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_NE(nullptr, seen[0]);
        for (const AdminServiceHolder* holder : seen) {
            EXPECT_EQ(seen[0], holder);
        }
        EXPECT_EQ(seen[0], AdminServiceHolder::processWide().get());
        ASSERT_NE(nullptr, seen[0]->adminService());
        EXPECT_EQ(Name("//kvr/admin"), seen[0]->adminService()->name());
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "Service Version = 1.0.5.17 for VersionString = 1.0.5.17"))
            << capture.observer().namedText();
    });
}

}  // namespace
}  // namespace qvlink::adminserviceholderConcurrencyTest
