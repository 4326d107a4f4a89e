/*
 * Serves requests of varying size by advancing a cursor through a current block and choosing
 * another block when the room runs out. allocateSlow tries a constant-size block, then a
 * power-of-two class block, then a dedicated large block, and reserveCapacity follows the same
 * order ahead of time. Bit masks record which classes are barred, used or allocated. The allocator
 * classes at the end forward to this pool, the buffered one only for requests that do not fit its
 * own buffer.
 */
#include "foundation/memory/sequentialallocator.h"

#include <bit>

namespace qvlink::foundation {

namespace {

constexpr std::uint64_t k_LINK = 8;  // blocks of the lists start with their link

// Bit k of the result bars the class of 2^k bytes. An initial size of 256 gives `below` 8 and bars
// bits 0 to 7; a maximum of 1024 gives `from` 11, so 2^10 is the largest class left.
std::uint64_t disallowedClassesFor(std::uint64_t initialSize, std::uint64_t maxBlockSize)
{
    // Classes from 56 up have no slot in d_classBlocks.
    std::uint64_t mask = ~std::uint64_t(0) << SequentialPool::k_NUM_CLASSES;
    if (initialSize > 1) {
        // every class smaller than the initial size rounded up to a power of two
        const int below = 64 - std::countl_zero(initialSize - 1);
        // Shifting a 64-bit value by 64 is undefined, so that case gets the full mask directly.
        mask |= below >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << below) - 1;
    }
    // Clearing the top bit keeps `from` at 63 or less, which keeps the shift defined. A maximum of
    // 0 or 1 gives `from` 0 and bars every class, so without constant blocks each new block is a
    // large one.
    const std::uint64_t maxBits = maxBlockSize & 0x7ffffffffffffffeULL;
    const int from = 64 - std::countl_zero(maxBits);
    if (from < 64) {
        // every class larger than the maximum block size
        mask |= ~std::uint64_t(0) << from;
    }
    return mask;
}

// (n + 15) rounded down to a multiple of 8: an 8-byte link plus n rounded up
// to 8.
std::uint64_t linkedBlockSize(std::uint64_t n)
{
    return (n + 15) & ~std::uint64_t(7);
}

}  // namespace

// alignmentFor takes the lowest set bit of the masked size combined with the floor. Natural
// alignment thus gives 4 for size 12 and 8 for size 16, maximum alignment gives 8 throughout, and
// byte alignment gives 1. A constant block size of 0 switches constant blocks off, because
// requests are larger than 0. d_consumedClasses copies d_disallowedClasses, so it must stay
// declared after it.
SequentialPool::SequentialPool(std::uint64_t initialSize, std::uint64_t maxBlockSize,
                               GrowthStrategy growth, AlignmentStrategy alignment,
                               Allocator* allocator)
: d_alignmentMask(alignment == AlignmentStrategy::e_MAXIMUM ? 0 : 7)
, d_alignmentFloor(alignment == AlignmentStrategy::e_BYTE ? 1 : 8)
, d_constantNext_p(&d_constantHead_p)
, d_disallowedClasses(disallowedClassesFor(initialSize, maxBlockSize))
, d_consumedClasses(d_disallowedClasses)
, d_constantBlockSize(growth == GrowthStrategy::e_CONSTANT ? initialSize : 0)
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

SequentialPool::~SequentialPool()
{
    release();
}

// Size 300 needs class 9, or 512 bytes. Each class has a single block, so once class 9 is consumed
// the search moves on to class 10, which is how blocks double.
int SequentialPool::chooseClass(std::uint64_t size) const
{
    const int smallest = std::bit_width(size - 1);  // 2^smallest >= size
    if (smallest >= k_NUM_CLASSES) {
        return -1;
    }
    const std::uint64_t candidates = ~d_consumedClasses & (~std::uint64_t(0) << smallest);
    if (candidates == 0) {
        return -1;
    }
    // A block already held, kept by rewind or obtained by reserveCapacity, is preferred even when
    // a smaller class is free, since it costs no new allocation.
    const std::uint64_t allocated = candidates & d_allocatedClasses;
    return std::countr_zero(allocated ? allocated : candidates);
}

