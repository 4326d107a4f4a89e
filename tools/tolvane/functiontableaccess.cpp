#include "tools/tolvane/functiontableaccess.h"

namespace qvlink::tolvane {
namespace {

// The program runs on one thread; tests replace the table only between
// runs.
FunctionTableView g_table = {g_qvlinkFunctionEntries, g_qvlinkFunctionTableSize};

}  // namespace

FunctionTableView currentFunctionTable()
{
    return g_table;
}

ScopedFunctionTable::ScopedFunctionTable(FunctionTableView table) : d_previous(g_table)
{
    g_table = table;
}

ScopedFunctionTable::~ScopedFunctionTable()
{
    g_table = d_previous;
}

qvlink_FunctionEntry findFunctionEntry(std::size_t index)
{
    const std::size_t offset = functionTableOffset(index);
    if (g_table.size == 0 || g_table.size - 1 <= offset) {
        return nullptr;
    }
    return g_table.entries[index];
}

}  // namespace qvlink::tolvane
