// The SessionOptions functions of the C interface: refusals passed on from
// the record with the option kept, what each setter stores as its getter
// reads it, the server list, the session identity with its correlation id,
// copies, and the print in one writer call.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/session/sessionparametersimpl.h"

namespace qvlink::sessionOptionsFunctionsTest {
namespace {

// What a print handed to its writer.
struct Written {
    // printed() checks this against 1, so a print split over several writer calls fails even if
    // the joined text is right.
    int calls = 0;
    std::string text;
};

// The writer given to the print function: stream is the Written that the caller passed beside it,
// which must outlive the print call.
int collect(const char* data, int length, void* stream)
{
    Written& written = *static_cast<Written*>(stream);
    ++written.calls;
    written.text.append(data, static_cast<std::size_t>(length));
    return 0;
}

// The whole print, which must come in one writer call.
std::string printed(qvlink_SessionOptions* options, int level = 0, int spacesPerLevel = -1)
{
    Written written;
    // With spacesPerLevel at -1, the default here, the text comes on one line; the last test
    // checks that it holds no line break.
    EXPECT_EQ(0, qvlink_SessionOptions_print(options, &collect, &written, level, spacesPerLevel));
    EXPECT_EQ(1, written.calls);
    return written.text;
}

// An options handle is the record.
const SessionParametersImpl& recordOf(qvlink_SessionOptions* options)
{
    return *reinterpret_cast<const SessionParametersImpl*>(options);
}

qvlink_CorrelationId makeId(unsigned kind, std::uint64_t value)
{
    qvlink_CorrelationId id;
    // Zeroes the whole struct, including the bytes not set below, because a later check compares
    // ids with memcmp.
    std::memset(&id, 0, sizeof id);
    // The kind goes into the bits from 8 up and 56 into the low byte, except for kind 0, whose
    // header stays 0. Kind 3 gives 56 | 768 = 824, or 0x338.
    id.header = (kind == 0 ? 0u : 56u) | (kind << 8);
    id.value.intValue = value;
    return id;
}

// Undoes the shift in makeId: 0x338 >> 8 is 3. The mask keeps 4 bits, so what is set from bit 12
// up does not change the result.
unsigned kindOf(const qvlink_CorrelationId& id)
{
    return (id.header >> 8) & 0xfu;
}

// Runs a table of calls that must fail. For each row it compares the returned code, the last-error
// text and a full print of the options with the one taken before, so a refused call that still
// changed a printed option is caught.
TEST(SessionOptionsFunctions, RefusalsPassOnTheRecordsCodeAndTextAndKeepTheOptions)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    qvlink_AuthOptions* auth = nullptr;
    ASSERT_EQ(0, qvlink_AuthOptions_create_default(&auth));
    // Passed to the call with null authorization options, then compared at the end to show that
    // the refusal left it unfilled.
    qvlink_CorrelationId unset = makeId(0, 0);
    qvlink_CorrelationId autogen = makeId(3, 12);
    const char* host = nullptr;
    unsigned short port = 0;

