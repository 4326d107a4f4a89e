/*
 * qv_publisher_bench: a publisher written as an application writes one, in
 * C over include/qvlink/qvlink.h alone, measured end to end.
 *
 *   qv_publisher_bench HOST PORT [--topics N] [--ticks T] [--rate R]
 *                      [--batch B] [--seconds S] [--label TEXT]
 *
 * A provider session to the platform at HOST:PORT (the feeder's publisher
 * mode, or the platform simulator) registers QVBENCH_PUBLISH_SERVICE and
 * waits until the platform has subscribed N topics (default 1): each
 * TopicSubscribed creates its topic from the message (createTopic). Then
 * it publishes T ticks (default 1,000,000), round robin over the topics,
 * B ticks to an event (default 10), each tick a "Ticks" message whose ten
 * fields are set through the event formatter (publishedticks.h gives the
 * values) and the event published, as fast as publish takes them or at R
 * ticks per second; S seconds (when given) end the run early. The run
 * ends when the platform has unsubscribed every topic (the feeder does so
 * once it has read every tick it expects: then every tick published has
 * left the library), at most 30 s after the last publish. The options,
 * the progress line each second and the closing RESULT line are
 * publishrun.h's; the CPU counted includes every thread of the library.
 * Exits non-zero when the session, the registration, the subscriptions or
 * a publish fail.
 */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/realtime/publishedticks.h"
#include "bench/realtime/publishrun.h"
#include "include/qvlink/qvlink.h"

/* The application's topics, by the number of their topic string
 * ("<service>/T<n>"); created as the platform subscribes them. */
typedef struct Topics {
    qvlink_Topic** byNumber;
    uint32_t* sequence; /* the last sequence number published on each */
    int count;
    int created;
    int unsubscribed;
} Topics;

/* The names of the message type and of the ten fields, made once. */
typedef struct Names {
    qvlink_Name* type;
    qvlink_Name* fields[QVBENCH_NUM_FIELDS];
} Names;

/* The number n of a topic string "<service>/T<n>" below `limit`, or -1. */
static int topicNumber(const qvlink_Message* message, int limit)
{
    qvlink_Element* topic = NULL;
    const char* text = NULL;
    const char* tail;
    char* end = NULL;
    long number;
    if (qvlink_Element_getElement(qvlink_Message_elements(message), &topic, "topic", NULL) != 0 ||
        qvlink_Element_getValueAsString(topic, &text, 0) != 0) {
        return -1;
    }
    tail = strrchr(text, '/');
    if (tail == NULL || tail[1] != 'T') {
        return -1;
    }
    errno = 0;
    number = strtol(tail + 2, &end, 10);
    if (errno != 0 || end == tail + 2 || *end != '\0' || number < 0 || number >= limit) {
        return -1;
    }
    return (int)number;
}

/* Creates the topic of each TopicSubscribed among the event's messages;
 * non-zero when one cannot be created. */
static int handleEvent(qvlink_ProviderSession* session, qvlink_Event* event, Topics* topics)
{
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* message = NULL;
    int failed = 0;
    while (iterator != NULL && qvlink_MessageIterator_next(iterator, &message) == 0) {
        const char* type = qvlink_Message_typeString(message);
        if (strcmp(type, "TopicSubscribed") == 0) {
            const int number = topicNumber(message, topics->count);
            qvlink_Topic* topic = NULL;
            if (number < 0) {
                continue; /* not one of the benchmark's topics */
            }
            if (qvlink_ProviderSession_createTopic(session, message, &topic) != 0 || !topic) {
                fprintf(stderr, "createTopic failed: %s\n", qvlink_getLastErrorDescription(0));
                failed = 1;
            }
            else if (topics->byNumber[number] == NULL) {
                topics->byNumber[number] = topic;
                ++topics->created;
            }
        }
        else if (strcmp(type, "TopicUnsubscribed") == 0) {
            ++topics->unsubscribed;
        }
        else if (strcmp(type, "SessionTerminated") == 0 ||
                 strcmp(type, "ServiceRegisterFailure") == 0 ||
                 strcmp(type, "SessionStartupFailure") == 0) {
            fprintf(stderr, "%s\n", type);
            failed = 1;
        }
    }
    qvlink_MessageIterator_destroy(iterator);
    return failed;
}

/* Takes events until every topic is created, at most `seconds`. */
static int awaitTopics(qvlink_ProviderSession* session, Topics* topics, int seconds)
{
    const int64_t deadline = tickMonotonicNs() + (int64_t)seconds * 1000000000;
    while (topics->created < topics->count) {
        qvlink_Event* event = NULL;
        int failed;
        if (tickMonotonicNs() > deadline) {
            fprintf(stderr, "only %d of %d topics subscribed within %d s\n", topics->created,
                    topics->count, seconds);
            return -1;
        }
        if (qvlink_ProviderSession_nextEvent(session, &event, 1000) != 0 || event == NULL) {
            continue;
        }
        failed = handleEvent(session, event, topics);
        qvlink_Event_release(event);
        if (failed) {
            return -1;
        }
    }
    return 0;
}

