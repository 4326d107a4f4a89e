/*
 * A subscription failed over from one platform simulator to the other when
 * its service's code goes down, as an application sees it (run by
 * runwithsim.py with two simulators: "127.0.0.1 PORT_A PORT_B"). On the
 * routed road (the simulators have points of presence) A resolves, routes
 * and opens the stream, then reports the code down, and the session
 * routes the stream to B, which opens it; on the direct road (plain
 * simulators) A answers the subscription request, then reports the code
 * down, and the session subscribes on B. B then sends one tick of the
 * stream.
 *
 * The application polls its events and sees, under its subscription's
 * correlation id and in this order: SubscriptionStarted, the stream
 * activated on A, the stream deactivated on A and activated on B (both
 * for "Subscription failover"), then B's tick. Each stream notice names
 * the stream that started. Nothing ends the subscription. Exits 0 when
 * every check holds; the judge then reads what A and B were asked.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/qvlink/qvlink.h"
#include "testing/csimapp.h"

#define TOPIC "//zelqor/mktdata/ticker/QV1"
#define SUBSCRIPTION_ID 1
#define TEXT_SIZE 64

/* What the checks read of a logged message beside its log entry (same
 * index): the stream it names and, for a stream notice, that stream's
 * address and the notice's reason; empty when the message has none. */
typedef struct StreamNotice {
    char streamId[TEXT_SIZE]; /* SubscriptionStarted: streamIds; notices: streams[0].id */
    char address[TEXT_SIZE];  /* notices: streams[0].endpoint.address */
    char reason[TEXT_SIZE];   /* notices: reason */
} StreamNotice;

static MessageLog g_log;
static StreamNotice g_notices[MESSAGE_LOG_CAPACITY];

/* `element`'s sub-element `name`, or null. */
static qvlink_Element* child(const qvlink_Element* element, const char* name)
{
    qvlink_Element* found = NULL;
    if (element == NULL || qvlink_Element_getElement(element, &found, name, NULL) != 0) {
        return NULL;
    }
    return found;
}

/* The log's hook: reads the stream texts of the message just logged. */
static void readNotice(int eventType, qvlink_Message* message, void* context)
{
    const MessageLog* log = (const MessageLog*)context;
    const SeenMessage* seen;
    StreamNotice* notice;
    qvlink_Element* root = qvlink_Message_elements(message);
    (void)eventType;
    if (log->dropped > 0) {
        return;
    }
    seen = &log->entries[log->count - 1];
    notice = &g_notices[log->count - 1];
    if (strcmp(seen->type, "SubscriptionStarted") == 0) {
        subValueText(root, "streamIds", notice->streamId, TEXT_SIZE);
    }
    else if (strncmp(seen->type, "SubscriptionStreams", 19) == 0) {
        qvlink_Element* stream = NULL;
        if (qvlink_Element_getValueAsElement(child(root, "streams"), &stream, 0) == 0) {
            subValueText(stream, "id", notice->streamId, TEXT_SIZE);
            subValueText(child(stream, "endpoint"), "address", notice->address, TEXT_SIZE);
        }
        subValueText(root, "reason", notice->reason, TEXT_SIZE);
    }
    printf("%s id=%llu stream=%s address=%s reason=%s\n", seen->type,
           (unsigned long long)seen->id, notice->streamId, notice->address, notice->reason);
}

/* The index of the first message of `type` for the subscription at or
 * after `from`, or -1 (also when `from` is -1). */
static int find(const char* type, int from)
{
    int i;
    for (i = from < 0 ? g_log.count : from; i < g_log.count; ++i) {
        if (g_log.entries[i].id == SUBSCRIPTION_ID && strcmp(g_log.entries[i].type, type) == 0) {
            return i;
        }
    }
    return -1;
}

int main(int argc, char* argv[])
{
    int ports[2];
    qvlink_Session* session;
    qvlink_SubscriptionList* list;
    qvlink_CorrelationId id;
    char onA[TEXT_SIZE];
    char onB[TEXT_SIZE];
    int started;
    int activatedOnA;
    int deactivated;
    int activatedOnB;
    int tick;
    if (!commandLineOf(argc, argv, 4, "host portA portB")) {
        return 2;
    }
    g_log.hook = readNotice;
    g_log.context = &g_log;
    snprintf(onA, sizeof onA, "%s:%s", argv[1], argv[2]);
    snprintf(onB, sizeof onB, "%s:%s", argv[1], argv[3]);

    ports[0] = atoi(argv[2]);
    ports[1] = atoi(argv[3]);
    session = createSession(argv[1], ports, 2);
    if (session == NULL) {
        return 1;
    }

    /* Both connections up, then the service open: the service's
     * connection is the first (A), and on the routed road A's point of
     * presence sorts first. */
    CHECK(qvlink_Session_startAsync(session) == 0);
    CHECK(awaitSeen(session, &g_log, "SessionConnectionUp", ANY_ID, 2, ROUNDS_OF(30)));
    CHECK(awaitSeen(session, &g_log, "SessionStarted", ANY_ID, 1, ROUNDS_OF(30)));
    CHECK(qvlink_Session_openService(session, "//zelqor/mktdata") == 0);

    list = qvlink_SubscriptionList_create();
    id = integerId(SUBSCRIPTION_ID);
    CHECK(qvlink_SubscriptionList_add(list, TOPIC, &id, NULL, NULL, 0, 0) == 0);
    CHECK(qvlink_Session_subscribe(session, list, NULL, NULL, 0) == 0);
    qvlink_SubscriptionList_destroy(list);
    CHECK(awaitSeen(session, &g_log, "MarketDataEvents", SUBSCRIPTION_ID, 1, ROUNDS_OF(30)));
    CHECK(qvlink_Session_stop(session) == 0);
    qvlink_Session_destroy(session);

    started = find("SubscriptionStarted", 0);
    activatedOnA = find("SubscriptionStreamsActivated", started);
    deactivated = find("SubscriptionStreamsDeactivated", activatedOnA);
    activatedOnB = find("SubscriptionStreamsActivated", deactivated);
    tick = find("MarketDataEvents", activatedOnB);
    CHECK(started >= 0 && activatedOnA > started && deactivated > activatedOnA &&
          activatedOnB > deactivated && tick > activatedOnB);
    CHECK(find("SubscriptionTerminated", 0) < 0);
    CHECK(find("SubscriptionFailure", 0) < 0);
    if (started < 0 || activatedOnA < 0 || deactivated < 0 || activatedOnB < 0) {
        return 1;
    }
    CHECK(strcmp(g_notices[activatedOnA].address, onA) == 0);
    CHECK(strcmp(g_notices[activatedOnA].reason, "Subscriber made a subscription") == 0);
    CHECK(strcmp(g_notices[deactivated].address, onA) == 0);
    CHECK(strcmp(g_notices[deactivated].reason, "Subscription failover") == 0);
    CHECK(strcmp(g_notices[activatedOnB].address, onB) == 0);
    CHECK(strcmp(g_notices[activatedOnB].reason, "Subscription failover") == 0);
    CHECK(g_notices[started].streamId[0] != '\0' &&
          strcmp(g_notices[started].streamId, "absent") != 0);
    CHECK(strcmp(g_notices[activatedOnA].streamId, g_notices[started].streamId) == 0);
    CHECK(strcmp(g_notices[deactivated].streamId, g_notices[started].streamId) == 0);
    CHECK(strcmp(g_notices[activatedOnB].streamId, g_notices[started].streamId) == 0);
    return CHECKS_EXIT_STATUS;
}
