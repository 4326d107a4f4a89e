/*
 * Tokens and authorization with a token as an application does them, in C
 * over include/qvlink/qvlink.h alone, against the platform simulator
 * serving the authorization service "//kvr/apiauth" and the token service
 * (run by testing/platformsim/runwithsim.py with "127.0.0.1 PORT RECORD";
 * the simulator records each authorization request for
 * tokens_c_judge.py):
 *
 * 1. A token for the user's logon, asked for on an event queue of the
 *    application: one TOKEN_STATUS event on the queue, TokenGenerationSuccess
 *    under the id given, with the token.
 * 2. A second token, asked for on the session: TokenGenerationSuccess
 *    among the session's events.
 * 3. An identity authorized by an authorization request that carries the
 *    first token: AuthorizationSuccess under the request's id, and the
 *    identity is authorized for the service and holds the entitlements
 *    the simulator grants (1001 and 1002), but no other.
 * 4. An identity authorized in one step from authorization options made
 *    of the second token: AuthorizationSuccess under the id given, and
 *    the identity is found by that id and authorized for the service.
 * 5. A second session whose options authorize its own identity with the
 *    first token when it starts: AuthorizationSuccess under the id given
 *    to the options, and SessionStarted.
 *
 * Both tokens are written to RECORD, one a line, for the judge. Exits 0
 * when every check holds.
 */

#include "testing/csimapp.h"

#define AUTHORIZATION "//kvr/apiauth"

enum {
    QUEUED_TOKEN = 11,
    SESSION_TOKEN = 12,
    BY_REQUEST = 21,
    IN_ONE_STEP = 22,
    SESSION_IDENTITY = 23
};

static char g_token[256];

/* Keeps the token of a TokenGenerationSuccess. */
static void keepToken(int eventType, qvlink_Message* message, void* context)
{
    (void)context;
    if (eventType == QVLINK_EVENTTYPE_TOKEN_STATUS &&
        strcmp(qvlink_Message_typeString(message), "TokenGenerationSuccess") == 0) {
        subValueText(qvlink_Message_elements(message), "token", g_token, sizeof g_token);
    }
}

/* The token asked for on an event queue: the one event the queue gets. */
static void queuedToken(qvlink_Session* session, char* token, size_t size)
{
    qvlink_EventQueue* queue = qvlink_EventQueue_create();
    qvlink_CorrelationId id = integerId(QUEUED_TOKEN);
    MessageLog log;
    qvlink_Event* event;
    memset(&log, 0, sizeof log);
    log.hook = keepToken;
    g_token[0] = '\0';
    CHECK_OK(qvlink_Session_generateToken(session, &id, queue));
    event = qvlink_EventQueue_nextEvent(queue, 20000);
    CHECK(qvlink_Event_eventType(event) == QVLINK_EVENTTYPE_TOKEN_STATUS);
    logEvent(&log, event);
    qvlink_Event_release(event);
    CHECK(log.count == 1 && timesSeen(&log, "TokenGenerationSuccess", QUEUED_TOKEN) == 1);
    CHECK(qvlink_EventQueue_tryNextEvent(queue, &event) == 1);
    CHECK_OK(qvlink_EventQueue_destroy(queue));
    snprintf(token, size, "%s", g_token);
}

/* Starts a second session that authorizes its own identity with the
 * token, and waits for its authorization and its start. */
static void sessionIdentity(const char* host, const char* port, const char* token)
{
    static MessageLog log;
    qvlink_SessionOptions* options = simulatorOptions(host, port);
    qvlink_AuthToken* authToken = NULL;
    qvlink_AuthOptions* authOptions = NULL;
    qvlink_CorrelationId id = integerId(SESSION_IDENTITY);
    qvlink_Session* session;
    CHECK_OK(qvlink_AuthToken_create(&authToken, token));
    CHECK_OK(qvlink_AuthOptions_create_forToken(&authOptions, authToken));
    CHECK_OK(qvlink_SessionOptions_setSessionIdentityOptions(options, authOptions, &id));
    qvlink_AuthOptions_destroy(authOptions);
    qvlink_AuthToken_destroy(authToken);
    session = pollingSession(options);
    CHECK_OK(qvlink_Session_startAsync(session));
    CHECK(awaitSeen(session, &log, "AuthorizationSuccess", SESSION_IDENTITY, 1, ROUNDS_OF(20)));
    CHECK(awaitSeen(session, &log, "SessionStarted", ANY_ID, 1, ROUNDS_OF(20)));
    CHECK(timesSeen(&log, "AuthorizationFailure", ANY_ID) == 0);
    CHECK_OK(qvlink_Session_stop(session));
    qvlink_Session_destroy(session);
}

