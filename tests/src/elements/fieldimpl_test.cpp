// The schema-bound field element: storage, sub-elements created on first
// use and kept in creation order, navigation and lookups with their error
// texts, raw value storage, resizing, choices and the print format.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/memory/allocator.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink::fieldImplTest {
namespace {

using Unbounded = std::integral_constant<std::uint64_t, SchemaFieldDefImpl::k_UNBOUNDED>;

// A small schema:
//   s: SEQUENCE { a, b, c, x: INT32; t: STRING; arr: INT32[]; items: Item[];
//                 ch: Ch; token: STRING; letter: CHAR; names: STRING[] }
//   Item: SEQUENCE { v: INT32 }
//   Ch: CHOICE { p: INT32; q: STRING }
struct Schema {
    // field() hands a definition only the raw pointer of its type, so the types are held here next
    // to the definitions and stay alive as long as the schema does. A type built in a local
    // variable and then dropped would leave its definitions pointing at freed memory.
    std::shared_ptr<SchemaTypeDefImpl> int32Type;
    std::shared_ptr<SchemaTypeDefImpl> stringType;
    std::shared_ptr<SchemaTypeDefImpl> charType;
    std::shared_ptr<SchemaTypeDefImpl> decimalType;
    std::shared_ptr<SchemaTypeDefImpl> itemType;
    std::shared_ptr<SchemaTypeDefImpl> choiceType;
    std::shared_ptr<SchemaTypeDefImpl> sequenceType;
    // The definitions below are roots: tests build a FieldImpl directly on them, without a parent
    // element. The members of the sequence are reached through s instead.
    std::shared_ptr<SchemaFieldDefImpl> s;
    std::shared_ptr<SchemaFieldDefImpl> choice;
    std::shared_ptr<SchemaFieldDefImpl> int32Array;
    std::shared_ptr<SchemaFieldDefImpl> decimalArray;
    std::shared_ptr<SchemaFieldDefImpl> stringArray;
    std::shared_ptr<SchemaTypeDefImpl> levelType;
    std::shared_ptr<SchemaTypeDefImpl> sideType;
    std::shared_ptr<SchemaFieldDefImpl> level;
    std::shared_ptr<SchemaFieldDefImpl> sides;
    std::shared_ptr<SchemaFieldDefImpl> count;

    // Each type must exist before a field refers to it, so the simple types come first, then Item
    // and Ch, then the sequence that uses them. Ids in the sequence start at 1 while indexes start
    // at 0, so t has id 5 and index 4; several tests rely on that offset and on there being eleven
    // members.
    Schema()
    {
        int32Type = type(DataType::INT32, "Int32");
        stringType = type(DataType::STRING, "Text");
        charType = type(DataType::CHAR, "Letter");
        decimalType = type(DataType::DECIMAL, "Decimal");
        itemType = type(DataType::SEQUENCE, "Item");
        add(itemType, "v", 1, int32Type, 1);
        choiceType = type(DataType::CHOICE, "Ch");
        add(choiceType, "p", 1, int32Type, 1);
        add(choiceType, "q", 2, stringType, 1);
        sequenceType = type(DataType::SEQUENCE, "S");
        add(sequenceType, "a", 1, int32Type, 1);
        add(sequenceType, "b", 2, int32Type, 1);
        add(sequenceType, "c", 3, int32Type, 1);
        add(sequenceType, "x", 4, int32Type, 1);
        add(sequenceType, "t", 5, stringType, 1);
        // The maximum number of values decides whether a field is an array: 1 gives a scalar, and
        // a larger bound gives an array, be it unbounded as here or 3 as for names.
        add(sequenceType, "arr", 6, int32Type, Unbounded::value);
        add(sequenceType, "items", 7, itemType, Unbounded::value);
        add(sequenceType, "ch", 8, choiceType, 1);
        add(sequenceType, "token", 9, stringType, 1);
        add(sequenceType, "letter", 10, charType, 1);
        add(sequenceType, "names", 11, stringType, 3);
        s = field("s", sequenceType, 1);
        choice = field("ch", choiceType, 1);
        int32Array = field("arr", int32Type, Unbounded::value);
        // Decimal is here for the one case where resizing a simple array is refused because of its
        // datatype.
        decimalArray = field("amounts", decimalType, 4);
        stringArray = field("names", stringType, Unbounded::value);
        levelType = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Level"), "",
                                                        0, DataType::INT32);
        // The values 5 and 9 differ from the positions 0 and 1 on purpose, so a test can tell
        // whether an enumeration is addressed by value or by position.
        levelType->enumeration()->add(ConstantImpl(Name("LOW"), "", std::int32_t(5), 0));
        levelType->enumeration()->add(ConstantImpl(Name("HIGH"), "", std::int32_t(9), 0));
        sideType = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Side"), "", 0,
                                                       DataType::STRING);
        // These constants hold texts, so their integer form is the position in this list: BID is 0
        // and ASK is 1. Adding them in another order changes what the enumeration test expects.
        sideType->enumeration()->add(ConstantImpl(Name("BID"), "", "B", 0));
        sideType->enumeration()->add(ConstantImpl(Name("ASK"), "", "A", 0));
        level = field("level", levelType, 1);
        sides = field("sides", sideType, 5);
        count = field("count", int32Type, 1);
    }

    static std::shared_ptr<SchemaTypeDefImpl> type(int datatype, const char* name)
    {
        return std::make_shared<SchemaTypeDefImpl>(datatype, Name(name), "", 0);
    }

    // The defaults id 1 and index 0 serve definitions that stand alone; members of a type get
    // theirs from add(). The caller must keep t alive, because only its raw pointer is passed on.
    static std::shared_ptr<SchemaFieldDefImpl> field(const char* name,
                                                     const std::shared_ptr<SchemaTypeDefImpl>& t,
                                                     std::uint64_t maxValues, int id = 1,
                                                     int index = 0)
    {
        return std::make_shared<SchemaFieldDefImpl>(Name(name), id, index, t.get(), "", 0,
                                                    maxValues, 0, false, nullptr, nullptr);
    }

    // ASSERT_EQ leaves the enclosing function with a plain return, which is why this is a void
    // helper: the assertion could not stand in the constructor itself. A failure therefore ends
    // only this call, and the constructor goes on with the next member.
    void add(const std::shared_ptr<SchemaTypeDefImpl>& parent, const char* name, int id,
             const std::shared_ptr<SchemaTypeDefImpl>& t, std::uint64_t maxValues)
    {
        std::string error;
        // The index is the number of members the parent has before this one is added, so the first
        // gets 0, the second 1, and so on. The order of the add() calls is thus the order of the
        // indexes.
        ASSERT_EQ(parent->addElementDefinition(field(name, t, maxValues, id, parent->numElements()),
                                               &error),
                  0)
            << error;
    }
};

