#ifndef QVLINK_QVLINK_H
#define QVLINK_QVLINK_H

/*
 * The C interface of the client library: the one header an application
 * includes. It declares the opaque handle types, the records that cross
 * the interface (correlation ids, date-times), the result codes and the
 * other constants the functions take or return, every exported function,
 * and the exported function table.
 *
 * Conventions that hold for every family unless its comment says
 * otherwise:
 * - A function that returns `int` as a result returns 0 on success and an
 *   error code (QVLINK_ERROR_...) on failure; before returning the code it
 *   stores the code and a text in the calling thread's last-error record,
 *   which qvlink_getLastErrorDescription reads back.
 * - Output arguments are written only on success.
 * - A null handle or a null required pointer is refused before anything
 *   is read: QVLINK_ERROR_ILLEGAL_ARG (a function whose result is no
 *   result code returns null, 0 or nothing), with a text made of the name
 *   of the function called, ": " and "null <argument>", or the words the
 *   function's comment gives ("Null Session" reads
 *   "qvlink_Session_sendRequest: Null Session"). Pointers a comment calls
 *   optional may be null; destroy and release functions ignore a null
 *   handle.
 * - Handles are opaque: each handle type is declared and never defined.
 * - Texts a getter returns belong to the object they were read from.
 * - Print functions deliver their text through a qvlink_StreamWriter with
 *   the caller's stream pointer; the writer's result is ignored.
 * - Every function declared here is implemented, except the one the
 *   interface retired: qvlink_ProviderSession_createServiceStatusTopic
 *   checks its arguments and then refuses with
 *   QVLINK_ERROR_UNSUPPORTED_OPERATION and "createServiceStatusTopic no
 *   longer supported.".
 * - Some exports are one operation under several names; they are listed
 *   together and say so. Each name reports as itself: a refusal's text
 *   names the export called.
 *
 * The header compiles as C99 and as C++; it needs nothing but the C
 * standard headers below.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Result codes
 *
 * 0 is success. An error code holds a class in bits 16-23 (0 general,
 * 1 illegal state, 2 invalid argument, 3 connection and I/O, 4 invalid
 * conversion, 5 index out of range, 6 not found, 8 unsupported operation)
 * and a number from 1 to 21 in the low bits, unique across the classes.
 * ------------------------------------------------------------------- */

#define QVLINK_ERROR_UNKNOWN 0x00001
#define QVLINK_ERROR_ILLEGAL_ARG 0x20002
#define QVLINK_ERROR_ILLEGAL_ACCESS 0x00003
#define QVLINK_ERROR_INVALID_SESSION 0x20004
#define QVLINK_ERROR_DUPLICATE_CORRELATIONID 0x20005
#define QVLINK_ERROR_INTERNAL_ERROR 0x00006
#define QVLINK_ERROR_RESOLVE_FAILED 0x30007
#define QVLINK_ERROR_CONNECT_FAILED 0x30008
#define QVLINK_ERROR_ILLEGAL_STATE 0x10009
#define QVLINK_ERROR_CODEC_FAILURE 0x0000A
#define QVLINK_ERROR_INDEX_OUT_OF_RANGE 0x5000B
#define QVLINK_ERROR_INVALID_CONVERSION 0x4000C
#define QVLINK_ERROR_ITEM_NOT_FOUND 0x6000D
#define QVLINK_ERROR_IO_ERROR 0x3000E
#define QVLINK_ERROR_CORRELATION_NOT_FOUND 0x6000F
#define QVLINK_ERROR_SERVICE_NOT_FOUND 0x60010
#define QVLINK_ERROR_LOGON_LOOKUP_FAILED 0x00011
#define QVLINK_ERROR_DS_LOOKUP_FAILED 0x00012
#define QVLINK_ERROR_UNSUPPORTED_OPERATION 0x80013
#define QVLINK_ERROR_DS_PROPERTY_NOT_FOUND 0x60014
#define QVLINK_ERROR_MSG_TOO_LARGE 0x20015

/* The class bits of an error code. */
#define QVLINK_ERROR_CLASS_MASK 0xff0000
#define QVLINK_ERROR_CLASS_GENERAL 0x00000
#define QVLINK_ERROR_CLASS_ILLEGAL_STATE 0x10000
#define QVLINK_ERROR_CLASS_INVALID_ARG 0x20000
#define QVLINK_ERROR_CLASS_CONNECTION 0x30000
#define QVLINK_ERROR_CLASS_INVALID_CONVERSION 0x40000
#define QVLINK_ERROR_CLASS_INDEX_OUT_OF_RANGE 0x50000
#define QVLINK_ERROR_CLASS_NOT_FOUND 0x60000
#define QVLINK_ERROR_CLASS_FIELD_NOT_FOUND 0x70000
#define QVLINK_ERROR_CLASS_UNSUPPORTED_OPERATION 0x80000

/* ---------------------------------------------------------------------
 * Constants
 * ------------------------------------------------------------------- */

/* Event types (qvlink_Event_eventType). 7 is not used. */
#define QVLINK_EVENTTYPE_ADMIN 1
#define QVLINK_EVENTTYPE_SESSION_STATUS 2
#define QVLINK_EVENTTYPE_SUBSCRIPTION_STATUS 3
#define QVLINK_EVENTTYPE_REQUEST_STATUS 4
#define QVLINK_EVENTTYPE_RESPONSE 5
#define QVLINK_EVENTTYPE_PARTIAL_RESPONSE 6
#define QVLINK_EVENTTYPE_SUBSCRIPTION_DATA 8
#define QVLINK_EVENTTYPE_SERVICE_STATUS 9
#define QVLINK_EVENTTYPE_TIMEOUT 10
#define QVLINK_EVENTTYPE_AUTHORIZATION_STATUS 11
#define QVLINK_EVENTTYPE_RESOLUTION_STATUS 12
#define QVLINK_EVENTTYPE_TOPIC_STATUS 13
#define QVLINK_EVENTTYPE_TOKEN_STATUS 14
#define QVLINK_EVENTTYPE_REQUEST 15

/* Data types of elements and schema definitions
 * (qvlink_Element_datatype, qvlink_SchemaTypeDefinition_datatype). */
#define QVLINK_DATATYPE_BOOL 1
#define QVLINK_DATATYPE_CHAR 2
#define QVLINK_DATATYPE_BYTE 3
#define QVLINK_DATATYPE_INT32 4
#define QVLINK_DATATYPE_INT64 5
#define QVLINK_DATATYPE_FLOAT32 6
#define QVLINK_DATATYPE_FLOAT64 7
#define QVLINK_DATATYPE_STRING 8
#define QVLINK_DATATYPE_BYTEARRAY 9
#define QVLINK_DATATYPE_DATE 10
#define QVLINK_DATATYPE_TIME 11
#define QVLINK_DATATYPE_DECIMAL 12
#define QVLINK_DATATYPE_DATETIME 13
#define QVLINK_DATATYPE_ENUMERATION 14
#define QVLINK_DATATYPE_SEQUENCE 15
#define QVLINK_DATATYPE_CHOICE 16
#define QVLINK_DATATYPE_CORRELATION_ID 17

/* Status of schema definitions (qvlink_SchemaElementDefinition_status,
 * qvlink_SchemaTypeDefinition_status). */
#define QVLINK_SCHEMASTATUS_ACTIVE 0
#define QVLINK_SCHEMASTATUS_DEPRECATED 1
#define QVLINK_SCHEMASTATUS_INACTIVE 2
#define QVLINK_SCHEMASTATUS_PENDING_DEPRECATION 3

/* Value types of a correlation id (bits 8-11 of its header); 4 to 15 can
 * be met in ids that applications fill themselves. */
#define QVLINK_CORRELATION_TYPE_UNSET 0
#define QVLINK_CORRELATION_TYPE_INT 1
#define QVLINK_CORRELATION_TYPE_POINTER 2
#define QVLINK_CORRELATION_TYPE_AUTOGEN 3

/* The size the library writes into the ids it builds. */
#define QVLINK_CORRELATIONID_SIZE 56

/* Operations a managed pointer's manager function is called with. */
#define QVLINK_MANAGEDPTR_COPY 1
#define QVLINK_MANAGEDPTR_DESTROY (-1)

/* The `parts` bits of a date-time: which fields hold a value. */
#define QVLINK_DATETIME_YEAR_PART 0x01
#define QVLINK_DATETIME_MONTH_PART 0x02
#define QVLINK_DATETIME_DAY_PART 0x04
#define QVLINK_DATETIME_OFFSET_PART 0x08
#define QVLINK_DATETIME_HOURS_PART 0x10
#define QVLINK_DATETIME_MINUTES_PART 0x20
#define QVLINK_DATETIME_SECONDS_PART 0x40
#define QVLINK_DATETIME_FRACTION_PART 0x80
#define QVLINK_DATETIME_DATE_PART 0x07
#define QVLINK_DATETIME_TIME_PART 0xF0

/* Severity levels of the logging functions; any other level is OFF. */
#define QVLINK_SEVERITY_OFF 0
#define QVLINK_SEVERITY_FATAL 1
#define QVLINK_SEVERITY_ERROR 2
#define QVLINK_SEVERITY_WARN 3
#define QVLINK_SEVERITY_INFO 4
#define QVLINK_SEVERITY_DEBUG 5
#define QVLINK_SEVERITY_TRACE 6

/* Fragment types of a message (qvlink_Message_fragmentType,
 * qvlink_MessageProperties_setRecapType). */
#define QVLINK_MESSAGE_FRAGMENT_NONE 0
#define QVLINK_MESSAGE_FRAGMENT_START 1
#define QVLINK_MESSAGE_FRAGMENT_INTERMEDIATE 2
#define QVLINK_MESSAGE_FRAGMENT_END 3

/* Recap types of a message (qvlink_Message_recapType,
 * qvlink_MessageProperties_setRecapType). */
#define QVLINK_MESSAGE_RECAPTYPE_NONE 0
#define QVLINK_MESSAGE_RECAPTYPE_SOLICITED 1
#define QVLINK_MESSAGE_RECAPTYPE_UNSOLICITED 2

/* The bits of a service registration's parts to register. */
#define QVLINK_REGISTRATIONPARTS_DEFAULT 1
#define QVLINK_REGISTRATIONPARTS_PUBLISHING 2
#define QVLINK_REGISTRATIONPARTS_OPERATIONS 4
#define QVLINK_REGISTRATIONPARTS_SUBSCRIBER_RESOLUTION 8
#define QVLINK_REGISTRATIONPARTS_PUBLISHER_RESOLUTION 16

/* Client modes of session options (qvlink_SessionOptions_setClientMode). */
#define QVLINK_CLIENTMODE_AUTOMATIC 0
#define QVLINK_CLIENTMODE_DESKTOP 1

/* The element functions' index that appends to an array. */
#define QVLINK_ELEMENT_INDEX_END 0xffffffffu

/* ---------------------------------------------------------------------
 * Handle types
 * ------------------------------------------------------------------- */

