/*
 * The ways an application connects, in C over include/qvlink/qvlink.h
 * alone, against the platform simulator serving "//zelqor/refdata" (run by
 * testing/platformsim/runwithsim.py with "127.0.0.1 PORT MODE [ARGUMENT]"):
 *
 *   zlib           the simulator grants zlib: SessionConnectionUp says
 *                  "Compressed" and "Clear"
 *   tls DIRECTORY  the simulator demands TLS with a client certificate:
 *                  TLS options from the files of DIRECTORY (the client's
 *                  PKCS#12 bundle, and the PKCS#7 file of trusted
 *                  certificates that holds the CA of the server's),
 *                  and SessionConnectionUp says "Encrypted" with a cipher
 *   fallback       the first server address refuses (a loopback port
 *                  bound by a socket that never listens), the second is
 *                  the simulator:
 *                  SessionConnectionUp names the second
 *
 * In each mode the session starts, a Lookup request is answered over the
 * connection, and the session stops. Exits 0 when every check holds.
 */

#define _POSIX_C_SOURCE 200809L

#include "testing/crefusingport.h"
#include "testing/csimapp.h"

#define REFDATA "//zelqor/refdata"

enum { LOOKUP = 5 };

/* What SessionConnectionUp said. */
static char g_server[128];
static char g_encryption[64];
static char g_cipher[128];
static char g_compression[64];

static void keepConnectionUp(int eventType, qvlink_Message* message, void* context)
{
    const qvlink_Element* root = qvlink_Message_elements(message);
    (void)context;
    if (eventType == QVLINK_EVENTTYPE_SESSION_STATUS &&
        strcmp(qvlink_Message_typeString(message), "SessionConnectionUp") == 0) {
        subValueText(root, "server", g_server, sizeof g_server);
        subValueText(root, "encryptionStatus", g_encryption, sizeof g_encryption);
        subValueText(root, "encryptionCipher", g_cipher, sizeof g_cipher);
        subValueText(root, "compressionStatus", g_compression, sizeof g_compression);
    }
}

/* A Lookup of one item, answered on the session. */
static void lookup(qvlink_Session* session, MessageLog* log)
{
    qvlink_Service* service = NULL;
    qvlink_Request* request = NULL;
    qvlink_Element* items = NULL;
    qvlink_CorrelationId id = integerId(LOOKUP);
    CHECK_OK(qvlink_Session_openService(session, REFDATA));
    CHECK_OK(qvlink_Session_getService(session, &service, REFDATA));
    if (service == NULL) {
        return;
    }
    CHECK_OK(qvlink_Service_createRequest(service, &request, "Lookup"));
    CHECK_OK(qvlink_Element_getElement(qvlink_Request_elements(request), &items, "items", NULL));
    CHECK_OK(qvlink_Element_setValueString(items, "X", QVLINK_ELEMENT_INDEX_END));
    CHECK_OK(qvlink_Session_sendRequest(session, request, &id, NULL, NULL, NULL, 0));
    qvlink_Request_destroy(request);
    CHECK(awaitSeen(session, log, "LookupResponse", LOOKUP, 1, ROUNDS_OF(20)));
}

int main(int argc, char* argv[])
{
    static MessageLog log;
    const char* mode = argc > 3 ? argv[3] : "";
    qvlink_SessionOptions* options;
    qvlink_TlsOptions* tls = NULL;
    qvlink_Session* session;
    char expectedServer[64];
    int holder = -1; /* holds the refusing port */
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s host port zlib|tls DIRECTORY|fallback\n", argv[0]);
        return 2;
    }
    options = simulatorOptions(argv[1], argv[2]);
    snprintf(expectedServer, sizeof expectedServer, "%s:%s", argv[1], argv[2]);
    if (strcmp(mode, "tls") == 0 && argc == 5) {
        char credentials[512];
        char trusted[512];
        snprintf(credentials, sizeof credentials, "%s/client.p12", argv[4]);
        snprintf(trusted, sizeof trusted, "%s/chain.p7b", argv[4]);
        tls = qvlink_TlsOptions_createFromFiles(credentials, "secret", trusted);
        CHECK(tls != NULL);
        qvlink_SessionOptions_setTlsOptions(options, tls);
        qvlink_TlsOptions_destroy(tls); /* the options keep their own copy */
    }
    else if (strcmp(mode, "fallback") == 0) {
        const int refusing = refusingPort(&holder);
        CHECK(refusing > 0);
        CHECK_OK(qvlink_SessionOptions_setServerAddress(options, "127.0.0.1", refusing, 0));
        CHECK_OK(qvlink_SessionOptions_setServerAddress(options, argv[1], atoi(argv[2]), 1));
        CHECK(qvlink_SessionOptions_numServerAddresses(options) == 2);
    }
    else if (strcmp(mode, "zlib") != 0) {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    session = pollingSession(options);
    if (session == NULL) {
        return 1;
    }
    log.hook = keepConnectionUp;
    CHECK_OK(qvlink_Session_start(session));
    CHECK(awaitSeen(session, &log, "SessionConnectionUp", ANY_ID, 1, ROUNDS_OF(20)));
    CHECK(timesSeen(&log, "SessionConnectionUp", ANY_ID) == 1);
    printf("server %s, encryption %s, cipher %s, compression %s\n", g_server, g_encryption,
           g_cipher, g_compression);
    CHECK(strstr(g_server, expectedServer) != NULL);
    if (strcmp(mode, "tls") == 0) {
        CHECK(strcmp(g_encryption, "Encrypted") == 0);
        CHECK(strcmp(g_cipher, "absent") != 0 && g_cipher[0] != '\0');
    }
    else {
        CHECK(strcmp(g_encryption, "Clear") == 0);
        CHECK(strcmp(g_cipher, "absent") == 0);
    }
    CHECK(strcmp(g_compression, strcmp(mode, "zlib") == 0 ? "Compressed" : "Uncompressed") == 0);
    lookup(session, &log);
    CHECK_OK(qvlink_Session_stop(session));
    CHECK(awaitSeen(session, &log, "SessionTerminated", ANY_ID, 1, ROUNDS_OF(20)));
    qvlink_Session_destroy(session);
    if (holder >= 0) {
        close(holder);
    }
    return CHECKS_EXIT_STATUS;
}
