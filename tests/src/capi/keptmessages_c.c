/*
 * What a C application keeps stays valid (run by
 * testing/platformsim/runwithsim.py with "127.0.0.1 PORT consumer" or
 * "127.0.0.1 PORT provider").
 *
 * The application keeps every event it takes and every message of it
 * (qvlink_Event_addRef, qvlink_Message_addRef) and writes down, on arrival,
 * everything it can read of each message: its header, its correlation ids
 * (an application's managed pointer among them), its private data, its
 * print form and every element reached from it through the element
 * getters, with their definitions. It then stops and destroys the session
 * (having released its iterators, its service handles and its identity),
 * reads every kept message and every kept event again and compares with
 * what it wrote down, and releases them. Under AddressSanitizer a read of
 * memory that went with the session fails the run.
 *
 * The consumer runs against a simulator serving the tick, reference-data
 * and authorization services and sending subscription data behind its
 * answer to the subscription; it must have kept session, admin (slow
 * consumer), service and token status, authorization success and
 * revocation, a response, subscription status and subscription data (a
 * self-describing tick read in place, a schema-based tick decoded into
 * fields, and one carrying private data).
 *
 * The provider runs against a simulator that registers its services,
 * subscribes to one of its topics and sends it a permission request, a
 * service request and a request it then cancels; it must have kept
 * session and service status, topic status, the requests and the
 * cancellation, and the response event it made itself.
 *
 * Exits 0 when every check holds.
 */

#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "include/qvlink/qvlink.h"
#include "testing/capplication.h"

/* ---------------------------------------------------------------------
 * A growing text
 * ------------------------------------------------------------------- */

typedef struct Text {
    /* NULL until the first append, then a terminated string on the heap. Whoever holds the Text,
       or takes over this pointer, has to free it. */
    char* data;
    /* Counts the characters without the terminator. */
    size_t length;
    /* Counts the allocated bytes, the terminator's among them. */
    size_t capacity;
} Text;

/* Appends `length` bytes and terminates the text again. A Text of all zeros is a valid empty one,
   since realloc of NULL allocates anew. */
static void textAppend(Text* text, const char* data, size_t length)
{
    if (text->length + length + 1 > text->capacity) {
        /* Starts at 256 and doubles until the text fits: appending 300 bytes to an empty text
           needs 301, so the capacity becomes 512. */
        size_t capacity = text->capacity ? text->capacity : 256;
        while (text->length + length + 1 > capacity) {
            capacity *= 2;
        }
        text->data = (char*)realloc(text->data, capacity);
        /* Running out of memory ends the program here, so callers have no failure to check. */
        if (text->data == NULL) {
            abort();
        }
        text->capacity = capacity;
    }
    memcpy(text->data + text->length, data, length);
    text->length += length;
    /* The extra byte asked for above is for this terminator, which lets strcmp and strstr read the
       text at any time. */
    text->data[text->length] = '\0';
}

/* Formats through a fixed buffer, so a single call adds at most 511 characters. Longer output,
   such as that of the message printer, goes through textWriter, which has no such limit. */
static void textPrintf(Text* text, const char* format, ...)
{
    char line[512];
    int length;
    va_list arguments;
    va_start(arguments, format);
    length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0) {
        /* vsnprintf returns the length the whole output would have had. For a result of 600 the
           buffer holds 511 characters and a terminator, so 511 are appended. */
        textAppend(text, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    }
}

/* The callback handed to the library's print functions; `stream` is the Text to append to. It may
   be called with pieces of any length, and an empty piece adds nothing. */
