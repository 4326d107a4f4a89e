// The BER decoder: round trips of every test type, the limits on depth and
// size, skipping of unknown elements, the error texts and their context
// lines, trace lines, nillable and empty-string rules, and malformed input;
// octets read in place from a stream buffer's get area against the same
// octets read one at a time.

#include <gtest/gtest.h>

#include <climits>
#include <streambuf>
#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "testing/countingallocator.h"
#include "tests/foundation/codec/codec_testtypes.h"
#include "tests/foundation/codec/codec_testutil.h"

namespace {

using namespace qvlink::foundation;
using namespace codec_test;

// A sequence whose string member defaults to "hello".
class Greeting : public SequenceContract<Greeting> {
  public:
    // Used in tests that need a member with a non-trivial default and a byte vector whose wire
    // form and length can be varied independently of the string.
    static constexpr char TYPE_NAME[] = "Greeting";
    static constexpr int NUM_MEMBERS = 2;
    // The ids become context tag numbers on the wire: member 0 arrives as tag 80, and member 1 as
    // 81 when primitive or A1 when constructed. The hex inputs below are written against these
    // ids.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "text", 4, "", FormattingMode::DEFAULT},
        {1, "bytes", 5, "", FormattingMode::HEX},
    };
    // Assigning a fresh object brings the string back to "hello", where clearing the members one
    // by one would leave it empty.
    void reset() { *this = Greeting(); }
    // Visits the members in id order and stops at the first nonzero result, which it hands back,
    // so an error in `text` keeps `bytes` from being visited. `Self` is deduced so that one body
    // serves const objects for encoding and mutable ones for decoding.
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.text, MEMBER_INFO[0])) || (rc = f(self.bytes, MEMBER_INFO[1]))) {
            return rc;
        }
        return 0;
    }
    String text = String("hello");
    Vector<char> bytes;
};

// A choice that knows two selections but refuses to make the second.
class Picky : public ChoiceContract<Picky> {
  public:
    static constexpr char TYPE_NAME[] = "Picky";
    static constexpr int NUM_SELECTIONS = 2;
    // Both ids are listed although makeSelection refuses id 1. That makes tag 81 a known
    // selection, so the decoder reports "Unable to make choice selection" for it and does not skip
    // it as unknown.
    static constexpr SelectionInfo SELECTION_INFO[NUM_SELECTIONS] = {
        {0, "first", 5, "", 0}, {1, "second", 6, "", 0}};
    using ChoiceContract<Picky>::makeSelection;
    int selectionId() const { return d_selection; }
    // Accepts -1 (nothing selected) and 0. Other ids return -1 before anything is assigned, so a
    // refused selection leaves the current one in place.
    int makeSelection(int id)
    {
        if (id != -1 && id != 0) {
            return -1;
        }
        d_selection = id;
        d_value = 0;
        return 0;
    }
    void reset() { d_selection = -1; }
    // Returns -1 without calling `f` when nothing is selected, so the functor sees a value just
    // when selection 0 is active.
    template <class Self, class F>
    static int forSelection(Self& self, F&& f)
    {
        return self.d_selection == 0 ? f(self.d_value, SELECTION_INFO[0]) : -1;
    }
    int d_selection = -1;
    int d_value = 0;
};

// {0: optional int, nillable}.
class Nillable : public SequenceContract<Nillable> {
  public:
    static constexpr char TYPE_NAME[] = "Nillable";
    static constexpr int NUM_MEMBERS = 1;
    // The NILLABLE mode wraps the value in a constructed element: the member is tag A0 and the
    // value inside it is tag 80. An int of 9 is thus A0 80 80 01 09 00 00, while A0 80 00 00, with
    // nothing inside, is null.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "value", 5, "", FormattingMode::NILLABLE}};
    void reset() { value.reset(); }
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        return f(self.value, MEMBER_INFO[0]);
    }
    NullableValue<int> value;
};

// Encodes, decodes into a fresh T and compares, so T needs a default constructor and operator==.
// The options affect the encoder alone; the decoder runs with its defaults and has to accept every
// variant. The ASSERTs return from this helper, not from the calling test, so later round trips
// still run after a failure.
template <class T>
void expectRoundTrip(const T& value, const BerEncoderOptions* options = nullptr)
{
    std::string bytes, log;
    ASSERT_EQ(0, encodeBer(value, &bytes, options, &log)) << log;
    T back;
    ASSERT_EQ(0, decodeBer(bytes, &back, nullptr, &log)) << log;
    EXPECT_TRUE(back == value) << hexOf(bytes);
    EXPECT_EQ("", log);
}

// The first line of the decoder's log for `hex` read as a T.
template <class T>
std::string firstError(const std::string& hex, const BerDecoderOptions* options = nullptr)
{
    // A fresh value for each call keeps one input from influencing the next.
    T value;
    std::string log;
    if (decodeBer(bytesFromHex(hex), &value, options, &log) == 0) {
        // This marker can't equal an expected "ERROR: ..." text, so an input that decodes
        // unexpectedly shows up as a plain mismatch.
        return "(decoded)";
    }
    return log.substr(0, log.find('\n'));
}

