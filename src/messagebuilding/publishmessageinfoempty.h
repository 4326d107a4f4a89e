#ifndef SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFOEMPTY_H
#define SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFOEMPTY_H

// `PublishMessageInfoEmpty`: the builder that stands in while no message is
// being built (a message appender holds it until its first message). It
// has no state: every content operation and `encodeInto` fail with 0x10009
// "Empty element stack"; the header setters do nothing; it reads as no
// element, depth 0, event id -1, an unset correlation id, a null sequence
// number, no topic and fragment type 0.
//
// One process-wide instance, made on first use; it and the three values its
// readers return are immutable, so any thread may use them.

#include "src/messagebuilding/publishmessageinfo.h"

namespace qvlink {

class PublishMessageInfoEmpty final : public PublishMessageInfo {
  public:
    // The one instance (never freed before the process ends).
    static PublishMessageInfoEmpty& instance();

    // The process-wide values of the readers.
    static const CorrelationId& unsetCorrelationId();
    static const SequenceNumber& nullSequenceNumber();
    static const std::shared_ptr<TopicImpl>& emptyTopic();

    void setSequenceNumber(int) override {}
    void setCorrelationId(const CorrelationId&) override {}
    void setEventId(int) override {}
    int encodeInto(api::SubscriptionDataMsgFormatter& formatter) override;
    std::shared_ptr<FieldImpl> element() override { return {}; }
    int stackDepth() const override { return 0; }
    bool hasElement() const override { return false; }
    int eventId() const override { return -1; }
    const CorrelationId& correlationId() const override { return unsetCorrelationId(); }
    const SequenceNumber& sequenceNumber() const override { return nullSequenceNumber(); }
    const std::shared_ptr<TopicImpl>& topic() const override { return emptyTopic(); }
    int fragmentType() const override { return 0; }

  private:
    PublishMessageInfoEmpty() = default;

    // Every content operation: 0x10009 "Empty element stack".
    int refuse(const char* operation) override;
};

}  // namespace qvlink

#endif
