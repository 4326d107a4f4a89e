#ifndef GROUPS_API_CONNECTORS_CHANNELBUFFERS_H
#define GROUPS_API_CONNECTORS_CHANNELBUFFERS_H

// Gather lists for the channels' socket writes: a queued blob from an
// offset, or the data of a buffer chain, described as at most
// `k_MAX_GATHER_BUFFERS` socket buffers.

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/socketimputil.h"

namespace qvlink::api {

struct ChannelBuffers {
    // The most buffers of one gathered socket write.
    static constexpr int k_MAX_GATHER_BUFFERS = 16;

    // Describes the buffers of `blob` from byte `offset` on, within its
    // data; returns how many.
    static int describeBlob(foundation::ConstSocketBuffer* vectors, const foundation::Blob& blob,
                            int offset);

    // Describes the buffers of the chain's data; returns how many.
    static int describeChain(foundation::ConstSocketBuffer* vectors,
                             const foundation::PooledBufferChain& chain);
};

}  // namespace qvlink::api

#endif
