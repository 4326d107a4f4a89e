/*
 * Appends records to a file through a stream buffer over a file descriptor, and replaces the file
 * when it has grown too large. Whether the buffer holds an open descriptor decides whether file
 * logging is enabled: a failed write closes it, and later records are then skipped until logging
 * is enabled again. The current name and its timestamp are set before a file is opened, because
 * the next rotation needs both to name the old file. One mutex guards this state, and a second one
 * guards the rotation callback, which runs after the first is released.
 */
#include "foundation/logging/fileobserver2.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/logging/recordstringformatter.h"
#include "foundation/system/filesystemutil.h"
#include "foundation/system/lowlevellog.h"
#include "foundation/system/processutil.h"
#include "foundation/time/epochconversion.h"
#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

namespace {

// Formats a report into 256 bytes (longer text is cut) and hands it to the
// low-level log's default output, so that it never re-enters logging.
void report(int severity, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void report(int severity, int line, const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    LowLevelLog::defaultHandler(severity, __FILE__, line, buffer);
}

// The C library's text for `error`.
std::string errorText(int error)
{
    char buffer[128];
    // The GNU form returns the text, which may or may not be in `buffer`.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? text : "";
}

// Pads with zeros to at least `width` characters and never cuts: 7 at width 2 gives "07", and 2024
// at width 4 stays "2024".
void appendPadded(std::string* text, int value, int width)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
    text->append(buffer);
}

}  // namespace

// The buffer starts with an invalid descriptor, so nothing is written until a file is enabled. It
// is declared before the stream that points to it, hence built first and destroyed last; keep that
// order.
FileObserver2::FileObserver2(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_streamBuf(FilesystemUtil::k_INVALID_FD, true, true, true, d_allocator_p)
, d_stream(&d_streamBuf)
, d_pattern(StlAllocator<char>(d_allocator_p))
, d_currentFileName(StlAllocator<char>(d_allocator_p))
, d_recordFunctor(RecordStringFormatter())
{
}

FileObserver2::~FileObserver2()
{
    d_streamBuf.clear();
}

// Copies ordinary characters and replaces each two-character field. In March 2024, "app%Y%M.log"
// gives "app202403.log", while the unknown field in "a%q" leaves "a%q". A null pattern gives an
// empty name.
std::string FileObserver2::expandFileNamePattern(const char* pattern, const Datetime& time,
                                                 int processId)
{
    std::string result;
    if (!pattern) {
        return result;
    }
    for (const char* p = pattern; *p; ++p) {
        if (*p != '%') {
            result.push_back(*p);
            continue;
        }
        const char field = p[1];
        // Leaves the loop before `p` moves onto the terminator; otherwise the loop's own increment
        // would step past the end of the pattern.
        if (field == '\0') {
            result.push_back('%');
            break;
        }
        ++p;
        switch (field) {
        case 'Y': appendPadded(&result, time.date().year(), 4); break;
        case 'M': appendPadded(&result, time.date().month(), 2); break;
        case 'D': appendPadded(&result, time.date().day(), 2); break;
        case 'h': appendPadded(&result, time.hour(), 2); break;
        case 'm': appendPadded(&result, time.minute(), 2); break;
        case 's': appendPadded(&result, time.second(), 2); break;
        case 'T': result.append(timestampSuffix(time)); break;
        case 'p': result.append(std::to_string(processId)); break;
        case '%': break;
        default:
            result.push_back('%');
            result.push_back(field);
            break;
        }
    }
    return result;
}

std::string FileObserver2::timestampSuffix(const Datetime& time)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d_%02d%02d%02d", time.date().year(),
                  time.date().month(), time.date().day(), time.hour(), time.minute(),
                  time.second());
    return buffer;
}

Datetime FileObserver2::printedTime(const Datetime& utc) const
{
    if (!d_publishInLocalTime) {
        return utc;
    }
    // The offset is looked up for the time being converted, not for the present, so an older file
    // timestamp gets the offset that belongs to it.
    return Datetime::addTimeInterval(utc, LocalTimeOffset::localTimeOffset(utc));
}

