#ifndef SRC_COMMON_LOGGING_H
#define SRC_COMMON_LOGGING_H

// The C interface to the library's logging and its version.
//
// Severity levels of the C interface: 0 OFF, 1 FATAL, 2 ERROR, 3 WARN,
// 4 INFO, 5 DEBUG, 6 TRACE, which are the logging severities 0, 32, ...,
// 192; any other level is OFF.

#include <cstdint>

#include "src/common/datetimeutil.h"

extern "C" {

// Called for each log record that passes the callback's threshold, on the
// thread that logs it: the thread id, the C level, the UTC timestamp (year
// to milliseconds, parts 0xF7), the category and the message. The texts
// are valid only during the call.
typedef void (*qvlink_Logging_Callback)(std::uint64_t threadId, int severity,
                                        qvlink::ApiDatetime timestamp, const char* category,
                                        const char* message);

// Installs `callback` (null removes it) with the threshold `level`,
// replacing any earlier callback. Always 0.
int qvlink_Logging_registerCallback(qvlink_Logging_Callback callback, int level);

// Logs "Client-initiated logging test at '<SEVERITY>' severity" at `level`
// (1 to 6) under "qvlink.Logging.logTestMessage"; other levels do nothing.
void qvlink_Logging_logTestMessage(int level);

// Writes the library version 3.16.0.1. No pointer is checked.
void qvlink_getVersionInfo(int* major, int* minor, int* patch, int* build);

// "Unknown".
const char* qvlink_getVersionIdentifier(void);

}  // extern "C"

#endif
