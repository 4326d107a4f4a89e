#ifndef FOUNDATION_SELFDESC_RECORDSHAPING_H
#define FOUNDATION_SELFDESC_RECORDSHAPING_H

// Shaping containers after a record definition: their column or selection
// types from the record's fields in field order, and a row's values from
// the fields' default values, shallowly or through nested records.

#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/list.h"
#include "foundation/selfdesc/schema.h"

namespace qvlink::foundation {
namespace selfdesc {

struct RecordShaping {
    static void setChoiceTypes(Choice& choice, const RecordDef& record);
    static void setChoiceArrayTypes(ChoiceArray& array, const RecordDef& record);
    static void setListTypes(List& list, const RecordDef& record);
    // The table has no rows afterwards.
    static void setTableTypes(Table& table, const RecordDef& record);

    // Column i becomes a non-null copy of field i's default value where the
    // field is scalar and has one, and null with its unset value otherwise.
    static void shapeRowShallow(RowData& row, const RecordDef& record);

    // `shapeRowShallow`, then every non-nullable aggregate field with a
    // record constraint is made non-null and shaped: a LIST through its
    // record (not when that is this same record), a TABLE, CHOICE or
    // CHOICE_ARRAY with its record's types. A LIST nested deeper than the
    // schema has records (a cycle of non-nullable lists) stays null.
    static void shapeRowDeep(RowData& row, const RecordDef& record, int depth = 0);

    // `setListTypes`, then `shapeRowDeep` of the list's row.
    static void shapeListDeep(List& list, const RecordDef& record, int depth = 0);
};

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
