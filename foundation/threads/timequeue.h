#ifndef FOUNDATION_THREADS_TIMEQUEUE_H
#define FOUNDATION_THREADS_TIMEQUEUE_H

// A thread-safe, time-ordered multiset of (time, data) items that hands out
// an integer handle for every item added, so that the item can later be
// removed or moved in constant time. Items leave the queue by time and, for
// equal times, first in first out.
//
// A handle holds the item's node index (plus one) in its low index bits and
// an iteration count in the bits above; the count advances every time the
// node is freed, so a handle kept after its item has gone is recognised as
// stale even once the node carries another item. Each item also carries a
// key, an untyped pointer-sized value chosen by the caller: removing or
// moving an item takes its handle and its key.
//
// Nodes are allocated one by one, never given back before the queue is
// destroyed, and recycled through a free list. The data of removed items is
// destroyed after the queue's mutex has been released, so that destroying a
// callback never runs under that mutex.

#include <atomic>
#include <cstdint>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/system/assert.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

// An item handed back by a time queue: its time, data, handle and key.
template <class DATA>
class TimeQueueItem {
  public:
    using Key = const void*;

    TimeQueueItem() = default;

    TimeQueueItem(const TimeInterval& time, const DATA& data, int handle, Key key)
    : d_time(time)
    , d_data(data)
    , d_handle(handle)
    , d_key(key)
    {
    }

    const TimeInterval& time() const { return d_time; }
    DATA& data() { return d_data; }
    const DATA& data() const { return d_data; }
    int handle() const { return d_handle; }
    Key key() const { return d_key; }

  private:
    TimeInterval d_time;
    DATA d_data{};
    int d_handle = -1;
    Key d_key = nullptr;
};

template <class DATA>
class TimeQueue {
  public:
    using Handle = int;
    using Key = const void*;
    using Item = TimeQueueItem<DATA>;
    using ItemVector = std::vector<Item, StlAllocator<Item>>;

    // A queue whose handles keep the node index in the low `numIndexBits`
    // bits (2 to 30); it holds at most 2^numIndexBits - 2 items at once.
    explicit TimeQueue(int numIndexBits, Allocator* allocator = nullptr);

    // Destroys every queued item's data, then gives every node back. No
    // other thread may use the queue meanwhile.
    ~TimeQueue();

    TimeQueue(const TimeQueue&) = delete;
    TimeQueue& operator=(const TimeQueue&) = delete;

    // Queues a copy of `data` at `time` behind the items of the same time.
    // Returns the new item's handle, or -1 when the queue is full.
    // `becameEarliest` tells whether the item is now the earliest and the
    // only one of its time; `remainingCount` receives the new length.
    Handle add(const TimeInterval& time, const DATA& data, Key key = nullptr,
               bool* becameEarliest = nullptr, int* remainingCount = nullptr);
    Handle add(const TimeInterval& time, DATA&& data, Key key = nullptr,
               bool* becameEarliest = nullptr, int* remainingCount = nullptr);

    // Removes the item named by `handle` and `key`: 0 when removed (copied
    // to `item` when given), 1 when no such item is queued. `newMinTime` is
    // written only when the queue is not empty afterwards.
    int remove(Handle handle, Key key = nullptr, int* newLength = nullptr,
               TimeInterval* newMinTime = nullptr, Item* item = nullptr);

    // Moves a queued item to `newTime`, behind the items already there: 0
    // on success, 1 when `handle` and `key` do not name a queued item.
    int update(Handle handle, Key key, const TimeInterval& newTime,
               bool* becameEarliest = nullptr);

    // Removes up to `maxCount` items whose time is at or before `time`,
    // earliest first, appending them to `items` when given. `newMinTime` is
    // written only when items remain.
    void popDue(const TimeInterval& time, int maxCount, ItemVector* items = nullptr,
                int* newLength = nullptr, TimeInterval* newMinTime = nullptr);

    // Removes every item, earliest first, appending them to `items` when
    // given.
    void removeAll(ItemVector* items = nullptr);

    // The number of queued items; may be read without any lock.
    int length() const { return d_length.load(std::memory_order_relaxed); }

