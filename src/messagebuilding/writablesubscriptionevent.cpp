/*
 * Appends ordinary and recap messages to a subscription event. Both public appends look up the
 * message type in the service's event definitions and settle the event id, then meet in `append`,
 * which checks the topic and its sequence number mode before it creates a builder. That mode is
 * state of the topic, not of the event, so an append here also binds later appends for the same
 * topic in other events. Solicited recaps are additionally kept in a list of their own, which
 * shares the builders with the message list.
 */
#include "src/messagebuilding/writablesubscriptionevent.h"

#include <string>
#include <utility>

#include "foundation/logging/severity.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/publishmessageinfoflat.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/messagebuilding/writableeventiterator.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

WritableSubscriptionEvent::WritableSubscriptionEvent(std::shared_ptr<ServiceImpl> service,
                                                     foundation::Allocator* allocator)
: WritableEvent(e_SUBSCRIPTION, std::move(service), SUBSCRIPTION_DATA, allocator)
, d_solicitedRecaps(foundation::StlAllocator<MessagePointer>(this->allocator()))
{
    // The parameter was moved into the base and is empty by now, so the service is read through
    // the accessor. It must not be null, as it is dereferenced here.
    warnOnKindMismatch(*this->service());
}

WritableSubscriptionEvent::~WritableSubscriptionEvent() = default;

const EventDefinitionEntry* WritableSubscriptionEvent::findDefinition(Name name) const
{
    const EventDefinitionEntry* entry = service()->eventDefinitions().find(name);
    // Logs and stores the error before returning null, so callers only have to return the code.
    if (!entry) {
        logAs(foundation::Severity::e_WARN,
              std::string("Invalid message name ") + name.string());
        ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                  "Message type %s is invalid for service %s", name.string(),
                                  service()->name().string());
    }
    return entry;
}

int WritableSubscriptionEvent::appendMessage(const std::shared_ptr<TopicImpl>& topic,
                                             Name messageType,
                                             const SequenceNumber& sequenceNumber)
{
    const EventDefinitionEntry* entry = findDefinition(messageType);
    if (!entry) {
        return QVLINK_ERROR_ITEM_NOT_FOUND;
    }
    const int eventId = entry->definition()->id();
    // The lookup also finds recap definitions, so they are turned away by id: a type with id 9999
    // or 10000 ends here and adds no message.
    if (eventId == k_SOLICITED_RECAP_EVENT_ID || eventId == k_UNSOLICITED_RECAP_EVENT_ID) {
        logAs(foundation::Severity::e_WARN,
              "Invalid appendMessage call for recap message");
        return ErrorUtil::setError(
            QVLINK_ERROR_ILLEGAL_ARG,
            "appendMessage is not for recap message. Please use appendRecapMessage");
    }
    return append(topic, eventId, *entry, sequenceNumber, PublishMessageInfo::e_FRAGMENT_NONE,
                  e_NOT_RECAP);
}

int WritableSubscriptionEvent::appendRecapMessage(const std::shared_ptr<TopicImpl>& topic,
                                                  const CorrelationId& correlationId,
                                                  int fragmentType,
                                                  const std::optional<Name>& messageType,
                                                  const SequenceNumber& sequenceNumber)
{
    // The correlation id alone decides the recap kind. A given `messageType` replaces the name and
    // the event id below but leaves `recapKind` as chosen here.
    const bool solicited = correlationId.valueType() != CorrelationId::e_UNSET;
    std::string recapName = solicited ? service()->solicitedRecapEventName()
                                      : service()->unsolicitedRecapEventName();
    int eventId = solicited ? k_SOLICITED_RECAP_EVENT_ID : k_UNSOLICITED_RECAP_EVENT_ID;
    const int recapKind = solicited ? e_SOLICITED_RECAP : e_UNSOLICITED_RECAP;

    if (messageType) {
        const EventDefinitionEntry* given = findDefinition(*messageType);
        if (!given) {
            return QVLINK_ERROR_ITEM_NOT_FOUND;
        }
        recapName = given->definition()->name().view();
        eventId = given->definition()->id();
    }
    // Caught before the lookup, which would otherwise report an invalid message type instead of a
    // service without a recap event.
    if (recapName.empty()) {
        logAs(foundation::Severity::e_WARN,
              "Recap event not specified for this service.");
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Recap event not specified for service %s",
                                         service()->name().string());
    }
    const EventDefinitionEntry* entry = findDefinition(Name(recapName));
    if (!entry) {
        return QVLINK_ERROR_ITEM_NOT_FOUND;
    }
    // The id passed on is the one settled above: 9999 or 10000 for the service's own recap type,
    // the definition's id for a given one.
    const int rc = append(topic, eventId, *entry, sequenceNumber, fragmentType, recapKind);
    // Only after success is `lastMessage` the recap just added; after a failure it would be an
    // earlier message or null.
    if (rc == 0 && solicited) {
        MessagePointer recap = lastMessage();
        recap->setCorrelationId(correlationId);
        d_solicitedRecaps.push_back(std::move(recap));
    }
    return rc;
}

