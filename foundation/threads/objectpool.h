#ifndef FOUNDATION_THREADS_OBJECTPOOL_H
#define FOUNDATION_THREADS_OBJECTPOOL_H

// A lock-free pool of reusable objects. Objects are made by a creator (a
// callable taking the address to construct at and the pool's allocator),
// handed out by `getObject`, reset by the resetter when given back with
// `releaseObject`, and destroyed only with the pool.
//
// Growth: with a replenish count r the pool creates |r| objects when it runs
// dry; a negative r then doubles (or turns positive once below -31), so a
// pool built with -1 grows by 1, 2, 4, 8, 16 and then 32 objects at a time.
//
// Each object lives in a slot behind a 16-byte header holding the free-list
// link and a reference word. A taker adds 2 to the word of the head slot
// before it tries to pop it; a slot given back while such a taker still
// holds it is only marked (its word made odd) and that taker takes it over
// directly. So a slot never returns to the free list while a thread may pop
// it with a stale link, which is what keeps the lock-free stack safe from
// the ABA problem; slot memory is never freed before the pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>

#include "foundation/memory/allocator.h"
#include "foundation/memory/blocklist.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

// Makes objects of a type.
template <class TYPE>
class Factory {
  public:
    virtual ~Factory() = default;
    virtual TYPE* createObject() = 0;
};

// Takes back objects made by a factory.
template <class TYPE>
class Deleter {
  public:
    virtual ~Deleter() = default;
    virtual void deleteObject(TYPE* object) = 0;
};

// The resetters and the default creator of object pools.
struct ObjectPoolFunctors {
    // Constructs the object with the pool's allocator when the type takes
    // one, else by default construction.
    template <class TYPE>
    struct DefaultCreator {
        void operator()(void* address, Allocator* allocator) const
        {
            if constexpr (std::is_constructible_v<TYPE, Allocator*>) {
                new (address) TYPE(allocator);
            }
            else {
                (void)allocator;
                new (address) TYPE();
            }
        }
    };

    // Leaves a given-back object as it is.
    template <class TYPE>
    struct Nil {
        void operator()(TYPE*) const {}
    };

    // Calls the object's `clear`.
    template <class TYPE>
    struct Clear {
        void operator()(TYPE* object) const { object->clear(); }
    };

    // Calls the object's `removeAll`.
    template <class TYPE>
    struct RemoveAll {
        void operator()(TYPE* object) const { object->removeAll(); }
    };

    // Calls the object's `reset`.
    template <class TYPE>
    struct Reset {
        void operator()(TYPE* object) const { object->reset(); }
    };
};

template <class TYPE, class CREATOR = ObjectPoolFunctors::DefaultCreator<TYPE>,
          class RESETTER = ObjectPoolFunctors::Nil<TYPE>>
class ObjectPool : public Factory<TYPE>, public Deleter<TYPE> {
  public:
    static constexpr std::uint64_t k_HEADER_SIZE = 16;

    explicit ObjectPool(int replenishCount = -1, Allocator* allocator = nullptr);
    ObjectPool(const CREATOR& creator, int replenishCount, Allocator* allocator = nullptr);

    // Destroys every object ever created (none may be in use), then frees
    // the blocks.
    ~ObjectPool() override;

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // An object for the caller's use; creates more when none is available.
    TYPE* getObject();

    // Resets `object`, which came from this pool, and makes it available.
    void releaseObject(TYPE* object);

    // `releaseObject`.
    void deleteObject(TYPE* object) override { releaseObject(object); }

    // `getObject`.
    TYPE* createObject() override { return getObject(); }

    // Objects created so far.
    int numObjects() const { return d_numObjects.load(std::memory_order_relaxed); }

    // Objects on the free list.
    int numAvailableObjects() const { return d_numAvailable.load(std::memory_order_relaxed); }

  private:
    struct alignas(8) Slot {
        std::atomic<Slot*> d_next_p;
        std::atomic<std::int32_t> d_refs;
    };
    static_assert(sizeof(Slot) <= k_HEADER_SIZE);
    static_assert(alignof(TYPE) <= 8, "slots are aligned to 8 bytes");

    struct BlockHeader {
        BlockHeader* d_next_p;
        std::int64_t d_numSlots;
    };
    static_assert(sizeof(BlockHeader) <= k_HEADER_SIZE);

    static constexpr std::uint64_t k_OBJECT_SIZE = (sizeof(TYPE) + 7) & ~std::uint64_t(7);
    static constexpr std::uint64_t k_SLOT_SIZE = k_HEADER_SIZE + k_OBJECT_SIZE;

    static TYPE* objectOf(Slot* slot)
    {
        return std::launder(reinterpret_cast<TYPE*>(reinterpret_cast<char*>(slot) + k_HEADER_SIZE));
    }

    static Slot* slotOf(TYPE* object)
    {
        return reinterpret_cast<Slot*>(reinterpret_cast<char*>(object) - k_HEADER_SIZE);
    }

    static Slot* slotAt(BlockHeader* block, std::int64_t i)
    {
        return reinterpret_cast<Slot*>(reinterpret_cast<char*>(block) + k_HEADER_SIZE +
                                       std::uint64_t(i) * k_SLOT_SIZE);
    }

    // With the mutex held: creates objects as the replenish count says.
    void replenish();

    // Pushes the chain `first` .. `last` on the free list.
    void push(Slot* first, Slot* last);

    std::atomic<Slot*> d_freeList{nullptr};
    CREATOR d_creator;
    RESETTER d_resetter;
    int d_replenishCount;
    std::atomic<int> d_numAvailable{0};
    std::atomic<int> d_numObjects{0};
    BlockHeader* d_blocks_p = nullptr;  // under the mutex
    BlockList d_blockList;
    Allocator* d_allocator_p;
    Mutex d_mutex;
};

