// The codec traversal contract: member and selection lookups, visiting,
// enumerations, customized types, nullable values and their print form,
// formatting modes, and the BER and JSON option records as codec-visible
// values with their print form.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/codec/ber/berdecoderoptions.h"
#include "foundation/codec/ber/berencoderoptions.h"
#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/json/jsondecoderoptions.h"
#include "foundation/codec/nullablevalue.h"
#include "testing/countingallocator.h"
#include "tests/foundation/codec/codec_testtypes.h"

namespace {

using namespace qvlink::foundation;
using namespace codec_test;

// Checks at compile time which category the traversal gives a type, then runs the test types and
// option records through the shared interface. Lookups turn an id, or a name with its length, into
// an info pointer, null when nothing matches. Visits pass the member and its info to a callable
// and hand back the callable's result, while -1 marks a member or selection that was not found.
// Later tests cover conversions, nullable values and printed text. Each test builds its own
// objects, so the tests can run in any order.
static_assert(codecCategoryOf<Small>() == CodecCategory::e_SEQUENCE);
static_assert(codecCategoryOf<Shape>() == CodecCategory::e_CHOICE);
static_assert(codecCategoryOf<Color::Value>() == CodecCategory::e_ENUMERATION);
static_assert(codecCategoryOf<Limited>() == CodecCategory::e_CUSTOMIZED);
static_assert(codecCategoryOf<NullableValue<int>>() == CodecCategory::e_NULLABLE);
static_assert(codecCategoryOf<Vector<int>>() == CodecCategory::e_ARRAY);
// A vector of char counts as one simple value, while a vector of int is an array of elements.
static_assert(codecCategoryOf<Vector<char>>() == CodecCategory::e_SIMPLE);
static_assert(codecCategoryOf<String>() == CodecCategory::e_SIMPLE);
static_assert(codecCategoryOf<DatetimeTz>() == CodecCategory::e_SIMPLE);
// Being a sequence is what lets an option record go through the same member lookup and visiting as
// the test types.
static_assert(codecCategoryOf<BerDecoderOptions>() == CodecCategory::e_SEQUENCE);
static_assert(!isCodecVisible<std::ostream*>());
// Pins the numbers themselves, so that reordering the enumerators or inserting one ahead of these
// breaks the build instead of silently shifting them.
static_assert(static_cast<int>(CodecCategory::e_ARRAY) == 1 &&
              static_cast<int>(CodecCategory::e_CHOICE) == 2 &&
              static_cast<int>(CodecCategory::e_ENUMERATION) == 4 &&
              static_cast<int>(CodecCategory::e_SEQUENCE) == 6 &&
              static_cast<int>(CodecCategory::e_SIMPLE) == 7);

TEST(FormattingModeTest, ValuesAndForms)
{
    // The form sits in the low three bits (mask 7) and each flag from UNTAGGED to LIST has a
    // single bit of its own from bit 16 up, so a form and several flags can be combined in one
    // int.
    const struct {
        int value;
        int expected;
    } table[] = {
        {FormattingMode::DEFAULT, 0},           {FormattingMode::DEC, 1},
        {FormattingMode::HEX, 2},               {FormattingMode::BASE64, 3},
        {FormattingMode::TEXT, 4},              {FormattingMode::FORM_MASK, 7},
        {FormattingMode::UNTAGGED, 0x10000},    {FormattingMode::IS_ATTRIBUTE, 0x20000},
        {FormattingMode::SIMPLE_CONTENT, 0x40000}, {FormattingMode::NILLABLE, 0x80000},
        {FormattingMode::LIST, 0x100000},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.expected, row.value);
    }
    // The flag bits are masked away: 0x20001 is IS_ATTRIBUTE with DEC, and 0x20001 & 7 leaves 1.
    EXPECT_EQ(FormattingMode::DEC, FormattingMode::form(0x20001));
    EXPECT_EQ(FormattingMode::TEXT, FormattingMode::form(0x20004));
    // A flag next to the form does not affect validity: 4 with NILLABLE is 0x80004 and still
    // counts as form 4.
    for (int form = 0; form <= 4; ++form) {
        EXPECT_TRUE(FormattingMode::isValidForm(form | FormattingMode::NILLABLE)) << form;
    }
    // 5 to 7 fit into the mask but stand for no form, so passing the mask alone does not make a
    // form valid.
    for (int form = 5; form <= 7; ++form) {
        EXPECT_FALSE(FormattingMode::isValidForm(form)) << form;
    }
}