    bool isEmpty() const { return length() == 0; }

    Allocator* allocator() const { return d_allocator_p; }

  private:
    struct Node {
        std::uint32_t d_handle;
        TimeInterval d_time;
        Key d_key;
        Node* d_prev_p;  // null while not queued
        Node* d_next_p;  // the free-list link while free
        alignas(DATA) unsigned char d_data[sizeof(DATA)];

        DATA& data() { return *std::launder(reinterpret_cast<DATA*>(d_data)); }
    };

    using Map = std::map<TimeInterval, Node*, std::less<TimeInterval>,
                         StlAllocator<std::pair<const TimeInterval, Node*>>>;
    using NodeArray = std::vector<Node*, StlAllocator<Node*>>;

    template <class Construct>
    Handle addNode(const TimeInterval& time, Key key, bool* becameEarliest, int* remainingCount,
                   Construct construct);

    // With the mutex held: the queued node named by `handle` and `key`, or
    // null.
    Node* findNode(Handle handle, Key key) const;

    // With the mutex held: links `node` at the tail of its time's list.
    void linkAtTail(Node* node);

    // With the mutex held: unlinks a queued `node`.
    void unlink(Node* node);

    // With the mutex held: advances the node's iteration count and marks it
    // not queued.
    void retire(Node* node);

    // With the mutex held: true when `node` is the first of the earliest
    // time and alone there.
    bool isEarliestAlone(Node* node) const
    {
        return d_map.begin()->second == node && node->d_next_p == node;
    }

    // Pops the free list's head; the caller holds the mutex (pops are
    // serialised, pushes are not).
    Node* popFree();

    // Pushes the chain `first` .. `last` (linked through d_next_p).
    void pushFree(Node* first, Node* last);

    // Destroys the data of a chain of retired nodes and pushes it on the
    // free list; called without the mutex.
    void releaseChain(Node* first);

    std::uint32_t d_indexMask;
    std::uint32_t d_iterationMask;
    std::uint32_t d_iterationIncrement;
    Mutex d_mutex;
    NodeArray d_nodes;
    std::atomic<Node*> d_freeList{nullptr};
    Map d_map;
    std::atomic<int> d_length{0};
    Allocator* d_allocator_p;
};

// ---------------------------------------------------------------------------
// TimeQueue: implementation

template <class DATA>
TimeQueue<DATA>::TimeQueue(int numIndexBits, Allocator* allocator)
: d_indexMask(0)
, d_iterationMask(0)
, d_iterationIncrement(0)
, d_nodes(StlAllocator<Node*>(allocator))
, d_map(StlAllocator<std::pair<const TimeInterval, Node*>>(allocator))
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
    QV_ASSERT_OPT(numIndexBits >= 2 && numIndexBits <= 30);
    d_iterationIncrement = std::uint32_t(1) << numIndexBits;
    d_indexMask = d_iterationIncrement - 1;
    d_iterationMask = ~d_indexMask;
}

template <class DATA>
TimeQueue<DATA>::~TimeQueue()
{
    removeAll();
    for (Node* node : d_nodes) {
        node->~Node();
        d_allocator_p->deallocate(node);
    }
}

template <class DATA>
typename TimeQueue<DATA>::Node* TimeQueue<DATA>::popFree()
{
    Node* head = d_freeList.load(std::memory_order_acquire);
    while (head && !d_freeList.compare_exchange_weak(head, head->d_next_p,
                                                     std::memory_order_acquire,
                                                     std::memory_order_acquire)) {
    }
    return head;
}

template <class DATA>
void TimeQueue<DATA>::pushFree(Node* first, Node* last)
{
    Node* head = d_freeList.load(std::memory_order_relaxed);
    do {
        last->d_next_p = head;
    } while (!d_freeList.compare_exchange_weak(head, first, std::memory_order_release,
                                               std::memory_order_relaxed));
}

template <class DATA>
void TimeQueue<DATA>::releaseChain(Node* first)
{
    if (!first) {
        return;
    }
    Node* last = first;
    for (Node* node = first;; node = node->d_next_p) {
        node->data().~DATA();
        last = node;
        if (!node->d_next_p) {
            break;
        }
    }
    pushFree(first, last);
}

