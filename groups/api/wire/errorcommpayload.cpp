/*
 * Locates the fixed-size entries inside a received payload and marks their range with a begin and
 * an end pointer. A payload in one buffer is read in place; one spread over several is first
 * joined into an allocated copy, which the object owns until destruction.
 */
#include "groups/api/wire/errorcommpayload.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/system/byteorder.h"

namespace qvlink::api {
namespace {

constexpr int k_ENTRIES_OFFSET = 12;

}  // namespace

ErrorCommPayload::ErrorCommPayload(const foundation::Blob& payload, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_payload(payload)
{
    const int length = d_payload.dataLength();
    if (length < k_ENTRIES_OFFSET) {
        return;
    }
    if (d_payload.numDataBuffers() == 1) {
        d_bytes = reinterpret_cast<const unsigned char*>(d_payload.buffer(0).data());
    }
    else {
        d_copy_p = static_cast<unsigned char*>(
            d_allocator_p->allocate(static_cast<std::uint64_t>(length)));
        int copied = 0;
        for (int i = 0; copied < length; ++i) {
            // The last buffer may be larger than the data left: 100 bytes in buffers of 64 are
            // copied as 64, then 36.
            const int n = std::min(d_payload.buffer(i).size(), length - copied);
            std::memcpy(d_copy_p + copied, d_payload.buffer(i).data(), static_cast<std::size_t>(n));
            copied += n;
        }
        d_bytes = d_copy_p;
    }

    const std::int32_t count = foundation::loadBigEndian<std::int32_t>(d_bytes + 8);
    if (count <= 0) {
        releaseCopy();
        d_bytes = nullptr;
        return;
    }
    const int held = (length - k_ENTRIES_OFFSET) / k_ENTRY_NUM_BYTES;
    // The announced count is capped by the whole entries present: 5 announced with room for three
    // and a half gives 3.
    const int n = std::min(count, held);
    d_begin = d_bytes + k_ENTRIES_OFFSET;
    d_end = d_begin + n * k_ENTRY_NUM_BYTES;
}

ErrorCommPayload::~ErrorCommPayload()
{
    releaseCopy();
}

void ErrorCommPayload::releaseCopy()
{
    if (d_copy_p) {
        d_allocator_p->deallocate(d_copy_p);
        // Resetting the pointer keeps the destructor from freeing a copy the constructor already
        // released.
        d_copy_p = nullptr;
    }
}

}  // namespace qvlink::api
