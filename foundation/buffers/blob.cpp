/*
 * Grows, cuts and rearranges a list of shared buffers while keeping its four sizes in step,
 * without copying message bytes. A new length inside the current last data buffer is settled at
 * once; other lengths take a slower path that walks the buffers and asks the factory for more when
 * capacity is short. Adding and removing buffers adjusts the sizes by the difference instead of
 * recounting, so each change depends on where it falls relative to the last data buffer. Copied
 * blobs and blobs given no factory share one that asserts when asked to allocate.
 */
#include "foundation/buffers/blob.h"

#include <algorithm>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

BlobBufferFactory::~BlobBufferFactory() = default;

PooledBlobBufferFactory::PooledBlobBufferFactory(int bufferSize, Allocator* allocator)
: d_bufferSize(bufferSize)
// The pool may outlive the factory, so its own record comes from the
// process default allocator; its blocks come from `allocator`.
, d_pool(std::allocate_shared<ConcurrentPoolAllocator>(
      StlAllocator<ConcurrentPoolAllocator>(AllocatorDefaults::defaultAllocator()), allocator))
{
    // A size of zero would add no capacity, and the loop in setLengthSlow that allocates until the
    // length fits would not end.
    QV_ASSERT_OPT(bufferSize > 0);
}

PooledBlobBufferFactory::~PooledBlobBufferFactory() = default;

void PooledBlobBufferFactory::allocate(BlobBuffer* buffer)
{
    // The ownership record and the bytes share one block of the pool; every
    // block has the same size.
    std::shared_ptr<char[]> bytes = std::allocate_shared_for_overwrite<char[]>(
        SharedPoolStlAllocator<char>(d_pool), static_cast<std::size_t>(d_bufferSize));
    // Read before the move below empties `bytes`. The new pointer addresses the first char but
    // shares ownership of the whole array.
    char* first = bytes.get();
    buffer->reset(std::shared_ptr<char>(std::move(bytes), first), d_bufferSize);
}

InvalidBlobBufferFactory& InvalidBlobBufferFactory::singleton()
{
    static InvalidBlobBufferFactory instance;
    return instance;
}

void InvalidBlobBufferFactory::allocate(BlobBuffer*)
{
    // A negated string literal is false, so the assertion fails on every call and shows the text.
    QV_ASSERT_OPT(!"Invalid Blob Buffer Factory Used!");
}

Blob::Blob(Allocator* allocator) : Blob(nullptr, allocator) {}

Blob::Blob(BlobBufferFactory* factory, Allocator* allocator)
: d_buffers(StlAllocator<BlobBuffer>(allocator))
, d_factory_p(factory ? factory : &InvalidBlobBufferFactory::singleton())
{
}

Blob::Blob(const Blob& other, Allocator* allocator)
: d_buffers(other.d_buffers, StlAllocator<BlobBuffer>(allocator))
, d_totalSize(other.d_totalSize)
, d_dataLength(other.d_dataLength)
, d_dataIndex(other.d_dataIndex)
, d_preDataIndexLength(other.d_preDataIndexLength)
, d_factory_p(&InvalidBlobBufferFactory::singleton())
{
}

Blob::~Blob() = default;

Blob& Blob::operator=(const Blob& other)
{
    if (this != &other) {
        d_buffers = other.d_buffers;
        d_totalSize = other.d_totalSize;
        d_dataLength = other.d_dataLength;
        d_dataIndex = other.d_dataIndex;
        d_preDataIndexLength = other.d_preDataIndexLength;
    }
    return *this;
}

// With 100-byte buffers and 150 bytes of data, lengths 101 to 200 stay in the second buffer and
// change just the data length. Length 100 takes the slow path, because the data index must move
// back to the first buffer. The test for a nonzero total keeps an empty list from being indexed.
void Blob::setLength(int length)
{
    if (d_totalSize != 0 && d_preDataIndexLength < length &&
        length <= d_preDataIndexLength + d_buffers[d_dataIndex].size()) {
        d_dataLength = length;
        return;
    }
    setLengthSlow(length);
}

void Blob::setLengthSlow(int length)
{
    if (length == 0) {
        d_dataLength = 0;
        d_dataIndex = 0;
        d_preDataIndexLength = 0;
        return;
    }
    while (d_totalSize < length) {
        BlobBuffer buffer;
        d_factory_p->allocate(&buffer);
        appendBuffer(buffer);
    }
    // With one buffer the data index and the length before it are already zero.
    if (d_buffers.size() == 1) {
        d_dataLength = length;
        return;
    }
    if (length > d_dataLength) {
        // First fills the current buffer, then moves on. Going from 150 to 250 with 100-byte
        // buffers, the data length becomes 200 with 50 remaining; the next step sets the index to
        // 2, the length before it to 200 and the data length to 250.
        d_dataLength = d_preDataIndexLength + d_buffers[d_dataIndex].size();
        int remaining = length - d_dataLength;
        while (remaining > 0) {
            d_preDataIndexLength += d_buffers[d_dataIndex].size();
            ++d_dataIndex;
            const int size = d_buffers[d_dataIndex].size();
            d_dataLength += std::min(size, remaining);
            remaining -= size;
        }
        return;
    }
    // Reached when the new length ends at or before the start of the last data buffer, whose data
    // is dropped first. Going from 250 to 120 leaves 200 with 80 to cut, and one step back gives
    // index 1 and length 120.
    int cut = d_preDataIndexLength - length;
    d_dataLength = d_preDataIndexLength;
    // Goes on when the cut reaches exactly zero, so the index does not rest on a buffer without
    // data. Going from 250 to 100 takes two steps and ends at index 0, with that buffer full.
    do {
        --d_dataIndex;
        const int size = d_buffers[d_dataIndex].size();
        d_preDataIndexLength -= size;
        d_dataLength -= std::min(size, cut);
        cut -= size;
    } while (cut >= 0);
}

