/*
 * Writes one message into a buffer chain and cuts a payload of length-prefixed records into blobs.
 * `recordSizeAt` fixes the record boundaries for both passes of `splitRecords`, while `recordData`
 * and `recordKind` each work on one record cut that way. Lengths and kinds are read through
 * `readWordAt`, so a word may lie across two buffers.
 */
#include "groups/api/wire/framedmessage.h"

#include <cstddef>
#include <cstdint>

#include "foundation/buffers/blobutil.h"
#include "foundation/system/byteorder.h"

namespace qvlink::api {
namespace {

constexpr int k_RECORD_HEAD_NUM_BYTES = 40;

// The size of the record that starts at `start`: 40 + L, or everything that
// remains when that reaches the end (or the length word is cut short).
int recordSizeAt(const foundation::Blob& payload, int start)
{
    const int remaining = payload.dataLength() - start;
    // With 1 to 3 bytes left the length word is incomplete, so the tail becomes the last record.
    if (remaining < 4) {
        return remaining;
    }
    // The unsigned step keeps a length with its top bit set from turning negative, and 64 bits
    // hold the sum: 0xFFFFFFFF gives 4294967335, which is then cut to the remaining bytes.
    const std::uint64_t claimed =
        k_RECORD_HEAD_NUM_BYTES +
        std::uint64_t(static_cast<std::uint32_t>(readWordAt(payload, start)));
    return claimed < std::uint64_t(remaining) ? static_cast<int>(claimed) : remaining;
}

}  // namespace

int writeFramedMessage(foundation::PooledBufferChain* chain, const MessageProlog& prolog,
                       const void* payload, int payloadNumBytes)
{
    chain->append(reinterpret_cast<const char*>(prolog.data()), prolog.numBytes());
    if (payload && payloadNumBytes > 0) {
        chain->append(static_cast<const char*>(payload), payloadNumBytes);
        static const char k_ZEROS[3] = {0, 0, 0};
        if (prolog.payloadPadding() != 0) {
            chain->append(k_ZEROS, prolog.payloadPadding());
        }
    }
    return 0;
}

BlobVector splitRecords(const foundation::Blob& payload, foundation::Allocator* allocator)
{
    // Counted first, so that every blob is built in place with `allocator`
    // and never copied by the vector's growth.
    std::size_t count = 0;
    // Each step is at least 1 byte while `start` is below the data length, so the loop ends. A
    // payload of 100 bytes whose first L is 20 gives records at 0 and 60.
    for (int start = 0; start < payload.dataLength(); start += recordSizeAt(payload, start)) {
        ++count;
    }
    BlobVector records(allocator);
    records.reserve(count);
    for (int start = 0; start < payload.dataLength();) {
        const int size = recordSizeAt(payload, start);
        records.emplace_back(allocator);
        foundation::BlobUtil::append(&records.back(), payload, start, size);
        start += size;
    }
    return records;
}

void recordData(foundation::Blob* target, const foundation::Blob& record)
{
    // Emptied first because the append adds to what `target` already holds.
    target->removeAll();
    const int length = record.dataLength() - k_RECORD_HEAD_NUM_BYTES;
    if (length > 0) {
        foundation::BlobUtil::append(target, record, k_RECORD_HEAD_NUM_BYTES, length);
    }
}

int recordKind(const foundation::Blob& record)
{
    return readWordAt(record, 8);
}

int readWordAt(const foundation::Blob& blob, int offset)
{
    unsigned char bytes[4] = {0, 0, 0, 0};
    const int available = blob.dataLength() - offset;
    if (offset >= 0 && available > 0) {
        foundation::BlobUtil::copy(reinterpret_cast<char*>(bytes), blob, offset,
                                   available < 4 ? available : 4);
    }
    return foundation::loadBigEndian<std::int32_t>(bytes);
}

}  // namespace qvlink::api
