// The program's authorization road against the platform simulator serving
// "//kvr/apiauth" beside the golden "//zelqor/mktdata": the default (no
// -auth) and the other authentication values, the token service's and the
// back end's refusals, silence after the authorization request, and the VC
// protocol through the permission service. What the program sent is read
// from the simulator's records: the token requests' members by
// `openssl asn1parse` (testing/asn1members.py), the authorization and
// permission requests by Python's json; the user by `id -un`.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "tests/tools/tolvane/programrun.h"

namespace qvlink::tolvane::toolAuthorizationTest {
namespace {

using programRunTest::ProgramRun;
using programRunTest::runBuiltProgram;
using programRunTest::shellQuoted;
using testing_support::PlatformSimProcess;
using testing_support::TemporaryDirectory;

constexpr const char k_SERVICE[] = "//zelqor/mktdata";
constexpr int k_TOKEN_REQUEST = 1214;
constexpr int k_TOKEN_SERVICE = 113;

// Member paths (context tags from the outermost value down) of a token
// service `Request`: the wrapper [0], then the selection.
constexpr const char k_LOGON_USER[] = "0/0/1/0/0/0";     // GenerateTokenRequest UserInfo LogonInfo UserName
constexpr const char k_MANUAL_USER[] = "0/0/1/0/2/0";    // ... UserSpecified UserName
constexpr const char k_APP_NAME[] = "0/0/2/0/0/0";       // ... AppInfo AppNameAndKey AppName
constexpr const char k_USER_ADDRESS[] = "0/0/4";         // ... UserSpecifiedAddress
constexpr const char k_CLONE_COPIES[] = "0/2/1";         // CloneTokenRequest numCopies

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions";
}

std::string currentUser()
{
    int status = -1;
    std::string user = testing_support::runCommand("id -un", &status);
    while (!user.empty() && (user.back() == '\n' || user.back() == ' ')) {
        user.pop_back();
    }
    return status == 0 ? user : std::string();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

std::string hexOf(const std::string& text)
{
    return testing_support::toHex(text);
}

// One run of the program against a fresh simulator that records what it
// received; `vc` serves the authorization operation under serviceId 56.
struct AuthorizationRun {
    AuthorizationRun(const std::vector<std::string>& programArguments,
                     const std::vector<std::string>& simulatorArguments = {}, bool vc = false)
    {
        std::vector<std::string> arguments = {
            "--lifetime", "120", "--definitions", definitionsDir(), "--definitions",
            definitionsDir() + (vc ? "/authorization-vc" : "/authorization"), "--record",
            d_folder.file("record"), "--authorization-record", d_folder.file("authorizations")};
        arguments.insert(arguments.end(), simulatorArguments.begin(), simulatorArguments.end());
        PlatformSimProcess sim(arguments);
        EXPECT_TRUE(sim.ok()) << sim.error();
        d_port = std::to_string(sim.port());
        std::vector<std::string> withServer = {"-ip", "127.0.0.1", "-p", d_port};
        withServer.insert(withServer.end(), programArguments.begin(), programArguments.end());
        d_run = runBuiltProgram(d_folder.path(), withServer);
        sim.stop();
    }

    // For each token request, the hexadecimal content at each path ("-"
    // when absent).
    std::vector<std::vector<std::string>> tokenRequests(
        const std::vector<std::string>& paths) const
    {
        std::string command = "/usr/bin/python3 -B " +
                              shellQuoted(std::string(QV_TESTING_DIR) + "/asn1members.py") + " " +
                              shellQuoted(d_folder.file("record")) + " " +
                              std::to_string(k_TOKEN_REQUEST) + " " +
                              std::to_string(k_TOKEN_SERVICE);
        for (const std::string& path : paths) {
            command += " " + path;
        }
        int status = -1;
        const std::string output = testing_support::runCommand(command, &status);
        EXPECT_EQ(status, 0) << output;
        return testing_support::splitLines(output);
    }

    // Each request of the authorization record: message type, then the
    // members named (JSON, "-" when absent).
    std::vector<std::vector<std::string>> authorizationRecord(
        const std::vector<std::string>& members) const
    {
        std::string names;
        for (const std::string& member : members) {
            names += "'" + member + "',";
        }
        const std::string script =
            "import json\n"
            "for line in open('" + d_folder.file("authorizations") + "', encoding='utf-8'):\n"
            "    entry = json.loads(line)\n"
            "    got = entry['members'] or {}\n"
            "    print(entry['message_type'], *[json.dumps(got[name]) if name in got else '-'\n"
            "                                    for name in (" + names + ")])\n";
        std::string output;
        EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
        return testing_support::splitLines(output);
    }

    TemporaryDirectory d_folder;
    std::string d_port;
    ProgramRun d_run;
};

std::string connectingLine(const AuthorizationRun& run)
{
    return "Connecting to port " + run.d_port + " on 127.0.0.1";
}

std::string downloadedLine()
{
    return std::string("Service schema for ") + k_SERVICE +
           " has been successfully downloaded. Saving to file ...";
}

std::string savedLine()
{
    return std::string("Service schema for ") + k_SERVICE +
           " has been successfully saved to file.schema.xsd";
}

// The index of the first line at or after `from` that equals `line`, or
// the number of lines.
std::size_t find(const std::vector<std::string>& all, const std::string& line, std::size_t from)
{
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i] == line) {
            return i;
        }
    }
    return all.size();
}

