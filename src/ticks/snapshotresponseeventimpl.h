#ifndef SRC_TICKS_SNAPSHOTRESPONSEEVENTIMPL_H
#define SRC_TICKS_SNAPSHOTRESPONSEEVENTIMPL_H

// `SnapshotResponseEventImpl`: the answer to one request of a snapshot
// request template: the received subscription-data payload (a blob copy,
// the buffers shared) and the byte offset of the one event in it that
// answers the request. Its event type is 5 (response) for the final answer,
// else 6 (partial response).
//
// Nothing is decoded until the application iterates: each iterator yields
// at most one message, a read-only element tree over the event definition
// that the event's id names in the subscription's service, filled from the
// event's tick data, with the snapshot request's correlation id, no
// service, no receive time and no request id. A self-describing part kept
// as the message's private data stays valid while the message lives.
//
// No message, logged nowhere: an offset outside the payload, or one where
// no complete event lies. No message, logged at ERROR under
// "qvlink.SubscriptionDataEventImpl.admin": an event id that the service
// does not define ("Cannot find the message definition for event Id: <id>
// in the service schema. Dropping the snapshot response for correlation
// id: " with the attribute "CorrelationId").
//
// The event never changes after construction; iterators copy what they
// need, so they may outlive it and run on different threads (one thread
// per iterator at a time).

#include <cstdint>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"
#include "src/events/eventimpl.h"

namespace qvlink {

class ServiceImpl;

class SnapshotResponseEventImpl : public EventImpl {
  public:
    // A null allocator means the process default.
    SnapshotResponseEventImpl(const foundation::Blob& payload, int eventPosition,
                              const CorrelationId& correlationId, int isFinal,
                              const std::shared_ptr<ServiceImpl>& service,
                              foundation::Allocator* allocator = nullptr);
    ~SnapshotResponseEventImpl() override;

    SnapshotResponseEventImpl(const SnapshotResponseEventImpl&) = delete;
    SnapshotResponseEventImpl& operator=(const SnapshotResponseEventImpl&) = delete;

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;
    void runCallbacks() override;
    int eventType() const override { return d_isFinal ? RESPONSE : PARTIAL_RESPONSE; }
    bool isInternal() const override { return false; }

  private:
    foundation::Blob d_payload;
    int d_eventPosition;
    CorrelationId d_correlationId;
    int d_isFinal;
    std::shared_ptr<ServiceImpl> d_service;
    foundation::Allocator* d_allocator_p;
};

class SnapshotResponseEventImpl_Iterator : public MessageIteratorImpl {
  public:
    SnapshotResponseEventImpl_Iterator(const foundation::Blob& payload, int eventPosition,
                                       const CorrelationId& correlationId,
                                       const std::shared_ptr<ServiceImpl>& service,
                                       foundation::Allocator* allocator);
    ~SnapshotResponseEventImpl_Iterator() override;

    SnapshotResponseEventImpl_Iterator(const SnapshotResponseEventImpl_Iterator&) = delete;
    SnapshotResponseEventImpl_Iterator& operator=(const SnapshotResponseEventImpl_Iterator&) =
        delete;

    // The one message on the first call (null when it cannot be made); null
    // on every later call.
    std::shared_ptr<MessageImpl> next() override;

  private:
    std::shared_ptr<MessageImpl> makeMessage();

    foundation::Blob d_payload;
    int d_eventPosition;
    CorrelationId d_correlationId;
    std::shared_ptr<ServiceImpl> d_service;
    bool d_done = false;
    foundation::Allocator* d_allocator_p;
    std::shared_ptr<MessageImpl> d_message;
};

}  // namespace qvlink

#endif
