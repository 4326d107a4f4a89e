#ifndef SRC_SCHEMA_DATADICTIONARYIMPL_H
#define SRC_SCHEMA_DATADICTIONARYIMPL_H

// `DataDictionaryImpl`: the type definitions of a service's schema by name
// (keys compare by identity). A new dictionary already holds the fifteen
// built-in simple types, in this order:
//   Boolean 1 "Boolean", Character 2 "Character", Char 2 "Character",
//   Byte 3 "Byte", Int32 4 "Int32", Int64 5 "Int64", Float32 6 "Float32",
//   Float64 7 "Float64", String 8 "String", Bytearray 9 "Byte array",
//   Date 10 "Date", Time 11 "Time", Decimal 12 "Decimal",
//   Datetime 13 "Date/Time", Timestamp 13 "Time stamp"
// (name, data type code, description; status 0). The service's own types
// are added to it, and the type names that element definitions use are
// looked up in it. Used by one thread at a time.

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "foundation/memory/allocator.h"
#include "src/common/name.h"

namespace qvlink {

class SchemaTypeDefImpl;

class DataDictionaryImpl {
  public:
    using Types = std::unordered_map<Name, std::shared_ptr<SchemaTypeDefImpl>>;

    // A null allocator means the process default; the built-in types are
    // allocated from it.
    explicit DataDictionaryImpl(foundation::Allocator* allocator = nullptr);
    ~DataDictionaryImpl();

    DataDictionaryImpl(const DataDictionaryImpl&) = delete;
    DataDictionaryImpl& operator=(const DataDictionaryImpl&) = delete;

    // The type of that name; empty when there is none.
    std::shared_ptr<SchemaTypeDefImpl> find(Name name) const;

    // 0 when added; 1 when the name is already there (the existing entry
    // stays and `type` is not kept).
    int insert(Name name, const std::shared_ptr<SchemaTypeDefImpl>& type);

    // Every entry, in no particular order.
    const Types& types() const { return d_types; }

    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    foundation::Allocator* d_allocator_p;
    Types d_types;
};

}  // namespace qvlink

#endif