TEST(SequenceContractTest, NameLookupNeedsExactLengthAndCase)
{
    // The length decides how much of the text is compared, and no terminator is needed. A length
    // of 5 on "number" therefore looks for "numbe" and fails, although the full name stands in the
    // buffer.
    const struct {
        const char* text;
        int length;
        int expectedId;  // -1: no match
    } table[] = {
        {"number", 6, 1},  {"text", 4, 2},    {"number", 5, -1}, {"numbers", 7, -1},
        {"Number", 6, -1}, {"TEXT", 4, -1},   {"tex", 3, -1},    {"", 0, -1},
        {"textx", 4, 2},   // only the first 4 bytes are the name
    };
    for (const auto& row : table) {
        const MemberInfo* info = Small::findMemberInfo(row.text, row.length);
        if (row.expectedId < 0) {
            EXPECT_EQ(nullptr, info) << row.text << "/" << row.length;
        }
        else {
            // ASSERT rather than EXPECT, since the next line dereferences the pointer.
            ASSERT_NE(nullptr, info) << row.text;
            EXPECT_EQ(row.expectedId, info->id());
        }
    }
    // A null name with length 0 is a permitted call that finds nothing.
    EXPECT_EQ(nullptr, Small::findMemberInfo(nullptr, 0));
    EXPECT_STREQ("text", Small::findMemberInfo(2)->name());
    // The ids of Small are 1 and 2, so 0 and 3 probe just outside both ends.
    EXPECT_EQ(nullptr, Small::findMemberInfo(0));
    EXPECT_EQ(nullptr, Small::findMemberInfo(3));
}

TEST(SequenceContractTest, VisitMembersStopsAtFirstNonZero)
{
    Record record;
    std::vector<int> visited;
    // The visitor returns 7 at id 3. The traversal must stop there and return that 7 unchanged, so
    // no id after 3 may appear in the list.
    const int rc = record.visitMembers([&](auto&, const MemberInfo& info) -> int {
        visited.push_back(info.id());
        return info.id() == 3 ? 7 : 0;
    });
    EXPECT_EQ(7, rc);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), visited);

    visited.clear();
    EXPECT_EQ(0, record.readMembers([&](const auto&, const MemberInfo& info) -> int {
        visited.push_back(info.id());
        return 0;
    }));
    // Ids are not positions: 35 members numbered without gaps from 0 would end at 34, yet the last
    // id is 200. The ASSERT also keeps back() from being called on an empty vector.
    ASSERT_EQ(35u, visited.size());
    EXPECT_EQ(200, visited.back());
}

TEST(SequenceContractTest, VisitOneMemberByIdOrName)
{
    Small small;
    // The callable is instantiated for each member type and branches on it at compile time. A
    // result of 101 (id 1 plus 100) proves that the int member was reached, where the String
    // member would give -5.
    const int rc = small.visitMember(
        [](auto& member, const MemberInfo& info) -> int {
            if constexpr (std::is_same_v<std::decay_t<decltype(member)>, int>) {
                member = 42;
                return info.id() + 100;
            }
            return -5;
        },
        1);
    EXPECT_EQ(101, rc);
    EXPECT_EQ(42, small.number());

    auto setText = [](auto& member, const MemberInfo&) -> int {
        // The branch has to be if constexpr: the lambda is also instantiated for the int member,
        // to which a string literal cannot be assigned.
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, String>) {
            member = "set";
        }
        // Returned whether or not the text was set, so the check of text() below is what shows
        // that the right member was visited.
        return 3;
    };
    EXPECT_EQ(3, small.visitMember(setText, "text", 4));
    EXPECT_EQ("set", small.text());
    // setText returns nothing but 3, so these -1 results come from the failed lookup and not from
    // the visitor.
    EXPECT_EQ(-1, small.visitMember(setText, 9));
    EXPECT_EQ(-1, small.visitMember(setText, "Text", 4));
    EXPECT_EQ(-1, small.visitMember(setText, "tex", 3));

    // Reading goes through a const reference, and the visitor receives const members. Id 2 gives 2
    // + 1 = 3.
    const Small& view = small;
    EXPECT_EQ(3, view.readMember([](const auto&, const MemberInfo& info) { return info.id() + 1; },
                                 2));
    EXPECT_EQ(-1, view.readMember([](const auto&, const MemberInfo&) { return 0; }, 0));
}

