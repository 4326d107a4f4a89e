// The exported element functions over field elements of a small schema,
// and the name argument rules of the event formatter functions.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/elements/element.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/events/eventformatterutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink::elementTest {
namespace {

// Given as a value index to the writers, it means: add a value at the end of the array, rather
// than write to an existing place.
constexpr unsigned k_APPEND = 0xFFFFFFFFu;

// The schema of every test: a sequence "s" with
//   t STRING, i INT32, flag BOOL, arr INT32[], when DATETIME,
//   side ENUMERATION (BID, ASK), ch CHOICE { a INT32, b STRING },
//   items Item[] with Item a sequence { x INT32 }.
class Schema {
  public:
    // The members of the choice and of Item are added first and those of the record after them;
    // the root definition comes last, made from the finished record. The definitions are given the
    // addresses of this object's own type members, so a copied or moved Schema would leave them
    // pointing into the old one.
    Schema()
    : d_string(DataType::STRING, Name("String"), "", 0)
    , d_int32(DataType::INT32, Name("Int32"), "", 0)
    , d_bool(DataType::BOOL, Name("Bool"), "", 0)
    , d_datetime(DataType::DATETIME, Name("Datetime"), "", 0)
    , d_side(DataType::ENUMERATION, Name("Side"), "", 0, DataType::STRING)
    , d_choice(DataType::CHOICE, Name("Either"), "", 0)
    , d_item(DataType::SEQUENCE, Name("Item"), "", 0)
    , d_record(DataType::SEQUENCE, Name("Record"), "", 0)
    {
        // Each constant has the same text as name and as value, so reading `side` as a name and as
        // a string gives the same word.
        d_side.enumeration()->add(ConstantImpl(Name("BID"), "", "BID", 0));
        d_side.enumeration()->add(ConstantImpl(Name("ASK"), "", "ASK", 0));
        add(&d_choice, "a", &d_int32);
        add(&d_choice, "b", &d_string);
        add(&d_item, "x", &d_int32);
        add(&d_record, "t", &d_string);
        add(&d_record, "i", &d_int32);
        add(&d_record, "flag", &d_bool);
        // The unbounded count is what makes `arr` and `items` arrays; the other members take the
        // default of one value.
        add(&d_record, "arr", &d_int32, SchemaFieldDefImpl::k_UNBOUNDED);
        add(&d_record, "when", &d_datetime);
        add(&d_record, "side", &d_side);
        add(&d_record, "ch", &d_choice);
        add(&d_record, "items", &d_item, SchemaFieldDefImpl::k_UNBOUNDED);
        d_root = makeDefinition("s", 0, 0, &d_record, 1);
    }

    const SchemaFieldDefImpl* root() const { return d_root.get(); }

  private:
    // Fills in what the schema does not vary, so that a member is described by its name, position,
    // type and the number of values it may have. The definition is shared, the type is not: it is
    // passed as a plain pointer and must live as long.
    static std::shared_ptr<SchemaFieldDefImpl> makeDefinition(const char* name, int id,
                                                              int index,
                                                              SchemaTypeDefImpl* type,
                                                              std::uint64_t maxValues)
    {
        return std::make_shared<SchemaFieldDefImpl>(Name(name), id, index, type, "", 0,
                                                    maxValues, 0, false, nullptr, nullptr);
    }

    // Members are added in a void function because ASSERT_EQ returns from the function it stands
    // in and cannot be used in a constructor. After a failure the constructor goes on with the
    // next member.
    static void add(SchemaTypeDefImpl* type, const char* name, SchemaTypeDefImpl* memberType,
                    std::uint64_t maxValues = 1)
    {
        // The number of members so far is the index of the new one, and the ID is one higher: in
        // the record `t` gets index 0 and ID 1, `i` index 1 and ID 2.
        const int index = type->numElements();
        ASSERT_EQ(type->addElementDefinition(
                      makeDefinition(name, index + 1, index, memberType, maxValues), nullptr),
                  0);
    }

    SchemaTypeDefImpl d_string;
    SchemaTypeDefImpl d_int32;
    SchemaTypeDefImpl d_bool;
    SchemaTypeDefImpl d_datetime;
    SchemaTypeDefImpl d_side;
    SchemaTypeDefImpl d_choice;
    SchemaTypeDefImpl d_item;
    SchemaTypeDefImpl d_record;
    std::shared_ptr<SchemaFieldDefImpl> d_root;
};

// Built at the first call and shared by the tests. It is not deleted, so the raw pointers handed
// out to its definitions hold until the process ends.
const Schema& schema()
{
    static const Schema* s_schema = new Schema();
    return *s_schema;
}

// A handle is the address of the IElement part of an object. Taking an IElement* here matters: a
// FieldImpl* is converted to its base before the cast, whereas a direct cast from FieldImpl* would
// skip any adjustment of the address.
qvlink_Element* handle(IElement* element)
{
    return reinterpret_cast<qvlink_Element*>(element);
}

// Making a Name enters its text in the name table, so this must not be called for a text that a
// test expects to be unknown. Equal texts give equal handles, and the handle is used after the
// temporary Name is gone.
qvlink_Name* nameHandle(const char* text)
{
    return Name(text).handle();
}

// The calling thread's last error, as a pair to compare in one go.
struct LastError {
    int code;
    std::string text;
    friend bool operator==(const LastError&, const LastError&) = default;
};

// Lets the test framework show a failed comparison readably. The stream is set back to decimal, as
// std::hex would otherwise stay in force for later numbers.
std::ostream& operator<<(std::ostream& stream, const LastError& error)
{
    return stream << std::hex << "0x" << error.code << std::dec << " \"" << error.text << "\"";
}

// Copies the text out, so the result stays comparable when a later call stores another error.
LastError lastError()
{
    const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
    return {info->code, info->text};
}

// Plants a known error before calls that must not store one. Without it, a last error left by an
// earlier call could not be told from one just stored.
void markLastError()
{
    ErrorUtil::setError(0x7777, "untouched");
}

// Must hold the same code and text as markLastError sets.
const LastError k_UNTOUCHED = {0x7777, "untouched"};

// A sub-element of `parent` made through the field element.
FieldImpl* child(FieldImpl& parent, const char* name)
{
    // Goes to FieldImpl directly and not through the exported function. That also makes a missing
    // sub-element under a read-only root, which qvlink_Element_getElement refuses to do. If the
    // name is refused, the failure is recorded and the null pointer is returned.
    FieldImpl* result = nullptr;
    EXPECT_EQ(parent.getElement(&result, Name(name)), 0) << name;
    return result;
}

// An element that is no field element: it answers every reading operation
// as an empty sequence named "s" would, and says whether it is read-only
// as it was told.
class OtherElement : public IElement {
  public:
    explicit OtherElement(bool readOnly) : d_readOnly(readOnly) {}

