// The exported function table: its order, its size, its exports and the
// placeholders of the functions not built yet. This binary is linked as
// the program is, so the functions are looked up by their exported names.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/capi/functiontable.h"

namespace qvlink::functionTableTest {
namespace {

struct Entry {
    // The result of the function: 'c' a result code, 'v' nothing, 'p' a
    // handle, 'z' an int value, 's' a size, 'f' a float; 'b' a function
    // built with the table.
    char result;
    // The exports the entry serves; the first names the function.
    std::vector<const char*> names;
};

// The table in its published order.
const std::vector<Entry> k_ENTRIES = {
    {'b', {"qvlink_EventFormatter_appendMessageSeq"}},
    {'b', {"qvlink_EventFormatter_appendRecapMessageSeq"}},
    {'b', {"qvlink_Event_addRef", "qvlink_Message_addRef", "qvlink_RequestTemplate_addRef"}},
    {'b', {"qvlink_EventQueue_destroy", "qvlink_Event_release", "qvlink_MessageFormatter_destroy", "qvlink_Message_release", "qvlink_RequestTemplate_release"}},
    {'b', {"qvlink_SessionOptions_setMaxEventQueueSize"}},
    {'b', {"qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark"}},
    {'b', {"qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark"}},
    {'b', {"qvlink_Request_setPreferredRoute"}},
    {'b', {"qvlink_Message_fragmentType"}},
    {'b', {"qvlink_SessionOptions_maxEventQueueSize"}},
    {'b', {"qvlink_SessionOptions_slowConsumerWarningHiWaterMark"}},
    {'b', {"qvlink_SessionOptions_slowConsumerWarningLoWaterMark"}},
    {'b', {"qvlink_SessionOptions_setDefaultKeepAliveInactivityTime"}},
    {'b', {"qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout"}},
    {'b', {"qvlink_SessionOptions_defaultKeepAliveInactivityTime"}},
    {'b', {"qvlink_SessionOptions_defaultKeepAliveResponseTimeout"}},
    {'b', {"qvlink_HighPrecisionDatetime_compare"}},
    {'b', {"qvlink_HighPrecisionDatetime_print"}},
    {'b', {"qvlink_Element_getValueAsHighPrecisionDatetime"}},
    {'b', {"qvlink_Element_setValueHighPrecisionDatetime"}},
    {'b', {"qvlink_Element_setElementHighPrecisionDatetime"}},
    {'b', {"qvlink_Session_resubscribeWithId"}},
    {'b', {"qvlink_EventFormatter_setValueNull"}},
    {'b', {"qvlink_DiagnosticsUtil_memoryInfo"}},
    {'b', {"qvlink_SessionOptions_setKeepAliveEnabled"}},
    {'b', {"qvlink_SessionOptions_keepAliveEnabled"}},
    {'b', {"qvlink_SubscriptionList_addResolved"}},
    {'b', {"qvlink_SubscriptionList_isResolvedAt"}},
    {'b', {"qvlink_ProviderSession_deregisterService"}},
    {'b', {"qvlink_ServiceRegistrationOptions_setPartsToRegister"}},
    {'b', {"qvlink_ServiceRegistrationOptions_getPartsToRegister"}},
    {'b', {"qvlink_ProviderSession_deleteTopics"}},
    {'b', {"qvlink_ProviderSession_activateSubServiceCodeRange"}},
    {'b', {"qvlink_ProviderSession_deactivateSubServiceCodeRange"}},
    {'b', {"qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange"}},
    {'b', {"qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges"}},
    {'b', {"qvlink_Logging_logTestMessage"}},
    {'b', {"qvlink_getVersionIdentifier"}},
    {'b', {"qvlink_Message_timeReceived"}},
    {'b', {"qvlink_SessionOptions_recordSubscriptionDataReceiveTimes"}},
    {'b', {"qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes"}},
    {'b', {"qvlink_TimePointUtil_nanosecondsBetween"}},
    {'b', {"qvlink_HighResolutionClock_now"}},
    {'b', {"qvlink_HighPrecisionDatetime_fromTimePoint"}},
    {'b', {"qvlink_Event_addRef", "qvlink_Message_addRef", "qvlink_RequestTemplate_addRef"}},
    {'b', {"qvlink_EventQueue_destroy", "qvlink_Event_release", "qvlink_MessageFormatter_destroy", "qvlink_Message_release", "qvlink_RequestTemplate_release"}},
    {'b', {"qvlink_Session_sendRequestTemplate"}},
    {'b', {"qvlink_Session_createSnapshotRequestTemplate"}},
    {'b', {"qvlink_Message_print"}},
    {'b', {"qvlink_Message_recapType"}},
    {'b', {"qvlink_SessionOptions_setServiceCheckTimeout"}},
    {'b', {"qvlink_SessionOptions_setServiceDownloadTimeout"}},
    {'b', {"qvlink_SessionOptions_serviceCheckTimeout"}},
    {'b', {"qvlink_SessionOptions_serviceDownloadTimeout"}},
    {'b', {"qvlink_ProviderSession_terminateSubscriptionsOnTopics"}},
    {'b', {"qvlink_EventFormatter_appendFragmentedRecapMessage"}},
    {'b', {"qvlink_EventFormatter_appendFragmentedRecapMessageSeq"}},
    {'b', {"qvlink_SessionOptions_setTlsOptions"}},
    {'b', {"qvlink_TlsOptions_createFromFiles"}},
    {'b', {"qvlink_TlsOptions_createFromBlobs"}},
    {'b', {"qvlink_TlsOptions_setTlsHandshakeTimeoutMs"}},
    {'b', {"qvlink_TlsOptions_setCrlFetchTimeoutMs"}},
    {'b', {"qvlink_TlsOptions_create"}},
    {'b', {"qvlink_TlsOptions_duplicate"}},
    {'b', {"qvlink_TlsOptions_copy"}},
    {'b', {"qvlink_TlsOptions_destroy"}},
    {'b', {"qvlink_AbstractSession_generateManualToken"}},
    {'b', {"qvlink_EventFormatter_appendValueHighPrecisionDatetime"}},
    {'b', {"qvlink_EventFormatter_setValueHighPrecisionDatetime"}},
    {'b', {"qvlink_SessionOptions_print"}},
    {'b', {"qvlink_SessionOptions_flushPublishedEventsTimeout"}},
    {'b', {"qvlink_SessionOptions_setFlushPublishedEventsTimeout"}},
    {'b', {"qvlink_ProviderSession_flushPublishedEvents"}},
    {'b', {"qvlink_QlxUtil_getOptionsForLeasedLines"}},
    {'b', {"qvlink_SessionOptions_setBandwidthSaveModeDisabled"}},
    {'b', {"qvlink_SessionOptions_bandwidthSaveModeDisabled"}},
    {'b', {"qvlink_TestUtil_deserializeService"}},
    {'b', {"qvlink_TestUtil_serializeService"}},
    {'b', {"qvlink_TestUtil_createTopic"}},
    {'b', {"qvlink_TestUtil_getAdminMessageDefinition"}},
    {'b', {"qvlink_TestUtil_createEvent"}},
    {'b', {"qvlink_TestUtil_appendMessage"}},
    {'b', {"qvlink_MessageProperties_create"}},
    {'b', {"qvlink_MessageProperties_destroy"}},
    {'b', {"qvlink_MessageProperties_copy"}},
    {'b', {"qvlink_MessageProperties_assign"}},
    {'b', {"qvlink_MessageProperties_setCorrelationIds"}},
    {'b', {"qvlink_MessageProperties_setRecapType"}},
    {'b', {"qvlink_MessageProperties_setTimeReceived"}},
    {'b', {"qvlink_MessageProperties_setService"}},
    {'b', {"qvlink_MessageFormatter_setValueBool"}},
    {'b', {"qvlink_MessageFormatter_setValueChar"}},
    {'b', {"qvlink_MessageFormatter_setValueInt32"}},
    {'b', {"qvlink_MessageFormatter_setValueInt64"}},
    {'b', {"qvlink_MessageFormatter_setValueFloat32"}},
    {'b', {"qvlink_MessageFormatter_setValueFloat64"}},
    {'b', {"qvlink_MessageFormatter_setValueDatetime"}},
    {'b', {"qvlink_MessageFormatter_setValueHighPrecisionDatetime"}},
    {'b', {"qvlink_MessageFormatter_setValueString"}},
    {'b', {"qvlink_MessageFormatter_setValueFromName"}},
    {'b', {"qvlink_MessageFormatter_setValueNull"}},
    {'b', {"qvlink_MessageFormatter_pushElement"}},
    {'b', {"qvlink_MessageFormatter_popElement"}},
    {'b', {"qvlink_MessageFormatter_appendValueBool"}},
    {'b', {"qvlink_MessageFormatter_appendValueChar"}},
    {'b', {"qvlink_MessageFormatter_appendValueInt32"}},
    {'b', {"qvlink_MessageFormatter_appendValueInt64"}},
    {'b', {"qvlink_MessageFormatter_appendValueFloat32"}},
    {'b', {"qvlink_MessageFormatter_appendValueFloat64"}},
    {'b', {"qvlink_MessageFormatter_appendValueDatetime"}},
    {'b', {"qvlink_MessageFormatter_appendValueHighPrecisionDatetime"}},
    {'b', {"qvlink_MessageFormatter_appendValueString"}},
    {'b', {"qvlink_MessageFormatter_appendValueFromName"}},
    {'b', {"qvlink_MessageFormatter_appendElement"}},
    {'b', {"qvlink_MessageFormatter_FormatMessageJson"}},
    {'b', {"qvlink_MessageFormatter_FormatMessageXml"}},
    {'b', {"qvlink_MessageFormatter_copy"}},
    {'b', {"qvlink_MessageFormatter_assign"}},
    {'b', {"qvlink_EventQueue_destroy", "qvlink_Event_release", "qvlink_MessageFormatter_destroy", "qvlink_Message_release", "qvlink_RequestTemplate_release"}},
    {'b', {"qvlink_Operation_responseDefinitionFromName"}},
    {'b', {"qvlink_SessionOptions_setSessionIdentityOptions"}},
    {'b', {"qvlink_AbstractSession_generateAuthorizedIdentityAsync"}},
    {'b', {"qvlink_AbstractSession_getAuthorizedIdentity"}},
    {'b', {"qvlink_AuthOptions_create_default"}},
    {'b', {"qvlink_AuthOptions_create_forUserMode"}},
    {'b', {"qvlink_AuthOptions_create_forAppMode"}},
    {'b', {"qvlink_AuthOptions_create_forUserAndAppMode"}},
    {'b', {"qvlink_AuthOptions_create_forToken"}},
    {'b', {"qvlink_AuthOptions_duplicate"}},
    {'b', {"qvlink_AuthOptions_copy"}},
    {'b', {"qvlink_AuthOptions_destroy"}},
    {'b', {"qvlink_AuthUser_createWithLogonName"}},
    {'b', {"qvlink_AuthUser_createWithActiveDirectoryProperty"}},
    {'b', {"qvlink_AuthUser_createWithManualOptions"}},
    {'b', {"qvlink_AuthUser_duplicate"}},
    {'b', {"qvlink_AuthUser_copy"}},
    {'b', {"qvlink_AuthUser_destroy"}},
    {'b', {"qvlink_AuthApplication_create"}},
    {'b', {"qvlink_AuthApplication_duplicate"}},
    {'b', {"qvlink_AuthApplication_copy"}},
    {'b', {"qvlink_AuthApplication_destroy", "qvlink_AuthToken_destroy"}},
    {'b', {"qvlink_AuthToken_create"}},
    {'b', {"qvlink_AuthToken_duplicate"}},
    {'b', {"qvlink_AuthToken_copy"}},
    {'b', {"qvlink_AuthApplication_destroy", "qvlink_AuthToken_destroy"}},
    {'b', {"qvlink_Message_getRequestId"}},
    {'b', {"qvlink_Request_getRequestId"}},
    {'b', {"qvlink_MessageProperties_setRequestId"}},
};

void* exported(const char* name)
{
    return ::dlsym(RTLD_DEFAULT, name);
}

void* entryAddress(std::size_t index)
{
    return reinterpret_cast<void*>(g_qvlinkFunctionEntries[index]);
}

bool usable(std::size_t offset)
{
    return g_qvlinkFunctionTableSize != 0 && g_qvlinkFunctionTableSize - 1 > offset;
}

TEST(FunctionTable, SizeAndReach)
{
    ASSERT_EQ(k_ENTRIES.size(), 148u);
    EXPECT_EQ(g_qvlinkFunctionTableSize, sizeof(void*) == 8 ? 1184u : 592u);
    EXPECT_EQ(g_qvlinkFunctionTableSize, 148 * sizeof(qvlink_FunctionEntry));
    EXPECT_EQ(exported("g_qvlinkFunctionTableSize"), &g_qvlinkFunctionTableSize);
    EXPECT_EQ(exported("g_qvlinkFunctionEntries"),
              static_cast<const void*>(g_qvlinkFunctionEntries));
    EXPECT_TRUE(usable(147 * sizeof(void*)));  // 1176 (588)
    EXPECT_FALSE(usable(148 * sizeof(void*)));  // 1184 (592)
}

// Each entry is the export of its first name. Its other names are the same
// function where it reports nothing (the releases and destroys, which
// ignore a null); an operation that can refuse is an export of its own
// under each name, so that its refusal names the function called.
TEST(FunctionTable, EveryEntryIsTheExportOfItsNames)
{
    const auto reportsNothing = [](std::string_view name) {
        return name.ends_with("_destroy") || name.ends_with("_release");
    };
    for (std::size_t i = 0; i < k_ENTRIES.size(); ++i) {
        ASSERT_NE(entryAddress(i), nullptr) << i;
        EXPECT_EQ(exported(k_ENTRIES[i].names[0]), entryAddress(i)) << i;
        for (const char* name : k_ENTRIES[i].names) {
            if (reportsNothing(name)) {
                EXPECT_EQ(exported(name), entryAddress(i)) << i << " " << name;
            }
            else {
                EXPECT_NE(exported(name), nullptr) << i << " " << name;
            }
        }
    }
    // Entries that serve the same exports hold the same function.
    EXPECT_EQ(entryAddress(2), entryAddress(44));
    EXPECT_EQ(entryAddress(3), entryAddress(45));
    EXPECT_EQ(entryAddress(3), entryAddress(118));
    EXPECT_EQ(entryAddress(140), entryAddress(144));
    EXPECT_EQ(entryAddress(16), reinterpret_cast<void*>(&qvlink_HighPrecisionDatetime_compare));
    EXPECT_EQ(entryAddress(77), reinterpret_cast<void*>(&qvlink_TestUtil_serializeService));
    EXPECT_EQ(entryAddress(147), reinterpret_cast<void*>(&qvlink_MessageProperties_setRequestId));
    EXPECT_EQ(entryAddress(36), reinterpret_cast<void*>(&qvlink_Logging_logTestMessage));
    EXPECT_EQ(entryAddress(80), reinterpret_cast<void*>(&qvlink_TestUtil_createEvent));
}

// Every family is built: no entry of the table is a placeholder that
// reports itself unsupported.
TEST(FunctionTable, NoPlaceholderRemains)
{
    std::vector<std::string> placeholders;
    for (const Entry& entry : k_ENTRIES) {
        if (entry.result != 'b') {
            placeholders.push_back(entry.names[0]);
        }
    }
    EXPECT_EQ(std::vector<std::string>(), placeholders);
}

}  // namespace
}  // namespace qvlink::functionTableTest