typedef struct qvlink_AbstractSession qvlink_AbstractSession;
typedef struct qvlink_AuthApplication qvlink_AuthApplication;
typedef struct qvlink_AuthOptions qvlink_AuthOptions;
typedef struct qvlink_AuthToken qvlink_AuthToken;
typedef struct qvlink_AuthUser qvlink_AuthUser;
typedef struct qvlink_ConstantList qvlink_ConstantList;
typedef struct qvlink_Element qvlink_Element;
typedef struct qvlink_Event qvlink_Event;
typedef struct qvlink_EventDispatcher qvlink_EventDispatcher;
typedef struct qvlink_EventFormatter qvlink_EventFormatter;
typedef struct qvlink_EventQueue qvlink_EventQueue;
typedef struct qvlink_Identity qvlink_Identity;
typedef struct qvlink_Message qvlink_Message;
typedef struct qvlink_MessageFormatter qvlink_MessageFormatter;
typedef struct qvlink_MessageIterator qvlink_MessageIterator;
typedef struct qvlink_MessageProperties qvlink_MessageProperties;
typedef struct qvlink_Name qvlink_Name;
typedef struct qvlink_Operation qvlink_Operation;
typedef struct qvlink_ProviderSession qvlink_ProviderSession;
typedef struct qvlink_Request qvlink_Request;
typedef struct qvlink_RequestTemplate qvlink_RequestTemplate;
typedef struct qvlink_SchemaElementDefinition qvlink_SchemaElementDefinition;
typedef struct qvlink_SchemaTypeDefinition qvlink_SchemaTypeDefinition;
typedef struct qvlink_Service qvlink_Service;
typedef struct qvlink_ServiceRegistrationOptions qvlink_ServiceRegistrationOptions;
typedef struct qvlink_Session qvlink_Session;
typedef struct qvlink_SessionOptions qvlink_SessionOptions;
typedef struct qvlink_SubscriptionIterator qvlink_SubscriptionIterator;
typedef struct qvlink_SubscriptionList qvlink_SubscriptionList;
typedef struct qvlink_TlsOptions qvlink_TlsOptions;
typedef struct qvlink_Topic qvlink_Topic;
typedef struct qvlink_TopicList qvlink_TopicList;
typedef struct qvlink_ResolutionList qvlink_ResolutionList;

/* ---------------------------------------------------------------------
 * Records and callback types
 * ------------------------------------------------------------------- */

/* An 8-byte alignment, which 64-bit integers do not have in every
 * 32-bit build. */
#if defined(__GNUC__) || defined(__clang__)
#define QVLINK_ALIGNED_8 __attribute__((aligned(8)))
#else
#define QVLINK_ALIGNED_8
#endif

/* Correlation ids: the value that ties a request, a subscription, a
 * service open or an identity to the caller, who gives one when an
 * operation starts and finds it again on every message the operation
 * produces. 56 bytes in every build:
 *   bytes 0-3   `header`, bit fields from the low bits: size (0-7), value
 *               type (8-11, QVLINK_CORRELATION_TYPE_...), class id
 *               (12-27), reserved (28-31, 0)
 *   bytes 4-7   padding, 0
 *   bytes 8-55  `value`: an unsigned 64-bit integer (INT, AUTOGEN), or a
 *               managed pointer (POINTER): the pointer, four user-data
 *               words and the manager function, 8 bytes each
 * An UNSET id has every byte 0; give one (zero-filled) to let the library
 * fill in an AUTOGEN id. Ids the library builds have size 56.
 *
 * A POINTER id may carry a manager function, which the library calls with
 * QVLINK_MANAGEDPTR_COPY to make a copy (destination, source) and with
 * QVLINK_MANAGEDPTR_DESTROY to release a value (destination, null
 * source); every copy the library keeps is made and released that way.
 * Without a manager the pointer is copied bitwise and nothing is released.
 *
 * Two ids are equal when their value types, class ids and first 8 bytes
 * of value are; the size, the user data and the manager take no part. */
typedef struct qvlink_ManagedPtr qvlink_ManagedPtr;

typedef int (*qvlink_ManagedPtr_ManagerFunction)(qvlink_ManagedPtr* destination,
                                                  const qvlink_ManagedPtr* source,
                                                  int operation);

/* One 8-byte slot of a managed pointer. */
typedef union qvlink_ManagedPtrSlot {
    void* pointer;
    int intValue;
    uint64_t bits;
} qvlink_ManagedPtrSlot;

/* The manager's 8-byte slot. */
typedef union qvlink_ManagedPtrManagerSlot {
    qvlink_ManagedPtr_ManagerFunction function;
    uint64_t bits;
} qvlink_ManagedPtrManagerSlot;

struct qvlink_ManagedPtr {
    qvlink_ManagedPtrSlot pointer;
    qvlink_ManagedPtrSlot userData[4];
    qvlink_ManagedPtrManagerSlot manager;
};

/* The value of a correlation id. */
typedef union qvlink_CorrelationIdValue {
    uint64_t intValue;
    qvlink_ManagedPtr ptrValue;
} qvlink_CorrelationIdValue;

typedef struct qvlink_CorrelationId {
    uint32_t header;
    qvlink_CorrelationIdValue value QVLINK_ALIGNED_8;
} qvlink_CorrelationId;

/* A date-time (12 bytes). `parts` (QVLINK_DATETIME_..._PART) says which
 * fields hold a value; a field whose bit is clear carries no meaning.
 * `offset` is in minutes east of UTC. The empty value has no parts and
 * holds year 1, month 1, day 1 and every other field 0. */
typedef struct qvlink_Datetime {
    uint8_t parts;
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    uint16_t milliseconds;
    uint8_t month;
    uint8_t day;
    uint16_t year;
    int16_t offset;
} qvlink_Datetime;

/* A date-time with the picoseconds below the millisecond, which belong
 * to the fraction (16 bytes). */
typedef struct qvlink_HighPrecisionDatetime {
    qvlink_Datetime datetime;
    uint32_t picoseconds;
} qvlink_HighPrecisionDatetime;

/* A time point: signed nanoseconds since 1970-01-01T00:00:00 UTC. */
typedef int64_t qvlink_TimePoint;

/* The writer through which print functions deliver their text: the
 * characters, their count and the stream pointer the caller gave to the
 * print function. Its result is ignored. */
typedef int (*qvlink_StreamWriter)(const char* data, int length, void* stream);

/* A session's event handler: called with the event (one reference, which
 * the handler gives back with qvlink_Event_release), the session and the
 * user data given to qvlink_Session_create. */
typedef void (*qvlink_EventHandler)(qvlink_Event* event, qvlink_Session* session,
                                    void* userData);

/* Called for each log record that passes the callback's threshold, on the
 * thread that logs it: the thread id, the level (QVLINK_SEVERITY_...), the
 * UTC timestamp (year to milliseconds, parts 0xF7), the category and the
 * message. The texts are valid only during the call. */
typedef void (*qvlink_Logging_Callback)(uint64_t threadId, int severity,
                                        qvlink_Datetime timestamp, const char* category,
                                        const char* message);

/* One entry of the exported function table; a caller casts it back to the
 * signature of the function the entry names. */
typedef void (*qvlink_FunctionEntry)(void);

/* ---------------------------------------------------------------------
 * The exported function table
 *
 * Through it a caller built against a newer interface finds the functions
 * added in later versions without failing to load against an older
 * library. Entries are only ever appended, so an entry keeps its index for
 * ever; entry i lies at byte offset i x sizeof(qvlink_FunctionEntry) and
 * points at the exported function of its name. A caller uses the entry at
 * byte offset O only when the table's size is non-zero and size - 1 > O,
 * and otherwise treats the function as missing. No entry is null.
 * ------------------------------------------------------------------- */

/* The number of entries of this version's table. */
#define QVLINK_FUNCTION_TABLE_ENTRIES 148

extern const qvlink_FunctionEntry g_qvlinkFunctionEntries[];

/* The table's size in bytes: 1184 in 64-bit builds, 592 in 32-bit ones. */
extern const size_t g_qvlinkFunctionTableSize;

/* ---------------------------------------------------------------------
 * Errors, version and logging
 * ------------------------------------------------------------------- */

/* The description of `code` for the calling thread: the thread's last
 * failure text when its code is `code` (even an empty text), else the
 * code's fixed name ("QVLINK_ERROR_ILLEGAL_ARG", ...), or "Unknown error
 * code". Never null; a text from the record stays valid until the
 * thread's next failure or its end. Nothing ever clears the record. */
const char* qvlink_getLastErrorDescription(int code);

/* Installs `callback` (null removes it) with the threshold `level`,
 * replacing any earlier callback. Always 0. */
int qvlink_Logging_registerCallback(qvlink_Logging_Callback callback, int level);

/* Logs "Client-initiated logging test at '<SEVERITY>' severity" at `level`
 * (1 to 6) under "qvlink.Logging.logTestMessage"; other levels do
 * nothing. */
void qvlink_Logging_logTestMessage(int level);

/* Writes the library version 3.16.0.1. */
void qvlink_getVersionInfo(int* major, int* minor, int* patch, int* build);

/* "Unknown". */
const char* qvlink_getVersionIdentifier(void);

/* Writes "qvlink: HeapHandle=0x" and the heap's address in 16 hexadecimal
 * digits and a line feed into `buffer` as snprintf does (cut short, with
 * a terminator, when it does not fit); returns the text's length, 38. */
int qvlink_DiagnosticsUtil_memoryInfo(char* buffer, size_t bufferLength);

/* ---------------------------------------------------------------------
 * Names: interned texts. Two names are equal exactly when their handles
 * are; a name lives until the process ends.
 * ------------------------------------------------------------------- */

/* The name of `text`, inserted when new; null for a null text. */
qvlink_Name* qvlink_Name_create(const char* text);

/* The name of `text` when it was interned before, else null; null for a
 * null text. Never inserts. */
qvlink_Name* qvlink_Name_findName(const char* text);

/* 1 when the name's text equals `text` (case-sensitive), else 0; 0 for a
 * null name. */
int qvlink_Name_equalsStr(const qvlink_Name* name, const char* text);

/* The text's length. */
size_t qvlink_Name_length(const qvlink_Name* name);

/* The text. */
const char* qvlink_Name_string(const qvlink_Name* name);

/* The same handle: names are never copied. */
qvlink_Name* qvlink_Name_duplicate(const qvlink_Name* name);

/* Does nothing: names live until the process ends. */
void qvlink_Name_destroy(qvlink_Name* name);

/* ---------------------------------------------------------------------
 * Date-times and time points
 * ------------------------------------------------------------------- */

/* Negative, 0 or positive as `lhs` orders before, with or after `rhs`:
 * differing part masks order by their lowest differing part (the value
 * that has it orders after); equal masks with hours, minutes and two
 * different offsets compare as instants; otherwise field by field over
 * the present parts, the larger offset ordering first. The high-precision
 * compare then looks at the picoseconds when the fraction is present. */
int qvlink_Datetime_compare(const qvlink_Datetime* lhs, const qvlink_Datetime* rhs);
int qvlink_HighPrecisionDatetime_compare(const qvlink_HighPrecisionDatetime* lhs,
                                         const qvlink_HighPrecisionDatetime* rhs);

