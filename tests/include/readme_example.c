/* Connects to a server (host and port from the command line, by default
 * localhost:8194), prints the types of the first events the session
 * reports, then stops. Exits 0 when the session started, 2 when it did
 * not (no server there, for example), 1 on a wrong command line. */
#include <stdio.h>
#include <stdlib.h>

#include "include/qvlink/qvlink.h"

static void printEvent(qvlink_Event* event)
{
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* message = NULL;
    printf("event type %d\n", qvlink_Event_eventType(event));
    /* next returns 0 for each message and -1 at the end. */
    while (qvlink_MessageIterator_next(iterator, &message) == 0) {
        printf("  message %s\n", qvlink_Message_typeString(message));
    }
    qvlink_MessageIterator_destroy(iterator);
}

int main(int argc, char* argv[])
{
    const char* host = argc > 1 ? argv[1] : "localhost";
    int port = argc > 2 ? atoi(argv[2]) : 8194;
    qvlink_SessionOptions* options;
    qvlink_Session* session;
    int status = 0;
    int rc;
    int i;
    if (argc > 3 || port <= 0) {
        fprintf(stderr, "usage: %s [host [port]]\n", argv[0]);
        return 1;
    }

    options = qvlink_SessionOptions_create();
    qvlink_SessionOptions_setServerHost(options, host);
    qvlink_SessionOptions_setServerPort(options, port);
    qvlink_SessionOptions_setNumStartAttempts(options, 1);
    /* No event handler: the application takes the events itself. */
    session = qvlink_Session_create(options, NULL, NULL, NULL);
    qvlink_SessionOptions_destroy(options); /* the session keeps a copy */

    rc = qvlink_Session_start(session);
    if (rc != 0) {
        fprintf(stderr, "session not started: result %d\n", rc);
        status = 2;
    }
    for (i = 0; i < 2; ++i) {
        qvlink_Event* event = NULL;
        /* Waits up to 1 s; without an event it gets a TIMEOUT event. */
        if (qvlink_Session_nextEvent(session, &event, 1000) != 0) {
            break;
        }
        printEvent(event);
        qvlink_Event_release(event);
    }
    qvlink_Session_stop(session);
    qvlink_Session_destroy(session);
    return status;
}
