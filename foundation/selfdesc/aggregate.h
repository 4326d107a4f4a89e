#ifndef FOUNDATION_SELFDESC_AGGREGATE_H
#define FOUNDATION_SELFDESC_AGGREGATE_H

// Checked, dynamically typed access to self-describing data.
//
// `AggregateRaw` is a plain, copyable view onto one value (a list, table,
// choice, choice array, row, choice-array item, scalar or scalar array)
// with the definitions that describe it; it owns nothing and reports every
// failure through an `ErrorAttributes` out-parameter. `Aggregate` adds
// shared ownership of the schema, of the value object and of the top-level
// null flag, so that an aggregate reached from another keeps the whole tree
// alive; a failed access yields an error aggregate carrying the code and
// text of the first failure.
//
// Error texts are fixed formats: names, type names and record names are
// only their arguments. {record} reads "(anonymous)" for a record without
// a name and "(unconstrained)" where there is no record.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/schema.h"
#include "foundation/selfdesc/typedescriptor.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {
namespace selfdesc {

// The error codes of aggregate operations (negative as `int`).
struct AggregateError {
    enum Code : int {
        ERR_RECORD_NEEDED = int(0x80000002u),
        ERR_SEQUENCE_NEEDED = int(0x80000003u),
        ERR_CHOICE_NEEDED = int(0x80000004u),
        ERR_ARRAY_NEEDED = int(0x80000005u),
        ERR_UNKNOWN_FIELD_NAME = int(0x80000006u),
        ERR_FIELD_INDEX_RANGE = int(0x80000008u),
        ERR_ARRAY_INDEX_RANGE = int(0x80000009u),
        ERR_FIELD_NOT_SELECTED = int(0x8000000Au),
        ERR_AMBIGUOUS_ANONYMOUS = int(0x8000000Eu)
    };
};

// The outcome of one aggregate operation: a description (empty without an
// error) and a code (0 for success).
class ErrorAttributes {
  public:
    static constexpr int k_BUFFER_SIZE = 512;

    ErrorAttributes() = default;
    ErrorAttributes(int code, std::string description)
    : d_description(std::move(description)), d_code(code)
    {
    }

    const std::string& description() const { return d_description; }
    int code() const { return d_code; }
    void setCode(int code) { d_code = code; }
    void setDescription(const std::string& description) { d_description = description; }

    // Sets the code and the text formatted by printf rules into a 512-byte
    // buffer (at most 511 characters are kept); returns `code`.
    int setError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int setErrorV(int code, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));

    // No error: empty description, code 0.
    void reset();

  private:
    std::string d_description;
    int d_code = 0;
};

// The description of one field of a record, as a codec sees it.
struct AggregateAttributeInfo {
    const RecordDef* record = nullptr;
    int index = -1;
    // The field's id when the record has ids, else the index.
    int id = -1;
    int formattingMode = 0;
    bool nullable = false;
    bool hasDefault = false;
};

// A step of a navigation: empty, a field name or an array index.
class FieldSelector {
  public:
    FieldSelector() = default;
    FieldSelector(const char* name) : d_name_p(name), d_kind(name ? e_NAME : e_EMPTY) {}  // NOLINT
    FieldSelector(const std::string& name) : FieldSelector(name.c_str()) {}               // NOLINT
    FieldSelector(int index) : d_index(index), d_kind(e_INDEX) {}                          // NOLINT
    FieldSelector(bool) = delete;

    bool isEmpty() const { return d_kind == e_EMPTY; }
    bool isName() const { return d_kind == e_NAME; }
    bool isIndex() const { return d_kind == e_INDEX; }
    const char* name() const { return d_name_p; }
    int index() const { return d_index; }

  private:
    enum Kind { e_EMPTY, e_NAME, e_INDEX };
    const char* d_name_p = nullptr;
    int d_index = 0;
    Kind d_kind = e_EMPTY;
};