    struct Case {
        const char* call;
        // Runs later, in the loop below, and refers to the locals above by reference; the table
        // can therefore be built before the options get their values.
        std::function<int()> run;
        int code;
        const char* text;
    };
    // Limits are tried just outside: 0 and 120001 for a range of 1 to 120000, 249 for a minimum of
    // 250. The high mark may be 1 but not 0, the low mark 0 but not 1. Rows with two faults fix
    // the order of the checks: index 2 with a null host reports the index, and three null
    // arguments report the options first.
    const std::vector<Case> cases = {
        {"connect time-out 0", [&] { return qvlink_SessionOptions_setConnectTimeout(options, 0); },
         0x20002, "Timeout is out of range of [1, 120000]"},
        {"connect time-out 120001",
         [&] { return qvlink_SessionOptions_setConnectTimeout(options, 120001); }, 0x20002,
         "Timeout is out of range of [1, 120000]"},
        {"keep-alive inactivity 249",
         [&] { return qvlink_SessionOptions_setDefaultKeepAliveInactivityTime(options, 249); },
         0x20002, "KeepAliveInactivityTime must be >= 250"},
        {"keep-alive response 0",
         [&] { return qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout(options, 0); },
         0x20002, "KeepAliveResponseTimeout must be > 0"},
        {"service check 0", [&] { return qvlink_SessionOptions_setServiceCheckTimeout(options, 0); },
         0x20002, "ServiceCheckTimeout must be > 0"},
        {"service download -1",
         [&] { return qvlink_SessionOptions_setServiceDownloadTimeout(options, -1); }, 0x20002,
         "ServiceDownloadTimeout must be > 0"},
        {"flush -1", [&] { return qvlink_SessionOptions_setFlushPublishedEventsTimeout(options, -1); },
         0x20002, "FlushPublishedEventsTimeout must be >= 0"},
        {"high mark 0",
         [&] { return qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(options, 0.0f); },
         0x20002, "hiWaterMark should be greater than 0."},
        {"high mark 1.5",
         [&] { return qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(options, 1.5f); },
         0x20002, "hiWaterMark cannot be greater than 1."},
        {"low mark -0.1",
         [&] { return qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark(options, -0.1f); },
         0x20002, "loWaterMark cannot be less than 0."},
        {"low mark 1",
         [&] { return qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark(options, 1.0f); },
         0x20002, "loWaterMark should be less than 1."},
        {"null services", [&] { return qvlink_SessionOptions_setDefaultServices(options, nullptr); },
         0x20002, "qvlink_SessionOptions_setDefaultServices: Null DefaultServices"},
        {"null subscription service",
         [&] { return qvlink_SessionOptions_setDefaultSubscriptionService(options, nullptr); },
         0x20002,
         "qvlink_SessionOptions_setDefaultSubscriptionService: Null DefaultSubscriptionService"},
        {"subscription service with a trailing slash",
         [&] {
             // Without the last slash the name has the form of "//a/c", which is accepted below.
             return qvlink_SessionOptions_setDefaultSubscriptionService(options, "//kvr/mktdata/");
         },
         0x20002, "Ill formed SubscriptionService"},
        {"address index past the count, null host",
         [&] { return qvlink_SessionOptions_setServerAddress(options, nullptr, 1, 2); }, 0x5000b,
         "Server index out of range"},
        {"address with a null host",
         [&] { return qvlink_SessionOptions_setServerAddress(options, nullptr, 1, 0); }, 0x20002,
         "qvlink_SessionOptions_setServerAddress: Null ServerHost"},
        {"address with an empty host",
         [&] { return qvlink_SessionOptions_setServerAddress(options, "", 1, 1); }, 0x20002,
         "Empty ServerHost"},
        {"empty host", [&] { return qvlink_SessionOptions_setServerHost(options, ""); }, 0x20002,
         "Empty ServerHost"},
        {"null host", [&] { return qvlink_SessionOptions_setServerHost(options, nullptr); },
         0x20002, "qvlink_SessionOptions_setServerHost: Null ServerHost"},
        {"remove the first address",
         [&] { return qvlink_SessionOptions_removeServerAddress(options, 0); }, 0x5000b,
         "Server index out of range"},
        {"remove past the count",
         [&] { return qvlink_SessionOptions_removeServerAddress(options, 1); }, 0x5000b,
         "Server index out of range"},
        {"get with a null host out",
         [&] { return qvlink_SessionOptions_getServerAddress(options, nullptr, &port, 0); },
         0x20002, "qvlink_SessionOptions_getServerAddress: Null ServerHostPtr"},
        {"get with a null port out",
         [&] { return qvlink_SessionOptions_getServerAddress(options, &host, nullptr, 0); },
         0x20002, "qvlink_SessionOptions_getServerAddress: Null ServerPortPtr"},
        {"get past the count",
         [&] { return qvlink_SessionOptions_getServerAddress(options, &host, &port, 1); }, 0x5000b,
         "Server index out of range"},
        {"identity, null options",
         [&] { return qvlink_SessionOptions_setSessionIdentityOptions(nullptr, nullptr, nullptr); },
         0x20002, "qvlink_SessionOptions_setSessionIdentityOptions: Null Parameters"},
        {"identity, null authorization options",
         [&] { return qvlink_SessionOptions_setSessionIdentityOptions(options, nullptr, &unset); },
         0x20002, "qvlink_SessionOptions_setSessionIdentityOptions: Null AuthOptions"},
        {"identity, null id",
         [&] { return qvlink_SessionOptions_setSessionIdentityOptions(options, auth, nullptr); },
         0x20002, "qvlink_SessionOptions_setSessionIdentityOptions: Null CorrelationId"},
        {"identity, autogenerated id",
         [&] { return qvlink_SessionOptions_setSessionIdentityOptions(options, auth, &autogen); },
         0x20002, "Invalid CorrelationId: autogenerated"},
    };

