#ifndef SRC_MESSAGEBUILDING_WRITABLECONTRIBUTIONEVENT_H
#define SRC_MESSAGEBUILDING_WRITABLECONTRIBUTIONEVENT_H

// `WritableContributionEvent`: the event a publisher fills for a
// request-response contribution service. All its messages are items of the
// "events" array of one request of one operation of the service: the first
// append makes the request for the operation it names, every append adds
// one item (its "TOPIC" set to the topic's resolved topic string) and one
// builder over that item. The provider session publishes the request.
//
// Appends refuse: a topic without a resolved topic string (0x10009 "Topic
// %s is not resolved"), a topic of another service, an operation other
// than the request's, an operation the service does not have; a recap is
// only accepted unsolicited, as an append of the service's unsolicited
// recap message. `setResponseMessage` is not supported.
//
// `WritableContributionEventIterator` yields one message per item of the
// request's "events" array, each sharing the ownership of the request; the
// iterator holds the event, so it stays usable after the event's release.
//
// Concurrency: filled by one thread; read only after it was handed over.

#include <memory>
#include <optional>

#include "src/events/eventimpl.h"
#include "src/messagebuilding/writableevent.h"

namespace qvlink {

class RequestImpl;

class WritableContributionEvent final : public WritableEvent {
  public:
    // Event type 8; logs a warning (and is made all the same) when
    // `service` is no request-response contribution service.
    explicit WritableContributionEvent(std::shared_ptr<ServiceImpl> service,
                                       foundation::Allocator* allocator = nullptr);
    ~WritableContributionEvent() override;

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    int appendMessage(const std::shared_ptr<TopicImpl>& topic, Name messageType,
                      const SequenceNumber& sequenceNumber) override;
    int appendRecapMessage(const std::shared_ptr<TopicImpl>& topic,
                           const CorrelationId& correlationId, int fragmentType,
                           const std::optional<Name>& messageType,
                           const SequenceNumber& sequenceNumber) override;

    // The request; empty until the first successful append made it.
    std::shared_ptr<RequestImpl> request() const { return d_request; }

  private:
    std::shared_ptr<RequestImpl> d_request;
};

class WritableContributionEventIterator final : public MessageIteratorImpl {
  public:
    explicit WritableContributionEventIterator(
        std::shared_ptr<const WritableContributionEvent> event);
    ~WritableContributionEventIterator() override;

    std::shared_ptr<MessageImpl> next() override;

  private:
    std::shared_ptr<const WritableContributionEvent> d_event;
    std::shared_ptr<RequestImpl> d_request;
    int d_position = -1;
    std::shared_ptr<MessageImpl> d_returned;
};

}  // namespace qvlink

#endif
