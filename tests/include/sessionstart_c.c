/*
 * A session started and stopped by a C application against the platform
 * simulator (run by testing/platformsim/runwithsim.py with "127.0.0.1
 * PORT"): the application polls its events and sees SessionConnectionUp
 * and SessionStarted, in that order, before it stops the session; after
 * the stop it sees SessionTerminated. Exits 0 when every check holds.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/qvlink/qvlink.h"
#include "testing/ccheck.h"

/* Takes events for at most `rounds` waits of 1 s until a message of type
 * `wanted` arrives; returns 1 when it did. Other messages are skipped. */
static int awaitMessage(qvlink_Session* session, const char* wanted, int rounds)
{
    int round;
    for (round = 0; round < rounds; ++round) {
        qvlink_Event* event = NULL;
        qvlink_MessageIterator* iterator;
        qvlink_Message* message = NULL;
        int found = 0;
        if (qvlink_Session_nextEvent(session, &event, 1000) != 0) {
            return 0;
        }
        iterator = qvlink_MessageIterator_create(event);
        while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
            const char* type = qvlink_Message_typeString(message);
            printf("event %d: %s\n", qvlink_Event_eventType(event), type);
            if (strcmp(type, wanted) == 0) {
                found = 1;
            }
        }
        qvlink_MessageIterator_destroy(iterator);
        qvlink_Event_release(event);
        if (found) {
            return 1;
        }
    }
    return 0;
}

int main(int argc, char* argv[])
{
    qvlink_SessionOptions* options;
    qvlink_Session* session;
    if (argc != 3) {
        fprintf(stderr, "usage: %s host port\n", argv[0]);
        return 2;
    }

    options = qvlink_SessionOptions_create();
    CHECK(qvlink_SessionOptions_setServerHost(options, argv[1]) == 0);
    CHECK(qvlink_SessionOptions_setServerPort(options, atoi(argv[2])) == 0);
    qvlink_SessionOptions_setAuthenticationOptions(options, "");
    qvlink_SessionOptions_setNumStartAttempts(options, 1);
    session = qvlink_Session_create(options, NULL, NULL, NULL);
    qvlink_SessionOptions_destroy(options);
    CHECK(session != NULL);
    if (session == NULL) {
        return 1;
    }

    CHECK(qvlink_Session_startAsync(session) == 0);
    CHECK(awaitMessage(session, "SessionConnectionUp", 20));
    CHECK(awaitMessage(session, "SessionStarted", 20));
    CHECK(qvlink_Session_stop(session) == 0);
    CHECK(awaitMessage(session, "SessionTerminated", 20));
    qvlink_Session_destroy(session);
    return g_failures == 0 ? 0 : 1;
}