template <class DATA>
typename TimeQueue<DATA>::Node* TimeQueue<DATA>::findNode(Handle handle, Key key) const
{
    const std::uint32_t bits = static_cast<std::uint32_t>(handle);
    const std::uint32_t index = bits & d_indexMask;
    if (index == 0 || index > d_nodes.size()) {
        return nullptr;
    }
    Node* node = d_nodes[index - 1];
    if (node->d_handle != bits || node->d_key != key) {
        return nullptr;
    }
    return node;
}

template <class DATA>
void TimeQueue<DATA>::linkAtTail(Node* node)
{
    const auto [it, inserted] = d_map.try_emplace(node->d_time, node);
    if (inserted) {
        node->d_prev_p = node;
        node->d_next_p = node;
        return;
    }
    Node* first = it->second;
    Node* last = first->d_prev_p;
    last->d_next_p = node;
    node->d_prev_p = last;
    node->d_next_p = first;
    first->d_prev_p = node;
}

template <class DATA>
void TimeQueue<DATA>::unlink(Node* node)
{
    const auto it = d_map.find(node->d_time);
    if (node->d_next_p == node) {
        d_map.erase(it);
        return;
    }
    node->d_prev_p->d_next_p = node->d_next_p;
    node->d_next_p->d_prev_p = node->d_prev_p;
    if (it->second == node) {
        it->second = node->d_next_p;
    }
}

template <class DATA>
void TimeQueue<DATA>::retire(Node* node)
{
    std::uint32_t handle = node->d_handle;
    handle = (handle & d_indexMask) | ((handle + d_iterationIncrement) & d_iterationMask);
    if ((handle & d_iterationMask) == 0) {
        // No handle ever has a zero iteration count.
        handle += d_iterationIncrement;
    }
    node->d_handle = handle;
    node->d_prev_p = nullptr;
    node->d_next_p = nullptr;
}

template <class DATA>
template <class Construct>
typename TimeQueue<DATA>::Handle TimeQueue<DATA>::addNode(const TimeInterval& time, Key key,
                                                          bool* becameEarliest,
                                                          int* remainingCount,
                                                          Construct construct)
{
    LockGuard guard(&d_mutex);
    Node* node = popFree();
    if (!node) {
        if (d_nodes.size() >= d_indexMask - 1) {
            return -1;
        }
        void* memory = d_allocator_p->allocate(sizeof(Node));
        try {
            d_nodes.push_back(static_cast<Node*>(memory));
        }
        catch (...) {
            d_allocator_p->deallocate(memory);
            throw;
        }
        node = new (memory) Node;
        node->d_handle = static_cast<std::uint32_t>(d_nodes.size()) | d_iterationIncrement;
        node->d_prev_p = nullptr;
        node->d_next_p = nullptr;
    }
    // A node that fails to take its item goes back unused: its handle was
    // never given out.
    try {
        construct(static_cast<void*>(node->d_data));
    }
    catch (...) {
        pushFree(node, node);
        throw;
    }
    node->d_time = time;
    node->d_key = key;
    try {
        linkAtTail(node);
    }
    catch (...) {
        node->data().~DATA();
        node->d_prev_p = nullptr;
        pushFree(node, node);
        throw;
    }
    const int length = d_length.fetch_add(1, std::memory_order_relaxed) + 1;
    if (becameEarliest) {
        *becameEarliest = isEarliestAlone(node);
    }
    if (remainingCount) {
        *remainingCount = length;
    }
    return static_cast<Handle>(node->d_handle);
}

template <class DATA>
typename TimeQueue<DATA>::Handle TimeQueue<DATA>::add(const TimeInterval& time, const DATA& data,
                                                      Key key, bool* becameEarliest,
                                                      int* remainingCount)
{
    return addNode(time, key, becameEarliest, remainingCount,
                   [&data](void* address) { new (address) DATA(data); });
}

template <class DATA>
typename TimeQueue<DATA>::Handle TimeQueue<DATA>::add(const TimeInterval& time, DATA&& data,
                                                      Key key, bool* becameEarliest,
                                                      int* remainingCount)
{
    return addNode(time, key, becameEarliest, remainingCount,
                   [&data](void* address) { new (address) DATA(std::move(data)); });
}

