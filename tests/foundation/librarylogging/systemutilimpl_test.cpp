// The user, directory, remote-display and local-address queries: their
// status codes and texts, with stand-in queries for the roads Linux never
// takes, and independent tools (id, hostname, ip, unshare) as judges of the
// real answers.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/systemutilimpl.h"
#include "foundation/platform/identity.h"
#include "foundation/platform/remotedisplay.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"

namespace qvlink::foundation {
namespace {

using testing_support::CallbackLogCapture;
using testing_support::runCommand;
using testing_support::runInChild;

using Lines = std::vector<std::string>;

TEST(GetDisplayIPTest, LinuxDetectsNoRemoteDisplay)
{
    struct Case {
        int type;
        unsigned status;
        Lines logged;
    };
    // Type 2 asks the WTS queries and type 3 the WFAPI ones; any other number, on either side of
    // these, is refused as unsupported without a query.
    const Case cases[] = {
        {2, 0x1000003, {"DEBUG WTS API did not detect a remote display."}},
        {3, 0x1000001, {"DEBUG WFAPI DLL not found.",
                        "DEBUG Could not determine the display IP using WFAPI."}},
        {1, 0x4000001, {"DEBUG Unsupported request type to getDisplayIP."}},
        {0, 0x4000001, {"DEBUG Unsupported request type to getDisplayIP."}},
        {4, 0x4000001, {"DEBUG Unsupported request type to getDisplayIP."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        runInChild([&] {
            CallbackLogCapture logged;
            // The preset text shows that a failed call leaves the caller's string alone, rather
            // than clearing it.
            std::string result = "unchanged";
            EXPECT_EQ(c.status, getDisplayIP(&c.type, &result));
            EXPECT_EQ("unchanged", result);
            EXPECT_EQ(c.logged, logged.namedMessagesOf("qvlink.SystemUtilImpl"));
        });
    }
}

// Stand-in answers of the display queries, set per case.
struct Answers {
    // A non-zero value makes the protocol query fail, and the number appears in the logged
    // warning.
    int protocolRc = 0;
    int protocolType = 0;
    int addressRc = 0;
    // The family 2 is IPv4, the only one turned into an address; the IPv6 case below uses 23, as
    // Windows does.
    int family = 2;
    unsigned char address[4] = {10, 1, 2, 3};
    int citrixState = platform::e_CITRIX_NOT_FOUND;
    // Non-zero means that the session is not a Citrix display. Unlike the WTS codes, it does not
    // appear in the log.
    int citrixRc = 0;
};
// The query functions below capture nothing and read their answers from here, so a case must fill
// it before it calls getDisplayIP.
Answers g_answers;

// The order of the entries matters, as they are matched by position: WTS protocol, WTS address,
// Citrix state, Citrix address.
const platform::RemoteDisplayQueries k_STAND_INS = {
    [](int* type) {
        *type = g_answers.protocolType;
        return g_answers.protocolRc;
    },
    [](int* family, unsigned char* bytes) {
        *family = g_answers.family;
        // The bytes are filled in even when the return code reports a failure, so the caller has
        // to go by the code and must not use the address.
        std::copy(g_answers.address, g_answers.address + 4, bytes);
        return g_answers.addressRc;
    },
    [] { return g_answers.citrixState; },
    [](unsigned char* bytes) {
        std::copy(g_answers.address, g_answers.address + 4, bytes);
        return g_answers.citrixRc;
    }};

TEST(GetDisplayIPTest, RemoteSessions)
{
    struct Case {
        const char* what;
        int type;
        Answers answers;
        unsigned status;
        const char* result;
        Lines logged;
    };
    // Each failing case starts as a copy of a working one and changes a single answer, so the
    // status can be traced to that answer.
    Answers remote;
    remote.protocolType = 2;
    Answers protocolFails = remote;
    protocolFails.protocolRc = 5;
    Answers addressFails = remote;
    addressFails.addressRc = 1168;
    Answers ipv6 = remote;
    ipv6.family = 23;
    Answers citrix;
    citrix.citrixState = platform::e_CITRIX_READY;
    // Together with the default middle bytes this gives 192.1.2.254. Bytes above 127 would come
    // out negative if they were printed as signed characters.
    citrix.address[0] = 192;
    citrix.address[3] = 254;
    Answers citrixNotLoaded;
    citrixNotLoaded.citrixState = platform::e_CITRIX_NOT_LOADED;
    Answers citrixMissing;
    citrixMissing.citrixState = platform::e_CITRIX_MISSING_FUNCTIONS;
    Answers notCitrix = citrix;
    notCitrix.citrixRc = 1;

    // A failure in an earlier step ends the query: when the protocol query fails, no address
    // warning follows. Each failure logs its own cause first and then a general line, and leaves
    // the result empty.
    const Case cases[] = {
        {"remote desktop over IPv4", 2, remote, 0, "10.1.2.3",
         {"DEBUG Detected remote display using WTS API",
          "DEBUG Detected remote display at '10.1.2.3'"}},
        {"protocol query fails", 2, protocolFails, 0x2000002, "",
         {"WARN WTSQuerySessionInformation failed for WTSClientProtocolType (code 5)",
          "DEBUG Could not detect display type using WTS API."}},
        {"address query fails", 2, addressFails, 0x2000002, "",
         {"WARN WTSQuerySessionInformation failed for WTSClientAddress (code 1168)",
          "DEBUG Could not determine the display IP using WTS API."}},
        {"remote desktop over IPv6", 2, ipv6, 0x4000001, "",
         {"DEBUG WTS API detected a non-IPv4 display address.",
          "DEBUG Could not determine the display IP using WTS API."}},
        {"Citrix session", 3, citrix, 0, "192.1.2.254",
         {"DEBUG Detected remote display using WFAPI.",
          "DEBUG Detected remote display at '192.1.2.254'"}},
        {"Citrix library not loaded", 3, citrixNotLoaded, 0x2000002, "",
         {"DEBUG WFAPI DLL not loaded.", "DEBUG Could not determine the display IP using WFAPI."}},
        {"Citrix functions missing", 3, citrixMissing, 0x1000002, "",
         {"DEBUG WFAPI DLL loaded but did not provide the required functions, cannot determine "
          "Citrix display IP.",
          "DEBUG Could not determine the display IP using WFAPI."}},
        {"not a Citrix display", 3, notCitrix, 0x4000001, "",
         {"DEBUG Error querying WFAPI, not a Citrix display.",
          "DEBUG Could not determine the display IP using WFAPI."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runInChild([&] {
            // Set inside the child, so the answers of one case never reach the next.
            g_answers = c.answers;
            platform::setRemoteDisplayQueries(&k_STAND_INS);
            CallbackLogCapture logged;
            std::string result;
            EXPECT_EQ(c.status, getDisplayIP(&c.type, &result));
            EXPECT_EQ(c.result, result);
            EXPECT_EQ(c.logged, logged.namedMessagesOf("qvlink.SystemUtilImpl"));
            platform::setRemoteDisplayQueries(nullptr);
        });
    }
}

TEST(GetUserAndDomainTest, TheEffectiveUserAndTheHostDomain)
{
    // All three outputs begin with values that a successful call must replace, including the error
    // code, which becomes 0.
    std::string user = "old";
    std::string domain = "old";
    int error = -1;
    EXPECT_EQ(0u, SystemUtilImpl::getUserAndDomain(&user, &domain, &error));
    EXPECT_EQ(0, error);
    int rc = -1;
    std::string expectedUser = runCommand("id -un", &rc);
    ASSERT_EQ(0, rc);
    // Removes the newline of the command. If the output held nothing else, find_last_not_of gives
    // npos, npos + 1 wraps to 0, and the whole string is erased.
    expectedUser.erase(expectedUser.find_last_not_of("\n") + 1);
    EXPECT_EQ(expectedUser, user);
    std::string expectedDomain = runCommand("hostname -d 2>/dev/null", &rc);
    // The domain is compared only where the hostname tool can answer; the user check above holds
    // either way.
    if (rc == 0) {
        expectedDomain.erase(expectedDomain.find_last_not_of("\n") + 1);
        EXPECT_EQ(expectedDomain, domain);
    }
}

TEST(GetDirectoryAttributeTest, NoDirectoryServiceUnlessOneIsInjected)
{
    std::string result = "unchanged";
    int error = -1;
    // Without a lookup the status is the same as for an attribute that does not exist, and the
    // error code is set to 0.
    EXPECT_EQ(0x1000006u, SystemUtilImpl::getDirectoryAttribute(&result, "mail", &error));
    EXPECT_EQ("unchanged", result);
    EXPECT_EQ(0, error);

    struct Case {
        const char* name;
        unsigned status;
        const char* result;
    };
    // A found attribute may be empty, and then the result is cleared. In the two failing cases the
    // caller's text stays as it was.
    const Case cases[] = {
        {"mail", 0, "user@example.com"},
        {"description", 0, ""},  // present without a value
        {"objectSid", 0x1000008, "unchanged"},
        {"absent", 0x1000006, "unchanged"},
    };
    // The lookup applies to the whole process, and this test does not run in a child, so it has to
    // be removed again at the end.
    platform::setDirectoryAttributeLookup([](std::string* value, const char* name) {
        const std::string attribute(name);
        if (attribute == "mail") {
            *value = "user@example.com";
            return int(platform::e_DIRECTORY_ATTRIBUTE_FOUND);
        }
        if (attribute == "description") {
            value->clear();
            return int(platform::e_DIRECTORY_ATTRIBUTE_FOUND);
        }
        if (attribute == "objectSid") {
            return int(platform::e_DIRECTORY_NOT_A_STRING);
        }
        return int(platform::e_DIRECTORY_NO_SUCH_ATTRIBUTE);
    });
    for (const Case& c : cases) {
        std::string value = "unchanged";
        EXPECT_EQ(c.status, SystemUtilImpl::getDirectoryAttribute(&value, c.name, &error))
            << c.name;
        EXPECT_EQ(c.result, value) << c.name;
    }
    // The setter returns the previous lookup, so this both removes it for later tests and shows
    // that it was still installed.
    EXPECT_NE(nullptr, platform::setDirectoryAttributeLookup(nullptr));
}

// The up, non-loopback IPv4 addresses that `ip` reports, in its order.
std::vector<std::string> addressesFromIp(bool* available)
{
    int rc = -1;
    // The -o option puts each address on a line of its own, which the field search below depends
    // on.
    const std::string output = runCommand("ip -4 -o addr show up 2>/dev/null", &rc);
    *available = rc == 0;
    std::vector<std::string> addresses;
    for (const auto& fields : testing_support::splitLines(output)) {
        // The address is the field after the word "inet". The bound i + 1 keeps that next field
        // inside the line.
        for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
            if (fields[i] == "inet") {
                const std::string address = fields[i + 1].substr(0, fields[i + 1].find('/'));
                if (address.rfind("127.", 0) != 0) {
                    addresses.push_back(address);
                }
            }
        }
    }
    return addresses;
}

TEST(GetLocalIPv4AddressesTest, TheAddressesIpReports)
{
    bool available = false;
    const std::vector<std::string> expected = addressesFromIp(&available);
    if (!available) {
        GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    }
    // The existing entry shows that addresses are appended to the vector and that the count covers
    // only the new ones.
    std::vector<std::string> addresses = {"kept"};
    const int count = SystemUtilImpl::getLocalIPv4Addresses(&addresses);
    EXPECT_EQ(int(expected.size()), count);
    std::vector<std::string> appended(addresses.begin() + 1, addresses.end());
    // The comparison includes the order, so the addresses must come in the sequence that ip
    // prints.
    EXPECT_EQ(expected, appended);
    EXPECT_EQ("kept", addresses.front());
}

TEST(GetLocalIPv4AddressesTest, ALoopbackOnlyHostHasNoAddresses)
{
    // The test plays two parts: the first run starts this same program again in a new namespace,
    // and the variable tells the second run to make the actual check.
    if (std::getenv("QV_TEST_IN_NETWORK_NAMESPACE")) {
        // The second run, inside a network namespace whose only interface
        // is the loopback.
        std::vector<std::string> addresses;
        EXPECT_EQ(0, SystemUtilImpl::getLocalIPv4Addresses(&addresses));
        EXPECT_TRUE(addresses.empty());
        // Without this return the second run would go on to start a third.
        return;
    }
    int rc = -1;
    // Tries the namespace with a harmless command first, so that a host that forbids it leads to a
    // skip and not a failure.
    runCommand("unshare -rn true 2>/dev/null && command -v ip >/dev/null", &rc);
    if (rc != 0) {
        GTEST_SKIP() << "no unshare with user and network namespaces, or no ip tool";
    }
    char self[4096];
    // readlink adds no terminating null, so one byte is held back for it. The assertion must come
    // before the index, since a failure returns -1.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    // The program's path is passed after the script and reaches it as $0, so it needs no quoting
    // inside the script. The loopback starts out down in a new namespace; bringing it up makes
    // sure that it is left out for being a loopback and not for being down.
    const std::string output = runCommand(
        std::string("QV_TEST_IN_NETWORK_NAMESPACE=1 unshare -rn sh -c 'ip link set lo up && "
                    "exec \"$0\" --gtest_filter=GetLocalIPv4AddressesTest."
                    "ALoopbackOnlyHostHasNoAddresses' '") +
            self + "' 2>&1",
        &rc);
    EXPECT_EQ(0, rc) << output;
    // The exit code alone proves little, since a filter that matches no test also ends with 0. The
    // count shows that the inner test really ran.
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
}

}  // namespace
}  // namespace qvlink::foundation