    // A record with a value of its own in every option that can be refused.
    ASSERT_EQ(0, qvlink_SessionOptions_setConnectTimeout(options, 777));
    ASSERT_EQ(0, qvlink_SessionOptions_setDefaultServices(options, "//a/b"));
    ASSERT_EQ(0, qvlink_SessionOptions_setDefaultSubscriptionService(options, "//a/c"));
    ASSERT_EQ(0, qvlink_SessionOptions_setServerHost(options, "primary.example"));
    ASSERT_EQ(0, qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(options, 0.9f));
    // Taken after the options have their own values; against a record of defaults, a refusal that
    // reset an option would go unseen.
    const std::string before = printed(options);
    for (const Case& c : cases) {
        // Neighbouring rows often share a code and a text, so a leftover from the row before could
        // hide a call that recorded nothing.
        ErrorUtil::setError(0, "");
        EXPECT_EQ(c.code, c.run()) << c.call;
        EXPECT_STREQ(c.text, qvlink_getLastErrorDescription(c.code)) << c.call;
        EXPECT_EQ(before, printed(options)) << c.call;
    }
    EXPECT_STREQ("primary.example", qvlink_SessionOptions_serverHost(options));
    EXPECT_STREQ("//a/b", qvlink_SessionOptions_defaultServices(options));
    const qvlink_CorrelationId stillUnset = makeId(0, 0);
    // A byte-wise comparison works because makeId zeroes both structs before filling them.
    EXPECT_EQ(0, std::memcmp(&unset, &stillUnset, sizeof unset)) << "refused before its id";
    EXPECT_EQ(12u, autogen.value.intValue);

    qvlink_AuthOptions_destroy(auth);
    qvlink_SessionOptions_destroy(options);
}

// Each row calls one setter, then reads the option back and compares it as text. The rows share
// one record, so they also show how an earlier setting affects a later one.
TEST(SessionOptionsFunctions, SettersStoreWhatTheirGettersRead)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    qvlink_SessionOptions* o = options;