TEST(ChoiceContractTest, Selections)
{
    Shape shape;
    EXPECT_EQ(Shape::NO_SELECTION, shape.selectionId());
    EXPECT_EQ(-1, Shape::NO_SELECTION);
    EXPECT_EQ(-1, shape.visitSelection([](auto&, const SelectionInfo&) { return 0; }));

    // Must succeed before circle() is used, as that accessor belongs to the selected alternative.
    ASSERT_EQ(0, shape.makeSelection(Shape::SELECTION_ID_CIRCLE));
    shape.circle() = 9;
    // An unknown id fails and keeps the selection and its value.
    EXPECT_EQ(-1, shape.makeSelection(3));
    // -1 is the one negative id that makeSelection accepts, as shown further down; -2 is refused
    // like any unknown id.
    EXPECT_EQ(-1, shape.makeSelection(-2));
    EXPECT_EQ(0, shape.selectionId());
    EXPECT_EQ(9, shape.circle());
    // By name: exact and case-sensitive.
    EXPECT_EQ(-1, shape.makeSelection("Box", 3));
    EXPECT_EQ(-1, shape.makeSelection("bo", 2));
    EXPECT_EQ(0, shape.selectionId());
    EXPECT_EQ(0, shape.makeSelection("box", 3));
    EXPECT_EQ(2, shape.selectionId());
    // Starts at a number that is no selection id, so the 2 checked below must have been written by
    // the visitor.
    int seen = -9;
    EXPECT_EQ(5, shape.readSelection([&](const auto&, const SelectionInfo& info) {
        seen = info.id();
        return 5;
    }));
    EXPECT_EQ(2, seen);
    // -1 succeeds and leaves nothing selected.
    EXPECT_EQ(0, shape.makeSelection(-1));
    EXPECT_EQ(Shape::NO_SELECTION, shape.selectionId());

    ASSERT_NE(nullptr, Shape::lookupSelectionInfo("label", 5));
    EXPECT_EQ(FormattingMode::TEXT, Shape::lookupSelectionInfo("label", 5)->formattingMode());
    EXPECT_EQ(nullptr, Shape::lookupSelectionInfo("labels", 6));
    EXPECT_STREQ("circle", Shape::lookupSelectionInfo(0)->name());
    // makeSelection accepts -1 to clear the choice, but no info record exists for it.
    EXPECT_EQ(nullptr, Shape::lookupSelectionInfo(-1));
}

TEST(EnumerationContractTest, Conversions)
{
    using Traits = EnumerationTraits<Color::Value>;
    // Starts at a known enumerator, so that a failed conversion which still wrote to the output
    // would show up.
    Color::Value value = Color::GREEN;
    // Numbers between enumerators fail and change nothing.
    for (int number : {1, 3, 4, 6, -1}) {
        EXPECT_EQ(-1, Traits::fromInt(&value, number)) << number;
        EXPECT_EQ(Color::GREEN, value);
    }
    EXPECT_EQ(0, Traits::fromInt(&value, 5));
    EXPECT_EQ(Color::BLUE, value);
    EXPECT_EQ(5, Traits::toInt(value));
    EXPECT_STREQ("BLUE", Traits::toString(value));
    // A number without an enumerator has no name; the result is null, so callers must check it
    // before using it as a string.
    EXPECT_EQ(nullptr, Traits::toString(static_cast<Color::Value>(3)));

    EXPECT_EQ(0, Traits::fromString(&value, "RED", 3));
    EXPECT_EQ(Color::RED, value);
    // Names match in exact case and full length, and a failed lookup leaves the earlier RED in
    // place.
    EXPECT_EQ(-1, Traits::fromString(&value, "green", 5));
    EXPECT_EQ(-1, Traits::fromString(&value, "GREE", 4));
    EXPECT_EQ(Color::RED, value);
}

