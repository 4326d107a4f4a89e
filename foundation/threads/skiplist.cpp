/*
 * Hands out and takes back nodes through one linked free list per level. `allocate` pops the head
 * and calls `refill` under the mutex when the list is empty. `deallocate` pushes a node at once or
 * leaves that to `endRead` in the last thread still looking at it; the node's reference word
 * settles which.
 */
#include "foundation/threads/skiplist.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

// Both sizes are rounded up to a multiple of 8: 20 becomes 24, and 24 stays.
SkipListNodePool::SkipListNodePool(std::size_t baseSize, std::size_t levelSize,
                                   Allocator* allocator)
: d_baseSize((baseSize + 7) & ~std::size_t(7))
, d_levelSize((levelSize + 7) & ~std::size_t(7))
, d_blocks(allocator)
{
    QV_ASSERT_OPT(baseSize >= sizeof(NodeHeader));
}

SkipListNodePool::~SkipListNodePool() = default;

void SkipListNodePool::push(int level, NodeHeader* first, NodeHeader* last)
{
    std::atomic<NodeHeader*>& head = d_levels[level].d_head;
    NodeHeader* current = head.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the chain's last link is rewritten before the next
    // try; release order publishes the nodes' contents to the thread that pops them.
    do {
        last->d_freeNext.store(current, std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(current, first, std::memory_order_release,
                                         std::memory_order_relaxed));
}

void SkipListNodePool::refill(int level)
{
    LevelPool& pool = d_levels[level];
    const std::size_t size = nodeSize(level);
    const std::int64_t count = pool.d_refillCount;
    char* block = static_cast<char*>(d_blocks.allocate(std::uint64_t(count) * size));
    NodeHeader* first = nullptr;
    NodeHeader* previous = nullptr;
    // The chain is private until `push`, so relaxed stores are enough; successive blocks hold 1,
    // 2, 4 nodes.
    for (std::int64_t i = 0; i < count; ++i) {
        NodeHeader* node = new (block + std::size_t(i) * size) NodeHeader;
        node->d_level = level;
        if (previous) {
            previous->d_freeNext.store(node, std::memory_order_relaxed);
        }
        else {
            first = node;
        }
        previous = node;
    }
    pool.d_refillCount = count * 2;
    push(level, first, previous);
}

void SkipListNodePool::endRead(NodeHeader* node)
{
    std::uint32_t references =
        node->d_references.fetch_sub(k_READER, std::memory_order_acq_rel) - k_READER;
    // A newly arrived reader makes this exchange fail and takes over the duty to push.
    if (references == k_RELEASED &&
        node->d_references.compare_exchange_strong(references, 0, std::memory_order_acq_rel)) {
        push(node->d_level, node, node);
    }
}

SkipListNodePool::NodeHeader* SkipListNodePool::allocate(int level)
{
    QV_ASSERT_OPT(0 <= level && level < k_NUM_LEVELS);
    std::atomic<NodeHeader*>& head = d_levels[level].d_head;
    for (;;) {
        NodeHeader* node = head.load(std::memory_order_acquire);
        if (!node) {
            LockGuard guard(&d_mutex);
            // Another thread may have refilled the level while this one waited for the mutex.
            if (!head.load(std::memory_order_acquire)) {
                refill(level);
            }
            continue;
        }
        // Announce the read, so that the node cannot come back to the free
        // list with another link while its link is read here.
        std::uint32_t references =
            node->d_references.fetch_add(k_READER, std::memory_order_acq_rel) + k_READER;
        for (int i = 0; i < 3 && references / k_READER > 1 && head.load() == node; ++i) {
            references = node->d_references.load(std::memory_order_acquire);
        }
        NodeHeader* expected = node;
        if (head.load(std::memory_order_acquire) == node &&
            head.compare_exchange_strong(expected,
                                         node->d_freeNext.load(std::memory_order_relaxed),
                                         std::memory_order_acq_rel, std::memory_order_relaxed)) {
            // Other readers may still be counted, so the word need not be zero when the node is
            // handed out.
            node->d_references.fetch_sub(k_READER, std::memory_order_acq_rel);
            node->d_freeNext.store(nullptr, std::memory_order_relaxed);
            return node;
        }
        endRead(node);
    }
}

// The live count must be 0, since `endRead` compares the whole word with `k_RELEASED`. With two
// readers, 0x400000 becomes 0x500000 here; their exits leave 0x300000 and then 0x100000, at which
// the second one pushes. A reader arriving between load and exchange makes the exchange fail, and
// the choice is made again.
void SkipListNodePool::deallocate(NodeHeader* node)
{
    std::uint32_t references = node->d_references.load(std::memory_order_acquire);
    for (;;) {
        if (references / k_READER == 0) {
            if (node->d_references.compare_exchange_weak(references, 0,
                                                         std::memory_order_acq_rel)) {
                push(node->d_level, node, node);
                return;
            }
        }
        else if (node->d_references.compare_exchange_weak(references, references | k_RELEASED,
                                                          std::memory_order_acq_rel)) {
            // The last thread still reading it pushes it back.
            return;
        }
    }
}

}  // namespace qvlink::foundation
