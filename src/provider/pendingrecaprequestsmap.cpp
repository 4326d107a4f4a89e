/*
 * Files shared contexts by address, with each operation on the entries holding d_lock to its end.
 * The two removing calls move pointers out of the entries before erasing them, which leaves the
 * final release to happen once the lock is gone.
 */
#include "src/provider/pendingrecaprequestsmap.h"

#include <vector>

#include "foundation/logging/loggingutil.h"
#include "src/messagebuilding/topicimpl.h"

namespace qvlink {
namespace {

// Binds the logging to the environment before the map's category exists.
const char* boundCategoryName()
{
    foundation::LoggingUtil::initializeFromEnvironment();
    return "qvlink.pendingrecaprequestsmap";
}

}  // namespace

PendingRecapRequestsMap::PendingRecapRequestsMap(int instanceNumber,
                                                 foundation::Allocator* allocator)
: d_requests(foundation::StlAllocator<std::pair<const Key, ContextPtr>>(allocator))
, d_logger(boundCategoryName(), instanceNumber)
{
}

bool PendingRecapRequestsMap::insert(Key key, ContextPtr context)
{
    foundation::LockGuard guard(&d_lock);
    // Indexing creates an empty slot for a new key, and an empty slot counts as free. Filing an
    // empty context therefore returns true, is counted by size(), and leaves the key open to a
    // later insert.
    ContextPtr& filed = d_requests[key];
    if (filed) {
        return false;
    }
    filed = std::move(context);
    return true;
}

PendingRecapRequestsMap::ContextPtr PendingRecapRequestsMap::remove(Key key)
{
    foundation::LockGuard guard(&d_lock);
    const auto found = d_requests.find(key);
    if (found == d_requests.end()) {
        return {};
    }
    ContextPtr taken = std::move(found->second);
    d_requests.erase(found);
    return taken;
}

PendingRecapRequestsMap::ContextPtr PendingRecapRequestsMap::find(Key key) const
{
    foundation::LockGuard guard(&d_lock);
    const auto found = d_requests.find(key);
    return found == d_requests.end() ? ContextPtr() : found->second;
}

std::uint64_t PendingRecapRequestsMap::removeTopics(
    const std::unordered_set<std::int64_t>& topicIds)
{
    // Declared ahead of the guard because locals are destroyed in reverse order.
    std::vector<ContextPtr> removed;  // released after the lock
    foundation::LockGuard guard(&d_lock);
    for (auto it = d_requests.begin(); it != d_requests.end();) {
        const ContextPtr& context = it->second;
        // Entries without a context or a topic are kept.
        if (context && context->topic && topicIds.count(context->topic->id())) {
            removed.push_back(std::move(it->second));
            // The erase returns the next position, so only the other branch advances.
            it = d_requests.erase(it);
        }
        else {
            ++it;
        }
    }
    return removed.size();
}

std::size_t PendingRecapRequestsMap::size() const
{
    foundation::LockGuard guard(&d_lock);
    return d_requests.size();
}

}  // namespace qvlink
