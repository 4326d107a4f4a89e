#ifndef FOUNDATION_MEMORY_BLOCKLIST_H
#define FOUNDATION_MEMORY_BLOCKLIST_H

// Lists of blocks taken from a backing allocator: the chunks under the pools
// and the large blocks of the multipools. Neither list is thread-safe.

#include <cstdint>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

// Blocks that are only ever given back all together. Each block starts with
// an 8-byte link; the caller gets the address after it.
class BlockList {
  public:
    explicit BlockList(Allocator* allocator = nullptr);
    ~BlockList();
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;

    // A block of at least `size` bytes, aligned to 8 (null for 0). Takes
    // (size + 15) rounded down to a multiple of 8 bytes from the backing
    // allocator.
    void* allocate(std::uint64_t size);

    // Gives every block back to the backing allocator.
    void release();

    Allocator* allocator() const { return d_allocator_p; }

  private:
    struct alignas(8) Link {
        Link* d_next_p;
    };

    Link* d_head_p = nullptr;
    Allocator* d_allocator_p;
};

// Blocks that can also be given back one by one. Each block starts with a
// 16-byte header: the next block and the link field that points to this
// block.
class DeletableBlockList {
  public:
    explicit DeletableBlockList(Allocator* allocator = nullptr);
    ~DeletableBlockList();
    DeletableBlockList(const DeletableBlockList&) = delete;
    DeletableBlockList& operator=(const DeletableBlockList&) = delete;

    // A block of at least `size` bytes, aligned to 8 (null for 0). Takes
    // (size + 23) rounded down to a multiple of 8 bytes from the backing
    // allocator.
    void* allocate(std::uint64_t size);

    // Unlinks a block of this list and gives it back (null is ignored).
    void deallocate(void* address);

    // Gives every block back to the backing allocator.
    void release();

    Allocator* allocator() const { return d_allocator_p; }

  private:
    struct Header {
        Header* d_next_p;
        Header** d_link_p;  // the field that points to this block
    };

    Header* d_head_p = nullptr;
    Allocator* d_allocator_p;
};

}  // namespace qvlink::foundation

#endif
