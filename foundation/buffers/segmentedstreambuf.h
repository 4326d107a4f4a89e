#ifndef FOUNDATION_BUFFERS_SEGMENTEDSTREAMBUF_H
#define FOUNDATION_BUFFERS_SEGMENTEDSTREAMBUF_H

// What the stream buffers over a store of several buffers (a blob, a
// pooled buffer chain) share. Their get and put areas cover one buffer of
// the store at a time: bulk reads and writes copy area by area and leave it
// to the derived buffer's `underflow` and `overflow` to move on to the next
// buffer.

#include <ios>
#include <streambuf>

#include "foundation/buffers/streambufseekutil.h"

namespace qvlink::foundation {

class SegmentedStreamBuf : public std::streambuf {
  protected:
    std::streamsize xsgetn(char* destination, std::streamsize count) override;
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;

    // A seek to `position` from the start.
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

    // The end of `pbackfail` once the get area has room before its
    // position: steps back one byte and stores `c` there, unless `c` is the
    // end-of-file value (then 0).
    int_type stepBack(int_type c);

    // The seek of a buffer that serves only `side` (in or out): refuses a
    // request for another side; otherwise brings the store up to date
    // (`sync`), aims from `current` within the data, whose `length()` is
    // read after that, and calls `moveTo(target)`.
    template <class LENGTH, class MOVE>
    pos_type seekSide(std::ios_base::openmode side, off_type offset,
                      std::ios_base::seekdir direction, std::ios_base::openmode which,
                      int current, LENGTH length, MOVE moveTo);
};

template <class LENGTH, class MOVE>
SegmentedStreamBuf::pos_type SegmentedStreamBuf::seekSide(std::ios_base::openmode side,
                                                          off_type offset,
                                                          std::ios_base::seekdir direction,
                                                          std::ios_base::openmode which,
                                                          int current, LENGTH length,
                                                          MOVE moveTo)
{
    const std::ios_base::openmode other =
        side == std::ios_base::in ? std::ios_base::out : std::ios_base::in;
    if (!(which & side) || (which & other)) {
        return StreamBufSeekUtil::failure();
    }
    sync();
    const off_type target = StreamBufSeekUtil::target(offset, direction, current, length());
    if (target < 0) {
        return StreamBufSeekUtil::failure();
    }
    moveTo(static_cast<int>(target));
    return pos_type(target);
}

}  // namespace qvlink::foundation

#endif
