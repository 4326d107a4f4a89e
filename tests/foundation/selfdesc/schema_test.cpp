/*
 * Checks the rules for building a schema of records and enumerations, where a call that breaks a
 * rule returns null or k_NO_ID and adds nothing. Definitions are created through a Schema, filled
 * by appendField and addEnumerator, and read back by name, id or index. A FieldSpec carries the
 * element type, flags and default value that a new field starts from. The tests share no objects;
 * two of them count outstanding allocations once the schema has gone out of scope. The last test
 * makes an allocation fail partway through and expects the earlier definitions to survive.
 */
#include "foundation/selfdesc/schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "foundation/selfdesc/elemtype.h"
#include "tests/foundation/selfdesc/failingallocator.h"

namespace qvlink::schemaTest {
namespace {

using foundation::selfdesc::ElemType;
using foundation::selfdesc::EnumerationDef;
using foundation::selfdesc::FieldDef;
using foundation::selfdesc::FieldSpec;
using foundation::selfdesc::RecordDef;
using foundation::selfdesc::Schema;

constexpr int k_NO_ID = FieldDef::k_NO_ID;

TEST(SchemaTest, RecordAndEnumerationNames)
{
    Schema schema;
    EXPECT_NE(schema.createEnumeration("Colour"), nullptr);
    // Records and enumerations share one set of names, so "Colour" is taken for a record too, and
    // "Point" for an enumeration further down.
    EXPECT_EQ(schema.createRecord("Colour"), nullptr);
    RecordDef* point = schema.createRecord("Point");
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(schema.createRecord("Point"), nullptr);
    EXPECT_EQ(schema.createEnumeration("Point"), nullptr);
    EXPECT_NE(schema.createRecord(nullptr), nullptr);
    EXPECT_NE(schema.createRecord(nullptr), nullptr);
    // "Point" and the two records with a null name make 3. The refused calls used up no index, so
    // the last record has index 2.
    EXPECT_EQ(schema.numRecords(), 3);
    EXPECT_EQ(schema.numEnumerations(), 1);
    EXPECT_EQ(schema.lookupRecord("Point"), point);
    EXPECT_EQ(point->index(), 0);
    EXPECT_EQ(schema.record(2)->index(), 2);
    EXPECT_EQ(schema.lookupRecord("point"), nullptr);  // case-sensitive
    EXPECT_EQ(schema.lookupEnumeration("Colour")->index(), 0);

    schema.removeAll();
    EXPECT_EQ(schema.numRecords(), 0);
    EXPECT_EQ(schema.lookupRecord("Point"), nullptr);
    EXPECT_NE(schema.createRecord("Point"), nullptr);  // usable again
}

TEST(SchemaTest, AppendFieldChecksConstraintsNamesAndIds)
{
    Schema schema;
    Schema other;
    RecordDef* record = schema.createRecord("R");
    RecordDef* sequence = schema.createRecord("S");
    RecordDef* choice = schema.createRecord("C", RecordDef::CHOICE);
    EnumerationDef* colours = schema.createEnumeration("E");
    // These have the same names as definitions in `schema`, so a refusal can come only from their
    // belonging to another schema, not from an unknown name.
    RecordDef* foreignRecord = other.createRecord("S");
    EnumerationDef* foreignEnumeration = other.createEnumeration("E");

    struct Row {
        int type;
        const RecordDef* record;
        const EnumerationDef* enumeration;
        bool accepted;
    };
    // An enumeration fits INT, STRING and their arrays. LIST and TABLE take a sequence record,
    // CHOICE and CHOICE_ARRAY a choice record, and the constraint must come from the schema that
    // owns the record being extended.
    const Row rows[] = {
        {ElemType::STRING, nullptr, colours, true},
        {ElemType::INT, nullptr, colours, true},
        {ElemType::INT_ARRAY, nullptr, colours, true},
        {ElemType::STRING_ARRAY, nullptr, colours, true},
        {ElemType::DOUBLE, nullptr, colours, false},
        {ElemType::INT64, nullptr, colours, false},
        {ElemType::LIST, nullptr, colours, false},
        {ElemType::INT, nullptr, foreignEnumeration, false},
        {ElemType::LIST, sequence, nullptr, true},
        {ElemType::TABLE, sequence, nullptr, true},
        {ElemType::TABLE, choice, nullptr, false},
        {ElemType::LIST, choice, nullptr, false},
        {ElemType::CHOICE, choice, nullptr, true},
        {ElemType::CHOICE_ARRAY, choice, nullptr, true},
        {ElemType::CHOICE, sequence, nullptr, false},
        {ElemType::INT, sequence, nullptr, false},
        {ElemType::LIST, foreignRecord, nullptr, false},
    };
    int expectedFields = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(ElemType::nameOf(row.type));
        FieldSpec spec(row.type);
        const FieldDef* field = row.enumeration ? record->appendField(spec, row.enumeration, nullptr)
                                                : record->appendField(spec, row.record, nullptr);
        EXPECT_EQ(field != nullptr, row.accepted);
        // A refused row adds 0, so the count check also shows that a refusal left no field behind.
        // Eight rows are accepted in total.
        expectedFields += row.accepted;
        EXPECT_EQ(record->numFields(), expectedFields);
        if (field) {
            EXPECT_EQ(field->recordConstraint(), row.record);
            EXPECT_EQ(field->enumerationConstraint(), row.enumeration);
        }
    }
    // Every field so far is id-less: they coexist and the record uses no ids.
    EXPECT_FALSE(record->usesIds());

