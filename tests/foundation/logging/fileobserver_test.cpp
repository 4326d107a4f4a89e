// File observers: file name patterns, enabling, rotation and its statuses,
// write failures, and the console part.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/fileobserver.h"
#include "foundation/logging/fileobserver2.h"
#include "foundation/logging/recordstringformatter.h"
#include "foundation/logging/severity.h"
#include "foundation/time/datetime.h"
#include "foundation/time/systemtime.h"
#include "testing/childprocess.h"

namespace qvlink::foundation {
namespace {

using testing_support::CapturedOutput;
using testing_support::pathExists;
using testing_support::readWholeFile;
using testing_support::TemporaryDirectory;
using testing_support::writeWholeFile;

// 2026-01-13 03:04:05 UTC, as seconds since 1970.
constexpr long k_JAN13 = 1768273445;
// The same moment in the form that is appended to a rotated file's name.
const char k_JAN13_SUFFIX[] = "20260113_030405";

// Sets both the access and the modification time. A failed assertion here only leaves this helper,
// so the calling test would carry on.
void setModificationTime(const std::string& path, long seconds)
{
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, ::utimes(path.c_str(), times)) << path;
}

// The default severity of 64 is ERROR. The record is created non-const and only handed out as
// const, which is what publish takes.
std::shared_ptr<const Record> recordOf(const std::string& message, int severity = 64)
{
    auto record = std::make_shared<Record>();
    record->fixedFields().setMessage(message);
    record->fixedFields().setSeverity(severity);
    return record;
}

// Counts newline characters, so an unfinished last line is not included. Each comparison adds 0 or
// 1.
int countLines(const std::string& text)
{
    int lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    return lines;
}

// A file part that writes "<message>\n" and records its rotation callbacks.
class FileObserver2Test : public ::testing::Test {
  protected:
    FileObserver2Test()
    {
        d_observer.setRecordFunctor(RecordStringFormatter("%m\n"));
        // The name is copied into a string here, so the stored entry does not depend on the
        // pointer after the callback returns.
        d_observer.setRotationCallback([this](int status, const char* name) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_rotations.emplace_back(status, name);
        });
    }

    void publish(const std::string& message) { d_observer.publish(recordOf(message), Context()); }

    // Returns a copy made under the lock, so tests can examine the entries without holding it.
    std::vector<std::pair<int, std::string>> rotations()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_rotations;
    }

    TemporaryDirectory d_dir;
    FileObserver2 d_observer;
    std::mutex d_mutex;
    std::vector<std::pair<int, std::string>> d_rotations;
};

TEST(FileObserver2, FileNamePatterns)
{
    // Every field has a different value, which shows that %M is the month (01) and %m the minute
    // (04). A doubled percent sign expands to nothing, while an unknown letter or a lone trailing
    // percent sign is kept as it is: "%%%" loses its first two characters and keeps the third.
    const Datetime time(2026, 1, 13, 3, 4, 5);
    const std::string pid = std::to_string(::getpid());
    const struct {
        const char* d_pattern;
        std::string d_name;
    } k_CASES[] = {
        {"x%Y%M%D.log", "x20260113.log"},
        {"a%%b", "ab"},
        {"a%", "a%"},
        {"a%q", "a%q"},
        {"%T", "20260113_030405"},
        {"%p", pid},
        {"%h-%m-%s", "03-04-05"},
        {"/var/log/app_%Y-%M-%D_%p.log", "/var/log/app_2026-01-13_" + pid + ".log"},
        {"%%%", "%"},
        {"%%%%", ""},
        {"plain.log", "plain.log"},
        {"", ""},
    };
    for (const auto& c : k_CASES) {
        EXPECT_EQ(c.d_name, FileObserver2::expandFileNamePattern(c.d_pattern, time, ::getpid()))
            << c.d_pattern;
    }
    // Each field is padded with zeros to a fixed width, four digits for the year and two for the
    // others. That makes suffixes sort as text in time order.
    EXPECT_EQ("00010203_040506",
              FileObserver2::timestampSuffix(Datetime(1, 2, 3, 4, 5, 6)));
}

