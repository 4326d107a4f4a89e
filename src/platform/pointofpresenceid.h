#ifndef SRC_PLATFORM_POINTOFPRESENCEID_H
#define SRC_PLATFORM_POINTOFPRESENCEID_H

// The points of presence (the server-side routers or cluster instances that
// routed platform connections reach) known to a session, and the
// connection through which each is reached.
//
// `PointOfPresenceIdList` publishes an immutable vector of ids: every change
// builds a new vector and swaps the pointer under the write lock, so a
// snapshot taken by `ids` stays valid and unchanged while it is held.
// `PointOfPresenceIdMap` maps ids to connection contexts and back; a
// context key is compared by platform id and number only. Both are written
// by the platform controller (sometimes under its own lock, which comes
// first) and read from any thread; neither calls out.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/readerwriterlock.h"
#include "src/common/connectioncontext.h"

namespace qvlink {

struct PointOfPresenceId {
    std::string d_id;

    PointOfPresenceId() = default;
    explicit PointOfPresenceId(std::string id) : d_id(std::move(id)) {}
};

inline bool operator==(const PointOfPresenceId& lhs, const PointOfPresenceId& rhs)
{
    return lhs.d_id == rhs.d_id;
}

class PointOfPresenceIdList {
  public:
    using Ids = std::vector<PointOfPresenceId, foundation::StlAllocator<PointOfPresenceId>>;

    explicit PointOfPresenceIdList(foundation::Allocator* allocator = nullptr);

    PointOfPresenceIdList(const PointOfPresenceIdList&) = delete;
    PointOfPresenceIdList& operator=(const PointOfPresenceIdList&) = delete;

    // Appends `id` (duplicates are kept).
    void add(const PointOfPresenceId& id);

    // Drops every element equal to `id`.
    void remove(const PointOfPresenceId& id);

    // The current vector.
    std::shared_ptr<const Ids> ids() const;

  private:
    foundation::Allocator* d_allocator_p;
    std::shared_ptr<const Ids> d_ids;
    mutable foundation::ReaderWriterLock d_lock;
};

class PointOfPresenceIdMap {
  public:
    explicit PointOfPresenceIdMap(foundation::Allocator* allocator = nullptr);

    PointOfPresenceIdMap(const PointOfPresenceIdMap&) = delete;
    PointOfPresenceIdMap& operator=(const PointOfPresenceIdMap&) = delete;

    // Inserts id -> context unless `id` is mapped already, and context -> id
    // unless `context` is mapped already.
    void add(const PointOfPresenceId& id, const ConnectionContext& context);

    // Erases the `id` key and the `context` key; either may be absent.
    void remove(const PointOfPresenceId& id, const ConnectionContext& context);

    // 0 and the context of `id`, or -1.
    int findConnection(const PointOfPresenceId& id, ConnectionContext* context) const;

    // 0 and the id reached through `context`, or -1.
    int findPointOfPresenceId(const ConnectionContext& context, PointOfPresenceId* id) const;

  private:
    using IdMap = std::map<std::string, ConnectionContext, std::less<std::string>,
                           foundation::StlAllocator<std::pair<const std::string, ConnectionContext>>>;
    using ContextMap = std::map<ConnectionContext, std::string, std::less<ConnectionContext>,
                                foundation::StlAllocator<std::pair<const ConnectionContext, std::string>>>;

    IdMap d_idToContext;
    ContextMap d_contextToId;
    mutable foundation::ReaderWriterLock d_lock;
};

}  // namespace qvlink

#endif
