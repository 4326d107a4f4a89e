/*
 * Answers questions about the running process through the platform layer, keeping the process
 * identifier in a static atomic after the first request. The executable path is handed out only
 * after a trial conversion has shown that it is valid UTF-8.
 */
#include "foundation/system/processutil.h"

#include "foundation/platform/processes.h"
#include "foundation/system/utfconversion.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace qvlink::foundation {

int ProcessUtil::getProcessId()
{
    return platform::currentProcessId();
}

int ProcessUtil::cachedProcessId()
{
    static std::atomic<int> s_processId{0};
    int id = s_processId.load(std::memory_order_relaxed);
    // Zero marks "not read yet". Threads racing here store the same value, so relaxed ordering is
    // enough.
    if (id == 0) {
        id = getProcessId();
        s_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

int ProcessUtil::getProcessName(std::string* result)
{
    std::string path(65536, '\0');
    const long length = platform::executablePath(&path[0], path.size());
    if (length <= 0) {
        return -1;
    }
    path.resize(std::size_t(length));
    std::vector<std::uint16_t> units;
    // The converted units are thrown away; only the status matters.
    if (Utf16Conversion::fromUtf8(&units, path.c_str(), '?') != 0) {
        return -1;  // not UTF-8 text
    }
    result->swap(path);
    return 0;
}

}  // namespace qvlink::foundation