TEST_F(FileObserver2Test, EnablingTwiceKeepsTheFirstFile)
{
    const std::string first = d_dir.file("first.log");
    EXPECT_FALSE(d_observer.isFileLoggingEnabled());
    EXPECT_EQ(0, d_observer.enableFileLogging(first.c_str()));
    // The return value 1 means that logging was already enabled. The second name is ignored, and
    // its file is not even created.
    EXPECT_EQ(1, d_observer.enableFileLogging(d_dir.file("second.log").c_str()));
    std::string name;
    EXPECT_TRUE(d_observer.isFileLoggingEnabled(&name));
    EXPECT_EQ(first, name);
    publish("one");
    // The file is read while the observer still has it open, so a published record must not be
    // waiting in a buffer.
    EXPECT_EQ("one\n", readWholeFile(first));
    EXPECT_FALSE(pathExists(d_dir.file("second.log")));
}

TEST_F(FileObserver2Test, AnExistingFileIsAppendedTo)
{
    const std::string path = d_dir.file("existing.log");
    writeWholeFile(path, "earlier\n");
    EXPECT_EQ(0, d_observer.enableFileLogging(path.c_str()));
    publish("later");
    EXPECT_EQ("earlier\nlater\n", readWholeFile(path));
}

TEST_F(FileObserver2Test, AMissingDirectoryIsReportedOnceOnStandardError)
{
    const std::string path = d_dir.file("missing/x.log");
    // Capturing starts before the failing call, because the message is written by
    // enableFileLogging itself. The publish that follows adds no line, since the failed call left
    // file logging disabled.
    CapturedOutput error(2);
    EXPECT_EQ(-1, d_observer.enableFileLogging(path.c_str()));
    publish("nowhere");
    const std::string text = error.text();
    EXPECT_EQ(1, countLines(text)) << text;
    EXPECT_EQ(0u, text.find("ERROR ")) << text;
    EXPECT_NE(std::string::npos,
              text.find(" Cannot open log file " + path +
                        ": No such file or directory. File logging will be disabled!\n"))
        << text;
    EXPECT_FALSE(d_observer.isFileLoggingEnabled());
}

TEST_F(FileObserver2Test, RotationKeepsTheCrossingRecordInTheOldFile)
{
    const std::string path = d_dir.file("app.log");
    writeWholeFile(path, "");
    // For a file that already exists, the rotated name is taken from its modification time. Fixing
    // that time before enabling makes the expected name predictable: app.log.20260113_030405.
    setModificationTime(path, k_JAN13);
    EXPECT_EQ(0, d_observer.rotationSize());
    d_observer.setRotationSize(1);
    EXPECT_EQ(1, d_observer.rotationSize());
    ASSERT_EQ(0, d_observer.enableFileLogging(path.c_str()));

    const std::string line(299, 'r');  // 300 bytes with the newline
    // The size is checked before a record is written, against what the file already holds. At 900
    // bytes the fourth record is still accepted, and only the publish after it finds 1200 bytes
    // and rotates.
    for (int i = 0; i < 4; ++i) {
        publish(line);  // the fourth takes the file from 900 to 1200 bytes
    }
    EXPECT_TRUE(rotations().empty());
    EXPECT_EQ(1200u, readWholeFile(path).size());

    publish("first of the new file");
    const std::string rotated = path + "." + k_JAN13_SUFFIX;
    ASSERT_EQ(1u, rotations().size());
    // Status 0 comes with the name the old file now has. The failing statuses in the later tests
    // come with the original path instead.
    EXPECT_EQ(0, rotations()[0].first);
    EXPECT_EQ(rotated, rotations()[0].second);
    EXPECT_EQ(1200u, readWholeFile(rotated).size());
    EXPECT_EQ("first of the new file\n", readWholeFile(path));
    std::string name;
    EXPECT_TRUE(d_observer.isFileLoggingEnabled(&name));
    EXPECT_EQ(path, name);
}

