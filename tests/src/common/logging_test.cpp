// The logging callback of the C interface, the test message, and the
// version. Each logging case runs in a fresh process: the logging set-up
// is once per process.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/logging.h"
#include "testing/childprocess.h"

namespace qvlink::loggingTest {
namespace {

// One call of the callback. The texts are kept as strings of their own, so a record can be
// examined after the callback has returned.
struct Call {
    std::uint64_t threadId;
    int severity;
    ApiDatetime timestamp;
    std::string category;
    std::string message;
};

// Guards g_calls, which the callback fills and the tests empty.
std::mutex g_callsMutex;
std::vector<Call> g_calls;

// Category and message must not be null, because both are turned into strings here.
void recordCall(std::uint64_t threadId, int severity, ApiDatetime timestamp,
                const char* category, const char* message)
{
    std::lock_guard<std::mutex> guard(g_callsMutex);
    g_calls.push_back({threadId, severity, timestamp, category, message});
}

// Swaps the list out under the lock, so a later call returns just what arrived since this one.
std::vector<Call> takeCalls()
{
    std::lock_guard<std::mutex> guard(g_callsMutex);
    std::vector<Call> calls;
    calls.swap(g_calls);
    return calls;
}

std::string testMessage(const char* severity)
{
    return std::string("Client-initiated logging test at '") + severity + "' severity";
}

TEST(Logging, ACallbackGetsTheRecordsUpToItsLevel)
{
    testing_support::runInChild([] {
        // Threshold 3 with levels 0 to 7 sent: 1, 2 and 3 arrive in that order, 4 to 6 lie above
        // the threshold, and 0 and 7 are no levels at all. Hence calls[i] has severity i + 1.
        EXPECT_EQ(qvlink_Logging_registerCallback(&recordCall, 3), 0);
        for (int level = 0; level <= 7; ++level) {
            qvlink_Logging_logTestMessage(level);
        }
        const std::vector<Call> calls = takeCalls();
        // Asserted, not just expected: the loop below would otherwise index past the end of a
        // shorter list.
        ASSERT_EQ(calls.size(), 3u);
        const char* const names[] = {"FATAL", "ERROR", "WARN"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(calls[i].severity, i + 1);
            EXPECT_EQ(calls[i].category, "qvlink.Logging.logTestMessage");
            EXPECT_EQ(calls[i].message, testMessage(names[i]));
        }
    });
}

TEST(Logging, TheTestMessageAtInfo)
{
    testing_support::runInChild([] {
        qvlink_Logging_registerCallback(&recordCall, 4);
        // Level 0 is numerically below the threshold of 4 and is dropped all the same, so the
        // range is checked as well as the threshold.
        qvlink_Logging_logTestMessage(0);
        qvlink_Logging_logTestMessage(7);
        EXPECT_TRUE(takeCalls().empty());

        qvlink_Logging_logTestMessage(4);
        const std::vector<Call> calls = takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].severity, 4);
        EXPECT_EQ(calls[0].category, "qvlink.Logging.logTestMessage");
        EXPECT_EQ(calls[0].message, testMessage("INFO"));
        // The kernel's id of the calling thread, so the record names the thread that logged the
        // message.
        EXPECT_EQ(calls[0].threadId, std::uint64_t(::syscall(SYS_gettid)));
        EXPECT_EQ(calls[0].timestamp.parts, 0xF7);
        EXPECT_GE(calls[0].timestamp.year, 2024);
        // An offset of zero means the timestamp is in UTC.
        EXPECT_EQ(calls[0].timestamp.offset, 0);

        // DEBUG is above the threshold.
        qvlink_Logging_logTestMessage(5);
        EXPECT_TRUE(takeCalls().empty());
    });
}

TEST(Logging, ANullCallbackStopsTheCalls)
{
    testing_support::runInChild([] {
        qvlink_Logging_registerCallback(&recordCall, 6);
        qvlink_Logging_logTestMessage(6);
        // Shows that the callback was really in place, without which the empty list further down
        // would prove nothing.
        EXPECT_EQ(takeCalls().size(), 1u);
        EXPECT_EQ(qvlink_Logging_registerCallback(nullptr, 6), 0);
        // The most severe level is used, so it is the missing callback and not the threshold of 6
        // that stops the record.
        qvlink_Logging_logTestMessage(1);
        EXPECT_TRUE(takeCalls().empty());
    });
}

TEST(Logging, LevelsOutsideOneToSixAreOff)
{
    testing_support::runInChild([] {
        // A level above the range does not mean "everything": with 9 even a FATAL message stays
        // away.
        qvlink_Logging_registerCallback(&recordCall, 9);
        qvlink_Logging_logTestMessage(1);
        EXPECT_TRUE(takeCalls().empty());
    });
}

TEST(Version, NumbersAndIdentifier)
{
    // Starting from -1 makes an output that was never written show up, even where the expected
    // number is 0.
    int major = -1, minor = -1, patch = -1, build = -1;
    qvlink_getVersionInfo(&major, &minor, &patch, &build);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 16);
    EXPECT_EQ(patch, 0);
    EXPECT_EQ(build, 1);
    EXPECT_STREQ(qvlink_getVersionIdentifier(), "Unknown");
}

}  // namespace
}  // namespace qvlink::loggingTest
