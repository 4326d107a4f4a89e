#ifndef SRC_PROVIDER_MESSAGEAPPENDERIMPL_H
#define SRC_PROVIDER_MESSAGEAPPENDERIMPL_H

// `MessageAppenderImpl`: the object behind one event formatter of the C
// interface. It appends messages to a writable event (a message on a
// topic, a recap message, or the response message), refusing to start a
// new message while the previous one still has sub-elements open, and
// keeps a message formatter over the message appended last. Before the
// first append that formatter works on the process-wide empty builder, so
// every setter through it fails.
//
// The appender also finds the pending recap request a recap correlation id
// stands for, so that the C interface can check which topic a recap
// message answers.
//
// A failed append changes nothing: the current builder and the formatter
// stay those of the previous message. Refusals are logged at WARN under
// "qvlink.MessageAppenderImpl" and stored, with their code, in the calling
// thread's last-error record; a failure of the event's own append is
// returned unchanged (the event has stored its own text).
//
// Not synchronised: the thread that fills the event uses its appender.

#include <memory>
#include <optional>

#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"
#include "src/common/name.h"
#include "src/messagebuilding/messageformatterimpl.h"
#include "src/messagebuilding/publishmessageinfo.h"
#include "src/messagebuilding/writableevent.h"
#include "src/provider/recaprequestcontext.h"

namespace qvlink {

class TopicImpl;

class MessageAppenderImpl {
  public:
    using SequenceNumber = PublishMessageInfo::SequenceNumber;

    // An appender over `event` (empty when the formatter was made for an
    // event that is not writable); a null allocator means the default.
    explicit MessageAppenderImpl(std::shared_ptr<WritableEvent> event,
                                 foundation::Allocator* allocator = nullptr);

    MessageAppenderImpl(const MessageAppenderImpl&) = delete;
    MessageAppenderImpl& operator=(const MessageAppenderImpl&) = delete;

    // Appends a message of `messageType` on `topic`; 0 or a code.
    int appendMessage(const std::shared_ptr<TopicImpl>& topic, Name messageType,
                      const SequenceNumber& sequenceNumber);

    // Appends a recap message on `topic` answering `correlationId` (unset:
    // an unsolicited recap); 0 or a code.
    int appendRecapMessage(const std::shared_ptr<TopicImpl>& topic,
                           const CorrelationId& correlationId, int fragmentType,
                           const std::optional<Name>& messageType,
                           const SequenceNumber& sequenceNumber);

    // Sets the response message of type `messageType`; 0 or a code.
    int appendResponse(Name messageType);

    // The pending recap request `correlationId` stands for; empty (after a
    // WARN) when it is no recap correlation id of a living session or no
    // request is filed under it.
    std::shared_ptr<RecapRequestContext> findPendingRecapRequest(
        const CorrelationId& correlationId) const;

    // The formatter over the message appended last (over the empty builder
    // before the first append).
    const std::shared_ptr<MessageFormatterImpl>& formatter() const { return d_formatter; }

    // The builder of the message appended last.
    const std::shared_ptr<PublishMessageInfo>& currentMessage() const
    {
        return d_currentMessage;
    }

    const std::shared_ptr<WritableEvent>& event() const { return d_event; }

  private:
    // Steps 1 and 2 of every append: 0 when a new message may start, else
    // the refusal's code after logging and storing it.
    int checkAppend(const char* nonWritableText, const char* nonEmptyStackText) const;

    // Makes the event's last message the current one with a new formatter.
    void takeLastMessage();

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<WritableEvent> d_event;
    std::shared_ptr<PublishMessageInfo> d_currentMessage;
    std::shared_ptr<MessageFormatterImpl> d_formatter;
};

}  // namespace qvlink

#endif
