#ifndef FOUNDATION_LOGGING_FILEOBSERVER_H
#define FOUNDATION_LOGGING_FILEOBSERVER_H

// The observer that writes records at least as severe as a threshold
// (severity number at most the threshold) to the standard output and hands
// every record to the `FileObserver2` it owns, which writes the log file.
// Both formats start as "\n%d %p:%t %s %f:%l %c %m %u\n" in UTC.
//
// Lock order: this observer's mutex (held while the file part publishes),
// then the file part's mutex, then its rotation-callback mutex.

#include <memory>
#include <string>

#include "foundation/logging/fileobserver2.h"
#include "foundation/logging/observer.h"
#include "foundation/logging/recordstringformatter.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class FileObserver : public Observer {
  public:
    // Records of a severity at most `consoleThreshold` go to the standard
    // output.
    explicit FileObserver(int consoleThreshold, Allocator* allocator = nullptr);
    ~FileObserver() override;

    FileObserver(const FileObserver&) = delete;
    FileObserver& operator=(const FileObserver&) = delete;

    // Sets the file format (handing a copy of the file formatter to the file
    // part) and the console format.
    void setLogFormat(const char* fileFormat, const char* consoleFormat);

    // Prints times and expands file names in local time.
    void useLocalTime();

    void setConsoleThreshold(int severity);

    // The owned file part.
    FileObserver2& fileObserver2() { return d_fileObserver2; }

    using Observer::publish;

    // Writes the record to the standard output when it is severe enough,
    // then passes it on to the file part.
    void publish(const std::shared_ptr<const Record>& record, const Context& context) override;

    void releaseRecords() override;

  private:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    Allocator* d_allocator_p;
    RecordStringFormatter d_fileFormatter;
    RecordStringFormatter d_consoleFormatter;
    int d_consoleThreshold;
    String d_consoleFormat;
    bool d_publishInLocalTime = false;
    Mutex d_mutex;
    FileObserver2 d_fileObserver2;
};

}  // namespace qvlink::foundation

#endif
