/*
 * Checks which calls to the lanthor library the adapter makes for a given host, port and mode, and
 * what it does to the host and port. Each case runs in a child process whose library path names a
 * directory of test libraries. The fake library there takes its answers from environment variables
 * and appends each call to a log file. The first test compares that log and the changed host and
 * port with a table; the second uses directories where starting cannot work and checks the logged
 * reports.
 */
#include "src/platform/kesksupadapter.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::keskSupAdapterTest {
namespace {

// Runs `body` in a child process whose loader searches `directory` first
// (LD_LIBRARY_PATH is read when a process starts).
void withLibraryPath(const std::string& directory, const std::function<void()>& body)
{
    const char* old = std::getenv("LD_LIBRARY_PATH");
    // Copied before the change, because `setenv` may invalidate the pointer that `getenv`
    // returned. Afterwards `old` only tells whether the variable was set at all, so an unset one
    // is removed again instead of becoming empty.
    const std::string saved = old ? old : "";
    ::setenv("LD_LIBRARY_PATH", directory.c_str(), 1);
    // The variable has to be set before this call, since the child inherits the environment as it
    // is when it starts.
    testing_support::runInChild(body);
    if (old) {
        ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    }
    else {
        ::unsetenv("LD_LIBRARY_PATH");
    }
}

struct Outcome {
    std::string d_host;
    int d_port;
    std::string d_calls;  // what the library noted
};

Outcome call(const std::string& host, int port, int mode, const std::string& logFile)
{
    // The fake library appends to the file, so it is emptied first; otherwise `d_calls` would also
    // hold the notes of earlier rows.
    testing_support::writeWholeFile(logFile, "");
    Outcome outcome{host, port, ""};
    // Host and port are passed as in-out values: they go in as given and may come back replaced.
    KeskSupAdapter::startNuvrelIfNeeded(&outcome.d_host, &outcome.d_port, mode);
    outcome.d_calls = testing_support::readWholeFile(logFile);
    return outcome;
}

TEST(KeskSupAdapterTest, WithTheLibrary)
{
    withLibraryPath(std::string(QV_FAKE_LANTHOR_DIR) + "/whole", [] {
        testing_support::TemporaryDirectory directory;
        const std::string logFile = directory.path() + "/calls";
        ::setenv("FAKE_LANTHOR_LOG", logFile.c_str(), 1);
        ::setenv("FAKE_LANTHOR_DEFAULT_PORT", "8194", 1);
        ::setenv("FAKE_LANTHOR_START_RESULT", "9000", 1);
        testing_support::LogCapture capture;

        struct Row {
            const char* d_host;
            int d_port;
            int d_mode;
            const char* d_newHost;
            int d_newPort;
            const char* d_calls;
        };
        const Row rows[] = {
            {"localhost", 8194, 0, "localhost", 9000,
             "load 0\ndefault 8194\nstart 15\nunload 0\n"},
            {"127.0.0.1", 8194, 0, "127.0.0.1", 9000,
             "load 0\ndefault 8194\nstart 15\nunload 0\n"},
            {"localhost", 8195, 0, "localhost", 8195, "load 0\ndefault 8194\nunload 0\n"},
            {"LOCALHOST", 8194, 0, "LOCALHOST", 8194, ""},
            {"localhost.", 8194, 0, "localhost.", 8194, ""},
            {"10.0.0.1", 8194, 0, "10.0.0.1", 8194, ""},
            {"10.0.0.1", 8194, 1, "127.0.0.1", 9000, "load 0\nstart 15\nunload 0\n"},
            {"localhost", 8195, 1, "localhost", 9000, "load 0\nstart 15\nunload 0\n"},
            {"localhost", 8194, 2, "localhost", 8194, ""},
        };
        for (const Row& row : rows) {
            const Outcome outcome = call(row.d_host, row.d_port, row.d_mode, logFile);
            EXPECT_EQ(row.d_newHost, outcome.d_host) << row.d_host << " " << row.d_mode;
            EXPECT_EQ(row.d_newPort, outcome.d_port) << row.d_host << " " << row.d_mode;
            EXPECT_EQ(row.d_calls, outcome.d_calls) << row.d_host << " " << row.d_mode;
        }
        // Taken before the failing calls below, since the capture counts across all calls in this
        // child.
        EXPECT_EQ(0, capture.observer().countLinesWith("Fail to start nuvrel."));

        // A start that fails keeps the port.
        ::setenv("FAKE_LANTHOR_START_RESULT", "0", 1);
        // With this remote host only mode 1 reaches the start; mode 0 leaves the library alone and
        // reports nothing.
        for (int mode : {0, 1}) {
            const Outcome outcome = call("10.0.0.1", 8194, mode, logFile);
            EXPECT_EQ(8194, outcome.d_port);
            EXPECT_EQ("10.0.0.1", outcome.d_host);
        }
        const Outcome failed = call("localhost", 8194, 0, logFile);
        EXPECT_EQ(8194, failed.d_port);
        // One error from mode 1 above and one from localhost in mode 0 make 2.
        EXPECT_EQ(2, capture.observer().countLinesWith(
                         "ERROR KeskSupAdapter::startNuvrelIfNeeded Fail to start nuvrel."));
    });
}

TEST(KeskSupAdapterTest, WithoutTheLibraryOrItsFunctions)
{
    struct Row {
        const char* d_directory;
        bool d_partial;
    };
    for (const Row row : {Row{"missing", false}, Row{"partial", true}}) {
        const std::string directory = std::string(QV_FAKE_LANTHOR_DIR) + "/" + row.d_directory;
        withLibraryPath(directory, [directory, row] {
            testing_support::LogCapture capture;
            std::string host = "10.0.0.1";
            int port = 8194;
            // Automatic mode with a remote host does not look for it.
            KeskSupAdapter::startNuvrelIfNeeded(&host, &port, 0);
            // Shows that the call above logged nothing, so the reports below come from the next
            // two calls.
            EXPECT_EQ(0u, capture.observer().records().size());

            host = "localhost";
            KeskSupAdapter::startNuvrelIfNeeded(&host, &port, 0);
            host = "10.0.0.1";
            KeskSupAdapter::startNuvrelIfNeeded(&host, &port, 1);
            EXPECT_EQ("10.0.0.1", host);
            EXPECT_EQ(8194, port);

            const std::string report = "Failed to load the library: 'liblanthor_64.so', the "
                                       "following paths were searched:\n\tSearch path: '" +
                                       directory + "'\n";
            const std::string text = capture.observer().namedText();
            EXPECT_NE(std::string::npos,
                      text.find("INFO KeskSupAdapter::startNuvrelIfNeeded Client mode: "
                                "QVLINK_CLIENTMODE_AUTO\n" +
                                report))
                << text;
            EXPECT_NE(std::string::npos,
                      text.find("WARN KeskSupAdapter::startNuvrelIfNeeded Client mode: "
                                "QVLINK_CLIENTMODE_KESK\n" +
                                report))
                << text;
            EXPECT_NE(std::string::npos, text.find("\tLoader cache: '/etc/ld.so.cache'\n\n\n"));
            // Each of the two calls that look for the library reports the absent function once in
            // the partial directory. In the missing one there is no library to search for it,
            // hence 0.
            EXPECT_EQ(row.d_partial ? 2 : 0,
                      capture.observer().countLinesWith(
                          "ERROR KeskSupAdapter Failed to find the function lanthor_startNuvrel "
                          "in the liblanthor_64.so."));
        });
    }
}

}  // namespace
}  // namespace qvlink::keskSupAdapterTest
