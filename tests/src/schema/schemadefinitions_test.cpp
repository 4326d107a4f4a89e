// Element and type definitions, enumeration constants, data type names and
// the dictionary of built-in types.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "src/common/datetimeutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "testing/countingallocator.h"

namespace qvlink {
namespace schemaDefinitionsTest {
namespace {

// Upper limit for a field that may hold any number of values, used below for unbounded arrays.
constexpr std::uint64_t k_UNBOUNDED = SchemaFieldDefImpl::k_UNBOUNDED;

// Plain aggregate, so that test tables can spell a field as {"bid", 2, {"ask"}, {3}}. The texts
// are borrowed pointers and must live until makeElement() has turned them into Names. Leaving out
// maxValues gives a field of at most one value.
struct ElementSpec {
    const char* name;
    int id;
    std::vector<const char*> alternateNames;
    std::vector<int> alternateIds;
    std::uint64_t maxValues = 1;
};

// Fills in what the tests do not vary: index 0, at least 0 values, status 0, not nillable. Because
// the field's own index is fixed at 0, the positions the tests read from a type's indexes are
// those the type assigned itself.
std::shared_ptr<SchemaFieldDefImpl> makeElement(const ElementSpec& spec,
                                                SchemaTypeDefImpl* type,
                                                foundation::Allocator* allocator = nullptr)
{
    std::vector<Name> alternateNames;
    for (const char* alternate : spec.alternateNames) {
        alternateNames.push_back(Name(alternate));
    }
    // `alternateNames` is local and handed over by address, so the definition has to take its own
    // copy before this function returns.
    return std::make_shared<SchemaFieldDefImpl>(Name(spec.name), spec.id, 0, type, "an element",
                                                0, spec.maxValues, 0, false, &spec.alternateIds,
                                                &alternateNames, allocator);
}

// A sequence that holds "price" (id 1), also known as "last" and by id 11.
class SchemaTypeDefImplAdd : public ::testing::Test {
  protected:
    SchemaTypeDefImplAdd()
    : d_int32(DataType::INT32, Name("Int32"), "Int32", 0)
    , d_type(DataType::SEQUENCE, Name("Quote"), "a quote", 0)
    {
        // Filled beforehand to show that a successful add does not write to the error text.
        std::string error = "untouched";
        EXPECT_EQ(d_type.addElementDefinition(makeElement({"price", 1, {"last"}, {11}}, &d_int32),
                                              &error),
                  0);
        EXPECT_EQ(error, "untouched");
    }

