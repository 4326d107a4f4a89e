#ifndef FOUNDATION_PLATFORM_RANDOM_H
#define FOUNDATION_PLATFORM_RANDOM_H

// The operating system's cryptographic random bytes.

#include <cstddef>

namespace qvlink::foundation::platform {

// Fills `length` bytes at `buffer` from the kernel's random source
// (getrandom), retrying on interruption and on short reads. 0 on success,
// -1 when the bytes cannot be had.
int fillRandomBytes(void* buffer, std::size_t length);

}  // namespace qvlink::foundation::platform

#endif
