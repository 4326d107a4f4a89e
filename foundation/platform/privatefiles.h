#ifndef FOUNDATION_PLATFORM_PRIVATEFILES_H
#define FOUNDATION_PLATFORM_PRIVATEFILES_H

// Files and folders that only their owner may use: log files that must not
// be read or redirected by other users. Files are created with read and
// write permission for the owner alone (0600) and folders with access for
// the owner alone (0700); a symbolic link in the last component of a path
// is never followed.

#include "foundation/platform/files.h"

namespace qvlink::foundation::platform {

enum PrivateOpenMode {
    e_PRIVATE_APPEND = 0,    // write at the end, creating the file when missing
    e_PRIVATE_TRUNCATE = 1,  // write from an emptied file, creating it when missing
    e_PRIVATE_READ = 2       // read an existing file
};

// The descriptor of `path` opened in `mode` (binary, not inherited by child
// processes), or k_INVALID_FILE; a path whose last component is a symbolic
// link is refused.
FileDescriptor openPrivateFile(const char* path, PrivateOpenMode mode);

// Makes `path` a folder that only the effective user can change: missing
// folders along the path are created 0700. 0 when the last folder exists (or
// was made), is a real folder (not a symbolic link), belongs to the
// effective user and cannot be written by group or others; -1 otherwise.
int makePrivateFolder(const char* path);

}  // namespace qvlink::foundation::platform

#endif