static int textWriter(const char* data, int length, void* stream)
{
    if (length > 0) {
        textAppend((Text*)stream, data, (size_t)length);
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * The application's managed pointer: every copy the library makes is
 * counted, every release uncounts one.
 * ------------------------------------------------------------------- */

typedef struct Subscriber {
    const char* name;
} Subscriber;

/* Static, so the address in the correlation ids and the name behind it stay valid after the
   session is destroyed. */
static Subscriber g_subscriber = {"ticks of IBM"};
static Subscriber g_requester = {"lookup of IBM"};
/* The ids that managedId builds are not counted, just the copies made through countedManager. The
   count therefore has to come back to 0 once everything kept is released. */
static int g_liveCopies = 0;

static int countedManager(qvlink_ManagedPtr* destination, const qvlink_ManagedPtr* source,
                          int operation)
{
    /* The assignment copies the manager function too, so the copy is later destroyed through this
       same function and uncounted there. */
    if (operation == QVLINK_MANAGEDPTR_COPY) {
        *destination = *source;
        ++g_liveCopies;
    }
    else if (operation == QVLINK_MANAGEDPTR_DESTROY) {
        --g_liveCopies;
    }
    return 0;
}

/* Builds a pointer correlation id for `subscriber`. `marker` tells the ids apart in the recorded
   text: 1 for the subscription, 2 for the lookup, 3 for the service registration. */
static qvlink_CorrelationId managedId(Subscriber* subscriber, unsigned marker)
{
    qvlink_CorrelationId id;
    /* Clears the user data words that are not set below, so that they print as 0 in both readings. */
    memset(&id, 0, sizeof id);
    /* The size sits in the low byte and the type starts at bit 8, which is where
       describeCorrelationId reads it back. */
    id.header = QVLINK_CORRELATIONID_SIZE | (QVLINK_CORRELATION_TYPE_POINTER << 8);
    id.value.ptrValue.pointer.pointer = subscriber;
    id.value.ptrValue.userData[0].bits = marker;
    /* Fills the last of the four words, so that a copy which lost the end of the user data would
       show in the text. */
    id.value.ptrValue.userData[3].bits = 0x0123456789abcdefULL;
    id.value.ptrValue.manager.function = countedManager;
    return id;
}

/* ---------------------------------------------------------------------
 * Everything readable of a message
 * ------------------------------------------------------------------- */

static void describeCorrelationId(Text* text, qvlink_CorrelationId id)
{
    /* Shifts the size byte away and keeps the four bits of the type. */
    const unsigned type = (id.header >> 8) & 0xfu;
    textPrintf(text, "cid header=%08x", (unsigned)id.header);
    if (type == QVLINK_CORRELATION_TYPE_POINTER) {
        const qvlink_ManagedPtr* pointer = &id.value.ptrValue;
        /* `counted` records whether the copy in the message still names this program's manager
           function, without which its release would not be counted. */
        textPrintf(text, " pointer=%p user=%llx,%llx,%llx,%llx counted=%d",
                   pointer->pointer.pointer, (unsigned long long)pointer->userData[0].bits,
                   (unsigned long long)pointer->userData[1].bits,
                   (unsigned long long)pointer->userData[2].bits,
                   (unsigned long long)pointer->userData[3].bits,
                   pointer->manager.function == countedManager);
        /* The pointer is followed just when it is one of this program's own two objects; any other
           address is printed but not read. */
        if (pointer->pointer.pointer == &g_subscriber || pointer->pointer.pointer == &g_requester) {
            textPrintf(text, " names=%s", ((const Subscriber*)pointer->pointer.pointer)->name);
        }
    }
    else {
        textPrintf(text, " value=%llu", (unsigned long long)id.value.intValue);
    }
    textAppend(text, "\n", 1);
}

static void describeDatetime(Text* text, const qvlink_HighPrecisionDatetime* value)
{
    const qvlink_Datetime* d = &value->datetime;
    /* Prints the mask next to all the fields instead of choosing fields by it, so a change in any
       of them shows in the comparison. */
    textPrintf(text, "parts=%02x %04u-%02u-%02u %02u:%02u:%02u.%03u+%09u offset=%d", d->parts,
               d->year, d->month, d->day, d->hours, d->minutes, d->seconds, d->milliseconds,
               (unsigned)value->picoseconds, d->offset);
}

/* One value of a scalar element, read by the getter of its type, then as
 * text. */
static void describeValue(Text* text, const qvlink_Element* element, int datatype,
                          unsigned index)
{
    const char* string = NULL;
    int rc = 0;
    switch (datatype) {
      case QVLINK_DATATYPE_BOOL: {
        /* Starts at a value that is no boolean, so a read that wrote nothing can be told from
           false. The other cases start from fixed values too, which keeps the text the same on
           both readings even when a getter fails. */
        int value = -1;
        rc = qvlink_Element_getValueAsBool(element, &value, index);
        textPrintf(text, "bool %d", value);
      } break;
      case QVLINK_DATATYPE_CHAR: {
        char value = 0;
        rc = qvlink_Element_getValueAsChar(element, &value, index);
        textPrintf(text, "char %d", value);
      } break;
      case QVLINK_DATATYPE_INT32: {
        int32_t value = 0;
        rc = qvlink_Element_getValueAsInt32(element, &value, index);
        textPrintf(text, "int32 %ld", (long)value);
      } break;
      case QVLINK_DATATYPE_INT64: {
        int64_t value = 0;
        rc = qvlink_Element_getValueAsInt64(element, &value, index);
        textPrintf(text, "int64 %lld", (long long)value);
      } break;
      case QVLINK_DATATYPE_FLOAT32: {
        float value = 0;
        rc = qvlink_Element_getValueAsFloat32(element, &value, index);
        /* Nine significant digits tell any two float values apart; the double below needs 17 for
           the same. */
        textPrintf(text, "float32 %.9g", (double)value);
      } break;
      case QVLINK_DATATYPE_FLOAT64: {
        double value = 0;
        rc = qvlink_Element_getValueAsFloat64(element, &value, index);
        textPrintf(text, "float64 %.17g", value);
      } break;
      case QVLINK_DATATYPE_DATE:
      case QVLINK_DATATYPE_TIME:
      case QVLINK_DATATYPE_DATETIME: {
        qvlink_HighPrecisionDatetime value;
        /* Cleared first, because all fields are printed, also after a failed read. */
        memset(&value, 0, sizeof value);
        rc = qvlink_Element_getValueAsHighPrecisionDatetime(element, &value, index);
        textAppend(text, "datetime ", 9);
        describeDatetime(text, &value);
      } break;
      case QVLINK_DATATYPE_ENUMERATION: {
        qvlink_Name* value = NULL;
        rc = qvlink_Element_getValueAsName(element, &value, index);
        /* The name stays NULL when the getter fails, and NULL must not reach qvlink_Name_string. */
        textPrintf(text, "name %s", value ? qvlink_Name_string(value) : "(none)");
      } break;
      /* Other types have no getter of their own here: `rc` stays 0 and their value is recorded
         through the string getter below. */
      default: break;
    }
    textPrintf(text, " rc=%x", (unsigned)rc);
    /* Each type is read as a string as well. A refused conversion is no failure of the test: its
       code goes into the text and has to be the same when read again. */
    rc = qvlink_Element_getValueAsString(element, &string, index);
    textPrintf(text, " text rc=%x", (unsigned)rc);
    if (rc == 0 && string) {
        textPrintf(text, " \"%s\"", string);
    }
    textAppend(text, "\n", 1);
}

/* Writes one element and, by recursion, all below it, indented by two spaces per level. It reads
   without changing or releasing anything, so it can run again on the same element after the
   session has gone. */
static void describeElement(Text* text, const qvlink_Element* element, int depth)
{
    qvlink_SchemaElementDefinition* definition;
    int datatype;
    size_t i;
    /* Bounds the recursion: with the root at depth 0, elements down to depth 16 are written and
       one at depth 17 is replaced by a line of text. */
    if (depth > 16) {
        textAppend(text, "too deep\n", 9);
        return;
    }
    datatype = qvlink_Element_datatype(element);
    /* The `%*s` with an empty string prints depth * 2 spaces, as in the lines below. */
    textPrintf(text, "%*selement %s type=%d complex=%d array=%d null=%d readOnly=%d values=%u "
                     "elements=%u\n",
               depth * 2, "", qvlink_Element_nameString(element), datatype,
               qvlink_Element_isComplexType(element), qvlink_Element_isArray(element),
               qvlink_Element_isNull(element), qvlink_Element_isReadOnly(element),
               (unsigned)qvlink_Element_numValues(element),
               (unsigned)qvlink_Element_numElements(element));
    /* An element may come without a definition; its values are then written all the same. */
    definition = qvlink_Element_definition(element);
    if (definition) {
        qvlink_SchemaTypeDefinition* type = qvlink_SchemaElementDefinition_type(definition);
        const char* description = qvlink_SchemaElementDefinition_description(definition);
        textPrintf(text, "%*sdefinition %s \"%s\" values %u-%u type %s\n", depth * 2, "",
                   qvlink_Name_string(qvlink_SchemaElementDefinition_name(definition)),
                   description ? description : "",
                   (unsigned)qvlink_SchemaElementDefinition_minValues(definition),
                   (unsigned)qvlink_SchemaElementDefinition_maxValues(definition),
                   type ? qvlink_Name_string(qvlink_SchemaTypeDefinition_name(type)) : "(none)");
        /* The definition goes through the library's own printer too, which reads what lies beneath
           it and not just the fields named above. */
        qvlink_SchemaElementDefinition_print(definition, textWriter, text, 1, 2);
    }
    /* Arrays have to be tested first: an array of sequences or choices carries the same datatype
       as a single one and would otherwise be read as one. */
    if (qvlink_Element_isArray(element)) {
        for (i = 0; i < qvlink_Element_numValues(element); ++i) {
            if (datatype == QVLINK_DATATYPE_SEQUENCE || datatype == QVLINK_DATATYPE_CHOICE) {
                qvlink_Element* item = NULL;
                /* Items that are themselves elements are described by recursion; describeValue
                   handles scalars alone. */
                if (qvlink_Element_getValueAsElement(element, &item, (unsigned)i) == 0 && item) {
                    describeElement(text, item, depth + 1);
                }
            }
            else {
                textPrintf(text, "%*s[%u] ", depth * 2 + 2, "", (unsigned)i);
                describeValue(text, element, datatype, (unsigned)i);
            }
        }
    }
    else if (datatype == QVLINK_DATATYPE_CHOICE) {
        qvlink_Element* choice = NULL;
        /* A choice leads to one element at most, the selected one; with none selected, nothing is
           written below it. */
        if (qvlink_Element_getChoice(element, &choice) == 0 && choice) {
            describeElement(text, choice, depth + 1);
        }
    }
    else if (datatype == QVLINK_DATATYPE_SEQUENCE) {
        for (i = 0; i < qvlink_Element_numElements(element); ++i) {
            qvlink_Element* child = NULL;
            if (qvlink_Element_getElementAt(element, &child, (unsigned)i) == 0 && child) {
                qvlink_Element* byName = NULL;
                describeElement(text, child, depth + 1);
                /* The same child found by its name. */
                if (qvlink_Element_getElement(element, &byName,
                                              qvlink_Element_nameString(child), NULL) != 0 ||
                    byName != child) {
                    textAppend(text, "  not found by name\n", 20);
                }
            }
        }
    }
    else if (!qvlink_Element_isNull(element)) {
        textPrintf(text, "%*s", depth * 2 + 2, "");
        describeValue(text, element, datatype, 0);
    }
}

/* Writes all that the message getters give, as text that can be compared. Whatever lies in
   `message` is borrowed, so nothing is released here, and the caller has to hold the message
   during the call. */
static void describeMessage(Text* text, const qvlink_Message* message)
{
    qvlink_Service* service = qvlink_Message_service(message);
    qvlink_Element* elements = qvlink_Message_elements(message);
    /* Not all messages have a topic or a service, and both may be NULL; the text then says
       "(none)", since printing NULL with %s is undefined. */
    const char* topic = qvlink_Message_topicName(message);
    const char* requestId = NULL;
    const char* privateData;
    size_t privateSize = 0;
    qvlink_TimePoint received = 0;
    int rc;
    int i;
    textPrintf(text, "message %s (%s) topic=%s service=%s\n", qvlink_Message_typeString(message),
               qvlink_Name_string(qvlink_Message_messageType(message)), topic ? topic : "(none)",
               service ? qvlink_Service_name(service) : "(none)");
    for (i = 0; i < qvlink_Message_numCorrelationIds(message); ++i) {
        describeCorrelationId(text, qvlink_Message_correlationId(message, (size_t)i));
    }
    /* Having no request id or receive time is no failure here. The return code is recorded and the
       value printed just when the code is 0. */
    rc = qvlink_Message_getRequestId(message, &requestId);
    textPrintf(text, "fragment=%d recap=%d requestId rc=%x %s\n",
               qvlink_Message_fragmentType(message), qvlink_Message_recapType(message),
               (unsigned)rc, rc == 0 && requestId ? requestId : "");
    rc = qvlink_Message_timeReceived(message, &received);
    textPrintf(text, "timeReceived rc=%x %lld\n", (unsigned)rc, rc == 0 ? (long long)received : 0);
    privateData = qvlink_Message_privateData(message, &privateSize);
    textPrintf(text, "privateData %u:", (unsigned)privateSize);
    /* Two hex digits per byte, through unsigned char so that bytes above 7f are not sign-extended.
       Eight bytes 1 to 8 give "privateData 8: 01 02 03 04 05 06 07 08", the form consumerLife
       looks for. */
    for (i = 0; privateData && i < (int)privateSize; ++i) {
        textPrintf(text, " %02x", (unsigned char)privateData[i]);
    }
    textAppend(text, "\n", 1);
    /* The library's print form comes on top of the walk below, so both ways of reading the message
       are compared. */
    qvlink_Message_print(message, textWriter, text, 0, 4);
    if (elements) {
        describeElement(text, elements, 0);
    }
}

/* ---------------------------------------------------------------------
 * What the application keeps
 * ------------------------------------------------------------------- */

#define MAX_KEPT 256

typedef struct KeptMessage {
    /* Stored beside the message, because countKept needs the event's type and looks at messages
       alone. */
    int eventType;
    /* Held by the reference that keepEvent takes and readAgainAndRelease gives back. */
    const qvlink_Message* message;
    /* Taken over from a Text and freed together with the message's reference. */
    char* seen; /* what was read on arrival */
} KeptMessage;

typedef struct KeptEvent {
    /* Holds a reference of its own, independent of those on its messages. */
    const qvlink_Event* event;
    char* seen; /* every message, as read on arrival */
} KeptEvent;

static KeptMessage g_messages[MAX_KEPT];
static int g_numMessages = 0;
static KeptEvent g_events[MAX_KEPT];
static int g_numEvents = 0;

/* Everything readable of the event's messages, through a new iterator. */
static void describeEvent(Text* text, const qvlink_Event* event)
{
    /* A new iterator starts at the first message again, so the same event can be described on
       arrival and once more at the end. */
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* message = NULL;
    textPrintf(text, "event type %d\n", qvlink_Event_eventType(event));
    while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
        describeMessage(text, message);
    }
    qvlink_MessageIterator_destroy(iterator);
}

/* Keeps the event and each of its messages, with what was read of them. */
static void keepEvent(const qvlink_Event* event)
{
    qvlink_MessageIterator* iterator;
    qvlink_Message* message = NULL;
    Text all = {NULL, 0, 0};
    const int type = qvlink_Event_eventType(event);
    /* Timeouts carry nothing to compare and would fill the table during long waits. Once 256
       events are kept, further ones are skipped together with their messages. */
    if (type == QVLINK_EVENTTYPE_TIMEOUT || g_numEvents == MAX_KEPT) {
        return;
    }
    iterator = qvlink_MessageIterator_create(event);
    while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
        Text one = {NULL, 0, 0};
        describeMessage(&one, message);
        printf("kept %d: %s\n", type, qvlink_Message_typeString(message));
        if (g_numMessages < MAX_KEPT) {
            /* Without this reference the message would be held by its event alone. With it, the
               message can be read after the event's own reference is given back. */
            CHECK(qvlink_Message_addRef(message) == 0);
            g_messages[g_numMessages].eventType = type;
            g_messages[g_numMessages].message = message;
            /* The text moves into the table and must not be freed here; in the branch below, where
               nothing is kept, it is freed at once. */
            g_messages[g_numMessages].seen = one.data;
            ++g_numMessages;
        }
        else {
            free(one.data);
        }
    }
    qvlink_MessageIterator_destroy(iterator);
    /* Reads the messages a second time, now through the event, because the event is later compared
       as a whole through a new iterator as well. */
    describeEvent(&all, event);
    /* Added to the caller's reference and not in place of it: the caller still releases the event
       after this call. */
    CHECK(qvlink_Event_addRef(event) == 0);
    g_events[g_numEvents].event = event;
    g_events[g_numEvents].seen = all.data;
    ++g_numEvents;
}

