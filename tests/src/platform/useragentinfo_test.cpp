// The process's user-agent text and host name: the entries and their
// order, the escaping, the padding to whole 32-bit words, a failed
// encoding, and the values built once per process.

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "src/platform/useragentinfo.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::userAgentInfoTest {
namespace {

// All values that would differ between processes and hosts are fixed, so the whole text can be
// compared. Only the host name varies, since tests need one with a special character and an empty
// one.
api::UserAgentDefaults fixedDefaults(const std::string& hostName)
{
    api::UserAgentDefaults defaults;
    defaults.d_processId = 42;
    defaults.d_processName = "/opt/app";
    defaults.d_arguments = {"app", "-v"};
    defaults.d_hostName = hostName;
    defaults.d_hasOperatingSystem = true;
    defaults.d_operatingSystem.d_name = "Linux";
    defaults.d_operatingSystem.d_majorVersion = 6;
    defaults.d_operatingSystem.d_minorVersion = 1;
    defaults.d_operatingSystem.d_servicePack = "sp1";
    return defaults;
}

UserAgentUtil::Encoder escapingEncoder()
{
    // The last argument turns escaping on: a ';' inside a value would otherwise read as the end of
    // an entry, so it is written as '?' and its hex code, 3B.
    return [](const api::UserAgentInfo& info, std::ostream& out, std::ostream& errors) {
        return info.encode(out, errors, true);
    };
}

// An encoder that writes `text` and reports `result`, with "boom" as the
// reason of a failure.
UserAgentUtil::Encoder fixedEncoder(const std::string& text, int result)
{
    return [text, result](const api::UserAgentInfo&, std::ostream& out, std::ostream& errors) {
        // The text is written even when the encoder then reports a failure, which lets a test see
        // what becomes of partial output.
        out << text;
        if (result != 0) {
            errors << "boom";
        }
        return result;
    };
}

TEST(UserAgentUtilTest, LibraryAndVersionBeforeTheDefaultsEscaped)
{
    // The host name's ';' shows that the text is written with escaping.
    const UserAgentUtil::Values values =
        UserAgentUtil::buildValues(fixedDefaults("box;1"), escapingEncoder());
    const std::string expected =
        "UserAgent=Library:C++;Version:3.16.0.1;Pid:42;Pname:/opt/app;CmdLine:app -v;"
        "Hostname:box?3B1&OS=Name:Linux;Version:6.1;Patch:sp1";
    // The outer remainder turns a padding of 4 into 0 for whole words. A size of 10 gives (4 - 2)
    // % 4 = 2, a size of 12 gives (4 - 0) % 4 = 0.
    const std::string padded = expected + std::string((4 - expected.size() % 4) % 4, '\0');
    EXPECT_EQ(padded, values.d_userAgent);
    EXPECT_EQ("box;1", values.d_hostName);
    EXPECT_EQ(expected, std::string(values.d_userAgent.c_str()))
        << "as a zero-terminated text the padding does not show";

    const UserAgentUtil::Values noHost =
        UserAgentUtil::buildValues(fixedDefaults(""), escapingEncoder());
    // An empty host name drops the whole entry; no "Hostname:" with an empty value is written.
    EXPECT_EQ("", noHost.d_hostName);
    EXPECT_EQ(std::string::npos, noHost.d_userAgent.find("Hostname"));
}

TEST(UserAgentUtilTest, PaddedWithZeroBytesToWholeWords)
{
    const struct {
        std::size_t written;
        // The padded size is the next multiple of 4. Whole words gain nothing, and an empty text
        // stays empty.
        std::size_t padded;
    } cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {10, 12}, {11, 12}, {12, 12}, {13, 16}};
    for (const auto& c : cases) {
        const std::string text(c.written, 'x');
        const UserAgentUtil::Values values =
            UserAgentUtil::buildValues(fixedDefaults("h"), fixedEncoder(text, 0));
        EXPECT_EQ(text + std::string(c.padded - c.written, '\0'), values.d_userAgent)
            << c.written;
    }
}

TEST(UserAgentUtilTest, FailedEncodingIsLoggedAndTheOutputKept)
{
    // The log capture lives in a child process, so it does not affect the logging of the other
    // tests.
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const UserAgentUtil::Values values =
            UserAgentUtil::buildValues(fixedDefaults("h"), fixedEncoder("partial", 1));
        // The length must be given because the literal would otherwise end at its first zero. The
        // 7 letters of the partial text plus one zero make 8 bytes, so output of a failed encoding
        // is padded too.
        EXPECT_EQ(std::string("partial\0", 8), values.d_userAgent);
        EXPECT_EQ("h", values.d_hostName);
        EXPECT_EQ(std::vector<std::string>{"INFO Failed to encode UserAgent String. Error: boom"},
                  capture.observer().namedMessagesOf("qvlink.UserAgentInfo"));
    });
}

TEST(UserAgentUtilTest, ProcessValuesAreBuiltOnce)
{
    // A fresh child is needed because the values last for the process. Here the first calls can
    // come from the competing threads below, whatever other tests have run.
    testing_support::runInChild([] {
        std::vector<const std::string*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] {
                // Each thread writes only its own element of a vector that no longer grows, so no
                // lock is needed; join() makes the results visible to the test thread.
                seen[i] = i % 2 ? &UserAgentUtil::userAgent() : &UserAgentUtil::hostName();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Addresses are compared, not texts: equal texts could also come from values built
            // twice.
            EXPECT_EQ(i % 2 ? &UserAgentUtil::userAgent() : &UserAgentUtil::hostName(), seen[i]);
        }

        const std::string& text = UserAgentUtil::userAgent();
        EXPECT_EQ(0u, text.size() % 4);
        // This runs in the child, so the text must carry the child's process id.
        const std::string prefix = "UserAgent=Library:C++;Version:3.16.0.1;Pid:" +
                                   std::to_string(::getpid()) + ";";
        EXPECT_EQ(prefix, text.substr(0, prefix.size()));

        char host[256] = {};
        // One byte less is offered than the array holds. The last byte stays zero, so a name that
        // was cut off still ends properly.
        ASSERT_EQ(0, ::gethostname(host, sizeof host - 1));
        EXPECT_EQ(host, UserAgentUtil::hostName());
        EXPECT_NE(std::string::npos, text.find(std::string(";Hostname:") + host));
    });
}

}  // namespace
}  // namespace qvlink::userAgentInfoTest
