/*
 * Builds and searches record and enumeration definitions whose storage comes from the schema's
 * sequential allocator. Creation follows one pattern: refuse clashes, reserve vector room, copy
 * the name, enter it in the lookup structures, then construct the object, so a throw leaves only
 * map entries to take back. Fields are found through a hash table of names, a map of ids, and a
 * depth-first search that looks through unnamed aggregate fields into their constraint records.
 * Definitions refer to each other by plain pointers, which stay valid until `removeAll` destroys
 * the objects and releases the memory under them.
 */
#include "foundation/selfdesc/schema.h"

#include <algorithm>
#include <new>
#include <string>

namespace qvlink::foundation {
namespace selfdesc {
namespace {

// The type of a field's default value: the scalar type itself, the base
// type of an array of scalars, VOID for everything else.
int defaultValueType(int type)
{
    if (ElemType::isScalarType(type)) {
        return type;
    }
    const int base = ElemType::fromArrayType(type);
    return ElemType::isScalarType(base) ? base : int(ElemType::VOID);
}

bool isWhiteSpace(char c)
{
    // Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return, the set
    // `isspace` accepts in the C locale.
    return c == ' ' || (c >= 9 && c <= 13);
}

// The decimal number of `text[0, length)` read as strtol does (leading
// white space, an optional sign, digits), with nothing after the digits.
// -1 when that fails, the number is negative or it is `limit` or more.
int parseFieldNumber(const char* text, std::size_t length, int limit)
{
    std::size_t i = 0;
    while (i < length && isWhiteSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    std::int64_t value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        // With limit 12, "123" goes 1, 12 and then stays at 12, so it is still refused at the end.
        // Because growth stops at the limit, a digit string of whatever length cannot overflow the
        // 64-bit value, while the loop still walks over the remaining digits.
        if (value < limit) {  // stop growing once out of range
            value = value * 10 + (text[i] - '0');
        }
    }
    // Refuses a text without digits, such as "" or "+", and one with something after them, such as
    // "3x" or "3 ".
    if (i == firstDigit || i != length) {
        return -1;
    }
    // "-0" passes and gives 0.
    if (negative && value != 0) {
        return -1;
    }
    return value < limit ? int(value) : -1;
}

}  // namespace

// FieldSpec

FieldSpec::FieldSpec(int type, Allocator* allocator)
: d_type(type), d_descriptor_p(descriptorFor(defaultValueType(type))),
  d_allocator_p(AllocatorDefaults::choose(allocator))
{
    // The default value is built in place inside `d_default`, so a string value has to fit in that
    // buffer.
    static_assert(sizeof(ValueString) <= k_DEFAULT_SIZE);
    // The flags still hold their initial `k_NO_DEFAULT`, so this value reads as null until one is
    // set through `defaultValueRef`.
    d_descriptor_p->constructNull(d_default, DIRECT, d_allocator_p);
}

FieldSpec::FieldSpec(const FieldSpec& other, Allocator* allocator)
: d_type(other.d_type), d_flags(other.d_flags), d_formattingMode(other.d_formattingMode),
  d_descriptor_p(other.d_descriptor_p), d_allocator_p(AllocatorDefaults::choose(allocator))
{
    // The value is rebuilt by its descriptor rather than copied as bytes, and with this object's
    // allocator. For a field being appended that is the schema's allocator, not the one of the
    // caller's specification.
    d_descriptor_p->copyConstruct(d_default, other.d_default, DIRECT, d_allocator_p);
}

FieldSpec::~FieldSpec()
{
    d_descriptor_p->destroy(d_default);
}

// RecordDef

RecordDef::~RecordDef()
{
    // Only the destructors run here, for the sake of the default values. The memory of the fields
    // belongs to the schema's allocator and goes when that is released.
    for (FieldDef* field : d_fields) {
        field->~FieldDef();
    }
}

const FieldDef* RecordDef::appendField(const FieldSpec& spec, const RecordDef* constraint,
                                       const char* name, int id)
{
    // A LIST or TABLE takes only a SEQUENCE record and a CHOICE or CHOICE_ARRAY only a CHOICE
    // record. Without a constraint every type is accepted, including these four.
    if (constraint) {
        if (constraint->d_schema_p != d_schema_p) {
            return nullptr;
        }
        const int type = spec.type();
        const bool sequence = type == ElemType::LIST || type == ElemType::TABLE;
        const bool choice = type == ElemType::CHOICE || type == ElemType::CHOICE_ARRAY;
        if (!(sequence && constraint->d_recordType == SEQUENCE) &&
            !(choice && constraint->d_recordType == CHOICE)) {
            return nullptr;
        }
    }
    return insertField(spec, constraint, nullptr, name, id);
}

const FieldDef* RecordDef::appendField(const FieldSpec& spec, const EnumerationDef* constraint,
                                       const char* name, int id)
{
    if (constraint) {
        const int type = spec.type();
        if (&constraint->schema() != d_schema_p ||
            !(type == ElemType::INT || type == ElemType::STRING || type == ElemType::INT_ARRAY ||
              type == ElemType::STRING_ARRAY)) {
            return nullptr;
        }
    }
    return insertField(spec, nullptr, constraint, name, id);
}

inline RecordDef::NameKey RecordDef::keyOf(const char* name)
{
    // FNV-1a, taking the length on the way.
    std::uint32_t hash = 2166136261u;
    const char* end = name;
    for (; *end; ++end) {
        // The cast keeps bytes above 127 from being sign-extended into the upper bits of the hash.
        hash = (hash ^ static_cast<unsigned char>(*end)) * 16777619u;
    }
    return NameKey{name, std::size_t(end - name), hash};
}

// Must give the same hash as the overload for zero-terminated names: names are entered with that
// one and may be looked up with this one.
RecordDef::NameKey RecordDef::keyOf(const char* text, std::size_t length)
{
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<unsigned char>(text[i])) * 16777619u;
    }
    return NameKey{text, length, hash};
}

