#ifndef FOUNDATION_LOGGING_ROLLINGOVERFILEAPPENDER_H
#define FOUNDATION_LOGGING_ROLLINGOVERFILEAPPENDER_H

// Appends blocks of bytes to one log file, keeps the file below a size
// limit by rolling it over into numbered backups, and serialises every
// appender of the same files (in this process or another) through an
// exclusive lock on a companion lock file.
//
// Files, for base name B in directory D (a '/' is put between D and the
// file name unless D is empty or ends with '/'):
//   D/B.log        the current file (number 0)
//   D/B.<n>.log    backup n, 1 <= n < the maximum file count; 1 is the newest
//   D/B.log.lck    the lock file
// Files are created readable and writable by their owner only, and a
// symbolic link in place of one of them is never followed.
//
// Before each append the size of the current file is taken under the lock;
// from the size limit on, the file is rolled over first: backups move up by
// one (the oldest beyond the maximum count is replaced), the current file is
// copied to backup 1 and then emptied. It is copied rather than moved
// because every appender keeps it open. When that copy fails the current
// file is not emptied, so nothing is lost; the append then reports 3 but
// still writes its data.
//
// Every failure is logged at ERROR under "qvlink.session.FileAppender" and
// reported by the status of `append`; the appender stays usable and retries
// a failed open on the next append. One appender is used by one thread at a
// time.

#include <string>

#include "foundation/memory/allocator.h"
#include "foundation/platform/files.h"

namespace qvlink::foundation {

class RollingOverFileAppender {
  public:
    // Append statuses.
    enum {
        e_WRITTEN = 0,
        e_NOT_OPEN = 1,          // the file is not open and could not be opened
        e_WRITE_FAILED = 2,
        e_ROLLOVER_FAILED = 3,   // the file reached the limit and rolling it over failed
        e_LOCK_FAILED = 4        // the lock file could not be locked; nothing was written
    };

    // Stores the values and opens the current file and the lock file; a
    // failed open leaves the appender closed. `sizeLimit` is in bytes;
    // `maxFileCount` counts the current file and its backups.
    RollingOverFileAppender(const std::string& baseName, const std::string& directory,
                            int sizeLimit, int maxFileCount, Allocator* allocator = nullptr);

    // Closes the lock file, then the log file.
    ~RollingOverFileAppender();

    RollingOverFileAppender(const RollingOverFileAppender&) = delete;
    RollingOverFileAppender& operator=(const RollingOverFileAppender&) = delete;

    // Appends `length` bytes at `data`: one of the statuses above.
    int append(const char* data, int length);

    // Opens the current file and the lock file when closed; the state tells
    // the outcome (`isOpen`).
    void open();

    bool isOpen() const { return d_logFile != platform::k_INVALID_FILE; }

    // Rolls the files over: 0; 1 when the copy to backup 1 failed (the
    // current file is kept as it was); 2 when the current file could not be
    // emptied.
    int rollover();

    // The current file (0) or backup `number`.
    std::string fileName(unsigned number) const;

    // The lock file.
    std::string lockFileName() const;

  private:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    void closeFiles();

    String d_directory;
    int d_sizeLimit;
    int d_maxFileCount;
    String d_baseName;
    platform::FileDescriptor d_logFile = platform::k_INVALID_FILE;
    platform::FileDescriptor d_lockFile = platform::k_INVALID_FILE;
};

}  // namespace qvlink::foundation

#endif