    struct Case {
        const char* option;
        std::function<int()> set;  // the setter's result; 0 for those without one
        std::function<std::string()> get;
        std::string expected;
    };
    // Turns a number to text by std::to_string, which gives floats six decimals: 1.0f becomes
    // "1.000000". The float rows build their expected text with it too.
    auto number = [](auto value) { return std::to_string(value); };
    // Order matters in this table. The null prefix must follow "ticker" to show a return to "/",
    // the two auto-restart names read each other's setting, and "h1" expects the port 65535 of the
    // row before. Flags come back as 0 or 1, so 5 reads as 1. Port 70000 keeps its low 16 bits:
    // 70000 - 65536 = 4464. A negative number of start attempts, -5, reads back as 0, while -3
    // pending requests stay -3.
    const std::vector<Case> cases = {
        {"connectTimeout", [&] { return qvlink_SessionOptions_setConnectTimeout(o, 120000); },
         [&] { return number(qvlink_SessionOptions_connectTimeout(o)); }, "120000"},
        {"defaultKeepAliveInactivityTime",
         [&] { return qvlink_SessionOptions_setDefaultKeepAliveInactivityTime(o, 250); },
         [&] { return number(qvlink_SessionOptions_defaultKeepAliveInactivityTime(o)); }, "250"},
        {"defaultKeepAliveResponseTimeout",
         [&] { return qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout(o, 1); },
         [&] { return number(qvlink_SessionOptions_defaultKeepAliveResponseTimeout(o)); }, "1"},
        {"serviceCheckTimeout", [&] { return qvlink_SessionOptions_setServiceCheckTimeout(o, 11); },
         [&] { return number(qvlink_SessionOptions_serviceCheckTimeout(o)); }, "11"},
        {"serviceDownloadTimeout",
         [&] { return qvlink_SessionOptions_setServiceDownloadTimeout(o, 12); },
         [&] { return number(qvlink_SessionOptions_serviceDownloadTimeout(o)); }, "12"},
        {"flushPublishedEventsTimeout",
         [&] { return qvlink_SessionOptions_setFlushPublishedEventsTimeout(o, 0); },
         [&] { return number(qvlink_SessionOptions_flushPublishedEventsTimeout(o)); }, "0"},
        {"slowConsumerWarningHiWaterMark",
         [&] { return qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(o, 1.0f); },
         [&] { return number(qvlink_SessionOptions_slowConsumerWarningHiWaterMark(o)); },
         number(1.0f)},
        {"slowConsumerWarningLoWaterMark",
         [&] { return qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark(o, 0.0f); },
         [&] { return number(qvlink_SessionOptions_slowConsumerWarningLoWaterMark(o)); },
         number(0.0f)},
        {"defaultServices", [&] { return qvlink_SessionOptions_setDefaultServices(o, ""); },
         [&] { return std::string(qvlink_SessionOptions_defaultServices(o)); }, ""},
        {"defaultSubscriptionService",
         [&] { return qvlink_SessionOptions_setDefaultSubscriptionService(o, "//zelqor/mktdata"); },
         [&] { return std::string(qvlink_SessionOptions_defaultSubscriptionService(o)); },
         "//zelqor/mktdata"},
        {"defaultTopicPrefix",
         [&] { return qvlink_SessionOptions_setDefaultTopicPrefix(o, "ticker"), 0; },
         [&] { return std::string(qvlink_SessionOptions_defaultTopicPrefix(o)); }, "/ticker/"},
        {"defaultTopicPrefix, null after a prefix: \"/\" again",
         [&] { return qvlink_SessionOptions_setDefaultTopicPrefix(o, nullptr), 0; },
         [&] { return std::string(qvlink_SessionOptions_defaultTopicPrefix(o)); }, "/"},
        {"authenticationOptions, null",
         [&] { return qvlink_SessionOptions_setAuthenticationOptions(o, nullptr), 0; },
         [&] { return std::string(qvlink_SessionOptions_authenticationOptions(o)); }, ""},
        {"authenticationOptions",
         [&] { return qvlink_SessionOptions_setAuthenticationOptions(o, "AuthenticationMode=x"), 0; },
         [&] { return std::string(qvlink_SessionOptions_authenticationOptions(o)); },
         "AuthenticationMode=x"},
        {"authenticationOptions, null after a text: the empty text again",
         [&] { return qvlink_SessionOptions_setAuthenticationOptions(o, nullptr), 0; },
         [&] { return std::string(qvlink_SessionOptions_authenticationOptions(o)); }, ""},
        {"allowMultipleCorrelatorsPerMsg",
         [&] { return qvlink_SessionOptions_setAllowMultipleCorrelatorsPerMsg(o, 5), 0; },
         [&] { return number(qvlink_SessionOptions_allowMultipleCorrelatorsPerMsg(o)); }, "1"},
        {"autoRestartOnDisconnection",
         [&] { return qvlink_SessionOptions_setAutoRestartOnDisconnection(o, 0), 0; },
         [&] { return number(qvlink_SessionOptions_autoRestartOnDisconnection(o)); }, "0"},
        {"autoRestart, read by its other name",
         [&] { return qvlink_SessionOptions_setAutoRestart(o, -1), 0; },
         [&] { return number(qvlink_SessionOptions_autoRestartOnDisconnection(o)); }, "1"},
        {"autoRestart",
         [&] { return qvlink_SessionOptions_setAutoRestartOnDisconnection(o, 0), 0; },
         [&] { return number(qvlink_SessionOptions_autoRestart(o)); }, "0"},
        {"bandwidthSaveModeDisabled",
         [&] { return qvlink_SessionOptions_setBandwidthSaveModeDisabled(o, 2); },
         [&] { return number(qvlink_SessionOptions_bandwidthSaveModeDisabled(o)); }, "1"},
        {"keepAliveEnabled", [&] { return qvlink_SessionOptions_setKeepAliveEnabled(o, 0); },
         [&] { return number(qvlink_SessionOptions_keepAliveEnabled(o)); }, "0"},
        {"recordSubscriptionDataReceiveTimes",
         [&] { return qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes(o, 3), 0; },
         [&] { return number(qvlink_SessionOptions_recordSubscriptionDataReceiveTimes(o)); }, "1"},
        {"clientMode 17", [&] { return qvlink_SessionOptions_setClientMode(o, 17), 0; },
         [&] {
             // Mode 17 splits in two: it reads back as mode 1, and the compat33x flag on the
             // record is set. The flag is read from the record itself.
             return number(qvlink_SessionOptions_clientMode(o)) + " " +
                    number(recordOf(o).compat33x());
         },
         "1 1"},
        {"clientMode 2", [&] { return qvlink_SessionOptions_setClientMode(o, 2), 0; },
         [&] {
             // The flag was set by the row before; mode 2 must clear it, so the pair is "2 0".
             return number(qvlink_SessionOptions_clientMode(o)) + " " +
                    number(recordOf(o).compat33x());
         },
         "2 0"},
        {"maxEventQueueSize", [&] { return qvlink_SessionOptions_setMaxEventQueueSize(o, 0), 0; },
         [&] { return number(qvlink_SessionOptions_maxEventQueueSize(o)); }, "0"},
        {"maxPendingRequests", [&] { return qvlink_SessionOptions_setMaxPendingRequests(o, -3), 0; },
         [&] { return number(qvlink_SessionOptions_maxPendingRequests(o)); }, "-3"},
        {"numStartAttempts -5", [&] { return qvlink_SessionOptions_setNumStartAttempts(o, -5), 0; },
         [&] { return number(qvlink_SessionOptions_numStartAttempts(o)); }, "0"},
        {"numStartAttempts 7", [&] { return qvlink_SessionOptions_setNumStartAttempts(o, 7), 0; },
         [&] { return number(qvlink_SessionOptions_numStartAttempts(o)); }, "7"},
        {"numStartAttempts 0", [&] { return qvlink_SessionOptions_setNumStartAttempts(o, 0), 0; },
         [&] { return number(qvlink_SessionOptions_numStartAttempts(o)); }, "0"},
        {"serverPort 70000", [&] { return qvlink_SessionOptions_setServerPort(o, 70000); },
         [&] { return number(qvlink_SessionOptions_serverPort(o)); }, "4464"},
        {"serverPort 65535", [&] { return qvlink_SessionOptions_setServerPort(o, 65535); },
         [&] { return number(qvlink_SessionOptions_serverPort(o)); }, "65535"},
        {"serverHost, port kept", [&] { return qvlink_SessionOptions_setServerHost(o, "h1"); },
         [&] {
             // Host and port are read together to show that setting the host leaves the port from
             // the row before.
             return std::string(qvlink_SessionOptions_serverHost(o)) + ":" +
                    number(qvlink_SessionOptions_serverPort(o));
         },
         "h1:65535"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(0, c.set()) << c.option;
        EXPECT_EQ(c.expected, c.get()) << c.option;
    }
    qvlink_SessionOptions_destroy(options);
}

// Keeps one list and changes it step by step, so each expected text depends on the calls before
// it.
TEST(SessionOptionsFunctions, ServerListAppendsReplacesAndRemoves)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    // Renders the current addresses as "host:port " with a space after each, reading the options
    // afresh at every call.
    auto list = [&] {
        std::string text;
        for (int i = 0; i < qvlink_SessionOptions_numServerAddresses(options); ++i) {
            const char* host = nullptr;
            unsigned short port = 0;
            // The returned host pointer is not freed here; its text is copied at once, before a
            // later call changes the list.
            EXPECT_EQ(0, qvlink_SessionOptions_getServerAddress(options, &host, &port,
                                                                static_cast<std::size_t>(i)));
            text += std::string(host) + ":" + std::to_string(port) + " ";
        }
        return text;
    };
    // A new record already holds one address, so the first free index is 1.
    EXPECT_EQ("127.0.0.1:8194 ", list());

