#ifndef SRC_SUBSCRIPTIONS_SNAPSHOTCONTEXT_H
#define SRC_SUBSCRIPTIONS_SNAPSHOTCONTEXT_H

// `SnapshotContext`: the state of one snapshot request template, shared by
// the session's template and the template's snapshot subscription: PENDING
// (0), AVAILABLE (1) or TERMINATED (2, final), the requests waiting for a
// snapshot and those being served, the template's status correlation id,
// and the cancelled flag that the application's release sets.
//
// Every operation takes the context's own mutex for its whole run; the
// subscription manager takes it while holding its own mutex, never the
// other way round. Ids that are answered or failed are released from the
// session's correlation registry, each under the generation of the entry
// registered for it, so that an entry a later registration made for the
// same id stays; the context refers to the registry weakly: once the
// registry is gone the ids are returned without being unregistered.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"

namespace qvlink {

class SnapshotContext {
  public:
    enum State { e_PENDING = 0, e_AVAILABLE = 1, e_TERMINATED = 2 };

    using Ids = std::vector<CorrelationId>;

    // A PENDING context. Its `removeRequestsCallback` reaches it weakly,
    // so the registry may hold the callback longer than the context lives.
    static std::shared_ptr<SnapshotContext> create(
        const CorrelationId& statusCorrelationId,
        const std::shared_ptr<CorrelationRegistry>& registry,
        foundation::Allocator* allocator = nullptr);

    virtual ~SnapshotContext();

    SnapshotContext(const SnapshotContext&) = delete;
    SnapshotContext& operator=(const SnapshotContext&) = delete;

    // Sets the cancelled flag; true when both request lists are empty.
    virtual bool cancel();
    virtual int state() const;
    virtual CorrelationId statusCorrelationId() const;

    // 2 (nothing stored) when TERMINATED; else appends `id`, registered
    // under `generation` in the registry, and answers 1 when it is the only
    // waiting request of an AVAILABLE context, 0 otherwise.
    int addWaitingRequest(const CorrelationId& id, std::uint64_t generation);

    bool isCancelledAndIdle() const;

    // PENDING to AVAILABLE, and back; each returns the state before.
    int markAvailable();
    int markPending();

    // Moves the waiting requests behind the served ones; a copy of the
    // served list.
    Ids startServing();
    Ids servedRequests() const;

    // Takes the served requests out and releases their registry entries.
    Ids finishServing();

    // TERMINATED; takes the waiting and then the served requests out and
    // releases their registry entries.
    Ids terminate();

    // Removes every occurrence of each of `ids` from both lists.
    void removeRequests(const Ids& ids);

    // Bound to `removeRequests`; what the session registers for each
    // request id sent through the template.
    const CancelCallback& removeRequestsCallback() const { return d_removeRequestsCb; }

  private:
    struct Key {};

  public:
    // Use `create`.
    SnapshotContext(Key, const CorrelationId& statusCorrelationId,
                    const std::shared_ptr<CorrelationRegistry>& registry,
                    foundation::Allocator* allocator);

  private:
    // A request id and the generation of its registry entry.
    struct Request {
        CorrelationId d_id;
        std::uint64_t d_generation;
    };

    using Requests = std::vector<Request>;

    // The ids of `requests`, after each has been released from the
    // registry when it still exists.
    Ids unregister(const Requests& requests) const;

    static Ids idsOf(const Requests& requests);

    mutable foundation::Mutex d_mutex;
    int d_state = e_PENDING;
    Requests d_waitingRequests;
    Requests d_servedRequests;
    CorrelationId d_statusCorrelationId;
    std::weak_ptr<CorrelationRegistry> d_correlationRegistry;
    CancelCallback d_removeRequestsCb;
    bool d_cancelled = false;
};

}  // namespace qvlink

#endif