    // Declared before `d_type` because the fields in `d_type` point to it; members are destroyed
    // in reverse order, so it also goes last.
    SchemaTypeDefImpl d_int32;
    SchemaTypeDefImpl d_type;
};

// The checks run in a fixed order: own name (-2), alternate names (-3), alternate ids (-4), own id
// (-5). The last rows break several rules at once to pin that order.
TEST_F(SchemaTypeDefImplAdd, CollisionsAreRefusedInOrderAndChangeNothing)
{
    struct Case {
        ElementSpec element;
        int result;
        const char* text;
    };
    // In the rows with {"ask", "price"} and {3, 1} the first alternate is free and the second is
    // taken. An add that entered alternates while still checking them would leave "ask" or 3
    // behind.
    const Case cases[] = {
        {{"price", 2, {}, {}}, -2, "Name collision"},
        {{"last", 2, {}, {}}, -2, "Name collision"},  // an earlier alternate name
        {{"bid", 2, {"ask", "price"}, {}}, -3, "Alternate name collision"},
        {{"bid", 2, {"last"}, {}}, -3, "Alternate name collision"},
        {{"bid", 2, {}, {3, 1}}, -4, "Alternate ID collision"},
        {{"bid", 2, {}, {11}}, -4, "Alternate ID collision"},
        {{"bid", 1, {}, {}}, -5, "ID collision"},
        {{"bid", 11, {}, {}}, -5, "ID collision"},  // an earlier alternate id
        // The first failed check decides.
        {{"price", 1, {"last"}, {11}}, -2, "Name collision"},
        {{"bid", 1, {"last"}, {11}}, -3, "Alternate name collision"},
        {{"bid", 1, {}, {11}}, -4, "Alternate ID collision"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element.name) + " id " + std::to_string(c.element.id));
        std::string error;
        EXPECT_EQ(d_type.addElementDefinition(makeElement(c.element, &d_int32), &error),
                  c.result);
        EXPECT_EQ(error, c.text);
        EXPECT_EQ(d_type.numElements(), 1);
        EXPECT_EQ(d_type.elements().size(), 1u);
        // Two entries each: "price" and "last" by name, 1 and 11 by id. Alternates count as
        // entries of their own, but not as elements.
        EXPECT_EQ(d_type.nameIndex()->size(), 2u);
        EXPECT_EQ(d_type.idIndex()->size(), 2u);
        EXPECT_EQ(d_type.findElementDefinition(Name("bid")), nullptr);
        EXPECT_EQ(d_type.findElementDefinition(Name("ask")), nullptr);
        // A colliding alternate must not have been turned towards the refused element.
        EXPECT_EQ(d_type.findElementDefinition(Name("last"))->name(), Name("price"));
        EXPECT_EQ(d_type.idIndex()->count(2), 0u);
        EXPECT_EQ(d_type.idIndex()->count(3), 0u);
    }
}

TEST_F(SchemaTypeDefImplAdd, AnAddedElementIsFoundUnderEveryNameAndId)
{
    const auto volume = makeElement({"volume", 2, {"size", "qty"}, {20, 21}}, &d_int32);
    // The error text is optional; null is accepted.
    ASSERT_EQ(d_type.addElementDefinition(volume, nullptr), 0);
    EXPECT_EQ(d_type.numElements(), 2);

    for (const char* name : {"volume", "size", "qty"}) {
        EXPECT_EQ(d_type.findElementDefinition(Name(name)), volume.get()) << name;
    }
    for (int id : {2, 20, 21}) {
        const auto found = d_type.idIndex()->find(id);
        ASSERT_NE(found, d_type.idIndex()->end()) << id;
        EXPECT_EQ(found->second.definition, volume.get());
        // An entry holds the position in the type along with the definition. Each alternate id
        // gives the position of its element, here 1 for the second one added.
        EXPECT_EQ(found->second.index, 1);
    }
    EXPECT_EQ(d_type.nameIndex()->at(Name("last")).index, 0);
    EXPECT_EQ(d_type.elementDefinitionAt(1), volume.get());
    // A position just past the last element gives null and not an error.
    EXPECT_EQ(d_type.elementDefinitionAt(2), nullptr);
    EXPECT_EQ(d_type.findElementDefinition(Name("absent")), nullptr);

    // Alternates that repeat the element's own name and id are accepted.
    const auto echo = makeElement({"echo", 3, {"echo"}, {3, 3}}, &d_int32);
    // Collisions are judged against the elements already in the type, so an element may repeat
    // itself: "echo" twice and the id 3 three times still make one entry each.
    EXPECT_EQ(d_type.addElementDefinition(echo, nullptr), 0);
    EXPECT_EQ(d_type.findElementDefinition(Name("echo")), echo.get());
    EXPECT_EQ(d_type.idIndex()->at(3).index, 2);
}

TEST(SchemaTypeDefImpl, ManyElementsAreFoundUnderEveryNameAndId)
{
    // Ids that share their low bits (multiples of 2^16), negative ones and
    // the extremes; names that share a prefix. One type is sized up front,
    // the other grows element by element. Ordered maps are the judges.
    constexpr int k_COUNT = 1500;
    SchemaTypeDefImpl int32(DataType::INT32, Name("Int32"), "Int32", 0);
    // Gives distinct ids for every `i`: 3 becomes 196608, 4 becomes -4. The largest product, 1499
    // * 65536 = 98238464, neither overflows nor reaches the alternate ids, which start at
    // 1000000000.
    auto idOf = [](int i) {
        if (i == 0) {
            return std::numeric_limits<int>::min();
        }
        if (i == 1) {
            return std::numeric_limits<int>::max();
        }
        return i % 2 ? i * 65536 : -i;
    };
    std::vector<std::string> names;
    std::vector<std::shared_ptr<SchemaFieldDefImpl>> elements;
    // With two names and two ids per element, all different, each map ends up with 3000 entries,
    // and the sizes of the type's indexes are compared with that.
    std::map<std::string, int> byName;
    std::map<int, int> byId;
    for (int i = 0; i < k_COUNT; ++i) {
        names.push_back("field/" + std::to_string(i));
        const std::string alternate = "alias/" + std::to_string(i);
        const int alternateId = 1000000000 + i;
        // `alternate` dies at the end of this round; that is harmless, since makeElement() has
        // made a Name of it by then.
        elements.push_back(makeElement({names.back().c_str(), idOf(i), {alternate.c_str()},
                                        {alternateId}},
                                       &int32));
        byName.emplace(names.back(), i);
        byName.emplace(alternate, i);
        byId.emplace(idOf(i), i);
        byId.emplace(alternateId, i);
    }

    for (const bool sized : {true, false}) {
        SCOPED_TRACE(sized ? "sized up front" : "grown one by one");
        // Fresh for each round and outside the inner block, so that the type is destroyed before
        // the allocator is asked what is still outstanding.
        testing_support::CountingAllocator allocator;
        {
            SchemaTypeDefImpl type(DataType::SEQUENCE, Name("Wide"), "", 0, &allocator);
            if (sized) {
                // Changes only how the indexes get their room. The checks that follow are the same
                // for both rounds.
                type.reserveElements(std::size_t(k_COUNT));
            }
            for (const auto& element : elements) {
                ASSERT_EQ(0, type.addElementDefinition(element, nullptr));
            }
            ASSERT_EQ(k_COUNT, type.numElements());
            EXPECT_EQ(byName.size(), type.nameIndex()->size());
            EXPECT_EQ(byId.size(), type.idIndex()->size());
            for (const auto& [name, i] : byName) {
                const auto found = type.nameIndex()->find(Name(name));
                ASSERT_NE(type.nameIndex()->end(), found) << name;
                EXPECT_EQ(elements[std::size_t(i)].get(), found->second.definition) << name;
                EXPECT_EQ(i, found->second.index) << name;
            }
            for (const auto& [id, i] : byId) {
                EXPECT_EQ(i, type.idIndex()->at(id).index) << id;
                EXPECT_EQ(elements[std::size_t(i)].get(), type.idIndex()->at(id).definition)
                    << id;
            }
            // Near misses of the ids in use: positive evens and odd negatives do not occur, 131072
            // is an even multiple of 65536 where only odd ones are used, 1000001500 is one past
            // the last alternate, and -1502 lies below the lowest small negative, -1498.
            for (const int absent : {2, -1, 65536 * 2, 1000000000 + k_COUNT, -k_COUNT - 2}) {
                EXPECT_EQ(0u, type.idIndex()->count(absent)) << absent;
                // at() throws for a missing key as the standard maps do, while count() and find()
                // report it quietly.
                EXPECT_THROW(type.idIndex()->at(absent), std::out_of_range) << absent;
            }
            EXPECT_EQ(type.idIndex()->end(), type.idIndex()->find(2));
            // The names end at "field/1499", so this is the first one past them.
            EXPECT_EQ(nullptr, type.findElementDefinition(Name("field/1500")));
            EXPECT_EQ(0u, type.nameIndex()->count(Name()));
        }
        // The elements were made without this allocator, so what it counts belongs to the type
        // alone.
        EXPECT_EQ(0u, allocator.outstanding());
        EXPECT_EQ(0, allocator.foreignFrees());
    }
}

TEST(SchemaTypeDefImpl, AFailedGrowthLeavesTheTypeUnchanged)
{
    // Whenever an index has to grow, its allocation is made to fail: the
    // add throws and the type is as before; the add then succeeds.
    SchemaTypeDefImpl int32(DataType::INT32, Name("Int32"), "Int32", 0);
    testing_support::CountingAllocator allocator;
    SchemaTypeDefImpl type(DataType::CHOICE, Name("Growing"), "", 0, &allocator);
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "e" + std::to_string(i);
        const auto element = makeElement({name.c_str(), i, {}, {}}, &int32);
        // room() tells how many entries fit before the index must allocate. The elements have no
        // alternates, so each adds one entry per index and the name index shows when the next add
        // will grow.
        if (type.nameIndex()->size() + 1 > type.nameIndex()->room()) {
            ++failures;
            // Armed just before the add. The element already exists and does not use this
            // allocator, so the failure cannot be spent on building it.
            allocator.failNext();
            EXPECT_THROW(type.addElementDefinition(element, nullptr), std::bad_alloc) << i;
            // Exactly `i` elements had been added before this one, so all three counts must still
            // be `i`.
            EXPECT_EQ(i, type.numElements());
            EXPECT_EQ(std::size_t(i), type.nameIndex()->size());
            EXPECT_EQ(std::size_t(i), type.idIndex()->size());
            EXPECT_EQ(nullptr, type.findElementDefinition(Name(name)));
            EXPECT_EQ(0u, type.idIndex()->count(i));
        }
        // Adds the very element that has just failed. A half-made entry left in either index would
        // make this a collision instead of a success.
        ASSERT_EQ(0, type.addElementDefinition(element, nullptr)) << i;
        // Walks all earlier ids after every add, because growth moves the entries and could lose
        // one or mix up positions.
        for (int earlier = 0; earlier <= i; ++earlier) {
            EXPECT_EQ(earlier, type.idIndex()->at(earlier).index);
        }
    }
    // Without this the test could pass with the failing branch hardly entered, for example if the
    // first allocation had room for all 40.
    EXPECT_GE(failures, 3);
}

// Simple types refuse fields with -1 and a text; sequences and choices accept them.
TEST(SchemaTypeDefImpl, OnlySequencesAndChoicesTakeElements)
{
    SchemaTypeDefImpl int32(DataType::INT32, Name("Int32"), "Int32", 0);
    for (int datatype : {int(DataType::STRING), int(DataType::ENUMERATION), int(DataType::INT32)}) {
        SCOPED_TRACE(datatype);
        SchemaTypeDefImpl type(datatype, Name("Simple"), "", 0);
        std::string error;
        EXPECT_EQ(type.addElementDefinition(makeElement({"a", 1, {}, {}}, &int32), &error), -1);
        EXPECT_EQ(error, "Not a complex type");
        EXPECT_EQ(type.numElements(), 0);
        EXPECT_TRUE(type.elements().empty());
        // Null and not an empty index: code that goes through the indexes directly must check for
        // a simple type first. findElementDefinition() copes with it and returns null.
        EXPECT_EQ(type.nameIndex(), nullptr);
        EXPECT_EQ(type.idIndex(), nullptr);
        EXPECT_EQ(type.findElementDefinition(Name("a")), nullptr);
        EXPECT_TRUE(type.isSimple());
        EXPECT_FALSE(type.isComplex());
    }
    SchemaTypeDefImpl choice(DataType::CHOICE, Name("Either"), "", 0);
    EXPECT_TRUE(choice.isComplex());
    EXPECT_EQ(choice.enumeration(), nullptr);
    EXPECT_EQ(choice.addElementDefinition(makeElement({"a", 1, {}, {}}, &int32), nullptr), 0);
}

// The list takes name, description and status from the type. The optional fifth argument sets the
// data type of the constants, which is INT32 when left out.
TEST(SchemaTypeDefImpl, AnEnumerationOwnsItsConstantList)
{
    SchemaTypeDefImpl byDefault(DataType::ENUMERATION, Name("Side"), "bid or ask", 3);
    ASSERT_NE(byDefault.enumeration(), nullptr);
    EXPECT_TRUE(byDefault.isEnumeration());
    EXPECT_TRUE(byDefault.isSimple());
    EXPECT_EQ(byDefault.enumeration()->datatype(), DataType::INT32);
    EXPECT_EQ(byDefault.enumeration()->name(), Name("Side"));
    EXPECT_EQ(byDefault.enumeration()->description(), "bid or ask");
    EXPECT_EQ(byDefault.enumeration()->status(), 3);

    SchemaTypeDefImpl texts(DataType::ENUMERATION, Name("Side"), "", 0, DataType::STRING);
    EXPECT_EQ(texts.enumeration()->datatype(), DataType::STRING);

    // For a type that is no enumeration the constants' data type has no effect, and no list is
    // made.
    SchemaTypeDefImpl string(DataType::STRING, Name("S"), "", 0, DataType::STRING);
    EXPECT_EQ(string.enumeration(), nullptr);
}

TEST(SchemaTypeDefImpl, IndexesAndConstantListComeFromTheTypesAllocator)
{
    struct Case {
        int datatype;
        // Blocks held right after construction: two for a complex type (the name index and the id
        // index), one for an enumeration (its constant list) and none for a simple type.
        std::size_t blocks;
    };
    for (const Case& c : {Case{DataType::SEQUENCE, 2}, Case{DataType::CHOICE, 2},
                          Case{DataType::ENUMERATION, 1}, Case{DataType::STRING, 0}}) {
        SCOPED_TRACE(c.datatype);
        testing_support::CountingAllocator allocator;
        {
            // The inner block ends the type's life before the final check, which expects every
            // block to have been returned.
            SchemaTypeDefImpl type(c.datatype, Name("T"), "", 0, &allocator);
            EXPECT_EQ(type.allocator(), &allocator);
            EXPECT_EQ(allocator.outstanding(), c.blocks);
            if (type.enumeration()) {
                EXPECT_TRUE(allocator.owns(type.enumeration(), sizeof(ConstantListImpl)));
            }
        }
        EXPECT_EQ(allocator.outstanding(), 0u);
    }
}

// A field is an array once it may hold more than one value. It then owns a second definition that
// describes a single item.
TEST(SchemaFieldDefImpl, AnArrayOwnsTheDefinitionOfOneItem)
{
    testing_support::CountingAllocator allocator;
    SchemaTypeDefImpl int32(DataType::INT32, Name("Int32"), "Int32", 0);
    struct Case {
        std::uint64_t maxValues;
        bool array;
    };
    // 1 and 2 are the two sides of the limit; 0 does not count as an array either.
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{k_UNBOUNDED, true}}) {
        SCOPED_TRACE(c.maxValues);
        {
            const std::vector<int> ids{7};
            const std::vector<Name> names{Name("alias")};
            SchemaFieldDefImpl element(Name("ticks"), 4, 2, &int32, "the ticks", 0, c.maxValues, 1,
                                       true, &ids, &names, &allocator);
            EXPECT_EQ(element.isArray(), c.array);
            const SchemaFieldDefImpl* item = element.arrayItemDefinition();
            ASSERT_EQ(item != nullptr, c.array);
            if (item) {
                // A single block, so the item definition is the only thing the field takes from
                // this allocator, even though both definitions carry alternates.
                EXPECT_EQ(allocator.outstanding(), 1u);
                EXPECT_TRUE(allocator.owns(item, sizeof(SchemaFieldDefImpl)));
                EXPECT_EQ(item->name(), Name("ticks"));
                EXPECT_EQ(item->id(), 4);
                EXPECT_EQ(item->index(), 2);
                EXPECT_EQ(item->typeDefinition(), &int32);
                EXPECT_EQ(item->description(), "the ticks");
                // The item differs from its array in the value limits alone: the array allows 0 to
                // `c.maxValues`, the item exactly 1.
                EXPECT_EQ(item->minValues(), 1u);
                EXPECT_EQ(item->maxValues(), 1u);
                EXPECT_EQ(item->status(), 1);
                EXPECT_TRUE(item->nillable());
                EXPECT_EQ(item->alternateIds(), ids);
                EXPECT_EQ(item->alternateNames(), names);
                // With a limit of 1 the item is no array itself, which ends the chain after one
                // step.
                EXPECT_EQ(item->arrayItemDefinition(), nullptr);
                EXPECT_FALSE(item->isArray());
            }
        }
        EXPECT_EQ(allocator.outstanding(), 0u);
    }

    // Null lists of alternates are allowed and mean that there are none.
    SchemaFieldDefImpl bare(Name("bare"), 1, 0, &int32, "", 0, 1, 0, false, nullptr, nullptr);
    EXPECT_TRUE(bare.alternateIds().empty());
    EXPECT_TRUE(bare.alternateNames().empty());
    EXPECT_EQ(bare.userData(), nullptr);
}

