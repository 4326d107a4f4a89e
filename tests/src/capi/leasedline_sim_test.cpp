// The leased-line options end to end: the exported function over a real
// internal session, in TLS, against the platform simulator's configuration
// service at the remote's port on a loopback address of the certificate's
// block (one simulator per port serving a table's calls in turn), each call
// in a child process for the configuration-hosts setting; the recorded
// requests read by Python's struct (prologs) and openssl (payloads,
// testing/asn1members.py).  And `QlxUtilImpl` with short time-outs over a
// real internal session whose service stays silent.

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/time/timeinterval.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/leasedline/pellixadapter.h"
#include "src/leasedline/qlxsessionimpl.h"
#include "src/leasedline/qlxutilimpl.h"
#include "src/platform/tlsoptionsimpl.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/blocksimulator.h"

namespace qvlink::leasedlineSimTest {

using Addresses = std::vector<std::pair<std::string, int>>;

std::string certificate(const std::string& name)
{
    return testing_support::testCertificateDirectory() + name;
}

std::vector<std::string> tlsArguments()
{
    return {"--tls-certificate", certificate("loopbackblock.pem"), "--tls-key",
            certificate("loopbackblock.key")};
}

std::string printOf(qvlink_SessionOptions* options)
{
    std::ostringstream print;
    print << *reinterpret_cast<SessionParametersImpl*>(options);
    return print.str();
}

Addresses addressesOf(qvlink_SessionOptions* options)
{
    Addresses addresses;
    const int count = qvlink_SessionOptions_numServerAddresses(options);
    for (int i = 0; i < count; ++i) {
        const char* host = nullptr;
        unsigned short port = 0;
        qvlink_SessionOptions_getServerAddress(options, &host, &port, static_cast<std::size_t>(i));
        addresses.emplace_back(host ? host : "", port);
    }
    return addresses;
}

// One row of a table of calls that a simulator serves in turn.
struct Row {
    std::string answer;   // the simulator's --config answer
    int rc;
    std::string error;    // the last error's text when rc is not 0
    Addresses addresses;  // the options' addresses when rc is 0
};

// The playlist of both encodings: group one takes two of its three hosts
// (Priority 1, then 2), group two its only one.
const char k_GROUPS[] = "10.1.0.1:8194:2+10.1.0.2:8295:1+10.1.0.3:1:3@2;10.1.0.4:8196:0";
const Addresses k_CHOSEN = {{"10.1.0.2", 8295}, {"10.1.0.1", 8194}, {"10.1.0.4", 8196}};

// Calls the function once for `remote` with the setting naming `address`,
// in this process, and checks the row.
void callAndCheck(const Row& row, const std::string& address, int remote)
{
    ::setenv("QVLINK_QLX_CONFIG_HOSTS", address.c_str(), 1);
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    qvlink_TlsOptions* tls = qvlink_TlsOptions_createFromFiles(
        certificate("client.p12").c_str(), "secret", certificate("chain.p7b").c_str());
    const std::string before = printOf(options);
    const int rc = qvlink_QlxUtil_getOptionsForLeasedLines(options, tls, remote);
    EXPECT_EQ(row.rc, rc);
    if (row.rc == 0) {
        EXPECT_EQ(row.addresses, addressesOf(options));
        const TlsOptionsImpl* chosen =
            reinterpret_cast<SessionParametersImpl*>(options)->tlsOptions();
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(certificate("client.p12"), chosen->clientCredentialsFilename());
        EXPECT_EQ(certificate("chain.p7b"), chosen->trustedCertificatesFilename());
    }
    else {
        EXPECT_EQ(std::make_pair(row.rc, row.error),
                  std::make_pair(ErrorUtil::errorInfo()->code,
                                 std::string(ErrorUtil::errorInfo()->text)));
        EXPECT_EQ(before, printOf(options));
    }
    qvlink_TlsOptions_destroy(tls);
    qvlink_SessionOptions_destroy(options);
}

// Each CLIENTREQUEST of the record: its prolog read by Python's struct
// (type, service code, low four bits of the encoding byte, the value of
// option 14, the payload length; the session adds options of its own) and
// its payload's members [0] to [5] of the GetPlatformConfig selection read
// by openssl, as text.
std::vector<std::string> recordedRequests(const std::string& record)
{
    const std::string script =
        "import struct\n"
        "for line in open('" + record + "'):\n"
        "    if not line.startswith('message '):\n"
        "        continue\n"
        "    f = dict(t.split('=', 1) for t in line.split()[1:])\n"
        "    p = bytes.fromhex(f['prolog'])\n"
        "    (_, _, mtype, _, words, ctx, hdr, code, enc, _, _) = struct.unpack('>BBHIHBBIBBH', p[:20])\n"
        "    if mtype != 950:\n"
        "        continue\n"
        "    pos, opts = (hdr + (ctx & 0x3F)) * 4, {}\n"
        "    while pos < words * 4:\n"
        "        t, n = struct.unpack('>HH', p[pos:pos + 4])\n"
        "        opts.setdefault(t, p[pos + 4:pos + n * 4].hex())\n"
        "        pos += n * 4\n"
        "    print(mtype, code, enc & 15, '14=%s' % opts.get(14), f['payload'])\n";
    std::string prologs;
    EXPECT_TRUE(testing_support::runPython(script, &prologs)) << prologs;
    const std::string members = testing_support::runCommand(
        "/usr/bin/python3 '" QV_TESTING_DIR "/asn1members.py' '" + record +
        "' 950 126 0/4/0 0/4/1 0/4/2 0/4/3 0/4/4 0/4/5");
    std::vector<std::string> requests;
    std::istringstream prologLines(prologs);
    std::istringstream memberLines(members);
    for (std::string prolog, member; std::getline(prologLines, prolog);) {
        std::getline(memberLines, member);
        // One field per member, separated by single blanks; an empty
        // member is an empty field.
        std::istringstream hexes(member + " ");
        std::string text;
        for (std::string hex; std::getline(hexes, hex, ' ');) {
            std::string value;
            for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
                value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            text += "|" + value;
        }
        requests.push_back(prolog + " " + text);
    }
    return requests;
}

std::string expectedRequest(const std::string& taskName, int payloadBytes)
{
    return "950 126 2 14=00000000 " + std::to_string(payloadBytes) + " |" + taskName +
           "|swtype = 8\nprofile = areaa|3.16.0.1|||";
}

// Runs the rows against one simulator at `remote`'s port, in a child
// process, and checks what it recorded.
void runTable(int remote, const std::vector<Row>& rows, const std::string& taskName,
              int payloadBytes)
{
    testing_support::runInChild([&] {
        ::setenv("QVLINK_LOGLEVEL", "OFF", 1);
        ASSERT_FALSE(testing_support::testCertificateDirectory().empty());
        testing_support::TemporaryDirectory folder;
        std::vector<std::string> arguments = tlsArguments();
        arguments.insert(arguments.end(), {"--lifetime", "120", "--record", folder.file("record"),
                                           "--clients", std::to_string(rows.size())});
        for (std::size_t i = 0; i < rows.size(); ++i) {
            arguments.insert(arguments.end(),
                             {"--config", std::to_string(i + 1) + "=" + rows[i].answer});
        }
        std::string address;
        const auto sim = testing_support::startAtBlockAddress(remote, arguments, &address);
        ASSERT_TRUE(sim->ok()) << sim->error();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.answer);
            callAndCheck(row, address, remote);
        }
        int status = -1;
        EXPECT_TRUE(sim->waitForExit(std::chrono::seconds(30), &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(std::vector<std::string>(rows.size(), expectedRequest(taskName, payloadBytes)),
                  recordedRequests(folder.file("record")));
    });
}

TEST(LeasedLineSim, Remote8194)
{
    const std::string groups = k_GROUPS;
    runTable(8194,
             {
                 {"ber/playlist/" + groups, 0, "", k_CHOSEN},
                 {"xml/playlist/" + groups, 0, "", k_CHOSEN},
                 {"ber/error/5/x", 6,
                  "Error response to config request: [ errorCode = 5 errorMsg = \"x\" ]", {}},
                 {"ber/partial/" + groups, 6, "Unexpected response type: 1", {}},
                 {"xml/playlist/@0", 6,
                  "Failed to get QLX options. Error: No usable QLX options found", {}},
             },
             "qlxvlaneclient", 72);
}

TEST(LeasedLineSim, Remote8196)
{
    runTable(8196, {{"xml/playlist/10.2.0.9:8196:0", 0, "", {{"10.2.0.9", 8196}}}},
             "qlxplatformclient", 75);
}

TEST(LeasedLineSim, SilentServiceTimesOutTwice)
{
    // Time-out 1 s and margin 2 s: each request's TIMEOUT comes from the
    // internal session before the wait ends, so a second request follows.
    ASSERT_FALSE(testing_support::testCertificateDirectory().empty());
    testing_support::TemporaryDirectory folder;
    std::vector<std::string> arguments = tlsArguments();
    arguments.insert(arguments.end(), {"--lifetime", "60", "--record", folder.file("record"),
                                       "--config", "*=ber/silent"});
    std::string address;
    const auto sim = testing_support::startAtBlockAddress(8194, arguments, &address);
    ASSERT_TRUE(sim->ok()) << sim->error();

    const TlsOptionsImpl tls = TlsOptionsImpl::fromFiles(certificate("client.p12"), "secret",
                                                         certificate("chain.p7b"));
    SessionParametersImpl internalOptions;
    QlxUtilImpl::setupPlaylistSessionOptions(&internalOptions, QlxUtil::REMOTE_8194, tls,
                                             {address});
    SessionParametersImpl options;
    const std::string before = [&] {
        std::ostringstream print;
        print << options;
        return print.str();
    }();
    int rc = 0;
    {
        auto session = std::make_shared<SessionImpl>(internalOptions, nullptr, nullptr);
        QlxUtilImpl util(std::make_shared<QlxSessionImpl>(session.get()),
                         std::make_shared<PellixAdapterImpl>(), foundation::TimeInterval(1, 0),
                         foundation::TimeInterval(2, 0));
        rc = util.getOptionsForLeasedLines(&options, tls, QlxUtil::REMOTE_8194);
    }
    EXPECT_EQ(6, rc);
    EXPECT_EQ(std::make_pair(6, std::string("Internal request timed out as many times as the "
                                            "maximum number of attempts (2).")),
              std::make_pair(ErrorUtil::errorInfo()->code,
                             std::string(ErrorUtil::errorInfo()->text)));
    std::ostringstream after;
    after << options;
    EXPECT_EQ(before, after.str());
    int status = -1;
    EXPECT_TRUE(sim->waitForExit(std::chrono::seconds(30), &status));
    EXPECT_EQ(std::vector<std::string>(2, expectedRequest("qlxvlaneclient", 72)),
              recordedRequests(folder.file("record")));
}

}  // namespace qvlink::leasedlineSimTest
