#ifndef FOUNDATION_MEMORY_SEQUENTIALALLOCATOR_H
#define FOUNDATION_MEMORY_SEQUENTIALALLOCATOR_H

// Sequential allocators hand out memory by advancing a cursor through large
// blocks obtained from a backing allocator. Giving back one block does
// nothing; `release` returns everything at once and `rewind` makes all of it
// reusable. The buffered variant first carves a buffer supplied by its
// owner (often on the stack). None of them is thread-safe.

#include <cstddef>
#include <cstdint>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

enum class AlignmentStrategy : int { e_MAXIMUM = 0, e_NATURAL = 1, e_BYTE = 2 };
enum class GrowthStrategy : int { e_GEOMETRIC = 0, e_CONSTANT = 1 };

// The engine behind the sequential allocators: the current block with its
// cursor, one block per power-of-two size class, a list of constant-size
// blocks and a list of dedicated large blocks.
class SequentialPool {
  public:
    static constexpr int k_NUM_CLASSES = 56;
    static constexpr std::uint64_t k_NO_MAXIMUM = ~std::uint64_t(0);

    // Blocks start at `initialSize` rounded up to a power of two and double
    // up to `maxBlockSize`; with constant growth every block that can serve
    // a request holds `initialSize` bytes.
    SequentialPool(std::uint64_t initialSize, std::uint64_t maxBlockSize, GrowthStrategy growth,
                   AlignmentStrategy alignment, Allocator* allocator);
    ~SequentialPool();
    SequentialPool(const SequentialPool&) = delete;
    SequentialPool& operator=(const SequentialPool&) = delete;

    // Serves `size` bytes from the current block, or null when it has no room.
    void* allocateFromCurrent(std::uint64_t size)
    {
        const std::uint64_t alignment = alignmentFor(size);
        const std::uint64_t gap = gapFor(d_block_p + d_cursor, alignment);
        if (d_cursor + gap + size > d_blockSize) {
            return nullptr;
        }
        char* result = d_block_p + d_cursor + gap;
        d_cursor += gap + size;
        return result;
    }

    // Serves `size` (> 0) bytes, taking a new block when the current one has
    // no room.
    void* allocate(std::uint64_t size)
    {
        void* result = allocateFromCurrent(size);
        return result ? result : allocateSlow(size);
    }

    // Makes sure a request of `size` bytes will not need the backing
    // allocator.
    void reserveCapacity(std::uint64_t size);

    // Grows the most recent block (`address`, `size`) to the end of the
    // current block and returns its new size; any other block keeps `size`.
    std::uint64_t expand(void* address, std::uint64_t size);

    // Shrinks the most recent block from `oldSize` to `newSize` and returns
    // `newSize`; any other block is left alone and `oldSize` is returned.
    std::uint64_t truncate(void* address, std::uint64_t oldSize, std::uint64_t newSize);

    // Makes every block reusable; large blocks go back to the backing
    // allocator.
    void rewind();

    // Gives every block back to the backing allocator.
    void release();

    Allocator* allocator() const { return d_allocator_p; }
    std::uint64_t currentBlockSize() const { return d_blockSize; }
    std::uint64_t cursor() const { return d_cursor; }

    std::uint64_t alignmentFor(std::uint64_t size) const
    {
        const std::uint64_t bits = (size & d_alignmentMask) | d_alignmentFloor;
        return bits & (~bits + 1);
    }
    static std::uint64_t gapFor(const char* address, std::uint64_t alignment)
    {
        return (~reinterpret_cast<std::uintptr_t>(address) + 1) & (alignment - 1);
    }

  private:
    void* allocateSlow(std::uint64_t size);
    int chooseClass(std::uint64_t size) const;  // -1 when no class can serve
    char* newLargeBlock(std::uint64_t size);
    char* newConstantBlock();
    void freeLargeBlocks();

    char* d_block_p = nullptr;
    std::uint64_t d_blockSize = 0;
    std::uint64_t d_cursor = 0;
    std::uint64_t d_alignmentMask;
    std::uint64_t d_alignmentFloor;
    void* d_constantHead_p = nullptr;
    void** d_constantNext_p;
    char* d_classBlocks[k_NUM_CLASSES] = {};
    std::uint64_t d_disallowedClasses;
    std::uint64_t d_consumedClasses;
    std::uint64_t d_allocatedClasses = 0;
    void* d_largeHead_p = nullptr;
    std::uint64_t d_constantBlockSize;
    Allocator* d_allocator_p;
};

class SequentialAllocator : public ManagedAllocator {
  public:
    // 256-byte first block, no maximum, geometric growth, natural alignment.
    explicit SequentialAllocator(Allocator* allocator = nullptr);
    SequentialAllocator(AlignmentStrategy alignment, Allocator* allocator = nullptr);
    // `reserveInitial` obtains the first block at construction.
    SequentialAllocator(std::uint64_t initialSize, std::uint64_t maxBlockSize,
                        GrowthStrategy growth, AlignmentStrategy alignment, bool reserveInitial,
                        Allocator* allocator = nullptr);
    ~SequentialAllocator() override;

    void* allocate(std::uint64_t size) override
    {
        return size == 0 ? nullptr : d_pool.allocate(size);
    }
    void deallocate(void*) override {}
    void release() override;
    virtual void rewind();

    SequentialPool& pool() { return d_pool; }

  private:
    SequentialPool d_pool;
};

// A sequential allocator that first carves a buffer supplied by its owner.
class BufferedSequentialAllocator : public ManagedAllocator {
  public:
    // The buffer must outlive the allocator and is never given to `allocator`.
    BufferedSequentialAllocator(char* buffer, std::uint64_t size, Allocator* allocator = nullptr);
    ~BufferedSequentialAllocator() override;

    void* allocate(std::uint64_t size) override
    {
        if (size == 0) {
            return nullptr;
        }
        const std::uint64_t alignment = d_pool.alignmentFor(size);
        const std::uint64_t gap = SequentialPool::gapFor(d_buffer_p + d_cursor, alignment);
        if (d_cursor + gap + size <= d_bufferSize) {
            char* result = d_buffer_p + d_cursor + gap;
            d_cursor += gap + size;
            return result;
        }
        return d_pool.allocate(size);
    }
    void deallocate(void*) override {}
    void release() override;
    virtual void rewind();

    SequentialPool& pool() { return d_pool; }

  private:
    char* d_originalBuffer_p;
    std::uint64_t d_originalSize;
    char* d_buffer_p;
    std::uint64_t d_bufferSize;
    std::uint64_t d_cursor = 0;
    SequentialPool d_pool;
};

// A buffered sequential allocator whose N-byte buffer is inside the object.
template <std::size_t N>
class LocalSequentialAllocator : public BufferedSequentialAllocator {
  public:
    explicit LocalSequentialAllocator(Allocator* allocator = nullptr)
    : BufferedSequentialAllocator(d_storage, N, allocator)
    {
    }

  private:
    alignas(8) char d_storage[N];
};

}  // namespace qvlink::foundation

#endif
