/*
 * A contribution service registered and deregistered by a C application
 * against the platform simulator (run by testing/platformsim/runwithsim.py
 * with "127.0.0.1 PORT"; the simulator serves the provider definitions and
 * the authorization service of the VC protocol, and grants the first
 * permission request the right to publish to 4501, the service code of
 * //zelqor/contrib's operation).
 *
 * Two identities are authorized, the first with that right, the second
 * without it. A registration with the second fails (ServiceRegisterFailure,
 * NOT_AUTHORIZED, "Service Ids: 4501 not Authorized"); one with the first
 * succeeds (ServiceRegistered). Whether the service counts as registered is
 * read through publish, which takes an empty contribution event only for a
 * registered service. Deregistering the registered service returns 1 (it
 * was registered in the manager alone) and announces nothing; it is then
 * no longer registered, a second deregistration is refused, and it can be
 * registered again. Exits 0 when every check holds; the judge reads what
 * the simulator was sent.
 */

#include <stdio.h>
#include <string.h>

#include "include/qvlink/qvlink.h"
#include "testing/capplication.h"

#define SERVICE "//zelqor/contrib"

/* The text of `element`'s sub-element `name`, or "" when it has none. */
static const char* textOf(qvlink_Element* element, const char* name)
{
    qvlink_Element* child = NULL;
    const char* text = NULL;
    if (element == NULL || qvlink_Element_getElement(element, &child, name, NULL) != 0 ||
        qvlink_Element_getValueAsString(child, &text, 0) != 0 || text == NULL) {
        return "";
    }
    return text;
}

/* A message's reason as "<errorCode> <category> <description>". */
typedef struct {
    char text[256];
} Reason;

/* Reads the reason of `message` into `context`, a Reason. */
static void readReason(qvlink_Message* message, void* context)
{
    Reason* reason = (Reason*)context;
    qvlink_Element* why = NULL;
    qvlink_Element* codeElement = NULL;
    int32_t code = 0;
    qvlink_Element_getElement(qvlink_Message_elements(message), &why, "reason", NULL);
    if (why) {
        qvlink_Element_getElement(why, &codeElement, "errorCode", NULL);
    }
    if (codeElement) {
        qvlink_Element_getValueAsInt32(codeElement, &code, 0);
    }
    snprintf(reason->text, sizeof reason->text, "%d %s %s", (int)code, textOf(why, "category"),
             textOf(why, "description"));
}

/* Takes events for at most `rounds` waits of 1 s until a message of type
 * `wanted` arrives; returns 1 when it did. When `reason` is given, the
 * message's reason is written there. Other messages are skipped. */
static int awaitMessage(qvlink_ProviderSession* session, const char* wanted, int rounds,
                        Reason* reason)
{
    int round;
    for (round = 0; round < rounds; ++round) {
        qvlink_Event* event = NULL;
        if (qvlink_ProviderSession_nextEvent(session, &event, 1000) != 0) {
            return 0;
        }
        if (takeEvent(event, wanted, reason ? readReason : NULL, reason)) {
            return 1;
        }
    }
    return 0;
}

/* The number of events already queued that hold a message of type `type`. */
static int queuedEventsWith(qvlink_ProviderSession* session, const char* type)
{
    qvlink_Event* event = NULL;
    int count = 0;
    while (qvlink_ProviderSession_tryNextEvent(session, &event) == 0) {
        count += takeEvent(event, type, NULL, NULL);
    }
    return count;
}

/* A new identity authorized through the authorization service. */
static qvlink_Identity* authorize(qvlink_ProviderSession* session, qvlink_Service* service,
                                  int uuid)
{
    qvlink_AbstractSession* abstract = qvlink_ProviderSession_getAbstractSession(session);
    qvlink_Identity* identity = qvlink_AbstractSession_createIdentity(abstract);
    qvlink_Request* request = NULL;
    qvlink_CorrelationId id;
    memset(&id, 0, sizeof id);
    CHECK(qvlink_Service_createAuthorizationRequest(service, &request, NULL) == 0);
    CHECK(qvlink_Element_setElementInt32(qvlink_Request_elements(request), "uuid", NULL, uuid) ==
          0);
    CHECK(qvlink_AbstractSession_sendAuthorizationRequest(abstract, request, identity, &id,
                                                          NULL) == 0);
    CHECK(awaitMessage(session, "AuthorizationSuccess", 30, NULL));
    qvlink_Request_destroy(request);
    return identity;
}