// The answer is computed at the first question and then kept, so a type should be complete before
// a field of that type is asked.
TEST(SchemaFieldDefImpl, ScalarChildrenAreWorkedOutOnceAndCached)
{
    SchemaTypeDefImpl int32(DataType::INT32, Name("Int32"), "Int32", 0);
    SchemaTypeDefImpl inner(DataType::SEQUENCE, Name("Inner"), "", 0);
    SchemaTypeDefImpl alternatives(DataType::CHOICE, Name("Alternatives"), "", 0);
    SchemaTypeDefImpl levels(DataType::ENUMERATION, Name("Levels"), "", 0);

    struct Case {
        const char* what;
        ElementSpec child;
        SchemaTypeDefImpl* childType;
        bool scalar;
    };
    // A child counts as scalar when it holds at most one value and its type is simple. An
    // enumeration is simple, a choice is not. One unfit child is enough to spoil the answer, as
    // the "first" child added to every row is scalar.
    const Case cases[] = {
        {"scalar child", {"a", 1, {}, {}, 1}, &int32, true},
        {"unbounded child", {"a", 1, {}, {}, k_UNBOUNDED}, &int32, false},
        {"child of two values", {"a", 1, {}, {}, 2}, &int32, false},
        {"complex child", {"a", 1, {}, {}, 1}, &inner, false},
        {"choice child", {"a", 1, {}, {}, 1}, &alternatives, false},
        {"enumeration child", {"a", 1, {}, {}, 1}, &levels, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each row, since the last step of a row changes the type.
        SchemaTypeDefImpl type(DataType::SEQUENCE, Name("Outer"), "", 0);
        ASSERT_EQ(type.addElementDefinition(makeElement({"first", 0, {}, {}}, &int32), nullptr), 0);
        ASSERT_EQ(type.addElementDefinition(makeElement(c.child, c.childType), nullptr), 0);
        const auto message = makeElement({"message", 0, {}, {}}, &type);
        // Has to come before hasOnlyScalarChildren(), which does the computing and sets this flag.
        EXPECT_FALSE(message->scalarChildrenComputed());
        EXPECT_EQ(message->hasOnlyScalarChildren(), c.scalar);
        EXPECT_TRUE(message->scalarChildrenComputed());
        EXPECT_EQ(message->isFlat(), c.scalar);

        // Later changes of the type do not reach the cached answer.
        ASSERT_EQ(type.addElementDefinition(
                      makeElement({"late", 9, {}, {}, c.scalar ? k_UNBOUNDED : 1}, &int32),
                      nullptr),
                  0);
        // In the scalar rows the late child is unbounded, so working the answer out again would
        // give false. The true that comes back is therefore the cached one.
        EXPECT_EQ(message->hasOnlyScalarChildren(), c.scalar);
    }
    // `inner` never got an element. With no child to object, the answer is true.
    const auto childless = makeElement({"empty", 0, {}, {}}, &inner);
    EXPECT_TRUE(childless->hasOnlyScalarChildren());
}

// The list numbers its constants in the order they are added and finds them by name, position or
// value. Names must be unique, values need not be.
TEST(ConstantListImpl, ConstantsAreFoundByNamePositionAndValue)
{
    ConstantListImpl list(Name("Level"), "levels", DataType::INT32, 0);
    EXPECT_EQ(list.add(ConstantImpl(Name("LOW"), "low", std::int32_t(5), 0)), 0);
    EXPECT_EQ(list.add(ConstantImpl(Name("HIGH"), "high", std::int32_t(9), 0)), 0);
    EXPECT_EQ(list.add(ConstantImpl(Name("ALSO_LOW"), "", std::int32_t(5), 2)), 0);
    // Refused for its name alone, as its value 1 is new. The checks below show that it neither
    // replaced the first LOW, took a position nor left its value to be found.
    EXPECT_EQ(list.add(ConstantImpl(Name("LOW"), "again", std::int32_t(1), 0)), -1);
    EXPECT_EQ(list.numConstants(), 3u);

    const ConstantImpl* low = list.findConstant(Name("LOW"));
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->description(), "low");
    EXPECT_EQ(low->int32Value(), 5);
    const char* order[] = {"LOW", "HIGH", "ALSO_LOW"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_NE(list.constantAt(i), nullptr);
        EXPECT_EQ(list.constantAt(i)->name(), Name(order[i]));
        EXPECT_EQ(list.constantAt(i)->index(), int(i));
        // Both ways of searching lead to the same stored object, not to equal copies.
        EXPECT_EQ(list.constantAt(i), list.findConstant(Name(order[i])));
    }
    EXPECT_EQ(list.constantAt(3), nullptr);
    EXPECT_EQ(list.findConstant(Name("MEDIUM")), nullptr);

    // The later of two equal values is found by value.
    EXPECT_EQ(list.findConstantByValue(std::int32_t(5)), list.findConstant(Name("ALSO_LOW")));
    // A value held by one constant is not affected by the repeated 5.
    EXPECT_EQ(list.findConstantByValue(std::int32_t(9)), list.findConstant(Name("HIGH")));
    EXPECT_EQ(list.findConstantByValue(std::int32_t(1)), nullptr);
    EXPECT_EQ(list.findConstantByValue(ConstantImpl::Value(std::int64_t(5))), nullptr);  // another kind
}