/* The number of kept messages of `eventType` whose type is `messageType`. */
static int countKept(int eventType, const char* messageType)
{
    int count = 0;
    int i;
    for (i = 0; i < g_numMessages; ++i) {
        /* Reads the type from the kept message itself and needs no session, so main can count
           after the session is destroyed. */
        if (g_messages[i].eventType == eventType &&
            strcmp(qvlink_Message_typeString(g_messages[i].message), messageType) == 0) {
            ++count;
        }
    }
    return count;
}

/* The session whose events are taken: a consumer or a provider session. */
static qvlink_Session* g_session = NULL;
/* A run sets one of the two pointers, and nextEvent takes the provider's when `g_session` is NULL. */
static qvlink_ProviderSession* g_providerSession = NULL;

/* The session's next event, waiting at most 1 s. */
static int nextEvent(qvlink_Event** event)
{
    return g_session ? qvlink_Session_nextEvent(g_session, event, 1000)
                     : qvlink_ProviderSession_nextEvent(g_providerSession, event, 1000);
}

/* Takes the session's events (keeping each) for at most `rounds` waits of
 * 1 s until `count` messages of `messageType` in events of `eventType`
 * were kept; returns 1 when they were. */
static int awaitKept(int eventType, const char* messageType, int count, int rounds)
{
    int round;
    /* What is already kept counts first, so a message that came during an earlier wait satisfies
       this one without waiting. The count covers the whole run: a second message of one kind has
       to be awaited with a count of 2. */
    for (round = 0; round < rounds && countKept(eventType, messageType) < count; ++round) {
        qvlink_Event* event = NULL;
        /* A wait that brought no event still uses up a round, so 20 rounds end after about 20 s of
           silence. Each event taken costs a round as well. */
        if (nextEvent(&event) != 0 || event == NULL) {
            continue;
        }
        keepEvent(event);
        /* Gives back the reference that came with nextEvent; the one taken by keepEvent keeps the
           event. */
        qvlink_Event_release(event);
    }
    return countKept(eventType, messageType) >= count;
}