// Builds a tree in which each node has one child; the count includes the root. chain(3) is a root
// with its default value, a child holding 1 and a grandchild holding 2. A count of 1 or less gives
// the bare root.
Tree chain(int trees)
{
    Tree root;
    Tree* node = &root;
    for (int i = 1; i < trees; ++i) {
        // The child must be added before its address is taken. The pointer then stays valid
        // because each child vector gets a single element and is not grown again.
        node->children().emplace_back();
        node = &node->children().back();
        node->value() = i;
    }
    return root;
}

// Covers each kind of type under default options, and the full record also with binary dates and
// with empty arrays left out. In that last case the omitted arrays have to come back as the empty
// defaults of the fresh record.
TEST(BerDecoderTest, EveryTestTypeRoundTrips)
{
    expectRoundTrip(sampleRecord());
    expectRoundTrip(Record());
    BerEncoderOptions binary;
    binary.setEncodeDateAndTimeTypesAsBinary(true);
    expectRoundTrip(sampleRecord(), &binary);
    BerEncoderOptions noEmptyArrays;
    noEmptyArrays.setEncodeEmptyArrays(false);
    expectRoundTrip(sampleRecord(), &noEmptyArrays);

    Small small;
    small.number() = -5;
    small.text() = "text";
    expectRoundTrip(small);
    // Runs from the empty choice (-1) through the selections 0 to 2, so a choice with nothing
    // selected must survive the trip too.
    for (int id = -1; id < 3; ++id) {
        Shape shape;
        shape.makeSelection(id);
        expectRoundTrip(shape);
    }
    expectRoundTrip(chain(10));
    expectRoundTrip(Vector<int>{1, 2, 3});
    expectRoundTrip(Vector<Vector<int>>{{1}, {}, {2, 3}});
    expectRoundTrip(String("top"));
    expectRoundTrip(-3.25);
    expectRoundTrip(Color::GREEN);
    expectRoundTrip(DatetimeTz(Datetime(2001, 2, 3, 4, 5, 6, 7), -60));
    expectRoundTrip(NullableValue<int>(12));

    // The option classes can be encoded themselves. Several settings are changed here so that a
    // member lost on the way would make the comparison fail.
    BerEncoderOptions encoderOptions;
    encoderOptions.setTraceLevel(2);
    encoderOptions.setEncodeEmptyArrays(false);
    expectRoundTrip(encoderOptions);
    BerDecoderOptions decoderOptions;
    decoderOptions.setMaxDepth(7);
    decoderOptions.setSkipUnknownElements(false);
    expectRoundTrip(decoderOptions);
}

TEST(BerDecoderTest, DecodingResetsTheValueAndKeepsMissingMembers)
{
    // Starting from a filled record makes any member that decoding fails to reset visible in the
    // comparison below.
    Record record = sampleRecord();
    // Only member 4 (count) is present: everything else is the default.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 84 01 07 00 00"), &record));
    Record expected;
    expected.count = 7;
    EXPECT_TRUE(record == expected);
    // Members may come in any order.
    Small small;
    // Tag 82 (text, 7A is "z") comes before tag 81 (number, 2), the reverse of the declared order.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 82 01 7A 81 01 02 00 00"), &small));
    EXPECT_EQ(2, small.number());
    EXPECT_EQ("z", small.text());
    // Definite lengths are read as well as indefinite ones.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 06 81 01 03 82 01 79"), &small));
    // The outer length 06 covers exactly the two members of three octets each, so no
    // end-of-contents octets follow.
    EXPECT_EQ(3, small.number());
    EXPECT_EQ("y", small.text());
}

TEST(BerDecoderTest, MaximumDepth)
{
    // A chain of k trees nests 2k levels: 16 trees reach 32 levels, 17 reach
    // past 32 at level 33.
    std::string bytes = encodeBer(chain(16));
    Tree tree;
    std::string log;
    EXPECT_EQ(0, decodeBer(bytes, &tree, nullptr, &log)) << log;
    EXPECT_TRUE(tree == chain(16));

    // 17 trees need 34 levels. The default limit is 32, so decoding stops on entering level 33,
    // the depth named in the first context line.
    bytes = encodeBer(chain(17));
    EXPECT_NE(0, decodeBer(bytes, &tree, nullptr, &log));
    EXPECT_EQ(0u, log.find("ERROR: Max depth exceeded\n within  depth=33 "));

    // 34 is the exact need of the 17 trees, which shows that a depth equal to the limit is still
    // accepted.
    BerDecoderOptions deeper;
    deeper.setMaxDepth(34);
    EXPECT_EQ(0, decodeBer(bytes, &tree, &deeper, &log)) << log;
    // Unknown elements are skipped under the same limit.
    BerDecoderOptions shallow;
    // The input opens four levels: the sequence is 1, the unknown A3 is 2 and the two A0 elements
    // are 3 and 4. The fourth passes the limit of 3 even though it lies wholly inside a skipped
    // element.
    shallow.setMaxDepth(3);
    EXPECT_EQ("ERROR: Max depth exceeded",
              firstError<Small>("30 80 A3 80 A0 80 A0 80 00 00 00 00 00 00 00 00", &shallow));
}

