#ifndef FOUNDATION_SYSTEM_RANDOMDEVICE_H
#define FOUNDATION_SYSTEM_RANDOMDEVICE_H

// The operating system's cryptographic random bytes.

#include <cstddef>

namespace qvlink::foundation {

struct RandomDevice {
    // Fills `length` bytes at `buffer`: 0 on success, 1 when the system
    // cannot provide them.
    static int getRandomBytes(void* buffer, std::size_t length);
};

}  // namespace qvlink::foundation

#endif
