/*
 * Turns a service definition, read from a BER stream or handed over already decoded, into a
 * dictionary of types and a list of services that rests on it. Types come first: they are
 * collected by name in a table, sequences and choices then get their elements, and the finished
 * table is entered in the dictionary. After that the schema is copied or moved into one shared
 * object, the list is reset over the new dictionary, and the services are built one by one with
 * their operations, events and settings. Failures come back as nonzero codes, and whatever was
 * added to the caller's objects before a failure stays there.
 */
#include "src/services/dictionaryutil.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/codec/ber/berdecoder.h"
#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/securelogger.h"
#include "foundation/logging/securelogoptions.h"
#include "foundation/memory/allocator.h"
#include "src/common/datetimeutil.h"
#include "src/common/name.h"
#include "src/common/versionnumber.h"
#include "src/elements/valueconversionutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

// The operations live in this namespace (its name keeps the file's local
// names apart from those of files it shares a unity batch with); the
// members of `DictionaryUtil` at the end forward to them.
namespace dictionaryutilImpl {
namespace {

QV_LOG_SET_CATEGORY("qvlink.dictionaryutil");

namespace sd = qvlink::api::servicedef;

using TypeTable = DictionaryUtil::TypeTable;
using DefaultServiceIdFunction = DictionaryUtil::DefaultServiceIdFunction;

int registerTypes(DataDictionaryImpl* dictionary, const sd::Schema& schema,
                  foundation::Allocator* allocator);
class TypeFinder;

// Declared ahead of its definition because the passes over sequence and choice types call it.
int addComplexTypeElements(SchemaTypeDefImpl* type, const api::List<sd::Element>& elements,
                           TypeFinder* finder, foundation::Allocator* allocator);

// The view borrows the string's storage, so it must not outlive `text`. The length is passed
// along, so a NUL inside the text does not end the view.
std::string_view viewOf(const api::String& text)
{
    return std::string_view(text.data(), text.size());
}

// The text, or "" when absent.
std::string_view viewOf(const api::Optional<api::String>& text)
{
    return text.isNull() ? std::string_view() : viewOf(text.value());
}

// An owning copy, for the calls that take a `std::string` or need text that ends in a NUL.
std::string stringOf(const api::String& text)
{
    return std::string(text.data(), text.size());
}

// An absent status counts as Active (0).
int statusOf(const api::Optional<sd::Status::Value>& status)
{
    return status.isNull() ? 0 : static_cast<int>(status.value());
}

// A 64-bit count of the format kept within the model's 32-bit field.
std::int32_t clampToInt32(std::int64_t value)
{
    // Values out of range stick to the nearer limit instead of wrapping: 3000000000 becomes
    // 2147483647, where a plain cast would give -1294967296.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
}

// A shared object held in place in its shared-ownership representation,
// from `allocator`.
template <class T, class... ARGS>
std::shared_ptr<T> makeShared(foundation::Allocator* allocator, ARGS&&... args)
{
    return std::allocate_shared<T>(foundation::StlAllocator<T>(allocator),
                                   std::forward<ARGS>(args)...);
}

// ---- Constants ----

HighPrecisionDatetime withOffset(HighPrecisionDatetime value, int offset)
{
    // The offset is kept in 16 bits. The part flag has to be set along with it, since `parts`
    // records which fields of the value count as present; the parts that the conversion set before
    // are kept.
    value.datetime.offset = static_cast<std::int16_t>(offset);
    value.datetime.parts |= DatetimeParts::k_OFFSET;
    return value;
}

// 0, or -1 (leaving `*list` unchanged) for a value without a selection or
// an Int32 value outside the signed 32-bit range.
int addConstant(ConstantListImpl* list, const sd::Constant& constant)
{
    const Name name(viewOf(constant.name()));
    const std::string_view description = viewOf(constant.description());
    const int status = statusOf(constant.status());
    const sd::ConstantValue& value = constant.value();
    HighPrecisionDatetime datetime;
    // The C++ type of the value passed on tells the `ConstantImpl` constructors apart. Dates,
    // times and datetimes share one C++ type, so those three cases also name their `DataType`.
    switch (value.selectionId()) {
      case sd::ConstantValue::SELECTION_ID_BOOLEAN:
        return list->add(ConstantImpl(name, description, value.boolean(), status));
      case sd::ConstantValue::SELECTION_ID_CHAR:
        return list->add(ConstantImpl(name, description, value.charValue(), status));
      case sd::ConstantValue::SELECTION_ID_DATE:
        // The conversion fills `datetime` from the local date alone; the offset is stored apart
        // from it in the format and is added afterwards by `withOffset`. The Time case works the
        // same way, while the Datetime case hands over value and offset together.
        DatetimeUtil::convertFromDate(&datetime, value.date().localDate());
        return list->add(ConstantImpl(name, description,
                                      withOffset(datetime, value.date().offset()), status,
                                      DataType::DATE));
      case sd::ConstantValue::SELECTION_ID_DATETIME:
        DatetimeUtil::convertFromDatetimeTz(&datetime, value.datetime());
        return list->add(ConstantImpl(name, description, datetime, status, DataType::DATETIME));
      case sd::ConstantValue::SELECTION_ID_FLOAT32:
        // The cast makes the argument a `float`, which keeps this case apart from Float64 below,
        // whose value is passed as it is.
        return list->add(
            ConstantImpl(name, description, static_cast<float>(value.float32()), status));
      case sd::ConstantValue::SELECTION_ID_FLOAT64:
        return list->add(ConstantImpl(name, description, value.float64(), status));
      case sd::ConstantValue::SELECTION_ID_INT32:
        // The format keeps 64 bits; a value the model cannot hold unchanged
        // is refused rather than cut.
        if (value.int32() < std::numeric_limits<std::int32_t>::min() ||
            value.int32() > std::numeric_limits<std::int32_t>::max()) {
            // For example 2147483647 is still accepted and 2147483648 ends here. The Int64 case
            // has no such limit.
            return -1;
        }
        // The range was checked above, so the cast loses nothing. It is needed to pass a 32-bit
        // value: without it the constant would be built from a 64-bit one, as in the Int64 case.
        return list->add(
            ConstantImpl(name, description, static_cast<std::int32_t>(value.int32()), status));
      case sd::ConstantValue::SELECTION_ID_INT64:
        return list->add(ConstantImpl(name, description, value.int64(), status));
      case sd::ConstantValue::SELECTION_ID_STRING:
        return list->add(ConstantImpl(name, description, stringOf(value.string()), status));
      case sd::ConstantValue::SELECTION_ID_TIME:
        DatetimeUtil::convertFromTime(&datetime, value.time().localTime());
        return list->add(ConstantImpl(name, description,
                                      withOffset(datetime, value.time().offset()), status,
                                      DataType::TIME));
      default:
        return -1;
    }
}

// Stops at the first constant that is refused and returns its code, whether that came from the
// value or from the list's own `add`. The constants added before it stay in the list, so a caller
// that must not keep a partial list has to drop it.
int loadConstants(ConstantListImpl* list, const api::List<sd::Constant>& constants)
{
    for (const sd::Constant& constant : constants) {
        const int rc = addConstant(list, constant);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// ---- Types ----

int toDataType(int* code, sd::DataType::Value type)
{
    // On success `*code` holds the model's code. Bytearray, and a value outside the enumeration,
    // fall through to -1 with `*code` untouched.
    switch (type) {
      case sd::DataType::Boolean: *code = DataType::BOOL; return 0;
      case sd::DataType::Char: *code = DataType::CHAR; return 0;
      case sd::DataType::Date: *code = DataType::DATE; return 0;
      case sd::DataType::Datetime: *code = DataType::DATETIME; return 0;
      case sd::DataType::Decimal: *code = DataType::DECIMAL; return 0;
      case sd::DataType::Float32: *code = DataType::FLOAT32; return 0;
      case sd::DataType::Float64: *code = DataType::FLOAT64; return 0;
      case sd::DataType::Int32: *code = DataType::INT32; return 0;
      case sd::DataType::Int64: *code = DataType::INT64; return 0;
      case sd::DataType::String: *code = DataType::STRING; return 0;
      case sd::DataType::Time: *code = DataType::TIME; return 0;
      case sd::DataType::Bytearray: break;
    }
    return -1;
}

// Gives null, after logging, when the format's type has no counterpart in the model; callers test
// the pointer and need no separate code.
std::shared_ptr<SchemaTypeDefImpl> makeSimpleType(const sd::SimpleType& type,
                                                  foundation::Allocator* allocator)
{
    int code = 0;
    if (toDataType(&code, type.type()) != 0) {
        const char* name = sd::DataType::toString(type.type());
        // `toString` may give null for a value it does not know, and streaming a null character
        // pointer is undefined, so an empty text takes its place.
        QV_LOG_ERROR << "Unknown type dataType " << (name ? name : "");
        return {};
    }
    return makeShared<SchemaTypeDefImpl>(allocator, code, Name(viewOf(type.name())),
                                         viewOf(type.description()), statusOf(type.status()),
                                         allocator);
}

// The type itself is marked as ENUMERATION, and the data type of its enumerators travels as a
// separate argument. Null, after logging, when that data type is unknown or an enumerator is
// refused.
std::shared_ptr<SchemaTypeDefImpl> makeEnumerationType(const sd::EnumerationType& type,
                                                       foundation::Allocator* allocator)
{
    int code = 0;
    if (toDataType(&code, type.type()) != 0) {
        QV_LOG_ERROR << "Unknown enum data type for " << viewOf(type.name());
        return {};
    }
    std::shared_ptr<SchemaTypeDefImpl> result = makeShared<SchemaTypeDefImpl>(
        allocator, DataType::ENUMERATION, Name(viewOf(type.name())), viewOf(type.description()),
        statusOf(type.status()), code, allocator);
    // The constants go straight into the list that the new type owns, which is why the type is
    // built first. If one is refused, the partly filled type is not returned, so no caller sees
    // it.
    if (loadConstants(result->enumeration(), type.enumerator()) != 0) {
        QV_LOG_ERROR << "Load enumerator failed for " << viewOf(type.name());
        return {};
    }
    return result;
}

// The table's type of that name, else the dictionary's (its built-in types
// among them); null when neither has one. A name that was never interned
// names no type of the dictionary, and is not interned by the lookup.
SchemaTypeDefImpl* findType(const TypeTable& table, const DataDictionaryImpl& dictionary,
                            std::string_view name)
{
    // The table is asked first, so a type of the schema being loaded hides a dictionary type of
    // the same name while elements are resolved. `registerTypes` reports such a clash later, when
    // it enters the table in the dictionary.
    const auto found = table.find(name);
    if (found != table.end()) {
        return found->second.get();
    }
    const std::pair<bool, Name> interned = NameTable::instance().find(name);
    // The result is a plain pointer that owns nothing; the table or the dictionary keeps the type
    // alive.
    return interned.first ? dictionary.find(interned.second).get() : nullptr;
}

// `findType` with the types found so far remembered by their text, so that
// a type that many elements name (a built-in type above all) costs one hash
// lookup after the first. Neither the table nor the dictionary changes while
// a finder is in use, so a remembered answer is the answer `findType` would
// give again. The remembered texts are the elements' own: a finder lives no
// longer than the elements it is asked about.
class TypeFinder {
  public:
    // Both arguments are kept by reference and must outlive the finder. Build it after the last
    // insertion into the table, or a remembered dictionary type could hide a table type of the
    // same name added later.
    TypeFinder(const TypeTable& table, const DataDictionaryImpl& dictionary)
    : d_table(table)
    , d_dictionary(dictionary)
    {
    }

    SchemaTypeDefImpl* find(std::string_view name)
    {
        const auto known = d_found.find(name);
        if (known != d_found.end()) {
            return known->second;
        }
        SchemaTypeDefImpl* const type = findType(d_table, d_dictionary, name);
        // Only hits are remembered. A miss makes `addComplexTypeElements` give up, so there is no
        // second question to save work on.
        if (type) {
            d_found.emplace(name, type);
        }
        return type;
    }

  private:
    const TypeTable& d_table;
    const DataDictionaryImpl& d_dictionary;
    // Keys are views into the elements' type names, and values are borrowed pointers; the map owns
    // neither.
    std::unordered_map<std::string_view, SchemaTypeDefImpl*, DictionaryUtil::TypeNameHash>
        d_found;
};

// Puts `type` into the table under its interned name, whose text is `name`:
// false, logged, when the name is taken (which stops the pass).
bool insertType(TypeTable* table, const api::String& name,
                const std::shared_ptr<SchemaTypeDefImpl>& type)
{
    // The key comes from the type's interned name rather than from the text of the schema.
    // `emplace` leaves an existing entry alone, so the first type of a name wins.
    if (!table->emplace(type->name().view(), type).second) {
        QV_LOG_ERROR << "Duplicate type name " << viewOf(name);
        return false;
    }
    return true;
}

// Passes 3 and 4: a type of `datatype` per sequence or choice type, up to
// the first repeated name.
template <class COMPLEX>
void insertComplexTypes(TypeTable* table, const api::List<COMPLEX>& types, int datatype,
                        foundation::Allocator* allocator)
{
    for (const COMPLEX& type : types) {
        // Looked up before the type is built, which spares making a definition that would be
        // thrown away. It also means that the insertion below meets a free name, so its result is
        // not tested.
        if (table->find(viewOf(type.name())) != table->end()) {
            QV_LOG_ERROR << "Duplicate type name " << viewOf(type.name());
            // Ends this pass only: the types already inserted stay, and the caller is not told.
            // With choice types A, B, A, C the table gets A and B, while C is left out.
            return;
        }
        insertType(table, type.name(),
                   makeShared<SchemaTypeDefImpl>(allocator, datatype, Name(viewOf(type.name())),
                                                 viewOf(type.description()),
                                                 statusOf(type.status()), allocator));
    }
}

// Passes 5 and 6: 0 or -1. A type that a stopped pass kept out of the
// table has no definition to add elements to and is skipped.
template <class COMPLEX>
int addElementsOfTypes(const TypeTable& table, const api::List<COMPLEX>& types,
                       TypeFinder* finder, foundation::Allocator* allocator)
{
    for (const COMPLEX& type : types) {
        const auto found = table.find(viewOf(type.name()));
        if (found == table.end()) {
            continue;
        }
        // The elements are added to the definition already in the table. Other types that point at
        // it therefore see them too, and the order in which types are completed does not matter.
        if (addComplexTypeElements(found->second.get(), type.element(), finder, allocator) !=
            0) {
            return -1;
        }
    }
    return 0;
}

// Works in two stages so that the dictionary is not touched until every element has been resolved.
// First all passes fill and complete a local table; then the table's types are inserted. A return
// of -1 from the element passes thus leaves the dictionary as it was, while -1 from a name clash
// may leave some types registered. The result is 0 or -1.
int registerTypes(DataDictionaryImpl* dictionary, const sd::Schema& schema,
                  foundation::Allocator* allocator)
{
    TypeTable table;
    for (const sd::SimpleType& simpleType : schema.simpleType()) {
        const std::shared_ptr<SchemaTypeDefImpl> type = makeSimpleType(simpleType, allocator);
        // A type that cannot be made or whose name is taken ends this pass but not the
        // registration. With types A, B, C and an unusable B, only A enters the table; an element
        // of type C then fails later, unless the dictionary knows a C.
        if (!type || !insertType(&table, simpleType.name(), type)) {
            break;
        }
    }
    for (const sd::EnumerationType& enumerationType : schema.enumerationType()) {
        const std::shared_ptr<SchemaTypeDefImpl> type =
            makeEnumerationType(enumerationType, allocator);
        // Same rule as for simple types. The two kinds share one table, so an enumeration named
        // like a simple type already in it counts as a duplicate.
        if (!type || !insertType(&table, enumerationType.name(), type)) {
            break;
        }
    }
    // Sequences and choices enter the table without elements at first. Their elements can then
    // name types that come later in the schema, or the type they belong to.
    insertComplexTypes(&table, schema.sequenceType(), DataType::SEQUENCE, allocator);
    insertComplexTypes(&table, schema.choiceType(), DataType::CHOICE, allocator);
    // The table is complete from here on, as the finder requires. One finder serves both passes,
    // so a type looked up for a sequence is already known when a choice names it.
    TypeFinder finder(table, *dictionary);
    if (addElementsOfTypes(table, schema.sequenceType(), &finder, allocator) != 0 ||
        addElementsOfTypes(table, schema.choiceType(), &finder, allocator) != 0) {
        return -1;
    }

    // The types are registered as if in byte order of their names: a name
    // the dictionary already holds stops the registration there, the types
    // whose names sort before it registered and the others not. So the first
    // such name in byte order is found first, and then every type that sorts
    // before it is inserted (the dictionary keeps no order of its own).
    const TypeTable::value_type* clash = nullptr;
    // The whole table has to be scanned, since a smaller clashing name may still follow. If the
    // schema has A, C and D and the dictionary holds C and D, `clash` ends at C, whichever of the
    // two was met first.
    for (const TypeTable::value_type& entry : table) {
        if (dictionary->find(entry.second->name()) &&
            (!clash || entry.first < clash->first)) {
            clash = &entry;
        }
    }
    // Runs only after the scan is finished, because the final `clash` decides which types go in.
    // In the example only A is inserted and the call returns -1; without a clash every type is
    // inserted. The dictionary then shares ownership of the types, which outlive the local table.
    for (const TypeTable::value_type& entry : table) {
        if (!clash || entry.first < clash->first) {
            dictionary->insert(entry.second->name(), entry.second);
        }
    }
    if (clash) {
        QV_LOG_ERROR << "Failed to register type" << clash->first
                     << "(most likely duplicate type)";
        return -1;
    }
    return 0;
}

// ---- Elements ----

// Occurrences: absent leaves `*result`; "unbounded" gives `unboundedValue`;
// any other text must be a 32-bit integer, taken as unsigned. False for a
// text that is none.
bool parseOccurs(std::uint64_t* result, const api::Optional<api::String>& text,
                 std::uint64_t unboundedValue)
{
    // Leaving the result alone lets each caller set its own default before the call: 0 for
    // minOccurs and 1 for maxOccurs.
    if (text.isNull()) {
        return true;
    }
    if (viewOf(text) == "unbounded") {
        *result = unboundedValue;
        return true;
    }
    // The parser reads up to the terminating NUL: a text holding a NUL is
    // malformed rather than cut short.
    const api::String& value = text.value();
    if (value.find('\0') != api::String::npos) {
        return false;
    }
    std::int32_t parsed = 0;
    // The number is parsed as signed and then widened as unsigned: "5" gives 5, and "-1" gives
    // 4294967295. On a failed parse `*result` keeps the caller's default.
    if (ValueConversionUtil::parseInt32(&parsed, value.c_str()) != 0) {
        return false;
    }
    *result = static_cast<std::uint32_t>(parsed);
    return true;
}

// Adds the elements in their order and stops with -1 at the first one whose type is unknown, whose
// occurrences are malformed or which the type refuses. Elements added before that stay in the
// type.
int addComplexTypeElements(SchemaTypeDefImpl* type, const api::List<sd::Element>& elements,
                           TypeFinder* finder, foundation::Allocator* allocator)
{
    // Ids are worked out in 64 bits and kept as their low 32 bits, as the
    // ids the format gives are.
    std::int32_t index = type->numElements();
    // Automatic ids start past both the element count and the highest id in use. A type with two
    // elements of ids 1 and 7 starts at 2 and is raised to 8; a type without elements starts at 0.
    // The 64-bit sum cannot overflow when an id is already 2147483647.
    std::int64_t nextId = index;
    for (const std::shared_ptr<SchemaFieldDefImpl>& element : type->elements()) {
        nextId = std::max<std::int64_t>(nextId, std::int64_t(element->id()) + 1);
    }
    // The elements are counted: room for all of them at once, instead of
    // growth while they are added.
    type->reserveElements(elements.size());
    for (const sd::Element& element : elements) {
        SchemaTypeDefImpl* elementType = finder->find(viewOf(element.type()));
        if (!elementType) {
            QV_LOG_ERROR << "Unknown type name: " << viewOf(element.type());
            return -1;
        }

        // An absent minOccurs means 0, and so does "unbounded", as a lower bound without limit
        // says nothing.
        std::uint64_t minValues = 0;
        if (!parseOccurs(&minValues, element.minOccurs(), 0)) {
            QV_LOG_ERROR << "Fail to parse minOccurs of " << viewOf(element.name()) << ": "
                         << viewOf(element.minOccurs());
            return -1;
        }
        // An absent maxOccurs means a single value; "unbounded" is stored as the model's own
        // marker.
        std::uint64_t maxValues = 1;
        if (!parseOccurs(&maxValues, element.maxOccurs(), SchemaFieldDefImpl::k_UNBOUNDED)) {
            QV_LOG_ERROR << "Fail to parse maxOccurs of " << viewOf(element.name()) << ": "
                         << viewOf(element.maxOccurs());
            return -1;
        }

        // The alternates are collected in locals that last for this iteration only; the field's
        // constructor receives their addresses.
        std::vector<Name> alternateNames;
        alternateNames.reserve(element.alternateName().size());
        for (const api::String& alternate : element.alternateName()) {
            alternateNames.push_back(Name(viewOf(alternate)));
        }
        std::vector<int> alternateIds;
        alternateIds.reserve(element.alternateId().size());
        for (const std::int64_t alternate : element.alternateId()) {
            // Keeps the low 32 bits, so 4294967297 becomes 1. The same cut is applied to the
            // element's main id, so both kinds stay comparable.
            alternateIds.push_back(static_cast<std::int32_t>(alternate));
        }
        // An id given by the format wins over the running one.
        const std::int32_t id = static_cast<std::int32_t>(
            element.id().isNull() ? nextId : element.id().value());
        const bool nillable = !element.nillable().isNull() && element.nillable().value();

        // `index` is the position among all elements of the type, counted on from those it had
        // before the call, and is independent of the id.
        const std::shared_ptr<SchemaFieldDefImpl> field = makeShared<SchemaFieldDefImpl>(
            allocator, Name(viewOf(element.name())), id, index, elementType,
            viewOf(element.description()), minValues, maxValues, statusOf(element.status()),
            nillable, &alternateIds, &alternateNames, allocator);
        // Numbering continues from the id just used, not from the highest one: elements with no
        // id, id 10 and no id get 0, 10 and 11, while 10, 3 and no id give 10, 3 and 4. Repeated
        // ids are not looked for here.
        nextId = std::int64_t(id) + 1;
        ++index;

        std::string errorText;
        // The type has the last word on whether the field fits, and `errorText` carries its reason
        // into the log.
        if (type->addElementDefinition(field, &errorText) != 0) {
            QV_LOG_ERROR << "Failed to add field when process Complex Type Element: "
                         << viewOf(element.name()) << " " << id << " (" << errorText << ") ";
            return -1;
        }
    }
    return 0;
}

// ---- Services ----

// The version of a service: 0.0.0.0 when absent or malformed.
VersionNumber versionOf(const sd::Service& service)
{
    // A missing or malformed version is logged but does not fail the load.
    if (service.version().isNull()) {
        QV_LOG_INFO << "No version Present";
        return VersionNumber();
    }
    const std::string text = stringOf(service.version().value());
    VersionNumber version;
    // `parseVersionNumber` reads a C string, hence the owning copy. On failure a fresh
    // `VersionNumber` is returned rather than `version`, which the parser may have partly filled.
    if (parseVersionNumber(&version, text.c_str()) != 0) {
        QV_LOG_WARN << "Incorrect Version format";
        return VersionNumber();
    }
    QV_LOG_TRACE << "Service Version = " << version << " for VersionString = " << text;
    return version;
}

// Sets contributor type 1 for request-response and 2 for pub-sub. In the other cases the service
// keeps the type it was created with, and text that is not recognised is logged and passed over,
// never failing the load.
void setPublisherType(ServiceImpl* service, const sd::Service& record)
{
    if (record.publisherType().isNull()) {
        return;
    }
    const std::string_view type = viewOf(record.publisherType());
    if (type != "contribution") {
        QV_LOG_WARN << "Unrecognized publisher type: \"" << type << "\"; ignoring";
        return;
    }
    const std::string_view subType = viewOf(record.publisherSubType());
    // The null test is needed beside the text, as `viewOf` gives "" both for an absent subtype and
    // for an empty one. Absent counts as request-response; present but empty ends in the warning
    // below.
    if (record.publisherSubType().isNull() || subType == "request-response") {
        service->setContributorType(1);
    }
    else if (subType == "pub-sub") {
        service->setContributorType(2);
        // The missing id is only warned about; the service remains a pub-sub contributor.
        if (record.publisherResolutionServiceId().isNull()) {
            QV_LOG_WARN << "No PublisherResolutionServiceId "
                        << "for pub-sub contribution";
        }
    }
    else {
        QV_LOG_WARN << "Unrecognized contributor subtype: \"" << subType << "\"; ignoring";
    }
}

// 0, -2 or -3. Every operation carries the service's description.
int addOperations(ServiceImpl* service, const sd::Service& record, std::string_view description)
{
    for (const sd::Operation& operation : record.operation()) {
        // An absent service id is passed as 0 and an absent authorization flag as false. The flag
        // is tested for presence first because reading an absent optional is not allowed.
        ServiceImplOperation* added = service->addOperation(
            operation, operation.serviceId().isNull() ? 0 : operation.serviceId().value(),
            !operation.isAuthorizationRequest().isNull() &&
                operation.isAuthorizationRequest().value(),
            description);
        if (!added) {
            QV_LOG_ERROR << "Duplicate operation name " << viewOf(operation.name());
            return -2;
        }
        // An absent selection reaches the operation as empty text. The view borrows from the
        // record, which outlives this call.
        const std::string_view selection = viewOf(operation.requestSelection());
        if (added->setRequestDefinition(viewOf(operation.request()), selection) != 0) {
            QV_LOG_ERROR << "Invalid request selection " << selection;
            return -2;
        }
        // A pivot needs both its element name and its limit; with just one of them the operation
        // gets none. Here, as for the timeout, a 64-bit count is clamped instead of cut, so a huge
        // limit stays huge.
        if (!operation.pivotElementName().isNull() &&
            !operation.maxPivotElementsPerRequest().isNull()) {
            added->setPivot(viewOf(operation.pivotElementName()),
                            clampToInt32(operation.maxPivotElementsPerRequest().value()));
        }
        if (!operation.timeout().isNull()) {
            added->setTimeout(clampToInt32(operation.timeout().value()));
        }
        // An operation without a response is complete at this point; any response selections it
        // lists are skipped along with the definition.
        if (operation.response().isNull()) {
            continue;
        }
        if (added->setResponseDefinition(viewOf(operation.response())) != 0) {
            return -2;
        }
        for (const api::String& responseSelection : operation.responseSelection()) {
            // A bad response selection has its own code, -3, while a bad request, a bad response
            // definition and a duplicate name share -2.
            if (added->addResponseSelection(viewOf(responseSelection)) != 0) {
                QV_LOG_ERROR << "Invalid response selection " << viewOf(responseSelection);
                return -3;
            }
        }
    }
    return 0;
}

bool containsId(const api::List<std::int64_t>& ids, std::int64_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// 0 or -4.
int addEvents(ServiceImpl* service, const sd::Service& record)
{
    for (const sd::Event& event : record.event()) {
        const std::string_view name = viewOf(event.name());
        // `addEvent` takes a pointer and a count, so the ids are laid out in one contiguous block.
        // Without ids a null pointer goes along with the count 0, because `data()` of an empty
        // vector need not be null.
        const std::vector<std::int64_t> ids(event.eventId().begin(), event.eventId().end());
        const int rc = service->addEvent(name, viewOf(event.eventType()),
                                         viewOf(event.description()),
                                         ids.empty() ? nullptr : ids.data(), ids.size());
        if (rc != 0) {
            QV_LOG_ERROR << "fail to add event " << name << " of type "
                         << viewOf(event.eventType()) << " : " << rc;
            return -4;
        }
        // The properties belong to the entry registered under this name, so the lookup has to
        // follow a successful `addEvent`.
        EventDefinitionEntry* entry = service->findEventDefinitionEntry(Name(name));
        for (const sd::Property& property : event.property()) {
            entry->addProperty(viewOf(property.name()), viewOf(property.value()));
        }
        // The ids 9999 and 10000 mark the service's solicited and unsolicited recap events. The
        // tests are independent, so one event that lists both ids takes both roles; if several
        // events list the same id, the setter is called for each and the last call comes from the
        // last event.
        if (containsId(event.eventId(), 9999)) {
            service->setSolicitedRecapEventName(name);
        }
        if (containsId(event.eventId(), 10000)) {
            service->setUnsolicitedRecapEventName(name);
        }
    }
    return 0;
}

// Gives `service` a secure log when the properties of its definition,
// taken as secure-log options, enable one.
void setSecureLogger(ServiceImpl* service, const sd::Service& record,
                     foundation::Allocator* allocator)
{
    // With no properties there is nothing to configure, so no options object is built and no
    // logger is asked for.
    if (record.property().empty()) {
        return;
    }
    foundation::SecureLoggerOptions options(allocator);
    for (const sd::Property& property : record.property()) {
        options.setOption(stringOf(property.name()), stringOf(property.value()));
    }
    service->createSecureLogger(options);
}

// Builds the service of `record` into `list`: 0, or -1 to -4.
int loadService(ServiceList* list, const sd::ServiceDefinition& definition,
                const sd::Service& record, const std::shared_ptr<sd::Schema>& schema,
                const DefaultServiceIdFunction& defaultServiceId,
                foundation::Allocator* allocator)
{
    const VersionNumber version = versionOf(record);
    const std::string_view description = viewOf(record.description());
    std::int32_t serviceId = 0;
    // The record's own id comes first, then the caller's function, then 0. The function is called
    // only for a record without an id, and only if one was supplied, as calling an empty
    // `std::function` throws.
    if (!record.defaultServiceId().isNull()) {
        serviceId = record.defaultServiceId().value();
    }
    else if (defaultServiceId) {
        serviceId = defaultServiceId();
    }
    const std::shared_ptr<ServiceImpl> service =
        list->createService(record, description, version, serviceId);
    if (!service) {
        return -1;
    }
    service->setDefinitionName(viewOf(definition.name()));
    service->setDefinitionVersion(viewOf(definition.version()));
    // The services of one definition share this schema object, which lives as long as one of them
    // holds it.
    service->setSchema(schema);
    service->setServiceRecord(record);

    setPublisherType(service.get(), record);
    if (!record.publisherResolutionServiceId().isNull()) {
        service->setPublisherResolutionServiceId(record.publisherResolutionServiceId().value());
    }
    else {
        // Absence is passed on explicitly as `nullopt`, so the service can tell "no id" from an id
        // of 0. The subscriber's id below is handled the same way.
        service->setPublisherResolutionServiceId(std::nullopt);
    }
    if (!record.contributionPricingSource().isNull()) {
        service->setContributionPricingSource(viewOf(record.contributionPricingSource()));
    }
    if (!record.authorizationService().isNull()) {
        service->setAuthorizationServiceName(Name(viewOf(record.authorizationService())));
    }

    // Events are added only once the operations have succeeded, and `rc` carries the code of
    // whichever step failed. The service was created through the list before this, and nothing
    // here removes it on failure.
    int rc = addOperations(service.get(), record, description);
    if (rc == 0) {
        rc = addEvents(service.get(), record);
    }
    if (rc != 0) {
        return rc;
    }
    // Comes after the steps that can fail, so a service whose operations or events are refused
    // gets no secure log.
    setSecureLogger(service.get(), record, allocator);

    if (!record.resolutionService().isNull()) {
        service->setResolutionServiceName(Name(viewOf(record.resolutionService())));
    }
    if (!record.subscriberResolutionServiceId().isNull()) {
        service->setSubscriberResolutionServiceId(record.subscriberResolutionServiceId().value());
    }
    else {
        service->setSubscriberResolutionServiceId(std::nullopt);
    }
    service->setPublisherSupportsRecap(record.publisherSupportsRecap());
    return 0;
}

// `makeSchema` gives the services' shared copy of the definition's schema
// once its types are registered; nothing reads the definition's schema
// after that, so the copy may take it over.
template <class MAKE_SCHEMA>
int loadServices(ServiceList* list, const sd::ServiceDefinition& definition,
                 const DefaultServiceIdFunction& defaultServiceId,
                 foundation::Allocator* allocator, const MAKE_SCHEMA& makeSchema)
{
    const std::shared_ptr<DataDictionaryImpl> dictionary =
        makeShared<DataDictionaryImpl>(allocator, allocator);
    // The types go into a dictionary made for this call. If they fail, the call returns 2 before
    // the list is reset, and the list keeps its old services and dictionary.
    if (registerTypes(dictionary.get(), definition.schema(), allocator) != 0) {
        return 2;
    }
    // Must stay after `registerTypes`: one of the callers moves the schema out of the definition
    // here, and the types would then be read from an emptied object.
    const std::shared_ptr<sd::Schema> schema = makeSchema();

    // The list starts again, empty, over the new dictionary.
    list->reset(dictionary, allocator);

    // Stops at the first service that fails and returns its code, -1 to -4. By then the list has
    // been reset, so it holds what was built before the failure and no longer its former content.
    for (const sd::Service& record : definition.service()) {
        const int rc = loadService(list, definition, record, schema, defaultServiceId, allocator);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Logs a failed BER decoding as the loads report it.
void logDecodingFailure(const char* what, const foundation::BerDecoder& decoder, int rc)
{
    // The decoder's own messages and the result code go out at INFO, followed by a short line at
    // ERROR. The decoder collects those messages, so it has to be alive still when this is called.
    foundation::LogMessage message;
    message << "BER decoding of " << what << " failed"
            << ", loggedMessages: " << decoder.loggedMessages()
            << foundation::LogAttribute("ResultCode", rc);
    QV_LOG_INFO << message;
    QV_LOG_ERROR << "failed to stream in service definition";
}

// Returns 1 when the stream cannot be decoded, with the list untouched; otherwise the result of
// `loadServices`: 0, 2, or -1 to -4.
int loadServicesFromBer(ServiceList* list, std::streambuf* stream,
                        const DefaultServiceIdFunction& defaultServiceId,
                        foundation::Allocator* allocator)
{
    sd::ServiceDefinition definition(allocator);
    foundation::BerDecoder decoder(nullptr, allocator);
    const int rc = decoder.decode(stream, &definition);
    if (rc != 0) {
        logDecodingFailure("ServiceDefinition", decoder, rc);
        return 1;
    }
    // The decoded definition is this call's own: its schema moves into the
    // services' shared copy instead of being copied.
    return loadServices(list, definition, defaultServiceId, allocator, [&] {
        // The allocator appears twice: the first is for the shared object's own memory block, the
        // second goes to the schema's constructor for its contents.
        return makeShared<sd::Schema>(allocator, std::move(definition.schema()), allocator);
    });
}

// Returns 4 when decoding fails, with the dictionary untouched, otherwise 0 or -1 from
// `registerTypes`. The types are added to the caller's dictionary, so a name it already holds
// counts as a clash.
int loadSchema(DataDictionaryImpl* dictionary, std::streambuf* stream,
               foundation::Allocator* allocator)
{
    sd::Schema schema(allocator);
    foundation::BerDecoder decoder(nullptr, allocator);
    const int rc = decoder.decode(stream, &schema);
    if (rc != 0) {
        logDecodingFailure("Schema", decoder, rc);
        return 4;
    }
    return registerTypes(dictionary, schema, allocator);
}

}  // namespace
}  // namespace dictionaryutilImpl

int DictionaryUtil::loadServices(ServiceList* list, std::streambuf* stream,
                                 const DefaultServiceIdFunction& defaultServiceId,
                                 foundation::Allocator* allocator)
{
    return dictionaryutilImpl::loadServicesFromBer(list, stream, defaultServiceId, allocator);
}

int DictionaryUtil::loadServices(ServiceList* list,
                                 const api::servicedef::ServiceDefinition& definition,
                                 const DefaultServiceIdFunction& defaultServiceId,
                                 foundation::Allocator* allocator)
{
    // The caller's definition is const and stays intact, so the services get a copy of its schema,
    // where the stream variant moves it.
    return dictionaryutilImpl::loadServices(list, definition, defaultServiceId, allocator, [&] {
        return dictionaryutilImpl::makeShared<api::servicedef::Schema>(
            allocator, definition.schema(), allocator);
    });
}

int DictionaryUtil::registerTypes(DataDictionaryImpl* dictionary,
                                  const api::servicedef::Schema& schema,
                                  foundation::Allocator* allocator)
{
    return dictionaryutilImpl::registerTypes(dictionary, schema, allocator);
}

int DictionaryUtil::loadSchema(DataDictionaryImpl* dictionary, std::streambuf* stream,
                               foundation::Allocator* allocator)
{
    return dictionaryutilImpl::loadSchema(dictionary, stream, allocator);
}

int DictionaryUtil::toDataType(int* code, api::servicedef::DataType::Value type)
{
    return dictionaryutilImpl::toDataType(code, type);
}

std::shared_ptr<SchemaTypeDefImpl> DictionaryUtil::makeSimpleType(
    const api::servicedef::SimpleType& type, foundation::Allocator* allocator)
{
    return dictionaryutilImpl::makeSimpleType(type, allocator);
}

std::shared_ptr<SchemaTypeDefImpl> DictionaryUtil::makeEnumerationType(
    const api::servicedef::EnumerationType& type, foundation::Allocator* allocator)
{
    return dictionaryutilImpl::makeEnumerationType(type, allocator);
}

int DictionaryUtil::loadConstants(ConstantListImpl* list,
                                  const api::List<api::servicedef::Constant>& constants)
{
    return dictionaryutilImpl::loadConstants(list, constants);
}

int DictionaryUtil::addComplexTypeElements(SchemaTypeDefImpl* type,
                                           const api::List<api::servicedef::Element>& elements,
                                           const TypeTable& table,
                                           const DataDictionaryImpl& dictionary,
                                           foundation::Allocator* allocator)
{
    // The finder lives for this one call, so the caller may change the table or the dictionary
    // between calls without stale answers.
    dictionaryutilImpl::TypeFinder finder(table, dictionary);
    return dictionaryutilImpl::addComplexTypeElements(type, elements, &finder, allocator);
}

}  // namespace qvlink
