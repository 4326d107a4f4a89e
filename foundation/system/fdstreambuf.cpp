/*
 * Buffers reads and writes on one file descriptor behind the std::streambuf interface. A single
 * buffer serves both directions, so d_mode records which one is using it, and a change of
 * direction first writes pending output or seeks back over unread input. The get and put areas
 * stay empty outside their own mode, which sends the first read or write to underflow or overflow,
 * where the mode is switched. A failed write enters an error mode that refuses reads and writes
 * until a successful seek or a reset. FdStreamBufFile holds the descriptor and makes the
 * unbuffered calls.
 */
#include "foundation/system/fdstreambuf.h"

#include "foundation/system/assert.h"

#include <algorithm>
#include <cstring>

namespace qvlink::foundation {

namespace {

constexpr std::size_t k_DEFAULT_BUFFER_SIZE = 4096;

// The default buffer size: 4,096 rounded up to the allocation granularity.
std::size_t defaultBufferSize()
{
    static const std::size_t size = [] {
        // Rounds up to a whole number of granules: a granularity of 4,096 gives 4,096, and one of
        // 65,536 gives (4,096 + 65,535) / 65,536 = 1 granule, so 65,536. The static is computed
        // once and then shared by all stream buffers.
        const std::size_t granularity = FilesystemUtil::allocationGranularity();
        return (k_DEFAULT_BUFFER_SIZE + granularity - 1) / granularity * granularity;
    }();
    return size;
}

}  // namespace

// ---- FdStreamBufFile ----

int FdStreamBufFile::reset(FileDescriptor fd, bool writable, bool willCloseOnReset, bool binary)
{
    if (d_isOpened && d_willCloseOnReset) {
        const int rc = FilesystemUtil::close(d_fd);
        if (rc != 0 && rc != -1) {
            return -1;
        }
    }
    // The object becomes unopened before the new descriptor is looked at, so passing the invalid
    // descriptor is the way to release the old one and stay closed.
    d_fd = FilesystemUtil::k_INVALID_FD;
    d_isOpened = false;
    d_isRegularFile = false;
    d_openModeBits = 0;
    d_willCloseOnReset = false;
    if (fd == FilesystemUtil::k_INVALID_FD) {
        return 0;
    }
    d_fd = fd;
    d_isOpened = true;
    d_isRegularFile = FilesystemUtil::isSeekable(fd);
    // Reading is allowed on every open descriptor; without the write bit enterOutputMode refuses,
    // so each write on the stream fails.
    d_openModeBits = e_READ | (writable ? e_WRITE : 0) | (binary ? e_BINARY : 0);
    d_willCloseOnReset = willCloseOnReset;
    return 0;
}

int FdStreamBufFile::read(char* buffer, int numBytes)
{
    QV_ASSERT_OPT(0 <= numBytes);
    return FilesystemUtil::read(d_fd, buffer, numBytes);
}

int FdStreamBufFile::write(const char* buffer, int numBytes)
{
    QV_ASSERT_OPT(0 <= numBytes);
    // The system may accept only part of the data, so the rest is offered again. A result of 0
    // counts as failure, since retrying it could loop forever. On -1 some leading bytes may
    // already be in the file.
    while (numBytes > 0) {
        const int written = FilesystemUtil::write(d_fd, buffer, numBytes);
        if (written <= 0 || written > numBytes) {
            return -1;
        }
        buffer += written;
        numBytes -= written;
    }
    return 0;
}

std::int64_t FdStreamBufFile::seek(std::int64_t offset, int whence)
{
    switch (whence) {
      case 0:
        if (offset < 0) {
            return -1;
        }
        break;
      case 1:
        break;
      case 2:
        // Refuses a target before the start of the file: with 100 bytes, -100 reaches position 0
        // and -101 fails. Where the size can't be obtained fileSize gives 0, so any negative
        // offset from the end fails.
        if (offset < 0 && -offset > fileSize()) {
            return -1;
        }
        break;
      default:
        return -1;
    }
    return FilesystemUtil::seek(d_fd, offset, whence);
}

std::int64_t FdStreamBufFile::fileSize() const
{
    const std::int64_t size = FilesystemUtil::getFileSize(d_fd);
    return size < 0 ? 0 : size;
}

// ---- FdStreamBuf ----

FdStreamBuf::FdStreamBuf(FileDescriptor fd, bool writable, bool willCloseOnReset, bool binary,
                         Allocator* allocator)
: d_putback()
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
    reset(fd, writable, willCloseOnReset, binary);
}

