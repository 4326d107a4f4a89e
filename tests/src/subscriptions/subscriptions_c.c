/*
 * Subscriptions as an application takes them by polling, in C over
 * include/qvlink/qvlink.h alone, against the platform simulator serving
 * the tick service (run by testing/platformsim/runwithsim.py with
 * "127.0.0.1 PORT"; the simulator sends subscriptions_c_events.json's
 * subscription data of streams 1001 and 1002 behind each answer to a
 * subscription request, and records the requests for
 * subscriptions_c_judge.py):
 *
 * 1. "IBM", completed to the default subscription service's ticker
 *    topic, with fields and an option: SubscriptionStarted, then its ticks
 *    (stream 1001), read by name and by position, with the time each was
 *    received (the session records it, as its options ask).
 * 2. "//zelqor/ticks/MSFT" with a request label: started, its own ticks
 *    (stream 1002), and IBM's again; the subscription iterator lists both.
 * 3. MSFT resubscribed with other fields: started again.
 * 4. IBM unsubscribed and MSFT cancelled: each SubscriptionTerminated;
 *    the iterator lists none.
 * 5. A request whose results go to an event queue of the application:
 *    its response is taken from the queue, and the session sees none.
 * 6. Stopped: SessionTerminated.
 *
 * Exits 0 when every check holds.
 */

#include "testing/csimapp.h"

#define SERVICE "//zelqor/ticks"
#define REFDATA "//zelqor/refdata"

enum { IBM = 1, MSFT = 2, LOOKUP = 9 };

/* When the session started: every tick is received after it. */
static qvlink_TimePoint g_started;

/* One tick value of the scripted data: the subscription whose stream
 * carries it, the element, and its text (valueText) in the data. */
typedef struct Tick {
    uint64_t id;
    const char* element;
    const char* text;
} Tick;

/* In the order of the event's fields, which is the order of the
 * message's elements. */
static const Tick k_TICKS[] = {
    {IBM, "longValue", "-7"},
    {IBM, "text", "IBM last"},
    {IBM, "doubleValue", "0.10000000000000001"},
    {IBM, "level", "HIGH"},
    {IBM, "dateValue", "2024-02-29"},
    {MSFT, "longValue", "42"},
    {MSFT, "flag", "true"},
    {MSFT, "side", "MID"},
    {MSFT, "text", "MSFT"},
};
enum { NUM_TICKS = sizeof k_TICKS / sizeof k_TICKS[0] };

/* Checks a subscription-data message against the ticks of its
 * subscription, by name and by position. */
static void checkTicks(int eventType, qvlink_Message* message, void* context)
{
    const qvlink_Element* root = qvlink_Message_elements(message);
    const uint64_t id = idValue(qvlink_Message_correlationId(message, 0));
    unsigned position = 0;
    int i;
    (void)context;
    if (eventType != QVLINK_EVENTTYPE_SUBSCRIPTION_DATA) {
        return;
    }
    CHECK(qvlink_Message_numCorrelationIds(message) == 1);
    CHECK(strcmp(qvlink_Message_typeString(message), "Ticks") == 0);
    {
        qvlink_TimePoint received = 0;
        qvlink_TimePoint now = 0;
        CHECK_OK(qvlink_Message_timeReceived(message, &received));
        CHECK_OK(qvlink_HighResolutionClock_now(&now));
        CHECK(qvlink_TimePointUtil_nanosecondsBetween(&g_started, &received) > 0);
        CHECK(qvlink_TimePointUtil_nanosecondsBetween(&received, &now) >= 0);
    }
    for (i = 0; i < NUM_TICKS; ++i) {
        const Tick* tick = &k_TICKS[i];
        qvlink_Element* at = NULL;
        char byName[64];
        char byPosition[64];
        if (tick->id != id) {
            continue;
        }
        subValueText(root, tick->element, byName, sizeof byName);
        if (strcmp(byName, tick->text) != 0) {
            fprintf(stderr, "id %" PRIu64 " %s: %s, expected %s\n", id, tick->element, byName,
                    tick->text);
            ++g_failures;
        }
        CHECK_OK(qvlink_Element_getElementAt(root, &at, position));
        if (at != NULL) {
            CHECK(strcmp(qvlink_Element_nameString(at), tick->element) == 0);
            CHECK(strcmp(valueText(at, 0, byPosition, sizeof byPosition), tick->text) == 0);
        }
        ++position;
    }
    CHECK(qvlink_Element_numElements(root) == position);
    CHECK(qvlink_Element_getElementAt(root, &(qvlink_Element*){NULL}, position) != 0);
}

