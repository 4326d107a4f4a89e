#ifndef TESTING_CAPPLICATION_H
#define TESTING_CAPPLICATION_H

/*
 * What the C programs that test the library as an application share
 * (plain C99 over include/qvlink/qvlink.h, one program per source): a
 * check that reports a failed condition and counts it, and the session
 * options of a program that runwithsim.py runs against the platform
 * simulator. A program includes this once and exits with
 * CHECKS_EXIT_STATUS.
 */

#include <stdio.h>
#include <stdlib.h>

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

#endif
