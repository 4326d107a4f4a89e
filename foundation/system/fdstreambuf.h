#ifndef FOUNDATION_SYSTEM_FDSTREAMBUF_H
#define FOUNDATION_SYSTEM_FDSTREAMBUF_H

// A standard stream buffer over an already opened file descriptor; the log
// file observers write their files through it.
//
// One buffer serves reading or writing, one mode at a time. Files are
// binary: bytes pass unchanged in both directions (the binary flag is kept
// in the open mode but selects no conversion). Reads and writes are plain
// system calls; no file is mapped into memory.

#include "foundation/memory/allocator.h"
#include "foundation/system/filesystemutil.h"

#include <cstdint>
#include <streambuf>

namespace qvlink::foundation {

// The file-level work of FdStreamBuf: the descriptor's open state and
// positioning.
class FdStreamBufFile {
  public:
    using FileDescriptor = FilesystemUtil::FileDescriptor;

    // Open mode bits.
    enum { e_READ = 1, e_WRITE = 2, e_BINARY = 0x20 };

    FdStreamBufFile() = default;
    FdStreamBufFile(const FdStreamBufFile&) = delete;
    FdStreamBufFile& operator=(const FdStreamBufFile&) = delete;

    // Closes the current descriptor when it is to be closed (a close
    // failure other than "not open" returns -1 before anything changes),
    // then takes `fd` (-1 for none): 0 or -1.
    int reset(FileDescriptor fd, bool writable, bool willCloseOnReset, bool binary);

    // The bytes read (0 at the end), or -1.
    int read(char* buffer, int numBytes);

    // Writes every byte: 0, or -1.
    int write(const char* buffer, int numBytes);

    // Whence 0, 1 or 2: the new position, or -1 (also for a negative
    // position from the beginning or one before the start from the end).
    std::int64_t seek(std::int64_t offset, int whence);

    // The file's size; 0 when the system cannot tell.
    std::int64_t fileSize() const;

    // The file bytes that the buffer range [begin, end) stands for.
    static std::int64_t countFileBytes(const char* begin, const char* end) { return end - begin; }

    FileDescriptor fd() const { return d_fd; }
    bool isOpened() const { return d_isOpened; }
    bool isRegularFile() const { return d_isRegularFile; }
    int openModeBits() const { return d_openModeBits; }
    bool willCloseOnReset() const { return d_willCloseOnReset; }

  private:
    FileDescriptor d_fd = FilesystemUtil::k_INVALID_FD;
    bool d_isOpened = false;
    bool d_isRegularFile = false;
    int d_openModeBits = 0;
    bool d_willCloseOnReset = false;
};

class FdStreamBuf : public std::streambuf {
  public:
    using FileDescriptor = FilesystemUtil::FileDescriptor;

    enum Mode { e_NULL_MODE = 0, e_INPUT_MODE = 1, e_INPUT_PUTBACK_MODE = 2, e_OUTPUT_MODE = 3,
                e_ERROR_MODE = 4 };

    static constexpr int k_PUTBACK_SIZE = 8;

    FdStreamBuf(FileDescriptor fd, bool writable, bool willCloseOnReset = true, bool binary = true,
                Allocator* allocator = nullptr);
    ~FdStreamBuf() override;

    FdStreamBuf(const FdStreamBuf&) = delete;
    FdStreamBuf& operator=(const FdStreamBuf&) = delete;

    // Clears the buffers (flushing output, moving the file position back
    // over unread input) and takes `fd`. When clearing fails and `fd` is not
    // -1, returns -1 and keeps the old descriptor; otherwise takes `fd` and
    // returns -1 when either step failed.
    int reset(FileDescriptor fd, bool writable, bool willCloseOnReset = true, bool binary = true);

    // Clears the buffers and lets go of the descriptor (closing it when it
    // was to be closed): 0 or -1.
    int clear();

    Mode mode() const { return d_mode; }
    FileDescriptor fileDescriptor() const { return d_file.fd(); }
    bool isOpened() const { return d_file.isOpened(); }

  protected:
    int_type overflow(int_type c) override;
    int_type pbackfail(int_type c) override;
    std::streamsize showmanyc() override;
    int_type underflow() override;
    std::streamsize xsgetn(char_type* s, std::streamsize n) override;
    std::streamsize xsputn(const char_type* s, std::streamsize n) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    std::streambuf* setbuf(char_type* s, std::streamsize n) override;
    int sync() override;
    void imbue(const std::locale& locale) override;

  private:
    bool ensureBuffer();
    int enterInputMode();
    int enterOutputMode();
    int leaveInputMode(bool moveBack);
    void restoreSavedGetArea();
    int clearBuffers();

    FdStreamBufFile d_file;
    Mode d_mode = e_NULL_MODE;
    char d_putback[k_PUTBACK_SIZE];
    bool d_bufferOwned = false;
    char* d_buffer_p = nullptr;
    char* d_bufferEnd_p = nullptr;
    char* d_readEnd_p = nullptr;  // end of the bytes read into the buffer
    char* d_savedBegin_p = nullptr;
    char* d_savedCurrent_p = nullptr;
    char* d_savedEnd_p = nullptr;
    Allocator* d_allocator_p;
};

}  // namespace qvlink::foundation

#endif
