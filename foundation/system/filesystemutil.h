#ifndef FOUNDATION_SYSTEM_FILESYSTEMUTIL_H
#define FOUNDATION_SYSTEM_FILESYSTEMUTIL_H

// The file system as the log files, the secure log and the file stream
// buffer reach it. Paths are UTF-8 text; a path that is not valid UTF-8 is
// refused. Every function returns a plain status code; none throws.

#include "foundation/platform/files.h"

#include <cstddef>
#include <cstdint>

namespace qvlink::foundation {

class Datetime;

struct FilesystemUtil {
    using FileDescriptor = platform::FileDescriptor;
    static constexpr FileDescriptor k_INVALID_FD = platform::k_INVALID_FILE;

    // Open policy.
    enum {
        e_OPEN = 0,             // open an existing file
        e_CREATE = 1,           // create a new file; fails when it exists
        e_CREATE_PRIVATE = 2,   // the same
        e_OPEN_OR_CREATE = 3    // open the file, creating it when missing
    };

    // I/O policy.
    enum { e_READ_ONLY = 0, e_WRITE_ONLY = 1, e_APPEND_ONLY = 2, e_READ_WRITE = 3, e_READ_APPEND = 4 };

    // Truncate policy: 0 truncates the file on opening; any other value
    // keeps its contents.
    enum { e_TRUNCATE = 0, e_KEEP = 1 };

    // Memory-map mode bits.
    enum { e_MAP_READ = 1, e_MAP_WRITE = 2, e_MAP_EXECUTE = 4 };

    // The descriptor of the opened file, or k_INVALID_FD on any failure. An
    // existing-file open that truncates a file opened for reading only,
    // appending only, or reading and appending fails at once.
    static FileDescriptor open(const char* path, int openPolicy, int ioPolicy, int truncatePolicy);

    // 0; -1 when the descriptor is not open; 127 for any other failure.
    static int close(FileDescriptor fd);

    // The number of bytes read (0 at the end) or written, or -1.
    static int read(FileDescriptor fd, void* buffer, int count);
    static int write(FileDescriptor fd, const void* buffer, int count);

    // Whence 0 beginning, 1 current position, 2 end: the new position or -1.
    static std::int64_t seek(FileDescriptor fd, std::int64_t offset, int whence);

    // Maps `size` bytes at `offset` (a multiple of allocationGranularity())
    // with the mode bits: 0 and a mapped address, or -1 with a null address.
    // A writable mapping past the end extends the file; a read-only one
    // past the end fails.
    static int map(FileDescriptor fd, void** address, std::int64_t offset, std::size_t size,
                   int mode);
    static int unmap(void* address, std::size_t size);

    // Locks the file's first byte, exclusively or shared, waiting until the
    // lock is granted: 0, or 1 on failure. Two descriptors of one process
    // exclude each other as two processes do.
    static int lock(FileDescriptor fd, bool exclusive);
    static int unlock(FileDescriptor fd);

    // True when something (a file, a directory ...) is at the path.
    static bool exists(const char* path);

    // Deletes a file: 0 or -1.
    static int remove(const char* path);

    // Renames `oldPath` to `newPath`, replacing a file at `newPath`: 0 or -1.
    static int move(const char* oldPath, const char* newPath);

    // The same as move, for callers that name it so.
    static int rename(const char* oldPath, const char* newPath) { return move(oldPath, newPath); }

    // The last modification time of `path`, UTC, with milliseconds and zero
    // microseconds: 0; -1 when the path is not valid UTF-8 or nothing is
    // there; -2 when the time cannot be broken down; -3 when it is not a
    // valid Datetime. The result is changed only on success.
    static int getLastModificationTime(Datetime* result, const char* path);

    // True when moving the position by 0 from the current position succeeds
    // (regular files; not pipes or terminals).
    static bool isSeekable(FileDescriptor fd);

    // The file's size in bytes, or -1 when the system cannot tell.
    static std::int64_t getFileSize(FileDescriptor fd);

    // The unit of mapping offsets: the page size.
    static std::size_t allocationGranularity();
};

}  // namespace qvlink::foundation

#endif
