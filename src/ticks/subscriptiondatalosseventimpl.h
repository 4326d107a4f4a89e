#ifndef SRC_TICKS_SUBSCRIPTIONDATALOSSEVENTIMPL_H
#define SRC_TICKS_SUBSCRIPTIONDATALOSSEVENTIMPL_H

// Data-loss events: what the session delivers in place of subscription
// data it had to drop because its event queue was full.
//
//  - `SubscriptionDataLossEventImpl` (an admin event, type 1): counts, per
//    stream, the events of every payload dropped into it while it is open.
//    It closes when its first message iterator is made (normally when the
//    application takes it from the queue); a drop after that is refused
//    (-1) and the queue starts a new loss event behind it. Each loss event
//    takes the next number of a process-wide counter (the first is 1) as
//    its id.
//  - `SubscriptionDataLossEventImpl_Iterator`: one admin message
//    "DataLoss" (`id` the event's number as text, `source` "InProc",
//    `numMessagesDropped` the stream's count) per subscription of each
//    counted stream, the subscriptions of one stream in reverse registry
//    order; or, with `allowMultipleCorrelatorsPerMsg`, one message per
//    stream carrying every subscription's id in registry order. A stream
//    without subscriptions when the event is walked yields nothing; an
//    admin schema without the "AdminEvents" choice or its "DataLoss"
//    alternative yields no message at all. Messages have no service,
//    fragment type and recap type none, no request id, and the event's
//    creation time as their receive time.
//  - `DroppableSubscriptionData`: what the session's queue asks of an
//    event it may drop (subscription data): make a new loss event counting
//    it, or count it into an open one.
//  - `SubscriptionDataLossEventFactory`: the session's `DataLossEventFactory`
//    over those events, with the session's admin service holder.
//
// Threads: drops arrive from the threads that publish data into the queue
// while the application may make an iterator on its own; a spin flag makes
// `addDroppedEvent` and the closing step exclusive. The counts never change
// after closing, so iterators read them without the flag.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/events/eventimpl.h"
#include "src/events/eventimplqueue.h"
#include "src/ticks/fixedbufferallocator.h"
#include "src/ticks/subscriptionregistrytickdeliveryinfo.h"

namespace qvlink {

class AdminServiceHolder;

class SubscriptionDataLossEventImpl : public EventImpl {
  public:
    using Registry = std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo>;
    using RefreshFunction = std::function<Registry()>;
    using DropCounts = std::unordered_map<
        SubscriptionRegistryStreamId, std::uint32_t, SubscriptionRegistryStreamIdHashFunc,
        std::equal_to<SubscriptionRegistryStreamId>,
        foundation::StlAllocator<std::pair<const SubscriptionRegistryStreamId, std::uint32_t>>>;

    // An open loss event without counts; a null allocator means the
    // default. Takes the next number of the process-wide counter.
    SubscriptionDataLossEventImpl(const Registry& registry, const RefreshFunction& refresh,
                                  bool allowMultipleCorrelatorsPerMsg,
                                  const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
                                  foundation::Allocator* allocator = nullptr);
    ~SubscriptionDataLossEventImpl() override;

    SubscriptionDataLossEventImpl(const SubscriptionDataLossEventImpl&) = delete;
    SubscriptionDataLossEventImpl& operator=(const SubscriptionDataLossEventImpl&) = delete;

    // While open: adds 1 to the count of each event's stream in `payload`
    // (received on `connection`) and returns 0. Once closed: -1, nothing
    // changed.
    int addDroppedEvent(const foundation::Blob& payload, const ConnectionContext& connection);

    // Closes the event, then makes an iterator over its counts.
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    // Replaces the registry by the refresh function's result, when set.
    void runCallbacks() override;

    int eventType() const override { return ADMIN; }
    bool isInternal() const override { return false; }

    std::int32_t id() const { return d_id; }

