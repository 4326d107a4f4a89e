/*
 * Turns the policy integers and path strings of the callers into requests to the platform layer,
 * and narrows what comes back to plain status codes. Functions that take a path check its encoding
 * first and fail without a system call when it is bad; functions that take a descriptor go
 * straight to the platform. Apart from the page size, which is remembered after the first query,
 * nothing is kept between calls, so the descriptor and any mapping belong to the caller until
 * closed or unmapped.
 */
#include "foundation/system/filesystemutil.h"

#include "foundation/system/assert.h"
#include "foundation/system/utfconversion.h"
#include "foundation/time/datetime.h"

#include <climits>
#include <vector>

namespace qvlink::foundation {

namespace {

// A path is handed to the system only when it is valid UTF-8.
bool isValidPath(const char* path)
{
    // A null path counts as invalid, so callers get their ordinary failure result for it.
    if (!path) {
        return false;
    }
    // Only the status of the conversion matters; the UTF-16 units are thrown away.
    std::vector<std::uint16_t> units;
    return Utf16Conversion::fromUtf8(&units, path, '?') == 0;
}

}  // namespace

FilesystemUtil::FileDescriptor FilesystemUtil::open(const char* path, int openPolicy, int ioPolicy,
                                                    int truncatePolicy)
{
    const bool truncate = truncatePolicy == e_TRUNCATE;
    // Refused before the path is looked at, so the file stays untouched. The test covers e_OPEN
    // alone; e_OPEN_OR_CREATE passes its truncate choice on with any I/O policy.
    if (openPolicy == e_OPEN && truncate
        && (ioPolicy == e_READ_ONLY || ioPolicy == e_APPEND_ONLY || ioPolicy == e_READ_APPEND)) {
        return k_INVALID_FD;
    }

    platform::OpenRequest request;
    switch (ioPolicy) {
      case e_READ_ONLY: request.read = true; break;
      case e_WRITE_ONLY: request.write = true; break;
      case e_APPEND_ONLY: request.append = true; break;
      case e_READ_WRITE: request.read = request.write = true; break;
      case e_READ_APPEND: request.read = request.append = true; break;
      // The negated literal is false, so the assertion fails and its text carries the reason.
      default: QV_ASSERT_OPT(!"Unknown IO policy"); break;
    }
    switch (openPolicy) {
      case e_OPEN:
        request.truncate = truncate;
        break;
      case e_CREATE:
      case e_CREATE_PRIVATE:
        // Exclusive creation fails on an existing file. The truncate policy is not consulted,
        // since a new file is empty anyway.
        request.create = request.exclusive = true;
        break;
      case e_OPEN_OR_CREATE:
        request.create = true;
        request.truncate = truncate;
        break;
      default: QV_ASSERT_OPT(!"Unknown open policy"); break;
    }
    if (!isValidPath(path)) {
        return k_INVALID_FD;
    }
    return platform::openFile(path, request);
}

int FilesystemUtil::close(FileDescriptor fd)
{
    const int rc = platform::closeFile(fd);
    // Only -1 keeps its meaning; a platform result of 5, say, becomes 127.
    return rc == 0 ? 0 : (rc == -1 ? -1 : 127);
}

int FilesystemUtil::read(FileDescriptor fd, void* buffer, int count)
{
    // A negative count would turn into a huge std::size_t in the cast below.
    if (count < 0) {
        return -1;
    }
    return int(platform::readFile(fd, buffer, std::size_t(count)));
}

int FilesystemUtil::write(FileDescriptor fd, const void* buffer, int count)
{
    if (count < 0) {
        return -1;
    }
    return int(platform::writeFile(fd, buffer, std::size_t(count)));
}

std::int64_t FilesystemUtil::seek(FileDescriptor fd, std::int64_t offset, int whence)
{
    return platform::seekFile(fd, offset, whence);
}

int FilesystemUtil::map(FileDescriptor fd, void** address, std::int64_t offset, std::size_t size,
                        int mode)
{
    *address = nullptr;
    // These requests are turned away before the size is queried, so a bad call can never grow the
    // file.
    if ((mode & (e_MAP_READ | e_MAP_WRITE | e_MAP_EXECUTE)) == 0 || size == 0 || offset < 0) {
        return -1;
    }
    // The file must reach this far: offset 4096 with size 100 needs 4196 bytes. A file of 1000
    // bytes is then extended to 4196 for a writable mapping and refused for any other.
    const std::int64_t needed = offset + std::int64_t(size);
    const std::int64_t current = platform::fileSize(fd);
    if (current < 0) {
        return -1;
    }
    if (current < needed) {
        // Pages past the end of a file cannot be read; a writable mapping
        // grows the file to cover them.
        if (!(mode & e_MAP_WRITE) || platform::resizeFile(fd, needed) != 0) {
            return -1;
        }
    }
    void* mapped = platform::mapFile(fd, offset, size, mode);
    if (!mapped) {
        return -1;
    }
    *address = mapped;
    return 0;
}

int FilesystemUtil::unmap(void* address, std::size_t size)
{
    return platform::unmapFile(address, size);
}

int FilesystemUtil::lock(FileDescriptor fd, bool exclusive)
{
    return platform::lockFirstByte(fd, exclusive) == 0 ? 0 : 1;
}

int FilesystemUtil::unlock(FileDescriptor fd)
{
    return platform::unlockFirstByte(fd) == 0 ? 0 : 1;
}

bool FilesystemUtil::exists(const char* path)
{
    // An invalid path reads as absent; the platform is not asked.
    return isValidPath(path) && platform::pathExists(path);
}

int FilesystemUtil::remove(const char* path)
{
    return isValidPath(path) ? platform::removeFile(path) : -1;
}

int FilesystemUtil::move(const char* oldPath, const char* newPath)
{
    // Both paths are checked before anything is renamed, so a bad new path leaves the old file in
    // place.
    if (!isValidPath(oldPath) || !isValidPath(newPath)) {
        return -1;
    }
    // rename replaces an existing file at the new path in one step.
    return platform::renamePath(oldPath, newPath);
}

int FilesystemUtil::getLastModificationTime(Datetime* result, const char* path)
{
    if (!isValidPath(path)) {
        return -1;
    }
    platform::CalendarTime time;
    const int rc = platform::lastModificationTime(path, &time);
    // Platform codes pass through unchanged, which keeps them distinct from the -3 added below.
    if (rc != 0) {
        return rc;
    }
    return result->setIfValid(time.year, time.month, time.day, time.hour, time.minute, time.second,
                              time.millisecond, 0) == 0
               ? 0
               : -3;
}

bool FilesystemUtil::isSeekable(FileDescriptor fd)
{
    // Moving by 0 from the current position changes nothing, so the probe does not disturb later
    // reads or writes.
    return platform::seekFile(fd, 0, 1) >= 0;
}

std::int64_t FilesystemUtil::getFileSize(FileDescriptor fd)
{
    return platform::fileSize(fd);
}

std::size_t FilesystemUtil::allocationGranularity()
{
    // Queried on the first call only; initialization of a local static is thread-safe.
    static const std::size_t granularity = platform::pageSize();
    return granularity;
}

}  // namespace qvlink::foundation
