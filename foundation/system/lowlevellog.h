#ifndef FOUNDATION_SYSTEM_LOWLEVELLOG_H
#define FOUNDATION_SYSTEM_LOWLEVELLOG_H

// The low-level log: the last-resort diagnostic channel below the logging
// system. A printf-style message with a severity, a file and a line goes to
// one replaceable process-wide handler; it never allocates from an allocator
// object and never throws. The threshold is fixed at WARN.

#include <cstddef>

namespace qvlink::foundation {

struct LowLevelLog {
    enum Severity { e_FATAL = 0, e_ERROR = 1, e_WARN = 2, e_INFO = 3, e_DEBUG = 4, e_TRACE = 5 };

    using Handler = void (*)(int severity, const char* file, int line, const char* message);

    // The printed name of a severity; "(* UNKNOWN *)" for any other value.
    static const char* severityName(int severity);

    // The fixed threshold (WARN): only messages at or below it pass.
    static int threshold();

    // Formats the message like printf and hands it to the handler when the
    // severity passes the threshold. A message that cannot be formatted
    // becomes "Low-level log failure." at ERROR.
    static void logFormatted(int severity, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // Writes "<SEVERITY> <file>:<line> <message>\n" to standard error when
    // file descriptor 2 is open.
    static void defaultHandler(int severity, const char* file, int line, const char* message);

    // Replaces the handler and returns the previous one.
    static Handler setHandler(Handler handler);
};

// Fills `buffer` with a one-line text naming the return addresses of the
// calling thread and the command that resolves them, always zero-terminated
// and truncated to `size`. `programName` null means this program's path.
void stackTraceText(char* buffer, std::size_t size, const char* programName);

}  // namespace qvlink::foundation

#define QV_LLOG(severity, ...) \
    ::qvlink::foundation::LowLevelLog::logFormatted(severity, __FILE__, __LINE__, __VA_ARGS__)
#define QV_LLOG_FATAL(...) QV_LLOG(::qvlink::foundation::LowLevelLog::e_FATAL, __VA_ARGS__)
#define QV_LLOG_ERROR(...) QV_LLOG(::qvlink::foundation::LowLevelLog::e_ERROR, __VA_ARGS__)
#define QV_LLOG_WARN(...) QV_LLOG(::qvlink::foundation::LowLevelLog::e_WARN, __VA_ARGS__)

#endif
