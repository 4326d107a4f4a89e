// The exported functions of events and their message iterators, and the
// reference add and release shared by every counted handle that reports a
// result code: events, messages, request templates, event queues and
// message formatters. The release reports nothing and is one address under
// every name; each reference add is an export of its own, whose refusal
// names it.

#include <memory>

#include "src/capi/capi.h"
#include "src/common/exportalias.h"
#include "src/common/sharedhandle.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"

namespace qvlink {
namespace eventFunctions {
namespace {

// One more reference to the counted handle `handle`.
template <class HANDLE>
int addReference(const HANDLE* handle)
{
    objectOf<SharedHandle>(handle)->addReference();
    return 0;
}

}  // namespace

// C linkage inside the namespace: the functions are the exported ones
// declared in include/qvlink/qvlink.h.
extern "C" {

int qvlink_Event_addRef(const qvlink_Event* event)
{
    QVLINK_REQUIRE_ARGUMENT(event, QVLINK_ERROR_ILLEGAL_ARG);
    return addReference(event);
}

int qvlink_Message_addRef(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT(message, QVLINK_ERROR_ILLEGAL_ARG);
    return addReference(message);
}

int qvlink_RequestTemplate_addRef(const qvlink_RequestTemplate* requestTemplate)
{
    QVLINK_REQUIRE_ARGUMENT(requestTemplate, QVLINK_ERROR_ILLEGAL_ARG);
    return addReference(requestTemplate);
}

int qvlink_EventQueue_destroy(qvlink_EventQueue* eventQueue)
{
    if (eventQueue) {
        objectOf<SharedHandle>(eventQueue)->releaseReference();
    }
    return 0;
}

int qvlink_Event_eventType(const qvlink_Event* event)
{
    QVLINK_REQUIRE_ARGUMENT(event, {});
    return objectOf<EventImpl>(event)->eventType();
}

qvlink_MessageIterator* qvlink_MessageIterator_create(const qvlink_Event* event)
{
    QVLINK_REQUIRE_ARGUMENT(event, {});
    const std::shared_ptr<MessageIteratorImpl> iterator =
        objectOf<EventImpl>(event)->createMessageIterator();
    return handleOf<qvlink_MessageIterator>(SharedHandle::share(iterator, true));
}

int qvlink_MessageIterator_next(const qvlink_MessageIterator* iterator, qvlink_Message** result)
{
    QVLINK_REQUIRE_ARGUMENT(iterator, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(result, QVLINK_ERROR_ILLEGAL_ARG);
    // The iterator keeps the message it returned, and the event keeps all
    // of them: the handle is borrowed.
    const std::shared_ptr<MessageImpl> message = objectOf<MessageIteratorImpl>(iterator)->next();
    if (!message) {
        *result = nullptr;
        return -1;
    }
    *result = handleOf<qvlink_Message>(SharedHandle::share(message, false));
    return 0;
}

}  // extern "C"

}  // namespace eventFunctions
}  // namespace qvlink

QVLINK_EXPORT_ALIAS(qvlink_Event_release, qvlink_EventQueue_destroy)
QVLINK_EXPORT_ALIAS(qvlink_MessageFormatter_destroy, qvlink_EventQueue_destroy)
QVLINK_EXPORT_ALIAS(qvlink_Message_release, qvlink_EventQueue_destroy)
QVLINK_EXPORT_ALIAS(qvlink_RequestTemplate_release, qvlink_EventQueue_destroy)