/* Prints the value as 2024-03-05T14:07:09.250+01:00 (missing parts as
 * "????" and "??", the fraction in 3, 6, 9 or 12 digits) after
 * level x spacesPerLevel blanks, with a newline when the level is
 * positive; hands the text to `writer` in one call. Returns 0. */
int qvlink_Datetime_print(const qvlink_Datetime* value, qvlink_StreamWriter writer,
                          void* stream, int level, int spacesPerLevel);
int qvlink_HighPrecisionDatetime_print(const qvlink_HighPrecisionDatetime* value,
                                       qvlink_StreamWriter writer, void* stream, int level,
                                       int spacesPerLevel);

/* The instant `*timePoint` at microsecond resolution with every part set;
 * the fields are UTC and `offset` (minutes) is stored, not applied. */
int qvlink_HighPrecisionDatetime_fromTimePoint(qvlink_HighPrecisionDatetime* result,
                                               const qvlink_TimePoint* timePoint,
                                               int16_t offset);

/* The current time of the library's high-resolution clock. Returns 0. */
int qvlink_HighResolutionClock_now(qvlink_TimePoint* timePoint);

/* `*end` minus `*start` in nanoseconds. */
int64_t qvlink_TimePointUtil_nanosecondsBetween(const qvlink_TimePoint* start,
                                                const qvlink_TimePoint* end);

/* ---------------------------------------------------------------------
 * Elements: the fields of messages and requests
 *
 * An element handle belongs to its message or request. A function that
 * can fail returns 0 or an error code; output arguments are written only
 * on success, except that qvlink_Element_getValueAsElement nulls its
 * output on failure. Of the pointers only `name` and `nameString` may be
 * null (one of them names the sub-element). A
 * sub-element is named by a name handle or by its text; when both are
 * given the handle wins. A text is looked up among the interned names and
 * never interned here, so a text that was never interned names nothing.
 * Indexes and positions are unsigned 32-bit; QVLINK_ELEMENT_INDEX_END as
 * a setter's index appends to an array. A writing function refuses a
 * read-only element with QVLINK_ERROR_ILLEGAL_ACCESS.
 * ------------------------------------------------------------------- */

/* The element's name; its text (null when the element has no name). */
qvlink_Name* qvlink_Element_name(const qvlink_Element* element);
const char* qvlink_Element_nameString(const qvlink_Element* element);

/* The element's schema element definition. */
qvlink_SchemaElementDefinition* qvlink_Element_definition(const qvlink_Element* element);

/* The data type (QVLINK_DATATYPE_...) of the element's type. */
int qvlink_Element_datatype(const qvlink_Element* element);

/* 1 or 0. Complex: not an array, and of a SEQUENCE or CHOICE type. */
int qvlink_Element_isComplexType(const qvlink_Element* element);
int qvlink_Element_isArray(const qvlink_Element* element);
int qvlink_Element_isReadOnly(const qvlink_Element* element);
int qvlink_Element_isNull(const qvlink_Element* element);

size_t qvlink_Element_numValues(const qvlink_Element* element);
size_t qvlink_Element_numElements(const qvlink_Element* element);

/* The present sub-element at `position`, in the order they were made; an
 * error code past the last one. */
int qvlink_Element_getElementAt(const qvlink_Element* element, qvlink_Element** result,
                                unsigned int position);

/* 1 when the present sub-element at `position` is null, 0 when not; an
 * error code when there is no such sub-element. */
int qvlink_Element_isNullValue(const qvlink_Element* element, unsigned int position);

/* The present alternative of a choice. */
int qvlink_Element_getChoice(const qvlink_Element* element, qvlink_Element** result);

/* 1 when the named sub-element is present, else 0 (also when neither name
 * is given); never makes a sub-element and never stores an error text.
 * With a non-zero `excludeNullElements` a present but null sub-element
 * counts as absent. */
int qvlink_Element_hasElement(const qvlink_Element* element, const char* nameString,
                              const qvlink_Name* name);
int qvlink_Element_hasElementEx(const qvlink_Element* element, const char* nameString,
                                const qvlink_Name* name, int excludeNullElements);

/* The named sub-element. Of a read-only element only a present one is
 * found; a writable element makes it when it is absent. */
int qvlink_Element_getElement(const qvlink_Element* element, qvlink_Element** result,
                              const char* nameString, const qvlink_Name* name);

/* The value at `index` converted to the asked kind; a bool is written as
 * 1 or 0. An error code past the last value or when the value does not
 * convert. */
int qvlink_Element_getValueAsBool(const qvlink_Element* element, int* buffer,
                                  unsigned int index);
int qvlink_Element_getValueAsChar(const qvlink_Element* element, char* buffer,
                                  unsigned int index);
int qvlink_Element_getValueAsInt32(const qvlink_Element* element, int32_t* buffer,
                                   unsigned int index);
int qvlink_Element_getValueAsInt64(const qvlink_Element* element, int64_t* buffer,
                                   unsigned int index);
int qvlink_Element_getValueAsFloat32(const qvlink_Element* element, float* buffer,
                                     unsigned int index);
int qvlink_Element_getValueAsFloat64(const qvlink_Element* element, double* buffer,
                                     unsigned int index);

/* The value as NUL-terminated text. A text value points into the element;
 * a converted one lives in the calling thread's conversion buffer until
 * the thread's next conversion to text. */
int qvlink_Element_getValueAsString(const qvlink_Element* element, const char** buffer,
                                    unsigned int index);

/* A date-time value: without its picoseconds, and whole. */
int qvlink_Element_getValueAsDatetime(const qvlink_Element* element, qvlink_Datetime* buffer,
                                      unsigned int index);
int qvlink_Element_getValueAsHighPrecisionDatetime(const qvlink_Element* element,
                                                   qvlink_HighPrecisionDatetime* buffer,
                                                   unsigned int index);

/* The item at `index` of an array of a complex type; `*buffer` is null on
 * failure. */
int qvlink_Element_getValueAsElement(const qvlink_Element* element, qvlink_Element** buffer,
                                     unsigned int index);

/* The name a value stands for (an enumeration constant's name). */
int qvlink_Element_getValueAsName(const qvlink_Element* element, qvlink_Name** buffer,
                                  unsigned int index);

/* Prints the element and its sub-elements and hands the whole text to
 * `writer` in one call. Returns 0. */
int qvlink_Element_print(const qvlink_Element* element, qvlink_StreamWriter writer,
                         void* stream, int level, int spacesPerLevel);

/* Writing a named sub-element: the sub-element is made when absent and
 * its value (index 0) replaced when present. */
int qvlink_Element_setElementBool(qvlink_Element* element, const char* nameString,
                                  const qvlink_Name* name, int value);
int qvlink_Element_setElementChar(qvlink_Element* element, const char* nameString,
                                  const qvlink_Name* name, char value);
int qvlink_Element_setElementInt32(qvlink_Element* element, const char* nameString,
                                   const qvlink_Name* name, int32_t value);
int qvlink_Element_setElementInt64(qvlink_Element* element, const char* nameString,
                                   const qvlink_Name* name, int64_t value);
int qvlink_Element_setElementFloat32(qvlink_Element* element, const char* nameString,
                                     const qvlink_Name* name, float value);
int qvlink_Element_setElementFloat64(qvlink_Element* element, const char* nameString,
                                     const qvlink_Name* name, double value);
int qvlink_Element_setElementString(qvlink_Element* element, const char* nameString,
                                    const qvlink_Name* name, const char* value);
int qvlink_Element_setElementDatetime(qvlink_Element* element, const char* nameString,
                                      const qvlink_Name* name, const qvlink_Datetime* value);
int qvlink_Element_setElementHighPrecisionDatetime(qvlink_Element* element,
                                                   const char* nameString,
                                                   const qvlink_Name* name,
                                                   const qvlink_HighPrecisionDatetime* value);
int qvlink_Element_setElementFromName(qvlink_Element* element, const char* nameString,
                                      const qvlink_Name* name, const qvlink_Name* buffer);

/* Refused whatever the arguments: an element is no value. */
int qvlink_Element_setElementFromField(qvlink_Element* element, const char* nameString,
                                       const qvlink_Name* name, qvlink_Element* sourcebuffer);

/* Writing the value at `index` (QVLINK_ELEMENT_INDEX_END appends to an
 * array). */
int qvlink_Element_setValueBool(qvlink_Element* element, int value, unsigned int index);
int qvlink_Element_setValueChar(qvlink_Element* element, char value, unsigned int index);
int qvlink_Element_setValueInt32(qvlink_Element* element, int32_t value, unsigned int index);
int qvlink_Element_setValueInt64(qvlink_Element* element, int64_t value, unsigned int index);
int qvlink_Element_setValueFloat32(qvlink_Element* element, float value, unsigned int index);
int qvlink_Element_setValueFloat64(qvlink_Element* element, double value, unsigned int index);
int qvlink_Element_setValueString(qvlink_Element* element, const char* value,
                                  unsigned int index);
int qvlink_Element_setValueDatetime(qvlink_Element* element, const qvlink_Datetime* value,
                                    unsigned int index);
int qvlink_Element_setValueHighPrecisionDatetime(qvlink_Element* element,
                                                 const qvlink_HighPrecisionDatetime* value,
                                                 unsigned int index);
int qvlink_Element_setValueFromName(qvlink_Element* element, const qvlink_Name* value,
                                    unsigned int index);

/* Refused whatever the arguments: an element is no value. */
int qvlink_Element_setValueFromElement(qvlink_Element* element, qvlink_Element* value,
                                       unsigned int index);

/* Appends a new item to an array of a complex type. */
int qvlink_Element_appendElement(qvlink_Element* element, qvlink_Element** appendedElement);

/* Selects the named alternative of a choice (replacing another one). */
int qvlink_Element_setChoice(qvlink_Element* element, qvlink_Element** resultElement,
                             const char* nameString, const qvlink_Name* name);

/* ---------------------------------------------------------------------
 * Counted handles: one reference add and one reference release
 *
 * Events, messages and request templates share one reference add (one
 * operation under three names); event queues, events, message formatters,
 * messages and request templates share one reference release (one
 * function under five names). Both return 0; the release ignores null.
 * ------------------------------------------------------------------- */

int qvlink_Event_addRef(const qvlink_Event* event);
int qvlink_Message_addRef(const qvlink_Message* message);
int qvlink_RequestTemplate_addRef(const qvlink_RequestTemplate* requestTemplate);
int qvlink_EventQueue_destroy(qvlink_EventQueue* eventQueue);
int qvlink_Event_release(const qvlink_Event* event);
int qvlink_MessageFormatter_destroy(qvlink_MessageFormatter* formatter);
int qvlink_Message_release(const qvlink_Message* message);
int qvlink_RequestTemplate_release(const qvlink_RequestTemplate* requestTemplate);

/* ---------------------------------------------------------------------
 * Events, event queues and message iterators
 * ------------------------------------------------------------------- */

/* The event's type (QVLINK_EVENTTYPE_...). */
int qvlink_Event_eventType(const qvlink_Event* event);

/* A new iterator positioned before the event's first message; it holds a
 * reference to the event. Destroyed with qvlink_MessageIterator_destroy
 * (the identity release under another name). */
qvlink_MessageIterator* qvlink_MessageIterator_create(const qvlink_Event* event);
void qvlink_MessageIterator_destroy(const qvlink_MessageIterator* iterator);

