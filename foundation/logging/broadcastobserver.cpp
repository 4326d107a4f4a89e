/*
 * Keeps a map from names to shared observers and passes published records on to them. One
 * reader-writer lock guards the map, and the observers are called while it is held. The map shares
 * ownership of an observer until removal, and destruction runs that same removal.
 */
#include "foundation/logging/broadcastobserver.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

BroadcastObserver::BroadcastObserver(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_registry(StlAllocator<std::pair<const String, std::shared_ptr<Observer>>>(d_allocator_p))
{
}

BroadcastObserver::~BroadcastObserver()
{
    removeAllObservers();
}

int BroadcastObserver::addObserver(const std::shared_ptr<Observer>& observer, const char* name)
{
    QV_ASSERT_OPT(name);
    ReaderWriterMutexGuard guard(&d_registryLock, ReaderWriterMutexGuard::e_WRITE);
    String key(name, StlAllocator<char>(d_allocator_p));
    // The first registration of a name wins. A null observer is accepted as well: it takes the
    // name and counts in `numObservers`, and the loops below skip it.
    if (d_registry.find(key) != d_registry.end()) {
        return 1;
    }
    d_registry.emplace(std::move(key), observer);
    return 0;
}

void BroadcastObserver::removeAllObservers()
{
    ReaderWriterMutexGuard guard(&d_registryLock, ReaderWriterMutexGuard::e_WRITE);
    while (!d_registry.empty()) {
        const auto first = d_registry.begin();
        // The copy keeps the observer alive past the erase, which destroys the map's own reference
        // and leaves `first` invalid.
        const std::shared_ptr<Observer> observer = first->second;
        d_registry.erase(first);
        if (observer) {
            observer->releaseRecords();
        }
    }
}

int BroadcastObserver::numObservers()
{
    ReaderWriterMutexGuard guard(&d_registryLock, ReaderWriterMutexGuard::e_READ);
    return static_cast<int>(d_registry.size());
}

void BroadcastObserver::publish(const std::shared_ptr<const Record>& record,
                                const Context& context)
{
    ReaderWriterMutexGuard guard(&d_registryLock, ReaderWriterMutexGuard::e_READ);
    for (auto& entry : d_registry) {
        if (entry.second) {
            entry.second->publish(record, context);
        }
    }
}

void BroadcastObserver::releaseRecords()
{
    ReaderWriterMutexGuard guard(&d_registryLock, ReaderWriterMutexGuard::e_READ);
    for (auto& entry : d_registry) {
        if (entry.second) {
            entry.second->releaseRecords();
        }
    }
}

}  // namespace qvlink::foundation
