// The BER encoder: the octets of sequences, arrays, nullable values and
// choices, its options, its failures and their log lines, and the reading
// of its output by `openssl asn1parse`.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berencoder.h"
#include "testing/asn1parse.h"
#include "tests/foundation/codec/codec_testtypes.h"
#include "tests/foundation/codec/codec_testutil.h"

namespace {

using namespace qvlink::foundation;
using namespace codec_test;

// {3: list of int}, {4: optional int}, {5: optional int, nillable}.
class Lists : public SequenceContract<Lists> {
  public:
    static constexpr char TYPE_NAME[] = "Lists";
    static constexpr int NUM_MEMBERS = 3;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {3, "values", 6, "", FormattingMode::DEC},
        {4, "maybe", 5, "", FormattingMode::DEC},
        {5, "nil", 3, "", FormattingMode::DEC | FormattingMode::NILLABLE},
    };
    void reset() { *this = Lists(); }
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.values, MEMBER_INFO[0])) || (rc = f(self.maybe, MEMBER_INFO[1])) ||
            (rc = f(self.nil, MEMBER_INFO[2]))) {
            return rc;
        }
        return 0;
    }
    friend bool operator==(const Lists&, const Lists&) = default;

    Vector<int> values;
    NullableValue<int> maybe;
    NullableValue<int> nil;
};

// {0: choice}, {1: date with zone}.
class Holder : public SequenceContract<Holder> {
  public:
    static constexpr char TYPE_NAME[] = "Holder";
    static constexpr int NUM_MEMBERS = 2;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "shape", 5, "", FormattingMode::DEFAULT},
        {1, "when", 4, "", FormattingMode::DEFAULT},
    };
    void reset() { *this = Holder(); }
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.shape, MEMBER_INFO[0])) || (rc = f(self.when, MEMBER_INFO[1]))) {
            return rc;
        }
        return 0;
    }
    Shape shape;
    DateTz when;
};

// {5: list of int}.
class WithInts : public SequenceContract<WithInts> {
  public:
    static constexpr char TYPE_NAME[] = "WithInts";
    static constexpr int NUM_MEMBERS = 1;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {5, "ints", 4, "", FormattingMode::DEC}};
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        return f(self.ints, MEMBER_INFO[0]);
    }
    Vector<int> ints;
};

// {0: time}.
class When : public SequenceContract<When> {
  public:
    static constexpr char TYPE_NAME[] = "When";
    static constexpr int NUM_MEMBERS = 1;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {{0, "at", 2, "", 0}};
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        return f(self.at, MEMBER_INFO[0]);
    }
    Time at = Time(1, 2, 3, 456, 789);
};

TEST(BerEncoderTest, SequenceOctets)
{
    Small small;
    small.number() = 5;
    small.text() = "ab";
    EXPECT_EQ("30 80 81 01 05 82 02 61 62 00 00", hexOf(encodeBer(small)));
    // Every member is written, defaults included.
    EXPECT_EQ("30 80 81 01 00 82 00 00 00", hexOf(encodeBer(Small())));
}

TEST(BerEncoderTest, EmptyArraysAndNullables)
{
    Lists lists;
    // Defaults: the empty list as an empty wrapper, the null optional not at
    // all, the null nillable as an empty wrapper.
    EXPECT_EQ("30 80 A3 80 00 00 A5 80 00 00 00 00", hexOf(encodeBer(lists)));
    BerEncoderOptions noEmptyArrays;
    noEmptyArrays.setEncodeEmptyArrays(false);
    EXPECT_EQ("30 80 A5 80 00 00 00 00", hexOf(encodeBer(lists, &noEmptyArrays)));

    lists.values.push_back(1);
    lists.values.push_back(-1);
    lists.maybe.makeValue(7);
    lists.nil.makeValue(8);
    EXPECT_EQ("30 80 A3 80 02 01 01 02 01 FF 00 00 84 01 07 A5 80 80 01 08 00 00 00 00",
              hexOf(encodeBer(lists, &noEmptyArrays)));
    Lists back;
    ASSERT_EQ(0, decodeBer(encodeBer(lists), &back));
    EXPECT_TRUE(back == lists);
}

