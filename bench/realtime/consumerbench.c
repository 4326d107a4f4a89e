/*
 * qv_consumer_bench: the subject of the real-time consumer benchmark, an
 * application written in C against include/qvlink/qvlink.h alone.
 *
 *   qv_consumer_bench HOST PORT [--topics N] [--ticks COUNT] [--handler]
 *                     [--queue-size EVENTS] [--timeout SECONDS]
 *
 * It starts a session to the feeder (qv_feeder consume) at HOST:PORT,
 * opens the tick service, subscribes to the N topics T0 ... T(N-1) with
 * the integer correlation ids 0 ... N-1 and takes events with
 * qvlink_Session_nextEvent, or with --handler through an event handler on
 * the session's thread. Every field of every tick is read through the
 * element getters by its data type, and each event is released at once.
 * The latency of a tick is the time its event was taken minus the send
 * time the feeder wrote into the tick (field long64Value); a tick is lost
 * when its tick number (longValue) is not the next one of its topic (each
 * topic gets the ticks c, c + N, c + 2N, ... for its own c below N: the
 * feeder hands streams out in the order the library asks for the topics).
 *
 * The session's event queue holds EVENTS events (the library's default
 * without the option); past it the library drops ticks and reports the
 * loss, so a feeder faster than the application needs a queue as large as
 * the run. Ticks that never come (dropped) count as lost once no tick came
 * for 5 seconds.
 *
 * After COUNT ticks it prints the result line of tickmeasure.h
 * ("RESULT consumer ..." or "RESULT consumer-handler ..."): ticks per
 * second and CPU per tick of the whole process (every thread) from the
 * first tick to the last, latency percentiles and peak and final RSS; a
 * progress line goes to stderr each second. Exits 0 when every tick was
 * read in order, 1 otherwise (a time-out included), 2 for a bad command
 * line.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench/realtime/tickmeasure.h"
#include "include/qvlink/qvlink.h"

#define SERVICE "//zelqor/ticks"
#define NOT_SEEN UINT64_MAX
/* No tick for this long after the first: the rest is not coming. */
#define IDLE_NS 5000000000LL

typedef struct Options {
    const char* host;
    int port;
    int topics;
    uint64_t ticks;
    int handler;
    size_t queueSize; /* 0: the library's default */
    int timeoutSeconds;
} Options;

/* What the readers keep: written by the one thread that takes events,
 * read by the main thread through the atomic counters. */
typedef struct Consumer {
    Options options;
    qvlink_Name* sendTimeName;
    qvlink_Name* tickNumberName;
    uint64_t* nextTick;         /* per topic: the tick number expected next, or NOT_SEEN */
    TickLatencies* latencies;
    uint64_t valuesRead;        /* a sum over the values, so none is skipped */
    _Atomic int64_t startNs;    /* when the first tick was taken */
    int64_t startCpuNs;
    _Atomic uint64_t ticks;
    _Atomic uint64_t lost;
    _Atomic int failed;         /* a subscription failed or the session ended */
} Consumer;

static int parseOptions(int argc, char* argv[], Options* options)
{
    int i;
    if (argc < 3) {
        return 0;
    }
    options->host = argv[1];
    options->port = atoi(argv[2]);
    options->topics = 1;
    options->ticks = 100000;
    options->handler = 0;
    options->queueSize = 0;
    options->timeoutSeconds = 600;
    for (i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--handler") == 0) {
            options->handler = 1;
        }
        else if (i + 1 < argc && strcmp(argv[i], "--topics") == 0) {
            options->topics = atoi(argv[++i]);
        }
        else if (i + 1 < argc && strcmp(argv[i], "--ticks") == 0) {
            options->ticks = strtoull(argv[++i], NULL, 10);
        }
        else if (i + 1 < argc && strcmp(argv[i], "--queue-size") == 0) {
            options->queueSize = (size_t)strtoull(argv[++i], NULL, 10);
        }
        else if (i + 1 < argc && strcmp(argv[i], "--timeout") == 0) {
            options->timeoutSeconds = atoi(argv[++i]);
        }
        else {
            return 0;
        }
    }
    return options->port > 0 && options->topics > 0 && options->timeoutSeconds > 0;
}

/* Reads one field's value by its data type; a number derived from it. */
static int64_t readField(const qvlink_Element* field)
{
    switch (qvlink_Element_datatype(field)) {
      case QVLINK_DATATYPE_BOOL: {
        int value = 0;
        qvlink_Element_getValueAsBool(field, &value, 0);
        return value;
      }
      case QVLINK_DATATYPE_CHAR: {
        char value = 0;
        qvlink_Element_getValueAsChar(field, &value, 0);
        return value;
      }
      case QVLINK_DATATYPE_INT32: {
        int32_t value = 0;
        qvlink_Element_getValueAsInt32(field, &value, 0);
        return value;
      }
      case QVLINK_DATATYPE_INT64: {
        int64_t value = 0;
        qvlink_Element_getValueAsInt64(field, &value, 0);
        return value;
      }
      case QVLINK_DATATYPE_FLOAT32: {
        float value = 0;
        qvlink_Element_getValueAsFloat32(field, &value, 0);
        return (int64_t)value;
      }
      case QVLINK_DATATYPE_FLOAT64: {
        double value = 0;
        qvlink_Element_getValueAsFloat64(field, &value, 0);
        return (int64_t)value;
      }
      case QVLINK_DATATYPE_STRING: {
        const char* value = "";
        qvlink_Element_getValueAsString(field, &value, 0);
        return (int64_t)strlen(value);
      }
      case QVLINK_DATATYPE_DATE:
      case QVLINK_DATATYPE_TIME:
      case QVLINK_DATATYPE_DATETIME: {
        qvlink_Datetime value;
        memset(&value, 0, sizeof value);
        qvlink_Element_getValueAsDatetime(field, &value, 0);
        return value.day + value.seconds;
      }
      default:
        return 0;
    }
}

