#ifndef FOUNDATION_THREADS_SKIPLIST_H
#define FOUNDATION_THREADS_SKIPLIST_H

// The ordered lists of the skip-list event scheduler: a skip list of
// reference-counted nodes ordered by a 64-bit key, the per-level node pools
// the nodes come from, and the handle through which a caller keeps a node.
//
// A node's 32-bit reference word counts live references in bits 0 to 19
// (the list, a handle, the dispatcher); bit 20 marks a node being released
// while other threads still look at it in a free list; bits 21 and up count
// those threads. A node is released when its last live reference goes: its
// payload is destroyed and the node returns to its level's free list, by the
// releasing thread or, when threads still inspect it there, by the last of
// them, so it is pushed back exactly once.
//
// Free lists are lock-free; a popping thread announces itself in the head
// node's reader count before reading its link, and a node with readers is
// never pushed back, so a stale link can never be installed (the ABA
// problem). Refills take the pool's mutex and double each time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "foundation/memory/allocator.h"
#include "foundation/memory/blocklist.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class SkipListNodePool {
  public:
    static constexpr int k_NUM_LEVELS = 32;
    static constexpr std::uint32_t k_REFERENCE_MASK = 0xFFFFF;  // bits 0 to 19
    static constexpr std::uint32_t k_RELEASED = 0x100000;       // bit 20
    static constexpr std::uint32_t k_READER = 0x200000;         // bits 21 and up

    // The part of every node that the pool manages.
    struct NodeHeader {
        std::atomic<std::uint32_t> d_references{0};
        std::int32_t d_level = 0;
        std::atomic<NodeHeader*> d_freeNext{nullptr};
    };

    // Nodes of level L take `baseSize` + (L + 1) x `levelSize` bytes; the
    // first bytes of each node are its `NodeHeader`.
    SkipListNodePool(std::size_t baseSize, std::size_t levelSize, Allocator* allocator = nullptr);

    // Frees every block; no node may be in use.
    ~SkipListNodePool();

    SkipListNodePool(const SkipListNodePool&) = delete;
    SkipListNodePool& operator=(const SkipListNodePool&) = delete;

    // A node of `level` (0 to 31) with no live reference.
    NodeHeader* allocate(int level);

    // Returns a node whose live references have all gone to its free list.
    void deallocate(NodeHeader* node);

    std::size_t nodeSize(int level) const
    {
        return d_baseSize + static_cast<std::size_t>(level + 1) * d_levelSize;
    }

  private:
    struct LevelPool {
        std::atomic<NodeHeader*> d_head{nullptr};
        std::int64_t d_refillCount = 1;  // under the mutex
    };

    // Ends a reader's look at `node`; the last reader of a node marked
    // released pushes it back.
    void endRead(NodeHeader* node);

    void push(int level, NodeHeader* first, NodeHeader* last);

    // With the mutex held: adds a block of nodes to `level`.
    void refill(int level);

    std::size_t d_baseSize;
    std::size_t d_levelSize;
    LevelPool d_levels[k_NUM_LEVELS];
    BlockList d_blocks;
    Mutex d_mutex;
};

// A skip list of reference-counted nodes carrying a `PAYLOAD`, ordered by
// key; equal keys keep insertion order. Thread-safe: linking is serialised
// on the list's mutex.
template <class PAYLOAD>
class SkipList {
  public:
    static constexpr int k_MAX_LEVEL = SkipListNodePool::k_NUM_LEVELS - 1;

    struct Node;

    struct Link {
        Node* d_next_p;
        Node* d_prev_p;
    };

    struct Node {
        SkipListNodePool::NodeHeader d_header;
        std::int64_t d_key = 0;
        bool d_linked = false;  // under the list's mutex
        alignas(PAYLOAD) unsigned char d_payload[sizeof(PAYLOAD)];

        PAYLOAD& payload() { return *std::launder(reinterpret_cast<PAYLOAD*>(d_payload)); }
        int level() const { return d_header.d_level; }
        std::int64_t key() const { return d_key; }
        Link* links()
        {
            return reinterpret_cast<Link*>(reinterpret_cast<char*>(this) + k_LINKS_OFFSET);
        }
    };

    explicit SkipList(Allocator* allocator = nullptr);

    // Releases the list's reference of every linked node. Nodes still
    // referenced elsewhere (by a handle) must be released before.
    ~SkipList();

    SkipList(const SkipList&) = delete;
    SkipList& operator=(const SkipList&) = delete;

    // A new, unlinked node of a drawn level holding `payload` under `key`,
    // with `references` live references.
    Node* createNode(const PAYLOAD& payload, std::int64_t key, int references);

