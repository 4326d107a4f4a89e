// The library's logging set-up from the environment and the application's
// callback. The environment is read once per process and the singletons
// live for the whole process, so every case runs in a child process.

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/log.h"
#include "foundation/logging/loggermanager.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/logobserver.h"
#include "foundation/logging/severity.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::foundation {
namespace {

using testing_support::CapturedOutput;
using testing_support::LogRecordingObserver;
using testing_support::pathExists;
using testing_support::readWholeFile;
using testing_support::runInChild;
using testing_support::TemporaryDirectory;

// Checks how the library's set-up turns the QVLINK variables and a registered callback into
// records on standard output, in a file or in the callback. A case enters a child with
// `runInChild`, sets the environment and starts its captures there, and only then calls
// `LoggingUtil::initializeFromEnvironment`, since later changes to the variables are ignored.
// `logEverySeverity` emits known texts, and `recordsIn` checks the format around them and returns
// the texts, so a case can compare one short list. File cases go through `runWithFile`, and the
// rotation cases add volume with `logBytes`.
const char* const k_VARIABLES[] = {"QVLINK_LOGLEVEL", "QVLINK_LOGFILE", "QVLINK_LOGFILECOUNT",
                                   "QVLINK_LOGFILELIMIT"};

// Sets the four variables (null unsets one).
void setEnvironment(const char* level, const char* file, const char* count, const char* limit)
{
    // The order must match `k_VARIABLES`, because the loop pairs the two arrays by index. A
    // further variable needs an entry in both arrays and a larger loop bound.
    const char* values[] = {level, file, count, limit};
    for (int i = 0; i < 4; ++i) {
        // An empty string is not null and so is set as an empty value, which lets the cases tell
        // an empty variable from an unset one.
        if (values[i]) {
            ::setenv(k_VARIABLES[i], values[i], 1);
        }
        else {
            ::unsetenv(k_VARIABLES[i]);
        }
    }
}

// One record at each severity from FATAL to TRACE, whose text is the
// severity's name in lower case.
void logEverySeverity()
{
    // `recordsIn` expects exactly this category, and the texts below hold no blank because it
    // splits a line at blanks.
    QV_LOG_SET_CATEGORY("qvlink.test");
    QV_LOG_FATAL << "fatal";
    QV_LOG_ERROR << "error";
    QV_LOG_WARN << "warn";
    QV_LOG_INFO << "info";
    QV_LOG_DEBUG << "debug";
    QV_LOG_TRACE << "trace";
}

// True when `text` is a time stamp "DDMONYYYY_hh:mm:ss.sss".
bool isTimestamp(const std::string& text)
{
    // A 9 stands for a digit, an A for a capital letter, and other characters for themselves. The
    // array's size counts the closing null character, so subtracting 1 leaves the 22 characters of
    // a stamp.
    static const char k_SHAPE[] = "99AAA9999_99:99:99.999";
    if (text.size() != sizeof k_SHAPE - 1) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only the shape is tested, not the ranges: 99ABC0000_99:99:99.999 would pass.
        const bool fits = k_SHAPE[i] == '9'   ? c >= '0' && c <= '9'
                          : k_SHAPE[i] == 'A' ? c >= 'A' && c <= 'Z'
                                              : c == k_SHAPE[i];
        if (!fits) {
            return false;
        }
    }
    return true;
}

