/*
 * Checks for the C programs that use the library as an application does:
 * a failed check prints its place and its condition (CHECK_OK: the call,
 * its code and the code's last-error text) on standard error and counts
 * in g_failures, and the program goes on; it exits non-zero at the end
 * when g_failures is not 0.
 */

#ifndef TESTS_INCLUDE_CCHECKS_H
#define TESTS_INCLUDE_CCHECKS_H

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

/* A call that returns 0 or an error code. */
#define CHECK_OK(CALL)                                                                   \
    do {                                                                                 \
        const int rc_ = (CALL);                                                          \
        if (rc_ != 0) {                                                                  \
            fprintf(stderr, "%s:%d: %s gave 0x%x: %s\n", __FILE__, __LINE__, #CALL, rc_, \
                    qvlink_getLastErrorDescription(rc_));                                \
            ++g_failures;                                                                \
        }                                                                                \
    } while (0)

#endif
