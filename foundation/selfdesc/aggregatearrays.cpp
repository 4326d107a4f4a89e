// Array and choice operations of aggregate views: the length of an array,
// stepping onto one item, insertion, removal and resizing of items, and the
// selection of a field of a choice.

#include "foundation/selfdesc/aggregate.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "foundation/codec/formattingmode.h"
#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/list.h"
#include "foundation/selfdesc/recordshaping.h"
#include "foundation/selfdesc/row.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace arrayops {
namespace {

constexpr const char* k_SELECTION_CALLER = "makeSelection";

// The per-type operations on a scalar array (a `ValueVector` of the
// array's base type).
struct ScalarArrayOps {
    int (*length)(const void* array);
    // The address of element `index`, or null when it is out of range.
    void* (*itemAddress)(void* array, int index);
    // Inserts `count` (> 0) copies of the fill value at `index` (a negative
    // index appends); -1 when the index is beyond the end.
    int (*insert)(void* array, int index, int count, const FieldDef* field, int arrayType);
    // Erases `count` elements from `index`, which the caller has checked.
    void (*remove)(void* array, int index, int count);
};

template <class T>
struct ScalarArrayFamily {
    using Array = ValueVector<T>;

    static int length(const void* array) { return int(static_cast<const Array*>(array)->size()); }

    static void* itemAddress(void* array, int index)
    {
        Array& elements = *static_cast<Array*>(array);
        return unsigned(index) < elements.size() ? &elements[std::size_t(index)] : nullptr;
    }

    static int insert(void* array, int index, int count, const FieldDef* field, int arrayType)
    {
        Array& elements = *static_cast<Array*>(array);
        const std::size_t size = elements.size();
        const std::size_t at = index < 0 ? size : std::size_t(index);
        if (at > size) {
            return -1;
        }
        // The field's default value (the unset value when it has none);
        // without a field of this array type, the type's zero value.
        const T zero{};
        const T* fill = &zero;
        if (field && field->type() == arrayType) {
            fill = static_cast<const T*>(field->defaultValue().data());
        }
        if constexpr (std::is_trivially_copyable_v<T>) {
            elements.insert(at, std::size_t(count), *fill);
        }
        else {
            // Strings are copied into a new vector that replaces the old
            // one only once complete, so a failing copy changes nothing.
            Array grown(elements.allocator());
            grown.reserve(size + std::size_t(count));
            for (std::size_t i = 0; i < at; ++i) {
                grown.push_back(elements[i]);
            }
            for (int i = 0; i < count; ++i) {
                grown.push_back(*fill);
            }
            for (std::size_t i = at; i < size; ++i) {
                grown.push_back(elements[i]);
            }
            elements.swap(grown);
        }
        return 0;
    }

    static void remove(void* array, int index, int count)
    {
        static_cast<Array*>(array)->erase(std::size_t(index), std::size_t(count));
    }

    static constexpr ScalarArrayOps k_OPS = {&length, &itemAddress, &insert, &remove};
};

// The family member of a scalar array type; null for every other type,
// DECIMAL64_ARRAY included.
const ScalarArrayOps* scalarArrayOps(int type)
{
    switch (type) {
    case ElemType::CHAR_ARRAY: return &ScalarArrayFamily<char>::k_OPS;
    case ElemType::BOOL_ARRAY: return &ScalarArrayFamily<bool>::k_OPS;
    case ElemType::SHORT_ARRAY: return &ScalarArrayFamily<std::int16_t>::k_OPS;
    case ElemType::INT_ARRAY: return &ScalarArrayFamily<std::int32_t>::k_OPS;
    case ElemType::INT64_ARRAY: return &ScalarArrayFamily<std::int64_t>::k_OPS;
    case ElemType::FLOAT_ARRAY: return &ScalarArrayFamily<float>::k_OPS;
    case ElemType::DOUBLE_ARRAY: return &ScalarArrayFamily<double>::k_OPS;
    case ElemType::STRING_ARRAY: return &ScalarArrayFamily<ValueString>::k_OPS;
    case ElemType::DATETIME_ARRAY: return &ScalarArrayFamily<Datetime>::k_OPS;
    case ElemType::DATE_ARRAY: return &ScalarArrayFamily<Date>::k_OPS;
    case ElemType::TIME_ARRAY: return &ScalarArrayFamily<Time>::k_OPS;
    case ElemType::DATETIMETZ_ARRAY: return &ScalarArrayFamily<DatetimeTz>::k_OPS;
    case ElemType::DATETZ_ARRAY: return &ScalarArrayFamily<DateTz>::k_OPS;
    case ElemType::TIMETZ_ARRAY: return &ScalarArrayFamily<TimeTz>::k_OPS;
    default: return nullptr;
    }
}

// A CHOICE or one item of a CHOICE_ARRAY: a value with a choice header.
bool hasChoiceHeader(int type)
{
    return type == ElemType::CHOICE || type == ElemType::CHOICE_ARRAY_ITEM;
}

// Rows and choice-array items of a field whose formatting mode is exactly
// NILLABLE stay null until written; any other mode (or no field) makes them
// non-null as they are reached or inserted.
bool isNillable(const FieldDef* field)
{
    return field && field->formattingMode() == FormattingMode::NILLABLE;
}

// A difference of two lengths as an `int` count; only operations that fail
// on their index see a value that does not fit.
int clampedCount(std::int64_t count)
{
    return count > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(count);
}

}  // namespace
}  // namespace arrayops