// The link to the previous large block fills the first 8 bytes; callers must add k_LINK to reach
// the usable part.
char* SequentialPool::newLargeBlock(std::uint64_t size)
{
    void** block = static_cast<void**>(d_allocator_p->allocate(linkedBlockSize(size)));
    *block = d_largeHead_p;
    d_largeHead_p = block;
    return reinterpret_cast<char*>(block);
}

// Appends at the slot d_constantNext_p points to, which must hold null or the blocks behind it
// would be lost. The slot itself is not advanced, so the block still counts as unused.
char* SequentialPool::newConstantBlock()
{
    void** block = static_cast<void**>(d_allocator_p->allocate(linkedBlockSize(d_constantBlockSize)));
    *block = nullptr;
    *d_constantNext_p = block;
    return reinterpret_cast<char*>(block);
}

// Requires a size above 0. Whatever was left in the previous current block stays unused until
// rewind or release.
void* SequentialPool::allocateSlow(std::uint64_t size)
{
    if (d_constantBlockSize >= size) {
        // After rewind the slot leads to blocks already in the list, and these are used again
        // before a new one is allocated.
        char* block = static_cast<char*>(*d_constantNext_p);
        if (!block) {
            block = newConstantBlock();
        }
        // The link is at the start of the block, so the block's address is also the address of the
        // next slot.
        d_constantNext_p = reinterpret_cast<void**>(block);
        d_block_p = block + k_LINK;
        d_blockSize = d_constantBlockSize;
    } else {
        const int k = chooseClass(size);
        if (k < 0) {
            d_block_p = newLargeBlock(size) + k_LINK;
            d_blockSize = size;
        } else {
            const std::uint64_t bit = std::uint64_t(1) << k;
            if (!(d_allocatedClasses & bit)) {
                d_classBlocks[k] = static_cast<char*>(d_allocator_p->allocate(std::uint64_t(1) << k));
                d_allocatedClasses |= bit;
            }
            d_block_p = d_classBlocks[k];
            d_blockSize = std::uint64_t(1) << k;
            // Without this mark chooseClass could pick the block again and hand out memory still
            // in use.
            d_consumedClasses |= bit;
        }
    }
    const std::uint64_t gap = gapFor(d_block_p, alignmentFor(size));
    d_cursor = gap + size;
    return d_block_p + gap;
}

void SequentialPool::reserveCapacity(std::uint64_t size)
{
    if (size == 0) {
        return;
    }
    const std::uint64_t gap = gapFor(d_block_p + d_cursor, alignmentFor(size));
    if (d_block_p && d_cursor + gap + size <= d_blockSize) {
        return;
    }
    // Only the next list entry has to exist; allocateSlow moves on to it once the current block
    // has no room.
    if (d_constantBlockSize >= size) {
        if (!*d_constantNext_p) {
            newConstantBlock();
        }
        return;
    }
    const int k = chooseClass(size);
    if (k < 0) {
        // The large block has to become current at once, because allocateSlow does not search the
        // large list for room.
        d_block_p = newLargeBlock(size) + k_LINK;
        d_blockSize = size;
        d_cursor = 0;
        return;
    }
    const std::uint64_t bit = std::uint64_t(1) << k;
    // The class is left unconsumed, so chooseClass can find the block later.
    if (!(d_allocatedClasses & bit)) {
        d_classBlocks[k] = static_cast<char*>(d_allocator_p->allocate(std::uint64_t(1) << k));
        d_allocatedClasses |= bit;
    }
}

// Only a block that ends at the cursor can grow. With a block size of 256 and the cursor at 100, a
// last block of 40 bytes gains 156 and becomes 196.
std::uint64_t SequentialPool::expand(void* address, std::uint64_t size)
{
    if (static_cast<char*>(address) + size != d_block_p + d_cursor) {
        return size;
    }
    const std::uint64_t gained = d_blockSize - d_cursor;
    d_cursor = d_blockSize;
    return size + gained;
}

// `newSize` must not exceed `oldSize`: the cursor moves back by the difference, for example by 24
// when 40 shrinks to 16.
std::uint64_t SequentialPool::truncate(void* address, std::uint64_t oldSize,
                                       std::uint64_t newSize)
{
    if (static_cast<char*>(address) + oldSize != d_block_p + d_cursor) {
        return oldSize;
    }
    d_cursor -= oldSize - newSize;
    return newSize;
}