    // An index equal to the count appends; the port keeps its low 16 bits.
    EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "b", 8196, 1));
    // 70000 is 65536 + 4464, so the stored port is 4464.
    EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "c", 70000, 2));
    EXPECT_EQ(3, qvlink_SessionOptions_numServerAddresses(options));
    EXPECT_EQ("127.0.0.1:8194 b:8196 c:4464 ", list());
    // A smaller one replaces host and port.
    EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "a", 1, 0));
    EXPECT_EQ("a:1 b:8196 c:4464 ", list());
    // Removing moves the later ones up; the first can never go.
    EXPECT_EQ(0, qvlink_SessionOptions_removeServerAddress(options, 1));
    EXPECT_EQ("a:1 c:4464 ", list());
    // Index 0 is refused although a second address could take its place.
    EXPECT_EQ(0x5000b, qvlink_SessionOptions_removeServerAddress(options, 0));
    // Index 2 equals the count here. setServerAddress would append at that index, but there is
    // nothing to remove.
    EXPECT_EQ(0x5000b, qvlink_SessionOptions_removeServerAddress(options, 2));
    EXPECT_EQ(0, qvlink_SessionOptions_removeServerAddress(options, 1));
    EXPECT_EQ("a:1 ", list());
    qvlink_SessionOptions_destroy(options);
}

