/*
 * Services as an application opens and reads them, in C over
 * include/qvlink/qvlink.h alone, against the platform simulator serving
 * "//zelqor/orders" (run by testing/platformsim/runwithsim.py with
 * "127.0.0.1 PORT WALK DOCUMENT"):
 *
 * 1. The service opened asynchronously: ServiceOpened under the id given,
 *    naming the service; a service the platform does not know:
 *    ServiceOpenFailure under its id, and getService gives a null handle.
 * 2. The opened service's model read through the service, operation and
 *    schema definition functions: its operations, the request's and the
 *    responses' definitions, and every element of each request's type
 *    (name, type, data type, bounds, the enumeration's and the choice's
 *    own definitions), written to WALK, one line each.
 * 3. The service's definition document, written by the test utility to
 *    DOCUMENT, which reads back into a service of the same name and
 *    operations.
 *
 * services_c_judge.py compares WALK and DOCUMENT with the served
 * definition file. Exits 0 when every check holds.
 */

#include "testing/csimapp.h"

#define SERVICE "//zelqor/orders"
#define UNKNOWN "//zelqor/nosuchservice"

enum { OPENED = 41, NOT_OPENED = 42 };

static char g_openedName[128];

static void keepServiceName(int eventType, qvlink_Message* message, void* context)
{
    (void)context;
    if (eventType == QVLINK_EVENTTYPE_SERVICE_STATUS &&
        idValue(qvlink_Message_correlationId(message, 0)) == OPENED) {
        subValueText(qvlink_Message_elements(message), "serviceName", g_openedName,
                     sizeof g_openedName);
    }
}

/* "unbounded" for a bound beyond any array's, else the number. */
static const char* boundText(size_t bound, char* text, size_t size)
{
    if (bound > 1000000) {
        snprintf(text, size, "unbounded");
    }
    else {
        snprintf(text, size, "%zu", bound);
    }
    return text;
}

/* One line per element of the type: "element NAME TYPE DATATYPE MIN MAX",
 * and for an enumeration or a choice the line of each of its own
 * elements after it, indented. */
static void walkType(FILE* out, const qvlink_SchemaTypeDefinition* type, const char* indent)
{
    const size_t count = qvlink_SchemaTypeDefinition_numElementDefinitions(type);
    size_t i;
    for (i = 0; i < count; ++i) {
        const qvlink_SchemaElementDefinition* element =
            qvlink_SchemaTypeDefinition_getElementDefinitionAt(type, i);
        const qvlink_SchemaTypeDefinition* elementType;
        const char* name;
        char low[16];
        char high[16];
        CHECK(element != NULL);
        if (element == NULL) {
            continue;
        }
        name = qvlink_Name_string(qvlink_SchemaElementDefinition_name(element));
        elementType = qvlink_SchemaElementDefinition_type(element);
        CHECK(qvlink_SchemaTypeDefinition_getElementDefinition(type, name, NULL) == element);
        fprintf(out, "%selement %s %s %d %s %s\n", indent, name,
                qvlink_Name_string(qvlink_SchemaTypeDefinition_name(elementType)),
                qvlink_SchemaTypeDefinition_datatype(elementType),
                boundText(qvlink_SchemaElementDefinition_minValues(element), low, sizeof low),
                boundText(qvlink_SchemaElementDefinition_maxValues(element), high, sizeof high));
        CHECK(qvlink_SchemaTypeDefinition_isComplexType(elementType) ==
              !qvlink_SchemaTypeDefinition_isSimpleType(elementType));
        CHECK(qvlink_SchemaTypeDefinition_isEnumerationType(elementType) ==
              (qvlink_SchemaTypeDefinition_enumeration(elementType) != NULL));
        if (qvlink_SchemaTypeDefinition_isComplexType(elementType)) {
            walkType(out, elementType, "  ");
        }
    }
    CHECK(qvlink_SchemaTypeDefinition_getElementDefinitionAt(type, count) == NULL);
}

/* The operations' lines, each "operation NAME REQUEST RESPONSE..." and
 * the walk of its request's type. */
