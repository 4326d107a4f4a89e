/*
 * Checks how three tokenizers split text into tokens and the delimiters around them. The helper
 * run() walks a tokenizer until it turns invalid and records one Step per token, and the tests
 * compare that list with the expected one. Neighbouring steps share a delimiter: what trails one
 * token is the previous delimiter of the next. Tokenizer reads zero-terminated text with soft and
 * hard delimiters, while the other two read a pointer range and know one kind of delimiter.
 */
#include "foundation/system/tokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qvlink::foundation {
namespace {

// One step's view: previous delimiter, token, trailing delimiter.
struct Step {
    std::string previous;
    std::string token;
    std::string trailing;
    bool operator==(const Step& o) const
    {
        return previous == o.previous && token == o.token && trailing == o.trailing;
    }
};

// GoogleTest prints mismatching steps through this operator; the quotes make blank and empty parts
// visible.
std::ostream& operator<<(std::ostream& s, const Step& step)
{
    return s << "{'" << step.previous << "' '" << step.token << "' '" << step.trailing << "'}";
}

template <class T>
std::vector<Step> run(T& tokenizer, Step* last)
{
    std::vector<Step> steps;
    // The guard ends the walk after 100 steps, so a tokenizer that never turns invalid gives a
    // wrong list instead of a hanging test.
    for (int guard = 0; tokenizer.isValid() && guard < 100; ++guard) {
        steps.push_back({std::string(tokenizer.previousDelimiter()), std::string(tokenizer.token()),
                         std::string(tokenizer.trailingDelimiter())});
        ++tokenizer;
    }
    *last = {std::string(tokenizer.previousDelimiter()), std::string(tokenizer.token()),
             std::string(tokenizer.trailingDelimiter())};
    return steps;
}

TEST(TokenizerTest, SoftAndHardDelimiters)
{
    struct Case {
        int line;
        const char* input;
        const char* soft;
        const char* hard;
        std::vector<Step> steps;
    };
    // Soft delimiters merge into one run, but a run holds at most one hard delimiter. In "a ; ;b"
    // the first run is " ; "; the second ";" must start a new run, which leaves an empty token
    // between them. A hard delimiter at the very end adds no empty token after it: "x;" is one
    // step.
    const Case cases[] = {
        {__LINE__, " a;b", " ;", nullptr, {{" ", "a", ";"}, {";", "b", ""}}},
        {__LINE__, "a ; ;b", " ", ";", {{"", "a", " ; "}, {" ; ", "", ";"}, {";", "b", ""}}},
        {__LINE__, "a,,  b", ", ", nullptr, {{"", "a", ",,  "}, {",,  ", "b", ""}}},
        {__LINE__, "x;", "", ";", {{"", "x", ";"}}},
        {__LINE__, ";;", "", ";", {{"", "", ";"}, {";", "", ";"}}},
        {__LINE__, "a.b", ".", ".", {{"", "a", "."}, {".", "b", ""}}},  // in both sets: hard
        {__LINE__, "", " ", nullptr, {}},
    };
    for (const Case& c : cases) {
        Tokenizer tokenizer(c.input, c.soft, c.hard);
        Step last;
        // Every case fails at this same source line, so the message names the line of the table
        // row.
        EXPECT_EQ(c.steps, run(tokenizer, &last)) << "line " << c.line;
    }
}

TEST(TokenizerTest, EndStatesAndReset)
{
    Tokenizer tokenizer(" a;b", " ;");
    Step last;
    run(tokenizer, &last);
    EXPECT_EQ((Step{";", "b", ""}), last);  // the last token is kept once invalid

    // Only soft delimiters: invalid at once, the previous delimiter holds them.
    tokenizer.reset("  ; ");
    EXPECT_FALSE(tokenizer.isValid());
    EXPECT_EQ("  ; ", tokenizer.previousDelimiter());
    EXPECT_EQ("", tokenizer.token());
    EXPECT_EQ("", tokenizer.trailingDelimiter());

    tokenizer.reset(nullptr);
    EXPECT_FALSE(tokenizer.isValid());
    EXPECT_EQ("", tokenizer.previousDelimiter());

    tokenizer.reset("z");
    ASSERT_TRUE(tokenizer.isValid());
    EXPECT_EQ("z", tokenizer.token());
}

TEST(RangeTokenizerTest, KeyAndValue)
{
    const char text[] = "a=b";
    RangeTokenizer tokenizer(text, text + 3, "=");
    Step last;
    const std::vector<Step> expected = {{"", "a", "="}, {"=", "b", ""}};
    EXPECT_EQ(expected, run(tokenizer, &last));
    EXPECT_EQ("b", last.token);

    // The range ends before the text does: nothing beyond it is read. Only
    // "=" delimits, so blanks belong to the tokens.
    const char longer[] = "k = v = w";
    // This reset passes only a range; the "=" given to the constructor stays in force. Five
    // characters cover "k = v".
    tokenizer.reset(longer, longer + 5);
    const std::vector<Step> cut = {{"", "k ", "="}, {"=", " v", ""}};
    EXPECT_EQ(cut, run(tokenizer, &last));

    const char spaced[] = "  k = v";
    RangeTokenizer blanks(spaced, spaced + 7, " =");
    const std::vector<Step> both = {{"  ", "k", " = "}, {" = ", "v", ""}};
    EXPECT_EQ(both, run(blanks, &last));

    const char equals[] = "===";
    RangeTokenizer empty(equals, equals + 3, "=");
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ("===", empty.previousDelimiter());
    EXPECT_EQ("", empty.token());

    RangeTokenizer none(nullptr, nullptr, "=");
    EXPECT_FALSE(none.isValid());
}

TEST(RangeTokenizerTest, ZeroBytesStayInsideTheRange)
{
    // The array has no terminating 0, so the end pointer alone bounds the text.
    const char text[] = {'a', '\0', '=', '=', 'b'};
    RangeTokenizer tokenizer(text, text + 5, "=");
    Step last;
    const std::vector<Step> steps = run(tokenizer, &last);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ("a", steps[0].token);
    EXPECT_LE(steps.size(), 3u);
}

TEST(DelimiterTokenizerTest, DottedAndZeroTerminated)
{
    const char dots[] = ".";
    const char text[] = "x..y";
    DelimiterTokenizer tokenizer(text, text + 4, dots, dots + 1);
    Step last;
    const std::vector<Step> expected = {{"", "x", ".."}, {"..", "y", ""}};
    EXPECT_EQ(expected, run(tokenizer, &last));
    // Past its end this tokenizer has an empty token, whereas Tokenizer and RangeTokenizer above
    // still return their last one.
    EXPECT_EQ("", last.token);

    // A null end: the text ends at its first 0 byte. Leading delimiters
    // read as the first token's previous delimiter.
    const char version[] = "..1.22.333";
    DelimiterTokenizer zero(version, nullptr, dots, dots + 1);
    const std::vector<Step> parts = {{"..", "1", "."}, {".", "22", "."}, {".", "333", ""}};
    EXPECT_EQ(parts, run(zero, &last));

    const char empty[] = "";
    // Empty text is invalid from the start, whether its end is given or found at the 0 byte.
    DelimiterTokenizer none(empty, empty, dots, dots + 1);
    EXPECT_FALSE(none.isValid());
    DelimiterTokenizer noneZero(empty, nullptr, dots, dots + 1);
    EXPECT_FALSE(noneZero.isValid());
}

}  // namespace
}  // namespace qvlink::foundation