TEST(BerDecoderTest, UnknownElements)
{
    // Member 3 is unknown: primitive, constructed with nested parts, and a
    // definite-length constructed one.
    const std::string input =
        "30 80 83 02 AA BB 81 01 05 A3 80 04 01 00 A0 80 00 00 00 00 A9 03 01 01 FF 82 01 61 00 00";
    Small small;
    std::string log;
    // Set to a value no count can have, so that a count left unwritten would fail the check.
    int skipped = -1;
    ASSERT_EQ(0, decodeBer(bytesFromHex(input), &small, nullptr, &log, &skipped)) << log;
    EXPECT_EQ(5, small.number());
    EXPECT_EQ("a", small.text());
    // One count per skipped member: 83, A3 and A9. The parts nested inside A3 are skipped along
    // with it and add nothing.
    EXPECT_EQ(3, skipped);

    BerDecoderOptions strict;
    strict.setSkipUnknownElements(false);
    EXPECT_EQ("ERROR: Unknown element (skipping is disabled)", firstError<Small>(input, &strict));
    // A primitive element has no nested elements whose end-of-contents octets could mark its end,
    // so an indefinite length gives no way to find where it stops.
    EXPECT_EQ("ERROR: Only CONSTRUCTED fields with INDEFINITE length can be skipped",
              firstError<Small>("30 80 83 80 00 00 00 00"));
    // Five octets are announced and two follow, so the skip itself runs into the end of the input.
    EXPECT_EQ("ERROR: Error reading stream while skipping field",
              firstError<Small>("30 80 83 05 01 02"));

    // An unknown selection is skipped and counted; the choice stays empty.
    Shape shape;
    // Tag 87 names a selection that Shape doesn't have. The A0 around it is the wrapper of the
    // choice, which is known, so the count is 1 and not 2.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 A0 80 87 01 01 00 00 00 00"), &shape, nullptr, &log,
                           &skipped));
    EXPECT_EQ(Shape::NO_SELECTION, shape.selectionId());
    EXPECT_EQ(1, skipped);
}

