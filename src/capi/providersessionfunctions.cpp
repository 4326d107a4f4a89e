// The exported functions of provider sessions: each checks its arguments in
// a fixed order (a refusal's text names the function called), turns handles
// into the objects behind them and forwards to the provider session, whose
// result it returns unchanged.
//
// A provider-session handle is the session's counted handle; its abstract
// session is the engine's own session handle.

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "src/capi/capi.h"
#include "src/capi/proxyeventhandler.h"
#include "src/common/correlationid.h"
#include "src/common/correlationidutil.h"
#include "src/common/errorutil.h"
#include "src/common/sharedhandle.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventdispatcherint.h"
#include "src/events/eventimpl.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/providersessionimpl.h"
#include "src/provider/topiclistimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"

namespace qvlink {
namespace providerSessionFunctions {
namespace {

using ProviderProxyEventHandler = ProxyEventHandler<qvlink_ProviderSession>;

// The highest sub-service code.
constexpr int k_MAX_SUB_SERVICE_CODE = 16777215;

// Lets C callers create, run and destroy a provider session, and reach its events, services,
// topics and publishing through handles. The small helpers at the top turn handles into objects,
// shared references or option copies, and the exported functions combine them with argument checks
// before calling ProviderSessionImpl. Objects going back to the caller, such as events and topics,
// are wrapped by SharedHandle::share. A session made with an event handler delivers its events
// there and refuses nextEvent; a session made without one is polled.
ProviderSessionImpl* sessionOf(qvlink_ProviderSession* handle)
{
    return objectOf<ProviderSessionImpl>(handle);
}

int illegalArg(const char* text)
{
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, text);
}

std::shared_ptr<UserHandleImpl> identityOf(const qvlink_Identity* identity)
{
    return sharedObjectOf<UserHandleImpl>(identity);
}

// A copy of the caller's options, or the defaults.
ServiceRegistrationOptionsImpl optionsOf(const qvlink_ServiceRegistrationOptions* options)
{
    // Returning by value means the session never holds a pointer to the caller's options object,
    // and a null pointer needs no special case in the register functions.
    return options ? *reinterpret_cast<const ServiceRegistrationOptionsImpl*>(options)
                   : ServiceRegistrationOptionsImpl();
}

// Activation and deactivation share this check, so both accept the same ranges. Both ends are
// inclusive as far as the check goes: 5 to 5 passes, and so does 0 to 16777215.
int checkRange(int begin, int end)
{
    // The upper limit is tested on end alone: a begin above it either exceeds end or comes with an
    // end that is too high as well. For example, 16777216 to 10 fails as reversed.
    if (begin < 0 || end > k_MAX_SUB_SERVICE_CODE || end < begin) {
        return illegalArg("Invalid sub-service code range specified");
    }
    return 0;
}

// The topic objects of `count` handles; null handles are skipped when
// `skipNull`, else kept as empty references.
ProviderSessionImpl::Topics topicsOf(const qvlink_Topic** topics, std::size_t count, bool skipNull)
{
    ProviderSessionImpl::Topics result;
    // The null test on the array sits in the loop condition, so a null array gives an empty result
    // whatever the count says.
    for (std::size_t i = 0; topics && i < count; ++i) {
        std::shared_ptr<TopicImpl> topic = sharedObjectOf<TopicImpl>(topics[i]);
        // For the handles A, null, B the result has two entries when nulls are skipped. Otherwise
        // it has three, with the empty one in the middle, so positions still match the caller's
        // array.
        if (topic || !skipNull) {
            result.push_back(std::move(topic));
        }
    }
    return result;
}

const MessageImpl* messageOf(const qvlink_Message* message)
{
    return objectOf<MessageImpl>(message);
}

}  // namespace

extern "C" {

// Handler, options and dispatcher may each be null. The returned handle is the caller's to give
// back through qvlink_ProviderSession_destroy, and the session is not started here.
qvlink_ProviderSession* qvlink_ProviderSession_create(qvlink_SessionOptions* options,
                                                      qvlink_ProviderEventHandler handler,
                                                      qvlink_EventDispatcher* dispatcher,
                                                      void* userData)
{
    foundation::Allocator* allocator = foundation::AllocatorDefaults::choose(nullptr);
    try {
        // The proxy stays empty without a handler, and userData is then not used at all.
        std::shared_ptr<ProviderProxyEventHandler> proxy;
        if (handler) {
            proxy = std::allocate_shared<ProviderProxyEventHandler>(
                foundation::StlAllocator<ProviderProxyEventHandler>(allocator), handler, userData);
        }
        // The parameters are copied into a local object, or take the defaults when no options are
        // given.
        const SessionParametersImpl parameters =
            options ? *reinterpret_cast<const SessionParametersImpl*>(options)
                    : SessionParametersImpl();
        // The session takes the proxy in its constructor, so the proxy has to be made first,
        // before there is a session handle to give it.
        const std::shared_ptr<ProviderSessionImpl> session =
            std::allocate_shared<ProviderSessionImpl>(
                foundation::StlAllocator<ProviderSessionImpl>(allocator), parameters, proxy,
                sharedObjectOf<EventDispatcherInt>(dispatcher), allocator);
        qvlink_ProviderSession* handle =
            handleOf<qvlink_ProviderSession>(SharedHandle::share(session, true));
        // This closes the circle between the two: the proxy needs the handle, which exists only
        // once the session has been shared. It is done before the handle is returned, so the
        // caller cannot start the session with an incomplete proxy.
        if (proxy) {
            proxy->setSession(handle);
        }
        return handle;
    }
    catch (const std::bad_alloc&) {
        // Running out of memory is reported by the null handle alone, as there is no result code
        // to return.
        return nullptr;
    }
}

// A null session is ignored without an error, as there is no result to report it in.
void qvlink_ProviderSession_destroy(qvlink_ProviderSession* session)
{
    if (!session) {
        return;
    }
    ProviderSessionImpl* impl = sessionOf(session);
    // The synchronous stop comes before the reference is given up, because the release may end the
    // object's life. Its result is dropped, and impl must not be used after the release.
    impl->stop(false);
    impl->releaseReference();
}

int qvlink_ProviderSession_start(qvlink_ProviderSession* session)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    // The flag selects the mode: false here for the synchronous start, true in startAsync. The two
    // stop functions use it the same way.
    return sessionOf(session)->start(false);
}

int qvlink_ProviderSession_startAsync(qvlink_ProviderSession* session)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    return sessionOf(session)->start(true);
}

