/*
 * Checks reading and changing values through Aggregate and AggregateRaw, on records that
 * AggregateFixture::make() defines. Most tests start from a newly built Top, reach fields by name,
 * index or path, and store raw values through data() before reading them back with the
 * conversions. Aggregate calls report failure inside the aggregate they return, while the
 * AggregateRaw calls that can fail fill an ErrorAttributes and also return a code. Several handles
 * may look at one storage, so a write through one field handle shows through another. The later
 * tests cover lifetimes, cyclic records, enumerations and choice items.
 */
#include "foundation/selfdesc/aggregate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/elemconversion.h"
#include "foundation/selfdesc/list.h"
#include "testing/countingallocator.h"
#include "tests/foundation/selfdesc/aggregatefixture.h"

namespace qvlink::aggregateTest {
namespace {

using foundation::selfdesc::Aggregate;
using foundation::selfdesc::AggregateError;
using foundation::selfdesc::AggregateRaw;
using foundation::selfdesc::Choice;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::ErrorAttributes;
using foundation::selfdesc::List;
using foundation::selfdesc::Schema;
using foundation::selfdesc::ValueString;
using qvlink::selfdescTesting::AggregateFixture;

// Common form of the two ways of reporting failure, so that a single table can compare code and
// text whichever kind of call a row makes.
struct Outcome {
    int code;
    std::string text;
};

// Takes the error out of the aggregate itself. If a call unexpectedly succeeds, the row still
// fails, because the table expects a nonzero code in every row.
Outcome outcomeOf(const Aggregate& aggregate)
{
    return {aggregate.errorCode(), aggregate.errorMessage()};
}

// The returned code must equal the one stored in the error, so a call that answers one code and
// records another is caught here. The error comes by reference and is read in the body, after the
// call that fills it has finished, so the order in which the arguments are evaluated does not
// matter.
Outcome outcomeOf(int rc, const ErrorAttributes& error)
{
    EXPECT_EQ(rc, error.code());
    return {error.code(), error.description()};
}

// GoogleTest constructs a new fixture object for each test, so values set in d_top by one test are
// gone in the next.
class AggregateTest : public ::testing::Test {
  protected:
    // Must stay declared before d_top: members are initialised in declaration order, and the
    // initialiser of d_top uses this pointer.
    std::shared_ptr<Schema> d_schema = AggregateFixture::make();
    Aggregate d_top{d_schema, "Top"};

