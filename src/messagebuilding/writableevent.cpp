/*
 * Keeps an event's message builders and supplies what the event kinds share: refusals, logging
 * under the kind's category, pooled root elements and an iterator that reads the builders back. A
 * kind that supports an append creates a builder, over a root from `makePooledRoot` where it needs
 * one, and passes it to `addMessage`; `lastMessage` then hands that builder to the caller. An
 * append the kind does not override ends in `refuseOperation`, which leaves the list as it was.
 * The kind given at construction selects the text, the category and the pool.
 */
#include "src/messagebuilding/writableevent.h"

#include <string>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/memory/concurrentpoolallocator.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/writableeventiterator.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

// The order of the members matters: the resolved allocator feeds the list allocator, which feeds
// the list. Destruction runs the other way, so the list goes before the buffer it may live in.
WritableEvent::WritableEvent(Kind kind, std::shared_ptr<ServiceImpl> service, int eventType,
                             foundation::Allocator* allocator)
: d_kind(kind)
, d_service(std::move(service))
, d_eventType(eventType)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_listAllocator(d_allocator_p)
, d_messages(foundation::StlAllocator<MessagePointer>(&d_listAllocator))
{
    static_assert(sizeof(MessagePointer) * k_INLINE_MESSAGES <= k_INLINE_BUFFER_SIZE);
    // With 16-byte shared pointers, 16 * 8 = 128 bytes fill the inline buffer exactly. Reserving
    // all eight places asks for one block, where growth by `push_back` would ask for several in
    // turn.
    d_messages.reserve(k_INLINE_MESSAGES);
}

WritableEvent::~WritableEvent() = default;

int WritableEvent::eventType() const
{
    return d_eventType;
}

std::shared_ptr<MessageIteratorImpl> WritableEvent::createMessageIterator() const
{
    // `makeIterator` calls `shared_from_this`, so a shared pointer must already own the event.
    return makeIterator<WritableEventIterator, WritableEvent>();
}

int WritableEvent::appendMessage(const std::shared_ptr<TopicImpl>&, Name, const SequenceNumber&)
{
    return refuseOperation(d_kind, "appendMessage");
}

int WritableEvent::appendRecapMessage(const std::shared_ptr<TopicImpl>&, const CorrelationId&,
                                      int, const std::optional<Name>&, const SequenceNumber&)
{
    return refuseOperation(d_kind, "appendRecapMessage");
}

int WritableEvent::setResponseMessage(Name)
{
    return refuseOperation(d_kind, "setResponseMessage");
}

void WritableEvent::setEventType(int eventType)
{
    d_eventType = eventType;
}

WritableEvent::MessagePointer WritableEvent::lastMessage() const
{
    // `back` on an empty vector is undefined, hence the test.
    return d_messages.empty() ? MessagePointer() : d_messages.back();
}

void WritableEvent::addMessage(MessagePointer message)
{
    // A ninth builder exceeds the reserved places and makes the vector move its pointers:
    // references into `messageArray` then dangle, but the builders stay where they are.
    d_messages.push_back(std::move(message));
}

bool WritableEvent::listIsInline() const
{
    return d_listAllocator.inUse();
}

const char* WritableEvent::categoryOf(Kind kind)
{
    switch (kind) {
      case e_SUBSCRIPTION:
        return "qvlink.WritableSubscriptionEvent";
      case e_CONTRIBUTION:
        return "qvlink.WritableContributionEvent";
      case e_RESPONSE:
        return "qvlink.OutResponseEventImpl";
      // Leaves the switch for the return below, which also answers for a value outside the
      // enumeration.
      case e_TEST:
        break;
    }
    return "qvlink.WritableGenericEvent";
}

const char* WritableEvent::wordOf(Kind kind)
{
    switch (kind) {
      case e_SUBSCRIPTION:
        return "subscription";
      case e_CONTRIBUTION:
        return "contribution";
      case e_RESPONSE:
        return "response";
      case e_TEST:
        break;
    }
    return "test";
}

// The category literals repeat those of `categoryOf`, so a change to one has to be made in both.
void WritableEvent::logAs(Kind kind, int severity, std::string_view text)
{
    // One statement holder per category: the holders are bound by name.
    switch (kind) {
      case e_SUBSCRIPTION: {
        QV_LOG_SET_CATEGORY("qvlink.WritableSubscriptionEvent");
        QV_LOG_STREAM(severity) << text;
        return;
      }
      case e_CONTRIBUTION: {
        QV_LOG_SET_CATEGORY("qvlink.WritableContributionEvent");
        QV_LOG_STREAM(severity) << text;
        return;
      }
      case e_RESPONSE: {
        QV_LOG_SET_CATEGORY("qvlink.OutResponseEventImpl");
        QV_LOG_STREAM(severity) << text;
        return;
      }
      case e_TEST:
        break;
    }
    QV_LOG_SET_CATEGORY("qvlink.WritableGenericEvent");
    QV_LOG_STREAM(severity) << text;
}

// For `e_RESPONSE` and "appendMessage" the text becomes "'appendMessage' is not supported for
// response events".
int WritableEvent::refuseOperation(Kind kind, const char* operation)
{
    std::string text = "'";
    text += operation;
    text += "' is not supported for ";
    text += wordOf(kind);
    text += " events";
    logAs(kind, foundation::Severity::e_INFO, text);
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, text.c_str());
}

// Only logs; the event stays usable. An `e_SUBSCRIPTION` event on a service of contributor type 1
// takes the second branch, and a matching pair logs nothing.
void WritableEvent::warnOnKindMismatch(const ServiceImpl& service) const
{
    const bool contributionService = service.contributorType() == 1;
    if (d_kind == e_CONTRIBUTION && !contributionService) {
        std::string text = "Creating a contribution event with non-contribution service ";
        text += service.name().view();
        logAs(foundation::Severity::e_WARN, text);
    }
    else if (d_kind != e_CONTRIBUTION && contributionService) {
        std::string text = "Creating a non-contribution event with a contribution service ";
        text += service.name().view();
        logAs(foundation::Severity::e_WARN, text);
    }
}

namespace {

// The pools of root elements; built on first use and never destroyed:
// roots may be released by threads that outlive static destruction.
foundation::Allocator* rootPool(WritableEvent::Kind kind)
{
    // The first call builds both pools, whichever kind asks; initialisation of function statics is
    // thread-safe, so concurrent first calls need no lock here.
    static foundation::Allocator* const s_subscriptionRoots =
        new foundation::ConcurrentPoolAllocator(foundation::AllocatorDefaults::globalAllocator());
    static foundation::Allocator* const s_testRoots =
        new foundation::ConcurrentPoolAllocator(foundation::AllocatorDefaults::globalAllocator());
    return kind == WritableEvent::e_TEST ? s_testRoots : s_subscriptionRoots;
}

}  // namespace

std::shared_ptr<FieldImpl> WritableEvent::makePooledRoot(
    const SchemaFieldDefImpl* definition) const
{
    // Only the element and its shared count come from the pool. No reference to the definition's
    // owner is taken here, so the caller must see that the definition lives long enough.
    return std::allocate_shared<FieldImpl>(foundation::StlAllocator<FieldImpl>(rootPool(d_kind)),
                                           definition, false, d_allocator_p);
}

}  // namespace qvlink
