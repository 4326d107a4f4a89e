#ifndef FOUNDATION_BUFFERS_MEMSTREAMBUF_H
#define FOUNDATION_BUFFERS_MEMSTREAMBUF_H

// Stream buffers over memory: a growing output buffer in allocator memory,
// and an input and an output buffer over caller-supplied fixed memory. None
// is thread-safe.

#include <cstddef>
#include <cstdint>
#include <streambuf>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

// What the two output buffers share: a seek moves the put position back
// only (from the start, or by a negative offset from the current
// position); the bytes after it are then overwritten.
class MemStreamBuf_BackwardSeek : public std::streambuf {
  protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
};

// Writes into a buffer of its own that grows by doubling from 256 bytes.
// Seeking moves the put position back only; the bytes after it are then
// overwritten.
class MemOutStreamBuf : public MemStreamBuf_BackwardSeek {
  public:
    explicit MemOutStreamBuf(Allocator* allocator = nullptr);
    ~MemOutStreamBuf() override;
    MemOutStreamBuf(const MemOutStreamBuf&) = delete;
    MemOutStreamBuf& operator=(const MemOutStreamBuf&) = delete;

    // Makes room for at least `bytes` bytes in all.
    void reserveCapacity(std::size_t bytes);

    const char* data() const { return pbase(); }
    std::size_t length() const { return static_cast<std::size_t>(pptr() - pbase()); }
    std::size_t capacity() const { return static_cast<std::size_t>(epptr() - pbase()); }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;

  private:
    Allocator* d_allocator_p;
};

// Reads a caller's buffer, given with `setbuf` (or at construction).
class FixedMemInStreamBuf : public std::streambuf {
  public:
    FixedMemInStreamBuf() = default;
    FixedMemInStreamBuf(const char* buffer, std::size_t length);

  protected:
    std::streambuf* setbuf(char* buffer, std::streamsize length) override;
    std::streamsize showmanyc() override;
    std::streamsize xsgetn(char* destination, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

  private:
    char* d_buffer_p = nullptr;
    std::uint64_t d_length = 0;
};

// Writes into a caller's buffer, given with `setbuf` (or at construction):
// stores what fits and then refuses further bytes.
class FixedMemOutStreamBuf : public MemStreamBuf_BackwardSeek {
  public:
    FixedMemOutStreamBuf() = default;
    FixedMemOutStreamBuf(char* buffer, std::size_t length);

    const char* data() const { return pbase(); }
    std::size_t length() const { return static_cast<std::size_t>(pptr() - pbase()); }
    std::size_t capacity() const { return static_cast<std::size_t>(epptr() - pbase()); }

  protected:
    std::streambuf* setbuf(char* buffer, std::streamsize length) override;
};

}  // namespace qvlink::foundation

#endif