/* Takes events until the platform has unsubscribed every topic, at most
 * `seconds`; non-zero when it did not. */
static int awaitUnsubscribed(qvlink_ProviderSession* session, Topics* topics, int seconds)
{
    const int64_t deadline = tickMonotonicNs() + (int64_t)seconds * 1000000000;
    while (topics->unsubscribed < topics->count && tickMonotonicNs() < deadline) {
        qvlink_Event* event = NULL;
        if (qvlink_ProviderSession_nextEvent(session, &event, 100) == 0 && event != NULL) {
            const int failed = handleEvent(session, event, topics);
            qvlink_Event_release(event);
            if (failed) {
                return -1;
            }
        }
    }
    return topics->unsubscribed < topics->count ? -1 : 0;
}

/* Handles the events that are queued, without waiting. */
static int drainEvents(qvlink_ProviderSession* session, Topics* topics)
{
    qvlink_Event* event = NULL;
    int failed = 0;
    while (qvlink_ProviderSession_tryNextEvent(session, &event) == 0 && event != NULL) {
        failed |= handleEvent(session, event, topics);
        qvlink_Event_release(event);
        event = NULL;
    }
    return failed;
}

/* Appends tick number `k` on `topic` to the event being formatted. */
static int formatTick(qvlink_EventFormatter* formatter, const Names* names,
                      const qvlink_Topic* topic, uint64_t k)
{
    const qvbench_Tick tick = qvbench_tick(k);
    qvlink_Datetime date;
    qvlink_Datetime time;
    qvlink_Name* const* field = names->fields;
    int rc = 0;
    memset(&date, 0, sizeof date);
    date.parts = QVLINK_DATETIME_DATE_PART;
    date.year = QVBENCH_DATE_YEAR;
    date.month = QVBENCH_DATE_MONTH;
    date.day = QVBENCH_DATE_DAY;
    memset(&time, 0, sizeof time);
    time.parts = QVLINK_DATETIME_HOURS_PART | QVLINK_DATETIME_MINUTES_PART |
                 QVLINK_DATETIME_SECONDS_PART;
    time.hours = (uint8_t)(tick.secondOfDay / 3600);
    time.minutes = (uint8_t)(tick.secondOfDay / 60 % 60);
    time.seconds = (uint8_t)(tick.secondOfDay % 60);

    rc |= qvlink_EventFormatter_appendMessage(formatter, NULL, names->type, topic);
    rc |= qvlink_EventFormatter_setValueInt64(formatter, NULL, field[QVBENCH_SEND_TIME],
                                              tickMonotonicNs());
    rc |= qvlink_EventFormatter_setValueInt32(formatter, NULL, field[QVBENCH_NUMBER], tick.number);
    rc |= qvlink_EventFormatter_setValueInt32(formatter, NULL, field[QVBENCH_SHORT],
                                              tick.shortValue);
    rc |= qvlink_EventFormatter_setValueInt64(formatter, NULL, field[QVBENCH_ULONG],
                                              tick.ulongValue);
    rc |= qvlink_EventFormatter_setValueFloat32(formatter, NULL, field[QVBENCH_FLOAT],
                                                tick.floatValue);
    rc |= qvlink_EventFormatter_setValueFloat64(formatter, NULL, field[QVBENCH_DOUBLE],
                                                tick.doubleValue);
    rc |= qvlink_EventFormatter_setValueDatetime(formatter, NULL, field[QVBENCH_DATE], &date);
    rc |= qvlink_EventFormatter_setValueDatetime(formatter, NULL, field[QVBENCH_TIME], &time);
    rc |= qvlink_EventFormatter_setValueString(formatter, NULL, field[QVBENCH_TEXT], tick.text);
    rc |= qvlink_EventFormatter_setValueBool(formatter, NULL, field[QVBENCH_FLAG], tick.flag);
    return rc;
}

/* Publishes one event of `count` ticks, round robin from topic `*next`. */
static int publishEvent(qvlink_ProviderSession* session, qvlink_Service* service,
                        const Names* names, Topics* topics, int* next, int count)
{
    qvlink_Event* event = NULL;
    qvlink_EventFormatter* formatter;
    int rc = 0;
    int i;
    if (qvlink_Service_createPublishEvent(service, &event) != 0 || event == NULL) {
        return -1;
    }
    formatter = qvlink_EventFormatter_create(event);
    if (formatter == NULL) {
        qvlink_Event_release(event);
        return -1;
    }
    for (i = 0; i < count && rc == 0; ++i) {
        const int number = *next;
        *next = (number + 1) % topics->count;
        rc = formatTick(formatter, names, topics->byNumber[number],
                        qvbench_tickNumber((uint32_t)number, ++topics->sequence[number],
                                           (uint32_t)topics->count));
    }
    qvlink_EventFormatter_destroy(formatter);
    if (rc == 0) {
        rc = qvlink_ProviderSession_publish(session, event);
    }
    qvlink_Event_release(event);
    return rc;
}