    // With VOID the record decides the type: "C" gives a CHOICE, "R" a LIST. Any other type is a
    // request that has to fit the record, and a misfit comes back as an error aggregate, which the
    // caller sees through errorCode().
    Aggregate make(const char* record, int type = ElemType::VOID)
    {
        return Aggregate(d_schema, record, type);
    }
    // Sets the selector in the choice's own header instead of going through AggregateRaw's
    // selection methods. The type check guards the cast: the data of a CHOICE is a Choice, whereas
    // that of a CHOICE_ARRAY_ITEM is a bare ChoiceHeader. A failed ASSERT leaves only this helper,
    // and the calling test runs on.
    static void select(const Aggregate& choice, int index)
    {
        ASSERT_EQ(choice.dataType(), ElemType::CHOICE);
        static_cast<Choice*>(choice.aggregateRaw().data())->header().makeSelection(index);
    }
    // Storing through data() does not touch the null flag, so the flag is cleared separately
    // first. The const reference is no obstacle, since it protects the handle and not the value
    // the handle refers to.
    static void setInt(const Aggregate& value, std::int32_t number)
    {
        ASSERT_EQ(value.dataType(), ElemType::INT);
        value.aggregateRaw().elemRef().makeNonNull();
        *static_cast<std::int32_t*>(value.aggregateRaw().data()) = number;
    }
    // Works as setInt does, for strings. The text is a C string and therefore ends at its first
    // NUL; a value with a NUL inside has to be assigned with an explicit length.
    static void setString(const Aggregate& value, const char* text)
    {
        ASSERT_EQ(value.dataType(), ElemType::STRING);
        value.aggregateRaw().elemRef().makeNonNull();
        *static_cast<ValueString*>(value.aggregateRaw().data()) = text;
    }
};

// Codes and texts, hand-computed from the message templates.
TEST_F(AggregateTest, FailuresGiveTheirCodeAndText)
{
    // The codes have the top bit set, so as int they are negative: 0x80000002 becomes -2147483646.
    // A caller can thus tell them from an index or a length.
    constexpr int recordNeeded = int(0x80000002u);
    constexpr int sequenceNeeded = int(0x80000003u);
    constexpr int unknownName = int(0x80000006u);
    constexpr int indexRange = int(0x80000008u);
    constexpr int notSelected = int(0x8000000Au);
    constexpr int ambiguous = int(0x8000000Eu);

    // The lambdas below capture these handles by reference, so they must live until the loop at
    // the end has run the rows.
    const Aggregate r = make("R");
    const Aggregate c = make("C");
    const Aggregate p = make("P");
    const Aggregate i = d_top.field("i");
    // Selecting field 0 is what makes the two rows that ask for field 2 and for "y" fail with
    // notSelected, as both fields do exist in C.
    select(c, 0);

    List unconstrained;
    std::uint32_t flag = 0;
    // A LIST view without a record definition, which is what the expected texts call
    // unconstrained. It refers to the list and the flag above by address, so both must outlive it.
    const AggregateRaw bare(d_schema.get(), nullptr, &unconstrained, ElemType::LIST, &flag);

    struct Row {
        const char* what;
        // Held as a function so that the call happens inside the loop, under the row's trace, and
        // not while the table is being built.
        std::function<Outcome()> run;
        int code;
        const char* text;
    };
    const std::vector<Row> rows = {
        {"init with an unknown record", [&] { return outcomeOf(make("X")); }, recordNeeded,
         "Unable to find record \"X\" in schema"},
        {"init of INT with a record", [&] { return outcomeOf(make("R", ElemType::INT)); },
         recordNeeded,
         "Attempt to specify a record definition when constructing an object of non-aggregate "
         "type INT"},
        {"init of LIST with a choice record", [&] { return outcomeOf(make("C", ElemType::LIST)); },
         sequenceNeeded, "Attempt to create a LIST aggregate from non-SEQUENCE record def \"C\""},
        {"init of TABLE with a choice record",
         [&] { return outcomeOf(make("C", ElemType::TABLE)); }, sequenceNeeded,
         "Attempt to create a TABLE aggregate from non-SEQUENCE record def \"C\""},
        {"init of CHOICE with a sequence record",
         [&] { return outcomeOf(make("R", ElemType::CHOICE)); }, int(0x80000004u),
         "Attempt to create a CHOICE aggregate from non-CHOICE record def \"R\""},
        {"init of CHOICE_ARRAY with a sequence record",
         [&] { return outcomeOf(make("R", ElemType::CHOICE_ARRAY)); }, int(0x80000004u),
         "Attempt to create a CHOICE_ARRAY aggregate from non-CHOICE record def \"R\""},
        {"a name the record lacks", [&] { return outcomeOf(r.field("nope")); }, unknownName,
         "Invalid field name \"nope\" in LIST \"R\" passed to field or setField"},
        {"a name on an unconstrained LIST",
         [&] {
             // Works on a copy, because bare is const and the last row uses it again.
             AggregateRaw view = bare;
             ErrorAttributes error;
             return outcomeOf(view.descendIntoFieldByName(&error, "nope"), error);
         },
         recordNeeded,
         "Attempt to call field or setField with field name \"nope\" on unconstrained LIST"},
        {"a name on an INT", [&] { return outcomeOf(i.field("x")); }, recordNeeded,
         "Attempt to call field or setField with field name \"x\" on array type: INT"},
        {"a name on an INT_ARRAY", [&] { return outcomeOf(d_top.field({"ia", "x"})); },
         recordNeeded,
         "Attempt to call field or setField with field name \"x\" on array type: INT_ARRAY"},
        {"a name in the unnamed record", [&] { return outcomeOf(d_top.field({"nameless", "m"})); },
         unknownName, "Invalid field name \"m\" in LIST \"(anonymous)\" passed to field or setField"},
        {"field index 5 of R",
         [&] {
             AggregateRaw out;
             ErrorAttributes error;
             return outcomeOf(r.aggregateRaw().fieldByIndex(&out, &error, 5), error);
         },
         indexRange, "Invalid field index 5 specified for LIST \"R\""},
        {"field index -1 of R",
         [&] {
             // The index -1 is refused on a LIST. On a CHOICE with nothing selected the same index
             // succeeds and gives an empty view, as TheSelectionOfAChoice shows.
             AggregateRaw out;
             ErrorAttributes error;
             return outcomeOf(r.aggregateRaw().fieldByIndex(&out, &error, -1), error);
         },
         indexRange, "Invalid field index -1 specified for LIST \"R\""},
        {"a field index on an INT",
         [&] {
             AggregateRaw out;
             ErrorAttributes error;
             return outcomeOf(i.aggregateRaw().fieldByIndex(&out, &error, 0), error);
         },
         recordNeeded, "Attempt to access field index 0 on non-record type INT"},
        {"field 2 of C while 0 is selected",
         [&] {
             // Index 2 is in range for C, so the refusal comes from the selection alone. The text
             // carries both numbers, the field asked for and the field selected.
             AggregateRaw out;
             ErrorAttributes error;
             return outcomeOf(c.aggregateRaw().fieldByIndex(&out, &error, 2), error);
         },
         notSelected, "Attempt to access field 2 in CHOICE \"C\" but field 0 is currently selected"},
        {"a name of C other than the selection", [&] { return outcomeOf(c.field("y")); },
         notSelected, "Attempt to access field 1 in CHOICE \"C\" but field 0 is currently selected"},
        {"the only anonymous field of P",
         [&] {
             // Called without an index, anonymousField needs the record to have a single unnamed
             // field. P has two, so the caller would have to pass 0 or 1.
             AggregateRaw out;
             ErrorAttributes error;
             return outcomeOf(p.aggregateRaw().anonymousField(&out, &error), error);
         },
         ambiguous, "Called anonymousField for  \"P\" that contains ambiguous anonymous fields"},
        {"the only anonymous field of R",
         [&] {
             AggregateRaw out;
             ErrorAttributes error;
             return outcomeOf(r.aggregateRaw().anonymousField(&out, &error), error);
         },
         indexRange, "Called anonymousField for LIST \"R\" that contains no anonymous fields"},
        {"anonymous field 3 of P",
         [&] {
             // With an explicit index the ambiguity no longer matters, and an index past the last
             // unnamed field is a plain range error.
             AggregateRaw out;
             ErrorAttributes error;
             return outcomeOf(p.aggregateRaw().anonymousField(&out, &error, 3), error);
         },
         indexRange, "Invalid index 3passed to anonymousField for LIST \"P\""},
        {"an anonymous field of an unconstrained LIST",
         [&] {
             AggregateRaw out;
             ErrorAttributes error;
             return outcomeOf(bare.anonymousField(&out, &error), error);
         },
         recordNeeded, "Called anonymousField on unconstrained LIST object"},
    };
    // EXPECT is used here instead of ASSERT so that one wrong row does not keep the rest from
    // running; the trace names the row that failed.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome outcome = row.run();
        EXPECT_EQ(outcome.code, row.code);
        EXPECT_EQ(outcome.text, row.text);
    }
}

TEST_F(AggregateTest, InitPicksTheTypeFromTheRecord)
{
    EXPECT_EQ(make("C").dataType(), ElemType::CHOICE);
    EXPECT_EQ(make("R").dataType(), ElemType::LIST);
    // An explicit type is accepted where it suits the kind of record: TABLE for a sequence,
    // CHOICE_ARRAY for a choice. The opposite pairings are among the failures above.
    EXPECT_EQ(make("R", ElemType::TABLE).dataType(), ElemType::TABLE);
    EXPECT_EQ(make("C", ElemType::CHOICE_ARRAY).dataType(), ElemType::CHOICE_ARRAY);

    // Deep initialisation: defaults, null columns without one, non-null
    // constrained containers that are not nullable, null nullable ones.
    EXPECT_EQ(d_top.field("i").asInt(), 5);
    EXPECT_FALSE(d_top.field("i").isNull());
    EXPECT_TRUE(d_top.field("j").isNull());
    EXPECT_TRUE(d_top.field("r").isNull());
    EXPECT_TRUE(d_top.field("rows").isNull());
    EXPECT_FALSE(d_top.field("plain").isNull());
    EXPECT_FALSE(d_top.field("ch").isNull());
    // Only the code matters here: the whole path resolves in a newly built Top, without anything
    // having been filled in first.
    EXPECT_EQ(d_top.field({"sv", "depth"}).errorCode(), 0);
    EXPECT_FALSE(d_top.isNull());
}

TEST_F(AggregateTest, NamesInsideAnonymousFieldsAreReachedInOneCall)
{
    const Aggregate sv = d_top.field("sv");
    setInt(sv.field("depth"), 12);
    // The value was written through a handle made from sv and is read along a path from d_top, so
    // both have to lead to the same storage.
    EXPECT_EQ(d_top.field({"sv", "depth"}).asInt(), 12);

    // Through an unnamed LIST and an unnamed CHOICE to the selection.
    AggregateRaw inner;
    AggregateRaw choiceView;
    ErrorAttributes error;
    // Walks down one unnamed field at a time to get hold of the choice, since a selection must
    // exist before a field in it can be reached by name.
    ASSERT_EQ(sv.aggregateRaw().anonymousField(&inner, &error), 0);
    ASSERT_EQ(inner.anonymousField(&choiceView, &error), 0);
    ASSERT_EQ(choiceView.dataType(), ElemType::CHOICE);
    // Index 1 is "y". Without this step the lookup of "y" below would meet a choice in which
    // another field, or none, is selected, and would fail.
    static_cast<Choice*>(choiceView.data())->header().makeSelection(1);
    const Aggregate y = sv.field("y");
    ASSERT_EQ(y.errorCode(), 0) << y.errorMessage();
    EXPECT_EQ(y.dataType(), ElemType::STRING);
    // The definition is that of "y" itself, not of one of the unnamed containers passed on the
    // way.
    EXPECT_EQ(y.fieldDef()->name(), std::string("y"));
    // hasField looks through unnamed fields too, so it agrees with what field() can reach.
    EXPECT_TRUE(sv.hasField("y"));
    EXPECT_FALSE(sv.hasField("nope"));
}

TEST_F(AggregateTest, TheSelectionOfAChoice)
{
    const Aggregate c = make("C");
    // Nothing selected: an empty aggregate, no error.
    for (const Aggregate& empty : {c.field(""), c.field({""})}) {
        // An empty name asks for the current selection. Having none is a valid answer, so a caller
        // who tests only errorCode() can still be holding a null data pointer and must look at the
        // type or the data before using it.
        EXPECT_EQ(empty.errorCode(), 0);
        EXPECT_EQ(empty.dataType(), ElemType::VOID);
        EXPECT_EQ(empty.aggregateRaw().data(), nullptr);
        EXPECT_TRUE(empty.isNull());
    }
    AggregateRaw out;
    ErrorAttributes error;
    // Here -1 equals the current selector, "nothing selected", so the call succeeds and yields an
    // empty view.
    EXPECT_EQ(c.aggregateRaw().fieldByIndex(&out, &error, -1), 0);
    EXPECT_EQ(out.dataType(), ElemType::VOID);

    select(c, 2);
    // Once field 2 is selected, the empty name and the name "z" lead to the same data, as the
    // pointer comparison below confirms.
    const Aggregate z = c.field("");
    EXPECT_EQ(z.dataType(), ElemType::LIST);
    EXPECT_EQ(z.recordDef(), d_schema->lookupRecord("R"));
    EXPECT_EQ(c.field("z").aggregateRaw().data(), z.aggregateRaw().data());
}

TEST_F(AggregateTest, AnErrorAggregateKeepsItsFirstError)
{
    const Aggregate first = d_top.field("nope");
    // The path goes on from an aggregate that is already an error. The first error is carried
    // along unchanged, so a caller may chain several steps and check once at the end.
    const Aggregate later = first.field({"other", 3});
    EXPECT_EQ(later.errorCode(), int(0x80000006u));
    EXPECT_EQ(later.errorMessage(),
              "Invalid field name \"nope\" in LIST \"Top\" passed to field or setField");
    // makeError follows the same rule: on an aggregate that already holds an error, the new code
    // and text are dropped.
    EXPECT_EQ(first.makeError(int(0x80000009u), "other %d", 1).errorMessage(),
              first.errorMessage());
    // A code of 0 makes no error.
    EXPECT_FALSE(d_top.makeError(0, "nothing").isError());
    // An error aggregate holds no value.
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(first.asString(), "");
    // The smallest int is the unset INT, so a caller of asInt() cannot tell an error from a null
    // value without asking isError().
    EXPECT_EQ(first.asInt(), std::numeric_limits<int>::min());
}

TEST_F(AggregateTest, ErrorTextsAreFixedFormatsCutAt511)
{
    // A name is only an argument: conversions inside it stay as they are.
    EXPECT_EQ(d_top.field("a%sb%n").errorMessage(),
              "Invalid field name \"a%sb%n\" in LIST \"Top\" passed to field or setField");
    // The text before the name, up to and including the opening quote, has 20 characters. A cut at
    // 511 therefore keeps 491 of the 600 letters and loses the closing quote and the rest of the
    // template.
    const std::string name(600, 'n');
    const std::string text = d_top.field(name.c_str()).errorMessage();
    EXPECT_EQ(text.size(), 511u);
    EXPECT_EQ(text, ("Invalid field name \"" + name).substr(0, 511));
}

TEST_F(AggregateTest, EnumerationValues)
{
    // This field is a STRING constrained by an enumeration in which RED is 3 and GREEN is 5. Field
    // "e" below is an INT constrained in the same way.
    const Aggregate s = d_top.field("s");
    struct Case {
        const char* text;
        int asInt;
        bool asBool;
        std::int64_t asInt64;
    };
    // A known name converts to its number, so "RED" is 3 and also true. An empty string gives the
    // unset value of each integer type. "7" is not an enumerator name, so it is parsed as a
    // number.
    const Case cases[] = {
        {"RED", 3, true, 3},
        {"", std::numeric_limits<int>::min(), false, std::numeric_limits<std::int64_t>::min()},
        {"7", 7, false, 7},  // not a name: read as text (not a BOOL text)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setString(s, c.text);
        EXPECT_EQ(s.asInt(), c.asInt);
        EXPECT_EQ(s.asBool(), c.asBool);
        EXPECT_EQ(s.asInt64(), c.asInt64);
        // The text comes back as stored; that it names an enumerator changes nothing for
        // asString().
        EXPECT_EQ(s.asString(), c.text);
    }

    const Aggregate e = d_top.field("e");
    // A number without an enumerator is written as plain digits, while 5 in the next step becomes
    // its name.
    setInt(e, 9);  // not an enumerator
    EXPECT_EQ(e.asString(), "9");
    setInt(e, 5);
    EXPECT_EQ(e.asString(), "GREEN");
    EXPECT_EQ(e.asDouble(), 5.0);
    setInt(e, 0);
    EXPECT_FALSE(e.asBool());
    EXPECT_EQ(e.asString(), "0");
    // The unset INT stays unset when widened: it becomes the smallest int64 and not -2147483648,
    // and as text it is empty instead of showing digits.
    setInt(e, std::numeric_limits<int>::min());
    EXPECT_EQ(e.asInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(e.asString(), "");
}

// INT and STRING values read back as themselves, through a plain field and
// through one an enumeration constrains, exactly as the general conversions
// give them: unset, extreme, unknown to the enumeration, empty, long and
// with a NUL inside.
TEST_F(AggregateTest, IntAndStringValuesReadBackAsTheConversionsGiveThem)
{
    const Aggregate plainInt = d_top.field("j");
    const Aggregate enumInt = d_top.field("e");
    // The braces copy the two handles, but a copy refers to the same storage, so setInt still
    // changes the fields of d_top.
    for (const Aggregate& value : {plainInt, enumInt}) {
        for (const std::int32_t number : {0, -1, 3, 5, 9, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max()}) {
            setInt(value, number);
            std::int32_t converted = 0;
            // Runs the general conversion on the same raw storage as a second reference, so that
            // asInt() is held both to the number written and to what the conversion gives.
            ASSERT_EQ(foundation::selfdesc::convertToInt(&converted, value.aggregateRaw().data(),
                                                         ElemType::INT),
                      0);
            EXPECT_EQ(value.asInt(), number);
            EXPECT_EQ(value.asInt(), converted);
        }
    }
    const Aggregate plainText = d_top.field({"sv", "title"});
    const Aggregate enumText = d_top.field("s");
    // The length is passed because a string built from the literal alone would end at the NUL and
    // hold just "a".
    const std::string withNul("a\0b", 3);
    for (const Aggregate& value : {plainText, enumText}) {
        for (const std::string& text :
             {std::string(), std::string("RED"), std::string("PURPLE"), std::string("7"),
              std::string(40, 'x'), withNul}) {
            value.aggregateRaw().elemRef().makeNonNull();
            // Assigned by pointer and length, as setString would cut the third character off
            // withNul.
            static_cast<ValueString*>(value.aggregateRaw().data())->assign(text.data(), text.size());
            std::string converted;
            ASSERT_EQ(foundation::selfdesc::convertToString(
                          &converted, value.aggregateRaw().data(), ElemType::STRING),
                      0);
            EXPECT_EQ(value.asString(), text);
            EXPECT_EQ(value.asString(), converted);
        }
    }
}

TEST_F(AggregateTest, FailedConversionsGiveTheUnsetValue)
{
    // A DATE, which has no conversion to double, so asDouble() has to answer the unset value.
    const Aggregate d = d_top.field("d");
    const double unset = foundation::selfdesc::unsetDouble();
    const double got = d.asDouble();
    // Compares the bytes, which also works if the unset value is one that does not compare equal
    // to itself, as a NaN does not.
    EXPECT_EQ(std::memcmp(&got, &unset, sizeof got), 0);
    EXPECT_EQ(d_top.field("i").asString(), "5");
    EXPECT_EQ(d_top.field("i").asInt64(), 5);
    EXPECT_EQ(Aggregate().asString(), "");
    EXPECT_EQ(d_top.field("nope").asString(), "");
}

TEST_F(AggregateTest, NullState)
{
    // makeNull and makeDefaultValue of a scalar with a default.
    const Aggregate i = d_top.field("i");
    // Making the value null also makes it read as the unset INT; the old 5 is not visible any
    // more.
    i.makeNull();
    EXPECT_TRUE(i.isNull());
    EXPECT_EQ(i.asInt(), std::numeric_limits<int>::min());
    // makeDefaultValue acts on a null value, so i gets its default of 5 back. The next step shows
    // that a value already set to 8 survives the same call.
    i.makeDefaultValue();
    EXPECT_FALSE(i.isNull());
    EXPECT_EQ(i.asInt(), 5);
    // A non-null value is left alone.
    setInt(i, 8);
    i.makeDefaultValue();
    EXPECT_EQ(i.asInt(), 8);

    // A null LIST of R gets R's columns and defaults.
    const Aggregate r = d_top.field("r");
    ASSERT_TRUE(r.isNull());
    // The name is known to R, yet the null LIST has no columns, so the failure is the index range
    // code ending in 8 and not the unknown name code ending in 6.
    EXPECT_EQ(r.field("a").errorCode(), int(0x80000008u));
    r.makeDefaultValue();
    EXPECT_FALSE(r.isNull());
    EXPECT_EQ(d_top.field({"r", "a"}).asInt(), 5);
    // Column b has no default value, so filling the LIST creates the column but leaves it null.
    EXPECT_TRUE(d_top.field({"r", "b"}).isNull());

    // The top level's own flag.
    d_top.makeNull();
    EXPECT_TRUE(d_top.isNull());
    const Aggregate again(d_schema, "Top");
    again.makeNull();
    ASSERT_TRUE(again.isNull());
    again.makeDefaultValue();
    EXPECT_FALSE(again.isNull());
    EXPECT_EQ(again.field("i").asInt(), 5);
    // Field access clears the top-level flag (a failed one does not).
    *again.aggregateRaw().topLevelNullFlag() = 1;
    (void)again.field("nope");
    // The failed access has to come first: a successful one clears the flag, and this check would
    // then show nothing.
    EXPECT_TRUE(again.isNull());
    (void)again.field("i");
    EXPECT_FALSE(again.isNull());
}

TEST_F(AggregateTest, AFieldKeepsTheTreeAlive)
{
    // Declared before leaf so that it is destroyed after it; the tree returns its memory to this
    // allocator when the last handle goes.
    testing_support::CountingAllocator allocator;
    // Lives outside the inner block, so that it is the one handle left once root and copy are
    // gone.
    Aggregate leaf;
    {
        const Aggregate root(d_schema, "Top", ElemType::VOID, &allocator);
        EXPECT_GT(allocator.outstanding(), 0u);
        leaf = root.field({"sv", "depth"});
        Aggregate copy(root);
        const Aggregate& self = copy;
        copy = self;  // self-assignment does nothing
        copy = leaf;
    }
    // Root and copy have been destroyed, yet the memory is still in use: a handle to a nested
    // field is enough to keep the whole tree.
    EXPECT_GT(allocator.outstanding(), 0u);
    setInt(leaf, 4);
    EXPECT_EQ(leaf.asInt(), 4);
    // Overwriting the last handle frees the tree, and the count of outstanding memory has to drop
    // to zero at that point.
    leaf = Aggregate();
    EXPECT_EQ(allocator.outstanding(), 0u);
    EXPECT_EQ(allocator.foreignFrees(), 0);
}

// The schema lives while any aggregate into it does, however it was
// reached (a field, a nested field, the empty selection of a choice), and
// goes with the last of them; an error or empty aggregate holds none.
TEST(AggregateSchemaLifeTest, TheSchemaLivesWhileAnyAggregateIntoItDoes)
{
    // A plain TEST is used because the fixture keeps a schema pointer of its own, which would stop
    // the weak pointer from ever expiring.
    std::shared_ptr<Schema> schema = AggregateFixture::make();
    const Schema* address = schema.get();
    const std::weak_ptr<Schema> watch = schema;
    Aggregate top(schema, "Top");
    Aggregate choice(schema, "C");
    // Gives up the test's own reference. From here on only the aggregates keep the schema alive.
    schema.reset();
    Aggregate leaf = top.field({"sv", "depth"});
    Aggregate nothingSelected = choice.field("");
    const Aggregate error = top.field("nope");
    top = Aggregate();
    choice = Aggregate();
    // top and choice are empty now, so leaf and nothingSelected are the two remaining owners; the
    // error aggregate does not count.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(leaf.schemaPtr().get(), address);
    EXPECT_EQ(nothingSelected.schemaPtr().get(), address);
    EXPECT_EQ(nothingSelected.dataType(), ElemType::VOID);
    EXPECT_EQ(error.schemaPtr(), nullptr);
    EXPECT_EQ(Aggregate().schemaPtr(), nullptr);
    // Dereferencing the plain address is valid only while leaf or nothingSelected still holds the
    // schema, so this has to stay above the resets.
    EXPECT_EQ(leaf.fieldDef(), &address->lookupRecord("T")->field(0)) << "the definitions live";
    leaf = Aggregate();
    EXPECT_FALSE(watch.expired());
    // nothingSelected has no value but does hold the schema, so the schema expires only now and
    // not with leaf in the step before.
    nothingSelected = Aggregate();
    EXPECT_TRUE(watch.expired());
}

// Without the mend, the second level looks "target" up afresh in CycleB,
// whose first unnamed field leads back into CycleA (a null LIST here).
TEST_F(AggregateTest, TheCyclicDescentFollowsThePathFoundAtTheStart)
{
    const Aggregate a = make("CycleA");
    AggregateRaw list;
    ErrorAttributes error;
    ASSERT_EQ(a.aggregateRaw().fieldByIndex(&list, &error, 0), 0);
    // Field 0 is a null LIST without columns, so it has to be filled before the descent can get
    // through it.
    list.makeDefaultValue();
    const Aggregate missing = a.field("target");
    // The name was found and the descent reached choice K, where nothing is selected yet. That is
    // why the text speaks of field -1 and the code is the selection one instead of the unknown
    // name one.
    EXPECT_EQ(missing.errorCode(), int(0x8000000Au));
    EXPECT_EQ(missing.errorMessage(),
              "Attempt to access field 0 in CHOICE \"K\" but field -1 is currently selected");
    AggregateRaw k;
    ASSERT_EQ(list.fieldByIndex(&k, &error, 1), 0);
    // Selects field 0 of K, the field the previous attempt was refused, so the same call now
    // succeeds.
    static_cast<Choice*>(k.data())->header().makeSelection(0);
    const Aggregate target = a.field("target");
    ASSERT_EQ(target.errorCode(), 0) << target.errorMessage();
    EXPECT_EQ(target.dataType(), ElemType::INT);
    EXPECT_EQ(target.recordDef(), nullptr);
    EXPECT_EQ(target.aggregateRaw().parentType(), ElemType::CHOICE);
}

TEST_F(AggregateTest, TypeCategories)
{
    List list;
    // The temporary vector lives until the end of this statement, long enough for the call. One
    // INT column does not match the three of R, which is enough here because the row view is asked
    // only for its category.
    list.resetTypes(std::vector<int>{ElemType::INT}.data(), 1);
    const foundation::selfdesc::RecordDef* r = d_schema->lookupRecord("R");
    const AggregateRaw row(d_schema.get(), r, &list.row(), ElemType::ROW, nullptr);
    foundation::selfdesc::ChoiceHeader header(nullptr, 0);
    const AggregateRaw item(d_schema.get(), d_schema->lookupRecord("C"), &header,
                            ElemType::CHOICE_ARRAY_ITEM, nullptr);
    struct Case {
        const char* what;
        // A raw view copied out of a temporary Aggregate. The storage it refers to belongs to
        // d_top, which outlives the table.
        AggregateRaw view;
        int category;
    };
    // Arrays come first: an INT_ARRAY of an enumeration is category 1, while a single INT of an
    // enumeration is 4. Records are 6, choices 2, and plain scalars 7, a group that VOID joins.
    const Case cases[] = {
        {"INT_ARRAY of an enumeration", d_top.field("ib").aggregateRaw(), 1},
        {"TABLE", d_top.field("plain").aggregateRaw(), 1},
        {"DECIMAL64_ARRAY", d_top.field("da").aggregateRaw(), 1},
        {"INT of an enumeration", d_top.field("e").aggregateRaw(), 4},
        {"STRING of an enumeration", d_top.field("s").aggregateRaw(), 4},
        {"INT", d_top.field("i").aggregateRaw(), 7},
        {"DATE", d_top.field("d").aggregateRaw(), 7},
        {"LIST", d_top.aggregateRaw(), 6},
        {"ROW", row, 6},
        {"CHOICE", d_top.field("ch").aggregateRaw(), 2},
        {"CHOICE_ARRAY_ITEM", item, 2},
        {"VOID", AggregateRaw(), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.view.typeCategory(), c.category);
    }
}

TEST_F(AggregateTest, AttributeInfo)
{
    const auto* ided = d_schema->lookupRecord("Ided");
    const auto* top = d_schema->lookupRecord("Top");
    // Position and id differ here: the field at index 1 of this record carries id 20.
    const auto second = AggregateRaw::attributeInfo(ided, 1);
    EXPECT_EQ(second.record, ided);
    EXPECT_EQ(second.index, 1);
    EXPECT_EQ(second.id, 20);
    const int rows = top->fieldIndexExtended("rows");
    const auto info = AggregateRaw::attributeInfo(top, rows);
    // Top gives its fields no ids, so the position stands in for the id.
    EXPECT_EQ(info.id, rows);
    EXPECT_EQ(info.formattingMode, 0x80000);
    EXPECT_TRUE(info.nullable);
    EXPECT_FALSE(info.hasDefault);
    const auto i = AggregateRaw::attributeInfo(top, 0);
    EXPECT_FALSE(i.nullable);
    EXPECT_TRUE(i.hasDefault);

    // Field lookups by id: the id itself when the record has none.
    EXPECT_EQ(ided->fieldIndexById(20), 1);
    // Position 1 exists in this record but no field has id 1. Once a record has ids, positions are
    // not accepted in their place.
    EXPECT_EQ(ided->fieldIndexById(1), -1);
    EXPECT_EQ(top->fieldIndexById(3), 3);
    // One past the last position, the first value that must be refused.
    EXPECT_EQ(top->fieldIndexById(top->numFields()), -1);
    EXPECT_EQ(top->fieldIndexById(-1), -1);
}

TEST_F(AggregateTest, EnumeratorSetting)
{
    const Aggregate s = d_top.field("s");
    const AggregateRaw& raw = s.aggregateRaw();
    // The field has to start null so that the refused calls below can be shown to leave it so.
    ASSERT_TRUE(s.isNull());
    EXPECT_EQ(raw.setEnumeratorName("BLUE", 4), -1);
    EXPECT_EQ(raw.setEnumeratorName("RED\0", 4), -1);  // a NUL inside the length
    EXPECT_EQ(raw.setEnumeratorId(4), -1);
    EXPECT_TRUE(s.isNull());
    // On a STRING field the id is stored as its name, so 3 reads back as "RED".
    EXPECT_EQ(raw.setEnumeratorId(3), 0);
    EXPECT_FALSE(s.isNull());
    EXPECT_EQ(s.asString(), "RED");
    // Only the first 5 characters count, so the name is "GREEN"; the text need not end where the
    // name does.
    EXPECT_EQ(raw.setEnumeratorName("GREENISH", 5), 0);
    EXPECT_EQ(s.asString(), "GREEN");

    const Aggregate e = d_top.field("e");
    EXPECT_EQ(e.aggregateRaw().setEnumeratorName("RED", 3), 0);
    EXPECT_FALSE(e.isNull());
    // Reads the storage directly to show that an INT field holds the number 3 and not the name.
    EXPECT_EQ(*static_cast<const std::int32_t*>(e.aggregateRaw().data()), 3);

    // No enumeration: refused, nothing changes.
    const Aggregate j = d_top.field("j");
    EXPECT_EQ(j.aggregateRaw().setEnumeratorId(3), -1);
    EXPECT_TRUE(j.isNull());
}

// Unlike makeDefaultValue, which leaves a non-null value alone, resetToDefault replaces it: i goes
// from 8 back to 5 here, whereas in NullState it kept its 8. A field without a default, such as j,
// becomes null.
TEST_F(AggregateTest, ResetToDefault)
{
    const Aggregate j = d_top.field("j");
    setInt(j, 4);
    j.aggregateRaw().resetToDefault();
    EXPECT_TRUE(j.isNull());
    const Aggregate i = d_top.field("i");
    setInt(i, 8);
    i.aggregateRaw().resetToDefault();
    EXPECT_FALSE(i.isNull());
    EXPECT_EQ(i.asInt(), 5);
    // A non-nullable LIST is shaped afresh.
    const Aggregate sv = d_top.field("sv");
    setInt(sv.field("depth"), 3);
    sv.aggregateRaw().resetToDefault();
    EXPECT_FALSE(sv.isNull());
    // The 3 written before is gone, because depth has no default to return to.
    EXPECT_TRUE(sv.field("depth").isNull());
}

TEST_F(AggregateTest, SelectionNamesTakeALength)
{
    const Aggregate c = make("C");
    const AggregateRaw& raw = c.aggregateRaw();
    // With length 1 the name is "x", which C has; with length 2 it is "xy", which it lacks. A NUL
    // counted by the length also belongs to the name and spoils the match.
    EXPECT_TRUE(raw.hasSelectionNamed("xyz", 1));
    EXPECT_FALSE(raw.hasSelectionNamed("xyz", 2));
    EXPECT_FALSE(raw.hasSelectionNamed("x\0", 2));
    // An empty name does not match here, although field("") accepts it to mean the current
    // selection.
    EXPECT_FALSE(raw.hasSelectionNamed("", 0));
    EXPECT_EQ(raw.makeSelectionNamed("nope", 4), -1);
    // The refused selection has left the selector at -1, nothing selected.
    EXPECT_EQ(raw.selectorIndex(), -1);
    // Through the unnamed LIST of S into the unnamed CHOICE.
    EXPECT_TRUE(d_top.field("sv").aggregateRaw().hasSelectionNamed("y", 1));
    // Asking a value that is no choice is not an error; the answer is simply false.
    EXPECT_FALSE(d_top.field("i").aggregateRaw().hasSelectionNamed("y", 1));

    const std::string longName(200, 'q');
    EXPECT_FALSE(raw.hasSelectionNamed(longName.data(), 200));
    EXPECT_EQ(raw.makeSelectionNamed(longName.data(), 200), -1);
}

TEST(AggregateLongNameTest, ALongSelectionNameActsAsAShortOne)
{
    using foundation::selfdesc::FieldSpec;
    using foundation::selfdesc::RecordDef;
    auto schema = std::make_shared<Schema>();
    RecordDef* choice = schema->createRecord("L", RecordDef::CHOICE);
    const std::string longName(200, 'q');
    FieldSpec spec(ElemType::INT);
    choice->appendField(spec, nullptr, "short");
    choice->appendField(spec, nullptr, longName.c_str());
    const Aggregate aggregate(schema, "L");
    const AggregateRaw& raw = aggregate.aggregateRaw();
    for (const std::string& name : {std::string("short"), longName}) {
        SCOPED_TRACE(name.size());
        // The extra letters make the lookup fail if it reads past the given length, for the
        // 5-character name as well as for the 200-character one.
        const std::string padded = name + "tail";
        EXPECT_TRUE(raw.hasSelectionNamed(padded.data(), int(name.size())));
        EXPECT_EQ(raw.makeSelectionNamed(padded.data(), int(name.size())), 0);
        EXPECT_EQ(raw.selectorIndex(), name.size() == 5 ? 0 : 1);
        // Neither field has a default value, yet the selected one is non-null right after the
        // selection.
        EXPECT_FALSE(aggregate.field("").isNull());
    }
}


// A choice-array item reads its null state from its own header, not from
// the array's item bit.
TEST_F(AggregateTest, AChoiceArrayItemIsNullByItsHeader)
{
    const Aggregate chs = d_top.field("chs");
    ErrorAttributes error;
    ASSERT_EQ(chs.aggregateRaw().insertItems(&error, 0, 1), 0) << error.description();
    const Aggregate item = chs[0];
    ASSERT_EQ(item.dataType(), ElemType::CHOICE_ARRAY_ITEM);
    // The data of an item is the ChoiceHeader itself, so casting it to Choice, as the select
    // helper does, would be wrong here.
    auto* header = static_cast<foundation::selfdesc::ChoiceHeader*>(item.aggregateRaw().data());
    EXPECT_TRUE(item.isNull());
    EXPECT_TRUE(item.aggregateRaw().elemRef().isNull());  // the array's bit
    // Clears the null flag in the header and leaves the array's bit set. The two now disagree,
    // which shows which of them isNull() follows.
    header->setFlags(0);
    EXPECT_FALSE(item.isNull());
    EXPECT_TRUE(item.aggregateRaw().elemRef().isNull());
    item.makeNull();
    EXPECT_TRUE(item.isNull());
    // makeNull() has put the null flag, bit 0, back into the header.
    EXPECT_EQ(header->flags() & 1, 1);
}

}  // namespace
}  // namespace qvlink::aggregateTest
