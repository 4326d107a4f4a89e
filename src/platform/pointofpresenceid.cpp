/*
 * Keeps point-of-presence ids in two lock-guarded containers: a list published as shared
 * snapshots, and a pair of maps linking ids and connection contexts in both directions. List
 * writers build a fresh copy under the write lock and swap the shared pointer, so readers hold the
 * lock just long enough to copy that pointer. The maps are changed in place, both directions under
 * one write lock, so lookups see them in step.
 */
#include "src/platform/pointofpresenceid.h"

namespace qvlink {

// Starts with an empty list rather than a null pointer, because `add` and `remove` dereference
// `d_ids` unconditionally.
PointOfPresenceIdList::PointOfPresenceIdList(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_ids(std::allocate_shared<Ids>(foundation::StlAllocator<Ids>(d_allocator_p),
                                  Ids(foundation::StlAllocator<PointOfPresenceId>(d_allocator_p))))
{
}

void PointOfPresenceIdList::add(const PointOfPresenceId& id)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    // Copying first keeps snapshots already handed out by `ids` unchanged; a duplicate id is
    // appended again.
    Ids next(*d_ids, foundation::StlAllocator<PointOfPresenceId>(d_allocator_p));
    next.push_back(id);
    d_ids = std::allocate_shared<Ids>(foundation::StlAllocator<Ids>(d_allocator_p), std::move(next));
}

// Drops every equal element: removing 3 from {3, 5, 3} leaves {5}.
void PointOfPresenceIdList::remove(const PointOfPresenceId& id)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    Ids next{foundation::StlAllocator<PointOfPresenceId>(d_allocator_p)};
    next.reserve(d_ids->size());
    for (const PointOfPresenceId& element : *d_ids) {
        if (!(element == id)) {
            next.push_back(element);
        }
    }
    d_ids = std::allocate_shared<Ids>(foundation::StlAllocator<Ids>(d_allocator_p), std::move(next));
}

// The snapshot outlives later changes but does not show them.
std::shared_ptr<const PointOfPresenceIdList::Ids> PointOfPresenceIdList::ids() const
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    return d_ids;
}

PointOfPresenceIdMap::PointOfPresenceIdMap(foundation::Allocator* allocator)
: d_idToContext(foundation::StlAllocator<IdMap::value_type>(allocator))
, d_contextToId(foundation::StlAllocator<ContextMap::value_type>(allocator))
{
}

void PointOfPresenceIdMap::add(const PointOfPresenceId& id, const ConnectionContext& context)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    d_idToContext.emplace(id.d_id, context);
    d_contextToId.emplace(context, id.d_id);
}

// Each direction is erased by its own key, so pass the same pair that was added.
void PointOfPresenceIdMap::remove(const PointOfPresenceId& id, const ConnectionContext& context)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    d_idToContext.erase(id.d_id);
    d_contextToId.erase(context);
}

// Returns -1 and leaves `*context` untouched when the id is unknown.
int PointOfPresenceIdMap::findConnection(const PointOfPresenceId& id,
                                         ConnectionContext* context) const
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    const auto found = d_idToContext.find(id.d_id);
    if (found == d_idToContext.end()) {
        return -1;
    }
    *context = found->second;
    return 0;
}

int PointOfPresenceIdMap::findPointOfPresenceId(const ConnectionContext& context,
                                                PointOfPresenceId* id) const
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    const auto found = d_contextToId.find(context);
    if (found == d_contextToId.end()) {
        return -1;
    }
    // Sets just this member; anything else in `*id` keeps its value.
    id->d_id = found->second;
    return 0;
}

}  // namespace qvlink