    // Links `node` behind the nodes of equal key; with `lock` clear the
    // caller holds the list's mutex. Returns whether it is now the first.
    bool insert(Node* node, bool lock = true);

    // The first node with a reference added for the caller, or null.
    Node* front();

    // Unlinks `node`: 0 when it was linked, 1 when not.
    int remove(Node* node);

    // Moves a linked `node` to `key`, before the nodes of equal key: 0, or 1
    // when the node is not linked.
    int update(Node* node, std::int64_t key);

    void addReference(Node* node)
    {
        node->d_header.d_references.fetch_add(1, std::memory_order_relaxed);
    }

    // Drops one live reference; the last one destroys the payload and
    // returns the node to its pool.
    void releaseReference(Node* node);

    // The number of linked nodes.
    int length() const;

    // The level the next node would get; advances the generator. For the
    // list's own use and its tests.
    int drawLevel();

  private:
    static constexpr std::size_t k_LINKS_OFFSET =
        (sizeof(Node) + alignof(Link) - 1) / alignof(Link) * alignof(Link);

    // With the mutex held: links `node` at its key, behind equal keys or,
    // with `beforeEqual` set, before them.
    void link(Node* node, bool beforeEqual);

    // With the mutex held: unlinks a linked node.
    void unlink(Node* node);

    Node* makeSentinel();

    std::uint32_t d_seed = 0x12B9B0A1;
    std::uint32_t d_randomBits = 1;  // 1: used up
    int d_topLevel = 0;
    Node* d_head_p;
    Node* d_tail_p;
    mutable Mutex d_mutex;
    int d_length = 0;
    SkipListNodePool d_pool;
    Allocator* d_allocator_p;
};

// Keeps one reference to a node of a skip list. Not thread-safe itself; it
// must not outlive its list.
template <class PAYLOAD>
class SkipListHandle {
  public:
    using List = SkipList<PAYLOAD>;
    using Node = typename List::Node;

    SkipListHandle() = default;

    SkipListHandle(const SkipListHandle& other)
    : d_list_p(other.d_list_p)
    , d_node_p(other.d_node_p)
    {
        if (d_node_p) {
            d_list_p->addReference(d_node_p);
        }
    }

    SkipListHandle(SkipListHandle&& other) noexcept
    : d_list_p(std::exchange(other.d_list_p, nullptr))
    , d_node_p(std::exchange(other.d_node_p, nullptr))
    {
    }

    SkipListHandle& operator=(SkipListHandle other) noexcept
    {
        std::swap(d_list_p, other.d_list_p);
        std::swap(d_node_p, other.d_node_p);
        return *this;
    }

    ~SkipListHandle() { release(); }

    // Drops the reference; the handle is empty afterwards.
    void release()
    {
        if (d_node_p) {
            d_list_p->releaseReference(d_node_p);
        }
        d_list_p = nullptr;
        d_node_p = nullptr;
    }

    bool isEmpty() const { return d_node_p == nullptr; }

    List* list() const { return d_list_p; }
    Node* node() const { return d_node_p; }

    // Releases what the handle held and takes over one reference to `node`
    // of `list`, which the caller has already counted.
    void adopt(List* list, Node* node)
    {
        release();
        d_list_p = list;
        d_node_p = node;
    }

  private:
    List* d_list_p = nullptr;
    Node* d_node_p = nullptr;
};

// ---------------------------------------------------------------------------
// SkipList: implementation

template <class PAYLOAD>
SkipList<PAYLOAD>::SkipList(Allocator* allocator)
: d_pool(k_LINKS_OFFSET, sizeof(Link), allocator)
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
    d_head_p = makeSentinel();
    d_tail_p = makeSentinel();
    for (int level = 0; level <= k_MAX_LEVEL; ++level) {
        d_head_p->links()[level] = Link{d_tail_p, nullptr};
        d_tail_p->links()[level] = Link{nullptr, d_head_p};
    }
}

template <class PAYLOAD>
typename SkipList<PAYLOAD>::Node* SkipList<PAYLOAD>::makeSentinel()
{
    void* memory = d_allocator_p->allocate(k_LINKS_OFFSET + (k_MAX_LEVEL + 1) * sizeof(Link));
    Node* node = new (memory) Node;
    node->d_header.d_level = k_MAX_LEVEL;
    return node;
}

template <class PAYLOAD>
SkipList<PAYLOAD>::~SkipList()
{
    Node* node = d_head_p->links()[0].d_next_p;
    while (node != d_tail_p) {
        Node* next = node->links()[0].d_next_p;
        node->d_linked = false;
        releaseReference(node);
        node = next;
    }
    for (Node* sentinel : {d_head_p, d_tail_p}) {
        sentinel->~Node();
        d_allocator_p->deallocate(sentinel);
    }
}

