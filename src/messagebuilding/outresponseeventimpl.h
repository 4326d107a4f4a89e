#ifndef SRC_MESSAGEBUILDING_OUTRESPONSEEVENTIMPL_H
#define SRC_MESSAGEBUILDING_OUTRESPONSEEVENTIMPL_H

// `OutResponseEventImpl`: the response a publisher sends to a request it
// received: the request's correlation id, and exactly one response message
// set by `setResponseMessage` with the name of an operation of the service
// (its response definition) or "PermissionResponse" (the element of that
// name in the admin dictionary's "PermissionRequestOperation"). The message
// carries the correlation id; its root element is writable, the builder
// fills it.
//
// The root element is made from the event's allocator in one block that
// also holds the owner of its definition (the service or the admin service
// holder), so a message kept after the event's release stays readable.
//
// `OutResponseEventIterator` yields the message the event held when the
// iterator was made (nothing when none was set yet), once.
//
// Concurrency: filled by one thread; read only after it was handed over.

#include <memory>
#include <optional>

#include "src/common/correlationid.h"
#include "src/events/eventimpl.h"
#include "src/messagebuilding/writableevent.h"

namespace qvlink {

class AdminServiceHolder;
class ServiceImplOperation;

class OutResponseEventImpl final : public WritableEvent {
  public:
    // Event type 6 when `isPartial`, else 5; keeps a copy of
    // `correlationId`.
    OutResponseEventImpl(const CorrelationId& correlationId, std::shared_ptr<ServiceImpl> service,
                         bool isPartial, foundation::Allocator* allocator = nullptr);
    ~OutResponseEventImpl() override;

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    int setResponseMessage(Name messageType) override;

    const CorrelationId& correlationId() const { return d_correlationId; }

    // The operation whose response was set; null until then and for
    // "PermissionResponse".
    const ServiceImplOperation* responseOperation() const { return d_responseOperation_p; }

    // The response message; empty until set.
    const std::shared_ptr<MessageImpl>& responseMessage() const { return d_responseMessage; }

  private:
    CorrelationId d_correlationId;
    const ServiceImplOperation* d_responseOperation_p = nullptr;
    std::shared_ptr<MessageImpl> d_responseMessage;
};

class OutResponseEventIterator final : public MessageIteratorImpl {
  public:
    explicit OutResponseEventIterator(std::shared_ptr<const OutResponseEventImpl> event);
    ~OutResponseEventIterator() override;

    std::shared_ptr<MessageImpl> next() override;

  private:
    std::shared_ptr<const OutResponseEventImpl> d_event;
    std::shared_ptr<MessageImpl> d_pending;
    std::shared_ptr<MessageImpl> d_returned;
    bool d_done = false;
};

}  // namespace qvlink

#endif
