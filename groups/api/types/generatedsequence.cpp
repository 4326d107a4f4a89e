/*
 * Scans a choice's selection table to tell whether an element name selects one of its
 * alternatives.
 */
#include "groups/api/types/generatedsequence.h"

#include <cstddef>

#include "foundation/system/textutil.h"

namespace qvlink::api {

bool AttributeLookup::hasSelectionCaseless(const SelectionInfo* table, int count,
                                           const char* name, int nameLength)
{
    // A negative length would turn huge in the casts below.
    if (!name || nameLength < 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // Equal lengths are required first, so a prefix never matches.
        if (table[i].d_nameLength == nameLength &&
            foundation::equalsIgnoreCaseN(table[i].d_name_p, static_cast<std::size_t>(nameLength),
                                          name, static_cast<std::size_t>(nameLength))) {
            return true;
        }
    }
    return false;
}

}  // namespace qvlink::api
