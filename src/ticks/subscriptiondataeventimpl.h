#ifndef SRC_TICKS_SUBSCRIPTIONDATAEVENTIMPL_H
#define SRC_TICKS_SUBSCRIPTIONDATAEVENTIMPL_H

// One received subscription-data payload as an event, and the walk that
// turns it into messages:
//  - `SubscriptionDataEventImpl`: event type 8; keeps the payload (its
//    buffers shared, not copied), the connection it came from, the
//    registry that maps streams to their subscriptions, an optional
//    refresh function for that registry, and the options that shape the
//    messages. Nothing is decoded when it is made.
//  - `SubscriptionDataEventImpl_Iterator`: walks the payload's events; for
//    each event whose stream has subscriptions it picks the event's
//    definition in the subscription's service, makes the message's root
//    element (a lazy view reading a self-describing event in place when
//    the payload is one buffer and QVLINK_FORCE_FIELDIMPL is not "1";
//    otherwise the event decoded into a field element) and hands out one
//    message per subscription (or one message for all of them with
//    `allowMultipleCorrelatorsPerMsg`), in the order first, last, last but
//    one, ... A stream without
//    subscriptions or an event without definition is skipped.
//
// In admin mode (the session's own admin subscription) the definitions are
// those of the admin service of the subscription's service (none: the
// event is skipped), and an admin event that names another event in its
// "msgTypeMapping" property is read with that event's definition.
//
// Recaps: with the extension word, its bits 8-9 are the fragment type and
// its bits 10-11 the recap kind (1 unsolicited, 3 solicited with the
// stream's request id); without it, event id 9999 is a solicited recap
// (with the stream's request id) and 10000 an unsolicited one.
//
// Lifetimes: an iterator holds its event (and so the payload); a message
// holds its element, its service and, for a self-describing part, the
// payload buffer it points into. The iterator keeps its own reference to
// the message it returned last; when nobody else holds that message, the
// next subscriber of the same event gets it back with its id replaced,
// otherwise a new message sharing the element.
//
// Concurrency: several iterators of one event may run on several threads;
// one iterator is used by one thread at a time. `runCallbacks` (which
// replaces the registry by the refresh function's result) is called by the
// event manager before the application sees the event; the registry
// pointer is still read and replaced under a lock of its own.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/sequentialallocator.h"
#include "foundation/threads/mutex.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "include/qvlink/qvlink.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/events/eventimpl.h"
#include "src/ticks/fixedbufferallocator.h"
#include "src/ticks/subscriptiondatalosseventimpl.h"
#include "src/ticks/subscriptionregistrytickdeliveryinfo.h"

namespace qvlink {

class EventDefinitionEntry;
class ServiceImpl;

class SubscriptionDataEventImpl : public EventImpl, public DroppableSubscriptionData {
  public:
    using Registry = std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo>;
    using RefreshFunction = std::function<Registry()>;

    // Event ids of the recap events.
    static constexpr std::uint32_t k_SOLICITED_RECAP_EVENT_ID = 9999;
    static constexpr std::uint32_t k_UNSOLICITED_RECAP_EVENT_ID = 10000;

    // Copies everything; a null allocator means the default.
    SubscriptionDataEventImpl(const foundation::Blob& payload, const ConnectionContext& connection,
                              Registry registry, RefreshFunction refresh,
                              bool allowMultipleCorrelatorsPerMsg,
                              const std::optional<qvlink_TimePoint>& receiveTime, bool adminMode,
                              foundation::Allocator* allocator = nullptr);
    ~SubscriptionDataEventImpl() override;

    SubscriptionDataEventImpl(const SubscriptionDataEventImpl&) = delete;
    SubscriptionDataEventImpl& operator=(const SubscriptionDataEventImpl&) = delete;

    // A new iterator over the payload from its start; it holds this event.
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    // With a refresh function: the registry becomes its result.
    void runCallbacks() override;

    int eventType() const override { return SUBSCRIPTION_DATA; }
    bool isInternal() const override { return false; }

    const foundation::Blob& payload() const { return d_payload; }
    const ConnectionContext& connection() const { return d_connection; }
    Registry registry() const;
    bool allowMultipleCorrelatorsPerMsg() const { return d_allowMultipleCorrelatorsPerMsg; }
    bool adminMode() const { return d_adminMode; }
    const std::optional<qvlink_TimePoint>& receiveTime() const { return d_receiveTime; }
    foundation::Allocator* allocator() const { return d_allocator_p; }

    // Dropped when the session's queue is full: a new data-loss event with
    // this event's registry, refresh function and
    // `allowMultipleCorrelatorsPerMsg` (from this event's allocator when
    // `allocator` is null) counting this payload, or this payload counted
    // into an open one (-1 when it is closed).
    std::shared_ptr<SubscriptionDataLossEventImpl> createDataLossEvent(
        const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
        foundation::Allocator* allocator) const override;
    int addToDataLossEvent(SubscriptionDataLossEventImpl* dataLoss) const override;

  private:
    // Room for the buffer list of a payload of up to two buffers.
    char d_blobListBuffer[48];
    foundation::BufferedSequentialAllocator d_blobListAllocator;
    foundation::Blob d_payload;
    ConnectionContext d_connection;
    mutable foundation::Mutex d_registryLock;
    Registry d_registry;  // under d_registryLock
    RefreshFunction d_refresh;
    bool d_allowMultipleCorrelatorsPerMsg;
    bool d_adminMode;
    std::optional<qvlink_TimePoint> d_receiveTime;
    foundation::Allocator* d_allocator_p;
};

class SubscriptionDataEventImpl_Iterator : public MessageIteratorImpl {
  public:
    using Receiver = std::shared_ptr<const TickDeliveryInfo>;
    using PendingList = std::vector<Receiver, foundation::StlAllocator<Receiver>>;

    explicit SubscriptionDataEventImpl_Iterator(
        std::shared_ptr<const SubscriptionDataEventImpl> event);
    ~SubscriptionDataEventImpl_Iterator() override;

    SubscriptionDataEventImpl_Iterator(const SubscriptionDataEventImpl_Iterator&) = delete;
    SubscriptionDataEventImpl_Iterator& operator=(const SubscriptionDataEventImpl_Iterator&) =
        delete;

    std::shared_ptr<MessageImpl> next() override;

    // The allocator of the pending list (for tests).
    const FixedBufferAllocator<32, 8>& pendingAllocator() const { return d_pendingAllocator; }

  private:
    // The next event of the payload; false at its end.
    bool advance();

    // The message of the event under `header` for its subscriptions, or
    // null when the event is skipped.
    std::shared_ptr<MessageImpl> makeMessage(api::EventHeader header);

    // The definition entry of `header`'s event in `service`, or null
    // (logged).
    const EventDefinitionEntry* findDefinition(const ServiceImpl& service,
                                               api::EventHeader header) const;

    std::shared_ptr<const SubscriptionDataEventImpl> d_event;
    foundation::Allocator* d_allocator_p;
    FixedBufferAllocator<32, 8> d_pendingAllocator;
    PendingList d_pending;
    std::shared_ptr<MessageImpl> d_current;
    api::SubscriptionDataMsgIterator d_events;
    bool d_singleBuffer;
    SubscriptionDataEventImpl::Registry d_registry;
    std::vector<CorrelationId, foundation::StlAllocator<CorrelationId>> d_correlationIds;
};

}  // namespace qvlink

#endif