// Counts the copies a POINTER id's manager holds alive.
int g_liveCopies = 0;

// Called when a POINTER id is copied or released. It touches nothing but the counter and the
// copied fields, as the object in the test is a plain local that needs no freeing.
int countingManager(ManagedPtr* destination, const ManagedPtr* source, int operation)
{
    if (operation == CorrelationId::k_MANAGER_COPY) {
        *destination = *source;
        ++g_liveCopies;
    }
    else if (operation == CorrelationId::k_MANAGER_RELEASE) {
        --g_liveCopies;
    }
    return 0;
}

// Sets the identity on one record with three kinds of id in turn: UNSET, INT and POINTER. It
// follows who holds the id: the caller, the record, and a duplicate sharing it.
TEST(SessionOptionsFunctions, SessionIdentityTakesTheOptionsAndAPreparedId)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    qvlink_AuthApplication* application = nullptr;
    ASSERT_EQ(0, qvlink_AuthApplication_create(&application, "app"));
    qvlink_AuthOptions* auth = nullptr;
    ASSERT_EQ(0, qvlink_AuthOptions_create_forAppMode(&auth, application));

    // An UNSET id is filled in place with the next autogenerated value.
    qvlink_CorrelationId id = makeId(0, 0);
    // Drawing one value from the sequence tells what the next will be. This holds as long as
    // nothing draws another between this line and the call.
    const std::uint64_t next = makeAutogenCorrelationId().asInteger() + 1;
    EXPECT_EQ(0, qvlink_SessionOptions_setSessionIdentityOptions(options, auth, &id));
    EXPECT_EQ(3u, kindOf(id));
    EXPECT_EQ(next, id.value.intValue);
    // The low byte of an id filled in place stays 0, where makeId writes 56 for a set kind.
    EXPECT_EQ(0u, id.header & 0xffu);
    const std::string text = printed(options);
    EXPECT_NE(std::string::npos,
              text.find("sessionIdentityOptions = [ authType = \"APP\" app = [ name = \"app\" ] ]"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("sessionIdentityCid = \"[ valueType=AUTOGEN classId=0 value=" +
                        std::to_string(next) + " ]\""))
        << text;

    // The record holds a copy: the caller's options may go.
    qvlink_AuthOptions_destroy(auth);
    qvlink_AuthApplication_destroy(application);
    EXPECT_EQ(text, printed(options));

    // An INT id is taken as given; a copy of the record shares the id.
    qvlink_SessionOptions* copy = qvlink_SessionOptions_duplicate(options);
    qvlink_AuthOptions* none = nullptr;
    ASSERT_EQ(0, qvlink_AuthOptions_create_default(&none));
    qvlink_CorrelationId intId = makeId(1, 42);
    // Sets bits 12 to 14 and leaves the kind as it was: 0x138 becomes 0x7138.
    intId.header |= 7u << 12;
    EXPECT_EQ(0, qvlink_SessionOptions_setSessionIdentityOptions(options, none, &intId));
    // The duplicate was made before this id was set on the original, yet it reads the new id, so
    // the two share one place and not a value copied at the time.
    EXPECT_EQ(CorrelationId(intId), recordOf(copy).sessionIdentityCid());
    EXPECT_EQ(42u, intId.value.intValue);

    // A POINTER id is copied through its manager; the call's own copy is
    // released, the record's when the record goes.
    int object = 0;
    qvlink_CorrelationId pointerId = makeId(2, 0);
    pointerId.value.ptrValue.pointer.pointer = &object;
    pointerId.value.ptrValue.manager.function = &countingManager;
    EXPECT_EQ(0, qvlink_SessionOptions_setSessionIdentityOptions(options, none, &pointerId));
    // The caller's id was built by hand and is not counted. The 1 is the record's copy; whatever
    // the call copied for itself has been released again.
    EXPECT_EQ(1, g_liveCopies);
    EXPECT_EQ(&object, recordOf(options).sessionIdentityCid().asPointer());
    qvlink_SessionOptions_destroy(options);
    EXPECT_EQ(1, g_liveCopies) << "the copy of the record still shares the id";
    qvlink_SessionOptions_destroy(copy);
    // The last record sharing the id releases it, which runs the manager once more and brings the
    // count to 0.
    EXPECT_EQ(0, g_liveCopies);
    qvlink_AuthOptions_destroy(none);
}