template <class PAYLOAD>
int SkipList<PAYLOAD>::drawLevel()
{
    // Each pair of zero bits from the low end raises the level by one, so
    // each level is four times less likely than the one below.
    int level = 0;
    for (;;) {
        if (d_randomBits == 1) {
            d_seed = d_seed * 1103515245u + 12345u;
            d_randomBits = ((d_seed >> 16) & 0x3FFF) | 0x4000;
        }
        const std::uint32_t pair = d_randomBits & 3;
        d_randomBits >>= 2;
        if (pair != 0 || level == k_MAX_LEVEL) {
            return level;
        }
        ++level;
    }
}

template <class PAYLOAD>
typename SkipList<PAYLOAD>::Node* SkipList<PAYLOAD>::createNode(const PAYLOAD& payload,
                                                                std::int64_t key,
                                                                int references)
{
    int level;
    {
        LockGuard guard(&d_mutex);
        level = drawLevel();
    }
    auto* node = static_cast<Node*>(static_cast<void*>(d_pool.allocate(level)));
    try {
        new (node->d_payload) PAYLOAD(payload);
    }
    catch (...) {
        d_pool.deallocate(&node->d_header);
        throw;
    }
    node->d_key = key;
    node->d_linked = false;
    node->d_header.d_references.fetch_add(static_cast<std::uint32_t>(references),
                                           std::memory_order_relaxed);
    return node;
}

template <class PAYLOAD>
void SkipList<PAYLOAD>::link(Node* node, bool beforeEqual)
{
    const int nodeLevel = node->level();
    if (nodeLevel > d_topLevel) {
        d_topLevel = nodeLevel;
    }
    const std::int64_t key = node->d_key;
    // Walk from the tail towards the head, starting each level at the node
    // where the level above stopped.
    Node* successor = d_tail_p;
    for (int level = d_topLevel; level >= 0; --level) {
        Node* predecessor = successor->links()[level].d_prev_p;
        while (predecessor != d_head_p &&
               (key < predecessor->d_key || (beforeEqual && key == predecessor->d_key))) {
            successor = predecessor;
            predecessor = predecessor->links()[level].d_prev_p;
        }
        if (level <= nodeLevel) {
            node->links()[level] = Link{successor, predecessor};
            predecessor->links()[level].d_next_p = node;
            successor->links()[level].d_prev_p = node;
        }
    }
    node->d_linked = true;
}

template <class PAYLOAD>
void SkipList<PAYLOAD>::unlink(Node* node)
{
    for (int level = node->level(); level >= 0; --level) {
        Link& links = node->links()[level];
        links.d_prev_p->links()[level].d_next_p = links.d_next_p;
        links.d_next_p->links()[level].d_prev_p = links.d_prev_p;
    }
    node->d_linked = false;
}

template <class PAYLOAD>
bool SkipList<PAYLOAD>::insert(Node* node, bool lock)
{
    LockGuard guard(lock ? &d_mutex : nullptr);
    link(node, false);
    ++d_length;
    return d_head_p->links()[0].d_next_p == node;
}

template <class PAYLOAD>
typename SkipList<PAYLOAD>::Node* SkipList<PAYLOAD>::front()
{
    LockGuard guard(&d_mutex);
    Node* node = d_head_p->links()[0].d_next_p;
    if (node == d_tail_p) {
        return nullptr;
    }
    addReference(node);
    return node;
}

template <class PAYLOAD>
int SkipList<PAYLOAD>::remove(Node* node)
{
    LockGuard guard(&d_mutex);
    if (!node->d_linked) {
        return 1;
    }
    unlink(node);
    --d_length;
    return 0;
}

template <class PAYLOAD>
int SkipList<PAYLOAD>::update(Node* node, std::int64_t key)
{
    LockGuard guard(&d_mutex);
    if (!node->d_linked) {
        return 1;
    }
    unlink(node);
    node->d_key = key;
    link(node, true);
    return 0;
}

template <class PAYLOAD>
void SkipList<PAYLOAD>::releaseReference(Node* node)
{
    const std::uint32_t references =
        node->d_header.d_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((references & SkipListNodePool::k_REFERENCE_MASK) == 0) {
        node->payload().~PAYLOAD();
        d_pool.deallocate(&node->d_header);
    }
}

template <class PAYLOAD>
int SkipList<PAYLOAD>::length() const
{
    LockGuard guard(&d_mutex);
    return d_length;
}

}  // namespace qvlink::foundation

#endif