void SequentialPool::freeLargeBlocks()
{
    while (d_largeHead_p) {
        // The link is inside the block, so it must be read before the block is freed.
        void* next = *static_cast<void**>(d_largeHead_p);
        d_allocator_p->deallocate(d_largeHead_p);
        d_largeHead_p = next;
    }
}

// The current block may be a large one that is about to be freed, so it is forgotten first.
// d_allocatedClasses stays as it is, which lets chooseClass find the kept blocks again.
void SequentialPool::rewind()
{
    d_block_p = nullptr;
    d_blockSize = 0;
    d_cursor = 0;
    d_constantNext_p = &d_constantHead_p;
    d_consumedClasses = d_disallowedClasses;
    freeLargeBlocks();
}

void SequentialPool::release()
{
    d_block_p = nullptr;
    d_blockSize = 0;
    d_cursor = 0;
    while (d_constantHead_p) {
        void* next = *static_cast<void**>(d_constantHead_p);
        d_allocator_p->deallocate(d_constantHead_p);
        d_constantHead_p = next;
    }
    d_constantNext_p = &d_constantHead_p;
    // Each round clears the lowest set bit, so the loop visits just the allocated classes.
    for (std::uint64_t allocated = d_allocatedClasses; allocated; allocated &= allocated - 1) {
        const int k = std::countr_zero(allocated);
        d_allocator_p->deallocate(d_classBlocks[k]);
        d_classBlocks[k] = nullptr;
    }
    d_allocatedClasses = 0;
    freeLargeBlocks();
    d_consumedClasses = d_disallowedClasses;
}

SequentialAllocator::SequentialAllocator(Allocator* allocator)
: SequentialAllocator(AlignmentStrategy::e_NATURAL, allocator)
{
}

SequentialAllocator::SequentialAllocator(AlignmentStrategy alignment, Allocator* allocator)
: d_pool(256, SequentialPool::k_NO_MAXIMUM, GrowthStrategy::e_GEOMETRIC, alignment, allocator)
{
}

SequentialAllocator::SequentialAllocator(std::uint64_t initialSize, std::uint64_t maxBlockSize,
                                         GrowthStrategy growth, AlignmentStrategy alignment,
                                         bool reserveInitial, Allocator* allocator)
: d_pool(initialSize, maxBlockSize, growth, alignment, allocator)
{
    if (reserveInitial) {
        d_pool.reserveCapacity(initialSize);
    }
}

SequentialAllocator::~SequentialAllocator() = default;

void SequentialAllocator::release()
{
    d_pool.release();
}

void SequentialAllocator::rewind()
{
    d_pool.rewind();
}

// The pool starts at the buffer's size, so a 1000-byte buffer is followed by classes from 1024
// bytes up. The buffer's address is only stored here, because LocalSequentialAllocator passes a
// member that is not yet initialised.
BufferedSequentialAllocator::BufferedSequentialAllocator(char* buffer, std::uint64_t size,
                                                         Allocator* allocator)
: d_originalBuffer_p(buffer)
, d_originalSize(size)
, d_buffer_p(buffer)
, d_bufferSize(size)
, d_pool(size, SequentialPool::k_NO_MAXIMUM, GrowthStrategy::e_GEOMETRIC,
         AlignmentStrategy::e_NATURAL, allocator)
{
}

BufferedSequentialAllocator::~BufferedSequentialAllocator()
{
    d_cursor = 0;
}

// Resetting the cursor makes the buffer the first source again, so earlier results from it must no
// longer be in use.
void BufferedSequentialAllocator::release()
{
    d_buffer_p = d_originalBuffer_p;
    d_bufferSize = d_originalSize;
    d_cursor = 0;
    d_pool.release();
}

void BufferedSequentialAllocator::rewind()
{
    d_buffer_p = d_originalBuffer_p;
    d_bufferSize = d_originalSize;
    d_cursor = 0;
    d_pool.rewind();
}

}  // namespace qvlink::foundation