// ---------------------------------------------------------------------------
// ObjectPool: implementation

template <class TYPE, class CREATOR, class RESETTER>
ObjectPool<TYPE, CREATOR, RESETTER>::ObjectPool(int replenishCount, Allocator* allocator)
: ObjectPool(CREATOR(), replenishCount, allocator)
{
}

template <class TYPE, class CREATOR, class RESETTER>
ObjectPool<TYPE, CREATOR, RESETTER>::ObjectPool(const CREATOR& creator, int replenishCount,
                                                Allocator* allocator)
: d_creator(creator)
, d_replenishCount(replenishCount)
, d_blockList(allocator)
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

template <class TYPE, class CREATOR, class RESETTER>
ObjectPool<TYPE, CREATOR, RESETTER>::~ObjectPool()
{
    for (BlockHeader* block = d_blocks_p; block; block = block->d_next_p) {
        for (std::int64_t i = 0; i < block->d_numSlots; ++i) {
            objectOf(slotAt(block, i))->~TYPE();
        }
    }
}

template <class TYPE, class CREATOR, class RESETTER>
void ObjectPool<TYPE, CREATOR, RESETTER>::push(Slot* first, Slot* last)
{
    Slot* head = d_freeList.load(std::memory_order_relaxed);
    do {
        last->d_next_p.store(head, std::memory_order_relaxed);
    } while (!d_freeList.compare_exchange_weak(head, first, std::memory_order_release,
                                               std::memory_order_relaxed));
}

template <class TYPE, class CREATOR, class RESETTER>
void ObjectPool<TYPE, CREATOR, RESETTER>::replenish()
{
    int count = d_replenishCount < 0 ? -d_replenishCount : d_replenishCount;
    if (count == 0) {
        count = 1;
    }
    auto* block = static_cast<BlockHeader*>(
        d_blockList.allocate(k_HEADER_SIZE + std::uint64_t(count) * k_SLOT_SIZE));
    block->d_next_p = nullptr;
    block->d_numSlots = 0;
    for (int i = 0; i < count; ++i) {
        Slot* slot = slotAt(block, i);
        new (slot) Slot;
        slot->d_refs.store(0, std::memory_order_relaxed);
        slot->d_next_p.store(i + 1 < count ? slotAt(block, i + 1) : nullptr,
                             std::memory_order_relaxed);
        try {
            d_creator(static_cast<void*>(objectOf(slot)), d_allocator_p);
        }
        catch (...) {
            for (int j = 0; j < i; ++j) {
                objectOf(slotAt(block, j))->~TYPE();
            }
            throw;  // the block stays in the block list, unused
        }
    }
    block->d_numSlots = count;
    block->d_next_p = d_blocks_p;
    d_blocks_p = block;
    if (d_replenishCount < 0) {
        d_replenishCount = d_replenishCount < -31 ? -d_replenishCount : 2 * d_replenishCount;
    }
    d_numObjects.fetch_add(count, std::memory_order_relaxed);
    d_numAvailable.fetch_add(count, std::memory_order_relaxed);
    push(slotAt(block, 0), slotAt(block, count - 1));
}

template <class TYPE, class CREATOR, class RESETTER>
TYPE* ObjectPool<TYPE, CREATOR, RESETTER>::getObject()
{
    for (;;) {
        Slot* slot = d_freeList.load(std::memory_order_acquire);
        if (!slot) {
            LockGuard guard(&d_mutex);
            if (!d_freeList.load(std::memory_order_acquire)) {
                replenish();
            }
            continue;
        }
        // Claim the slot, so that it cannot go back on the free list while
        // its link is read.
        if (slot->d_refs.fetch_add(2, std::memory_order_acq_rel) + 2 != 2) {
            for (int i = 0; i < 3 && d_freeList.load(std::memory_order_acquire) == slot; ++i) {
            }
        }
        bool taken = false;
        Slot* expected = slot;
        if (d_freeList.load(std::memory_order_acquire) == slot &&
            d_freeList.compare_exchange_strong(expected,
                                               slot->d_next_p.load(std::memory_order_relaxed),
                                               std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
            taken = true;
        }
        else {
            // Give the claim up, unless a releaser has marked the slot for
            // hand-over to this thread.
            std::int32_t refs = slot->d_refs.load(std::memory_order_acquire);
            for (;;) {
                if (refs & 1) {
                    if (slot->d_refs.compare_exchange_weak(refs, refs - 1,
                                                           std::memory_order_acq_rel)) {
                        taken = true;
                        break;
                    }
                }
                else if (slot->d_refs.compare_exchange_weak(refs, refs - 2,
                                                            std::memory_order_acq_rel)) {
                    break;
                }
            }
        }
        if (taken) {
            slot->d_next_p.store(nullptr, std::memory_order_relaxed);
            d_numAvailable.fetch_sub(1, std::memory_order_relaxed);
            return objectOf(slot);
        }
    }
}

template <class TYPE, class CREATOR, class RESETTER>
void ObjectPool<TYPE, CREATOR, RESETTER>::releaseObject(TYPE* object)
{
    d_resetter(object);
    Slot* slot = slotOf(object);
    std::int32_t refs = slot->d_refs.load(std::memory_order_acquire);
    for (;;) {
        if (refs == 2) {
            // Only the owner's claim: the slot goes back on the free list.
            if (slot->d_refs.compare_exchange_weak(refs, 0, std::memory_order_acq_rel)) {
                d_numAvailable.fetch_add(1, std::memory_order_relaxed);
                push(slot, slot);
                return;
            }
        }
        else if (slot->d_refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel)) {
            // A taker still holds a claim: it takes the slot over.
            d_numAvailable.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

}  // namespace qvlink::foundation

#endif
