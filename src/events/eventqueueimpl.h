#ifndef SRC_EVENTS_EVENTQUEUEIMPL_H
#define SRC_EVENTS_EVENTQUEUEIMPL_H

// The private event queue an application creates and passes with a
// request, a token request or an authorization request, so that the
// results of that request are delivered here instead of to the session's
// handler or its own queue. The application takes events with `nextEvent`
// or `tryNextEvent`.
//
// The queue also remembers the requests sent with it (each under the
// address of a shared item that stands for the request), so that `purge`
// cancels all of them and empties the queue in one call; destroying the
// queue purges it first.
//
// Unlike the session's queue it has no maximum and no water marks, counts
// nothing, runs no callbacks of the events it holds and has no notion of
// internal events.
//
// Concurrency: any thread may deliver, take or purge. The events have their
// own lock; the queue's mutex guards only the pending requests, and `purge`
// takes the events' lock while holding it, never the other way round. The
// cancel functions run after the mutex was released, so a cancel function
// may remove its request or deliver to this same queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "foundation/memory/allocator.h"
#include "foundation/memory/pool.h"
#include "foundation/threads/boundedqueue.h"
#include "foundation/threads/mutex.h"
#include "src/common/sharedhandle.h"
#include "src/events/eventimpl.h"

namespace qvlink {

class EventQueueImpl : public SharedHandle {
  public:
    using Events = foundation::BoundedQueue<std::shared_ptr<EventImpl>>;

    // Cancels the request `item` stands for in the component `owner`.
    using CancelFunction = std::function<void(void* owner, const std::shared_ptr<void>& item)>;

    // Empty events and no pending requests; a null allocator means the
    // default.
    explicit EventQueueImpl(foundation::Allocator* allocator = nullptr);

    // Purges the queue (so every request still pending is cancelled).
    ~EventQueueImpl();

    EventQueueImpl(const EventQueueImpl&) = delete;
    EventQueueImpl& operator=(const EventQueueImpl&) = delete;

    // The events; components that sent a request with this queue append
    // its results with `pushBack`.
    Events& events() { return d_events; }

    // Takes the first event into `*event`, waiting for one: without limit
    // when `timeoutMs` is 0, otherwise until the real-time clock passes now
    // plus `timeoutMs` milliseconds (a negative time-out is already past),
    // after which `*event` is a new time-out event (type 10) without
    // messages. Returns 0.
    int nextEvent(std::shared_ptr<EventImpl>* event, int timeoutMs);

    // Takes the first event into `*event` and returns 0, or returns 1 at
    // once, leaving `*event` untouched, when the queue is empty.
    int tryNextEvent(std::shared_ptr<EventImpl>* event);

    // Forgets every pending request and discards every queued event, then
    // calls each forgotten request's cancel function (in the order of the
    // item addresses) with its owner and item.
    void purge();

    // Remembers a request sent with this queue under the address of `item`;
    // when a request is already remembered under that address, it stays and
    // this one is discarded. Returns 0.
    int addPendingRequest(void* owner, const std::shared_ptr<void>& item,
                          const CancelFunction& cancel);

    // Forgets the request remembered under `item`, if any. Returns 0.
    int removePendingRequest(const void* item);

    // The number of pending requests (for tests and diagnostics).
    std::size_t numPendingRequests() const;

    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    struct PendingRequest {
        void* d_owner_p;
        std::shared_ptr<void> d_item;
        CancelFunction d_cancel;
    };

    // Hands out single nodes from a pool whose block size is fixed by the
    // first single allocation (the map's node), growing in chunks of 1, 2,
    // 4 ... 32 blocks; anything else comes from the backing allocator. Not
    // synchronised: used under the queue's mutex.
    class NodePool {
      public:
        explicit NodePool(foundation::Allocator* allocator) : d_allocator_p(allocator) {}
        void* allocate(std::size_t size, std::size_t count);
        void deallocate(void* address, std::size_t size, std::size_t count);

      private:
        foundation::Allocator* d_allocator_p;
        std::optional<foundation::Pool> d_pool;
    };

    template <class T>
    class NodeAllocator {
      public:
        using value_type = T;

        explicit NodeAllocator(NodePool* pool) noexcept : d_pool_p(pool) {}
        template <class U>
        NodeAllocator(const NodeAllocator<U>& other) noexcept : d_pool_p(other.pool())
        {
        }

        T* allocate(std::size_t n)
        {
            static_assert(alignof(T) <= 8, "the pool aligns its blocks to 8");
            return static_cast<T*>(d_pool_p->allocate(sizeof(T), n));
        }
        void deallocate(T* p, std::size_t n) noexcept { d_pool_p->deallocate(p, sizeof(T), n); }

        NodePool* pool() const noexcept { return d_pool_p; }

        template <class U>
        bool operator==(const NodeAllocator<U>& other) const noexcept
        {
            return d_pool_p == other.pool();
        }

      private:
        NodePool* d_pool_p;
    };

    using PendingRequests =
        std::map<const void*, PendingRequest, std::less<const void*>,
                 NodeAllocator<std::pair<const void* const, PendingRequest>>>;

    foundation::Allocator* d_allocator_p;
    mutable foundation::Mutex d_mutex;
    Events d_events;
    NodePool d_nodePool;  // before the map, which returns its nodes to it
    PendingRequests d_pendingRequests;
};

}  // namespace qvlink

#endif
