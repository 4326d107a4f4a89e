/*
 * A publisher written as an application, in C over include/qvlink/qvlink.h
 * alone, run by testing/platformsim/runwithsim.py ("127.0.0.1 PORT
 * RECORD") against the simulator playing the platform's subscribers with
 * publishing_c_plan.json:
 *
 * 1. The provider session starts and registers //zelqor/pubres; the
 *    platform subscribes to IBM and MSFT. Each TopicSubscribed names a
 *    topic the application never created (getTopic gives none), and
 *    createTopic on it creates the topic: TopicCreated and TopicActivated
 *    follow, since the topic has its subscriber, and a TopicRecap for
 *    that subscriber (the service takes recaps; this application leaves
 *    them unanswered). The subscription, when it finds the topic active
 *    by then, may ask for one more.
 * 2. The application publishes a Summary (elements of eight types) on each
 *    topic in one event, then a Quote on each in another.
 * 3. The platform unsubscribes both: the application sees TopicDeactivated
 *    and TopicUnsubscribed, and getTopic finds its own topic on each.
 * 4. The platform subscribes to IBM again, after the application created
 *    it: TopicSubscribed and TopicActivated, no second TopicCreated;
 *    createTopic on the new message is a duplicate that gives the same
 *    topic. A TopicRecap asks for the new subscriber's recap. An event
 *    with a Quote on IBM and a Summary on MSFT reaches the subscriber
 *    with the Quote alone.
 * 5. The platform unsubscribes IBM once more, which also tells the
 *    application that the last Quote arrived; the session stops.
 *
 * Every value published is written to RECORD (JSON) for the judge
 * (publishing_c_judge.py), which compares it with what the simulator read
 * from the wire. Exits 0 when every check here holds.
 */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/qvlink/qvlink.h"
#include "testing/capplication.h"

#define SERVICE "//zelqor/pubres"

enum { IBM = 0, MSFT = 1, NUM_TOPICS = 2 };

static const char* const k_TOPIC_STRINGS[NUM_TOPICS] = {SERVICE "/IBM", SERVICE "/MSFT"};

/* The interface has no function that gives a topic handle back: the
 * application keeps its topics for as long as the process runs. */
static qvlink_Topic* g_topics[NUM_TOPICS];

/* The admin messages seen about each topic, by type. */
static const char* const k_COUNTED[] = {"TopicSubscribed",  "TopicCreated",
                                        "TopicActivated",   "TopicDeactivated",
                                        "TopicUnsubscribed", "TopicRecap"};
enum { SUBSCRIBED, CREATED, ACTIVATED, DEACTIVATED, UNSUBSCRIBED, RECAP, NUM_COUNTED };
static int g_seen[NUM_TOPICS][NUM_COUNTED];

static int topicIndex(const qvlink_Message* message)
{
    qvlink_Element* topic = NULL;
    const char* text = NULL;
    int i;
    if (qvlink_Element_getElement(qvlink_Message_elements(message), &topic, "topic", NULL) != 0 ||
        qvlink_Element_getValueAsString(topic, &text, 0) != 0) {
        return -1;
    }
    for (i = 0; i < NUM_TOPICS; ++i) {
        if (strcmp(text, k_TOPIC_STRINGS[i]) == 0) {
            return i;
        }
    }
    return -1;
}

/* One admin message about a topic. Every one carries the topic's id:
 * getTopic finds the topic once the application created it, and
 * createTopic on TopicSubscribed creates it (or, when created, gives it
 * again). */
static void handleTopicMessage(qvlink_ProviderSession* session, const qvlink_Message* message,
                               int counted, int index)
{
    qvlink_Topic* found = NULL;
    CHECK_OK(qvlink_ProviderSession_getTopic(session, message, &found));
    CHECK(found == g_topics[index]);
    if (counted == SUBSCRIBED) {
        qvlink_Topic* created = NULL;
        CHECK_OK(qvlink_ProviderSession_createTopic(session, message, &created));
        CHECK(created != NULL);
        CHECK(g_topics[index] == NULL || created == g_topics[index]);
        g_topics[index] = created;
    }
    ++g_seen[index][counted];
}