template <class DATA>
int TimeQueue<DATA>::remove(Handle handle, Key key, int* newLength, TimeInterval* newMinTime,
                            Item* item)
{
    Node* node;
    {
        LockGuard guard(&d_mutex);
        node = findNode(handle, key);
        if (!node || !node->d_prev_p) {
            return 1;
        }
        if (item) {
            *item = Item(node->d_time, node->data(), handle, key);
        }
        unlink(node);
        retire(node);
        const int length = d_length.fetch_sub(1, std::memory_order_relaxed) - 1;
        if (newLength) {
            *newLength = length;
        }
        if (newMinTime && !d_map.empty()) {
            *newMinTime = d_map.begin()->first;
        }
    }
    releaseChain(node);
    return 0;
}

template <class DATA>
int TimeQueue<DATA>::update(Handle handle, Key key, const TimeInterval& newTime,
                            bool* becameEarliest)
{
    LockGuard guard(&d_mutex);
    Node* node = findNode(handle, key);
    if (!node) {
        return 1;
    }
    // Make room for the new time first, so that a failure leaves the item
    // where it was.
    const auto it = d_map.try_emplace(newTime, nullptr).first;
    if (it->second != node || node->d_next_p != node) {
        unlink(node);  // never erases `it`: the node is not alone there
        node->d_time = newTime;
        Node* first = it->second;
        if (!first) {
            it->second = node;
            node->d_prev_p = node;
            node->d_next_p = node;
        }
        else {
            Node* last = first->d_prev_p;
            last->d_next_p = node;
            node->d_prev_p = last;
            node->d_next_p = first;
            first->d_prev_p = node;
        }
    }
    if (becameEarliest) {
        *becameEarliest = isEarliestAlone(node);
    }
    return 0;
}

template <class DATA>
void TimeQueue<DATA>::popDue(const TimeInterval& time, int maxCount, ItemVector* items,
                             int* newLength, TimeInterval* newMinTime)
{
    Node* retired = nullptr;
    {
        LockGuard guard(&d_mutex);
        while (maxCount > 0 && !d_map.empty()) {
            const auto it = d_map.begin();
            if (time < it->first) {
                break;
            }
            Node* node = it->second;
            if (items) {
                items->emplace_back(it->first, node->data(),
                                    static_cast<Handle>(node->d_handle), node->d_key);
            }
            if (node->d_next_p == node) {
                d_map.erase(it);
            }
            else {
                node->d_prev_p->d_next_p = node->d_next_p;
                node->d_next_p->d_prev_p = node->d_prev_p;
                it->second = node->d_next_p;
            }
            retire(node);
            node->d_next_p = retired;
            retired = node;
            d_length.fetch_sub(1, std::memory_order_relaxed);
            --maxCount;
        }
        if (newLength) {
            *newLength = d_length.load(std::memory_order_relaxed);
        }
        if (newMinTime && !d_map.empty()) {
            *newMinTime = d_map.begin()->first;
        }
    }
    releaseChain(retired);
}

template <class DATA>
void TimeQueue<DATA>::removeAll(ItemVector* items)
{
    Node* retired = nullptr;
    {
        LockGuard guard(&d_mutex);
        if (items) {
            items->reserve(items->size() + static_cast<std::size_t>(d_length.load()));
        }
        for (const auto& entry : d_map) {
            Node* node = entry.second;
            do {
                if (items) {
                    items->emplace_back(entry.first, node->data(),
                                        static_cast<Handle>(node->d_handle), node->d_key);
                }
                node = node->d_next_p;
            } while (node != entry.second);
        }
        for (const auto& entry : d_map) {
            Node* node = entry.second;
            Node* const first = node;
            do {
                Node* next = node->d_next_p;
                retire(node);
                node->d_next_p = retired;
                retired = node;
                node = next;
            } while (node != first);
        }
        d_map.clear();
        d_length.store(0, std::memory_order_relaxed);
    }
    releaseChain(retired);
}

}  // namespace qvlink::foundation

#endif
