/*
 * What the C programs that run as applications against the platform
 * simulator share: correlation ids of integers, a session made from the
 * command line's host and port, a log of the messages taken (event type,
 * message type, first correlation id), waits for a message that are
 * bounded in rounds of 200 ms, and the text of an element's value.
 */

#ifndef TESTING_CSIMAPP_H
#define TESTING_CSIMAPP_H

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/qvlink/qvlink.h"
#include "testing/capplication.h"

/* Matches any correlation id in the lookups of the log. */
#define ANY_ID UINT64_MAX

/* Rounds of 200 ms in a wait of `seconds`. */
#define ROUNDS_OF(seconds) ((seconds) * 5)

/* An id of type INT with the value. */
static inline qvlink_CorrelationId integerId(uint64_t value)
{
    qvlink_CorrelationId id;
    memset(&id, 0, sizeof id);
    id.header = QVLINK_CORRELATIONID_SIZE | (QVLINK_CORRELATION_TYPE_INT << 8);
    id.value.intValue = value;
    return id;
}

/* The value of an INT or AUTOGEN id. */
static inline uint64_t idValue(qvlink_CorrelationId id)
{
    return id.value.intValue;
}

/* 1 when the command line has `count` words, the program's name
 * included; else 0 after the line "usage: PROGRAM WORDS". */
static inline int commandLineOf(int argc, char* argv[], int count, const char* words)
{
    if (argc != count) {
        fprintf(stderr, "usage: %s %s\n", argv[0], words);
        return 0;
    }
    return 1;
}

/* A session without a handler made from the options, which it destroys;
 * null, counted as a failed check, when none was made. */
static inline qvlink_Session* pollingSession(qvlink_SessionOptions* options)
{
    qvlink_Session* session = qvlink_Session_create(options, NULL, NULL, NULL);
    qvlink_SessionOptions_destroy(options);
    CHECK(session != NULL);
    return session;
}

/* A message taken: its event's type, its type and its first correlation
 * id's value (0 without one). */
typedef struct SeenMessage {
    int eventType;
    char type[64];
    uint64_t id;
} SeenMessage;

/* Called for every message logged, with the log's context. */
typedef void (*MessageHook)(int eventType, qvlink_Message* message, void* context);

enum { MESSAGE_LOG_CAPACITY = 512 };

typedef struct MessageLog {
    SeenMessage entries[MESSAGE_LOG_CAPACITY];
    int count;
    int dropped; /* messages past the capacity, not logged */
    MessageHook hook;
    void* context;
} MessageLog;

/* Logs every message of the event (past the capacity: counted as
 * dropped) and hands each to the log's hook. Touches nothing but the log
 * and what the hook touches, so that an event handler may call it. */
static inline void logEvent(MessageLog* log, qvlink_Event* event)
{
    const int eventType = qvlink_Event_eventType(event);
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* message = NULL;
    while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
        const char* type = qvlink_Message_typeString(message);
        fprintf(stderr, "event %d: %s\n", eventType, type);
        if (log->count == MESSAGE_LOG_CAPACITY) {
            ++log->dropped;
        }
        else {
            SeenMessage* seen = &log->entries[log->count++];
            seen->eventType = eventType;
            snprintf(seen->type, sizeof seen->type, "%s", type);
            seen->id = qvlink_Message_numCorrelationIds(message) > 0
                           ? idValue(qvlink_Message_correlationId(message, 0))
                           : 0;
        }
        if (log->hook) {
            log->hook(eventType, message, log->context);
        }
    }
    qvlink_MessageIterator_destroy(iterator);
}

/* How many messages of `type` (any type when null) with the id were
 * logged. */
static inline int timesSeen(const MessageLog* log, const char* type, uint64_t id)
{
    int times = 0;
    int i;
    for (i = 0; i < log->count; ++i) {
        const SeenMessage* seen = &log->entries[i];
        times += (type == NULL || strcmp(seen->type, type) == 0) &&
                 (id == ANY_ID || seen->id == id);
    }
    return times;
}

/* Takes the session's events, waiting at most 200 ms for each and at
 * most `rounds` times, until `count` messages of `type` with the id were
 * logged; 1 when they were, else 0 with a line on standard error. */
