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
// Names compare by identity; lookups are hash lookups into open-addressed
// tables of the entries (each index one block, not a block per entry).
// Types are built on one thread and afterwards only read (the user data
// excepted); an entry found in an index stays where it is until the next
// element is added.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

    // The entries of one index by key (a name or an id): one table of
    // entries, probed linearly from the key's hash and kept at most half
    // full (a slot without a definition is free). Looked up like a map;
    // filled only through `reserve` and then `insert`, which never
    // allocates.
    template <class KEY>
    class Index {
      public:
        using value_type = std::pair<KEY, IndexEntry>;
        using const_iterator = const value_type*;

        explicit Index(foundation::Allocator* allocator)
        : d_slots(foundation::StlAllocator<value_type>(allocator))
        {
        }

        // The entry of `key`; `end()` when there is none.
        const_iterator find(KEY key) const
        {
            if (d_slots.empty()) {
                return end();
            }
            for (std::size_t slot = home(key);; slot = (slot + 1) & (d_slots.size() - 1)) {
                const value_type& entry = d_slots[slot];
                if (!entry.second.definition) {
                    return end();
                }
                if (entry.first == key) {
                    return &entry;
                }
            }
        }
        const_iterator end() const { return nullptr; }
        std::size_t count(KEY key) const { return find(key) == end() ? 0 : 1; }

        // The entry of `key`; throws std::out_of_range when there is none.
        const IndexEntry& at(KEY key) const
        {
            const const_iterator found = find(key);
            if (found == end()) {
                throw std::out_of_range("no element of that key");
            }
            return found->second;
        }

        std::size_t size() const { return d_size; }
        bool empty() const { return d_size == 0; }

        // The number of entries the index holds without growing.
        std::size_t room() const { return d_slots.size() / 2; }

        // Makes room for `total` entries; the index is unchanged when this
        // throws.
        void reserve(std::size_t total)
        {
            if (total <= room()) {
                return;
            }
            std::size_t slots = 8;
            while (slots / 2 < total) {
                slots *= 2;
            }
            std::vector<value_type, foundation::StlAllocator<value_type>> table(
                slots, value_type(KEY(), IndexEntry{nullptr, 0}), d_slots.get_allocator());
            d_slots.swap(table);
            for (const value_type& entry : table) {
                if (entry.second.definition) {
                    place(entry);
                }
            }
        }

        // Adds `key`, which must not be there yet, with `entry` (whose
        // definition is not null); the room must have been reserved.
        void insert(KEY key, const IndexEntry& entry) noexcept
        {
            place(value_type(key, entry));
            ++d_size;
        }

      private:
        static std::uint64_t bitsOf(Name name)
        {
            return std::uint64_t(reinterpret_cast<std::uintptr_t>(name.record()));
        }
        static std::uint64_t bitsOf(int id) { return std::uint64_t(std::uint32_t(id)); }

        // Fibonacci hashing: bits of the product's upper half pick the slot.
        std::size_t home(KEY key) const
        {
            const std::uint64_t mixed = bitsOf(key) * 0x9E3779B97F4A7C15ull;
            return std::size_t(mixed >> 32) & (d_slots.size() - 1);
        }

        void place(const value_type& entry)
        {
            std::size_t slot = home(entry.first);
            while (d_slots[slot].second.definition) {
                slot = (slot + 1) & (d_slots.size() - 1);
            }
            d_slots[slot] = entry;
        }

        std::vector<value_type, foundation::StlAllocator<value_type>> d_slots;
        std::size_t d_size = 0;
    };
    using NameIndex = Index<Name>;
    using IdIndex = Index<int>;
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

    // Makes room for `count` more elements (each under one name and one id)
    // in the element list and the indexes, so that adding them neither
    // reallocates the list nor rehashes; nothing for a type that is not
    // complex.
    void reserveElements(std::size_t count);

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
