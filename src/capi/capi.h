#ifndef SRC_CAPI_CAPI_H
#define SRC_CAPI_CAPI_H

// The exported C functions reached through the exported function table
// (capi/functiontable.h), by family, with their C signatures. Those of
// the error, name, date-time, element and logging families are declared in
// their own headers, included here.
//
// Functions whose family is not built yet are placeholders
// (capi/placeholders.cpp): each reads no argument, stores
// QVLINK_ERROR_UNSUPPORTED_OPERATION with the text "<its name> not
// supported", and returns that code, or, when its result is no result
// code, null for a handle and 0 (or nothing) otherwise.
//
// Some exports are one function under several names: the reference add of
// events, messages and request templates; the reference release of event
// queues, events, message formatters, messages and request templates; the
// destruction of application and token authorization records.

#include <cstddef>
#include <cstdint>

#include "src/common/ctypes.h"
#include "src/common/datetimeutil.h"
#include "src/common/errorutil.h"
#include "src/common/logging.h"
#include "src/common/name.h"
#include "src/elements/element.h"

extern "C" {

// Shared handles: one reference add and one reference release.
int qvlink_Event_addRef(const qvlink_Event* event);
int qvlink_Message_addRef(const qvlink_Message* message);
int qvlink_RequestTemplate_addRef(const qvlink_RequestTemplate* requestTemplate);
int qvlink_EventQueue_destroy(qvlink_EventQueue* eventQueue);
int qvlink_Event_release(const qvlink_Event* event);
int qvlink_MessageFormatter_destroy(qvlink_MessageFormatter* formatter);
int qvlink_Message_release(const qvlink_Message* message);
int qvlink_RequestTemplate_release(const qvlink_RequestTemplate* requestTemplate);

// Event formatter.
int qvlink_EventFormatter_appendMessageSeq(qvlink_EventFormatter* formatter,
                                           const char* typeString, const qvlink_Name* typeName,
                                           const qvlink_Topic* topic, unsigned int sequenceNumber,
                                           unsigned int unused);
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
int qvlink_EventFormatter_setValueNull(qvlink_EventFormatter* formatter, const char* typeString,
                                       const qvlink_Name* typeName);
int qvlink_EventFormatter_appendValueHighPrecisionDatetime(
    qvlink_EventFormatter* formatter, const qvlink::HighPrecisionDatetime* value);
int qvlink_EventFormatter_setValueHighPrecisionDatetime(qvlink_EventFormatter* formatter,
                                                        const char* typeString,
                                                        const qvlink_Name* typeName,
                                                        const qvlink::HighPrecisionDatetime* value);

// Session options.
void qvlink_SessionOptions_setMaxEventQueueSize(qvlink_SessionOptions* options,
                                                std::size_t maxEventQueueSize);
int qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(qvlink_SessionOptions* options,
                                                            float hiWaterMark);
int qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark(qvlink_SessionOptions* options,
                                                            float loWaterMark);
std::size_t qvlink_SessionOptions_maxEventQueueSize(qvlink_SessionOptions* options);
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
void qvlink_SessionOptions_setTlsOptions(qvlink_SessionOptions* options,
                                         const qvlink_TlsOptions* tlsOptions);
int qvlink_SessionOptions_print(qvlink_SessionOptions* options, qvlink_StreamWriter writer,
                                void* stream, int level, int spacesPerLevel);
int qvlink_SessionOptions_flushPublishedEventsTimeout(qvlink_SessionOptions* options);
int qvlink_SessionOptions_setFlushPublishedEventsTimeout(qvlink_SessionOptions* options,
                                                         int timeoutMsecs);
int qvlink_SessionOptions_setBandwidthSaveModeDisabled(qvlink_SessionOptions* options,
                                                       int isDisabled);
int qvlink_SessionOptions_bandwidthSaveModeDisabled(qvlink_SessionOptions* options);
int qvlink_SessionOptions_setSessionIdentityOptions(qvlink_SessionOptions* options,
                                                    const qvlink_AuthOptions* authOptions,
                                                    qvlink_CorrelationId* correlationId);

// Session options outside the function table. The options handle is a
// plain pointer to one `SessionParametersImpl`; getters return texts that
// stay the record's until the option is set again or the record destroyed.
qvlink_SessionOptions* qvlink_SessionOptions_create(void);
qvlink_SessionOptions* qvlink_SessionOptions_duplicate(const qvlink_SessionOptions* parameters);
void qvlink_SessionOptions_copy(qvlink_SessionOptions* lhs, const qvlink_SessionOptions* rhs);
void qvlink_SessionOptions_destroy(qvlink_SessionOptions* parameters);
int qvlink_SessionOptions_setServerHost(qvlink_SessionOptions* parameters, const char* serverHost);
int qvlink_SessionOptions_setServerPort(qvlink_SessionOptions* parameters, int serverPort);
int qvlink_SessionOptions_setServerAddress(qvlink_SessionOptions* parameters,
                                           const char* serverHost, int serverPort,
                                           std::size_t index);
int qvlink_SessionOptions_removeServerAddress(qvlink_SessionOptions* parameters,
                                              std::size_t index);
int qvlink_SessionOptions_getServerAddress(qvlink_SessionOptions* parameters,
                                           const char** serverHost, unsigned short* serverPort,
                                           std::size_t index);
int qvlink_SessionOptions_numServerAddresses(qvlink_SessionOptions* parameters);
const char* qvlink_SessionOptions_serverHost(qvlink_SessionOptions* parameters);
int qvlink_SessionOptions_serverPort(qvlink_SessionOptions* parameters);
int qvlink_SessionOptions_setConnectTimeout(qvlink_SessionOptions* parameters,
                                            int timeoutInMilliseconds);
int qvlink_SessionOptions_connectTimeout(qvlink_SessionOptions* parameters);
int qvlink_SessionOptions_setDefaultServices(qvlink_SessionOptions* parameters,
                                             const char* defaultServices);
const char* qvlink_SessionOptions_defaultServices(qvlink_SessionOptions* parameters);
int qvlink_SessionOptions_setDefaultSubscriptionService(qvlink_SessionOptions* parameters,
                                                        const char* serviceIdentifier);
const char* qvlink_SessionOptions_defaultSubscriptionService(qvlink_SessionOptions* parameters);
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

// Requests, operations and messages.
void qvlink_Request_setPreferredRoute(qvlink_Request* request,
                                      qvlink_CorrelationId* correlationId);
int qvlink_Request_getRequestId(const qvlink_Request* request, const char** requestId);
int qvlink_Operation_responseDefinitionFromName(qvlink_Operation* operation,
                                                qvlink_SchemaElementDefinition** definition,
                                                const qvlink_Name* name);
int qvlink_Message_fragmentType(const qvlink_Message* message);
int qvlink_Message_recapType(const qvlink_Message* message);
int qvlink_Message_timeReceived(const qvlink_Message* message, qvlink_TimePoint* timeReceived);
int qvlink_Message_print(const qvlink_Message* message, qvlink_StreamWriter writer, void* stream,
                         int level, int spacesPerLevel);
int qvlink_Message_getRequestId(const qvlink_Message* message, const char** requestId);

// Services (capi/servicefunctions.cpp). A service handle stands for the
// service's shared object; the handles that sessions and messages give out
// carry no reference for the caller.
int qvlink_Service_addRef(const qvlink_Service* service);
void qvlink_Service_release(const qvlink_Service* service);
const char* qvlink_Service_name(qvlink_Service* service);
const char* qvlink_Service_description(qvlink_Service* service);
const char* qvlink_Service_authorizationServiceName(qvlink_Service* service);
int qvlink_Service_numOperations(qvlink_Service* service);
int qvlink_Service_numEventDefinitions(qvlink_Service* service);
int qvlink_Service_getOperation(qvlink_Service* service, qvlink_Operation** operation,
                                const char* nameString, const qvlink_Name* name);
int qvlink_Service_getOperationAt(qvlink_Service* service, qvlink_Operation** operation,
                                  std::size_t index);
int qvlink_Service_getEventDefinition(qvlink_Service* service,
                                      qvlink_SchemaElementDefinition** definition,
                                      const char* nameString, const qvlink_Name* name);
int qvlink_Service_getEventDefinitionAt(qvlink_Service* service,
                                        qvlink_SchemaElementDefinition** definition,
                                        std::size_t index);
int qvlink_Service_createRequest(qvlink_Service* service, qvlink_Request** request,
                                 const char* operation);
int qvlink_Service_createAuthorizationRequest(qvlink_Service* service, qvlink_Request** request,
                                              const char* operation);
int qvlink_Service_print(const qvlink_Service* service, qvlink_StreamWriter writer, void* stream,
                         int level, int spacesPerLevel);

// Operations (capi/operationfunctions.cpp): plain pointers into their
// service's model.
const char* qvlink_Operation_name(qvlink_Operation* operation);
const char* qvlink_Operation_description(qvlink_Operation* operation);
int qvlink_Operation_numResponseDefinitions(qvlink_Operation* operation);
int qvlink_Operation_requestDefinition(qvlink_Operation* operation,
                                       qvlink_SchemaElementDefinition** definition);
int qvlink_Operation_responseDefinition(qvlink_Operation* operation,
                                        qvlink_SchemaElementDefinition** definition,
                                        std::size_t index);

// Requests (capi/requestfunctions.cpp): owned by the caller from their
// creation to `qvlink_Request_destroy`.
void qvlink_Request_destroy(qvlink_Request* request);
qvlink_Element* qvlink_Request_elements(qvlink_Request* request);

// Messages (capi/messagefunctions.cpp). A message handle stands for the
// message's shared object; it stays valid while its event lives.
qvlink_Name* qvlink_Message_messageType(const qvlink_Message* message);
const char* qvlink_Message_typeString(const qvlink_Message* message);
const char* qvlink_Message_topicName(const qvlink_Message* message);
qvlink_Service* qvlink_Message_service(const qvlink_Message* message);
int qvlink_Message_numCorrelationIds(const qvlink_Message* message);
qvlink_CorrelationId qvlink_Message_correlationId(const qvlink_Message* message,
                                                  std::size_t index);
qvlink_Element* qvlink_Message_elements(const qvlink_Message* message);
const char* qvlink_Message_privateData(const qvlink_Message* message, std::size_t* size);

// Schema element and type definitions (capi/schemadefinitionfunctions.cpp):
// plain pointers into their service's model; no function checks its
// arguments or stores a last error. The print functions hand the whole
// indented text to the writer in one call and return 0.
qvlink_Name* qvlink_SchemaElementDefinition_name(const qvlink_SchemaElementDefinition* element);
const char* qvlink_SchemaElementDefinition_description(
    const qvlink_SchemaElementDefinition* element);
int qvlink_SchemaElementDefinition_status(const qvlink_SchemaElementDefinition* element);
qvlink_SchemaTypeDefinition* qvlink_SchemaElementDefinition_type(
    const qvlink_SchemaElementDefinition* element);
std::size_t qvlink_SchemaElementDefinition_numAlternateNames(
    const qvlink_SchemaElementDefinition* element);
qvlink_Name* qvlink_SchemaElementDefinition_getAlternateName(
    const qvlink_SchemaElementDefinition* element, std::size_t index);
std::size_t qvlink_SchemaElementDefinition_minValues(const qvlink_SchemaElementDefinition* element);
std::size_t qvlink_SchemaElementDefinition_maxValues(const qvlink_SchemaElementDefinition* element);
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
// Each test is one function under two names.
int qvlink_SchemaTypeDefinition_isComplexType(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isComplex(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isSimpleType(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isSimple(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isEnumerationType(const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_isEnumeration(const qvlink_SchemaTypeDefinition* type);
std::size_t qvlink_SchemaTypeDefinition_numElementDefinitions(
    const qvlink_SchemaTypeDefinition* type);
qvlink_SchemaElementDefinition* qvlink_SchemaTypeDefinition_getElementDefinition(
    const qvlink_SchemaTypeDefinition* type, const char* nameString, const qvlink_Name* name);
qvlink_SchemaElementDefinition* qvlink_SchemaTypeDefinition_getElementDefinitionAt(
    const qvlink_SchemaTypeDefinition* type, std::size_t index);
qvlink_ConstantList* qvlink_SchemaTypeDefinition_enumeration(
    const qvlink_SchemaTypeDefinition* type);
int qvlink_SchemaTypeDefinition_print(const qvlink_SchemaTypeDefinition* type,
                                      qvlink_StreamWriter writer, void* stream, int level,
                                      int spacesPerLevel);
void qvlink_SchemaTypeDefinition_setUserData(qvlink_SchemaTypeDefinition* type, void* userData);
void* qvlink_SchemaTypeDefinition_userData(const qvlink_SchemaTypeDefinition* type);

// Sessions.
int qvlink_Session_resubscribeWithId(qvlink_Session* session,
                                     const qvlink_SubscriptionList* resubscriptionList,
                                     int resubscriptionId, const char* requestLabel,
                                     int requestLabelLen);
int qvlink_Session_sendRequestTemplate(qvlink_Session* session,
                                       const qvlink_RequestTemplate* requestTemplate,
                                       qvlink_CorrelationId* correlationId);
int qvlink_Session_createSnapshotRequestTemplate(qvlink_RequestTemplate** requestTemplate,
                                                 qvlink_Session* session,
                                                 const char* subscriptionString,
                                                 const qvlink_Identity* identity,
                                                 qvlink_CorrelationId* correlationId);
int qvlink_AbstractSession_generateManualToken(qvlink_AbstractSession* session,
                                               qvlink_CorrelationId* correlationId,
                                               const char* user, const char* manualIp,
                                               qvlink_EventQueue* eventQueue);
int qvlink_AbstractSession_generateAuthorizedIdentityAsync(qvlink_AbstractSession* session,
                                                           const qvlink_AuthOptions* authOptions,
                                                           qvlink_CorrelationId* correlationId);
int qvlink_AbstractSession_getAuthorizedIdentity(qvlink_AbstractSession* session,
                                                 const qvlink_CorrelationId* correlationId,
                                                 qvlink_Identity** identity);

// Diagnostics.
int qvlink_DiagnosticsUtil_memoryInfo(char* buffer, std::size_t bufferLength);

// Subscription lists.
int qvlink_SubscriptionList_addResolved(qvlink_SubscriptionList* list,
                                        const char* subscriptionString,
                                        const qvlink_CorrelationId* correlationId);
int qvlink_SubscriptionList_isResolvedAt(qvlink_SubscriptionList* list, int* result,
                                         std::size_t index);

// The rest of the subscription list family (capi/subscriptionlistfunctions.cpp):
// a list handle is a plain pointer to a `SubscriptionListImpl`, owned by the
// caller from `create` to `destroy`; no function checks it.
qvlink_SubscriptionList* qvlink_SubscriptionList_create(void);
void qvlink_SubscriptionList_destroy(qvlink_SubscriptionList* list);
int qvlink_SubscriptionList_add(qvlink_SubscriptionList* list, const char* subscriptionString,
                                const qvlink_CorrelationId* correlationId, const char** fields,
                                const char** options, std::size_t numFields,
                                std::size_t numOptions);
int qvlink_SubscriptionList_append(qvlink_SubscriptionList* list,
                                   const qvlink_SubscriptionList* other);
int qvlink_SubscriptionList_clear(qvlink_SubscriptionList* list);
int qvlink_SubscriptionList_size(const qvlink_SubscriptionList* list);
int qvlink_SubscriptionList_correlationIdAt(const qvlink_SubscriptionList* list,
                                            qvlink_CorrelationId* result, std::size_t index);
int qvlink_SubscriptionList_topicStringAt(qvlink_SubscriptionList* list, const char** result,
                                          std::size_t index);

// Provider sessions and service registration options.
int qvlink_ProviderSession_deregisterService(qvlink_ProviderSession* session,
                                             const char* serviceName);
int qvlink_ProviderSession_deleteTopics(qvlink_ProviderSession* session,
                                        const qvlink_Topic** topics, std::size_t numTopics);
int qvlink_ProviderSession_activateSubServiceCodeRange(qvlink_ProviderSession* session,
                                                       const char* serviceName, int begin,
                                                       int end, int priority);
int qvlink_ProviderSession_deactivateSubServiceCodeRange(qvlink_ProviderSession* session,
                                                         const char* serviceName, int begin,
                                                         int end);
int qvlink_ProviderSession_terminateSubscriptionsOnTopics(qvlink_ProviderSession* session,
                                                          const qvlink_Topic** topics,
                                                          std::size_t numTopics,
                                                          const char* message);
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
void qvlink_ServiceRegistrationOptions_setPartsToRegister(
    qvlink_ServiceRegistrationOptions* options, int parts);
int qvlink_ServiceRegistrationOptions_getPartsToRegister(
    qvlink_ServiceRegistrationOptions* options);
int qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(
    qvlink_ServiceRegistrationOptions* options, int begin, int end, int priority);
void qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges(
    qvlink_ServiceRegistrationOptions* options);

// TLS options.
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

// Leased lines.
int qvlink_QlxUtil_getOptionsForLeasedLines(qvlink_SessionOptions* options,
                                            const qvlink_TlsOptions* tlsOptions, int remote);

// Test utilities and message properties (capi/testutilfunctions.cpp,
// capi/messagepropertiesfunctions.cpp). Each returns 0 or an error code
// and stores the code and its text in the calling thread's last-error
// record on failure; the first failed check decides.
//
// qvlink_TestUtil_serializeService (table entry 77): writes the service's
// XML service-definition document (the definition's name and version, the
// service, the schema; 4 spaces per level, wrapped before column 80, UTF-8
// declaration) through `writer`. The writer is called exactly once, after
// the whole text was made, with the text, its length in bytes (no NUL
// counted, no NUL written) and `stream`; its result is ignored, so a writer
// that fails must remember that itself. Checks: null writer 0x20002 "Null
// StreamWriter", null stream 0x20002 "Null Stream", null service 0x20002
// "Null Service."; a service that holds no schema, or whose document cannot
// be encoded, 6 "Failed to serialize service using XML encoder" without a
// writer call. The service is any service handle (a session's, a message's
// or a deserialised one); no reference is taken from the caller.
//
// qvlink_TestUtil_deserializeService (entry 76): the test service of the
// XML document in `schemaLength` bytes at `schema` (no NUL needed), handed
// out with one reference (qvlink_Service_release gives it back). Null text
// 0x20002 "Null Schema", null out 0x20002 "Null Service."; a text that does
// not decode 0x20002 "Failed to decode the input schema."; no service in it
// 0x20002 "Service definition does not contain any services."; the model
// cannot be built 6 "Failed to parse service definition."; no built service
// named like the first one 6 "Service with this name is not found in the
// service list.".
//
// qvlink_TestUtil_getAdminMessageDefinition (entry 79): the definition of
// the admin message `messageName` from the process-wide admin service
// (valid until the process ends). Null name 0x20002 "Null Message name.",
// null out 0x20002 "Null definition ptr."; no such message: `*definition`
// null and 0x20002 "Invalid Message name.".
//
// qvlink_MessageProperties_*: a plain record owned by the caller (create or
// copy, then destroy; see elements/messageproperties.h for the checks).
int qvlink_TestUtil_deserializeService(const char* schema, std::size_t schemaLength,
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
                                               std::size_t correlationIdsCount);
int qvlink_MessageProperties_setRecapType(qvlink_MessageProperties* properties, int recap,
                                          int fragment);
int qvlink_MessageProperties_setTimeReceived(qvlink_MessageProperties* properties,
                                             const qvlink::HighPrecisionDatetime* timestamp);
int qvlink_MessageProperties_setService(qvlink_MessageProperties* properties,
                                        const qvlink_Service* service);
int qvlink_MessageProperties_setRequestId(qvlink_MessageProperties* properties,
                                          const char* requestId);

// Message formatter.
int qvlink_MessageFormatter_setValueBool(qvlink_MessageFormatter* formatter,
                                         const qvlink_Name* typeName, int value);
int qvlink_MessageFormatter_setValueChar(qvlink_MessageFormatter* formatter,
                                         const qvlink_Name* typeName, char value);
int qvlink_MessageFormatter_setValueInt32(qvlink_MessageFormatter* formatter,
                                          const qvlink_Name* typeName, std::int32_t value);
int qvlink_MessageFormatter_setValueInt64(qvlink_MessageFormatter* formatter,
                                          const qvlink_Name* typeName, std::int64_t value);
int qvlink_MessageFormatter_setValueFloat32(qvlink_MessageFormatter* formatter,
                                            const qvlink_Name* typeName, float value);
int qvlink_MessageFormatter_setValueFloat64(qvlink_MessageFormatter* formatter,
                                            const qvlink_Name* typeName, double value);
int qvlink_MessageFormatter_setValueDatetime(qvlink_MessageFormatter* formatter,
                                             const qvlink_Name* typeName,
                                             const qvlink::ApiDatetime* value);
int qvlink_MessageFormatter_setValueHighPrecisionDatetime(
    qvlink_MessageFormatter* formatter, const qvlink_Name* typeName,
    const qvlink::HighPrecisionDatetime* value);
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
int qvlink_MessageFormatter_appendValueInt32(qvlink_MessageFormatter* formatter,
                                             std::int32_t value);
int qvlink_MessageFormatter_appendValueInt64(qvlink_MessageFormatter* formatter,
                                             std::int64_t value);
int qvlink_MessageFormatter_appendValueFloat32(qvlink_MessageFormatter* formatter, float value);
int qvlink_MessageFormatter_appendValueFloat64(qvlink_MessageFormatter* formatter,
                                               double value);
int qvlink_MessageFormatter_appendValueDatetime(qvlink_MessageFormatter* formatter,
                                                const qvlink::ApiDatetime* value);
int qvlink_MessageFormatter_appendValueHighPrecisionDatetime(
    qvlink_MessageFormatter* formatter, const qvlink::HighPrecisionDatetime* value);
int qvlink_MessageFormatter_appendValueString(qvlink_MessageFormatter* formatter,
                                              const char* value);
int qvlink_MessageFormatter_appendValueFromName(qvlink_MessageFormatter* formatter,
                                                const qvlink_Name* value);
int qvlink_MessageFormatter_appendElement(qvlink_MessageFormatter* formatter);
int qvlink_MessageFormatter_FormatMessageJson(qvlink_MessageFormatter* formatter,
                                              const char* message);
int qvlink_MessageFormatter_FormatMessageXml(qvlink_MessageFormatter* formatter,
                                             const char* message);
int qvlink_MessageFormatter_copy(qvlink_MessageFormatter** formatter,
                                 const qvlink_MessageFormatter* original);
int qvlink_MessageFormatter_assign(qvlink_MessageFormatter** lhs,
                                   const qvlink_MessageFormatter* rhs);

// Authorization options.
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

// Sessions and abstract sessions, besides the table's functions above.
// An abstract-session handle is the session handle itself; the
// UserHandle functions are the Identity functions under older names.
qvlink_Session* qvlink_Session_create(qvlink_SessionOptions* options,
                                      qvlink_EventHandler handler,
                                      qvlink_EventDispatcher* dispatcher, void* userData);
void qvlink_Session_destroy(qvlink_Session* session);
qvlink_AbstractSession* qvlink_Session_getAbstractSession(qvlink_Session* session);
int qvlink_Session_start(qvlink_Session* session);
int qvlink_Session_startAsync(qvlink_Session* session);
int qvlink_Session_stop(qvlink_Session* session);
int qvlink_Session_stopAsync(qvlink_Session* session);
int qvlink_Session_nextEvent(qvlink_Session* session, qvlink_Event** eventPointer,
                             unsigned int timeoutInMilliseconds);
int qvlink_Session_tryNextEvent(qvlink_Session* session, qvlink_Event** eventPointer);
int qvlink_Session_subscribe(qvlink_Session* session,
                             const qvlink_SubscriptionList* subscriptionList,
                             const qvlink_Identity* identity, const char* requestLabel,
                             int requestLabelLen);
int qvlink_Session_resubscribe(qvlink_Session* session,
                               const qvlink_SubscriptionList* resubscriptionList,
                               const char* requestLabel, int requestLabelLen);
int qvlink_Session_unsubscribe(qvlink_Session* session,
                               const qvlink_SubscriptionList* unsubscriptionList);
int qvlink_Session_cancel(qvlink_Session* session, const qvlink_CorrelationId* correlationIds,
                          std::size_t numCorrelationIds);
int qvlink_Session_setStatusCorrelationId(qvlink_Session* session, const qvlink_Service* service,
                                          const qvlink_Identity* identity,
                                          const qvlink_CorrelationId* correlationId);
int qvlink_Session_sendRequest(qvlink_Session* session, const qvlink_Request* request,
                               qvlink_CorrelationId* correlationId, qvlink_Identity* identity,
                               qvlink_EventQueue* eventQueue, const char* requestLabel,
                               int requestLabelLen);
int qvlink_Session_sendAuthorizationRequest(qvlink_Session* session,
                                            const qvlink_Request* request,
                                            qvlink_Identity* identity,
                                            qvlink_CorrelationId* correlationId,
                                            qvlink_EventQueue* eventQueue);
int qvlink_Session_openService(qvlink_Session* session, const char* serviceName);
int qvlink_Session_openServiceAsync(qvlink_Session* session, const char* serviceName,
                                    qvlink_CorrelationId* correlationId);
int qvlink_Session_generateToken(qvlink_Session* session, qvlink_CorrelationId* correlationId,
                                 qvlink_EventQueue* eventQueue);
int qvlink_Session_getService(qvlink_Session* session, qvlink_Service** service,
                              const char* serviceName);
qvlink_Identity* qvlink_Session_createIdentity(qvlink_Session* session);
qvlink_Identity* qvlink_Session_createUserHandle(qvlink_Session* session);
int qvlink_AbstractSession_cancel(qvlink_AbstractSession* session,
                                  const qvlink_CorrelationId* correlationIds,
                                  std::size_t numCorrelationIds);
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
int qvlink_AbstractSession_getService(qvlink_AbstractSession* session, qvlink_Service** service,
                                      const char* serviceName);
qvlink_Identity* qvlink_AbstractSession_createIdentity(qvlink_AbstractSession* session);
int qvlink_UserHandle_addRef(qvlink_Identity* handle);
void qvlink_UserHandle_release(qvlink_Identity* handle);
int qvlink_UserHandle_hasEntitlements(const qvlink_Identity* handle,
                                      const qvlink_Service* service,
                                      const qvlink_Element* entitlements, const int* entitlementIds,
                                      int numEntitlements, int* failedEntitlements,
                                      int* failedEntitlementsCount);

// Identities.
int qvlink_Identity_addRef(qvlink_Identity* handle);
void qvlink_Identity_release(qvlink_Identity* handle);
int qvlink_Identity_isAuthorized(const qvlink_Identity* handle, const qvlink_Service* service);
int qvlink_Identity_hasEntitlements(const qvlink_Identity* handle, const qvlink_Service* service,
                                    const qvlink_Element* entitlements, const int* entitlementIds,
                                    int numEntitlements, int* failedEntitlements,
                                    int* failedEntitlementsCount);
int qvlink_Identity_getSeatType(const qvlink_Identity* handle, int* seatType);

// Event queues (destroyed with the shared reference release above).
qvlink_EventQueue* qvlink_EventQueue_create(void);
qvlink_Event* qvlink_EventQueue_nextEvent(qvlink_EventQueue* eventQueue, int timeout);
int qvlink_EventQueue_tryNextEvent(qvlink_EventQueue* eventQueue, qvlink_Event** eventPointer);
int qvlink_EventQueue_purge(qvlink_EventQueue* eventQueue);

// Events and their message iterators.
int qvlink_Event_eventType(const qvlink_Event* event);
qvlink_MessageIterator* qvlink_MessageIterator_create(const qvlink_Event* event);
void qvlink_MessageIterator_destroy(const qvlink_MessageIterator* iterator);
int qvlink_MessageIterator_next(const qvlink_MessageIterator* iterator,
                                qvlink_Message** result);

// Subscription iterators.
qvlink_SubscriptionIterator* qvlink_SubscriptionItr_create(qvlink_Session* session);
void qvlink_SubscriptionItr_destroy(qvlink_SubscriptionIterator* iterator);
int qvlink_SubscriptionItr_next(qvlink_SubscriptionIterator* iterator,
                                const char** subscriptionString,
                                qvlink_CorrelationId* correlationId, int* status);
int qvlink_SubscriptionItr_isValid(const qvlink_SubscriptionIterator* iterator);

}  // extern "C"

#endif