    IElement* findElement(Name) const override { return nullptr; }
    // Refusals return a code only and set no last error, so an error text found after a call comes
    // from the exported function itself.
    int lookupElement(IElement**, Name, bool) const override { return k_REFUSED; }
    int lookupElement(IElement**, const char*, bool) const override { return k_REFUSED; }
    int getElementAt(IElement**, std::uint32_t) const override { return k_REFUSED; }
    int getElementAt(const IElement**, std::uint32_t) const override { return k_REFUSED; }
    int getChoice(IElement**) const override { return k_REFUSED; }
    // Both overloads give the root definition, so error texts name this element 's', as they do a
    // real root.
    const SchemaFieldDefImpl* definition() const override { return schema().root(); }
    const SchemaFieldDefImpl* definition() override { return schema().root(); }
    int datatype() const override { return DataType::SEQUENCE; }
    bool isNull() const override { return true; }
    bool isArray() const override { return false; }
    std::uint32_t numValues() const override { return 0; }
    std::uint32_t numElements() const override { return 0; }
    bool isReadOnly() const override { return d_readOnly; }
    int getValueAsBool(bool*, std::uint32_t) const override { return k_REFUSED; }
    int getValueAsChar(char*, std::uint32_t) const override { return k_REFUSED; }
    int getValueAsInt32(std::int32_t*, std::uint32_t) const override { return k_REFUSED; }
    int getValueAsInt64(std::int64_t*, std::uint32_t) const override { return k_REFUSED; }
    int getValueAsFloat32(float*, std::uint32_t) const override { return k_REFUSED; }
    int getValueAsFloat64(double*, std::uint32_t) const override { return k_REFUSED; }
    int getValueAsDatetime(HighPrecisionDatetime*, std::uint32_t) const override
    {
        return k_REFUSED;
    }
    int getValueAsString(const char**, std::size_t*, std::uint32_t) const override
    {
        return k_REFUSED;
    }
    // This getter nulls its output before it refuses; the other getters here leave theirs alone.
    int getValueAsElement(IElement** result, std::uint32_t) const override
    {
        *result = nullptr;
        return k_REFUSED;
    }
    int getValueAsName(Name*, std::uint32_t) const override { return k_REFUSED; }
    std::ostream& print(std::ostream& stream, int, int) const override { return stream; }

    // What every refusing operation returns (it stores no text).
    static constexpr int k_REFUSED = 0x6000d;

  private:
    bool d_readOnly;
};

// A root "s" built writable or read-only.
struct Root {
    explicit Root(bool readOnly = false) : field(schema().root(), readOnly) {}

    // The qualified name is needed because this member hides the free function `handle`. The
    // result points into this Root and is good only while the Root lives.
    qvlink_Element* handle() { return elementTest::handle(&field); }

