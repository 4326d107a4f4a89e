// The exported function table: its order, its size, its exports, and no
// placeholder among the functions its entries name. This binary is linked
// as the program is, so the functions are looked up by their exported
// names.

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
#include "src/common/errorutil.h"
#include "tests/src/capi/nullsweep.h"

namespace qvlink::functionTableTest {
namespace {

// The place of an Entry in k_ENTRIES is its index in g_qvlinkFunctionEntries, which is how the
// tests pair the two. Inserting or moving a line in the list therefore shifts the expectation for
// all the entries after it.
struct Entry {
    // The exports the entry serves; the first names the function.
    std::vector<const char*> names;
};

// The table in its published order.
const std::vector<Entry> k_ENTRIES = {
    {{"qvlink_EventFormatter_appendMessageSeq"}},
    {{"qvlink_EventFormatter_appendRecapMessageSeq"}},
    {{"qvlink_Event_addRef", "qvlink_Message_addRef", "qvlink_RequestTemplate_addRef"}},
    {{"qvlink_EventQueue_destroy", "qvlink_Event_release", "qvlink_MessageFormatter_destroy", "qvlink_Message_release", "qvlink_RequestTemplate_release"}},
    {{"qvlink_SessionOptions_setMaxEventQueueSize"}},
    {{"qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark"}},
    {{"qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark"}},
    {{"qvlink_Request_setPreferredRoute"}},
    {{"qvlink_Message_fragmentType"}},
    {{"qvlink_SessionOptions_maxEventQueueSize"}},
    {{"qvlink_SessionOptions_slowConsumerWarningHiWaterMark"}},
    {{"qvlink_SessionOptions_slowConsumerWarningLoWaterMark"}},
    {{"qvlink_SessionOptions_setDefaultKeepAliveInactivityTime"}},
    {{"qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout"}},
    {{"qvlink_SessionOptions_defaultKeepAliveInactivityTime"}},
    {{"qvlink_SessionOptions_defaultKeepAliveResponseTimeout"}},
    {{"qvlink_HighPrecisionDatetime_compare"}},
    {{"qvlink_HighPrecisionDatetime_print"}},
    {{"qvlink_Element_getValueAsHighPrecisionDatetime"}},
    {{"qvlink_Element_setValueHighPrecisionDatetime"}},
    {{"qvlink_Element_setElementHighPrecisionDatetime"}},
    {{"qvlink_Session_resubscribeWithId"}},
    {{"qvlink_EventFormatter_setValueNull"}},
    {{"qvlink_DiagnosticsUtil_memoryInfo"}},
    {{"qvlink_SessionOptions_setKeepAliveEnabled"}},
    {{"qvlink_SessionOptions_keepAliveEnabled"}},
    {{"qvlink_SubscriptionList_addResolved"}},
    {{"qvlink_SubscriptionList_isResolvedAt"}},
    {{"qvlink_ProviderSession_deregisterService"}},
    {{"qvlink_ServiceRegistrationOptions_setPartsToRegister"}},
    {{"qvlink_ServiceRegistrationOptions_getPartsToRegister"}},
    {{"qvlink_ProviderSession_deleteTopics"}},
    {{"qvlink_ProviderSession_activateSubServiceCodeRange"}},
    {{"qvlink_ProviderSession_deactivateSubServiceCodeRange"}},
    {{"qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange"}},
    {{"qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges"}},
    {{"qvlink_Logging_logTestMessage"}},
    {{"qvlink_getVersionIdentifier"}},
    {{"qvlink_Message_timeReceived"}},
    {{"qvlink_SessionOptions_recordSubscriptionDataReceiveTimes"}},
    {{"qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes"}},
    {{"qvlink_TimePointUtil_nanosecondsBetween"}},
    {{"qvlink_HighResolutionClock_now"}},
    {{"qvlink_HighPrecisionDatetime_fromTimePoint"}},
    {{"qvlink_Event_addRef", "qvlink_Message_addRef", "qvlink_RequestTemplate_addRef"}},
    {{"qvlink_EventQueue_destroy", "qvlink_Event_release", "qvlink_MessageFormatter_destroy", "qvlink_Message_release", "qvlink_RequestTemplate_release"}},
    {{"qvlink_Session_sendRequestTemplate"}},
    {{"qvlink_Session_createSnapshotRequestTemplate"}},
    {{"qvlink_Message_print"}},
    {{"qvlink_Message_recapType"}},
    {{"qvlink_SessionOptions_setServiceCheckTimeout"}},
    {{"qvlink_SessionOptions_setServiceDownloadTimeout"}},
    {{"qvlink_SessionOptions_serviceCheckTimeout"}},
    {{"qvlink_SessionOptions_serviceDownloadTimeout"}},
    {{"qvlink_ProviderSession_terminateSubscriptionsOnTopics"}},
    {{"qvlink_EventFormatter_appendFragmentedRecapMessage"}},
    {{"qvlink_EventFormatter_appendFragmentedRecapMessageSeq"}},
    {{"qvlink_SessionOptions_setTlsOptions"}},
    {{"qvlink_TlsOptions_createFromFiles"}},
    {{"qvlink_TlsOptions_createFromBlobs"}},
    {{"qvlink_TlsOptions_setTlsHandshakeTimeoutMs"}},
    {{"qvlink_TlsOptions_setCrlFetchTimeoutMs"}},
    {{"qvlink_TlsOptions_create"}},
    {{"qvlink_TlsOptions_duplicate"}},
    {{"qvlink_TlsOptions_copy"}},
    {{"qvlink_TlsOptions_destroy"}},
    {{"qvlink_AbstractSession_generateManualToken"}},
    {{"qvlink_EventFormatter_appendValueHighPrecisionDatetime"}},
    {{"qvlink_EventFormatter_setValueHighPrecisionDatetime"}},
    {{"qvlink_SessionOptions_print"}},
    {{"qvlink_SessionOptions_flushPublishedEventsTimeout"}},
    {{"qvlink_SessionOptions_setFlushPublishedEventsTimeout"}},
    {{"qvlink_ProviderSession_flushPublishedEvents"}},
    {{"qvlink_QlxUtil_getOptionsForLeasedLines"}},
    {{"qvlink_SessionOptions_setBandwidthSaveModeDisabled"}},
    {{"qvlink_SessionOptions_bandwidthSaveModeDisabled"}},
    {{"qvlink_TestUtil_deserializeService"}},
    {{"qvlink_TestUtil_serializeService"}},
    {{"qvlink_TestUtil_createTopic"}},
    {{"qvlink_TestUtil_getAdminMessageDefinition"}},
    {{"qvlink_TestUtil_createEvent"}},
    {{"qvlink_TestUtil_appendMessage"}},
    {{"qvlink_MessageProperties_create"}},
    {{"qvlink_MessageProperties_destroy"}},
    {{"qvlink_MessageProperties_copy"}},
    {{"qvlink_MessageProperties_assign"}},
    {{"qvlink_MessageProperties_setCorrelationIds"}},
    {{"qvlink_MessageProperties_setRecapType"}},
    {{"qvlink_MessageProperties_setTimeReceived"}},
    {{"qvlink_MessageProperties_setService"}},
    {{"qvlink_MessageFormatter_setValueBool"}},
    {{"qvlink_MessageFormatter_setValueChar"}},
    {{"qvlink_MessageFormatter_setValueInt32"}},
    {{"qvlink_MessageFormatter_setValueInt64"}},
    {{"qvlink_MessageFormatter_setValueFloat32"}},
    {{"qvlink_MessageFormatter_setValueFloat64"}},
    {{"qvlink_MessageFormatter_setValueDatetime"}},
    {{"qvlink_MessageFormatter_setValueHighPrecisionDatetime"}},
    {{"qvlink_MessageFormatter_setValueString"}},
    {{"qvlink_MessageFormatter_setValueFromName"}},
    {{"qvlink_MessageFormatter_setValueNull"}},
    {{"qvlink_MessageFormatter_pushElement"}},
    {{"qvlink_MessageFormatter_popElement"}},
    {{"qvlink_MessageFormatter_appendValueBool"}},
    {{"qvlink_MessageFormatter_appendValueChar"}},
    {{"qvlink_MessageFormatter_appendValueInt32"}},
    {{"qvlink_MessageFormatter_appendValueInt64"}},
    {{"qvlink_MessageFormatter_appendValueFloat32"}},
    {{"qvlink_MessageFormatter_appendValueFloat64"}},
    {{"qvlink_MessageFormatter_appendValueDatetime"}},
    {{"qvlink_MessageFormatter_appendValueHighPrecisionDatetime"}},
    {{"qvlink_MessageFormatter_appendValueString"}},
    {{"qvlink_MessageFormatter_appendValueFromName"}},
    {{"qvlink_MessageFormatter_appendElement"}},
    {{"qvlink_MessageFormatter_FormatMessageJson"}},
    {{"qvlink_MessageFormatter_FormatMessageXml"}},
    {{"qvlink_MessageFormatter_copy"}},
    {{"qvlink_MessageFormatter_assign"}},
    {{"qvlink_EventQueue_destroy", "qvlink_Event_release", "qvlink_MessageFormatter_destroy", "qvlink_Message_release", "qvlink_RequestTemplate_release"}},
    {{"qvlink_Operation_responseDefinitionFromName"}},
    {{"qvlink_SessionOptions_setSessionIdentityOptions"}},
    {{"qvlink_AbstractSession_generateAuthorizedIdentityAsync"}},
    {{"qvlink_AbstractSession_getAuthorizedIdentity"}},
    {{"qvlink_AuthOptions_create_default"}},
    {{"qvlink_AuthOptions_create_forUserMode"}},
    {{"qvlink_AuthOptions_create_forAppMode"}},
    {{"qvlink_AuthOptions_create_forUserAndAppMode"}},
    {{"qvlink_AuthOptions_create_forToken"}},
    {{"qvlink_AuthOptions_duplicate"}},
    {{"qvlink_AuthOptions_copy"}},
    {{"qvlink_AuthOptions_destroy"}},
    {{"qvlink_AuthUser_createWithLogonName"}},
    {{"qvlink_AuthUser_createWithActiveDirectoryProperty"}},
    {{"qvlink_AuthUser_createWithManualOptions"}},
    {{"qvlink_AuthUser_duplicate"}},
    {{"qvlink_AuthUser_copy"}},
    {{"qvlink_AuthUser_destroy"}},
    {{"qvlink_AuthApplication_create"}},
    {{"qvlink_AuthApplication_duplicate"}},
    {{"qvlink_AuthApplication_copy"}},
    {{"qvlink_AuthApplication_destroy", "qvlink_AuthToken_destroy"}},
    {{"qvlink_AuthToken_create"}},
    {{"qvlink_AuthToken_duplicate"}},
    {{"qvlink_AuthToken_copy"}},
    {{"qvlink_AuthApplication_destroy", "qvlink_AuthToken_destroy"}},
    {{"qvlink_Message_getRequestId"}},
    {{"qvlink_Request_getRequestId"}},
    {{"qvlink_MessageProperties_setRequestId"}},
};

// Searches the symbols visible to the running process, so a function that is linked in but not
// exported is not found. A name that is missing gives null, and callers compare that result
// themselves.
void* exported(const char* name)
{
    return ::dlsym(RTLD_DEFAULT, name);
}

// Gives the entry as a plain pointer, the form in which dlsym returns functions, so that the two
// can be compared. The index is not checked here: callers must keep it below the number of
// entries.
void* entryAddress(std::size_t index)
{
    return reinterpret_cast<void*>(g_qvlinkFunctionEntries[index]);
}

// Tells whether the table reaches past a byte offset, so that the entry starting there may be
// read. The test for 0 comes first because 0 - 1, compared as an unsigned number, would be huge
// and make every offset look usable. With a size of 1184, offset 1176 passes, as 1183 > 1176, and
// offset 1184 does not.
bool usable(std::size_t offset)
{
    return g_qvlinkFunctionTableSize != 0 && g_qvlinkFunctionTableSize - 1 > offset;
}

TEST(FunctionTable, SizeAndReach)
{
    // Checked first and with an assertion, since the remaining numbers here are built on 148
    // entries. A line added to the list or dropped from it shows up at this point.
    ASSERT_EQ(k_ENTRIES.size(), 148u);
    // The size is in bytes and not in entries: 148 pointers of 8 bytes make 1184, and of 4 bytes
    // 592.
    EXPECT_EQ(g_qvlinkFunctionTableSize, sizeof(void*) == 8 ? 1184u : 592u);
    // Ties the size to the entry type itself, so the figures above hold only while an entry is as
    // large as a pointer.
    EXPECT_EQ(g_qvlinkFunctionTableSize, 148 * sizeof(qvlink_FunctionEntry));
    // The lookup by name must lead to the very variable this test was linked with. A second copy
    // elsewhere in the process would have another address, even with the same value in it.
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
    // Decides by the ending of the name which exports may share one function. It covers both
    // endings found in the entries with several release or destroy names.
    const auto reportsNothing = [](std::string_view name) {
        return name.ends_with("_destroy") || name.ends_with("_release");
    };
    for (std::size_t i = 0; i < k_ENTRIES.size(); ++i) {
        // A null entry has to stop the test here. dlsym also gives null for a name it cannot find,
        // so an empty entry with a missing export would otherwise compare as equal on the next
        // line.
        ASSERT_NE(entryAddress(i), nullptr) << i;
        EXPECT_EQ(exported(k_ENTRIES[i].names[0]), entryAddress(i)) << i;
        // The first name is gone through again, which does no harm. For entry 3 all five names
        // must give the same address, while for entry 2 the names of the message and the request
        // template need only exist.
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
    // Entries 3, 45 and 118 list the same five release and destroy names, and 140 and 144 the same
    // two. Each place is filled separately in the table, so the equality is checked and not
    // assumed.
    EXPECT_EQ(entryAddress(3), entryAddress(45));
    EXPECT_EQ(entryAddress(3), entryAddress(118));
    EXPECT_EQ(entryAddress(140), entryAddress(144));
    // These indexes are written out by hand, and the addresses are taken in C++ without a lookup
    // by name. They pin a few positions, up to the last one at 147, independently of the list
    // above.
    EXPECT_EQ(entryAddress(16), reinterpret_cast<void*>(&qvlink_HighPrecisionDatetime_compare));
    EXPECT_EQ(entryAddress(77), reinterpret_cast<void*>(&qvlink_TestUtil_serializeService));
    EXPECT_EQ(entryAddress(147), reinterpret_cast<void*>(&qvlink_MessageProperties_setRequestId));
    EXPECT_EQ(entryAddress(36), reinterpret_cast<void*>(&qvlink_Logging_logTestMessage));
    EXPECT_EQ(entryAddress(80), reinterpret_cast<void*>(&qvlink_TestUtil_createEvent));
}

// Every family is built: no function that an entry of the library's table
// names answers "not supported". Each is called as the null-argument sweep
// calls it (every pointer null, every other argument zero; the sweep shows
// that none crashes so), all in one child process: it may refuse its
// arguments, but a placeholder reads none and stores the
// unsupported-operation code with "<name> not supported" whatever it is
// given. The one function the interface retired answers "... no longer
// supported." and would pass.
TEST(FunctionTable, NoPlaceholderRemains)
{
    // Worked out from the size the table reports, so the loop covers what the library declares and
    // does not depend on the list in this test.
    const std::size_t count = g_qvlinkFunctionTableSize / sizeof(qvlink_FunctionEntry);
    // With a count of 0 the loop would call nothing and return an empty text, which reads as
    // success.
    ASSERT_GT(count, 0u);
    // The child does the calls and hands back its findings as text, one line for each offending
    // entry and empty when there are none. Whatever the calls change in their process stays out of
    // the tests that follow. The count is captured by value, so the lambda refers to nothing on
    // this stack.
    const std::string verdict = nullSweepTest::verdictInChild([count] {
        std::string placeholders;
        for (std::size_t i = 0; i < count; ++i) {
            const nullSweepTest::ExportedFunction* function = nullptr;
            // Looks for the sweep's record of this entry by address, because the table holds bare
            // addresses and the sweep knows how to call each function. The search ends at the
            // first match. Where several exports are one function, the name reported may thus be
            // another one than the entry's first.
            for (std::size_t k = 0; k < nullSweepTest::k_EXPORTED_FUNCTION_COUNT && !function;
                 ++k) {
                if (reinterpret_cast<void*>(nullSweepTest::k_EXPORTED_FUNCTIONS[k].address) ==
                    entryAddress(i)) {
                    function = &nullSweepTest::k_EXPORTED_FUNCTIONS[k];
                }
            }
            // Without a record there is no way to call the entry with the right arguments. It is
            // reported like a placeholder and the loop goes on, so one unknown entry does not hide
            // the others.
            if (!function) {
                placeholders += "entry " + std::to_string(i) + " names no function of the header\n";
                continue;
            }
            // Sets a neutral record before the call. A function that succeeds or ignores nulls may
            // store nothing, and would otherwise be judged by the error of the entry before it:
            // after one real placeholder, the next silent function would be reported too.
            ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "before the call");
            function->call();
            const ErrorUtil_ErrorInfo* record = ErrorUtil::errorInfo();
            // Views the stored text without copying it, so it has to be read before another error
            // is stored. A missing record counts as an empty text.
            const std::string_view text = record ? record->text : "";
            // The retired function is let through by the end of its text, because its code could
            // be the same as a placeholder's. "no longer supported" does not contain "not
            // supported", so the text search below would not catch it anyway.
            const bool retired = text.ends_with(" no longer supported.");
            // Either sign is enough: the unsupported-operation code, or the words in the text
            // under some other code. Both need a record, since a missing one leaves the text
            // empty, so record may be dereferenced in the branch.
            if (!retired && ((record && record->code == QVLINK_ERROR_UNSUPPORTED_OPERATION) ||
                             text.find("not supported") != std::string_view::npos)) {
                placeholders += "entry " + std::to_string(i) + ", " + function->name +
                                ", answers " + std::to_string(record->code) + " \"" +
                                std::string(text) + "\"\n";
            }
        }
        return placeholders;
    });
    // Comparing with an empty text, where a plain flag would do, makes the failure message list
    // all the placeholders found in one run.
    EXPECT_EQ("", verdict);
}

}  // namespace
}  // namespace qvlink::functionTableTest
