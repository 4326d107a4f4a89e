/*
 * Reads and writes typed values laid out by a schema, all rooted in a reference-counted block. An
 * Aggregate holds a reference to that block and an AggregateRaw, a non-owning cursor of plain
 * pointers to the value, its parent and its definitions. Aggregate::field copies the cursor, steps
 * the copy through names and array indexes, and returns it with another reference to the same
 * block. The cursor finds a field's null flag through the parent, so a descent must record parent,
 * type and index together. Failed steps fill an ErrorAttributes, which Aggregate wraps into an
 * error aggregate.
 */
#include "foundation/selfdesc/aggregate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/codec/codeccategory.h"
#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/elemconversion.h"
#include "foundation/selfdesc/list.h"
#include "foundation/selfdesc/recordshaping.h"
#include "foundation/selfdesc/row.h"
#include "foundation/system/assert.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace aggregatecpp {
namespace {

constexpr const char* k_FIELD_CALLER = "field or setField";
// Serves both as the unset INT value and as the answer of lookupId for an unknown name, so an
// enumerator with the smallest int as its id could not be told from either.
constexpr int k_NO_ENUMERATOR = std::numeric_limits<int>::min();

// A shared object and its count in one block from `allocator`.
template <class T>
class ObjectBlock final : public aggregate_detail::SharedBlock {
  public:
    // `allocator` is for the block itself; the object receives `args` alone, so a type that needs
    // an allocator must be given it again among them.
    template <class... Args>
    explicit ObjectBlock(Allocator* allocator, Args&&... args)
    : SharedBlock(allocator), d_object(std::forward<Args>(args)...)
    {
    }
    T d_object;
};

// A throwing constructor would leave raw memory behind, so the catch hands it back and passes the
// exception on. After success SharedBlock::release returns the memory to the same allocator.
template <class T, class... Args>
ObjectBlock<T>* makeBlock(Allocator* allocator, Args&&... args)
{
    void* memory = allocator->allocate(sizeof(ObjectBlock<T>));
    try {
        return ::new (memory) ObjectBlock<T>(allocator, std::forward<Args>(args)...);
    } catch (...) {
        allocator->deallocate(memory);
        throw;
    }
}

// The shared block of a value: the value object, the top-level null flag
// and the schema reference, with one count, from the value's allocator.
// The value goes before the schema it was laid out by.
class RootBlockBase : public aggregate_detail::SharedBlock {
  public:
    explicit RootBlockBase(Allocator* allocator) : SharedBlock(allocator) {}
    const std::shared_ptr<const Schema>* schemaRef() const override { return &d_schema; }