/* Subscribes (or resubscribes) one topic under the id. */
static int subscribeOne(qvlink_Session* session, int resubscribe, const char* topic, uint64_t id,
                        const char** fields, size_t numFields, const char** options,
                        size_t numOptions, const char* label)
{
    qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
    const qvlink_CorrelationId correlationId = integerId(id);
    const int labelLength = label ? (int)strlen(label) : 0;
    int rc;
    CHECK_OK(qvlink_SubscriptionList_add(list, topic, &correlationId, fields, options, numFields,
                                         numOptions));
    rc = resubscribe ? qvlink_Session_resubscribe(session, list, label, labelLength)
                     : qvlink_Session_subscribe(session, list, NULL, label, labelLength);
    qvlink_SubscriptionList_destroy(list);
    return rc;
}

/* The session's subscriptions as the iterator lists them: "id topic"
 * lines in `text`, and their number. */
static int listSubscriptions(qvlink_Session* session, char* text, size_t size)
{
    qvlink_SubscriptionIterator* iterator = qvlink_SubscriptionItr_create(session);
    const char* topic = NULL;
    qvlink_CorrelationId id;
    int status = -1;
    int count = 0;
    size_t used = 0;
    text[0] = '\0';
    CHECK(iterator != NULL);
    CHECK(!qvlink_SubscriptionItr_isValid(iterator));
    while (iterator && count < 8 &&
           qvlink_SubscriptionItr_next(iterator, &topic, &id, &status) == 0) {
        CHECK(qvlink_SubscriptionItr_isValid(iterator));
        used += (size_t)snprintf(text + used, size - used, "%" PRIu64 " %s\n", idValue(id), topic);
        CHECK(used < size);
        ++count;
    }
    CHECK(iterator == NULL || !qvlink_SubscriptionItr_isValid(iterator));
    qvlink_SubscriptionItr_destroy(iterator);
    return count;
}

/* A Lookup of three items sent with an event queue of the application:
 * its response arrives on the queue. */
static void requestThroughQueue(qvlink_Session* session, MessageLog* log)
{
    static const char* const items[] = {"A", "B", "C"};
    qvlink_EventQueue* queue = qvlink_EventQueue_create();
    qvlink_Service* service = NULL;
    qvlink_Request* request = NULL;
    qvlink_Element* list = NULL;
    qvlink_CorrelationId id = integerId(LOOKUP);
    int responses = 0;
    int round;
    unsigned i;
    CHECK_OK(qvlink_Session_openService(session, REFDATA));
    CHECK_OK(qvlink_Session_getService(session, &service, REFDATA));
    if (service == NULL) {
        qvlink_EventQueue_destroy(queue);
        return;
    }
    CHECK_OK(qvlink_Service_createRequest(service, &request, "Lookup"));
    CHECK_OK(qvlink_Element_getElement(qvlink_Request_elements(request), &list, "items", NULL));
    for (i = 0; i < 3; ++i) {
        CHECK_OK(qvlink_Element_setValueString(list, items[i], QVLINK_ELEMENT_INDEX_END));
    }
    CHECK_OK(qvlink_Session_sendRequest(session, request, &id, NULL, queue, NULL, 0));
    qvlink_Request_destroy(request);
    for (round = 0; round < ROUNDS_OF(20) && responses == 0; ++round) {
        qvlink_Event* event = qvlink_EventQueue_nextEvent(queue, 200);
        qvlink_MessageIterator* iterator;
        qvlink_Message* message = NULL;
        CHECK(event != NULL);
        if (event == NULL) {
            break;
        }
        iterator = qvlink_MessageIterator_create(event);
        while (qvlink_Event_eventType(event) == QVLINK_EVENTTYPE_RESPONSE &&
               qvlink_MessageIterator_next(iterator, &message) == 0) {
            char text[64];
            const qvlink_Element* root = qvlink_Message_elements(message);
            CHECK(idValue(qvlink_Message_correlationId(message, 0)) == LOOKUP);
            CHECK(strcmp(qvlink_Message_typeString(message), "LookupResponse") == 0);
            CHECK(strcmp(subValueText(root, "count", text, sizeof text), "3") == 0);
            CHECK(strcmp(subValueText(root, "total", text, sizeof text), "3") == 0);
            CHECK(strcmp(subValueText(root, "offset", text, sizeof text), "0") == 0);
            ++responses;
        }
        qvlink_MessageIterator_destroy(iterator);
        qvlink_Event_release(event);
    }
    CHECK(responses == 1);
    /* Nothing more on the queue, and nothing of the request on the
     * session. */
    {
        qvlink_Event* event = NULL;
        CHECK(qvlink_EventQueue_tryNextEvent(queue, &event) == 1);
    }
    drainEvents(session, log);
    CHECK(timesSeen(log, NULL, LOOKUP) == 0);
    CHECK_OK(qvlink_EventQueue_destroy(queue));
}

