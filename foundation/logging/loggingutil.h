#ifndef FOUNDATION_LOGGING_LOGGINGUTIL_H
#define FOUNDATION_LOGGING_LOGGINGUTIL_H

// The library's logging set-up, done once per process before its first log
// statement. It never asks the application to configure the logging core:
// it installs the library's `LogObserver` as the logger manager's observer
// and configures it from four environment variables, read once:
//
//   QVLINK_LOGLEVEL      severity name (OFF FATAL ERROR WARN INFO DEBUG TRACE
//                        NONE, any letter case); default WARN
//   QVLINK_LOGFILE       log file name pattern (FileObserver2); unset: the
//                        records go to standard output
//   QVLINK_LOGFILECOUNT  files kept: the current one and count - 1 numbered
//                        backups; default 10, rotation needs at least 2
//   QVLINK_LOGFILELIMIT  size in megabytes at which the file is rotated;
//                        default 10, rotation needs at least 1
//
// Invalid values are reported on standard error and replaced by their
// defaults; they are never fatal. The application's logging callback may be
// registered at any time, before or after the set-up; registering one
// silences the console for good.
//
// The singletons built here (the `LogObserver`, the `FileObserver` and the
// logger manager) live until the process ends; they are never destroyed,
// so that threads still logging while the process exits find them intact.

#include "foundation/logging/logobserver.h"

namespace qvlink::foundation {

struct LoggingUtil {
    // The process's `LogObserver`, built on first use together with the
    // logger manager singleton, whose default levels are then all 0 (no
    // record passes until a threshold is set). Never null.
    static LogObserver* logObserver();

    // Sets logging up from the environment, once per process; a later or
    // concurrent call waits until the first has finished and then does
    // nothing.
    static void initializeFromEnvironment();

    // Installs `callback` (an empty one removes the callback) with the
    // severity threshold `level` on the `LogObserver`. Always 0. Does not
    // set logging up from the environment.
    static int registerCallback(const LogObserver::Callback& callback, int level);
};

}  // namespace qvlink::foundation

#endif