/* The text of the token in the first kept TokenGenerationSuccess. */
static const char* keptToken(void)
{
    /* The returned text belongs to the kept message and stays valid until readAgainAndRelease lets
       that message go. The caller must not free it. */
    int i;
    for (i = 0; i < g_numMessages; ++i) {
        qvlink_Element* token = NULL;
        const char* value = NULL;
        const qvlink_Message* message = g_messages[i].message;
        /* The order matters: the "token" element is looked up just in a message of the right type,
           and its value is read once the element was found. */
        if (strcmp(qvlink_Message_typeString(message), "TokenGenerationSuccess") == 0 &&
            qvlink_Element_getElement(qvlink_Message_elements(message), &token, "token",
                                      NULL) == 0 &&
            qvlink_Element_getValueAsString(token, &value, 0) == 0) {
            return value;
        }
    }
    return NULL;
}

/* ---------------------------------------------------------------------
 * The session's life
 * ------------------------------------------------------------------- */

static const char* const k_TICKS_TOPIC = "//zelqor/ticks/IBM";

/* Opens the authorization service, has a token generated and sends it with the request for
   `identity`. Each step waits for the message the next one depends on, and each wait also keeps
   whatever else arrives. */
static void authorize(qvlink_Session* session, qvlink_Identity* identity)
{
    qvlink_Service* service = NULL;
    qvlink_Request* request = NULL;
    const char* token;
    qvlink_CorrelationId tokenId;
    memset(&tokenId, 0, sizeof tokenId);
    CHECK(qvlink_Session_openService(session, "//kvr/apiauth") == 0);
    /* The service can be fetched by getService once it is open, so this wait has to come before
       it. */
    CHECK(awaitKept(QVLINK_EVENTTYPE_SERVICE_STATUS, "ServiceOpened", 1, 20));
    CHECK(qvlink_Session_generateToken(session, &tokenId, NULL) == 0);
    CHECK(awaitKept(QVLINK_EVENTTYPE_TOKEN_STATUS, "TokenGenerationSuccess", 1, 20));
    /* The token comes out of the kept status message, so generating it has to be followed by a
       successful wait. */
    token = keptToken();
    CHECK(token != NULL);
    CHECK(qvlink_Session_getService(session, &service, "//kvr/apiauth") == 0);
    if (token == NULL || service == NULL) {
        return;
    }
    CHECK(qvlink_Service_createAuthorizationRequest(service, &request, NULL) == 0);
    if (request) {
        qvlink_CorrelationId authorizationId;
        memset(&authorizationId, 0, sizeof authorizationId);
        CHECK(qvlink_Element_setElementString(qvlink_Request_elements(request), "token", NULL,
                                              token) == 0);
        CHECK(qvlink_AbstractSession_sendAuthorizationRequest(
                  qvlink_Session_getAbstractSession(session), request, identity,
                  &authorizationId, NULL) == 0);
        /* The request is no longer needed once it is sent; the answer is awaited without it. */
        qvlink_Request_destroy(request);
        CHECK(awaitKept(QVLINK_EVENTTYPE_RESPONSE, "AuthorizationSuccess", 1, 20));
    }
    /* Released here, well before the session is stopped. The messages that name the service have
       to stay readable without this handle. */
    qvlink_Service_release(service);

    /* The simulator pushes a revocation on SIGHUP. */
    {
        /* The runner has to pass the simulator's process id in the environment. Without it the
           check fails and no revocation is awaited. The signal follows the authorization, so that
           there is something to revoke. */
        const char* pid = getenv("QV_PLATFORMSIM_PID");
        CHECK(pid != NULL);
        if (pid) {
            CHECK(kill((pid_t)atol(pid), SIGHUP) == 0);
            CHECK(awaitKept(QVLINK_EVENTTYPE_AUTHORIZATION_STATUS,
                            "AuthorizationRevoked", 1, 20));
        }
    }
}