TEST(BerEncoderTest, Choices)
{
    Shape shape;
    // An unselected choice: the choice and its inner wrapper, both empty.
    EXPECT_EQ("30 80 A0 80 00 00 00 00", hexOf(encodeBer(shape)));
    shape.makeSelection(Shape::SELECTION_ID_CIRCLE);
    shape.circle() = 3;
    EXPECT_EQ("30 80 A0 80 80 01 03 00 00 00 00", hexOf(encodeBer(shape)));
    shape.makeSelection(Shape::SELECTION_ID_LABEL);
    shape.label() = "x";
    EXPECT_EQ("30 80 A0 80 81 01 78 00 00 00 00", hexOf(encodeBer(shape)));

    // Untagged: the selection stands directly in the member's element.
    Record record;
    record.inlineShape.makeSelection(Shape::SELECTION_ID_CIRCLE);
    const std::string bytes = encodeBer(record);
    EXPECT_NE(std::string::npos, bytes.find(bytesFromHex("BB 80 80 01 00 00 00")));
    EXPECT_NE(std::string::npos, bytes.find(bytesFromHex("BA 80 A0 80 00 00 00 00")));

    BerEncoderOptions strict;
    strict.setDisableUnselectedChoiceEncoding(true);
    std::string out, log;
    EXPECT_NE(0, encodeBer(Shape(), &out, &strict, &log));
    EXPECT_EQ("ERROR: depth=1 tag=(UNV-SEQUENCE)\nERROR: depth=1 tag=(UNV-SEQUENCE)\n", log);

    Holder holder;
    EXPECT_NE(0, encodeBer(holder, &out, &strict, &log));
    EXPECT_EQ("ERROR: depth=2 tag=(CTX-0)\n"
              "ERROR: depth=2 tag=(CTX-0) name=shape\n"
              "ERROR: depth=1 tag=(UNV-SEQUENCE)\n",
              log);
}

TEST(BerEncoderTest, FailedSelectionLogsItsLevel)
{
    // The buffer ends inside the selection's value.
    Shape shape;
    shape.makeSelection(Shape::SELECTION_ID_LABEL);
    shape.label() = "xyz";
    char space[7];
    FixedMemOutStreamBuf buffer(space, sizeof space);
    BerEncoder encoder;
    EXPECT_NE(0, encoder.encode(&buffer, shape));
    EXPECT_EQ("ERROR: depth=2 tag=(CTX-1) name=label\n"
              "ERROR: depth=1 tag=(UNV-SEQUENCE)\n",
              std::string(encoder.loggedMessages()));

    // Inside a sequence member: the selection, then the member.
    // 30 80 | A0 80 A0 80 | 81 03 78 | 79 ...
    Holder holder;
    holder.shape.makeSelection(Shape::SELECTION_ID_LABEL);
    holder.shape.label() = "xyz";
    char room[9];
    FixedMemOutStreamBuf cut(room, sizeof room);
    EXPECT_NE(0, encoder.encode(&cut, holder));
    EXPECT_EQ("ERROR: depth=3 tag=(CTX-1) name=label\n"
              "ERROR: depth=2 tag=(CTX-0) name=shape\n"
              "ERROR: depth=1 tag=(UNV-SEQUENCE)\n",
              std::string(encoder.loggedMessages()));
}

TEST(BerEncoderTest, OffsetOfADayFails)
{
    Holder holder;
    holder.when = DateTz(Date(2020, 1, 1), 1440);
    std::string out, log;
    EXPECT_NE(0, encodeBer(holder, &out, nullptr, &log));
    EXPECT_EQ("ERROR: depth=2 tag=(CTX-1) name=when\nERROR: depth=1 tag=(UNV-SEQUENCE)\n", log);
    BerEncoderOptions binary;
    binary.setEncodeDateAndTimeTypesAsBinary(true);
    EXPECT_NE(0, encodeBer(holder, &out, &binary, &log));
    holder.when = DateTz(Date(2020, 1, 1), 1439);
    EXPECT_EQ(0, encodeBer(holder, &out, &binary, &log));
    EXPECT_EQ("", log);
}

