// Skipping unknown members: nested values, the depth limit and every
// failure text; deep arrays without recursion. The decoder options: their
// defaults and their XML form, read by xmllint.

#include <gtest/gtest.h>

#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/json/jsondecoder.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "tests/foundation/codec/xml/xml_testutil.h"

namespace qvlink::foundation::jsonDecoderTest {
namespace {

using T = JsonTokenizer;

// A decoder over `text` advanced to the name of the first member.
class SkipFixture {
  public:
    // Leaves the tokenizer on the first member's name, the place from which skipUnknownElement is
    // called in these tests. A null `options` leaves the decoder with its defaults, whose maximum
    // depth is 32.
    explicit SkipFixture(const std::string& text, const JsonDecoderOptions* options = nullptr)
    : d_text(text)
    , d_input(d_text.data(), d_text.size())
    , d_decoder(options)
    {
        d_decoder.reset(&d_input);
        // The root object is opened by hand through the tokenizer below, so the decoder has not
        // counted it. Setting 1 here makes an object that is the value of "x" depth 2, and one
        // inside that depth 3.
        d_decoder.setCurrentDepth(1);
        // The first advance reads the opening brace, the second the member's name.
        EXPECT_EQ(0, d_decoder.tokenizer().advanceToNextToken());
        EXPECT_EQ(0, d_decoder.tokenizer().advanceToNextToken());
        EXPECT_EQ(T::ELEMENT_NAME, d_decoder.tokenizer().tokenType());
    }
    JsonDecoder& decoder() { return d_decoder; }
    std::string log() const { return std::string(d_decoder.loggedMessages()); }