TEST(BerDecoderTest, ErrorTexts)
{
    // Each actual text is computed while the table is initialised, before any comparison. The
    // length rows fail by counting: "30 04" announces 4 octets but its two members take 6, and "30
    // 02" announces 2 where one member takes 3. The length form 85 is refused for having five
    // length octets, although the length it spells is just 1.
    const struct {
        std::string actual;
        const char* expected;
    } table[] = {
        {firstError<Small>("02 01 05"), "ERROR: Unexpected tag number"},
        {firstError<Small>("A0 80 00 00"), "ERROR: Expected UNIVERSAL tag class"},
        {firstError<Small>("10 00"), "ERROR: Expected CONSTRUCTED tag type for sequence"},
        {firstError<Small>("30 80 01 01 05 00 00"), "ERROR: Expected CONTEXT tag class inside sequence"},
        {firstError<Small>("30 80 81 01 05"), "ERROR: Error reading BER tag"},
        {firstError<Small>("30 80 81"), "ERROR: Error reading BER length"},
        {firstError<Small>("30 80 81 85 00 00 00 00 01"), "ERROR: Error reading BER length"},
        {firstError<Small>("30 80 81 01 05 00 01"), "ERROR: Error reading end-of-contents octets"},
        {firstError<Small>("30 80 A1 01 05 00 00"), "ERROR: Expected PRIMITIVE tag type for simple type"},
        {firstError<Small>("30 80 81 05 01 00 00"), "ERROR: Error reading value for simple type"},
        {firstError<Small>("30 80 81 80 05 00 00 00 00"), "ERROR: Error reading value for simple type"},
        // Definite lengths: contents shorter or longer than announced.
        {firstError<Small>("30 04 81 01 05 82 01 61"), "ERROR: Expected length is not equal to consumed length"},
        {firstError<Small>("30 02 81 01 05"), "ERROR: Expected length is not equal to consumed length"},
        {firstError<Nillable>("30 80 A0 05 80 01 05 00 00 00 00"),
         "ERROR: Expected length is not equal to consumed length"},
        {firstError<Shape>("10 00"), "ERROR: Expected CONSTRUCTED tag type for choice"},
        {firstError<Shape>("30 80 80 00 00 00"), "ERROR: Expected CONSTRUCTED tag type for tagged choice"},
        {firstError<Shape>("30 80 20 80 00 00 00 00"), "ERROR: Expected CONTEXT tag class for tagged choice"},
        {firstError<Shape>("30 80 A1 80 00 00 00 00"), "ERROR: Expected 0 as a tag number for tagged choice"},
        {firstError<Shape>("30 80 A0 80 02 01 00 00 00 00 00"),
         "ERROR: Expected CONTEXT tag class for internal choice"},
        {firstError<Shape>("30 80 A0 80 80 01 01 81 01 61 00 00 00 00"),
         "ERROR: Error reading end-of-contents octets"},
        {firstError<Picky>("30 80 A0 80 81 01 01 00 00 00 00"), "ERROR: Unable to make choice selection"},
        {firstError<Vector<int>>("10 00"), "ERROR: Expected CONSTRUCTED tag class for array"},
        {firstError<Vector<int>>("30 80 A0 01 01 00 00"), "ERROR: Expected UNIVERSAL tag class"},
        {firstError<Vector<int>>("30 80 01 01 01 00 00"), "ERROR: Unexpected tag number"},
        {firstError<Vector<int>>("30 80 02 05 01 00 00"), "ERROR: Error reading value for simple type"},
        {firstError<Nillable>("30 80 80 01 05 00 00"), "ERROR: Expected CONSTRUCTED tag type for nullable"},
        {firstError<Nillable>("30 80 A0 80 20 01 05 00 00 00 00"),
         "ERROR: Expected CONTEXT tag class for inner nillable"},
        {firstError<Nillable>("30 80 A0 80 81 01 05 00 00 00 00"),
         "ERROR: Expected 0 as tag number for inner nillable"},
        {firstError<Color::Value>("0A 01 01"), "ERROR: Error converting enumeration value"},
        {firstError<Color::Value>("2A 80 00 00"), "ERROR: Expected PRIMITIVE tag type for simple type"},
        {firstError<Limited>("02 01 03"), "ERROR: Error converting from base type for customized"},
        {firstError<Code>("0C 05 61 62 63 64 65"), "ERROR: Error converting from base type for customized"},
        {firstError<Greeting>("30 80 81 80 00 00 00 00"),
         "ERROR: 'vector<char>' with indefinite length is not supported at this time"},
        {firstError<Greeting>("30 80 81 05 01 02"), "ERROR: Stream error while reading 'vector<char>'"},
        {firstError<Priced>("30 80 81 01 00 00 00"), "ERROR: No BER form for a DECIMAL64 value"},
        {firstError<double>("09 03 03 31 2E"), "ERROR: Error reading value for simple type"},
        {firstError<Small>(""), "ERROR: Error reading BER tag"},
    };
    // The row number is part of the message because several rows share one expected text. EXPECT
    // lets the remaining rows report as well.
    for (std::size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        EXPECT_EQ(table[i].expected, table[i].actual) << "row " << i;
    }
}

TEST(BerDecoderTest, ErrorContextLines)
{
    Small small;
    std::string log;
    // The bad element starts at offset 5, after the 2 octets of the sequence header and the 3 of
    // `number`, and its header ends at 7; hence pos=(5,7). Context lines run from the innermost
    // level outwards, and the outer level shows 5, where the inner element begins. A len of -1
    // stands for an indefinite length.
    ASSERT_NE(0, decodeBer(bytesFromHex("30 80 81 01 05 01 01 05 00 00"), &small, nullptr, &log));
    EXPECT_EQ("ERROR: Expected CONTEXT tag class inside sequence\n"
              " within  depth=2 pos=(5,7) tag=(UNV-P-BOOL) len=1\n"
              " within  depth=1 pos=(0,5) tag=(UNV-C-SEQUENCE) len=-1\n",
              log);

    // A failed array element (an integer of 5 octets, refused before it is
    // read): the element's own error, then the array's.
    Vector<int> ints;
    // The second integer's header ends at offset 7 and the position stays there, which shows that
    // none of its five octets were consumed. The array's own line ends at 7 instead of 5 because
    // the failed element's header now counts as read.
    ASSERT_NE(0, decodeBer(bytesFromHex("30 80 02 01 01 02 05 01 00 00"), &ints, nullptr, &log));
    EXPECT_EQ("ERROR: Error reading value for simple type\n"
              " within  depth=2 pos=(5,7) tag=(UNV-P-INT) len=5\n"
              " within  depth=1 pos=(0,5) tag=(UNV-C-SEQUENCE) len=-1\n"
              "ERROR: Error in decoding array element\n"
              " within  depth=1 pos=(0,7) tag=(UNV-C-SEQUENCE) len=-1\n",
              log);

    // One decoder object serves both decodes, so the second one proves that the log and the
    // severity left by the first are cleared.
    BerDecoder decoder;
    FixedMemInStreamBuf in(nullptr, 0);
    EXPECT_NE(0, decoder.decode(&in, &small));
    EXPECT_EQ(BerDecoder::e_BER_ERROR, decoder.worstSeverity());
    // The next decode starts with an empty log.
    const std::string good = bytesFromHex("30 80 00 00");
    FixedMemInStreamBuf goodIn(good.data(), good.size());
    EXPECT_EQ(0, decoder.decode(&goodIn, &small));
    EXPECT_EQ("", decoder.loggedMessages());
    EXPECT_EQ(BerDecoder::e_BER_SUCCESS, decoder.worstSeverity());
}

