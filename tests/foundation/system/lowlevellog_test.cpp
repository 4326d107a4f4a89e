/*
 * Checks the low-level log from a formatted call through the threshold to the handler, and the
 * stack trace text at several buffer sizes. Tests on the fixture read messages from a capture
 * object, while the default-handler tests go without it and read standard error. The handler is
 * shared by the whole process, so a test that replaces it must put the old one back. The last
 * trace test runs the command that the text itself names and looks for a known function in the
 * output.
 */
#include "foundation/system/lowlevellog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/judge.h"
#include "testing/lowlevellogcapture.h"

namespace {

using qvlink::foundation::LowLevelLog;

using testing_support::LowLevelMessage;

class LowLevelLogTest : public ::testing::Test {
  protected:
    testing_support::LowLevelLogCapture d_log;
};

// Serves only as a distinct address for the handler swap below; nothing is logged while it is
// installed.
void ignoreMessage(int, const char*, int, const char*) {}

TEST_F(LowLevelLogTest, OnlyFatalErrorAndWarnPassTheFixedThreshold)
{
    // A smaller number is more severe. Of severities 0 to 5, those up to e_WARN pass, which are 0,
    // 1 and 2.
    EXPECT_EQ(LowLevelLog::threshold(), LowLevelLog::e_WARN);
    for (int severity = 0; severity <= 5; ++severity) {
        LowLevelLog::logFormatted(severity, "f.cpp", 10 + severity, "message %d", severity);
    }
    const auto messages = d_log.messages();
    ASSERT_EQ(messages.size(), 3u);
    for (int severity = 0; severity < 3; ++severity) {
        EXPECT_EQ(messages[severity].severity, severity);
        EXPECT_EQ(messages[severity].file, "f.cpp");
        EXPECT_EQ(messages[severity].line, 10 + severity);
        EXPECT_EQ(messages[severity].text, "message " + std::to_string(severity));
    }
}

TEST_F(LowLevelLogTest, LongMessageArrivesWhole)
{
    // Long enough to show that formatting does not cut a message to a small fixed size; 5001
    // characters must arrive.
    const std::string text(5000, 'x');
    QV_LLOG_ERROR("%s!", text.c_str());
    const auto messages = d_log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, text + "!");
}

TEST_F(LowLevelLogTest, UnformattableMessageBecomesALowLevelFailure)
{
    // A wide character that the C locale cannot convert makes printf fail.
    LowLevelLog::logFormatted(LowLevelLog::e_WARN, "f.cpp", 1, "%ls", L"\u00e9");
    // e_TRACE lies beyond the threshold, yet two messages are expected, so a null format is
    // reported whatever severity was asked for.
    LowLevelLog::logFormatted(LowLevelLog::e_TRACE, "f.cpp", 1, nullptr);
    const auto messages = d_log.messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const LowLevelMessage& m : messages) {
        EXPECT_EQ(m.severity, LowLevelLog::e_ERROR);
        EXPECT_EQ(m.text, "Low-level log failure.");
        // The failure is reported from the log's own source file, not from the caller's.
        EXPECT_NE(m.file, "f.cpp");
        EXPECT_NE(m.file.find("lowlevellog"), std::string::npos);
    }
}

