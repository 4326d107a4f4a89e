#ifndef FOUNDATION_THREADS_OBJECTCATALOG_H
#define FOUNDATION_THREADS_OBJECTCATALOG_H

// A thread-safe set of values addressed by integer handles. A handle is
// laid out as
//   bits 0 to 22   the index of the value's node,
//   bit 23         0x800000, set in every handle given out,
//   bits 24 to 31  the generation: how often the node was reused, mod 256,
// so a handle kept after its value was removed fails instead of reaching the
// value that reuses the node (until the generation has gone round).
//
// Values are copied in and out under the catalog's reader-writer lock, and
// destroyed under it.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/memory/pool.h"
#include "foundation/threads/readerwriterlock.h"

namespace qvlink::foundation {

template <class TYPE>
class ObjectCatalog {
  public:
    using Handle = int;
    using ValueVector = std::vector<TYPE, StlAllocator<TYPE>>;

    static constexpr std::uint32_t k_INDEX_MASK = 0x7FFFFF;
    static constexpr std::uint32_t k_BUSY_BIT = 0x800000;
    static constexpr std::uint32_t k_GENERATION_INCREMENT = 0x1000000;

    explicit ObjectCatalog(Allocator* allocator = nullptr);

    // Destroys every held value.
    ~ObjectCatalog();

    ObjectCatalog(const ObjectCatalog&) = delete;
    ObjectCatalog& operator=(const ObjectCatalog&) = delete;

    // Stores a copy of `value` and returns its handle.
    Handle add(const TYPE& value);

    // 0 when `handle` named a held value, which is then moved to `value`
    // when given and destroyed in the catalog; non-zero otherwise.
    int remove(Handle handle, TYPE* value = nullptr);

    // 0 and a copy of the value in `value` (when given) when `handle` names a
    // held value; non-zero otherwise.
    int find(Handle handle, TYPE* value = nullptr) const;

    // Destroys every held value, appending it to `values` first when given.
    // The nodes stay for later values, each under its next generation:
    // handles given out before stay invalid.
    void removeAll(ValueVector* values = nullptr);

    // Calls `visitor(handle, value)` for every held value in node order,
    // under the read lock: the visitor must not call back into the catalog.
    template <class VISITOR>
    void forEach(VISITOR&& visitor) const;

    // The number of held values.
    int length() const;

  private:
    struct Node {
        // The value, or the free-list link while the node is free.
        alignas(TYPE) alignas(Node*) unsigned char
            d_storage[sizeof(TYPE) > sizeof(Node*) ? sizeof(TYPE) : sizeof(Node*)];
        std::uint32_t d_handle;

        TYPE& value() { return *std::launder(reinterpret_cast<TYPE*>(d_storage)); }
        Node*& next() { return *std::launder(reinterpret_cast<Node**>(d_storage)); }
    };

    using NodeArray = std::vector<Node*, StlAllocator<Node*>>;

    static_assert(alignof(Node) <= 8, "the node pool aligns its blocks to 8 bytes");

    // With the lock held: the node holding the value of `handle`, or null.
    Node* findNode(Handle handle) const;

    // With the lock held for writing: puts a node whose value is gone on the
    // free list under its next generation.
    void freeNode(Node* node);

    NodeArray d_nodes;
    Pool d_pool;
    Node* d_freeList_p = nullptr;
    int d_length = 0;
    mutable ReaderWriterLock d_lock;
};

// ---------------------------------------------------------------------------
// ObjectCatalog: implementation

template <class TYPE>
ObjectCatalog<TYPE>::ObjectCatalog(Allocator* allocator)
: d_nodes(StlAllocator<Node*>(allocator))
, d_pool(sizeof(Node), allocator)
{
}

template <class TYPE>
ObjectCatalog<TYPE>::~ObjectCatalog()
{
    removeAll();
}

template <class TYPE>
typename ObjectCatalog<TYPE>::Node* ObjectCatalog<TYPE>::findNode(Handle handle) const
{
    const std::uint32_t bits = static_cast<std::uint32_t>(handle);
    const std::uint32_t index = bits & k_INDEX_MASK;
    if (index >= d_nodes.size() || !(bits & k_BUSY_BIT)) {
        return nullptr;
    }
    Node* node = d_nodes[index];
    return node->d_handle == bits ? node : nullptr;
}

template <class TYPE>
void ObjectCatalog<TYPE>::freeNode(Node* node)
{
    node->d_handle = (node->d_handle + k_GENERATION_INCREMENT) & ~k_BUSY_BIT;
    new (node->d_storage) Node*(d_freeList_p);
    d_freeList_p = node;
}

template <class TYPE>
typename ObjectCatalog<TYPE>::Handle ObjectCatalog<TYPE>::add(const TYPE& value)
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_WRITE);
    Node* node = d_freeList_p;
    const bool reused = node != nullptr;
    if (reused) {
        d_freeList_p = node->next();
    }
    else {
        node = static_cast<Node*>(d_pool.allocate());
        try {
            d_nodes.push_back(node);
        }
        catch (...) {
            d_pool.deallocate(node);
            throw;
        }
        node->d_handle = static_cast<std::uint32_t>(d_nodes.size() - 1);
    }
    node->d_handle |= k_BUSY_BIT;
    try {
        new (node->d_storage) TYPE(value);
    }
    catch (...) {
        if (reused) {
            freeNode(node);
        }
        else {
            d_nodes.pop_back();
            d_pool.deallocate(node);
        }
        throw;
    }
    ++d_length;
    return static_cast<Handle>(node->d_handle);
}

template <class TYPE>
int ObjectCatalog<TYPE>::remove(Handle handle, TYPE* value)
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_WRITE);
    Node* node = findNode(handle);
    if (!node) {
        return 1;
    }
    if (value) {
        *value = std::move(node->value());
    }
    node->value().~TYPE();
    freeNode(node);
    --d_length;
    return 0;
}

template <class TYPE>
int ObjectCatalog<TYPE>::find(Handle handle, TYPE* value) const
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_READ);
    Node* node = findNode(handle);
    if (!node) {
        return 1;
    }
    if (value) {
        *value = node->value();
    }
    return 0;
}

template <class TYPE>
void ObjectCatalog<TYPE>::removeAll(ValueVector* values)
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_WRITE);
    if (values) {
        values->reserve(values->size() + static_cast<std::size_t>(d_length));
    }
    // Each held node goes to the free list under its next generation, as
    // `remove` does, so that a handle kept from before never names a value
    // added afterwards.
    for (Node* node : d_nodes) {
        if (node->d_handle & k_BUSY_BIT) {
            if (values) {
                values->push_back(std::move(node->value()));
            }
            node->value().~TYPE();
            freeNode(node);
        }
    }
    d_length = 0;
}

template <class TYPE>
template <class VISITOR>
void ObjectCatalog<TYPE>::forEach(VISITOR&& visitor) const
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_READ);
    for (Node* node : d_nodes) {
        if (node->d_handle & k_BUSY_BIT) {
            const TYPE& value = node->value();
            visitor(static_cast<Handle>(node->d_handle), value);
        }
    }
}

template <class TYPE>
int ObjectCatalog<TYPE>::length() const
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_READ);
    return d_length;
}

}  // namespace qvlink::foundation

#endif