int main(int argc, char* argv[])
{
    static const char* ibmFields[] = {"longValue", "", "text", "level", "doubleValue", "dateValue"};
    static const char* ibmOptions[] = {"interval=1.0"};
    static const char* msftFields[] = {"flag"};
    static MessageLog log;
    qvlink_SessionOptions* options;
    qvlink_Session* session;
    char listed[256];
    if (!commandLineOf(argc, argv, 3, "host port")) {
        return 2;
    }
    options = simulatorOptions(argv[1], argv[2]);
    CHECK_OK(qvlink_SessionOptions_setDefaultSubscriptionService(options, SERVICE));
    qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes(options, 1);
    session = pollingSession(options);
    if (session == NULL) {
        return 1;
    }
    log.hook = checkTicks;
    CHECK_OK(qvlink_HighResolutionClock_now(&g_started));
    CHECK_OK(qvlink_Session_start(session));

    /* 1. */
    CHECK_OK(subscribeOne(session, 0, "IBM", IBM, ibmFields, 6, ibmOptions, 1, NULL));
    CHECK(awaitSeen(session, &log, "SubscriptionStarted", IBM, 1, ROUNDS_OF(20)));
    CHECK(awaitSeen(session, &log, "Ticks", IBM, 1, ROUNDS_OF(20)));

    /* 2. */
    CHECK_OK(subscribeOne(session, 0, SERVICE "/MSFT", MSFT, NULL, 0, NULL, 0,
                          "FeatureUsage//c99"));
    CHECK(awaitSeen(session, &log, "SubscriptionStarted", MSFT, 1, ROUNDS_OF(20)));
    CHECK(awaitSeen(session, &log, "Ticks", MSFT, 1, ROUNDS_OF(20)));
    CHECK(awaitSeen(session, &log, "Ticks", IBM, 2, ROUNDS_OF(20)));
    CHECK(listSubscriptions(session, listed, sizeof listed) == 2);
    CHECK(strstr(listed, "1 //zelqor/ticks/ticker/IBM?fields=") != NULL);
    CHECK(strstr(listed, "2 //zelqor/ticks/MSFT\n") != NULL);

    /* 3. */
    CHECK_OK(subscribeOne(session, 1, SERVICE "/MSFT", MSFT, msftFields, 1, NULL, 0, NULL));
    CHECK(awaitSeen(session, &log, "SubscriptionStarted", MSFT, 2, ROUNDS_OF(20)));

    /* 4. */
    {
        qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
        const qvlink_CorrelationId ibm = integerId(IBM);
        const qvlink_CorrelationId msft = integerId(MSFT);
        CHECK_OK(qvlink_SubscriptionList_add(list, "IBM", &ibm, NULL, NULL, 0, 0));
        CHECK_OK(qvlink_Session_unsubscribe(session, list));
        qvlink_SubscriptionList_destroy(list);
        CHECK(awaitSeen(session, &log, "SubscriptionTerminated", IBM, 1, ROUNDS_OF(20)));
        CHECK_OK(qvlink_Session_cancel(session, &msft, 1));
        CHECK(awaitSeen(session, &log, "SubscriptionTerminated", MSFT, 1, ROUNDS_OF(20)));
    }
    CHECK(listSubscriptions(session, listed, sizeof listed) == 0);

    /* 5. */
    requestThroughQueue(session, &log);

    /* 6. */
    CHECK_OK(qvlink_Session_stop(session));
    CHECK(awaitSeen(session, &log, "SessionTerminated", ANY_ID, 1, ROUNDS_OF(20)));
    CHECK(log.dropped == 0);
    CHECK(timesSeen(&log, "SubscriptionFailure", ANY_ID) == 0);
    CHECK(timesSeen(&log, "SubscriptionTerminated", ANY_ID) == 2);
    CHECK(timesSeen(&log, "Ticks", ANY_ID) == timesSeen(&log, "Ticks", IBM) +
                                                   timesSeen(&log, "Ticks", MSFT));
    qvlink_Session_destroy(session);
    return CHECKS_EXIT_STATUS;
}