/* Moves to the next message: 0 with the message in `*result` (borrowed:
 * valid while the event lives); at the end -1 with `*result` null, and
 * so on every later call. */
int qvlink_MessageIterator_next(const qvlink_MessageIterator* iterator,
                                qvlink_Message** result);

/* An application's own event queue, given to requests so that their
 * results arrive there rather than on the session. Destroyed with the
 * shared reference release qvlink_EventQueue_destroy, which purges it. */
qvlink_EventQueue* qvlink_EventQueue_create(void);

/* The next event (one reference for the caller), waiting without limit
 * when `timeout` is 0, else up to `timeout` milliseconds; on a time-out a
 * new event of type QVLINK_EVENTTYPE_TIMEOUT without messages. Never
 * null. */
qvlink_Event* qvlink_EventQueue_nextEvent(qvlink_EventQueue* eventQueue, int timeout);

/* 0 and the next event in `*eventPointer` when one is queued; 1, writing
 * nothing, when the queue is empty. QVLINK_ERROR_ILLEGAL_ARG for a null
 * queue or pointer. */
int qvlink_EventQueue_tryNextEvent(qvlink_EventQueue* eventQueue, qvlink_Event** eventPointer);

/* Discards the queued events and cancels the requests sent with the
 * queue. Returns 0. */
int qvlink_EventQueue_purge(qvlink_EventQueue* eventQueue);

/* Event formatters fill a writable event (an event to publish, an admin
 * event, a response event, a test event) message by message. Create one
 * over the event (a null event gives a null formatter; an event that is
 * not writable gives one whose appends fail with 1); destroy releases it.
 *
 * The appends start a new message: of a type given by `typeString` (a
 * text that must have been interned: else QVLINK_ERROR_ITEM_NOT_FOUND
 * "Sub-element '<text>' does not exist.") or else by `typeName`; on
 * `topic`, or as a recap answering `correlationId` (the recap request
 * pending under it on the event's service; a topic given as well must be
 * that request's topic). A message whose elements are still pushed
 * refuses the next append (QVLINK_ERROR_ILLEGAL_STATE). The Seq forms
 * pass a sequence number; the last argument of appendMessageSeq is
 * ignored.
 *
 * The value and stack functions take the element name as exactly one of
 * `typeString` (interned when new) and `typeName`, and work on the last
 * message appended through the message formatter functions of the same
 * names; before the first append they return QVLINK_ERROR_ILLEGAL_STATE
 * "Empty element stack". Every function returns 0 or a code with the
 * thread's last-error text; a null formatter gives QVLINK_ERROR_ILLEGAL_ARG
 * "Null EventFormatter". */
qvlink_EventFormatter* qvlink_EventFormatter_create(qvlink_Event* event);
void qvlink_EventFormatter_destroy(qvlink_EventFormatter* formatter);
int qvlink_EventFormatter_appendMessage(qvlink_EventFormatter* formatter, const char* typeString,
                                        const qvlink_Name* typeName, const qvlink_Topic* topic);
int qvlink_EventFormatter_appendMessageSeq(qvlink_EventFormatter* formatter,
                                           const char* typeString, const qvlink_Name* typeName,
                                           const qvlink_Topic* topic, unsigned int sequenceNumber,
                                           unsigned int unused);
int qvlink_EventFormatter_appendRecapMessage(qvlink_EventFormatter* formatter,
                                             const qvlink_Topic* topic,
                                             const qvlink_CorrelationId* correlationId);
int qvlink_EventFormatter_appendRecapMessageSeq(qvlink_EventFormatter* formatter,
                                                const qvlink_Topic* topic,
                                                const qvlink_CorrelationId* correlationId,
                                                unsigned int sequenceNumber);
int qvlink_EventFormatter_appendFragmentedRecapMessage(qvlink_EventFormatter* formatter,
                                                       const char* typeString,
                                                       const qvlink_Name* typeName,
                                                       const qvlink_Topic* topic,
                                                       const qvlink_CorrelationId* correlationId,
                                                       int fragmentType);
int qvlink_EventFormatter_appendFragmentedRecapMessageSeq(qvlink_EventFormatter* formatter,
                                                          const char* typeString,
                                                          const qvlink_Name* typeName,
                                                          const qvlink_Topic* topic,
                                                          int fragmentType,
                                                          unsigned int sequenceNumber);
int qvlink_EventFormatter_appendResponse(qvlink_EventFormatter* formatter, const char* typeString,
                                         const qvlink_Name* typeName);
int qvlink_EventFormatter_setValueFromName(qvlink_EventFormatter* formatter,
                                           const char* typeString, const qvlink_Name* typeName,
                                           const qvlink_Name* value);
int qvlink_EventFormatter_setValueString(qvlink_EventFormatter* formatter, const char* typeString,
                                         const qvlink_Name* typeName, const char* value);
int qvlink_EventFormatter_setValueDatetime(qvlink_EventFormatter* formatter,
                                           const char* typeString, const qvlink_Name* typeName,
                                           const qvlink_Datetime* value);
int qvlink_EventFormatter_setValueHighPrecisionDatetime(
    qvlink_EventFormatter* formatter, const char* typeString, const qvlink_Name* typeName,
    const qvlink_HighPrecisionDatetime* value);
int qvlink_EventFormatter_setValueFloat64(qvlink_EventFormatter* formatter,
                                          const char* typeString, const qvlink_Name* typeName,
                                          double value);
int qvlink_EventFormatter_setValueFloat32(qvlink_EventFormatter* formatter,
                                          const char* typeString, const qvlink_Name* typeName,
                                          float value);
int qvlink_EventFormatter_setValueInt64(qvlink_EventFormatter* formatter, const char* typeString,
                                        const qvlink_Name* typeName, int64_t value);
int qvlink_EventFormatter_setValueInt32(qvlink_EventFormatter* formatter, const char* typeString,
                                        const qvlink_Name* typeName, int32_t value);
int qvlink_EventFormatter_setValueChar(qvlink_EventFormatter* formatter, const char* typeString,
                                       const qvlink_Name* typeName, char value);
int qvlink_EventFormatter_setValueBool(qvlink_EventFormatter* formatter, const char* typeString,
                                       const qvlink_Name* typeName, int value);
int qvlink_EventFormatter_setValueNull(qvlink_EventFormatter* formatter, const char* typeString,
                                       const qvlink_Name* typeName);
int qvlink_EventFormatter_pushElement(qvlink_EventFormatter* formatter, const char* typeString,
                                      const qvlink_Name* typeName);
int qvlink_EventFormatter_popElement(qvlink_EventFormatter* formatter);
int qvlink_EventFormatter_appendValueFromName(qvlink_EventFormatter* formatter,
                                              const qvlink_Name* value);
int qvlink_EventFormatter_appendValueString(qvlink_EventFormatter* formatter, const char* value);
int qvlink_EventFormatter_appendValueDatetime(qvlink_EventFormatter* formatter,
                                              const qvlink_Datetime* value);
int qvlink_EventFormatter_appendValueHighPrecisionDatetime(
    qvlink_EventFormatter* formatter, const qvlink_HighPrecisionDatetime* value);
int qvlink_EventFormatter_appendValueFloat64(qvlink_EventFormatter* formatter, double value);
int qvlink_EventFormatter_appendValueFloat32(qvlink_EventFormatter* formatter, float value);
int qvlink_EventFormatter_appendValueInt64(qvlink_EventFormatter* formatter, int64_t value);
int qvlink_EventFormatter_appendValueInt32(qvlink_EventFormatter* formatter, int32_t value);
int qvlink_EventFormatter_appendValueChar(qvlink_EventFormatter* formatter, char value);
int qvlink_EventFormatter_appendValueBool(qvlink_EventFormatter* formatter, int value);
int qvlink_EventFormatter_appendElement(qvlink_EventFormatter* formatter);

/* ---------------------------------------------------------------------
 * Session options
 *
 * A plain record owned by the caller from create (or duplicate) to
 * destroy. Getters return texts that stay the record's until the option
 * is set again or the record destroyed.
 * ------------------------------------------------------------------- */