static void walkService(FILE* out, qvlink_Service* service)
{
    const int count = qvlink_Service_numOperations(service);
    qvlink_Operation* past = NULL;
    int i;
    CHECK(strcmp(qvlink_Service_name(service), SERVICE) == 0);
    fprintf(out, "service %s\n", qvlink_Service_name(service));
    CHECK(qvlink_Service_numEventDefinitions(service) == 0);
    CHECK(qvlink_Service_getOperationAt(service, &past, (size_t)count) ==
          QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    for (i = 0; i < count; ++i) {
        qvlink_Operation* operation = NULL;
        qvlink_Operation* byName = NULL;
        qvlink_SchemaElementDefinition* request = NULL;
        int j;
        CHECK_OK(qvlink_Service_getOperationAt(service, &operation, (size_t)i));
        if (operation == NULL) {
            continue;
        }
        CHECK_OK(qvlink_Service_getOperation(service, &byName, qvlink_Operation_name(operation),
                                             NULL));
        CHECK(byName == operation);
        CHECK_OK(qvlink_Operation_requestDefinition(operation, &request));
        fprintf(out, "operation %s %s", qvlink_Operation_name(operation),
                qvlink_Name_string(qvlink_SchemaTypeDefinition_name(
                    qvlink_SchemaElementDefinition_type(request))));
        for (j = 0; j < qvlink_Operation_numResponseDefinitions(operation); ++j) {
            qvlink_SchemaElementDefinition* response = NULL;
            CHECK_OK(qvlink_Operation_responseDefinition(operation, &response, (size_t)j));
            if (response != NULL) {
                fprintf(out, " %s", qvlink_Name_string(qvlink_SchemaTypeDefinition_name(
                                        qvlink_SchemaElementDefinition_type(response))));
            }
        }
        fprintf(out, "\n");
        if (request != NULL) {
            walkType(out, qvlink_SchemaElementDefinition_type(request), "");
        }
    }
}

/* A writer that keeps the whole text (the test utility calls it once). */
typedef struct Document {
    char* text;
    size_t length;
    int calls;
} Document;

static int keepDocument(const char* data, int length, void* stream)
{
    Document* document = (Document*)stream;
    ++document->calls;
    free(document->text);
    document->text = (char*)malloc((size_t)length + 1);
    if (document->text != NULL) {
        memcpy(document->text, data, (size_t)length);
        document->text[length] = '\0';
        document->length = (size_t)length;
    }
    return 0;
}

/* The document written to `path` and read back into a test service. */
static void serialize(qvlink_Service* service, const char* path)
{
    Document document = {NULL, 0, 0};
    qvlink_Service* readBack = NULL;
    FILE* out;
    CHECK_OK(qvlink_TestUtil_serializeService(keepDocument, &document, service));
    CHECK(document.calls == 1 && document.text != NULL);
    if (document.text == NULL) {
        return;
    }
    out = fopen(path, "wb");
    CHECK(out != NULL);
    if (out != NULL) {
        CHECK(fwrite(document.text, 1, document.length, out) == document.length);
        CHECK(fclose(out) == 0);
    }
    CHECK_OK(qvlink_TestUtil_deserializeService(document.text, document.length, &readBack));
    if (readBack != NULL) {
        CHECK(strcmp(qvlink_Service_name(readBack), SERVICE) == 0);
        CHECK(qvlink_Service_numOperations(readBack) == qvlink_Service_numOperations(service));
        qvlink_Service_release(readBack);
    }
    free(document.text);
}

int main(int argc, char* argv[])
{
    static MessageLog log;
    qvlink_Session* session;
    qvlink_Service* service = NULL;
    qvlink_CorrelationId opened = integerId(OPENED);
    qvlink_CorrelationId notOpened = integerId(NOT_OPENED);
    if (!commandLineOf(argc, argv, 5, "host port walk document")) {
        return 2;
    }
    session = pollingSession(simulatorOptions(argv[1], argv[2]));
    if (session == NULL) {
        return 1;
    }
    log.hook = keepServiceName;
    CHECK_OK(qvlink_Session_start(session));

    /* 1. */
    CHECK_OK(qvlink_Session_openServiceAsync(session, SERVICE, &opened));
    CHECK(awaitSeen(session, &log, "ServiceOpened", OPENED, 1, ROUNDS_OF(20)));
    CHECK(strcmp(g_openedName, SERVICE) == 0);
    CHECK_OK(qvlink_Session_openServiceAsync(session, UNKNOWN, &notOpened));
    CHECK(awaitSeen(session, &log, "ServiceOpenFailure", NOT_OPENED, 1, ROUNDS_OF(20)));
    service = (qvlink_Service*)&log; /* must come back null */
    CHECK_OK(qvlink_Session_getService(session, &service, UNKNOWN));
    CHECK(service == NULL);

    /* 2. and 3. */
    CHECK_OK(qvlink_Session_getService(session, &service, SERVICE));
    if (service != NULL) {
        FILE* out = fopen(argv[3], "w");
        CHECK(out != NULL);
        if (out != NULL) {
            walkService(out, service);
            CHECK(fclose(out) == 0);
        }
        serialize(service, argv[4]);
    }

    CHECK_OK(qvlink_Session_stop(session));
    qvlink_Session_destroy(session);
    return CHECKS_EXIT_STATUS;
}