inline int RecordDef::findNamed(const NameKey& key) const
{
    // An empty table would make the mask below wrap around and the probe read a slot that does not
    // exist.
    if (d_nameSlots.empty()) {
        return -1;
    }
    const std::size_t mask = d_nameSlots.size() - 1;
    // Linear probing: with 8 slots, hash 13 starts at slot 5 and goes on to 6, 7 and 0. The loop
    // has no bound of its own and relies on the table never being full.
    for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
        const NameSlot& slot = d_nameSlots[i];
        // Names are never removed one by one, so an empty slot proves that the name was not placed
        // further along.
        if (slot.field == 0) {
            return -1;
        }
        if (slot.hash == key.hash && slot.length == key.length) {
            // Names are short: a byte loop costs less than a call.
            const int index = int(slot.field - 1);
            const char* stored = d_fields[std::size_t(index)]->name();
            std::size_t i = 0;
            while (i < key.length && stored[i] == key.text[i]) {
                ++i;
            }
            if (i == key.length) {
                return index;
            }
        }
    }
}

void RecordDef::reserveNameSlot()
{
    // Counts the name about to be added. The first name gets 8 slots, which serve up to four names
    // (2 * 4 = 8); the fifth needs 10 and doubles the table to 16.
    const std::size_t needed = 2 * (std::size_t(d_numNamed) + 1);
    if (needed <= d_nameSlots.size()) {
        return;
    }
    std::size_t size = d_nameSlots.empty() ? 8 : 2 * d_nameSlots.size();
    while (size < needed) {
        size *= 2;
    }
    // The new table is filled beside the old one, so a failed allocation leaves the index as it
    // was.
    std::vector<NameSlot, StlAllocator<NameSlot>> slots(size, NameSlot{0, 0, 0},
                                                        d_nameSlots.get_allocator());
    const std::size_t mask = size - 1;
    for (const NameSlot& slot : d_nameSlots) {
        if (slot.field != 0) {
            // Slots move by their stored hash; no name is read again. The position has to be found
            // anew because the mask has changed.
            std::size_t i = slot.hash & mask;
            while (slots[i].field != 0) {
                i = (i + 1) & mask;
            }
            slots[i] = slot;
        }
    }
    d_nameSlots.swap(slots);
}

