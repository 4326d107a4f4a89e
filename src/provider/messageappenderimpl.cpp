/*
 * Starts messages in a writable event and keeps a builder and a formatter aimed at the newest one.
 * The three append calls share one path: checkAppend vets the state, the event does the work, and
 * takeLastMessage swaps builder and formatter as a pair. A nonzero code from either of the first
 * two steps returns before the swap. The recap lookup stands apart: it goes from a correlation id
 * to a map to a request context and changes no member.
 */
#include "src/provider/messageappenderimpl.h"

#include <utility>

#include "foundation/logging/log.h"
#include "src/common/errorutil.h"
#include "src/messagebuilding/publishmessageinfoempty.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/recapcorrelationidutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

namespace {

constexpr const char* k_APPENDER_NON_WRITABLE_MESSAGE =
    "Attempted to append a message to non-writable event";
constexpr const char* k_APPENDER_NON_WRITABLE_RESPONSE =
    "Attempted to append response message to non-writable event";
constexpr const char* k_APPENDER_OPEN_STACK_MESSAGE =
    "Attempted to append a message with non-empty stack from previous message";
constexpr const char* k_APPENDER_OPEN_STACK_RESPONSE = "Attempted to append a message with non-empty stack";

// The process-wide empty builder as a shared pointer that owns nothing: it
// is never freed.
std::shared_ptr<PublishMessageInfo> appenderEmptyBuilder()
{
    // The aliasing constructor joins an empty owner to a real address, so the pointer tests as
    // non-null while its use count is 0.
    return std::shared_ptr<PublishMessageInfo>(std::shared_ptr<void>(),
                                               &PublishMessageInfoEmpty::instance());
}

}  // namespace

// The formatter's initialiser reads d_allocator_p and d_currentMessage, so both must stay declared
// before d_formatter in the class: members are initialised in declaration order.
MessageAppenderImpl::MessageAppenderImpl(std::shared_ptr<WritableEvent> event,
                                         foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_event(std::move(event))
, d_currentMessage(appenderEmptyBuilder())
, d_formatter(std::allocate_shared<MessageFormatterImpl>(
      foundation::StlAllocator<MessageFormatterImpl>(d_allocator_p), d_currentMessage))
{
}

int MessageAppenderImpl::checkAppend(const char* nonWritableText,
                                     const char* nonEmptyStackText) const
{
    QV_LOG_SET_CATEGORY("qvlink.MessageAppenderImpl");
    if (!d_event) {
        QV_LOG_WARN << nonWritableText;
        return ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, nonWritableText);
    }
    // The depth is that of the previous message's builder: 1 lets a new message start, 2 is
    // refused. Callers treat any nonzero return as a refusal.
    if (d_currentMessage->stackDepth() > 1) {
        QV_LOG_WARN << nonEmptyStackText;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, nonEmptyStackText);
    }
    return 0;
}

// Needs a non-null event whose append has just succeeded. The builder is replaced first because
// the new formatter is made from it. A caller that copied the old formatter pointer keeps the old
// object, while one holding the reference from formatter() sees the new one.
void MessageAppenderImpl::takeLastMessage()
{
    d_currentMessage = d_event->lastMessage();
    d_formatter = std::allocate_shared<MessageFormatterImpl>(
        foundation::StlAllocator<MessageFormatterImpl>(d_allocator_p), d_currentMessage);
}

int MessageAppenderImpl::appendMessage(const std::shared_ptr<TopicImpl>& topic, Name messageType,
                                       const SequenceNumber& sequenceNumber)
{
    if (const int refused = checkAppend(k_APPENDER_NON_WRITABLE_MESSAGE, k_APPENDER_OPEN_STACK_MESSAGE)) {
        return refused;
    }
    if (const int rc = d_event->appendMessage(topic, messageType, sequenceNumber)) {
        return rc;
    }
    takeLastMessage();
    return 0;
}

// The correlation id goes to the event without a lookup in the pending requests, so a caller that
// wants the topic checked must call findPendingRecapRequest itself beforehand.
int MessageAppenderImpl::appendRecapMessage(const std::shared_ptr<TopicImpl>& topic,
                                            const CorrelationId& correlationId,
                                            int fragmentType,
                                            const std::optional<Name>& messageType,
                                            const SequenceNumber& sequenceNumber)
{
    if (const int refused = checkAppend(k_APPENDER_NON_WRITABLE_MESSAGE, k_APPENDER_OPEN_STACK_MESSAGE)) {
        return refused;
    }
    if (const int rc = d_event->appendRecapMessage(topic, correlationId, fragmentType, messageType,
                                                   sequenceNumber)) {
        return rc;
    }
    takeLastMessage();
    return 0;
}

int MessageAppenderImpl::appendResponse(Name messageType)
{
    if (const int refused = checkAppend(k_APPENDER_NON_WRITABLE_RESPONSE, k_APPENDER_OPEN_STACK_RESPONSE)) {
        return refused;
    }
    if (const int rc = d_event->setResponseMessage(messageType)) {
        return rc;
    }
    takeLastMessage();
    return 0;
}

// Works in two stages, each with its own warning: the id first yields a map, then its pointer
// value serves as the key within that map. The request stays filed afterwards.
std::shared_ptr<RecapRequestContext> MessageAppenderImpl::findPendingRecapRequest(
    const CorrelationId& correlationId) const
{
    QV_LOG_SET_CATEGORY("qvlink.MessageAppenderImpl");
    const std::shared_ptr<PendingRecapRequestsMap> map =
        RecapCorrelationIdUtil::pendingRecapRequestsMap(correlationId);
    if (!map) {
        // Without a writable event there is no service to name: the text
        // then ends after the colon.
        const std::shared_ptr<ServiceImpl> service =
            d_event ? d_event->service() : std::shared_ptr<ServiceImpl>();
        QV_LOG_WARN << "Couldn't find pending recap request map for service: "
                    << (service ? service->name().view() : std::string_view());
        return {};
    }
    // The result is a shared copy taken under the map's mutex, so the context outlives a removal
    // by another thread.
    std::shared_ptr<RecapRequestContext> context =
        map->find(RecapCorrelationIdUtil::pointerValue(correlationId));
    if (!context) {
        QV_LOG_WARN << "The specified CorrelationId could not be found in the"
                    << " pending requests map." << correlationId;
    }
    return context;
}

}  // namespace qvlink
