/*
 * Messages built by an application, in C over include/qvlink/qvlink.h
 * alone, against the platform simulator serving "//zelqor/orders" (run by
 * testing/platformsim/runwithsim.py with "127.0.0.1 PORT"; the simulator
 * records what it reads for messagebuilding_c_judge.py):
 *
 * 1. A PlaceOrder request filled through the element functions: texts,
 *    integers of both widths, floats of both widths, a boolean, an
 *    enumeration by its constant's name, a date, a date-time with an
 *    offset, an array of texts, an array of sequences and a choice. It is
 *    sent, and the simulator's response counts its two legs; the judge
 *    reads the request's values from the wire.
 * 2. The same order written as JSON and as XML text fills a test message
 *    of the request's definition through the message formatter; each reads
 *    back, value for value, as the request does, but for the date-time,
 *    which text gives as the same instant in UTC without an offset.
 * 3. Text that does not fit the request is refused, and leaves the
 *    message untouched.
 *
 * Exits 0 when every check holds.
 */

#include "testing/csimapp.h"

#define SERVICE "//zelqor/orders"

enum { ORDER = 31 };

/* The order in JSON and in XML, in the schema's element order. */
static const char k_JSON[] =
    "{\"account\": \"ACC-7 Z\xc3\xbcrich\", \"quantity\": -250, \"notional\": 9007199254740993,"
    " \"price\": 33.333333333333336, \"ratio\": 0.1, \"urgent\": true, \"priority\": \"HIGH\","
    " \"tradeDate\": \"2024-02-29\", \"validUntil\": \"2024-03-05T14:07:09.250+01:00\","
    " \"tags\": [\"a\", \"b\"],"
    " \"legs\": [{\"symbol\": \"IBM\", \"weight\": 0.25},"
    " {\"symbol\": \"MSFT\", \"weight\": 0.75}],"
    " \"routing\": {\"algo\": {\"name\": \"TWAP\", \"aggressiveness\": 3}}}";

static const char k_XML[] =
    "<OrderRequest><account>ACC-7 Z\xc3\xbcrich</account><quantity>-250</quantity>"
    "<notional>9007199254740993</notional><price>33.333333333333336</price><ratio>0.1</ratio>"
    "<urgent>true</urgent><priority>HIGH</priority><tradeDate>2024-02-29</tradeDate>"
    "<validUntil>2024-03-05T14:07:09.250+01:00</validUntil><tags>a</tags><tags>b</tags>"
    "<legs><symbol>IBM</symbol><weight>0.25</weight></legs>"
    "<legs><symbol>MSFT</symbol><weight>0.75</weight></legs>"
    "<routing><algo><name>TWAP</name><aggressiveness>3</aggressiveness></algo></routing>"
    "</OrderRequest>";

/* Fills the request's root through the element functions. */
static void fillOrder(qvlink_Element* root)
{
    static const char* const symbols[] = {"IBM", "MSFT"};
    static const double weights[] = {0.25, 0.75};
    qvlink_Datetime tradeDate;
    qvlink_Datetime validUntil;
    qvlink_Element* tags = NULL;
    qvlink_Element* legs = NULL;
    qvlink_Element* routing = NULL;
    qvlink_Element* algo = NULL;
    int i;
    memset(&tradeDate, 0, sizeof tradeDate);
    tradeDate.parts = QVLINK_DATETIME_DATE_PART;
    tradeDate.year = 2024;
    tradeDate.month = 2;
    tradeDate.day = 29;
    validUntil = tradeDate;
    validUntil.parts = QVLINK_DATETIME_DATE_PART | QVLINK_DATETIME_TIME_PART |
                       QVLINK_DATETIME_OFFSET_PART;
    validUntil.month = 3;
    validUntil.day = 5;
    validUntil.hours = 14;
    validUntil.minutes = 7;
    validUntil.seconds = 9;
    validUntil.milliseconds = 250;
    validUntil.offset = 60;

    CHECK_OK(qvlink_Element_setElementString(root, "account", NULL, "ACC-7 Z\xc3\xbcrich"));
    CHECK_OK(qvlink_Element_setElementInt32(root, "quantity", NULL, -250));
    CHECK_OK(qvlink_Element_setElementInt64(root, "notional", NULL, INT64_C(9007199254740993)));
    CHECK_OK(qvlink_Element_setElementFloat64(root, "price", NULL, 100.0 / 3));
    CHECK_OK(qvlink_Element_setElementFloat32(root, "ratio", NULL, 0.1f));
    CHECK_OK(qvlink_Element_setElementBool(root, "urgent", NULL, 1));
    CHECK_OK(qvlink_Element_setElementFromName(root, "priority", NULL, qvlink_Name_create("HIGH")));
    CHECK_OK(qvlink_Element_setElementDatetime(root, "tradeDate", NULL, &tradeDate));
    CHECK_OK(qvlink_Element_setElementDatetime(root, "validUntil", NULL, &validUntil));
    CHECK_OK(qvlink_Element_getElement(root, &tags, "tags", NULL));
    CHECK_OK(qvlink_Element_setValueString(tags, "a", QVLINK_ELEMENT_INDEX_END));
    CHECK_OK(qvlink_Element_setValueString(tags, "b", QVLINK_ELEMENT_INDEX_END));
    CHECK_OK(qvlink_Element_getElement(root, &legs, "legs", NULL));
    for (i = 0; i < 2 && legs != NULL; ++i) {
        qvlink_Element* leg = NULL;
        CHECK_OK(qvlink_Element_appendElement(legs, &leg));
        CHECK_OK(qvlink_Element_setElementString(leg, "symbol", NULL, symbols[i]));
        CHECK_OK(qvlink_Element_setElementFloat64(leg, "weight", NULL, weights[i]));
    }
    CHECK_OK(qvlink_Element_getElement(root, &routing, "routing", NULL));
    CHECK_OK(qvlink_Element_setChoice(routing, &algo, "algo", NULL));
    CHECK_OK(qvlink_Element_setElementString(algo, "name", NULL, "TWAP"));
    CHECK_OK(qvlink_Element_setElementInt32(algo, "aggressiveness", NULL, 3));
}

