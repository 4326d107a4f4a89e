/*
 * Checks two ways of reporting a failed check: a review logs a message and lets the program go on,
 * while an assertion prints one line and ends the process. Review tests read what the fixture's
 * log capture collected, fed either by hitting a real review site again and again or by handing
 * the logger a made-up record with a chosen count. Failing assertions run in a child process,
 * whose standard error is matched against a pattern.
 */
#include "foundation/system/assert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/system/lowlevellog.h"
#include "testing/lowlevellogcapture.h"

namespace {

using qvlink::foundation::LowLevelLog;
using qvlink::foundation::Review;
using qvlink::foundation::ReviewRecord;

using testing_support::LowLevelMessage;

// Routes the low-level log into d_log for the duration of a test.
class ReviewTest : public ::testing::Test {
  protected:
    testing_support::LowLevelLogCapture d_log;
};

const std::string k_TRACE_START = "Please run \"";

void hitReviewSite()
{
    // Every call goes through this one expansion and shares its occurrence count, so a second test
    // calling this function would shift the counts expected below.
    QV_REVIEW_INVOKE("R-INV", "value in its outdated form");
}

TEST_F(ReviewTest, RepeatedSiteReportsAtPowersOfTwoWithSkippedCounts)
{
    for (int i = 0; i < 8; ++i) {
        hitReviewSite();
    }
    const auto messages = d_log.messages();
    ASSERT_EQ(messages.size(), 4u);  // occurrences 1, 2, 4, 8
    // The skipped count covers the silent hits since the last report: at hit 4 that is hit 3
    // alone, at hit 8 it is hits 5, 6 and 7. Hits 1 and 2 have nothing silent before them, so that
    // part is left out.
    const std::string prefixes[] = {
        "VOSK_REVIEW failure: (level:R-INV) 'value in its outdated form' ",
        "VOSK_REVIEW failure: (level:R-INV) 'value in its outdated form' ",
        "VOSK_REVIEW failure: (level:R-INV skipped:1) 'value in its outdated form' ",
        "VOSK_REVIEW failure: (level:R-INV skipped:3) 'value in its outdated form' ",
    };
    for (int i = 0; i < 4; ++i) {
        const LowLevelMessage& m = messages[i];
        EXPECT_EQ(m.severity, LowLevelLog::e_ERROR);
        EXPECT_NE(m.file.find("assert_test.cpp"), std::string::npos);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // starts-with test. The trace between the start and the end is left unchecked.
        ASSERT_EQ(m.text.rfind(prefixes[i] + k_TRACE_START, 0), 0u) << m.text;
        // The form with a skipped count ends in a blank after the trace's
        // closing line feed; the other ends with the trace.
        const std::string end = i >= 2 ? " to see the stack trace.\n " : " to see the stack trace.\n";
        // Checked first because the unsigned subtraction below would wrap around for a text
        // shorter than the ending.
        ASSERT_GE(m.text.size(), end.size());
        EXPECT_EQ(m.text.substr(m.text.size() - end.size()), end) << i;
    }
}

TEST_F(ReviewTest, OnlyPowersOfTwoAreReported)
{
    const struct {
        int count;
        bool reported;
    } cases[] = {{1, true}, {2, true}, {3, false}, {4, true}, {5, false}, {6, false},
                 {7, false}, {8, true}, {1023, false}, {1024, true}, {0x40000000, true}};
    for (const auto& c : cases) {
        d_log.clear();
        // The record brings its own count, so large counts need no long loop and no case depends
        // on the one before.
        Review::logViolation(ReviewRecord("c", "f.cpp", 7, "R-DBG", c.count));
        EXPECT_EQ(d_log.messages().size(), c.reported ? 1u : 0u) << c.count;
    }
}

TEST_F(ReviewTest, MissingAndEmptyTextsPrintPlaceholders)
{
    const struct {
        const char* comment;
        const char* file;
        const char* level;
        const char* expectedStart;
        const char* expectedFile;
    } cases[] = {
        {nullptr, "f.cpp", "R-INV", "VOSK_REVIEW failure: (level:R-INV) '(* Unspecified Comment Text *)' ",
         "f.cpp"},
        {"", "f.cpp", "R-INV", "VOSK_REVIEW failure: (level:R-INV) '(* Empty Comment Text *)' ", "f.cpp"},
        {"c", nullptr, nullptr, "VOSK_REVIEW failure: (level:(* Unspecified Level *)) 'c' ",
         "(* Unspecified File Name *)"},
        {"c", "", "", "VOSK_REVIEW failure: (level:(* Empty Level *)) 'c' ", "(* Empty File Name *)"},
    };
    for (const auto& c : cases) {
        d_log.clear();
        // A count of 1 is a power of two, so the record is reported.
        Review::logViolation(ReviewRecord(c.comment, c.file, 3, c.level, 1));
        const auto messages = d_log.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text.rfind(c.expectedStart, 0), 0u) << messages[0].text;
        EXPECT_EQ(messages[0].file, c.expectedFile);
        EXPECT_EQ(messages[0].line, 3);
    }
    // The record itself reads a missing text back as the empty text.
    ReviewRecord record(nullptr, nullptr, 1, nullptr, 1);
    // Null and empty look the same through these accessors, although the logged lines above tell
    // them apart.
    EXPECT_STREQ(record.comment(), "");
    EXPECT_STREQ(record.file(), "");
    EXPECT_STREQ(record.level(), "");
}

TEST(Review, OccurrenceCounterStaysPositive)
{
    std::atomic<int> counter{0};
    EXPECT_EQ(Review::countOccurrence(&counter), 1);
    EXPECT_EQ(Review::countOccurrence(&counter), 2);

    // One below 2^30. The next call returns 2^30, itself a reported power of two, but stores 2^29,
    // and counting goes on from there. The int thus never overflows into negative counts.
    counter = 0x3fffffff;
    EXPECT_EQ(Review::countOccurrence(&counter), 0x40000000);
    EXPECT_EQ(counter.load(), 0x20000000);
    EXPECT_EQ(Review::countOccurrence(&counter), 0x20000001);
}

// The patterns end at the line feed: under an emulator the process's death
// may add a line of the emulator's own.
TEST(AssertDeathTest, FailedPreconditionPrintsOneLineAndAborts)
{
    // The condition is printed as written in the source, so its plus signs are escaped in the
    // pattern.
    EXPECT_DEATH(QV_ASSERT_OPT(1 + 1 == 3),
                 "^FATAL .*assert_test\\.cpp:[0-9]+ Assertion failed: 1 \\+ 1 == 3\n");
}

TEST(AssertDeathTest, EmptyFileNamePrintsItsPlaceholder)
{
    // The last value, the level, does not appear in the printed line.
    EXPECT_DEATH(qvlink::foundation::Assert::reportViolation({"broken", "", 12, "INV"}),
                 "^FATAL \\(\\* Empty File Name \\*\\):12 Assertion failed: broken\n");
    EXPECT_DEATH(qvlink::foundation::Assert::reportViolation({nullptr, nullptr, 1, "INV"}),
                 "^FATAL \\(\\* Unspecified File Name \\*\\):1 Assertion failed: "
                 "\\(\\* Unspecified Comment Text \\*\\)\n");
}

TEST(AssertDeathTest, PassingPreconditionDoesNothing)
{
    // Runs in the test process itself, so an assertion firing wrongly would end the whole test
    // program.
    QV_ASSERT_OPT(2 + 2 == 4);
    SUCCEED();
}

}  // namespace
