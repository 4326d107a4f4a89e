/*
 * Keeps one last-error record per thread and translates result codes to names. The setters funnel
 * into `setError`, which gets the record from `errorInfo` and hands the code back, so a caller can
 * store and return in one statement. `qvlink_getLastErrorDescription` reads the same record and
 * falls back to the table of names when the codes differ. Since the record is thread-local, no
 * lock is taken, and a failure must be queried on the thread that met it.
 */
#include "src/common/errorutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"

namespace qvlink {
namespace {

QV_LOG_SET_CATEGORY("qvlink.ErrorUtil");

// The owner of the calling thread's record: a thread-local object whose
// destructor frees the record when the thread ends, for threads of every
// origin. `t_state` is trivially destructible, so it can still be read
// after the owner is gone: a failure stored by another thread-local
// destructor then stores nothing instead of touching a destroyed owner.
enum RecordState : unsigned char { e_FRESH, e_ALIVE, e_GONE };

struct RecordOwner {
    ErrorUtil_ErrorInfo* record = nullptr;

    ~RecordOwner();
};

// Moves one way per thread, from `e_FRESH` to `e_ALIVE` to `e_GONE`; a failed allocation leaves it
// at `e_FRESH`, so the next call tries again.
thread_local RecordState t_state = e_FRESH;
thread_local RecordOwner t_owner;

RecordOwner::~RecordOwner()
{
    // Marked before the block is freed, so that an `errorInfo` call made later in this thread's
    // teardown returns null instead of the freed record.
    t_state = e_GONE;
    if (record) {
        foundation::AllocatorDefaults::globalAllocator()->deallocate(record);
        record = nullptr;
    }
}

struct CodeName {
    int code;
    const char* name;
};

// Searched linearly by `codeName` and `isKnownCode`. Success has no entry, so `codeName(0)` gives
// "Unknown error code" and `isKnownCode(0)` is false.
constexpr CodeName k_CODE_NAMES[] = {
    {QVLINK_ERROR_UNKNOWN, "QVLINK_ERROR_UNKNOWN"},
    {QVLINK_ERROR_ILLEGAL_ARG, "QVLINK_ERROR_ILLEGAL_ARG"},
    {QVLINK_ERROR_ILLEGAL_ACCESS, "QVLINK_ERROR_ILLEGAL_ACCESS"},
    {QVLINK_ERROR_INVALID_SESSION, "QVLINK_ERROR_INVALID_SESSION"},
    {QVLINK_ERROR_DUPLICATE_CORRELATIONID, "QVLINK_ERROR_DUPLICATE_CORRELATIONID"},
    {QVLINK_ERROR_INTERNAL_ERROR, "QVLINK_ERROR_INTERNAL_ERROR"},
    {QVLINK_ERROR_RESOLVE_FAILED, "QVLINK_ERROR_RESOLVE_FAILED"},
    {QVLINK_ERROR_CONNECT_FAILED, "QVLINK_ERROR_CONNECT_FAILED"},
    {QVLINK_ERROR_ILLEGAL_STATE, "QVLINK_ERROR_ILLEGAL_STATE"},
    {QVLINK_ERROR_CODEC_FAILURE, "QVLINK_ERROR_CODEC_FAILURE"},
    {QVLINK_ERROR_INDEX_OUT_OF_RANGE, "QVLINK_ERROR_INDEX_OUT_OF_RANGE"},
    {QVLINK_ERROR_INVALID_CONVERSION, "QVLINK_ERROR_INVALID_CONVERSION"},
    {QVLINK_ERROR_ITEM_NOT_FOUND, "QVLINK_ERROR_ITEM_NOT_FOUND"},
    {QVLINK_ERROR_IO_ERROR, "QVLINK_ERROR_IO_ERROR"},
    {QVLINK_ERROR_CORRELATION_NOT_FOUND, "QVLINK_ERROR_CORRELATION_NOT_FOUND"},
    {QVLINK_ERROR_SERVICE_NOT_FOUND, "QVLINK_ERROR_SERVICE_NOT_FOUND"},
    {QVLINK_ERROR_LOGON_LOOKUP_FAILED, "QVLINK_ERROR_LOGON_LOOKUP_FAILED"},
    {QVLINK_ERROR_DS_LOOKUP_FAILED, "QVLINK_ERROR_DS_LOOKUP_FAILED"},
    {QVLINK_ERROR_UNSUPPORTED_OPERATION, "QVLINK_ERROR_UNSUPPORTED_OPERATION"},
    {QVLINK_ERROR_DS_PROPERTY_NOT_FOUND, "QVLINK_ERROR_DS_PROPERTY_NOT_FOUND"},
    {QVLINK_ERROR_MSG_TOO_LARGE, "QVLINK_ERROR_MSG_TOO_LARGE"},
};

void warnNoRecord()
{
    QV_LOG_WARN << "Failed to set thread-specific ErrorUtil_ErrorInfo";
}

}  // namespace

ErrorUtil_ErrorInfo* ErrorUtil::errorInfo()
{
    if (t_state == e_ALIVE) {
        return t_owner.record;
    }
    // Allocating again here would leak, because the owner's destructor has already run; this path
    // returns without logging.
    if (t_state == e_GONE) {
        return nullptr;
    }
    void* block = nullptr;
    // Running out of memory must not throw out of error reporting, so an exception and a null
    // block are handled alike below.
    try {
        block = foundation::AllocatorDefaults::globalAllocator()->allocate(
            sizeof(ErrorUtil_ErrorInfo));
    } catch (const std::bad_alloc&) {
        block = nullptr;
    }
    if (!block) {
        warnNoRecord();
        return nullptr;
    }
    ErrorUtil_ErrorInfo* record = static_cast<ErrorUtil_ErrorInfo*>(block);
    record->code = 0;
    record->text[0] = '\0';
    t_owner.record = record;  // first use of the owner registers its destructor
    t_state = e_ALIVE;
    return record;
}

int ErrorUtil::setError(int code, const char* text)
{
    ErrorUtil_ErrorInfo* record = errorInfo();
    if (record) {
        record->code = code;
        // `strncpy` writes no terminator when the text fills its 511 characters, so the last byte
        // is set separately; shorter texts are padded with zeros up to it.
        record->text[ErrorUtil_ErrorInfo::k_TEXT_SIZE - 1] = '\0';
        std::strncpy(record->text, text ? text : "", ErrorUtil_ErrorInfo::k_TEXT_SIZE - 1);
    }
    return code;
}

int ErrorUtil::setErrorFormat(int code, const char* format, ...)
{
    // Formatting into a local buffer lets an argument point into the current record's text, which
    // is overwritten only afterwards. `vsnprintf` cuts the result at 511 characters and terminates
    // it.
    char text[ErrorUtil_ErrorInfo::k_TEXT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return setError(code, text);
}

const char* ErrorUtil::codeName(int code)
{
    for (const CodeName& entry : k_CODE_NAMES) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "Unknown error code";
}

bool ErrorUtil::isKnownCode(int code)
{
    for (const CodeName& entry : k_CODE_NAMES) {
        if (entry.code == code) {
            return true;
        }
    }
    return false;
}

int ErrorUtil::setNullArgument(const char* function, const char* argument)
{
    return setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "%s: null %s", function, argument);
}

int ErrorUtil::setNullArgumentText(const char* function, const char* text)
{
    return setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "%s: %s", function, text);
}

}  // namespace qvlink

extern "C" const char* qvlink_getLastErrorDescription(int code)
{
    const qvlink::ErrorUtil_ErrorInfo* record = qvlink::ErrorUtil::errorInfo();
    // The text lives in the thread's record, so the pointer's contents change with that thread's
    // next stored failure, and the pointer dies with the thread. Asking about code 0 in a fresh
    // record gives the empty text.
    if (record && record->code == code) {
        return record->text;
    }
    return qvlink::ErrorUtil::codeName(code);
}