    // As a base-class member it is destroyed after `d_object` of RootBlock, which gives the order
    // stated above. Declared in RootBlock after `d_object`, it would be destroyed first.
    std::shared_ptr<const Schema> d_schema;
    // Null flag of the top-level value: 0 means present. Cursors keep its address, and elemRef
    // hands it out as the nullness word.
    std::uint32_t d_nullFlag = 0;
};

template <class T>
class RootBlock final : public RootBlockBase {
  public:
    template <class... Args>
    explicit RootBlock(Allocator* allocator, Args&&... args)
    : RootBlockBase(allocator), d_object(std::forward<Args>(args)...)
    {
    }
    T d_object;
};

// A container of type T in DIRECT mode, shared through `root`, then
// shaped; its block.
template <class T, class Shape>
RootBlockBase* makeShapedValue(aggregate_detail::SharedRef* root, void** data,
                               Allocator* allocator, Shape shape)
{
    void* memory = allocator->allocate(sizeof(RootBlock<T>));
    RootBlock<T>* block;
    try {
        // The first `allocator` is for the block, the second goes to the constructor of the
        // container.
        block = ::new (memory) RootBlock<T>(allocator, DIRECT, allocator);
    } catch (...) {
        allocator->deallocate(memory);
        throw;
    }
    *root = aggregate_detail::SharedRef(block);
    // Shaping may throw halfway. `*root` already owns the block by then, so the partly shaped
    // value is released with it instead of leaking.
    shape(block->d_object);
    *data = &block->d_object;
    return block;
}

// A null argument for %s is undefined, so messages print a missing name as an empty one.
const char* textOf(const char* name)
{
    return name ? name : "";
}

// TABLE and CHOICE_ARRAY count as well because they carry a record definition in which a name can
// be looked up; entering a field still needs a single record or choice.
bool isRecordType(int type)
{
    switch (type) {
    case ElemType::LIST:
    case ElemType::TABLE:
    case ElemType::CHOICE:
    case ElemType::CHOICE_ARRAY:
    case ElemType::ROW:
    case ElemType::CHOICE_ARRAY_ITEM:
        return true;
    default:
        return false;
    }
}

bool isChoiceValue(int type)
{
    return type == ElemType::CHOICE || type == ElemType::CHOICE_ARRAY_ITEM;
}

// The enumeration of a field whose type may carry one.
const EnumerationDef* enumerationOf(const FieldDef* field)
{
    if (!field) {
        return nullptr;
    }
    // An array field answers with its enumeration too, so callers must check the type of the value
    // itself before treating it as an enumerator.
    switch (field->type()) {
    case ElemType::INT:
    case ElemType::STRING:
    case ElemType::INT_ARRAY:
    case ElemType::STRING_ARRAY:
        return field->enumerationConstraint();
    default:
        return nullptr;
    }
}

int numAnonymousFields(const RecordDef& record)
{
    int count = 0;
    for (int i = 0; i < record.numFields(); ++i) {
        count += record.field(i).name() ? 0 : 1;
    }
    return count;
}

// The enumerator id a value of an enumeration-constrained field stands
// for: the INT itself, or the id of a STRING that is a known name or empty.
// False when the enumerator rule does not apply.
bool enumeratorIdOf(const AggregateRaw& raw, int* id)
{
    const EnumerationDef* enumeration = enumerationOf(raw.fieldDef());
    if (!enumeration || !raw.data()) {
        return false;
    }
    // An INT is taken as it stands, without checking that the enumeration knows the id.
    if (raw.dataType() == ElemType::INT) {
        *id = *static_cast<const std::int32_t*>(raw.data());
        return true;
    }
    if (raw.dataType() == ElemType::STRING) {
        const ValueString& text = *static_cast<const ValueString*>(raw.data());
        if (text.empty()) {
            *id = k_NO_ENUMERATOR;
            return true;
        }
        // lookupId stops at the first NUL, so a text of RED, NUL, X would be found as RED without
        // this test.
        if (std::memchr(text.data(), 0, text.size())) {
            return false;
        }
        const std::string name(text.view());
        const int found = enumeration->lookupId(name.c_str());
        if (found != k_NO_ENUMERATOR) {
            *id = found;
            return true;
        }
    }
    return false;
}

template <class T, class Convert>
T convertOr(const void* source, int type, Convert convert, T unset)
{
    T value = unset;
    // `convert` returns 0 on success. On failure `unset` is returned rather than `value`, which
    // the conversion may have written to.
    return convert(&value, source, type) == 0 ? value : unset;
}

template <class T, class Convert>
T convertOr(const AggregateRaw& raw, Convert convert, T unset)
{
    return convertOr(raw.data(), raw.dataType(), convert, unset);
}

// The value converted to T, an enumerator as its id (an INT value); the
// unset value when the conversion fails.
template <class T, class Convert>
T convertEnumeratorOr(const AggregateRaw& raw, Convert convert, T unset)
{
    int id;
    // If RED has id 3, a STRING "RED" is converted as the INT 3, so asDouble gives 3.0 instead of
    // trying to parse the letters.
    if (enumeratorIdOf(raw, &id)) {
        const std::int32_t value = id;
        return convertOr(&value, ElemType::INT, convert, unset);
    }
    return convertOr(raw, convert, unset);
}

// The zero-terminated copy of `length` bytes; false when a NUL lies among
// them (such a name matches nothing).
bool copyName(std::string* copy, const char* name, int length)
{
    // The sign is tested before the cast, as a negative length would become a huge size. Length 0
    // with a non-null pointer succeeds and yields an empty name.
    if (!name || length < 0 || std::memchr(name, 0, std::size_t(length))) {
        return false;
    }
    copy->assign(name, std::size_t(length));
    return true;
}

}  // namespace
}  // namespace aggregatecpp

// ErrorAttributes

int ErrorAttributes::setError(int code, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    setErrorV(code, format, arguments);
    va_end(arguments);
    return code;
}

// Formats into a local buffer before touching the description, so an argument may point into the
// old description. Text that does not fit the buffer is cut off. When formatting fails the
// description becomes empty, but the code is still stored.
int ErrorAttributes::setErrorV(int code, const char* format, va_list arguments)
{
    char buffer[k_BUFFER_SIZE];
    if (std::vsnprintf(buffer, sizeof buffer, format, arguments) < 0) {
        buffer[0] = 0;
    }
    d_description.assign(buffer);
    d_code = code;
    return code;
}

void ErrorAttributes::reset()
{
    d_description.clear();
    d_code = 0;
}

// SharedBlock

void aggregate_detail::SharedBlock::release()
{
    // fetch_sub returns the count before the subtraction, so 1 marks the last reference. The
    // acquire-release order makes what other holders wrote before their release visible to the
    // destructor.
    if (d_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Read out first because the member ends with the destructor call. `this` is given back as
        // the allocated address, so SharedBlock must stay at the start of each block type.
        Allocator* allocator = d_allocator_p;
        this->~SharedBlock();
        allocator->deallocate(this);
    }
}

// AggregateRaw

AggregateRaw::AggregateRaw(const Schema* schema, const RecordDef* record, void* data,
                           int dataType, std::uint32_t* topLevelNull)
: d_schema_p(schema), d_recordDef_p(record), d_value_p(data), d_topLevelNull_p(topLevelNull),
  d_dataType(dataType)
{
}

int AggregateRaw::errorCode() const
{
    return isError() ? static_cast<const ErrorAttributes*>(d_value_p)->code() : 0;
}

void AggregateRaw::reset()
{
    const bool makePresent = d_makePresent;
    *this = AggregateRaw();
    d_makePresent = makePresent;
}

const char* AggregateRaw::recordNameOf(const RecordDef* record)
{
    if (!record) {
        return "(unconstrained)";
    }
    return record->name() ? record->name() : "(anonymous)";
}

