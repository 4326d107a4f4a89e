// The JSON tokenizer: token sequences and texts, the grammar's accepted and
// refused documents, the texts of refusals and the nesting bound, escaped
// quotes, the ends of the input, tokens longer
// than a read chunk, input delivered one byte per read, and handing unread
// input back to the stream buffer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/json/jsontokenizer.h"
#include "tests/foundation/codec/json/json_testutil.h"

namespace qvlink::foundation::jsonTokenizerTest {
namespace {

using json_test::Token;
using json_test::tokenize;
using T = JsonTokenizer;

TEST(JsonTokenizerTest, WhiteSpaceAloneFailsAndErrorIsFinal)
{
    const std::string text = " \n\t\v\f\r ";
    FixedMemInStreamBuf input(text.data(), text.size());
    JsonTokenizer tokenizer;
    tokenizer.reset(&input);
    EXPECT_EQ(T::BEGIN, tokenizer.tokenType());
    EXPECT_EQ(-1, tokenizer.advanceToNextToken());
    EXPECT_EQ(T::ERROR, tokenizer.tokenType());

    // A refused character: every later call fails, although input follows.
    const std::string refused = "[1,]  [2]";
    FixedMemInStreamBuf second(refused.data(), refused.size());
    tokenizer.reset(&second);
    EXPECT_EQ(0, tokenizer.advanceToNextToken());
    EXPECT_EQ(0, tokenizer.advanceToNextToken());
    EXPECT_EQ(-1, tokenizer.advanceToNextToken());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(-1, tokenizer.advanceToNextToken());
        EXPECT_EQ(T::ERROR, tokenizer.tokenType());
    }
    // A reset starts afresh.
    FixedMemInStreamBuf third(refused.data() + 6, 3);
    tokenizer.reset(&third);
    EXPECT_EQ(0, tokenizer.advanceToNextToken());
    EXPECT_EQ(T::START_ARRAY, tokenizer.tokenType());
    EXPECT_FALSE(tokenizer.allowStandAloneValues());
    EXPECT_FALSE(tokenizer.allowHeterogenousArrays());
}

TEST(JsonTokenizerTest, TokenSequenceAndTexts)
{
    const std::vector<Token> expected = {
        {T::START_OBJECT, ""}, {T::ELEMENT_NAME, "a"},     {T::ELEMENT_VALUE, "1"},
        {T::ELEMENT_NAME, "b"}, {T::START_ARRAY, ""},      {T::ELEMENT_VALUE, "true"},
        {T::ELEMENT_VALUE, "false"}, {T::END_ARRAY, ""},   {T::END_OBJECT, ""},
    };
    for (bool oneByte : {false, true}) {
        EXPECT_EQ(expected, tokenize("{\"a\":1,\"b\":[true,false]}", oneByte).tokens);
        EXPECT_EQ(expected,
                  tokenize(" {\n\t\"a\" : 1 ,\r\"b\":[ true\v,\ffalse ] } ", oneByte).tokens);
    }
    // A string value keeps both quotes; an empty name has no text.
    const std::vector<Token> strings = {
        {T::START_OBJECT, ""}, {T::ELEMENT_NAME, ""}, {T::ELEMENT_VALUE, "\"x y\""},
        {T::ELEMENT_NAME, "n"}, {T::ELEMENT_VALUE, "\"\""}, {T::END_OBJECT, ""},
    };
    EXPECT_EQ(strings, tokenize("{\"\":\"x y\",\"n\":\"\"}").tokens);

    const std::string text = "{\"\":1}";
    FixedMemInStreamBuf input(text.data(), text.size());
    JsonTokenizer tokenizer;
    tokenizer.reset(&input);
    std::string_view value = "unchanged";
    EXPECT_EQ(-1, tokenizer.value(&value));  // BEGIN
    ASSERT_EQ(0, tokenizer.advanceToNextToken());
    EXPECT_EQ(-1, tokenizer.value(&value));  // START_OBJECT
    ASSERT_EQ(0, tokenizer.advanceToNextToken());
    EXPECT_EQ(T::ELEMENT_NAME, tokenizer.tokenType());
    EXPECT_EQ(-1, tokenizer.value(&value));  // the empty name
    EXPECT_EQ("unchanged", value);
}

TEST(JsonTokenizerTest, GrammarAcceptsAndRefuses)
{
    struct Row {
        const char* text;
        bool accepted;
    } const rows[] = {
        {"1", false},                       // a value at the top level
        {"\"a\"", false},
        {"[1,]", false},                    // comma before a closing bracket
        {"{\"a\":1,}", false},              // comma after a value before a brace
        {"[1,{\"a\":1}]", false},           // values and objects mixed
        {"[[1],2]", false},                 // arrays and values mixed
        {"[{\"a\":1},[1]]", false},         // objects and arrays mixed
        {"{\"a\" 1}", false},               // no colon
        {"{1:2}", false},                   // unquoted name
        {"[1 2]", false},                   // no comma
        {"[:]", false},
        {"{\"a\":{\"b\":1},}", true},       // comma between two closing braces
        {"{\"a\":[1],}", true},             // comma before a brace after an array
        {"[[1],[2]]", true},
        {"[{\"a\":1},{\"b\":2}]", true},
        {"{\"a\":[1],\"b\":2}", true},      // a name after an array
        {"{\"a\":{},\"b\":[]}", true},
        {"[]", true},
        {"{}", true},
        {"[\"a\",1,true,null,-2.5e3]", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.accepted, json_test::accepted(row.text)) << row.text;
    }
}

TEST(JsonTokenizerTest, RefusalsNameTheByteOffset)
{
    struct Row {
        std::string text;
        std::string error;
    } const rows[] = {
        // Repeated separators.
        {"[1,,2]", "Repeated ',' at byte offset 3"},
        {"{\"a\"::1}", "Repeated ':' at byte offset 5"},
        {"{\"a\":{} , ,\"b\":1}", "Repeated ',' at byte offset 10"},
        {"{\"a\":{},,}", "Repeated ',' at byte offset 8"},
        // Brackets that close what is not open.
        {"{\"a\":[1}", "Unmatched '}' at byte offset 7"},
        {"[1}", "Unmatched '}' at byte offset 2"},
        {"{\"a\":1]", "Unmatched ']' at byte offset 6"},
        {"[[1}]", "Unmatched '}' at byte offset 3"},
        {"[{\"a\":[]]]", "Unmatched ']' at byte offset 8"},
        {"]", "Unmatched ']' at byte offset 0"},
        // Nothing may follow the root.
        {"[1]]", "Unexpected ']' after the document at byte offset 3"},
        {"{}}", "Unexpected '}' after the document at byte offset 2"},
        {"{},{}", "Unexpected ',' after the document at byte offset 2"},
        {"[] x", "Unexpected 'x' after the document at byte offset 3"},
        // Members without names, names in arrays.
        {"{\"a\":[1],[2]}", "Unexpected '[' at byte offset 9"},
        {"{\"a\":{},{}}", "Unexpected '{' at byte offset 8"},
        {"[[1],\"a\":1]", "Unexpected '\"' at byte offset 5"},
        {"[{\"a\":1},\"b\":2]", "Unexpected '\"' at byte offset 9"},
        // Other refusals, and the ends of the input.
        {"[1 2]", "Unexpected '2' at byte offset 3"},
        {"{\x01}", "Unexpected byte 0x01 at byte offset 1"},
        {"[1\"a\"]", "Unexpected '\"' at byte offset 2"},   // a value runs to a quote
        {"\n  [1,", "Unexpected end of input at byte offset 6"},
        {"", "Unexpected end of input at byte offset 0"},
        {"{\"a\":\"bc", "Unterminated string at byte offset 5"},
        // A refusal far into the input, behind several refills.
        {std::string(20000, ' ') + "[" + std::string(9000, '7') + ",,1]",
         "Repeated ',' at byte offset 29002"},
    };
    for (const Row& row : rows) {
        for (bool oneByte : {false, true}) {
            const json_test::Tokens got = tokenize(row.text, oneByte);
            EXPECT_FALSE(json_test::accepted(got)) << row.text.substr(0, 40);
            EXPECT_EQ(row.error, got.error) << row.text.substr(0, 40) << " one byte: " << oneByte;
        }
    }
    // A document read to its end and then one advance more: the input ended
    // behind it, which is no fault of the text.
    const json_test::Tokens whole = tokenize(" {\"a\":[1]} \n");
    EXPECT_TRUE(json_test::accepted(whole));
    EXPECT_EQ("", whole.error);
}

TEST(JsonTokenizerTest, NestingIsBounded)
{
    // The default bound is 65 open containers, as a decoder with the
    // default options sets it; a decoder sets its own.
    const auto nested = [](int depth) {
        return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
    };
    EXPECT_TRUE(json_test::accepted(nested(65)));
    EXPECT_EQ("Nesting deeper than 65 at byte offset 65", tokenize(nested(66)).error);
    const std::string deep = std::string(1000000, '[');
    EXPECT_EQ("Nesting deeper than 65 at byte offset 65", tokenize(deep).error);

    const std::string text = "{\"a\":[{\"b\":[]}]}";
    for (const auto& [bound, error] : std::vector<std::pair<int, std::string>>{
             {5, ""}, {4, ""}, {3, "Nesting deeper than 3 at byte offset 11"},
             {1, "Nesting deeper than 1 at byte offset 5"}, {0, "Nesting deeper than 0 at byte offset 0"}}) {
        FixedMemInStreamBuf input(text.data(), text.size());
        JsonTokenizer tokenizer;
        tokenizer.setMaxNesting(bound);
        tokenizer.reset(&input);
        while (tokenizer.advanceToNextToken() == 0) {
        }
        EXPECT_EQ(error, tokenizer.errorDescription()) << bound;
    }
}

TEST(JsonTokenizerTest, EscapedQuotesAndInputEnds)
{
    // Two backslashes end in an escaped backslash; three escape the quote.
    const std::vector<Token> two = {{T::START_ARRAY, ""},
                                    {T::ELEMENT_VALUE, "\"a\\\\\""},
                                    {T::ELEMENT_VALUE, "\"b\""},
                                    {T::END_ARRAY, ""}};
    EXPECT_EQ(two, tokenize("[\"a\\\\\",\"b\"]").tokens);
    const std::vector<Token> one = {
        {T::START_ARRAY, ""}, {T::ELEMENT_VALUE, "\"a\\\\\\\"b\""}, {T::END_ARRAY, ""}};
    EXPECT_EQ(one, tokenize("[\"a\\\\\\\"b\"]").tokens);

    for (bool oneByte : {false, true}) {
        // An unclosed quote fails the token itself.
        EXPECT_EQ((std::vector<Token>{{T::START_ARRAY, ""}}),
                  tokenize("[\"abc", oneByte).tokens);
        EXPECT_EQ((std::vector<Token>{{T::START_OBJECT, ""}}),
                  tokenize("{\"ab\\\"", oneByte).tokens);
        // An unquoted value ends with the input; the next advance fails.
        const json_test::Tokens open = tokenize("[12.5", oneByte);
        EXPECT_EQ((std::vector<Token>{{T::START_ARRAY, ""}, {T::ELEMENT_VALUE, "12.5"}}),
                  open.tokens);
        EXPECT_EQ(1, open.nesting);
    }
}

TEST(JsonTokenizerTest, LongTokensAndOneByteReads)
{
    // Longer than two read chunks, placed so that its start is not at the
    // front of a chunk.
    const std::string payload(20000, 'x');
    const std::string name(9000, 'n');
    const std::string text = std::string(8000, ' ') + "{\"" + name + "\":[\"" + payload +
                             "\"," + std::string(17000, '7') + "]}";
    const std::vector<Token> expected = {
        {T::START_OBJECT, ""},
        {T::ELEMENT_NAME, name},
        {T::START_ARRAY, ""},
        {T::ELEMENT_VALUE, "\"" + payload + "\""},
        {T::ELEMENT_VALUE, std::string(17000, '7')},
        {T::END_ARRAY, ""},
        {T::END_OBJECT, ""},
    };
    EXPECT_EQ(expected, tokenize(text).tokens);
    EXPECT_EQ(expected, tokenize(text, true).tokens);
}

TEST(JsonTokenizerTest, UnreadInputGoesBackToTheStreamBuffer)
{
    struct Row {
        std::string document;
        std::string tail;
    } const rows[] = {
        {"{\"a\":1}", " tail"},
        {"[" + std::string(12000, '1') + "]", " after a long token"},
        {"{\"a\":\"" + std::string(30000, 'q') + "\"}", "\n{}"},
    };
    for (const Row& row : rows) {
        const std::string text = row.document + row.tail;
        FixedMemInStreamBuf input(text.data(), text.size());
        JsonTokenizer tokenizer;
        tokenizer.reset(&input);
        int nesting = 0;
        do {
            ASSERT_EQ(0, tokenizer.advanceToNextToken());
            const int type = tokenizer.tokenType();
            nesting += (type == T::START_OBJECT || type == T::START_ARRAY) ? 1 : 0;
            nesting -= (type == T::END_OBJECT || type == T::END_ARRAY) ? 1 : 0;
        } while (nesting > 0);
        EXPECT_EQ(0, tokenizer.resetStreamBufGetPointer());
        EXPECT_EQ(0, tokenizer.resetStreamBufGetPointer());  // nothing more to give back
        std::string rest(text.size(), '\0');
        rest.resize(static_cast<std::size_t>(input.sgetn(rest.data(), std::streamsize(rest.size()))));
        EXPECT_EQ(row.tail, rest);
    }

    // A stream buffer that cannot seek: the failure is reported.
    struct NoSeekStreamBuf : std::streambuf {
        explicit NoSeekStreamBuf(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }
    };
    std::string text = "{} tail";
    NoSeekStreamBuf noSeek(text);
    JsonTokenizer tokenizer;
    tokenizer.reset(&noSeek);
    ASSERT_EQ(0, tokenizer.advanceToNextToken());
    ASSERT_EQ(0, tokenizer.advanceToNextToken());
    EXPECT_EQ(-1, tokenizer.resetStreamBufGetPointer());
}

}  // namespace
}  // namespace qvlink::foundation::jsonTokenizerTest
