/*
 * Fills a buffer with random bytes from the kernel, asking again until the whole length is there.
 */
#include "foundation/platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace qvlink::foundation::platform {

int fillRandomBytes(void* buffer, std::size_t length)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // The kernel may deliver fewer bytes than asked, so the next call continues behind them.
        out += n;
        length -= std::size_t(n);
    }
    return 0;
}

}  // namespace qvlink::foundation::platform
