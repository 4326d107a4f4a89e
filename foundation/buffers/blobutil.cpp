/*
 * Moves byte ranges into, out of and between blobs whose bytes are spread over several buffers. A
 * range's start is turned into a buffer index and an offset by `locatePosition`, and the range is
 * then handled piece by piece, each piece cut to the current buffer and the length left. Appending
 * a blob and erasing rearrange buffers instead of copying bytes, and the hex dump passes on
 * pointers to the bytes. A length of zero returns before the assertions, because `locatePosition`
 * does not accept the position just past the last buffer.
 */
#include "foundation/buffers/blobutil.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/system/printer.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

// Walks from the first buffer, taking each buffer's size off the position. With buffers of 4,
// position 9 becomes 5, then 1, giving index 2 and offset 1; position 4 gives index 1 and offset
// 0, so a boundary belongs to the later buffer. The cost grows with the number of buffers passed.
void BlobUtil::locatePosition(int* bufferIndex, int* offset, const Blob& blob, int position)
{
    // The upper bound also ends the loop below, which does not check the index.
    QV_ASSERT_OPT(0 <= position && position < blob.totalSize());
    int index = 0;
    while (position >= blob.buffer(index).size()) {
        position -= blob.buffer(index).size();
        ++index;
    }
    *bufferIndex = index;
    *offset = position;
}

void BlobUtil::append(Blob* destination, const Blob& source, int offset, int length)
{
    if (length == 0) {
        return;
    }
    QV_ASSERT_OPT(0 <= offset && 0 < length && offset + length <= source.dataLength());
    int index;
    int inBuffer;
    locatePosition(&index, &inBuffer, source, offset);

    // The destination's data must end at the end of its last buffer, so that
    // every shared buffer goes after it.
    destination->shrinkLastDataBuffer();
    while (destination->numBuffers() > destination->numDataBuffers()) {
        destination->removeBuffer(destination->numBuffers() - 1);
    }

    // The trimming works on a local `BlobBuffer`, so the source keeps its own sizes. With source
    // buffers of 4, offset 2 and length 7, the destination gets pieces of 2, 4 and 1 bytes.
    BlobBuffer first = source.buffer(index);
    if (inBuffer > 0) {
        first = first.trimmedFront(inBuffer);
    }
    first.setSize(std::min(length, first.size()));
    destination->appendDataBuffer(first);
    int remaining = length - first.size();
    while (remaining > 0) {
        // The asserted range lies within the source's data, so a further buffer exists as long as
        // bytes remain.
        BlobBuffer next = source.buffer(++index);
        next.setSize(std::min(remaining, next.size()));
        destination->appendDataBuffer(next);
        remaining -= next.size();
    }
}

void BlobUtil::append(Blob* destination, const char* source, int offset, int length)
{
    if (length == 0) {
        return;
    }
    QV_ASSERT_OPT(0 <= offset && 0 < length);
    // The old end of the data must be noted before `setLength`, which moves it; the copy starts
    // there and fills the room left in that buffer first.
    int index = destination->dataIndex();
    int inBuffer = destination->dataLength() - destination->preDataIndexLength();
    destination->setLength(destination->dataLength() + length);
    source += offset;
    while (length > 0) {
        const BlobBuffer& buffer = destination->buffer(index);
        const int room = buffer.size() - inBuffer;
        // A full last buffer leaves no room at the start. With 8 bytes in a buffer of 8, the first
        // pass copies nothing and the bytes go to the start of the next buffer.
        if (room <= 0) {
            ++index;
            inBuffer = 0;
            continue;
        }
        const int n = std::min(room, length);
        std::memcpy(buffer.data() + inBuffer, source, static_cast<std::size_t>(n));
        source += n;
        length -= n;
        inBuffer += n;
    }
}

void BlobUtil::copy(char* destination, const Blob& source, int position, int length)
{
    if (length == 0) {
        return;
    }
    // The limit is the total size, not the data length, so bytes in the buffers after the data can
    // be copied as well.
    QV_ASSERT_OPT(0 <= position && position + length <= source.totalSize());
    int index;
    int inBuffer;
    locatePosition(&index, &inBuffer, source, position);
    while (length > 0) {
        const BlobBuffer& buffer = source.buffer(index);
        const int n = std::min(buffer.size() - inBuffer, length);
        std::memcpy(destination, buffer.data() + inBuffer, static_cast<std::size_t>(n));
        destination += n;
        length -= n;
        ++index;
        inBuffer = 0;
    }
}

// Writes straight into the buffers' memory. As appending a blob shares buffers, the change also
// shows in blobs that hold the same ones.
void BlobUtil::copy(Blob* destination, int destinationPosition, const char* source, int length)
{
    if (length == 0) {
        return;
    }
    QV_ASSERT_OPT(0 <= destinationPosition &&
                  destinationPosition + length <= destination->totalSize());
    int index;
    int inBuffer;
    locatePosition(&index, &inBuffer, *destination, destinationPosition);
    while (length > 0) {
        const BlobBuffer& buffer = destination->buffer(index);
        const int n = std::min(buffer.size() - inBuffer, length);
        std::memcpy(buffer.data() + inBuffer, source, static_cast<std::size_t>(n));
        source += n;
        length -= n;
        ++index;
        inBuffer = 0;
    }
}

