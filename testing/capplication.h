#ifndef TESTING_CAPPLICATION_H
#define TESTING_CAPPLICATION_H

/*
 * What the C test programs share (C99, over include/qvlink/qvlink.h
 * alone): CHECK, which prints a failed condition with its place and
 * counts it in `g_failures` (a program exits non-zero when any failed),
 * and the session an application starts against simulators on one host.
 */

#include <stddef.h>
#include <stdio.h>

#include "include/qvlink/qvlink.h"

static int g_failures = 0;

#define CHECK(CONDITION)                                                                  \
    do {                                                                                  \
        if (!(CONDITION)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #CONDITION); \
            ++g_failures;                                                                 \
        }                                                                                 \
    } while (0)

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

#endif
