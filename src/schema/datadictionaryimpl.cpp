/*
 * Fills a new dictionary with the built-in types and serves lookups by name. The constructor
 * passes each row of a static table through insert, so a later type that reuses a built-in name is
 * refused. A lookup hands out shared ownership of the stored type.
 */
#include "src/schema/datadictionaryimpl.h"

#include "src/schema/datatype.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {
namespace {

struct BuiltinSimpleType {
    const char* name;
    // Not unique: Character and Char share CHAR, Datetime and Timestamp share DATETIME, so a code
    // does not lead back to a single name.
    int datatype;
    const char* description;
};

// The built-in simple types, in the order they are inserted.
constexpr BuiltinSimpleType k_BUILTIN_SIMPLE_TYPES[] = {
    {"Boolean", DataType::BOOL, "Boolean"},
    {"Character", DataType::CHAR, "Character"},
    {"Char", DataType::CHAR, "Character"},
    {"Byte", DataType::BYTE, "Byte"},
    {"Int32", DataType::INT32, "Int32"},
    {"Int64", DataType::INT64, "Int64"},
    {"Float32", DataType::FLOAT32, "Float32"},
    {"Float64", DataType::FLOAT64, "Float64"},
    {"String", DataType::STRING, "String"},
    {"Bytearray", DataType::BYTEARRAY, "Byte array"},
    {"Date", DataType::DATE, "Date"},
    {"Time", DataType::TIME, "Time"},
    {"Decimal", DataType::DECIMAL, "Decimal"},
    {"Datetime", DataType::DATETIME, "Date/Time"},
    {"Timestamp", DataType::DATETIME, "Time stamp"},
};

}  // namespace

DataDictionaryImpl::DataDictionaryImpl(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    for (const BuiltinSimpleType& builtin : k_BUILTIN_SIMPLE_TYPES) {
        const Name name(builtin.name);
        insert(name, std::allocate_shared<SchemaTypeDefImpl>(
                         foundation::StlAllocator<SchemaTypeDefImpl>(d_allocator_p),
                         builtin.datatype, name, builtin.description,
                         int(SchemaStatus::ACTIVE), d_allocator_p));
    }
}

DataDictionaryImpl::~DataDictionaryImpl() = default;

std::shared_ptr<SchemaTypeDefImpl> DataDictionaryImpl::find(Name name) const
{
    const auto found = d_types.find(name);
    return found == d_types.end() ? std::shared_ptr<SchemaTypeDefImpl>() : found->second;
}

int DataDictionaryImpl::insert(Name name, const std::shared_ptr<SchemaTypeDefImpl>& type)
{
    // When the key exists, emplace leaves the stored type alone and its second is false, which
    // gives 1. The constructor ignores this result, so a repeated name in its table would be
    // dropped silently.
    return d_types.emplace(name, type).second ? 0 : 1;
}

}  // namespace qvlink