int qvlink_ProviderSession_stop(qvlink_ProviderSession* session)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    return sessionOf(session)->stop(false);
}

int qvlink_ProviderSession_stopAsync(qvlink_ProviderSession* session)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    return sessionOf(session)->stop(true);
}

// A zero result does not promise an event: the event pointer is set to null when the session
// returned none, so callers have to test it.
int qvlink_ProviderSession_nextEvent(qvlink_ProviderSession* session, qvlink_Event** eventPointer,
                                     unsigned int timeoutInMilliseconds)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(eventPointer, "Null event pointer");
    ProviderSessionImpl* impl = sessionOf(session);
    // Events go either to the handler or to the polling caller, not to both. The pointer is
    // cleared before the refusal, so a caller that ignores the code does not go on with an old
    // event.
    if (impl->engine()->eventManager().eventHandler()) {
        *eventPointer = nullptr;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE,
                                   "nextEvent cannot be used in conjunction with a event handler");
    }
    // The local reference keeps the event alive until share has made the caller's handle from it.
    const std::shared_ptr<EventImpl> event =
        impl->nextEvent(static_cast<int>(timeoutInMilliseconds));
    *eventPointer = event ? handleOf<qvlink_Event>(SharedHandle::share(event, true)) : nullptr;
    return 0;
}

// Unlike nextEvent, this has no handler check of its own and takes no timeout.
int qvlink_ProviderSession_tryNextEvent(qvlink_ProviderSession* session,
                                        qvlink_Event** eventPointer)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(eventPointer, "Null event pointer");
    std::shared_ptr<EventImpl> event;
    const int rc = sessionOf(session)->tryNextEvent(&event);
    // On a nonzero code the caller's event pointer is not written and keeps its earlier value, so
    // the code has to be tested first.
    if (rc != 0) {
        return rc;
    }
    *eventPointer = handleOf<qvlink_Event>(SharedHandle::share(event, true));
    return 0;
}

// The handle stands for the engine inside the provider session, not for the provider session
// itself. The flag given to share is false here, where the events, topics and sessions handed out
// in this file pass true.
qvlink_AbstractSession* qvlink_ProviderSession_getAbstractSession(qvlink_ProviderSession* session)
{
    if (!session) {
        return nullptr;
    }
    return handleOf<qvlink_AbstractSession>(
        SharedHandle::share(sessionOf(session)->engine(), false));
}