// A successful run: the token message (its token masked) and the
// authorization success printed, in this order, then the two schema lines
// last, nothing on standard error, status 0 and the golden schema.
void expectAuthorizedRun(const AuthorizationRun& run)
{
    ASSERT_EQ(run.d_run.exitStatus, 0) << run.d_run.out << run.d_run.err;
    const std::vector<std::string> out = lines(run.d_run.out);
    ASSERT_GE(out.size(), 5u) << run.d_run.out;
    EXPECT_EQ(out.front(), connectingLine(run));
    const std::size_t token = find(out, "TokenGenerationSuccess = {", 1);
    const std::size_t masked = find(out, "    token = \"****\"", token);
    const std::size_t authorized = find(out, "AuthorizationSuccess = {", masked);
    EXPECT_LT(authorized, out.size()) << run.d_run.out;
    EXPECT_EQ(out[out.size() - 2], downloadedLine());
    EXPECT_EQ(out.back(), savedLine());
    EXPECT_LT(authorized, out.size() - 2);
    EXPECT_EQ(run.d_run.out.find("sim-token:"), std::string::npos) << "the token is printed";
    EXPECT_EQ(run.d_run.err, "");
    EXPECT_EQ(testing_support::readWholeFile(run.d_folder.file("schema.xsd")),
              testing_support::readWholeFile(definitionsDir() + "/zelqor_mktdata.xml"));
}

TEST(TolvaneAuthorization, TheDefaultRoadGeneratesClonesAndAuthorizes)
{
    const std::string user = currentUser();
    ASSERT_FALSE(user.empty());
    const AuthorizationRun run({});
    expectAuthorizedRun(run);

    // A generate request naming the user, then a clone request for one
    // copy (the one connection).
    const std::vector<std::vector<std::string>> tokens =
        run.tokenRequests({k_LOGON_USER, k_CLONE_COPIES});
    const std::vector<std::vector<std::string>> expected = {{hexOf(user), "-"}, {"-", "01"}};
    EXPECT_EQ(tokens, expected);
    // One authorization request, carrying the copy of the user's token.
    const std::vector<std::vector<std::string>> authorizations = run.authorizationRecord({"token"});
    ASSERT_EQ(authorizations.size(), 1u);
    ASSERT_EQ(authorizations[0].size(), 2u);
    EXPECT_EQ(authorizations[0][0], "1227");
    const std::string& token = authorizations[0][1];
    EXPECT_EQ(token.rfind("\"sim-token:kind=logon;user=" + user + ";", 0), 0u) << token;
    EXPECT_EQ(token.substr(token.size() - 3), "#1\"") << token;
}

