#ifndef FOUNDATION_SELFDESC_SCHEMA_H
#define FOUNDATION_SELFDESC_SCHEMA_H

// Descriptions of self-describing data: a `Schema` holds record definitions
// (ordered typed fields, found by position, name or id) and enumeration
// definitions (named integer values). A schema only grows; everything in it
// lives in the schema's own sequential allocator and goes at once with
// `removeAll` or the schema. Definitions never move. Every refusal is a null
// pointer (or the id -2147483648) with the schema unchanged; memory
// exhaustion propagates after the insertions already made are undone.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/memory/sequentialallocator.h"
#include "foundation/selfdesc/typedescriptor.h"

namespace qvlink::foundation {
namespace selfdesc {

class EnumerationDef;
class RecordDef;
class Schema;

// Byte-wise order of zero-terminated names.
struct NameLess {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

// The part of a field that exists before the field is appended: its type,
// flags (bit 0 nullable, bit 1 no default value), default value and
// formatting mode.
class FieldSpec {
  public:
    static constexpr int k_NULLABLE = 1;
    static constexpr int k_NO_DEFAULT = 2;

    // Flags 2, formatting mode 0, the unset default value.
    explicit FieldSpec(int type, Allocator* allocator = nullptr);
    FieldSpec(const FieldSpec& other, Allocator* allocator = nullptr);
    ~FieldSpec();
    FieldSpec& operator=(const FieldSpec&) = delete;

    int type() const { return d_type; }
    int flags() const { return int(d_flags); }
    void setFlags(int flags) { d_flags = std::uint32_t(flags); }
    bool isNullable() const { return d_flags & k_NULLABLE; }
    int formattingMode() const { return d_formattingMode; }
    void setFormattingMode(int mode) { d_formattingMode = mode; }
    Allocator* allocator() const { return d_allocator_p; }

    // The default value, reading as null while flags bit 1 is set. Its
    // descriptor is the field's type, or the base type of an array type;
    // VOID for the types that have no default value.
    ConstElementRef defaultValue() const
    {
        return ConstElementRef(d_default, d_descriptor_p, &d_flags, 1);
    }
    // The same, writable: `replaceValue` from a non-null value sets the
    // default and clears flags bit 1.
    ElementRef defaultValueRef() { return ElementRef(d_default, d_descriptor_p, &d_flags, 1); }

  private:
    static constexpr int k_DEFAULT_SIZE = 32;

    int d_type;
    std::uint32_t d_flags = k_NO_DEFAULT;
    alignas(8) unsigned char d_default[k_DEFAULT_SIZE];
    int d_formattingMode = 0;
    const TypeDescriptor* d_descriptor_p;
    Allocator* d_allocator_p;
};

// A field of a record: a specification copied into the schema with its
// name, id and constraint.
class FieldDef : public FieldSpec {
  public:
    static constexpr int k_NO_ID = std::numeric_limits<int>::min();

    const char* name() const { return d_name_p; }
    int id() const { return d_id; }
    // The record of a LIST, TABLE, CHOICE or CHOICE_ARRAY field, or null.
    const RecordDef* recordConstraint() const { return d_record_p; }
    // The enumeration of an INT, STRING, INT_ARRAY or STRING_ARRAY field, or
    // null.
    const EnumerationDef* enumerationConstraint() const { return d_enumeration_p; }

  private:
    friend class RecordDef;
    FieldDef(const FieldSpec& spec, Allocator* allocator, const char* name, int id,
             const RecordDef* record, const EnumerationDef* enumeration)
    : FieldSpec(spec, allocator), d_name_p(name), d_id(id), d_record_p(record),
      d_enumeration_p(enumeration)
    {
    }

    const char* d_name_p;
    int d_id;
    const RecordDef* d_record_p;
    const EnumerationDef* d_enumeration_p;
};

class RecordDef {
  public:
    enum RecordType : int { SEQUENCE = 0, CHOICE = 1 };

    const Schema& schema() const { return *d_schema_p; }
    int index() const { return d_index; }
    const char* name() const { return d_name_p; }
    int recordType() const { return d_recordType; }
    int numFields() const { return int(d_fields.size()); }
    const FieldDef& field(int index) const { return *d_fields[std::size_t(index)]; }

    // The new field, or null when the constraint belongs to another schema
    // or does not suit the type, or the name or id is already used. A LIST
    // field constrained by this very record comes back nullable.
    const FieldDef* appendField(const FieldSpec& spec, const RecordDef* constraint,
                                const char* name, int id = FieldDef::k_NO_ID);
    const FieldDef* appendField(const FieldSpec& spec, const EnumerationDef* constraint,
                                const char* name, int id = FieldDef::k_NO_ID);
    const FieldDef* appendField(const FieldSpec& spec, std::nullptr_t, const char* name,
                                int id = FieldDef::k_NO_ID)
    {
        return appendField(spec, static_cast<const RecordDef*>(nullptr), name, id);
    }

    // The index of the field named `name`, else of the first unnamed
    // aggregate field whose constraint record finds the name by this same
    // search; a record already on the search path is not searched again.
    // -1 when nothing is found.
    int fieldIndexExtended(const char* name) const;

    // `fieldIndexExtended` of the `length` bytes at `text` (a NUL among
    // them matches nothing), else the number n of a text "FIELD_n" when
    // 0 <= n < numFields(); -1 otherwise.
    int fieldIndexByName(const char* text, std::size_t length) const;

