#ifndef TESTS_FOUNDATION_BUFFERS_BUFFERSTESTHELPERS_H
#define TESTS_FOUNDATION_BUFFERS_BUFFERSTESTHELPERS_H

// Helpers of the blob, stream buffer and pooled buffer chain tests: the
// bytes of a blob or a chain as a string, and the rows of seek tables.

#include <algorithm>
#include <cstddef>
#include <ios>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"

namespace qvlink::foundation::testing {

// What a failed seek returns.
inline const std::streampos k_FAILED = std::streampos(std::streamoff(-1));

// The data bytes of `blob`, read buffer by buffer.
inline std::string dataOf(const Blob& blob)
{
    std::string result;
    int left = blob.dataLength();
    for (int i = 0; left > 0; ++i) {
        const int n = std::min(left, blob.buffer(i).size());
        result.append(blob.buffer(i).data(), static_cast<std::size_t>(n));
        left -= n;
    }
    return result;
}

// The bytes of `chain`, through `copyOut`.
inline std::string contentOf(const PooledBufferChain& chain)
{
    std::string out(static_cast<std::size_t>(chain.length()), '\0');
    if (!out.empty()) {
        chain.copyOut(out.data(), chain.length(), 0);
    }
    return out;
}

// A row of a seek table: `pubseekoff(offset, direction, which)` returns
// `result` (-1 for a refused seek).
struct SeekCase {
    std::streamoff offset;
    std::ios_base::seekdir direction;
    std::ios_base::openmode which;
    std::streamoff result;
};

}  // namespace qvlink::foundation::testing

#endif
