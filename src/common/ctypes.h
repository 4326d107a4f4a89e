#ifndef SRC_COMMON_CTYPES_H
#define SRC_COMMON_CTYPES_H

// The types that cross the exported C interface: the opaque handle types of
// every family, the correlation id as applications hold it, the writer
// callback of the print functions, and the entry type of the exported
// function table.
//
// Handles are opaque to applications: each handle type is declared and
// never defined here; the library casts a handle to the object it stands
// for.

#include <cstdint>

#include "src/common/correlationid.h"

extern "C" {

struct qvlink_AbstractSession;
struct qvlink_AuthApplication;
struct qvlink_AuthOptions;
struct qvlink_AuthToken;
struct qvlink_AuthUser;
struct qvlink_ConstantList;
struct qvlink_Element;
struct qvlink_Event;
struct qvlink_EventDispatcher;
struct qvlink_EventFormatter;
struct qvlink_EventQueue;
struct qvlink_Identity;
struct qvlink_Message;
struct qvlink_MessageFormatter;
struct qvlink_MessageIterator;
struct qvlink_MessageProperties;
struct qvlink_Name;
struct qvlink_Operation;
struct qvlink_ProviderSession;
struct qvlink_Request;
struct qvlink_RequestTemplate;
struct qvlink_SchemaElementDefinition;
struct qvlink_SchemaTypeDefinition;
struct qvlink_Service;
struct qvlink_ServiceRegistrationOptions;
struct qvlink_Session;
struct qvlink_SessionOptions;
struct qvlink_SubscriptionIterator;
struct qvlink_SubscriptionList;
struct qvlink_TlsOptions;
struct qvlink_Topic;

// The 56-byte correlation id of the C interface.
typedef qvlink::CorrelationIdData qvlink_CorrelationId;

// The writer through which print functions deliver their text: the
// characters, their count and the stream pointer the caller gave to the
// print function. Its result is ignored.
typedef int (*qvlink_StreamWriter)(const char* data, int length, void* stream);

// A session's event handler: called with the event (one reference, which
// the handler gives back with qvlink_Event_release), the session and the
// user data given to qvlink_Session_create.
typedef void (*qvlink_EventHandler)(qvlink_Event* event, qvlink_Session* session,
                                    void* userData);

// A time point: signed nanoseconds since 1970-01-01T00:00:00 UTC.
typedef std::int64_t qvlink_TimePoint;

// One entry of the exported function table; a caller casts it back to the
// signature of the function the entry names.
typedef void (*qvlink_FunctionEntry)(void);

}  // extern "C"

#endif
