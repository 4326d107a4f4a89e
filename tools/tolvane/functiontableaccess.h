#ifndef TOOLS_TOLVANE_FUNCTIONTABLEACCESS_H
#define TOOLS_TOLVANE_FUNCTIONTABLEACCESS_H

// How the program's wrapper classes reach the C functions added in later
// versions of the interface: through the exported function table, entry i
// at byte offset i x the pointer size, used only when the table's size is
// non-zero and size - 1 > the offset. The table read is the library's
// exported one unless a test put another in its place.

#include <cstddef>

#include "include/qvlink/qvlink.h"
#include "tools/tolvane/exception.h"

namespace qvlink::tolvane {

// A function table as the wrappers see it: its entries and its size in
// bytes.
struct FunctionTableView {
    const qvlink_FunctionEntry* entries;
    std::size_t size;
};

// The table the wrappers read now.
FunctionTableView currentFunctionTable();

// Puts `table` in place of the library's table for the guard's life (tests).
class ScopedFunctionTable {
  public:
    explicit ScopedFunctionTable(FunctionTableView table);
    ~ScopedFunctionTable();
    ScopedFunctionTable(const ScopedFunctionTable&) = delete;
    ScopedFunctionTable& operator=(const ScopedFunctionTable&) = delete;

  private:
    FunctionTableView d_previous;
};

// The byte offset of entry `index`.
constexpr std::size_t functionTableOffset(std::size_t index)
{
    return index * sizeof(qvlink_FunctionEntry);
}

// The entry at `index` when the current table holds it, else null.
qvlink_FunctionEntry findFunctionEntry(std::size_t index);

// One function of the table: its index and its exported name, typed by its
// C signature.
template <class FUNCTION>
struct TableFunction {
    std::size_t index;
    const char* name;
};

// The function when the table holds it, else null.
template <class FUNCTION>
FUNCTION* findTableFunction(TableFunction<FUNCTION> function)
{
    return reinterpret_cast<FUNCTION*>(findFunctionEntry(function.index));
}

// The function; throws `UnsupportedOperationException` "<name> not
// supported" when the table does not hold it.
template <class FUNCTION>
FUNCTION* requireTableFunction(TableFunction<FUNCTION> function)
{
    FUNCTION* found = findTableFunction(function);
    if (!found) {
        throw UnsupportedOperationException(std::string(function.name) + " not supported");
    }
    return found;
}

// The function without the size test: only for a function whose companion
// passed it (the destruction of what a table function made).
template <class FUNCTION>
FUNCTION* tableFunctionUnchecked(TableFunction<FUNCTION> function)
{
    return reinterpret_cast<FUNCTION*>(currentFunctionTable().entries[function.index]);
}

#define TOLVANE_TABLE_FUNCTION(INDEX, NAME) \
    TableFunction<decltype(NAME)> { INDEX, #NAME }

// The table's functions the wrappers use.
namespace tableFunctions {
inline constexpr auto messageAddRef = TOLVANE_TABLE_FUNCTION(2, qvlink_Message_addRef);
inline constexpr auto messageRelease = TOLVANE_TABLE_FUNCTION(3, qvlink_Message_release);
inline constexpr auto resubscribeWithId =
    TOLVANE_TABLE_FUNCTION(21, qvlink_Session_resubscribeWithId);
inline constexpr auto highResolutionClockNow =
    TOLVANE_TABLE_FUNCTION(42, qvlink_HighResolutionClock_now);
inline constexpr auto sendRequestTemplate =
    TOLVANE_TABLE_FUNCTION(46, qvlink_Session_sendRequestTemplate);
inline constexpr auto createSnapshotRequestTemplate =
    TOLVANE_TABLE_FUNCTION(47, qvlink_Session_createSnapshotRequestTemplate);
inline constexpr auto messagePrint = TOLVANE_TABLE_FUNCTION(48, qvlink_Message_print);
inline constexpr auto setTlsOptions =
    TOLVANE_TABLE_FUNCTION(57, qvlink_SessionOptions_setTlsOptions);
inline constexpr auto tlsCreateFromFiles =
    TOLVANE_TABLE_FUNCTION(58, qvlink_TlsOptions_createFromFiles);
inline constexpr auto tlsCreateFromBlobs =
    TOLVANE_TABLE_FUNCTION(59, qvlink_TlsOptions_createFromBlobs);
inline constexpr auto tlsCreate = TOLVANE_TABLE_FUNCTION(62, qvlink_TlsOptions_create);
inline constexpr auto tlsCopy = TOLVANE_TABLE_FUNCTION(64, qvlink_TlsOptions_copy);
inline constexpr auto tlsDestroy = TOLVANE_TABLE_FUNCTION(65, qvlink_TlsOptions_destroy);
inline constexpr auto generateManualToken =
    TOLVANE_TABLE_FUNCTION(66, qvlink_AbstractSession_generateManualToken);
inline constexpr auto getOptionsForLeasedLines =
    TOLVANE_TABLE_FUNCTION(73, qvlink_QlxUtil_getOptionsForLeasedLines);
inline constexpr auto serializeService =
    TOLVANE_TABLE_FUNCTION(77, qvlink_TestUtil_serializeService);
}  // namespace tableFunctions

#undef TOLVANE_TABLE_FUNCTION

}  // namespace qvlink::tolvane

#endif
