// The exported functions of sessions and abstract sessions: each checks its
// arguments in a fixed order (a refusal's text names the function called),
// prepares the correlation id it was given, turns handles into the objects
// behind them and forwards to the session, whose result it returns
// unchanged.
//
// A session handle is the session's counted handle; an abstract-session
// handle is the same pointer, so the operations under a Session name and an
// AbstractSession name share one body. The identity functions under their
// older UserHandle names are in capi/identityfunctions.cpp.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "src/auth/authoptionsimpl.h"
#include "src/capi/capi.h"
#include "src/capi/proxyeventhandler.h"
#include "src/common/correlationid.h"
#include "src/common/correlationidutil.h"
#include "src/common/errorutil.h"
#include "src/common/sharedhandle.h"
#include "src/common/userhandleimpl.h"
#include "src/events/eventdispatcherint.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/requests/requestimpl.h"
#include "src/requests/requesttemplateimpl.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "src/subscriptions/subscriptionlistimpl.h"

namespace qvlink {
namespace sessionFunctions {
namespace {

// The ids an application hands to cancel are passed on as they are: the
// library's id type is the application's 56 bytes and nothing more.
static_assert(sizeof(CorrelationId) == sizeof(qvlink_CorrelationId));
// Equal size alone would not justify the cast in `asIds`; the C++ type must also be laid out like
// a plain C structure. Adding a virtual function to `CorrelationId`, for instance, would stop the
// build here.
static_assert(std::is_standard_layout_v<CorrelationId>);

// Views the caller's array in place, without a copy, so the result is valid only as long as that
// array. Stepping through it works because both types have the same size: element 2 starts at byte
// 112 in either view.
const CorrelationId* asIds(const qvlink_CorrelationId* ids)
{
    return reinterpret_cast<const CorrelationId*>(ids);
}

using SessionProxyEventHandler = ProxyEventHandler<qvlink_Session>;

// A service handle is the service's own address.
const ServiceImpl* serviceOf(const qvlink_Service* handle)
{
    return reinterpret_cast<const ServiceImpl*>(handle);
}

// Takes an untyped pointer so that the shared bodies can pass session and abstract-session handles
// alike. The compiler therefore cannot catch a wrong kind of handle, and callers must rule out
// null first.
SessionImpl* sessionOf(const void* handle)
{
    return objectOf<SessionImpl>(static_cast<const qvlink_Session*>(handle));
}

// The shared body of the start and stop exports, on behalf of `function`,
// the export called: `change` (`SessionImpl::start` or `SessionImpl::stop`)
// with `async`, or the refusal of a null session.
int changeState(const char* function, qvlink_Session* session, int (SessionImpl::*change)(bool),
                bool async)
{
    // The blocking and the async exports differ in nothing but this flag; the result of the member
    // function goes back as it is.
    return session ? (sessionOf(session)->*change)(async)
                   : ErrorUtil::setNullArgumentText(function, "Null session");
}

// The label of exactly `length` bytes; empty without a text or a positive
// length.
std::string labelOf(const char* label, int length)
{
    // The length is tested before the cast because -1 would become an enormous size. The text
    // needs no terminator: "abcdef" with length 3 gives "abc", and bytes after the third are not
    // read.
    return label && length > 0 ? std::string(label, static_cast<std::size_t>(length))
                               : std::string();
}

// Returns what `setError` returns, so a caller can store the error and leave in one statement.
int illegalArg(const char* text)
{
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, text);
}

// An argument a function refuses when it is null, with the text that says
// which one it was.
struct Required {
    // Untyped, so that handles, strings and output pointers fit into one list.
    const void* d_value;
    const char* d_nullText;
};

// 0 when every argument is set; else the first null one, in the order
// given, is refused with its text after the name of `function`, the C
// function called.
int checkSet(const char* function, std::initializer_list<Required> arguments)
{
    // The order of the list decides which refusal a caller sees: with a null session and a null
    // service name, `openService` reports the session.
    for (const Required& argument : arguments) {
        if (!argument.d_value) {
            return ErrorUtil::setNullArgumentText(function, argument.d_nullText);
        }
    }
    return 0;
}

// The common course of a function that starts an operation: its arguments
// are checked in order, its correlation id is prepared (an UNSET one is
// filled in place, and stays filled if the operation fails later), and
// `operation` runs with a copy of the prepared id.
template <class Operation>
int startWith(const char* function, std::initializer_list<Required> arguments,
              qvlink_CorrelationId* correlationId, Operation&& operation)
{
    // Runs before the id is touched, so a call refused for a null argument leaves the caller's
    // correlation id as it was.
    if (const int rc = checkSet(function, arguments)) {
        return rc;
    }
    if (const int rc = CorrelationIdUtil::prepareForStart(function, correlationId)) {
        return rc;
    }
    // Copied after the preparation, so that the operation sees the value the caller finds in its
    // own structure afterwards. `correlationId` is not among the arguments callers list for
    // `checkSet`, so `prepareForStart` is the one step that can stop a null pointer before this
    // dereference.
    const CorrelationId id(*correlationId);
    // Called before this function returns, which is why callers may pass lambdas that capture
    // their parameters by reference.
    return operation(id);
}

// Shared by the two cancel exports. The null texts are parameters because the exports word them
// differently: "Null session" for the one, "Null Session" for the other.
int cancel(const char* function, qvlink_Session* session, const qvlink_CorrelationId* ids,
           std::size_t count, const char* nullSession, const char* nullIds)
{
    // A null array is refused whatever the count, so even a cancel of zero ids needs a pointer.
    if (const int rc = checkSet(function, {{session, nullSession}, {ids, nullIds}})) {
        return rc;
    }
    // The whole array is checked before the session is called: if the check fails, nothing is
    // cancelled, not even the ids that were in order. Unlike `startWith`, this path does not
    // prepare ids, as a cancel has to name operations already started.
    if (const int rc = CorrelationIdUtil::checkAllSet(ids, count)) {
        return rc;
    }
    return sessionOf(session)->cancel(asIds(ids), count);
}

// The operations exported under two names (a session handle is its own
// abstract session): each export passes its own name, which its refusals
// carry.

int openService(const char* function, const void* session, const char* serviceName)
{
    if (const int rc = checkSet(function,
                                {{session, "Null Session"}, {serviceName, "Null serviceName"}})) {
        return rc;
    }
    // The name is read only after both checks. No correlation id is involved, so this body does
    // without `startWith`.
    return sessionOf(session)->openService(serviceName);
}

int openServiceAsync(const char* function, const void* session, const char* serviceName,
                     qvlink_CorrelationId* correlationId)
{
    // `startWith` checks session and name, prepares the id and only then runs the lambda, so the
    // session does not see a call with a null argument.
    return startWith(function, {{session, "Null Session"}, {serviceName, "Null serviceName"}},
                     correlationId, [&](const CorrelationId& id) {
                         return sessionOf(session)->openServiceAsync(serviceName, id);
                     });
}

int getService(const char* function, const void* session, qvlink_Service** service,
               const char* serviceName)
{
    // `service` is where the result goes, so it is checked like an input; a refusal leaves the
    // pointer behind it unwritten.
    if (const int rc = checkSet(function, {{session, "Null Session"},
                                           {service, "Null Service"},
                                           {serviceName, "Null serviceName"}})) {
        return rc;
    }
    // Borrowed: the handle carries no reference for the caller and stays
    // valid while the session keeps the service.
    const std::shared_ptr<ServiceImpl> found =
        sessionOf(session)->serviceManager()->service(std::string(serviceName));
    *service = reinterpret_cast<qvlink_Service*>(found.get());
    return 0;
}

// A creator reports failure with null.
qvlink_Identity* createIdentity(const char* function, const void* session)
{
    // Done by hand instead of with `checkSet`, whose integer code could not be returned from a
    // function that yields a pointer.
    if (!session) {
        ErrorUtil::setNullArgument(function, "session");
        return nullptr;
    }
    const std::shared_ptr<UserHandleImpl> identity = sessionOf(session)->createIdentity();
    // The local shared pointer ends with this function; the handle made from it carries the
    // reference the caller receives.
    return handleOf<qvlink_Identity>(SharedHandle::share(identity, true));
}

int generateToken(const char* function, const void* session,
                  qvlink_CorrelationId* correlationId, qvlink_EventQueue* eventQueue)
{
    return startWith(
        function, {{session, "Null Session"}}, correlationId, [&](const CorrelationId& id) {
            // The two null pointers stand where `qvlink_AbstractSession_generateManualToken`
            // passes a user id and an IP address.
            return sessionOf(session)->generateToken(id, nullptr, nullptr,
                                                     sharedObjectOf<EventQueueImpl>(eventQueue));
        });
}

// The cast to a mutable `RequestImpl` is needed because the session takes a shared pointer to a
// non-const request, while the C interface promises a const one.
int sendAuthorizationRequest(const char* function, const void* session,
                             const qvlink_Request* request, qvlink_Identity* identity,
                             qvlink_CorrelationId* correlationId, qvlink_EventQueue* eventQueue)
{
    return startWith(function, {{session, "Null Session"}, {request, "Null Request"}},
                     correlationId, [&](const CorrelationId& id) {
                         // The request stays the caller's: the session gets a
                         // reference that owns nothing.
                         const std::shared_ptr<RequestImpl> borrowed(
                             std::shared_ptr<void>(),
                             const_cast<RequestImpl*>(
                                 reinterpret_cast<const RequestImpl*>(request)));
                         // A shared pointer built on an empty owner counts nothing and deletes
                         // nothing. Copies of `borrowed` do not prolong the request's life either:
                         // they are usable only while the caller's request exists. Identity and
                         // event queue go in as shared objects instead.
                         return sessionOf(session)->sendAuthorizationRequest(
                             borrowed, sharedObjectOf<UserHandleImpl>(identity), id,
                             sharedObjectOf<EventQueueImpl>(eventQueue));
                     });
}

}  // namespace

// C linkage inside the namespace: the functions are the exported ones
// declared in include/qvlink/qvlink.h.
extern "C" {

// The order of the steps is forced by a cycle: the session needs the proxy at construction, and
// the proxy needs the session's handle. So the proxy is built first without a session, then the
// session, then its handle, which the proxy receives last.
qvlink_Session* qvlink_Session_create(qvlink_SessionOptions* options, qvlink_EventHandler handler,
                                      qvlink_EventDispatcher* dispatcher, void* userData)
{
    // Chosen once, so that the proxy, the session and what the session is given for its own use
    // share one allocator.
    foundation::Allocator* allocator = foundation::AllocatorDefaults::choose(nullptr);
    try {
        std::shared_ptr<SessionProxyEventHandler> proxy;
        if (handler) {
            proxy = std::allocate_shared<SessionProxyEventHandler>(
                foundation::StlAllocator<SessionProxyEventHandler>(allocator), handler, userData);
        }
        // The session keeps its own copy: later changes to the caller's
        // options do not reach it.
        const SessionParametersImpl parameters =
            options ? *reinterpret_cast<const SessionParametersImpl*>(options)
                    : SessionParametersImpl();
        // Made whether or not there is a handler; the session is handed a shared reference and not
        // the bare handle.
        const std::shared_ptr<EventDispatcherInt> dispatcherReference =
            sharedObjectOf<EventDispatcherInt>(dispatcher);
        const std::shared_ptr<SessionImpl> session = std::allocate_shared<SessionImpl>(
            foundation::StlAllocator<SessionImpl>(allocator), parameters, proxy,
            dispatcherReference, nullptr, allocator);
        // `session` is a local reference that goes at the end of the block; the handle keeps the
        // object alive for the caller until `qvlink_Session_destroy`.
        qvlink_Session* handle =
            handleOf<qvlink_Session>(SharedHandle::share(session, true));
        // Without a callback there is no proxy to complete, and the session was constructed with
        // an empty handler.
        if (proxy) {
            proxy->setSession(handle);
        }
        return handle;
    }
    catch (const std::bad_alloc&) {
        // Exceptions must not reach a C caller, so running out of memory becomes a null session.
        // What was built up to then is released by the local shared pointers, and no error text is
        // stored here.
        return nullptr;
    }
}

void qvlink_Session_destroy(qvlink_Session* session)
{
    // A null session is ignored without an error, unlike in `qvlink_Session_stop`.
    if (!session) {
        return;
    }
    SessionImpl* impl = sessionOf(session);
    // Stopping comes first because the object may be gone once the reference is released. False
    // asks for the same kind of stop as `qvlink_Session_stop`. The result is ignored, so the
    // reference is given up even when stopping fails.
    impl->stop(false);
    // Gives up the caller's reference; the object itself lasts as long as others hold it. The
    // handle must not be used after this, and neither must an abstract-session handle taken from
    // it.
    impl->releaseReference();
}

qvlink_AbstractSession* qvlink_Session_getAbstractSession(qvlink_Session* session)
{
    QVLINK_REQUIRE_ARGUMENT(session, {});
    // No reference is added: the result is valid as long as the session handle and is not to be
    // released separately.
    return reinterpret_cast<qvlink_AbstractSession*>(session);
}

int qvlink_Session_start(qvlink_Session* session)
{
    // `__func__` has to be written in each export: inside `changeState` it would name the helper,
    // and the refusal would no longer tell which function was called.
    return changeState(__func__, session, &SessionImpl::start, false);
}

int qvlink_Session_startAsync(qvlink_Session* session)
{
    return changeState(__func__, session, &SessionImpl::start, true);
}

int qvlink_Session_stop(qvlink_Session* session)
{
    return changeState(__func__, session, &SessionImpl::stop, false);
}

int qvlink_Session_stopAsync(qvlink_Session* session)
{
    return changeState(__func__, session, &SessionImpl::stop, true);
}

int qvlink_Session_nextEvent(qvlink_Session* session, qvlink_Event** eventPointer,
                             unsigned int timeoutInMilliseconds)
{
    // These refusals leave the caller's event pointer unwritten, unlike the one for a session with
    // a handler, which sets it to null.
    if (const int rc = checkSet(
            __func__, {{session, "Null session"}, {eventPointer, "Null event pointer"}})) {
        return rc;
    }
    SessionImpl* impl = sessionOf(session);
    // Events go either to a handler or to a polling caller. This is tested before waiting, so a
    // wrong call returns at once and does not sit out its timeout.
    if (impl->eventManager().eventHandler()) {
        *eventPointer = nullptr;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE,
                                   "nextEvent cannot be used in conjunction with a event handler");
    }
    // An empty result is not an error: the function still returns 0 with a null event, so callers
    // must test the pointer as well as the code.
    const std::shared_ptr<EventImpl> event = impl->eventManager().nextEvent(timeoutInMilliseconds);
    *eventPointer =
        event ? handleOf<qvlink_Event>(SharedHandle::share(event, true)) : nullptr;
    return 0;
}

int qvlink_Session_tryNextEvent(qvlink_Session* session, qvlink_Event** eventPointer)
{
    if (const int rc = checkSet(
            __func__, {{session, "Null session"}, {eventPointer, "Null event pointer"}})) {
        return rc;
    }
    std::shared_ptr<EventImpl> event;
    const int rc = sessionOf(session)->eventManager().tryNextEvent(&event);
    // Here the absence of an event shows in the code: a nonzero result is passed on and
    // `eventPointer` is not written. With 0, `event` is shared with the caller through a handle.
    if (rc != 0) {
        return rc;
    }
    *eventPointer = handleOf<qvlink_Event>(SharedHandle::share(event, true));
    return 0;
}

int qvlink_Session_subscribe(qvlink_Session* session,
                             const qvlink_SubscriptionList* subscriptionList,
                             const qvlink_Identity* identity, const char* requestLabel,
                             int requestLabelLen)
{
    // Checked here although the interface leaves them unchecked: a null
    // session or list gets the neighbouring functions' kind of refusal.
    if (const int rc = checkSet(__func__, {{session, "Null session"},
                                           {subscriptionList, "Null subscription list"}})) {
        return rc;
    }
    const SubscriptionListImpl& list =
        *reinterpret_cast<const SubscriptionListImpl*>(subscriptionList);
    if (list.numAutogenCorrelationIds() > 0) {
        return illegalArg("Invalid CorrelationId: autogenerated");
    }
    // The list is passed by reference and stays the caller's; the label is copied into a string of
    // its own.
    return sessionOf(session)->subscribe(list, sharedObjectOf<UserHandleImpl>(identity),
                                         labelOf(requestLabel, requestLabelLen));
}

int qvlink_Session_resubscribe(qvlink_Session* session,
                               const qvlink_SubscriptionList* resubscriptionList,
                               const char* requestLabel, int requestLabelLen)
{
    if (const int rc = checkSet(__func__, {{session, "Null session"},
                                           {resubscriptionList, "Null resubscription list"}})) {
        return rc;
    }
    // `std::nullopt` says that the caller gave no resubscription id. A number such as 0 could not
    // say so, since `qvlink_Session_resubscribeWithId` accepts 0 as an id.
    return sessionOf(session)->resubscribe(
        *reinterpret_cast<const SubscriptionListImpl*>(resubscriptionList),
        labelOf(requestLabel, requestLabelLen), std::nullopt);
}

int qvlink_Session_resubscribeWithId(qvlink_Session* session,
                                     const qvlink_SubscriptionList* resubscriptionList,
                                     int resubscriptionId, const char* requestLabel,
                                     int requestLabelLen)
{
    if (const int rc = checkSet(__func__, {{session, "Null session"},
                                           {resubscriptionList, "Null resubscription list"}})) {
        return rc;
    }
    // The same call as in `qvlink_Session_resubscribe`, but with an id present. Its value is not
    // checked here, so 0 and negative numbers are passed on too.
    return sessionOf(session)->resubscribe(
        *reinterpret_cast<const SubscriptionListImpl*>(resubscriptionList),
        labelOf(requestLabel, requestLabelLen), resubscriptionId);
}

int qvlink_Session_unsubscribe(qvlink_Session* session,
                               const qvlink_SubscriptionList* unsubscriptionList)
{
    if (const int rc = checkSet(__func__, {{session, "Null session"},
                                           {unsubscriptionList, "Null unsubscriptionList"}})) {
        return rc;
    }
    // Takes neither a label nor an identity; the list alone tells the session what to end.
    return sessionOf(session)->unsubscribe(
        *reinterpret_cast<const SubscriptionListImpl*>(unsubscriptionList));
}

int qvlink_Session_cancel(qvlink_Session* session, const qvlink_CorrelationId* correlationIds,
                          std::size_t numCorrelationIds)
{
    // The count is in ids, not bytes: 3 stands for three structures in a row.
    return cancel(__func__, session, correlationIds, numCorrelationIds, "Null session",
                  "Null correlationId");
}

int qvlink_AbstractSession_cancel(qvlink_AbstractSession* session,
                                  const qvlink_CorrelationId* correlationIds,
                                  std::size_t numCorrelationIds)
{
    // The cast is valid because an abstract-session handle is the session pointer itself. The two
    // texts differ from those of `qvlink_Session_cancel` in their capitals, which matters to
    // anyone who compares messages.
    return cancel(__func__, reinterpret_cast<qvlink_Session*>(session), correlationIds,
                  numCorrelationIds, "Null Session", "Null CorrelationId");
}

int qvlink_Session_sendRequest(qvlink_Session* session, const qvlink_Request* request,
                               qvlink_CorrelationId* correlationId, qvlink_Identity* identity,
                               qvlink_EventQueue* eventQueue, const char* requestLabel,
                               int requestLabelLen)
{
    // Session, request and correlation id are checked in this order, so a null request is reported
    // before anything about the id.
    return startWith(__func__, {{session, "Null Session"}, {request, "Null Request"}},
                     correlationId, [&](const CorrelationId& id) {
                         // The request is lent by reference for the call, while
                         // `sendAuthorizationRequest` wraps its request in a shared pointer
                         // because that operation takes one.
                         return sessionOf(session)->sendRequest(
                             *reinterpret_cast<const RequestImpl*>(request), id,
                             sharedObjectOf<UserHandleImpl>(identity),
                             sharedObjectOf<EventQueueImpl>(eventQueue),
                             labelOf(requestLabel, requestLabelLen));
                     });
}

int qvlink_Session_sendRequestTemplate(qvlink_Session* session,
                                       const qvlink_RequestTemplate* requestTemplate,
                                       qvlink_CorrelationId* correlationId)
{
    return startWith(__func__,
                     {{session, "Null Session"}, {requestTemplate, "Null Request Template"}},
                     correlationId, [&](const CorrelationId& id) {
                         // The template is passed as a shared object, so the session can hold its
                         // own reference after the call.
                         return sessionOf(session)->sendRequestTemplate(
                             sharedObjectOf<RequestTemplateImpl>(requestTemplate), id);
                     });
}

int qvlink_Session_createSnapshotRequestTemplate(qvlink_RequestTemplate** requestTemplate,
                                                 qvlink_Session* session,
                                                 const char* subscriptionString,
                                                 const qvlink_Identity* identity,
                                                 qvlink_CorrelationId* correlationId)
{
    // The output and the subscription string are checked ahead of the session, through the macro:
    // with all of them null, the refusal is about `requestTemplate`.
    QVLINK_REQUIRE_ARGUMENT(requestTemplate, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(subscriptionString, QVLINK_ERROR_ILLEGAL_ARG);
    return startWith(
        __func__, {{session, "Null Session"}}, correlationId, [&](const CorrelationId& id) {
            std::shared_ptr<RequestTemplateImpl> made;
            const int rc = sessionOf(session)->createSnapshotRequestTemplate(
                &made, std::string(subscriptionString), id,
                sharedObjectOf<UserHandleImpl>(identity));
            // On failure `requestTemplate` is not written, so the caller must look at the code
            // before using it.
            if (rc != 0) {
                return rc;
            }
            *requestTemplate = handleOf<qvlink_RequestTemplate>(SharedHandle::share(made, true));
            return 0;
        });
}

int qvlink_Session_setStatusCorrelationId(qvlink_Session* session, const qvlink_Service* service,
                                          const qvlink_Identity* identity,
                                          const qvlink_CorrelationId* correlationId)
{
    if (const int rc = checkSet(__func__, {{session, "Null Session"},
                                           {service, "Null Service"},
                                           {correlationId, "Null CorrelationId"}})) {
        return rc;
    }
    // The id is read in place and not prepared: this call starts no operation, so an unset id is
    // not filled in for the caller.
    return sessionOf(session)->setStatusCorrelationId(
        *serviceOf(service), sharedObjectOf<UserHandleImpl>(identity), *asIds(correlationId));
}

int qvlink_AbstractSession_openService(qvlink_AbstractSession* session, const char* serviceName)
{
    // The exports from here on mostly just add their own name and pass the handle to a shared
    // body. A change of behaviour belongs in that body, or the Session and AbstractSession
    // variants drift apart.
    return openService(__func__, session, serviceName);
}

int qvlink_Session_openService(qvlink_Session* session, const char* serviceName)
{
    return openService(__func__, session, serviceName);
}

int qvlink_AbstractSession_openServiceAsync(qvlink_AbstractSession* session,
                                            const char* serviceName,
                                            qvlink_CorrelationId* correlationId)
{
    return openServiceAsync(__func__, session, serviceName, correlationId);
}

int qvlink_Session_openServiceAsync(qvlink_Session* session, const char* serviceName,
                                    qvlink_CorrelationId* correlationId)
{
    return openServiceAsync(__func__, session, serviceName, correlationId);
}

int qvlink_AbstractSession_getService(qvlink_AbstractSession* session, qvlink_Service** service,
                                      const char* serviceName)
{
    return getService(__func__, session, service, serviceName);
}

int qvlink_Session_getService(qvlink_Session* session, qvlink_Service** service,
                              const char* serviceName)
{
    return getService(__func__, session, service, serviceName);
}

qvlink_Identity* qvlink_AbstractSession_createIdentity(qvlink_AbstractSession* session)
{
    return createIdentity(__func__, session);
}

qvlink_Identity* qvlink_Session_createIdentity(qvlink_Session* session)
{
    return createIdentity(__func__, session);
}

qvlink_Identity* qvlink_Session_createUserHandle(qvlink_Session* session)
{
    // Does the same as `qvlink_Session_createIdentity`; only the function name in a refusal
    // differs.
    return createIdentity(__func__, session);
}

int qvlink_AbstractSession_generateToken(qvlink_AbstractSession* session,
                                         qvlink_CorrelationId* correlationId,
                                         qvlink_EventQueue* eventQueue)
{
    return generateToken(__func__, session, correlationId, eventQueue);
}

int qvlink_Session_generateToken(qvlink_Session* session, qvlink_CorrelationId* correlationId,
                                 qvlink_EventQueue* eventQueue)
{
    return generateToken(__func__, session, correlationId, eventQueue);
}

int qvlink_AbstractSession_generateManualToken(qvlink_AbstractSession* session,
                                               qvlink_CorrelationId* correlationId,
                                               const char* user, const char* manualIp,
                                               qvlink_EventQueue* eventQueue)
{
    // The user id and the address come before the session here, so a call with all three null is
    // refused with "Null user id".
    return startWith(__func__,
                     {{user, "Null user id"},
                      {manualIp, "Null manual IP address"},
                      {session, "Null Session"}},
                     correlationId, [&](const CorrelationId& id) {
                         const std::string userId(user);
                         const std::string ipAddress(manualIp);
                         // The session receives pointers into `userId` and `ipAddress`, which are
                         // destroyed when the lambda returns. They are valid for the duration of
                         // this call and no longer.
                         return sessionOf(session)->generateToken(
                             id, userId.c_str(), ipAddress.c_str(),
                             sharedObjectOf<EventQueueImpl>(eventQueue));
                     });
}

int qvlink_AbstractSession_generateAuthorizedIdentityAsync(qvlink_AbstractSession* session,
                                                           const qvlink_AuthOptions* authOptions,
                                                           qvlink_CorrelationId* correlationId)
{
    return startWith(__func__, {{session, "Null Session"}, {authOptions, "Null AuthOptions"}},
                     correlationId, [&](const CorrelationId& id) {
                         // The options are lent by reference and stay the caller's. No event queue
                         // can be given here, unlike in the token functions.
                         return sessionOf(session)->generateAuthorizedIdentityAsync(
                             id, *reinterpret_cast<const AuthOptionsImpl*>(authOptions));
                     });
}

int qvlink_AbstractSession_getAuthorizedIdentity(qvlink_AbstractSession* session,
                                                 const qvlink_CorrelationId* correlationId,
                                                 qvlink_Identity** identity)
{
    if (const int rc = checkSet(__func__, {{session, "Null Session"},
                                           {correlationId, "Null CorrelationId"},
                                           {identity, "Null Identity"}})) {
        return rc;
    }
    // Copied as it stands: this is a lookup for an id used before, so it does not go through
    // `startWith` and is not filled in when unset.
    const CorrelationId id(*correlationId);
    const std::shared_ptr<UserHandleImpl> found = sessionOf(session)->getAuthorizedIdentity(id);
    if (!found) {
        // Shares its error code with the refusal of an unauthorized identity; just the text tells
        // the two apart.
        return ErrorUtil::setError(QVLINK_ERROR_ITEM_NOT_FOUND, "Identity not found");
    }
    // Either kind of authorization is enough. An identity authorized for everything passes even if
    // `isAuthorized` is false; it is refused only when both answers are false. In that case
    // `identity` stays unwritten.
    if (!found->isAuthorizedForEverything() && !found->isAuthorized()) {
        return ErrorUtil::setError(QVLINK_ERROR_ITEM_NOT_FOUND, "Identity is not authorized");
    }
    *identity = handleOf<qvlink_Identity>(SharedHandle::share(found, true));
    return 0;
}

int qvlink_AbstractSession_sendAuthorizationRequest(qvlink_AbstractSession* session,
                                                    const qvlink_Request* request,
                                                    qvlink_Identity* identity,
                                                    qvlink_CorrelationId* correlationId,
                                                    qvlink_EventQueue* eventQueue)
{
    // The identity is not among the arguments the shared body tests for null, nor is the event
    // queue; session, request and correlation id are looked at before the operation starts.
    return sendAuthorizationRequest(__func__, session, request, identity, correlationId,
                                    eventQueue);
}

int qvlink_Session_sendAuthorizationRequest(qvlink_Session* session,
                                            const qvlink_Request* request,
                                            qvlink_Identity* identity,
                                            qvlink_CorrelationId* correlationId,
                                            qvlink_EventQueue* eventQueue)
{
    return sendAuthorizationRequest(__func__, session, request, identity, correlationId,
                                    eventQueue);
}

}  // extern "C"

}  // namespace sessionFunctions
}  // namespace qvlink
