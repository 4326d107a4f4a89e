/*
 * Leased-line options as an application asks for them, in C over
 * include/qvlink/qvlink.h alone, against the platform simulator's
 * configuration service in TLS at the remote's port 8194 on an address of
 * the certificate's loopback block (run by
 * testing/platformsim/runwithsim.py --loopback-block with "ADDRESS 8194
 * DIRECTORY", DIRECTORY holding the test certificates; the simulator
 * serves one client per call, each answered by its --config rule in turn).
 *
 * The configuration hosts come from QVLINK_QLX_CONFIG_HOSTS, which the
 * program sets to the simulator's address:
 *
 *   call 1  the playlist in BER: the options hold the chosen hosts, the
 *           first group's two best by priority, then the second group's
 *   call 2  an error answer: refused with the server's code and text; the
 *           options keep their addresses
 *
 * With the setting empty, the call is refused before anything is sent.
 * The program never connects to the hosts of the playlist. Exits 0 when
 * every check holds.
 */

#define _POSIX_C_SOURCE 200809L

#include "testing/csimapp.h"

enum { REMOTE = 8194, MAX_ADDRESSES = 8 };

/* One call: the expected result, the error text when it is not 0, and
 * the options' addresses afterwards as "host:port " lines. */
typedef struct Call {
    int rc;
    const char* error;
    const char* addresses;
} Call;

static const Call k_CALLS[] = {
    {0, NULL, "127.85.0.2:8295 127.85.0.1:8194 127.85.0.4:8196 "},
    {QVLINK_ERROR_INTERNAL_ERROR,
     "Error response to config request: [ errorCode = 5 errorMsg = \"refused\" ]",
     "127.0.0.1:7 "},
};
enum { NUM_CALLS = sizeof k_CALLS / sizeof k_CALLS[0] };

/* The options' addresses as "host:port " lines. */
static const char* addressesOf(qvlink_SessionOptions* options, char* text, size_t size)
{
    const int count = qvlink_SessionOptions_numServerAddresses(options);
    size_t used = 0;
    int i;
    text[0] = '\0';
    for (i = 0; i < count && i < MAX_ADDRESSES; ++i) {
        const char* host = NULL;
        unsigned short port = 0;
        CHECK_OK(qvlink_SessionOptions_getServerAddress(options, &host, &port, (size_t)i));
        used += (size_t)snprintf(text + used, size - used, "%s:%u ", host ? host : "?", port);
        CHECK(used < size);
    }
    return text;
}

/* Asks for the options with options whose one address is 127.0.0.1:7. */
static void call(const Call* expected, const qvlink_TlsOptions* tls)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    char addresses[256];
    int rc;
    CHECK_OK(qvlink_SessionOptions_setServerAddress(options, "127.0.0.1", 7, 0));
    rc = qvlink_QlxUtil_getOptionsForLeasedLines(options, tls, REMOTE);
    CHECK(rc == expected->rc);
    if (rc != 0 && expected->error != NULL &&
        strcmp(qvlink_getLastErrorDescription(rc), expected->error) != 0) {
        fprintf(stderr, "error %s\n", qvlink_getLastErrorDescription(rc));
        ++g_failures;
    }
    addressesOf(options, addresses, sizeof addresses);
    if (strcmp(addresses, expected->addresses) != 0) {
        fprintf(stderr, "addresses %s, expected %s\n", addresses, expected->addresses);
        ++g_failures;
    }
    qvlink_SessionOptions_destroy(options);
}

int main(int argc, char* argv[])
{
    char credentials[512];
    char trusted[512];
    qvlink_TlsOptions* tls;
    int i;
    if (argc != 4 || atoi(argv[2]) != REMOTE) {
        fprintf(stderr, "usage: %s address 8194 certificates\n", argv[0]);
        return 2;
    }
    snprintf(credentials, sizeof credentials, "%s/client.p12", argv[3]);
    snprintf(trusted, sizeof trusted, "%s/chain.p7b", argv[3]);
    tls = qvlink_TlsOptions_createFromFiles(credentials, "secret", trusted);
    CHECK(tls != NULL);

    CHECK(setenv("QVLINK_QLX_CONFIG_HOSTS", "", 1) == 0);
    {
        const Call refused = {QVLINK_ERROR_INTERNAL_ERROR,
                              "No configuration hosts: set QVLINK_QLX_CONFIG_HOSTS",
                              "127.0.0.1:7 "};
        call(&refused, tls);
    }
    CHECK(setenv("QVLINK_QLX_CONFIG_HOSTS", argv[1], 1) == 0);
    for (i = 0; i < NUM_CALLS; ++i) {
        call(&k_CALLS[i], tls);
    }
    qvlink_TlsOptions_destroy(tls);
    return CHECKS_EXIT_STATUS;
}