TEST(BerEncoderTest, FailedArrayElementLogsItsIndex)
{
    // Member 5 of this type is a list of ints; the output buffer ends in the
    // middle of its third element.
    WithInts value;
    value.ints = {10, 20, 30};
    // 30 80 A5 80 | 02 01 0A | 02 01 14 | 02 01 1E | 00 00 00 00
    char space[11];
    FixedMemOutStreamBuf buffer(space, sizeof space);
    BerEncoder encoder;
    EXPECT_NE(0, encoder.encode(&buffer, value));
    EXPECT_EQ(BerEncoder::e_BER_ERROR, encoder.worstSeverity());
    EXPECT_EQ("ERROR: depth=3 tag=(UNV-INT)\n"
              "ERROR: depth=3 tag=(CTX-5)[2]\n"
              "ERROR: depth=2 tag=(CTX-5) name=ints\n"
              "ERROR: depth=1 tag=(UNV-SEQUENCE)\n",
              std::string(encoder.loggedMessages()));
    // The octets written so far stay.
    EXPECT_EQ("30 80 A5 80 02 01 0A 02 01 14 02", hexOf(std::string(buffer.data(), buffer.length())));

    // The same encoder starts the next call with an empty log.
    MemOutStreamBuf roomy;
    EXPECT_EQ(0, encoder.encode(&roomy, value));
    EXPECT_EQ("", encoder.loggedMessages());
    EXPECT_EQ(BerEncoder::e_BER_SUCCESS, encoder.worstSeverity());
}

TEST(BerEncoderTest, DecimalHasNoBerForm)
{
    Priced priced;
    std::string out, log;
    EXPECT_NE(0, encodeBer(priced, &out, nullptr, &log));
    EXPECT_EQ("ERROR: depth=2 tag=(CTX-1) name=price\nERROR: depth=1 tag=(UNV-SEQUENCE)\n", log);
}

TEST(BerEncoderTest, OptionsChooseTheDateForms)
{
    When when;
    // Null options: the default record, precision 3.
    EXPECT_EQ("30 80 80 0C " + hexOf("01:02:03.456") + " 00 00", hexOf(encodeBer(when)));
    BerEncoderOptions six;
    six.setDatetimeFractionalSecondPrecision(6);
    EXPECT_EQ("30 80 80 0F " + hexOf("01:02:03.456789") + " 00 00", hexOf(encodeBer(when, &six)));
    BerEncoderOptions binary;
    binary.setEncodeDateAndTimeTypesAsBinary(true);
    // 3,723,456 milliseconds.
    EXPECT_EQ("30 80 80 03 38 D0 C0 00 00", hexOf(encodeBer(when, &binary)));
    // A top-level date takes VISIBLE_STRING, or OCTET_STRING in binary.
    EXPECT_EQ("1A 0A " + hexOf("2020-01-01"), hexOf(encodeBer(Date(2020, 1, 1))));
    EXPECT_EQ("04 01 00", hexOf(encodeBer(Date(2020, 1, 1), &binary)));
    // The trace level and the conformance number change nothing.
    BerEncoderOptions traced;
    traced.setTraceLevel(3);
    traced.setOrvelVersionConformance(1);
    EXPECT_EQ(encodeBer(when), encodeBer(when, &traced));
}

TEST(BerEncoderTest, TopLevelUniversalTags)
{
    EXPECT_EQ("02 01 05", hexOf(encodeBer(5)));
    EXPECT_EQ("01 01 01", hexOf(encodeBer(true)));
    EXPECT_EQ("09 03 80 00 01", hexOf(encodeBer(1.0)));
    EXPECT_EQ("0C 02 61 62", hexOf(encodeBer(String("ab"))));
    EXPECT_EQ("04 02 01 02", hexOf(encodeBer(Vector<char>{1, 2})));
    EXPECT_EQ("0A 01 05", hexOf(encodeBer(Color::BLUE)));
    EXPECT_EQ("30 80 02 01 01 02 01 02 00 00", hexOf(encodeBer(Vector<int>{1, 2})));
    EXPECT_EQ("30 80 0C 01 61 00 00", hexOf(encodeBer(Vector<String>{String("a")})));
    Limited limited;
    limited.fromBaseValue(2);
    EXPECT_EQ("02 01 02", hexOf(encodeBer(limited)));
    EXPECT_EQ("", hexOf(encodeBer(NullableValue<int>())));
    EXPECT_EQ("02 01 07", hexOf(encodeBer(NullableValue<int>(7))));
}

// What `openssl asn1parse -inform DER -i` prints for `bytes`, after a
// failure when it refuses them.
std::string asn1parse(const std::string& bytes)
{
    int status = -1;
    const std::string output = testing_support::opensslAsn1Parse(bytes, &status);
    EXPECT_EQ(0, status) << output;
    return output;
}