static void handleEvent(qvlink_ProviderSession* session, qvlink_Event* event)
{
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* message = NULL;
    while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
        const char* type = qvlink_Message_typeString(message);
        int counted;
        printf("event %d: %s\n", qvlink_Event_eventType(event), type);
        for (counted = 0; counted < NUM_COUNTED; ++counted) {
            if (strcmp(type, k_COUNTED[counted]) == 0) {
                const int index = topicIndex(message);
                CHECK(index >= 0);
                if (index >= 0) {
                    handleTopicMessage(session, message, counted, index);
                }
            }
        }
    }
    qvlink_MessageIterator_destroy(iterator);
}

/* Takes events, waiting at most 1 s for each and at most `rounds` times,
 * until every topic of `topics` (a bit per topic) has been seen `count`
 * times in a message of type `counted`; 1 when they were. */
static int awaitSeen(qvlink_ProviderSession* session, int counted, unsigned topics, int count,
                     int rounds)
{
    int round;
    for (round = 0; round <= rounds; ++round) {
        qvlink_Event* event = NULL;
        int done = 1;
        int i;
        for (i = 0; i < NUM_TOPICS; ++i) {
            if ((topics & (1u << i)) && g_seen[i][counted] < count) {
                done = 0;
            }
        }
        if (done) {
            return 1;
        }
        if (round == rounds || qvlink_ProviderSession_nextEvent(session, &event, 1000) != 0) {
            break;
        }
        handleEvent(session, event);
        qvlink_Event_release(event);
    }
    fprintf(stderr, "no %s for every topic of mask %u within %d s\n", k_COUNTED[counted], topics,
            rounds);
    return 0;
}

/* Handles whatever events are queued, without waiting. */
static void drainEvents(qvlink_ProviderSession* session)
{
    qvlink_Event* event = NULL;
    while (qvlink_ProviderSession_tryNextEvent(session, &event) == 0 && event) {
        handleEvent(session, event);
        qvlink_Event_release(event);
        event = NULL;
    }
}

/* A Summary and a Quote of the service, and one message of an event to
 * publish: either on a topic. */
typedef struct Summary {
    int halted;
    int32_t trades;
    int64_t volume;
    double last;
    const char* venue;
    qvlink_Datetime tradeDate;
    qvlink_Datetime stamp;
    const char* status;
} Summary;

typedef struct Quote {
    double bid;
    double ask;
} Quote;

typedef struct Message {
    int topic;
    const Summary* summary;
    const Quote* quote;
} Message;

static void setSummary(qvlink_EventFormatter* formatter, const Summary* summary)
{
    CHECK_OK(qvlink_EventFormatter_setValueBool(formatter, "HALTED", NULL, summary->halted));
    CHECK_OK(qvlink_EventFormatter_setValueInt32(formatter, "TRADES", NULL, summary->trades));
    CHECK_OK(qvlink_EventFormatter_setValueInt64(formatter, "VOLUME", NULL, summary->volume));
    CHECK_OK(qvlink_EventFormatter_setValueFloat64(formatter, "LAST", NULL, summary->last));
    CHECK_OK(qvlink_EventFormatter_setValueString(formatter, "VENUE", NULL, summary->venue));
    CHECK_OK(qvlink_EventFormatter_setValueDatetime(formatter, "TRADE_DATE", NULL,
                                                    &summary->tradeDate));
    CHECK_OK(qvlink_EventFormatter_setValueDatetime(formatter, "STAMP", NULL, &summary->stamp));
    CHECK_OK(qvlink_EventFormatter_setValueString(formatter, "STATUS", NULL, summary->status));
}

static void setQuote(qvlink_EventFormatter* formatter, const Quote* quote)
{
    CHECK_OK(qvlink_EventFormatter_setValueFloat64(formatter, "BID", NULL, quote->bid));
    CHECK_OK(qvlink_EventFormatter_setValueFloat64(formatter, "ASK", NULL, quote->ask));
}

/* The record the judge reads: a JSON list of the events published, each a
 * list of its messages {"topic", "type", "delivered" (whether a
 * subscriber should receive it), "fields" (the values set)}. Doubles are
 * written with 17 digits, which read back to the same bits. */