TEST(CustomizedTest, FailedSetKeepsOldValue)
{
    // Each pair of calls straddles the type's limit: 2 passes and 3 fails for Limited, four
    // characters pass and five fail for Code. The refused value must not replace the stored one.
    Limited limited;
    EXPECT_EQ(0, limited.fromBaseValue(2));
    EXPECT_EQ(-1, limited.fromBaseValue(3));
    EXPECT_EQ(2, limited.toBaseValue());
    Code code;
    EXPECT_EQ(0, code.fromBaseValue(String("abcd")));
    EXPECT_EQ(-1, code.fromBaseValue(String("abcde")));
    EXPECT_EQ("abcd", code.toBaseValue());
}

TEST(NullableValueTest, PrintForms)
{
    NullableValue<int> absent;
    // A negative spaces-per-level selects the one-line form, which drops the newline but still
    // indents: level 1 with -3 gives three blanks. A negative level gives no indentation, so -2
    // with 4 starts at column 0.
    const struct {
        int level;
        int spaces;
        const char* expected;
    } table[] = {
        {2, 4, "        NULL\n"},
        {2, -1, "  NULL"},  // level x |spaces per level| blanks
        {0, -1, "NULL"},
        {0, 4, "NULL\n"},
        {1, -3, "   NULL"},
        {-2, 4, "NULL\n"},
    };
    for (const auto& row : table) {
        std::ostringstream out;
        absent.print(out, row.level, row.spaces);
        EXPECT_EQ(row.expected, out.str()) << row.level << "," << row.spaces;
    }

    // A stream that is already bad receives nothing, not even the indentation.
    std::ostringstream bad;
    bad.setstate(std::ios_base::badbit);
    absent.print(bad, 1, 4);
    bad.clear();
    EXPECT_EQ("", bad.str());

    NullableValue<String> text;
    text.makeValue(String("abc"));
    std::ostringstream present;
    text.print(present, 1, 2);
    EXPECT_EQ("  abc\n", present.str());
    // Streaming uses the bare form, without indentation or newline, so values can be joined on one
    // line.
    std::ostringstream line;
    line << text << "|" << NullableValue<String>();
    EXPECT_EQ("abc|NULL", line.str());

    NullableValue<bool> flag(true);
    std::ostringstream flagOut;
    flag.print(flagOut, 0, -1);
    EXPECT_EQ("true", flagOut.str());
}

TEST(NullableValueTest, PresenceAndAllocator)
{
    // Declared ahead of the nullable values because they hold its address and must be destroyed
    // before it.
    testing_support::CountingAllocator counting;
    NullableValue<String> text(&counting);
    EXPECT_TRUE(text.isNull());
    EXPECT_EQ(&counting, text.allocator());
    // 100 characters are too long for in-place storage, so the string has to request memory and
    // the allocation count must rise.
    text.makeDefaultValue() = std::string(100, 'x').c_str();
    EXPECT_FALSE(text.isNull());
    EXPECT_EQ(&counting, text.value().get_allocator().allocator());
    EXPECT_GT(counting.allocations(), 0u);
    // Reset destroys the held string and returns its memory, yet the nullable keeps its allocator
    // for the next value.
    text.reset();
    EXPECT_TRUE(text.isNull());
    EXPECT_EQ(0u, counting.outstanding());
    // Still on the same allocator once present again.
    text = String(std::string(64, 'y').c_str());
    EXPECT_EQ(&counting, text.value().get_allocator().allocator());

    NullableValue<String> copy(text, &counting);
    EXPECT_EQ(text, copy);
    // On a value already present, this replaces the contents with a default one instead of keeping
    // them.
    copy.makeDefaultValue();
    EXPECT_TRUE(copy.value().empty());
    EXPECT_NE(text, copy);

    NullableValue<Small> small(&counting);
    EXPECT_EQ(&counting, small.allocator());
    // The allocator is handed down two levels, from the nullable to the Small and on to its text
    // member.
    small.makeDefaultValue().text() = std::string(40, 'z').c_str();
    EXPECT_EQ(&counting, small.value().text().get_allocator().allocator());

    NullableValue<int> number;
    // An int needs no memory, so the nullable reports no allocator.
    EXPECT_EQ(nullptr, number.allocator());
    EXPECT_EQ(0, number.makeDefaultValue());
}

