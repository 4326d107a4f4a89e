#include "src/common/correlationregistry.h"

#include <new>
#include <utility>

namespace qvlink {

CorrelationRegistry::CorrelationRegistry(foundation::Allocator* allocator)
: d_map(0, Hash(), std::equal_to<CorrelationId>(),
        foundation::StlAllocator<std::pair<const CorrelationId, Entry>>(allocator))
, d_freeNodes(foundation::StlAllocator<Map::node_type>(allocator))
{
    d_map.max_load_factor(1.0f);
}

CorrelationRegistry::~CorrelationRegistry() = default;

int CorrelationRegistry::add(const CorrelationId& correlationId, const CancelCallback& callback,
                             std::uint64_t* generation)
{
    foundation::LockGuard guard(&d_mutex);
    // The key is copied before the lookup, as the entry will hold it; a
    // POINTER id takes its reference through its manager with the copy and
    // gives it back when the copy goes at the end of this scope.
    const CorrelationId key(correlationId);
    if (d_map.find(key) != d_map.end()) {
        return 1;
    }
    const Entry entry{callback, d_lastGeneration + 1};
    if (d_freeNodes.empty()) {
        d_map.emplace(key, entry);
    }
    else {
        Map::node_type node = std::move(d_freeNodes.back());
        d_freeNodes.pop_back();
        node.key() = key;
        node.mapped() = entry;
        d_map.insert(std::move(node));
    }
    d_lastGeneration = entry.d_generation;
    if (generation) {
        *generation = entry.d_generation;
    }
    return 0;
}

int CorrelationRegistry::remove(const CorrelationId& correlationId, CancelCallback* callback)
{
    foundation::LockGuard guard(&d_mutex);
    const Map::iterator found = d_map.find(correlationId);
    if (found == d_map.end()) {
        return 1;
    }
    erase(found, callback);
    return 0;
}

int CorrelationRegistry::release(const CorrelationId& correlationId, std::uint64_t generation)
{
    foundation::LockGuard guard(&d_mutex);
    const Map::iterator found = d_map.find(correlationId);
    if (found == d_map.end() || found->second.d_generation != generation) {
        return 1;
    }
    erase(found, nullptr);
    return 0;
}

void CorrelationRegistry::erase(Map::iterator found, CancelCallback* callback)
{
    if (callback) {
        *callback = found->second.d_callback;
    }
    Map::node_type node = d_map.extract(found);
    // Release the id (a POINTER id's reference) and the callback now; keep
    // the node. Should the free list fail to grow, the node goes instead.
    node.key() = CorrelationId();
    node.mapped() = Entry();
    try {
        d_freeNodes.push_back(std::move(node));
    }
    catch (const std::bad_alloc&) {
    }
}

std::size_t CorrelationRegistry::size() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_map.size();
}

std::function<void(const CorrelationId&)> CorrelationRegistry::releaser(
    const std::shared_ptr<CorrelationRegistry>& registry, std::uint64_t generation)
{
    return [weak = std::weak_ptr<CorrelationRegistry>(registry), generation](
               const CorrelationId& id) {
        if (const std::shared_ptr<CorrelationRegistry> held = weak.lock()) {
            held->release(id, generation);
        }
    };
}

CorrelationRegistrations::CorrelationRegistrations(std::shared_ptr<CorrelationRegistry> registry)
: d_registry(std::move(registry))
{
}

CorrelationRegistrations::CorrelationRegistrations(CorrelationRegistrations&& other) noexcept
: d_registry(std::move(other.d_registry))
, d_entries(std::exchange(other.d_entries, {}))
{
}

CorrelationRegistrations::~CorrelationRegistrations()
{
    for (const Entry& entry : d_entries) {
        d_registry->release(entry.d_correlationId, entry.d_generation);
    }
}

int CorrelationRegistrations::add(const CorrelationId& correlationId,
                                  const CancelCallback& callback)
{
    if (!d_registry) {
        return 1;
    }
    // The place is made first, so that an entry once added is always held.
    d_entries.push_back(Entry{correlationId, 0});
    if (d_registry->add(correlationId, callback, &d_entries.back().d_generation) != 0) {
        d_entries.pop_back();
        return 1;
    }
    return 0;
}

void CorrelationRegistrations::handOver()
{
    d_entries.clear();
}

}  // namespace qvlink