// The texts of `logEverySeverity` found in `output` as records of the
// library's format "\n%d %p:%t %s %F:%l %c %m %u\n", in order.
std::vector<std::string> recordsIn(const std::string& output)
{
    std::vector<std::string> found;
    // The blank in front and the colon behind pin the match to the %F field. Records made by the
    // set-up itself carry loggingutil.cpp there and are therefore left out of the result.
    const std::string file = " loggingutil_test.cpp:";
    for (std::size_t at = output.find(file); at != std::string::npos;
         at = output.find(file, at + 1)) {
        // The format starts and ends with a line break, so even the first record has one before
        // it. A match without both is reported and skipped rather than cut at a wrong place.
        const std::size_t begin = output.rfind('\n', at);
        const std::size_t end = output.find('\n', at);
        if (begin == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "a record outside its line breaks";
            continue;
        }
        std::vector<std::string> fields;
        std::size_t from = begin + 1;
        // Cuts a field at each blank before the line's end. In "... WARN loggingutil_test.cpp:55
        // qvlink.test warn " the last field is "warn", and `from` ends up on the line break. When
        // no blank is left, find returns npos, which is larger than `end`, so the loop stops then
        // too.
        for (std::size_t blank = output.find(' ', from); blank < end;
             blank = output.find(' ', from)) {
            fields.push_back(output.substr(from, blank - from));
            from = blank + 1;
        }
        EXPECT_EQ(end, from) << "the line ends with a blank (no user fields)";
        // The six fields are %d, %p:%t, %s, %F:%l, %c and %m. The indexes used below rely on this
        // count, so a record with another count is reported and left out.
        if (fields.size() != 6) {
            ADD_FAILURE() << "record fields: " << output.substr(begin, end - begin);
            continue;
        }
        EXPECT_TRUE(isTimestamp(fields[0])) << fields[0];
        const std::size_t colon = fields[1].find(':');
        // Digits are required on both sides of the first colon: "12:34" passes, while ":34" and
        // "12:" fail.
        EXPECT_TRUE(colon != std::string::npos && colon > 0 && colon + 1 < fields[1].size() &&
                    fields[1].find_first_not_of("0123456789:") == std::string::npos)
            << fields[1];
        EXPECT_EQ("qvlink.test", fields[4]);
        // The shift is right only for the letters A to Z, which is enough for severity names such
        // as WARN.
        std::string lower = fields[2];
        for (char& c : lower) {
            c = char(c - 'A' + 'a');
        }
        EXPECT_EQ(lower, fields[5]) << "a record's severity and text belong together";
        found.push_back(fields[5]);
    }
    return found;
}

using Texts = std::vector<std::string>;

TEST(LoggingUtilTest, WithoutVariablesWarnAndMoreSevereGoToStandardOutput)
{
    runInChild([] {
        setEnvironment(nullptr, nullptr, nullptr, nullptr);
        // The captures start before the set-up, so that anything the set-up itself printed would
        // be seen too.
        CapturedOutput out(1);
        CapturedOutput err(2);
        LoggingUtil::initializeFromEnvironment();
        logEverySeverity();
        const std::string printed = out.text();
        EXPECT_EQ((Texts{"fatal", "error", "warn"}), recordsIn(printed)) << printed;
        EXPECT_EQ("", err.text());
    });
}

