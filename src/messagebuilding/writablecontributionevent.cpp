/*
 * Gathers contribution messages as items of one request and reads them back. appendMessage checks
 * topic, service and operation, makes the request on first use, adds an item to its events array
 * and passes a builder over that item to addMessage; appendRecapMessage only picks the operation
 * name and ends in the same path. The iterator walks the same array. Builders and messages point
 * into the request's element tree and share ownership of the request, which keeps their items
 * alive.
 */
#include "src/messagebuilding/writablecontributionevent.h"

#include <string>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/requests/requestimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {
namespace contributionEventUtil {

constexpr const char* k_CATEGORY = "qvlink.WritableContributionEvent";

std::string serviceNameOf(const std::shared_ptr<ServiceImpl>& service)
{
    // A missing service yields an empty name, so the comparisons and error texts that use it need
    // no null check.
    return service ? std::string(service->name().view()) : std::string();
}

// The "events" array of `request`'s element; null when the request made
// none yet.
FieldImpl* eventsOf(const RequestImpl& request)
{
    FieldImpl* events = nullptr;
    FieldImpl* element = request.requestElement();
    // Looks only for an array that exists already, so iterating over an event never adds one to
    // its request.
    if (!element || element->findExistingElement(&events, Name("events")) != 0) {
        return nullptr;
    }
    return events;
}

}  // namespace contributionEventUtil

WritableContributionEvent::WritableContributionEvent(std::shared_ptr<ServiceImpl> service,
                                                     foundation::Allocator* allocator)
: WritableEvent(e_CONTRIBUTION, std::move(service), EventImpl::SUBSCRIPTION_DATA, allocator)
{
    // The call is qualified because the constructor parameter of the same name hides the method
    // and has already been moved from. An event without a service skips the check.
    if (const std::shared_ptr<ServiceImpl> own = WritableEvent::service()) {
        warnOnKindMismatch(*own);
    }
}

WritableContributionEvent::~WritableContributionEvent() = default;

std::shared_ptr<MessageIteratorImpl> WritableContributionEvent::createMessageIterator() const
{
    return makeIterator<WritableContributionEventIterator, WritableContributionEvent>();
}

// The sequence number is ignored. The checks run from the topic to the operation, and a refusal by
// any of them leaves the request and its items as they were.
int WritableContributionEvent::appendMessage(const std::shared_ptr<TopicImpl>& topic,
                                             Name messageType, const SequenceNumber&)
{
    QV_LOG_SET_CATEGORY(contributionEventUtil::k_CATEGORY);
    if (!topic) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null topic");
    }
    const std::shared_ptr<const std::string> resolved = topic->resolvedTopic();
    if (!resolved) {
        // The provider session resolves a topic when it creates it; without
        // the resolved string neither the service check nor "TOPIC" can be
        // made.
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_STATE, "Topic %s is not resolved",
                                         topic->topicString() ? topic->topicString()->c_str()
                                                              : "");
    }
    const std::string eventService = contributionEventUtil::serviceNameOf(service());
    // The service name is taken from the resolved string, not from the topic's service object, and
    // must match the event's service name exactly.
    const std::string topicService = TopicStringUtil::serviceName(resolved);
    if (topicService != eventService) {
        QV_LOG_WARN << "Try to append message on service " << topicService
                    << " into event on service " << eventService;
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Can not append message on service '%s' into event on service '%s'",
            topicService.c_str(), eventService.c_str());
    }

    // The first append fixes the operation for the whole event: once a request exists, a message
    // type that differs from its operation name is refused.
    if (d_request) {
        if (messageType.view() != d_request->operationName()) {
            QV_LOG_WARN << "Try to append message type " << messageType.view()
                        << " into event on message type " << d_request->operationName();
            return ErrorUtil::setErrorFormat(
                QVLINK_ERROR_ILLEGAL_ARG, "Can not append message of type '%s', expecting type '%s'",
                std::string(messageType.view()).c_str(), d_request->operationName().c_str());
        }
    }
    else {
        // The request stays in a local variable until init succeeds. A bad operation name thus
        // leaves d_request empty, and the next append may still choose another operation.
        auto request = std::make_shared<RequestImpl>(service(), messageType.view());
        if (request->init() != 0) {
            QV_LOG_WARN << "Invalid message type name " << messageType.view();
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                             "Invalid message type name '%s'",
                                             std::string(messageType.view()).c_str());
        }
        d_request = std::move(request);
    }

    FieldImpl* events = nullptr;
    int rc = d_request->requestElement()->getElement(&events, Name("events"));
    if (rc != 0) {
        return rc;
    }
    FieldImpl* item = nullptr;
    // The item belongs to the request's element tree; this raw pointer is valid only as long as
    // the request lives, so the builder below must not hold it alone.
    rc = events->appendElement(&item);
    if (rc != 0) {
        return rc;
    }
    // The builder shares the ownership of the request its item lives in.
    auto builder = std::allocate_shared<PublishMessageInfoGeneric>(
        foundation::StlAllocator<PublishMessageInfoGeneric>(allocator()),
        std::shared_ptr<FieldImpl>(d_request, item), allocator());
    // A "TOPIC" the item's type does not define leaves the item without it;
    // the message is added all the same.
    builder->setValueString(Name("TOPIC"), resolved->c_str());
    // Comes last, so the event receives a builder only after its item exists and the topic has
    // been offered to it.
    addMessage(std::move(builder));
    return 0;
}