void FileObserver2::expandCurrentFileName()
{
    // The clock is read once, so the stored timestamp and the time fields in the name describe the
    // same instant.
    d_fileTimestamp = CurrentTime::utc();
    const std::string name = expandFileNamePattern(
        d_pattern.c_str(), printedTime(d_fileTimestamp), ProcessUtil::getProcessId());
    d_currentFileName.assign(name.data(), name.size());
}

int FileObserver2::openLogFile(const String& name)
{
    // Must be asked before the open, which creates a missing file and would make the answer always
    // true.
    const bool existed = FilesystemUtil::exists(name.c_str());
    const FilesystemUtil::FileDescriptor fd =
        FilesystemUtil::open(name.c_str(), FilesystemUtil::e_OPEN_OR_CREATE,
                             FilesystemUtil::e_APPEND_ONLY, FilesystemUtil::e_KEEP);
    if (fd == FilesystemUtil::k_INVALID_FD) {
        // Saved at once, since later library calls may overwrite errno.
        const int error = errno;
        report(LowLevelLog::e_ERROR, __LINE__,
               "Cannot open log file %s: %s. File logging will be disabled!", name.c_str(),
               errorText(error).c_str());
        return -1;
    }
    if (d_streamBuf.reset(fd, true, true, true) != 0) {
        const int error = errno;
        report(LowLevelLog::e_WARN, __LINE__,
               "Cannot close previous log file %s: %s. File logging will be disabled!",
               name.c_str(), errorText(error).c_str());
        // After a failed reset the buffer may or may not hold the new descriptor. It is closed
        // here only when the buffer does not have it, so that it is neither leaked nor closed
        // twice.
        if (d_streamBuf.fileDescriptor() != fd) {
            FilesystemUtil::close(fd);
        }
        return -1;
    }
    // Moves to the end of a file that already has content, so that the position rotateIfNecessary
    // compares with the limit includes the bytes written earlier.
    if (existed) {
        d_streamBuf.pubseekoff(0, std::ios_base::end, std::ios_base::out);
    }
    // Error bits left by a failure on the previous file would make the stream ignore every write
    // to the new one.
    d_stream.clear();
    return 0;
}

int FileObserver2::enableFileLogging(const char* pattern)
{
    LockGuard guard(&d_mutex);
    if (d_streamBuf.isOpened()) {
        return 1;
    }
    d_pattern = pattern ? pattern : "";
    expandCurrentFileName();
    // An existing file is continued. Its last modification time replaces the current time as the
    // file timestamp, and so ends up in the suffix if a rotation renames it. If that time cannot
    // be read, the current time stays.
    if (FilesystemUtil::exists(d_currentFileName.c_str())) {
        Datetime modified;
        if (FilesystemUtil::getLastModificationTime(&modified, d_currentFileName.c_str()) == 0) {
            d_fileTimestamp = modified;
        }
    }
    return openLogFile(d_currentFileName);
}

bool FileObserver2::isFileLoggingEnabled(std::string* fileName)
{
    LockGuard guard(&d_mutex);
    const bool enabled = d_streamBuf.isOpened();
    if (enabled && fileName) {
        fileName->assign(d_currentFileName.data(), d_currentFileName.size());
    }
    return enabled;
}

void FileObserver2::setRotationSize(int kilobytes)
{
    LockGuard guard(&d_mutex);
    d_rotationSize = kilobytes;
}

int FileObserver2::rotationSize()
{
    LockGuard guard(&d_mutex);
    return d_rotationSize;
}

void FileObserver2::setRotationCallback(const RotationCallback& callback)
{
    // The callback runs under this mutex, so a change made from another thread waits until a
    // running callback has returned.
    LockGuard guard(&d_callbackMutex);
    d_rotationCallback = callback;
}

void FileObserver2::setRecordFunctor(const RecordFunctor& functor)
{
    LockGuard guard(&d_mutex);
    d_recordFunctor = functor;
}

