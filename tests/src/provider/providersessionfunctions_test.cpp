// The provider session's C functions: their argument checks in order and
// their texts, the correlation id of asynchronous registration, event
// retrieval on handler sessions, and the functions that answer without the
// session.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/common/sharedhandle.h"
#include "src/provider/providersessionimpl.h"
#include "src/session/sessionimpl.h"

namespace qvlink::providerSessionFunctionsTest {

namespace {

// Copies the text, so a later call that changes the error can't alter it, and comparing it with a
// literal compares characters rather than addresses.
std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

// The handler owns the event it receives, so it has to release it. Passing this function is what
// makes a Session a handler session.
void ignoreEvent(qvlink_Event* event, qvlink_ProviderSession*, void*)
{
    qvlink_Event_release(event);
}

// A provider session made through the C interface, destroyed at the end.
struct Session {
    // Without a handler the session is a polling one. The check is an EXPECT because the fatal
    // ASSERT form returns from the function and can't be used in a constructor.
    explicit Session(qvlink_ProviderEventHandler handler = nullptr)
    : d_handle(qvlink_ProviderSession_create(nullptr, handler, nullptr, nullptr))
    {
        EXPECT_NE(nullptr, d_handle);
    }
    ~Session() { qvlink_ProviderSession_destroy(d_handle); }
    // Owned by this struct, whose destructor destroys it, so a Session must not be copied.
    qvlink_ProviderSession* d_handle;
};

}  // namespace

// Each row: a call whose first failing check decides, with its code and
// text (a null's after the name of the function called). "Null
// serviceName" and "Null ServiceName" are different texts; the range is
// checked before the priority.
TEST(ProviderSessionFunctionsTest, ArgumentChecksInOrder)
{
    // Never started, so the rows depend on the checks that come before any session work.
    Session session;
    qvlink_ProviderSession* s = session.d_handle;
    qvlink_Topic* topic = nullptr;
    qvlink_Event* event = nullptr;
    int flushed = 0;
    // These two pointers are merely non-null: they hold the address of an int and must never be
    // read through. They work only in rows where the call answers before looking at the object, so
    // a row that gets further needs a real service or message.
    const qvlink_Service* service = reinterpret_cast<const qvlink_Service*>(&flushed);
    const qvlink_Message* message = reinterpret_cast<const qvlink_Message*>(&flushed);
    // std::function lets lambdas with and without captures share one table.
    struct Row {
        const char* what;
        std::function<int()> call;
        int code;
        const char* text;
    };
    // Where a call could fail for several reasons, the expected text shows which check ran first.
    // "activate order" passes both the reversed range 5 to 4 and priority -1, and gets the range
    // text. "activate priority" uses 0 to 16777215, the widest range accepted, so that only the
    // priority is left to fail, while "activate end" goes one higher, to 16777216, and is refused.
    // "status topic" has every argument present and still fails, with a different code. The last
    // row has valid arguments and so reaches the state check.
    const std::vector<Row> rows = {
        {"start", [] { return qvlink_ProviderSession_start(nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_start: Null ProviderSession"},
        {"stopAsync", [] { return qvlink_ProviderSession_stopAsync(nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_stopAsync: Null ProviderSession"},
        {"nextEvent", [&] { return qvlink_ProviderSession_nextEvent(s, nullptr, 1); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_nextEvent: Null event pointer"},
        {"tryNextEvent", [&] { return qvlink_ProviderSession_tryNextEvent(s, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_tryNextEvent: Null event pointer"},
        {"registerService", [&] { return qvlink_ProviderSession_registerService(s, nullptr, nullptr, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_registerService: Null serviceName"},
        {"registerServiceAsync", [&] { return qvlink_ProviderSession_registerServiceAsync(s, nullptr, nullptr, nullptr, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_registerServiceAsync: Null ServiceName"},
        {"registerServiceAsync id", [&] { return qvlink_ProviderSession_registerServiceAsync(s, "//ns/svc", nullptr, nullptr, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_registerServiceAsync: Null CorrelationId"},
        {"deregisterService", [&] { return qvlink_ProviderSession_deregisterService(s, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_deregisterService: Null ServiceName"},
        {"activate name", [&] { return qvlink_ProviderSession_activateSubServiceCodeRange(s, nullptr, 0, 1, 0); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_activateSubServiceCodeRange: Null serviceName"},
        {"activate end", [&] { return qvlink_ProviderSession_activateSubServiceCodeRange(s, "//ns/svc", 0, 16777216, 0); }, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code range specified"},
        {"activate begin", [&] { return qvlink_ProviderSession_activateSubServiceCodeRange(s, "//ns/svc", -1, 5, 0); }, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code range specified"},
        {"activate order", [&] { return qvlink_ProviderSession_activateSubServiceCodeRange(s, "//ns/svc", 5, 4, -1); }, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code range specified"},
        {"activate priority", [&] { return qvlink_ProviderSession_activateSubServiceCodeRange(s, "//ns/svc", 0, 16777215, -1); }, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code priority specified"},
        {"deactivate name", [&] { return qvlink_ProviderSession_deactivateSubServiceCodeRange(s, nullptr, 0, 1); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_deactivateSubServiceCodeRange: Null serviceName"},
        {"deactivate order", [&] { return qvlink_ProviderSession_deactivateSubServiceCodeRange(s, "//ns/svc", 5, 4); }, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code range specified"},
        {"createTopic message", [&] { return qvlink_ProviderSession_createTopic(s, nullptr, &topic); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_createTopic: Null Message"},
        {"createTopic out", [&] { return qvlink_ProviderSession_createTopic(s, message, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_createTopic: Null Topic"},
        {"getTopic out", [&] { return qvlink_ProviderSession_getTopic(s, message, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_getTopic: Null Topic"},
        {"createTopics", [&] { return qvlink_ProviderSession_createTopics(s, nullptr, 0, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_createTopics: Null TopicList"},
        {"createTopicsAsync", [&] { return qvlink_ProviderSession_createTopicsAsync(s, nullptr, 0, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_createTopicsAsync: Null TopicList"},
        {"resolve", [&] { return qvlink_ProviderSession_resolve(s, nullptr, 0, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_resolve: Null ResolutionList"},
        {"resolveAsync", [&] { return qvlink_ProviderSession_resolveAsync(s, nullptr, 0, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_resolveAsync: Null ResolutionList"},
        {"status topic service", [&] { return qvlink_ProviderSession_createServiceStatusTopic(s, nullptr, &topic); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_createServiceStatusTopic: Null Service"},
        {"status topic out", [&] { return qvlink_ProviderSession_createServiceStatusTopic(s, service, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_createServiceStatusTopic: Null Topic"},
        {"status topic", [&] { return qvlink_ProviderSession_createServiceStatusTopic(s, service, &topic); }, QVLINK_ERROR_UNSUPPORTED_OPERATION, "createServiceStatusTopic no longer supported."},
        {"publish", [&] { return qvlink_ProviderSession_publish(s, nullptr); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_publish: Null Event"},
        {"sendResponse", [&] { return qvlink_ProviderSession_sendResponse(s, nullptr, 1); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_sendResponse: Null Event"},
        {"deleteTopics", [] { return qvlink_ProviderSession_deleteTopics(nullptr, nullptr, 0); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_deleteTopics: Null ProviderSession"},
        {"flush out", [&] { return qvlink_ProviderSession_flushPublishedEvents(s, nullptr, 0); }, QVLINK_ERROR_ILLEGAL_ARG, "qvlink_ProviderSession_flushPublishedEvents: Null allFlushed"},
        {"flush timeout", [&] { return qvlink_ProviderSession_flushPublishedEvents(s, &flushed, -1); }, QVLINK_ERROR_ILLEGAL_ARG, "Timeout must be >= 0"},
        // Past the checks, the unstarted session refuses.
        {"registerService unstarted", [&] { return qvlink_ProviderSession_registerService(s, "//ns/svc", nullptr, nullptr); }, QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started"},
    };
    // All rows share the same two assertions, so the trace is what names the failing one. EXPECT
    // lets the remaining rows run after a failure.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.code, row.call());
        // Must directly follow the call, because the last error is a single record that the next
        // failing call overwrites.
        EXPECT_EQ(row.text, lastErrorText());
    }
    // Several rows passed the address of topic, and the refused calls must not have written to it.
    EXPECT_EQ(nullptr, topic);
    EXPECT_EQ(nullptr, event);
}

// An UNSET id becomes AUTOGEN in the caller's record (the unstarted session
// then refuses); passed again it is refused before anything else.
TEST(ProviderSessionFunctionsTest, UnsetIdBecomesAutogeneratedInTheCallersRecord)
{
    Session session;
    qvlink_CorrelationId id;
    // Zeroing the whole record is what makes the id UNSET.
    std::memset(&id, 0, sizeof id);
    // The call fails because of the session's state, yet the id has already been rewritten by
    // then, so the conversion comes before the state check.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
              qvlink_ProviderSession_registerServiceAsync(session.d_handle, "//ns/svc", nullptr,
                                                          &id, nullptr));
    // Reads the C record as the C++ class, which relies on both having the same layout.
    EXPECT_EQ(CorrelationId::e_AUTOGEN, reinterpret_cast<const CorrelationId&>(id).valueType());
    // The arguments are the same as before and only the id's content has changed. The code moves
    // from illegal state to illegal argument, which shows that the id is checked before the
    // session's state.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              qvlink_ProviderSession_registerServiceAsync(session.d_handle, "//ns/svc", nullptr,
                                                          &id, nullptr));
    EXPECT_EQ("Invalid CorrelationId: autogenerated", lastErrorText());
}

// Event retrieval: nextEvent on a handler session fails with 0x10009 and a
// null out pointer; tryNextEvent answers -1 there and 1 on a polling session
// with nothing waiting, without a text and leaving the pointer alone.
TEST(ProviderSessionFunctionsTest, EventRetrievalOnHandlerAndPollingSessions)
{
    Session handled(&ignoreEvent);
    // Starts as a non-null address that is never read through, so finding null afterwards proves
    // that nextEvent wrote it.
    qvlink_Event* event = reinterpret_cast<qvlink_Event*>(&handled);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, qvlink_ProviderSession_nextEvent(handled.d_handle, &event, 1));
    EXPECT_EQ(nullptr, event);
    EXPECT_EQ("nextEvent cannot be used in conjunction with a event handler", lastErrorText());

    // Clears the text nextEvent has just left. Otherwise the empty text expected below could not
    // show that tryNextEvent sets none.
    ErrorUtil::setError(0, "");
    // The same kind of marker as above, but here it has to survive: the address must be unchanged
    // after both tryNextEvent calls.
    qvlink_Event* untouched = reinterpret_cast<qvlink_Event*>(&handled);
    EXPECT_EQ(-1, qvlink_ProviderSession_tryNextEvent(handled.d_handle, &untouched));
    EXPECT_EQ(reinterpret_cast<qvlink_Event*>(&handled), untouched);
    EXPECT_EQ("", lastErrorText());

    // Has no handler and was never started, so no event is waiting. The marker and the cleared
    // error text carry over from the handler session.
    Session polling;
    EXPECT_EQ(1, qvlink_ProviderSession_tryNextEvent(polling.d_handle, &untouched));
    EXPECT_EQ(reinterpret_cast<qvlink_Event*>(&handled), untouched);
    EXPECT_EQ("", lastErrorText());
}

// The functions that answer without the session's work: deleteTopics of
// null handles only, a flush with nothing published, the abstract session
// (the engine's handle), destroy and getAbstractSession of null.
TEST(ProviderSessionFunctionsTest, AnswersWithoutWork)
{
    Session session;
    // Three null entries are accepted and the call still returns 0. The call after it passes a
    // null array with a count of 5, so the array must be tested before the count is trusted.
    const qvlink_Topic* topics[3] = {nullptr, nullptr, nullptr};
    EXPECT_EQ(0, qvlink_ProviderSession_deleteTopics(session.d_handle, topics, 3));
    EXPECT_EQ(0, qvlink_ProviderSession_deleteTopics(session.d_handle, nullptr, 5));
    // Starts at -1, so the 1 expected below can only have come from the call. With a timeout of 0
    // the answer has to be available at once.
    int flushed = -1;
    EXPECT_EQ(0, qvlink_ProviderSession_flushPublishedEvents(session.d_handle, &flushed, 0));
    EXPECT_EQ(1, flushed);
    // Goes from the C handle to the implementation object, in order to reach the engine that the
    // expected handle is made from.
    ProviderSessionImpl* impl = objectOf<ProviderSessionImpl>(session.d_handle);
    // The step through SharedHandle matters: that base may lie at another address than the engine
    // object itself, and a direct reinterpret_cast would not adjust the pointer.
    EXPECT_EQ(reinterpret_cast<qvlink_AbstractSession*>(static_cast<SharedHandle*>(
                  impl->engine().get())),
              qvlink_ProviderSession_getAbstractSession(session.d_handle));
    EXPECT_EQ(nullptr, qvlink_ProviderSession_getAbstractSession(nullptr));
    // There is no result to check; the test passes if the call returns. The destructor of Session
    // relies on this too when creation has failed.
    qvlink_ProviderSession_destroy(nullptr);
}

}  // namespace qvlink::providerSessionFunctionsTest