// Built on the first call and shared by the tests, which is why it is handed out as const.
// Elements are constructed from raw definition pointers into it, so it has to outlive them; a
// static does.
const Schema& schema()
{
    static const Schema instance;
    return instance;
}

// A missing record and a record with an empty text both give "", so a test that expects "" cannot
// tell the two apart. Tests that need to see a write call markError() first.
std::string lastError()
{
    const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
    return info ? info->text : "";
}

// Marks the last-error record so that a test sees whether a call wrote it.
void markError() { ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "untouched"); }

// Accepts null, so a failed lookup shows up as a readable mismatch instead of a crash.
std::string nameOf(const IElement* element)
{
    return element ? element->definition()->name().string() : "(null)";
}

// Goes through getElement, which creates the member when it is absent and returns the existing one
// otherwise, so calling this twice is harmless but calling it once may change the parent. On a
// choice that already has an alternative, that alternative comes back whatever the name. A failure
// is recorded without stopping the test and yields null, which callers do not check.
FieldImpl* child(FieldImpl& parent, const char* name)
{
    FieldImpl* result = nullptr;
    EXPECT_EQ(parent.getElement(&result, Name(name)), 0) << lastError();
    return result;
}

// Reads the children by position, so the result is the order the element itself reports, not the
// order of the schema. The pointer is reset on each round, so a failed access adds "(null)"
// instead of repeating the previous name.
std::vector<std::string> childOrder(const FieldImpl& parent)
{
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < parent.numElements(); ++i) {
        IElement* element = nullptr;
        EXPECT_EQ(parent.getElementAt(&element, i), 0);
        names.push_back(nameOf(element));
    }
    return names;
}

TEST(FieldImpl, AFreshSequenceGainsItsFirstChild)
{
    FieldImpl s(schema().s.get(), false);
    EXPECT_TRUE(s.isNull());
    EXPECT_FALSE(s.isArray());
    EXPECT_EQ(s.numValues(), 0u);
    EXPECT_EQ(s.numElements(), 0u);
    EXPECT_EQ(s.datatype(), DataType::SEQUENCE);

    // Starts as true so that the EXPECT_FALSE below proves the call wrote it. The second call, for
    // the same name, has to turn it back to true.
    bool existed = true;
    FieldImpl* b = nullptr;
    ASSERT_EQ(s.getOrMakeElement(&b, &existed, Name("b")), 0);
    EXPECT_FALSE(existed);
    // A sequence counts as null until it has a child. Creating b, which itself has no value yet,
    // is enough to end that and to make numValues 1.
    EXPECT_FALSE(s.isNull());
    EXPECT_EQ(s.numValues(), 1u);
    EXPECT_EQ(s.numElements(), 1u);
    IElement* at = nullptr;
    ASSERT_EQ(s.getElementAt(&at, 0), 0);
    EXPECT_EQ(at, b);
    EXPECT_EQ(s.getElementAt(&at, 1), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError(), "Index '1' out of bounds.");
    EXPECT_EQ(at, b) << "the output is written only on success";

    FieldImpl* again = nullptr;
    ASSERT_EQ(s.getOrMakeElement(&again, &existed, Name("b")), 0);
    EXPECT_TRUE(existed);
    EXPECT_EQ(again, b);
    EXPECT_EQ(s.numElements(), 1u);
}