TEST(BerOptionsTest, EncoderOptionsAreACodecValue)
{
    const BerEncoderOptions options;
    EXPECT_EQ(3, options.datetimeFractionalSecondPrecision());
    EXPECT_EQ(0, options.traceLevel());
    EXPECT_EQ(10500, options.orvelVersionConformance());
    EXPECT_TRUE(options.encodeEmptyArrays());
    EXPECT_FALSE(options.encodeDateAndTimeTypesAsBinary());
    EXPECT_FALSE(options.disableUnselectedChoiceEncoding());

    const struct {
        int id;
        const char* name;
        int mode;
    } table[] = {
        {4, "DatetimeFractionalSecondPrecision", FormattingMode::DEC},
        {0, "TraceLevel", FormattingMode::DEC},
        {1, "OrvelVersionConformance", FormattingMode::DEC},
        {2, "EncodeEmptyArrays", FormattingMode::TEXT},
        {3, "EncodeDateAndTimeTypesAsBinary", FormattingMode::TEXT},
        {5, "DisableUnselectedChoiceEncoding", FormattingMode::TEXT},
    };
    for (const auto& row : table) {
        const MemberInfo* byName =
            BerEncoderOptions::findMemberInfo(row.name, static_cast<int>(strlen(row.name)));
        ASSERT_NE(nullptr, byName) << row.name;
        EXPECT_EQ(row.id, byName->id());
        EXPECT_EQ(row.mode, byName->formattingMode());
        // Compares addresses, not contents: both lookups must lead to the same info record.
        EXPECT_EQ(byName, BerEncoderOptions::findMemberInfo(row.id));
        EXPECT_STREQ("", byName->annotation());
    }

    BerEncoderOptions changed;
    changed.setEncodeEmptyArrays(false);
    EXPECT_FALSE(changed == options);
    BerEncoderOptions copy(changed);
    EXPECT_TRUE(copy == changed);
    copy.reset();
    EXPECT_TRUE(copy == options);

    // Generic traversal reaches the fields by id.
    EXPECT_EQ(0, changed.visitMember(
                     [](auto& member, const MemberInfo&) -> int {
                         // Id 4 is an int field. The type test keeps the 6 away from bool members,
                         // where it would convert to true without complaint; the getter below
                         // confirms the write, since the visitor returns 0 either way.
                         if constexpr (std::is_same_v<std::decay_t<decltype(member)>, int>) {
                             member = 6;
                         }
                         return 0;
                     },
                     4));
    EXPECT_EQ(6, changed.datetimeFractionalSecondPrecision());

    std::ostringstream out;
    // The output follows ascending ids, 0 to 5, and not the order of the table above, which begins
    // with id 4.
    out << options;
    EXPECT_EQ("[ traceLevel = 0 orvelVersionConformance = 10500 encodeEmptyArrays = true "
              "encodeDateAndTimeTypesAsBinary = false datetimeFractionalSecondPrecision = 3 "
              "disableUnselectedChoiceEncoding = false ]",
              out.str());
}

