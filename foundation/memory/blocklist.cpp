/*
 * Both lists keep their bookkeeping at the front of each block and hand out the address just past
 * it. New blocks go in at the head, and release pops from there until the list is empty and can be
 * used again. The second list also records in each block which pointer leads to it, so one block
 * can be unlinked without a search.
 */
#include "foundation/memory/blocklist.h"

#include <new>

namespace qvlink::foundation {

namespace {

constexpr std::uint64_t k_LINK_SIZE = 8;
constexpr std::uint64_t k_HEADER_SIZE = 16;

}  // namespace

BlockList::BlockList(Allocator* allocator) : d_allocator_p(AllocatorDefaults::choose(allocator)) {}

BlockList::~BlockList()
{
    release();
}

void* BlockList::allocate(std::uint64_t size)
{
    if (size == 0) {
        return nullptr;
    }
    static_assert(sizeof(Link) <= k_LINK_SIZE);
    // Above this limit size + 15 would wrap round to a tiny request.
    if (size > ~std::uint64_t(0) - 15) {
        throw std::bad_alloc();
    }
    // 15 is the 8-byte link plus 7 for rounding up: size 1 takes 16 bytes, size 9 takes 24.
    Link* block = static_cast<Link*>(d_allocator_p->allocate((size + 15) & ~std::uint64_t(7)));
    block->d_next_p = d_head_p;
    d_head_p = block;
    return reinterpret_cast<char*>(block) + k_LINK_SIZE;
}

void BlockList::release()
{
    while (d_head_p) {
        // The link lies inside the block, so it is read before the block is given back.
        Link* next = d_head_p->d_next_p;
        d_allocator_p->deallocate(d_head_p);
        d_head_p = next;
    }
}

DeletableBlockList::DeletableBlockList(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

DeletableBlockList::~DeletableBlockList()
{
    release();
}

void* DeletableBlockList::allocate(std::uint64_t size)
{
    if (size == 0) {
        return nullptr;
    }
    static_assert(sizeof(Header) <= k_HEADER_SIZE);
    if (size > ~std::uint64_t(0) - 23) {
        throw std::bad_alloc();
    }
    Header* block = static_cast<Header*>(d_allocator_p->allocate((size + 23) & ~std::uint64_t(7)));
    block->d_next_p = d_head_p;
    // The first block points back at d_head_p itself, so deallocate needs no special case for the
    // head.
    block->d_link_p = &d_head_p;
    if (d_head_p) {
        d_head_p->d_link_p = &block->d_next_p;
    }
    d_head_p = block;
    return reinterpret_cast<char*>(block) + k_HEADER_SIZE;
}

void DeletableBlockList::deallocate(void* address)
{
    if (!address) {
        return;
    }
    Header* block = reinterpret_cast<Header*>(static_cast<char*>(address) - k_HEADER_SIZE);
    *block->d_link_p = block->d_next_p;
    if (block->d_next_p) {
        block->d_next_p->d_link_p = block->d_link_p;
    }
    d_allocator_p->deallocate(block);
}

void DeletableBlockList::release()
{
    while (d_head_p) {
        Header* next = d_head_p->d_next_p;
        d_allocator_p->deallocate(d_head_p);
        d_head_p = next;
    }
}

}  // namespace qvlink::foundation
