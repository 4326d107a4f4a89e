/*
 * Turns a record definition into container column types and starting row values. The four type
 * setters flatten the record into an array of type codes in field order and hand it to the
 * container's `resetTypes`. Row shaping makes two passes: scalar defaults and nulls first, then
 * the non-nullable aggregates, where a list column leads through `shapeListDeep` back into
 * `shapeRowDeep` one level deeper. The row passed in must already have the record's columns, since
 * field i is written to column i.
 */
#include "foundation/selfdesc/recordshaping.h"

#include <vector>

namespace qvlink::foundation {
namespace selfdesc {
namespace {

std::vector<int> fieldTypes(const RecordDef& record)
{
    std::vector<int> types(std::size_t(record.numFields()));
    for (int i = 0; i < record.numFields(); ++i) {
        types[std::size_t(i)] = record.field(i).type();
    }
    return types;
}

}  // namespace

void RecordShaping::setChoiceTypes(Choice& choice, const RecordDef& record)
{
    const std::vector<int> types = fieldTypes(record);
    choice.resetTypes(types.data(), int(types.size()));
}

void RecordShaping::setChoiceArrayTypes(ChoiceArray& array, const RecordDef& record)
{
    const std::vector<int> types = fieldTypes(record);
    array.resetTypes(types.data(), int(types.size()));
}

void RecordShaping::setListTypes(List& list, const RecordDef& record)
{
    const std::vector<int> types = fieldTypes(record);
    list.resetTypes(types.data(), int(types.size()));
}

void RecordShaping::setTableTypes(Table& table, const RecordDef& record)
{
    const std::vector<int> types = fieldTypes(record);
    table.resetTypes(types.data(), int(types.size()));
}

void RecordShaping::shapeRowShallow(RowData& row, const RecordDef& record)
{
    for (int i = 0; i < record.numFields(); ++i) {
        const FieldDef& field = record.field(i);
        const ElementRef column = row.elementRef(i);
        if (ElemType::isScalarType(field.type()) && !(field.flags() & FieldSpec::k_NO_DEFAULT)) {
            column.replaceValue(field.defaultValue());
        } else {
            column.makeNull();
        }
    }
}

void RecordShaping::shapeRowDeep(RowData& row, const RecordDef& record, int depth)
{
    // Settles each field's column first, so the loop below only revisits aggregates that may not
    // stay null.
    shapeRowShallow(row, record);
    for (int i = 0; i < record.numFields(); ++i) {
        const FieldDef& field = record.field(i);
        const RecordDef* inner = field.recordConstraint();
        if (!inner || field.isNullable() || !ElemType::isAggregateType(field.type())) {
            continue;
        }
        const ElementRef column = row.elementRef(i);
        switch (field.type()) {
        case ElemType::LIST:
            // A list of this same record, or one nested deeper than the
            // schema has records (a cycle), stays null.
            if (inner != &record && depth + 1 <= record.schema().numRecords()) {
                // In a schema of two records A and B whose lists contain each other, a row of A at
                // depth 0 gets B at depth 1 and A at depth 2; the next B would be depth 3, above
                // 2, and stays null.
                column.makeNonNull();
                shapeListDeep(*static_cast<List*>(column.data()), *inner, depth + 1);
            }
            break;
        case ElemType::TABLE:
            column.makeNonNull();
            // Only types are set and there are no rows to shape, so a cycle of records ends here.
            setTableTypes(*static_cast<Table*>(column.data()), *inner);
            break;
        case ElemType::CHOICE:
            column.makeNonNull();
            setChoiceTypes(*static_cast<Choice*>(column.data()), *inner);
            break;
        case ElemType::CHOICE_ARRAY:
            column.makeNonNull();
            setChoiceArrayTypes(*static_cast<ChoiceArray*>(column.data()), *inner);
            break;
        default:
            break;
        }
    }
}

void RecordShaping::shapeListDeep(List& list, const RecordDef& record, int depth)
{
    // Types come first because `shapeRowDeep` indexes the list's row by field number.
    setListTypes(list, record);
    shapeRowDeep(list.row(), record, depth);
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
