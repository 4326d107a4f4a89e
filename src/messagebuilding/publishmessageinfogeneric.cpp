/*
 * Fills an element tree through a stack of pointers and encodes that tree into one event when it
 * is published. The top of the stack is the element that sets and appends act on; pushElement and
 * appendElement go down a level and popElement comes back up. The encoded event is kept in d_event
 * and reused until a successful change or a header setter drops it. Only encodeInto takes d_lock,
 * so the other calls must not overlap with it.
 */
#include "src/messagebuilding/publishmessageinfogeneric.h"

#include <utility>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/ber/berencoderoptions.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "groups/api/ticks/tickbytes.h"
#include "src/common/errorutil.h"
#include "src/elements/elementberutil.h"
#include "src/messagebuilding/topicimpl.h"

namespace qvlink {

namespace generic_builder_detail {

// A null word is skipped, so encode can pass the result of wordOf without testing it.
void writeWord(unsigned char* word, std::uint32_t value)
{
    if (word != nullptr) {
        api::tick_bytes::put32(word, value);
    }
}

int nullName()
{
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null name");
}

int nullValue()
{
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null value");
}

}  // namespace generic_builder_detail

using generic_builder_detail::nullName;
using generic_builder_detail::nullValue;

// The stack holds plain pointers into the tree that d_root keeps alive. d_stackAllocator has to be
// constructed before d_stack, which takes its address.
PublishMessageInfoGeneric::PublishMessageInfoGeneric(std::shared_ptr<FieldImpl> root, int eventId,
                                                     SequenceNumber sequenceNumber,
                                                     std::shared_ptr<TopicImpl> topic,
                                                     int resetDataSource,
                                                     int extendedHeaderTemplate,
                                                     foundation::Allocator* allocator)
: PublishMessageInfoBase(eventId, sequenceNumber, std::move(topic), resetDataSource,
                         extendedHeaderTemplate)
, d_stackAllocator(foundation::AllocatorDefaults::choose(allocator))
, d_stack(foundation::StlAllocator<FieldImpl*>(&d_stackAllocator))
, d_root(std::move(root))
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    // Up to eight levels fit without the stack growing.
    d_stack.reserve(8);
    // Reads the member because the parameter has been moved from. With a null root the stack stays
    // empty, so content calls fail with "Empty element stack" and encodeInto refuses as well.
    if (d_root) {
        d_stack.push_back(d_root.get());
    }
}

// Made for filling a tree, not for publishing: there is no topic, so encodeInto refuses.
PublishMessageInfoGeneric::PublishMessageInfoGeneric(std::shared_ptr<FieldImpl> root,
                                                     foundation::Allocator* allocator)
: PublishMessageInfoGeneric(std::move(root), 0, SequenceNumber(), nullptr, 0, k_DEFAULT_TEMPLATE,
                            allocator)
{
}

// The caller keeps ownership and must keep the element alive while this builder is used. d_root
// stays empty, so such a builder can fill the element but cannot encode it.
PublishMessageInfoGeneric::PublishMessageInfoGeneric(IElement* borrowedRoot,
                                                     foundation::Allocator* allocator)
: PublishMessageInfoGeneric(std::shared_ptr<FieldImpl>(), allocator)
{
    d_borrowedRoot_p = borrowedRoot;
    // Only a field element can be walked and filled.
    if (auto* field = dynamic_cast<FieldImpl*>(borrowedRoot)) {
        // A null pointer or another kind of element fails the cast and leaves the stack empty, so
        // the first set or append reports an illegal state.
        d_stack.push_back(field);
    }
}

PublishMessageInfoGeneric::~PublishMessageInfoGeneric() = default;

// Records the error itself, so on null the callers only have to return the matching code.
FieldImpl* PublishMessageInfoGeneric::top()
{
    if (d_stack.empty()) {
        ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Empty element stack");
        return nullptr;
    }
    return d_stack.back();
}

// Each content change passes its result through here so that a stale event is not published. A
// failed call keeps the event, which relies on failed calls leaving the tree as it was. Changes
// made to the tree by other means than this builder do not drop the event.
int PublishMessageInfoGeneric::changed(int rc)
{
    if (rc == 0) {
        d_event.reset();
    }
    return rc;
}

// Checks in a fixed order: stack, name, value. A null name on an empty stack therefore reports the
// empty stack. The callback runs only after all three have passed, so it never sees a null name or
// value.
template <class SET>
int PublishMessageInfoGeneric::setNamed(Name name, bool isNullValue, SET set)
{
    FieldImpl* element = top();
    if (element == nullptr) {
        return QVLINK_ERROR_ILLEGAL_STATE;
    }
    if (name.isNull()) {
        return nullName();
    }
    if (isNullValue) {
        return nullValue();
    }
    return changed(set(*element));
}