// Looks `name` up in the record definition without touching the value. Returns 0 with `*index`
// set, or an error code with `*index` unchanged. The index may be that of an unnamed field through
// which the name is reached; descendIntoFieldByName follows it further.
int AggregateRaw::fieldIndex(int* index, ErrorAttributes* error, const char* name,
                             const char* caller) const
{
    if (!aggregatecpp::isRecordType(d_dataType)) {
        return error->setError(AggregateError::ERR_RECORD_NEEDED,
                               "Attempt to call %s with field name \"%s\" on array type: %s",
                               caller, aggregatecpp::textOf(name), ElemType::nameOf(d_dataType));
    }
    if (!d_recordDef_p) {
        return error->setError(AggregateError::ERR_RECORD_NEEDED,
                               "Attempt to call %s with field name \"%s\" on unconstrained %s",
                               caller, aggregatecpp::textOf(name), ElemType::nameOf(d_dataType));
    }
    // On a choice an empty name means the current selection, passed on as -1 for
    // descendIntoFieldByIndex. On other records it goes through the ordinary lookup.
    if (d_recordDef_p->recordType() == RecordDef::CHOICE && (!name || !*name)) {
        *index = -1;
        return 0;
    }
    const int found = d_recordDef_p->fieldIndexExtended(name);
    if (found < 0) {
        return error->setError(AggregateError::ERR_UNKNOWN_FIELD_NAME,
                               "Invalid field name \"%s\" in %s \"%s\" passed to %s",
                               aggregatecpp::textOf(name), ElemType::nameOf(d_dataType),
                               recordNameOf(d_recordDef_p), caller);
    }
    *index = found;
    return 0;
}

// Moves the cursor one level down, into a field of a list, row or choice. The checks come before
// the first write, so after an error the cursor still stands where it was. Tables and choice
// arrays are refused, since one of their items has to be entered first.
int AggregateRaw::descendIntoFieldByIndex(ErrorAttributes* error, int index)
{
    ElementRef entered;
    int fieldIndex = index;
    switch (d_dataType) {
    case ElemType::LIST:
    case ElemType::ROW: {
        RowData& row = d_dataType == ElemType::LIST ? static_cast<List*>(d_value_p)->row()
                                                    : *static_cast<RowData*>(d_value_p);
        // The unsigned comparison also rejects negative indexes: -1 becomes 4294967295. The bound
        // is the real width of the row, which may differ from the number of fields in the record
        // definition.
        if (unsigned(index) >= unsigned(row.numColumns())) {
            return error->setError(AggregateError::ERR_FIELD_INDEX_RANGE,
                                   "Invalid field index %d specified for %s \"%s\"", index,
                                   ElemType::nameOf(d_dataType), recordNameOf(d_recordDef_p));
        }
        entered = row.elementRef(index);
        break;
    }
    case ElemType::CHOICE:
    case ElemType::CHOICE_ARRAY_ITEM: {
        ChoiceHeader& header = d_dataType == ElemType::CHOICE
                                   ? static_cast<Choice*>(d_value_p)->header()
                                   : *static_cast<ChoiceHeader*>(d_value_p);
        const int selector = header.selector();
        // A negative index asks for whatever is selected. With selector 1, index 2 is an error,
        // while 1 and -1 both enter field 1.
        if (index >= 0 && index != selector) {
            return error->setError(
                AggregateError::ERR_FIELD_NOT_SELECTED,
                "Attempt to access field %d in %s \"%s\" but field %d is currently selected", index,
                ElemType::nameOf(d_dataType), recordNameOf(d_recordDef_p), selector);
        }
        // Reached with a negative index on a choice without a selection: this counts as success
        // and leaves an empty cursor.
        if (selector == -1) {
            reset();
            return 0;
        }
        fieldIndex = selector;
        entered = header.selectionRef();
        break;
    }
    default:
        return error->setError(AggregateError::ERR_RECORD_NEEDED,
                               "Attempt to access field index %d on non-record type %s", index,
                               ElemType::nameOf(d_dataType));
    }
    // Taken from the current position before d_value_p and d_dataType move on. The index stored is
    // the real selector, not -1, since elemRef uses it to find the field again.
    d_parentType = d_dataType;
    d_parent_p = d_value_p;
    d_indexInParent = fieldIndex;
    // Entering a field clears the top-level null flag, for callers that read as well as for those
    // that write.
    if (d_topLevelNull_p && *d_topLevelNull_p) {
        *d_topLevelNull_p = 0;
    }
    // d_fieldDef_p is set first because it comes from the old d_recordDef_p, which the next
    // statement replaces. A scalar field ends without a record definition; a column beyond the
    // defined fields loses both and is unconstrained from here on.
    if (d_recordDef_p && fieldIndex < d_recordDef_p->numFields()) {
        d_fieldDef_p = &d_recordDef_p->field(fieldIndex);
        d_recordDef_p = ElemType::isAggregateType(d_fieldDef_p->type())
                            ? d_fieldDef_p->recordConstraint()
                            : nullptr;
    }
    else {
        d_fieldDef_p = nullptr;
        d_recordDef_p = nullptr;
    }
    d_value_p = entered.data();
    d_dataType = entered.type();
    return 0;
}

