// The program's whole road against the platform simulator serving
// "//zelqor/mktdata" from the golden definition: the built program (this
// build's Tolvane_64 or Tolvane_32) for success and every failure line, the
// leased-line road through the simulator's configuration service, and
// the road in-process with the function table replaced, where the
// definition's writer is a fake.

#include "tools/tolvane/toolrun.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "src/capi/capi.h"
#include "src/capi/functiontable.h"
#include "src/common/errorutil.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/loopback.h"
#include "testing/platformsim/blocksimulator.h"
#include "testing/platformsim/platformsimprocess.h"
#include "tests/tools/tolvane/programrun.h"
#include "tools/tolvane/functiontableaccess.h"

namespace qvlink::tolvane::toolRunTest {
namespace {

using programRunTest::ProgramRun;
using programRunTest::runBuiltProgram;
using testing_support::PlatformSimProcess;
using testing_support::TemporaryDirectory;

// Runs the schema download from command line to written file and compares the output, the exit
// status, the file and the service names the simulator recorded. Most tests start a simulator, run
// the built program in a temporary folder against the simulator's port, and stop the simulator
// before reading its record. The leased-line test uses a fixed port instead and waits for the
// simulator to end by itself. The last test calls runProgram directly in a child process, with the
// function table replaced. Expected output is put together from small helpers, so a reworded
// message is changed in one place.
constexpr const char k_SERVICE[] = "//zelqor/mktdata";

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions";
}

std::string golden()
{
    return testing_support::readWholeFile(definitionsDir() + "/zelqor_mktdata.xml");
}

// `clients` has to agree with the connections a test makes: one for a single program run, two on
// the leased line, and four where four in-process runs share one simulator.
std::vector<std::string> simulatorArguments(const std::string& resolvedNames, int clients = 1)
{
    return {"--lifetime", "120", "--definitions", definitionsDir(), "--resolved-names",
            resolvedNames, "--clients", std::to_string(clients)};
}

// This line is expected once the service is open and before the output file is opened, so it also
// appears in runs that then fail on the file.
std::string downloadedLine(const std::string& service)
{
    return "Service schema for " + service +
           " has been successfully downloaded. Saving to file ...\n";
}

// The file name follows "file." without a space, as in "file.schema.xsd". The comparisons are
// exact, so a space added here would make them fail.
std::string savedLine(const std::string& service, const std::string& file)
{
    return "Service schema for " + service + " has been successfully saved to file." + file +
           "\n";
}

// How a run ends when the table has no definition writer.
const char k_PLACEHOLDER_END[] =
    "Tolvane Exception!!! qvlink_TestUtil_serializeService not supported\n";

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none. A
// record with one service name therefore equals a vector of one.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

TEST(TolvaneRun, DownloadsTheSchemaWithoutAuthorization)
{
    TemporaryDirectory folder;
    const std::string names = folder.file("resolved-names");
    PlatformSimProcess sim(simulatorArguments(names));
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string port = std::to_string(sim.port());

    const ProgramRun run =
        runBuiltProgram(folder.path(), {"-ip", "127.0.0.1", "-p", port, "-auth", "none"});
    const std::string started =
        "Connecting to port " + port + " on 127.0.0.1\n" + downloadedLine(k_SERVICE);
    // The simulator is stopped before its record is read, so the file is no longer being written
    // when it is compared.
    sim.stop();
    const std::vector<std::string> resolved = lines(testing_support::readWholeFile(names));
    EXPECT_EQ(resolved, std::vector<std::string>{k_SERVICE});  // never "//kvr/apiauth"

    EXPECT_EQ(run.out, started + savedLine(k_SERVICE, "schema.xsd"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    const std::string written = testing_support::readWholeFile(folder.file("schema.xsd"));
    // A byte-for-byte comparison with the definition the simulator served. The xmllint run after
    // it is a separate check that the result is well-formed XML.
    EXPECT_EQ(written, golden());
    int status = -1;
    // Error output is folded into the captured text so that a parser complaint shows up in the
    // failure message.
    const std::string judged = testing_support::runCommand(
        "xmllint --noout '" + folder.file("schema.xsd") + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << judged;
}

// The connecting line is printed before the session starts, so it appears even though nothing
// answers on that port.
TEST(TolvaneRun, NothingListening)
{
    TemporaryDirectory folder;
    const int port = testing_support::closedPort();
    ASSERT_GT(port, 0);
    const ProgramRun run = runBuiltProgram(
        folder.path(), {"-ip", "127.0.0.1", "-p", std::to_string(port), "-auth", "none"});
    EXPECT_EQ(run.out, "Connecting to port " + std::to_string(port) + " on 127.0.0.1\n");
    EXPECT_EQ(run.err, "Failed to start session.\n");
    EXPECT_EQ(run.exitStatus, 1);
}

TEST(TolvaneRun, FailuresAgainstTheSimulator)
{
    TemporaryDirectory folder;
    // The parent folder is not created, so opening this file fails after a download that itself
    // succeeded.
    const std::string missingFolderFile = folder.file("no-such-folder/schema.xsd");
    struct Row {
        std::vector<std::string> arguments;
        std::string service;
        bool downloaded;  // the schema was downloaded before the failure
        std::string err;
        std::vector<std::string> resolved;
    };
    // The recorded names show how far each run got. An unknown service is still asked for by name,
    // while a failed authorization ends the run before "//zelqor/mktdata" is requested. Leaving
    // out -auth and passing "user" must behave the same.
    const std::vector<Row> rows = {
        {{"-auth", "none", "-s", "//x/y"}, "//x/y", false, "Failed to open service //x/y\n",
         {"//x/y"}},
        {{"-auth", "none", "-file", missingFolderFile}, k_SERVICE, true,
         "Failed to open the file: " + missingFolderFile + "\n", {k_SERVICE}},
        // The default authentication: the simulator serves no
        // authorization service.
        {{}, k_SERVICE, false, "No authorization\n", {"//kvr/apiauth"}},
        {{"-auth", "user"}, k_SERVICE, false, "No authorization\n", {"//kvr/apiauth"}},
    };
    for (const Row& row : rows) {
        // All rows use the same record path and compare it exactly, so each new simulator has to
        // start the record afresh instead of adding to it.
        const std::string names = folder.file("resolved-names");
        PlatformSimProcess sim(simulatorArguments(names));
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string port = std::to_string(sim.port());
        std::vector<std::string> arguments = {"-ip", "127.0.0.1", "-p", port};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const ProgramRun run = runBuiltProgram(folder.path(), arguments);
        sim.stop();
        std::string out = "Connecting to port " + port + " on 127.0.0.1\n";
        if (row.downloaded) {
            out += downloadedLine(row.service);
        }
        EXPECT_EQ(run.out, out) << row.err;
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.exitStatus, 1) << row.err;
        EXPECT_EQ(lines(testing_support::readWholeFile(names)), row.resolved) << row.err;
    }
    // The authorization rows use the default file name in this folder, so a missing schema.xsd
    // shows that the output file is not created before the service is open.
    EXPECT_FALSE(testing_support::pathExists(folder.file("schema.xsd")));
}

// On Linux /dev/full opens normally and refuses data with a "no space" error when it is written.
// Buffered output hides that until a flush, so the program has to flush and check the stream
// before it reports success.
TEST(TolvaneRun, FullDeviceIsAFailedWrite)
{
    TemporaryDirectory folder;
    PlatformSimProcess sim(simulatorArguments(folder.file("resolved-names")));
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string port = std::to_string(sim.port());
    const ProgramRun run = runBuiltProgram(
        folder.path(), {"-ip", "127.0.0.1", "-p", port, "-auth", "none", "-file", "/dev/full"});
    EXPECT_EQ(run.out, "Connecting to port " + port + " on 127.0.0.1\n" + downloadedLine(k_SERVICE));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "Failed to write the file: /dev/full\n");
}

TEST(TolvaneRun, LeasedLineDownloadsTheSchema)
{
    // The setting names the simulator, which listens at the remote's port on
    // an address of the certificate's block: its first client is the
    // internal session, answered with a playlist naming the simulator
    // itself, its second the program's session, over TLS both.
    const std::string certificates = testing_support::testCertificateDirectory();
    // An empty answer means there is no certificate directory, and without one neither side could
    // set up TLS.
    ASSERT_FALSE(certificates.empty());
    TemporaryDirectory folder;
    const std::string names = folder.file("resolved-names");
    std::string address;
    // The arguments are built in a callback because the playlist must contain the simulator's own
    // address, which is known only once one is being tried. The address used comes back through
    // the last parameter and is handed to the program in its environment.
    const auto sim = testing_support::startAtBlockAddress(
        8194,
        [&](const std::string& at) {
            std::vector<std::string> arguments = simulatorArguments(names, 2);
            arguments.insert(arguments.end(),
                             {"--tls-certificate", certificates + "loopbackblock.pem",
                              "--tls-key", certificates + "loopbackblock.key", "--config",
                              "1=ber/playlist/" + at + ":8194:0"});
            return arguments;
        },
        &address);
    ASSERT_TRUE(sim->ok()) << sim->error();

    const ProgramRun run = runBuiltProgram(
        folder.path(),
        {"-qlx-over-leased-line", "8194", "-tls-client-credentials", certificates + "client.p12",
         "-tls-client-credentials-password", "secret", "-tls-trust-material",
         certificates + "chain.p7b", "-auth", "none"},
        "QVLINK_QLX_CONFIG_HOSTS=" + address);
    // The simulator ends by itself after its two clients, so waiting for it replaces stop() and
    // also shows that both connections were made. Its exit code means something only after a
    // normal exit, hence the order of the two status checks.
    int status = -1;
    EXPECT_TRUE(sim->waitForExit(std::chrono::seconds(30), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Two clients connected, but one name is recorded: the internal session asks for no service.
    EXPECT_EQ(lines(testing_support::readWholeFile(names)), std::vector<std::string>{k_SERVICE});

    // The leased-line road prints no connecting line, so the output begins with the download
    // message.
    EXPECT_EQ(run.out, downloadedLine(k_SERVICE) + savedLine(k_SERVICE, "schema.xsd"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(testing_support::readWholeFile(folder.file("schema.xsd")), golden());
}

// In-process runs through a replaced table.

const char k_FAKE_DEFINITION[] = "<ServiceDefinition name=\"fake\"/>\n";

// Stands in for the function that writes a service definition, sending one fixed line through the
// writer. Its signature must match the entry it is stored in, since the cast hides any difference
// from the compiler.
int fakeSerializeService(qvlink_StreamWriter writer, void* stream, const qvlink_Service* service)
{
    if (!service) {
        return QVLINK_ERROR_ILLEGAL_ARG;
    }
    // The library ignores what the writer answers.
    writer(k_FAKE_DEFINITION, static_cast<int>(std::strlen(k_FAKE_DEFINITION)), stream);
    // Success is returned even when the writer could not store the text. The caller can therefore
    // learn of a failed write only from the state of its own stream, which the /dev/full run
    // relies on.
    return 0;
}

struct InProcessRun {
    int exitStatus;
    std::string out;
    std::string err;
};

// Calls the program's main routine with string streams in place of the standard ones. The strings
// behind `argv` belong to the caller and outlive the call.
InProcessRun runInProcess(const std::vector<std::string>& arguments)
{
    std::vector<const char*> argv = {"Tolvane"};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = tolvane::runProgram(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

TEST(TolvaneRun, InProcessWithReplacedTable)
{
    // The work happens in a child process, so the replaced table and the library's state do not
    // reach the other tests in this binary.
    testing_support::runInChild([] {
        TemporaryDirectory folder;
        PlatformSimProcess sim(simulatorArguments(folder.file("resolved-names"), 4));
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string port = std::to_string(sim.port());
        const std::string started =
            "Connecting to port " + port + " on 127.0.0.1\n" + downloadedLine(k_SERVICE);
        const std::string file = folder.file("out.xsd");
        // The list ends with "-file" on purpose: each run copies it and appends its own path as
        // the value.
        const std::vector<std::string> arguments = {"-ip", "127.0.0.1", "-p", port,
                                                    "-auth", "none",   "-file"};

        std::array<qvlink_FunctionEntry, qvlink::FunctionTable::k_NUM_ENTRIES> entries;
        std::memcpy(entries.data(), g_qvlinkFunctionEntries, sizeof entries);
        {
            // An empty table: the definition cannot be written.
            const ScopedFunctionTable table({entries.data(), 0});
            // With a table size of 0 no entry counts as present, although the array behind it is
            // full. The download still works, and only the step that writes the definition fails.
            std::vector<std::string> withFile = arguments;
            withFile.push_back(file);
            const InProcessRun run = runInProcess(withFile);
            EXPECT_EQ(run.out, started);
            EXPECT_EQ(run.err, k_PLACEHOLDER_END);
            EXPECT_EQ(run.exitStatus, 1);
            // Opened before the failure, left as it is.
            EXPECT_EQ(testing_support::readWholeFile(file), "");
        }
        // Position 77 is the definition writer's entry. The number follows the table's layout and
        // must change with it.
        entries[77] = reinterpret_cast<qvlink_FunctionEntry>(&fakeSerializeService);
        const ScopedFunctionTable table({entries.data(), g_qvlinkFunctionTableSize});
        {
            std::vector<std::string> withFile = arguments;
            withFile.push_back(file);
            const InProcessRun run = runInProcess(withFile);
            EXPECT_EQ(run.out, started + savedLine(k_SERVICE, file));
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.exitStatus, 0);
            EXPECT_EQ(testing_support::readWholeFile(file), k_FAKE_DEFINITION);
        }
        {
            std::vector<std::string> withFile = arguments;
            withFile.push_back("/dev/full");
            const InProcessRun run = runInProcess(withFile);
            EXPECT_EQ(run.out, started);
            EXPECT_EQ(run.err, "Failed to write the file: /dev/full\n");
            EXPECT_EQ(run.exitStatus, 1);
        }
        {
            // The file is written, but standard output takes no line: the
            // success line never appeared, so the run failed.
            const std::string unseen = folder.file("unseen.xsd");
            // Written out by hand because runInProcess supplies a working string stream, and this
            // case needs an output stream that fails.
            const std::vector<const char*> argv = {
                "Tolvane", "-ip", "127.0.0.1", "-p", port.c_str(), "-auth", "none",
                "-file", unseen.c_str()};
            // A stream without a buffer is in a failed state from the start, so nothing printed to
            // it gets through.
            std::ostream out(nullptr);
            std::ostringstream err;
            EXPECT_EQ(1, tolvane::runProgram(static_cast<int>(argv.size()), argv.data(), out, err));
            // Nothing is reported on the error stream either; the exit status alone tells the
            // caller that the success line was lost.
            EXPECT_EQ(err.str(), "");
            EXPECT_EQ(testing_support::readWholeFile(unseen), k_FAKE_DEFINITION);
        }
    });
}

}  // namespace
}  // namespace qvlink::tolvane::toolRunTest
