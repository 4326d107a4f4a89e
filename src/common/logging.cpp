/*
 * Connects the C logging calls to the foundation's logging and reports the library version. Levels
 * are converted to severities on the way in, and an adapter turns each record back into C
 * arguments on the way out.
 */
#include "src/common/logging.h"

#include <string>

#include "src/common/errorutil.h"
#include "foundation/logging/log.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "src/common/datetimeutil.h"

namespace qvlink {
namespace {

constexpr int k_LEVEL_STEP = foundation::Severity::e_FATAL;  // 32 per C level

// The C levels are the logging severities divided by the step.
static_assert(QVLINK_SEVERITY_OFF == 0 && QVLINK_SEVERITY_FATAL == 1 &&
              QVLINK_SEVERITY_TRACE * k_LEVEL_STEP == foundation::Severity::e_TRACE);

int severityOfLevel(int level)
{
    // Level 3 gives 96; a level outside 1 to 6 gives 0.
    return level >= 1 && level <= 6 ? level * k_LEVEL_STEP : 0;
}

int levelOfSeverity(int severity)
{
    // Just exact multiples map back: 96 gives 3, while 100 gives 0, as does anything above 192.
    return severity % k_LEVEL_STEP == 0 && severity >= k_LEVEL_STEP &&
                   severity <= 6 * k_LEVEL_STEP
               ? severity / k_LEVEL_STEP
               : 0;
}

ApiDatetime timestampOf(const foundation::Datetime& timestamp)
{
    HighPrecisionDatetime result{};
    result.datetime.parts = 0xF7;
    DatetimeUtil::setDate(&result.datetime, timestamp.date());
    // Hour 24 is not passed on: the time fields keep the zeros from the initialization above.
    if (!timestamp.time().isHour24()) {
        DatetimeUtil::setTime(&result, timestamp.time());
    }
    return result.datetime;
}

}  // namespace
}  // namespace qvlink

extern "C" {

int qvlink_Logging_registerCallback(qvlink_Logging_Callback callback, int level)
{
    // Stays empty for a null callback and is registered all the same.
    qvlink::foundation::LogObserver::Callback adapter;
    if (callback) {
        adapter = [callback](const qvlink::foundation::Record& record) {
            const qvlink::foundation::RecordAttributes& fields = record.fixedFields();
            // The copy supplies the terminating null that the C callback needs. It dies when the
            // adapter returns, so a callback must copy the message to keep it.
            const std::string message(fields.messageText());
            callback(fields.threadId(), qvlink::levelOfSeverity(fields.severity()),
                     qvlink::timestampOf(fields.timestamp()), fields.category(),
                     message.c_str());
        };
    }
    qvlink::foundation::LoggingUtil::registerCallback(adapter, qvlink::severityOfLevel(level));
    return 0;
}

void qvlink_Logging_logTestMessage(int level)
{
    static const char* const k_NAMES[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    QV_LOG_SET_CATEGORY("qvlink.Logging.logTestMessage");
    qvlink::foundation::LoggingUtil::initializeFromEnvironment();
    const int severity = qvlink::severityOfLevel(level);
    // Also guards the array index below: past this point `level` is between 1 and 6.
    if (severity == 0) {
        return;
    }
    QV_LOG_STREAM(severity) << "Client-initiated logging test at '" << k_NAMES[level - 1]
                            << "' severity";
}

void qvlink_getVersionInfo(int* major, int* minor, int* patch, int* build)
{
    // The four checks come before the first write, so a refused call leaves every output
    // untouched. The empty second argument makes the macro a plain `return;`.
    QVLINK_REQUIRE_ARGUMENT(major, );
    QVLINK_REQUIRE_ARGUMENT(minor, );
    QVLINK_REQUIRE_ARGUMENT(patch, );
    QVLINK_REQUIRE_ARGUMENT(build, );
    *major = 3;
    *minor = 16;
    *patch = 0;
    *build = 1;
}

const char* qvlink_getVersionIdentifier(void)
{
    return "Unknown";
}

}  // extern "C"