int AggregateRaw::length() const
{
    switch (d_dataType) {
    case ElemType::LIST:
        return static_cast<const List*>(d_value_p)->numColumns();
    case ElemType::ROW:
        return static_cast<const RowData*>(d_value_p)->numColumns();
    case ElemType::TABLE:
        return static_cast<const Table*>(d_value_p)->numRows();
    case ElemType::CHOICE_ARRAY:
        return static_cast<const ChoiceArray*>(d_value_p)->numItems();
    default:
        break;
    }
    const arrayops::ScalarArrayOps* ops = arrayops::scalarArrayOps(d_dataType);
    return ops ? ops->length(d_value_p) : int(AggregateError::ERR_ARRAY_NEEDED);
}

int AggregateRaw::stepIntoArrayItem(ErrorAttributes* error, int index, bool makeNonNull)
{
    const char* typeName = ElemType::nameOf(d_dataType);
    void* item = nullptr;
    int itemType = ElemType::VOID;
    switch (d_dataType) {
    case ElemType::TABLE: {
        Table& table = *static_cast<Table*>(d_value_p);
        if (unsigned(index) >= unsigned(table.numRows())) {
            break;
        }
        RowData& row = table.row(index);
        const RecordDef* record = d_recordDef_p;
        if (record && record->numFields() == 1 && !record->field(0).name() &&
            ElemType::isScalarType(record->field(0).type()) && row.numColumns() == 1) {
            // A table of one unnamed scalar field: the item is that field
            // of the row.
            if (makeNonNull) {
                table.elementRef(index).makeNonNull();
            }
            const ElementRef column = row.elementRef(0);
            d_fieldDef_p = &record->field(0);
            d_recordDef_p = nullptr;
            d_parentType = ElemType::ROW;
            d_parent_p = &row;
            d_indexInParent = 0;
            if (d_topLevelNull_p && *d_topLevelNull_p) {
                *d_topLevelNull_p = 0;
            }
            d_value_p = column.data();
            d_dataType = column.type();
            return 0;
        }
        if (makeNonNull || !arrayops::isNillable(d_fieldDef_p)) {
            table.elementRef(index).makeNonNull();
        }
        item = &row;
        itemType = ElemType::ROW;
        break;
    }
    case ElemType::CHOICE_ARRAY: {
        ChoiceArray& array = *static_cast<ChoiceArray*>(d_value_p);
        if (unsigned(index) >= unsigned(array.numItems())) {
            break;
        }
        if (makeNonNull || !arrayops::isNillable(d_fieldDef_p)) {
            array.elementRef(index).makeNonNull();
        }
        item = &array.item(index);
        itemType = ElemType::CHOICE_ARRAY_ITEM;
        break;
    }
    default:
        if (!ElemType::isArrayType(d_dataType)) {
            return error->setError(AggregateError::ERR_ARRAY_NEEDED,
                                   "Attempt to index a non-array object of type %s", typeName);
        }
        if (const arrayops::ScalarArrayOps* ops = arrayops::scalarArrayOps(d_dataType)) {
            item = ops->itemAddress(d_value_p, index);
            itemType = ElemType::fromArrayType(d_dataType);
        }
        break;
    }
    if (!item) {
        return error->setError(AggregateError::ERR_ARRAY_INDEX_RANGE,
                               "Invalid array index %d used for %s", index, typeName);
    }
    d_parentType = d_dataType;
    d_parent_p = d_value_p;
    d_indexInParent = index;
    if (d_topLevelNull_p && *d_topLevelNull_p) {
        *d_topLevelNull_p = 0;
    }
    d_value_p = item;
    d_dataType = itemType;
    return 0;
}