// Needs a preceding `reserveNameSlot` and a name not yet in the table, since it neither grows the
// table nor looks for duplicates.
void RecordDef::enterName(const NameKey& key, int index)
{
    const std::size_t mask = d_nameSlots.size() - 1;
    std::size_t i = key.hash & mask;
    while (d_nameSlots[i].field != 0) {
        i = (i + 1) & mask;
    }
    // The index is stored plus one so that field 0 differs from an empty slot. The key's text is
    // not kept: `findNamed` compares with the field's own copy of the name.
    d_nameSlots[i] = NameSlot{key.length, key.hash, std::uint32_t(index) + 1};
    ++d_numNamed;
}

const FieldDef* RecordDef::insertField(const FieldSpec& spec, const RecordDef* record,
                                       const EnumerationDef* enumeration, const char* name,
                                       int id)
{
    const NameKey key = name ? keyOf(name) : NameKey{nullptr, 0, 0};
    // Both clashes are checked before anything is allocated or changed, so a refusal has nothing
    // to undo.
    if ((name && findNamed(key) >= 0) || (id != FieldDef::k_NO_ID && d_ids.count(id))) {
        return nullptr;
    }
    Allocator* allocator = d_schema_p->allocator();
    d_fields.reserve(d_fields.size() + 1);
    if (name) {
        reserveNameSlot();
    }
    const int index = int(d_fields.size());
    const char* copy = d_schema_p->copyName(name);
    // The end iterator means that no id was entered, which tells the handler below whether there
    // is an entry to erase.
    IdMap::iterator identified = d_ids.end();
    try {
        if (id != FieldDef::k_NO_ID) {
            identified = d_ids.emplace(id, index).first;
        }
        void* memory = allocator->allocate(sizeof(FieldDef));
        FieldDef* field = ::new (memory) FieldDef(spec, allocator, copy, id, record, enumeration);
        // Changes the schema's copy only; the caller's specification keeps its flags. A TABLE of
        // its own record is left as given.
        if (record == this && spec.type() == ElemType::LIST) {
            field->setFlags(field->flags() | FieldSpec::k_NULLABLE);
        }
        // Neither step below can fail: the room for both was made above.
        d_fields.push_back(field);
        if (copy) {
            enterName(key, index);
        }
        return field;
    } catch (...) {
        // Otherwise the id would stay taken and lead to an index that has no field, or later to a
        // different field.
        if (identified != d_ids.end()) {
            d_ids.erase(identified);
        }
        throw;
    }
}

int RecordDef::fieldIndexExtended(const char* name) const
{
    if (!name) {
        return -1;
    }
    const NameKey key = keyOf(name);
    const int found = findNamed(key);
    if (found >= 0 || std::size_t(d_numNamed) == d_fields.size()) {
        return found;  // a direct name, or no unnamed field to look through
    }
    std::vector<const RecordDef*> path;
    return searchExtended(key, path, nullptr);
}

int RecordDef::fieldPathExtended(const char* name, std::vector<int>* indices) const
{
    indices->clear();
    if (!name) {
        return -1;
    }
    std::vector<const RecordDef*> path;
    const int index = searchExtended(keyOf(name), path, indices);
    // The search adds indices while it returns, innermost first. If field 1 is an unnamed LIST
    // whose record has the name at index 2, it adds 2, then 1; reversed, the path is {1, 2} and
    // the answer is 1.
    std::reverse(indices->begin(), indices->end());
    return index;
}

int RecordDef::fieldIndexById(int id) const
{
    // One field with an id is enough to end lookup by position: from then on, fields without an id
    // cannot be found here.
    if (d_ids.empty()) {
        return id >= 0 && id < numFields() ? id : -1;
    }
    const auto found = d_ids.find(id);
    return found == d_ids.end() ? -1 : found->second;
}