static void lookUp(qvlink_Session* session)
{
    qvlink_Service* service = NULL;
    qvlink_Request* request = NULL;
    qvlink_CorrelationId id = managedId(&g_requester, 2);
    /* Nothing waits for this service's ServiceOpened: later waits take it along, and the table of
       kinds asks for two in all, this one and that of the authorization service. */
    CHECK(qvlink_Session_openService(session, "//zelqor/refdata") == 0);
    CHECK(qvlink_Session_getService(session, &service, "//zelqor/refdata") == 0);
    if (service == NULL) {
        return;
    }
    CHECK(qvlink_Service_createRequest(service, &request, "Lookup") == 0);
    if (request) {
        qvlink_Element* items = NULL;
        CHECK(qvlink_Element_getElement(qvlink_Request_elements(request), &items, "items",
                                        NULL) == 0);
        /* Both values go to the end of the array, so the request asks for "IBM" and then "MSFT". */
        CHECK(qvlink_Element_setValueString(items, "IBM", QVLINK_ELEMENT_INDEX_END) == 0);
        CHECK(qvlink_Element_setValueString(items, "MSFT", QVLINK_ELEMENT_INDEX_END) == 0);
        /* `id` is a local variable. What comes back in the response is a copy made through
           countedManager, which still points to the static g_requester. */
        CHECK(qvlink_Session_sendRequest(session, request, &id, NULL, NULL, NULL, 0) == 0);
        qvlink_Request_destroy(request);
        CHECK(awaitKept(QVLINK_EVENTTYPE_RESPONSE, "LookupResponse", 1, 20));
    }
    qvlink_Service_release(service);
}