class AggregateRaw {
  public:
    // Empty: every pointer null, index in parent -1, VOID and VOID.
    AggregateRaw() = default;

    // A top-level view of `data` (a `List`, `Table`, `Choice`,
    // `ChoiceArray` or a scalar or scalar array of `dataType`) laid out by
    // `record`, whose null state is bit 0 of `*topLevelNull`.
    AggregateRaw(const Schema* schema, const RecordDef* record, void* data, int dataType,
                 std::uint32_t* topLevelNull);

    // --- the view
    const Schema* schema() const { return d_schema_p; }
    const RecordDef* recordDef() const { return d_recordDef_p; }
    const FieldDef* fieldDef() const { return d_fieldDef_p; }
    void* data() const { return d_value_p; }
    void* parentData() const { return d_parent_p; }
    std::uint32_t* topLevelNullFlag() const { return d_topLevelNull_p; }
    int indexInParent() const { return d_indexInParent; }
    int dataType() const { return d_dataType; }
    int parentType() const { return d_parentType; }
    // A VOID view whose data is the `ErrorAttributes` of a failure.
    bool isError() const { return d_dataType == ElemType::VOID && d_value_p; }
    // The code of an error view, else 0.
    int errorCode() const;
    // Empties the view (the make-present flag stays).
    void reset();

    // The flag a decoder reads to decide whether a null array is made
    // present before it is filled; every view derived from this one
    // (fields, items, selections) inherits it.
    bool makePresentFlag() const { return d_makePresent; }
    void setMakePresentFlag(bool flag) { d_makePresent = flag; }

    // --- navigation
    // The index of the field `name` selects (-1 for a CHOICE record and a
    // null or empty name); `caller` names the operation in the message.
    int fieldIndex(int* index, ErrorAttributes* error, const char* name,
                   const char* caller) const;
    // Moves the view into field `index` (a negative index or the selector
    // of a choice addresses its selection).
    int descendIntoFieldByIndex(ErrorAttributes* error, int index);
    // Moves the view into the field `name` selects, through anonymous
    // fields where the name lives inside one.
    int descendIntoFieldByName(ErrorAttributes* error, const char* name);
    // Copies the view into `result` and descends it by field index.
    int fieldByIndex(AggregateRaw* result, ErrorAttributes* error, int index) const;
    // The only anonymous field of the record.
    int anonymousField(AggregateRaw* result, ErrorAttributes* error) const;
    // The `index`-th anonymous field of the record.
    int anonymousField(AggregateRaw* result, ErrorAttributes* error, int index) const;
    // Whether this LIST, ROW, CHOICE or CHOICE_ARRAY_ITEM has a record that
    // finds `name` (through anonymous fields too).
    bool hasField(const char* name) const;
    // The current value with its nullness bit where it has one.
    ElementRef elemRef() const;

    // --- null state
    bool isNull() const;
    void makeNull() const;
    // A null value becomes non-null with its field's default value or, for
    // a constrained container, its record's deep initialisation.
    void makeDefaultValue() const;

    // --- values (failures give the target's unset value)
    bool asBool() const;
    char asChar() const;
    int asInt() const;
    std::int64_t asInt64() const;
    float asFloat() const;
    double asDouble() const;
    std::string asString() const;
    Date asDate() const;
    Datetime asDatetime() const;
    Time asTime() const;

    // --- arrays and choices (defined in aggregatearrays.cpp)
    // Number of columns (LIST, ROW), rows (TABLE), items (CHOICE_ARRAY) or
    // elements (scalar arrays); ERR_ARRAY_NEEDED for any other type.
    int length() const;
    // Moves the view onto item `index` of the array it views.
    int stepIntoArrayItem(ErrorAttributes* error, int index, bool makeNonNull);
    int insertItems(ErrorAttributes* error, int index, int count) const;
    int removeItems(ErrorAttributes* error, int index, int count) const;
    int resize(ErrorAttributes* error, int newLength) const;
    // The selected field's index (-1 when nothing is selected), or an
    // error code.
    int selectorIndex() const;
    int makeSelection(AggregateRaw* result, ErrorAttributes* error, const char* name) const;
    int makeSelectionByIndex(AggregateRaw* result, ErrorAttributes* error, int index) const;
    // The choice this value is, or the one reached through its only
    // anonymous fields.
    int findSingleChoice(AggregateRaw* result, ErrorAttributes* error, const char* caller) const;

