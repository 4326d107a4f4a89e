#ifndef TESTING_CCHECK_H
#define TESTING_CCHECK_H

/*
 * The check of the C programs that test the library as an application
 * does (C99): a condition that does not hold is printed on standard error
 * with its place and counted in `g_failures`, from which the program makes
 * its exit status. For programs of one source file.
 */

#include <stdio.h>

static int g_failures = 0;

#define CHECK(CONDITION)                                                                  \
    do {                                                                                  \
        if (!(CONDITION)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #CONDITION); \
            ++g_failures;                                                                 \
        }                                                                                 \
    } while (0)

#endif
