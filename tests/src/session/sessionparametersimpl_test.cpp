/*
 * Checks the option record that a session is configured from: its defaults, the bounds of its
 * setters, its printed forms and its copy rules. The small helpers render a record as text or read
 * the calling thread's last-error record, and the tests compare that text before and after a call
 * to show what changed. The accepted service names are cross-checked against two outside regex
 * engines, so python3-style scripting and pcre2test must be runnable. The copy tests depend on a
 * holder for the session identity's correlation id, which plain copies share and sessionCopy
 * duplicates.
 */
#include "src/session/sessionparametersimpl.h"

#include "src/common/errorutil.h"
#include "testing/countedpointerid.h"
#include "testing/judge.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qvlink::sessionParametersImplTest {
namespace {

// The multi-line form, with no "SessionParameters:" prefix. Besides the layout tests, it serves as
// a snapshot: two records count as equal here when this text is equal, so an option that is not
// printed escapes such a comparison.
std::string printed(const SessionParametersImpl& parameters, int level = 0, int spacesPerLevel = 4)
{
    std::ostringstream stream;
    parameters.print(stream, level, spacesPerLevel);
    return stream.str();
}

// The single-line form that operator<< writes, which starts with "SessionParameters: [" and
// separates the options by single spaces.
std::string streamed(const SessionParametersImpl& parameters)
{
    std::ostringstream stream;
    stream << parameters;
    return stream.str();
}

// Clears the calling thread's last-error record, so that a refusal is seen
// to write it.
void clearLastError()
{
    // Code 0 differs from both refusal codes expected below, 0x20002 and 0x5000b, so a match after
    // the call cannot be left over from an earlier one.
    ErrorUtil::setError(0, "");
}

// Read this straight after the call under test, since a later refusal on the same thread would
// overwrite the record.
int lastErrorCode()
{
    return ErrorUtil::errorInfo()->code;
}

// Returns a std::string, so that EXPECT_EQ against a const char* compares characters and not
// addresses.
std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

// The whole line is compared, so the order, the spacing and the quoting of the options are pinned
// as well as their values. An option added to the print has to be added here and in the multi-line
// test. With no TLS options set, their block is left out altogether and not printed as empty.
TEST(SessionParametersImplTest, DefaultRecordPrintsItsOptionsOnOneLine)
{
    EXPECT_EQ("SessionParameters: [ defaultServices = \"//kvr/mktdata;//kvr/refdata\""
              " defaultSubscriptionService = \"//kvr/mktdata\""
              " defaultTopicPrefix = \"/ticker/\""
              " allowMultiCorrelatorsPerMsg = false"
              " connectTimeout = 5000"
              " clientMode = 0"
              " maxPendingRequests = 1024"
              " autoRestartOnDisconnection = true"
              " authenticationOptions = \"\""
              " numStartAttempts = 3"
              " reconnectionInterval = 3000"
              " defaultKeepAliveInactivityTime = 20000"
              " defaultKeepAliveResponseTimeout = 5000"
              " serviceCheckTimeout = 60000"
              " serviceDownloadTimeout = 120000"
              " maxPendingEvents = 10000"
              " slowConsumerWarningHiWaterMark = 0.75"
              " slowConsumerWarningLoWaterMark = 0.5"
              " compat33x = false"
              " keepAliveEnabled = true"
              " serverAddress = [ [ host = \"127.0.0.1\" port = 8194 ] ]"
              " allowMultipleCorrelatorsPerMsg = false"
              " recordSubscriptionDataReceiveTimes = false"
              " flushPublishedEventsTimeout = 2000"
              " bandwidthSaveModeDisabled = false"
              " sessionIdentityOptions = [ authType = \"NONE\" ]"
              " sessionIdentityCid = \"[ valueType=UNSET classId=0 value=0 ]\" ]",
              streamed(SessionParametersImpl()));
}

// The defaults as the session reads them, through the getters.
TEST(SessionParametersImplTest, GettersOfADefaultRecord)
{
    // The record is const, so this also fails to compile if a getter stops being a const member.
    const SessionParametersImpl parameters;
    EXPECT_STREQ("//kvr/mktdata;//kvr/refdata", parameters.defaultServices());
    EXPECT_STREQ("//kvr/mktdata", parameters.defaultSubscriptionService());
    EXPECT_STREQ("/ticker/", parameters.defaultTopicPrefix());
    EXPECT_STREQ("", parameters.authenticationOptions());
    EXPECT_EQ(1u, parameters.numServerAddresses());
    EXPECT_STREQ("127.0.0.1", parameters.serverHost());
    EXPECT_EQ(8194, parameters.serverPort());
    EXPECT_FALSE(parameters.allowMultipleCorrelatorsPerMsg());
    EXPECT_EQ(5000, parameters.connectTimeout());
    EXPECT_EQ(0, parameters.clientMode());
    EXPECT_EQ(1024, parameters.maxPendingRequests());
    EXPECT_EQ(10000u, parameters.maxEventQueueSize());
    // Exact float comparison works here because 0.75 and 0.5 have exact binary representations.
    EXPECT_EQ(0.75f, parameters.slowConsumerWarningHiWaterMark());
    EXPECT_EQ(0.5f, parameters.slowConsumerWarningLoWaterMark());
    EXPECT_TRUE(parameters.autoRestartOnDisconnection());
    EXPECT_EQ(3, parameters.numStartAttempts());
    EXPECT_EQ(3000, parameters.reconnectionInterval());
    EXPECT_FALSE(parameters.compat33x());
    EXPECT_EQ(20000, parameters.defaultKeepAliveInactivityTime());
    EXPECT_EQ(5000, parameters.defaultKeepAliveResponseTimeout());
    EXPECT_EQ(60000, parameters.serviceCheckTimeout());
    EXPECT_EQ(120000, parameters.serviceDownloadTimeout());
    EXPECT_TRUE(parameters.keepAliveEnabled());
    EXPECT_FALSE(parameters.recordSubscriptionDataReceiveTimes());
    EXPECT_FALSE(parameters.bandwidthSaveModeDisabled());
    EXPECT_EQ(2000, parameters.flushPublishedEventsTimeout());
    // Absent TLS options are reported as a null pointer, so a caller has to test the result before
    // using it.
    EXPECT_EQ(nullptr, parameters.tlsOptions());
    EXPECT_EQ(AuthOptionsImpl::NONE, parameters.sessionIdentityOptions().authType());
    EXPECT_EQ(CorrelationId::e_UNSET, parameters.sessionIdentityCid().valueType());
}

TEST(SessionParametersImplTest, MultiLinePrintWithTlsOptionsAndTwoServers)
{
    SessionParametersImpl parameters;
    ASSERT_EQ(0, parameters.setServerAddress("backup.example", 8196, 1));
    parameters.setTlsOptions(
        TlsOptionsImpl::fromBlobs(std::string(1234, 'c'), "pa55-w0rd", std::string(56, 't')));
    // One setter drives two printed lines: allowMultiCorrelatorsPerMsg near the top and
    // allowMultipleCorrelatorsPerMsg further down both turn true.
    parameters.setAllowMultipleCorrelatorsPerMsg(true);
    // The value is split: bit 0x10 goes to compat33x and the rest stays as the client mode, so
    // 0x11 prints as clientMode = 1 and compat33x = true.
    parameters.setClientMode(0x11);
    ASSERT_EQ(0, parameters.setSlowConsumerWarningHiWaterMark(0.875f));
    // The id's first argument is its value and the second its class, hence "classId=7 value=42" in
    // the print.
    ASSERT_EQ(0, parameters.setSessionIdentityOptions(AuthOptionsImpl(), CorrelationId(42u, 7)));

    // Level 1 at two spaces per level puts the outer brackets at column 2, the options at 4, the
    // nested blocks at 6 or deeper. The blobs show up as their lengths, 1234 and 56, and not as
    // their bytes.
    const std::string text = printed(parameters, 1, 2);
    EXPECT_EQ("  [\n"
              "    defaultServices = \"//kvr/mktdata;//kvr/refdata\"\n"
              "    defaultSubscriptionService = \"//kvr/mktdata\"\n"
              "    defaultTopicPrefix = \"/ticker/\"\n"
              "    allowMultiCorrelatorsPerMsg = true\n"
              "    connectTimeout = 5000\n"
              "    clientMode = 1\n"
              "    maxPendingRequests = 1024\n"
              "    autoRestartOnDisconnection = true\n"
              "    authenticationOptions = \"\"\n"
              "    numStartAttempts = 3\n"
              "    reconnectionInterval = 3000\n"
              "    defaultKeepAliveInactivityTime = 20000\n"
              "    defaultKeepAliveResponseTimeout = 5000\n"
              "    serviceCheckTimeout = 60000\n"
              "    serviceDownloadTimeout = 120000\n"
              "    maxPendingEvents = 10000\n"
              "    slowConsumerWarningHiWaterMark = 0.875\n"
              "    slowConsumerWarningLoWaterMark = 0.5\n"
              "    compat33x = true\n"
              "    keepAliveEnabled = true\n"
              "    serverAddress = [\n"
              "      [\n"
              "        host = \"127.0.0.1\"\n"
              "        port = 8194\n"
              "      ]\n"
              "      [\n"
              "        host = \"backup.example\"\n"
              "        port = 8196\n"
              "      ]\n"
              "    ]\n"
              "    allowMultipleCorrelatorsPerMsg = true\n"
              "    recordSubscriptionDataReceiveTimes = false\n"
              "    flushPublishedEventsTimeout = 2000\n"
              "    bandwidthSaveModeDisabled = false\n"
              "    tlsOptionsImpl = [\n"
              "      tlsHandshakeTimeoutMs = 10000\n"
              "      crlFetchTimeoutMs = 20000\n"
              "      clientCredentialsFilename = \"\"\n"
              "      trustedCertificatesFilename = \"\"\n"
              "      clientCredentialsRawData = 1234\n"
              "      trustedCertificatesRawData = 56\n"
              "    ]\n"
              "    sessionIdentityOptions = [\n"
              "      authType = \"NONE\"\n"
              "    ]\n"
              "    sessionIdentityCid = \"[ valueType=INT classId=7 value=42 ]\"\n"
              "  ]\n",
              text);

    // The single-line form carries the TLS options too, never the password.
    const std::string line = streamed(parameters);
    // Searching for the neighbours on both sides fixes the place of the TLS block: after
    // bandwidthSaveModeDisabled and before sessionIdentityOptions.
    EXPECT_NE(std::string::npos,
              line.find(" bandwidthSaveModeDisabled = false tlsOptionsImpl = ["
                        " tlsHandshakeTimeoutMs = 10000 crlFetchTimeoutMs = 20000"
                        " clientCredentialsFilename = \"\""
                        " trustedCertificatesFilename = \"\" clientCredentialsRawData = 1234"
                        " trustedCertificatesRawData = 56 ] sessionIdentityOptions = "));
    // The password must appear in neither form, since printed options tend to end up in logs.
    EXPECT_EQ(std::string::npos, line.find("pa55-w0rd"));
    EXPECT_EQ(std::string::npos, text.find("pa55-w0rd"));
}

// Every refusal: its code and text reach the last-error record and the
// record is left exactly as it was.
TEST(SessionParametersImplTest, RefusalsStoreTheirTextAndChangeNothing)
{
    using Call = std::function<int(SessionParametersImpl&)>;
    // One refused call. The code is expected twice, as the return value and in the last-error
    // record, and the label names the row in a failure message.
    struct Case {
        const char* label;
        Call call;
        int code;
        const char* text;
    };
    // Every ordered comparison with NaN is false, so a setter that tests "value <= 0" would let it
    // through. The rows below expect NaN to be refused with the lower bound's text for both marks.
    const float nan = std::nanf("");
    // Output targets for the getServerAddress rows, captured by reference. Their starting values
    // are checked again after the loop.
    const char* host = nullptr;
    unsigned short port = 0;
    // Some rows fix the order of the checks. Getting with both pointers null and index 9 reports
    // the host pointer, so pointers are checked before the index; setting index 3 with a null host
    // reports the index, so there the index comes before the host. Bad values give 0x20002 and bad
    // indexes 0x5000b. Index 0 is refused for removal although that entry exists.
    const Case cases[] = {
        {"services null", [](auto& p) { return p.setDefaultServices(nullptr); }, 0x20002,
         "Null DefaultServices"},
        {"subscription service null",
         [](auto& p) { return p.setDefaultSubscriptionService(nullptr); }, 0x20002,
         "Null DefaultSubscriptionService"},
        {"subscription service trailing slash",
         [](auto& p) { return p.setDefaultSubscriptionService("//kvr/mktdata/"); }, 0x20002,
         "Ill formed SubscriptionService"},
        {"subscription service one slash",
         [](auto& p) { return p.setDefaultSubscriptionService("/kvr/mktdata"); }, 0x20002,
         "Ill formed SubscriptionService"},
        {"connect 0", [](auto& p) { return p.setConnectTimeout(0); }, 0x20002,
         "Timeout is out of range of [1, 120000]"},
        {"connect 120001", [](auto& p) { return p.setConnectTimeout(120001); }, 0x20002,
         "Timeout is out of range of [1, 120000]"},
        {"connect -1", [](auto& p) { return p.setConnectTimeout(-1); }, 0x20002,
         "Timeout is out of range of [1, 120000]"},
        {"inactivity 249", [](auto& p) { return p.setDefaultKeepAliveInactivityTime(249); },
         0x20002, "KeepAliveInactivityTime must be >= 250"},
        {"response 0", [](auto& p) { return p.setDefaultKeepAliveResponseTimeout(0); }, 0x20002,
         "KeepAliveResponseTimeout must be > 0"},
        {"service check 0", [](auto& p) { return p.setServiceCheckTimeout(0); }, 0x20002,
         "ServiceCheckTimeout must be > 0"},
        {"service download -1", [](auto& p) { return p.setServiceDownloadTimeout(-1); }, 0x20002,
         "ServiceDownloadTimeout must be > 0"},
        {"flush -1", [](auto& p) { return p.setFlushPublishedEventsTimeout(-1); }, 0x20002,
         "FlushPublishedEventsTimeout must be >= 0"},
        {"hi 0", [](auto& p) { return p.setSlowConsumerWarningHiWaterMark(0.0f); }, 0x20002,
         "hiWaterMark should be greater than 0."},
        {"hi -0.5", [](auto& p) { return p.setSlowConsumerWarningHiWaterMark(-0.5f); }, 0x20002,
         "hiWaterMark should be greater than 0."},
        {"hi 1.0001", [](auto& p) { return p.setSlowConsumerWarningHiWaterMark(1.0001f); },
         0x20002, "hiWaterMark cannot be greater than 1."},
        {"hi NaN", [nan](auto& p) { return p.setSlowConsumerWarningHiWaterMark(nan); }, 0x20002,
         "hiWaterMark should be greater than 0."},
        {"lo -0.01", [](auto& p) { return p.setSlowConsumerWarningLoWaterMark(-0.01f); }, 0x20002,
         "loWaterMark cannot be less than 0."},
        {"lo 1", [](auto& p) { return p.setSlowConsumerWarningLoWaterMark(1.0f); }, 0x20002,
         "loWaterMark should be less than 1."},
        {"lo NaN", [nan](auto& p) { return p.setSlowConsumerWarningLoWaterMark(nan); }, 0x20002,
         "loWaterMark cannot be less than 0."},
        {"get null host", [&](auto& p) { return p.getServerAddress(nullptr, &port, 0); }, 0x20002,
         "Null ServerHostPtr"},
        {"get null port", [&](auto& p) { return p.getServerAddress(&host, nullptr, 0); }, 0x20002,
         "Null ServerPortPtr"},
        {"get both null, host first",
         [](auto& p) { return p.getServerAddress(nullptr, nullptr, 9); }, 0x20002,
         "Null ServerHostPtr"},
        {"get index 2", [&](auto& p) { return p.getServerAddress(&host, &port, 2); }, 0x5000b,
         "Server index out of range"},
        {"set index 3, null host", [](auto& p) { return p.setServerAddress(nullptr, 1, 3); },
         0x5000b, "Server index out of range"},
        {"set null host", [](auto& p) { return p.setServerAddress(nullptr, 1, 2); }, 0x20002,
         "Null ServerHost"},
        {"set empty host", [](auto& p) { return p.setServerAddress("", 1, 0); }, 0x20002,
         "Empty ServerHost"},
        {"server host null", [](auto& p) { return p.setServerHost(nullptr); }, 0x20002,
         "Null ServerHost"},
        {"server host empty", [](auto& p) { return p.setServerHost(""); }, 0x20002,
         "Empty ServerHost"},
        {"remove 0", [](auto& p) { return p.removeServerAddress(0); }, 0x5000b,
         "Server index out of range"},
        {"remove 2", [](auto& p) { return p.removeServerAddress(2); }, 0x5000b,
         "Server index out of range"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new record for each row, so that no row depends on what an earlier one did.
        SessionParametersImpl parameters;
        // With two servers, index 2 is the first one out of range for get and remove, but for set
        // it is the append position. That is why "set null host" can use index 2 and still reach
        // the host check, while the out-of-range set needs index 3.
        ASSERT_EQ(0, parameters.setServerAddress("second.example", 8196, 1));
        const std::string before = printed(parameters);
        // Has to come after the set-up and directly before the call, or the record could hold
        // something the set-up wrote.
        clearLastError();
        EXPECT_EQ(c.code, c.call(parameters));
        EXPECT_EQ(c.code, lastErrorCode());
        EXPECT_EQ(c.text, lastErrorText());
        EXPECT_EQ(before, printed(parameters));
    }
    // The refused reads wrote to neither output, even where just one of the two pointers was null.
    EXPECT_EQ(nullptr, host);
    EXPECT_EQ(0, port);
}

// The accepting side of the limits in the refusal table: 250 passes where 249 is refused, 120000
// where 120001 is. The flush timeout differs from the other timeouts in accepting 0.
TEST(SessionParametersImplTest, CheckedSettersAcceptTheirBounds)
{
    SessionParametersImpl parameters;
    EXPECT_EQ(0, parameters.setConnectTimeout(1));
    EXPECT_EQ(1, parameters.connectTimeout());
    EXPECT_EQ(0, parameters.setConnectTimeout(120000));
    EXPECT_EQ(120000, parameters.connectTimeout());
    EXPECT_EQ(0, parameters.setDefaultKeepAliveInactivityTime(250));
    EXPECT_EQ(250, parameters.defaultKeepAliveInactivityTime());
    EXPECT_EQ(0, parameters.setDefaultKeepAliveResponseTimeout(1));
    EXPECT_EQ(1, parameters.defaultKeepAliveResponseTimeout());
    EXPECT_EQ(0, parameters.setServiceCheckTimeout(1));
    EXPECT_EQ(1, parameters.serviceCheckTimeout());
    EXPECT_EQ(0, parameters.setServiceDownloadTimeout(1));
    EXPECT_EQ(1, parameters.serviceDownloadTimeout());
    EXPECT_EQ(0, parameters.setFlushPublishedEventsTimeout(0));
    EXPECT_EQ(0, parameters.flushPublishedEventsTimeout());

    // The record does not compare the marks with each other.
    EXPECT_EQ(0, parameters.setSlowConsumerWarningHiWaterMark(1.0f));
    // The two ranges are open at opposite ends: the high mark accepts 1 but not 0, and the low
    // mark accepts 0 but not 1.
    EXPECT_EQ(0, parameters.setSlowConsumerWarningLoWaterMark(0.0f));
    // Leaves the high mark at 0.25 and the low mark at 0.875, an inverted pair that both setters
    // accept. Code that uses the marks cannot rely on low being below high.
    EXPECT_EQ(0, parameters.setSlowConsumerWarningHiWaterMark(0.25f));
    EXPECT_EQ(0, parameters.setSlowConsumerWarningLoWaterMark(0.875f));
    EXPECT_EQ(0.25f, parameters.slowConsumerWarningHiWaterMark());
    EXPECT_EQ(0.875f, parameters.slowConsumerWarningLoWaterMark());

    EXPECT_EQ(0, parameters.setDefaultServices(""));
    EXPECT_STREQ("", parameters.defaultServices());
    // Unlike the default subscription service, the services list is refused just for null; its
    // format is not examined here.
    EXPECT_EQ(0, parameters.setDefaultServices("anything at all; not checked"));
    EXPECT_STREQ("anything at all; not checked", parameters.defaultServices());
}

// Which names pass is decided by Python's re and by pcre2test over the same
// pattern; both let '$' match before a final newline, which the record
// refuses (the name must be the service and nothing else).
TEST(SessionParametersImplTest, SubscriptionServiceNamesAsJudged)
{
    // Near misses around "//service/name": too few or too many slashes, a missing part, a blank, a
    // '$', and a newline at the start, in the middle and at the end. The empty name is skipped for
    // pcre2test further down.
    const std::vector<std::string> names = {
        "//kvr/mktdata",   "//kvr/mktdata/", "/kvr/mktdata",   "//kvr/",
        "//kvr",           "//kvr/mkt data", "//a-b_c.9/x.Y-z", "//KVR/MktData",
        "///kvr/mktdata",  "//kvr//mktdata", "//kvr/mkt/data", "//kvr/mktdata\n",
        "\n//kvr/mktdata", "//kvr/mkt\ndata", "//kvr/mkt$data", "",
    };

    // Each name is written as a list of byte values, so that newlines and other special characters
    // need no escaping in the Python source.
    std::string script = "import re\nnames = [";
    for (const std::string& name : names) {
        script += "bytes([";
        // The unsigned type matters where char is signed: a byte above 127 would become a negative
        // number, which Python's bytes() rejects.
        for (unsigned char ch : name) {
            script += std::to_string(ch) + ",";
        }
        script += "]).decode(),";
    }
    // re.search looks anywhere in the name, so it is the pattern's own anchors that must reject
    // extra text around the service. The pattern sits inside r'...' and therefore must not contain
    // a single quote.
    script += "]\nfor n in names:\n"
              "    print(1 if re.search(r'" +
              std::string(SessionParametersImpl::k_SERVICE_NAME_PATTERN) +
              "', n) else 0)\n";
    std::string pythonOutput;
    ASSERT_TRUE(testing_support::runPython(script, &pythonOutput));
    const std::vector<std::vector<std::string>> pythonLines =
        testing_support::splitLines(pythonOutput);
    // Python prints one line per name, the empty one included, so line i belongs to names[i]. The
    // loop at the end indexes by that.
    ASSERT_EQ(names.size(), pythonLines.size());

    // pcre2test: one subject per line with \n escaped; the empty name cannot
    // be written as a subject line and is left to Python.
    char path[] = "/tmp/qv_svcname_XXXXXX";
    // mkstemp replaces the X's in place, which is why path is a writable array. The descriptor is
    // closed at once because the file is reopened by name below.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        // pcre2test takes the first character of the pattern line as the delimiter, here a double
        // quote, so the pattern must not contain one.
        std::string input =
            std::string("\"") + SessionParametersImpl::k_SERVICE_NAME_PATTERN + "\"\n";
        for (const std::string& name : names) {
            std::string line;
            for (char ch : name) {
                // pcre2test interprets backslash escapes in subject lines, so a newline is sent as
                // \n and a real backslash has to be doubled.
                line += ch == '\n' ? std::string("\\n") : ch == '\\' ? std::string("\\\\")
                                                                     : std::string(1, ch);
            }
            // An empty line would end the list of subjects for this pattern, and the names after
            // it would be read as new patterns.
            if (!line.empty()) {
                input += line + "\n";
            }
        }
        FILE* file = std::fopen(path, "w");
        ASSERT_NE(nullptr, file);
        std::fputs(input.c_str(), file);
        std::fclose(file);
    }
    // The file has to exist until this command has returned, so it is unlinked afterwards.
    const std::string pcreOutput =
        testing_support::runCommand(std::string("pcre2test -q ") + path);
    ::unlink(path);
    std::vector<bool> pcreMatches;
    std::istringstream pcreLines(pcreOutput);
    std::string line;
    // The output mixes echoed input with results. A match is reported on a line starting " 0: ",
    // the whole matched text, and a failure as "No match"; other lines, such as those for capture
    // groups, are skipped.
    while (std::getline(pcreLines, line)) {
        if (line.rfind(" 0: ", 0) == 0) {
            pcreMatches.push_back(true);
        }
        else if (line == "No match") {
            pcreMatches.push_back(false);
        }
    }
    // One result for each name but the empty one, 15 for the 16 names. A parsing slip would
    // otherwise pair results with the wrong names.
    ASSERT_EQ(names.size() - 1, pcreMatches.size()) << pcreOutput;

    // Runs separately from i because the empty name has no pcre2test result; it advances for
    // non-empty names, which keeps the two lists aligned wherever the empty name stands.
    std::size_t pcreIndex = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        SCOPED_TRACE(::testing::PrintToString(name));
        const bool judged = pythonLines[i].at(0) == "1";
        if (!name.empty()) {
            EXPECT_EQ(judged, pcreMatches[pcreIndex++]);
        }
        const bool finalNewline = !name.empty() && name.back() == '\n';
        // For "//kvr/mktdata" plus a newline, judged is true and finalNewline is true, so expected
        // is false: the setter must return 0x20002. Without the newline the same name must be
        // accepted.
        const bool expected = judged && !finalNewline;
        if (finalNewline) {
            EXPECT_TRUE(judged) << "the judges accept a final newline";
        }

        SessionParametersImpl parameters;
        // Puts a known valid name in place first, so that a refused name can be seen to leave it
        // there.
        ASSERT_EQ(0, parameters.setDefaultSubscriptionService("//prev/svc"));
        const int rc = parameters.setDefaultSubscriptionService(name.c_str());
        EXPECT_EQ(expected ? 0 : 0x20002, rc);
        EXPECT_EQ(expected ? name : std::string("//prev/svc"),
                  parameters.defaultSubscriptionService());
    }
}