TEST(BerDecoderTest, TraceLines)
{
    BerDecoderOptions traced;
    traced.setTraceLevel(1);
    Small small;
    std::string log;
    // A successful decode normally logs nothing; trace level 1 adds an Enter and a Leave line for
    // each element. In pos, the second number is the offset after the header on Enter and after
    // the contents on Leave. The member's name appears on the Leave line.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 81 01 05 82 02 61 62 00 00"), &small, &traced,
                           &log));
    EXPECT_EQ("  Enter  depth=1 pos=(0,2) tag=(UNV-C-SEQUENCE) len=-1\n"
              "    Enter  depth=2 pos=(2,4) tag=(CTX-P-1) len=1\n"
              "    Leave  depth=2 pos=(2,5) tag=(CTX-P-1) len=1 name=number\n"
              "    Enter  depth=2 pos=(5,7) tag=(CTX-P-2) len=2\n"
              "    Leave  depth=2 pos=(5,9) tag=(CTX-P-2) len=2 name=text\n"
              "  Leave  depth=1 pos=(0,11) tag=(UNV-C-SEQUENCE) len=-1\n",
              log);
    // Indentation stops at 40 blanks.
    Tree tree;
    // Twelve trees give 24 levels. At two blanks per level, depth 21 would be indented by 42 and
    // depth 24 by 48, but both stop at 40. The newline in the search text makes the match exact,
    // since a longer run of blanks would also contain 40 of them.
    ASSERT_EQ(0, decodeBer(encodeBer(chain(12)), &tree, &traced, &log));
    EXPECT_NE(std::string::npos, log.find("\n" + std::string(40, ' ') + "Enter  depth=21 "));
    EXPECT_NE(std::string::npos, log.find("\n" + std::string(40, ' ') + "Enter  depth=24 "));
}

TEST(BerDecoderTest, SizeLimits)
{
    BerDecoderOptions limited;
    // The limit is inclusive: three elements pass and four fail. For a byte vector the same
    // setting bounds the number of octets.
    limited.setMaxSequenceSize(3);
    Vector<int> ints;
    std::string log;
    EXPECT_EQ(0, decodeBer(encodeBer(Vector<int>{1, 2, 3}), &ints, &limited, &log)) << log;
    EXPECT_EQ("ERROR: Array size exceeds the limit",
              firstError<Vector<int>>(hexOf(encodeBer(Vector<int>{1, 2, 3, 4})), &limited));
    Greeting greeting;
    greeting.bytes = {1, 2, 3, 4};
    EXPECT_EQ("ERROR: 'vector<char>' length more than limit",
              firstError<Greeting>(hexOf(encodeBer(greeting)), &limited));

    // A byte vector announced far beyond the input fails at the end of the
    // input without reserving the announced size.
    testing_support::CountingAllocator counting;
    // The allocator is declared before the vector so that it is destroyed after it, when the
    // vector has given its memory back.
    Vector<char> bytes(&counting);
    // The length 3F FF FF FF is 1073741823, with three octets actually present.
    std::string input = bytesFromHex("04 84 3F FF FF FF 01 02 03");
    FixedMemInStreamBuf in(input.data(), input.size());
    BerDecoder decoder;
    EXPECT_NE(0, decoder.decode(&in, &bytes));
    // The bound leaves room for reading in moderate pieces, but is far below the announced size.
    for (std::uint64_t size : counting.requests()) {
        EXPECT_LT(size, 20000u);
    }
}

TEST(BerDecoderTest, ByteVectorForms)
{
    Greeting greeting;
    // The primitive form: tag 81, length 3 and the raw octets.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 81 03 01 02 03 00 00"), &greeting));
    EXPECT_EQ((Vector<char>{1, 2, 3}), greeting.bytes);
    // The constructed form: an array of single characters.
    ASSERT_EQ(0,
              decodeBer(bytesFromHex("30 80 A1 80 02 01 41 02 02 00 FF 00 00 00 00"), &greeting));
    // In the constructed form each character is an INTEGER. BER integers are signed, so 255 needs
    // a leading zero octet (02 02 00 FF); it then becomes the char with the bits FF.
    EXPECT_EQ((Vector<char>{'A', static_cast<char>(0xFF)}), greeting.bytes);
}