TEST(LowLevelLogDefaultHandler, WritesOneLineToStandardError)
{
    // The default handler does not filter: TRACE is printed here, since the threshold applies
    // earlier, in logFormatted. Severities outside the known range, 9 and -1, get a placeholder
    // label.
    const struct {
        int severity;
        const char* expected;
    } cases[] = {
        {LowLevelLog::e_WARN, "WARN src/a.cpp:42 disk is slow\n"},
        {LowLevelLog::e_FATAL, "FATAL src/a.cpp:42 disk is slow\n"},
        {LowLevelLog::e_TRACE, "TRACE src/a.cpp:42 disk is slow\n"},
        {9, "(* UNKNOWN *) src/a.cpp:42 disk is slow\n"},
        {-1, "(* UNKNOWN *) src/a.cpp:42 disk is slow\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        LowLevelLog::defaultHandler(c.severity, "src/a.cpp", 42, "disk is slow");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST(LowLevelLogDefaultHandler, LogStatementReachesStandardError)
{
    ::testing::internal::CaptureStderr();
    // Names the line of the log statement, so the two must stay on adjacent lines.
    const int line = __LINE__ + 1;
    QV_LLOG_WARN("%d items", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WARN " + std::string(__FILE__) + ":" + std::to_string(line) + " 3 items\n");
}

TEST(LowLevelLog, SetHandlerReturnsThePreviousOne)
{
    LowLevelLog::Handler previous = LowLevelLog::setHandler(&ignoreMessage);
    EXPECT_EQ(previous, &LowLevelLog::defaultHandler);
    // This call both puts the earlier handler back and proves that the first call had installed
    // the new one.
    EXPECT_EQ(LowLevelLog::setHandler(previous), &ignoreMessage);
}

// An array and not a pointer, because sizeof is used on it below.
const char k_PREFIX[] = "Please run \"/usr/bin/addr2line -f -C -i -e";

TEST(StackTraceText, TruncationKeepsTheStartAndTheTerminator)
{
    char one[1] = {'z'};
    qvlink::foundation::stackTraceText(one, sizeof one, nullptr);
    EXPECT_EQ(one[0], '\0');

    char small[40];
    // Filling with 'z' makes a missing terminator visible. The prefix has 42 characters and the
    // buffer room for 39 plus the terminator, so the cut falls inside the prefix.
    std::fill(std::begin(small), std::end(small), 'z');
    qvlink::foundation::stackTraceText(small, sizeof small, "prog");
    EXPECT_EQ(std::string(small), std::string(k_PREFIX).substr(0, 39));

    char medium[64];
    // The prefix and " prog " take 48 of the 63 usable characters, which leaves 15 for addresses.
    qvlink::foundation::stackTraceText(medium, sizeof medium, "prog");
    // Writes are cut at the end of the room, even inside an address.
    EXPECT_EQ(std::string(medium).size(), sizeof medium - 1);
    EXPECT_EQ(std::string(medium).rfind(std::string(k_PREFIX) + " prog ", 0), 0u);
}

std::string programPath()
{
    char path[4096];
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Must stay a real call with its own frame, or addr2line could not be relied on to report this
// name.
__attribute__((noinline)) std::string traceFromNamedFunction()
{
    char text[1024];
    qvlink::foundation::stackTraceText(text, sizeof text, nullptr);
    asm volatile("" ::: "memory");  // keep the call from being a tail call
    return text;
}

TEST(StackTraceText, NamesTheProgramAndAddressesThatAddr2lineResolves)
{
    const std::string text = traceFromNamedFunction();
    // Please run "<command> <program> <HEX> <HEX> ..." to see the stack trace.
    const std::string end = "\" to see the stack trace.\n";
    ASSERT_EQ(text.rfind(std::string(k_PREFIX) + " " + programPath() + " ", 0), 0u) << text;
    ASSERT_GT(text.size(), end.size());
    ASSERT_EQ(text.substr(text.size() - end.size()), end) << text;
    // sizeof counts the terminator, which stands in here for the space after the prefix: 42 + 1,
    // then the program path and one more space.
    const std::string addresses = text.substr(sizeof k_PREFIX + programPath().size() + 1,
                                              text.size() - end.size() - sizeof k_PREFIX -
                                                  programPath().size() - 1);
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.find_first_not_of("0123456789ABCDEF "), std::string::npos) << addresses;
    EXPECT_EQ(addresses.find("  "), std::string::npos) << addresses;

    // Run the command the text names and look for the function that asked
    // for the trace.
    const std::string command = text.substr(12, text.find('"', 12) - 12) + " 2>/dev/null";
    const std::string output = testing_support::runCommand(command);
    EXPECT_NE(output.find("traceFromNamedFunction"), std::string::npos) << output;
}

}  // namespace