    FieldImpl field;
};

// ----- Checks of the writing functions --------------------------------------

// One writing function called with a sub-element named by `nameString`
// and `name`, or without a name when the function takes none.
struct Writer {
    const char* function;
    bool takesName;
    // Each call has its value built in and returns the function's code. Writers without a name
    // drop the two name arguments, so one argument list serves both kinds.
    std::function<int(qvlink_Element*, const char*, const qvlink_Name*)> call;
};

std::vector<Writer> writers()
{
    // Static so that the lambdas below can use them without a capture, and so that they outlive
    // this function. The zeroed contents do not matter, as the tests using this table have each
    // call refused before a value is stored.
    static qvlink::ApiDatetime datetime = {};
    static HighPrecisionDatetime precise = {};
    using N = const qvlink_Name*;
    using E = qvlink_Element*;
    using C = const char*;
    return {
        {"setElementBool", true, [](E e, C s, N n) { return qvlink_Element_setElementBool(e, s, n, 1); }},
        {"setElementChar", true, [](E e, C s, N n) { return qvlink_Element_setElementChar(e, s, n, 'c'); }},
        {"setElementInt32", true, [](E e, C s, N n) { return qvlink_Element_setElementInt32(e, s, n, 1); }},
        {"setElementInt64", true, [](E e, C s, N n) { return qvlink_Element_setElementInt64(e, s, n, 1); }},
        {"setElementFloat32", true, [](E e, C s, N n) { return qvlink_Element_setElementFloat32(e, s, n, 1); }},
        {"setElementFloat64", true, [](E e, C s, N n) { return qvlink_Element_setElementFloat64(e, s, n, 1); }},
        {"setElementString", true, [](E e, C s, N n) { return qvlink_Element_setElementString(e, s, n, "v"); }},
        {"setElementDatetime", true, [](E e, C s, N n) { return qvlink_Element_setElementDatetime(e, s, n, &datetime); }},
        {"setElementHighPrecisionDatetime", true, [](E e, C s, N n) { return qvlink_Element_setElementHighPrecisionDatetime(e, s, n, &precise); }},
        {"setElementFromName", true, [](E e, C s, N n) { return qvlink_Element_setElementFromName(e, s, n, nameHandle("BID")); }},
        {"setValueBool", false, [](E e, C, N) { return qvlink_Element_setValueBool(e, 1, 0); }},
        {"setValueChar", false, [](E e, C, N) { return qvlink_Element_setValueChar(e, 'c', 0); }},
        {"setValueInt32", false, [](E e, C, N) { return qvlink_Element_setValueInt32(e, 1, 0); }},
        {"setValueInt64", false, [](E e, C, N) { return qvlink_Element_setValueInt64(e, 1, 0); }},
        {"setValueFloat32", false, [](E e, C, N) { return qvlink_Element_setValueFloat32(e, 1, 0); }},
        {"setValueFloat64", false, [](E e, C, N) { return qvlink_Element_setValueFloat64(e, 1, 0); }},
        {"setValueString", false, [](E e, C, N) { return qvlink_Element_setValueString(e, "v", 0); }},
        {"setValueDatetime", false, [](E e, C, N) { return qvlink_Element_setValueDatetime(e, &datetime, 0); }},
        {"setValueHighPrecisionDatetime", false, [](E e, C, N) { return qvlink_Element_setValueHighPrecisionDatetime(e, &precise, 0); }},
        {"setValueFromName", false, [](E e, C, N) { return qvlink_Element_setValueFromName(e, nameHandle("BID"), 0); }},
    };
}

TEST(ElementFunctions, EveryWriterRefusesAReadOnlyElementOrOneThatIsNoFieldElement)
{
    Root readOnly(true);
    OtherElement other(false);
    OtherElement otherReadOnly(true);
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.function);
        // The type refusal names the kind of writer only: setElementBool and setElementString both
        // report setElement.
        const std::string kind = writer.takesName ? "setElement" : "setValue";
        const LastError readOnlyError = {QVLINK_ERROR_ILLEGAL_ACCESS,
                                         "Attempt to set value on readonly element 's'"};
        const LastError notFieldError = {QVLINK_ERROR_ILLEGAL_ARG,
                                         kind + " called with constant element not set as "
                                                "readonly."};

        // `t` exists in the schema, so the refusal can only come from the element and not from the
        // name.
        EXPECT_EQ(writer.call(readOnly.handle(), "t", nullptr), readOnlyError.code);
        EXPECT_EQ(lastError(), readOnlyError);
        // Read-only comes before the type test.
        EXPECT_EQ(writer.call(handle(&otherReadOnly), "t", nullptr), readOnlyError.code);
        EXPECT_EQ(lastError(), readOnlyError);
        EXPECT_EQ(writer.call(handle(&other), "t", nullptr), notFieldError.code);
        EXPECT_EQ(lastError(), notFieldError);
    }
    EXPECT_EQ(readOnly.field.numElements(), 0u);
}

TEST(ElementFunctions, NamedWritersTestTheNamesFirstAndOnlyLookTextsUp)
{
    const LastError noName = {QVLINK_ERROR_ILLEGAL_ARG,
                              "Either 'name' or 'nameString' must contain non empty string."};
    const LastError unknown = {QVLINK_ERROR_ITEM_NOT_FOUND, "Sub-element 'zz' does not exist."};
    // The table is shared by the whole process, so this holds only while no other test interns
    // `zz`. The check makes such a change visible here and not as a puzzling failure below.
    ASSERT_FALSE(NameTable::instance().find("zz").first);
    Root readOnly(true);
    Root writable;
    OtherElement other(false);
    for (const Writer& writer : writers()) {
        if (!writer.takesName) {
            continue;
        }
        SCOPED_TRACE(writer.function);
        // No name at all is refused before the element is looked at.
        for (qvlink_Element* element : {readOnly.handle(), writable.handle(), handle(&other)}) {
            EXPECT_EQ(writer.call(element, nullptr, nullptr), noName.code);
            EXPECT_EQ(lastError(), noName);
        }
        // A text that was never interned names nothing and stays so.
        EXPECT_EQ(writer.call(writable.handle(), "zz", nullptr), unknown.code);
        EXPECT_EQ(lastError(), unknown);
    }
    EXPECT_FALSE(NameTable::instance().find("zz").first);
    EXPECT_EQ(writable.field.numElements(), 0u);
}

