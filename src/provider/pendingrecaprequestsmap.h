#ifndef SRC_PROVIDER_PENDINGRECAPREQUESTSMAP_H
#define SRC_PROVIDER_PENDINGRECAPREQUESTSMAP_H

// `PendingRecapRequestsMap`: the recap requests of one provider session
// that the application has been asked to answer, each a shared
// `RecapRequestContext` filed under a key: the pointer value of the recap
// correlation id the application received it with (ordered as an unsigned
// address). A context stays filed until the id's last copy is released
// (`remove`) or its topic is deleted or becomes unavailable
// (`removeTopics`).
//
// The map logs under "qvlink.pendingrecaprequestsmap" with the session's
// instance number; none of its operations logs.
//
// Concurrency: any thread may call any operation; each runs under the map's
// mutex. Contexts are handed out as shared copies, and a context the map
// drops is released after the mutex, so its topic never goes under it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/provider/recaprequestcontext.h"

namespace qvlink {

class PendingRecapRequestsMap {
  public:
    using Key = const void*;
    using ContextPtr = std::shared_ptr<RecapRequestContext>;

    // An empty map of the session numbered `instanceNumber`; a null
    // allocator means the default.
    explicit PendingRecapRequestsMap(int instanceNumber,
                                     foundation::Allocator* allocator = nullptr);

    PendingRecapRequestsMap(const PendingRecapRequestsMap&) = delete;
    PendingRecapRequestsMap& operator=(const PendingRecapRequestsMap&) = delete;

    // Files `context` under `key`: true, or false (and no change) when a
    // context is filed there already.
    bool insert(Key key, ContextPtr context);

    // Takes the context filed under `key` out of the map; empty when there
    // was none.
    ContextPtr remove(Key key);

    // The context filed under `key`; empty when there is none.
    ContextPtr find(Key key) const;

    // Removes every context whose topic's id is in `topicIds`; returns how
    // many it removed.
    std::uint64_t removeTopics(const std::unordered_set<std::int64_t>& topicIds);

    // The number of contexts filed.
    std::size_t size() const;

  private:
    using Entries = std::map<Key, ContextPtr, std::less<Key>,
                             foundation::StlAllocator<std::pair<const Key, ContextPtr>>>;

    mutable foundation::Mutex d_lock;
    Entries d_requests;  // under d_lock
    foundation::ComponentCategoryHolder d_logger;
};

}  // namespace qvlink

#endif
