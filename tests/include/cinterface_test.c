/*
 * The public C header as a C program sees it: compiled as C99, linked as
 * the program is, it reaches the library by the exported names and
 * through the exported function table. Exits 0 when every check holds;
 * otherwise prints each failed check and exits 1.
 */

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "include/qvlink/qvlink.h"
#include "testing/capplication.h"

/* The function at `index` of the exported table when the table holds it,
 * by the rule callers follow: size non-zero and size - 1 > the offset. */
static qvlink_FunctionEntry tableEntry(size_t index)
{
    const size_t offset = index * sizeof(qvlink_FunctionEntry);
    if (g_qvlinkFunctionTableSize == 0 || g_qvlinkFunctionTableSize - 1 <= offset) {
        return NULL;
    }
    return g_qvlinkFunctionEntries[index];
}

/* The records' layout is the library's: 56-byte correlation ids with
 * 8-byte slots in every build, 12- and 16-byte date-times. */
static void checkLayout(void)
{
    CHECK(sizeof(qvlink_CorrelationId) == 56);
    CHECK(offsetof(qvlink_CorrelationId, value) == 8);
    CHECK(sizeof(qvlink_ManagedPtr) == 48);
    CHECK(offsetof(qvlink_ManagedPtr, userData) == 8);
    CHECK(offsetof(qvlink_ManagedPtr, manager) == 40);
    CHECK(sizeof(qvlink_Datetime) == 12);
    CHECK(offsetof(qvlink_Datetime, year) == 8);
    CHECK(offsetof(qvlink_Datetime, offset) == 10);
    CHECK(sizeof(qvlink_HighPrecisionDatetime) == 16);
    CHECK(offsetof(qvlink_HighPrecisionDatetime, picoseconds) == 12);
}

/* The table: its size, and entries that are the exported functions. */
static void checkFunctionTable(void)
{
    typedef void (*SetMaxQueueSize)(qvlink_SessionOptions*, size_t);
    typedef size_t (*MaxQueueSize)(qvlink_SessionOptions*);
    SetMaxQueueSize setMaxQueueSize;
    MaxQueueSize maxQueueSize;
    qvlink_SessionOptions* options;

    CHECK(g_qvlinkFunctionTableSize ==
          QVLINK_FUNCTION_TABLE_ENTRIES * sizeof(qvlink_FunctionEntry));
    CHECK(tableEntry(4) == (qvlink_FunctionEntry)&qvlink_SessionOptions_setMaxEventQueueSize);
    CHECK(tableEntry(9) == (qvlink_FunctionEntry)&qvlink_SessionOptions_maxEventQueueSize);
    CHECK(tableEntry(147) == (qvlink_FunctionEntry)&qvlink_MessageProperties_setRequestId);
    CHECK(tableEntry(QVLINK_FUNCTION_TABLE_ENTRIES) == NULL);
    /* One function under several names: the shared reference release. */
    CHECK(tableEntry(3) == (qvlink_FunctionEntry)&qvlink_Event_release);

    setMaxQueueSize = (SetMaxQueueSize)tableEntry(4);
    maxQueueSize = (MaxQueueSize)tableEntry(9);
    CHECK(setMaxQueueSize != NULL && maxQueueSize != NULL);
    if (setMaxQueueSize == NULL || maxQueueSize == NULL) {
        return;
    }
    options = qvlink_SessionOptions_create();
    CHECK(options != NULL);
    setMaxQueueSize(options, 12345);
    CHECK(maxQueueSize(options) == 12345);
    CHECK(qvlink_SessionOptions_maxEventQueueSize(options) == 12345);
    qvlink_SessionOptions_destroy(options);
}

/* Session options by their exported names, and a failure's code and text. */
static void checkSessionOptionsAndErrors(void)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    qvlink_SessionOptions* copy;

    CHECK(qvlink_SessionOptions_setServerHost(options, "server.example") == 0);
    CHECK(qvlink_SessionOptions_setServerPort(options, 8196) == 0);
    copy = qvlink_SessionOptions_duplicate(options);
    qvlink_SessionOptions_destroy(options);
    CHECK(strcmp(qvlink_SessionOptions_serverHost(copy), "server.example") == 0);
    CHECK(qvlink_SessionOptions_serverPort(copy) == 8196);
    qvlink_SessionOptions_destroy(copy);

    CHECK(qvlink_Session_start(NULL) == QVLINK_ERROR_ILLEGAL_ARG);
    CHECK((QVLINK_ERROR_ILLEGAL_ARG & QVLINK_ERROR_CLASS_MASK) == QVLINK_ERROR_CLASS_INVALID_ARG);
    CHECK(strcmp(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "qvlink_Session_start: Null session") == 0);
    /* An operation exported under several names reports the name called. */
    CHECK(qvlink_Session_openService(NULL, "//zelqor/mktdata") == QVLINK_ERROR_ILLEGAL_ARG);
    CHECK(strcmp(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "qvlink_Session_openService: Null Session") == 0);
    CHECK(qvlink_Message_addRef(NULL) == QVLINK_ERROR_ILLEGAL_ARG);
    CHECK(strcmp(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "qvlink_Message_addRef: null message") == 0);
    CHECK(strcmp(qvlink_getLastErrorDescription(QVLINK_ERROR_IO_ERROR), "QVLINK_ERROR_IO_ERROR") ==
          0);
}

static int g_copies = 0;
static int g_releases = 0;