int WritableContributionEvent::appendRecapMessage(const std::shared_ptr<TopicImpl>& topic,
                                                  const CorrelationId& correlationId, int,
                                                  const std::optional<Name>&,
                                                  const SequenceNumber&)
{
    QV_LOG_SET_CATEGORY(contributionEventUtil::k_CATEGORY);
    const std::string eventService = contributionEventUtil::serviceNameOf(service());
    // A correlation id of whatever type marks the recap as an answer to a request, which a
    // contribution event cannot carry. Only an unset id passes.
    if (correlationId.valueType() != CorrelationId::e_UNSET) {
        QV_LOG_WARN << "Cannot create a Recap event in response to a TOPIC_RECAP"
                    << " request for contribution";
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Cannot create a solicited Recap event for service %s",
                                         eventService.c_str());
    }
    // The operation name comes from the service; the message type, fragment type and sequence
    // number given by the caller are not used.
    const std::string recapName =
        service() ? service()->unsolicitedRecapEventName() : std::string();
    // This also catches an event without a service, whose recap name was set to the empty string
    // above.
    if (recapName.empty()) {
        QV_LOG_WARN << "Recap event not specified for this service.";
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Recap event not specified for service %s",
                                         eventService.c_str());
    }
    // The recap obeys the rules of an ordinary append, so it is refused when the event's request
    // was already made for a different operation.
    return appendMessage(topic, Name(recapName.c_str()), SequenceNumber());
}

// ----- WritableContributionEventIterator ------------------------------------

WritableContributionEventIterator::WritableContributionEventIterator(
    std::shared_ptr<const WritableContributionEvent> event)
: d_event(std::move(event))
, d_request(d_event->request())
{
}

WritableContributionEventIterator::~WritableContributionEventIterator() = default;

std::shared_ptr<MessageImpl> WritableContributionEventIterator::next()
{
    // Drops the iterator's reference to the previous message first, so it is released even when
    // this call returns null. A caller that still needs that message must hold its own pointer.
    d_returned.reset();
    // The request was fetched when the iterator was made; an event that had none at that time
    // yields no messages.
    if (!d_request) {
        return nullptr;
    }
    FieldImpl* events = contributionEventUtil::eventsOf(*d_request);
    if (!events) {
        return nullptr;
    }
    // The position starts at -1 and stops at the number of items. With two items the calls see 0,
    // then 1, then 2; the last returns null, and further calls stay at 2 and return null again.
    if (d_position < static_cast<int>(events->numValues())) {
        ++d_position;
    }
    if (d_position >= static_cast<int>(events->numValues())) {
        return nullptr;
    }
    IElement* item = nullptr;
    if (events->getValueAsElement(&item, static_cast<std::uint32_t>(d_position)) != 0 || !item) {
        return nullptr;
    }
    // The pointer refers to the item but counts references on the request. Releasing the message
    // therefore never deletes the item by itself, and a message that is kept holds the whole
    // request alive.
    d_returned = createMessageImpl(std::shared_ptr<IElement>(d_request, item), CorrelationId());
    return d_returned;
}

}  // namespace qvlink
