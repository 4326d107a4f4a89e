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
#include "testing/capplication.h"

#define TOPIC "//zelqor/mktdata/ticker/QV1"
#define SUBSCRIPTION_ID 1
#define MAX_SEEN 64
#define TEXT_SIZE 64

/* One message the application received, with the texts it reads. */
typedef struct Seen {
    char type[TEXT_SIZE];
    uint64_t id;            /* the first correlation id's value, 0 without */
    char streamId[TEXT_SIZE]; /* SubscriptionStarted: streamIds; notices: streams[0].id */
    char address[TEXT_SIZE];  /* notices: streams[0].endpoint.address */
    char reason[TEXT_SIZE];   /* notices: reason */
} Seen;

static Seen g_seen[MAX_SEEN];
static int g_numSeen = 0;
static int g_connectionsUp = 0;
static int g_started = 0;
static int g_ticked = 0;

static void copyText(char* target, const char* text)
{
    snprintf(target, TEXT_SIZE, "%s", text ? text : "");
}

/* The text of `element`'s value `index`, or "" when it has none. */
static const char* valueText(const qvlink_Element* element, unsigned int index)
{
    const char* text = NULL;
    if (element == NULL || qvlink_Element_getValueAsString(element, &text, index) != 0) {
        return "";
    }
    return text;
}

/* `element`'s sub-element `name`, or null. */
static qvlink_Element* child(const qvlink_Element* element, const char* name)
{
    qvlink_Element* found = NULL;
    if (element == NULL || qvlink_Element_getElement(element, &found, name, NULL) != 0) {
        return NULL;
    }
    return found;
}

static void record(qvlink_Message* message)
{
    Seen* seen;
    qvlink_Element* root;
    if (g_numSeen == MAX_SEEN) {
        return;
    }
    seen = &g_seen[g_numSeen++];
    memset(seen, 0, sizeof *seen);
    copyText(seen->type, qvlink_Message_typeString(message));
    if (qvlink_Message_numCorrelationIds(message) > 0) {
        const qvlink_CorrelationId id = qvlink_Message_correlationId(message, 0);
        seen->id = id.value.intValue;
    }
    root = qvlink_Message_elements(message);
    if (strcmp(seen->type, "SubscriptionStarted") == 0) {
        copyText(seen->streamId, valueText(child(root, "streamIds"), 0));
    }
    else if (strncmp(seen->type, "SubscriptionStreams", 19) == 0) {
        qvlink_Element* stream = NULL;
        if (qvlink_Element_getValueAsElement(child(root, "streams"), &stream, 0) == 0) {
            copyText(seen->streamId, valueText(child(stream, "id"), 0));
            copyText(seen->address, valueText(child(child(stream, "endpoint"), "address"), 0));
        }
        copyText(seen->reason, valueText(child(root, "reason"), 0));
    }
    printf("%s id=%llu stream=%s address=%s reason=%s\n", seen->type,
           (unsigned long long)seen->id, seen->streamId, seen->address, seen->reason);
    if (strcmp(seen->type, "SessionConnectionUp") == 0) {
        ++g_connectionsUp;
    }
    else if (strcmp(seen->type, "SessionStarted") == 0) {
        g_started = 1;
    }
    else if (strcmp(seen->type, "MarketDataEvents") == 0 && seen->id == SUBSCRIPTION_ID) {
        g_ticked = 1;
    }
}

/* Takes events, one wait of at most 1 s each, until `*flag` reaches
 * `wanted` or `rounds` waits have passed; 1 when it did. */
static int pumpUntil(qvlink_Session* session, const int* flag, int wanted, int rounds)
{
    int round;
    for (round = 0; round < rounds && *flag < wanted; ++round) {
        qvlink_Event* event = NULL;
        qvlink_MessageIterator* iterator;
        qvlink_Message* message = NULL;
        if (qvlink_Session_nextEvent(session, &event, 1000) != 0) {
            return 0;
        }
        iterator = qvlink_MessageIterator_create(event);
        while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
            record(message);
        }
        qvlink_MessageIterator_destroy(iterator);
        qvlink_Event_release(event);
    }
    return *flag >= wanted;
}

/* The index of the first message of `type` for the subscription at or
 * after `from`, or -1. */
static int find(const char* type, int from)
{
    int i;
    for (i = from < 0 ? g_numSeen : from; i < g_numSeen; ++i) {
        if (g_seen[i].id == SUBSCRIPTION_ID && strcmp(g_seen[i].type, type) == 0) {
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
    if (argc != 4) {
        fprintf(stderr, "usage: %s host portA portB\n", argv[0]);
        return 2;
    }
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
    CHECK(pumpUntil(session, &g_connectionsUp, 2, 30));
    CHECK(pumpUntil(session, &g_started, 1, 30));
    CHECK(qvlink_Session_openService(session, "//zelqor/mktdata") == 0);

    list = qvlink_SubscriptionList_create();
    memset(&id, 0, sizeof id);
    id.header = QVLINK_CORRELATIONID_SIZE | QVLINK_CORRELATION_TYPE_INT << 8;
    id.value.intValue = SUBSCRIPTION_ID;
    CHECK(qvlink_SubscriptionList_add(list, TOPIC, &id, NULL, NULL, 0, 0) == 0);
    CHECK(qvlink_Session_subscribe(session, list, NULL, NULL, 0) == 0);
    qvlink_SubscriptionList_destroy(list);
    CHECK(pumpUntil(session, &g_ticked, 1, 30));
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
    CHECK(strcmp(g_seen[activatedOnA].address, onA) == 0);
    CHECK(strcmp(g_seen[activatedOnA].reason, "Subscriber made a subscription") == 0);
    CHECK(strcmp(g_seen[deactivated].address, onA) == 0);
    CHECK(strcmp(g_seen[deactivated].reason, "Subscription failover") == 0);
    CHECK(strcmp(g_seen[activatedOnB].address, onB) == 0);
    CHECK(strcmp(g_seen[activatedOnB].reason, "Subscription failover") == 0);
    CHECK(g_seen[started].streamId[0] != '\0');
    CHECK(strcmp(g_seen[activatedOnA].streamId, g_seen[started].streamId) == 0);
    CHECK(strcmp(g_seen[deactivated].streamId, g_seen[started].streamId) == 0);
    CHECK(strcmp(g_seen[activatedOnB].streamId, g_seen[started].streamId) == 0);
    return CHECKS_EXIT_STATUS;
}
