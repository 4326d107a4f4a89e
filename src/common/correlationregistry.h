#ifndef SRC_COMMON_CORRELATIONREGISTRY_H
#define SRC_COMMON_CORRELATIONREGISTRY_H

// `CorrelationRegistry`: which component of a session owns each correlation
// id the application handed to the session (a subscription, a request, a
// request template, an authorization, a token request, an asynchronous
// service open, the session identity). Adding an id that is present is
// refused, which is how the session detects duplicate correlation ids; the
// session's cancel removes ids and calls the owners' cancel functions.
//
// Every add gives its entry a generation of its own (counting from 1 for
// the registry's life), so that the completion of one request releases its
// own entry and never the entry of a later request that reuses the id after
// a cancel: `release` removes an id only while it carries that generation,
// whereas `remove` (the session's cancel) removes whichever entry holds the
// id.
//
// Keys are copies of the ids: equal when the value type, the class id and
// the 64-bit value agree; hashed by the 64-bit value. A POINTER id's copy
// takes a reference through the id's manager function (1) and gives it back
// when the entry goes (-1). Each entry's value is the owner's
// `CancelCallback`, shared: an owner keeps one cancel function for its whole
// life and hands out references to it. The entries come from the
// registry's allocator; a removed entry gives up its id and callback at
// once and is kept for the next add, so ids that come and go (one per
// request) allocate nothing once the registry has grown.
//
// Thread safety: `add` and `remove` may be called from any thread; each
// holds the registry's mutex for its whole duration. Under it the registry
// calls nothing but the POINTER ids' manager functions; it never calls a
// `CancelCallback` itself, so a caller that cancels removes the ids first
// and calls the callbacks afterwards, outside the registry's mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/correlationid.h"

namespace qvlink {

// Cancels, in its owning component, the correlation ids it is given.
using CancelFunction = std::function<void(const std::vector<CorrelationId>& correlationIds)>;
using CancelCallback = std::shared_ptr<CancelFunction>;

class CorrelationRegistry {
  public:
    // An empty registry whose entries come from `allocator` (the default
    // when null).
    explicit CorrelationRegistry(foundation::Allocator* allocator = nullptr);

    // Destroys every entry: releases its callback reference and, for a
    // POINTER id, its reference through the manager function.
    ~CorrelationRegistry();

    CorrelationRegistry(const CorrelationRegistry&) = delete;
    CorrelationRegistry& operator=(const CorrelationRegistry&) = delete;

    // 0: `correlationId` is now registered with `callback`, and the new
    // entry's generation is stored in `generation` when that is not null.
    // 1: an equal id is present; nothing changes and `callback` is not
    // stored.
    int add(const CorrelationId& correlationId, const CancelCallback& callback,
            std::uint64_t* generation = nullptr);

    // 0: the equal id was removed, its callback copied to `callback` when
    // that is not null. 1: no equal id is present.
    int remove(const CorrelationId& correlationId, CancelCallback* callback = nullptr);

    // 0: the equal id, registered under `generation`, was removed. 1: no
    // equal id is present, or it belongs to another add; nothing changes.
    int release(const CorrelationId& correlationId, std::uint64_t generation);

    // The number of registered ids.
    std::size_t size() const;

    // A release function for the session's components: `release` of the
    // id it is called with under `generation` (the result ignored). It
    // refers to `registry` weakly, so a component may keep it after the
    // session is gone.
    static std::function<void(const CorrelationId&)> releaser(
        const std::shared_ptr<CorrelationRegistry>& registry, std::uint64_t generation);

  private:
    struct Hash {
        std::size_t operator()(const CorrelationId& id) const noexcept
        {
            const std::uint64_t value = id.data().value.intValue;
            if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
                return static_cast<std::size_t>(value ^ (value >> 32));
            }
            else {
                return static_cast<std::size_t>(value);
            }
        }
    };

    struct Entry {
        CancelCallback d_callback;
        std::uint64_t d_generation = 0;
    };

    using Map = std::unordered_map<CorrelationId, Entry, Hash, std::equal_to<CorrelationId>,
                                   foundation::StlAllocator<std::pair<const CorrelationId, Entry>>>;

    using FreeList = std::vector<Map::node_type, foundation::StlAllocator<Map::node_type>>;

    mutable foundation::Mutex d_mutex;
    Map d_map;
    FreeList d_freeNodes;  // removed entries, holding an unset id and no callback
    std::uint64_t d_lastGeneration = 0;  // under `d_mutex`

    // Removes the entry `found` (the mutex held), its callback copied to
    // `callback` when that is not null.
    void erase(Map::iterator found, CancelCallback* callback);
};

// The entries that one call adds to a registry, held until whoever takes
// them over says so: a move-only owner, so that exactly one party releases
// each entry. Destroyed while it still holds entries, it releases each under
// its own generation (an entry removed meanwhile, by a cancel, or added
// again by another call, is left alone). A caller that makes entries for
// another component hands it the registrations; that component calls
// `handOver` at the one place where it takes the ids over, and from then
// on releases them itself. Not thread-safe: one thread uses it at a time.
class CorrelationRegistrations {
  public:
    // Holds nothing and adds nothing: for callers without a registry.
    CorrelationRegistrations() = default;

    // Adds go to `registry`.
    explicit CorrelationRegistrations(std::shared_ptr<CorrelationRegistry> registry);

    // Takes over what `other` holds, which then holds nothing.
    CorrelationRegistrations(CorrelationRegistrations&& other) noexcept;

    CorrelationRegistrations(const CorrelationRegistrations&) = delete;
    CorrelationRegistrations& operator=(const CorrelationRegistrations&) = delete;
    CorrelationRegistrations& operator=(CorrelationRegistrations&&) = delete;

    // Releases the entries still held.
    ~CorrelationRegistrations();

    // `add` of the registry, the new entry held here: 0, or 1 when an equal
    // id is registered (nothing is added or held). Without a registry: 1.
    int add(const CorrelationId& correlationId, const CancelCallback& callback);

    // The number of entries held.
    std::size_t size() const { return d_entries.size(); }

    // The entries held are the caller's from now on: they are no longer
    // released here.
    void handOver();

  private:
    struct Entry {
        CorrelationId d_correlationId;
        std::uint64_t d_generation;
    };

    std::shared_ptr<CorrelationRegistry> d_registry;
    std::vector<Entry> d_entries;
};

}  // namespace qvlink

#endif