// Letter case does not matter (debug, TRACE, Error), but a leading blank does: " INFO" is refused.
// A refused name gives WARN and a line on standard error that quotes the value as given, hence the
// two blanks before INFO in the expected text. An empty value gives WARN without a complaint, and
// OFF lets nothing through, not even FATAL.
TEST(LoggingUtilTest, LevelNames)
{
    struct Case {
        const char* level;
        Texts printed;
        const char* standardError;
    };
    const Case cases[] = {
        {"debug", {"fatal", "error", "warn", "info", "debug"}, ""},
        {"TRACE", {"fatal", "error", "warn", "info", "debug", "trace"}, ""},
        {"", {"fatal", "error", "warn"}, ""},
        {"WARNING", {"fatal", "error", "warn"},
         "QVLINK_LOGLEVEL contains a non-valid log level: WARNING.  Log Level will default to "
         "WARN.\n"},
        {" INFO", {"fatal", "error", "warn"},
         "QVLINK_LOGLEVEL contains a non-valid log level:  INFO.  Log Level will default to "
         "WARN.\n"},
        {"OFF", {}, ""},
        {"Error", {"fatal", "error"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Each row needs a fresh child because the variables are taken once per process; in a
        // shared one the first row's level would hold for the rest.
        runInChild([&] {
            setEnvironment(c.level, nullptr, nullptr, nullptr);
            CapturedOutput out(1);
            CapturedOutput err(2);
            LoggingUtil::initializeFromEnvironment();
            logEverySeverity();
            EXPECT_EQ(c.printed, recordsIn(out.text()));
            EXPECT_EQ(c.standardError, err.text());
        });
    }
}

TEST(LoggingUtilTest, TheEnvironmentIsReadOnce)
{
    runInChild([] {
        setEnvironment("ERROR", nullptr, nullptr, nullptr);
        CapturedOutput out(1);
        LoggingUtil::initializeFromEnvironment();
        setEnvironment("TRACE", nullptr, nullptr, nullptr);
        // Had this second call read the variables again, all six texts would be printed instead of
        // two.
        LoggingUtil::initializeFromEnvironment();
        logEverySeverity();
        EXPECT_EQ((Texts{"fatal", "error"}), recordsIn(out.text()));
    });
}

// The log file road: level, count and limit as given, the file in a
// temporary folder; what reached the file, standard output and standard
// error.
struct FileRun {
    std::string file;
    std::string printed;
    std::string standardError;
    // Kept so that callers can derive the names of rotated files from it after the run.
    std::string path;
};

// Does a whole set-up with a log file and logs one record per severity, so it must run in a child
// process. Its captures end on return, but the file logging stays in effect, which lets a case
// write more into the same file. The folder belongs to the caller and must outlive that writing.
FileRun runWithFile(const TemporaryDirectory& dir, const char* level, const char* count,
                    const char* limit)
{
    FileRun run;
    run.path = dir.file("api.log");
    setEnvironment(level, run.path.c_str(), count, limit);
    CapturedOutput out(1);
    CapturedOutput err(2);
    LoggingUtil::initializeFromEnvironment();
    logEverySeverity();
    run.printed = out.text();
    run.standardError = err.text();
    // Read last, after the set-up's own records and those from `logEverySeverity` were written.
    run.file = readWholeFile(run.path);
    return run;
}

// The blanks are the format's separators around %c, so this string followed by a text matches only
// where the text comes directly after the category.
const char k_ROLLOVER_CATEGORY[] = " qvlink.loggingutil ";

TEST(LoggingUtilTest, RolloverOptionsAreLoggedAtInfo)
{
    runInChild([] {
        TemporaryDirectory dir;
        const FileRun run = runWithFile(dir, "INFO", nullptr, nullptr);
        EXPECT_EQ("", run.printed) << "the file road leaves the console silent";
        EXPECT_EQ("", run.standardError);
        EXPECT_EQ((Texts{"fatal", "error", "warn", "info"}), recordsIn(run.file));
        const std::string line = " INFO loggingutil.cpp:";
        EXPECT_NE(std::string::npos, run.file.find(line)) << run.file;
        // `recordsIn` skips this record because its file is loggingutil.cpp, so it is searched for
        // as plain text. The blank before the line break comes from the format, which puts one
        // between %m and the empty %u. Both numbers are defaults, as neither variable is set.
        EXPECT_NE(std::string::npos,
                  run.file.find(std::string(k_ROLLOVER_CATEGORY) + "Log rollover options: [ "
                                "QVLINK_LOGFILE=" + run.path +
                                ", QVLINK_LOGFILELIMIT=10, QVLINK_LOGFILECOUNT=10 ] \n"))
            << run.file;
    });
}

TEST(LoggingUtilTest, RolloverOptionsAreNotLoggedBelowInfo)
{
    runInChild([] {
        TemporaryDirectory dir;
        // No level is given, so the default WARN applies and the INFO record with the options is
        // filtered out.
        const FileRun run = runWithFile(dir, nullptr, nullptr, nullptr);
        EXPECT_EQ((Texts{"fatal", "error", "warn"}), recordsIn(run.file));
        EXPECT_EQ(std::string::npos, run.file.find("Log rollover options")) << run.file;
        EXPECT_EQ("", run.standardError);
    });
}

// A value that starts with a number is taken, so "7x" gives 7 and " +3" gives 3, and an empty one
// counts as unset. No number, or one too large, gives 10 and a warning. A number below the
// minimum, which is 2 for the count and 1 for the limit, turns rotation off with a warning. With
// "-4" and "x" the limit's line comes first, then the count's.
TEST(LoggingUtilTest, CountAndLimitValues)
{
    struct Case {
        const char* count;
        const char* limit;
        const char* standardError;  // also the text of the WARN record in the file
        const char* rollover;       // the INFO record's values, when there is no warning
    };
    const Case cases[] = {
        {"1", nullptr,
         "QVLINK_LOGFILECOUNT is 1. It should be 2 or greater for enabling log rollover. Log "
         "rollover will be disabled.\n",
         nullptr},
        {"abc", nullptr, "Invalid QVLINK_LOGFILECOUNT value: abc. Defaulting to 10.\n", nullptr},
        {"99999999999", nullptr,
         "Invalid QVLINK_LOGFILECOUNT value: 99999999999. Defaulting to 10.\n", nullptr},
        {"7x", nullptr, "", "QVLINK_LOGFILELIMIT=10, QVLINK_LOGFILECOUNT=7"},
        {" +3", "2", "", "QVLINK_LOGFILELIMIT=2, QVLINK_LOGFILECOUNT=3"},
        {"", "", "", "QVLINK_LOGFILELIMIT=10, QVLINK_LOGFILECOUNT=10"},
        {nullptr, "0",
         "QVLINK_LOGFILELIMIT is 0. It should be 1 or greater for enabling log rollover. Log "
         "rollover will be disabled.\n",
         nullptr},
        {nullptr, "abc", "Invalid QVLINK_LOGFILELIMIT value: abc. Defaulting to 10.\n", nullptr},
        {"-4", "x",
         "Invalid QVLINK_LOGFILELIMIT value: x. Defaulting to 10.\n"
         "QVLINK_LOGFILECOUNT is -4. It should be 2 or greater for enabling log rollover. Log "
         "rollover will be disabled.\n",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("count ") + (c.count ? c.count : "(unset)") + ", limit " +
                     (c.limit ? c.limit : "(unset)"));
        runInChild([&] {
            TemporaryDirectory dir;
            const FileRun run = runWithFile(dir, "WARN", c.count, c.limit);
            EXPECT_EQ(c.standardError, run.standardError);
            EXPECT_EQ((Texts{"fatal", "error", "warn"}), recordsIn(run.file));
            if (*c.standardError) {
                // The same text as one WARN record of the set-up.
                EXPECT_NE(std::string::npos,
                          run.file.find(std::string(" WARN loggingutil.cpp:")))
                    << run.file;
                // The expected text keeps its line breaks and follows the category directly. For
                // "-4" and "x" this proves that both warnings sit in a single record, as two
                // records would put new header fields before the second line.
                EXPECT_NE(std::string::npos,
                          run.file.find(std::string(k_ROLLOVER_CATEGORY) + c.standardError))
                    << run.file;
            }
        });
        // The accepted values show up only in the INFO record, which the WARN run above filters
        // out, so a second child repeats the row at INFO.
        if (c.rollover) {
            runInChild([&] {
                TemporaryDirectory dir;
                const FileRun run = runWithFile(dir, "INFO", c.count, c.limit);
                EXPECT_EQ("", run.standardError);
                EXPECT_NE(std::string::npos, run.file.find(std::string(c.rollover) + " ] \n"))
                    << run.file;
            });
        }
    }
}

// Writes records of about `recordBytes` bytes until `bytes` were written.
void logBytes(std::size_t bytes, std::size_t recordBytes)
{
    QV_LOG_SET_CATEGORY("qvlink.test.fill");
    const std::string filler(recordBytes, 'f');
    // Counts the text alone, without the fields the format adds, so the file grows a little faster
    // than `written`. The last record is written whole: 10 bytes in records of 4 make 12.
    for (std::size_t written = 0; written < bytes; written += recordBytes) {
        QV_LOG_ERROR << filler;
    }
}

// The count includes the current file: 3 means api.log and two backups. The 3 MiB and 200 KiB
// written pass the 1 MiB limit three times, so a third backup would exist if the count meant
// backups alone.
TEST(LoggingUtilTest, CountIsTheNumberOfFilesAndLimitTheMegabytes)
{
    runInChild([] {
        TemporaryDirectory dir;
        const FileRun run = runWithFile(dir, "WARN", "3", "1");
        logBytes(3 * 1024 * 1024 + 200 * 1024, 8192);
        EXPECT_TRUE(pathExists(rolledLogFileName(run.path, 1)));
        EXPECT_TRUE(pathExists(rolledLogFileName(run.path, 2)));
        EXPECT_FALSE(pathExists(rolledLogFileName(run.path, 3)));
        // Each rotated file reached 1 MiB and holds the record that crossed it.
        const std::size_t backup = readWholeFile(rolledLogFileName(run.path, 1)).size();
        // The excess over 1 MiB is at most one record, 8192 bytes of text plus its header fields,
        // for which 9000 leaves room.
        EXPECT_GT(backup, 1024u * 1024u);
        EXPECT_LT(backup, 1024u * 1024u + 9000u);
    });
}

TEST(LoggingUtilTest, DefaultRotationIsAtTenMegabytes)
{
    runInChild([] {
        TemporaryDirectory dir;
        const FileRun run = runWithFile(dir, "WARN", nullptr, nullptr);
        // Stops 128 KiB short of 10 MiB. That is 632 records of 16384 bytes, so the gap leaves
        // about 207 bytes per record for header fields before the limit would be reached too
        // early.
        logBytes(10 * 1024 * 1024 - 128 * 1024, 16384);
        EXPECT_FALSE(pathExists(rolledLogFileName(run.path, 1)));
        // Another 16 records take the text alone 128 KiB past the limit, enough for one rotation
        // and far from a second.
        logBytes(256 * 1024, 16384);
        EXPECT_TRUE(pathExists(rolledLogFileName(run.path, 1)));
        EXPECT_FALSE(pathExists(rolledLogFileName(run.path, 2)));
    });
}

// A count of 1 turns rotation off although the limit of 1 is valid by itself, so more than 2 MiB
// stay in one file.
TEST(LoggingUtilTest, CountBelowTwoLeavesTheFileGrowing)
{
    runInChild([] {
        TemporaryDirectory dir;
        const FileRun run = runWithFile(dir, "WARN", "1", "1");
        logBytes(2 * 1024 * 1024 + 100 * 1024, 16384);
        EXPECT_FALSE(pathExists(rolledLogFileName(run.path, 1)));
        EXPECT_GT(readWholeFile(run.path).size(), 2u * 1024u * 1024u);
    });
}

// The folder "missing" is not created, so the file cannot be opened. Records then go to standard
// output at the level given, and no record about rollover options appears. Standard error may hold
// other text, but nothing that names a variable.
TEST(LoggingUtilTest, ALogFileThatCannotBeOpenedSendsRecordsToTheConsole)
{
    runInChild([] {
        TemporaryDirectory dir;
        const std::string path = dir.file("missing/api.log");
        setEnvironment("INFO", path.c_str(), nullptr, nullptr);
        CapturedOutput out(1);
        CapturedOutput err(2);
        LoggingUtil::initializeFromEnvironment();
        logEverySeverity();
        const std::string printed = out.text();
        EXPECT_EQ((Texts{"fatal", "error", "warn", "info"}), recordsIn(printed));
        EXPECT_EQ(std::string::npos, printed.find("Log rollover")) << printed;
        EXPECT_EQ(std::string::npos, err.text().find("QVLINK_"));
        EXPECT_FALSE(pathExists(path));
    });
}

// File and callback filter independently: with the file at WARN and the callback at DEBUG, info
// and debug reach the callback alone. The logger manager has to let through the less severe of the
// two, since a record stopped there would reach neither sink.
TEST(LoggingUtilTest, ACallbackGetsRecordsUpToItsOwnLevel)
{
    runInChild([] {
        TemporaryDirectory dir;
        LogRecordingObserver received;
        const std::string path = dir.file("api.log");
        setEnvironment("WARN", path.c_str(), nullptr, nullptr);
        CapturedOutput out(1);
        LoggingUtil::initializeFromEnvironment();
        EXPECT_EQ(0, LoggingUtil::registerCallback(received.callback(), Severity::e_DEBUG));
        logEverySeverity();
        EXPECT_EQ((Texts{"fatal", "error", "warn", "info", "debug"}), received.messages());
        EXPECT_EQ((Texts{"fatal", "error", "warn"}), recordsIn(readWholeFile(path)));
        EXPECT_EQ("", out.text());
        // Categories let through the larger of the two levels.
        EXPECT_EQ(Severity::e_DEBUG, LoggerManager::singleton().defaultLevels().passLevel());
    });
}

TEST(LoggingUtilTest, ACallbackSilencesTheConsole)
{
    // Registered after the set-up, or before it: either way the console
    // stays silent while the callback receives the records.
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "registered before" : "registered after");
        runInChild([&] {
            LogRecordingObserver received;
            setEnvironment("WARN", nullptr, nullptr, nullptr);
            CapturedOutput out(1);
            if (before) {
                LoggingUtil::registerCallback(received.callback(), Severity::e_ERROR);
            }
            LoggingUtil::initializeFromEnvironment();
            if (!before) {
                LoggingUtil::registerCallback(received.callback(), Severity::e_ERROR);
            }
            logEverySeverity();
            // The variable's level WARN would allow warn, but the callback asked for ERROR and the
            // console is off, so warn shows up nowhere.
            EXPECT_EQ((Texts{"fatal", "error"}), received.messages());
            EXPECT_EQ("", out.text());
        });
    }
}