static void writeDatetime(FILE* out, const qvlink_Datetime* value)
{
    fprintf(out, "{\"year\": %d, \"month\": %d, \"day\": %d", value->year, value->month,
            value->day);
    if (value->parts & QVLINK_DATETIME_TIME_PART) {
        fprintf(out, ", \"hours\": %d, \"minutes\": %d, \"seconds\": %d, \"milliseconds\": %d",
                value->hours, value->minutes, value->seconds, value->milliseconds);
    }
    if (value->parts & QVLINK_DATETIME_OFFSET_PART) {
        fprintf(out, ", \"offset\": %d", value->offset);
    }
    fprintf(out, "}");
}

static void writeSummary(FILE* out, const Summary* summary)
{
    fprintf(out,
            "{\"HALTED\": %s, \"TRADES\": %" PRId32 ", \"VOLUME\": %" PRId64
            ", \"LAST\": %.17g, \"VENUE\": \"%s\", \"TRADE_DATE\": ",
            summary->halted ? "true" : "false", summary->trades, summary->volume, summary->last,
            summary->venue);
    writeDatetime(out, &summary->tradeDate);
    fprintf(out, ", \"STAMP\": ");
    writeDatetime(out, &summary->stamp);
    fprintf(out, ", \"STATUS\": \"%s\"}", summary->status);
}

static void writeQuote(FILE* out, const Quote* quote)
{
    fprintf(out, "{\"BID\": %.17g, \"ASK\": %.17g}", quote->bid, quote->ask);
}

/* Publishes one event holding `messages` in order and writes it to the
 * record; `subscribed` has a bit for each topic that has a subscriber. */
static void publish(qvlink_ProviderSession* session, qvlink_Service* service, FILE* out,
                    const Message* messages, int count, unsigned subscribed)
{
    static int published = 0;
    qvlink_Event* event = NULL;
    qvlink_EventFormatter* formatter = NULL;
    int i;
    CHECK_OK(qvlink_Service_createPublishEvent(service, &event));
    formatter = event ? qvlink_EventFormatter_create(event) : NULL;
    CHECK(formatter != NULL);
    if (formatter == NULL) {
        return;
    }
    fprintf(out, "%s[", published++ > 0 ? ",\n " : "");
    for (i = 0; i < count; ++i) {
        const Message* message = &messages[i];
        const char* type = message->summary ? "Summary" : "Quote";
        CHECK_OK(qvlink_EventFormatter_appendMessage(formatter, type, NULL,
                                                     g_topics[message->topic]));
        fprintf(out, "%s{\"topic\": \"%s\", \"type\": \"%s\", \"delivered\": %s, \"fields\": ",
                i > 0 ? ", " : "", k_TOPIC_STRINGS[message->topic], type,
                (subscribed >> message->topic) & 1u ? "true" : "false");
        if (message->summary) {
            setSummary(formatter, message->summary);
            writeSummary(out, message->summary);
        }
        else {
            setQuote(formatter, message->quote);
            writeQuote(out, message->quote);
        }
        fprintf(out, "}");
    }
    fprintf(out, "]");
    qvlink_EventFormatter_destroy(formatter);
    CHECK_OK(qvlink_ProviderSession_publish(session, event));
    qvlink_Event_release(event);
}

static qvlink_Datetime date(int year, int month, int day)
{
    qvlink_Datetime value;
    memset(&value, 0, sizeof value);
    value.parts = QVLINK_DATETIME_DATE_PART;
    value.year = (uint16_t)year;
    value.month = (uint8_t)month;
    value.day = (uint8_t)day;
    return value;
}

static qvlink_Datetime stamp(int year, int month, int day, int hours, int minutes, int seconds,
                             int milliseconds, int offset)
{
    qvlink_Datetime value = date(year, month, day);
    value.parts = QVLINK_DATETIME_DATE_PART | QVLINK_DATETIME_TIME_PART |
                  QVLINK_DATETIME_OFFSET_PART;
    value.hours = (uint8_t)hours;
    value.minutes = (uint8_t)minutes;
    value.seconds = (uint8_t)seconds;
    value.milliseconds = (uint16_t)milliseconds;
    value.offset = (int16_t)offset;
    return value;
}