FdStreamBuf::~FdStreamBuf()
{
    // Must run before the buffer is freed, because pending output still lies in it. A write
    // failure here goes unreported; call clear first to learn of it.
    clear();
    if (d_bufferOwned) {
        d_allocator_p->deallocate(d_buffer_p);
    }
}

int FdStreamBuf::reset(FileDescriptor fd, bool writable, bool willCloseOnReset, bool binary)
{
    const int cleared = clearBuffers();
    // When pending data can't be settled, a new descriptor is refused and the old one kept. With
    // the invalid descriptor the release goes ahead, and the failure shows only in the result.
    if (cleared != 0 && fd != FilesystemUtil::k_INVALID_FD) {
        return -1;
    }
    const int taken = d_file.reset(fd, writable, willCloseOnReset, binary);
    return cleared != 0 || taken != 0 ? -1 : 0;
}

int FdStreamBuf::clear()
{
    const int cleared = clearBuffers();
    const int released = d_file.reset(FilesystemUtil::k_INVALID_FD, false, false, false);
    return cleared != 0 || released != 0 ? -1 : 0;
}

bool FdStreamBuf::ensureBuffer()
{
    // Allocation waits until the first read or write, which leaves setbuf time to supply a buffer.
    // Once present, the buffer is kept across mode changes and resets.
    if (!d_buffer_p) {
        const std::size_t size = defaultBufferSize();
        d_buffer_p = static_cast<char*>(d_allocator_p->allocate(size));
        d_bufferEnd_p = d_buffer_p + size;
        d_bufferOwned = true;
    }
    return true;
}

void FdStreamBuf::restoreSavedGetArea()
{
    // Drops whatever is left in the putback slots and returns to the position in the main buffer
    // where the first slot was taken.
    setg(d_savedBegin_p, d_savedCurrent_p, d_savedEnd_p);
    d_savedBegin_p = d_savedCurrent_p = d_savedEnd_p = nullptr;
}

int FdStreamBuf::enterInputMode()
{
    switch (d_mode) {
      case e_INPUT_MODE:
        return 0;
      case e_INPUT_PUTBACK_MODE:
        restoreSavedGetArea();
        d_mode = e_INPUT_MODE;
        return 0;
      case e_ERROR_MODE:
        return -1;
      case e_OUTPUT_MODE:
        // Pending output has to reach the file before the shared buffer is reused for input;
        // overflow with eof writes it without adding a character.
        if (traits_type::eq_int_type(overflow(traits_type::eof()), traits_type::eof())) {
            return -1;
        }
        break;
      case e_NULL_MODE:
        break;
    }
    if (!d_file.isOpened() || !(d_file.openModeBits() & FdStreamBufFile::e_READ)
        || !ensureBuffer()) {
        return -1;
    }
    // An empty get area makes the next read call underflow to fill the buffer, and the null put
    // area sends the next write to overflow.
    setg(d_buffer_p, d_buffer_p, d_buffer_p);
    setp(nullptr, nullptr);
    d_readEnd_p = d_buffer_p;
    d_mode = e_INPUT_MODE;
    return 0;
}

