#ifndef FOUNDATION_BUFFERS_BLOB_H
#define FOUNDATION_BUFFERS_BLOB_H

// Blobs: ordered lists of reference-counted buffers of which a leading part
// holds data. Message bytes travel through the system in blobs without
// being copied: blobs share buffers, and a buffer may start in the middle
// of another buffer's bytes while sharing its ownership.
//
// A blob keeps four sizes: `totalSize` (all buffers), `dataLength` (the
// data, which fills the buffers from the first one on without gaps),
// `dataIndex` (the last buffer holding data, 0 without data) and
// `preDataIndexLength` (the sizes of the buffers before `dataIndex`).
// Buffers after the data are spare capacity. New buffers come from a
// `BlobBufferFactory`; a blob without one can hold and share buffers but not
// grow beyond them.
//
// A blob is not thread-safe. Blobs that share buffers may be used on
// different threads (the reference counts are atomic), but the bytes of a
// shared buffer must not be written while another blob reads them.

#include <memory>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/memory/concurrentpoolallocator.h"

namespace qvlink::foundation {

// A shared pointer to the first byte of a buffer and the buffer's size.
class BlobBuffer {
  public:
    BlobBuffer() = default;
    BlobBuffer(std::shared_ptr<char> buffer, int size) : d_buffer(std::move(buffer)), d_size(size) {}

    char* data() const { return d_buffer.get(); }
    int size() const { return d_size; }
    const std::shared_ptr<char>& buffer() const { return d_buffer; }

    void setSize(int size) { d_size = size; }
    void reset() { d_buffer.reset(); d_size = 0; }
    void reset(std::shared_ptr<char> buffer, int size)
    {
        d_buffer = std::move(buffer);
        d_size = size;
    }
    // Exchanges the shared pointers only; both sizes stay.
    void swapBytes(BlobBuffer& other) { d_buffer.swap(other.d_buffer); }

    // A buffer that starts `offset` bytes into this one, `offset` bytes
    // shorter, sharing this buffer's ownership.
    BlobBuffer trimmedFront(int offset) const
    {
        return BlobBuffer(std::shared_ptr<char>(d_buffer, d_buffer.get() + offset), d_size - offset);
    }

  private:
    std::shared_ptr<char> d_buffer;
    int d_size = 0;
};

class BlobBufferFactory {
  public:
    virtual ~BlobBufferFactory();

    // Resets `buffer` to a new buffer with its size set.
    virtual void allocate(BlobBuffer* buffer) = 0;
};

// Buffers of one size, each together with its ownership record in one
// block of a concurrent pool. `allocate` may be called from several threads
// at once. Every buffer shares the ownership of the pool, so buffers stay
// valid after the factory is destroyed (blobs copied out of a connection
// may outlive it); the pool returns its memory to the allocator when the
// factory and its last buffer are gone.
class PooledBlobBufferFactory : public BlobBufferFactory {
  public:
    explicit PooledBlobBufferFactory(int bufferSize, Allocator* allocator = nullptr);
    ~PooledBlobBufferFactory() override;

    void allocate(BlobBuffer* buffer) override;

    int bufferSize() const { return d_bufferSize; }

  private:
    int d_bufferSize;
    std::shared_ptr<ConcurrentPoolAllocator> d_pool;
};

// The factory of blobs that were given none: using it is an assertion
// failure.
class InvalidBlobBufferFactory : public BlobBufferFactory {
  public:
    static InvalidBlobBufferFactory& singleton();

    void allocate(BlobBuffer* buffer) override;
};

class Blob {
  public:
    // An empty blob on the invalid factory.
    explicit Blob(Allocator* allocator = nullptr);
    // An empty blob; a null factory means the invalid factory.
    explicit Blob(BlobBufferFactory* factory, Allocator* allocator = nullptr);
    // Shares every buffer of `other` and copies its sizes; the copy uses the
    // invalid factory, not the factory of `other`.
    Blob(const Blob& other, Allocator* allocator = nullptr);
    ~Blob();

    // Shares every buffer of `other` and copies its sizes; keeps this blob's
    // own factory.
    Blob& operator=(const Blob& other);

    // Sets the data length, taking new buffers from the factory when the
    // buffers are too small. Buffers are never released here.
    void setLength(int length);

    // Adds a buffer after all buffers as spare capacity.
    void appendBuffer(const BlobBuffer& buffer);
    // Adds a buffer whose whole size becomes data following the current
    // data; a partly filled last data buffer is first cut to its data.
    void appendDataBuffer(const BlobBuffer& buffer);
    // Inserts a buffer first; its whole size becomes data in front.
    void prependDataBuffer(const BlobBuffer& buffer);
    // Inserts a buffer at `index`; inside the data it counts as data.
    void insertBuffer(int index, const BlobBuffer& buffer);

    void removeBuffer(int index);
    void removeBuffers(int index, int count);
    void removeSpareBuffers();
    void removeAll();

    // Cuts the last data buffer down to the data it holds.
    void shrinkLastDataBuffer();

    // Exchanges the bytes of buffer `index` with those of `buffer`; all
    // sizes stay as they were.
    void replaceBufferInPlace(int index, BlobBuffer* buffer);

    const BlobBuffer& buffer(int index) const { return d_buffers[index]; }
    int numBuffers() const { return static_cast<int>(d_buffers.size()); }
    int numDataBuffers() const { return d_dataLength > 0 ? d_dataIndex + 1 : 0; }
    // The data bytes held by the last data buffer.
    int lastDataBufferLength() const { return d_dataLength - d_preDataIndexLength; }

    int totalSize() const { return d_totalSize; }
    int dataLength() const { return d_dataLength; }
    int dataIndex() const { return d_dataIndex; }
    int preDataIndexLength() const { return d_preDataIndexLength; }
    BlobBufferFactory* factory() const { return d_factory_p; }
    Allocator* allocator() const { return d_buffers.get_allocator().allocator(); }

  private:
    void setLengthSlow(int length);

    std::vector<BlobBuffer, StlAllocator<BlobBuffer>> d_buffers;
    int d_totalSize = 0;
    int d_dataLength = 0;
    int d_dataIndex = 0;
    int d_preDataIndexLength = 0;
    BlobBufferFactory* d_factory_p;
};

}  // namespace qvlink::foundation

#endif
