/*
 * Checks how RegEx compiles and matches: prepare must succeed before match, which then answers 0
 * for a match, -1 for none and 1 when the match limit ends the search. One table of names serves
 * twice, first with answers written by hand and then against the verdicts of the pcre2test
 * program. The remaining tests cover compile errors, clear, null subjects and the assertion that
 * stops a match on an unprepared object.
 */
#include "foundation/system/regex.h"

#include "testing/judge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qvlink::foundation {
namespace {

// The leading '-' in each class is literal, not a range. A slash is in neither class, so
// "///mktdata" and a trailing slash both fail.
const char k_SERVICE_NAME_PATTERN[] = "^//[-_.a-zA-Z0-9]+/[-_.a-zA-Z0-9]+$";

struct NameCase {
    const char* name;
    int expected;
};

const NameCase k_NAMES[] = {
    {"//kvr/mktdata", 0},
    {"//kvr", -1},
    {"kvr/mktdata", -1},
    {"//kvr/mkt data", -1},
    {"//a-b_c.d/E.F-9_", 0},
    {"///mktdata", -1},
    {"//kvr/mktdata/", -1},
    {"//kvr/mktdata\n", 0},  // "$" also matches before a final newline
    {"", -1},
};

TEST(RegExTest, ServiceNamePattern)
{
    RegEx regex;
    std::string error;
    std::size_t offset = 99;
    ASSERT_EQ(0, regex.prepare(&error, &offset, k_SERVICE_NAME_PATTERN, 0));
    EXPECT_TRUE(regex.isPrepared());
    EXPECT_EQ(k_SERVICE_NAME_PATTERN, std::string(regex.pattern().c_str()));
    EXPECT_EQ(RegEx::k_DEFAULT_DEPTH_LIMIT, regex.depthLimit());
    for (const NameCase& c : k_NAMES) {
        EXPECT_EQ(c.expected, regex.match(c.name, std::strlen(c.name), 0)) << c.name;
    }
    // A start position past the leading slashes.
    EXPECT_EQ(-1, regex.match("//kvr/mktdata", 13, 1));
}

// pcre2test, an independent program over the same library, agrees on every
// name of the table.
TEST(RegExTest, ServiceNamePatternAgreesWithPcre2test)
{
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char path[] = "/tmp/qv_pcre_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // "!" delimits the pattern, since the pattern holds slashes.
    std::string input = std::string("!") + k_SERVICE_NAME_PATTERN + "!\n";
    for (const NameCase& c : k_NAMES) {
        // pcre2test reads one subject per line, so a name with a newline or an empty name cannot
        // be sent. The loop over the output must skip the same names.
        if (std::strchr(c.name, '\n') || !*c.name) {
            continue;
        }
        input += std::string("    ") + c.name + "\n";
    }
    ASSERT_EQ(ssize_t(input.size()), ::write(fd, input.data(), input.size()));
    ::close(fd);
    int status = 0;
    const std::string output =
        testing_support::runCommand(std::string("pcre2test -q ") + path + " 2>&1", &status);
    ::unlink(path);
    ASSERT_FALSE(output.empty()) << "pcre2test (Debian pcre2-utils) is needed";

    RegEx regex;
    ASSERT_EQ(0, regex.prepare(nullptr, nullptr, k_SERVICE_NAME_PATTERN, 0));
    for (const NameCase& c : k_NAMES) {
        if (std::strchr(c.name, '\n') || !*c.name) {
            continue;
        }
        // pcre2test echoes each subject and follows it with " 0: <match>"
        // or "No match".
        const std::size_t at = output.find(std::string("    ") + c.name + "\n");
        // The search text includes the blanks before and the newline after the name, so "//kvr" is
        // not found inside "//kvr/mktdata".
        ASSERT_NE(std::string::npos, at) << c.name;
        // The 5 skips four blanks and the newline around the name, which lands on the verdict
        // line.
        const std::string verdict = output.substr(at + 5 + std::strlen(c.name), 9);
        const int judged = verdict.rfind(" 0:", 0) == 0 ? 0 : -1;
        EXPECT_EQ(judged, regex.match(c.name, std::strlen(c.name), 0)) << c.name << ": " << verdict;
    }
}

TEST(RegExTest, CompileErrorsAndClear)
{
    RegEx regex;
    std::string error;
    std::size_t offset = 0;
    EXPECT_EQ(-1, regex.prepare(&error, &offset, "ab(c", 0));
    EXPECT_EQ("missing closing parenthesis", error);
    // The missing parenthesis is noticed only at the end of the pattern, hence the offset 4, the
    // length of "ab(c".
    EXPECT_EQ(4u, offset);
    EXPECT_FALSE(regex.isPrepared());
    EXPECT_EQ("ab(c", std::string(regex.pattern().c_str()));  // kept after a failure

    EXPECT_EQ(-1, regex.prepare(nullptr, nullptr, "a)", 0));  // null out arguments

    ASSERT_EQ(0, regex.prepare(nullptr, nullptr, "x", 0));
    // Unlike a failed prepare, which keeps the pattern text, clear empties it.
    regex.clear();
    EXPECT_FALSE(regex.isPrepared());
    EXPECT_EQ(0u, regex.flags());
    EXPECT_TRUE(regex.pattern().empty());
}

TEST(RegExTest, NullSubjectIsEmpty)
{
    RegEx empty;
    ASSERT_EQ(0, empty.prepare(nullptr, nullptr, "^$", 0));
    EXPECT_EQ(0, empty.match(nullptr, 0, 0));
    RegEx something;
    ASSERT_EQ(0, something.prepare(nullptr, nullptr, "^a", 0));
    EXPECT_EQ(-1, something.match(nullptr, 0, 0));
}

// Catastrophic backtracking reaches the match limit before an answer.
TEST(RegExTest, MatchLimitGivesOne)
{
    RegEx regex;
    ASSERT_EQ(0, regex.prepare(nullptr, nullptr, "(a+)+$", 0));
    // The final "b" makes "$" fail for each way of dividing 32 letters between the two nested
    // repeats, about 2^31 of them.
    const std::string subject = std::string(32, 'a') + "b";
    EXPECT_EQ(1, regex.match(subject.c_str(), subject.size(), 0));
    // Reaching the limit does not spoil the object: the next match answers normally.
    EXPECT_EQ(0, regex.match("aaa", 3, 0));
}

TEST(RegExDeathTest, MatchBeforePrepareIsAPreconditionViolation)
{
    // The statement runs in a child process, so the abort does not end the test program. The
    // message is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            RegEx regex;
            regex.match("x", 1, 0);
        },
        "Assertion failed: isPrepared\\(\\)");
}

}  // namespace
}  // namespace qvlink::foundation