static void describe(const qvlink_Element* element, const char* path, char* text, size_t size);

/* Appends the lines of each present sub-element of the element, in
 * their order, under `path`. */
static void describeChildren(const qvlink_Element* element, const char* path, char* text,
                             size_t size)
{
    unsigned i;
    for (i = 0; i < qvlink_Element_numElements(element); ++i) {
        qvlink_Element* sub = NULL;
        CHECK_OK(qvlink_Element_getElementAt(element, &sub, i));
        if (sub) {
            describe(sub, path, text, size);
        }
    }
}

/* Appends "path=value" lines for every value under the element to
 * `text`: the values as valueText gives them, array items by index, a
 * choice by its alternative. */
static void describe(const qvlink_Element* element, const char* path, char* text, size_t size)
{
    const char* name = qvlink_Element_nameString(element);
    char here[256];
    char value[128];
    unsigned i;
    snprintf(here, sizeof here, "%s%s%s", path, *path ? "." : "", name ? name : "?");
    if (qvlink_Element_isArray(element)) {
        for (i = 0; i < qvlink_Element_numValues(element); ++i) {
            char indexed[288];
            snprintf(indexed, sizeof indexed, "%s[%u]", here, i);
            if (qvlink_Element_datatype(element) == QVLINK_DATATYPE_SEQUENCE) {
                qvlink_Element* item = NULL;
                CHECK_OK(qvlink_Element_getValueAsElement(element, &item, i));
                if (item) {
                    describeChildren(item, indexed, text, size);
                }
            }
            else {
                const size_t used = strlen(text);
                snprintf(text + used, size - used, "%s=%s\n", indexed,
                         valueText(element, i, value, sizeof value));
            }
        }
    }
    else if (qvlink_Element_datatype(element) == QVLINK_DATATYPE_CHOICE) {
        qvlink_Element* chosen = NULL;
        CHECK_OK(qvlink_Element_getChoice(element, &chosen));
        if (chosen) {
            describe(chosen, here, text, size);
        }
    }
    else if (qvlink_Element_isComplexType(element)) {
        describeChildren(element, here, text, size);
    }
    else {
        const size_t used = strlen(text);
        snprintf(text + used, size - used, "%s=%s\n", here,
                 valueText(element, 0, value, sizeof value));
    }
    CHECK(strlen(text) + 1 < size);
}

/* A test message of the definition, filled by `fill` (JSON or XML) from
 * `source`; its description in `text`, and the fill's result. */
static int formatTestMessage(const qvlink_SchemaElementDefinition* definition,
                             int (*fill)(qvlink_MessageFormatter*, const char*),
                             const char* source, char* text, size_t size)
{
    qvlink_Event* event = NULL;
    qvlink_MessageProperties* properties = NULL;
    qvlink_MessageFormatter* formatter = NULL;
    qvlink_MessageIterator* iterator;
    qvlink_Message* message = NULL;
    int rc = -1;
    text[0] = '\0';
    CHECK_OK(qvlink_TestUtil_createEvent(&event, QVLINK_EVENTTYPE_RESPONSE));
    CHECK_OK(qvlink_MessageProperties_create(&properties));
    CHECK_OK(qvlink_TestUtil_appendMessage(&formatter, event, definition, properties));
    if (formatter) {
        rc = fill(formatter, source);
        qvlink_MessageFormatter_destroy(formatter);
    }
    iterator = qvlink_MessageIterator_create(event);
    CHECK(qvlink_MessageIterator_next(iterator, &message) == 0);
    if (message) {
        CHECK(strcmp(qvlink_Message_typeString(message), "OrderRequest") == 0);
        describeChildren(qvlink_Message_elements(message), "", text, size);
    }
    qvlink_MessageIterator_destroy(iterator);
    qvlink_MessageProperties_destroy(properties);
    qvlink_Event_release(event);
    return rc;
}

