/*
 * Subscriptions whose events an application takes through an event
 * handler, in C over include/qvlink/qvlink.h alone, against the platform
 * simulator serving the tick service (run by
 * testing/platformsim/runwithsim.py with "127.0.0.1 PORT"; the simulator
 * sends subscriptions_c_events.json's data of streams 1001 and 1002
 * behind each answer to a subscription request).
 *
 * The handler runs on the session's own thread, never the application's:
 * it logs every message under a mutex and signals the application, which
 * waits on a condition with an absolute deadline. The session starts
 * asynchronously (SessionConnectionUp, SessionStarted); nextEvent is
 * refused, since the handler takes the events; IBM and then MSFT are
 * subscribed and each sees SubscriptionStarted and its own ticks; both
 * unsubscribed in one list end with SubscriptionTerminated; the stop ends
 * with SessionTerminated, the last message the handler sees. Exits 0 when
 * every check holds.
 */

#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <time.h>

#include "testing/csimapp.h"

#define SERVICE "//zelqor/ticks"

enum { IBM = 1, MSFT = 2 };

/* What the handler shares with the application. */
typedef struct Shared {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    MessageLog log;
    pthread_t application;
    int otherThreadEvents; /* events handled on a thread other than the application's */
    int ownThreadEvents;   /* events handled on the application's thread */
    int wrongTicks;        /* ticks without their subscription's value */
} Shared;

/* Each subscription's ticks carry their own longValue (counted in the
 * handler, under the mutex, and checked by the application at the end). */
static void checkTicks(int eventType, qvlink_Message* message, void* context)
{
    const uint64_t id = idValue(qvlink_Message_correlationId(message, 0));
    char text[64];
    if (eventType == QVLINK_EVENTTYPE_SUBSCRIPTION_DATA) {
        subValueText(qvlink_Message_elements(message), "longValue", text, sizeof text);
        if (strcmp(text, id == IBM ? "-7" : id == MSFT ? "42" : "?") != 0) {
            fprintf(stderr, "id %" PRIu64 ": longValue %s\n", id, text);
            ++((Shared*)context)->wrongTicks;
        }
    }
}

static void handler(qvlink_Event* event, qvlink_Session* session, void* userData)
{
    Shared* shared = (Shared*)userData;
    (void)session;
    pthread_mutex_lock(&shared->mutex);
    if (pthread_equal(pthread_self(), shared->application)) {
        ++shared->ownThreadEvents;
    }
    else {
        ++shared->otherThreadEvents;
    }
    logEvent(&shared->log, event);
    pthread_cond_broadcast(&shared->changed);
    pthread_mutex_unlock(&shared->mutex);
    qvlink_Event_release(event);
}

/* Waits, at most 20 s from now, until the handler logged `count`
 * messages of `type` with the id; 1 when it did. */
static int awaitHandled(Shared* shared, const char* type, uint64_t id, int count)
{
    struct timespec deadline;
    int seen;
    int timedOut = 0;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&shared->mutex);
    while ((seen = timesSeen(&shared->log, type, id)) < count && !timedOut) {
        timedOut = pthread_cond_timedwait(&shared->changed, &shared->mutex, &deadline) != 0;
    }
    pthread_mutex_unlock(&shared->mutex);
    if (seen < count) {
        fprintf(stderr, "%d %s of id %" PRIu64 " not handled in 20 s (handled %d)\n", count,
                type, id, seen);
    }
    return seen >= count;
}

static void subscribe(qvlink_Session* session, const char* topic, uint64_t id)
{
    qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
    const qvlink_CorrelationId correlationId = integerId(id);
    CHECK_OK(qvlink_SubscriptionList_add(list, topic, &correlationId, NULL, NULL, 0, 0));
    CHECK_OK(qvlink_Session_subscribe(session, list, NULL, NULL, 0));
    qvlink_SubscriptionList_destroy(list);
}

int main(int argc, char* argv[])
{
    static Shared shared;
    pthread_condattr_t monotonic;
    qvlink_SessionOptions* options;
    qvlink_Session* session;
    qvlink_Event* event = (qvlink_Event*)&shared; /* must come back null */
    if (!commandLineOf(argc, argv, 3, "host port")) {
        return 2;
    }
    pthread_mutex_init(&shared.mutex, NULL);
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&shared.changed, &monotonic);
    pthread_condattr_destroy(&monotonic);
    shared.application = pthread_self();
    shared.log.hook = checkTicks;
    shared.log.context = &shared;

    options = simulatorOptions(argv[1], argv[2]);
    CHECK_OK(qvlink_SessionOptions_setDefaultSubscriptionService(options, SERVICE));
    session = qvlink_Session_create(options, handler, NULL, &shared);
    qvlink_SessionOptions_destroy(options);
    CHECK(session != NULL);
    if (session == NULL) {
        return 1;
    }
    CHECK_OK(qvlink_Session_startAsync(session));
    CHECK(awaitHandled(&shared, "SessionConnectionUp", ANY_ID, 1));
    CHECK(awaitHandled(&shared, "SessionStarted", ANY_ID, 1));
    CHECK(qvlink_Session_nextEvent(session, &event, 10) == QVLINK_ERROR_ILLEGAL_STATE);
    CHECK(event == NULL);

    subscribe(session, "IBM", IBM);
    CHECK(awaitHandled(&shared, "SubscriptionStarted", IBM, 1));
    CHECK(awaitHandled(&shared, "Ticks", IBM, 1));
    subscribe(session, SERVICE "/MSFT", MSFT);
    CHECK(awaitHandled(&shared, "SubscriptionStarted", MSFT, 1));
    CHECK(awaitHandled(&shared, "Ticks", MSFT, 1));

    {
        qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
        const qvlink_CorrelationId ibm = integerId(IBM);
        const qvlink_CorrelationId msft = integerId(MSFT);
        CHECK_OK(qvlink_SubscriptionList_add(list, "IBM", &ibm, NULL, NULL, 0, 0));
        CHECK_OK(qvlink_SubscriptionList_add(list, SERVICE "/MSFT", &msft, NULL, NULL, 0, 0));
        CHECK_OK(qvlink_Session_unsubscribe(session, list));
        qvlink_SubscriptionList_destroy(list);
    }
    CHECK(awaitHandled(&shared, "SubscriptionTerminated", IBM, 1));
    CHECK(awaitHandled(&shared, "SubscriptionTerminated", MSFT, 1));

    CHECK_OK(qvlink_Session_stop(session));
    CHECK(awaitHandled(&shared, "SessionTerminated", ANY_ID, 1));
    qvlink_Session_destroy(session);

    /* The session is gone: the handler has run for the last time. */
    CHECK(shared.ownThreadEvents == 0);
    CHECK(shared.wrongTicks == 0);
    CHECK(shared.log.dropped == 0);
    CHECK(shared.otherThreadEvents > 0);
    CHECK(shared.log.count > 0 &&
          strcmp(shared.log.entries[shared.log.count - 1].type, "SessionTerminated") == 0);
    CHECK(timesSeen(&shared.log, "SubscriptionFailure", ANY_ID) == 0);
    pthread_cond_destroy(&shared.changed);
    pthread_mutex_destroy(&shared.mutex);
    return CHECKS_EXIT_STATUS;
}