// An empty callable can receive nothing, yet registering it switches the console off, so even the
// three texts that WARN would print are gone.
TEST(LoggingUtilTest, AnEmptyFirstCallbackStillSilencesTheConsole)
{
    runInChild([] {
        setEnvironment("WARN", nullptr, nullptr, nullptr);
        CapturedOutput out(1);
        LoggingUtil::initializeFromEnvironment();
        LoggingUtil::registerCallback(LogObserver::Callback(), Severity::e_TRACE);
        logEverySeverity();
        EXPECT_EQ("", out.text());
    });
}

TEST(LoggingUtilTest, CallbackWithoutTheSetUp)
{
    // The observer and the logger manager exist, but the environment is not
    // read: the callback's level alone decides, and nothing is printed.
    runInChild([] {
        // TRACE is set only to show that it has no effect: without `initializeFromEnvironment` the
        // level is 0, which lets nothing through until a callback is registered.
        setEnvironment("TRACE", nullptr, nullptr, nullptr);
        LogRecordingObserver received;
        CapturedOutput out(1);
        EXPECT_NE(nullptr, LoggingUtil::logObserver());
        EXPECT_EQ(0, LoggerManager::singleton().defaultLevels().passLevel());
        LoggingUtil::registerCallback(received.callback(), Severity::e_INFO);
        logEverySeverity();
        EXPECT_EQ((Texts{"fatal", "error", "warn", "info"}), received.messages());
        EXPECT_EQ("", out.text());

        // Removing it lets nothing through any more.
        LoggingUtil::registerCallback(LogObserver::Callback(), 0);
        logEverySeverity();
        EXPECT_EQ(4u, received.messages().size());
    });
}

}  // namespace
}  // namespace qvlink::foundation
