#ifndef FOUNDATION_LOGGING_FILEOBSERVER2_H
#define FOUNDATION_LOGGING_FILEOBSERVER2_H

// The observer that appends records to a log file and rotates the file when
// it grows past a size.
//
// The file name comes from a pattern expanded when the file is opened and
// at every rotation: %Y year, %M month, %D day, %h hour, %m minute, %s
// second (zero-padded), %T the time as "YYYYMMDD_hhmmss", %p the process id;
// "%%" writes nothing; any other character after '%' is copied with the
// '%', and a '%' that ends the pattern is copied.
//
// Rotation: before a record is written, a file larger than the rotation
// size (in units of 1024 bytes; 0 means never) is closed, renamed to its
// name followed by "." and the time it was started ("YYYYMMDD_hhmmss") when
// a file of the new name exists (always so when the pattern has no time
// fields), and a new file is opened. The record that crossed the limit
// therefore stays in the old file. The rotation callback then gets the
// status (0; -1 when closing or renaming failed; -2 when the new file could
// not be opened; -3 for both) and the rotated file's name, on the
// publishing thread, outside the observer's mutex.
//
// Failures are reported straight to the low-level log's default output
// (standard error), never through the logging system and never to the
// caller; a write failure closes the file and disables file logging.
//
// Lock order: the observer's mutex, then the rotation-callback mutex (the
// callback runs under the latter only).

#include <functional>
#include <ostream>
#include <string>

#include "foundation/logging/observer.h"
#include "foundation/memory/allocator.h"
#include "foundation/system/fdstreambuf.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/datetime.h"

namespace qvlink::foundation {

class FileObserver2 : public Observer {
  public:
    using RecordFunctor = std::function<void(std::ostream&, const Record&)>;
    using RotationCallback = std::function<void(int status, const char* rotatedFileName)>;
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // File logging disabled; records are written in the format
    // "\n%d %p:%t %s %f:%l %c %m %u\n" until a record functor is set.
    explicit FileObserver2(Allocator* allocator = nullptr);

    // Closes the file.
    ~FileObserver2() override;

    FileObserver2(const FileObserver2&) = delete;
    FileObserver2& operator=(const FileObserver2&) = delete;

    // Opens the file that `pattern` names: 0; 1 when file logging is enabled
    // already (nothing changes); -1 when the file cannot be opened.
    int enableFileLogging(const char* pattern);

    // True while a file is open; then copies its name to `fileName` when
    // given.
    bool isFileLoggingEnabled(std::string* fileName = nullptr);

    // The rotation size in units of 1024 bytes; 0 (the default) means no
    // rotation.
    void setRotationSize(int kilobytes);
    int rotationSize();

    void setRotationCallback(const RotationCallback& callback);

    // The callable that writes one record to the file stream.
    void setRecordFunctor(const RecordFunctor& functor);

    // Expands file names in local time rather than UTC.
    void useLocalTime();

    using Observer::publish;

    // Rotates when necessary, then writes `record`.
    void publish(const Record& record, const Context& context) override;

    // Records are not kept: nothing to release.
    void releaseRecords() override;

    // The expansion of `pattern` at `time` (already converted to the time
    // zone wanted) for process `processId`.
    static std::string expandFileNamePattern(const char* pattern, const Datetime& time,
                                             int processId);

    // `time` as "YYYYMMDD_hhmmss".
    static std::string timestampSuffix(const Datetime& time);

  private:
    // Sets the file timestamp to now and expands the pattern into the
    // current file name. Under the mutex.
    void expandCurrentFileName();

    // The file timestamp in the time zone of file names.
    Datetime printedTime(const Datetime& utc) const;

    int openLogFile(const String& name);
    int rotateIfNecessary(String* rotatedFileName);
    int rotateFile(String* rotatedFileName);

    Allocator* d_allocator_p;
    FdStreamBuf d_streamBuf;
    std::ostream d_stream;
    String d_pattern;
    String d_currentFileName;
    Datetime d_fileTimestamp;  // UTC
    RecordFunctor d_recordFunctor;
    bool d_publishInLocalTime = false;
    int d_rotationSize = 0;
    Mutex d_mutex;

    RotationCallback d_rotationCallback;  // under d_callbackMutex
    Mutex d_callbackMutex;
};

}  // namespace qvlink::foundation

#endif
