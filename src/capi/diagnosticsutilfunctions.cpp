// The exported diagnostics function: the text that names the process's
// heap.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/memory/allocator.h"
#include "src/capi/capi.h"

namespace qvlink {
namespace diagnosticsUtilFunctions {
namespace {

// The text without its terminator: the 21 characters of the prefix, 16
// hexadecimal digits and a line feed.
constexpr int k_MEMORY_INFO_LENGTH = 38;

}  // namespace

// C linkage inside the namespace: the function is the exported one
// declared in include/qvlink/qvlink.h.
extern "C" {

int qvlink_DiagnosticsUtil_memoryInfo(char* buffer, std::size_t bufferLength)
{
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    // The heap is the process's new/delete allocator; its address is the
    // same for the whole run.
    const auto heap = static_cast<unsigned long long>(
        reinterpret_cast<std::uintptr_t>(&foundation::NewDeleteAllocator::singleton()));
    const int written =
        std::snprintf(buffer, bufferLength, "%s%016llx\n", "qvlink: HeapHandle=0x", heap);
    // A buffer of 38 or less cannot hold the text with its terminator.
    return bufferLength <= static_cast<std::size_t>(k_MEMORY_INFO_LENGTH) ? k_MEMORY_INFO_LENGTH
                                                                           : written;
}

}  // extern "C"

}  // namespace diagnosticsUtilFunctions
}  // namespace qvlink