// The stored prefix begins and ends with a slash, and a slash is added just where one is missing:
// "ticker" gains two, "/ticker" one and "/ticker/" none. A lone "/" already serves as both ends,
// null and the empty string become "/", and "//" is kept as it is and not collapsed.
TEST(SessionParametersImplTest, TopicPrefixIsNormalised)
{
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {nullptr, "/"},        {"", "/"},           {"/", "/"},           {"ticker", "/ticker/"},
        {"/ticker", "/ticker/"}, {"ticker/", "/ticker/"}, {"/ticker/", "/ticker/"},
        {"a/b", "/a/b/"},      {"//", "//"},
    };
    for (const auto& c : cases) {
        SessionParametersImpl parameters;
        parameters.setDefaultTopicPrefix(c.given);
        EXPECT_STREQ(c.stored, parameters.defaultTopicPrefix()) << (c.given ? c.given : "null");
    }
}

TEST(SessionParametersImplTest, UncheckedSettersStoreWhatTheyAreGiven)
{
    SessionParametersImpl parameters;
    parameters.setClientMode(0x11);
    EXPECT_EQ(1, parameters.clientMode());
    EXPECT_TRUE(parameters.compat33x());
    // A mode without bit 0x10 turns compat33x off again, so each call replaces the flag and does
    // not merely add to it.
    parameters.setClientMode(1);
    EXPECT_EQ(1, parameters.clientMode());
    EXPECT_FALSE(parameters.compat33x());
    // -1 has every bit set. Bit 0x10 is taken out for compat33x, which leaves ~0x10, that is -17,
    // as the client mode.
    parameters.setClientMode(-1);
    EXPECT_EQ(~0x10, parameters.clientMode());
    EXPECT_TRUE(parameters.compat33x());

    // Negative attempt counts are raised to 0, and 0 itself is kept; these are pairs of the given
    // and the stored value.
    const std::pair<int, int> attempts[] = {{-5, 0}, {0, 0}, {1, 1}, {7, 7}};
    for (const auto& [given, stored] : attempts) {
        parameters.setNumStartAttempts(given);
        EXPECT_EQ(stored, parameters.numStartAttempts()) << given;
    }

    // A non-empty value goes in first, so that the null that follows is seen to clear the option
    // and not just to leave the default.
    parameters.setAuthenticationOptions("AuthenticationMode=APPLICATION_ONLY");
    parameters.setAuthenticationOptions(nullptr);
    EXPECT_STREQ("", parameters.authenticationOptions());

    // Negative limits are stored unchanged, so a reader of this option has to cope with them.
    parameters.setMaxPendingRequests(-3);
    EXPECT_EQ(-3, parameters.maxPendingRequests());
    parameters.setMaxEventQueueSize(0);
    EXPECT_EQ(0u, parameters.maxEventQueueSize());
    // 2^32 does not fit in 32 bits; a narrower field or print conversion would turn it into 0.
    parameters.setMaxEventQueueSize(0x100000000ull);
    EXPECT_EQ(0x100000000ull, parameters.maxEventQueueSize());
    EXPECT_NE(std::string::npos, streamed(parameters).find(" maxPendingEvents = 4294967296 "));
}