TEST(BerDecoderTest, NillableAndEmptyStrings)
{
    Nillable nillable;
    std::string log;
    // The wrapper is present but has nothing inside, which means null. The next input says the
    // same with a definite length of zero.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 A0 80 00 00 00 00"), &nillable, nullptr, &log))
        << log;
    EXPECT_TRUE(nillable.value.isNull());
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 A0 00 00 00"), &nillable));
    EXPECT_TRUE(nillable.value.isNull());
    // The value sits inside the wrapper under tag 80, so this one holds 9.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 A0 80 80 01 09 00 00 00 00"), &nillable));
    ASSERT_FALSE(nillable.value.isNull());
    EXPECT_EQ(9, nillable.value.value());

    // A zero-length string keeps the member's default under the default
    // options, and empties it without DefaultEmptyStrings.
    Greeting greeting;
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 80 00 00 00"), &greeting));
    EXPECT_EQ("hello", greeting.text);
    // With the setting off, the same zero-length string is taken literally. The greeting is
    // reused, so "" also proves that the earlier "hello" was replaced.
    BerDecoderOptions plain;
    plain.setDefaultEmptyStrings(false);
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 80 00 00 00"), &greeting, &plain));
    EXPECT_EQ("", greeting.text);
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 80 02 68 69 00 00"), &greeting, &plain));
    EXPECT_EQ("hi", greeting.text);
}

TEST(BerDecoderTest, DatesTextOrBinaryByLength)
{
    Record record;
    // Member 12 (date) as text, member 13 (dateTz) in binary with an offset.
    ASSERT_EQ(0, decodeBer(bytesFromHex("30 80 8C 0A " + hexOf("2021-03-04") +
                                        " 8D 04 00 3C 00 00 00 00"),
                           &record));
    EXPECT_EQ(Date(2021, 3, 4), record.date);
    // The binary form starts with the offset, 00 3C or 60 minutes, followed by the day number 00
    // 00, which is 2020-01-01. The text form above is told apart by its length of 10 octets (0A).
    EXPECT_EQ(DateTz(Date(2020, 1, 1), 60), record.dateTz);
    // A top-level date is accepted under either universal tag.
    Date date;
    // Binary dates count days from 2020-01-01, so the single octet 01 gives the 2nd of January.
    ASSERT_EQ(0, decodeBer(bytesFromHex("04 01 01"), &date));
    EXPECT_EQ(Date(2020, 1, 2), date);
    ASSERT_EQ(0, decodeBer(bytesFromHex("1A 0A " + hexOf("2020-01-03")), &date));
    EXPECT_EQ(Date(2020, 1, 3), date);
}

// Hands out its text through a get area of at most `window` octets at a
// time, or, with a window of 0, through `underflow` and `uflow` alone with
// no get area at all.
class TrickleStreamBuf : public std::streambuf {
  public:
    TrickleStreamBuf(const std::string& text, std::size_t window)
    : d_text(text)
    , d_window(window)
    {
    }

  protected:
    // Makes the next octet available without consuming it, as the stream buffer contract asks.
    // With a window of 2 and 5 octets of text, successive calls expose the ranges 0-1, 2-3 and 4.
    int_type underflow() override
    {
        // Reading through the get area moves gptr and leaves d_position behind, so the position is
        // recovered from the pointer before the next window is placed. Before the first window
        // gptr is null and d_position is still right.
        if (d_window > 0 && gptr()) {
            d_position = static_cast<std::size_t>(gptr() - d_text.data());
        }
        if (d_position >= d_text.size()) {
            return traits_type::eof();
        }
        if (d_window > 0) {
            char* begin = d_text.data() + d_position;
            const std::size_t size = std::min(d_window, d_text.size() - d_position);
            setg(begin, begin, begin + size);
        }
        // The conversion goes through unsigned char, which keeps an octet FF distinct from eof.
        return traits_type::to_int_type(d_text[d_position]);
    }
    int_type uflow() override
    {
        // With a get area the base version works: it calls underflow and advances gptr. Without
        // one there is no pointer to advance, so the octet is consumed below by stepping
        // d_position, which underflow leaves alone in that mode.
        if (d_window > 0) {
            return std::streambuf::uflow();
        }
        return d_position < d_text.size() ? traits_type::to_int_type(d_text[d_position++])
                                          : traits_type::eof();
    }

  private:
    // The get area points straight into this string, so its contents must stay put for as long as
    // the buffer is being read.
    std::string d_text;
    std::size_t d_window;
    // With a window of 0 this is the next octet to hand out; otherwise it is the start of the
    // current window.
    std::size_t d_position = 0;
};

// Drains the buffer to its end, so it has to run after decoding and can be used once per buffer.
std::string restOf(std::streambuf* in)
{
    std::string rest;
    for (int c = in->sbumpc(); c != std::streambuf::traits_type::eof(); c = in->sbumpc()) {
        rest.push_back(static_cast<char>(c));
    }
    return rest;
}