  private:
    void lock() const;
    void unlock() const;

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<DropCounts> d_dropCounts;
    Registry d_registry;  // under the flag
    RefreshFunction d_refresh;
    std::shared_ptr<const AdminServiceHolder> d_adminServiceHolder;
    bool d_allowMultipleCorrelatorsPerMsg;
    mutable std::atomic<int> d_lock{0};
    mutable bool d_accepting = true;  // under the flag
    std::int32_t d_id;
    qvlink_TimePoint d_time;
};

class SubscriptionDataLossEventImpl_Iterator : public MessageIteratorImpl {
  public:
    using DropCounts = SubscriptionDataLossEventImpl::DropCounts;

    SubscriptionDataLossEventImpl_Iterator(
        const std::shared_ptr<const DropCounts>& dropCounts,
        const SubscriptionDataLossEventImpl::Registry& registry,
        const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
        bool allowMultipleCorrelatorsPerMsg, std::int32_t id, qvlink_TimePoint time,
        foundation::Allocator* allocator);
    ~SubscriptionDataLossEventImpl_Iterator() override;

    SubscriptionDataLossEventImpl_Iterator(const SubscriptionDataLossEventImpl_Iterator&) = delete;
    SubscriptionDataLossEventImpl_Iterator& operator=(
        const SubscriptionDataLossEventImpl_Iterator&) = delete;

    // The next DataLoss message, or null at the end.
    std::shared_ptr<MessageImpl> next() override;

  private:
    foundation::Allocator* d_allocator_p;
    // Two correlation ids fit the inline buffer: the common case of one or
    // two subscriptions of a stream costs no allocation.
    FixedBufferAllocator<112, 8> d_idAllocator;
    std::vector<CorrelationId, foundation::StlAllocator<CorrelationId>> d_correlationIds;
    std::uint32_t d_count = 0;
    std::shared_ptr<const DropCounts> d_dropCounts;
    SubscriptionDataLossEventImpl::Registry d_registry;
    std::shared_ptr<const AdminServiceHolder> d_adminServiceHolder;
    DropCounts::const_iterator d_position;
    std::shared_ptr<MessageImpl> d_message;
    bool d_allowMultipleCorrelatorsPerMsg;
    std::int32_t d_id;
    qvlink_TimePoint d_time;
};

// An event the session's queue may drop when full: subscription data.
class DroppableSubscriptionData {
  public:
    virtual ~DroppableSubscriptionData();

    // A new open loss event with this event's registry, refresh function
    // and `allowMultipleCorrelatorsPerMsg`, `adminServiceHolder` and
    // `allocator` (this event's own when null), already counting this
    // event's payload.
    virtual std::shared_ptr<SubscriptionDataLossEventImpl> createDataLossEvent(
        const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
        foundation::Allocator* allocator) const = 0;

    // Counts this event's payload into `dataLoss`: 0, or -1 when it is
    // closed.
    virtual int addToDataLossEvent(SubscriptionDataLossEventImpl* dataLoss) const = 0;
};

// The session's data-loss factory: subscription data is every event that
// is `DroppableSubscriptionData`.
class SubscriptionDataLossEventFactory : public DataLossEventFactory {
  public:
    explicit SubscriptionDataLossEventFactory(
        const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder);
    ~SubscriptionDataLossEventFactory() override;

    bool isSubscriptionData(const EventImpl& event) const override;

    // -1 also when `dataLoss` is no loss event or `event` no subscription
    // data.
    int addToDataLossEvent(const std::shared_ptr<EventImpl>& dataLoss,
                           const std::shared_ptr<EventImpl>& event) override;

    // Empty when `event` is no subscription data.
    std::shared_ptr<EventImpl> createDataLossEvent(const std::shared_ptr<EventImpl>& event,
                                                   foundation::Allocator* allocator) override;

  private:
    std::shared_ptr<const AdminServiceHolder> d_adminServiceHolder;
};

}  // namespace qvlink

#endif