TEST(ElementFunctions, NamedWritersStoreThroughTheFieldElementAndOverwrite)
{
    Root root;
    qvlink_Element* s = root.handle();
    EXPECT_EQ(qvlink_Element_setElementInt32(s, "i", nullptr, 5), 0);
    // The handle wins over the text.
    EXPECT_EQ(qvlink_Element_setElementInt32(s, "t", nameHandle("i"), 7), 0);
    EXPECT_EQ(qvlink_Element_setElementString(s, nullptr, nameHandle("t"), "abc"), 0);
    EXPECT_EQ(qvlink_Element_setElementBool(s, "flag", nullptr, 2), 0);
    EXPECT_EQ(qvlink_Element_setElementFromName(s, "side", nullptr, nameHandle("ASK")), 0);
    // Five writes, four sub-elements: the second write to `i` replaced 5 by 7 and made nothing
    // new.
    EXPECT_EQ(root.field.numElements(), 4u);

    std::int32_t i = 0;
    bool flag = false;
    const char* text = nullptr;
    std::size_t length = 0;
    Name side;
    EXPECT_EQ(child(root.field, "i")->getValueAsInt32(&i, 0), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(child(root.field, "t")->getValueAsString(&text, &length, 0), 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(child(root.field, "flag")->getValueAsBool(&flag, 0), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(child(root.field, "side")->getValueAsName(&side, 0), 0);
    EXPECT_EQ(side, Name("ASK"));

    // A refused conversion is the field element's own refusal.
    EXPECT_EQ(qvlink_Element_setElementString(s, "i", nullptr, "12abc"), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ILLEGAL_ARG, "Fail converting to INT32: 12abc"}));
}

TEST(ElementFunctions, ValueWritersConvertOnlyOnceTheElementIsWritable)
{
    // A read-only element refuses before the value is converted.
    Root readOnly(true);
    FieldImpl* readOnlyInt = child(readOnly.field, "i");
    // 12abc cannot become an INT32 and would give QVLINK_ERROR_ILLEGAL_ARG. Getting the access
    // error instead proves that the read-only test comes first.
    EXPECT_EQ(qvlink_Element_setValueString(handle(readOnlyInt), "12abc", 0),
              QVLINK_ERROR_ILLEGAL_ACCESS);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ILLEGAL_ACCESS,
                                      "Attempt to set value on readonly element 'i'"}));

    Root root;
    qvlink_Element* t = handle(child(root.field, "t"));
    // The number is converted to the element's STRING type when it is written, and so is read back
    // as text.
    EXPECT_EQ(qvlink_Element_setValueInt32(t, -42, 0), 0);
    const char* text = nullptr;
    EXPECT_EQ(qvlink_Element_getValueAsString(t, &text, 0), 0);
    EXPECT_STREQ(text, "-42");

    // Appending, and the index check of the field element.
    qvlink_Element* arr = handle(child(root.field, "arr"));
    EXPECT_EQ(qvlink_Element_setValueInt32(arr, 1, k_APPEND), 0);
    EXPECT_EQ(qvlink_Element_setValueInt32(arr, 2, k_APPEND), 0);
    // With two values the valid indexes are 0 and 1. Index 2, one past the end, is refused;
    // k_APPEND is the way to add a value.
    EXPECT_EQ(qvlink_Element_setValueInt32(arr, 3, 2), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(qvlink_Element_numValues(arr), 2u);
    EXPECT_EQ(qvlink_Element_setValueBool(handle(child(root.field, "flag")), 2, 0), 0);
    int flag = 0;
    EXPECT_EQ(qvlink_Element_getValueAsBool(handle(child(root.field, "flag")), &flag, 0), 0);
    EXPECT_EQ(flag, 1);
}

TEST(ElementFunctions, DatetimesKeepOrDropTheirPicoseconds)
{
    Root root;
    qvlink_Element* when = handle(child(root.field, "when"));
    HighPrecisionDatetime value = {};
    // The initialiser follows the order of the fields in memory, not the calendar order: parts,
    // hours 5, minutes 6, seconds 7, milliseconds 8, month 3, day 4, year 2021, offset 0. 0xF7
    // sets each part but the offset.
    value.datetime = {0xF7, 5, 6, 7, 8, 3, 4, 2021, 0};
    value.picoseconds = 123;
    EXPECT_EQ(qvlink_Element_setValueHighPrecisionDatetime(when, &value, 0), 0);

    HighPrecisionDatetime whole = {};
    EXPECT_EQ(qvlink_Element_getValueAsHighPrecisionDatetime(when, &whole, 0), 0);
    // Comparing raw bytes works because the fields fill the 16 bytes without padding, which could
    // hold arbitrary contents.
    EXPECT_EQ(std::memcmp(&whole, &value, sizeof value), 0);

    // The short form writes its 12 bytes only.
    HighPrecisionDatetime shortForm = {};
    // A marker directly behind the 12 bytes: a write of the full 16-byte record through the short
    // pointer would overwrite it.
    shortForm.picoseconds = 0xABCDEF;
    EXPECT_EQ(qvlink_Element_getValueAsDatetime(when, &shortForm.datetime, 0), 0);
    EXPECT_EQ(std::memcmp(&shortForm.datetime, &value.datetime, sizeof value.datetime), 0);
    EXPECT_EQ(shortForm.picoseconds, 0xABCDEFu);

    // A short value is stored with picoseconds 0, named or by index.
    EXPECT_EQ(qvlink_Element_setValueDatetime(when, &value.datetime, 0), 0);
    EXPECT_EQ(qvlink_Element_getValueAsHighPrecisionDatetime(when, &whole, 0), 0);
    EXPECT_EQ(whole.picoseconds, 0u);
    // Puts the 123 back, so that the named short write after it has something to clear.
    EXPECT_EQ(qvlink_Element_setElementHighPrecisionDatetime(root.handle(), "when", nullptr,
                                                             &value),
              0);
    EXPECT_EQ(qvlink_Element_getValueAsHighPrecisionDatetime(when, &whole, 0), 0);
    EXPECT_EQ(whole.picoseconds, 123u);
    EXPECT_EQ(qvlink_Element_setElementDatetime(root.handle(), "when", nullptr, &value.datetime),
              0);
    EXPECT_EQ(qvlink_Element_getValueAsHighPrecisionDatetime(when, &whole, 0), 0);
    EXPECT_EQ(whole.picoseconds, 0u);
}

