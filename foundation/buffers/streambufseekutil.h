#ifndef FOUNDATION_BUFFERS_STREAMBUFSEEKUTIL_H
#define FOUNDATION_BUFFERS_STREAMBUFSEEKUTIL_H

// The arithmetic shared by the `seekoff` of the stream buffers of this
// folder: the position a seek aims at, and the position a failed seek
// returns.

#include <ios>
#include <streambuf>

namespace qvlink::foundation {

struct StreamBufSeekUtil {
    // The position a failed seek returns, -1.
    static std::streambuf::pos_type failure();

    // The position `offset` from the start, from `current` or from the end
    // (`length`) as `direction` says, or -1 when that falls outside
    // 0..length.
    static std::streambuf::off_type target(std::streambuf::off_type offset,
                                           std::ios_base::seekdir direction,
                                           std::streambuf::off_type current,
                                           std::streambuf::off_type length);
};

}  // namespace qvlink::foundation

#endif