// Decodes `bytes` as a T from a memory stream buffer (read in place) and
// from trickling ones (windows of 0, 1, 2, 3 and 5 octets), and expects the
// same result, value, log, skipped count and unread rest from each.
template <class T>
void expectSameReads(const std::string& bytes, const BerDecoderOptions* options = nullptr)
{
    SCOPED_TRACE(hexOf(bytes));
    // The in-place decode is the reference and may itself fail. Its partly filled value, log and
    // unread rest are then what the trickled decodes must reproduce.
    T inPlace;
    FixedMemInStreamBuf memory(bytes.data(), bytes.size());
    BerDecoder decoder(options);
    const int rc = decoder.decode(&memory, &inPlace);
    const std::string log(decoder.loggedMessages());
    const int skipped = decoder.skippedElementCount();
    // Comparing the unread rest catches a decoder that looks ahead in the get area and consumes
    // more or fewer octets than the streamed path.
    const std::string rest = restOf(&memory);
    // Windows this small split tags, lengths and values across refills at many different points,
    // and 0 removes the get area altogether.
    for (std::size_t window : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(window);
        T trickled;
        TrickleStreamBuf trickle(bytes, window);
        BerDecoder other(options);
        EXPECT_EQ(rc, other.decode(&trickle, &trickled));
        EXPECT_TRUE(trickled == inPlace);
        EXPECT_EQ(log, other.loggedMessages());
        EXPECT_EQ(skipped, other.skippedElementCount());
        EXPECT_EQ(rest, restOf(&trickle));
    }
}

// Every prefix of `bytes`, and `bytes` followed by octets of another value.
template <class T>
void expectSameReadsOfEveryPrefix(const std::string& bytes,
                                  const BerDecoderOptions* options = nullptr)
{
    // Runs from the empty input to the complete one, so the input ends once at every octet,
    // including in the middle of headers and values.
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        expectSameReads<T>(bytes.substr(0, size), options);
    }
    // The added octets form another integer and an end marker. A finished decode must leave them
    // unread, which the comparison of the rests checks.
    expectSameReads<T>(bytes + bytesFromHex("02 01 07 00 00"), options);
}

TEST(BerDecoderTest, InPlaceReadsMatchStreamedReads)
{
    BerEncoderOptions binary;
    binary.setEncodeDateAndTimeTypesAsBinary(true);
    BerDecoderOptions traced;
    traced.setTraceLevel(1);
    BerDecoderOptions limited;
    limited.setMaxSequenceSize(3);
    // Four trees need 8 levels, so a limit of 4 makes the decode fail partway down. The traced run
    // compares the logged positions of every element as well.
    BerDecoderOptions shallow;
    shallow.setMaxDepth(4);

    expectSameReadsOfEveryPrefix<Record>(encodeBer(sampleRecord()));
    expectSameReadsOfEveryPrefix<Record>(encodeBer(sampleRecord(), &binary));
    expectSameReadsOfEveryPrefix<Tree>(encodeBer(chain(4)));
    expectSameReadsOfEveryPrefix<Tree>(encodeBer(chain(4)), &traced);
    expectSameReadsOfEveryPrefix<Tree>(encodeBer(chain(4)), &shallow);
    // The values lie on both sides of the width steps of a signed BER integer: 127 and -128 fit in
    // one octet, 128 and -129 need two, 65535 needs three, and INT_MIN and INT_MAX need four.
    const Vector<int> widths{0, -1, 127, 128, -128, -129, 65535, -65536, INT_MIN, INT_MAX};
    expectSameReadsOfEveryPrefix<Vector<int>>(encodeBer(widths));
    expectSameReadsOfEveryPrefix<Vector<int>>(encodeBer(widths), &limited);
    // With the top bit set, an unsigned value takes a leading zero octet in BER, so 1u << 31 and
    // UINT_MAX are five octets wide, one more than the type.
    expectSameReadsOfEveryPrefix<Vector<unsigned>>(encodeBer(Vector<unsigned>{0, 1u << 31, UINT_MAX}));
    expectSameReadsOfEveryPrefix<Vector<Vector<int>>>(encodeBer(Vector<Vector<int>>{{1}, {}, {2, 3}}));

    // Hand-made forms: definite lengths (met, short, long and far beyond the
    // input), long-form lengths, multi-octet tags, integers too wide for the
    // type, elements of other forms inside an array, and the malformed
    // inputs of the error texts.
    const struct {
        const char* hex;
    } ints[] = {
        {"30 06 02 01 01 02 01 02"},
        {"30 05 02 01 01 02 01 02"},
        {"30 07 02 01 01 02 01 02 00"},
        {"30 84 3F FF FF FF 02 01 01 02 01 02"},
        {"30 81 06 02 81 01 01 02 01 02"},
        {"30 80 02 81 01 05 02 01 06 00 00"},
        {"30 80 1F 02 01 05 00 00"},
        {"30 80 02 05 01 02 03 04 05 00 00"},
        {"30 80 02 00 02 01 05 00 00"},
        {"30 80 22 80 00 00 00 00"},
        {"30 80 02 03 01 02 00 00"},
        {"30 80 02 01 01 00 01"},
        {"30 80 A0 01 01 00 00"},
        {"30 80 01 01 01 00 00"},
        {"30 80 02 01 01 02 01 02 02 01 03 02 01 04 00 00"},
        {"10 00"},
    };
    // The limit of 3 matters for the row with four integers, which is within the default limit but
    // exceeds this one.
    for (const auto& row : ints) {
        expectSameReads<Vector<int>>(bytesFromHex(row.hex));
        expectSameReads<Vector<int>>(bytesFromHex(row.hex), &limited);
    }
    // The tag 9F 81 01 spreads its number over two further octets: 1 * 128 + 1 = 129, which Small
    // doesn't know, so the element is skipped.
    for (const char* hex : {"30 80 81 01 05 82 02 61 62 00 00", "30 06 81 01 03 82 01 79",
                            "30 04 81 01 05 82 01 61", "30 80 9F 81 01 01 05 00 00",
                            "30 80 81 85 00 00 00 00 01", "30 80 81 01 05 00 01",
                            "30 80 83 02 AA BB 81 01 05 A3 80 04 01 00 A0 80 00 00 00 00 A9 03 01 "
                            "01 FF 82 01 61 00 00",
                            "30 80 A3 80 A0 80 A0 80 00 00 00 00 00 00 00 00"}) {
        expectSameReads<Small>(bytesFromHex(hex));
        expectSameReads<Small>(bytesFromHex(hex), &traced);
        // The last input nests exactly four levels, so it just fits this limit of 4.
        expectSameReads<Small>(bytesFromHex(hex), &shallow);
    }
    // In order: a selection unknown to Shape, a known one, and two selections inside one choice,
    // where the end of the choice is expected after the first.
    for (const char* hex : {"30 80 A0 80 87 01 01 00 00 00 00", "30 80 A0 80 81 01 01 00 00 00 00",
                            "30 80 A0 80 80 01 01 81 01 61 00 00 00 00"}) {
        expectSameReads<Shape>(bytesFromHex(hex));
    }
    for (const char* hex : {"30 80 A0 80 80 01 09 00 00 00 00", "30 80 A0 05 80 01 05 00 00 00 00",
                            "30 80 A0 00 00 00"}) {
        expectSameReads<Nillable>(bytesFromHex(hex));
    }
    for (const char* hex : {"30 80 81 03 01 02 03 00 00",
                            "30 80 A1 80 02 01 41 02 02 00 FF 00 00 00 00",
                            "30 80 81 05 01 02"}) {
        expectSameReads<Greeting>(bytesFromHex(hex));
    }
}