TEST(BerOptionsTest, DecoderOptionsAreACodecValue)
{
    const BerDecoderOptions options;
    EXPECT_EQ(32, options.maxDepth());
    EXPECT_EQ(0, options.traceLevel());
    EXPECT_EQ(0x40000000, options.maxSequenceSize());
    // The same number as 0x40000000, in the decimal form that printing produces.
    EXPECT_EQ(1073741824, options.maxSequenceSize());
    EXPECT_TRUE(options.skipUnknownElements());
    EXPECT_TRUE(options.defaultEmptyStrings());

    const struct {
        int id;
        const char* name;
        const char* annotation;
        int mode;
    } table[] = {
        {0, "MaxDepth", "maximum recursion depth", FormattingMode::DEC},
        {2, "TraceLevel", "trace (verbosity) level", FormattingMode::DEC},
        {3, "MaxSequenceSize", "maximum sequence size", FormattingMode::DEC},
        {1, "SkipUnknownElements", "Option to skip unknown elements", FormattingMode::TEXT},
        {4, "DefaultEmptyStrings", "Option to decode empty strings as their default values",
         FormattingMode::TEXT},
    };
    for (const auto& row : table) {
        const MemberInfo* info =
            BerDecoderOptions::findMemberInfo(row.name, static_cast<int>(strlen(row.name)));
        ASSERT_NE(nullptr, info) << row.name;
        EXPECT_EQ(row.id, info->id());
        EXPECT_EQ(static_cast<int>(strlen(row.name)), info->nameLength());
        EXPECT_STREQ(row.annotation, info->annotation());
        EXPECT_EQ(row.mode, info->formattingMode());
    }

    std::ostringstream out;
    // Level 0 with 2 spaces puts the brackets at column 0 and the members one level deeper, at two
    // blanks, with a newline after the closing bracket.
    options.print(out, 0, 2);
    EXPECT_EQ("[\n  maxDepth = 32\n  skipUnknownElements = true\n  traceLevel = 0\n"
              "  maxSequenceSize = 1073741824\n  defaultEmptyStrings = true\n]\n",
              out.str());
}

// Every option record prints its members in member order, labelled by the
// member name with a lower-case first letter; a level indents the bracket
// and the entries, a negative one only the entries and the closing bracket.
TEST(OptionRecordsTest, PrintTheirMembersInOrder)
{
    // Some fields are moved off their defaults, so the expected texts show that current values are
    // printed: the depth reads 7 here, not 32.
    BerDecoderOptions berDecoder;
    berDecoder.setMaxDepth(7);
    berDecoder.setSkipUnknownElements(false);
    BerEncoderOptions berEncoder;
    berEncoder.setTraceLevel(2);
    JsonDecoderOptions jsonDecoder;
    jsonDecoder.setMaxDepth(9);

    const struct {
        const char* d_name;
        // The records are of different types, so each print call is wrapped in a lambda. The
        // lambdas capture by reference, and the records must outlive the table.
        std::function<void(std::ostream&, int, int)> d_print;
        // For a negative level the magnitude sets the depth: -1 with 1 space leaves the opening
        // bracket at column 0, puts the entries at (1 + 1) x 1 = 2 blanks and the closing bracket
        // at 1.
        int d_level;
        int d_spacesPerLevel;
        const char* d_expected;
    } k_CASES[] = {
        {"JSON decoder, one line", [&](std::ostream& s, int l, int n) { jsonDecoder.print(s, l, n); }, 0, -1,
         "[ maxDepth = 9 skipUnknownElements = true ]"},
        {"JSON decoder, level 1", [&](std::ostream& s, int l, int n) { jsonDecoder.print(s, l, n); }, 1, 3,
         "   [\n      maxDepth = 9\n      skipUnknownElements = true\n   ]\n"},
        {"BER decoder, one line", [&](std::ostream& s, int l, int n) { berDecoder.print(s, l, n); }, 0, -1,
         "[ maxDepth = 7 skipUnknownElements = false traceLevel = 0 maxSequenceSize = 1073741824 "
         "defaultEmptyStrings = true ]"},
        {"BER encoder, level -1", [&](std::ostream& s, int l, int n) { berEncoder.print(s, l, n); }, -1, 1,
         "[\n  traceLevel = 2\n  orvelVersionConformance = 10500\n  encodeEmptyArrays = true\n"
         "  encodeDateAndTimeTypesAsBinary = false\n  datetimeFractionalSecondPrecision = 3\n"
         "  disableUnselectedChoiceEncoding = false\n ]\n"},
    };
    for (const auto& c : k_CASES) {
        std::ostringstream out;
        c.d_print(out, c.d_level, c.d_spacesPerLevel);
        EXPECT_EQ(c.d_expected, out.str()) << c.d_name;
    }
    // Streaming must give the same text as print with level 0 and -1 spaces, the first row of the
    // table.
    std::ostringstream streamed;
    streamed << jsonDecoder;
    EXPECT_EQ("[ maxDepth = 9 skipUnknownElements = true ]", streamed.str());
}

}  // namespace