    // The search of `fieldIndexExtended`, with the field indices it passed
    // on the way: `(*indices)[0]` is the index it answers, each next one
    // the index inside the record of the unnamed field before it, the last
    // one the named field. Empty, and -1, when nothing is found.
    int fieldPathExtended(const char* name, std::vector<int>* indices) const;

    // When no field has an id, `id` itself if 0 <= id < numFields();
    // otherwise the index of the field with that id; -1 when none.
    int fieldIndexById(int id) const;

    // Whether at least one field has an id.
    bool usesIds() const { return !d_ids.empty(); }

  private:
    friend class Schema;
    using IdMap = std::map<int, int, std::less<int>, StlAllocator<std::pair<const int, int>>>;

    RecordDef(Schema* schema, int index, const char* name, int recordType, Allocator* allocator)
    : d_schema_p(schema), d_index(index), d_name_p(name), d_recordType(recordType),
      d_fields(allocator), d_nameSlots(allocator), d_ids(allocator)
    {
    }
    ~RecordDef();
    const FieldDef* insertField(const FieldSpec& spec, const RecordDef* record,
                                const EnumerationDef* enumeration, const char* name, int id);
    // A name to look up: its bytes (not necessarily zero-terminated), its
    // length and its hash.
    struct NameKey {
        const char* text;
        std::size_t length;
        std::uint32_t hash;
    };
    // One slot of the open-addressing name index: the hash and length of a
    // field's name and the field's index plus one (0: an empty slot).
    struct NameSlot {
        std::size_t length;
        std::uint32_t hash;
        std::uint32_t field;
    };
    static NameKey keyOf(const char* name);
    static NameKey keyOf(const char* text, std::size_t length);
    // The index of the field named exactly `key`, or -1.
    int findNamed(const NameKey& key) const;
    // Makes room in the name index for one more name.
    void reserveNameSlot();
    void enterName(const NameKey& key, int index);
    // Appends the indices found, innermost first, to `indices` (when given).
    int searchExtended(const NameKey& key, std::vector<const RecordDef*>& path,
                       std::vector<int>* indices) const;

    Schema* d_schema_p;
    int d_index;
    const char* d_name_p;
    int d_recordType;
    std::vector<FieldDef*, StlAllocator<FieldDef*>> d_fields;
    // The named fields, found by hash; its size is 0 or a power of two at
    // least twice the number of names, so every probe meets an empty slot.
    std::vector<NameSlot, StlAllocator<NameSlot>> d_nameSlots;
    int d_numNamed = 0;
    IdMap d_ids;
};

class EnumerationDef {
  public:
    static constexpr int k_NO_ID = std::numeric_limits<int>::min();

    const Schema& schema() const { return *d_schema_p; }
    int index() const { return d_index; }
    const char* name() const { return d_name_p; }

    // `id`, or -2147483648 when the name is null or used, or the id is
    // -2147483648 or used; nothing is added then.
    int addEnumerator(const char* name, int id);
    int lookupId(const char* name) const;
    const char* lookupName(int id) const;
    int numEnumerators() const { return int(d_names.size()); }
    // The greatest id added, -2147483648 while there is none.
    int maxId() const { return d_maxId; }

  private:
    friend class Schema;
    using NameMap = std::map<const char*, int, NameLess, StlAllocator<std::pair<const char* const, int>>>;
    using IdMap = std::map<int, const char*, std::less<int>, StlAllocator<std::pair<const int, const char*>>>;

    EnumerationDef(Schema* schema, int index, const char* name, Allocator* allocator)
    : d_schema_p(schema), d_index(index), d_name_p(name), d_names(allocator), d_ids(allocator)
    {
    }

    Schema* d_schema_p;
    int d_index;
    const char* d_name_p;
    NameMap d_names;
    IdMap d_ids;
    int d_maxId = k_NO_ID;
};

class Schema {
  public:
    explicit Schema(Allocator* allocator = nullptr);
    ~Schema();
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;

    // The new record, or null when `name` already names a record or an
    // enumeration. Unnamed records may repeat.
    RecordDef* createRecord(const char* name, int recordType = RecordDef::SEQUENCE);
    // The new enumeration, or null on the same clash.
    EnumerationDef* createEnumeration(const char* name);

    const RecordDef* lookupRecord(const char* name) const;
    const EnumerationDef* lookupEnumeration(const char* name) const;
    RecordDef* lookupRecord(const char* name);
    EnumerationDef* lookupEnumeration(const char* name);

    int numRecords() const { return int(d_records.size()); }
    int numEnumerations() const { return int(d_enumerations.size()); }
    RecordDef* record(int index) const { return d_records[std::size_t(index)]; }
    EnumerationDef* enumeration(int index) const { return d_enumerations[std::size_t(index)]; }

    // Destroys every definition and releases all of the schema's memory.
    void removeAll();

    Allocator* allocator() { return &d_allocator; }

  private:
    friend class RecordDef;
    friend class EnumerationDef;
    using NameMap = std::map<const char*, int, NameLess, StlAllocator<std::pair<const char* const, int>>>;

    bool nameIsUsed(const char* name) const;
    // A copy of `name` in the schema's memory (null for null).
    const char* copyName(const char* name);

    SequentialAllocator d_allocator;
    std::vector<RecordDef*, StlAllocator<RecordDef*>> d_records;
    NameMap d_recordNames;
    std::vector<EnumerationDef*, StlAllocator<EnumerationDef*>> d_enumerations;
    NameMap d_enumerationNames;
};

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