int RecordDef::searchExtended(const NameKey& key, std::vector<const RecordDef*>& path,
                              std::vector<int>* indices) const
{
    // A field named directly in this record wins over one inside an unnamed field, even if the
    // unnamed field comes first.
    const int found = findNamed(key);
    if (found >= 0) {
        if (indices) {
            indices->push_back(found);
        }
        return found;
    }
    if (std::size_t(d_numNamed) == d_fields.size()) {
        return -1;  // no unnamed field
    }
    // The path holds the records now being searched, from the outermost to this one. Without it, a
    // record that contains itself through an unnamed field would recurse without end.
    path.push_back(this);
    int result = -1;
    for (std::size_t i = 0; i < d_fields.size() && result < 0; ++i) {
        const FieldDef& field = *d_fields[i];
        const RecordDef* inner = field.recordConstraint();
        if (field.name() || !inner || !ElemType::isAggregateType(field.type())) {
            continue;
        }
        bool onPath = false;
        for (const RecordDef* seen : path) {
            onPath = onPath || seen == inner;
        }
        // The answer is the position of the unnamed field in this record, not the position found
        // inside it. A branch that fails adds nothing to `indices`.
        if (!onPath && inner->searchExtended(key, path, indices) >= 0) {
            result = int(i);
            if (indices) {
                indices->push_back(result);
            }
        }
    }
    // Leaving the path lets a sibling field with the same constraint record be searched in its own
    // right.
    path.pop_back();
    return result;
}

int RecordDef::fieldIndexByName(const char* text, std::size_t length) const
{
    if (!text || std::memchr(text, 0, length)) {
        return -1;
    }
    std::vector<const RecordDef*> path;
    const int index = searchExtended(keyOf(text, length), path, nullptr);
    if (index >= 0) {
        return index;
    }
    // Reached only when no field bears the text as its name, so a field really named "FIELD_0" at
    // index 3 gives 3. Length 7 asks for at least one character after the prefix; with five fields
    // "FIELD_4" gives 4 and "FIELD_5" gives -1.
    if (length >= 7 && std::memcmp(text, "FIELD_", 6) == 0) {
        return parseFieldNumber(text + 6, length - 6, numFields());
    }
    return -1;
}

// EnumerationDef

int EnumerationDef::addEnumerator(const char* name, int id)
{
    // `k_NO_ID` cannot be an enumerator's id because it is the answer for failure here and in
    // `lookupId`.
    if (!name || id == k_NO_ID || d_ids.count(id) || d_names.count(name)) {
        return k_NO_ID;
    }
    const char* copy = d_schema_p->copyName(name);
    const auto entered = d_ids.emplace(id, copy).first;
    try {
        d_names.emplace(copy, id);
    } catch (...) {
        // Both maps must hold the same enumerators, so the id entry goes when the name entry could
        // not be made.
        d_ids.erase(entered);
        throw;
    }
    // The maximum starts at the smallest int, which is never accepted as an id, so the first
    // enumerator always sets it.
    if (id > d_maxId) {
        d_maxId = id;
    }
    return id;
}

int EnumerationDef::lookupId(const char* name) const
{
    if (!name) {
        return k_NO_ID;
    }
    const auto found = d_names.find(name);
    return found == d_names.end() ? k_NO_ID : found->second;
}

const char* EnumerationDef::lookupName(int id) const
{
    const auto found = d_ids.find(id);
    return found == d_ids.end() ? nullptr : found->second;
}

// Schema

Schema::Schema(Allocator* allocator)
: d_allocator(AllocatorDefaults::choose(allocator)), d_records(&d_allocator),
  d_recordNames(&d_allocator), d_enumerations(&d_allocator), d_enumerationNames(&d_allocator)
{
}

Schema::~Schema()
{
    // Must run in the body, while the containers and the allocator still exist.
    removeAll();
}

bool Schema::nameIsUsed(const char* name) const
{
    // Records and enumerations share one set of names. A null name never counts as used.
    return name && (d_recordNames.count(name) || d_enumerationNames.count(name));
}