TEST(SessionParametersImplTest, ServerList)
{
    SessionParametersImpl parameters;
    ASSERT_EQ(1u, parameters.numServerAddresses());

    // Ports keep their low 16 bits and are not refused: 70000 - 65536 = 4464. The port and host
    // setters act on the first server and leave each other's value alone.
    parameters.setServerPort(70000);
    EXPECT_EQ(4464, parameters.serverPort());
    EXPECT_STREQ("127.0.0.1", parameters.serverHost());
    EXPECT_EQ(0, parameters.setServerHost("primary.example"));
    EXPECT_STREQ("primary.example", parameters.serverHost());
    EXPECT_EQ(4464, parameters.serverPort());

    // The port is again over 16 bits. An index equal to the current count appends, so the indexes
    // 1, 2 and 3 must be used in this order to grow the list to four.
    EXPECT_EQ(0, parameters.setServerAddress("b.example", 65536 + 8196, 1));
    EXPECT_EQ(0, parameters.setServerAddress("c.example", 65535, 2));
    EXPECT_EQ(0, parameters.setServerAddress("b.example", 8196, 3));  // duplicates allowed
    ASSERT_EQ(4u, parameters.numServerAddresses());
    // An index below the count overwrites that entry in place, so the list stays at four: primary,
    // B, c, b.
    EXPECT_EQ(0, parameters.setServerAddress("B.example", 8197, 1));

    const char* host = nullptr;
    unsigned short port = 0;
    ASSERT_EQ(0, parameters.getServerAddress(&host, &port, 1));
    EXPECT_STREQ("B.example", host);
    EXPECT_EQ(8197, port);

    // Removal closes the gap: c.example moves from index 1 + 1 to 1, and the second b.example to
    // 2.
    EXPECT_EQ(0, parameters.removeServerAddress(1));
    ASSERT_EQ(3u, parameters.numServerAddresses());
    ASSERT_EQ(0, parameters.getServerAddress(&host, &port, 1));
    EXPECT_STREQ("c.example", host);
    EXPECT_EQ(65535, port);
    // Removes from the back, since taking out index 1 first would leave index 2 out of range.
    EXPECT_EQ(0, parameters.removeServerAddress(2));
    EXPECT_EQ(0, parameters.removeServerAddress(1));
    EXPECT_EQ(1u, parameters.numServerAddresses());
    // One server is left, at index 0, so index 1 is now past the end and is refused.
    EXPECT_EQ(0x5000b, parameters.removeServerAddress(1));
    EXPECT_NE(std::string::npos,
              streamed(parameters).find(
                  " serverAddress = [ [ host = \"primary.example\" port = 4464 ] ] "));
}