int main(int argc, char* argv[])
{
    const unsigned both = (1u << IBM) | (1u << MSFT);
    qvlink_SessionOptions* options;
    qvlink_ProviderSession* session;
    qvlink_Service* service = NULL;
    FILE* out;
    int recaps;
    int i;
    if (argc != 4) {
        fprintf(stderr, "usage: %s host port record\n", argv[0]);
        return 2;
    }
    out = fopen(argv[3], "w");
    if (out == NULL) {
        perror(argv[3]);
        return 2;
    }
    fprintf(out, "[");

    options = qvlink_SessionOptions_create();
    CHECK_OK(qvlink_SessionOptions_setServerHost(options, argv[1]));
    CHECK_OK(qvlink_SessionOptions_setServerPort(options, atoi(argv[2])));
    qvlink_SessionOptions_setAuthenticationOptions(options, "");
    qvlink_SessionOptions_setNumStartAttempts(options, 1);
    session = qvlink_ProviderSession_create(options, NULL, NULL, NULL);
    qvlink_SessionOptions_destroy(options);
    CHECK(session != NULL);
    if (session == NULL) {
        return 1;
    }
    CHECK_OK(qvlink_ProviderSession_start(session));
    CHECK_OK(qvlink_ProviderSession_registerService(session, SERVICE, NULL, NULL));
    CHECK_OK(qvlink_AbstractSession_getService(qvlink_ProviderSession_getAbstractSession(session),
                                               &service, SERVICE));

    /* 1. Both topics created from their TopicSubscribed, and activated. */
    if (awaitSeen(session, SUBSCRIBED, both, 1, 30) && awaitSeen(session, ACTIVATED, both, 1, 30) &&
        service != NULL) {
        const Summary ibm = {0, 17, INT64_C(6000000007), 101.0 / 3, "ARCA-X", date(2024, 3, 5),
                             stamp(2024, 3, 5, 10, 0, 0, 123, -300), "AUCTION"};
        const Summary msft = {1, -4211, -INT64_C(3), -2.0 / 7, "XNAS", date(2023, 12, 31),
                              stamp(2023, 12, 31, 23, 59, 59, 999, 60), "CLOSED"};
        const Quote quotes[] = {{1.25, 1e-300}, {-0.0625, 7.0e22}, {0.1, 0.2}};
        const Message summaries[] = {{IBM, &ibm, NULL}, {MSFT, &msft, NULL}};
        const Message firstQuotes[] = {{IBM, NULL, &quotes[0]}, {MSFT, NULL, &quotes[1]}};
        const Message last[] = {{IBM, NULL, &quotes[2]}, {MSFT, &ibm, NULL}};
        drainEvents(session);
        for (i = 0; i < NUM_TOPICS; ++i) {
            CHECK(g_seen[i][CREATED] == 1);
            CHECK(g_seen[i][RECAP] >= 1);
            CHECK(g_topics[i] != NULL);
        }

        /* 2. Two events, each with a message on both topics. */
        publish(session, service, out, summaries, 2, both);
        publish(session, service, out, firstQuotes, 2, both);

        /* 3. The platform unsubscribes both. */
        CHECK(awaitSeen(session, UNSUBSCRIBED, both, 1, 30));
        for (i = 0; i < NUM_TOPICS; ++i) {
            CHECK(g_seen[i][DEACTIVATED] == 1);
        }

        /* 4. IBM subscribed again: activated, not created again. */
        recaps = g_seen[IBM][RECAP];
        CHECK(awaitSeen(session, SUBSCRIBED, 1u << IBM, 2, 30));
        CHECK(awaitSeen(session, ACTIVATED, 1u << IBM, 2, 30));
        drainEvents(session);
        CHECK(g_seen[IBM][CREATED] == 1);
        CHECK(g_seen[MSFT][SUBSCRIBED] == 1);
        publish(session, service, out, last, 2, 1u << IBM);

        /* 5. Unsubscribed once the platform has that Quote. */
        CHECK(awaitSeen(session, UNSUBSCRIBED, 1u << IBM, 2, 30));
        drainEvents(session);
        for (i = 0; i < NUM_TOPICS; ++i) {
            CHECK(g_seen[i][CREATED] == 1);
        }
        CHECK(g_seen[IBM][RECAP] > recaps); /* the new subscriber's recap */
    }
    else {
        fprintf(stderr, "the topics were not created and activated\n");
        ++g_failures;
    }
    fprintf(out, "]\n");
    CHECK(fclose(out) == 0);

    if (service != NULL) {
        qvlink_Service_release(service);
    }
    CHECK_OK(qvlink_ProviderSession_stop(session));
    qvlink_ProviderSession_destroy(session);
    return CHECKS_EXIT_STATUS;
}