TEST_F(FileObserver2Test, TheNextRotationIsNamedByTheTimeTheFileWasStarted)
{
    const std::string path = d_dir.file("app.log");
    d_observer.setRotationSize(1);
    // The file is new, so its start time is not known exactly. Readings taken before and after
    // bracket it, and they may all fall within the same second, which is why the comparisons allow
    // equality.
    const Datetime before = CurrentTime::utc();
    ASSERT_EQ(0, d_observer.enableFileLogging(path.c_str()));
    publish(std::string(1100, 'x'));
    publish("next");
    const Datetime after = CurrentTime::utc();
    ASSERT_EQ(1u, rotations().size());
    const std::string rotated = rotations()[0].second;
    const std::string suffix = rotated.substr(path.size());
    // ".YYYYMMDD_hhmmss" of a time between the two readings.
    ASSERT_EQ(16u, suffix.size()) << rotated;
    const std::string low = "." + FileObserver2::timestampSuffix(before);
    const std::string high = "." + FileObserver2::timestampSuffix(after);
    // Comparing text is enough here, because the fields have fixed widths and run from the year
    // down to the second.
    EXPECT_LE(low, suffix);
    EXPECT_GE(high, suffix);
    EXPECT_EQ(std::string(1100, 'x') + "\n", readWholeFile(rotated));
}

TEST_F(FileObserver2Test, TheRotationCallbackMayAskForTheFileName)
{
    const std::string path = d_dir.file("app.log");
    std::string seen;
    // Replaces the fixture's callback. It calls back into the observer during a rotation, which
    // would deadlock if publish still held a non-recursive lock that isFileLoggingEnabled also
    // takes.
    d_observer.setRotationCallback([&](int, const char*) {
        EXPECT_TRUE(d_observer.isFileLoggingEnabled(&seen));
    });
    d_observer.setRotationSize(1);
    ASSERT_EQ(0, d_observer.enableFileLogging(path.c_str()));
    publish(std::string(1100, 'x'));
    publish("next");
    EXPECT_EQ(path, seen);
}

TEST_F(FileObserver2Test, AFailedRenameGivesStatusMinusOne)
{
    const std::string path = d_dir.file("app.log");
    writeWholeFile(path, "");
    setModificationTime(path, k_JAN13);
    const std::string blocked = path + "." + k_JAN13_SUFFIX;
    // A directory occupies the name the file would be renamed to, so the rename must fail.
    ASSERT_EQ(0, ::mkdir(blocked.c_str(), 0700));
    writeWholeFile(blocked + "/occupied", "x");

    d_observer.setRotationSize(1);
    ASSERT_EQ(0, d_observer.enableFileLogging(path.c_str()));
    publish(std::string(1100, 'x'));
    // Capturing starts just before the record that triggers the rotation, so the one expected line
    // is the rename warning.
    CapturedOutput error(2);
    publish("still here");
    const std::string text = error.text();
    ASSERT_EQ(1u, rotations().size());
    EXPECT_EQ(-1, rotations()[0].first);
    EXPECT_EQ(path, rotations()[0].second);
    EXPECT_EQ(1, countLines(text)) << text;
    // This is a warning and not an error because logging goes on: the old file is opened again and
    // receives the record that triggered the rotation.
    EXPECT_EQ(0u, text.find("WARN ")) << text;
    EXPECT_NE(std::string::npos, text.find(" Cannot rename " + path + " to " + blocked + ": "))
        << text;
    // The old file is open again and keeps logging.
    EXPECT_EQ(std::string(1100, 'x') + "\nstill here\n", readWholeFile(path));
    EXPECT_TRUE(d_observer.isFileLoggingEnabled());
}

