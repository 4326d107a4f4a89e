#ifndef FOUNDATION_BUFFERS_POOLEDBUFFERCHAIN_H
#define FOUNDATION_BUFFERS_POOLEDBUFFERCHAIN_H

// Pooled buffer chains: blobs whose buffers all have one size and come from
// one pooled factory, wrapped in an object that itself comes from a
// concurrent pool and goes back there when its last reference goes. Byte
// position p of a chain lies in buffer p / size at offset p % size.
//
// `PooledBufferChainFactory::allocate` and the release of chains may run on
// any thread; a chain and its stream buffer are used by one thread at a
// time. The factory must outlive every chain it made.

#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/segmentedstreambuf.h"
#include "foundation/memory/concurrentpool.h"
#include "foundation/memory/concurrentpoolallocator.h"

namespace qvlink::foundation {

class PooledBufferChain;

// Disposes of chains whose last reference went.
class PooledBufferChainDeleter {
  public:
    virtual ~PooledBufferChainDeleter();
    virtual void deleteObject(PooledBufferChain* chain) = 0;
};

class PooledBufferChain {
  public:
    // An empty chain on `factory`, which the chain does not own.
    explicit PooledBufferChain(PooledBlobBufferFactory* factory);
    PooledBufferChain(const PooledBufferChain&) = delete;
    PooledBufferChain& operator=(const PooledBufferChain&) = delete;

    // 0 drops every buffer; otherwise the length becomes `length` (new
    // buffers from the factory) and buffers after the data are dropped.
    void setLength(int length);

    int length() const { return d_blob.dataLength(); }
    int numBuffers() const { return d_blob.numDataBuffers(); }
    int bufferSize() const { return d_bufferSize; }
    char* buffer(int index) const { return d_blob.buffer(index).data(); }
    const Blob& blob() const { return d_blob; }

    // Writes the addresses of the data buffers from `firstIndex` on, at most
    // `count` of them, and returns how many were written. `firstIndex` must
    // not exceed the number of data buffers.
    int buffers(char** addresses, int count, int firstIndex) const;

    // Appends bytes, growing the chain as needed.
    void append(const char* bytes, int length);

    // Copies `length` bytes from `offset` into `destination`.
    void copyOut(char* destination, int length, int offset) const;

    // Overwrites from `offset`; the chain grows to offset + length when that
    // is longer and keeps its length otherwise.
    void replace(int offset, const char* bytes, int length);

    // The length becomes exactly offset + length (a longer chain is cut);
    // then the source's bytes from `sourceOffset` overwrite from `offset`.
    void replace(int offset, const PooledBufferChain& source, int sourceOffset, int length);

  private:
    Blob d_blob;  // its buffers come from the factory, which it does not own
    int d_bufferSize;
};

class PooledBufferChainFactory : public PooledBufferChainDeleter {
  public:
    // The size of a chain object's pool block.
    static constexpr std::uint64_t k_CHAIN_BLOCK_SIZE = 96;

    explicit PooledBufferChainFactory(int bufferSize, Allocator* allocator = nullptr);
    ~PooledBufferChainFactory() override;

    // A new chain of `length` bytes, released through this factory when its
    // last reference goes.
    std::shared_ptr<PooledBufferChain> allocate(int length);

    // Destroys a chain and gives its block back to the pool.
    void deleteObject(PooledBufferChain* chain) override;

    int bufferSize() const { return d_bufferFactory.bufferSize(); }

  private:
    PooledBlobBufferFactory d_bufferFactory;
    ConcurrentPool d_chainPool;
    ConcurrentPoolAllocator d_sharedStates;  // the chains' reference counts
};

// Reads and writes a chain held by shared pointer. The chain's length is
// raised to the put position (never lowered) before a seek, `showmanyc`,
// `underflow` and `sync` complete, and at destruction.
class PooledBufferChainStreamBuf : public SegmentedStreamBuf {
  public:
    explicit PooledBufferChainStreamBuf(std::shared_ptr<PooledBufferChain> chain);
    ~PooledBufferChainStreamBuf() override;
    PooledBufferChainStreamBuf(const PooledBufferChainStreamBuf&) = delete;
    PooledBufferChainStreamBuf& operator=(const PooledBufferChainStreamBuf&) = delete;

    const std::shared_ptr<PooledBufferChain>& chain() const { return d_chain; }

  protected:
    int_type overflow(int_type c) override;
    int_type pbackfail(int_type c) override;
    std::streamsize showmanyc() override;
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    int sync() override;
    std::streambuf* setbuf(char*, std::streamsize) override { return this; }

  private:
    int getPosition() const;
    int putPosition() const;
    void setGetPosition(int position);
    void setPutPosition(int position);
    void raiseLength();

    std::shared_ptr<PooledBufferChain> d_chain;
    int d_getIndex = 0;
    int d_putIndex = 0;
};

}  // namespace qvlink::foundation

#endif
