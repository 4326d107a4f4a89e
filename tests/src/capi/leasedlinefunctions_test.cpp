// The leased-line options function: its argument checks (null options
// before null TLS options, the two remotes), the configuration-hosts
// setting (read per call, in a child process), and the rotation of the
// hosts by the clock's nanoseconds, judged by Python for random values.

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/leasedline/qlxsessionimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"

namespace qvlink::leasedlineFunctionsTest {

// Copies the code and text out of the stored error, so the pair stays comparable after later
// calls. Call it straight after the function under test, before another library call can replace
// that error.
std::pair<int, std::string> lastErrorOf()
{
    return {ErrorUtil::errorInfo()->code, ErrorUtil::errorInfo()->text};
}

// The cast relies on the handle pointing at a SessionParametersImpl. Tests compare this text
// before and after a call, so a change shows up only if the stream operator prints it.
std::string printOf(qvlink_SessionOptions* options)
{
    std::ostringstream print;
    print << *reinterpret_cast<SessionParametersImpl*>(options);
    return print.str();
}

TEST(LeasedLineFunctions, ArgumentChecks)
{
    testing_support::runInChild([] {
        // A valid setting, so that nothing but the arguments can fail here:
        // no session is made for refused arguments.
        ::setenv("QVLINK_QLX_CONFIG_HOSTS", "127.0.0.1", 1);
        qvlink_SessionOptions* options = qvlink_SessionOptions_create();
        qvlink_TlsOptions* tls = qvlink_TlsOptions_create();
        const std::string before = printOf(options);
        // The row with two nulls fixes the order of the checks, since it must name SessionOptions.
        // The remotes are near misses of 8194 and 8196, a sign flip, zero and the smallest int,
        // whose text must keep all its digits.
        const struct {
            qvlink_SessionOptions* options;
            const qvlink_TlsOptions* tls;
            int remote;
            const char* text;
        } cases[] = {
            {nullptr, nullptr, 8194,
             "qvlink_QlxUtil_getOptionsForLeasedLines: Null SessionOptions"},
            {nullptr, tls, 8194, "qvlink_QlxUtil_getOptionsForLeasedLines: Null SessionOptions"},
            {options, nullptr, 8194, "qvlink_QlxUtil_getOptionsForLeasedLines: Null TlsOptions"},
            {options, tls, 8195, "Invalid remote (8195)"},
            {options, tls, 8197, "Invalid remote (8197)"},
            {options, tls, 0, "Invalid remote (0)"},
            {options, tls, -8194, "Invalid remote (-8194)"},
            {options, tls, INT32_MIN, "Invalid remote (-2147483648)"},
            {options, tls, 8192, "Invalid remote (8192)"},
        };
        for (const auto& test : cases) {
            SCOPED_TRACE(test.text);
            EXPECT_EQ(0x20002, qvlink_QlxUtil_getOptionsForLeasedLines(test.options, test.tls,
                                                                        test.remote));
            EXPECT_EQ(std::make_pair(0x20002, std::string(test.text)), lastErrorOf());
        }
        // One comparison after the loop is enough: the rows share this object, so a change made by
        // one of them would still be visible here.
        EXPECT_EQ(before, printOf(options));
        qvlink_TlsOptions_destroy(tls);
        qvlink_SessionOptions_destroy(options);
    });
}

TEST(LeasedLineFunctions, ConfigurationHostsSetting)
{
    // Unset and empty must give the same text. In the last row the first entry is valid, yet the
    // whole setting is refused and the message quotes only the entry at fault.
    const struct {
        const char* setting;  // null: unset
        const char* text;
    } cases[] = {
        {nullptr, "No configuration hosts: set QVLINK_QLX_CONFIG_HOSTS"},
        {"", "No configuration hosts: set QVLINK_QLX_CONFIG_HOSTS"},
        {"10.0.0.1,h", "Invalid configuration host in QVLINK_QLX_CONFIG_HOSTS: 'h'"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        testing_support::runInChild([&test] {
            // An unset variable needs its own branch: setenv takes no null value, and the child
            // may have inherited a value from its parent's environment.
            if (test.setting) {
                ::setenv("QVLINK_QLX_CONFIG_HOSTS", test.setting, 1);
            }
            else {
                ::unsetenv("QVLINK_QLX_CONFIG_HOSTS");
            }
            qvlink_SessionOptions* options = qvlink_SessionOptions_create();
            qvlink_TlsOptions* tls = qvlink_TlsOptions_create();
            const std::string before = printOf(options);
            // Both remotes are accepted values, so the call gets past the argument checks and
            // fails on the setting with code 6 instead of 0x20002.
            for (const int remote : {8194, 8196}) {
                EXPECT_EQ(6, qvlink_QlxUtil_getOptionsForLeasedLines(options, tls, remote));
                EXPECT_EQ(std::make_pair(6, std::string(test.text)), lastErrorOf());
            }
            EXPECT_EQ(before, printOf(options));
            qvlink_TlsOptions_destroy(tls);
            qvlink_SessionOptions_destroy(options);
        });
    }
}

TEST(LeasedLineFunctions, NothingListeningReturnsTheStartsCode)
{
    // The internal session is a real one: with nothing listening at the
    // remote's port on the one configuration host, its start fails and
    // that code and text come back; the options stay as they were.
    testing_support::runInChild([] {
        // A loopback address that no other test uses.
        ::setenv("QVLINK_QLX_CONFIG_HOSTS", "127.83.19.7", 1);
        ::setenv("QVLINK_LOGLEVEL", "OFF", 1);
        qvlink_SessionOptions* options = qvlink_SessionOptions_create();
        qvlink_TlsOptions* tls = qvlink_TlsOptions_create();
        const std::string before = printOf(options);
        const int rc = qvlink_QlxUtil_getOptionsForLeasedLines(options, tls, 8194);
        // The value of the code is left open; the following check only ties it to the code in the
        // stored error.
        EXPECT_NE(0, rc);
        // The start's own code and text ("Failed to start transport").
        EXPECT_EQ(std::make_pair(rc, std::string("Failed to start transport")), lastErrorOf());
        EXPECT_EQ(before, printOf(options));
        qvlink_TlsOptions_destroy(tls);
        qvlink_SessionOptions_destroy(options);
    });
}

TEST(LeasedLineFunctions, ConfigurationHostEntries)
{
    // In order: too few parts, a part above 255, too many parts, an empty part, a blank before and
    // after (blanks are not trimmed), a four-digit part, letters, and a comma at the end or start,
    // which leaves an empty entry.
    const char* const refused[] = {"1.2.3",    "256.0.0.1", "1.2.3.4.5", "1..2.3", " 1.2.3.4",
                                   "1.2.3.4 ", "0001.2.3.4", "a.b.c.d", "1.2.3.4,", ",1.2.3.4"};
    for (const char* setting : refused) {
        SCOPED_TRACE(setting);
        // The marker entry shows that a refused setting leaves the output vector as it was, even
        // where a valid address precedes the bad entry.
        std::vector<std::string> hosts = {"untouched"};
        EXPECT_EQ(6, QlxHosts::configurationHosts(&hosts, setting, 0));
        EXPECT_EQ(6, lastErrorOf().first);
        // A find result of 0 means the text begins with this prefix; the quoted entry after it is
        // not compared.
        EXPECT_EQ(0u, lastErrorOf().second.find(
                          "Invalid configuration host in QVLINK_QLX_CONFIG_HOSTS: '"));
        EXPECT_EQ(std::vector<std::string>{"untouched"}, hosts);
    }
    std::vector<std::string> hosts;
    // Both ends of the range of a part are accepted. With n 0 the rotation index is 0, so the
    // order of the setting is kept.
    ASSERT_EQ(0, QlxHosts::configurationHosts(&hosts, "0.0.0.0,255.255.255.255", 0));
    EXPECT_EQ((std::vector<std::string>{"0.0.0.0", "255.255.255.255"}), hosts);

    // n 1 gives k 16838 and, among six, the entry at index 2 first.
    ASSERT_EQ(0, QlxHosts::configurationHosts(
                     &hosts, "10.0.0.0,10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5", 1));
    // The list wraps round from index 2 and keeps its cyclic order. The two hosts of the earlier
    // call are gone, so the output is replaced, not appended to.
    EXPECT_EQ((std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                        "10.0.0.0", "10.0.0.1"}),
              hosts);
    ASSERT_EQ(0, QlxHosts::configurationHosts(
                     &hosts, "10.0.0.0,10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5", 0));
    EXPECT_EQ("10.0.0.0", hosts.front());
}

TEST(LeasedLineFunctions, RotationIndexAsPythonComputesIt)
{
    // For n 0 the generator's value is 12345, which is below 65536, so the shift by 16 leaves k at
    // 0.
    EXPECT_EQ(0u, QlxHosts::rotationIndex(0, 6));
    EXPECT_EQ(2u, QlxHosts::rotationIndex(1, 6));
    // The same k of 16838 gives 3 among seven hosts and 2 among six, so the index depends on the
    // host count.
    EXPECT_EQ(16838u % 7, QlxHosts::rotationIndex(1, 7));

    // The fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937 random(20261216);
    std::ostringstream values;
    std::ostringstream indexes;
    for (int i = 0; i < 10000; ++i) {
        // The remainder keeps n from 0 to 999999999, the range of nanoseconds within a second.
        const std::uint32_t n = random() % 1000000000u;
        values << n << ' ';
        indexes << QlxHosts::rotationIndex(n, 6) << ' ';
    }
    // Python's integers do not overflow and its remainder is never negative here, so % 2**32 gives
    // the wrapped unsigned 32-bit value. For n 1, 12345 - 1043968403 is -1043956058, which becomes
    // 3251011238; shifted by 16 that is 49606, and the mask leaves 16838.
    const std::string script =
        "ns = [int(v) for v in '''" + values.str() + "'''.split()]\n"
        "print(' '.join(str(((12345 - n*1043968403) % 2**32 >> 16) & 0x7FFF) for n in ns))\n";
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    std::istringstream ks(output);
    std::ostringstream expected;
    // Python supplies only k; the remainder by six is taken here. Missing output would shorten the
    // expected text and fail the comparison.
    for (std::uint32_t k; ks >> k;) {
        expected << k % 6 << ' ';
    }
    EXPECT_EQ(expected.str(), indexes.str());
}

}  // namespace qvlink::leasedlineFunctionsTest