    // --- the operations of the codec adaptors
    // 1 array, 2 choice, 4 enumeration, 6 sequence, 7 simple.
    int typeCategory() const;
    static AggregateAttributeInfo attributeInfo(const RecordDef* record, int index);
    // The view of field `index` of the value's record and its description;
    // -1 (and `*info` as it was) when the value has no record, the index is
    // out of its range or the field cannot be reached.
    int memberByIndex(AggregateRaw* field, AggregateAttributeInfo* info, int index) const;
    // Whether the value has a field of the `length` bytes at `name`.
    bool hasSelectionNamed(const char* name, int length) const;
    // -1 without such a field, else the status of `makeSelection`.
    int makeSelectionNamed(const char* name, int length) const;
    int setEnumeratorId(int id) const;
    int setEnumeratorName(const char* name, int length) const;
    // `makeNull`, then `makeDefaultValue` unless the field is nullable.
    void resetToDefault() const;

    // --- message arguments
    // The record's name, "(anonymous)" or "(unconstrained)".
    static const char* recordNameOf(const RecordDef* record);

  private:
    friend class Aggregate;

    const Schema* d_schema_p = nullptr;
    const RecordDef* d_recordDef_p = nullptr;
    const FieldDef* d_fieldDef_p = nullptr;
    void* d_value_p = nullptr;
    void* d_parent_p = nullptr;
    std::uint32_t* d_topLevelNull_p = nullptr;
    int d_indexInParent = -1;
    int d_dataType = ElemType::VOID;
    int d_parentType = ElemType::VOID;
    bool d_makePresent = false;
};

namespace aggregate_detail {

// One shared object with its atomic count, allocated together from the
// object's allocator.
class SharedBlock {
  public:
    explicit SharedBlock(Allocator* allocator) : d_allocator_p(allocator) {}
    virtual ~SharedBlock() = default;
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    void acquire() { d_count.fetch_add(1, std::memory_order_relaxed); }
    // Destroys the block and frees its memory with the last reference.
    void release();
    // The schema reference the block keeps, or null when it keeps none.
    virtual const std::shared_ptr<const Schema>* schemaRef() const { return nullptr; }

  private:
    std::atomic<int> d_count{1};
    Allocator* d_allocator_p;
};

// A counted reference to a `SharedBlock` (or none).
class SharedRef {
  public:
    SharedRef() = default;
    explicit SharedRef(SharedBlock* block) : d_block_p(block) {}
    SharedRef(const SharedRef& other) : d_block_p(other.d_block_p)
    {
        if (d_block_p) {
            d_block_p->acquire();
        }
    }
    SharedRef& operator=(const SharedRef& other)
    {
        SharedRef copy(other);
        std::swap(d_block_p, copy.d_block_p);
        return *this;
    }
    ~SharedRef() { reset(); }
    void reset()
    {
        if (d_block_p) {
            SharedBlock* block = d_block_p;
            d_block_p = nullptr;
            block->release();
        }
    }
    bool isEmpty() const { return !d_block_p; }
    SharedBlock* block() const { return d_block_p; }

  private:
    SharedBlock* d_block_p = nullptr;
};

}  // namespace aggregate_detail

