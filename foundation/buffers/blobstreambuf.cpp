/*
 * Reads and writes a blob's bytes through the standard stream buffer interface by laying the get
 * or put area directly over one blob buffer at a time. A cursor keeps that buffer's index and
 * start, so a blob position is the cursor's start plus the pointer's offset in the area, and area
 * and cursor must move together. Reading goes on to the next buffer in `underflow`; writing does
 * so in `overflow`, which also grows the blob. Written bytes may lie beyond the blob's data length
 * until `sync` raises it.
 */
#include "foundation/buffers/blobstreambuf.h"

#include <algorithm>

namespace qvlink::foundation {

// --- InBlobStreamBuf -------------------------------------------------------

InBlobStreamBuf::InBlobStreamBuf(const Blob* blob) : d_blob_p(blob), d_cursor(blob)
{
    setGetPosition(0);
}

int InBlobStreamBuf::position() const
{
    return d_cursor.start() + static_cast<int>(gptr() - eback());
}

void InBlobStreamBuf::setGetPosition(int position)
{
    const int dataLength = d_blob_p->dataLength();
    if (dataLength == 0) {
        setg(nullptr, nullptr, nullptr);
        d_cursor.reset();
        return;
    }
    // An empty area means that none has been laid over a buffer yet, so the cursor starts again at
    // the first one.
    if (egptr() == eback()) {
        d_cursor.reset();
        char* first = d_cursor.buffer().data();
        setg(first, first, first + std::min(dataLength, d_cursor.buffer().size()));
    }
    const int areaLength = static_cast<int>(egptr() - eback());
    const int offset = position - d_cursor.start();
    // A target inside the area only moves the pointer. The area's end counts only if it is also
    // the end of the data: with buffers of 4 and 10 data bytes, position 10 stays in the third
    // buffer at offset 2, while position 4 seen from the first buffer goes on to the loops.
    if ((0 <= offset && offset < areaLength) ||
        (offset == areaLength && position == dataLength)) {
        setg(eback(), eback() + offset, egptr());
        return;
    }
    // A position at a boundary reached forward stays at the end of the
    // earlier buffer; the next read moves on.
    while (position > d_cursor.end()) {
        d_cursor.next();
    }
    while (position < d_cursor.start()) {
        d_cursor.previous();
    }
    const BlobBuffer& buffer = d_cursor.buffer();
    setg(buffer.data(), buffer.data() + (position - d_cursor.start()),
         buffer.data() + std::min(buffer.size(), dataLength - d_cursor.start()));
}

InBlobStreamBuf::int_type InBlobStreamBuf::underflow()
{
    const int dataLength = d_blob_p->dataLength();
    if (position() >= dataLength) {
        return traits_type::eof();
    }
    int offset = static_cast<int>(gptr() - eback());
    // Only an area as long as its buffer is used up. If the data grows from 5 to 7 bytes in a
    // buffer of 8, the offset stays 5 and the area now ends at 7. A null area, left by an empty
    // blob, stays on the first buffer too.
    if (eback() && egptr() - eback() == d_cursor.buffer().size()) {
        d_cursor.next();
        offset = 0;
    }
    // Otherwise the buffer stays and its get area grows with the data.
    const BlobBuffer& buffer = d_cursor.buffer();
    setg(buffer.data(), buffer.data() + offset,
         buffer.data() + std::min(buffer.size(), dataLength - d_cursor.start()));
    return traits_type::to_int_type(*gptr());
}

std::streamsize InBlobStreamBuf::showmanyc()
{
    return d_blob_p->dataLength() - position();
}

InBlobStreamBuf::int_type InBlobStreamBuf::pbackfail(int_type c)
{
    // The pointer need not be at the area's start here: a stream buffer also calls this when the
    // character put back differs from the one before.
    if (gptr() == eback()) {
        if (d_cursor.index() == 0) {
            return traits_type::eof();
        }
        d_cursor.previous();
        const BlobBuffer& buffer = d_cursor.buffer();
        // A buffer before the current one is filled with data, so the area takes its full size and
        // the pointer starts at its end.
        setg(buffer.data(), buffer.data() + buffer.size(), buffer.data() + buffer.size());
    }
    return stepBack(c);
}

std::streamsize InBlobStreamBuf::xsputn(const char*, std::streamsize)
{
    return 0;
}

InBlobStreamBuf::pos_type InBlobStreamBuf::seekoff(off_type offset,
                                                   std::ios_base::seekdir direction,
                                                   std::ios_base::openmode which)
{
    return seekSide(
        std::ios_base::in, offset, direction, which, position(),
        [this] { return d_blob_p->dataLength(); },
        [this](int target) { setGetPosition(target); });
}

// --- OutBlobStreamBuf ------------------------------------------------------

OutBlobStreamBuf::OutBlobStreamBuf(Blob* blob) : d_blob_p(blob), d_cursor(blob)
{
    setPutPosition(blob->dataLength());
}

OutBlobStreamBuf::~OutBlobStreamBuf()
{
    // Without this, bytes written since the last `sync` could stay outside the blob's data length.
    sync();
}

int OutBlobStreamBuf::position() const
{
    return d_cursor.start() + static_cast<int>(pptr() - pbase());
}

void OutBlobStreamBuf::setPutPosition(int position)
{
    if (d_blob_p->totalSize() == 0) {
        setp(nullptr, nullptr);
        d_cursor.reset();
        return;
    }
    if (epptr() == pbase()) {
        d_cursor.reset();
        const BlobBuffer& first = d_cursor.buffer();
        setp(first.data(), first.data() + first.size());
    }
    const int size = d_cursor.buffer().size();
    const int offset = position - d_cursor.start();
    if ((0 <= offset && offset < size) ||
        (offset == size && position == d_blob_p->totalSize())) {
        // `setp` returns the pointer to the area's start, so `pbump` takes the whole offset and
        // not a difference.
        setp(pbase(), epptr());
        pbump(offset);
        return;
    }
    // Unlike reading, a position at a buffer boundary belongs to the buffer
    // that starts there, so that the next byte can be written.
    const int last = d_blob_p->numBuffers() - 1;
    // The index limit keeps the very end of the blob in its last buffer, with no room left, so
    // that the next write reaches `overflow`. With two buffers of 4, position 4 gives buffer 1 at
    // offset 0, and position 8 gives buffer 1 at offset 4.
    while (d_cursor.index() < last && position >= d_cursor.end()) {
        d_cursor.next();
    }
    while (position < d_cursor.start()) {
        d_cursor.previous();
    }
    const BlobBuffer& buffer = d_cursor.buffer();
    setp(buffer.data(), buffer.data() + buffer.size());
    pbump(position - d_cursor.start());
}

OutBlobStreamBuf::int_type OutBlobStreamBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return 0;
    }
    if (pptr() == epptr()) {
        // `d_cursor.end()` needs a current buffer, which a blob without buffers does not have.
        const int end = d_blob_p->numBuffers() == 0 && d_blob_p->dataLength() == 0
                            ? 0
                            : d_cursor.end();
        // Growing by one byte is enough to get another buffer: with two full buffers of 4, `end`
        // is 8, the length becomes 9 and the put area moves to buffer 2. A spare buffer that
        // already follows is used without touching the length.
        if (end >= d_blob_p->totalSize()) {
            d_blob_p->setLength(end + 1);
        }
        setPutPosition(end);
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    // The cast makes a byte of 0xFF return 255, which cannot be taken for eof.
    return static_cast<unsigned char>(traits_type::to_char_type(c));
}

int OutBlobStreamBuf::sync()
{
    const int position = this->position();
    // The length is only raised, so data after a put position that was moved back is kept.
    if (position > d_blob_p->dataLength()) {
        d_blob_p->setLength(position);
    }
    return 0;
}

OutBlobStreamBuf::pos_type OutBlobStreamBuf::seekoff(off_type offset,
                                                     std::ios_base::seekdir direction,
                                                     std::ios_base::openmode which)
{
    return seekSide(
        std::ios_base::out, offset, direction, which, position(),
        [this] { return d_blob_p->dataLength(); },
        [this](int target) { setPutPosition(target); });
}

}  // namespace qvlink::foundation