int AggregateRaw::descendIntoFieldByName(ErrorAttributes* error, const char* name)
{
    // A name found through anonymous fields is followed along the path the
    // lookup took at the starting record, so that a schema whose records
    // refer to each other cannot send the descent round in circles.
    const bool named = name && *name;
    int first = -1;
    if (named) {
        if (const int rc = fieldIndex(&first, error, name, aggregatecpp::k_FIELD_CALLER)) {
            return rc;
        }
        // A field named so directly is the one step.
        if (d_recordDef_p->field(first).name()) {
            return descendIntoFieldByIndex(error, first);
        }
    }
    std::vector<int> path;
    std::size_t level = 0;
    // With a name and path {2, 0}, the first round enters field 2, an unnamed record, and the
    // second enters field 0 inside it. Without a name, a round on a choice enters the current
    // selection, and the loop goes on while the field entered is an unnamed record or choice.
    for (;;) {
        int index = -1;
        if (!named && aggregatecpp::isChoiceValue(d_dataType)) {
            index = -1;
        }
        else if (level == 0 && named) {
            // Found through an anonymous field: the path the lookup took.
            index = first;
            // Must be read before the descent below replaces d_recordDef_p. `first` serves as step
            // 0, so later rounds read from path[1] on.
            d_recordDef_p->fieldPathExtended(name, &path);
        }
        else if (!named) {
            if (const int rc = fieldIndex(&index, error, name, aggregatecpp::k_FIELD_CALLER)) {
                return rc;
            }
        }
        else if (level < path.size()) {
            index = path[level];
        }
        else {
            return 0;
        }
        // A failure in a later round leaves the cursor at the level already reached. Callers that
        // need the old position must work on a copy, as Aggregate::field does.
        if (const int rc = descendIntoFieldByIndex(error, index)) {
            return rc;
        }
        ++level;
        // A scalar, a named field or an aggregate without a record definition is the destination;
        // only an unnamed aggregate with a definition is passed through.
        if (!ElemType::isAggregateType(d_dataType) || !d_fieldDef_p || d_fieldDef_p->name() ||
            !d_recordDef_p) {
            return 0;
        }
    }
}

// Moves a copy of this cursor. On failure `*result` is left equal to this one.
int AggregateRaw::fieldByIndex(AggregateRaw* result, ErrorAttributes* error, int index) const
{
    *result = *this;
    return result->descendIntoFieldByIndex(error, index);
}

// Without an index the choice must be unambiguous, so two or more unnamed fields are refused here.
// A missing definition or a record with no unnamed field is reported by the indexed overload.
int AggregateRaw::anonymousField(AggregateRaw* result, ErrorAttributes* error) const
{
    if (d_recordDef_p && aggregatecpp::numAnonymousFields(*d_recordDef_p) >= 2) {
        return error->setError(AggregateError::ERR_AMBIGUOUS_ANONYMOUS,
                               "Called anonymousField for  \"%s\" that contains ambiguous "
                               "anonymous fields",
                               recordNameOf(d_recordDef_p));
    }
    return anonymousField(result, error, 0);
}

// `index` counts unnamed fields, not all fields. It is turned into a position in the record and
// entered from there, so on a choice the field found must also be the selected one.
int AggregateRaw::anonymousField(AggregateRaw* result, ErrorAttributes* error, int index) const
{
    const char* typeName = ElemType::nameOf(d_dataType);
    if (!d_recordDef_p) {
        return error->setError(AggregateError::ERR_RECORD_NEEDED,
                               "Called anonymousField on unconstrained %s object", typeName);
    }
    const int count = aggregatecpp::numAnonymousFields(*d_recordDef_p);
    if (count == 0) {
        return error->setError(AggregateError::ERR_FIELD_INDEX_RANGE,
                               "Called anonymousField for %s \"%s\" that contains no anonymous "
                               "fields",
                               typeName, recordNameOf(d_recordDef_p));
    }
    if (unsigned(index) >= unsigned(count)) {
        return error->setError(AggregateError::ERR_FIELD_INDEX_RANGE,
                               "Invalid index %dpassed to anonymousField for %s \"%s\"", index,
                               typeName, recordNameOf(d_recordDef_p));
    }
    int position = 0;
    // For fields a, unnamed, b, unnamed and index 1, `seen` runs -1, 0, 0, 1 and the loop stops at
    // position 3. It needs no upper bound because `index` is known to be below `count`.
    for (int seen = -1;; ++position) {
        seen += d_recordDef_p->field(position).name() ? 0 : 1;
        if (seen == index) {
            break;
        }
    }
    *result = *this;
    return result->descendIntoFieldByIndex(error, position);
}

// Asks the definition, not the value, so a choice answers true for a field that is not selected.
// Tables and choice arrays answer false even when their records have the field.
bool AggregateRaw::hasField(const char* name) const
{
    switch (d_dataType) {
    case ElemType::LIST:
    case ElemType::ROW:
    case ElemType::CHOICE:
    case ElemType::CHOICE_ARRAY_ITEM:
        return d_recordDef_p && d_recordDef_p->fieldIndexExtended(name) >= 0;
    default:
        return false;
    }
}