/* The publishing loop; the number of ticks published, or -1 on a failed
 * publish. */
static int64_t publishTicks(qvlink_ProviderSession* session, qvlink_Service* service,
                            const Names* names, Topics* topics,
                            const qvbench_PublishOptions* options)
{
    qvbench_PublishRun run;
    int64_t published = 0;
    int64_t events = 0;
    int next = 0;
    qvbench_startRun(&run, options);
    while (published < options->ticks) {
        const int count = qvbench_nextCount(options, published);
        qvbench_pace(&run, options, published);
        if (publishEvent(session, service, names, topics, &next, count) != 0) {
            fprintf(stderr, "publish failed after %" PRId64 " ticks: %s\n", published,
                    qvlink_getLastErrorDescription(0));
            return -1;
        }
        published += count;
        if (++events % 1024 == 0 && drainEvents(session, topics) != 0) {
            return -1;
        }
        if (qvbench_afterEvent(&run, options, published)) {
            break;
        }
    }
    if (awaitUnsubscribed(session, topics, 30) != 0) {
        fprintf(stderr, "%s: not unsubscribed within 30 s: the figures leave out what the "
                        "library had not sent yet\n", options->label);
    }
    qvbench_printResult(&run, options, published);
    return published;
}

static qvlink_ProviderSession* startSession(const qvbench_PublishOptions* options)
{
    qvlink_SessionOptions* sessionOptions = qvlink_SessionOptions_create();
    qvlink_ProviderSession* session;
    qvlink_SessionOptions_setServerHost(sessionOptions, options->host);
    qvlink_SessionOptions_setServerPort(sessionOptions, options->port);
    qvlink_SessionOptions_setAuthenticationOptions(sessionOptions, "");
    qvlink_SessionOptions_setNumStartAttempts(sessionOptions, 1);
    session = qvlink_ProviderSession_create(sessionOptions, NULL, NULL, NULL);
    qvlink_SessionOptions_destroy(sessionOptions);
    if (session != NULL && qvlink_ProviderSession_start(session) != 0) {
        fprintf(stderr, "the session did not start: %s\n", qvlink_getLastErrorDescription(0));
        qvlink_ProviderSession_destroy(session);
        return NULL;
    }
    return session;
}

int main(int argc, char* argv[])
{
    qvbench_PublishOptions options;
    Topics topics;
    Names names;
    qvlink_ProviderSession* session;
    qvlink_Service* service = NULL;
    int64_t published = -1;
    int i;
    if (qvbench_parsePublishOptions(argc, argv, "publisher", &options) != 0) {
        return 2;
    }
    memset(&topics, 0, sizeof topics);
    topics.count = options.topics;
    topics.byNumber = calloc((size_t)options.topics, sizeof *topics.byNumber);
    topics.sequence = calloc((size_t)options.topics, sizeof *topics.sequence);
    if (topics.byNumber == NULL || topics.sequence == NULL) {
        return 2;
    }
    names.type = qvlink_Name_create(QVBENCH_TICK_TYPE);
    for (i = 0; i < QVBENCH_NUM_FIELDS; ++i) {
        names.fields[i] = qvlink_Name_create(qvbench_FIELD_NAMES[i]);
    }

    session = startSession(&options);
    if (session == NULL) {
        return 1;
    }
    if (qvlink_ProviderSession_registerService(session, QVBENCH_PUBLISH_SERVICE, NULL, NULL) != 0 ||
        qvlink_AbstractSession_getService(qvlink_ProviderSession_getAbstractSession(session),
                                          &service, QVBENCH_PUBLISH_SERVICE) != 0) {
        fprintf(stderr, "the service was not registered: %s\n",
                qvlink_getLastErrorDescription(0));
    }
    else if (awaitTopics(session, &topics, 120) == 0) {
        published = publishTicks(session, service, &names, &topics, &options);
    }

    if (service != NULL) {
        qvlink_Service_release(service);
    }
    qvlink_ProviderSession_stop(session);
    qvlink_ProviderSession_destroy(session);
    for (i = 0; i < QVBENCH_NUM_FIELDS; ++i) {
        qvlink_Name_destroy(names.fields[i]);
    }
    qvlink_Name_destroy(names.type);
    free(topics.byNumber);
    free(topics.sequence);
    return published >= 0 ? 0 : 1;
}
