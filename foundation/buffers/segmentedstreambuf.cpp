/*
 * Moves bytes between a caller's array and a store of several buffers, one get or put area at a
 * time. Both loops run until the count is met or the virtual underflow or overflow reports
 * end-of-file, and then return the shorter count.
 */
#include "foundation/buffers/segmentedstreambuf.h"

#include <algorithm>
#include <cstring>

namespace qvlink::foundation {

std::streamsize SegmentedStreamBuf::xsgetn(char* destination, std::streamsize count)
{
    std::streamsize copied = 0;
    while (copied < count) {
        const std::streamsize n = std::min(count - copied, std::streamsize(egptr() - gptr()));
        if (n > 0) {
            std::memcpy(destination + copied, gptr(), static_cast<std::size_t>(n));
            gbump(static_cast<int>(n));
            copied += n;
        }
        // Called only while bytes are still wanted, so a read ending exactly at the area's end
        // does not move on to the next buffer.
        if (copied < count && traits_type::eq_int_type(underflow(), traits_type::eof())) {
            break;
        }
    }
    return copied;
}

std::streamsize SegmentedStreamBuf::xsputn(const char* bytes, std::streamsize count)
{
    std::streamsize stored = 0;
    while (stored < count) {
        const std::streamsize n = std::min(count - stored, std::streamsize(epptr() - pptr()));
        if (n > 0) {
            std::memcpy(pptr(), bytes + stored, static_cast<std::size_t>(n));
            pbump(static_cast<int>(n));
            stored += n;
        }
        if (stored < count) {
            // overflow stores the byte it is given, hence the extra count: with room for 3 of 5
            // bytes, 3 are copied and overflow takes the fourth.
            if (traits_type::eq_int_type(overflow(traits_type::to_int_type(bytes[stored])),
                                         traits_type::eof())) {
                break;
            }
            ++stored;
        }
    }
    return stored;
}

SegmentedStreamBuf::pos_type SegmentedStreamBuf::seekpos(pos_type position,
                                                         std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

SegmentedStreamBuf::int_type SegmentedStreamBuf::stepBack(int_type c)
{
    // The caller must have made room before gptr().
    gbump(-1);
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return 0;
    }
    *gptr() = traits_type::to_char_type(c);
    return c;
}

}  // namespace qvlink::foundation