// Just the member of value that matches given is read. Names and strings are the only kinds that
// can be null, so the other cases pass false.
int PublishMessageInfoGeneric::set(Name name, Given given, const Value& value)
{
    switch (given) {
      case e_FROM_NAME:
        return setNamed(name, value.d_name.isNull(), [&](FieldImpl& element) {
            return element.setElementFromName(name, value.d_name, true);
        });
      case e_STRING:
        return setNamed(name, value.d_string == nullptr, [&](FieldImpl& element) {
            return element.setElementString(name, value.d_string, true);
        });
      case e_DATETIME:
        return setNamed(name, false, [&](FieldImpl& element) {
            return element.setElementDatetime(name, value.d_datetime, true);
        });
      case e_FLOAT64:
        return setNamed(name, false, [&](FieldImpl& element) {
            return element.setElementFloat64(name, value.d_float64, true);
        });
      case e_FLOAT32:
        return setNamed(name, false, [&](FieldImpl& element) {
            return element.setElementFloat32(name, value.d_float32, true);
        });
      case e_INT64:
        return setNamed(name, false, [&](FieldImpl& element) {
            return element.setElementInt64(name, value.d_int64, true);
        });
      case e_INT32:
        return setNamed(name, false, [&](FieldImpl& element) {
            return element.setElementInt32(name, value.d_int32, true);
        });
      case e_CHAR:
        return setNamed(name, false, [&](FieldImpl& element) {
            return element.setElementChar(name, value.d_char, true);
        });
      case e_BOOL:
        return setNamed(name, false, [&](FieldImpl& element) {
            return element.setElementBool(name, value.d_bool, true);
        });
    }
    return 0;
}

// Gives the caller an element that did not exist before the call. A repeated name is refused, so
// an element that was pushed and popped cannot be opened again by pushing the same name. On that
// refusal *child still points to the existing element, and callers must not use it.
int PublishMessageInfoGeneric::freshChild(FieldImpl** child, Name name)
{
    FieldImpl* element = top();
    if (element == nullptr) {
        return QVLINK_ERROR_ILLEGAL_STATE;
    }
    if (name.isNull()) {
        return nullName();
    }
    bool existed = false;
    if (int rc = element->getOrMakeElement(child, &existed, name)) {
        return rc;
    }
    if (existed) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Name '%s' already set in current element.",
                                         name.string());
    }
    return 0;
}

int PublishMessageInfoGeneric::setValueNull(Name name)
{
    FieldImpl* child = nullptr;
    if (int rc = freshChild(&child, name)) {
        return rc;
    }
    // The element is new at this point, so no earlier value is lost by clearing it.
    child->clearScalarValue();
    return changed(0);
}

int PublishMessageInfoGeneric::pushElement(Name name)
{
    FieldImpl* child = nullptr;
    if (int rc = freshChild(&child, name)) {
        return rc;
    }
    // The child is already part of the tree, so the kept event is dropped even if nothing is ever
    // put into the child.
    d_stack.push_back(child);
    return changed(0);
}

int PublishMessageInfoGeneric::popElement()
{
    // The root is never popped: at depth 2 the call goes back to 1, and at depth 1 it fails with
    // the same error as an empty stack.
    if (d_stack.size() <= 1) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Empty element stack");
    }
    // Popping changes no value: the kept event stays valid.
    d_stack.pop_back();
    return 0;
}

// The counterpart of setNamed for values without a name. It acts on the top element itself, so an
// array has to be pushed first: pushElement, appendValueInt32(1), appendValueInt32(2), popElement.
template <class APPEND>
int PublishMessageInfoGeneric::appendTo(bool isNullValue, APPEND append)
{
    FieldImpl* element = top();
    if (element == nullptr) {
        return QVLINK_ERROR_ILLEGAL_STATE;
    }
    if (isNullValue) {
        return nullValue();
    }
    return changed(append(*element));
}

int PublishMessageInfoGeneric::appendValueFromName(Name value)
{
    return appendTo(value.isNull(), [&](FieldImpl& element) {
        // k_APPEND takes the place of an index, so the value is added to the element instead of
        // replacing one at a given position. The other appends do the same.
        return element.setValueFromName(value, FieldImpl::k_APPEND);
    });
}

int PublishMessageInfoGeneric::appendValueString(const char* value)
{
    return appendTo(value == nullptr, [&](FieldImpl& element) {
        return element.setValueString(value, FieldImpl::k_APPEND);
    });
}

int PublishMessageInfoGeneric::appendValueDatetime(const HighPrecisionDatetime& value)
{
    return appendTo(false, [&](FieldImpl& element) {
        return element.setValueDatetime(value, FieldImpl::k_APPEND);
    });
}

int PublishMessageInfoGeneric::appendValueFloat64(double value)
{
    return appendTo(false, [&](FieldImpl& element) {
        return element.setValueFloat64(value, FieldImpl::k_APPEND);
    });
}