// Text constants are found by name and position only. A search by value returns null even for "B",
// which is in the list, so null does not prove that a text is absent.
TEST(ConstantListImpl, TextConstantsHaveNoValueIndex)
{
    ConstantListImpl list(Name("Side"), "", DataType::STRING, 0);
    EXPECT_EQ(list.add(ConstantImpl(Name("BID"), "", "B", 0)), 0);
    // A C string above and a std::string here: both forms are accepted for a text constant.
    EXPECT_EQ(list.add(ConstantImpl(Name("ASK"), "", std::string("A"), 0)), 0);
    EXPECT_EQ(list.findConstant(Name("BID"))->datatype(), DataType::STRING);
    EXPECT_EQ(list.findConstant(Name("BID"))->stringValue(), "B");
    EXPECT_EQ(list.findConstantByValue(std::string("B")), nullptr);
    EXPECT_EQ(list.constantAt(1)->name(), Name("ASK"));
}

TEST(ConstantListImpl, ValuesMatchPerKind)
{
    ConstantListImpl floats(Name("F"), "", DataType::FLOAT64, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(floats.add(ConstantImpl(Name("ZERO"), "", 0.0, 0)), 0);
    EXPECT_EQ(floats.add(ConstantImpl(Name("NAN"), "", nan, 0)), 0);
    // Negative zero compares equal to 0.0 and so finds it.
    EXPECT_EQ(floats.findConstantByValue(ConstantImpl::Value(-0.0)), floats.findConstant(Name("ZERO")));
    // NaN is unequal even to itself, so this constant can be reached only by name or position.
    EXPECT_EQ(floats.findConstantByValue(ConstantImpl::Value(nan)), nullptr);

    // Date-times match on equal parts masks and equal values.
    ConstantListImpl times(Name("T"), "", DataType::TIME, 0);
    HighPrecisionDatetime noon;
    DatetimeUtil::convertFromTime(&noon, foundation::Time(12, 0, 0));
    // The same structure holds dates, times and date-times, so the data type has to be passed
    // along with the value.
    EXPECT_EQ(times.add(ConstantImpl(Name("NOON"), "", noon, 0, DataType::TIME)), 0);
    EXPECT_EQ(times.findConstant(Name("NOON"))->datatype(), DataType::TIME);
    EXPECT_EQ(times.findConstantByValue(noon), times.findConstant(Name("NOON")));
    HighPrecisionDatetime withOffset = noon;
    // Sets only the mask bit; the fields keep their values. The differing mask alone prevents the
    // match.
    withOffset.datetime.parts |= DatetimeParts::k_OFFSET;
    EXPECT_EQ(times.findConstantByValue(withOffset), nullptr);
    HighPrecisionDatetime later = noon;
    // A million picoseconds, one microsecond past noon, with the parts mask unchanged. Here the
    // value alone prevents the match.
    later.picoseconds = 1000000;
    EXPECT_EQ(times.findConstantByValue(later), nullptr);
}

TEST(ConstantImpl, DateAndTimeConstantsWithAnOffset)
{
    // Built as the schema loader builds them: the calendar value, then the
    // offset and its part.
    HighPrecisionDatetime date;
    DatetimeUtil::convertFromDate(&date, foundation::Date(2024, 3, 5));
    // 0x07 is the mask of a plain date. Adding the offset part sets 0x08, which gives the 0x0F
    // expected below.
    EXPECT_EQ(date.datetime.parts, 0x07);
    date.datetime.offset = 60;
    date.datetime.parts |= DatetimeParts::k_OFFSET;
    const ConstantImpl dateConstant(Name("D"), "", date, 0, DataType::DATE);
    // The checks read the copy, so they also show that copying a constant carries its date-time
    // along.
    const ConstantImpl copy = dateConstant;
    // A reference into `copy`, valid only as long as that object lives.
    const HighPrecisionDatetime& held = copy.datetimeValue();
    EXPECT_EQ(held.datetime.parts, 0x0F);
    EXPECT_EQ(held.datetime.year, 2024);
    EXPECT_EQ(held.datetime.month, 3);
    EXPECT_EQ(held.datetime.day, 5);
    EXPECT_EQ(held.datetime.offset, 60);
    EXPECT_EQ(copy.datatype(), DataType::DATE);

    HighPrecisionDatetime time;
    DatetimeUtil::convertFromTime(&time, foundation::Time(12, 34, 56, 789, 123));
    EXPECT_EQ(time.datetime.parts, 0xF0);
    EXPECT_EQ(time.datetime.hours, 12);
    EXPECT_EQ(time.datetime.minutes, 34);
    EXPECT_EQ(time.datetime.seconds, 56);
    EXPECT_EQ(time.datetime.milliseconds, 789);
    // Milliseconds have a field of their own, and only what is finer goes here: 123 microseconds
    // are 123 * 1000000 picoseconds.
    EXPECT_EQ(time.picoseconds, 123000000u);
    EXPECT_EQ(time.datetime.year, 1);  // no date parts
    time.datetime.offset = -90;
    time.datetime.parts |= DatetimeParts::k_OFFSET;
    // Offset and time together: 0xF0 with 0x08 gives 0xF8. The constant is a temporary, so its
    // value must be read within this one expression.
    EXPECT_EQ(ConstantImpl(Name("T"), "", time, 0, DataType::TIME).datetimeValue().datetime.parts,
              0xF8);
}

TEST(ConstantImpl, DefaultCalendarValuesGiveTheEmptyValue)
{
    const HighPrecisionDatetime empty = DatetimeUtil::emptyValue();
    HighPrecisionDatetime value;
    // Filled with a pattern so that any byte the conversion leaves unwritten shows up in memcmp,
    // which compares the structure as a whole.
    std::memset(&value, 0x5A, sizeof value);
    DatetimeUtil::convertFromDate(&value, foundation::Date());
    EXPECT_EQ(std::memcmp(&value, &empty, sizeof value), 0);
    // Needed again, because the first conversion has left the empty value in place and a second
    // one that did nothing would pass.
    std::memset(&value, 0x5A, sizeof value);
    DatetimeUtil::convertFromTime(&value, foundation::Time());
    EXPECT_EQ(std::memcmp(&value, &empty, sizeof value), 0);
    // Midnight is a time of day, not the default.
    DatetimeUtil::convertFromTime(&value, foundation::Time(0, 0, 0));
    // Every field of midnight is zero, so only the mask 0xF0 tells it from a value without a time.
    EXPECT_EQ(value.datetime.parts, 0xF0);
}

// The C++ type of the argument picks the constructor and with it the data type, which is why the
// integers are cast to an exact width.
TEST(ConstantImpl, EachKindOfValueKeepsItsDataType)
{
    const Name n("K");
    EXPECT_EQ(ConstantImpl(n, "", true, 0).datatype(), DataType::BOOL);
    EXPECT_EQ(ConstantImpl(n, "", 'c', 0).charValue(), 'c');
    EXPECT_EQ(ConstantImpl(n, "", 'c', 0).datatype(), DataType::CHAR);
    EXPECT_EQ(ConstantImpl(n, "", std::int32_t(-4), 0).datatype(), DataType::INT32);
    // 2 to the 40th power does not fit into 32 bits, so a value narrowed on the way would not come
    // back equal.
    EXPECT_EQ(ConstantImpl(n, "", std::int64_t(1) << 40, 0).int64Value(), std::int64_t(1) << 40);
    EXPECT_EQ(ConstantImpl(n, "", std::int64_t(1), 0).datatype(), DataType::INT64);
    EXPECT_EQ(ConstantImpl(n, "", 1.5f, 0).datatype(), DataType::FLOAT32);
    EXPECT_EQ(ConstantImpl(n, "", 1.5, 0).datatype(), DataType::FLOAT64);
    // A string literal converts to bool more readily than to std::string. This line makes sure
    // that it ends up as text and not as a BOOL.
    EXPECT_EQ(ConstantImpl(n, "", "text", 0).datatype(), DataType::STRING);
    EXPECT_EQ(ConstantImpl(n, "", DatetimeUtil::emptyValue(), 0, DataType::DATETIME).datatype(),
              DataType::DATETIME);
}

TEST(DataTypeName, TheTable)
{
    // The position in this array is the code. Null marks the codes without a name: 0, 12 and 14 to
    // 18.
    const char* const names[] = {nullptr,   "BOOL",  "CHAR",  "BYTE",    "INT32",   "INT64",
                                 "FLOAT32", "FLOAT64", "STRING", "BYTEARRAY", "DATE", "TIME",
                                 nullptr,   "DATETIME", nullptr, nullptr, nullptr,   nullptr,
                                 nullptr};
    for (int code = 0; code <= 18; ++code) {
        SCOPED_TRACE(code);
        const char* name = dataTypeName(code);
        // Split in two because a missing name is a null pointer and not an empty string.
        if (names[code]) {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, names[code]);
        } else {
            EXPECT_EQ(name, nullptr);
        }
    }
    // A code below the table must give null as well, and not read in front of it.
    EXPECT_EQ(dataTypeName(-1), nullptr);
}

