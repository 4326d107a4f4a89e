#ifndef FOUNDATION_PLATFORM_PROCESSES_H
#define FOUNDATION_PLATFORM_PROCESSES_H

// The running process: its identifier and the path of its executable.

#include <cstddef>

namespace qvlink::foundation::platform {

// The current process identifier.
int currentProcessId();

// Writes the full path of the running executable into `buffer` (not
// zero-terminated) and returns its length; -1 when it cannot be had or does
// not fit in `size` bytes.
long executablePath(char* buffer, std::size_t size);

}  // namespace qvlink::foundation::platform

#endif
