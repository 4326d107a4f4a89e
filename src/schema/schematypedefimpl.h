#ifndef SRC_SCHEMA_SCHEMATYPEDEFIMPL_H
#define SRC_SCHEMA_SCHEMATYPEDEFIMPL_H

// `SchemaTypeDefImpl`: the definition of one type of a service's schema.
//
// A complex type (SEQUENCE or CHOICE) holds its element definitions in the
// order added, with two indexes made at construction: one by name (every
// element name and every alternate name) and one by id (every id and every
// alternate id), each entry the element and its position. An enumeration
// type (ENUMERATION) owns the list of its constants. A type of any other
// data type has neither and refuses element definitions.
//
// `addElementDefinition` checks, in this order, and the first failure ends
// the call with nothing changed apart from the error text:
//   -1 "Not a complex type"        the type is not SEQUENCE or CHOICE
//   -2 "Name collision"            the name is already indexed
//   -3 "Alternate name collision"  an alternate name is already indexed
//   -4 "Alternate ID collision"    an alternate id is already indexed
//   -5 "ID collision"              the id is already indexed
// The indexes hold the names and ids of earlier elements only, so an
// element whose alternates repeat its own name or id is accepted.
//
// Names compare by identity; lookups are hash lookups. Types are built on
// one thread and afterwards only read (the user data excepted).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/common/name.h"

namespace qvlink {

class ConstantListImpl;
class SchemaFieldDefImpl;

class SchemaTypeDefImpl {
  public:
    // One index entry: the element and its position in `elements`.
    struct IndexEntry {
        SchemaFieldDefImpl* definition;
        int index;
    };
    using NameIndex = std::unordered_map<Name, IndexEntry>;
    using IdIndex = std::unordered_map<int, IndexEntry>;
    using Elements = std::vector<std::shared_ptr<SchemaFieldDefImpl>>;

    // An enumeration type made by the first form holds INT32 constants;
    // the second names the constants' data type. A null allocator means the
    // process default.
    SchemaTypeDefImpl(int datatype, Name name, std::string_view description, int status,
                      foundation::Allocator* allocator = nullptr);
    SchemaTypeDefImpl(int datatype, Name name, std::string_view description, int status,
                      int enumerationDatatype, foundation::Allocator* allocator = nullptr);
    ~SchemaTypeDefImpl();

    SchemaTypeDefImpl(const SchemaTypeDefImpl&) = delete;
    SchemaTypeDefImpl& operator=(const SchemaTypeDefImpl&) = delete;

    // 0, or -1 to -5 with the text of the header comment in `*errorText`
    // (when not null).
    int addElementDefinition(const std::shared_ptr<SchemaFieldDefImpl>& element,
                             std::string* errorText);

    // The element of that name or alternate name; null when there is none
    // or the type is not complex.
    SchemaFieldDefImpl* findElementDefinition(Name name) const;

    // The element at `index` of `elements`; null past the end.
    SchemaFieldDefImpl* elementDefinitionAt(std::size_t index) const;

    Name name() const { return d_name; }
    int datatype() const { return d_datatype; }
    const std::string& description() const { return d_description; }
    int status() const { return d_status; }
    int numElements() const { return d_numElements; }
    const Elements& elements() const { return d_elements; }
    foundation::Allocator* allocator() const { return d_allocator_p; }

    // The indexes; null unless the type is complex.
    const NameIndex* nameIndex() const { return d_nameIndex_p; }
    const IdIndex* idIndex() const { return d_idIndex_p; }

    // The constants; null unless the type is an enumeration.
    ConstantListImpl* enumeration() const { return d_enumeration_p; }

    void* userData() const { return d_userData_p; }
    void setUserData(void* userData) { d_userData_p = userData; }

    bool isComplex() const;
    bool isEnumeration() const;
    // Neither SEQUENCE nor CHOICE (an enumeration counts as simple).
    bool isSimple() const { return !isComplex(); }

  private:
    Name d_name;
    int d_datatype;
    std::string d_description;
    int d_status;
    int d_numElements = 0;
    NameIndex* d_nameIndex_p = nullptr;
    IdIndex* d_idIndex_p = nullptr;
    Elements d_elements;
    foundation::Allocator* d_allocator_p;
    ConstantListImpl* d_enumeration_p = nullptr;
    void* d_userData_p = nullptr;
};

}  // namespace qvlink

#endif