TEST_F(FileObserver2Test, ANewFileThatCannotBeOpenedGivesStatusMinusTwo)
{
    const std::string directory = d_dir.file("sub");
    ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
    const std::string path = directory + "/app.log";
    d_observer.setRotationSize(1);
    ASSERT_EQ(0, d_observer.enableFileLogging(path.c_str()));
    // Fills the file past the limit while its directory still exists, so the next publish is
    // certain to attempt a rotation.
    publish(std::string(1100, 'x'));
    int status = -1;
    testing_support::runCommand("rm -rf '" + directory + "'", &status);
    ASSERT_EQ(0, status);

    CapturedOutput error(2);
    publish("lost");
    const std::string text = error.text();
    ASSERT_EQ(1u, rotations().size());
    // With the directory gone there is no old file left to rename, and this is not counted as a
    // rename failure. Only the failed open is reported, hence -2 and not -3.
    EXPECT_EQ(-2, rotations()[0].first);
    EXPECT_EQ(path, rotations()[0].second);
    EXPECT_FALSE(d_observer.isFileLoggingEnabled());
    EXPECT_NE(std::string::npos, text.find("Cannot open log file " + path + ": "));
    EXPECT_NE(std::string::npos,
              text.find("Cannot open new log file: " + path + ". File logging will be disabled!"))
        << text;

    // Disabled: later records go nowhere and rotate nothing.
    publish("also lost");
    // Once disabled, the observer must not retry the rotation for each new record, so the count
    // stays at 1.
    EXPECT_EQ(1u, rotations().size());
}

TEST_F(FileObserver2Test, AFailedRenameAndOpenGiveStatusMinusThree)
{
    const std::string path = d_dir.file("app.log");
    writeWholeFile(path, "");
    setModificationTime(path, k_JAN13);
    d_observer.setRotationSize(1);
    ASSERT_EQ(0, d_observer.enableFileLogging(path.c_str()));
    publish(std::string(1100, 'x'));

    // The log file's name now belongs to a directory that cannot be moved
    // onto its suffixed name, and cannot be opened as a file.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    const std::string blocked = path + "." + k_JAN13_SUFFIX;
    ASSERT_EQ(0, ::mkdir(blocked.c_str(), 0700));
    // The directory must not be empty. A directory can be renamed onto an empty one, and then only
    // the open would fail, giving -2.
    writeWholeFile(blocked + "/occupied", "x");

    CapturedOutput error(2);
    publish("lost");
    const std::string text = error.text();
    ASSERT_EQ(1u, rotations().size());
    EXPECT_EQ(-3, rotations()[0].first);
    EXPECT_EQ(path, rotations()[0].second);
    EXPECT_FALSE(d_observer.isFileLoggingEnabled());
    EXPECT_NE(std::string::npos, text.find("Cannot rename ")) << text;
    EXPECT_NE(std::string::npos, text.find("Cannot open new log file: ")) << text;
}

TEST_F(FileObserver2Test, AWriteFailureClosesTheFile)
{
    // On Linux this device can be opened, but every write to it fails for lack of space, so the
    // error appears at the first record and not when logging is enabled.
    ASSERT_EQ(0, d_observer.enableFileLogging("/dev/full"));
    CapturedOutput error(2);
    publish("does not fit");
    // The first failure has already closed the file, so this record causes no second message.
    publish("not tried");
    const std::string text = error.text();
    EXPECT_EQ(1, countLines(text)) << text;
    EXPECT_NE(std::string::npos,
              text.find("Error on file stream for /dev/full: No space left on device.\n"))
        << text;
    EXPECT_FALSE(d_observer.isFileLoggingEnabled());

    // It can be enabled again.
    const std::string path = d_dir.file("again.log");
    // The result is 0 and not 1, which shows that the failed file was really let go.
    EXPECT_EQ(0, d_observer.enableFileLogging(path.c_str()));
    publish("fits");
    EXPECT_EQ("fits\n", readWholeFile(path));
}

