// The library's observer on its own (no logger manager): backup names,
// forwarding by the two thresholds, and the renumbering of rotated files.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/fileobserver.h"
#include "foundation/logging/logobserver.h"
#include "foundation/logging/recordstringformatter.h"
#include "foundation/logging/severity.h"
#include "testing/childprocess.h"

namespace qvlink::foundation {
namespace {

using testing_support::CapturedOutput;
using testing_support::pathExists;
using testing_support::readWholeFile;
using testing_support::TemporaryDirectory;
using testing_support::writeWholeFile;

// Drives `LogObserver` directly with hand-made records and checks what reaches the file, the
// console and the callback. This helper sets only message and severity, which is enough because
// the fixture's format prints the message alone and the observer filters by severity. The fixture
// joins a `FileObserver` to the `LogObserver` in a temporary folder, and a test installs it with
// `setObserver` before it publishes. The last tests cover rotation, once through real writing and
// once by calling `onFileRotated` by hand.
std::shared_ptr<const Record> recordOf(const std::string& message, int severity)
{
    auto record = std::make_shared<Record>();
    record->fixedFields().setMessage(message);
    record->fixedFields().setSeverity(severity);
    return record;
}

TEST(RolledLogFileNameTest, NumberGoesBeforeTheLastDotLog)
{
    struct Case {
        const char* base;
        int number;
        const char* expected;
    };
    // The number goes in front of the last ".log", even when more text follows it: "a.log.txt"
    // with 1 gives "a.1.log.txt", and "x.log.log" with 2 gives "x.log.2.log". Without a ".log" it
    // is appended after a dot, so an empty name gives ".1".
    const Case cases[] = {
        {"api.log", 3, "api.3.log"},
        {"api.txt", 3, "api.txt.3"},
        {"a.log.txt", 1, "a.1.log.txt"},
        {"/var/log/x.log.log", 2, "/var/log/x.log.2.log"},
        {"noext", 10, "noext.10"},
        {"dir.log/file", 4, "dir.4.log/file"},
        {"", 1, ".1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, rolledLogFileName(c.base, c.number)) << c.base;
    }
}

// A file observer writing "<message>\n" into a file of a temporary folder.
class LogObserverTest : public ::testing::Test {
  protected:
    LogObserverTest()
    : d_fileObserver(0)
    {
        d_fileObserver.setLogFormat("%m\n", "%m\n");
        d_path = d_dir.file("api.log");
    }

    // Not part of the constructor, because the console tests need no file and because a fatal
    // assertion works only in a function that returns void.
    void enableFile()
    {
        ASSERT_EQ(0, d_fileObserver.fileObserver2().enableFileLogging(d_path.c_str()));
    }

    // Members are destroyed in reverse order: `d_observer` goes before the file observer it points
    // to, and the folder goes last, after the file observer that writes into it.
    TemporaryDirectory d_dir;
    std::string d_path;
    FileObserver d_fileObserver;
    LogObserver d_observer;
};

TEST_F(LogObserverTest, EachSinkHasItsOwnThreshold)
{
    enableFile();
    std::vector<std::string> received;
    d_observer.setObserver(&d_fileObserver, Severity::e_WARN);
    d_observer.setCallback(
        [&](const Record& r) { received.emplace_back(r.fixedFields().messageText()); },
        Severity::e_DEBUG);
    // Five records meet two thresholds: the file at WARN takes the first two, the callback at
    // DEBUG takes four, and TRACE reaches neither.
    for (int severity : {Severity::e_ERROR, Severity::e_WARN, Severity::e_INFO, Severity::e_DEBUG,
                         Severity::e_TRACE}) {
        d_observer.publish(recordOf(Severity::nameOf(severity), severity), Context());
    }
    EXPECT_EQ("ERROR\nWARN\n", readWholeFile(d_path));
    EXPECT_EQ((std::vector<std::string>{"ERROR", "WARN", "INFO", "DEBUG"}), received);

    // The reference form reaches both sinks as well.
    auto record = recordOf("by reference", Severity::e_ERROR);
    d_observer.publish(*record, Context());
    EXPECT_EQ("ERROR\nWARN\nby reference\n", readWholeFile(d_path));
    EXPECT_EQ("by reference", received.back());

    // An empty callable removes the callback.
    d_observer.setCallback(LogObserver::Callback(), Severity::e_TRACE);
    d_observer.publish(recordOf("after", Severity::e_ERROR), Context());
    EXPECT_EQ("by reference", received.back());
}

TEST_F(LogObserverTest, TheFirstCallbackSilencesTheConsoleForGood)
{
    d_fileObserver.setConsoleThreshold(Severity::e_WARN);
    d_observer.setObserver(&d_fileObserver, Severity::e_WARN);
    {
        // The block ends this capture before the second one takes over the same descriptor.
        CapturedOutput out(1);
        d_observer.publish(recordOf("before", Severity::e_ERROR), Context());
        EXPECT_EQ("before\n", out.text());
    }
    d_observer.setCallback(LogObserver::Callback(), Severity::e_WARN);  // empty, but the first
    // Installing a real callback and removing it again must not bring the console back.
    d_observer.setCallback([](const Record&) {}, Severity::e_WARN);
    d_observer.setCallback(LogObserver::Callback(), Severity::e_WARN);
    CapturedOutput out(1);
    d_observer.publish(recordOf("after", Severity::e_ERROR), Context());
    EXPECT_EQ("", out.text());
}

TEST_F(LogObserverTest, SetObserverSilencesTheConsoleWhenACallbackIsInstalled)
{
    d_observer.setCallback([](const Record&) {}, Severity::e_WARN);
    // The console is switched on only after the callback was installed, so `setObserver` itself
    // has to turn it off.
    d_fileObserver.setConsoleThreshold(Severity::e_WARN);
    d_observer.setObserver(&d_fileObserver, Severity::e_WARN);
    CapturedOutput out(1);
    d_observer.publish(recordOf("quiet", Severity::e_ERROR), Context());
    EXPECT_EQ("", out.text());
}

TEST_F(LogObserverTest, RotationKeepsExactlyTheBackupsNewestFirst)
{
    // With B backups, after many more rotations than B, backups 1..B exist,
    // 1 holding the most recently rotated content.
    const int backups = 3;
    enableFile();
    d_observer.setObserver(&d_fileObserver, Severity::e_TRACE);
    d_observer.enableFileRotation(backups, 1);  // at 1024 bytes
    // Had this call taken effect, the size would read 5 below and more than three backups could
    // pile up.
    d_observer.enableFileRotation(9, 5);        // rotation is on already: no change
    EXPECT_EQ(1, d_fileObserver.fileObserver2().rotationSize());

    // Each chunk fills a file past 1 KiB; the next record starts a new file.
    const std::string filler(1100, 'x');
    // The filler of 1100 characters puts one record past 1024 bytes, so eight chunks cause seven
    // rotations. Backups 1, 2 and 3 then hold chunks 7, 6 and 5, and chunks 1 to 4 are gone.
    for (int chunk = 1; chunk <= 8; ++chunk) {
        d_observer.publish(recordOf("chunk " + std::to_string(chunk) + " " + filler,
                                    Severity::e_INFO),
                           Context());
    }
    for (int n = 1; n <= backups; ++n) {
        const std::string backup = rolledLogFileName(d_path, n);
        ASSERT_TRUE(pathExists(backup)) << backup;
        // Chunk 8 is current; 7 was rotated last, so backup n holds chunk 8 - n.
        EXPECT_EQ(0u, readWholeFile(backup).find("chunk " + std::to_string(8 - n) + " "))
            << backup;
    }
    EXPECT_FALSE(pathExists(rolledLogFileName(d_path, backups + 1)));
    EXPECT_EQ(0u, readWholeFile(d_path).find("chunk 8 "));
    int files = 0;
    // Looks well past the expected three, so that a stray file with a higher number would be
    // counted too.
    for (int n = 1; n <= 20; ++n) {
        files += pathExists(rolledLogFileName(d_path, n));
    }
    EXPECT_EQ(backups, files);
}

TEST_F(LogObserverTest, FailedRotationOrNoFileLeavesTheBackupsAlone)
{
    enableFile();
    d_observer.setObserver(&d_fileObserver, Severity::e_TRACE);
    const std::string rotated = d_dir.file("rotated");
    writeWholeFile(rotated, "r");
    // A status other than 0 reports a failed rotation, so the file must stay under its name and no
    // backup may appear.
    LogObserver::onFileRotated(&d_observer, 2, -1, rotated.c_str());
    EXPECT_TRUE(pathExists(rotated));
    EXPECT_FALSE(pathExists(rolledLogFileName(d_path, 1)));

    // With status 0 the file is moved to backup 1. The new name comes from the log file's path,
    // not from the rotated file's: "rotated" becomes "api.1.log".
    LogObserver::onFileRotated(&d_observer, 2, 0, rotated.c_str());
    EXPECT_FALSE(pathExists(rotated));
    EXPECT_EQ("r", readWholeFile(rolledLogFileName(d_path, 1)));

    // Without an inner observer nothing moves.
    LogObserver bare;
    // Written anew because the successful call above moved the file away.
    writeWholeFile(rotated, "s");
    LogObserver::onFileRotated(&bare, 2, 0, rotated.c_str());
    EXPECT_TRUE(pathExists(rotated));
}

}  // namespace
}  // namespace qvlink::foundation