static inline int awaitSeen(qvlink_Session* session, MessageLog* log, const char* type,
                            uint64_t id, int count, int rounds)
{
    int round;
    for (round = 0; timesSeen(log, type, id) < count; ++round) {
        qvlink_Event* event = NULL;
        if (round == rounds || qvlink_Session_nextEvent(session, &event, 200) != 0) {
            fprintf(stderr, "%d %s of id %" PRIu64 " not seen in %d rounds (seen %d)\n", count,
                    type ? type : "messages", id, rounds, timesSeen(log, type, id));
            return 0;
        }
        logEvent(log, event);
        qvlink_Event_release(event);
    }
    return 1;
}

/* Logs whatever events are queued, without waiting. */
static inline void drainEvents(qvlink_Session* session, MessageLog* log)
{
    qvlink_Event* event = NULL;
    while (qvlink_Session_tryNextEvent(session, &event) == 0 && event) {
        logEvent(log, event);
        qvlink_Event_release(event);
        event = NULL;
    }
}

/* A writer of the print functions into a TextBuffer. */
typedef struct TextBuffer {
    char* text;
    size_t size;
} TextBuffer;

static inline int writeToBuffer(const char* data, int length, void* stream)
{
    TextBuffer* buffer = (TextBuffer*)stream;
    snprintf(buffer->text, buffer->size, "%.*s", length, data);
    return 0;
}

/* The value at `index` of the element as text in `text` (of `size`
 * bytes): booleans "true"/"false", numbers in decimal (floats with the
 * digits that read back to the same value), date-times as their print
 * gives them, enumerations by their constant's name; "null" for an
 * element without value, "error 0x..." when the value does not read. */
static inline const char* valueText(const qvlink_Element* element, unsigned index,
                                    char* text, size_t size)
{
    int rc = 0;
    if (qvlink_Element_isNull(element)) {
        snprintf(text, size, "null");
        return text;
    }
    switch (qvlink_Element_datatype(element)) {
      case QVLINK_DATATYPE_BOOL: {
        int value = -1;
        rc = qvlink_Element_getValueAsBool(element, &value, index);
        snprintf(text, size, "%s", value ? "true" : "false");
      } break;
      case QVLINK_DATATYPE_CHAR: {
        char value = 0;
        rc = qvlink_Element_getValueAsChar(element, &value, index);
        snprintf(text, size, "%c", value);
      } break;
      case QVLINK_DATATYPE_INT32:
      case QVLINK_DATATYPE_INT64: {
        int64_t value = 0;
        rc = qvlink_Element_getValueAsInt64(element, &value, index);
        snprintf(text, size, "%" PRId64, value);
      } break;
      case QVLINK_DATATYPE_FLOAT32: {
        float value = 0;
        rc = qvlink_Element_getValueAsFloat32(element, &value, index);
        snprintf(text, size, "%.9g", (double)value);
      } break;
      case QVLINK_DATATYPE_FLOAT64: {
        double value = 0;
        rc = qvlink_Element_getValueAsFloat64(element, &value, index);
        snprintf(text, size, "%.17g", value);
      } break;
      case QVLINK_DATATYPE_DATE:
      case QVLINK_DATATYPE_TIME:
      case QVLINK_DATATYPE_DATETIME: {
        qvlink_HighPrecisionDatetime value;
        TextBuffer buffer;
        buffer.text = text;
        buffer.size = size;
        rc = qvlink_Element_getValueAsHighPrecisionDatetime(element, &value, index);
        if (rc == 0) {
            qvlink_HighPrecisionDatetime_print(&value, writeToBuffer, &buffer, 0, 0);
        }
      } break;
      case QVLINK_DATATYPE_ENUMERATION: {
        qvlink_Name* value = NULL;
        rc = qvlink_Element_getValueAsName(element, &value, index);
        snprintf(text, size, "%s", value ? qvlink_Name_string(value) : "");
      } break;
      default: {
        const char* value = NULL;
        rc = qvlink_Element_getValueAsString(element, &value, index);
        snprintf(text, size, "%s", value ? value : "");
      } break;
    }
    if (rc != 0) {
        snprintf(text, size, "error 0x%x", rc);
    }
    return text;
}

/* The text of the named sub-element's first value ("absent" when the
 * element has no such sub-element). */
static inline const char* subValueText(const qvlink_Element* element, const char* name,
                                       char* text, size_t size)
{
    qvlink_Element* sub = NULL;
    if (!qvlink_Element_hasElement(element, name, NULL) ||
        qvlink_Element_getElement(element, &sub, name, NULL) != 0) {
        snprintf(text, size, "absent");
        return text;
    }
    return valueText(sub, 0, text, size);
}

#endif