int AggregateRaw::insertItems(ErrorAttributes* error, int index, int count) const
{
    const char* typeName = ElemType::nameOf(d_dataType);
    if (!ElemType::isArrayType(d_dataType)) {
        error->setError(AggregateError::ERR_ARRAY_NEEDED,
                        "Attempt to insert items into non-array aggregate of type %s", typeName);
        return -1;
    }
    const int before = length();
    const auto fail = [&] {
        return error->setError(AggregateError::ERR_ARRAY_INDEX_RANGE,
                               "Attempt to insert items at index %d into %s of length %d", index,
                               typeName, before);
    };
    const bool wasNull = isNull();
    if (d_dataType == ElemType::TABLE || d_dataType == ElemType::CHOICE_ARRAY) {
        // Rows and items are inserted at a place from 0 to the length,
        // never fewer than none, and never so many that their count
        // overflows.
        if (index < 0 || count < 0 || index > before ||
            count > std::numeric_limits<int>::max() - before) {
            return fail();
        }
        if (wasNull) {
            makeDefaultValue();
            if (index > length()) {  // the default value has fewer items
                makeNull();
                return fail();
            }
        }
        if (d_dataType == ElemType::CHOICE_ARRAY) {
            static_cast<ChoiceArray*>(d_value_p)->insertNullItems(index, count);
            return 0;
        }
        Table& table = *static_cast<Table*>(d_value_p);
        table.insertNullRows(index, count);
        if (d_recordDef_p && !arrayops::isNillable(d_fieldDef_p)) {
            for (int row = index; row < index + count; ++row) {
                table.elementRef(row).makeNonNull();
                RecordShaping::shapeRowDeep(table.row(row), *d_recordDef_p, 0);
            }
        }
        return 0;
    }
    if (wasNull) {
        makeDefaultValue();
    }
    if (count <= 0) {
        return 0;
    }
    const arrayops::ScalarArrayOps* ops = arrayops::scalarArrayOps(d_dataType);
    const int length = ops ? ops->length(d_value_p) : 0;
    if (!ops || count > std::numeric_limits<int>::max() - length ||
        ops->insert(d_value_p, index, count, d_fieldDef_p, d_dataType) != 0) {
        if (wasNull) {
            makeNull();
        }
        return fail();
    }
    return 0;
}

int AggregateRaw::removeItems(ErrorAttributes* error, int index, int count) const
{
    const char* typeName = ElemType::nameOf(d_dataType);
    if (!ElemType::isArrayType(d_dataType)) {
        return error->setError(AggregateError::ERR_ARRAY_NEEDED,
                               "Attempt to remove items from non-array aggregate of type %s",
                               typeName);
    }
    const int before = length();
    // index + count <= length, checked without forming the sum.
    if (index < 0 || count < 0 || index > before || count > before - index) {
        return error->setError(AggregateError::ERR_ARRAY_INDEX_RANGE,
                               "Attempt to remove at index %d in %s of length %d", index, typeName,
                               before);
    }
    if (count == 0) {
        return 0;
    }
    switch (d_dataType) {
    case ElemType::TABLE:
        static_cast<Table*>(d_value_p)->removeRows(index, count);
        break;
    case ElemType::CHOICE_ARRAY:
        static_cast<ChoiceArray*>(d_value_p)->removeItems(index, count);
        break;
    default:
        // A type without a family member has the length ERR_ARRAY_NEEDED,
        // which no index passes.
        arrayops::scalarArrayOps(d_dataType)->remove(d_value_p, index, count);
        break;
    }
    return 0;
}

int AggregateRaw::resize(ErrorAttributes* error, int newLength) const
{
    if (!ElemType::isArrayType(d_dataType)) {
        return error->setError(AggregateError::ERR_ARRAY_NEEDED,
                               "Attempt to resize non-array aggregate of type %s",
                               ElemType::nameOf(d_dataType));
    }
    const int current = length();
    if (newLength > current) {
        const std::int64_t added = std::int64_t(newLength) - current;
        return insertItems(error, current, arrayops::clampedCount(added));
    }
    if (newLength < current) {
        const std::int64_t removed = std::int64_t(current) - newLength;
        return removeItems(error, newLength, arrayops::clampedCount(removed));
    }
    return 0;
}