const char* Schema::copyName(const char* name)
{
    if (!name) {
        return nullptr;
    }
    const std::size_t size = std::strlen(name) + 1;
    char* copy = static_cast<char*>(d_allocator.allocate(size));
    std::memcpy(copy, name, size);
    return copy;
}

RecordDef* Schema::createRecord(const char* name, int recordType)
{
    if (nameIsUsed(name)) {
        return nullptr;
    }
    // Makes the later `push_back` unable to throw, so a constructed record cannot be left out of
    // the list.
    d_records.reserve(d_records.size() + 1);
    const int index = int(d_records.size());
    const char* copy = copyName(name);
    NameMap::iterator entered = d_recordNames.end();
    try {
        if (copy) {
            entered = d_recordNames.emplace(copy, index).first;
        }
        void* memory = d_allocator.allocate(sizeof(RecordDef));
        RecordDef* record = ::new (memory) RecordDef(this, index, copy, recordType, &d_allocator);
        d_records.push_back(record);
        return record;
    } catch (...) {
        if (entered != d_recordNames.end()) {
            // The map stores positions in `d_records`; an entry left behind would point past the
            // end, or to the next record created.
            d_recordNames.erase(entered);
        }
        throw;
    }
}

EnumerationDef* Schema::createEnumeration(const char* name)
{
    if (nameIsUsed(name)) {
        return nullptr;
    }
    d_enumerations.reserve(d_enumerations.size() + 1);
    const int index = int(d_enumerations.size());
    const char* copy = copyName(name);
    NameMap::iterator entered = d_enumerationNames.end();
    try {
        if (copy) {
            entered = d_enumerationNames.emplace(copy, index).first;
        }
        void* memory = d_allocator.allocate(sizeof(EnumerationDef));
        EnumerationDef* enumeration = ::new (memory) EnumerationDef(this, index, copy, &d_allocator);
        d_enumerations.push_back(enumeration);
        return enumeration;
    } catch (...) {
        if (entered != d_enumerationNames.end()) {
            d_enumerationNames.erase(entered);
        }
        throw;
    }
}

const RecordDef* Schema::lookupRecord(const char* name) const
{
    if (!name) {
        return nullptr;
    }
    const auto found = d_recordNames.find(name);
    return found == d_recordNames.end() ? nullptr : d_records[std::size_t(found->second)];
}

RecordDef* Schema::lookupRecord(const char* name)
{
    // The cast to const selects the other overload; without it this method would call itself.
    // Removing const from the result is allowed because this schema is not const.
    return const_cast<RecordDef*>(static_cast<const Schema*>(this)->lookupRecord(name));
}

const EnumerationDef* Schema::lookupEnumeration(const char* name) const
{
    if (!name) {
        return nullptr;
    }
    const auto found = d_enumerationNames.find(name);
    return found == d_enumerationNames.end() ? nullptr
                                             : d_enumerations[std::size_t(found->second)];
}

EnumerationDef* Schema::lookupEnumeration(const char* name)
{
    return const_cast<EnumerationDef*>(static_cast<const Schema*>(this)->lookupEnumeration(name));
}

void Schema::removeAll()
{
    // The order of destruction does not matter: the destructors do not follow constraint pointers
    // to other definitions.
    for (RecordDef* record : d_records) {
        record->~RecordDef();
    }
    for (EnumerationDef* enumeration : d_enumerations) {
        enumeration->~EnumerationDef();
    }
    // Drop the containers' storage before the memory under it goes.
    decltype(d_records)(&d_allocator).swap(d_records);
    // Swapping with an empty temporary gives up the vector's storage, where `clear` would keep the
    // capacity and leave it pointing into released memory.
    decltype(d_enumerations)(&d_allocator).swap(d_enumerations);
    d_recordNames.clear();
    d_enumerationNames.clear();
    // From here on, every record, field, enumeration and name pointer obtained from this schema is
    // dangling. The schema itself is empty, and indices start at 0 again.
    d_allocator.release();
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