// A copy takes every option by value but shares the session-identity
// holder; the session's copy holds its own.
TEST(SessionParametersImplTest, CopiesShareTheIdentityHolderButNotTheSessionCopy)
{
    SessionParametersImpl a;
    ASSERT_EQ(0, a.setConnectTimeout(777));
    ASSERT_EQ(0, a.setServerAddress("second.example", 9000, 1));
    a.setTlsOptions(TlsOptionsImpl::fromFiles("client.p12", "pw", "trust.p7"));
    UserImpl user;
    ASSERT_EQ(0, user.setLogonName());
    AuthOptionsImpl userOptions;
    ASSERT_EQ(0, userOptions.setUserMode(user));
    ASSERT_EQ(0, a.setSessionIdentityOptions(userOptions, CorrelationId(5u)));

    SessionParametersImpl b;
    // Assignment and copy construction are separate code paths, so b and c cover one each.
    b = a;
    const SessionParametersImpl c(a);
    const SessionParametersImpl session = SessionParametersImpl::sessionCopy(a);
    EXPECT_EQ(printed(a), printed(b));
    EXPECT_EQ(printed(a), printed(c));
    EXPECT_EQ(printed(a), printed(session));

    // Options by value.
    ASSERT_EQ(0, a.setConnectTimeout(888));
    ASSERT_EQ(0, a.removeServerAddress(1));
    // After a moved on to 888 and one server, b still has 777 and two.
    EXPECT_EQ(777, b.connectTimeout());
    EXPECT_EQ(2u, b.numServerAddresses());
    ASSERT_NE(nullptr, b.tlsOptions());
    EXPECT_EQ("client.p12", b.tlsOptions()->clientCredentialsFilename());

    // The id: shared by the plain copies, not by the session's copy; the
    // identity options themselves are copied.
    ASSERT_EQ(0, a.setSessionIdentityOptions(AuthOptionsImpl(), CorrelationId(6u, 3)));
    // One call on a replaced both the identity options and the id, yet b sees just the new id: its
    // options are still USER from the time of the copy.
    EXPECT_EQ(AuthOptionsImpl::USER, b.sessionIdentityOptions().authType());
    EXPECT_NE(std::string::npos,
              streamed(b).find(" sessionIdentityOptions = [ authType = \"USER\""
                               " user = [ userType = \"LOGON_NAME\" ] ] "));
    EXPECT_EQ(CorrelationId(6u, 3), b.sessionIdentityCid());
    EXPECT_EQ(CorrelationId(6u, 3), c.sessionIdentityCid());
    EXPECT_NE(std::string::npos,
              printed(b).find("sessionIdentityCid = \"[ valueType=INT classId=3 value=6 ]\""));
    // sessionCopy gave the session its own holder, so the id stays 5 whatever is later set on a or
    // its plain copies.
    EXPECT_EQ(CorrelationId(5u), session.sessionIdentityCid());
    // Sharing works both ways: a write through the copy b is read back from a.
    ASSERT_EQ(0, b.setSessionIdentityOptions(AuthOptionsImpl(), CorrelationId(9u)));
    EXPECT_EQ(CorrelationId(9u), a.sessionIdentityCid());
    EXPECT_EQ(CorrelationId(5u), session.sessionIdentityCid());

    // A source without TLS options removes them from the target; assigning
    // a record to itself changes nothing.
    b = SessionParametersImpl();
    // The assignment also moves b to the other record's holder and does not write into the shared
    // one, which is why a still reads 9 below.
    EXPECT_EQ(nullptr, b.tlsOptions());
    EXPECT_EQ(CorrelationId(), b.sessionIdentityCid());
    EXPECT_EQ(CorrelationId(9u), a.sessionIdentityCid());
    const std::string before = printed(a);
    // Assigning through a reference is still self-assignment at run time, but avoids the warning
    // some compilers give for a plain a = a.
    SessionParametersImpl& self = a;
    a = self;
    EXPECT_EQ(before, printed(a));
}