TEST(BerDecoderTest, ArraysOfNumbersReserveOnlyWhatIsAtHand)
{
    // A long array, once its first batch of elements is read, reserves the
    // rest counted from the headers at hand: its last allocation holds all
    // 100 elements exactly, whatever the form of the length.
    Vector<int> many;
    // The values run from 0 to 99000 and take one to three octets each, so the number of elements
    // can't be had by dividing the length; the headers have to be counted.
    for (int i = 0; i < 100; ++i) {
        many.push_back(i * 1000);
    }
    const std::string indefinite = encodeBer(many);
    // Drops the two header octets 30 80 and the two end-of-contents octets, four in all, leaving
    // the bare elements.
    const std::string contents = indefinite.substr(2, indefinite.size() - 4);
    std::string definite = bytesFromHex("30 82");
    // 82 announces two length octets, high one first. With each integer in its shortest form the
    // contents are 466 octets, written as 01 D2.
    definite.push_back(static_cast<char>(contents.size() >> 8));
    definite.push_back(static_cast<char>(contents.size() & 0xFF));
    definite += contents;
    for (const std::string& bytes : {indefinite, definite}) {
        testing_support::CountingAllocator counting;
        Vector<int> back(&counting);
        FixedMemInStreamBuf in(bytes.data(), bytes.size());
        BerDecoder decoder;
        ASSERT_EQ(0, decoder.decode(&in, &back)) << decoder.loggedMessages();
        EXPECT_TRUE(back == many);
        const std::vector<std::uint64_t> requests = counting.requests();
        ASSERT_FALSE(requests.empty());
        // 100 ints of 4 octets make 400. As the last request it shows that the final growth hit
        // the size exactly, and the loop below rules out a larger request before it.
        EXPECT_EQ(400u, requests.back());
        for (std::uint64_t size : requests) {
            EXPECT_LE(size, 400u);
        }
    }

    // A length announced far beyond the input allocates for the elements
    // there only, long array or short.
    for (int count : {3, 40}) {
        std::string bytes = bytesFromHex("30 84 3F FF FF FF");
        for (int i = 0; i < count; ++i) {
            bytes += bytesFromHex("02 01 05");
        }
        testing_support::CountingAllocator counting;
        Vector<int> back(&counting);
        FixedMemInStreamBuf in(bytes.data(), bytes.size());
        BerDecoder decoder;
        // The input ends long before the announced length is met, so decoding fails, but the
        // elements read up to there stay in the vector.
        EXPECT_NE(0, decoder.decode(&in, &back));
        EXPECT_EQ(static_cast<std::size_t>(count), back.size());
        for (std::uint64_t size : counting.requests()) {
            // Room for 64 ints: enough for 40 elements when capacity grows in steps, and far below
            // what the announced length would call for.
            EXPECT_LE(size, 4u * 64);
        }
    }
}

}  // namespace