int FdStreamBuf::enterOutputMode()
{
    if (d_mode == e_OUTPUT_MODE) {
        return 0;
    }
    if (d_mode == e_ERROR_MODE) {
        return -1;
    }
    // Reading ahead moved the file position past what the stream's user has consumed; seeking back
    // makes the output start where reading stopped.
    if ((d_mode == e_INPUT_MODE || d_mode == e_INPUT_PUTBACK_MODE) && leaveInputMode(true) != 0) {
        return -1;
    }
    if (!d_file.isOpened() || !(d_file.openModeBits() & FdStreamBufFile::e_WRITE)
        || !ensureBuffer()) {
        return -1;
    }
    setg(nullptr, nullptr, nullptr);
    // The last byte stays free for the character that makes overflow run.
    setp(d_buffer_p, d_bufferEnd_p - 1);
    d_mode = e_OUTPUT_MODE;
    return 0;
}

int FdStreamBuf::leaveInputMode(bool moveBack)
{
    if (d_mode == e_INPUT_PUTBACK_MODE) {
        restoreSavedGetArea();
    }
    if (moveBack) {
        // If 4,096 bytes were read and 10 consumed, the seek goes back by 4,086. This is measured
        // after the saved get area is restored, since putback characters don't come from the file
        // position. A failed seek leaves the input mode in place.
        const std::int64_t unread = FdStreamBufFile::countFileBytes(gptr(), egptr());
        if (unread > 0 && d_file.seek(-unread, 1) < 0) {
            return -1;
        }
    }
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    d_mode = e_NULL_MODE;
    return 0;
}

int FdStreamBuf::clearBuffers()
{
    if (!d_file.isOpened()) {
        return 0;
    }
    int rc = 0;
    if (d_mode == e_OUTPUT_MODE) {
        if (traits_type::eq_int_type(overflow(traits_type::eof()), traits_type::eof())) {
            rc = -1;
        }
    }
    else if (d_mode == e_INPUT_MODE || d_mode == e_INPUT_PUTBACK_MODE) {
        if (leaveInputMode(true) != 0) {
            return -1;
        }
    }
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    d_savedBegin_p = d_savedCurrent_p = d_savedEnd_p = nullptr;
    d_mode = e_NULL_MODE;
    return rc;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type c)
{
    if (d_mode != e_OUTPUT_MODE && enterOutputMode() != 0) {
        return traits_type::eof();
    }
    // The put area ends one byte before the buffer does, so this store fits even when the area is
    // full. With 4,096 bytes, 4,095 characters fill the area and the next one completes the block,
    // which is written whole.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    const std::ptrdiff_t pending = pptr() - pbase();
    if (pending > 0 && d_file.write(pbase(), int(pending)) != 0) {
        // Part of the block may be in the file already, so it can't be repeated safely; the error
        // mode keeps later writes from continuing after a gap.
        d_mode = e_ERROR_MODE;
        setp(nullptr, nullptr);
        return traits_type::eof();
    }
    setp(d_buffer_p, d_bufferEnd_p - 1);
    // A call with eof is a plain flush; not_eof turns it into another value so that callers don't
    // take success for failure.
    return traits_type::not_eof(c);
}

FdStreamBuf::int_type FdStreamBuf::pbackfail(int_type c)
{
    if (d_mode != e_INPUT_MODE && d_mode != e_INPUT_PUTBACK_MODE) {
        return traits_type::eof();
    }
    const bool isEof = traits_type::eq_int_type(c, traits_type::eof());
    // Room before the current position means simply stepping back. A different character replaces
    // the one in the buffer only; the file is not changed.
    if (eback() < gptr()) {
        gbump(-1);
        if (!isEof) {
            *gptr() = traits_type::to_char_type(c);
        }
        return traits_type::to_int_type(*gptr());
    }
    if (isEof) {
        return traits_type::eof();
    }
    char* const slotsEnd = d_putback + k_PUTBACK_SIZE;
    if (d_mode == e_INPUT_MODE) {
        // Nothing precedes the current position, as right after a refill, so the main get area is
        // set aside and the slots take over. They fill from the last one downwards, which returns
        // the characters in reverse order of their putback, as a reader expects.
        d_savedBegin_p = eback();
        d_savedCurrent_p = gptr();
        d_savedEnd_p = egptr();
        setg(slotsEnd - 1, slotsEnd - 1, slotsEnd);
        d_mode = e_INPUT_PUTBACK_MODE;
    }
    else {
        if (eback() == d_putback) {
            return traits_type::eof();  // all slots used
        }
        setg(eback() - 1, eback() - 1, egptr());
    }
    *gptr() = traits_type::to_char_type(c);
    return c;
}