TEST(DataDictionaryImpl, HoldsTheBuiltInSimpleTypes)
{
    struct Builtin {
        const char* name;
        int datatype;
        const char* description;
    };
    // Some codes occur under two names: 2 as "Character" and "Char", 13 as "Datetime" and
    // "Timestamp".
    const Builtin builtins[] = {
        {"Boolean", 1, "Boolean"},  {"Character", 2, "Character"}, {"Char", 2, "Character"},
        {"Byte", 3, "Byte"},        {"Int32", 4, "Int32"},         {"Int64", 5, "Int64"},
        {"Float32", 6, "Float32"},  {"Float64", 7, "Float64"},     {"String", 8, "String"},
        {"Bytearray", 9, "Byte array"}, {"Date", 10, "Date"},     {"Time", 11, "Time"},
        {"Decimal", 12, "Decimal"}, {"Datetime", 13, "Date/Time"}, {"Timestamp", 13, "Time stamp"},
    };
    testing_support::CountingAllocator allocator;
    {
        DataDictionaryImpl dictionary(&allocator);
        // As many as the rows above, so the dictionary starts with no type that the table does not
        // list.
        EXPECT_EQ(dictionary.types().size(), 15u);
        for (const Builtin& builtin : builtins) {
            SCOPED_TRACE(builtin.name);
            const auto type = dictionary.find(Name(builtin.name));
            ASSERT_TRUE(type);
            EXPECT_EQ(type->name(), Name(builtin.name));
            EXPECT_EQ(type->datatype(), builtin.datatype);
            EXPECT_EQ(type->description(), builtin.description);
            EXPECT_EQ(type->status(), 0);
            EXPECT_TRUE(allocator.owns(type.get(), sizeof(SchemaTypeDefImpl)));
        }
        // The two names share code and description but lead to separate type objects.
        EXPECT_NE(dictionary.find(Name("Char")), dictionary.find(Name("Character")));
        // Names match by exact case, so "int32" is not "Int32". Enumeration and Sequence are kinds
        // of type, but no built-in entries.
        for (const char* absent : {"int32", "Integer", "Enumeration", "Sequence", ""}) {
            EXPECT_FALSE(dictionary.find(Name(absent))) << absent;
        }
    }
    EXPECT_EQ(allocator.outstanding(), 0u);
}

TEST(DataDictionaryImpl, ASecondTypeOfOneNameIsRefused)
{
    DataDictionaryImpl dictionary;
    const auto builtin = dictionary.find(Name("Int32"));
    const auto second =
        std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Int32"), "mine", 0);
    // The result 1 means that the name is taken. The entry already there stays, even though the
    // new type is of another kind.
    EXPECT_EQ(dictionary.insert(Name("Int32"), second), 1);
    EXPECT_EQ(dictionary.find(Name("Int32")), builtin);
    // Only the local pointer is left, so the refused type was not kept anywhere in the dictionary.
    EXPECT_EQ(second.use_count(), 1);

    const auto quote = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Quote"), "", 0);
    EXPECT_EQ(dictionary.insert(Name("Quote"), quote), 0);
    EXPECT_EQ(dictionary.find(Name("Quote")), quote);
    // The 15 built-in types and Quote; the refused second Int32 is not counted.
    EXPECT_EQ(dictionary.types().size(), 16u);
}

}  // namespace
}  // namespace schemaDefinitionsTest
}  // namespace qvlink