// Rebuilds the reference through the parent, because the null flag of a field is reached from
// there and not from the value. A cursor without a parent uses the top-level flag.
ElementRef AggregateRaw::elemRef() const
{
    if (!d_parent_p) {
        if (d_dataType == ElemType::VOID) {
            // The reference needs a nullness word that outlives this call and starts out as null;
            // thread_local keeps threads from sharing it.
            thread_local std::uint32_t dummy = 1;
            return ElementRef(d_value_p, descriptorFor(ElemType::VOID), &dummy, 0);
        }
        return ElementRef(d_value_p, descriptorFor(d_dataType), d_topLevelNull_p, 0);
    }
    switch (d_parentType) {
    case ElemType::LIST:
        return static_cast<List*>(d_parent_p)->elementRef(d_indexInParent);
    case ElemType::ROW:
        return static_cast<RowData*>(d_parent_p)->elementRef(d_indexInParent);
    case ElemType::TABLE:
        return static_cast<Table*>(d_parent_p)->elementRef(d_indexInParent);
    case ElemType::CHOICE:
        return static_cast<Choice*>(d_parent_p)->header().selectionRef();
    case ElemType::CHOICE_ARRAY_ITEM:
        return static_cast<ChoiceHeader*>(d_parent_p)->selectionRef();
    case ElemType::CHOICE_ARRAY:
        return static_cast<ChoiceArray*>(d_parent_p)->elementRef(d_indexInParent);
    default:
        return ElementRef(d_value_p, descriptorFor(d_dataType));
    }
}

bool AggregateRaw::isNull() const
{
    // Items of scalar arrays have no null flag and answer false, even when they hold the null
    // value of their type.
    if (d_parent_p && ElemType::isArrayType(d_parentType) &&
        !ElemType::isAggregateType(d_parentType)) {
        return false;
    }
    if (d_dataType == ElemType::VOID) {
        return true;
    }
    if (d_parent_p && d_parentType == ElemType::TABLE) {
        return static_cast<Table*>(d_parent_p)->elementRef(d_indexInParent).isNull();
    }
    // An item of a choice array keeps its null state in its own header, at which d_value_p points.
    if (d_parent_p && d_parentType == ElemType::CHOICE_ARRAY) {
        return static_cast<ChoiceHeader*>(d_value_p)->isNull();
    }
    return elemRef().isNull();
}

void AggregateRaw::makeNull() const
{
    if (d_dataType == ElemType::VOID) {
        return;
    }
    // The two aggregate arrays are tested before the general array branch because their items have
    // a null state, which is set through the array.
    if (d_parent_p && d_parentType == ElemType::TABLE) {
        static_cast<Table*>(d_parent_p)->makeRowsNull(d_indexInParent, 1);
    }
    else if (d_parent_p && d_parentType == ElemType::CHOICE_ARRAY) {
        static_cast<ChoiceArray*>(d_parent_p)->makeItemsNull(d_indexInParent, 1);
    }
    else if (d_parent_p && ElemType::isArrayType(d_parentType)) {
        // Stores the null value of the type in the item. No flag records this, so isNull goes on
        // answering false.
        descriptorFor(d_dataType)->setToNull(d_value_p);
    }
    else {
        elemRef().makeNull();
    }
}

// Turns a null value into a present one holding its default; a value already present is left as it
// is. Scalars take the default of the field, aggregates are laid out from their record definition.
void AggregateRaw::makeDefaultValue() const
{
    if (d_dataType == ElemType::VOID) {
        return;
    }
    const ElementRef ref = elemRef();
    if (!ref.nullnessWord() || !ref.isNull()) {
        return;
    }
    ref.makeNonNull();
    if (ElemType::isScalarType(d_dataType)) {
        if (d_fieldDef_p && !(d_fieldDef_p->flags() & FieldSpec::k_NO_DEFAULT)) {
            const ConstElementRef value = d_fieldDef_p->defaultValue();
            // A default of another type is not converted: the value then becomes present with the
            // contents it had.
            if (value.descriptor() && value.type() == d_dataType) {
                descriptorFor(d_dataType)->assign(d_value_p, value.data());
            }
        }
        return;
    }
    if (!d_recordDef_p) {
        return;
    }
    switch (d_dataType) {
    case ElemType::LIST:
        RecordShaping::shapeListDeep(*static_cast<List*>(d_value_p), *d_recordDef_p, 0);
        break;
    case ElemType::ROW:
        RecordShaping::shapeRowDeep(*static_cast<RowData*>(d_value_p), *d_recordDef_p, 0);
        break;
    case ElemType::TABLE:
        RecordShaping::setTableTypes(*static_cast<Table*>(d_value_p), *d_recordDef_p);
        break;
    case ElemType::CHOICE:
        RecordShaping::setChoiceTypes(*static_cast<Choice*>(d_value_p), *d_recordDef_p);
        break;
    case ElemType::CHOICE_ARRAY:
        RecordShaping::setChoiceArrayTypes(*static_cast<ChoiceArray*>(d_value_p), *d_recordDef_p);
        break;
    default:
        break;
    }
}

// Values

bool AggregateRaw::asBool() const
{
    int id;
    // An enumerator is true when its id is neither 0 nor unset. Without the first test the unset
    // id, being nonzero, would count as true.
    if (aggregatecpp::enumeratorIdOf(*this, &id)) {
        return id != aggregatecpp::k_NO_ENUMERATOR && id != 0;
    }
    return aggregatecpp::convertOr<bool>(*this, convertToBool, false);
}

