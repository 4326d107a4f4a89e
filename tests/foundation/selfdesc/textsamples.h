#ifndef TESTS_FOUNDATION_SELFDESC_TEXTSAMPLES_H
#define TESTS_FOUNDATION_SELFDESC_TEXTSAMPLES_H

// Containers with known contents whose print forms and text conversions
// the tests compare with hand-computed texts.

#include <cstdint>

#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/list.h"

namespace qvlink::selfdescTesting {

// LIST (INT 5, STRING "ab"); with `intNull` the INT column alone, null.
inline void fillList(foundation::selfdesc::List* list, bool intNull = false)
{
    using foundation::selfdesc::ElemType;
    using foundation::selfdesc::ValueString;
    const int types[] = {ElemType::INT, ElemType::STRING};
    list->resetTypes(types, intNull ? 1 : 2);
    if (intNull) {
        return;
    }
    *static_cast<std::int32_t*>(list->elementRef(0).data()) = 5;
    list->elementRef(0).makeNonNull();
    *static_cast<ValueString*>(list->elementRef(1).data()) = "ab";
    list->elementRef(1).makeNonNull();
}

// A table of one INT column whose last row holds 5; the rows before it
// (`nullRows` of them) are null.
inline void fillTable(foundation::selfdesc::Table* table, int nullRows = 0)
{
    using foundation::selfdesc::ElemType;
    const int type = ElemType::INT;
    table->resetTypes(&type, 1);
    table->insertNullRows(0, nullRows + 1);
    foundation::selfdesc::RowData& row = table->row(nullRows);
    *static_cast<std::int32_t*>(row.elementRef(0).data()) = 5;
    row.elementRef(0).makeNonNull();
    table->elementRef(nullRows).makeNonNull();
}

// A choice over INT and STRING holding the INT 5.
inline void fillChoice(foundation::selfdesc::Choice* choice)
{
    using foundation::selfdesc::ElemType;
    const int types[] = {ElemType::INT, ElemType::STRING};
    choice->resetTypes(types, 2);
    const std::int32_t five = 5;
    choice->header().makeSelection(0, &five);
}

// A choice array over INT and STRING: item 0 null, item 1 the INT 5.
inline void fillChoiceArray(foundation::selfdesc::ChoiceArray* array)
{
    using foundation::selfdesc::ElemType;
    const int types[] = {ElemType::INT, ElemType::STRING};
    array->resetTypes(types, 2);
    array->insertNullItems(0, 2);
    const std::int32_t five = 5;
    array->item(1).makeSelection(0, &five);
    array->elementRef(1).makeNonNull();
}

}  // namespace qvlink::selfdescTesting

#endif