int PublishMessageInfoGeneric::appendValueFloat32(float value)
{
    return appendTo(false, [&](FieldImpl& element) {
        return element.setValueFloat32(value, FieldImpl::k_APPEND);
    });
}

int PublishMessageInfoGeneric::appendValueInt64(std::int64_t value)
{
    return appendTo(false, [&](FieldImpl& element) {
        return element.setValueInt64(value, FieldImpl::k_APPEND);
    });
}

int PublishMessageInfoGeneric::appendValueInt32(std::int32_t value)
{
    return appendTo(false, [&](FieldImpl& element) {
        return element.setValueInt32(value, FieldImpl::k_APPEND);
    });
}

int PublishMessageInfoGeneric::appendValueChar(char value)
{
    return appendTo(false, [&](FieldImpl& element) {
        return element.setValueChar(value, FieldImpl::k_APPEND);
    });
}

int PublishMessageInfoGeneric::appendValueBool(bool value)
{
    return appendTo(false, [&](FieldImpl& element) {
        return element.setValueBool(value, FieldImpl::k_APPEND);
    });
}

// The new item becomes the top, so it has to be popped before the next one is appended; otherwise
// the next call would act on the item and not on the array.
int PublishMessageInfoGeneric::appendElement()
{
    FieldImpl* element = top();
    if (element == nullptr) {
        return QVLINK_ERROR_ILLEGAL_STATE;
    }
    FieldImpl* item = nullptr;
    // On failure nothing is pushed, and the array remains the top.
    if (int rc = element->appendElement(&item)) {
        return rc;
    }
    d_stack.push_back(item);
    return changed(0);
}

void PublishMessageInfoGeneric::setSequenceNumber(int sequenceNumber)
{
    d_sequenceNumber = sequenceNumber;
    // The number is written into the event's header during encoding, so a kept event would still
    // carry the old one.
    d_event.reset();
}

void PublishMessageInfoGeneric::setEventId(int eventId)
{
    d_eventId = eventId;
    // The event id is fixed when the event is constructed, so the event has to be built again.
    d_event.reset();
}

// Called with d_lock held and after encodeInto has found both d_root and d_topic set, since
// neither is tested here. d_event is assigned last: after a failure it is still empty, and the
// next encodeInto tries again.
int PublishMessageInfoGeneric::encode()
{
    // The encoding starts in 64 bytes of this frame; longer ones go to the
    // builder's allocator.
    FixedBufferAllocator<64, 8> bodyAllocator(d_allocator_p);
    foundation::MemOutStreamBuf body(&bodyAllocator);
    body.reserveCapacity(64);
    foundation::BerEncoderOptions options;
    // Fractions of a second are written with six digits, that is, to the microsecond.
    options.setDatetimeFractionalSecondPrecision(6);
    foundation::BerEncoder encoder(&options, d_allocator_p);
    if (encoder.encode(&body, *d_root) != 0) {
        return ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "BER encoding error for publish event");
    }
    // Passed on as two 32-bit halves, the high one first.
    const std::uint64_t streamId = d_topic->streamId();
    auto event = std::allocate_shared<api::SchemaEventBuilder>(
        foundation::StlAllocator<api::SchemaEventBuilder>(d_allocator_p),
        static_cast<std::uint32_t>(streamId >> 32), static_cast<std::uint32_t>(streamId), 0u,
        static_cast<std::uint32_t>(d_eventId), d_template, false, 2, body.data(),
        static_cast<std::uint32_t>(body.length()), d_allocator_p);
    // A constructor cannot return a code, so a failed build shows only here; it is reported in the
    // same way as a failure of the encoder.
    if (!event->isValid()) {
        return ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "BER encoding error for publish event");
    }
    const api::EventExtension extension = event->extension();
    // A sequence number never set is written as 0.
    generic_builder_detail::writeWord(extension.wordOf(api::EventExtension::e_FLAG_10),
                                      static_cast<std::uint32_t>(d_sequenceNumber.value_or(0)));
    // Without a reset the word is left as the event builder made it.
    if (d_resetDataSource) {
        generic_builder_detail::writeWord(extension.wordOf(api::EventExtension::e_FLAG_40), 0);
    }
    d_event = std::move(event);
    return 0;
}

// The lock covers the test, the encoding and the append, so two threads publishing the same
// message encode it once and neither sees a half-built event.
int PublishMessageInfoGeneric::encodeInto(api::SubscriptionDataMsgFormatter& formatter)
{
    std::lock_guard<std::mutex> guard(d_lock);
    // A builder over a borrowed element always ends here, because its d_root is empty.
    if (!d_topic || !d_root) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE,
                                   "No topic or root element to encode");
    }
    // Publishing again without a change in between skips the encoding and appends the kept event.
    if (!d_event) {
        if (int rc = encode()) {
            return rc;
        }
    }
    formatter.appendEvent(d_event->header(), false, true);
    return 0;
}

}  // namespace qvlink
