/*
 * Publishes addresses of exported C functions as one constant array, so that a function can be
 * reached by its position instead of by its name. The position is the whole contract: a reader
 * takes entry N and casts it back to the signature that belongs to N, because the cast to
 * qvlink_FunctionEntry erases the real type. New functions therefore go at the end, and a position
 * whose function shares an implementation with another still keeps its own entry. The array's size
 * is exported beside it, and a compile-time check ties its length to the count in the header.
 */
#include "src/capi/functiontable.h"

#include "src/capi/capi.h"

// Taking a function's address for the table; the entries are address
// constants, so the table is filled by the loader, not by start-up code.
#define QVLINK_ENTRY(FUNCTION) reinterpret_cast<qvlink_FunctionEntry>(&FUNCTION)

extern "C" {

// In the order in which the functions were introduced; never reorder.
// Entries 2 and 44 are the reference add (of events; the message and
// request-template adds are the same operation under names that their
// refusals carry); 3, 45 and 118 the shared reference release; 140 and 144
// the destruction of application and token records.
const qvlink_FunctionEntry g_qvlinkFunctionEntries[] = {
    QVLINK_ENTRY(qvlink_EventFormatter_appendMessageSeq),  // 0
    QVLINK_ENTRY(qvlink_EventFormatter_appendRecapMessageSeq),  // 1
    QVLINK_ENTRY(qvlink_Event_addRef),  // 2
    QVLINK_ENTRY(qvlink_EventQueue_destroy),  // 3
    QVLINK_ENTRY(qvlink_SessionOptions_setMaxEventQueueSize),  // 4
    QVLINK_ENTRY(qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark),  // 5
    QVLINK_ENTRY(qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark),  // 6
    QVLINK_ENTRY(qvlink_Request_setPreferredRoute),  // 7
    QVLINK_ENTRY(qvlink_Message_fragmentType),  // 8
    QVLINK_ENTRY(qvlink_SessionOptions_maxEventQueueSize),  // 9
    QVLINK_ENTRY(qvlink_SessionOptions_slowConsumerWarningHiWaterMark),  // 10
    QVLINK_ENTRY(qvlink_SessionOptions_slowConsumerWarningLoWaterMark),  // 11
    QVLINK_ENTRY(qvlink_SessionOptions_setDefaultKeepAliveInactivityTime),  // 12
    QVLINK_ENTRY(qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout),  // 13
    QVLINK_ENTRY(qvlink_SessionOptions_defaultKeepAliveInactivityTime),  // 14
    QVLINK_ENTRY(qvlink_SessionOptions_defaultKeepAliveResponseTimeout),  // 15
    QVLINK_ENTRY(qvlink_HighPrecisionDatetime_compare),  // 16
    QVLINK_ENTRY(qvlink_HighPrecisionDatetime_print),  // 17
    QVLINK_ENTRY(qvlink_Element_getValueAsHighPrecisionDatetime),  // 18
    QVLINK_ENTRY(qvlink_Element_setValueHighPrecisionDatetime),  // 19
    QVLINK_ENTRY(qvlink_Element_setElementHighPrecisionDatetime),  // 20
    QVLINK_ENTRY(qvlink_Session_resubscribeWithId),  // 21
    QVLINK_ENTRY(qvlink_EventFormatter_setValueNull),  // 22
    QVLINK_ENTRY(qvlink_DiagnosticsUtil_memoryInfo),  // 23
    QVLINK_ENTRY(qvlink_SessionOptions_setKeepAliveEnabled),  // 24
    QVLINK_ENTRY(qvlink_SessionOptions_keepAliveEnabled),  // 25
    QVLINK_ENTRY(qvlink_SubscriptionList_addResolved),  // 26
    QVLINK_ENTRY(qvlink_SubscriptionList_isResolvedAt),  // 27
    QVLINK_ENTRY(qvlink_ProviderSession_deregisterService),  // 28
    QVLINK_ENTRY(qvlink_ServiceRegistrationOptions_setPartsToRegister),  // 29
    QVLINK_ENTRY(qvlink_ServiceRegistrationOptions_getPartsToRegister),  // 30
    QVLINK_ENTRY(qvlink_ProviderSession_deleteTopics),  // 31
    QVLINK_ENTRY(qvlink_ProviderSession_activateSubServiceCodeRange),  // 32
    QVLINK_ENTRY(qvlink_ProviderSession_deactivateSubServiceCodeRange),  // 33
    QVLINK_ENTRY(qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange),  // 34
    QVLINK_ENTRY(qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges),  // 35
    QVLINK_ENTRY(qvlink_Logging_logTestMessage),  // 36
    QVLINK_ENTRY(qvlink_getVersionIdentifier),  // 37
    QVLINK_ENTRY(qvlink_Message_timeReceived),  // 38
    QVLINK_ENTRY(qvlink_SessionOptions_recordSubscriptionDataReceiveTimes),  // 39
    QVLINK_ENTRY(qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes),  // 40
    QVLINK_ENTRY(qvlink_TimePointUtil_nanosecondsBetween),  // 41
    QVLINK_ENTRY(qvlink_HighResolutionClock_now),  // 42
    QVLINK_ENTRY(qvlink_HighPrecisionDatetime_fromTimePoint),  // 43
    QVLINK_ENTRY(qvlink_Event_addRef),  // 44
    QVLINK_ENTRY(qvlink_EventQueue_destroy),  // 45
    QVLINK_ENTRY(qvlink_Session_sendRequestTemplate),  // 46
    QVLINK_ENTRY(qvlink_Session_createSnapshotRequestTemplate),  // 47
    QVLINK_ENTRY(qvlink_Message_print),  // 48
    QVLINK_ENTRY(qvlink_Message_recapType),  // 49
    QVLINK_ENTRY(qvlink_SessionOptions_setServiceCheckTimeout),  // 50
    QVLINK_ENTRY(qvlink_SessionOptions_setServiceDownloadTimeout),  // 51
    QVLINK_ENTRY(qvlink_SessionOptions_serviceCheckTimeout),  // 52
    QVLINK_ENTRY(qvlink_SessionOptions_serviceDownloadTimeout),  // 53
    QVLINK_ENTRY(qvlink_ProviderSession_terminateSubscriptionsOnTopics),  // 54
    QVLINK_ENTRY(qvlink_EventFormatter_appendFragmentedRecapMessage),  // 55
    QVLINK_ENTRY(qvlink_EventFormatter_appendFragmentedRecapMessageSeq),  // 56
    QVLINK_ENTRY(qvlink_SessionOptions_setTlsOptions),  // 57
    QVLINK_ENTRY(qvlink_TlsOptions_createFromFiles),  // 58
    QVLINK_ENTRY(qvlink_TlsOptions_createFromBlobs),  // 59
    QVLINK_ENTRY(qvlink_TlsOptions_setTlsHandshakeTimeoutMs),  // 60
    QVLINK_ENTRY(qvlink_TlsOptions_setCrlFetchTimeoutMs),  // 61
    QVLINK_ENTRY(qvlink_TlsOptions_create),  // 62
    QVLINK_ENTRY(qvlink_TlsOptions_duplicate),  // 63
    QVLINK_ENTRY(qvlink_TlsOptions_copy),  // 64
    QVLINK_ENTRY(qvlink_TlsOptions_destroy),  // 65
    QVLINK_ENTRY(qvlink_AbstractSession_generateManualToken),  // 66
    QVLINK_ENTRY(qvlink_EventFormatter_appendValueHighPrecisionDatetime),  // 67
    QVLINK_ENTRY(qvlink_EventFormatter_setValueHighPrecisionDatetime),  // 68
    QVLINK_ENTRY(qvlink_SessionOptions_print),  // 69
    QVLINK_ENTRY(qvlink_SessionOptions_flushPublishedEventsTimeout),  // 70
    QVLINK_ENTRY(qvlink_SessionOptions_setFlushPublishedEventsTimeout),  // 71
    QVLINK_ENTRY(qvlink_ProviderSession_flushPublishedEvents),  // 72
    QVLINK_ENTRY(qvlink_QlxUtil_getOptionsForLeasedLines),  // 73
    QVLINK_ENTRY(qvlink_SessionOptions_setBandwidthSaveModeDisabled),  // 74
    QVLINK_ENTRY(qvlink_SessionOptions_bandwidthSaveModeDisabled),  // 75
    QVLINK_ENTRY(qvlink_TestUtil_deserializeService),  // 76
    QVLINK_ENTRY(qvlink_TestUtil_serializeService),  // 77
    QVLINK_ENTRY(qvlink_TestUtil_createTopic),  // 78
    QVLINK_ENTRY(qvlink_TestUtil_getAdminMessageDefinition),  // 79
    QVLINK_ENTRY(qvlink_TestUtil_createEvent),  // 80
    QVLINK_ENTRY(qvlink_TestUtil_appendMessage),  // 81
    QVLINK_ENTRY(qvlink_MessageProperties_create),  // 82
    QVLINK_ENTRY(qvlink_MessageProperties_destroy),  // 83
    QVLINK_ENTRY(qvlink_MessageProperties_copy),  // 84
    QVLINK_ENTRY(qvlink_MessageProperties_assign),  // 85
    QVLINK_ENTRY(qvlink_MessageProperties_setCorrelationIds),  // 86
    QVLINK_ENTRY(qvlink_MessageProperties_setRecapType),  // 87
    QVLINK_ENTRY(qvlink_MessageProperties_setTimeReceived),  // 88
    QVLINK_ENTRY(qvlink_MessageProperties_setService),  // 89
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueBool),  // 90
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueChar),  // 91
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueInt32),  // 92
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueInt64),  // 93
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueFloat32),  // 94
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueFloat64),  // 95
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueDatetime),  // 96
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueHighPrecisionDatetime),  // 97
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueString),  // 98
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueFromName),  // 99
    QVLINK_ENTRY(qvlink_MessageFormatter_setValueNull),  // 100
    QVLINK_ENTRY(qvlink_MessageFormatter_pushElement),  // 101
    QVLINK_ENTRY(qvlink_MessageFormatter_popElement),  // 102
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueBool),  // 103
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueChar),  // 104
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueInt32),  // 105
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueInt64),  // 106
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueFloat32),  // 107
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueFloat64),  // 108
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueDatetime),  // 109
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueHighPrecisionDatetime),  // 110
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueString),  // 111
    QVLINK_ENTRY(qvlink_MessageFormatter_appendValueFromName),  // 112
    QVLINK_ENTRY(qvlink_MessageFormatter_appendElement),  // 113
    QVLINK_ENTRY(qvlink_MessageFormatter_FormatMessageJson),  // 114
    QVLINK_ENTRY(qvlink_MessageFormatter_FormatMessageXml),  // 115
    QVLINK_ENTRY(qvlink_MessageFormatter_copy),  // 116
    QVLINK_ENTRY(qvlink_MessageFormatter_assign),  // 117
    QVLINK_ENTRY(qvlink_EventQueue_destroy),  // 118
    QVLINK_ENTRY(qvlink_Operation_responseDefinitionFromName),  // 119
    QVLINK_ENTRY(qvlink_SessionOptions_setSessionIdentityOptions),  // 120
    QVLINK_ENTRY(qvlink_AbstractSession_generateAuthorizedIdentityAsync),  // 121
    QVLINK_ENTRY(qvlink_AbstractSession_getAuthorizedIdentity),  // 122
    QVLINK_ENTRY(qvlink_AuthOptions_create_default),  // 123
    QVLINK_ENTRY(qvlink_AuthOptions_create_forUserMode),  // 124
    QVLINK_ENTRY(qvlink_AuthOptions_create_forAppMode),  // 125
    QVLINK_ENTRY(qvlink_AuthOptions_create_forUserAndAppMode),  // 126
    QVLINK_ENTRY(qvlink_AuthOptions_create_forToken),  // 127
    QVLINK_ENTRY(qvlink_AuthOptions_duplicate),  // 128
    QVLINK_ENTRY(qvlink_AuthOptions_copy),  // 129
    QVLINK_ENTRY(qvlink_AuthOptions_destroy),  // 130
    QVLINK_ENTRY(qvlink_AuthUser_createWithLogonName),  // 131
    QVLINK_ENTRY(qvlink_AuthUser_createWithActiveDirectoryProperty),  // 132
    QVLINK_ENTRY(qvlink_AuthUser_createWithManualOptions),  // 133
    QVLINK_ENTRY(qvlink_AuthUser_duplicate),  // 134
    QVLINK_ENTRY(qvlink_AuthUser_copy),  // 135
    QVLINK_ENTRY(qvlink_AuthUser_destroy),  // 136
    QVLINK_ENTRY(qvlink_AuthApplication_create),  // 137
    QVLINK_ENTRY(qvlink_AuthApplication_duplicate),  // 138
    QVLINK_ENTRY(qvlink_AuthApplication_copy),  // 139
    QVLINK_ENTRY(qvlink_AuthApplication_destroy),  // 140
    QVLINK_ENTRY(qvlink_AuthToken_create),  // 141
    QVLINK_ENTRY(qvlink_AuthToken_duplicate),  // 142
    QVLINK_ENTRY(qvlink_AuthToken_copy),  // 143
    QVLINK_ENTRY(qvlink_AuthApplication_destroy),  // 144
    QVLINK_ENTRY(qvlink_Message_getRequestId),  // 145
    QVLINK_ENTRY(qvlink_Request_getRequestId),  // 146
    QVLINK_ENTRY(qvlink_MessageProperties_setRequestId),  // 147
};

// The size is in bytes, not in entries: 148 entries of 8 bytes give 1184. A reader divides by the
// size of one entry to learn how many positions exist, and should do so before using a position
// that a shorter table would lack. Being computed from the array, it follows an added entry
// without an edit. A const at namespace scope has internal linkage unless an earlier declaration
// makes it extern, and the braces of extern "C" do not change that, so the header's declarations
// must stay included for both objects to be visible outside.
const std::size_t g_qvlinkFunctionTableSize = sizeof g_qvlinkFunctionEntries;

}  // extern "C"

// Adding an entry means raising k_NUM_ENTRIES in the same change, or the build stops here. The
// positions run from 0 to 147, so the constant has to be 148; a new last entry would be number 148
// and the constant 149. Only the length is compared: two swapped entries, or a wrong function in
// the right place, still compile, since every address has been cast to the same type. The numbers
// in the trailing comments are not checked by the compiler either, so keep them in step by hand.
static_assert(sizeof g_qvlinkFunctionEntries ==
              qvlink::FunctionTable::k_NUM_ENTRIES * sizeof(qvlink_FunctionEntry));