int AggregateRaw::selectorIndex() const
{
    switch (d_dataType) {
    case ElemType::CHOICE:
        return static_cast<const Choice*>(d_value_p)->header().selector();
    case ElemType::CHOICE_ARRAY_ITEM:
        return static_cast<const ChoiceHeader*>(d_value_p)->selector();
    case ElemType::LIST:
    case ElemType::ROW: {
        AggregateRaw choice;
        ErrorAttributes error;
        if (findSingleChoice(&choice, &error, "selectorIndex") != 0) {
            return error.code();
        }
        return choice.selectorIndex();
    }
    default:
        return isError() ? errorCode() : int(AggregateError::ERR_CHOICE_NEEDED);
    }
}

int AggregateRaw::findSingleChoice(AggregateRaw* result, ErrorAttributes* error,
                                   const char* caller) const
{
    *result = *this;
    if (arrayops::hasChoiceHeader(result->d_dataType)) {
        return 0;
    }
    // Each step enters a field of the value reached, so the walk ends
    // within the depth of the data.
    for (;;) {
        AggregateRaw next;
        if (result->anonymousField(&next, error) != 0) {
            if (error->code() != AggregateError::ERR_AMBIGUOUS_ANONYMOUS) {
                error->setError(AggregateError::ERR_CHOICE_NEEDED,
                                "Called %s on non-choice object of type %s", caller,
                                ElemType::nameOf(d_dataType));
            }
            return error->code();
        }
        *result = next;
        if (result->d_dataType == ElemType::CHOICE) {
            return 0;
        }
    }
}

int AggregateRaw::makeSelectionByIndex(AggregateRaw* result, ErrorAttributes* error,
                                       int index) const
{
    const bool wasNull = isNull();
    if (wasNull) {
        makeDefaultValue();
    }
    const auto fail = [&](int code) {
        if (wasNull) {
            makeNull();
        }
        return code;
    };
    if (!arrayops::hasChoiceHeader(d_dataType)) {
        return fail(error->setError(AggregateError::ERR_CHOICE_NEEDED,
                                    "makeSelection called on aggregate of type %s",
                                    ElemType::nameOf(d_dataType)));
    }
    ChoiceHeader& header = d_dataType == ElemType::CHOICE
                               ? static_cast<Choice*>(d_value_p)->header()
                               : *static_cast<ChoiceHeader*>(d_value_p);
    if (index != -1 && unsigned(index) >= header.catalog()->size()) {
        return fail(error->setError(AggregateError::ERR_FIELD_INDEX_RANGE,
                                    "Invalid selection index %d in %s \"%s\" passed to "
                                    "makeSelectionByIndex",
                                    index, ElemType::nameOf(d_dataType),
                                    recordNameOf(d_recordDef_p)));
    }
    header.makeSelection(index);
    // The new selection is null; it takes its field's default value, or
    // the deep initialisation of a constrained container.
    if (const int rc = fieldByIndex(result, error, selectorIndex())) {
        return rc;
    }
    result->makeDefaultValue();
    return 0;
}

int AggregateRaw::makeSelection(AggregateRaw* result, ErrorAttributes* error,
                                const char* name) const
{
    if (!name || !*name) {
        return makeSelectionByIndex(result, error, -1);
    }
    // The name is followed along the path the lookup took at this record
    // (through unnamed fields to the named one): looked up afresh at each
    // level, a schema whose records hold each other could lead the descent
    // from one record to the other and back without end.
    AggregateRaw current = *this;
    std::vector<int> path;
    bool selected = false;
    for (std::size_t level = 0;; ++level) {
        const RecordDef* record = current.d_recordDef_p;
        int index = -1;
        if (level == 0) {
            const int rc = current.fieldIndex(&index, error, name, arrayops::k_SELECTION_CALLER);
            if (rc) {
                return rc;
            }
            record->fieldPathExtended(name, &path);
        }
        else {
            index = path[level];
        }
        if (current.isNull()) {
            current.makeDefaultValue();
        }
        if (record->recordType() == RecordDef::CHOICE) {
            AggregateRaw selection;
            if (const int rc = current.makeSelectionByIndex(&selection, error, index)) {
                return rc;
            }
            current = selection;
            selected = true;
        }
        else if (const int rc = current.descendIntoFieldByIndex(error, index)) {
            return rc;
        }
        if (!current.d_recordDef_p || record->field(index).name() || level + 1 >= path.size()) {
            if (!selected) {
                return error->setError(AggregateError::ERR_CHOICE_NEEDED,
                                       "Called makeSelection on non-choice object of type %s",
                                       ElemType::nameOf(d_dataType));
            }
            *result = current;
            return 0;
        }
    }
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