TEST(FieldImpl, ChildrenComeBackInCreationOrder)
{
    // The schema order is a, b, c; creating c, a, b makes the two orders differ at every position,
    // so an element that listed its children by definition index would fail here.
    FieldImpl s(schema().s.get(), false);
    FieldImpl* c = child(s, "c");
    FieldImpl* a = child(s, "a");
    FieldImpl* b = child(s, "b");
    EXPECT_EQ(childOrder(s), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(s.findElement(Name("a")), a);
    EXPECT_EQ(s.findElement(Name("b")), b);
    EXPECT_EQ(s.findElement(Name("c")), c);
    // x is defined but was not created, and zz is not defined at all. Both give null, and the
    // marker shows that neither case touches the error record.
    markError();
    EXPECT_EQ(s.findElement(Name("x")), nullptr);
    EXPECT_EQ(s.findElement(Name("zz")), nullptr);
    EXPECT_EQ(lastError(), "untouched");
    EXPECT_EQ(s.numElements(), 3u) << "findElement never creates";

    // The const overload has to agree with the other one: position 2 is the third child created,
    // which is b.
    const IElement* constAt = nullptr;
    ASSERT_EQ(s.getElementAt(&constAt, 2), 0);
    EXPECT_EQ(constAt, b);
    EXPECT_EQ(s.definition()->name(), Name("s"));
}

// Garbage in the block's memory must not make a definition without a child
// look present: the block comes from an allocator that scribbles over
// everything it hands out.
class ScribblingAllocator : public foundation::Allocator {
  public:
    // The pattern is the byte written over each block handed out.
    explicit ScribblingAllocator(unsigned char pattern) : d_pattern(pattern) {}
    // The whole block is filled, so any byte the element reads before writing it has the pattern's
    // value instead of whatever the heap held. Each block counts as live until it comes back.
    void* allocate(std::uint64_t size) override
    {
        void* memory = foundation::NewDeleteAllocator::singleton().allocate(size);
        std::memset(memory, d_pattern, size);
        ++d_live;
        return memory;
    }
    // A null address was never counted by allocate(), so it must not lower the count, or a leak
    // elsewhere could be cancelled out and live() would still return 0.
    void deallocate(void* address) override
    {
        if (address) {
            --d_live;
        }
        foundation::NewDeleteAllocator::singleton().deallocate(address);
    }
    int live() const { return d_live; }

  private:
    unsigned char d_pattern;
    // Blocks handed out and not yet returned. It must be 0 once the elements using this allocator
    // are gone.
    int d_live = 0;
};

TEST(FieldImpl, MembershipIgnoresWhatTheBlockHeldBefore)
{
    // Several patterns are tried because one value might happen to look like "no child" and hide a
    // read of memory that was not initialised.
    for (unsigned char pattern : {0x00, 0x01, 0x02, 0xA5, 0xFF}) {
        ScribblingAllocator allocator(pattern);
        {
            // The inner scope destroys the element before live() is checked below, while the
            // allocator is still there to take the blocks back.
            FieldImpl s(schema().s.get(), false, &allocator);
            EXPECT_EQ(s.allocator(), &allocator);
            child(s, "c");
            // With c created, the element has its storage, and the members named here have not
            // been made. The pattern is printed as an int because an unsigned char would be
            // streamed as a character.
            for (const char* name : {"a", "b", "x", "t", "arr", "ch"}) {
                EXPECT_EQ(s.findElement(Name(name)), nullptr) << name << " " << int(pattern);
            }
            FieldImpl* a = child(s, "a");
            EXPECT_EQ(childOrder(s), (std::vector<std::string>{"c", "a"})) << int(pattern);
            EXPECT_EQ(s.findElement(Name("a")), a);
            FieldImpl* items = child(s, "items");
            FieldImpl* item = nullptr;
            // An array item is an element with children of its own, so it must likewise report its
            // member v as absent.
            ASSERT_EQ(items->appendElement(&item), 0);
            EXPECT_EQ(item->findElement(Name("v")), nullptr);
        }
        EXPECT_EQ(allocator.live(), 0) << "everything is released through the same allocator";
    }
}

TEST(FieldImpl, LookupsAndTheirTexts)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* a = child(s, "a");
    FieldImpl* arr = child(s, "arr");
    FieldImpl* ch = child(s, "ch");
    FieldImpl* p = child(*ch, "p");
    // A text nobody interns.
    const char* neverInterned = "fieldImplTest-never-interned-name";

    // One row serves both forms of lookup: name is either wrapped in a Name, which interns it, or
    // passed as plain text.
    struct Case {
        const char* what;
        const FieldImpl* element;
        const char* name;  // looked up by Name (interned here) and by text
        bool byText;
        int code;
        const char* text;
    };
    // The order of the rows matters for zz: the row by Name comes first and interns it, so the row
    // by text finds a known name that the element does not define. A text that was never interned
    // takes another path and has another message. The array rows use "a", which is defined in the
    // sequence but not on arr, and are refused because arr is an array.
    const Case cases[] = {
        {"absent member by Name", &s, "x", false, QVLINK_ERROR_ITEM_NOT_FOUND,
         "Attempt to access unavailable sub-element 'x'of element 's'."},
        {"absent member by text", &s, "x", true, QVLINK_ERROR_ITEM_NOT_FOUND,
         "Attempt to access unavailable sub-element 'x' of element 's'."},
        {"undefined name by Name", &s, "zz", false, QVLINK_ERROR_ITEM_NOT_FOUND,
         "Name 'zz' not a sub-element of element 's'."},
        {"undefined name by text", &s, "zz", true, QVLINK_ERROR_ITEM_NOT_FOUND,
         "Name 'zz' not a sub-element of element 's'."},
        {"never-interned text", &s, neverInterned, true, QVLINK_ERROR_ITEM_NOT_FOUND,
         "Sub-element 'fieldImplTest-never-interned-name' does not exist."},
        {"array by Name", arr, "a", false, QVLINK_ERROR_ILLEGAL_ACCESS,
         "Attempt access name 'a' on array element 'arr'"},
        {"array by text", arr, "a", true, QVLINK_ERROR_ILLEGAL_ACCESS,
         "Attempt access name 'a' on array element 'arr'"},
        {"simple by Name", a, "v", false, QVLINK_ERROR_ILLEGAL_ACCESS,
         "Attempt access name 'v' on non-complex element 'a'"},
        {"other alternative by Name", ch, "q", false, QVLINK_ERROR_ILLEGAL_ARG,
         "Choice sub-element not found for name 'q'."},
        {"other alternative by text", ch, "q", true, QVLINK_ERROR_ILLEGAL_ARG,
         "Choice sub-element not found for name 'q'."},
    };
    // Each row runs twice. The return code must be the same both times, while the text is written
    // only when reportError is true; otherwise the marker has to survive. markError() is repeated
    // for each run because the previous one may have replaced the record.
    for (const Case& c : cases) {
        for (bool reportError : {true, false}) {
            markError();
            IElement* result = nullptr;
            const int rc = c.byText
                               ? c.element->lookupElement(&result, c.name, reportError)
                               : c.element->lookupElement(&result, Name(c.name), reportError);
            EXPECT_EQ(rc, c.code) << c.what;
            EXPECT_EQ(lastError(), reportError ? c.text : "untouched") << c.what;
        }
    }
    // Constructing a Name here would intern the text and spoil the check, so the table is asked
    // directly. The first part of the result tells whether it was found.
    EXPECT_FALSE(NameTable::instance().find(neverInterned).first) << "lookups never intern";

    // Successes, and a choice hands out its alternative whatever the outcome.
    IElement* result = nullptr;
    EXPECT_EQ(s.lookupElement(&result, Name("a"), true), 0);
    EXPECT_EQ(result, a);
    result = nullptr;
    EXPECT_EQ(s.lookupElement(&result, "arr", true), 0);
    EXPECT_EQ(result, arr);
    result = nullptr;
    EXPECT_EQ(ch->lookupElement(&result, "p", true), 0);
    EXPECT_EQ(result, p);
    result = nullptr;
    // The call fails because q is not the present alternative, yet the output still receives p.
    // Callers must therefore go by the return code, not by whether the output is null.
    EXPECT_NE(ch->lookupElement(&result, Name("q"), true), 0);
    EXPECT_EQ(result, p);
    FieldImpl emptyChoice(schema().choice.get(), false);
    // The output starts as a non-null pointer, so the null seen afterwards was written by the
    // failed call: a choice without an alternative clears the output.
    result = a;
    EXPECT_NE(emptyChoice.lookupElement(&result, Name("p"), false), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(s.numElements(), 3u) << "failed lookups create nothing";
}

TEST(FieldImpl, CreatingOperationsRefuseWithTheirTexts)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* a = child(s, "a");
    FieldImpl* arr = child(s, "arr");
    FieldImpl* result = nullptr;
    IElement* element = nullptr;

    // The calls are stored as lambdas and run later in the loop, so that each can be preceded by
    // markError(). They capture by reference and share result and element, which is how a single
    // check after the loop covers the outputs of all rows.
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
        const char* text;
    };
    // The sequence has eleven definitions with indexes 0 to 10, so 11 is the first index past the
    // end. The row without output passes a null pointer and leaves the id at its default, which
    // the message shows to be 0; the unknown id is refused before the null output could matter.
    const Case cases[] = {
        {"getElement on an array", [&] { return arr->getElement(&result, Name("a")); },
         QVLINK_ERROR_ILLEGAL_ACCESS, "Attempt to access sub-element('a') on array element 'arr'"},
        {"getElement of an undefined name", [&] { return s.getElement(&result, Name("zz")); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Attempt to access unknown sub-element 'zz' on element 's'"},
        {"getElement on a simple element", [&] { return a->getElement(&result, Name("v")); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Attempt to access unknown sub-element 'v' on element 'a'"},
        {"getElementByString of a never-interned text",
         [&] { return s.getElementByString(&result, "fieldImplTest-no-such-text"); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Sub-element 'fieldImplTest-no-such-text' does not exist."},
        {"makeElementAt past the definitions", [&] { return s.makeElementAt(&result, 11); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Schema definition not found at index '11'"},
        {"makeElementAt on an array", [&] { return arr->makeElementAt(&result, 0); },
         QVLINK_ERROR_ILLEGAL_ACCESS, "Attempt access sub-element on array element 'arr'"},
        {"makeElementById of an unknown id", [&] { return s.makeElementById(&result, 99); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Schema definition not found for id '99'"},
        {"makeElementById without output", [&] { return s.makeElementById(0); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Schema definition not found for id '0'"},
        {"appendElement on a scalar", [&] { return s.appendElement(&result); },
         QVLINK_ERROR_ILLEGAL_ACCESS, "Attempt to append element on non-array element 's'."},
        {"appendElement on a simple array", [&] { return arr->appendElement(&result); },
         QVLINK_ERROR_ILLEGAL_ACCESS,
         "Attempt to append sub-element on non-complex element array 'arr'."},
        {"getElementAt on an array", [&] { return arr->getElementAt(&element, 0); },
         QVLINK_ERROR_ILLEGAL_ACCESS, "Attempt to access sub-element on array element 'arr'."},
        {"getElementAt on a simple element", [&] { return a->getElementAt(&element, 0); },
         QVLINK_ERROR_ILLEGAL_ACCESS, "Attempt to access sub-element on non-complex element 'a'."},
    };
    for (const Case& c : cases) {
        markError();
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_EQ(lastError(), c.text) << c.what;
    }
    EXPECT_EQ(result, nullptr) << "no output on failure";
    EXPECT_EQ(element, nullptr);
    // Only a and arr, made at the top, are there.
    EXPECT_EQ(s.numElements(), 2u) << "no child made by a failed call";
}

TEST(FieldImpl, MakingByIndexIdAndText)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* byId = nullptr;
    // Id 5 and index 4 name the same member, t, because ids start at 1 here and indexes at 0. The
    // second call must return the child already made, not create another.
    ASSERT_EQ(s.makeElementById(&byId, 5), 0);  // t
    EXPECT_EQ(nameOf(byId), "t");
    FieldImpl* byIndex = nullptr;
    ASSERT_EQ(s.makeElementAt(&byIndex, 4), 0);  // t again
    EXPECT_EQ(byIndex, byId);
    FieldImpl* byText = nullptr;
    // The text works because building the schema interned "letter" as a Name. Three calls leave
    // two children, since two of them met on t.
    ASSERT_EQ(s.getElementByString(&byText, "letter"), 0);
    EXPECT_EQ(nameOf(byText), "letter");
    EXPECT_EQ(childOrder(s), (std::vector<std::string>{"t", "letter"}));
}

TEST(FieldImpl, FindExistingElementReportsWithoutTexts)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* a = child(s, "a");
    FieldImpl* ch = child(s, "ch");
    FieldImpl* p = child(*ch, "p");
    FieldImpl* arr = child(s, "arr");
    // A non-null address that is none of the children, so an output left untouched can be told
    // from one that was set to null or to a child.
    FieldImpl* sentinel = reinterpret_cast<FieldImpl*>(&s);

    markError();
    FieldImpl* result = sentinel;
    // A return of 0 does not mean the element was found: an undefined name gives 0 and leaves the
    // output alone, and a defined but absent one gives -1. Only the output, preset by the caller,
    // separates "undefined" from "found".
    EXPECT_EQ(s.findExistingElement(&result, Name("zz")), 0);
    EXPECT_EQ(result, sentinel) << "an undefined name leaves the output untouched";
    EXPECT_EQ(s.findExistingElement(&result, Name("b")), -1);
    EXPECT_EQ(s.findExistingElement(&result, Name("a")), 0);
    EXPECT_EQ(result, a);
    EXPECT_EQ(ch->findExistingElement(&result, Name("q")), -1);
    EXPECT_EQ(ch->findExistingElement(&result, Name("p")), 0);
    EXPECT_EQ(result, p);
    // Checked before the next call, because being asked on an array does write the record, though
    // with an empty text.
    EXPECT_EQ(lastError(), "untouched");
    EXPECT_EQ(arr->findExistingElement(&result, Name("a")), QVLINK_ERROR_ILLEGAL_ACCESS);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(a->findExistingElement(&result, Name("a")), QVLINK_ERROR_ILLEGAL_ACCESS);
    EXPECT_EQ(s.numElements(), 3u);
}

TEST(FieldImpl, StoringValuesIntoArraysAndScalars)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* arr = child(s, "arr");
    EXPECT_TRUE(arr->isArray());
    EXPECT_FALSE(arr->isNull()) << "an array is never null";
    EXPECT_EQ(arr->numElements(), 0u);

    ASSERT_EQ(arr->storeValue(std::int32_t(10), FieldImpl::k_APPEND), 0);
    ASSERT_EQ(arr->storeValue(std::int32_t(20), FieldImpl::k_APPEND), 0);
    EXPECT_EQ(arr->numValues(), 2u);
    // With two values the valid indexes are 0 and 1. Index 2 is refused even though it is the next
    // free place; growing takes k_APPEND or resize().
    EXPECT_EQ(arr->storeValue(std::int32_t(30), 2), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError(),
              "Attempt to set out of range index '2' on array element 'arr' that has 2 value(s).");
    EXPECT_EQ(arr->numValues(), 2u);
    ASSERT_EQ(arr->storeValue(std::int32_t(21), 1), 0);
    EXPECT_EQ(*arr->int32ValueAt(0), 10);
    EXPECT_EQ(*arr->int32ValueAt(1), 21);

    FieldImpl* a = child(s, "a");
    EXPECT_TRUE(a->isNull());
    // A scalar has index 0 only, and a refused index must not turn the element from null to set.
    EXPECT_EQ(a->storeValue(std::int32_t(5), 1), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastError(), "Attempt to set non-zero index '1' on scalar element 'a'");
    EXPECT_TRUE(a->isNull()) << "a refused index stores nothing";
    ASSERT_EQ(a->storeValue(std::int32_t(5), 0), 0);
    EXPECT_FALSE(a->isNull());
    EXPECT_EQ(a->numValues(), 1u);
    EXPECT_EQ(*a->int32ValueAt(0), 5);

    // A raw value of another storage kind is refused, not written over the
    // storage.
    FieldImpl* t = child(s, "t");
    EXPECT_EQ(t->storeValue(std::int64_t(1), 0), QVLINK_ERROR_INVALID_CONVERSION);
    EXPECT_EQ(lastError(), "Attempt to set value of element 't'(type: 'Text').");
    EXPECT_TRUE(t->isNull());
    // The length is passed along with the text, so the value does not depend on a terminating NUL.
    ASSERT_EQ(t->storeValue("abc", 3, 0), 0);
    EXPECT_EQ(*t->stringValueAt(0), "abc");

    FieldImpl* letter = child(s, "letter");
    ASSERT_EQ(letter->storeValue('z', 0), 0);
    EXPECT_EQ(*letter->byteValueAt(0), 'z');
    EXPECT_EQ(letter->category(), FieldImpl::e_SIMPLE);
}

TEST(FieldImpl, Categories)
{
    FieldImpl s(schema().s.get(), false);
    struct Case {
        const char* name;
        int category;
    };
    // The categories are written as numbers, not enumerators, so renumbering the enumeration fails
    // this test. Both arr and items give 1: being an array comes before the question whether the
    // items are simple or complex.
    const Case cases[] = {{"a", 7}, {"t", 7}, {"arr", 1}, {"items", 1}, {"ch", 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(child(s, c.name)->category(), c.category) << c.name;
    }
    EXPECT_EQ(s.category(), 6);
}

TEST(FieldImpl, Resizing)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* arr = child(s, "arr");
    ASSERT_EQ(arr->storeValue(std::int32_t(7), FieldImpl::k_APPEND), 0);
    // Growing from one value to three keeps the first and fills the new places with 0.
    ASSERT_EQ(arr->resize(3), 0);
    EXPECT_EQ(arr->numValues(), 3u);
    EXPECT_EQ(*arr->int32ValueAt(0), 7);
    EXPECT_EQ(*arr->int32ValueAt(2), 0);
    ASSERT_EQ(arr->resize(1), 0);
    EXPECT_EQ(arr->numValues(), 1u);
    // After shrinking to one value, index 1 is out of range again, although it was valid a moment
    // ago.
    EXPECT_EQ(arr->storeValue(std::int32_t(1), 1), QVLINK_ERROR_INDEX_OUT_OF_RANGE);

    FieldImpl names(schema().stringArray.get(), false);
    ASSERT_EQ(names.storeValue("kept", 4, FieldImpl::k_APPEND), 0);
    ASSERT_EQ(names.resize(3), 0);
    EXPECT_EQ(*names.stringValueAt(0), "kept");
    EXPECT_EQ(*names.stringValueAt(2), "");
    ASSERT_EQ(names.resize(0), 0);
    EXPECT_EQ(names.numValues(), 0u);

    // Complex arrays grow item by item and are never shortened.
    FieldImpl* items = child(s, "items");
    ASSERT_EQ(items->resize(2), 0);
    EXPECT_EQ(items->numValues(), 2u);
    FieldImpl* first = items->childAt(0);
    EXPECT_EQ(nameOf(first), "items");
    EXPECT_FALSE(first->isArray());
    EXPECT_EQ(first->datatype(), DataType::SEQUENCE);
    // Asking for fewer items returns success but leaves both in place, so a caller must read
    // numValues() instead of assuming the requested size. The address of the first item also stays
    // the same.
    ASSERT_EQ(items->resize(1), 0);
    EXPECT_EQ(items->numValues(), 2u);
    EXPECT_EQ(items->childAt(0), first);

    EXPECT_EQ(s.resize(2), QVLINK_ERROR_UNSUPPORTED_OPERATION);
    EXPECT_EQ(lastError(), "Cannot resize scalar element");
    FieldImpl amounts(schema().decimalArray.get(), false);
    EXPECT_EQ(amounts.resize(2), QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(lastError(), "Datatype could not be found.");
}

TEST(FieldImpl, ItemsAppendAndChangeOwner)
{
    ScribblingAllocator allocator(0x5A);
    {
        // The element is created read-only, yet the calls below still append, resize and move
        // items. At this level the flag is inherited and reported but does not block these
        // operations.
        FieldImpl s(schema().s.get(), true, &allocator);
        FieldImpl* items = child(s, "items");
        FieldImpl* item = nullptr;
        ASSERT_EQ(items->appendElement(&item), 0);
        EXPECT_EQ(items->numValues(), 1u);
        EXPECT_EQ(items->childAt(0), item);
        EXPECT_TRUE(item->isReadOnly()) << "items inherit the read-only flag";
        EXPECT_TRUE(child(*item, "v")->isReadOnly()) << "and so do their children";
        IElement* asElement = nullptr;
        EXPECT_EQ(items->getElementAt(&asElement, 0), QVLINK_ERROR_ILLEGAL_ACCESS);

        FieldImpl other(schema().s.get(), true, &allocator);
        FieldImpl* otherItems = child(other, "items");
        ASSERT_EQ(otherItems->resize(2), 0);
        // Taken before the move to show that items change owner by pointer and are not copied. One
        // item was there and two arrive in order, so the second of them ends up at index 1 + 1 =
        // 2.
        FieldImpl* moved = otherItems->childAt(1);
        ASSERT_EQ(items->takeArrayItems(otherItems), 0);
        EXPECT_EQ(items->numValues(), 3u);
        EXPECT_EQ(items->childAt(2), moved);
        EXPECT_EQ(otherItems->numValues(), 0u);

        markError();
        // A simple array has no items to hand over. The refusal replaces the marker with an empty
        // text.
        EXPECT_EQ(items->takeArrayItems(child(s, "arr")), QVLINK_ERROR_ILLEGAL_ACCESS);
        EXPECT_EQ(lastError(), "");
        // Built without an allocator argument, so its items come from a different allocator than
        // those of s.
        FieldImpl foreign(schema().s.get(), true);
        EXPECT_EQ(items->takeArrayItems(child(foreign, "items")), QVLINK_ERROR_ILLEGAL_ACCESS)
            << "items from another allocator cannot be released through this one";
    }
    EXPECT_EQ(allocator.live(), 0);
}

TEST(FieldImpl, ChoosingAnAlternative)
{
    FieldImpl ch(schema().choice.get(), false);
    // A non-null start value; an empty choice is reported through the code and the text, and the
    // output is not examined here.
    IElement* none = &ch;
    EXPECT_EQ(ch.getChoice(&none), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError(), "Index '0' out of bounds.");

    FieldImpl* first = nullptr;
    ASSERT_EQ(ch.setChoice(&first, Name("p")), 0);
    FieldImpl* same = nullptr;
    ASSERT_EQ(ch.setChoice(&same, Name("p")), 0);
    EXPECT_EQ(same, first);
    // getElement hands out the present alternative whatever the name asked.
    FieldImpl* got = nullptr;
    ASSERT_EQ(ch.getElement(&got, Name("q")), 0);
    EXPECT_EQ(got, first);

    FieldImpl* second = nullptr;
    // Naming another alternative replaces the present one, so the choice still has exactly one
    // child. The pointers to p obtained above are not used after this point, since that element is
    // no longer part of the choice.
    ASSERT_EQ(ch.setChoice(&second, Name("q")), 0);
    EXPECT_EQ(nameOf(second), "q");
    EXPECT_EQ(second->datatype(), DataType::STRING);
    EXPECT_EQ(ch.numElements(), 1u);
    EXPECT_EQ(ch.numValues(), 1u);
    IElement* present = nullptr;
    ASSERT_EQ(ch.getChoice(&present), 0);
    EXPECT_EQ(present, second);
    EXPECT_EQ(ch.findElement(Name("q")), second);
    EXPECT_EQ(ch.findElement(Name("p")), nullptr);
    ASSERT_EQ(second->storeValue("text", 4, 0), 0);

    // The name is checked before the present alternative is given up, so an unknown one leaves q,
    // and the value stored in it, in place.
    EXPECT_EQ(ch.setChoice(&got, Name("zz")), QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(lastError(), "Schema definition not found for 'zz'");
    EXPECT_EQ(ch.findElement(Name("q")), second) << "a refused switch keeps the alternative";

    FieldImpl s(schema().s.get(), false);
    EXPECT_EQ(s.setChoice(&got, Name("p")), QVLINK_ERROR_ILLEGAL_ACCESS);
    EXPECT_EQ(lastError(), "Attempt to setChoice('p') on non-choice element 's'.");
    present = &s;
    EXPECT_EQ(s.getChoice(&present), QVLINK_ERROR_ILLEGAL_ACCESS);
    EXPECT_EQ(lastError(), "Attempt to getChoice on non-choice element 's'");
    EXPECT_EQ(present, nullptr);

    // With no alternative present the same unknown name gives the text that getElement uses,
    // unlike the refused switch above.
    FieldImpl fresh(schema().choice.get(), false);
    EXPECT_EQ(fresh.setChoice(&got, Name("zz")), QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(lastError(), "Attempt to access unknown sub-element 'zz' on element 'ch'");
}

// The sign of spacesPerLevel selects the layout: positive prints one line per element, negative
// puts everything on a single line without a final newline.
std::string printed(const IElement& element, int level, int spacesPerLevel)
{
    std::ostringstream stream;
    element.print(stream, level, spacesPerLevel);
    return stream.str();
}

TEST(FieldImpl, PrintLayoutOfNestedAndEmptyElements)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* ch = child(s, "ch");
    // p is created but gets no value, so it prints as "p = " with nothing after the space. In the
    // single-line form the separator follows, which gives the two spaces before the closing brace.
    child(*ch, "p");
    ASSERT_EQ(child(s, "items")->resize(2), 0);

    EXPECT_EQ(printed(s, 0, 4),
              "s = {\n"
              "    ch = {\n"
              "        p = \n"
              "    }\n"
              "    items[] = {\n"
              "        items = {\n"
              "        }\n"
              "        items = {\n"
              "        }\n"
              "    }\n"
              "}\n");
    EXPECT_EQ(printed(s, 0, -4), "s = { ch = { p =  } items[] = { items = { } items = { } } }");
    // A positive level indents the first line, in both forms; a negative one
    // does not, and the nesting continues from its absolute value.
    EXPECT_EQ(printed(*ch, 2, -3), "      ch = { p =  }");
    // Level -1 leaves the first line without indentation and then counts as 1: the child stands at
    // (1 + 1) * 2 = 4 spaces and the closing brace at 1 * 2 = 2.
    EXPECT_EQ(printed(*ch, -1, 2), "ch = {\n    p = \n  }\n");

    FieldImpl* a = child(s, "a");
    EXPECT_EQ(printed(*a, 0, -4), "a = ");
    EXPECT_EQ(printed(*a, 0, 4), "a = \n");
    FieldImpl empty(schema().int32Array.get(), false);
    // An empty array keeps its braces on separate lines, and the level applies to both: 1 * 2 = 2
    // spaces.
    EXPECT_EQ(printed(empty, 1, 2), "  arr[] = {\n  }\n");
    EXPECT_EQ(printed(empty, 0, -2), "arr[] = { }");
}

TEST(FieldImpl, PrintMasksTheValueOfAToken)
{
    FieldImpl s(schema().s.get(), false);
    // token has the same type as t, whose text prints in full in the next test, so the type alone
    // does not cause the masking. The stored text has three characters and the mask four, so the
    // output does not follow the length.
    ASSERT_EQ(child(s, "token")->storeValue("abc", 3, 0), 0);
    EXPECT_EQ(printed(s, 0, 4), "s = {\n    token = \"****\"\n}\n");
    EXPECT_EQ(printed(s, 0, -1), "s = { token = \"****\" }");
    EXPECT_EQ(*child(s, "token")->stringValueAt(0), "abc") << "the value itself is kept";
}

TEST(FieldImpl, PrintOfValuesByteForByte)
{
    FieldImpl s(schema().s.get(), false);
    ASSERT_EQ(child(s, "t")->storeValue("abc", 3, 0), 0);
    FieldImpl* arr = child(s, "arr");
    // The same values are separated by ", " in the multi-line form and by a single space in the
    // single-line form.
    for (std::int32_t value : {1, 2, 3}) {
        ASSERT_EQ(arr->storeValue(value, FieldImpl::k_APPEND), 0);
    }
    EXPECT_EQ(printed(s, 0, 4),
              "s = {\n"
              "    t = \"abc\"\n"
              "    arr[] = {\n"
              "        1, 2, 3\n"
              "    }\n"
              "}\n");
    EXPECT_EQ(printed(*arr, 0, -4), "arr[] = { 1 2 3 }");
    EXPECT_EQ(printed(s, 0, -4), "s = { t = \"abc\" arr[] = { 1 2 3 } }");

    // Characters in single quotes; texts unescaped and up to their first NUL.
    FieldImpl other(schema().s.get(), false);
    ASSERT_EQ(child(other, "letter")->storeValue('q', 0), 0);
    // Five characters are stored: a, the quote, b, NUL and c. Printing stops at the NUL, so c is
    // missing from the output, and the quote appears without a backslash.
    ASSERT_EQ(child(other, "t")->storeValue("a\"b\0c", 5, 0), 0);
    FieldImpl* names = child(other, "names");
    ASSERT_EQ(names->storeValue("x", 1, FieldImpl::k_APPEND), 0);
    ASSERT_EQ(names->storeValue("y", 1, FieldImpl::k_APPEND), 0);
    // At level 1 with two spaces the element starts at 2, its children at 4 and the values of the
    // array at 6.
    EXPECT_EQ(printed(other, 1, 2),
              "  s = {\n"
              "    letter = 'q'\n"
              "    t = \"a\"b\"\n"
              "    names[] = {\n"
              "      \"x\", \"y\"\n"
              "    }\n"
              "  }\n");
}

TEST(FieldImpl, EnumerationValuesInTheirIntegerForm)
{
    // Constants that are not texts go by their INT32 value.
    FieldImpl level(schema().level.get(), false);
    EXPECT_EQ(level.category(), FieldImpl::e_ENUMERATION);
    // 9 is the value of HIGH, not its position, which would be 1. That is why 1 is refused below,
    // and the refused call leaves 9 stored.
    ASSERT_EQ(level.setEnumerationInt(9), 0);
    EXPECT_EQ(level.enumerationInt(), 9);
    Name name;
    ASSERT_EQ(level.getValueAsName(&name, 0), 0);
    EXPECT_EQ(name, Name("HIGH"));
    EXPECT_EQ(level.setEnumerationInt(1), -2) << "no constant has the value 1";
    EXPECT_EQ(level.enumerationInt(), 9);

    // Texts go by position.
    FieldImpl sides(schema().sides.get(), false);
    // setEnumerationInt takes the constant first and the index second, and the places have to
    // exist, hence the resize. Position 1, which is ASK, goes to index 0 and position 0, BID, to
    // index 1; the crossed order would expose swapped arguments.
    ASSERT_EQ(sides.resize(2), 0);
    ASSERT_EQ(sides.setEnumerationInt(1, 0), 0);
    ASSERT_EQ(sides.setEnumerationInt(0, 1), 0);
    EXPECT_EQ(sides.enumerationInt(0), 1);
    EXPECT_EQ(sides.enumerationInt(1), 0);
    ASSERT_EQ(sides.getValueAsName(&name, 0), 0);
    EXPECT_EQ(name, Name("ASK"));
    // Two constants give the positions 0 and 1, so 2 and -1 lie just outside at either end.
    EXPECT_EQ(sides.setEnumerationInt(2, 0), -2);
    EXPECT_EQ(sides.setEnumerationInt(-1, 0), -2);

    FieldImpl count(schema().count.get(), false);
    // -1 stands for a type that has no enumeration, as opposed to -2 for an enumeration without a
    // matching constant. The element stays null.
    EXPECT_EQ(count.setEnumerationInt(5), -1) << "a type without an enumeration";
    EXPECT_TRUE(count.isNull());
}

// The operations' order is part of the interface. Under the Itanium C++ ABI
// a pointer to a virtual member holds 1 + its byte offset in the virtual
// table; the destructor takes the first two entries.
template <class POINTER>
std::ptrdiff_t vtableEntry(POINTER member)
{
    // The member pointer must consist of two words: the first holds the function or table offset,
    // the second an adjustment of the object pointer, which is not needed here. memcpy reads them
    // without breaking the aliasing rules. With 8-byte pointers a first word of 17 gives (17 - 1)
    // / 8 = entry 2. The result means something for virtual members only.
    static_assert(sizeof(POINTER) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof words);
    return (words[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

TEST(IElement, OperationsAreInSlotOrder)
{
    using E = IElement;
    // The entries are listed in the order the interface must keep. The casts pick one overload
    // where a name has several, such as the const and non-const forms of getElementAt and
    // definition. A new operation has to be added here at the same position as in the interface.
    const std::ptrdiff_t entries[] = {
        vtableEntry(static_cast<IElement* (E::*)(Name) const>(&E::findElement)),
        vtableEntry(static_cast<int (E::*)(IElement**, Name, bool) const>(&E::lookupElement)),
        vtableEntry(
            static_cast<int (E::*)(IElement**, const char*, bool) const>(&E::lookupElement)),
        vtableEntry(static_cast<int (E::*)(IElement**, std::uint32_t) const>(&E::getElementAt)),
        vtableEntry(
            static_cast<int (E::*)(const IElement**, std::uint32_t) const>(&E::getElementAt)),
        vtableEntry(&E::getChoice),
        vtableEntry(static_cast<const SchemaFieldDefImpl* (E::*)() const>(&E::definition)),
        vtableEntry(static_cast<const SchemaFieldDefImpl* (E::*)()>(&E::definition)),
        vtableEntry(&E::datatype),
        vtableEntry(&E::isNull),
        vtableEntry(&E::isArray),
        vtableEntry(&E::numValues),
        vtableEntry(&E::numElements),
        vtableEntry(&E::isReadOnly),
        vtableEntry(&E::getValueAsBool),
        vtableEntry(&E::getValueAsChar),
        vtableEntry(&E::getValueAsInt32),
        vtableEntry(&E::getValueAsInt64),
        vtableEntry(&E::getValueAsFloat32),
        vtableEntry(&E::getValueAsFloat64),
        vtableEntry(&E::getValueAsDatetime),
        vtableEntry(&E::getValueAsString),
        vtableEntry(&E::getValueAsElement),
        vtableEntry(&E::getValueAsName),
        vtableEntry(&E::print),
    };
    // Slots count from 1 because slot 0 is the destructor, so slot n is at index n - 1 of the
    // array and at entry n + 1 of the table. findElement, slot 1, is therefore expected at entry
    // 2.
    for (std::size_t slot = 1; slot <= std::size(entries); ++slot) {
        // Slot 0, the destructor, fills entries 0 and 1.
        EXPECT_EQ(entries[slot - 1], std::ptrdiff_t(slot + 1)) << "slot " << slot;
    }
}

}  // namespace
}  // namespace qvlink::fieldImplTest
