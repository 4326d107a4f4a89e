/*
 * A session started and stopped by a C application against the platform
 * simulator (run by testing/platformsim/runwithsim.py with "127.0.0.1
 * PORT"): the application polls its events and sees SessionConnectionUp
 * and SessionStarted, in that order, before it stops the session; after
 * the stop it sees SessionTerminated. Exits 0 when every check holds.
 */

#include <stdio.h>

#include "include/qvlink/qvlink.h"
#include "testing/capplication.h"

/* Takes events for at most `rounds` waits of 1 s until a message of type
 * `wanted` arrives; returns 1 when it did. Other messages are skipped. */
static int awaitMessage(qvlink_Session* session, const char* wanted, int rounds)
{
    int round;
    for (round = 0; round < rounds; ++round) {
        qvlink_Event* event = NULL;
        if (qvlink_Session_nextEvent(session, &event, 1000) != 0) {
            return 0;
        }
        if (takeEvent(event, wanted, NULL, NULL)) {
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

    options = simulatorOptions(argv[1], argv[2]);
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
    return CHECKS_EXIT_STATUS;
}