TEST_F(FileObserver2Test, WithoutAFileNothingIsWrittenAndReleaseHasNothingToDo)
{
    // With no file open, publishing and releasing must both be harmless: no rotation is reported
    // and logging stays disabled.
    publish("nowhere");
    d_observer.releaseRecords();
    EXPECT_TRUE(rotations().empty());
    EXPECT_FALSE(d_observer.isFileLoggingEnabled());
}

TEST(FileObserver2DeathTest, APatternWhoseExpansionChangesLeavesTheOldFileInPlace)
{
    // Run in a child process because the time zone is set for the whole process and would
    // otherwise affect the other tests.
    testing_support::runInChild([] {
        ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
        ::tzset();
        TemporaryDirectory dir;
        FileObserver2 observer;
        observer.setRecordFunctor(RecordStringFormatter("%m\n"));
        std::vector<std::pair<int, std::string>> rotations;
        observer.setRotationCallback(
            [&](int status, const char* name) { rotations.emplace_back(status, name); });
        observer.setRotationSize(1);
        const std::string pattern = dir.file("log_%h.txt");
        ASSERT_EQ(0, observer.enableFileLogging(pattern.c_str()));
        std::string first;
        observer.isFileLoggingEnabled(&first);

        // File names now expand in local time: another hour, another name.
        observer.useLocalTime();
        // Switching to local time does not rename the open file. This record still goes to the
        // first name, and the pattern is expanded again only at the rotation.
        observer.publish(recordOf(std::string(1100, 'x')), Context());
        observer.publish(recordOf("second file"), Context());
        std::string second;
        observer.isFileLoggingEnabled(&second);
        EXPECT_NE(first, second);
        ASSERT_EQ(1u, rotations.size());
        EXPECT_EQ(0, rotations[0].first);
        // The new name differs, for example log_10.txt and then log_12.txt, so the old file is not
        // in the way and needs no suffix. The callback gets status 0 with the old file's unchanged
        // name.
        EXPECT_EQ(first, rotations[0].second);
        EXPECT_EQ(std::string(1100, 'x') + "\n", readWholeFile(first));
        EXPECT_EQ("second file\n", readWholeFile(second));
    });
}

TEST_F(FileObserver2Test, APatternWhoseTimeFieldsExpandAlikeIsStillRenamed)
{
    const std::string pattern = d_dir.file("log_%Y.txt");
    d_observer.setRotationSize(1);
    ASSERT_EQ(0, d_observer.enableFileLogging(pattern.c_str()));
    std::string name;
    d_observer.isFileLoggingEnabled(&name);
    publish(std::string(1100, 'x'));
    publish("next");
    ASSERT_EQ(1u, rotations().size());
    EXPECT_EQ(0, rotations()[0].first);
    // The year expands to the same text, so the old file has to be moved aside before a new one
    // can start under that name. Only the part up to the dot is compared, as the time after it
    // varies.
    EXPECT_EQ(name + ".", rotations()[0].second.substr(0, name.size() + 1));
    EXPECT_EQ(std::string(1100, 'x') + "\n", readWholeFile(rotations()[0].second));
    EXPECT_EQ("next\n", readWholeFile(name));
}