// Compares whole prints to show that a duplicate or a copy takes over the options, and that
// changing the duplicate leaves the source as it was.
TEST(SessionOptionsFunctions, CopiesDuplicatesAndTlsOptionsAreTheRecordsOwn)
{
    EXPECT_EQ(nullptr, qvlink_SessionOptions_duplicate(nullptr));
    qvlink_SessionOptions_destroy(nullptr);

    qvlink_SessionOptions* source = qvlink_SessionOptions_create();
    ASSERT_EQ(0, qvlink_SessionOptions_setServerAddress(source, "second", 2, 1));
    qvlink_SessionOptions_setClientMode(source, 17);
    qvlink_TlsOptions* tls = qvlink_TlsOptions_createFromFiles("c.p12", "pw", "t.p7");
    qvlink_TlsOptions_setCrlFetchTimeoutMs(tls, 5);
    qvlink_SessionOptions_setTlsOptions(source, tls);
    // Destroyed before the print, which still shows its values: the record does not depend on the
    // caller's handle.
    qvlink_TlsOptions_destroy(tls);
    const std::string before = printed(source);
    EXPECT_NE(std::string::npos,
              before.find("tlsOptionsImpl = [ tlsHandshakeTimeoutMs = 10000 crlFetchTimeoutMs = 5 "
                          "clientCredentialsFilename = \"c.p12\" trustedCertificatesFilename = "
                          "\"t.p7\" clientCredentialsRawData = 0 trustedCertificatesRawData = 0 ]"))
        << before;
    // The second argument given to createFromFiles must stay out of the print, while both file
    // names appear in it.
    EXPECT_EQ(std::string::npos, before.find("pw"));

    // A duplicate prints the same and changes on its own.
    qvlink_SessionOptions* duplicate = qvlink_SessionOptions_duplicate(source);
    ASSERT_NE(nullptr, duplicate);
    EXPECT_EQ(before, printed(duplicate));
    // This change and the next would alter the source's print if the two still shared their
    // address list or client mode.
    ASSERT_EQ(0, qvlink_SessionOptions_removeServerAddress(duplicate, 1));
    qvlink_SessionOptions_setClientMode(duplicate, 0);
    EXPECT_EQ(before, printed(source));

    // A copy over a default record takes every option, TLS included; a
    // copy onto itself changes nothing; copying a record without TLS
    // options takes them away.
    qvlink_SessionOptions* target = qvlink_SessionOptions_create();
    qvlink_SessionOptions_copy(target, source);
    EXPECT_EQ(before, printed(target));
    // Self-copy is tried with TLS options present, so releasing them before reading would show in
    // the next print.
    qvlink_SessionOptions_copy(target, target);
    EXPECT_EQ(before, printed(target));
    qvlink_SessionOptions* plain = qvlink_SessionOptions_create();
    qvlink_SessionOptions_copy(target, plain);
    EXPECT_EQ(printed(plain), printed(target));
    EXPECT_EQ(nullptr, recordOf(target).tlsOptions());

    for (qvlink_SessionOptions* o : {source, duplicate, target, plain}) {
        qvlink_SessionOptions_destroy(o);
    }
}