int qvlink_ProviderSession_registerService(qvlink_ProviderSession* session,
                                           const char* serviceName,
                                           const qvlink_Identity* identity,
                                           qvlink_ServiceRegistrationOptions* registrationOptions)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(serviceName, "Null serviceName");
    // The synchronous form takes no correlation id from the caller, so one is generated for each
    // call. Missing registration options become the defaults.
    return sessionOf(session)->registerService(serviceName, identityOf(identity),
                                               makeAutogenCorrelationId(),
                                               optionsOf(registrationOptions));
}

int qvlink_ProviderSession_registerServiceAsync(
    qvlink_ProviderSession* session, const char* serviceName, const qvlink_Identity* identity,
    qvlink_CorrelationId* correlationId, qvlink_ServiceRegistrationOptions* registrationOptions)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(serviceName, "Null ServiceName");
    // A null id is refused as the family's other starts refuse it.
    if (const int rc = CorrelationIdUtil::prepareForStart(__func__, correlationId)) {
        return rc;
    }
    // The copy is taken after the preparation, so it carries whatever that step left in the
    // caller's id. Copying earlier could register under a different id from the one the caller
    // then sees.
    const CorrelationId id(*correlationId);
    return sessionOf(session)->registerServiceAsync(serviceName, identityOf(identity), id,
                                                    optionsOf(registrationOptions));
}

int qvlink_ProviderSession_deregisterService(qvlink_ProviderSession* session,
                                             const char* serviceName)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(serviceName, "Null ServiceName");
    return sessionOf(session)->deregisterService(serviceName);
}

// The range is checked before the priority, so a call with both wrong reports the range.
int qvlink_ProviderSession_activateSubServiceCodeRange(qvlink_ProviderSession* session,
                                                       const char* serviceName, int begin,
                                                       int end, int priority)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(serviceName, "Null serviceName");
    if (const int rc = checkRange(begin, end)) {
        return rc;
    }
    // Zero is the lowest priority accepted here; no upper limit is applied before the session is
    // called.
    if (priority < 0) {
        return illegalArg("Invalid sub-service code priority specified");
    }
    return sessionOf(session)->activateSubServiceCodeRange(serviceName, begin, end, priority);
}

int qvlink_ProviderSession_deactivateSubServiceCodeRange(qvlink_ProviderSession* session,
                                                         const char* serviceName, int begin,
                                                         int end)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(serviceName, "Null serviceName");
    if (const int rc = checkRange(begin, end)) {
        return rc;
    }
    return sessionOf(session)->deactivateSubServiceCodeRange(serviceName, begin, end);
}

// The topic pointer is written only on success. A zero code therefore means the caller has a topic
// handle.
int qvlink_ProviderSession_createTopic(qvlink_ProviderSession* session,
                                       const qvlink_Message* message, qvlink_Topic** topic)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(message, "Null Message");
    QVLINK_REQUIRE_ARGUMENT_TEXT(topic, "Null Topic");
    std::shared_ptr<TopicImpl> created;
    if (const int rc = sessionOf(session)->createTopic(*messageOf(message), &created)) {
        return rc;
    }
    // A success code without a topic is turned into an error, so callers need not test the handle
    // after a zero result.
    if (!created) {
        return ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "Null topic returned");
    }
    *topic = handleOf<qvlink_Topic>(SharedHandle::share(created, true));
    return 0;
}

// In contrast to createTopic, finding no topic is not an error: the call returns 0 and sets the
// topic to null. Callers have to test the handle as well as the code.
int qvlink_ProviderSession_getTopic(qvlink_ProviderSession* session,
                                    const qvlink_Message* message, qvlink_Topic** topic)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(message, "Null Message");
    QVLINK_REQUIRE_ARGUMENT_TEXT(topic, "Null Topic");
    std::shared_ptr<TopicImpl> found;
    if (const int rc = sessionOf(session)->getTopic(*messageOf(message), &found)) {
        return rc;
    }
    *topic = found ? handleOf<qvlink_Topic>(SharedHandle::share(found, true)) : nullptr;
    return 0;
}

int qvlink_ProviderSession_createTopics(qvlink_ProviderSession* session,
                                        qvlink_TopicList* topicList, int resolveMode,
                                        const qvlink_Identity* identity)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(topicList, "Null TopicList");
    // The list is passed as a shared reference to the caller's own list object, not as a copy. The
    // resolve mode goes on unchecked.
    return sessionOf(session)->createTopics(sharedObjectOf<TopicListImpl>(topicList), resolveMode,
                                            identityOf(identity));
}

