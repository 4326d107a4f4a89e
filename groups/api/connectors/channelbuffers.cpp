/*
 * Turns stored data into lists of socket buffers for one gathered write. Both functions walk the
 * storage in order, trim the last entry to the data that is really there, and stop at the entry
 * limit, so a long source is described only in part.
 */
#include "groups/api/connectors/channelbuffers.h"

#include <algorithm>

#include "foundation/buffers/blobutil.h"

namespace qvlink::api {

// Describes up to k_MAX_GATHER_BUFFERS buffers of `blob` from byte
// `offset` on, within its data; returns how many.
int ChannelBuffers::describeBlob(foundation::ConstSocketBuffer* vectors, const foundation::Blob& blob,
                                 int offset)
{
    const int length = blob.dataLength();
    // Also covers an empty blob, so no position is looked up where there is no data.
    if (offset >= length) {
        return 0;
    }
    int index = 0;
    int within = 0;
    foundation::BlobUtil::locatePosition(&index, &within, blob, offset);
    int numVectors = 0;
    int position = offset;
    while (numVectors < k_MAX_GATHER_BUFFERS && position < length &&
           index < blob.numBuffers()) {
        const foundation::BlobBuffer& buffer = blob.buffer(index);
        // With 10-byte buffers, 25 bytes of data and offset 12, the entries are 8 bytes (from byte
        // 2 of buffer 1), then 5.
        const int take = std::min(buffer.size() - within, length - position);
        if (take > 0) {
            vectors[numVectors++].setBuffer(buffer.data() + within, take);
            position += take;
        }
        // Only the first buffer starts partway in.
        within = 0;
        ++index;
    }
    return numVectors;
}

// Describes up to k_MAX_GATHER_BUFFERS buffers of the chain's data; returns
// how many.
int ChannelBuffers::describeChain(foundation::ConstSocketBuffer* vectors,
                                  const foundation::PooledBufferChain& chain)
{
    const int length = chain.length();
    const int bufferSize = chain.bufferSize();
    int numVectors = 0;
    for (int position = 0; numVectors < k_MAX_GATHER_BUFFERS && position < length;
         position += bufferSize) {
        // `position` is a multiple of `bufferSize`, so the division is exact.
        vectors[numVectors++].setBuffer(chain.buffer(position / bufferSize),
                                        std::min(bufferSize, length - position));
    }
    return numVectors;
}

}  // namespace qvlink::api