static void checkResponseCounts(int eventType, qvlink_Message* message, void* context)
{
    char text[32];
    (void)context;
    if (eventType == QVLINK_EVENTTYPE_RESPONSE) {
        const qvlink_Element* root = qvlink_Message_elements(message);
        CHECK(strcmp(subValueText(root, "count", text, sizeof text), "2") == 0);
        CHECK(strcmp(subValueText(root, "total", text, sizeof text), "2") == 0);
    }
}

int main(int argc, char* argv[])
{
    static char fromSetters[2048];
    static char fromJson[2048];
    static char fromXml[2048];
    static char fromText[2048];
    static char refused[2048];
    static MessageLog log;
    qvlink_Session* session;
    qvlink_Service* service = NULL;
    qvlink_Operation* operation = NULL;
    qvlink_SchemaElementDefinition* definition = NULL;
    qvlink_Request* request = NULL;
    qvlink_CorrelationId id = integerId(ORDER);
    if (!commandLineOf(argc, argv, 3, "host port")) {
        return 2;
    }
    session = pollingSession(simulatorOptions(argv[1], argv[2]));
    if (session == NULL) {
        return 1;
    }
    CHECK_OK(qvlink_Session_start(session));
    CHECK_OK(qvlink_Session_openService(session, SERVICE));
    CHECK_OK(qvlink_Session_getService(session, &service, SERVICE));
    if (service == NULL) {
        qvlink_Session_destroy(session);
        return 1;
    }

    /* 1. */
    CHECK_OK(qvlink_Service_createRequest(service, &request, "PlaceOrder"));
    if (request != NULL) {
        fillOrder(qvlink_Request_elements(request));
        describeChildren(qvlink_Request_elements(request), "", fromSetters, sizeof fromSetters);
        printf("%s", fromSetters);
        log.hook = checkResponseCounts;
        CHECK_OK(qvlink_Session_sendRequest(session, request, &id, NULL, NULL, NULL, 0));
        CHECK(awaitSeen(session, &log, "OrderResponse", ORDER, 1, ROUNDS_OF(20)));
        qvlink_Request_destroy(request);
    }

    /* 2. */
    CHECK_OK(qvlink_Service_getOperation(service, &operation, "PlaceOrder", NULL));
    CHECK_OK(qvlink_Operation_requestDefinition(operation, &definition));
    CHECK_OK(formatTestMessage(definition, qvlink_MessageFormatter_FormatMessageJson, k_JSON,
                               fromJson, sizeof fromJson));
    CHECK_OK(formatTestMessage(definition, qvlink_MessageFormatter_FormatMessageXml, k_XML,
                               fromXml, sizeof fromXml));
    {
        /* The setters' description with the date-time in UTC. */
        static const char offset[] = "validUntil=2024-03-05T14:07:09.250+01:00\n";
        static const char utc[] = "validUntil=2024-03-05T13:07:09.250\n";
        const char* at = strstr(fromSetters, offset);
        CHECK(at != NULL);
        if (at != NULL) {
            snprintf(fromText, sizeof fromText, "%.*s%s%s", (int)(at - fromSetters), fromSetters,
                     utc, at + strlen(offset));
        }
    }
    if (strcmp(fromJson, fromText) != 0 || strcmp(fromXml, fromText) != 0) {
        fprintf(stderr, "from JSON:\n%s\nfrom XML:\n%s\n", fromJson, fromXml);
        ++g_failures;
    }

    /* 3. */
    CHECK(formatTestMessage(definition, qvlink_MessageFormatter_FormatMessageJson,
                            "{\"quantity\": \"many\"}", refused,
                            sizeof refused) == QVLINK_ERROR_ILLEGAL_ARG);
    CHECK(strcmp(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "Error parsing input string") == 0);
    CHECK(refused[0] == '\0');
    CHECK(formatTestMessage(definition, qvlink_MessageFormatter_FormatMessageXml,
                            "<OrderRequest><legs><colour>red</colour></legs></OrderRequest>",
                            refused, sizeof refused) == QVLINK_ERROR_ILLEGAL_ARG);
    CHECK(refused[0] == '\0');

    CHECK_OK(qvlink_Session_stop(session));
    qvlink_Session_destroy(session);
    return CHECKS_EXIT_STATUS;
}