TEST(ElementFunctions, AnElementIsNeverAValue)
{
    const LastError refused = {QVLINK_ERROR_INVALID_CONVERSION,
                               "Cannot convert an Element to any existing type."};
    Root root;
    EXPECT_EQ(qvlink_Element_setValueFromElement(root.handle(), root.handle(), 0), refused.code);
    EXPECT_EQ(lastError(), refused);
    // Null arguments give the same error, so the refusal comes before the pointers are looked at;
    // a change that reads them first would crash here.
    EXPECT_EQ(qvlink_Element_setValueFromElement(nullptr, nullptr, 0), refused.code);
    EXPECT_EQ(lastError(), refused);
    EXPECT_EQ(qvlink_Element_setElementFromField(nullptr, nullptr, nullptr, nullptr),
              refused.code);
    EXPECT_EQ(lastError(), refused);
    EXPECT_EQ(root.field.numElements(), 0u);
}

TEST(ElementFunctions, AppendingAndChoosing)
{
    Root readOnly(true);
    Root root;
    OtherElement other(false);
    // `items` and `ch` exist on the read-only root only because child() makes them there; the
    // exported calls below then meet present read-only elements.
    FieldImpl* readOnlyItems = child(readOnly.field, "items");
    FieldImpl* readOnlyChoice = child(readOnly.field, "ch");
    qvlink_Element* result = nullptr;

    EXPECT_EQ(qvlink_Element_appendElement(handle(readOnlyItems), &result),
              QVLINK_ERROR_ILLEGAL_ACCESS);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ILLEGAL_ACCESS,
                                      "Attempt to set append element on readonly element "
                                      "'items'"}));
    EXPECT_EQ(qvlink_Element_appendElement(handle(&other), &result), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ILLEGAL_ARG,
                                      "appendElement called with constant element not set as "
                                      "readonly."}));
    EXPECT_EQ(result, nullptr);

    qvlink_Element* items = handle(child(root.field, "items"));
    // Adds an Item to the array and returns it; the value at index 0 is that same object, not a
    // copy.
    EXPECT_EQ(qvlink_Element_appendElement(items, &result), 0);
    EXPECT_EQ(qvlink_Element_numValues(items), 1u);
    qvlink_Element* item = nullptr;
    EXPECT_EQ(qvlink_Element_getValueAsElement(items, &item, 0), 0);
    EXPECT_EQ(item, result);

    // setChoice tests read-only before the names.
    EXPECT_EQ(qvlink_Element_setChoice(handle(readOnlyChoice), &result, nullptr, nullptr),
              QVLINK_ERROR_ILLEGAL_ACCESS);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ILLEGAL_ACCESS,
                                      "Attempt to set choice on readonly element 'ch'"}));
    qvlink_Element* ch = handle(child(root.field, "ch"));
    EXPECT_EQ(qvlink_Element_setChoice(ch, &result, nullptr, nullptr), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastError(),
              (LastError{QVLINK_ERROR_ILLEGAL_ARG,
                         "Either 'name' or 'nameString' must contain non empty string."}));
    EXPECT_EQ(qvlink_Element_setChoice(handle(&other), &result, "a", nullptr),
              QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ILLEGAL_ARG,
                                      "setChoice called with constant element not set as "
                                      "readonly."}));
    // As the text is unknown to the name table, it cannot be the name of a sub-element, and the
    // lookup stops there. The check keeps another test from interning it unnoticed.
    ASSERT_FALSE(NameTable::instance().find("elementTest.never").first);
    EXPECT_EQ(qvlink_Element_setChoice(ch, &result, "elementTest.never", nullptr),
              QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ITEM_NOT_FOUND,
                                      "Sub-element 'elementTest.never' does not exist."}));
    EXPECT_EQ(qvlink_Element_numElements(ch), 0u);

    qvlink_Element* a = nullptr;
    ASSERT_EQ(qvlink_Element_setChoice(ch, &a, "a", nullptr), 0);
    EXPECT_STREQ(qvlink_Element_nameString(a), "a");
    qvlink_Element* b = nullptr;
    // Choosing `b` replaces `a`, so one sub-element is left. The pointer `a` is not used after
    // this, because its element is no longer part of the choice.
    ASSERT_EQ(qvlink_Element_setChoice(ch, &b, "zz-not-used", nameHandle("b")), 0);
    EXPECT_STREQ(qvlink_Element_nameString(b), "b");
    EXPECT_EQ(qvlink_Element_numElements(ch), 1u);
    qvlink_Element* chosen = nullptr;
    EXPECT_EQ(qvlink_Element_getChoice(ch, &chosen), 0);
    EXPECT_EQ(chosen, b);
}

// ----- Reading and navigation -----------------------------------------------