qvlink_SessionOptions* qvlink_SessionOptions_create(void);
qvlink_SessionOptions* qvlink_SessionOptions_duplicate(const qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_copy(qvlink_SessionOptions* lhs, const qvlink_SessionOptions* rhs);
void qvlink_SessionOptions_destroy(qvlink_SessionOptions* parameters);

/* The first server address (index 0). */
int qvlink_SessionOptions_setServerHost(qvlink_SessionOptions* parameters, const char* serverHost);
int qvlink_SessionOptions_setServerPort(qvlink_SessionOptions* parameters, int serverPort);
const char* qvlink_SessionOptions_serverHost(qvlink_SessionOptions* parameters);
int qvlink_SessionOptions_serverPort(qvlink_SessionOptions* parameters);

/* The server addresses by index. */
int qvlink_SessionOptions_setServerAddress(qvlink_SessionOptions* parameters,
                                           const char* serverHost, int serverPort, size_t index);
int qvlink_SessionOptions_removeServerAddress(qvlink_SessionOptions* parameters, size_t index);
int qvlink_SessionOptions_getServerAddress(qvlink_SessionOptions* parameters,
                                           const char** serverHost, unsigned short* serverPort,
                                           size_t index);
int qvlink_SessionOptions_numServerAddresses(qvlink_SessionOptions* parameters);

int qvlink_SessionOptions_setConnectTimeout(qvlink_SessionOptions* parameters,
                                            int timeoutInMilliseconds);
int qvlink_SessionOptions_connectTimeout(qvlink_SessionOptions* parameters);
int qvlink_SessionOptions_setDefaultServices(qvlink_SessionOptions* parameters,
                                             const char* defaultServices);
const char* qvlink_SessionOptions_defaultServices(qvlink_SessionOptions* parameters);
int qvlink_SessionOptions_setDefaultSubscriptionService(qvlink_SessionOptions* parameters,
                                                        const char* serviceIdentifier);
const char* qvlink_SessionOptions_defaultSubscriptionService(qvlink_SessionOptions* parameters);
/* A null prefix stores "/", a null authentication text the empty text. */
void qvlink_SessionOptions_setDefaultTopicPrefix(qvlink_SessionOptions* parameters,
                                                 const char* prefix);
const char* qvlink_SessionOptions_defaultTopicPrefix(qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_setAllowMultipleCorrelatorsPerMsg(qvlink_SessionOptions* parameters,
                                                             int allowMultipleCorrelatorsPerMsg);
int qvlink_SessionOptions_allowMultipleCorrelatorsPerMsg(qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_setClientMode(qvlink_SessionOptions* parameters, int clientMode);
int qvlink_SessionOptions_clientMode(qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_setMaxPendingRequests(qvlink_SessionOptions* parameters,
                                                 int maxPendingRequests);
int qvlink_SessionOptions_maxPendingRequests(qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_setAutoRestartOnDisconnection(qvlink_SessionOptions* parameters,
                                                         int autoRestart);
int qvlink_SessionOptions_autoRestartOnDisconnection(qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_setAutoRestart(qvlink_SessionOptions* parameters, int autoRestart);
int qvlink_SessionOptions_autoRestart(qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_setAuthenticationOptions(qvlink_SessionOptions* parameters,
                                                    const char* authOptions);
const char* qvlink_SessionOptions_authenticationOptions(qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_setNumStartAttempts(qvlink_SessionOptions* parameters,
                                               int numStartAttempts);
int qvlink_SessionOptions_numStartAttempts(qvlink_SessionOptions* parameters);

void qvlink_SessionOptions_setMaxEventQueueSize(qvlink_SessionOptions* options,
                                                size_t maxEventQueueSize);
size_t qvlink_SessionOptions_maxEventQueueSize(qvlink_SessionOptions* options);
int qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(qvlink_SessionOptions* options,
                                                            float hiWaterMark);
int qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark(qvlink_SessionOptions* options,
                                                            float loWaterMark);
float qvlink_SessionOptions_slowConsumerWarningHiWaterMark(qvlink_SessionOptions* options);
float qvlink_SessionOptions_slowConsumerWarningLoWaterMark(qvlink_SessionOptions* options);
int qvlink_SessionOptions_setDefaultKeepAliveInactivityTime(qvlink_SessionOptions* options,
                                                            int inactivityMsecs);
int qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout(qvlink_SessionOptions* options,
                                                             int timeoutMsecs);
int qvlink_SessionOptions_defaultKeepAliveInactivityTime(qvlink_SessionOptions* options);
int qvlink_SessionOptions_defaultKeepAliveResponseTimeout(qvlink_SessionOptions* options);
int qvlink_SessionOptions_setKeepAliveEnabled(qvlink_SessionOptions* options, int isEnabled);
int qvlink_SessionOptions_keepAliveEnabled(qvlink_SessionOptions* options);
int qvlink_SessionOptions_recordSubscriptionDataReceiveTimes(qvlink_SessionOptions* options);
void qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes(qvlink_SessionOptions* options,
                                                                 int shouldRecord);
int qvlink_SessionOptions_setServiceCheckTimeout(qvlink_SessionOptions* options,
                                                 int timeoutMsecs);
int qvlink_SessionOptions_setServiceDownloadTimeout(qvlink_SessionOptions* options,
                                                    int timeoutMsecs);
int qvlink_SessionOptions_serviceCheckTimeout(qvlink_SessionOptions* options);
int qvlink_SessionOptions_serviceDownloadTimeout(qvlink_SessionOptions* options);

/* The options keep their own copy of the TLS options. */
void qvlink_SessionOptions_setTlsOptions(qvlink_SessionOptions* options,
                                         const qvlink_TlsOptions* tlsOptions);

/* Prints every option through `writer`. */
int qvlink_SessionOptions_print(qvlink_SessionOptions* options, qvlink_StreamWriter writer,
                                void* stream, int level, int spacesPerLevel);
int qvlink_SessionOptions_flushPublishedEventsTimeout(qvlink_SessionOptions* options);
int qvlink_SessionOptions_setFlushPublishedEventsTimeout(qvlink_SessionOptions* options,
                                                         int timeoutMsecs);
int qvlink_SessionOptions_setBandwidthSaveModeDisabled(qvlink_SessionOptions* options,
                                                       int isDisabled);
int qvlink_SessionOptions_bandwidthSaveModeDisabled(qvlink_SessionOptions* options);

/* The authorization the session performs when it starts, and the
 * correlation id of its events (an unset id is filled in). */
int qvlink_SessionOptions_setSessionIdentityOptions(qvlink_SessionOptions* options,
                                                    const qvlink_AuthOptions* authOptions,
                                                    qvlink_CorrelationId* correlationId);

/* Leased lines: fills the options with the configuration service's hosts
 * for the remote (8194 or 8196); the configuration hosts come from the
 * setting QVLINK_QLX_CONFIG_HOSTS. */
int qvlink_QlxUtil_getOptionsForLeasedLines(qvlink_SessionOptions* options,
                                            const qvlink_TlsOptions* tlsOptions, int remote);

/* ---------------------------------------------------------------------
 * TLS options: a record owned by the caller from create (or duplicate) to
 * destroy. A null byte range whose length is 0 or less stands for no
 * bytes.
 * ------------------------------------------------------------------- */

qvlink_TlsOptions* qvlink_TlsOptions_createFromFiles(const char* clientCredentialsFilename,
                                                     const char* clientCredentialsPassword,
                                                     const char* trustedCertificatesFilename);
qvlink_TlsOptions* qvlink_TlsOptions_createFromBlobs(const char* clientCredentialsRawData,
                                                     int clientCredentialsRawDataLength,
                                                     const char* clientCredentialsPassword,
                                                     const char* trustedCertificatesRawData,
                                                     int trustedCertificatesRawDataLength);
void qvlink_TlsOptions_setTlsHandshakeTimeoutMs(qvlink_TlsOptions* options, int timeoutMs);
void qvlink_TlsOptions_setCrlFetchTimeoutMs(qvlink_TlsOptions* options, int timeoutMs);
qvlink_TlsOptions* qvlink_TlsOptions_create(void);
qvlink_TlsOptions* qvlink_TlsOptions_duplicate(const qvlink_TlsOptions* options);
void qvlink_TlsOptions_copy(qvlink_TlsOptions* destination, const qvlink_TlsOptions* source);
void qvlink_TlsOptions_destroy(qvlink_TlsOptions* options);

/* ---------------------------------------------------------------------
 * Authorization options and their user, application and token records:
 * each owned by the caller from create (or duplicate) to destroy. The
 * create functions return 0 and the new record in their first argument.
 * qvlink_AuthApplication_destroy and qvlink_AuthToken_destroy are one
 * function under two names.
 * ------------------------------------------------------------------- */

int qvlink_AuthOptions_create_default(qvlink_AuthOptions** options);
int qvlink_AuthOptions_create_forUserMode(qvlink_AuthOptions** options,
                                          const qvlink_AuthUser* user);
int qvlink_AuthOptions_create_forAppMode(qvlink_AuthOptions** options,
                                         const qvlink_AuthApplication* application);
int qvlink_AuthOptions_create_forUserAndAppMode(qvlink_AuthOptions** options,
                                                const qvlink_AuthUser* user,
                                                const qvlink_AuthApplication* application);
int qvlink_AuthOptions_create_forToken(qvlink_AuthOptions** options,
                                       const qvlink_AuthToken* token);
int qvlink_AuthOptions_duplicate(qvlink_AuthOptions** options,
                                 const qvlink_AuthOptions* duplicated);
int qvlink_AuthOptions_copy(qvlink_AuthOptions* lhs, const qvlink_AuthOptions* rhs);
void qvlink_AuthOptions_destroy(qvlink_AuthOptions* options);
int qvlink_AuthUser_createWithLogonName(qvlink_AuthUser** user);
int qvlink_AuthUser_createWithActiveDirectoryProperty(qvlink_AuthUser** user,
                                                      const char* propertyName);
int qvlink_AuthUser_createWithManualOptions(qvlink_AuthUser** user, const char* userId,
                                            const char* ipAddress);
int qvlink_AuthUser_duplicate(qvlink_AuthUser** user, const qvlink_AuthUser* duplicated);
int qvlink_AuthUser_copy(qvlink_AuthUser* lhs, const qvlink_AuthUser* rhs);
void qvlink_AuthUser_destroy(qvlink_AuthUser* user);
int qvlink_AuthApplication_create(qvlink_AuthApplication** application, const char* appName);
int qvlink_AuthApplication_duplicate(qvlink_AuthApplication** application,
                                     const qvlink_AuthApplication* duplicated);
int qvlink_AuthApplication_copy(qvlink_AuthApplication* lhs, const qvlink_AuthApplication* rhs);
void qvlink_AuthApplication_destroy(qvlink_AuthApplication* application);
int qvlink_AuthToken_create(qvlink_AuthToken** token, const char* tokenString);
int qvlink_AuthToken_duplicate(qvlink_AuthToken** token, const qvlink_AuthToken* duplicated);
int qvlink_AuthToken_copy(qvlink_AuthToken* lhs, const qvlink_AuthToken* rhs);
void qvlink_AuthToken_destroy(qvlink_AuthToken* token);

/* ---------------------------------------------------------------------
 * Sessions and abstract sessions
 *
 * An abstract-session handle is the session handle itself. Functions that
 * take a correlation id by pointer fill an UNSET one in with an AUTOGEN
 * id, which the caller then finds on the operation's messages. The
 * qvlink_Session_ and qvlink_AbstractSession_ functions of one operation
 * are one operation under two names. Identities, event queues and request
 * labels are optional wherever they are taken.
 * ------------------------------------------------------------------- */

/* A new session with the options (copied; null: the default options);
 * with a handler, events are delivered to it (on `dispatcher`'s threads
 * when given, else on the session's own thread); without one, the
 * application takes them with qvlink_Session_nextEvent. Destroyed with
 * qvlink_Session_destroy. */
qvlink_Session* qvlink_Session_create(qvlink_SessionOptions* options,
                                      qvlink_EventHandler handler,
                                      qvlink_EventDispatcher* dispatcher, void* userData);
void qvlink_Session_destroy(qvlink_Session* session);

/* The same handle, as an abstract session. */
qvlink_AbstractSession* qvlink_Session_getAbstractSession(qvlink_Session* session);

/* Start: 0 when the session started (or, for the asynchronous start, when
 * the start was accepted), else the failure code; the session reports
 * the outcome with SESSION_STATUS events (SessionStarted, or
 * SessionStartupFailure when no server could be reached). Stop: always 0
 * for a session. Each returns QVLINK_ERROR_ILLEGAL_ARG for a null
 * session. */
int qvlink_Session_start(qvlink_Session* session);
int qvlink_Session_startAsync(qvlink_Session* session);
int qvlink_Session_stop(qvlink_Session* session);
int qvlink_Session_stopAsync(qvlink_Session* session);

/* A session without a handler: 0 and the next event (one reference for
 * the caller), waiting without limit when the time-out is 0, else up to
 * `timeoutInMilliseconds`; on a time-out the event is a new one of type
 * QVLINK_EVENTTYPE_TIMEOUT without messages. A session with a handler:
 * QVLINK_ERROR_ILLEGAL_STATE with `*eventPointer` null. */
int qvlink_Session_nextEvent(qvlink_Session* session, qvlink_Event** eventPointer,
                             unsigned int timeoutInMilliseconds);

/* 0 and the next event when one is queued; non-zero, writing nothing,
 * when none is (or the session has a handler). */
int qvlink_Session_tryNextEvent(qvlink_Session* session, qvlink_Event** eventPointer);

int qvlink_Session_subscribe(qvlink_Session* session,
                             const qvlink_SubscriptionList* subscriptionList,
                             const qvlink_Identity* identity, const char* requestLabel,
                             int requestLabelLen);
int qvlink_Session_resubscribe(qvlink_Session* session,
                               const qvlink_SubscriptionList* resubscriptionList,
                               const char* requestLabel, int requestLabelLen);
int qvlink_Session_resubscribeWithId(qvlink_Session* session,
                                     const qvlink_SubscriptionList* resubscriptionList,
                                     int resubscriptionId, const char* requestLabel,
                                     int requestLabelLen);
int qvlink_Session_unsubscribe(qvlink_Session* session,
                               const qvlink_SubscriptionList* unsubscriptionList);
int qvlink_Session_cancel(qvlink_Session* session, const qvlink_CorrelationId* correlationIds,
                          size_t numCorrelationIds);
int qvlink_Session_setStatusCorrelationId(qvlink_Session* session, const qvlink_Service* service,
                                          const qvlink_Identity* identity,
                                          const qvlink_CorrelationId* correlationId);
int qvlink_Session_sendRequest(qvlink_Session* session, const qvlink_Request* request,
                               qvlink_CorrelationId* correlationId, qvlink_Identity* identity,
                               qvlink_EventQueue* eventQueue, const char* requestLabel,
                               int requestLabelLen);
int qvlink_Session_sendRequestTemplate(qvlink_Session* session,
                                       const qvlink_RequestTemplate* requestTemplate,
                                       qvlink_CorrelationId* correlationId);
int qvlink_Session_createSnapshotRequestTemplate(qvlink_RequestTemplate** requestTemplate,
                                                 qvlink_Session* session,
                                                 const char* subscriptionString,
                                                 const qvlink_Identity* identity,
                                                 qvlink_CorrelationId* correlationId);
int qvlink_Session_sendAuthorizationRequest(qvlink_Session* session,
                                            const qvlink_Request* request,
                                            qvlink_Identity* identity,
                                            qvlink_CorrelationId* correlationId,
                                            qvlink_EventQueue* eventQueue);

/* Opens a service: the synchronous open returns 0 once the service is
 * open, else the failure code; the asynchronous one reports with a
 * SERVICE_STATUS event. */
int qvlink_Session_openService(qvlink_Session* session, const char* serviceName);
int qvlink_Session_openServiceAsync(qvlink_Session* session, const char* serviceName,
                                    qvlink_CorrelationId* correlationId);
int qvlink_Session_generateToken(qvlink_Session* session, qvlink_CorrelationId* correlationId,
                                 qvlink_EventQueue* eventQueue);

/* An open service (no reference for the caller: see qvlink_Service_addRef). */
int qvlink_Session_getService(qvlink_Session* session, qvlink_Service** service,
                              const char* serviceName);

/* A new identity (one reference for the caller). */
qvlink_Identity* qvlink_Session_createIdentity(qvlink_Session* session);
qvlink_Identity* qvlink_Session_createUserHandle(qvlink_Session* session);

int qvlink_AbstractSession_cancel(qvlink_AbstractSession* session,
                                  const qvlink_CorrelationId* correlationIds,
                                  size_t numCorrelationIds);
int qvlink_AbstractSession_sendAuthorizationRequest(qvlink_AbstractSession* session,
                                                    const qvlink_Request* request,
                                                    qvlink_Identity* identity,
                                                    qvlink_CorrelationId* correlationId,
                                                    qvlink_EventQueue* eventQueue);
int qvlink_AbstractSession_openService(qvlink_AbstractSession* session, const char* serviceName);
int qvlink_AbstractSession_openServiceAsync(qvlink_AbstractSession* session,
                                            const char* serviceName,
                                            qvlink_CorrelationId* correlationId);
int qvlink_AbstractSession_generateToken(qvlink_AbstractSession* session,
                                         qvlink_CorrelationId* correlationId,
                                         qvlink_EventQueue* eventQueue);
int qvlink_AbstractSession_generateManualToken(qvlink_AbstractSession* session,
                                               qvlink_CorrelationId* correlationId,
                                               const char* user, const char* manualIp,
                                               qvlink_EventQueue* eventQueue);
int qvlink_AbstractSession_getService(qvlink_AbstractSession* session, qvlink_Service** service,
                                      const char* serviceName);
qvlink_Identity* qvlink_AbstractSession_createIdentity(qvlink_AbstractSession* session);
int qvlink_AbstractSession_generateAuthorizedIdentityAsync(qvlink_AbstractSession* session,
                                                           const qvlink_AuthOptions* authOptions,
                                                           qvlink_CorrelationId* correlationId);
int qvlink_AbstractSession_getAuthorizedIdentity(qvlink_AbstractSession* session,
                                                 const qvlink_CorrelationId* correlationId,
                                                 qvlink_Identity** identity);

/* ---------------------------------------------------------------------
 * Identities: counted; the UserHandle functions are the Identity
 * functions under older names (one address each).
 * ------------------------------------------------------------------- */

int qvlink_Identity_addRef(qvlink_Identity* handle);
void qvlink_Identity_release(qvlink_Identity* handle);

/* 1 when the identity is authorized for the service, else 0. */
int qvlink_Identity_isAuthorized(const qvlink_Identity* handle, const qvlink_Service* service);

/* 1 when the identity holds every entitlement id, else 0. The ids are the
 * INT32 values of `entitlements` when it is given, else the
 * `numEntitlements` ones at `entitlementIds`, which may then be null only
 * for a count of 0 or less. `failedEntitlements` is optional; when given,
 * `*failedEntitlementsCount` is its capacity on entry and the number of
 * ids written on return. */
int qvlink_Identity_hasEntitlements(const qvlink_Identity* handle, const qvlink_Service* service,
                                    const qvlink_Element* entitlements, const int* entitlementIds,
                                    int numEntitlements, int* failedEntitlements,
                                    int* failedEntitlementsCount);
int qvlink_Identity_getSeatType(const qvlink_Identity* handle, int* seatType);

int qvlink_UserHandle_addRef(qvlink_Identity* handle);
void qvlink_UserHandle_release(qvlink_Identity* handle);
int qvlink_UserHandle_hasEntitlements(const qvlink_Identity* handle,
                                      const qvlink_Service* service,
                                      const qvlink_Element* entitlements, const int* entitlementIds,
                                      int numEntitlements, int* failedEntitlements,
                                      int* failedEntitlementsCount);

/* ---------------------------------------------------------------------
 * Subscription lists: owned by the caller from create to destroy. The
 * fields and options arrays may be null when their counts are 0; a null
 * subscription string, without fields or options, adds an entry without
 * a string.
 * ------------------------------------------------------------------- */

qvlink_SubscriptionList* qvlink_SubscriptionList_create(void);
void qvlink_SubscriptionList_destroy(qvlink_SubscriptionList* list);

/* Adds a subscription: the string built from the topic, then "?fields="
 * and the non-empty fields separated by ",", then each non-empty option
 * after "&" (or "?" when nothing was appended yet). */
int qvlink_SubscriptionList_add(qvlink_SubscriptionList* list, const char* subscriptionString,
                                const qvlink_CorrelationId* correlationId, const char** fields,
                                const char** options, size_t numFields, size_t numOptions);
int qvlink_SubscriptionList_addResolved(qvlink_SubscriptionList* list,
                                        const char* subscriptionString,
                                        const qvlink_CorrelationId* correlationId);
int qvlink_SubscriptionList_append(qvlink_SubscriptionList* list,
                                   const qvlink_SubscriptionList* other);
int qvlink_SubscriptionList_clear(qvlink_SubscriptionList* list);

/* The number of entries. */
int qvlink_SubscriptionList_size(const qvlink_SubscriptionList* list);

/* The entry at `index`; QVLINK_ERROR_INDEX_OUT_OF_RANGE past the last. */
int qvlink_SubscriptionList_correlationIdAt(const qvlink_SubscriptionList* list,
                                            qvlink_CorrelationId* result, size_t index);
int qvlink_SubscriptionList_topicStringAt(qvlink_SubscriptionList* list, const char** result,
                                          size_t index);
int qvlink_SubscriptionList_isResolvedAt(qvlink_SubscriptionList* list, int* result,
                                         size_t index);

/* ---------------------------------------------------------------------
 * Subscription iterators: a snapshot of a session's subscriptions taken
 * when the iterator is made. qvlink_SubscriptionItr_destroy is the
 * identity release under another name.
 * ------------------------------------------------------------------- */

qvlink_SubscriptionIterator* qvlink_SubscriptionItr_create(qvlink_Session* session);
void qvlink_SubscriptionItr_destroy(qvlink_SubscriptionIterator* iterator);

/* Moves to the next subscription: 0 with its string (owned by the
 * snapshot), a plain copy of its correlation id and its status; at the
 * end -1, writing nothing, and so on every later call. */
int qvlink_SubscriptionItr_next(qvlink_SubscriptionIterator* iterator,
                                const char** subscriptionString,
                                qvlink_CorrelationId* correlationId, int* status);

/* 1 while the iterator stands on a subscription, else 0 (before the first
 * call of next and after the end). */
int qvlink_SubscriptionItr_isValid(const qvlink_SubscriptionIterator* iterator);

/* ---------------------------------------------------------------------
 * Services: a service handle stands for the service's shared object; the
 * handles that sessions and messages give out carry no reference for the
 * caller (qvlink_Service_addRef takes one, qvlink_Service_release gives it
 * back).
 * ------------------------------------------------------------------- */

int qvlink_Service_addRef(const qvlink_Service* service);
void qvlink_Service_release(const qvlink_Service* service);
const char* qvlink_Service_name(qvlink_Service* service);
const char* qvlink_Service_description(qvlink_Service* service);
const char* qvlink_Service_authorizationServiceName(qvlink_Service* service);
int qvlink_Service_numOperations(qvlink_Service* service);
int qvlink_Service_numEventDefinitions(qvlink_Service* service);

/* Lookups by name or by index: QVLINK_ERROR_ITEM_NOT_FOUND for an unknown
 * name, QVLINK_ERROR_INDEX_OUT_OF_RANGE past the last one. */
int qvlink_Service_getOperation(qvlink_Service* service, qvlink_Operation** operation,
                                const char* nameString, const qvlink_Name* name);
int qvlink_Service_getOperationAt(qvlink_Service* service, qvlink_Operation** operation,
                                  size_t index);
int qvlink_Service_getEventDefinition(qvlink_Service* service,
                                      qvlink_SchemaElementDefinition** definition,
                                      const char* nameString, const qvlink_Name* name);
int qvlink_Service_getEventDefinitionAt(qvlink_Service* service,
                                        qvlink_SchemaElementDefinition** definition,
                                        size_t index);

/* A new request (owned by the caller) of the operation. */
int qvlink_Service_createRequest(qvlink_Service* service, qvlink_Request** request,
                                 const char* operation);
int qvlink_Service_createAuthorizationRequest(qvlink_Service* service, qvlink_Request** request,
                                              const char* operation);
int qvlink_Service_print(const qvlink_Service* service, qvlink_StreamWriter writer, void* stream,
                         int level, int spacesPerLevel);

/* A new empty event (one reference for the caller, qvlink_Event_release
 * gives it back) to fill through an event formatter: a publish event
 * (contribution event for a request-response contribution service, else a
 * subscription event; type 8), an admin event on the service's admin
 * service, or the response event to the request with the correlation id
 * (type 5). */
int qvlink_Service_createPublishEvent(qvlink_Service* service, qvlink_Event** event);
int qvlink_Service_createAdminEvent(qvlink_Service* service, qvlink_Event** event);
int qvlink_Service_createResponseEvent(qvlink_Service* service,
                                       const qvlink_CorrelationId* correlationId,
                                       qvlink_Event** event);

/* ---------------------------------------------------------------------
 * Operations: plain pointers into their service's model.
 * ------------------------------------------------------------------- */

const char* qvlink_Operation_name(qvlink_Operation* operation);
const char* qvlink_Operation_description(qvlink_Operation* operation);
int qvlink_Operation_numResponseDefinitions(qvlink_Operation* operation);
int qvlink_Operation_requestDefinition(qvlink_Operation* operation,
                                       qvlink_SchemaElementDefinition** definition);
int qvlink_Operation_responseDefinition(qvlink_Operation* operation,
                                        qvlink_SchemaElementDefinition** definition,
                                        size_t index);
int qvlink_Operation_responseDefinitionFromName(qvlink_Operation* operation,
                                                qvlink_SchemaElementDefinition** definition,
                                                const qvlink_Name* name);

/* ---------------------------------------------------------------------
 * Requests: owned by the caller from their creation to
 * qvlink_Request_destroy.
 * ------------------------------------------------------------------- */

void qvlink_Request_destroy(qvlink_Request* request);

/* The request's root element (belongs to the request). */
qvlink_Element* qvlink_Request_elements(qvlink_Request* request);

/* A null `correlationId` leaves the route as it is. */
void qvlink_Request_setPreferredRoute(qvlink_Request* request,
                                      qvlink_CorrelationId* correlationId);
int qvlink_Request_getRequestId(const qvlink_Request* request, const char** requestId);

/* ---------------------------------------------------------------------
 * Messages: a message handle stands for the message's shared object; a
 * handle from a message iterator is valid while its event lives.
 * ------------------------------------------------------------------- */

qvlink_Name* qvlink_Message_messageType(const qvlink_Message* message);
const char* qvlink_Message_typeString(const qvlink_Message* message);
const char* qvlink_Message_topicName(const qvlink_Message* message);
qvlink_Service* qvlink_Message_service(const qvlink_Message* message);
int qvlink_Message_numCorrelationIds(const qvlink_Message* message);

/* A plain copy of the id at `index`. */
qvlink_CorrelationId qvlink_Message_correlationId(const qvlink_Message* message, size_t index);
qvlink_Element* qvlink_Message_elements(const qvlink_Message* message);
/* `size` is optional. */
const char* qvlink_Message_privateData(const qvlink_Message* message, size_t* size);

/* QVLINK_MESSAGE_FRAGMENT_... and QVLINK_MESSAGE_RECAPTYPE_... */
int qvlink_Message_fragmentType(const qvlink_Message* message);
int qvlink_Message_recapType(const qvlink_Message* message);
int qvlink_Message_timeReceived(const qvlink_Message* message, qvlink_TimePoint* timeReceived);
int qvlink_Message_print(const qvlink_Message* message, qvlink_StreamWriter writer, void* stream,
                         int level, int spacesPerLevel);
int qvlink_Message_getRequestId(const qvlink_Message* message, const char** requestId);

/* ---------------------------------------------------------------------
 * Schema element and type definitions: plain pointers into their
 * service's model; a null definition or writer is refused as everywhere,
 * and nothing else stores a last error. The print functions hand the
 * whole indented text to the writer in one call and return 0.
 * ------------------------------------------------------------------- */

qvlink_Name* qvlink_SchemaElementDefinition_name(const qvlink_SchemaElementDefinition* element);
const char* qvlink_SchemaElementDefinition_description(
    const qvlink_SchemaElementDefinition* element);
int qvlink_SchemaElementDefinition_status(const qvlink_SchemaElementDefinition* element);
qvlink_SchemaTypeDefinition* qvlink_SchemaElementDefinition_type(
    const qvlink_SchemaElementDefinition* element);
size_t qvlink_SchemaElementDefinition_numAlternateNames(
    const qvlink_SchemaElementDefinition* element);

/* Null past the last alternate name. */
qvlink_Name* qvlink_SchemaElementDefinition_getAlternateName(
    const qvlink_SchemaElementDefinition* element, size_t index);
size_t qvlink_SchemaElementDefinition_minValues(const qvlink_SchemaElementDefinition* element);
size_t qvlink_SchemaElementDefinition_maxValues(const qvlink_SchemaElementDefinition* element);
int qvlink_SchemaElementDefinition_print(const qvlink_SchemaElementDefinition* element,
                                         qvlink_StreamWriter writer, void* stream, int level,
                                         int spacesPerLevel);
void qvlink_SchemaElementDefinition_setUserData(qvlink_SchemaElementDefinition* element,
                                                void* userData);
void* qvlink_SchemaElementDefinition_userData(const qvlink_SchemaElementDefinition* element);

qvlink_Name* qvlink_SchemaTypeDefinition_name(const qvlink_SchemaTypeDefinition* type);
const char* qvlink_SchemaTypeDefinition_description(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_status(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_datatype(const qvlink_SchemaTypeDefinition* type);

/* 1 or 0; each test is one operation under two names. */
int qvlink_SchemaTypeDefinition_isComplexType(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isComplex(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isSimpleType(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isSimple(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isEnumerationType(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isEnumeration(const qvlink_SchemaTypeDefinition* type);
size_t qvlink_SchemaTypeDefinition_numElementDefinitions(const qvlink_SchemaTypeDefinition* type);

/* Null for an unknown name or past the last definition. */
qvlink_SchemaElementDefinition* qvlink_SchemaTypeDefinition_getElementDefinition(
    const qvlink_SchemaTypeDefinition* type, const char* nameString, const qvlink_Name* name);
qvlink_SchemaElementDefinition* qvlink_SchemaTypeDefinition_getElementDefinitionAt(
    const qvlink_SchemaTypeDefinition* type, size_t index);

/* The constants of an enumeration type; null for other types. */
qvlink_ConstantList* qvlink_SchemaTypeDefinition_enumeration(
    const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_print(const qvlink_SchemaTypeDefinition* type,
                                      qvlink_StreamWriter writer, void* stream, int level,
                                      int spacesPerLevel);
void qvlink_SchemaTypeDefinition_setUserData(qvlink_SchemaTypeDefinition* type, void* userData);
void* qvlink_SchemaTypeDefinition_userData(const qvlink_SchemaTypeDefinition* type);

/* ---------------------------------------------------------------------
 * Provider sessions and service registration options (a plain record
 * owned by the caller from create to destroy).
 * ------------------------------------------------------------------- */

typedef void (*qvlink_ProviderEventHandler)(qvlink_Event* event,
                                            qvlink_ProviderSession* session, void* userData);

qvlink_ProviderSession* qvlink_ProviderSession_create(qvlink_SessionOptions* options,
                                                      qvlink_ProviderEventHandler handler,
                                                      qvlink_EventDispatcher* dispatcher,
                                                      void* userData);
void qvlink_ProviderSession_destroy(qvlink_ProviderSession* session);
int qvlink_ProviderSession_start(qvlink_ProviderSession* session);
int qvlink_ProviderSession_startAsync(qvlink_ProviderSession* session);
int qvlink_ProviderSession_stop(qvlink_ProviderSession* session);
int qvlink_ProviderSession_stopAsync(qvlink_ProviderSession* session);
int qvlink_ProviderSession_nextEvent(qvlink_ProviderSession* session, qvlink_Event** eventPointer,
                                     unsigned int timeoutInMilliseconds);
int qvlink_ProviderSession_tryNextEvent(qvlink_ProviderSession* session,
                                        qvlink_Event** eventPointer);
qvlink_AbstractSession* qvlink_ProviderSession_getAbstractSession(
    qvlink_ProviderSession* session);
int qvlink_ProviderSession_registerService(qvlink_ProviderSession* session,
                                           const char* serviceName,
                                           const qvlink_Identity* identity,
                                           qvlink_ServiceRegistrationOptions* registrationOptions);
int qvlink_ProviderSession_registerServiceAsync(
    qvlink_ProviderSession* session, const char* serviceName, const qvlink_Identity* identity,
    qvlink_CorrelationId* correlationId, qvlink_ServiceRegistrationOptions* registrationOptions);
int qvlink_ProviderSession_createTopic(qvlink_ProviderSession* session,
                                       const qvlink_Message* message, qvlink_Topic** topic);
int qvlink_ProviderSession_getTopic(qvlink_ProviderSession* session,
                                    const qvlink_Message* message, qvlink_Topic** topic);
int qvlink_ProviderSession_createTopics(qvlink_ProviderSession* session,
                                        qvlink_TopicList* topicList, int resolveMode,
                                        const qvlink_Identity* identity);
int qvlink_ProviderSession_createTopicsAsync(qvlink_ProviderSession* session,
                                             const qvlink_TopicList* topicList, int resolveMode,
                                             const qvlink_Identity* identity);
int qvlink_ProviderSession_resolve(qvlink_ProviderSession* session,
                                   qvlink_ResolutionList* resolutionList, int resolveMode,
                                   const qvlink_Identity* identity);
int qvlink_ProviderSession_resolveAsync(qvlink_ProviderSession* session,
                                        const qvlink_ResolutionList* resolutionList,
                                        int resolveMode, const qvlink_Identity* identity);
int qvlink_ProviderSession_createServiceStatusTopic(qvlink_ProviderSession* session,
                                                    const qvlink_Service* service,
                                                    qvlink_Topic** topic);
int qvlink_ProviderSession_publish(qvlink_ProviderSession* session, qvlink_Event* event);
int qvlink_ProviderSession_sendResponse(qvlink_ProviderSession* session, qvlink_Event* event,
                                        int isPartialResponse);

int qvlink_ProviderSession_deregisterService(qvlink_ProviderSession* session,
                                             const char* serviceName);
int qvlink_ProviderSession_deleteTopics(qvlink_ProviderSession* session,
                                        const qvlink_Topic** topics, size_t numTopics);
int qvlink_ProviderSession_activateSubServiceCodeRange(qvlink_ProviderSession* session,
                                                       const char* serviceName, int begin,
                                                       int end, int priority);
int qvlink_ProviderSession_deactivateSubServiceCodeRange(qvlink_ProviderSession* session,
                                                         const char* serviceName, int begin,
                                                         int end);
int qvlink_ProviderSession_terminateSubscriptionsOnTopics(qvlink_ProviderSession* session,
                                                          const qvlink_Topic** topics,
                                                          size_t numTopics, const char* message);
int qvlink_ProviderSession_flushPublishedEvents(qvlink_ProviderSession* session,
                                                int* allFlushed, int timeoutMsecs);

qvlink_ServiceRegistrationOptions* qvlink_ServiceRegistrationOptions_create(void);
void qvlink_ServiceRegistrationOptions_destroy(qvlink_ServiceRegistrationOptions* options);
qvlink_ServiceRegistrationOptions* qvlink_ServiceRegistrationOptions_duplicate(
    const qvlink_ServiceRegistrationOptions* options);
void qvlink_ServiceRegistrationOptions_copy(qvlink_ServiceRegistrationOptions* destination,
                                            const qvlink_ServiceRegistrationOptions* source);
void qvlink_ServiceRegistrationOptions_setGroupId(qvlink_ServiceRegistrationOptions* options,
                                                  const char* groupId, unsigned int length);
int qvlink_ServiceRegistrationOptions_getGroupId(qvlink_ServiceRegistrationOptions* options,
                                                 char* groupIdBuffer, int* groupIdLength);
int qvlink_ServiceRegistrationOptions_setServicePriority(
    qvlink_ServiceRegistrationOptions* options, int priority);
int qvlink_ServiceRegistrationOptions_getServicePriority(
    qvlink_ServiceRegistrationOptions* options);

/* QVLINK_REGISTRATIONPARTS_... bits. */
void qvlink_ServiceRegistrationOptions_setPartsToRegister(
    qvlink_ServiceRegistrationOptions* options, int parts);
int qvlink_ServiceRegistrationOptions_getPartsToRegister(
    qvlink_ServiceRegistrationOptions* options);
int qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(
    qvlink_ServiceRegistrationOptions* options, int begin, int end, int priority);
void qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges(
    qvlink_ServiceRegistrationOptions* options);

/* ---------------------------------------------------------------------
 * Test utilities and message properties
 *
 * Each returns 0 or an error code and stores the code and its text in
 * the calling thread's last-error record on failure; the first failed
 * check decides.
 *
 * qvlink_TestUtil_serializeService (table entry 77): writes the service's
 * XML service-definition document (the definition's name and version,
 * the service, the schema; 4 spaces per level, wrapped before column 80,
 * UTF-8 declaration) through `writer`. The writer is called exactly once,
 * after the whole text was made, with the text, its length in bytes (no
 * NUL counted, no NUL written) and `stream`; its result is ignored, so a
 * writer that fails must remember that itself. Checks: null writer
 * 0x20002 "Null StreamWriter", null stream 0x20002 "Null Stream", null
 * service 0x20002 "Null Service."; a service that holds no schema, or
 * whose document cannot be encoded, 6 "Failed to serialize service using
 * XML encoder" without a writer call. The service is any service handle
 * (a session's, a message's or a deserialised one); no reference is taken
 * from the caller.
 *
 * qvlink_TestUtil_deserializeService (entry 76): the test service of the
 * XML document in `schemaLength` bytes at `schema` (no NUL needed), handed
 * out with one reference (qvlink_Service_release gives it back). Null text
 * 0x20002 "Null Schema", null out 0x20002 "Null Service."; a text that
 * does not decode 0x20002 "Failed to decode the input schema."; no service
 * in it 0x20002 "Service definition does not contain any services."; the
 * model cannot be built 6 "Failed to parse service definition."; no built
 * service named like the first one 6 "Service with this name is not found
 * in the service list.".
 *
 * qvlink_TestUtil_getAdminMessageDefinition (entry 79): the definition of
 * the admin message `messageName` from the process-wide admin service
 * (valid until the process ends). Null name 0x20002 "Null Message name.",
 * null out 0x20002 "Null definition ptr."; no such message: `*definition`
 * null and 0x20002 "Invalid Message name.".
 *
 * qvlink_TestUtil_createTopic (entry 78): a new test topic of `service`
 * with the topic string "//test/testtopic" (also its resolved topic
 * string) and topic id 0; when `isActive` is non-zero its creation count
 * is 1 and it is active, otherwise 0 and inactive. The topic comes with
 * one reference; no exported function releases it. Null service 0x20002
 * "Null Service.", null out 0x20002 "Null Topic.".
 *
 * qvlink_TestUtil_createEvent (entry 80): a new empty test event of
 * `eventType` (any value, reported by qvlink_Event_eventType) with one
 * reference for the caller; null out 0x20002 "Null Event.".
 *
 * qvlink_TestUtil_appendMessage (entry 81): appends to a test event a
 * message of the element definition `messageType` carrying a copy of
 * `properties`, and gives a message formatter over it (one reference for
 * the caller). Refusals, in order: 0x20002 "Null Event.", "Null Message
 * Formatter.", "Null Message Schema.", "Null Message Properties.",
 * "Attempting to append a test message to a non-test event.", and 0x20002
 * with the reason when the message type has an element the formatter
 * cannot fill from text (for example "Unsupported type found in schema:
 * DECIMAL"); nothing is appended then.
 *
 * Message properties: a plain record owned by the caller (create or copy,
 * then destroy).
 * ------------------------------------------------------------------- */

int qvlink_TestUtil_deserializeService(const char* schema, size_t schemaLength,
                                       qvlink_Service** service);
int qvlink_TestUtil_serializeService(qvlink_StreamWriter writer, void* stream,
                                     const qvlink_Service* service);
int qvlink_TestUtil_createTopic(qvlink_Topic** topic, qvlink_Service* service, int isActive);
int qvlink_TestUtil_getAdminMessageDefinition(qvlink_SchemaElementDefinition** definition,
                                              const qvlink_Name* messageName);
int qvlink_TestUtil_createEvent(qvlink_Event** event, int eventType);
int qvlink_TestUtil_appendMessage(qvlink_MessageFormatter** formatter, qvlink_Event* event,
                                  const qvlink_SchemaElementDefinition* messageType,
                                  const qvlink_MessageProperties* properties);

int qvlink_MessageProperties_create(qvlink_MessageProperties** properties);
void qvlink_MessageProperties_destroy(qvlink_MessageProperties* properties);
int qvlink_MessageProperties_copy(qvlink_MessageProperties** destination,
                                  const qvlink_MessageProperties* source);
int qvlink_MessageProperties_assign(qvlink_MessageProperties* lhs,
                                    const qvlink_MessageProperties* rhs);
int qvlink_MessageProperties_setCorrelationIds(qvlink_MessageProperties* properties,
                                               const qvlink_CorrelationId* correlationIds,
                                               size_t correlationIdsCount);
int qvlink_MessageProperties_setRecapType(qvlink_MessageProperties* properties, int recap,
                                          int fragment);
int qvlink_MessageProperties_setTimeReceived(qvlink_MessageProperties* properties,
                                             const qvlink_HighPrecisionDatetime* timestamp);
int qvlink_MessageProperties_setService(qvlink_MessageProperties* properties,
                                        const qvlink_Service* service);
int qvlink_MessageProperties_setRequestId(qvlink_MessageProperties* properties,
                                          const char* requestId);

/* ---------------------------------------------------------------------
 * Message formatters: a formatter fills one message, the one
 * qvlink_TestUtil_appendMessage appended to a test event, through that
 * message's builder; each function checks its handle (the setters also
 * their element name) and returns the builder's result. The setters set a
 * named sub-element of the current element, push and pop move through the
 * element stack, the appenders add to the current (array) element. A
 * date-time is checked before the handle; a qvlink_Datetime is taken with
 * no picoseconds. qvlink_MessageFormatter_copy hands out
 * `original` with one more reference; qvlink_MessageFormatter_assign puts
 * `rhs` (with one more reference) in place of `*lhs` and releases the
 * reference `*lhs` held. The release is the common one above.
 * ------------------------------------------------------------------- */

int qvlink_MessageFormatter_setValueBool(qvlink_MessageFormatter* formatter,
                                         const qvlink_Name* typeName, int value);
int qvlink_MessageFormatter_setValueChar(qvlink_MessageFormatter* formatter,
                                         const qvlink_Name* typeName, char value);
int qvlink_MessageFormatter_setValueInt32(qvlink_MessageFormatter* formatter,
                                          const qvlink_Name* typeName, int32_t value);
int qvlink_MessageFormatter_setValueInt64(qvlink_MessageFormatter* formatter,
                                          const qvlink_Name* typeName, int64_t value);
int qvlink_MessageFormatter_setValueFloat32(qvlink_MessageFormatter* formatter,
                                            const qvlink_Name* typeName, float value);
int qvlink_MessageFormatter_setValueFloat64(qvlink_MessageFormatter* formatter,
                                            const qvlink_Name* typeName, double value);
int qvlink_MessageFormatter_setValueDatetime(qvlink_MessageFormatter* formatter,
                                             const qvlink_Name* typeName,
                                             const qvlink_Datetime* value);
int qvlink_MessageFormatter_setValueHighPrecisionDatetime(
    qvlink_MessageFormatter* formatter, const qvlink_Name* typeName,
    const qvlink_HighPrecisionDatetime* value);
int qvlink_MessageFormatter_setValueString(qvlink_MessageFormatter* formatter,
                                           const qvlink_Name* typeName, const char* value);
int qvlink_MessageFormatter_setValueFromName(qvlink_MessageFormatter* formatter,
                                             const qvlink_Name* typeName,
                                             const qvlink_Name* value);
int qvlink_MessageFormatter_setValueNull(qvlink_MessageFormatter* formatter,
                                         const qvlink_Name* typeName);
int qvlink_MessageFormatter_pushElement(qvlink_MessageFormatter* formatter,
                                        const qvlink_Name* typeName);
int qvlink_MessageFormatter_popElement(qvlink_MessageFormatter* formatter);
int qvlink_MessageFormatter_appendValueBool(qvlink_MessageFormatter* formatter, int value);
int qvlink_MessageFormatter_appendValueChar(qvlink_MessageFormatter* formatter, char value);
int qvlink_MessageFormatter_appendValueInt32(qvlink_MessageFormatter* formatter, int32_t value);
int qvlink_MessageFormatter_appendValueInt64(qvlink_MessageFormatter* formatter, int64_t value);
int qvlink_MessageFormatter_appendValueFloat32(qvlink_MessageFormatter* formatter, float value);
int qvlink_MessageFormatter_appendValueFloat64(qvlink_MessageFormatter* formatter, double value);
int qvlink_MessageFormatter_appendValueDatetime(qvlink_MessageFormatter* formatter,
                                                const qvlink_Datetime* value);
int qvlink_MessageFormatter_appendValueHighPrecisionDatetime(
    qvlink_MessageFormatter* formatter, const qvlink_HighPrecisionDatetime* value);
int qvlink_MessageFormatter_appendValueString(qvlink_MessageFormatter* formatter,
                                              const char* value);
int qvlink_MessageFormatter_appendValueFromName(qvlink_MessageFormatter* formatter,
                                                const qvlink_Name* value);
int qvlink_MessageFormatter_appendElement(qvlink_MessageFormatter* formatter);
/* Fill the message of a formatter from qvlink_TestUtil_appendMessage from
 * JSON (an object) or XML (any root element) text whose members or child
 * elements are the message's elements by name. 0; 0x20002 "Null
 * formatter." or "Null Message." for a null argument; 0x20002 "Error
 * parsing input string" when the text does not decode into the message's
 * shape (the message is untouched); 6 with the reason when filling stops
 * (a choice left empty: "Empty choices are not valid!", or the message's
 * own refusal), the elements set before staying set; 0x10009 for a
 * formatter that holds no message type. */
int qvlink_MessageFormatter_FormatMessageJson(qvlink_MessageFormatter* formatter,
                                              const char* message);
int qvlink_MessageFormatter_FormatMessageXml(qvlink_MessageFormatter* formatter,
                                             const char* message);
int qvlink_MessageFormatter_copy(qvlink_MessageFormatter** formatter,
                                 const qvlink_MessageFormatter* original);
int qvlink_MessageFormatter_assign(qvlink_MessageFormatter** lhs,
                                   const qvlink_MessageFormatter* rhs);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif
