/*
 * Appends blocks of bytes to a log file that several appenders may share, turning it over into
 * numbered backups at its size limit. An append opens the files if need be, takes the lock,
 * measures the log, rolls it over when due, writes and unlocks. Measuring happens under the same
 * lock as writing, so appenders that go through it cannot both roll over on one measurement.
 */
#include "foundation/logging/rollingoverfileappender.h"

#include "foundation/logging/log.h"
#include "foundation/platform/privatefiles.h"
#include "foundation/system/filesystemutil.h"

namespace qvlink::foundation {

namespace {

QV_LOG_SET_CATEGORY("qvlink.session.FileAppender");

// `directory` and `name` joined by a '/' unless the directory is empty or
// already ends with one.
std::string joinPath(const std::string& directory, const std::string& name)
{
    if (directory.empty() || directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

// Copies the file `from` over the file `to`: 0 or -1.
int copyFile(const std::string& from, const std::string& to)
{
    const platform::FileDescriptor source =
        platform::openPrivateFile(from.c_str(), platform::e_PRIVATE_READ);
    if (source == platform::k_INVALID_FILE) {
        return -1;
    }
    const platform::FileDescriptor target =
        platform::openPrivateFile(to.c_str(), platform::e_PRIVATE_TRUNCATE);
    if (target == platform::k_INVALID_FILE) {
        platform::closeFile(source);
        return -1;
    }
    int rc = 0;
    char buffer[65536];
    for (;;) {
        const std::int64_t n = platform::readFile(source, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            rc = -1;
            break;
        }
        std::int64_t written = 0;
        // A write may take fewer bytes than offered: when 40000 of 65536 are taken, the next call
        // gets the other 25536. The break leaves only this inner loop, hence the test of rc after
        // it.
        while (written < n) {
            const std::int64_t w =
                platform::writeFile(target, buffer + written, std::size_t(n - written));
            if (w <= 0) {
                rc = -1;
                break;
            }
            written += w;
        }
        if (rc != 0) {
            break;
        }
    }
    platform::closeFile(source);
    // A write error may show only when the file is closed, so a failed close fails the copy.
    // Otherwise rollover would go on to empty the current file with an incomplete backup beside
    // it.
    if (platform::closeFile(target) != 0) {
        rc = -1;
    }
    return rc;
}

}  // namespace

RollingOverFileAppender::RollingOverFileAppender(const std::string& baseName,
                                                 const std::string& directory, int sizeLimit,
                                                 int maxFileCount, Allocator* allocator)
: d_directory(directory.data(), directory.size(), StlAllocator<char>(allocator))
, d_sizeLimit(sizeLimit)
, d_maxFileCount(maxFileCount)
, d_baseName(baseName.data(), baseName.size(), StlAllocator<char>(allocator))
{
    open();
}

RollingOverFileAppender::~RollingOverFileAppender()
{
    closeFiles();
}

// Resets each descriptor after closing it, so a second call does nothing and isOpen reports
// closed, which makes the next append try open again.
void RollingOverFileAppender::closeFiles()
{
    if (d_lockFile != platform::k_INVALID_FILE) {
        platform::closeFile(d_lockFile);
        d_lockFile = platform::k_INVALID_FILE;
    }
    if (d_logFile != platform::k_INVALID_FILE) {
        platform::closeFile(d_logFile);
        d_logFile = platform::k_INVALID_FILE;
    }
}

std::string RollingOverFileAppender::fileName(unsigned number) const
{
    const std::string base(d_baseName.data(), d_baseName.size());
    const std::string directory(d_directory.data(), d_directory.size());
    if (number == 0) {
        return joinPath(directory, base + ".log");
    }
    return joinPath(directory, base + "." + std::to_string(number) + ".log");
}

std::string RollingOverFileAppender::lockFileName() const
{
    return fileName(0) + ".lck";
}

void RollingOverFileAppender::open()
{
    if (isOpen()) {
        return;
    }
    const std::string name = fileName(0);
    d_logFile = platform::openPrivateFile(name.c_str(), platform::e_PRIVATE_APPEND);
    if (d_logFile == platform::k_INVALID_FILE) {
        QV_LOG_ERROR << "Failed to open " << name;
        return;
    }
    const std::string lockName = lockFileName();
    d_lockFile = platform::openPrivateFile(lockName.c_str(), platform::e_PRIVATE_APPEND);
    if (d_lockFile == platform::k_INVALID_FILE) {
        QV_LOG_ERROR << "Failed to open " << lockName;
        // Gives up the log file too, because isOpen looks at d_logFile alone and append relies on
        // it before locking d_lockFile.
        closeFiles();
    }
}

int RollingOverFileAppender::append(const char* data, int length)
{
    if (!isOpen()) {
        open();
        if (!isOpen()) {
            return e_NOT_OPEN;
        }
    }
    if (FilesystemUtil::lock(d_lockFile, true) != 0) {
        QV_LOG_ERROR << "Failed to lock file for appending " << fileName(0);
        return e_LOCK_FAILED;
    }

    int status = e_WRITTEN;
    bool write = true;
    // The new data is not counted, so a block is never split between files but may pass the limit:
    // with a limit of 1000, a file of 990 bytes takes a block of 50, and the next append finds
    // 1040 and rolls over.
    const std::int64_t size = platform::seekFile(d_logFile, 0, 2);
    if (size >= d_sizeLimit) {
        const int rc = rollover();
        if (rc != 0) {
            QV_LOG_ERROR << "Failed to rollover " << fileName(0);
            status = e_ROLLOVER_FAILED;
            // A failed copy kept the full current file: the data still goes
            // there. A file that could not be emptied takes nothing more.
            write = rc == 1;
        }
    }
    if (write) {
        int written = 0;
        while (written < length) {
            const std::int64_t n =
                platform::writeFile(d_logFile, data + written, std::size_t(length - written));
            if (n <= 0) {
                QV_LOG_ERROR << "Failed to write " << fileName(0);
                status = e_WRITE_FAILED;
                break;
            }
            written += int(n);
        }
    }
    FilesystemUtil::unlock(d_lockFile);
    return status;
}

// The caller must hold the lock, as append does, since this renames and empties files that other
// appenders use.
int RollingOverFileAppender::rollover()
{
    int existing = 0;
    // Counts the unbroken run of files from number 0. With a maximum of 4 and files 0 to 3 present
    // it stops at 3, so 2 moves onto 3 and then 1 onto 2. With a maximum of 1 it stays 0, and the
    // current file is emptied without a backup.
    while (existing < d_maxFileCount - 1 && FilesystemUtil::exists(fileName(existing).c_str())) {
        ++existing;
    }
    // Goes from the highest number down, because moving 1 to 2 first would overwrite a backup that
    // has not moved yet.
    for (int i = existing - 1; i >= 1; --i) {
        FilesystemUtil::rename(fileName(unsigned(i)).c_str(), fileName(unsigned(i) + 1).c_str());
    }
    const std::string current = fileName(0);
    if (existing >= 1 && copyFile(current, fileName(1)) != 0) {
        return 1;
    }
    const platform::FileDescriptor clear =
        platform::openPrivateFile(current.c_str(), platform::e_PRIVATE_TRUNCATE);
    if (clear == platform::k_INVALID_FILE) {
        QV_LOG_ERROR << "Failed to clear " << current;
        return 2;
    }
    platform::closeFile(clear);
    return 0;
}

}  // namespace qvlink::foundation