char AggregateRaw::asChar() const
{
    return aggregatecpp::convertEnumeratorOr<char>(*this, convertToChar, char(0));
}

int AggregateRaw::asInt() const
{
    if (d_dataType == ElemType::INT && d_value_p) {
        // An INT converts to itself, its unset value included, and an
        // enumerator held as an INT is its own id.
        return *static_cast<const std::int32_t*>(d_value_p);
    }
    // Reached by an enumerated STRING, which yields the id of its name. An empty one gives
    // k_NO_ENUMERATOR, the same result as a failed conversion.
    int id;
    if (aggregatecpp::enumeratorIdOf(*this, &id)) {
        return id;
    }
    return aggregatecpp::convertOr<std::int32_t>(*this, convertToInt,
                                                 aggregatecpp::k_NO_ENUMERATOR);
}

std::int64_t AggregateRaw::asInt64() const
{
    constexpr std::int64_t unset = std::numeric_limits<std::int64_t>::min();
    int id;
    if (aggregatecpp::enumeratorIdOf(*this, &id)) {
        // The unset id must be mapped, not widened: a cast would give -2147483648, an ordinary
        // number among 64-bit values.
        return id == aggregatecpp::k_NO_ENUMERATOR ? unset : std::int64_t(id);
    }
    return aggregatecpp::convertOr<std::int64_t>(*this, convertToInt64, unset);
}

float AggregateRaw::asFloat() const
{
    return aggregatecpp::convertEnumeratorOr<float>(*this, convertToFloat, unsetFloat());
}

double AggregateRaw::asDouble() const
{
    return aggregatecpp::convertEnumeratorOr<double>(*this, convertToDouble, unsetDouble());
}

std::string AggregateRaw::asString() const
{
    if (d_dataType == ElemType::VOID) {
        return std::string();
    }
    if (d_dataType == ElemType::STRING && d_value_p) {
        // A STRING's text, whether or not an enumeration constrains it.
        const ValueString& text = *static_cast<const ValueString*>(d_value_p);
        return std::string(text.data(), text.size());
    }
    int id;
    // An enumerated INT reads as the name of its enumerator and an unset one as empty text. An id
    // the enumeration does not know falls through to the plain conversion.
    if (d_dataType == ElemType::INT && aggregatecpp::enumeratorIdOf(*this, &id)) {
        if (id == aggregatecpp::k_NO_ENUMERATOR) {
            return std::string();
        }
        if (const char* name = aggregatecpp::enumerationOf(d_fieldDef_p)->lookupName(id)) {
            return name;
        }
    }
    return aggregatecpp::convertOr<std::string>(*this, convertToString, std::string());
}

Date AggregateRaw::asDate() const
{
    return aggregatecpp::convertOr<Date>(*this, convertToDate, Date());
}

Datetime AggregateRaw::asDatetime() const
{
    return aggregatecpp::convertOr<Datetime>(*this, convertToDatetime, Datetime());
}

Time AggregateRaw::asTime() const
{
    return aggregatecpp::convertOr<Time>(*this, convertToTime, Time());
}

// The operations of the codec adaptors

int AggregateRaw::typeCategory() const
{
    const int type = d_dataType;
    // Arrays come first because enumerationOf also answers for INT_ARRAY and STRING_ARRAY fields,
    // which must count as arrays here.
    if (ElemType::isArrayType(type)) {
        return int(CodecCategory::e_ARRAY);
    }
    if (aggregatecpp::enumerationOf(d_fieldDef_p)) {
        return int(CodecCategory::e_ENUMERATION);
    }
    if (ElemType::isScalarType(type) || type == ElemType::VOID) {
        return int(CodecCategory::e_SIMPLE);
    }
    if (type == ElemType::LIST || type == ElemType::ROW) {
        return int(CodecCategory::e_SEQUENCE);
    }
    if (aggregatecpp::isChoiceValue(type)) {
        return int(CodecCategory::e_CHOICE);
    }
    // Reached by a type in none of the groups above. No value is returned after it, so the call
    // must not come back.
    Assert::reportViolation(AssertionRecord{"\"Category error\" && 0", __FILE__, 2869, "OPT"});
}

AggregateAttributeInfo AggregateRaw::attributeInfo(const RecordDef* record, int index)
{
    const FieldDef& field = record->field(index);
    AggregateAttributeInfo info;
    info.record = record;
    info.index = index;
    info.id = record->usesIds() ? field.id() : index;
    info.formattingMode = field.formattingMode();
    info.nullable = field.flags() & FieldSpec::k_NULLABLE;
    info.hasDefault = !(field.flags() & FieldSpec::k_NO_DEFAULT);
    return info;
}

int AggregateRaw::memberByIndex(AggregateRaw* field, AggregateAttributeInfo* info, int index) const
{
    // Negative indexes are refused although descendIntoFieldByIndex takes them as the current
    // selection, since attributeInfo needs a real field position.
    if (!d_recordDef_p || index < 0 || index >= d_recordDef_p->numFields()) {
        return -1;
    }
    ErrorAttributes error;
    // Fails for a choice field that is not selected, for example. `*info` is then unchanged, but
    // `*field` has been overwritten.
    if (fieldByIndex(field, &error, index) != 0) {
        return -1;
    }
    *info = attributeInfo(d_recordDef_p, index);
    return 0;
}