TEST(FileObserver, ConsoleThresholdNinetySixPrintsFatalErrorAndWarn)
{
    TemporaryDirectory dir;
    FileObserver observer(96);
    // The first format is for the file and the second for the console. The added word shows which
    // output a line came from.
    observer.setLogFormat("%s %m\n", "console %s %m\n");
    ASSERT_EQ(0, observer.fileObserver2().enableFileLogging(dir.file("all.log").c_str()));

    CapturedOutput output(1);
    for (int severity : {32, 64, 96, 128, 160, 192}) {
        observer.publish(recordOf("m", severity), Context());
    }
    // Lower numbers are more severe, and a record is printed when its severity is at most the
    // threshold, so 96 itself is included. The file part takes all six, whatever the console
    // threshold.
    EXPECT_EQ("console FATAL m\nconsole ERROR m\nconsole WARN m\n", output.text());
    EXPECT_EQ("FATAL m\nERROR m\nWARN m\nINFO m\nDEBUG m\nTRACE m\n",
              readWholeFile(dir.file("all.log")));

    // The new threshold applies to the very next record: 32 is still printed and 64 is not.
    observer.setConsoleThreshold(32);
    CapturedOutput fatalOnly(1);
    observer.publish(recordOf("a", 32), Context());
    observer.publish(recordOf("b", 64), Context());
    EXPECT_EQ("console FATAL a\n", fatalOnly.text());
    observer.releaseRecords();
}

TEST(FileObserver, BothFormatsStartAsTheDefaultFormat)
{
    TemporaryDirectory dir;
    FileObserver observer(64);
    ASSERT_EQ(0, observer.fileObserver2().enableFileLogging(dir.file("f.log").c_str()));
    auto record = recordOf("text", 64);
    // The cast is well defined because recordOf creates the object as non-const. The fields are
    // filled in before publishing, so both outputs see the same values.
    auto* fields = const_cast<Record*>(record.get());
    fields->fixedFields().setTimestamp(Datetime(2026, 1, 13, 3, 4, 5, 123));
    fields->fixedFields().setProcessId(4321);
    fields->fixedFields().setThreadId(7);
    fields->fixedFields().setFileName("src/a.cpp");
    fields->fixedFields().setLineNumber(42);
    fields->fixedFields().setCategory("cat");
    CapturedOutput output(1);
    observer.publish(record, Context());
    // No format was set, so both outputs must show the default one, including the newline before
    // the record and the space after the message.
    const std::string expected = "\n13JAN2026_03:04:05.123 4321:7 ERROR src/a.cpp:42 cat text \n";
    EXPECT_EQ(expected, output.text());
    EXPECT_EQ(expected, readWholeFile(dir.file("f.log")));
}

TEST(FileObserverDeathTest, LocalTimeReachesBothFormatsAndTheFileName)
{
    testing_support::runInChild([] {
        ::setenv("TZ", "XYZ-2", 1);
        ::tzset();
        TemporaryDirectory dir;
        FileObserver observer(64);
        observer.setLogFormat("%d\n", "%I\n");
        // Called after the formats are set and before the file is enabled, so it has to reach both
        // existing formatters, and the file name is expanded in local time from the start.
        observer.useLocalTime();
        auto record = recordOf("text", 64);
        const_cast<Record*>(record.get())
            ->fixedFields()
            .setTimestamp(Datetime(2026, 1, 13, 23, 4, 5, 123));
        ASSERT_EQ(0, observer.fileObserver2().enableFileLogging(dir.file("f_%h.log").c_str()));
        std::string name;
        observer.fileObserver2().isFileLoggingEnabled(&name);
        // The name ends in two hour digits and ".log", which is six characters, so the hour starts
        // six from the end.
        const std::string localHour = name.substr(name.size() - 6, 2);
        const Datetime now = CurrentTime::utc();
        // The remainder handles the wrap past midnight: 23 UTC gives (23 + 2) % 24 = 1.
        EXPECT_EQ((now.hour() + 2) % 24, std::atoi(localHour.c_str())) << name;

        CapturedOutput output(1);
        observer.publish(record, Context());
        // The record's 23:04:05 on 13 January becomes 01:04:05 on the 14th, so the date has to be
        // shifted as well as the hour. The console format also prints the offset, and the file
        // format does not.
        EXPECT_EQ("2026-01-14T01:04:05.123+02:00\n", output.text());
        EXPECT_EQ("14JAN2026_01:04:05.123\n", readWholeFile(name));
    });
}

}  // namespace
}  // namespace qvlink::foundation
