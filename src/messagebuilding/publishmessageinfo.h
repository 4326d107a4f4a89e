#ifndef SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFO_H
#define SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFO_H

// `PublishMessageInfo`: the builder behind every message that an
// application fills and then sends or publishes. A builder holds one
// message under construction and the header values that travel with it
// when it is published (event id, sequence number, topic, correlation id,
// fragment and recap type), and appends the finished message as one event
// to a subscription-data message (`encodeInto`).
//
// Implementations: the generic builder (a tree of schema-bound elements
// walked through an element stack, published BER-encoded), the flat builder
// (simple values written at once as tick fields), both over
// `PublishMessageInfoBase`, and the empty builder (one process-wide
// instance that refuses every content operation).
//
// Every operation that can fail returns 0 or a code of the C interface and
// stores that code and a text in the calling thread's last-error record
// first. The codes the builders use themselves: 0x10009 illegal state,
// 0x20002 invalid argument, 0x4000c invalid conversion, 0x6000d not found,
// 1 general failure.
//
// A builder is filled by one thread at a time and takes no lock for
// filling; `encodeInto` of the generic builder is serialised by the
// builder's own lock.

#include <cstdint>
#include <memory>
#include <optional>

#include "src/common/correlationid.h"
#include "src/common/datetimeutil.h"
#include "src/common/name.h"

namespace qvlink::api {
class SubscriptionDataMsgFormatter;
}  // namespace qvlink::api

namespace qvlink {

class FieldImpl;
class TopicImpl;

class PublishMessageInfo {
  public:
    // A sequence number: null until set.
    using SequenceNumber = std::optional<int>;

    // Fragment types (bits 8-9 of the extended-header template).
    enum FragmentType {
        e_FRAGMENT_NONE = 0,
        e_FRAGMENT_START = 1,
        e_FRAGMENT_INTERMEDIATE = 2,
        e_FRAGMENT_END = 3
    };

    // Bits of the extended-header template.
    static constexpr int k_TEMPLATE_SEQNO = 0x10;
    static constexpr int k_FRAGMENT_SHIFT = 8;
    static constexpr int k_RECAP_SHIFT = 10;

    // The fragment type of a template word.
    static int fragmentTypeOf(int extendedHeaderTemplate)
    {
        return (extendedHeaderTemplate >> k_FRAGMENT_SHIFT) & 3;
    }

    virtual ~PublishMessageInfo();

    PublishMessageInfo(const PublishMessageInfo&) = delete;
    PublishMessageInfo& operator=(const PublishMessageInfo&) = delete;

    // ----- values of named sub-elements ------------------------------------
    // The content operations refuse (`refuse`) unless a builder supports
    // them.
    virtual int setValueFromName(Name name, Name value);
    virtual int setValueString(Name name, const char* value);
    virtual int setValueDatetime(Name name, const HighPrecisionDatetime& value);
    virtual int setValueFloat64(Name name, double value);
    virtual int setValueFloat32(Name name, float value);
    virtual int setValueInt64(Name name, std::int64_t value);
    virtual int setValueInt32(Name name, std::int32_t value);
    virtual int setValueChar(Name name, char value);
    virtual int setValueBool(Name name, bool value);
    virtual int setValueNull(Name name);

    // ----- the element stack -----------------------------------------------
    virtual int pushElement(Name name);
    virtual int popElement();

    // ----- values appended to the top (array) element ----------------------
    virtual int appendValueFromName(Name value);
    virtual int appendValueString(const char* value);
    virtual int appendValueDatetime(const HighPrecisionDatetime& value);
    virtual int appendValueFloat64(double value);
    virtual int appendValueFloat32(float value);
    virtual int appendValueInt64(std::int64_t value);
    virtual int appendValueInt32(std::int32_t value);
    virtual int appendValueChar(char value);
    virtual int appendValueBool(bool value);
    virtual int appendElement();

    // ----- header values -----------------------------------------------------
    virtual void setSequenceNumber(int sequenceNumber) = 0;
    virtual void setCorrelationId(const CorrelationId& correlationId) = 0;
    virtual void setEventId(int eventId) = 0;

    // Appends the message as one event to `formatter`.
    virtual int encodeInto(api::SubscriptionDataMsgFormatter& formatter) = 0;

    // ----- reading back --------------------------------------------------------
    virtual std::shared_ptr<FieldImpl> element() = 0;
    virtual int stackDepth() const = 0;
    virtual bool hasElement() const = 0;
    virtual int eventId() const = 0;
    virtual const CorrelationId& correlationId() const = 0;
    virtual const SequenceNumber& sequenceNumber() const = 0;
    virtual const std::shared_ptr<TopicImpl>& topic() const = 0;
    virtual int fragmentType() const = 0;

  protected:
    PublishMessageInfo() = default;

    // Refuses the content operation `operation` ("setValue", "setValueNull",
    // "pushElement", "popElement", "appendValue" or "appendElement"):
    // stores and returns 0x10009 with "Invalid operation <operation>".
    virtual int refuse(const char* operation);
};

}  // namespace qvlink

#endif
