#ifndef SRC_SCHEMA_SCHEMAFIELDDEFIMPL_H
#define SRC_SCHEMA_SCHEMAFIELDDEFIMPL_H

// `SchemaFieldDefImpl`: the definition of one element of a service's
// schema: its name and id (with further alternate names and ids under which
// it is found), its position within the type that contains it, the number
// of values it takes and its type.
//
// An element is an array when `maxValues` is above 1 (unsigned, so the
// unbounded value `k_UNBOUNDED` makes an array too); an array's definition
// owns the definition of one of its items (`arrayItemDefinition`), made at
// construction from the same allocator: the same fields with one value
// exactly. The type is not owned: the service's dictionary keeps it alive
// for as long as the element.
//
// Definitions are built on one thread and afterwards only read, apart from
// the user data (not synchronised) and the scalar-children flag, which is
// worked out on the first call and cached (two threads may both work it
// out; they agree).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/common/name.h"

namespace qvlink {

class SchemaTypeDefImpl;

class SchemaFieldDefImpl {
  public:
    // The `maxValues` of an element without an upper bound.
    static constexpr std::uint64_t k_UNBOUNDED = ~std::uint64_t(0);

    // A null alternate list leaves the element's list empty, otherwise the
    // list is copied; a null allocator means the process default.
    SchemaFieldDefImpl(Name name, int id, int index, SchemaTypeDefImpl* typeDefinition,
                       std::string_view description, std::uint64_t minValues,
                       std::uint64_t maxValues, int status, bool nillable,
                       const std::vector<int>* alternateIds,
                       const std::vector<Name>* alternateNames,
                       foundation::Allocator* allocator = nullptr);
    ~SchemaFieldDefImpl();

    SchemaFieldDefImpl(const SchemaFieldDefImpl&) = delete;
    SchemaFieldDefImpl& operator=(const SchemaFieldDefImpl&) = delete;

    Name name() const { return d_name; }
    int id() const { return d_id; }
    int index() const { return d_index; }
    const std::string& description() const { return d_description; }
    std::uint64_t minValues() const { return d_minValues; }
    std::uint64_t maxValues() const { return d_maxValues; }
    int status() const { return d_status; }
    bool nillable() const { return d_nillable; }
    bool scalarChildrenComputed() const
    {
        return d_scalarChildrenComputed.load(std::memory_order_acquire);
    }
    foundation::Allocator* allocator() const { return d_allocator_p; }
    SchemaTypeDefImpl* typeDefinition() const { return d_typeDefinition_p; }
    const std::vector<int>& alternateIds() const { return d_alternateIds; }
    const std::vector<Name>& alternateNames() const { return d_alternateNames; }

    // The definition of one item of an array element; null unless
    // `maxValues` > 1.
    const SchemaFieldDefImpl* arrayItemDefinition() const { return d_arrayItemDefinition_p; }

    void* userData() const { return d_userData_p; }
    void setUserData(void* userData) { d_userData_p = userData; }

    bool isArray() const { return d_maxValues > 1; }

    // True unless a child of the element's type is complex or an array;
    // worked out on the first call and cached.
    bool hasOnlyScalarChildren() const;

    // True unless one of the element's children is a sequence, a choice or
    // an array: a message of such a definition can be written directly as
    // tick fields. Worked out once and kept (the answer of
    // `hasOnlyScalarChildren`), safe to ask from several threads.
    bool isFlat() const { return hasOnlyScalarChildren(); }

  private:
    Name d_name;
    int d_id;
    int d_index;
    std::string d_description;
    std::uint64_t d_minValues;
    std::uint64_t d_maxValues;
    int d_status;
    bool d_nillable;
    mutable std::atomic<bool> d_scalarChildrenComputed{false};
    mutable std::atomic<bool> d_hasOnlyScalarChildren{true};
    foundation::Allocator* d_allocator_p;
    SchemaTypeDefImpl* d_typeDefinition_p;
    std::vector<int> d_alternateIds;
    std::vector<Name> d_alternateNames;
    SchemaFieldDefImpl* d_arrayItemDefinition_p = nullptr;
    void* d_userData_p = nullptr;
};

}  // namespace qvlink

#endif