/* Reads every tick of a SUBSCRIPTION_DATA event taken at `now`. */
static void readTicks(Consumer* consumer, const qvlink_Event* event, int64_t now)
{
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* message = NULL;
    while (qvlink_MessageIterator_next(iterator, &message) == 0) {
        const uint64_t topic = qvlink_Message_correlationId(message, 0).value.intValue;
        const qvlink_Element* elements = qvlink_Message_elements(message);
        const size_t numFields = qvlink_Element_numElements(elements);
        int64_t tickNumber = -1;
        size_t i;
        for (i = 0; i < numFields; ++i) {
            qvlink_Element* field = NULL;
            int64_t value;
            if (qvlink_Element_getElementAt(elements, &field, (unsigned int)i) != 0) {
                continue;
            }
            value = readField(field);
            consumer->valuesRead += (uint64_t)value;
            if (qvlink_Element_name(field) == consumer->sendTimeName) {
                tickLatencyAdd(consumer->latencies, now - value);
            }
            else if (qvlink_Element_name(field) == consumer->tickNumberName) {
                tickNumber = value;
            }
        }
        if (consumer->startNs == 0) {
            consumer->startNs = now;
            consumer->startCpuNs = tickProcessCpuNs();
        }
        if (topic >= (uint64_t)consumer->options.topics) {
            atomic_fetch_add_explicit(&consumer->lost, 1, memory_order_relaxed);
        }
        else {
            /* A topic's first tick comes in the first round of N. */
            const uint64_t expected = consumer->nextTick[topic] == NOT_SEEN
                                          ? (uint64_t)tickNumber % consumer->options.topics
                                          : consumer->nextTick[topic];
            if ((uint64_t)tickNumber != expected) {
                atomic_fetch_add_explicit(&consumer->lost, 1, memory_order_relaxed);
            }
            consumer->nextTick[topic] = (uint64_t)tickNumber + consumer->options.topics;
        }
        atomic_fetch_add_explicit(&consumer->ticks, 1, memory_order_release);
    }
    qvlink_MessageIterator_destroy(iterator);
}

/* Handles one event (and releases it). */
static void handleEvent(Consumer* consumer, qvlink_Event* event)
{
    const int type = qvlink_Event_eventType(event);
    if (type == QVLINK_EVENTTYPE_SUBSCRIPTION_DATA) {
        readTicks(consumer, event, tickMonotonicNs());
    }
    else if ((type == QVLINK_EVENTTYPE_SUBSCRIPTION_STATUS ||
              type == QVLINK_EVENTTYPE_SESSION_STATUS) &&
             atomic_load(&consumer->ticks) < consumer->options.ticks) {
        /* Before the last tick, an end of the subscriptions or the session
         * is a failure. */
        qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
        qvlink_Message* message = NULL;
        while (qvlink_MessageIterator_next(iterator, &message) == 0) {
            const char* name = qvlink_Message_typeString(message);
            if (strcmp(name, "SubscriptionFailure") == 0 ||
                strcmp(name, "SubscriptionTerminated") == 0 ||
                strcmp(name, "SessionTerminated") == 0 ||
                strcmp(name, "SessionStartupFailure") == 0) {
                fprintf(stderr, "qv_consumer_bench: %s\n", name);
                atomic_store(&consumer->failed, 1);
            }
        }
        qvlink_MessageIterator_destroy(iterator);
    }
    qvlink_Event_release(event);
}

static void handler(qvlink_Event* event, qvlink_Session* session, void* userData)
{
    (void)session;
    handleEvent((Consumer*)userData, event);
}

static int subscribeAll(qvlink_Session* session, int topics)
{
    qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
    int rc = 0;
    int t;
    for (t = 0; t < topics && rc == 0; ++t) {
        char topic[32];
        qvlink_CorrelationId id;
        memset(&id, 0, sizeof id);
        id.header = QVLINK_CORRELATIONID_SIZE | (QVLINK_CORRELATION_TYPE_INT << 8);
        id.value.intValue = (uint64_t)t;
        snprintf(topic, sizeof topic, "T%d", t);
        rc = qvlink_SubscriptionList_add(list, topic, &id, NULL, NULL, 0, 0);
    }
    if (rc == 0) {
        rc = qvlink_Session_subscribe(session, list, NULL, NULL, 0);
    }
    qvlink_SubscriptionList_destroy(list);
    return rc;
}