int WritableSubscriptionEvent::append(const std::shared_ptr<TopicImpl>& topic, int eventId,
                                      const EventDefinitionEntry& entry,
                                      const SequenceNumber& sequenceNumber, int fragmentType,
                                      int recapKind)
{
    // Must come before the topic is first dereferenced, just below.
    if (!topic) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null topic");
    }
    const char* topicString = topic->topicString() ? topic->topicString()->c_str() : "";

    // The first message for the topic fixes its mode; of two first messages
    // appended at once, one fixes it and the other is judged by it.
    int mode = topic->sequenceNumberMode();
    if (mode == TopicImpl::e_SEQUENCE_NUMBER_NOT_FIXED) {
        const int wanted = sequenceNumber ? TopicImpl::e_SEQUENCE_NUMBER_GLOBAL
                                          : TopicImpl::e_SEQUENCE_NUMBER_LOCAL;
        mode = topic->fixSequenceNumberMode(wanted);
        // `fixSequenceNumberMode` returns the mode it found, so "not fixed" means this call set
        // it. Say two first messages race, one with a number and one without: if the numbered one
        // wins, the other gets GLOBAL back and fails the check below with
        // `QVLINK_ERROR_ILLEGAL_ARG`.
        if (mode == TopicImpl::e_SEQUENCE_NUMBER_NOT_FIXED) {
            mode = wanted;
            logAs(foundation::Severity::e_DEBUG,
                  std::string("Setting ") +
                      (wanted == TopicImpl::e_SEQUENCE_NUMBER_GLOBAL ? "GLOBAL" : "LOCAL") +
                      " sequence number for topic - " + topicString);
        }
    }
    // The two checks make a topic all or nothing: GLOBAL needs a number on each message, LOCAL
    // accepts none. Both run before a builder exists, so a refused message leaves the event
    // unchanged.
    if (mode == TopicImpl::e_SEQUENCE_NUMBER_GLOBAL && !sequenceNumber) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Sequence Number not provided for topic %s needing global sequence number",
            topicString);
    }
    if (mode == TopicImpl::e_SEQUENCE_NUMBER_LOCAL && sequenceNumber) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Sequence Number provided for topic %s not needing global sequence number",
            topicString);
    }

    // Fragment type and recap kind are shifted and OR-ed in without masking. A recap kind of 0
    // adds no bits, 1 adds the lowest bit of its field and 3 the lowest two.
    const int word = subscriptionOptionsWord(fragmentType, recapKind);
    const SchemaFieldDefImpl* definition = entry.definition().get();
    MessagePointer builder;
    // A flat builder gets the definition and no root element; a test service gets the generic
    // builder even for a flat definition.
    if (!service()->isTestService() && definition->isFlat()) {
        builder = std::allocate_shared<PublishMessageInfoFlat>(
            foundation::StlAllocator<PublishMessageInfoFlat>(allocator()), eventId, definition,
            sequenceNumber, topic, 1, word, allocator());
    }
    else {
        std::shared_ptr<FieldImpl> root = makePooledRoot(definition);
        builder = std::allocate_shared<PublishMessageInfoGeneric>(
            foundation::StlAllocator<PublishMessageInfoGeneric>(allocator()), std::move(root),
            eventId, sequenceNumber, topic, 1, word, allocator());
    }
    // The last step for both builder types, so a call that returned an error above has added
    // nothing.
    addMessage(std::move(builder));
    return 0;
}

}  // namespace qvlink
