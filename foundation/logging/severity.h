#ifndef FOUNDATION_LOGGING_SEVERITY_H
#define FOUNDATION_LOGGING_SEVERITY_H

// The severity scale of log records: plain integers in steps of 32, where a
// smaller number is more severe. Any other number is valid as a severity but
// has no name.

namespace qvlink::foundation {

struct Severity {
    enum Level {
        e_OFF = 0,
        e_FATAL = 32,
        e_ERROR = 64,
        e_WARN = 96,
        e_INFO = 128,
        e_DEBUG = 160,
        e_TRACE = 192,
        e_NONE = 224
    };

    // The upper-case name of `severity` ("OFF", "FATAL", ... "NONE"), or
    // "(* UNKNOWN *)" for any other number. The result is a static string.
    static const char* nameOf(int severity);

    // Compares `name` without regard to letter case and over its whole length
    // with the eight names; on a match stores the number in `*result` and
    // returns 0, otherwise returns -1 and leaves `*result` unchanged.
    static int fromName(int* result, const char* name);
};

}  // namespace qvlink::foundation

#endif