  private:
    // Declared before d_input, which is built from this string's data pointer. Members are
    // initialized in declaration order, so moving it below d_input would hand over a pointer into
    // a string not yet constructed.
    std::string d_text;
    FixedMemInStreamBuf d_input;
    JsonDecoder d_decoder;
};

TEST(JsonDecoderTest, SkipsNestedValuesAndLeavesTheNextName)
{
    struct Row {
        const char* text;
    } const rows[] = {
        {R"({"x":{"y":[{"w":1},{"z":[2]}]},"b":2})"},
        {R"({"x":[[1],[2,3],[]],"b":2})"},
        {R"({"x":[{"a":{"c":[]}},{}],"b":2})"},
        {R"({"x":"str\"ing","b":2})"},
        {R"({"x":-1.5e3,"b":2})"},
        {R"({"x":{},"b":2})"},
    };
    for (const Row& row : rows) {
        SkipFixture fixture(row.text);
        EXPECT_EQ(0, fixture.decoder().skipUnknownElement("x")) << row.text;
        // Objects opened during the skip must be counted back down, or later members would start
        // nearer the limit.
        EXPECT_EQ(1, fixture.decoder().currentDepth()) << row.text;
        // The skip ends on the last token of the value, not beyond it, so exactly one advance must
        // bring the tokenizer to "b".
        ASSERT_EQ(0, fixture.decoder().tokenizer().advanceToNextToken()) << row.text;
        std::string_view name;
        EXPECT_EQ(T::ELEMENT_NAME, fixture.decoder().tokenizer().tokenType()) << row.text;
        EXPECT_EQ(0, fixture.decoder().tokenizer().value(&name));
        EXPECT_EQ("b", name) << row.text;
        EXPECT_EQ("", fixture.log()) << row.text;
    }
}

TEST(JsonDecoderTest, SkipFailuresAndTheirTexts)
{
    // A maximum of 2 also sets the tokenizer's own bound to 2 * 2 + 1 = 5 open containers. In the
    // row with five nested arrays, the root and the arrays at offsets 5 to 8 use up all five, so
    // the bracket at offset 9 is refused.
    JsonDecoderOptions shallow;
    shallow.setMaxDepth(2);
    struct Row {
        const char* text;
        const JsonDecoderOptions* options;
        const char* log;
    } const rows[] = {
        {R"({"x":{"a":{"b":1}}})", &shallow, "Maximum allowed decoding depth reached: 3\n"},
        {R"({"x":[{"a":1},{"b":{}}]})", &shallow, "Maximum allowed decoding depth reached: 3\n"},
        // A failed advance: the tokenizer's description follows.
        {R"({"x":)", nullptr,
         "Error advancing to token after 'x'\nUnexpected end of input at byte offset 5\n"},
        {R"({"x":,)", nullptr,
         "Error advancing to token after 'x'\nUnexpected ',' at byte offset 5\n"},
        {R"({"x":{"y":1)", nullptr,
         "Error reading unknown element 'x' or after that element\n"
         "Unexpected end of input at byte offset 11\n"},
        {R"({"x":[1,])", nullptr,
         "Error reading unknown element 'x' or after that element\n"
         "Unexpected ']' at byte offset 8\n"},
        {R"({"x":[1,,2]})", nullptr,
         "Error reading unknown element 'x' or after that element\n"
         "Repeated ',' at byte offset 8\n"},
        {R"({"x":{"y":[1}})", nullptr,
         "Error reading unknown element 'x' or after that element\n"
         "Unmatched '}' at byte offset 12\n"},
        // Arrays in arrays, which the depth does not count, within the
        // tokenizer's bound: two containers per level and one more.
        {R"({"x":[[[[[1]]]]]})", &shallow,
         "Error reading unknown element 'x' or after that element\n"
         "Nesting deeper than 5 at byte offset 9\n"},
        {R"({"x":{"":1}})", nullptr, "Error reading attribute name after '{'\n"},
    };
    for (const Row& row : rows) {
        // A new decoder for each row keeps the log free of earlier messages, as it is compared
        // whole.
        SkipFixture fixture(row.text, row.options);
        EXPECT_EQ(-1, fixture.decoder().skipUnknownElement("x")) << row.text;
        EXPECT_EQ(row.log, fixture.log()) << row.text;
    }
    // Within the limit at exactly the maximum.
    SkipFixture fits(R"({"x":{"a":1},"b":2})", &shallow);
    // The object under "x" raises the depth from 1 to 2, which equals the maximum; a refusal needs
    // 3.
    EXPECT_EQ(0, fits.decoder().skipUnknownElement("x"));
}

TEST(JsonDecoderTest, DeepArraysAreSkippedWithinTheNestingBound)
{
    // With the default maximum depth 32 the tokenizer holds 65 open
    // containers: the root object and 64 arrays.
    const auto text = [](std::size_t depth) {
        // The first '[' is at offset 5, so the array number k opens at offset 4 + k.
        return "{\"x\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + ",\"b\":2}";
    };
    SkipFixture fixture(text(64));
    EXPECT_EQ(0, fixture.decoder().skipUnknownElement("x"));
    EXPECT_EQ(1, fixture.decoder().currentDepth());
    ASSERT_EQ(0, fixture.decoder().tokenizer().advanceToNextToken());
    EXPECT_EQ(T::ELEMENT_NAME, fixture.decoder().tokenizer().tokenType());

    // Both depths fail at the 65th bracket, offset 4 + 65 = 69, where the root and 64 arrays are
    // already open. The same message for 100000 shows that the tokenizer stops there and reads no
    // deeper.
    for (std::size_t depth : {65, 100000}) {
        SkipFixture deep(text(depth));
        EXPECT_EQ(-1, deep.decoder().skipUnknownElement("x"));
        EXPECT_EQ("Error reading unknown element 'x' or after that element\n"
                  "Nesting deeper than 65 at byte offset 69\n",
                  deep.log());
    }
}

TEST(JsonDecoderTest, OptionsDefaultsAndXmlForm)
{
    const JsonDecoderOptions options;
    EXPECT_EQ(32, options.maxDepth());
    EXPECT_TRUE(options.skipUnknownElements());
    EXPECT_STREQ("DecoderOptions", JsonDecoderOptions::TYPE_NAME);
    EXPECT_STREQ("MaxDepth", JsonDecoderOptions::MEMBER_INFO[0].name());
    EXPECT_STREQ("SkipUnknownElements", JsonDecoderOptions::MEMBER_INFO[1].name());

    // Both values differ from the defaults 32 and true. A decode that ignored either element would
    // leave its default in `decoded` and fail the comparison with `changed`.
    JsonDecoderOptions changed;
    changed.setMaxDepth(5);
    changed.setSkipUnknownElements(false);
    const xml_test::Encoded out = xml_test::encodeXml(changed);
    ASSERT_EQ(0, out.rc) << out.log;
    EXPECT_NE(std::string::npos, out.text.find("<DecoderOptions"));
    EXPECT_NE(std::string::npos, out.text.find("<MaxDepth>5</MaxDepth>"));
    EXPECT_NE(std::string::npos, out.text.find("<SkipUnknownElements>false</SkipUnknownElements>"));
    EXPECT_TRUE(xml_test::xmllintAccepts(out.text));

    JsonDecoderOptions decoded;
    EXPECT_EQ(0, xml_test::decodeXml(out.text, &decoded).errors);
    EXPECT_EQ(changed, decoded);
    // Reset must restore both members, since the result is compared with a newly made object.
    changed.reset();
    EXPECT_EQ(JsonDecoderOptions(), changed);
}

}  // namespace
}  // namespace qvlink::foundation::jsonDecoderTest