static void sleepMilliseconds(long milliseconds)
{
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

int main(int argc, char* argv[])
{
    static Consumer consumer;
    qvlink_SessionOptions* sessionOptions;
    qvlink_Session* session;
    int64_t deadline;
    int64_t lastProgress;
    int64_t endNs;
    int64_t cpuNs;
    long warmRssKb = 0; /* once a tenth of the ticks was read */
    uint64_t ticks = 0;
    uint64_t lastTicks = 0;
    int64_t lastTickNs = 0;
    uint64_t lost;
    int t;
    if (!parseOptions(argc, argv, &consumer.options)) {
        fprintf(stderr, "usage: qv_consumer_bench HOST PORT [--topics N] [--ticks COUNT] "
                        "[--handler] [--queue-size EVENTS] [--timeout SECONDS]\n");
        return 2;
    }
    consumer.sendTimeName = qvlink_Name_create("long64Value");
    consumer.tickNumberName = qvlink_Name_create("longValue");
    consumer.nextTick = calloc((size_t)consumer.options.topics, sizeof *consumer.nextTick);
    consumer.latencies = calloc(1, sizeof *consumer.latencies);
    if (consumer.nextTick == NULL || consumer.latencies == NULL) {
        return 1;
    }
    for (t = 0; t < consumer.options.topics; ++t) {
        consumer.nextTick[t] = NOT_SEEN;
    }

    sessionOptions = qvlink_SessionOptions_create();
    qvlink_SessionOptions_setServerHost(sessionOptions, consumer.options.host);
    qvlink_SessionOptions_setServerPort(sessionOptions, consumer.options.port);
    qvlink_SessionOptions_setAuthenticationOptions(sessionOptions, "");
    qvlink_SessionOptions_setNumStartAttempts(sessionOptions, 1);
    qvlink_SessionOptions_setDefaultSubscriptionService(sessionOptions, SERVICE);
    if (consumer.options.queueSize > 0) {
        qvlink_SessionOptions_setMaxEventQueueSize(sessionOptions, consumer.options.queueSize);
    }
    session = qvlink_Session_create(sessionOptions, consumer.options.handler ? handler : NULL,
                                    NULL, &consumer);
    qvlink_SessionOptions_destroy(sessionOptions);
    if (session == NULL || qvlink_Session_start(session) != 0 ||
        qvlink_Session_openService(session, SERVICE) != 0 ||
        subscribeAll(session, consumer.options.topics) != 0) {
        fprintf(stderr, "qv_consumer_bench: the session, service or subscription failed\n");
        return 1;
    }

    deadline = tickMonotonicNs() + (int64_t)consumer.options.timeoutSeconds * 1000000000;
    lastProgress = tickMonotonicNs();
    while ((ticks = atomic_load_explicit(&consumer.ticks, memory_order_acquire)) <
               consumer.options.ticks &&
           !atomic_load(&consumer.failed)) {
        const int64_t now = tickMonotonicNs();
        if (ticks != lastTicks) {
            lastTicks = ticks;
            lastTickNs = now;
        }
        if (now > deadline || (ticks > 0 && now - lastTickNs > IDLE_NS)) {
            fprintf(stderr, "qv_consumer_bench: %s after %llu ticks\n",
                    now > deadline ? "time out" : "no more ticks", (unsigned long long)ticks);
            break;
        }
        if (warmRssKb == 0 && ticks >= consumer.options.ticks / 10) {
            warmRssKb = tickRssKb();
        }
        if (now - lastProgress >= 1000000000) {
            lastProgress = now;
            tickPrintProgress(consumer.options.handler ? "consumer-handler" : "consumer", ticks,
                              consumer.startNs ? (double)(now - consumer.startNs) / 1e9 : 0.0);
        }
        if (consumer.options.handler) {
            sleepMilliseconds(10);
        }
        else {
            qvlink_Event* event = NULL;
            if (qvlink_Session_nextEvent(session, &event, 100) == 0 && event != NULL) {
                handleEvent(&consumer, event);
            }
        }
    }
    endNs = tickMonotonicNs();
    cpuNs = tickProcessCpuNs() - consumer.startCpuNs;
    ticks = atomic_load(&consumer.ticks);
    lost = atomic_load(&consumer.lost) +
           (ticks < consumer.options.ticks ? consumer.options.ticks - ticks : 0);
    tickPrintResult(consumer.options.handler ? "consumer-handler" : "consumer",
                    consumer.options.topics, ticks,
                    consumer.startNs ? (double)(endNs - consumer.startNs) / 1e9 : 0.0, cpuNs,
                    consumer.latencies, warmRssKb, tickPeakRssKb(), tickRssKb(), lost);
    fprintf(stderr, "values read: %llu\n", (unsigned long long)consumer.valuesRead);

    qvlink_Session_stop(session);
    qvlink_Session_destroy(session);
    free(consumer.nextTick);
    free(consumer.latencies);
    return lost == 0 ? 0 : 1;
}
