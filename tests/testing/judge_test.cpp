#include "testing/judge.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support::judgeTest {
namespace {

// A command run for a test sees what it would see had the test started it
// itself: the test's working folder and environment at the time of the
// call, and its exit status comes back.
TEST(RunCommand, SeesTheCallersFolderAndEnvironmentAndReturnsItsStatus)
{
    char folderTemplate[] = "/tmp/qv_judge_test_XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    ::setenv("QV_JUDGE_TEST_VALUE", "a b=c", 1);

    int status = -1;
    EXPECT_EQ(runCommand("pwd -P; printf '%s\\n' \"$QV_JUDGE_TEST_VALUE\"", &status),
              folder + "\na b=c\n");
    EXPECT_EQ(status, 0);

    ::unsetenv("QV_JUDGE_TEST_VALUE");
    EXPECT_EQ(runCommand("printf '%s' \"${QV_JUDGE_TEST_VALUE-unset}\""), "unset");

    runCommand("printf partial; exit 3", &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    ASSERT_EQ(::chdir(previous), 0);
    std::free(previous);
    ::rmdir(folder.c_str());
}

// Judges asked from several threads at once each get their own answer,
// and a large output arrives whole.
TEST(RunCommand, ConcurrentCallersAndLargeOutputs)
{
    std::atomic<int> wrong{0};
    std::thread others[4];
    for (int t = 0; t < 4; ++t) {
        others[t] = std::thread([t, &wrong] {
            for (int i = 0; i < 5; ++i) {
                const std::string expected = std::to_string(t * 100 + i) + "\n";
                if (runCommand("echo " + std::to_string(t * 100 + i)) != expected) {
                    ++wrong;
                }
            }
        });
    }
    const std::string big = runCommand("head -c 300000 /dev/zero");
    for (std::thread& other : others) {
        other.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(big, std::string(300000, '\0'));
}

}  // namespace
}  // namespace testing_support::judgeTest