int qvlink_ProviderSession_createTopicsAsync(qvlink_ProviderSession* session,
                                             const qvlink_TopicList* topicList, int resolveMode,
                                             const qvlink_Identity* identity)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(topicList, "Null TopicList");
    // The list is const in this signature only; the session receives the same kind of
    // TopicListImpl reference as in the synchronous form.
    return sessionOf(session)->createTopicsAsync(sharedObjectOf<TopicListImpl>(topicList),
                                                 resolveMode, identityOf(identity));
}

int qvlink_ProviderSession_resolve(qvlink_ProviderSession* session,
                                   qvlink_ResolutionList* resolutionList, int resolveMode,
                                   const qvlink_Identity* identity)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(resolutionList, "Null ResolutionList");
    // A resolution list is backed by the same class as a topic list, so both families convert
    // their handles to TopicListImpl. A change to that class affects the two alike.
    return sessionOf(session)->resolve(sharedObjectOf<TopicListImpl>(resolutionList), resolveMode,
                                       identityOf(identity));
}

int qvlink_ProviderSession_resolveAsync(qvlink_ProviderSession* session,
                                        const qvlink_ResolutionList* resolutionList,
                                        int resolveMode, const qvlink_Identity* identity)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(resolutionList, "Null ResolutionList");
    return sessionOf(session)->resolveAsync(sharedObjectOf<TopicListImpl>(resolutionList),
                                            resolveMode, identityOf(identity));
}

// The arguments are still checked in order, so a null one is reported as such. With valid
// arguments the call is refused as unsupported and the topic pointer is left unwritten.
int qvlink_ProviderSession_createServiceStatusTopic(qvlink_ProviderSession* session,
                                                    const qvlink_Service* service,
                                                    qvlink_Topic** topic)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, "Null Service");
    QVLINK_REQUIRE_ARGUMENT_TEXT(topic, "Null Topic");
    return ErrorUtil::setError(QVLINK_ERROR_UNSUPPORTED_OPERATION,
                               "createServiceStatusTopic no longer supported.");
}

int qvlink_ProviderSession_deleteTopics(qvlink_ProviderSession* session,
                                        const qvlink_Topic** topics, size_t numTopics)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    // A null array holds no topic.
    const ProviderSessionImpl::Topics collected = topicsOf(topics, numTopics, true);
    // With no topics left, whether from a null array, a zero count or only null handles, the call
    // succeeds without reaching the session.
    if (collected.empty()) {
        return 0;
    }
    return sessionOf(session)->deleteTopics(collected);
}

// Null handles are kept here, unlike in deleteTopics, and an empty list still goes to the session,
// whose result is returned. A null message becomes an empty string.
int qvlink_ProviderSession_terminateSubscriptionsOnTopics(qvlink_ProviderSession* session,
                                                          const qvlink_Topic** topics,
                                                          size_t numTopics, const char* message)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    // A null array is an empty list.
    return sessionOf(session)->terminateSubscriptionsOnTopics(topicsOf(topics, numTopics, false),
                                                              message ? message : "");
}

int qvlink_ProviderSession_publish(qvlink_ProviderSession* session, qvlink_Event* event)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(event, "Null Event");
    return sessionOf(session)->publish(sharedObjectOf<EventImpl>(event));
}

int qvlink_ProviderSession_sendResponse(qvlink_ProviderSession* session, qvlink_Event* event,
                                        int isPartialResponse)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(event, "Null Event");
    // Any nonzero value counts as partial, including negative ones, since the C interface passes
    // the flag as an int.
    return sessionOf(session)->sendResponse(sharedObjectOf<EventImpl>(event),
                                            isPartialResponse != 0);
}

// The result code and the answer are separate: 0 means the flush was attempted, and allFlushed
// then holds 1 or 0 for whether it completed. A flush that did not finish in time is not an error
// code.
int qvlink_ProviderSession_flushPublishedEvents(qvlink_ProviderSession* session, int* allFlushed,
                                                int timeoutMsecs)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(session, "Null ProviderSession");
    QVLINK_REQUIRE_ARGUMENT_TEXT(allFlushed, "Null allFlushed");
    // Zero is allowed. A refused timeout leaves allFlushed unwritten, so it must not be read after
    // a nonzero code.
    if (timeoutMsecs < 0) {
        return illegalArg("Timeout must be >= 0");
    }
    *allFlushed = sessionOf(session)->flushPublishedEvents(timeoutMsecs) ? 1 : 0;
    return 0;
}

}  // extern "C"

}  // namespace providerSessionFunctions
}  // namespace qvlink
