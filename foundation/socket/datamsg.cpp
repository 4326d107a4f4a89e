/*
 * Copies the front of a received message's buffer chain into an empty blob. Each run ends at the
 * nearest of three limits: the end of the chain buffer, the end of the blob buffer, or the
 * requested count.
 */
#include "foundation/socket/datamsg.h"

#include <algorithm>
#include <cstring>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

void DataMsgUtil::copyToBlob(Blob* blob, const DataMsg& msg, int numBytes)
{
    if (numBytes <= 0) {
        return;
    }
    QV_ASSERT_OPT(msg.data() && numBytes <= msg.data()->length());
    QV_ASSERT_OPT(blob->dataLength() == 0);
    blob->setLength(numBytes);

    // Walk both sides buffer by buffer: the chain's buffers all have one
    // size, the blob's may differ.
    const PooledBufferChain& chain = *msg.data();
    const int chainBufferSize = chain.bufferSize();
    int copied = 0;
    int blobIndex = 0;
    int blobOffset = 0;
    while (copied < numBytes) {
        const int chainIndex = copied / chainBufferSize;
        const int chainOffset = copied % chainBufferSize;
        const BlobBuffer& target = blob->buffer(blobIndex);
        // With chain buffers of 4 bytes, blob buffers of 6 and 10 bytes wanted, the runs are 4, 2,
        // 2 and 2.
        const int n = std::min({chainBufferSize - chainOffset, target.size() - blobOffset,
                                numBytes - copied});
        std::memcpy(target.data() + blobOffset, chain.buffer(chainIndex) + chainOffset,
                    static_cast<std::size_t>(n));
        copied += n;
        blobOffset += n;
        if (blobOffset == target.size()) {
            ++blobIndex;
            blobOffset = 0;
        }
    }
}

}  // namespace qvlink::foundation
