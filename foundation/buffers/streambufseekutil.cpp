/*
 * Turns a seek request into an absolute position, checked against the data's length.
 */
#include "foundation/buffers/streambufseekutil.h"

namespace qvlink::foundation {

std::streambuf::pos_type StreamBufSeekUtil::failure()
{
    return std::streambuf::pos_type(std::streambuf::off_type(-1));
}

std::streambuf::off_type StreamBufSeekUtil::target(std::streambuf::off_type offset,
                                                   std::ios_base::seekdir direction,
                                                   std::streambuf::off_type current,
                                                   std::streambuf::off_type length)
{
    std::streambuf::off_type base = 0;
    if (direction == std::ios_base::cur) {
        base = current;
    } else if (direction == std::ios_base::end) {
        base = length;
    }
    const std::streambuf::off_type target = base + offset;
    // The end itself is a valid target: with length 10, offset 0 from the end gives 10, -3 gives
    // 7, and 1 gives 11, which is refused.
    if (target < 0 || target > length) {
        return -1;
    }
    return target;
}

}  // namespace qvlink::foundation
