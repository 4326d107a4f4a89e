#ifndef SRC_CAPI_FUNCTIONTABLE_H
#define SRC_CAPI_FUNCTIONTABLE_H

// The exported function table (declared in include/qvlink/qvlink.h,
// defined in functiontable.cpp): through it a caller built against a newer
// interface finds the functions added in later versions without failing to
// load against an older library. Entries are only ever appended, so an
// entry keeps its index for ever; entry i lies at byte offset i x the
// pointer size and points at the exported function of its name.
//
// A caller uses the entry at byte offset O only when the table's size is
// non-zero and size - 1 > O, and otherwise treats the function as missing.
// No entry is null, and every entry is the function of its name (the one
// the interface retired, qvlink_ProviderSession_createServiceStatusTopic,
// answers "no longer supported"). The table is constant data
// initialised at load; its size is 1184 bytes in the 64-bit build, 592 in
// the 32-bit one.

#include <cstddef>

#include "include/qvlink/qvlink.h"

namespace qvlink {

struct FunctionTable {
    static constexpr std::size_t k_NUM_ENTRIES = QVLINK_FUNCTION_TABLE_ENTRIES;
};

}  // namespace qvlink

#endif
