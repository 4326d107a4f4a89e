/*
 * Keeps two structures in step: the base class's map from stream key to entry, and an index from
 * receiver and key to the address of the matching map element. Insertion adds to both. Removal
 * walks one receiver's stretch of the index, edits or drops the map elements it points at, then
 * erases the stretch. Each change clears the cached snapshot, which is copied from the map again
 * on the next request.
 */
#include "src/subscriptions/subscriptionregistry.h"

#include <algorithm>
#include <limits>

#include "src/services/serviceimpl.h"

namespace qvlink {

// The base class is constructed before the members, so `d_allocator_p` is ready when the index
// takes it.
SubscriptionRegistry::SubscriptionRegistry(foundation::Allocator* allocator)
: SubscriptionRegistryTickDeliveryInfo(allocator), d_index(Index::allocator_type(d_allocator_p))
{
}

SubscriptionRegistry::~SubscriptionRegistry() = default;

void SubscriptionRegistry::lock() const
{
    d_lock.lockRead();
}

void SubscriptionRegistry::unlock() const
{
    d_lock.unlock();
}

// A receiver without a service counts as having no logger. `d_serviceLoggerCount` stays right only
// while the answer is the same at a receiver's insertion and at its removal.
bool SubscriptionRegistry::hasServiceLogger(const TickDeliveryInfo& receiver)
{
    return receiver.service() && receiver.service()->secureLogger();
}

int SubscriptionRegistry::insert(const SubscriptionRegistryStreamId& key,
                                 const Receiver& receiver, const RequestGuid& requestId)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    const IndexKey indexKey(receiver.get(), key);
    const Index::iterator position = d_index.lower_bound(indexKey);
    // `lower_bound` gives the first key not less than `indexKey`; if `indexKey` is not less than
    // that one either, they are equal. Returning here keeps the old request identifier and the
    // snapshot.
    if (position != d_index.end() && !IndexLess()(indexKey, position->first)) {
        return 1;
    }
    const Index::iterator added = d_index.emplace_hint(position, indexKey, nullptr);
    d_snapshot.reset();
    if (hasServiceLogger(*receiver)) {
        ++d_serviceLoggerCount;
    }
    Map::iterator found = d_map.find(key);
    if (found == d_map.end()) {
        SubscriptionRegistryEntry entry;
        entry.d_receivers.push_back(receiver);
        entry.d_requestId = requestId;
        found = d_map.emplace(key, std::move(entry)).first;
    }
    else {
        found->second.d_receivers.push_back(receiver);
        found->second.d_requestId = requestId;
    }
    // The index stores the element's address, so map elements must stay in place while other keys
    // come and go.
    added->second = &*found;
    return 0;
}

int SubscriptionRegistry::removeLocked(const TickDeliveryInfo* receiver)
{
    // The smallest integer in the stream id makes this key sort ahead of the receiver's
    // registrations, so the search lands on the first of them.
    const IndexKey first(receiver,
                         SubscriptionRegistryStreamId(std::numeric_limits<std::int64_t>::min(),
                                                      ConnectionContext(-1, 0)));
    const Index::iterator begin = d_index.lower_bound(first);
    if (begin == d_index.end()) {
        return 1;
    }
    Index::iterator end = begin;
    for (; end != d_index.end() && end->first.first == receiver; ++end) {
        d_snapshot.reset();
        Map::value_type* element = end->second;
        std::vector<std::shared_ptr<const TickDeliveryInfo>>& receivers =
            element->second.d_receivers;
        // The receiver may be the last reference to its delivery
        // information: read what is needed before it goes.
        const bool logged = hasServiceLogger(*receiver);
        if (receivers.size() == 1) {
            // The last receiver takes the whole entry with it, so no entry stays in the map
            // without receivers.
            d_map.erase(d_map.find(element->first));
        }
        else {
            receivers.erase(std::find_if(receivers.begin(), receivers.end(),
                                         [receiver](const Receiver& held) {
                                             return held.get() == receiver;
                                         }));
        }
        if (logged) {
            --d_serviceLoggerCount;
        }
    }
    if (begin == end) {
        return 2;
    }
    d_index.erase(begin, end);
    return 0;
}

int SubscriptionRegistry::remove(const TickDeliveryInfo* receiver)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    return removeLocked(receiver);
}

void SubscriptionRegistry::removeAll(const std::vector<Receiver>& receivers)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    for (const Receiver& receiver : receivers) {
        // The result is dropped: a receiver that is repeated or not registered does not stop the
        // rest.
        removeLocked(receiver.get());
    }
}

const SubscriptionRegistryEntry* SubscriptionRegistry::find(const TickDeliveryInfo* receiver) const
{
    const IndexKey first(receiver,
                         SubscriptionRegistryStreamId(std::numeric_limits<std::int64_t>::min(),
                                                      ConnectionContext(-1, 0)));
    const Index::const_iterator found = d_index.lower_bound(first);
    if (found == d_index.end() || found->first.first != receiver) {
        return nullptr;
    }
    return &found->second->second;
}

std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> SubscriptionRegistry::tickDeliveryInfo()
{
    // Taken for writing because the first call after a change assigns `d_snapshot`.
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    if (!d_snapshot) {
        // The cast selects the base part, so the copy has the map but neither the lock nor the
        // index.
        d_snapshot = std::allocate_shared<SubscriptionRegistryTickDeliveryInfo>(
            foundation::StlAllocator<SubscriptionRegistryTickDeliveryInfo>(d_allocator_p),
            static_cast<const SubscriptionRegistryTickDeliveryInfo&>(*this), d_allocator_p);
    }
    return d_snapshot;
}

}  // namespace qvlink