TEST(TolvaneAuthorization, ApplicationAndManualValuesReachTheTokenService)
{
    struct Row {
        std::vector<std::string> d_arguments;
        std::vector<std::string> d_paths;
        std::vector<std::string> d_expected;  // the first token request's members
    };
    const std::vector<Row> rows = {
        {{"-auth", "app=X"}, {k_APP_NAME, k_LOGON_USER}, {hexOf("X"), "-"}},
        {{"-auth", "userapp=X"}, {k_APP_NAME, k_LOGON_USER}, {hexOf("X"), hexOf(currentUser())}},
        {{"-auth", "manual=X,10.0.0.1,jdoe"},
         {k_APP_NAME, k_MANUAL_USER, k_USER_ADDRESS},
         {hexOf("X"), hexOf("jdoe"), hexOf("10.0.0.1")}},
    };
    for (const Row& row : rows) {
        const AuthorizationRun run(row.d_arguments);
        SCOPED_TRACE(row.d_arguments[1]);
        expectAuthorizedRun(run);
        const std::vector<std::vector<std::string>> tokens = run.tokenRequests(row.d_paths);
        ASSERT_FALSE(tokens.empty());
        EXPECT_EQ(tokens[0], row.d_expected);
    }
}

TEST(TolvaneAuthorization, RefusedTokensAndAuthorizationsEndTheRun)
{
    struct Row {
        std::vector<std::string> d_program;
        std::vector<std::string> d_simulator;
        std::string d_printed;  // a line standard output must hold ("" none)
        std::string d_err;
    };
    const std::vector<Row> rows = {
        // The library refuses the options before anything is sent.
        {{"-auth", "app="},
         {},
         "",
         "Tolvane Exception!!! ApplicationName is required for APPLICATION authentication\n"},
        // No directory attribute on this machine: 0x1000006.
        {{"-auth", "dir=P"},
         {},
         "",
         "Tolvane Exception!!! getDirectoryServiceProperty for P failed with rcode 16777222 "
         "errorCode 0\n\n"},
        {{}, {"--token", "1=error"}, "TokenGenerationFailure = {",
         "Failed to get token\nNo authorization\n"},
        {{}, {"--authorize", "*=refuse"}, "AuthorizationFailure = {",
         "Authorization failed\nNo authorization\n"},
    };
    for (const Row& row : rows) {
        const AuthorizationRun run(row.d_program, row.d_simulator);
        SCOPED_TRACE(row.d_err);
        EXPECT_EQ(run.d_run.err, row.d_err);
        EXPECT_EQ(run.d_run.exitStatus, 1);
        const std::vector<std::string> out = lines(run.d_run.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), connectingLine(run));
        if (row.d_printed.empty()) {
            EXPECT_EQ(out.size(), 1u) << run.d_run.out;
        } else {
            EXPECT_LT(find(out, row.d_printed, 1), out.size()) << run.d_run.out;
        }
        EXPECT_EQ(find(out, downloadedLine(), 0), out.size());
        EXPECT_FALSE(testing_support::pathExists(run.d_folder.file("schema.xsd")));
    }
}

TEST(TolvaneAuthorization, TheVcProtocolAuthorizesThroughThePermissionService)
{
    const std::string user = currentUser();
    const AuthorizationRun run({}, {}, true);
    expectAuthorizedRun(run);
    // The authorization request, then the permission request naming the
    // user of the scoped user id the simulator sent (no application).
    const std::vector<std::vector<std::string>> record =
        run.authorizationRecord({"UserName", "AppName"});
    const std::vector<std::vector<std::string>> expected = {
        {"1227", "-", "-"}, {"1214", "\"" + user + "\"", "-"}};
    EXPECT_EQ(record, expected);
}

// About 20 seconds: the program waits twice 10,000 ms for an answer.
TEST(TolvaneAuthorizationSlow, SilenceAfterTheAuthorizationRequestEndsWithNoAuthorization)
{
    const AuthorizationRun run({}, {"--authorize", "*=silent"});
    EXPECT_EQ(run.d_run.err, "No authorization\n");
    EXPECT_EQ(run.d_run.exitStatus, 1);
    const std::vector<std::string> out = lines(run.d_run.out);
    EXPECT_LT(find(out, "TokenGenerationSuccess = {", 0), out.size()) << run.d_run.out;
    EXPECT_EQ(find(out, "AuthorizationSuccess = {", 0), out.size()) << run.d_run.out;
    EXPECT_EQ(run.authorizationRecord({}).size(), 1u);
}

}  // namespace
}  // namespace qvlink::tolvane::toolAuthorizationTest
