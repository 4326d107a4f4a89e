/*
 * Thin layer over the POSIX file calls that turns their errors into small return codes. Opening,
 * reading, writing, resizing and locking are repeated when a signal interrupts them, while closing
 * is not. Descriptors from openFile are passed to the other calls and end with closeFile; mappings
 * end separately with unmapFile.
 */
#include "foundation/platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace qvlink::foundation::platform {

FileDescriptor openFile(const char* path, const OpenRequest& request)
{
    if (!path) {
        return k_INVALID_FILE;
    }
    // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    int flags = O_CLOEXEC;
    // Appending implies writing, so read with append needs O_RDWR even when `write` is not set.
    if (request.read && (request.write || request.append)) {
        flags |= O_RDWR;
    }
    else if (request.write || request.append) {
        flags |= O_WRONLY;
    }
    else {
        flags |= O_RDONLY;
    }
    if (request.append) {
        flags |= O_APPEND;
    }
    if (request.create) {
        flags |= O_CREAT;
    }
    if (request.exclusive) {
        flags |= O_EXCL;
    }
    if (request.truncate) {
        flags |= O_TRUNC;
    }
    int fd;
    do {
        // Mode 0666 matters only when a file is created, and the process's umask reduces it.
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? k_INVALID_FILE : fd;
}

// Returns -1 when the descriptor was not open and 1 when another error was reported.
int closeFile(FileDescriptor fd)
{
    if (::close(fd) == 0) {
        return 0;
    }
    // Linux releases the descriptor even when close reports EINTR or EIO:
    // never retry, that could close a descriptor opened meanwhile.
    return errno == EBADF ? -1 : 1;
}

// The result can be less than `count`, and for a nonempty request 0 means end of file.
std::int64_t readFile(FileDescriptor fd, void* buffer, std::size_t count)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : std::int64_t(n);
}

// A write may be partial, so a caller that needs all bytes written must continue from the returned
// count.
std::int64_t writeFile(FileDescriptor fd, const void* buffer, std::size_t count)
{
    ssize_t n;
    do {
        n = ::write(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : std::int64_t(n);
}

std::int64_t seekFile(FileDescriptor fd, std::int64_t offset, int whence)
{
    int how;
    switch (whence) {
      case 0: how = SEEK_SET; break;
      case 1: how = SEEK_CUR; break;
      case 2: how = SEEK_END; break;
      default: return -1;
    }
    const off64_t result = ::lseek64(fd, off64_t(offset), how);
    return result < 0 ? -1 : std::int64_t(result);
}

std::int64_t fileSize(FileDescriptor fd)
{
    struct stat64 info;
    if (::fstat64(fd, &info) != 0) {
        return -1;
    }
    return std::int64_t(info.st_size);
}

// Bits 1, 2 and 4 of `protection` ask for reading, writing and execution; writing also brings
// reading, so 2 and 3 are equal. The offset must be a multiple of the page size, or mmap fails and
// null is returned.
void* mapFile(FileDescriptor fd, std::int64_t offset, std::size_t size, int protection)
{
    int prot = 0;
    if (protection & 1) {
        prot |= PROT_READ;
    }
    if (protection & 2) {
        prot |= PROT_READ | PROT_WRITE;
    }
    if (protection & 4) {
        prot |= PROT_EXEC;
    }
    if (prot == 0 || size == 0 || offset < 0) {
        return nullptr;
    }
    // MAP_SHARED carries writes through to the file and to other mappings of it.
    void* address = ::mmap64(nullptr, size, prot, MAP_SHARED, fd, off64_t(offset));
    return address == MAP_FAILED ? nullptr : address;
}

// Growing a file fills the new part with zero bytes.
int resizeFile(FileDescriptor fd, std::int64_t size)
{
    int rc;
    do {
        rc = ::ftruncate64(fd, off64_t(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int unmapFile(void* address, std::size_t size)
{
    return ::munmap(address, size) == 0 ? 0 : -1;
}

namespace {

// Waits until the lock is granted. An open-file-description lock belongs to the open file and not
// to the process, so two separate opens within one process also exclude each other.
int firstByteLock(FileDescriptor fd, short type)
{
    struct flock request = {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    request.l_pid = 0;  // required for open-file-description locks
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLKW, &request);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

}  // namespace

int lockFirstByte(FileDescriptor fd, bool exclusive)
{
    return firstByteLock(fd, exclusive ? F_WRLCK : F_RDLCK);
}

int unlockFirstByte(FileDescriptor fd)
{
    return firstByteLock(fd, F_UNLCK);
}

bool pathExists(const char* path)
{
    struct stat64 info;
    // stat64 follows symbolic links, so a link whose target is missing counts as absent.
    return path && ::stat64(path, &info) == 0;
}

int removeFile(const char* path)
{
    return path && ::unlink(path) == 0 ? 0 : -1;
}

int renamePath(const char* from, const char* to)
{
    // An existing file at `to` is replaced atomically.
    return from && to && ::rename(from, to) == 0 ? 0 : -1;
}

// Gives the time in UTC. -1 means the file's status could not be read and -2 that the conversion
// failed; `result` is untouched in both cases.
int lastModificationTime(const char* path, CalendarTime* result)
{
    struct stat64 info;
    if (!path || ::stat64(path, &info) != 0) {
        return -1;
    }
    const time_t seconds = info.st_mtim.tv_sec;
    struct tm parts;
    if (!::gmtime_r(&seconds, &parts)) {
        return -2;
    }
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    result->year = parts.tm_year + 1900;
    result->month = parts.tm_mon + 1;
    result->day = parts.tm_mday;
    result->hour = parts.tm_hour;
    result->minute = parts.tm_min;
    result->second = parts.tm_sec;
    // Cuts rather than rounds: 1999999 ns gives 1 ms.
    result->millisecond = int(info.st_mtim.tv_nsec / 1000000);
    return 0;
}

std::size_t pageSize()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, and 4096 then stands in.
    return size > 0 ? std::size_t(size) : 4096;
}

}  // namespace qvlink::foundation::platform
