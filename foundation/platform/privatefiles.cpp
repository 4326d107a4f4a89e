/*
 * Opens files and makes folders for the owner alone, keeping no state between calls. A file is
 * opened and checked for a link by one open call. A folder is made level by level with errors
 * ignored, and the last level is then inspected to decide the result.
 */
#include "foundation/platform/privatefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qvlink::foundation::platform {

FileDescriptor openPrivateFile(const char* path, PrivateOpenMode mode)
{
    if (!path) {
        return k_INVALID_FILE;
    }
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
      case e_PRIVATE_APPEND: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
      case e_PRIVATE_TRUNCATE: flags |= O_WRONLY | O_TRUNC | O_CREAT; break;
      case e_PRIVATE_READ: flags |= O_RDONLY; break;
      default: return k_INVALID_FILE;
    }
    int fd;
    do {
        // The 0600 applies only when the call creates the file; an existing one keeps its
        // permissions.
        fd = ::open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? k_INVALID_FILE : fd;
}

int makePrivateFolder(const char* path)
{
    if (!path || !*path) {
        return -1;
    }
    // A trailing '/' would make the final check follow a symbolic link.
    std::string full(path);
    while (full.size() > 1 && full.back() == '/') {
        full.pop_back();
    }
    // Create the missing folders from the root down; a failure shows in the
    // final check.
    for (std::string::size_type slash = full.find('/', 1); slash != std::string::npos;
         slash = full.find('/', slash + 1)) {
        // For "/a/b/c" this makes "/a" and "/a/b"; the search starts at 1 to skip the root's
        // slash.
        const std::string part = full.substr(0, slash);
        ::mkdir(part.c_str(), 0700);
    }
    ::mkdir(full.c_str(), 0700);

    struct stat info;
    // lstat describes a link itself, not its target, so a link to a folder fails the S_ISDIR test.
    if (::lstat(full.c_str(), &info) != 0) {
        return -1;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace qvlink::foundation::platform