TEST(SessionParametersImplTest, TokenIdentityPrintsMasked)
{
    const char* const secret = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXRva2Vu";
    TokenImpl token;
    ASSERT_EQ(0, token.setValue(secret));
    AuthOptionsImpl options;
    ASSERT_EQ(0, options.setToken(token));
    SessionParametersImpl parameters;
    ASSERT_EQ(0, parameters.setSessionIdentityOptions(options, CorrelationId(1u)));

    // Both printed forms are checked, as a mask applied in one of them would not prove the other.
    for (const std::string& text : {streamed(parameters), printed(parameters, 2, 3)}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << text;
        EXPECT_NE(std::string::npos, text.find("value = \"****\"")) << text;
    }
    // Masking belongs to printing alone; the getter still returns the full token, which is needed
    // to authenticate.
    EXPECT_EQ(secret, parameters.sessionIdentityOptions().token()->value());
}

// A pointer id is copied into the holder through its manager and released
// once per copy: the holder shared by plain copies is released once.
TEST(SessionParametersImplTest, PointerIdsAreCopiedAndReleasedThroughTheirManager)
{
    // Declared outside the block below, because it must outlive every id that points to it for the
    // final count to be readable.
    testing_support::CountedTarget target;
    const int& liveCopies = target.references;
    {
        const CorrelationId id(testing_support::countedPointer(&target));
        ASSERT_EQ(1, liveCopies);
        SessionParametersImpl a;
        // The local id holds one reference and the holder's copy the second.
        ASSERT_EQ(0, a.setSessionIdentityOptions(AuthOptionsImpl(), id));
        EXPECT_EQ(2, liveCopies);
        {
            const SessionParametersImpl b(a);
            SessionParametersImpl c;
            c = b;
            // b and c refer to a's holder and add no copy of the id, so the count does not move.
            EXPECT_EQ(2, liveCopies);
            const SessionParametersImpl session = SessionParametersImpl::sessionCopy(c);
            EXPECT_EQ(3, liveCopies);
            // The session's id is a separate copy with its own reference, but it points to the
            // same target.
            EXPECT_EQ(static_cast<void*>(&target), session.sessionIdentityCid().asPointer());
        }
        // The session copy gave back its one reference. The end of b and c released nothing, since
        // a still uses their holder.
        EXPECT_EQ(2, liveCopies);
        // Replacing the id releases the pointer held by the holder, which leaves the local id's
        // reference.
        ASSERT_EQ(0, a.setSessionIdentityOptions(AuthOptionsImpl(), CorrelationId(1u)));
        EXPECT_EQ(1, liveCopies);
    }
    EXPECT_EQ(0, liveCopies);
}

}  // namespace
}  // namespace qvlink::sessionParametersImplTest
