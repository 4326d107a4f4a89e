#include "foundation/platform/processes.h"

#include <unistd.h>

namespace qvlink::foundation::platform {

int currentProcessId()
{
    return int(::getpid());
}

long executablePath(char* buffer, std::size_t size)
{
    const ssize_t length = ::readlink("/proc/self/exe", buffer, size);
    // A result that fills the buffer may have been cut.
    if (length <= 0 || std::size_t(length) >= size) {
        return -1;
    }
    return long(length);
}

}  // namespace qvlink::foundation::platform