std::streamsize FdStreamBuf::showmanyc()
{
    if (!d_file.isOpened() || d_mode == e_OUTPUT_MODE || d_mode == e_ERROR_MODE) {
        return -1;
    }
    if (d_mode == e_INPUT_PUTBACK_MODE) {
        return egptr() - gptr();
    }
    // Counts what lies between the file position and the end of the file. Bytes still in the get
    // area aren't included; std::streambuf asks here only when that area is empty. An unknown size
    // or position gives 0.
    const std::int64_t size = d_file.fileSize();
    const std::int64_t position = FilesystemUtil::seek(d_file.fd(), 0, 1);
    return position >= 0 && position < size ? std::streamsize(size - position) : 0;
}

FdStreamBuf::int_type FdStreamBuf::underflow()
{
    if (d_mode == e_INPUT_PUTBACK_MODE) {
        // The slots have been read through, so reading resumes in the main buffer, and the file is
        // read only if that is used up too.
        restoreSavedGetArea();
        d_mode = e_INPUT_MODE;
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
    }
    if (d_mode != e_INPUT_MODE && enterInputMode() != 0) {
        return traits_type::eof();
    }
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    const int n = d_file.read(d_buffer_p, int(d_bufferEnd_p - d_buffer_p));
    // End of file and a read error both come back as eof. The mode stays input with an empty get
    // area, so a later call tries the file again.
    if (n <= 0) {
        return traits_type::eof();
    }
    d_readEnd_p = d_buffer_p + n;
    setg(d_buffer_p, d_buffer_p, d_readEnd_p);
    return traits_type::to_int_type(*gptr());
}

std::streamsize FdStreamBuf::xsgetn(char_type* s, std::streamsize n)
{
    if (!s) {
        return 0;
    }
    std::streamsize done = 0;
    while (done < n) {
        const std::streamsize available = egptr() - gptr();
        if (available > 0) {
            const std::streamsize take = std::min(available, n - done);
            std::memcpy(s + done, gptr(), std::size_t(take));
            gbump(int(take));
            done += take;
        }
        else {
            // Refills through underflow and takes one character; the next round copies the rest in
            // bulk. For 10 characters with 4 buffered, it copies 4, takes 1 here, then copies 5.
            const int_type c = uflow();
            if (traits_type::eq_int_type(c, traits_type::eof())) {
                break;
            }
            s[done++] = traits_type::to_char_type(c);
        }
    }
    return done;
}

std::streamsize FdStreamBuf::xsputn(const char_type* s, std::streamsize n)
{
    if (!s) {
        return 0;
    }
    if (d_mode != e_OUTPUT_MODE && enterOutputMode() != 0) {
        return 0;
    }
    std::streamsize done = 0;
    while (done < n) {
        const std::streamsize room = epptr() - pptr();
        if (room > 0) {
            const std::streamsize take = std::min(room, n - done);
            std::memcpy(pptr(), s + done, std::size_t(take));
            pbump(int(take));
            done += take;
        }
        else {
            // The put area is full: overflow takes this character along and writes the block,
            // leaving an empty area for the next bulk copy. A failure ends the loop, and the
            // result may count characters that were buffered but not written.
            if (traits_type::eq_int_type(overflow(traits_type::to_int_type(s[done])),
                                         traits_type::eof())) {
                break;
            }
            ++done;
        }
    }
    return done;
}

