#ifndef SRC_COMMON_ERRORUTIL_H
#define SRC_COMMON_ERRORUTIL_H

// Result codes of the C interface and the calling thread's last-error
// record.
//
// A result is an `int`: 0 for success, else a class in bits 16-23 (0
// general, 1 illegal state, 2 invalid argument, 3 connection and I/O, 4
// invalid conversion, 5 index out of range, 6 not found, 8 unsupported
// operation) and a number from 1 to 21 in the low bits, unique across the
// classes. Every C function that fails stores its code and a text of at
// most 511 characters in the calling thread's record before returning the
// code (`ErrorUtil::setError`); nothing ever clears the record, so it holds
// the thread's last failure. `qvlink_getLastErrorDescription` gives that
// text back while the record's code is the code asked about, else the
// code's fixed name.
//
// Each thread's record is made on its first use and freed when the thread
// ends, whichever way the thread was started.
//
// The codes (QVLINK_ERROR_...) and `qvlink_getLastErrorDescription` are
// those of the C interface, include/qvlink/qvlink.h.

#include "include/qvlink/qvlink.h"

namespace qvlink {

// The last error of one thread: 0 and an empty text in a fresh record.
struct ErrorUtil_ErrorInfo {
    static constexpr int k_TEXT_SIZE = 512;

    int code;
    char text[k_TEXT_SIZE];
};

struct ErrorUtil {
    // The calling thread's record, made on its first call. Null only when
    // the record cannot be made (out of memory, or the thread is already
    // tearing its records down); a warning is then logged.
    static ErrorUtil_ErrorInfo* errorInfo();

    // Stores `code` and the first 511 characters of `text` (null stores an
    // empty text) in the calling thread's record; stores nothing when
    // there is no record. Returns `code`.
    static int setError(int code, const char* text);

    // As `setError`, with the text formatted as printf does.
    [[gnu::format(printf, 2, 3)]] static int setErrorFormat(int code, const char* format, ...);

    // The fixed name of `code`, or "Unknown error code".
    static const char* codeName(int code);

    // True when `code` is one of the result codes above (not 0).
    static bool isKnownCode(int code);

    // Stores QVLINK_ERROR_ILLEGAL_ARG with the text "<function>: null
    // <argument>" and returns the code: the refusal of a null handle or a
    // null required pointer (through `QVLINK_REQUIRE_ARGUMENT`).
    static int setNullArgument(const char* function, const char* argument);

    // Stores QVLINK_ERROR_ILLEGAL_ARG with the text "<function>: <text>" and
    // returns the code: the refusal of a null argument in the words its
    // family gives it ("Null Session"; through `QVLINK_REQUIRE_ARGUMENT_TEXT`).
    static int setNullArgumentText(const char* function, const char* text);
};

}  // namespace qvlink

// The check every exported C function makes of each handle and required
// pointer it takes, first thing and in parameter order: when `argument` is
// null, the function stores QVLINK_ERROR_ILLEGAL_ARG with the text
// "<function>: null <argument>" and returns `failure` (the code itself for
// a function whose result is a result code, `{}` (null, 0) for one whose
// result is a value, nothing for a void function).
#define QVLINK_REQUIRE_ARGUMENT(argument, failure)                                           \
    QVLINK_REQUIRE_ARGUMENT_OF(__func__, argument, failure)

// The same check made by a body that several exports share, on behalf of
// `function`, the export called.
#define QVLINK_REQUIRE_ARGUMENT_OF(function, argument, failure)                              \
    do {                                                                                     \
        if ((argument) == nullptr) {                                                         \
            ::qvlink::ErrorUtil::setNullArgument(function, #argument);                       \
            return failure;                                                                  \
        }                                                                                    \
    } while (false)

// The check of a function whose family refuses a null argument in its own
// words: when `argument` is null, the function stores
// QVLINK_ERROR_ILLEGAL_ARG with the text "<function>: <text>" ("Null
// Session") and returns that code.
#define QVLINK_REQUIRE_ARGUMENT_TEXT(argument, text)                                         \
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(__func__, argument, text)

// The same check made by a body that several exports share, on behalf of
// `function`, the export called.
#define QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, argument, text)                            \
    do {                                                                                     \
        if ((argument) == nullptr) {                                                         \
            return ::qvlink::ErrorUtil::setNullArgumentText(function, text);                 \
        }                                                                                    \
    } while (false)

#endif
