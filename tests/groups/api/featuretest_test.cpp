// The generator's constructs that the service groupings do not all use yet,
// through a schema of the tests (featuretest.xsd): schema defaults,
// enumerations with gaps, customized strings, date-times, lists of
// enumerations and customized values, an inline choice with a list
// selection, a formatting override, a keyword as an element name, unsigned
// 32- and 16-bit numbers and enumerators named apart from their texts.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/featuretest.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/typetestutil.h"

namespace featuretest_test {
namespace {

using namespace qvlink::api::featuretest;
using api_test::printed;

// Compares the generated featuretest types with tables, values and texts written out in full, so a
// change of the schema, its order or its defaults has to be matched here. Most tests build an
// object, set it by hand or through api_test::Filler, and hold it against an untouched twin, an
// expected text or a copy decoded from BER. Where memory matters, the object gets a
// CountingAllocator and findForeignMemory must come back empty. Each test builds its own objects,
// so no test depends on another having run.
TEST(GeneratorFeatureTest, Descriptors)
{
    // The fifth column is the default. A string shows only as NOT EMPTY there, so the exact text
    // of label is left to the next test.
    const std::vector<std::string> defaults = {
        "0 | count | int32 | one | 5 | 0x1",
        "1 | flag | bool | one | true | 0x4",
        "2 | label | string | one | NOT EMPTY | 0x4",
        "3 | phase | Phase | one | GONE | 0x0",
        "4 | huge | uint64 | one | 18446744073709551615 | 0x1",
        "5 | ratio | double | one | 1.500000 | 0x1",
        "6 | offset | int64 | one | -9 | 0x1",
        "7 | firstPhase | Phase | one | UP | 0x0",
    };
    EXPECT_EQ(defaults, api_test::describe<Defaults>());
    // Members without a schema default show 0, empty, null or the first enumerator. Rows 6, 7 and
    // 8 share the type Phase, yet only phaseNumber ends in 0x1: the formatting override belongs to
    // the member's row, not to the type. The inline choice takes a single row, 12, whatever it can
    // hold.
    const std::vector<std::string> mixed = {
        "0 | default | int32 | one | 0 | 0x1",
        "1 | stamp | DatetimeTz | one | — | 0x0",
        "2 | text | Text | one | empty | 0x4",
        "3 | code | Code | optional | null | 0x4",
        "4 | codes | Code | list | empty | 0x4",
        "5 | small | Small | one | 0 | 0x1",
        "6 | phases | Phase | list | empty | 0x0",
        "7 | phaseNumber | Phase | one | UP | 0x1",
        "8 | maybePhase | Phase | optional | null | 0x0",
        "9 | flags | bool | list | empty | 0x4",
        "10 | defaults | Defaults | optional | null | 0x0",
        "11 | raw | byte array | one | empty | 0x3",
        "12 | Choice | MixedChoice | one | — | 0x10000",
    };
    EXPECT_EQ(mixed, api_test::describe<Mixed>());
    EXPECT_EQ((std::vector<std::string>{"0 | names | list of string | 0x4",
                                        "1 | empty | Empty | 0x0"}),
              api_test::describe<MixedChoice>());
    // The number in front is the enumerator's value and not its position, hence the step from 1 to
    // 3.
    EXPECT_EQ((std::vector<std::string>{"0 | UP", "1 | DOWN", "3 | GONE"}),
              api_test::describe<Phase>());
    EXPECT_EQ(0, Empty::NUM_ATTRIBUTES);

    // The name of a selection leads to the row of the choice that contains it, so both names and
    // empty give row 12. Letter case is ignored in this lookup.
    EXPECT_EQ(&Mixed::MEMBER_INFO[12], Mixed::lookupAttributeInfo("NAMES", 5));
    EXPECT_EQ(&Mixed::MEMBER_INFO[12], Mixed::lookupAttributeInfo("Empty", 5));
    // The table keeps the schema's name even though it is a C++ keyword; only the accessor
    // differs, as defaultValue() in the Print test.
    EXPECT_EQ(&Mixed::MEMBER_INFO[0], Mixed::lookupAttributeInfo("default", 7));
}

TEST(GeneratorFeatureTest, SchemaDefaultsAfterConstructionAndReset)
{
    Defaults defaults;
    EXPECT_EQ(5, defaults.count());
    EXPECT_TRUE(defaults.flag());
    EXPECT_EQ("a \"quoted\" label, long enough", defaults.label());
    EXPECT_EQ(Phase::GONE, defaults.phase());
    // This is the largest 64-bit unsigned number; a default that went through a signed type or a
    // double would not come back intact.
    EXPECT_EQ(18446744073709551615ULL, defaults.huge());
    EXPECT_EQ(1.5, defaults.ratio());
    EXPECT_EQ(-9, defaults.offset());
    EXPECT_EQ(Phase::UP, defaults.firstPhase());

    const Defaults original;
    api_test::Filler().fill(defaults);
    // Without this check the comparison after reset() would also pass if the filler had changed
    // nothing.
    EXPECT_NE(original, defaults);
    defaults.reset();
    EXPECT_EQ(original, defaults);

    testing_support::CountingAllocator allocator;
    // The label's default is long enough to need memory, so the constructor itself has to take it
    // from the given allocator, before anything is assigned.
    const Defaults onAllocator(&allocator);
    EXPECT_TRUE(api_test::findForeignMemory(onAllocator, allocator).empty());
}

TEST(GeneratorFeatureTest, EnumerationWithAGap)
{
    // Starting from DOWN makes a refused conversion visible: fromInt must return -1 for 2 and
    // leave the output as it was.
    Phase::Value value = Phase::DOWN;
    EXPECT_EQ(-1, Phase::fromInt(&value, 2));
    EXPECT_EQ(Phase::DOWN, value);
    EXPECT_EQ(0, Phase::fromInt(&value, 3));
    EXPECT_EQ(Phase::GONE, value);
    // 2 lies between the enumerators 1 and 3, so the cast is well defined, but no text belongs to
    // it and the result is null.
    EXPECT_EQ(nullptr, Phase::toString(static_cast<Phase::Value>(2)));
}

TEST(GeneratorFeatureTest, CustomizedRestrictions)
{
    Code code;
    struct Case {
        const char* d_text;
        int d_result;
        const char* d_kept;
    };
    // One Code object runs through all the cases, so their order counts: d_kept is the last
    // accepted value. After "abcd" is taken, "a", "abcde" and "" are refused and leave "abcd" in
    // place, until "xyz" replaces it. Lengths 2, 3 and 4 pass; 0, 1 and 5 fail.
    const Case cases[] = {
        {"ab", 0, "ab"},     {"abcd", 0, "abcd"}, {"a", -1, "abcd"},
        {"abcde", -1, "abcd"}, {"", -1, "abcd"},  {"xyz", 0, "xyz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.d_result, code.fromBaseValue(qvlink::api::String(c.d_text))) << c.d_text;
        EXPECT_EQ(c.d_kept, code.toBaseValue());
    }
    Text text;
    EXPECT_EQ(0, text.fromBaseValue(qvlink::api::String("")));
    EXPECT_EQ(0, text.fromBaseValue(qvlink::api::String("anything at all")));

    Small small;
    // The upper bound is 2, included. The refused 3 leaves the 2 that was set just before.
    EXPECT_EQ(0, small.fromBaseValue(-100));
    EXPECT_EQ(0, small.fromBaseValue(2));
    EXPECT_EQ(-1, small.fromBaseValue(3));
    EXPECT_EQ(2, small.toBaseValue());

    // A customized string keeps the allocator it was given.
    testing_support::CountingAllocator allocator;
    Mixed mixed(&allocator);
    // The argument is a temporary on the default allocator, so the member has to copy its
    // characters into memory of its own allocator. The list element below must inherit that
    // allocator through the list.
    mixed.text().fromBaseValue(qvlink::api::String("a text well outside the string object"));
    mixed.codes().emplace_back().fromBaseValue(qvlink::api::String("ab"));
    EXPECT_TRUE(api_test::findForeignMemory(mixed, allocator).empty());
}

TEST(GeneratorFeatureTest, Print)
{
    Mixed mixed;
    mixed.defaultValue() = 1;
    mixed.text().fromBaseValue(qvlink::api::String("hello"));
    mixed.code().makeDefaultValue().fromBaseValue(qvlink::api::String("ab"));
    mixed.codes().emplace_back().fromBaseValue(qvlink::api::String("cd"));
    mixed.small().fromBaseValue(-2);
    mixed.phases() = {Phase::UP, Phase::GONE};
    mixed.phaseNumber() = Phase::DOWN;
    mixed.maybePhase().makeValue(Phase::DOWN);
    mixed.flags() = {true, false};
    // The third byte is zero, to show that the length comes from the array and that the byte
    // prints as an escape, \x00.
    mixed.raw() = {'o', 'k', 0};
    mixed.choice().makeNames() = {qvlink::api::String("x"), qvlink::api::String("y")};
    std::string text = printed(mixed, 0, -1);
    // The date-time prints in its own form; what surrounds it is checked.
    const std::size_t stamp = text.find(" stamp = ");
    const std::size_t after = text.find(" text = ");
    // Both positions must be real before they are used in the arithmetic below, hence ASSERT and
    // not EXPECT.
    ASSERT_NE(std::string::npos, stamp);
    ASSERT_NE(std::string::npos, after);
    // " stamp = " has 9 characters, so the erasure starts right behind it and ends before " text =
    // ". The two spaces that meet there are why the expected text has a double space after "stamp
    // =".
    text.erase(stamp + 9, after - stamp - 9);
    // Customized strings such as text and code print bare, while the plain strings in names are
    // quoted.
    EXPECT_EQ("[ default = 1 stamp =  text = hello code = ab codes = [ cd ] small = -2 "
              "phases = [ UP GONE ] phaseNumber = DOWN maybePhase = DOWN flags = [ true false ] "
              "defaults = NULL raw = \"ok\\x00\" choice = [ names = [ \"x\" \"y\" ] ] ]",
              text);

    mixed.choice().makeEmpty();
    mixed.defaults().makeDefaultValue();
    const std::string withDefaults = printed(mixed, 0, -1);
    // Only the nested part is searched for, since the date-time in front of it varies. The quotes
    // inside the label print without an escape.
    EXPECT_NE(std::string::npos,
              withDefaults.find("defaults = [ count = 5 flag = true label = \"a \"quoted\" label, "
                                "long enough\" phase = GONE huge = 18446744073709551615 "
                                "ratio = 1.5 offset = -9 firstPhase = UP ]"))
        << withDefaults;
    // An Empty value prints nothing after its equals sign, which leaves two spaces before the
    // bracket of the choice.
    EXPECT_NE(std::string::npos, withDefaults.find("choice = [ empty =  ] ]")) << withDefaults;
}

TEST(GeneratorFeatureTest, BerRoundTrip)
{
    for (int seed = 0; seed < 4; ++seed) {
        Mixed mixed;
        // The seed is passed to the filler and the round trip is repeated for seeds 0 to 3.
        api_test::Filler(seed).fill(mixed);
        std::string log;
        const std::string bytes = api_test::encodeBer(mixed, &log);
        ASSERT_FALSE(bytes.empty()) << log;
        testing_support::CountingAllocator allocator;
        // The decoder creates optionals, list elements and the selection itself, and all of them
        // must use the allocator of the object it fills.
        Mixed decoded(&allocator);
        ASSERT_EQ(0, api_test::decodeBer(bytes, &decoded, &log)) << log;
        EXPECT_EQ(mixed, decoded) << printed(mixed, 0, -1) << "\n" << printed(decoded, 0, -1);
        EXPECT_TRUE(api_test::findForeignMemory(decoded, allocator).empty())
            << testing::PrintToString(api_test::findForeignMemory(decoded, allocator));

        testing_support::CountingAllocator copyAllocator;
        const Mixed copy(mixed, &copyAllocator);
        EXPECT_EQ(mixed, copy);
        EXPECT_TRUE(api_test::findForeignMemory(copy, copyAllocator).empty());
    }
}

// A record member named by gen:printName keeps that name in every
// constructor: copied and moved onto another allocator, it takes only from
// that allocator, and it prints under the given label.
TEST(GeneratorFeatureTest, APrintNamedMemberIsCopiedAndMovedUnderItsName)
{
    testing_support::CountingAllocator allocator;
    PrintNamed original(&allocator);
    // 100 characters do not fit in the string object, so the copy and the move below really have
    // memory to place.
    original.address() = std::string(100, 'u').c_str();
    original.count() = 3;
    EXPECT_EQ("[ address = \"" + std::string(100, 'u') + "\" count = 3 ]", printed(original, 0, -1));

    testing_support::CountingAllocator copyAllocator;
    const PrintNamed copy(original, &copyAllocator);
    EXPECT_EQ(original, copy);
    EXPECT_TRUE(api_test::findForeignMemory(copy, copyAllocator).empty());

    testing_support::CountingAllocator moveAllocator;
    // The move consumes a separate copy, which keeps original whole for the comparison afterwards.
    PrintNamed source(original, &allocator);
    // The allocators differ, so the move cannot take over the source's memory and has to copy the
    // characters.
    const PrintNamed moved(std::move(source), &moveAllocator);
    EXPECT_EQ(original, moved);
    EXPECT_TRUE(api_test::findForeignMemory(moved, moveAllocator).empty());
}

TEST(GeneratorFeatureTest, UnsignedWidthsAndEnumeratorsNamedApartFromTheirTexts)
{
    EXPECT_EQ((std::vector<std::string>{
                  "0 | address | uint32 | one | 0 | 0x1",
                  "1 | port | uint16 | one | 0 | 0x1",
                  "2 | limit | uint32 | one | 4294967295 | 0x1",
                  "3 | top | uint16 | one | 65535 | 0x1",
                  "4 | maybePort | uint16 | optional | null | 0x1",
                  "5 | level | Level | one | high-water | 0x0",
                  "6 | firstLevel | Level | one | low | 0x0",
              }),
              api_test::describe<Widths>());
    // The texts are what the table, the print and a lookup by name use; the
    // C++ names are only the enumerators'.
    EXPECT_EQ((std::vector<std::string>{"0 | low", "7 | high-water"}), api_test::describe<Level>());
    Level::Value level = Level::LOW;
    // Both texts are 10 characters long, so the refusal comes from the spelling and not from the
    // length. The failed lookup leaves LOW in place.
    EXPECT_EQ(-1, Level::fromString(&level, "HIGH_WATER", 10));
    EXPECT_EQ(Level::LOW, level);
    EXPECT_EQ(0, Level::fromString(&level, "high-water", 10));
    EXPECT_EQ(Level::HIGH_WATER, level);
    EXPECT_STREQ("low", Level::toString(Level::LOW));

    Widths widths;
    EXPECT_EQ(Level::HIGH_WATER, widths.level());
    EXPECT_EQ(Level::LOW, widths.firstLevel());
    const Widths original;
    api_test::Filler().fill(widths);
    EXPECT_NE(original, widths);
    widths.reset();
    EXPECT_EQ(original, widths);

    // The extremes print as unsigned numbers and survive a BER round trip.
    widths.address() = 4294967295u;
    widths.port() = 65535;
    widths.limit() = 0;
    widths.top() = 0;
    // 32768 is the first number that a signed 16-bit type cannot hold.
    widths.maybePort().makeValue(32768);
    widths.level() = Level::LOW;
    EXPECT_EQ("[ address = 4294967295 port = 65535 limit = 0 top = 0 maybePort = 32768 "
              "level = low firstLevel = low ]",
              printed(widths, 0, -1));
    for (int seed = 0; seed < 2; ++seed) {
        // Each round starts from the extremes set above: seed 0 sends them as they are, seed 1
        // overwrites the copy with filled values first.
        Widths value = widths;
        if (seed == 1) {
            api_test::Filler(seed).fill(value);
        }
        std::string log;
        const std::string bytes = api_test::encodeBer(value, &log);
        ASSERT_FALSE(bytes.empty()) << log;
        Widths decoded;
        ASSERT_EQ(0, api_test::decodeBer(bytes, &decoded, &log)) << log;
        EXPECT_EQ(value, decoded) << printed(value, 0, -1) << "\n" << printed(decoded, 0, -1);
    }
}

}  // namespace
}  // namespace featuretest_test