// Pins the layout of both print forms on a record of defaults; printed() checks in passing that
// each came in one writer call.
TEST(SessionOptionsFunctions, PrintHandsTheWholeTextToTheWriterOnce)
{
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    const std::string oneLine = printed(options, 0, -1);
    // rfind limited to position 0 returns 0 just when the text begins with this prefix.
    EXPECT_EQ(0u, oneLine.rfind("SessionParameters: [ defaultServices = "
                                "\"//kvr/mktdata;//kvr/refdata\" defaultSubscriptionService = ",
                                0))
        << oneLine;
    EXPECT_NE(std::string::npos,
              oneLine.find(" serverAddress = [ [ host = \"127.0.0.1\" port = 8194 ] ] "));
    // The one-line form ends at the closing bracket, with no line break after it.
    EXPECT_EQ(" ]", oneLine.substr(oneLine.size() - 2));
    EXPECT_EQ(std::string::npos, oneLine.find('\n'));

    // Multi-line at level 1 with 2 spaces: every line indented, the text
    // whole in the one call.
    const std::string lines = printed(options, 1, 2);
    // Level 1 with 2 spaces indents the closing bracket by 2 and the options by 2 x 2 = 4. The
    // opening bracket has the usual space after the colon plus those 2, which makes 3.
    EXPECT_EQ(0u, lines.rfind("SessionParameters:   [\n    defaultServices = ", 0)) << lines;
    // A fresh record has an UNSET session id. The multi-line form puts a line break after its
    // closing bracket, unlike the one-line form.
    EXPECT_NE(std::string::npos, lines.find("\n    sessionIdentityCid = \"[ valueType=UNSET "
                                            "classId=0 value=0 ]\"\n  ]\n"))
        << lines;
    qvlink_SessionOptions_destroy(options);
}

}  // namespace
}  // namespace qvlink::sessionOptionsFunctionsTest
