#ifndef FOUNDATION_PLATFORM_DIAGNOSTICS_H
#define FOUNDATION_PLATFORM_DIAGNOSTICS_H

// The platform's diagnostic services: whether the process can write to a
// console, the return addresses of the calling thread, and how to turn those
// addresses back into function names and lines.

#include <cstddef>
#include <cstdint>

namespace qvlink::foundation::platform {

// True when the process has an open standard-error stream.
bool hasStandardError();

// Stores up to `maxFrames` return addresses of the calling thread, innermost
// first (the first one is inside this function's caller), as numbers that
// the symbolizer command resolves against this program: addresses inside the
// program image are made relative to its load address. Returns the count.
int captureReturnAddresses(std::uint64_t* addresses, int maxFrames);

// The command, with its options, that resolves the captured addresses when
// given the program path and the addresses in hexadecimal.
const char* symbolizerCommand();

// Writes this program's full path into `buffer` (zero-terminated, cut to
// `size`) and returns its length, or 0 when it cannot be had.
std::size_t programPath(char* buffer, std::size_t size);

}  // namespace qvlink::foundation::platform

#endif
