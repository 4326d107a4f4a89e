/*
 * A snapshot request template as an application uses it, in C over
 * include/qvlink/qvlink.h alone, against the platform simulator serving
 * the tick service as a routed platform (run by
 * testing/platformsim/runwithsim.py with "127.0.0.1 PORT"; it answers
 * recaps with the recap data of the template's stream and records the
 * recaps and closes for templates_c_judge.py):
 *
 * 1. The template of "//zelqor/ticks/IBM" is made under a status id and
 *    announced by RequestTemplateAvailable under that id.
 * 2. A request sent on it gets one final response under its own id,
 *    twice in turn (the id is free again once answered), never a
 *    RequestFailure; the response is the recap of the template's stream, a
 *    message of the tick service's recap event.
 * 3. Released, the template ends with RequestTemplateTerminated, whose
 *    reason says it was cancelled; sending on a template made again for
 *    the same topic, once it is available, still works.
 *
 * Exits 0 when every check holds.
 */

#include "testing/csimapp.h"

#define TOPIC "//zelqor/ticks/IBM"

enum { TEMPLATE = 100, REQUEST = 200, SECOND_TEMPLATE = 101, SECOND_REQUEST = 201 };

static int g_responses;

/* The responses: final, each a recap message under one id. */
static void checkResponse(int eventType, qvlink_Message* message, void* context)
{
    (void)context;
    if (eventType == QVLINK_EVENTTYPE_PARTIAL_RESPONSE) {
        fprintf(stderr, "a partial response\n");
        ++g_failures;
    }
    if (eventType == QVLINK_EVENTTYPE_RESPONSE) {
        ++g_responses;
        CHECK(strcmp(qvlink_Message_typeString(message), "RecapTicks") == 0);
        CHECK(qvlink_Message_numCorrelationIds(message) == 1);
    }
}

/* The description of the terminated template's reason, or "". */
static const char* g_terminationReason = "";
static char g_reasonText[128];

static void keepReason(int eventType, qvlink_Message* message, void* context)
{
    qvlink_Element* reason = NULL;
    checkResponse(eventType, message, context);
    if (strcmp(qvlink_Message_typeString(message), "RequestTemplateTerminated") == 0 &&
        qvlink_Element_getElement(qvlink_Message_elements(message), &reason, "reason", NULL) ==
            0) {
        g_terminationReason = subValueText(reason, "description", g_reasonText,
                                           sizeof g_reasonText);
    }
}

static qvlink_RequestTemplate* makeTemplate(qvlink_Session* session, MessageLog* log,
                                            uint64_t statusId)
{
    qvlink_RequestTemplate* made = NULL;
    qvlink_CorrelationId id = integerId(statusId);
    CHECK_OK(qvlink_Session_createSnapshotRequestTemplate(&made, session, TOPIC, NULL, &id));
    CHECK(made != NULL);
    CHECK(idValue(id) == statusId);
    CHECK(awaitSeen(session, log, "RequestTemplateAvailable", statusId, 1, ROUNDS_OF(20)));
    return made;
}

/* Sends a request on the template and waits for its response. */
static void sendOn(qvlink_Session* session, MessageLog* log, qvlink_RequestTemplate* made,
                   uint64_t requestId, int responses)
{
    qvlink_CorrelationId id = integerId(requestId);
    CHECK_OK(qvlink_Session_sendRequestTemplate(session, made, &id));
    CHECK(awaitSeen(session, log, "RecapTicks", requestId, responses, ROUNDS_OF(20)));
}

int main(int argc, char* argv[])
{
    static MessageLog log;
    qvlink_Session* session;
    qvlink_RequestTemplate* made;
    if (!commandLineOf(argc, argv, 3, "host port")) {
        return 2;
    }
    session = pollingSession(simulatorOptions(argv[1], argv[2]));
    if (session == NULL) {
        return 1;
    }
    log.hook = keepReason;
    CHECK_OK(qvlink_Session_start(session));

    /* 1. and 2. */
    made = makeTemplate(session, &log, TEMPLATE);
    sendOn(session, &log, made, REQUEST, 1);
    sendOn(session, &log, made, REQUEST, 2);
    CHECK(g_responses == 2);

    /* 3. */
    CHECK_OK(qvlink_RequestTemplate_release(made));
    CHECK(awaitSeen(session, &log, "RequestTemplateTerminated", TEMPLATE, 1, ROUNDS_OF(20)));
    CHECK(strcmp(g_terminationReason, "Snapshot request template is cancelled") == 0);
    made = makeTemplate(session, &log, SECOND_TEMPLATE);
    sendOn(session, &log, made, SECOND_REQUEST, 1);
    CHECK_OK(qvlink_RequestTemplate_release(made));
    CHECK(awaitSeen(session, &log, "RequestTemplateTerminated", SECOND_TEMPLATE, 1,
                    ROUNDS_OF(20)));

    CHECK_OK(qvlink_Session_stop(session));
    CHECK(awaitSeen(session, &log, "SessionTerminated", ANY_ID, 1, ROUNDS_OF(20)));
    CHECK(g_responses == 3);
    CHECK(timesSeen(&log, "RequestFailure", ANY_ID) == 0);
    CHECK(log.dropped == 0);
    qvlink_Session_destroy(session);
    return CHECKS_EXIT_STATUS;
}