FdStreamBuf::pos_type FdStreamBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                           std::ios_base::openmode)
{
    const pos_type failure = pos_type(off_type(-1));
    int whence;
    if (direction == std::ios_base::beg) {
        whence = 0;
    }
    else if (direction == std::ios_base::cur) {
        whence = 1;
    }
    else if (direction == std::ios_base::end) {
        whence = 2;
    }
    else {
        return failure;
    }
    if (!d_file.isOpened()) {
        return failure;
    }
    std::int64_t target = offset;
    if (d_mode == e_OUTPUT_MODE) {
        // Asking for the position must not force a write: the pending bytes are added instead, so
        // 10 pending at file position 4,096 give 4,106.
        if (whence == 1 && offset == 0) {
            const std::int64_t position = FilesystemUtil::seek(d_file.fd(), 0, 1);
            return position < 0 ? failure
                                : pos_type(off_type(position + FdStreamBufFile::countFileBytes(
                                                                   pbase(), pptr())));
        }
        if (traits_type::eq_int_type(overflow(traits_type::eof()), traits_type::eof())) {
            return failure;  // overflow entered the error mode
        }
    }
    if (d_mode == e_INPUT_PUTBACK_MODE) {
        restoreSavedGetArea();
        d_mode = e_INPUT_MODE;
    }
    if (d_mode == e_INPUT_MODE && whence == 1) {
        // The file position is ahead of the stream by the unread bytes. At 4,096 with 4,086
        // unread, the stream stands at 10; moving it by +5 therefore seeks by 5 - 4,086 = -4,081
        // and ends at 15.
        const std::int64_t unread = FdStreamBufFile::countFileBytes(gptr(), egptr());
        if (offset == 0) {
            const std::int64_t position = FilesystemUtil::seek(d_file.fd(), 0, 1);
            return position < 0 ? failure : pos_type(off_type(position - unread));
        }
        target -= unread;
    }
    const std::int64_t position = d_file.seek(target, whence);
    if (position < 0) {
        return failure;
    }
    // The buffered bytes belong to the old position, so both areas are emptied and the next
    // operation picks its mode afresh. This also leaves the error mode.
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    d_mode = e_NULL_MODE;
    return pos_type(off_type(position));
}

FdStreamBuf::pos_type FdStreamBuf::seekpos(pos_type position, std::ios_base::openmode which)
{
    if (off_type(position) < 0 || !d_file.isOpened()) {
        return pos_type(off_type(-1));
    }
    return seekoff(off_type(position), std::ios_base::beg, which);
}

std::streambuf* FdStreamBuf::setbuf(char_type* s, std::streamsize n)
{
    // A buffer can be chosen only before one exists; later calls are ignored, since switching
    // would lose the buffered data.
    if (d_mode != e_NULL_MODE || d_buffer_p) {
        return this;
    }
    if (s && n > 0) {
        d_buffer_p = s;
        d_bufferEnd_p = s + n;
        // The caller keeps ownership, so the memory must outlive its use by this object, including
        // the flush in the destructor.
        d_bufferOwned = false;
    }
    else {
        // A size of 0 or 1 gives one byte, which is just the spare one: the put area has no room,
        // and each character is written by its own overflow call.
        const std::size_t size = n > 1 ? std::size_t(n) : 1;
        d_buffer_p = static_cast<char*>(d_allocator_p->allocate(size));
        d_bufferEnd_p = d_buffer_p + size;
        d_bufferOwned = true;
    }
    return this;
}

int FdStreamBuf::sync()
{
    // Only output needs work; in input mode the read-ahead stays buffered and the file position is
    // left alone.
    if (d_mode == e_OUTPUT_MODE
        && traits_type::eq_int_type(overflow(traits_type::eof()), traits_type::eof())) {
        return -1;
    }
    return 0;
}

void FdStreamBuf::imbue(const std::locale& locale)
{
    // Setting the locale already in use is accepted; any other ends the process, with the text in
    // the condition appearing in the assertion message.
    if (locale != getloc()) {
        QV_ASSERT_OPT(0 && "Changing locales not supported\n");
    }
}

}  // namespace qvlink::foundation
