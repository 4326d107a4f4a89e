#ifndef SRC_MESSAGEBUILDING_WRITABLEEVENT_H
#define SRC_MESSAGEBUILDING_WRITABLEEVENT_H

// `WritableEvent`: the base of every event an application fills before it
// hands it to its provider session: subscription events, contribution
// events, the response event that answers a request, and the test events
// of the test utility. The message appender of the C interface calls
// `appendMessage`, `appendRecapMessage` or `setResponseMessage` and, on
// success, fills the builder `lastMessage` returns.
//
// The event keeps its service (empty for test events), its event type, its
// allocator (the process default when none is given) and the list of its
// message builders. The list lives in a 128-byte buffer inside the event:
// eight builder pointers fit it, so an event of up to eight messages needs
// no allocation for its list; a longer list moves to the allocator.
//
// Every operation that can fail returns 0 or a code of the C interface and
// stores the code and a text in the calling thread's last-error record
// first. The base refuses the operations a kind does not support with 0x10009
// and "'<operation>' is not supported for <kind> events", logged at INFO
// under the kind's category (`refuseOperation`). A failing call adds no
// message.
//
// Not synchronised: one thread fills an event; the provider session reads
// it only after the application has handed it over.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"
#include "src/common/name.h"
#include "src/events/eventimpl.h"
#include "src/messagebuilding/publishmessageinfo.h"
#include "src/ticks/fixedbufferallocator.h"

namespace qvlink {

class FieldImpl;
class SchemaFieldDefImpl;
class ServiceImpl;
class TopicImpl;

class WritableEvent : public EventImpl {
  public:
    using SequenceNumber = PublishMessageInfo::SequenceNumber;
    using MessagePointer = std::shared_ptr<PublishMessageInfo>;
    using MessageList = std::vector<MessagePointer, foundation::StlAllocator<MessagePointer>>;

    // Builders the event's own buffer holds before the list needs the
    // allocator.
    static constexpr std::size_t k_INLINE_MESSAGES = 8;
    static constexpr std::size_t k_INLINE_BUFFER_SIZE = 128;
    using ListAllocator = FixedBufferAllocator<k_INLINE_BUFFER_SIZE, 8>;

    // The kinds of writable events: they choose the refusal texts and the
    // log category.
    enum Kind { e_SUBSCRIPTION = 0, e_CONTRIBUTION = 1, e_RESPONSE = 2, e_TEST = 3 };

    // Recap kinds of the publish options' word.
    enum RecapKind { e_NOT_RECAP = 0, e_UNSOLICITED_RECAP = 1, e_SOLICITED_RECAP = 3 };

    // The event ids of a service's recap messages.
    static constexpr int k_SOLICITED_RECAP_EVENT_ID = 9999;
    static constexpr int k_UNSOLICITED_RECAP_EVENT_ID = 10000;

    // The options word of response, contribution and test messages (passed
    // with the reset flag false).
    static constexpr int k_PLAIN_OPTIONS_WORD = 0x10;

    ~WritableEvent() override;

    WritableEvent(const WritableEvent&) = delete;
    WritableEvent& operator=(const WritableEvent&) = delete;

    // ----- `EventImpl` -----------------------------------------------------
    int eventType() const override;

    // The messages the application put into the event, read back from
    // their builders (`WritableEventIterator`); a kind whose messages have
    // another shape reads them its own way.
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    // ----- appending -------------------------------------------------------
    // Each kind overrides the operations it supports; the others are
    // refused with the kind's text (`refuseOperation`).

    // A message of type `messageType` on `topic`, with an optional sequence
    // number.
    virtual int appendMessage(const std::shared_ptr<TopicImpl>& topic, Name messageType,
                              const SequenceNumber& sequenceNumber);

    // A recap message on `topic`: solicited when `correlationId` is set,
    // unsolicited otherwise; `messageType`, when given, replaces the
    // service's recap message type.
    virtual int appendRecapMessage(const std::shared_ptr<TopicImpl>& topic,
                                   const CorrelationId& correlationId, int fragmentType,
                                   const std::optional<Name>& messageType,
                                   const SequenceNumber& sequenceNumber);

    // The response message of type `messageType`.
    virtual int setResponseMessage(Name messageType);

    virtual void setEventType(int eventType);

    // ----- reading ---------------------------------------------------------
    Kind kind() const { return d_kind; }

    std::shared_ptr<ServiceImpl> service() const { return d_service; }

    // The builders in the order their messages were appended.
    const MessageList& messageArray() const { return d_messages; }

    std::size_t numMessages() const { return d_messages.size(); }

    // The builder of the last message appended; null when there is none.
    MessagePointer lastMessage() const;

    // Appends `message` to the message list.
    void addMessage(MessagePointer message);

    foundation::Allocator* allocator() const { return d_allocator_p; }

    // True while the message list lives in the event's own buffer.
    bool listIsInline() const;

    // ----- shared by the kinds ----------------------------------------------
    // The log category and the word of `kind` ("subscription",
    // "contribution", "response", "test").
    static const char* categoryOf(Kind kind);
    static const char* wordOf(Kind kind);

    // Refuses `operation` for `kind`: stores 0x10009 and "'<operation>' is
    // not supported for <word> events", logs that text at INFO under the
    // kind's category and returns 0x10009.
    static int refuseOperation(Kind kind, const char* operation);

    // Logs `text` at `severity` under the category of `kind` (of this
    // event's kind).
    static void logAs(Kind kind, int severity, std::string_view text);
    void logAs(int severity, std::string_view text) const { logAs(d_kind, severity, text); }

    // Logs at WARN, under the kind's category, that this event is made for
    // a service of the other publisher kind, when it is: a contribution
    // event on a service whose publisher kind is not 1, or any other
    // publishing event on a service whose publisher kind is 1.
    void warnOnKindMismatch(const ServiceImpl& service) const;

    // The publish options' word of a subscription message.
    static int subscriptionOptionsWord(int fragmentType, int recapKind)
    {
        return 0xF0 | (fragmentType << PublishMessageInfo::k_FRAGMENT_SHIFT) |
               (recapKind << PublishMessageInfo::k_RECAP_SHIFT);
    }

    // A writable root element over `definition` made in one block with its
    // shared count from the process-wide pool of this event's kind (one
    // pool serves subscription events, another test events), its contents
    // from the event's allocator.
    std::shared_ptr<FieldImpl> makePooledRoot(const SchemaFieldDefImpl* definition) const;

  protected:
    // An empty event of `kind`, `service` and `eventType`; a null allocator
    // means the process default.
    WritableEvent(Kind kind, std::shared_ptr<ServiceImpl> service, int eventType,
                  foundation::Allocator* allocator);

    // A new `Iterator` over this event, seen as an `Event`, made from the
    // event's allocator.
    template <class Iterator, class Event>
    std::shared_ptr<MessageIteratorImpl> makeIterator() const
    {
        return std::allocate_shared<Iterator>(
            foundation::StlAllocator<Iterator>(allocator()),
            std::static_pointer_cast<const Event>(shared_from_this()));
    }

  private:
    Kind d_kind;
    std::shared_ptr<ServiceImpl> d_service;
    int d_eventType;
    foundation::Allocator* d_allocator_p;
    ListAllocator d_listAllocator;
    MessageList d_messages;
};

}  // namespace qvlink

#endif
