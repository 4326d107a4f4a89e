#ifndef FOUNDATION_LOGGING_SECURELOGOPTIONS_H
#define FOUNDATION_LOGGING_SECURELOGOPTIONS_H

// The options of a secure log, given as key and value pairs (the properties
// of a service's definition). Only keys that begin with "Logging." are
// recognised, case-sensitively:
//
//   Logging.Enabled                 exactly "true" enables; anything else
//                                   (also "TRUE") disables
//   Logging.FilePath                "temp", "home" or "trevanix" (the
//                                   default folder); other values are ignored
//   Logging.Rotation.LogFileSize    bytes, or megabytes when the value holds
//                                   "MB" anywhere; 0, no digits and negative
//                                   values give the default 2 MiB; the result
//                                   is kept within 1 KiB .. 1 GiB
//   Logging.Rotation.MaxNumBackups  backups kept besides the current file; a
//                                   negative value gives the default 3; kept
//                                   within 0 .. 100
//
// Numbers are read from leading blanks and a sign to the first non-digit.
//
// Folders (each ends with '/'):
//   default ("trevanix")  the per-user state folder: $XDG_STATE_HOME (when
//                         it is an absolute path), else ~/.local/state,
//                         followed by "qvlink"; made 0700 when missing. When
//                         it cannot be made private, the temporary folder.
//   "temp"                the temporary folder: "qvlink-<uid>" under $TMPDIR
//                         (or /tmp), made 0700 when missing; a folder of that
//                         name that another user owns, or that others may
//                         write, is not used (the option is then ignored, and
//                         the default falls back to the current folder)
//   "home"                the user's home folder; ignored when unknown

#include <string>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class SecureLoggerOptions {
  public:
    static constexpr int k_DEFAULT_LOG_FILE_SIZE = 2097152;
    static constexpr int k_MIN_LOG_FILE_SIZE = 1024;
    static constexpr int k_MAX_LOG_FILE_SIZE = 1073741824;
    static constexpr int k_DEFAULT_MAX_NUM_BACKUPS = 3;
    static constexpr int k_MAX_NUM_BACKUPS = 100;

    // Disabled, 2 MiB, 3 backups, the default folder (made now).
    explicit SecureLoggerOptions(Allocator* allocator = nullptr);

    // Applies one option; unknown keys and values are ignored.
    void setOption(const std::string& key, const std::string& value);

    bool enabled() const { return d_enabled; }
    int logFileSize() const { return d_logFileSize; }
    int maxNumBackups() const { return d_maxNumBackups; }
    std::string filePath() const { return std::string(d_filePath.data(), d_filePath.size()); }

    // The folders above, with a trailing '/'; "" when the folder cannot be
    // had.
    static std::string defaultFolder();
    static std::string temporaryFolder();
    static std::string homeFolder();

  private:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    bool d_enabled = false;
    int d_logFileSize = k_DEFAULT_LOG_FILE_SIZE;
    int d_maxNumBackups = k_DEFAULT_MAX_NUM_BACKUPS;
    String d_filePath;
};

}  // namespace qvlink::foundation

#endif
