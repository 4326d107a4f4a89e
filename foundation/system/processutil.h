#ifndef FOUNDATION_SYSTEM_PROCESSUTIL_H
#define FOUNDATION_SYSTEM_PROCESSUTIL_H

// The running process: identifier and executable name.

#include <string>

namespace qvlink::foundation {

struct ProcessUtil {
    // The current process identifier.
    static int getProcessId();

    // The identifier as read by the first call in this process; later calls
    // do not ask the system again (the log lines carry it on every record).
    static int cachedProcessId();

    // The full path of the executable, as UTF-8: 0, or -1 when it cannot be
    // had (the result is then unchanged).
    static int getProcessName(std::string* result);
};

}  // namespace qvlink::foundation

#endif
