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

inline constexpr int QVLINK_ERROR_UNKNOWN = 0x00001;
inline constexpr int QVLINK_ERROR_ILLEGAL_ARG = 0x20002;
inline constexpr int QVLINK_ERROR_ILLEGAL_ACCESS = 0x00003;
inline constexpr int QVLINK_ERROR_INVALID_SESSION = 0x20004;
inline constexpr int QVLINK_ERROR_DUPLICATE_CORRELATIONID = 0x20005;
inline constexpr int QVLINK_ERROR_INTERNAL_ERROR = 0x00006;
inline constexpr int QVLINK_ERROR_RESOLVE_FAILED = 0x30007;
inline constexpr int QVLINK_ERROR_CONNECT_FAILED = 0x30008;
inline constexpr int QVLINK_ERROR_ILLEGAL_STATE = 0x10009;
inline constexpr int QVLINK_ERROR_CODEC_FAILURE = 0x0000A;
inline constexpr int QVLINK_ERROR_INDEX_OUT_OF_RANGE = 0x5000B;
inline constexpr int QVLINK_ERROR_INVALID_CONVERSION = 0x4000C;
inline constexpr int QVLINK_ERROR_ITEM_NOT_FOUND = 0x6000D;
inline constexpr int QVLINK_ERROR_IO_ERROR = 0x3000E;
inline constexpr int QVLINK_ERROR_CORRELATION_NOT_FOUND = 0x6000F;
inline constexpr int QVLINK_ERROR_SERVICE_NOT_FOUND = 0x60010;
inline constexpr int QVLINK_ERROR_LOGON_LOOKUP_FAILED = 0x00011;
inline constexpr int QVLINK_ERROR_DS_LOOKUP_FAILED = 0x00012;
inline constexpr int QVLINK_ERROR_UNSUPPORTED_OPERATION = 0x80013;
inline constexpr int QVLINK_ERROR_DS_PROPERTY_NOT_FOUND = 0x60014;
inline constexpr int QVLINK_ERROR_MSG_TOO_LARGE = 0x20015;

// The last error of one thread: 0 and an empty text in a fresh record.
struct ErrorUtil_ErrorInfo {
    static constexpr int k_TEXT_SIZE = 512;

    int code;
    char text[k_TEXT_SIZE];
};

extern "C" {

// The description of `code` for the calling thread: the thread's last
// failure text when its code is `code` (even an empty text), else the
// code's fixed name ("QVLINK_ERROR_ILLEGAL_ARG", ...), or "Unknown error
// code". Never null; a text from the record stays valid until the thread's
// next failure or its end.
const char* qvlink_getLastErrorDescription(int code);

}  // extern "C"

namespace qvlink {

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
};

}  // namespace qvlink

#endif