static void subscribe(qvlink_Session* session)
{
    qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
    qvlink_CorrelationId id = managedId(&g_subscriber, 1);
    CHECK(qvlink_SubscriptionList_add(list, k_TICKS_TOPIC, &id, NULL, NULL, 0, 0) == 0);
    CHECK(qvlink_Session_subscribe(session, list, NULL, NULL, 0) == 0);
    /* The list is needed for the call alone; the subscription goes on and its data arrives after
       the list is destroyed. */
    qvlink_SubscriptionList_destroy(list);
    CHECK(awaitKept(QVLINK_EVENTTYPE_SUBSCRIPTION_STATUS, "SubscriptionStarted", 1, 20));
    /* The three ticks of the events file. */
    CHECK(awaitKept(QVLINK_EVENTTYPE_SUBSCRIPTION_DATA, "Ticks", 3, 20));
}

/* ---------------------------------------------------------------------
 * Reading again what was kept
 * ------------------------------------------------------------------- */

/* What each kept message and event reads now equals what it read on
 * arrival; each is then released. */
static void readAgainAndRelease(void)
{
    /* Runs after the session is destroyed. All messages and events are read again before the first
       release, so that each reading happens while everything kept is still held. */
    int i;
    for (i = 0; i < g_numMessages; ++i) {
        Text now = {NULL, 0, 0};
        describeMessage(&now, g_messages[i].message);
        /* The texts have to be equal to the last character, so describeMessage must not write
           anything that changes with time or between calls. */
        if (now.data == NULL || strcmp(now.data, g_messages[i].seen) != 0) {
            fprintf(stderr, "kept message %d of event type %d reads otherwise now:\n%s\n"
                            "--- on arrival:\n%s\n",
                    i, g_messages[i].eventType, now.data ? now.data : "",
                    g_messages[i].seen);
            /* Counts the difference and goes on, so that one run reports all messages that
               changed. */
            ++g_failures;
        }
        free(now.data);
    }
    for (i = 0; i < g_numEvents; ++i) {
        Text now = {NULL, 0, 0};
        describeEvent(&now, g_events[i].event);
        if (now.data == NULL || strcmp(now.data, g_events[i].seen) != 0) {
            fprintf(stderr, "kept event %d reads otherwise now:\n%s\n--- on arrival:\n%s\n", i,
                    now.data ? now.data : "", g_events[i].seen);
            ++g_failures;
        }
        free(now.data);
    }
    /* Released in the order they came: a message may go after its event or
     * before it. */
    for (i = 0; i < g_numEvents; ++i) {
        /* The events go first, while their messages are still referenced, which tries out a
           message that outlives its event. */
        CHECK(qvlink_Event_release(g_events[i].event) == 0);
        free(g_events[i].seen);
    }
    for (i = 0; i < g_numMessages; ++i) {
        /* By now each message is held by its own reference and no longer by the event table. This
           release lets go of the last correlation id copies, which main then counts. */
        CHECK(qvlink_Message_release(g_messages[i].message) == 0);
        free(g_messages[i].seen);
    }
}

/* What must have been kept: a message of each kind. */
typedef struct Kind {
    int eventType;
    /* NULL marks the end of a table. */
    const char* messageType;
    /* The least number that must have been kept; more are accepted. */
    int count;
} Kind;

/* ServiceOpened is expected for the authorization and the reference-data service, which are opened
   by name. The subscription opens none here, so the count is 2. */
static const Kind k_CONSUMER_KINDS[] = {
    {QVLINK_EVENTTYPE_SESSION_STATUS, "SessionConnectionUp", 1},
    {QVLINK_EVENTTYPE_SESSION_STATUS, "SessionStarted", 1},
    {QVLINK_EVENTTYPE_ADMIN, "SlowConsumerWarning", 1},
    {QVLINK_EVENTTYPE_SERVICE_STATUS, "ServiceOpened", 2},
    {QVLINK_EVENTTYPE_TOKEN_STATUS, "TokenGenerationSuccess", 1},
    {QVLINK_EVENTTYPE_RESPONSE, "AuthorizationSuccess", 1},
    {QVLINK_EVENTTYPE_AUTHORIZATION_STATUS, "AuthorizationRevoked", 1},
    {QVLINK_EVENTTYPE_RESPONSE, "LookupResponse", 1},
    {QVLINK_EVENTTYPE_SUBSCRIPTION_STATUS, "SubscriptionStarted", 1},
    {QVLINK_EVENTTYPE_SUBSCRIPTION_DATA, "Ticks", 3},
    {QVLINK_EVENTTYPE_SESSION_STATUS, "SessionTerminated", 1},
    {0, NULL, 0},
};

/* ServiceRegistered is expected twice, once for the asynchronous and once for the synchronous
   registration. The LookupResponse is the one respond makes and keeps itself. */
