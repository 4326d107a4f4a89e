#ifndef TESTING_CAPPLICATION_H
#define TESTING_CAPPLICATION_H

/*
 * What the C programs that test the library as an application share
 * (plain C99 over include/qvlink/qvlink.h, one program per source): a
 * check that reports a failed condition or a call's non-zero code and
 * counts it, the session options of a program that runwithsim.py runs
 * against the platform simulator (or a session made at once against
 * simulators on one host), and the walk over an event's messages. A
 * program includes this once and exits with CHECKS_EXIT_STATUS.
 */

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/qvlink/qvlink.h"

static int g_failures = 0;

/* Prints the condition, where it stands, and counts it when it is false. */
#define CHECK(CONDITION)                                                                  \
    do {                                                                                  \
        if (!(CONDITION)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #CONDITION); \
            ++g_failures;                                                                 \
        }                                                                                 \
    } while (0)

/* A call that must return 0: otherwise prints the call, its code and the
 * code's last-error text, and counts it. */
#define CHECK_OK(CALL)                                                                   \
    do {                                                                                 \
        const int rc_ = (CALL);                                                          \
        if (rc_ != 0) {                                                                  \
            fprintf(stderr, "%s:%d: %s gave 0x%x: %s\n", __FILE__, __LINE__, #CALL, rc_, \
                    qvlink_getLastErrorDescription(rc_));                                \
            ++g_failures;                                                                \
        }                                                                                \
    } while (0)

/* 0 when every check held, else 1. */
#define CHECKS_EXIT_STATUS (g_failures == 0 ? 0 : 1)

/* New session options for the simulator at `host` and `port` (the
 * program's first two arguments): no authentication at start and one
 * start attempt. The caller destroys them. */
static inline qvlink_SessionOptions* simulatorOptions(const char* host, const char* port)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    CHECK(qvlink_SessionOptions_setServerHost(options, host) == 0);
    CHECK(qvlink_SessionOptions_setServerPort(options, atoi(port)) == 0);
    qvlink_SessionOptions_setAuthenticationOptions(options, "");
    qvlink_SessionOptions_setNumStartAttempts(options, 1);
    return options;
}

/* A session without a handler to `host` at each of the `numPorts` ports,
 * in order, without authentication and with one start attempt; null (a
 * failed check) when none was made. */
static inline qvlink_Session* createSession(const char* host, const int* ports, size_t numPorts)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    qvlink_Session* session;
    size_t i;
    for (i = 0; i < numPorts; ++i) {
        CHECK(qvlink_SessionOptions_setServerAddress(options, host, ports[i], i) == 0);
    }
    qvlink_SessionOptions_setAuthenticationOptions(options, "");
    qvlink_SessionOptions_setNumStartAttempts(options, 1);
    session = qvlink_Session_create(options, NULL, NULL, NULL);
    qvlink_SessionOptions_destroy(options);
    CHECK(session != NULL);
    return session;
}

/* Prints the type of each message of `event` ("event <event type>:
 * <message type>"), hands the first message of type `wanted` to `found`
 * (when given) with `context`, releases the event, and returns 1 when
 * such a message was in it. */
static inline int takeEvent(qvlink_Event* event, const char* wanted,
                            void (*found)(qvlink_Message* message, void* context),
                            void* context)
{
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* message = NULL;
    int held = 0;
    while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
        const char* type = qvlink_Message_typeString(message);
        printf("event %d: %s\n", qvlink_Event_eventType(event), type);
        if (!held && strcmp(type, wanted) == 0) {
            held = 1;
            if (found) {
                found(message, context);
            }
        }
    }
    qvlink_MessageIterator_destroy(iterator);
    qvlink_Event_release(event);
    return held;
}

#endif