// `name` comes with a length and need not be zero-terminated, while the lookup takes a C string;
// hence the copy.
bool AggregateRaw::hasSelectionNamed(const char* name, int length) const
{
    std::string copy;
    return aggregatecpp::copyName(&copy, name, length) && hasField(copy.c_str());
}

// An unknown name gives -1 before anything is selected; otherwise the result is that of
// makeSelection. The cursor to the selected field and the error text are dropped.
int AggregateRaw::makeSelectionNamed(const char* name, int length) const
{
    std::string copy;
    if (!aggregatecpp::copyName(&copy, name, length) || !hasField(copy.c_str())) {
        return -1;
    }
    AggregateRaw result;
    ErrorAttributes error;
    return makeSelection(&result, &error, copy.c_str());
}

namespace aggregatecpp {
namespace {

// Stores an enumerator in an INT or STRING value, marking it non-null.
int storeEnumerator(const AggregateRaw& raw, const char* name, int id)
{
    // Callers resolve both forms beforehand: a STRING stores the name, an INT the id. Other types,
    // such as a whole array whose field has an enumeration, give -1 with nothing changed.
    if (raw.dataType() == ElemType::STRING) {
        raw.elemRef().makeNonNull();
        static_cast<ValueString*>(raw.data())->assign(name, std::strlen(name));
        return 0;
    }
    if (raw.dataType() == ElemType::INT) {
        raw.elemRef().makeNonNull();
        *static_cast<std::int32_t*>(raw.data()) = id;
        return 0;
    }
    return -1;
}

}  // namespace
}  // namespace aggregatecpp

int AggregateRaw::setEnumeratorId(int id) const
{
    const EnumerationDef* enumeration = aggregatecpp::enumerationOf(d_fieldDef_p);
    if (!enumeration || !d_value_p) {
        return -1;
    }
    // An id unknown to the enumeration has no name and leaves the value as it was.
    const char* name = enumeration->lookupName(id);
    return name ? aggregatecpp::storeEnumerator(*this, name, id) : -1;
}

int AggregateRaw::setEnumeratorName(const char* name, int length) const
{
    const EnumerationDef* enumeration = aggregatecpp::enumerationOf(d_fieldDef_p);
    std::string copy;
    if (!enumeration || !d_value_p || !aggregatecpp::copyName(&copy, name, length)) {
        return -1;
    }
    // Looked up even when the target is a STRING, so that text outside the enumeration is not
    // stored through this method.
    const int id = enumeration->lookupId(copy.c_str());
    if (id == aggregatecpp::k_NO_ENUMERATOR) {
        return -1;
    }
    return aggregatecpp::storeEnumerator(*this, copy.c_str(), id);
}

void AggregateRaw::resetToDefault() const
{
    // Nulling comes first because makeDefaultValue acts on null values alone. A nullable field
    // stays null; other fields, and values without a field definition, go on to their default.
    makeNull();
    if (!d_fieldDef_p || !d_fieldDef_p->isNullable()) {
        makeDefaultValue();
    }
}

// Aggregate

Aggregate::Aggregate(std::shared_ptr<const Schema> schema, const char* recordName, int type,
                     Allocator* allocator)
{
    init(std::move(schema), recordName, type, allocator);
}

Aggregate::Aggregate(std::shared_ptr<const Schema> schema, const RecordDef* record, int type,
                     Allocator* allocator)
{
    init(std::move(schema), record, type, allocator);
}

// d_raw points into the block held by d_root, so the two must be cleared together.
void Aggregate::clear()
{
    d_root.reset();
    d_raw = AggregateRaw();
}

// The reference leads into the block and is valid while the block is held. Without a block, or
// with one that has no schema, it leads to a static empty pointer.
const std::shared_ptr<const Schema>& Aggregate::schemaPtr() const
{
    static const std::shared_ptr<const Schema> none;
    const aggregate_detail::SharedBlock* block = d_root.block();
    const std::shared_ptr<const Schema>* schema = block ? block->schemaRef() : nullptr;
    return schema ? *schema : none;
}

// `error` is copied after clear(), so it must not live in the block this aggregate holds. The new
// block comes from the default allocator, whatever allocator the old value used.
void Aggregate::becomeError(const ErrorAttributes& error)
{
    clear();
    Allocator* allocator = AllocatorDefaults::defaultAllocator();
    auto* block = aggregatecpp::makeBlock<ErrorAttributes>(allocator, error);
    d_root = aggregate_detail::SharedRef(block);
    d_raw.d_value_p = &block->d_object;
}

void Aggregate::init(std::shared_ptr<const Schema> schema, const char* recordName, int type,
                     Allocator* allocator)
{
    const RecordDef* record = schema && recordName ? schema->lookupRecord(recordName) : nullptr;
    if (!record) {
        ErrorAttributes error;
        error.setError(AggregateError::ERR_RECORD_NEEDED, "Unable to find record \"%s\" in schema",
                       aggregatecpp::textOf(recordName));
        becomeError(error);
        return;
    }
    // Moving the pointer does not move the schema object, so `record` stays valid.
    init(std::move(schema), record, type, allocator);
}

