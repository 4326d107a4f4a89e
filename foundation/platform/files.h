#ifndef FOUNDATION_PLATFORM_FILES_H
#define FOUNDATION_PLATFORM_FILES_H

// The file system as the foundation's file utilities see it: file
// descriptors, positions, mapped views, first-byte locks, and path-level
// queries. Every function reports failure through its result; none throws
// and none keeps state.

#include <cstddef>
#include <cstdint>

namespace qvlink::foundation::platform {

using FileDescriptor = int;
constexpr FileDescriptor k_INVALID_FILE = -1;

// Opens `path` with the given open(2) style choices. `create` creates the
// file when missing; `exclusive` fails when it exists; `truncate` empties an
// existing file. Files are always opened in binary mode and are not
// inherited by child processes. Returns the descriptor or k_INVALID_FILE.
struct OpenRequest {
    bool read = false;
    bool write = false;
    bool append = false;
    bool create = false;
    bool exclusive = false;
    bool truncate = false;
};
FileDescriptor openFile(const char* path, const OpenRequest& request);

// 0 on success, -1 when `fd` is not an open descriptor, 1 for any other
// failure (the descriptor is released in every case but the first).
int closeFile(FileDescriptor fd);

// Reads up to `count` bytes (retrying on interruption): the count read, 0 at
// the end, -1 on failure.
std::int64_t readFile(FileDescriptor fd, void* buffer, std::size_t count);

// Writes up to `count` bytes (retrying on interruption): the count written
// or -1.
std::int64_t writeFile(FileDescriptor fd, const void* buffer, std::size_t count);

// Moves the position (whence 0 start, 1 current, 2 end): the new position or
// -1.
std::int64_t seekFile(FileDescriptor fd, std::int64_t offset, int whence);

// The file's size in bytes, or -1 when it cannot be told.
std::int64_t fileSize(FileDescriptor fd);

// Maps `size` bytes at `offset` with the protection bits (1 read, 2 write,
// 4 execute); null on failure. Writable views are shared with the file.
void* mapFile(FileDescriptor fd, std::int64_t offset, std::size_t size, int protection);

// Sets the file's size, extending it with zero bytes: 0 or -1.
int resizeFile(FileDescriptor fd, std::int64_t size);

// 0 or -1.
int unmapFile(void* address, std::size_t size);

// Locks or unlocks the file's first byte with an open-file-description
// lock, so that two descriptors of one process exclude each other as two
// processes do. `lockFirstByte` waits until the lock is granted. 0 or -1.
int lockFirstByte(FileDescriptor fd, bool exclusive);
int unlockFirstByte(FileDescriptor fd);

// True when the path names something (file, directory, ...).
bool pathExists(const char* path);

// Deletes a file (not a directory): 0 or -1.
int removeFile(const char* path);

// Renames `from` to `to`, replacing a file at `to`: 0 or -1.
int renamePath(const char* from, const char* to);

// The last modification time of `path` as UTC calendar parts. 0, -1 when
// nothing is at the path, -2 when the time cannot be broken down.
struct CalendarTime {
    int year;
    int month;   // 1..12
    int day;     // 1..31
    int hour;
    int minute;
    int second;
    int millisecond;
};
int lastModificationTime(const char* path, CalendarTime* result);

// The size of a memory page: the unit in which mapped views and thread
// stacks are aligned.
std::size_t pageSize();

}  // namespace qvlink::foundation::platform

#endif
