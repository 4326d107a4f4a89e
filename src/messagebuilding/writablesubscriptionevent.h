#ifndef SRC_MESSAGEBUILDING_WRITABLESUBSCRIPTIONEVENT_H
#define SRC_MESSAGEBUILDING_WRITABLESUBSCRIPTIONEVENT_H

// `WritableSubscriptionEvent`: an event of type 8 that publishes
// subscription data on a service's topics. It accepts `appendMessage` (an
// event type of the service that is not one of its recap messages, ids
// 9999 and 10000) and `appendRecapMessage` (solicited with a set
// correlation id: the service's message of id 9999, also kept among the
// solicited recaps; unsolicited: its message of id 10000); it refuses
// `setResponseMessage`.
//
// Every topic is published either always with sequence numbers (global)
// or never (local): the first message appended for a topic, in any event,
// fixes its mode, and a later message that does not match is refused.
//
// A message whose definition is flat (no sequence, choice or array child)
// on a service that is not a test service is written directly as tick
// fields (`PublishMessageInfoFlat`); any other gets a writable element
// tree from the process-wide root pool (`PublishMessageInfoGeneric`).
// Builders are made with their shared counts from the event's allocator
// and carry the publish options: the reset flag and the word
// 0xF0 | fragment type << 8 | recap kind << 10.

#include <memory>
#include <optional>
#include <vector>

#include "src/messagebuilding/writableevent.h"

namespace qvlink {

class EventDefinitionEntry;

class WritableSubscriptionEvent final : public WritableEvent {
  public:
    // An empty event of `service` (which must not be null) of type 8; a
    // null allocator means the process default. A request-response
    // contribution service (publisher kind 1) is warned about and the event
    // made all the same.
    explicit WritableSubscriptionEvent(std::shared_ptr<ServiceImpl> service,
                                       foundation::Allocator* allocator = nullptr);
    ~WritableSubscriptionEvent() override;

    int appendMessage(const std::shared_ptr<TopicImpl>& topic, Name messageType,
                      const SequenceNumber& sequenceNumber) override;
    int appendRecapMessage(const std::shared_ptr<TopicImpl>& topic,
                           const CorrelationId& correlationId, int fragmentType,
                           const std::optional<Name>& messageType,
                           const SequenceNumber& sequenceNumber) override;

    // The solicited recap builders, in the order they were appended.
    const MessageList& solicitedRecapMessages() const { return d_solicitedRecaps; }

  private:
    // The entry of `name` among the service's event definitions; null after
    // logging and storing the refusal.
    const EventDefinitionEntry* findDefinition(Name name) const;

    int append(const std::shared_ptr<TopicImpl>& topic, int eventId,
               const EventDefinitionEntry& entry, const SequenceNumber& sequenceNumber,
               int fragmentType, int recapKind);

    MessageList d_solicitedRecaps;
};

}  // namespace qvlink

#endif