static int countingManager(qvlink_ManagedPtr* destination, const qvlink_ManagedPtr* source,
                           int operation)
{
    if (operation == QVLINK_MANAGEDPTR_COPY) {
        *destination = *source;
        ++g_copies;
    } else if (operation == QVLINK_MANAGEDPTR_DESTROY) {
        ++g_releases;
    }
    return 0;
}

static uint32_t correlationHeader(unsigned valueType, unsigned classId)
{
    return QVLINK_CORRELATIONID_SIZE | valueType << 8 | classId << 12;
}

/* Correlation ids filled by a C program: an INT id comes back byte for
 * byte; a POINTER id's manager, found at its place in the record, is
 * called for each copy the list makes and for each release, and nothing
 * is left once the list is gone. */
static void checkCorrelationIds(void)
{
    qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
    qvlink_CorrelationId intId;
    qvlink_CorrelationId pointerId;
    qvlink_CorrelationId readBack;
    int target = 0;

    memset(&intId, 0, sizeof intId);
    intId.header = correlationHeader(QVLINK_CORRELATION_TYPE_INT, 77);
    intId.value.intValue = UINT64_C(0x1122334455667788);
    memset(&pointerId, 0, sizeof pointerId);
    pointerId.header = correlationHeader(QVLINK_CORRELATION_TYPE_POINTER, 0);
    pointerId.value.ptrValue.pointer.pointer = &target;
    pointerId.value.ptrValue.userData[3].intValue = 42;
    pointerId.value.ptrValue.manager.function = &countingManager;

    CHECK(qvlink_SubscriptionList_add(list, "//ns/svc/a", &intId, NULL, NULL, 0, 0) == 0);
    CHECK(qvlink_SubscriptionList_add(list, "//ns/svc/b", &pointerId, NULL, NULL, 0, 0) == 0);
    /* The list holds one live copy of its own. */
    CHECK(g_copies >= 1 && g_copies - g_releases == 1);
    CHECK(qvlink_SubscriptionList_size(list) == 2);

    memset(&readBack, 0xff, sizeof readBack);
    CHECK(qvlink_SubscriptionList_correlationIdAt(list, &readBack, 0) == 0);
    CHECK(memcmp(&readBack, &intId, sizeof readBack) == 0);
    CHECK(qvlink_SubscriptionList_correlationIdAt(list, &readBack, 1) == 0);
    CHECK(readBack.value.ptrValue.pointer.pointer == &target);
    CHECK(readBack.value.ptrValue.userData[3].intValue == 42);
    CHECK(qvlink_SubscriptionList_correlationIdAt(list, &readBack, 2) ==
          QVLINK_ERROR_INDEX_OUT_OF_RANGE);

    qvlink_SubscriptionList_destroy(list);
    CHECK(g_copies == g_releases);
}

/* An application's event queue: a time-out gives a TIMEOUT event without
 * messages; an empty queue has nothing to try. */
static void checkEventQueue(void)
{
    qvlink_EventQueue* queue = qvlink_EventQueue_create();
    qvlink_Event* event = qvlink_EventQueue_nextEvent(queue, 1);
    qvlink_Event* none = NULL;
    qvlink_MessageIterator* iterator;
    qvlink_Message* message = (qvlink_Message*)&none;

    CHECK(event != NULL);
    if (event != NULL) {
        CHECK(qvlink_Event_eventType(event) == QVLINK_EVENTTYPE_TIMEOUT);
        iterator = qvlink_MessageIterator_create(event);
        CHECK(qvlink_MessageIterator_next(iterator, &message) == -1);
        CHECK(message == NULL);
        qvlink_MessageIterator_destroy(iterator);
        CHECK(qvlink_Event_release(event) == 0);
    }
    CHECK(qvlink_EventQueue_tryNextEvent(queue, &none) == 1);
    CHECK(none == NULL);
    CHECK(qvlink_EventQueue_destroy(queue) == 0);
}

/* Names and date-times, one through the table. */
static void checkNamesAndDatetimes(void)
{
    typedef int (*FromTimePoint)(qvlink_HighPrecisionDatetime*, const qvlink_TimePoint*, int16_t);
    qvlink_Name* name = qvlink_Name_create("cInterfaceName");
    FromTimePoint fromTimePoint = (FromTimePoint)tableEntry(43);
    qvlink_TimePoint timePoint = INT64_C(86400000000000) + INT64_C(1500000); /* 1970-01-02 */
    qvlink_HighPrecisionDatetime value;

    CHECK(name == qvlink_Name_findName("cInterfaceName"));
    CHECK(qvlink_Name_length(name) == 14);
    CHECK(qvlink_Name_equalsStr(name, "cInterfaceName") == 1);

    CHECK(fromTimePoint == (FromTimePoint)&qvlink_HighPrecisionDatetime_fromTimePoint);
    memset(&value, 0, sizeof value);
    CHECK(fromTimePoint(&value, &timePoint, 60) == 0);
    CHECK((value.datetime.parts & QVLINK_DATETIME_DATE_PART) == QVLINK_DATETIME_DATE_PART);
    CHECK((value.datetime.parts & QVLINK_DATETIME_TIME_PART) == QVLINK_DATETIME_TIME_PART);
    CHECK(value.datetime.year == 1970 && value.datetime.month == 1 && value.datetime.day == 2);
    CHECK(value.datetime.offset == 60);
    CHECK(value.datetime.milliseconds == 1 && value.picoseconds == 500000000u);
}

int main(void)
{
    checkLayout();
    checkFunctionTable();
    checkSessionOptionsAndErrors();
    checkCorrelationIds();
    checkEventQueue();
    checkNamesAndDatetimes();
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    return 0;
}