void Aggregate::init(std::shared_ptr<const Schema> schema, const RecordDef* record, int type,
                     Allocator* allocator)
{
    // `record` must belong to `schema`, which is what keeps it alive once the value is built.
    QV_ASSERT_OPT(record);
    const bool choiceRecord = record->recordType() == RecordDef::CHOICE;
    // VOID lets the record decide: a choice record makes a CHOICE, another record a LIST.
    if (type == ElemType::VOID) {
        type = choiceRecord ? ElemType::CHOICE : ElemType::LIST;
    }
    const char* recordName = AggregateRaw::recordNameOf(record);
    ErrorAttributes error;
    // The container must fit the record: a choice record with TABLE gives ERR_SEQUENCE_NEEDED, a
    // sequence record with CHOICE_ARRAY gives ERR_CHOICE_NEEDED. ROW and CHOICE_ARRAY_ITEM are
    // refused by the default case, as they cannot be created on their own here.
    switch (type) {
    case ElemType::LIST:
    case ElemType::TABLE:
        if (choiceRecord) {
            error.setError(AggregateError::ERR_SEQUENCE_NEEDED,
                           "Attempt to create a %s aggregate from non-SEQUENCE record def \"%s\"",
                           ElemType::nameOf(type), recordName);
        }
        break;
    case ElemType::CHOICE:
    case ElemType::CHOICE_ARRAY:
        if (!choiceRecord) {
            error.setError(AggregateError::ERR_CHOICE_NEEDED,
                           "Attempt to create a %s aggregate from non-CHOICE record def \"%s\"",
                           ElemType::nameOf(type), recordName);
        }
        break;
    default:
        error.setError(AggregateError::ERR_RECORD_NEEDED,
                       "Attempt to specify a record definition when constructing an object of "
                       "non-aggregate type %s",
                       ElemType::nameOf(type));
        break;
    }
    if (error.code()) {
        becomeError(error);
        return;
    }

    // The old value is dropped before the new one is allocated, so an exception from here on does
    // not bring it back.
    clear();
    allocator = AllocatorDefaults::choose(allocator);
    void* data = nullptr;
    aggregatecpp::RootBlockBase* root = nullptr;
    switch (type) {
    case ElemType::LIST:
        root = aggregatecpp::makeShapedValue<List>(&d_root, &data, allocator, [&](List& list) {
            RecordShaping::shapeListDeep(list, *record, 0);
        });
        break;
    case ElemType::TABLE:
        root = aggregatecpp::makeShapedValue<Table>(&d_root, &data, allocator, [&](Table& table) {
            RecordShaping::setTableTypes(table, *record);
        });
        break;
    case ElemType::CHOICE:
        root = aggregatecpp::makeShapedValue<Choice>(&d_root, &data, allocator,
                                                     [&](Choice& choice) {
            RecordShaping::setChoiceTypes(choice, *record);
        });
        break;
    // CHOICE_ARRAY is what remains, as the first switch refused the other types.
    default:
        root = aggregatecpp::makeShapedValue<ChoiceArray>(&d_root, &data, allocator,
                                                          [&](ChoiceArray& array) {
            RecordShaping::setChoiceArrayTypes(array, *record);
        });
        break;
    }
    // The `schema` argument keeps `record` alive during shaping; the block takes it over here. The
    // cursor must then read the schema from the block, since the argument is empty after the move.
    root->d_schema = std::move(schema);
    d_raw = AggregateRaw(root->d_schema.get(), record, data, type, &root->d_nullFlag);
}

std::string Aggregate::errorMessage() const
{
    return isError() ? static_cast<const ErrorAttributes*>(d_raw.data())->description()
                     : std::string();
}

Aggregate Aggregate::makeError(const ErrorAttributes& error) const
{
    // An existing error is kept, so the first failure in a chain of calls is the one reported.
    // Code 0 means there is nothing to report.
    if (error.code() == 0 || isError()) {
        return *this;
    }
    Aggregate result;
    result.becomeError(error);
    return result;
}

Aggregate Aggregate::makeError(int code, const char* format, ...) const
{
    if (code == 0 || isError()) {
        return *this;
    }
    ErrorAttributes error;
    va_list arguments;
    va_start(arguments, format);
    error.setErrorV(code, format, arguments);
    va_end(arguments);
    Aggregate result;
    result.becomeError(error);
    return result;
}

Aggregate Aggregate::field(bool makeNonNull, std::initializer_list<FieldSelector> selectors) const
{
    AggregateRaw working = d_raw;
    ErrorAttributes error;
    for (const FieldSelector& selector : selectors) {
        // An empty selector ends the path; any that follow it are ignored.
        if (selector.isEmpty()) {
            break;
        }
        const int rc = selector.isName()
                           ? working.descendIntoFieldByName(&error, selector.name())
                           : working.stepIntoArrayItem(&error, selector.index(), makeNonNull);
        if (rc) {
            // A step may return a code without filling in `error`. The code is copied then,
            // because makeError takes code 0 for success and would return this aggregate
            // unchanged.
            if (!error.code()) {
                error.setCode(rc);
            }
            return makeError(error);
        }
    }
    Aggregate result;
    result.d_raw = working;
    // The result shares the block instead of copying the value. It keeps the value alive after
    // this aggregate is gone, and writes through either are seen by both.
    result.d_root = d_root;
    return result;
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