void FileObserver2::useLocalTime()
{
    LockGuard guard(&d_mutex);
    d_publishInLocalTime = true;
}

// Returns 1 when no rotation was attempted, otherwise the status of rotateFile, which is 0 or
// negative. The caller holds d_mutex.
int FileObserver2::rotateIfNecessary(String* rotatedFileName)
{
    if (!d_streamBuf.isOpened()) {
        return 1;
    }
    if (d_rotationSize > 0) {
        const std::streamoff position =
            d_streamBuf.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
        // Widened before multiplying, because a size of 3,000,000 makes 3,072,000,000 bytes, too
        // many for a 32-bit int. The limit itself is still allowed: with size 1, position 1024
        // stays and 1025 rotates.
        if (position > std::streamoff(d_rotationSize) * 1024) {
            return rotateFile(rotatedFileName);
        }
    }
    return 1;
}

int FileObserver2::rotateFile(String* rotatedFileName)
{
    if (!d_streamBuf.isOpened()) {
        return 1;
    }
    bool failed = false;
    if (d_streamBuf.clear() != 0) {
        report(LowLevelLog::e_WARN, __LINE__, "Unable to close old log file: %s.",
               d_currentFileName.c_str());
        failed = true;
    }
    *rotatedFileName = d_currentFileName;
    // Kept for the suffix, because expandCurrentFileName overwrites the member with the current
    // time.
    const Datetime oldTimestamp = d_fileTimestamp;
    expandCurrentFileName();

    // With the fixed pattern "app.log" and a file timestamp of 5 March 2024, 10:20:30, the old
    // file becomes "app.log.20240305_102030". When time fields yield a name not yet in use,
    // nothing is renamed and the old file keeps its name. If the rename fails, the open below
    // appends to the existing file.
    if (FilesystemUtil::exists(d_currentFileName.c_str())) {
        String suffixed(d_currentFileName);
        suffixed.push_back('.');
        suffixed.append(timestampSuffix(printedTime(oldTimestamp)));
        if (FilesystemUtil::rename(d_currentFileName.c_str(), suffixed.c_str()) != 0) {
            const int error = errno;
            report(LowLevelLog::e_WARN, __LINE__, "Cannot rename %s to %s: %s.",
                   d_currentFileName.c_str(), suffixed.c_str(), errorText(error).c_str());
            failed = true;
        }
        else {
            *rotatedFileName = suffixed;
        }
    }

    if (openLogFile(d_currentFileName) == 0) {
        return failed ? -1 : 0;
    }
    report(LowLevelLog::e_ERROR, __LINE__,
           "Cannot open new log file: %s. File logging will be disabled!",
           d_currentFileName.c_str());
    return failed ? -3 : -2;
}

void FileObserver2::publish(const Record& record, const Context&)
{
    int status;
    String rotatedFileName{StlAllocator<char>(d_allocator_p)};
    {
        LockGuard guard(&d_mutex);
        status = rotateIfNecessary(&rotatedFileName);
        // Tested after the rotation, which may have closed the old file without managing to open a
        // new one.
        if (d_streamBuf.isOpened()) {
            d_recordFunctor(d_stream, record);
            if (d_stream.fail()) {
                const int error = errno;
                report(LowLevelLog::e_ERROR, __LINE__, "Error on file stream for %s: %s.",
                       d_currentFileName.c_str(), errorText(error).c_str());
                d_streamBuf.clear();
            }
        }
    }
    // A status of 1 means no rotation, so there is nothing to announce. d_mutex is already
    // released, so the callback can call members that lock it, such as rotationSize; the file name
    // is a local copy for the same reason.
    if (status <= 0) {
        LockGuard guard(&d_callbackMutex);
        if (d_rotationCallback) {
            d_rotationCallback(status, rotatedFileName.c_str());
        }
    }
}

void FileObserver2::releaseRecords()
{
}

}  // namespace qvlink::foundation