static const Kind k_PROVIDER_KINDS[] = {
    {QVLINK_EVENTTYPE_SESSION_STATUS, "SessionStarted", 1},
    {QVLINK_EVENTTYPE_SERVICE_STATUS, "ServiceRegistered", 2},
    {QVLINK_EVENTTYPE_TOPIC_STATUS, "TopicSubscribed", 1},
    {QVLINK_EVENTTYPE_REQUEST, "PermissionRequest", 1},
    {QVLINK_EVENTTYPE_REQUEST, "LookupRequest", 2},
    {QVLINK_EVENTTYPE_REQUEST_STATUS, "RequestFailure", 1},
    {QVLINK_EVENTTYPE_RESPONSE, "LookupResponse", 1},
    {QVLINK_EVENTTYPE_SESSION_STATUS, "SessionTerminated", 1},
    {0, NULL, 0},
};

/* The texts on arrival hold what the events file and the requests carried,
 * so that the comparison is not one of empty reads. */
static int seenOnArrival(const char* text)
{
    /* Searches the texts of messages, not those of events. It has to run before
       readAgainAndRelease, which frees them. */
    int i;
    for (i = 0; i < g_numMessages; ++i) {
        if (strstr(g_messages[i].seen, text)) {
            return 1;
        }
    }
    return 0;
}

/* Leads the consumer session from its options to its destruction and leaves the kept messages and
   events behind for main to check. */
static void consumerLife(qvlink_SessionOptions* options)
{
    qvlink_Identity* identity;
    qvlink_SessionOptions_setAuthenticationOptions(options, "AuthenticationType=OS_LOGON");
    /* Two pending events make the application a slow consumer. */
    qvlink_SessionOptions_setMaxEventQueueSize(options, 20);
    /* 0.1 of the 20 events set above is 2, the number that brings the warning. */
    CHECK(qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(options, 0.1f) == 0);
    /* 0.05 of 20 is 1, which keeps the low mark below the high one. */
    CHECK(qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark(options, 0.05f) == 0);
    /* No event handler is given, so the events are fetched by nextEvent on this thread. That is
       why the tables and counters of kept events need no lock. */
    g_session = qvlink_Session_create(options, NULL, NULL, NULL);
    CHECK(g_session != NULL);
    if (g_session == NULL) {
        return;
    }

    CHECK(qvlink_Session_start(g_session) == 0);
    /* The session has to be up before an identity or a service is asked of it. */
    CHECK(awaitKept(QVLINK_EVENTTYPE_SESSION_STATUS, "SessionStarted", 1, 20));
    identity = qvlink_Session_createIdentity(g_session);
    authorize(g_session, identity);
    lookUp(g_session);
    subscribe(g_session);
    CHECK(qvlink_Session_stop(g_session) == 0);
    /* Has to come before the destruction: the last status message can be taken just while the
       session exists. */
    CHECK(awaitKept(QVLINK_EVENTTYPE_SESSION_STATUS, "SessionTerminated", 1, 20));
    qvlink_Identity_release(identity);
    /* From here on the session must not be asked for events; what follows reads recorded text and
       kept objects. */
    qvlink_Session_destroy(g_session);

    /* This text appears just when a message carried the pointer of g_subscriber back unchanged,
       since describeCorrelationId compares the address before it prints a name. */
    CHECK(seenOnArrival("names=ticks of IBM"));
    CHECK(seenOnArrival("names=lookup of IBM"));
    CHECK(seenOnArrival("\"kept text\""));
    CHECK(seenOnArrival("\"from BER\""));
    CHECK(seenOnArrival("privateData 8: 01 02 03 04 05 06 07 08"));
}

/* The first kept message of `messageType`. */
static const qvlink_Message* firstKept(const char* messageType)
{
    /* The message returned stays owned by the table; the caller must not release it. */
    int i;
    for (i = 0; i < g_numMessages; ++i) {
        if (strcmp(qvlink_Message_typeString(g_messages[i].message), messageType) == 0) {
            return g_messages[i].message;
        }
    }
    return NULL;
}

/* Answers the first service request with a response event that the
 * application keeps, as it keeps what the session hands it. */
static void respond(qvlink_ProviderSession* session, qvlink_Service* service)
{
    const qvlink_Message* request = firstKept("LookupRequest");
    qvlink_CorrelationId id;
    qvlink_Event* event = NULL;
    qvlink_EventFormatter* formatter;
    CHECK(request != NULL);
    if (request == NULL) {
        return;
    }
    /* The response takes its correlation id from the request, which is how the two are matched.
       The id is copied out of a kept message, so it stays valid while the response is built. */
    id = qvlink_Message_correlationId(request, 0);
    CHECK(qvlink_Service_createResponseEvent(service, &id, &event) == 0);
    formatter = event ? qvlink_EventFormatter_create(event) : NULL;
    CHECK(formatter != NULL);
    if (formatter == NULL) {
        return;
    }
    /* The response has to be appended first: the two values after it are set in that response. */
    CHECK(qvlink_EventFormatter_appendResponse(formatter, NULL, qvlink_Name_create("Lookup")) ==
          0);
    CHECK(qvlink_EventFormatter_setValueString(formatter, "ticker", NULL, "IBM") == 0);
    CHECK(qvlink_EventFormatter_setValueFloat64(formatter, "price", NULL, 101.25) == 0);
    qvlink_EventFormatter_destroy(formatter);
    /* Kept after the formatter is done, so the text covers the finished event, and before sending,
       so the later comparison also shows that sending did not change it. */
    keepEvent(event);
    CHECK(qvlink_ProviderSession_sendResponse(session, event, 0) == 0);
    /* Gives back the reference from creating the event; the kept one remains. */
    qvlink_Event_release(event);
}

/* Takes the provider session through registration, incoming requests and its own events. As for
   the consumer, the kept objects are left behind for main. */