int main(int argc, char* argv[])
{
    static MessageLog log;
    char queued[256];
    char onSession[256];
    qvlink_Session* session;
    qvlink_AbstractSession* abstract;
    qvlink_Service* service = NULL;
    FILE* out;
    if (!commandLineOf(argc, argv, 4, "host port record")) {
        return 2;
    }
    session = pollingSession(simulatorOptions(argv[1], argv[2]));
    if (session == NULL) {
        return 1;
    }
    abstract = qvlink_Session_getAbstractSession(session);
    log.hook = keepToken;
    CHECK_OK(qvlink_Session_start(session));

    /* 1. */
    queuedToken(session, queued, sizeof queued);
    CHECK(queued[0] != '\0');

    /* 2. */
    {
        qvlink_CorrelationId id = integerId(SESSION_TOKEN);
        g_token[0] = '\0';
        CHECK_OK(qvlink_AbstractSession_generateToken(abstract, &id, NULL));
        CHECK(awaitSeen(session, &log, "TokenGenerationSuccess", SESSION_TOKEN, 1, ROUNDS_OF(20)));
        snprintf(onSession, sizeof onSession, "%s", g_token);
        CHECK(onSession[0] != '\0');
    }

    /* 3. */
    CHECK_OK(qvlink_Session_openService(session, AUTHORIZATION));
    CHECK_OK(qvlink_Session_getService(session, &service, AUTHORIZATION));
    if (service != NULL) {
        qvlink_Request* request = NULL;
        qvlink_Identity* identity = qvlink_Session_createIdentity(session);
        qvlink_CorrelationId id = integerId(BY_REQUEST);
        CHECK(qvlink_Identity_isAuthorized(identity, service) == 0);
        CHECK_OK(qvlink_Service_createAuthorizationRequest(service, &request,
                                                           "AuthorizationRequest"));
        CHECK_OK(qvlink_Element_setElementString(qvlink_Request_elements(request), "token", NULL,
                                                 queued));
        CHECK_OK(qvlink_Session_sendAuthorizationRequest(session, request, identity, &id, NULL));
        qvlink_Request_destroy(request);
        CHECK(awaitSeen(session, &log, "AuthorizationSuccess", BY_REQUEST, 1, ROUNDS_OF(20)));
        CHECK(qvlink_Identity_isAuthorized(identity, service) == 1);
        {
            static const int granted[] = {1002, 1001};
            static const int asked[] = {1001, 7, 1002, 8};
            int failed[4] = {0, 0, 0, 0};
            int numFailed = 4;
            CHECK(qvlink_Identity_hasEntitlements(identity, service, NULL, granted, 2, NULL,
                                                  NULL) == 1);
            CHECK(qvlink_Identity_hasEntitlements(identity, service, NULL, asked, 4, failed,
                                                  &numFailed) == 0);
            CHECK(numFailed == 2 && failed[0] == 7 && failed[1] == 8);
        }
        qvlink_Identity_release(identity);
    }

    /* 4. */
    {
        qvlink_AuthToken* token = NULL;
        qvlink_AuthOptions* authOptions = NULL;
        qvlink_Identity* identity = NULL;
        qvlink_CorrelationId id = integerId(IN_ONE_STEP);
        CHECK_OK(qvlink_AuthToken_create(&token, onSession));
        CHECK_OK(qvlink_AuthOptions_create_forToken(&authOptions, token));
        qvlink_AuthToken_destroy(token); /* the options keep their own copy */
        CHECK_OK(qvlink_AbstractSession_generateAuthorizedIdentityAsync(abstract, authOptions,
                                                                        &id));
        qvlink_AuthOptions_destroy(authOptions);
        CHECK(awaitSeen(session, &log, "AuthorizationSuccess", IN_ONE_STEP, 1, ROUNDS_OF(20)));
        CHECK_OK(qvlink_AbstractSession_getAuthorizedIdentity(abstract, &id, &identity));
        CHECK(identity != NULL);
        if (identity != NULL && service != NULL) {
            CHECK(qvlink_Identity_isAuthorized(identity, service) == 1);
        }
        qvlink_Identity_release(identity);
    }
    CHECK(timesSeen(&log, "AuthorizationFailure", ANY_ID) == 0);
    CHECK(timesSeen(&log, "TokenGenerationFailure", ANY_ID) == 0);

    out = fopen(argv[3], "w");
    CHECK(out != NULL);
    if (out != NULL) {
        fprintf(out, "%s\n%s\n", queued, onSession);
        CHECK(fclose(out) == 0);
    }
    CHECK_OK(qvlink_Session_stop(session));
    qvlink_Session_destroy(session);

    /* 5. */
    sessionIdentity(argv[1], argv[2], queued);
    return CHECKS_EXIT_STATUS;
}