    FieldSpec plain(ElemType::INT);
    ASSERT_NE(record->appendField(plain, nullptr, "a", 7), nullptr);
    EXPECT_TRUE(record->usesIds());
    const int count = record->numFields();
    EXPECT_EQ(record->appendField(plain, nullptr, "b", 7), nullptr);  // repeated id
    EXPECT_EQ(record->appendField(plain, nullptr, "a", 8), nullptr);  // repeated name
    EXPECT_EQ(record->numFields(), count);
    // The refused name and id are still free on the others' terms.
    EXPECT_EQ(record->fieldIndexExtended("b"), -1);
    // The name comes from the first refused call and the id from the second, so this succeeds only
    // if neither call recorded half of its field.
    ASSERT_NE(record->appendField(plain, nullptr, "b", 8), nullptr);
    EXPECT_EQ(record->fieldIndexExtended("b"), count);
}

TEST(SchemaTest, SelfConstrainedListBecomesNullable)
{
    Schema schema;
    RecordDef* node = schema.createRecord("Node");
    RecordDef* leaf = schema.createRecord("Leaf");
    FieldSpec spec(ElemType::LIST);
    ASSERT_EQ(spec.flags(), 2);
    const FieldDef* self = node->appendField(spec, node, "next");
    ASSERT_NE(self, nullptr);
    // A mandatory list of the record's own type would nest without end, so the field gets the
    // nullable bit 0 on top of the spec's flags: 2 becomes 3.
    EXPECT_TRUE(self->isNullable());
    EXPECT_EQ(self->flags(), 3);
    // The same spec is used again and gives 2, so the nullable bit was set on the field and not
    // written back to the spec.
    const FieldDef* other = node->appendField(spec, leaf, "leaf");
    EXPECT_EQ(other->flags(), 2);
    // A TABLE of its own record keeps its flags.
    FieldSpec tableSpec(ElemType::TABLE);
    EXPECT_EQ(node->appendField(tableSpec, node, "rows")->flags(), 2);
}

TEST(SchemaTest, NewFieldSpecAndDefaultValue)
{
    // Declared outside the inner block so that it outlives the spec, the text and the schema that
    // allocate from it, and can be asked afterwards what is still held.
    testing_support::CountingAllocator counting;
    {
        FieldSpec spec(ElemType::STRING, &counting);
        EXPECT_EQ(spec.flags(), 2);
        EXPECT_EQ(spec.formattingMode(), 0);
        EXPECT_TRUE(spec.defaultValue().isNull());
        EXPECT_EQ(spec.defaultValue().type(), ElemType::STRING);

        // Writing a non-null default clears flags bit 1.
        foundation::selfdesc::ValueString text("default text", &counting);
        // The reference is tied to the spec's flags, so replacing the value changes them too: 2
        // with bit 1 cleared is 0. The text is wrapped with the default's own descriptor so that
        // source and target types agree.
        spec.defaultValueRef().replaceValue(
            foundation::selfdesc::ConstElementRef(&text, spec.defaultValue().descriptor()));
        EXPECT_EQ(spec.flags(), 0);
        EXPECT_FALSE(spec.defaultValue().isNull());

        // A field copies it into the schema.
        Schema schema(&counting);
        const FieldDef* field = schema.createRecord("R")->appendField(spec, nullptr, "s");
        EXPECT_EQ(static_cast<const foundation::selfdesc::ValueString*>(field->defaultValue().data())->view(),
                  "default text");
        EXPECT_FALSE(field->defaultValue().isNull());
    }
    EXPECT_EQ(counting.outstanding(), 0u);

    // Array types take their base type's default; aggregates VOID.
    EXPECT_EQ(FieldSpec(ElemType::INT_ARRAY).defaultValue().type(), ElemType::INT);
    EXPECT_EQ(FieldSpec(ElemType::TABLE).defaultValue().type(), ElemType::VOID);
    EXPECT_EQ(FieldSpec(ElemType::CHOICE_ARRAY).defaultValue().type(), ElemType::VOID);
}

TEST(SchemaTest, FieldIndexExtendedLooksThroughUnnamedAggregates)
{
    Schema schema;
    RecordDef* outer = schema.createRecord("Outer");
    RecordDef* inner = schema.createRecord("Inner");
    FieldSpec integer(ElemType::INT);
    FieldSpec list(ElemType::LIST);
    outer->appendField(integer, nullptr, "first");
    outer->appendField(integer, nullptr, nullptr);  // unnamed but not an aggregate
    outer->appendField(list, inner, nullptr);       // index 2
    // Added after `outer` already refers to `inner`, so the lookup has to read the record as it is
    // now, not as it was when the list was appended.
    inner->appendField(integer, nullptr, "deep");
    EXPECT_EQ(outer->fieldIndexExtended("first"), 0);
    // The answer is the position in `outer` of the unnamed list that leads to the name, not the
    // position of "deep" in `inner`, which is 0.
    EXPECT_EQ(outer->fieldIndexExtended("deep"), 2);
    EXPECT_EQ(outer->fieldIndexExtended("missing"), -1);

    // An unnamed list of its own record, and a cycle between two records:
    // an unknown name ends with -1 instead of recursing for ever.
    RecordDef* self = schema.createRecord("Self");
    self->appendField(list, self, nullptr);
    EXPECT_EQ(self->fieldIndexExtended("missing"), -1);
    RecordDef* a = schema.createRecord("A");
    RecordDef* b = schema.createRecord("B");
    a->appendField(list, b, nullptr);
    b->appendField(list, a, nullptr);
    b->appendField(integer, nullptr, "inB");
    EXPECT_EQ(a->fieldIndexExtended("missing"), -1);
    EXPECT_EQ(a->fieldIndexExtended("inB"), 0);
    EXPECT_EQ(a->fieldIndexByName("nothing", 7), -1);
}

TEST(SchemaTest, FieldIndexByName)
{
    Schema schema;
    RecordDef* record = schema.createRecord("R");
    FieldSpec integer(ElemType::INT);
    for (int i = 0; i < 4; ++i) {
        record->appendField(integer, nullptr, nullptr);
    }
    struct Row {
        const char* text;
        int index;
    };
    // The number must follow the exact prefix and run to the end of the text; a plus sign is
    // accepted. -4294967295 and 4294967297 would both become 1 if cut to 32 bits, which is a valid
    // position here, so they show that the range is checked on the full number.
    const Row rows[] = {
        {"FIELD_3", 3},  {"FIELD_+3", 3},  {"FIELD_0", 0},           {"FIELD_3x", -1},
        {"FIELD_", -1},  {"FIELD_4", -1},  {"FIELD_-2", -1},         {"FIELD_-4294967295", -1},
        {"FIELD_4294967297", -1},          {"FIELD_99999999999999999999", -1},
        {"field_1", -1}, {"FIELD_+", -1},  {"FIELD_1 ", -1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(record->fieldIndexByName(row.text, std::strlen(row.text)), row.index) << row.text;
    }
    // The length counts, not a terminator.
    EXPECT_EQ(record->fieldIndexByName("FIELD_2junk", 7), 2);

    RecordDef* named = schema.createRecord("Named");
    named->appendField(integer, nullptr, "x");
    named->appendField(integer, nullptr, "FIELD_0");
    EXPECT_EQ(named->fieldIndexByName("FIELD_0", 7), 1);  // the name wins
    // No field is called "FIELD_1", so the text falls back to position 1, which happens to be the
    // field named "FIELD_0".
    EXPECT_EQ(named->fieldIndexByName("FIELD_1", 7), 1);
    EXPECT_EQ(named->fieldIndexByName("x", 1), 0);
    // A NUL inside the length matches no name, not even its prefix.
    EXPECT_EQ(named->fieldIndexByName(std::string("x\0y", 3).c_str(), 3), -1);
}

// Many names, among them the empty name, prefixes of one another and names
// differing only in case, interleaved with unnamed fields: every name is
// found at its own index by both lookups, every near miss is not, and a
// second field of an existing name is refused, as a plain ordered map of
// the same names says.
TEST(SchemaTest, FieldNamesAreFoundExactlyAcrossManyFields)
{
    Schema schema;
    RecordDef* record = schema.createRecord("Wide");
    FieldSpec integer(ElemType::INT);
    std::map<std::string, int> expected;
    std::vector<std::string> names = {"", "a", "A", "ab", "aB", "abc", "price", "Price", "PRICE"};
    for (int i = 0; i < 600; ++i) {
        names.push_back("field" + std::to_string(i));
    }
    for (const std::string& name : names) {
        // Puts an unnamed field before the 4th name, the 11th and so on, so that positions drift
        // away from the count of names: "ab" is the 4th name but gets index 4.
        if (expected.size() % 7 == 3) {
            record->appendField(integer, nullptr, nullptr);
        }
        const int index = record->numFields();
        ASSERT_NE(record->appendField(integer, nullptr, name.c_str()), nullptr) << name;
        expected[name] = index;
        // Each growth of the index keeps every earlier name; checking the
        // first few names on each append follows them through growth.
        for (const char* early : {"", "a", "A", "ab"}) {
            const auto found = expected.find(early);
            EXPECT_EQ(record->fieldIndexExtended(early),
                      found == expected.end() ? -1 : found->second)
                << "after " << name;
        }
    }
    for (const std::string& name : names) {
        const int index = expected.at(name);
        EXPECT_EQ(record->fieldIndexExtended(name.c_str()), index) << name;
        // The length decides where the name ends, not a terminator.
        const std::string longer = name + "zz";
        EXPECT_EQ(record->fieldIndexByName(longer.data(), name.size()), index) << name;
        EXPECT_EQ(record->appendField(integer, nullptr, name.c_str()), nullptr) << name;
        // A near miss can itself be a name: dropping the first letter of "a" leaves "", which has
        // index 0. The map therefore decides what to expect instead of a fixed -1.
        for (const std::string& miss :
             {longer, name + "_", std::string("x") + name, name.empty() ? "?" : name.substr(1)}) {
            const auto found = expected.find(miss);
            EXPECT_EQ(record->fieldIndexExtended(miss.c_str()),
                      found == expected.end() ? -1 : found->second)
                << miss;
        }
    }
    EXPECT_EQ(record->fieldIndexExtended("FIELD5"), -1);
    EXPECT_EQ(record->fieldIndexExtended("pRICE"), -1);
    EXPECT_EQ(record->fieldIndexExtended("field600"), -1);
}

TEST(SchemaTest, Enumerators)
{
    Schema schema;
    EnumerationDef* colours = schema.createEnumeration("Colour");
    EXPECT_EQ(colours->maxId(), k_NO_ID);
    EXPECT_EQ(colours->addEnumerator("RED", 0), 0);
    EXPECT_EQ(colours->addEnumerator("GREEN", 5), 5);
    EXPECT_EQ(colours->addEnumerator("BLUE", 2), 2);
    EXPECT_EQ(colours->maxId(), 5);

    struct Row {
        const char* name;
        int id;
    };
    // In turn these are a repeated id, a repeated name, a null name and the reserved id. The
    // checks after the loop make sure that no name or id was left behind.
    for (Row refused : {Row{"OTHER", 5}, Row{"RED", 9}, Row{nullptr, 9}, Row{"OTHER", k_NO_ID}}) {
        EXPECT_EQ(colours->addEnumerator(refused.name, refused.id), k_NO_ID);
    }
    EXPECT_EQ(colours->numEnumerators(), 3);
    EXPECT_EQ(colours->maxId(), 5);
    EXPECT_EQ(colours->lookupId("OTHER"), k_NO_ID);
    EXPECT_EQ(colours->lookupName(9), nullptr);
    EXPECT_EQ(colours->lookupId(nullptr), k_NO_ID);
    EXPECT_STREQ(colours->lookupName(2), "BLUE");
    EXPECT_EQ(colours->lookupId("GREEN"), 5);
    // A negative id is accepted if it isn't k_NO_ID, and the id itself is returned, so a caller
    // must compare with k_NO_ID instead of testing for a negative result.
    EXPECT_EQ(colours->addEnumerator("NEGATIVE", -7), -7);
    EXPECT_EQ(colours->maxId(), 5);
}

// Each failing allocation during a definition leaves the schema as it was,
// and the same definition succeeds afterwards.
TEST(SchemaTest, ExhaustedMemoryLeavesTheSchemaUnchanged)
{
    // The lengths change how much memory a definition asks for, and failAt moves the point of
    // failure, so that different steps of a definition are interrupted.
    for (std::size_t nameLength : {8u, 300u, 5000u}) {
        for (int failAt = 0; failAt < 4; ++failAt) {
            SCOPED_TRACE(nameLength);
            SCOPED_TRACE(failAt);
            selfdescTesting::FailingAllocator failing;
            {
                Schema schema(&failing);
                RecordDef* record = schema.createRecord("R");
                EnumerationDef* enumeration = schema.createEnumeration("E");
                FieldSpec spec(ElemType::STRING);
                int fields = 0, enumerators = 0, records = 1;
                // Armed only after the record, the enumeration and the spec exist, so the setup
                // can't be what fails.
                failing.failAfter(failAt);
                bool failed = false;
                for (int i = 0; i < 200 && !failed; ++i) {
                    const std::string name = std::to_string(i) + std::string(nameLength, 'n');
                    try {
                        switch (i % 3) {
                        case 0:
                            ASSERT_NE(record->appendField(spec, nullptr, name.c_str(), i), nullptr);
                            ++fields;
                            break;
                        case 1:
                            ASSERT_EQ(enumeration->addEnumerator(name.c_str(), i), i);
                            ++enumerators;
                            break;
                        default:
                            ASSERT_NE(schema.createRecord(name.c_str()), nullptr);
                            ++records;
                            break;
                        }
                    } catch (const std::bad_alloc&) {
                        failed = true;
                        // The counters go up only after a call has succeeded, so here they
                        // describe the schema as it was before the call that threw.
                        EXPECT_EQ(record->numFields(), fields);
                        EXPECT_EQ(record->fieldIndexExtended(name.c_str()), -1);
                        EXPECT_EQ(enumeration->numEnumerators(), enumerators);
                        EXPECT_EQ(enumeration->lookupId(name.c_str()), k_NO_ID);
                        EXPECT_EQ(enumeration->lookupName(i), nullptr);
                        // Enumerators are added when i is 1, 4, 7 and so on, so the n-th one has
                        // id 3n - 2: after two of them the maximum is 3 * 2 - 2 = 4.
                        EXPECT_EQ(enumeration->maxId(), enumerators ? 3 * enumerators - 2 : k_NO_ID);
                        EXPECT_EQ(schema.numRecords(), records);
                        EXPECT_EQ(schema.lookupRecord(name.c_str()), nullptr);
                        // The same definition goes through afterwards.
                        switch (i % 3) {
                        // Repeats the call with the same name and id, which would be refused as a
                        // duplicate if the failed attempt had left either of them registered. It
                        // also needs the allocator to grant memory again after the failure.
                        case 0: EXPECT_NE(record->appendField(spec, nullptr, name.c_str(), i), nullptr); break;
                        case 1: EXPECT_EQ(enumeration->addEnumerator(name.c_str(), i), i); break;
                        default: EXPECT_NE(schema.createRecord(name.c_str()), nullptr); break;
                        }
                    }
                }
                // A run in which no allocation failed would have checked nothing.
                EXPECT_TRUE(failed);
            }
            EXPECT_EQ(failing.outstanding(), 0u);
        }
    }
}

}  // namespace
}  // namespace qvlink::schemaTest