TEST(ElementFunctions, ReadersAnswerFromTheElement)
{
    Root root;
    qvlink_Element* s = root.handle();
    EXPECT_EQ(qvlink_Element_name(s), nameHandle("s"));
    EXPECT_STREQ(qvlink_Element_nameString(s), "s");
    EXPECT_EQ(qvlink_Element_definition(s),
              reinterpret_cast<const qvlink_SchemaElementDefinition*>(schema().root()));
    EXPECT_EQ(qvlink_Element_isReadOnly(s), 0);
    // The temporary Root lives to the end of the whole expression, so its handle is still good
    // during the call.
    EXPECT_EQ(qvlink_Element_isReadOnly(Root(true).handle()), 1);

    struct Case {
        const char* name;
        int datatype;
        int complex;
        int array;
        int null;
    };
    // The arrays are not null even when empty, while the unset string and the sequence and choice
    // without content are. `items` is an array of sequences and still is not complex: being an
    // array comes first.
    const Case cases[] = {
        {"s", DataType::SEQUENCE, 1, 0, 1},
        {"t", DataType::STRING, 0, 0, 1},
        {"arr", DataType::INT32, 0, 1, 0},
        {"ch", DataType::CHOICE, 1, 0, 1},
        {"items", DataType::SEQUENCE, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row, since child() adds a sub-element and would leave it there for
        // the next row.
        Root fresh;
        qvlink_Element* element =
            std::strcmp(c.name, "s") == 0 ? fresh.handle() : handle(child(fresh.field, c.name));
        EXPECT_EQ(qvlink_Element_datatype(element), c.datatype);
        EXPECT_EQ(qvlink_Element_isComplexType(element), c.complex);
        EXPECT_EQ(qvlink_Element_isArray(element), c.array);
        EXPECT_EQ(qvlink_Element_isNull(element), c.null);
        EXPECT_EQ(qvlink_Element_numValues(element), 0u);
        EXPECT_EQ(qvlink_Element_numElements(element), 0u);
    }

    EXPECT_EQ(qvlink_Element_setElementInt32(s, "i", nullptr, 1), 0);
    EXPECT_EQ(qvlink_Element_isNull(s), 0);
    EXPECT_EQ(qvlink_Element_numValues(s), 1u);
    EXPECT_EQ(qvlink_Element_numElements(s), 1u);
    qvlink_Element* first = nullptr;
    ASSERT_EQ(qvlink_Element_getElementAt(s, &first, 0), 0);
    EXPECT_STREQ(qvlink_Element_nameString(first), "i");
    // Preset with a real pointer so that a write, even of null, would be seen.
    qvlink_Element* untouched = first;
    EXPECT_EQ(qvlink_Element_getElementAt(s, &untouched, 1), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_INDEX_OUT_OF_RANGE, "Index '1' out of bounds."}));
    EXPECT_EQ(untouched, first);
}

TEST(ElementFunctions, GetElementMakesSubElementsOfWritableElementsOnly)
{
    const LastError noName = {QVLINK_ERROR_ILLEGAL_ARG,
                              "Either 'name' or 'nameString' must contain non empty string."};
    Root root;
    qvlink_Element* s = root.handle();
    qvlink_Element* result = nullptr;
    EXPECT_EQ(qvlink_Element_getElement(s, &result, nullptr, nullptr), noName.code);
    EXPECT_EQ(lastError(), noName);

    // `i` was absent before; getElement on a writable element makes it, though still without a
    // value.
    ASSERT_EQ(qvlink_Element_getElement(s, &result, "i", nullptr), 0);
    EXPECT_STREQ(qvlink_Element_nameString(result), "i");
    EXPECT_EQ(qvlink_Element_numElements(s), 1u);
    qvlink_Element* t = nullptr;
    ASSERT_EQ(qvlink_Element_getElement(s, &t, "i", nameHandle("t")), 0);
    EXPECT_STREQ(qvlink_Element_nameString(t), "t");
    // One more than before, so the handle decided: the text `i` would have found the element
    // already present.
    EXPECT_EQ(qvlink_Element_numElements(s), 2u);
    qvlink_Element* again = nullptr;
    EXPECT_EQ(qvlink_Element_getElement(s, &again, "i", nullptr), 0);
    // The second request gives the same object, so a caller may ask by name repeatedly without
    // making duplicates.
    EXPECT_EQ(again, result);
    EXPECT_EQ(qvlink_Element_numElements(s), 2u);

    // A name the type does not define makes nothing.
    EXPECT_EQ(qvlink_Element_getElement(s, &result, nullptr, nameHandle("x")),
              QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ITEM_NOT_FOUND,
                                      "Attempt to access unknown sub-element 'x' on element "
                                      "'s'"}));
    EXPECT_EQ(qvlink_Element_numElements(s), 2u);

    // A read-only element finds present sub-elements only.
    Root readOnly(true);
    FieldImpl* present = child(readOnly.field, "t");
    qvlink_Element* r = readOnly.handle();
    EXPECT_EQ(qvlink_Element_getElement(r, &result, nullptr, nullptr), noName.code);
    EXPECT_EQ(qvlink_Element_getElement(r, &result, "t", nullptr), 0);
    EXPECT_EQ(result, handle(present));
    EXPECT_EQ(qvlink_Element_getElement(r, &result, nullptr, nameHandle("i")),
              QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ITEM_NOT_FOUND,
                                      "Attempt to access unavailable sub-element 'i'of element "
                                      "'s'."}));
    EXPECT_EQ(qvlink_Element_getElement(r, &result, "i", nullptr), QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ITEM_NOT_FOUND,
                                      "Attempt to access unavailable sub-element 'i' of element "
                                      "'s'."}));
    EXPECT_EQ(qvlink_Element_numElements(r), 1u);

    OtherElement other(false);
    EXPECT_EQ(qvlink_Element_getElement(handle(&other), &result, "t", nullptr),
              QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ILLEGAL_ARG,
                                      "getElement called with constant element not set as "
                                      "readonly."}));
}