// Each element as openssl shows it: depth, header length, length, form and
// tag ("d=1 hl=2 l=1 prim cont [ 1 ]").
std::vector<std::string> elements(const std::string& parsed)
{
    std::vector<std::string> result;
    for (const testing_support::Asn1ParseLine& line : testing_support::asn1ParseLines(parsed, false)) {
        result.push_back("d=" + std::to_string(line.depth) + " hl=" + std::to_string(line.headerLength) +
                         " l=" + line.length + (line.primitive ? " prim " : " cons ") + line.tag);
    }
    return result;
}

TEST(BerEncoderTest, OpensslReadsTheOutput)
{
    Small small;
    small.number() = 5;
    small.text() = "ab";
    Shape shape;
    shape.makeSelection(Shape::SELECTION_ID_BOX);
    shape.box() = small;
    // The choice, its inner wrapper, the selection (a sequence) and its two
    // members; depth counted from 0.
    const std::vector<std::string> expected = {
        "d=0 hl=2 l=inf cons SEQUENCE",
        "d=1 hl=2 l=inf cons cont [ 0 ]",
        "d=2 hl=2 l=inf cons cont [ 2 ]",
        "d=3 hl=2 l=1 prim cont [ 1 ]",
        "d=3 hl=2 l=2 prim cont [ 2 ]",
        "d=3 hl=2 l=0 prim EOC",
        "d=2 hl=2 l=0 prim EOC",
        "d=1 hl=2 l=0 prim EOC",
    };
    const std::string parsed = asn1parse(encodeBer(shape));
    EXPECT_EQ(expected, elements(parsed)) << parsed;

    Record record;
    record.numbers = {1, 300};
    record.nillableSmall.makeDefaultValue();
    record.far = 9;
    const std::string recordParsed = asn1parse(encodeBer(record));
    const std::vector<std::string> lines = elements(recordParsed);
    ASSERT_FALSE(lines.empty()) << recordParsed;
    EXPECT_EQ("d=0 hl=2 l=inf cons SEQUENCE", lines.front());
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("d=1 hl=2 l=inf cons cont [ 23 ]")) << recordParsed;   // numbers
    EXPECT_TRUE(has("d=2 hl=2 l=1 prim INTEGER")) << recordParsed;
    EXPECT_TRUE(has("d=2 hl=2 l=2 prim INTEGER")) << recordParsed;        // 300
    EXPECT_TRUE(has("d=1 hl=2 l=inf cons cont [ 29 ]")) << recordParsed;  // nillable wrapper
    EXPECT_TRUE(has("d=2 hl=2 l=inf cons cont [ 0 ]")) << recordParsed;   // its inner value
    EXPECT_TRUE(has("d=1 hl=4 l=1 prim cont [ 200 ]")) << recordParsed;   // a 3-octet tag
    EXPECT_TRUE(has("d=1 hl=2 l=10 prim cont [ 12 ]")) << recordParsed;   // the date text
}

}  // namespace

namespace memberInfoLookupTest {

// Lookup by id finds the record wherever it lies: at the position equal to
// its id, elsewhere in the table, or nowhere.
TEST(MemberInfoLookupTest, FindsEachIdWhereverItLies)
{
    using qvlink::foundation::MemberInfo;
    using qvlink::foundation::MemberInfoUtil;
    const MemberInfo table[] = {
        {0, "zero", 4, "", 0}, {7, "seven", 5, "", 0}, {2, "two", 3, "", 0}, {1, "one", 3, "", 0},
        {-3, "minus", 5, "", 0}};
    const struct {
        int id;
        int position;  // -1: none
    } cases[] = {{0, 0}, {2, 2}, {1, 3}, {7, 1}, {-3, 4}, {3, -1}, {4, -1}, {5, -1}, {-1, -1},
                 {2147483647, -1}};
    for (const auto& c : cases) {
        const MemberInfo* found = MemberInfoUtil::findById(table, 5, c.id);
        EXPECT_EQ(found ? int(found - table) : -1, c.position) << "id " << c.id;
    }
    EXPECT_EQ(MemberInfoUtil::findById(table, 2, 2), nullptr);  // beyond the count
    EXPECT_EQ(MemberInfoUtil::findById(table, 0, 0), nullptr);
}

}  // namespace memberInfoLookupTest