class Aggregate {
  public:
    // Empty.
    Aggregate() = default;
    // `init` with a record looked up by name.
    Aggregate(std::shared_ptr<const Schema> schema, const char* recordName,
              int type = ElemType::VOID, Allocator* allocator = nullptr);
    // `init` with a record of `schema`.
    Aggregate(std::shared_ptr<const Schema> schema, const RecordDef* record,
              int type = ElemType::VOID, Allocator* allocator = nullptr);
    Aggregate(const Aggregate& other) = default;
    Aggregate& operator=(const Aggregate& other) = default;
    // Releases the reference.
    ~Aggregate() = default;

    // A new value of the record named `recordName` (an error aggregate when
    // the schema has none) in place of this aggregate.
    void init(std::shared_ptr<const Schema> schema, const char* recordName,
              int type = ElemType::VOID, Allocator* allocator = nullptr);
    // A new value of `record` of `type` (VOID: CHOICE for a choice record,
    // LIST otherwise), deeply initialised, in place of this aggregate; an
    // error aggregate when the type does not suit the record.
    void init(std::shared_ptr<const Schema> schema, const RecordDef* record,
              int type = ElemType::VOID, Allocator* allocator = nullptr);

    // The code of an error aggregate, else 0.
    int errorCode() const { return d_raw.errorCode(); }
    // The text of an error aggregate, else empty.
    std::string errorMessage() const;
    bool isError() const { return d_raw.isError(); }

    // A copy of this aggregate when `code` is 0 or this is already an
    // error aggregate; otherwise a new error aggregate with the formatted
    // text (512-byte buffer, 511 characters kept).
    Aggregate makeError(int code, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    Aggregate makeError(const ErrorAttributes& error) const;

    // The value reached by applying the selectors in order (names descend
    // into fields, indices into array items; the first empty selector ends
    // the list); an error aggregate at the first failure. With
    // `makeNonNull`, nillable rows and choice-array items on the way are
    // made non-null.
    Aggregate field(bool makeNonNull, std::initializer_list<FieldSelector> selectors) const;
    Aggregate field(std::initializer_list<FieldSelector> selectors) const
    {
        return field(false, selectors);
    }
    Aggregate field(FieldSelector selector) const { return field(false, {selector}); }
    // Item `index` of an array.
    Aggregate operator[](int index) const { return field(false, {FieldSelector(index)}); }

    const AggregateRaw& aggregateRaw() const { return d_raw; }
    int dataType() const { return d_raw.dataType(); }
    const RecordDef* recordDef() const { return d_raw.recordDef(); }
    const FieldDef* fieldDef() const { return d_raw.fieldDef(); }
    // The schema the value was created with; empty for an empty or error
    // aggregate.
    const std::shared_ptr<const Schema>& schemaPtr() const;
    bool hasField(const char* name) const { return d_raw.hasField(name); }

    bool isNull() const { return d_raw.isNull(); }
    void makeNull() const { d_raw.makeNull(); }
    void makeDefaultValue() const { d_raw.makeDefaultValue(); }

    bool asBool() const { return d_raw.asBool(); }
    char asChar() const { return d_raw.asChar(); }
    int asInt() const { return d_raw.asInt(); }
    std::int64_t asInt64() const { return d_raw.asInt64(); }
    float asFloat() const { return d_raw.asFloat(); }
    double asDouble() const { return d_raw.asDouble(); }
    std::string asString() const { return d_raw.asString(); }
    Date asDate() const { return d_raw.asDate(); }
    Datetime asDatetime() const { return d_raw.asDatetime(); }
    Time asTime() const { return d_raw.asTime(); }

  private:
    // Releases the reference and empties the view.
    void clear();
    // Becomes an error aggregate holding `error`.
    void becomeError(const ErrorAttributes& error);

    AggregateRaw d_raw;
    // One counted reference keeps everything alive: the block of a value
    // holds the value object, the top-level null flag and a reference to
    // the schema; the block of an error aggregate holds its
    // `ErrorAttributes`. Aggregates reached from one another share it, so
    // a field access takes one count, not one per shared object.
    aggregate_detail::SharedRef d_root;
};

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