TEST(ElementFunctions, HasElementMakesNothingAndStoresNoText)
{
    // The row below passes this text as a string only; nameHandle() would intern it and spoil the
    // last check.
    ASSERT_FALSE(NameTable::instance().find("elementTest.unseen").first);
    Root root;
    qvlink_Element* s = root.handle();
    FieldImpl* i = child(root.field, "i");
    ASSERT_EQ(i->setValueInt32(1, 0), 0);
    child(root.field, "t");  // present, null

    struct Case {
        const char* nameString;
        const char* name;
        int has;
        int hasNotNull;
    };
    const Case cases[] = {
        {"i", nullptr, 1, 1},
        {nullptr, "i", 1, 1},
        {"t", nullptr, 1, 0},
        {"flag", nullptr, 0, 0},  // defined, absent
        {nullptr, "x", 0, 0},  // not defined
        {"elementTest.unseen", nullptr, 0, 0},  // never interned
        {"t", "flag", 0, 0},  // the handle wins
        {nullptr, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nameString ? c.nameString : "-") + "/" +
                     (c.name ? c.name : "-"));
        const qvlink_Name* name = c.name ? nameHandle(c.name) : nullptr;
        // An absent element is a plain 0 here and not an error. Setting the mark in each row ties
        // a change of the last error to that row.
        markLastError();
        EXPECT_EQ(qvlink_Element_hasElement(s, c.nameString, name), c.has);
        EXPECT_EQ(qvlink_Element_hasElementEx(s, c.nameString, name, 0), c.has);
        EXPECT_EQ(qvlink_Element_hasElementEx(s, c.nameString, name, 1), c.hasNotNull);
        EXPECT_EQ(lastError(), k_UNTOUCHED);
    }
    // Nor on an element without sub-elements.
    markLastError();
    EXPECT_EQ(qvlink_Element_hasElement(handle(i), "i", nullptr), 0);
    EXPECT_EQ(lastError(), k_UNTOUCHED);

    // Still `i` and `t`: asking for `flag` did not make it, unlike getElement.
    EXPECT_EQ(root.field.numElements(), 2u);
    EXPECT_FALSE(NameTable::instance().find("elementTest.unseen").first);
}

TEST(ElementFunctions, IsNullValueTellsNullFromAbsent)
{
    Root root;
    qvlink_Element* s = root.handle();
    EXPECT_EQ(qvlink_Element_setElementInt32(s, "i", nullptr, 3), 0);
    child(root.field, "t");
    // The return value has three outcomes: 0 for a value, 1 for null and an error code for no
    // sub-element. Callers cannot test it as a plain truth value.
    EXPECT_EQ(qvlink_Element_isNullValue(s, 0), 0);
    EXPECT_EQ(qvlink_Element_isNullValue(s, 1), 1);
    // Positions count from 0, so with two sub-elements 2 is the first without one; 5 lies further
    // out.
    for (const unsigned position : {2u, 5u}) {
        EXPECT_EQ(qvlink_Element_isNullValue(s, position), QVLINK_ERROR_ITEM_NOT_FOUND);
        EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ITEM_NOT_FOUND,
                                          "Sub-element at position " + std::to_string(position) +
                                              " could not be found."}));
    }
    // An element without sub-elements has none at any position.
    EXPECT_EQ(qvlink_Element_isNullValue(handle(child(root.field, "arr")), 0),
              QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_ITEM_NOT_FOUND,
                                      "Sub-element at position 0 could not be found."}));
}

