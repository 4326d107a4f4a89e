#ifndef FOUNDATION_BUFFERS_BLOBUTIL_H
#define FOUNDATION_BUFFERS_BLOBUTIL_H

// Operations on blobs: appending ranges of other blobs (sharing their
// buffers) or of memory (copying), copying bytes in and out, erasing a range
// and locating a position. Offsets, lengths and positions outside the data
// are the caller's preconditions; hex dumps of a range.

#include <ostream>

#include "foundation/buffers/blob.h"

namespace qvlink::foundation {

struct BlobUtil {
    // Appends bytes [offset, offset + length) of the source's data to the
    // destination's data by sharing the source's buffers; no byte is copied.
    static void append(Blob* destination, const Blob& source, int offset, int length);

    // Appends bytes [offset, offset + length) of `source`, growing the
    // destination through its factory and copying.
    static void append(Blob* destination, const char* source, int offset, int length);

    // Copies `length` bytes from blob position `position` into `destination`.
    static void copy(char* destination, const Blob& source, int position, int length);

    // Overwrites bytes of the destination from `destinationPosition`; the
    // destination must already be long enough and does not change size.
    static void copy(Blob* destination, int destinationPosition, const char* source, int length);
    static void copy(Blob* destination, int destinationPosition, const Blob& source,
                     int sourcePosition, int length);

    // Removes `length` data bytes from `offset`.
    static void erase(Blob* blob, int offset, int length);

    // The index of the buffer that holds `position` (below the total size)
    // and the offset within it.
    static void locatePosition(int* bufferIndex, int* offset, const Blob& blob, int position);

    // Writes the hex dump of data bytes [offset, offset + length), in the
    // format of `PrintUtil::hexDump`; nothing for a blob without data.
    static std::ostream& hexDump(std::ostream& stream, const Blob& blob, int offset, int length);
};

}  // namespace qvlink::foundation

#endif