void BlobUtil::copy(Blob* destination, int destinationPosition, const Blob& source,
                    int sourcePosition, int length)
{
    if (length == 0) {
        return;
    }
    QV_ASSERT_OPT(0 <= destinationPosition &&
                  destinationPosition + length <= destination->totalSize());
    QV_ASSERT_OPT(0 <= sourcePosition && sourcePosition + length <= source.totalSize());
    int to;
    int toOffset;
    int from;
    int fromOffset;
    locatePosition(&to, &toOffset, *destination, destinationPosition);
    locatePosition(&from, &fromOffset, source, sourcePosition);
    while (length > 0) {
        const BlobBuffer& target = destination->buffer(to);
        const BlobBuffer& origin = source.buffer(from);
        // Each step ends at whichever comes first: the end of the length, of the target buffer or
        // of the origin buffer. For 8 bytes from buffers of 3 and 5 into buffers of 4 and 4, the
        // steps are 3, 1 and 4 bytes.
        const int n = std::min({length, target.size() - toOffset, origin.size() - fromOffset});
        // memmove: the two ranges may share bytes.
        std::memmove(target.data() + toOffset, origin.data() + fromOffset,
                     static_cast<std::size_t>(n));
        length -= n;
        toOffset += n;
        fromOffset += n;
        if (toOffset == target.size()) {
            ++to;
            toOffset = 0;
        }
        if (fromOffset == origin.size()) {
            ++from;
            fromOffset = 0;
        }
    }
}

// Works on whole buffers where it can and replaces the one at the range's end by a trimmed piece.
// With three full buffers of 4, erasing 5 bytes from offset 2 splits off a head of 2 and makes the
// length 7; the split buffer goes, leaving 3 to trim from the next. Buffers of 2, 1 and 4 bytes
// remain.
void BlobUtil::erase(Blob* blob, int offset, int length)
{
    if (length == 0 || offset >= blob->dataLength()) {
        return;
    }
    QV_ASSERT_OPT(0 <= offset && 0 < length && offset + length <= blob->dataLength());
    int index;
    int inBuffer;
    locatePosition(&index, &inBuffer, *blob, offset);
    if (inBuffer > 0) {
        // Split: the bytes before the range stay in a buffer of their own and
        // the range is counted from the start of the split buffer.
        BlobBuffer head = blob->buffer(index);
        head.setSize(inBuffer);
        blob->insertBuffer(index, head);
        ++index;
        length += inBuffer;
    }
    while (length > 0 && length >= blob->buffer(index).size()) {
        length -= blob->buffer(index).size();
        blob->removeBuffer(index);
    }
    if (length > 0) {
        const BlobBuffer& rest = blob->buffer(index);
        const bool wasLastDataBuffer = index == blob->dataIndex();
        // The room behind the data must be measured before the buffers change. If a last buffer of
        // 8 holds 3 data bytes and 2 are erased, the trimmed piece has 6 bytes but only 1 of data,
        // so the spare 5 are taken off the length again.
        const int spare = wasLastDataBuffer ? rest.size() - blob->lastDataBufferLength() : 0;
        blob->insertBuffer(index, rest.trimmedFront(length));
        blob->removeBuffer(index + 1);
        if (spare > 0) {
            blob->setLength(blob->dataLength() - spare);
        }
    }
}

std::ostream& BlobUtil::hexDump(std::ostream& stream, const Blob& blob, int offset, int length)
{
    if (blob.dataLength() == 0 || length <= 0) {
        return stream;
    }
    QV_ASSERT_OPT(0 <= offset && offset + length <= blob.dataLength());
    int index;
    int inBuffer;
    locatePosition(&index, &inBuffer, blob, offset);

    // One piece per buffer: a few in a local array, more from the default
    // allocator.
    constexpr int k_LOCAL_PIECES = 32;
    PrintUtil::Piece local[k_LOCAL_PIECES];
    std::vector<PrintUtil::Piece, StlAllocator<PrintUtil::Piece>> more;
    PrintUtil::Piece* pieces = local;
    // The buffers from the first one on are an upper bound for the pieces. With 40 data buffers
    // and a start in buffer 5, up to 35 pieces are possible, so the vector is used.
    if (blob.numDataBuffers() - index > k_LOCAL_PIECES) {
        more.resize(static_cast<std::size_t>(blob.numDataBuffers() - index));
        pieces = more.data();
    }
    std::size_t count = 0;
    // Only the first piece can start inside its buffer; the offset is zero from the second on.
    for (int left = length; left > 0; ++index, inBuffer = 0) {
        const int n = std::min(left, blob.buffer(index).size() - inBuffer);
        pieces[count++] = PrintUtil::Piece{blob.buffer(index).data() + inBuffer,
                                           static_cast<std::size_t>(n)};
        left -= n;
    }
    return PrintUtil::hexDump(stream, pieces, count);
}

}  // namespace qvlink::foundation
