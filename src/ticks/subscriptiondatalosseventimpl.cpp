/*
 * Counts the events of dropped subscription payloads per stream and later turns each count into
 * "DataLoss" admin messages. The factory recognises droppable events by cast and lets them create
 * a loss event or add themselves to one. Payloads are counted through `addDroppedEvent` until
 * `createMessageIterator` closes the event and hands the iterator the shared count map and a copy
 * of the registry pointer. Its `next()` then looks up the subscriptions stream by stream and
 * builds the messages. The flag guards `d_registry` and `d_accepting`; the map is written only
 * under it and only before closing.
 */
#include "src/ticks/subscriptiondatalosseventimpl.h"

#include <thread>
#include <utility>

#include "foundation/time/systemtime.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "src/common/nameconstants.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/adminserviceholder.h"

namespace qvlink {

namespace subscriptionDataLossDetail {

// The process-wide number of the next loss event.
std::int32_t nextId()
{
    // Relaxed order is enough because only the uniqueness of the number matters and no other data
    // is published through it. `fetch_add` returns the old value, so the first call gives 1 and
    // leaves 2.
    static std::atomic<std::int32_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

qvlink_TimePoint now()
{
    const foundation::TimeInterval time = foundation::CurrentTime::now();
    // Nanoseconds in one integer; the `LL` constant keeps the product at 64 bits. 2 s and 5 ns
    // give 2000000005.
    return time.seconds() * 1000000000LL + time.nanoseconds();
}

// The element names of a DataLoss message, interned once.
struct Names {
    Name adminEvents{"AdminEvents"};
    Name id{"id"};
    Name source{"source"};
    Name numMessagesDropped{"numMessagesDropped"};
};

const Names& names()
{
    // Built at the first call, which the language makes thread-safe; later calls return the same
    // table.
    static const Names table;
    return table;
}

// The root of one DataLoss message: it keeps the admin dictionary, which
// owns the definition, alive as long as the message.
struct Root {
    // Declared before `element`, so it is destroyed after it and the definition outlives the field
    // that refers to it.
    std::shared_ptr<const AdminServiceHolder> holder;
    FieldImpl element;

    Root(std::shared_ptr<const AdminServiceHolder> adminServiceHolder,
         const SchemaFieldDefImpl* definition, foundation::Allocator* allocator)
    : holder(std::move(adminServiceHolder)), element(definition, true, allocator)
    {
    }
};

// The "DataLoss" alternative of the admin schema's "AdminEvents", or null.
const SchemaFieldDefImpl* dataLossDefinition(const AdminServiceHolder* holder)
{
    if (!holder || !holder->adminDictionary()) {
        return nullptr;
    }
    const std::shared_ptr<SchemaTypeDefImpl> category =
        holder->adminDictionary()->find(names().adminEvents);
    // The result is a raw pointer and `category` is released on return, so the caller must keep
    // the holder while using it.
    return category ? category->findElementDefinition(AdminNames::k_DATA_LOSS) : nullptr;
}

}  // namespace subscriptionDataLossDetail

// --- SubscriptionDataLossEventImpl -------------------------------------------

SubscriptionDataLossEventImpl::SubscriptionDataLossEventImpl(
    const Registry& registry, const RefreshFunction& refresh, bool allowMultipleCorrelatorsPerMsg,
    const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_dropCounts(std::allocate_shared<DropCounts>(
      foundation::StlAllocator<DropCounts>(d_allocator_p), 0, SubscriptionRegistryStreamIdHashFunc(),
      std::equal_to<SubscriptionRegistryStreamId>(), DropCounts::allocator_type(d_allocator_p)))
, d_registry(registry)
, d_refresh(refresh)
, d_adminServiceHolder(adminServiceHolder)
, d_allowMultipleCorrelatorsPerMsg(allowMultipleCorrelatorsPerMsg)
, d_id(subscriptionDataLossDetail::nextId())
, d_time(subscriptionDataLossDetail::now())
{
    d_dropCounts->max_load_factor(1.0f);
}

SubscriptionDataLossEventImpl::~SubscriptionDataLossEventImpl() = default;

void SubscriptionDataLossEventImpl::lock() const
{
    // The plain load comes first so that waiting threads do not keep writing the flag; the
    // exchange decides who gets it. Its acquire pairs with the release in `unlock()`. The flag is
    // not recursive: a thread that calls `lock()` twice waits forever.
    for (;;) {
        if (d_lock.load(std::memory_order_relaxed) == 0 &&
            d_lock.exchange(1, std::memory_order_acquire) == 0) {
            return;
        }
        std::this_thread::yield();
    }
}

void SubscriptionDataLossEventImpl::unlock() const
{
    d_lock.store(0, std::memory_order_release);
}

int SubscriptionDataLossEventImpl::addDroppedEvent(const foundation::Blob& payload,
                                                   const ConnectionContext& connection)
{
    lock();
    // Tested under the flag that closing also takes, so a payload is counted before the close or
    // refused, not split by it. Each return path must unlock by itself.
    if (!d_accepting) {
        unlock();
        return -1;
    }
    api::SubscriptionDataMsgIterator events(payload, d_allocator_p);
    const bool oneBuffer = events.isOneBuffer();
    while (oneBuffer ? events.nextEvent() : events.nextBlobEvent()) {
        // A new key starts at 0, so its first event makes the count 1. Events of streams 7, 7 and
        // 9 add 2 to stream 7 and 1 to stream 9. The key includes the connection as well as the
        // stream id.
        ++(*d_dropCounts)[SubscriptionRegistryStreamId(
            static_cast<std::int64_t>(events.header().streamId()), connection)];
    }
    unlock();
    return 0;
}

std::shared_ptr<MessageIteratorImpl> SubscriptionDataLossEventImpl::createMessageIterator() const
{
    lock();
    // Closing is permanent, and `d_accepting` is mutable because this method is const. A second
    // call makes another iterator that starts again at the first count.
    d_accepting = false;
    // Copied under the flag because `runCallbacks` may swap the registry at the same time.
    const Registry registry = d_registry;
    unlock();
    return std::allocate_shared<SubscriptionDataLossEventImpl_Iterator>(
        foundation::StlAllocator<SubscriptionDataLossEventImpl_Iterator>(d_allocator_p),
        d_dropCounts, registry, d_adminServiceHolder, d_allowMultipleCorrelatorsPerMsg, d_id,
        d_time, d_allocator_p);
}

void SubscriptionDataLossEventImpl::runCallbacks()
{
    if (!d_refresh) {
        return;
    }
    // Called without the flag, so a slow refresh does not leave other threads spinning. After the
    // swap `refreshed` holds the old registry, which is released after `unlock()`. Iterators made
    // earlier keep the registry they copied.
    Registry refreshed = d_refresh();
    lock();
    d_registry.swap(refreshed);
    unlock();
}

// --- SubscriptionDataLossEventImpl_Iterator ----------------------------------

SubscriptionDataLossEventImpl_Iterator::SubscriptionDataLossEventImpl_Iterator(
    const std::shared_ptr<const DropCounts>& dropCounts,
    const SubscriptionDataLossEventImpl::Registry& registry,
    const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
    bool allowMultipleCorrelatorsPerMsg, std::int32_t id, qvlink_TimePoint time,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_idAllocator(d_allocator_p)
, d_correlationIds(foundation::StlAllocator<CorrelationId>(&d_idAllocator))
, d_dropCounts(dropCounts)
, d_registry(registry)
, d_adminServiceHolder(adminServiceHolder)
, d_position(d_dropCounts->begin())
, d_allowMultipleCorrelatorsPerMsg(allowMultipleCorrelatorsPerMsg)
, d_id(id)
, d_time(time)
{
    // Asks for both places at once; growing through `push_back` could request a smaller block
    // first.
    d_correlationIds.reserve(2);
}

SubscriptionDataLossEventImpl_Iterator::~SubscriptionDataLossEventImpl_Iterator() = default;

std::shared_ptr<MessageImpl> SubscriptionDataLossEventImpl_Iterator::next()
{
    using namespace subscriptionDataLossDetail;

    d_message.reset();
    const SchemaFieldDefImpl* definition = dataLossDefinition(d_adminServiceHolder.get());
    if (!definition) {
        // Moving to the end and dropping pending ids makes the end final, even if a later call
        // found a definition.
        d_position = d_dropCounts->end();
        d_correlationIds.clear();
        return {};
    }
    // `d_correlationIds` holds the ids still to be reported for the current stream, across calls.
    // Only when it is empty does the walk go on, passing over streams that yield no id.
    while (d_correlationIds.empty()) {
        if (d_position == d_dropCounts->end()) {
            return {};
        }
        // Saved because `d_position` moves on below, while later calls may still report this
        // stream's remaining ids.
        d_count = d_position->second;
        if (d_registry) {
            // Held while `entry` is in use, since it points into the registry; the ids are
            // collected before the guard ends.
            SubscriptionRegistryReadGuard guard(*d_registry);
            if (const SubscriptionRegistryEntry* entry = d_registry->lookup(d_position->first)) {
                for (const std::shared_ptr<const TickDeliveryInfo>& receiver : entry->d_receivers) {
                    d_correlationIds.push_back(receiver->correlationId());
                }
            }
        }
        ++d_position;
    }

    const std::shared_ptr<Root> root = std::allocate_shared<Root>(
        foundation::StlAllocator<Root>(d_allocator_p), d_adminServiceHolder, definition,
        d_allocator_p);
    FieldImpl& element = root->element;
    element.setElementString(names().source, "InProc", true);
    element.setElementInt32(names().numMessagesDropped, static_cast<std::int32_t>(d_count), true);
    element.setElementInt32(names().id, d_id, true);
    // Points at the element but shares ownership of the whole `Root`, and with it the holder.
    std::shared_ptr<IElement> elements(root, &root->element);

    if (d_allowMultipleCorrelatorsPerMsg) {
        d_message = createMessageImpl(std::move(elements), d_correlationIds.data(),
                                      d_correlationIds.data() + d_correlationIds.size(), d_time,
                                      std::nullopt, d_allocator_p);
        d_correlationIds.clear();
    }
    else {
        // Taking ids from the back needs no shifting. With ids A and B and a count of 5, this call
        // reports B with 5 and the next one A with 5.
        d_message = createMessageImpl(std::move(elements), d_correlationIds.back(), d_time);
        d_correlationIds.pop_back();
    }
    return d_message;
}

// --- DroppableSubscriptionData -----------------------------------------------

DroppableSubscriptionData::~DroppableSubscriptionData() = default;

// --- SubscriptionDataLossEventFactory ----------------------------------------

SubscriptionDataLossEventFactory::SubscriptionDataLossEventFactory(
    const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder)
: d_adminServiceHolder(adminServiceHolder)
{
}

SubscriptionDataLossEventFactory::~SubscriptionDataLossEventFactory() = default;

bool SubscriptionDataLossEventFactory::isSubscriptionData(const EventImpl& event) const
{
    // A cast across to an unrelated base: `DroppableSubscriptionData` does not derive from
    // `EventImpl`, so only the object's run-time type can answer.
    return dynamic_cast<const DroppableSubscriptionData*>(&event) != nullptr;
}

int SubscriptionDataLossEventFactory::addToDataLossEvent(const std::shared_ptr<EventImpl>& dataLoss,
                                                         const std::shared_ptr<EventImpl>& event)
{
    // The cast of a null pointer gives null, so empty arguments fail the same test as events of
    // the wrong type.
    auto* loss = dynamic_cast<SubscriptionDataLossEventImpl*>(dataLoss.get());
    const auto* data = dynamic_cast<const DroppableSubscriptionData*>(event.get());
    if (!loss || !data) {
        return -1;
    }
    return data->addToDataLossEvent(loss);
}

std::shared_ptr<EventImpl> SubscriptionDataLossEventFactory::createDataLossEvent(
    const std::shared_ptr<EventImpl>& event, foundation::Allocator* allocator)
{
    const auto* data = dynamic_cast<const DroppableSubscriptionData*>(event.get());
    if (!data) {
        return {};
    }
    return data->createDataLossEvent(d_adminServiceHolder, allocator);
}

}  // namespace qvlink
