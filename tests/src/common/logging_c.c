/*
 * The logging callback as an application registers it, in C over
 * include/qvlink/qvlink.h alone, against the platform simulator serving
 * two clients (run by testing/platformsim/runwithsim.py with "127.0.0.1
 * PORT"). The callback is called on the library's threads: it keeps what
 * it is given under a mutex.
 *
 * 1. At INFO, the test messages of FATAL to INFO arrive with their texts,
 *    levels and category, and those of DEBUG and TRACE do not.
 * 2. Still at INFO, a session whose first server address refuses starts
 *    on its second: the library's record of the refused connection
 *    arrives at INFO, and no record above INFO does.
 * 3. At DEBUG, a second session's start brings records at DEBUG.
 * 4. With the callback removed, nothing arrives.
 *
 * Every record has a category, a message, a thread id and a UTC timestamp
 * with the parts 0xF7 of this century. Exits 0 when every check holds.
 */

#define _POSIX_C_SOURCE 200809L

#include <pthread.h>

#include "testing/crefusingport.h"
#include "testing/csimapp.h"

enum { MAX_KEPT = 64 };

/* What the callback was given, under `g_mutex`. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_bySeverity[8];
static int g_malformed; /* records without category, message or sensible timestamp */
static char g_kept[MAX_KEPT][160]; /* "SEVERITY category: message", cut short */
static int g_numKept;

static void callback(uint64_t threadId, int severity, qvlink_Datetime timestamp,
                     const char* category, const char* message)
{
    pthread_mutex_lock(&g_mutex);
    ++g_bySeverity[severity >= 0 && severity < 8 ? severity : 7];
    if (threadId == 0 || category == NULL || *category == '\0' || message == NULL ||
        timestamp.parts != 0xF7 || timestamp.year < 2000 || timestamp.year > 2099) {
        ++g_malformed;
    }
    if (g_numKept < MAX_KEPT) {
        snprintf(g_kept[g_numKept++], sizeof g_kept[0], "%d %s: %s", severity,
                 category ? category : "", message ? message : "");
    }
    pthread_mutex_unlock(&g_mutex);
}

/* Forgets what was kept. */
static void clearKept(void)
{
    pthread_mutex_lock(&g_mutex);
    memset(g_bySeverity, 0, sizeof g_bySeverity);
    g_numKept = 0;
    pthread_mutex_unlock(&g_mutex);
}

/* The number of records at `severity`, and of those kept whose text
 * holds `part` (any when null). */
static int countKept(int severity, const char* part)
{
    int count = 0;
    int i;
    pthread_mutex_lock(&g_mutex);
    for (i = 0; i < g_numKept; ++i) {
        count += atoi(g_kept[i]) == severity && (part == NULL || strstr(g_kept[i], part));
    }
    pthread_mutex_unlock(&g_mutex);
    return count;
}

static int recordsAt(int severity)
{
    int count;
    pthread_mutex_lock(&g_mutex);
    count = g_bySeverity[severity];
    pthread_mutex_unlock(&g_mutex);
    return count;
}

/* Starts and stops a session on the simulator, after a refusing address
 * when `refusedFirst`. */
static void runSession(const char* host, const char* port, int refusedFirst)
{
    static MessageLog log;
    qvlink_SessionOptions* options = simulatorOptions(host, port);
    qvlink_Session* session;
    int holder = -1;
    if (refusedFirst) {
        const int refusing = refusingPort(&holder);
        CHECK(refusing > 0);
        CHECK_OK(qvlink_SessionOptions_setServerAddress(options, "127.0.0.1", refusing, 0));
        CHECK_OK(qvlink_SessionOptions_setServerAddress(options, host, atoi(port), 1));
    }
    session = pollingSession(options);
    CHECK_OK(qvlink_Session_start(session));
    CHECK_OK(qvlink_Session_stop(session));
    CHECK(awaitSeen(session, &log, "SessionTerminated", ANY_ID, 1, ROUNDS_OF(20)));
    qvlink_Session_destroy(session);
    if (holder >= 0) {
        close(holder);
    }
}

int main(int argc, char* argv[])
{
    static const char* const names[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    int level;
    if (!commandLineOf(argc, argv, 3, "host port")) {
        return 2;
    }

    /* 1. */
    CHECK_OK(qvlink_Logging_registerCallback(callback, QVLINK_SEVERITY_INFO));
    for (level = QVLINK_SEVERITY_FATAL; level <= QVLINK_SEVERITY_TRACE; ++level) {
        char expected[128];
        snprintf(expected, sizeof expected,
                 "qvlink.Logging.logTestMessage: Client-initiated logging test at '%s' severity",
                 names[level - 1]);
        qvlink_Logging_logTestMessage(level);
        CHECK(countKept(level, expected) == (level <= QVLINK_SEVERITY_INFO));
    }
    CHECK(recordsAt(QVLINK_SEVERITY_DEBUG) + recordsAt(QVLINK_SEVERITY_TRACE) == 0);

    /* 2. */
    clearKept();
    runSession(argv[1], argv[2], 1);
    CHECK(countKept(QVLINK_SEVERITY_INFO, "Failed to establish TCP connection") >= 1);
    CHECK(recordsAt(QVLINK_SEVERITY_DEBUG) + recordsAt(QVLINK_SEVERITY_TRACE) == 0);

    /* 3. */
    clearKept();
    CHECK_OK(qvlink_Logging_registerCallback(callback, QVLINK_SEVERITY_DEBUG));
    runSession(argv[1], argv[2], 0);
    CHECK(recordsAt(QVLINK_SEVERITY_DEBUG) > 0);
    CHECK(recordsAt(QVLINK_SEVERITY_TRACE) == 0);

    /* 4. */
    CHECK_OK(qvlink_Logging_registerCallback(NULL, QVLINK_SEVERITY_TRACE));
    clearKept();
    qvlink_Logging_logTestMessage(QVLINK_SEVERITY_FATAL);
    CHECK(recordsAt(QVLINK_SEVERITY_FATAL) == 0);

    pthread_mutex_lock(&g_mutex);
    CHECK(g_malformed == 0);
    CHECK(g_bySeverity[0] == 0 && g_bySeverity[7] == 0);
    pthread_mutex_unlock(&g_mutex);
    return CHECKS_EXIT_STATUS;
}
