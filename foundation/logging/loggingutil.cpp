/*
 * Builds the process-wide log observer and configures it from environment variables. Control
 * starts in initializeFromEnvironment, whose one-time block runs setUpFromEnvironment; that
 * obtains the observer from logObserver, which creates the logger manager on first use, then picks
 * the level, opens the log file and turns rotation on. The order matters: the manager must exist
 * before levels are applied, and the file observer must be attached before rotation can be
 * enabled. registerCallback reaches the same observer without running the environment set-up.
 */
#include "foundation/logging/loggingutil.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/logging/fileobserver.h"
#include "foundation/logging/log.h"
#include "foundation/logging/loggermanager.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/severity.h"
#include "foundation/system/textutil.h"
#include "foundation/threads/once.h"

namespace qvlink::foundation {

namespace {

// Passed for both arguments of setLogFormat, so its two formats stay identical.
const char k_LOG_FORMAT[] = "\n%d %p:%t %s %F:%l %c %m %u\n";
const char k_DEFAULT_LEVEL[] = "WARN";
const char k_DEFAULT_COUNT[] = "10";
const char k_DEFAULT_LIMIT[] = "10";
// The count includes the file being written, so 2 is the smallest value that leaves a backup.
const int k_MIN_COUNT = 2;
const int k_MIN_LIMIT = 1;

// The value of `name`, or `fallback` when it is unset or empty.
std::string environmentText(const char* name, const char* fallback)
{
    // The text is copied at once, because storage returned by getenv may change when the
    // environment is modified.
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// Goes around the logging system, so a complaint appears even before an observer is attached or
// when the threshold would drop it.
void writeStandardError(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Reads `text` as a decimal int the way strtol does with base 10: leading
// white space and a sign, then digits up to the first other character.
// False when no digit was read or the value does not fit in 32 bits.
bool parseDecimalInt(int* result, const std::string& text)
{
    const char* end = text.data() + text.size();
    bool negative = false;
    const char* p = skipWhitespaceAndSign(text.data(), end, &negative);
    long long value = 0;
    bool digits = false;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        value = value * 10 + (*p - '0');
        // The bound is one above INT_MAX because the sign is applied later: the digits 2147483648
        // must survive for INT_MIN. Testing after every digit also keeps the next multiplication
        // far inside long long.
        if (value > 1LL + INT_MAX) {
            return false;
        }
    }
    if (!digits) {
        return false;
    }
    value = negative ? -value : value;
    // Here "2147483648" is rejected while "-2147483648" is accepted.
    if (value < INT_MIN || value > INT_MAX) {
        return false;
    }
    *result = int(value);
    return true;
}

// Reads the variable `name` as a count (default `fallback`); an invalid
// value gives the default and a line in `warnings` and on standard error.
int readCount(const char* name, const char* fallback, std::string* warnings)
{
    const std::string text = environmentText(name, fallback);
    int value = 0;
    // Zero and negative numbers count as valid here; the caller checks the minimums.
    if (parseDecimalInt(&value, text)) {
        return value;
    }
    const std::string line = std::string("Invalid ") + name + " value: " + text +
                             ". Defaulting to " + fallback + ".\n";
    warnings->append(line);
    writeStandardError(line);
    return std::atoi(fallback);
}

LogObserver* g_logObserver_p = nullptr;      // built once, never destroyed
FileObserver* g_fileObserver_p = nullptr;    // built once, never destroyed

// Takes no lock of its own: it relies on the one-time block in initializeFromEnvironment to keep
// other threads out.
void setUpFromEnvironment()
{
    QV_LOG_SET_CATEGORY("qvlink.loggingutil");

    // Fetched first because this call also creates the logger manager; without a manager,
    // setObserver could not pass the thresholds on.
    LogObserver* observer = LoggingUtil::logObserver();

    const std::string levelText = environmentText("QVLINK_LOGLEVEL", k_DEFAULT_LEVEL);
    int level = Severity::e_WARN;
    if (Severity::fromName(&level, levelText.c_str()) != 0) {
        writeStandardError("QVLINK_LOGLEVEL contains a non-valid log level: " + levelText +
                           ".  Log Level will default to WARN.\n");
        // Set again so that the result does not depend on what a failed lookup left in the
        // variable.
        level = Severity::e_WARN;
    }

    if (!g_fileObserver_p) {
        g_fileObserver_p = new FileObserver(0, AllocatorDefaults::globalAllocator());
    }
    FileObserver* fileObserver = g_fileObserver_p;
    fileObserver->useLocalTime();
    fileObserver->setLogFormat(k_LOG_FORMAT, k_LOG_FORMAT);

    const char* pattern = std::getenv("QVLINK_LOGFILE");
    // An unset or empty pattern and a file that cannot be opened both lead to console logging, and
    // the count and limit variables are then not read.
    const bool fileOpen =
        pattern && *pattern && fileObserver->fileObserver2().enableFileLogging(pattern) == 0;
    if (!fileOpen) {
        // Must come before setObserver, which sets the console threshold back to 0 when a callback
        // is already registered. In the reverse order the console would be switched on again.
        fileObserver->setConsoleThreshold(level);
        observer->setObserver(fileObserver, level);
        return;
    }

    // Attached before the remaining steps, since enableFileRotation returns early without an inner
    // observer and the messages logged below need somewhere to go.
    observer->setObserver(fileObserver, level);
    std::string warnings;
    const int count = readCount("QVLINK_LOGFILECOUNT", k_DEFAULT_COUNT, &warnings);
    const int limit = readCount("QVLINK_LOGFILELIMIT", k_DEFAULT_LIMIT, &warnings);
    // The count is tested first, so when both values are too small just the count is reported.
    if (count < k_MIN_COUNT) {
        const std::string line = "QVLINK_LOGFILECOUNT is " + std::to_string(count) +
                                 ". It should be " + std::to_string(k_MIN_COUNT) +
                                 " or greater for enabling log rollover. "
                                 "Log rollover will be disabled.\n";
        warnings.append(line);
        writeStandardError(line);
    }
    else if (limit < k_MIN_LIMIT) {
        const std::string line = "QVLINK_LOGFILELIMIT is " + std::to_string(limit) +
                                 ". It should be " + std::to_string(k_MIN_LIMIT) +
                                 " or greater for enabling log rollover. "
                                 "Log rollover will be disabled.\n";
        warnings.append(line);
        writeStandardError(line);
    }
    else {
        // Sizes from 2 GiB of kilobytes on are capped rather than wrapped.
        const long long kilobytes = static_cast<long long>(limit) * 1024;
        // With the defaults, 10 files and 10 megabytes become 9 backups and 10240 kilobytes. A
        // limit of 3000000 would give 3072000000 kilobytes and is passed as INT_MAX.
        observer->enableFileRotation(count - 1, kilobytes > INT_MAX ? INT_MAX : int(kilobytes));
    }

    // These lines already went to standard error; logging them together here puts them in the log
    // as well, in place of the options summary.
    if (!warnings.empty()) {
        QV_LOG_WARN << warnings;
    }
    else {
        LogMessage message;
        message << "Log rollover options: [ " << "QVLINK_LOGFILE=" << pattern
                << ", QVLINK_LOGFILELIMIT=" << limit << ", QVLINK_LOGFILECOUNT=" << count << " ]";
        QV_LOG_INFO << message;
    }
}

}  // namespace

LogObserver* LoggingUtil::logObserver()
{
    static Once once;
    OnceGuard guard(&once);
    while (guard.enter()) {
        // The pointer is set before the manager is created because the handle given to the manager
        // is made from it.
        g_logObserver_p = new LogObserver(AllocatorDefaults::defaultAllocator());
        LoggerManagerConfiguration configuration;
        configuration.setDefaultThresholdLevelsIfValid(0, 0, 0, 0);
        // The manager shares the observer without owning it.
        LoggerManager::createSingleton(
            std::shared_ptr<Observer>(std::shared_ptr<Observer>(), g_logObserver_p),
            configuration);
        // Marks the work as done, so the next enter() ends the loop and releases callers to read
        // the pointer.
        guard.leave();
    }
    return g_logObserver_p;
}

void LoggingUtil::initializeFromEnvironment()
{
    // Separate from the Once in logObserver, which setUpFromEnvironment enters while this one is
    // still in progress.
    static Once once;
    OnceGuard guard(&once);
    while (guard.enter()) {
        setUpFromEnvironment();
        guard.leave();
    }
}

int LoggingUtil::registerCallback(const LogObserver::Callback& callback, int level)
{
    // Builds the observer if needed, so a callback can come before the environment set-up;
    // setObserver then finds it and combines both levels.
    logObserver()->setCallback(callback, level);
    return 0;
}

}  // namespace qvlink::foundation