/* The result of publishing an empty contribution event on `service`. */
static int publishEmpty(qvlink_ProviderSession* session, qvlink_Service* service)
{
    qvlink_Event* event = NULL;
    int rc;
    CHECK(qvlink_Service_createPublishEvent(service, &event) == 0);
    rc = qvlink_ProviderSession_publish(session, event);
    qvlink_Event_release(event);
    return rc;
}

int main(int argc, char* argv[])
{
    qvlink_SessionOptions* options;
    qvlink_ProviderSession* session;
    qvlink_AbstractSession* abstract;
    qvlink_Service* authorization = NULL;
    qvlink_Service* contrib = NULL;
    qvlink_Identity* publisher;
    qvlink_Identity* consumer;
    Reason reason = {""};
    int rc;
    if (argc != 3) {
        fprintf(stderr, "usage: %s host port\n", argv[0]);
        return 2;
    }

    options = simulatorOptions(argv[1], argv[2]);
    session = qvlink_ProviderSession_create(options, NULL, NULL, NULL);
    qvlink_SessionOptions_destroy(options);
    CHECK(session != NULL);
    if (session == NULL) {
        return 1;
    }
    rc = qvlink_ProviderSession_start(session);
    CHECK(rc == 0);
    if (rc != 0) {
        qvlink_ProviderSession_destroy(session);
        return 1;
    }
    abstract = qvlink_ProviderSession_getAbstractSession(session);
    CHECK(qvlink_AbstractSession_openService(abstract, "//kvr/apiauth") == 0);
    CHECK(qvlink_AbstractSession_getService(abstract, &authorization, "//kvr/apiauth") == 0);
    CHECK(qvlink_AbstractSession_openService(abstract, SERVICE) == 0);
    CHECK(qvlink_AbstractSession_getService(abstract, &contrib, SERVICE) == 0);
    if (authorization == NULL || contrib == NULL) {
        qvlink_ProviderSession_destroy(session);
        return 1;
    }

    /* The simulator's first permission answer grants the right to publish
     * to 4501, the second does not. */
    publisher = authorize(session, authorization, 7);
    consumer = authorize(session, authorization, 8);

    /* Not registered yet: publish refuses the service. */
    CHECK(publishEmpty(session, contrib) == QVLINK_ERROR_ILLEGAL_ARG);
    CHECK(strcmp(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "Service '" SERVICE "' is not registered.") == 0);

    /* Without the right to publish: refused. */
    rc = qvlink_ProviderSession_registerService(session, SERVICE, consumer, NULL);
    CHECK(rc == -1);
    CHECK(awaitMessage(session, "ServiceRegisterFailure", 10, &reason));
    printf("refused: %s\n", reason.text);
    CHECK(strcmp(reason.text, "-1 NOT_AUTHORIZED Service Ids: 4501 not Authorized") == 0);
    CHECK(publishEmpty(session, contrib) == QVLINK_ERROR_ILLEGAL_ARG);

    /* With it: registered, in the manager alone. */
    CHECK(qvlink_ProviderSession_registerService(session, SERVICE, publisher, NULL) == 0);
    CHECK(awaitMessage(session, "ServiceRegistered", 10, NULL));
    CHECK(publishEmpty(session, contrib) == 0);

    /* Deregistered: 1, since no registration reached the platform, and no
     * ServiceDeregistered; the service is no longer registered. */
    CHECK(qvlink_ProviderSession_deregisterService(session, SERVICE) == 1);
    CHECK(queuedEventsWith(session, "ServiceDeregistered") == 0);
    CHECK(publishEmpty(session, contrib) == QVLINK_ERROR_ILLEGAL_ARG);
    CHECK(qvlink_ProviderSession_deregisterService(session, SERVICE) ==
          QVLINK_ERROR_ILLEGAL_STATE);
    CHECK(strcmp(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE),
                 "Deregistering an unregistered service " SERVICE) == 0);

    /* Its service code was given back: it registers again. */
    CHECK(qvlink_ProviderSession_registerService(session, SERVICE, publisher, NULL) == 0);
    CHECK(awaitMessage(session, "ServiceRegistered", 10, NULL));
    CHECK(publishEmpty(session, contrib) == 0);
    CHECK(qvlink_ProviderSession_deregisterService(session, SERVICE) == 1);

    qvlink_Identity_release(publisher);
    qvlink_Identity_release(consumer);
    qvlink_Service_release(contrib);
    qvlink_Service_release(authorization);
    CHECK(qvlink_ProviderSession_stop(session) == 0);
    qvlink_ProviderSession_destroy(session);
    return CHECKS_EXIT_STATUS;
}