static void providerLife(qvlink_SessionOptions* options)
{
    qvlink_Service* service = NULL;
    /* The registration carries this id, so its status message must show the name "ticks of IBM",
       which is checked at the end. */
    qvlink_CorrelationId id = managedId(&g_subscriber, 3);
    qvlink_SessionOptions_setAuthenticationOptions(options, "");
    g_providerSession = qvlink_ProviderSession_create(options, NULL, NULL, NULL);
    CHECK(g_providerSession != NULL);
    if (g_providerSession == NULL) {
        return;
    }

    CHECK(qvlink_ProviderSession_start(g_providerSession) == 0);
    CHECK(awaitKept(QVLINK_EVENTTYPE_SESSION_STATUS, "SessionStarted", 1, 20));
    CHECK(qvlink_ProviderSession_registerServiceAsync(g_providerSession, "//zelqor/pubreqs", NULL,
                                                      &id, NULL) == 0);
    CHECK(awaitKept(QVLINK_EVENTTYPE_SERVICE_STATUS, "ServiceRegistered", 1, 20));
    /* This registration blocks, and its ServiceRegistered is taken along by the waits below. The
       table of kinds asks for two in all. */
    CHECK(qvlink_ProviderSession_registerService(g_providerSession, "//zelqor/pubdata", NULL,
                                                 NULL) == 0);
    CHECK(awaitKept(QVLINK_EVENTTYPE_TOPIC_STATUS, "TopicSubscribed", 1, 20));
    CHECK(awaitKept(QVLINK_EVENTTYPE_REQUEST, "PermissionRequest", 1, 20));
    /* Waits for the cancellation before answering, so the response is made when the simulator's
       requests have been taken and kept. */
    CHECK(awaitKept(QVLINK_EVENTTYPE_REQUEST_STATUS, "RequestFailure", 1, 20));
    CHECK(qvlink_AbstractSession_getService(
              qvlink_ProviderSession_getAbstractSession(g_providerSession), &service,
              "//zelqor/pubreqs") == 0);
    if (service) {
        respond(g_providerSession, service);
        qvlink_Service_release(service);
    }
    /* A publish event the application made, kept empty. */
    service = NULL;
    CHECK(qvlink_AbstractSession_getService(
              qvlink_ProviderSession_getAbstractSession(g_providerSession), &service,
              "//zelqor/pubdata") == 0);
    if (service) {
        qvlink_Event* event = NULL;
        CHECK(qvlink_Service_createPublishEvent(service, &event) == 0);
        if (event) {
            /* An event without messages adds nothing to the message table. Its text is the line
               with the event type alone, and that has to be the same after the session is gone. */
            keepEvent(event);
            qvlink_Event_release(event);
        }
        qvlink_Service_release(service);
    }
    CHECK(qvlink_ProviderSession_stop(g_providerSession) == 0);
    /* Taken before the session is destroyed, as in consumerLife. */
    CHECK(awaitKept(QVLINK_EVENTTYPE_SESSION_STATUS, "SessionTerminated", 1, 20));
    qvlink_ProviderSession_destroy(g_providerSession);

    CHECK(seenOnArrival("names=ticks of IBM"));
    CHECK(seenOnArrival("\"//zelqor/pubdata/IBM\""));
    /* These two values were set by respond, so finding them shows that the print form of an event
       made by the application was recorded as well. */
    CHECK(seenOnArrival("ticker = \"IBM\""));
    CHECK(seenOnArrival("price = 101.25"));
}

int main(int argc, char* argv[])
{
    qvlink_SessionOptions* options;
    const Kind* kind;
    /* The argument count is tested first, so argv[3] is read just when it exists. The same order
       protects the next test. */
    const int provider = argc == 4 && strcmp(argv[3], "provider") == 0;
    if (argc != 4 || (!provider && strcmp(argv[3], "consumer") != 0)) {
        fprintf(stderr, "usage: %s host port consumer|provider\n", argv[0]);
        return 2;
    }
    /* Line buffering lets each "kept" line out at once, so the output shows how far a run came
       even if it ends early. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    options = qvlink_SessionOptions_create();
    CHECK(qvlink_SessionOptions_setServerHost(options, argv[1]) == 0);
    CHECK(qvlink_SessionOptions_setServerPort(options, atoi(argv[2])) == 0);
    qvlink_SessionOptions_setNumStartAttempts(options, 1);
    if (provider) {
        providerLife(options);
    }
    else {
        consumerLife(options);
    }
    /* The options are destroyed after the session that was created from them. */
    qvlink_SessionOptions_destroy(options);

    /* Runs up to the entry whose type is NULL. A missing kind is reported and counted, and the
       loop goes on to name the others. */
    for (kind = provider ? k_PROVIDER_KINDS : k_CONSUMER_KINDS; kind->messageType; ++kind) {
        if (countKept(kind->eventType, kind->messageType) < kind->count) {
            fprintf(stderr, "no %s of event type %d kept\n", kind->messageType,
                    kind->eventType);
            ++g_failures;
        }
    }
    /* Checked while the messages are still kept and hold their copies. Without it, the check for 0
       below would also pass if the manager had never been called. */
    CHECK(g_liveCopies > 0);

    /* Has to come after the checks above, which read the kept messages, and before the last check,
       since the kept messages still hold copies of the pointers. */
    readAgainAndRelease();
    /* Every copy of the application's pointers went with what held it. */
    CHECK(g_liveCopies == 0);
    /* Both numbers are still those of the run, because releasing does not reset the counters. */
    printf("%d messages and %d events kept past the session, read again and released\n",
           g_numMessages, g_numEvents);
    return CHECKS_EXIT_STATUS;
}