void Blob::appendBuffer(const BlobBuffer& buffer)
{
    d_buffers.push_back(buffer);
    d_totalSize += buffer.size();
}

void Blob::appendDataBuffer(const BlobBuffer& buffer)
{
    const int oldTotalSize = d_totalSize;
    const int oldDataLength = d_dataLength;
    d_totalSize += buffer.size();
    d_dataLength += buffer.size();
    // Without spare capacity the buffer goes last. This also covers an empty blob, where the index
    // and the length before it become zero.
    if (oldTotalSize == oldDataLength) {
        d_buffers.push_back(buffer);
        d_preDataIndexLength = oldDataLength;
        d_dataIndex = numBuffers() - 1;
    } else if (oldDataLength == 0) {
        d_buffers.insert(d_buffers.begin(), buffer);
    } else {
        // With three 100-byte buffers and 150 bytes of data, adding 40 bytes cuts the second to 50
        // and inserts the new one at index 2. The total becomes 290, the data length 190 and the
        // length before the index 150. The cut changes this blob's size record, not that of other
        // blobs sharing the bytes.
        BlobBuffer& last = d_buffers[d_dataIndex];
        const int held = oldDataLength - d_preDataIndexLength;
        d_totalSize -= last.size() - held;
        last.setSize(held);
        d_buffers.insert(d_buffers.begin() + d_dataIndex + 1, buffer);
        ++d_dataIndex;
        d_preDataIndexLength = oldDataLength;
    }
}

void Blob::prependDataBuffer(const BlobBuffer& buffer)
{
    const bool hadData = d_dataLength > 0;
    d_buffers.insert(d_buffers.begin(), buffer);
    d_totalSize += buffer.size();
    d_dataLength += buffer.size();
    // In a blob without data the new buffer becomes the last data buffer at index 0, so nothing
    // shifts.
    if (hadData) {
        ++d_dataIndex;
        d_preDataIndexLength += buffer.size();
    }
}

void Blob::insertBuffer(int index, const BlobBuffer& buffer)
{
    QV_ASSERT_OPT(0 <= index && index <= numBuffers());
    d_buffers.insert(d_buffers.begin() + index, buffer);
    d_totalSize += buffer.size();
    // A buffer placed directly after the last data buffer is spare, as is one put anywhere in a
    // blob without data.
    if (d_dataLength > 0 && index <= d_dataIndex) {
        d_preDataIndexLength += buffer.size();
        d_dataLength += buffer.size();
        ++d_dataIndex;
    }
}

void Blob::removeBuffer(int index)
{
    removeBuffers(index, 1);
}

void Blob::removeBuffers(int index, int count)
{
    QV_ASSERT_OPT(0 <= index && 0 <= count && index + count <= numBuffers());
    // The loop works with positions from before the erase, so it compares against the old index
    // while d_dataIndex goes down. With three 100-byte buffers and 250 bytes of data, removing the
    // last two leaves a data length of 100 at index 0.
    const int oldDataIndex = d_dataIndex;
    for (int i = index; i < index + count; ++i) {
        const int size = d_buffers[i].size();
        d_totalSize -= size;
        if (i < oldDataIndex) {
            d_preDataIndexLength -= size;
            d_dataLength -= size;
            --d_dataIndex;
        } else if (i == oldDataIndex) {
            // The data now ends at the end of the buffer before the range.
            d_dataLength = d_preDataIndexLength;
            // A nonzero length here means a data buffer stands before the range, so index - 1 is
            // valid.
            if (d_preDataIndexLength != 0) {
                d_preDataIndexLength -= d_buffers[index - 1].size();
            }
            if (d_dataLength > 0) {
                --d_dataIndex;
            }
        }
    }
    // Erased last, because the loop still reads the sizes of these buffers.
    d_buffers.erase(d_buffers.begin() + index, d_buffers.begin() + index + count);
}

void Blob::removeSpareBuffers()
{
    if (d_dataLength > 0) {
        d_buffers.erase(d_buffers.begin() + d_dataIndex + 1, d_buffers.end());
        // The unused tail of the last data buffer stays as capacity: 150 bytes in 100-byte buffers
        // leave a total of 200.
        d_totalSize = d_preDataIndexLength + d_buffers[d_dataIndex].size();
    } else {
        d_buffers.clear();
        d_totalSize = 0;
    }
}

void Blob::removeAll()
{
    d_buffers.clear();
    d_totalSize = 0;
    d_dataLength = 0;
    d_dataIndex = 0;
    d_preDataIndexLength = 0;
}

// The cut tail no longer counts as capacity, so later growth continues in the next buffer.
void Blob::shrinkLastDataBuffer()
{
    if (d_dataLength == 0) {
        return;
    }
    BlobBuffer& last = d_buffers[d_dataIndex];
    const int held = d_dataLength - d_preDataIndexLength;
    if (last.size() > held) {
        d_totalSize -= last.size() - held;
        last.setSize(held);
    }
}

// Since the sizes stay, the incoming bytes must be at least as long as the size recorded at
// `index`, which must be a valid position.
void Blob::replaceBufferInPlace(int index, BlobBuffer* buffer)
{
    d_buffers[index].swapBytes(*buffer);
}

}  // namespace qvlink::foundation