TEST(ElementFunctions, GettersWriteOnSuccessOnly)
{
    Root root;
    qvlink_Element* s = root.handle();
    EXPECT_EQ(qvlink_Element_setElementString(s, "t", nullptr, "12"), 0);
    EXPECT_EQ(qvlink_Element_setElementFromName(s, "side", nullptr, nameHandle("BID")), 0);
    qvlink_Element* t = handle(child(root.field, "t"));
    qvlink_Element* side = handle(child(root.field, "side"));

    const char* text = "untouched";
    EXPECT_EQ(qvlink_Element_getValueAsString(t, &text, 0), 0);
    EXPECT_STREQ(text, "12");
    // An enumeration can be read as the text or as the name of its constant. The text read here
    // replaces "12" and is what the later failure must leave in place.
    EXPECT_EQ(qvlink_Element_getValueAsString(side, &text, 0), 0);
    EXPECT_STREQ(text, "BID");
    qvlink_Name* name = nullptr;
    EXPECT_EQ(qvlink_Element_getValueAsName(side, &name, 0), 0);
    EXPECT_EQ(name, nameHandle("BID"));

    // A refused kind leaves the output as it was.
    std::int32_t int32 = 99;
    // The text "12" looks like a number, but reading does not parse it, whereas writing converts
    // between types.
    EXPECT_EQ(qvlink_Element_getValueAsInt32(t, &int32, 0), QVLINK_ERROR_INVALID_CONVERSION);
    EXPECT_EQ(int32, 99);
    EXPECT_EQ(lastError(), (LastError{QVLINK_ERROR_INVALID_CONVERSION,
                                      "Attempt to access value of element 't'(type: 'String') "
                                      "as 'Int32' type."}));
    int flag = 7;
    EXPECT_EQ(qvlink_Element_getValueAsBool(t, &flag, 0), QVLINK_ERROR_INVALID_CONVERSION);
    EXPECT_EQ(flag, 7);
    // A single value has index 0 only. The text is still BID from the read of `side`, so nothing
    // was written.
    EXPECT_EQ(qvlink_Element_getValueAsString(t, &text, 1), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_STREQ(text, "BID");

    // Except the element getter, which nulls its output.
    qvlink_Element* item = s;
    // `item` is set to a real element first, so that the null can only come from the call.
    EXPECT_EQ(qvlink_Element_getValueAsElement(t, &item, 0), QVLINK_ERROR_INVALID_CONVERSION);
    EXPECT_EQ(item, nullptr);
    item = s;
    // The array is empty, so index 0 is already out of range. Here the kind fits and the index
    // fails, and the output is nulled all the same.
    EXPECT_EQ(qvlink_Element_getValueAsElement(handle(child(root.field, "items")), &item, 0),
              QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(item, nullptr);
}

// ----- Print --------------------------------------------------------------

struct Written {
    std::vector<std::string> calls;
};

// Stores `length` characters as one entry per call. Its -1 must not turn up as the result of
// print, which is expected to return 0.
int collect(const char* data, int length, void* stream)
{
    static_cast<Written*>(stream)->calls.emplace_back(data, std::size_t(length));
    return -1;  // ignored
}

TEST(ElementFunctions, PrintHandsTheWholeTextToTheWriterOnce)
{
    Root root;
    qvlink_Element* s = root.handle();
    EXPECT_EQ(qvlink_Element_setElementString(s, "t", nullptr, "abc"), 0);
    qvlink_Element* arr = nullptr;
    ASSERT_EQ(qvlink_Element_getElement(s, &arr, "arr", nullptr), 0);
    for (const std::int32_t value : {1, 2, 3}) {
        EXPECT_EQ(qvlink_Element_setValueInt32(arr, value, k_APPEND), 0);
    }

    Written written;
    EXPECT_EQ(qvlink_Element_print(s, &collect, &written, 0, 4), 0);
    ASSERT_EQ(written.calls.size(), 1u);
    // Width 4 puts the members at four blanks and the array values at eight, with a line end after
    // the closing brace.
    EXPECT_EQ(written.calls[0],
              "s = {\n    t = \"abc\"\n    arr[] = {\n        1, 2, 3\n    }\n}\n");

    Written oneLine;
    // A negative width puts everything on one line: values are parted by blanks and not commas,
    // and no line end follows.
    EXPECT_EQ(qvlink_Element_print(arr, &collect, &oneLine, 0, -1), 0);
    ASSERT_EQ(oneLine.calls.size(), 1u);
    EXPECT_EQ(oneLine.calls[0], "arr[] = { 1 2 3 }");
}

// ----- The event formatter's names ------------------------------------------

TEST(EventFormatterUtil, ResolveNameTakesExactlyOneOfTextAndName)
{
    // Differs from the default Name and from `t`, so either being written to the result would
    // show.
    const Name untouched("elementTest.untouched");
    const Name t("t");
    struct Case {
        const char* text;
        Name name;
        int rc;
        const char* error;
    };
    // The second row has text and name agreeing and is refused all the same: giving both is what
    // counts, not whether they match.
    const Case refusals[] = {
        {nullptr, Name(), QVLINK_ERROR_ILLEGAL_ARG, "Need to specify a name"},
        {"t", t, QVLINK_ERROR_ILLEGAL_ARG, "Cannot specify both name and string"},
        {"u", t, QVLINK_ERROR_ILLEGAL_ARG, "Cannot specify both name and string"},
    };
    for (const Case& c : refusals) {
        Name result = untouched;
        EXPECT_EQ(EventFormatterUtil::resolveName(&result, c.text, c.name), c.rc);
        EXPECT_EQ(lastError(), (LastError{c.rc, c.error}));
        EXPECT_EQ(result, untouched);
    }

    Name result;
    // Set after the refusals, which store errors, and checked at the end, so it covers the three
    // calls that succeed.
    markLastError();
    EXPECT_EQ(EventFormatterUtil::resolveName(&result, nullptr, t), 0);
    EXPECT_EQ(result, t);
    EXPECT_EQ(EventFormatterUtil::resolveName(&result, "t", Name()), 0);
    EXPECT_EQ(result, t);

    // A new text is interned, unlike the element functions' lookup.
    ASSERT_FALSE(NameTable::instance().find("elementTest.new").first);
    EXPECT_EQ(EventFormatterUtil::resolveName(&result, "elementTest.new", Name()), 0);
    // The pair holds whether the text was found and its Name; comparing the Name shows that
    // resolveName returned the interned one.
    const std::pair<bool, Name> found = NameTable::instance().find("elementTest.new");
    EXPECT_TRUE(found.first);
    EXPECT_EQ(result, found.second);
    EXPECT_EQ(lastError(), k_UNTOUCHED);
}

}  // namespace
}  // namespace qvlink::elementTest
