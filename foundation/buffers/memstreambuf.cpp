/*
 * Provides stream buffers whose whole content is one contiguous block of memory, so the put or get
 * area spans the block and the pointers alone record length and position. The growing buffer
 * replaces its block when a write does not fit, while the fixed ones work in the caller's memory
 * and stop at its end. Pointers are moved through `bumpInSteps`, because the standard bump
 * functions take an int and a block may be larger than that.
 */
#include "foundation/buffers/memstreambuf.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/buffers/streambufseekutil.h"

namespace qvlink::foundation {

namespace {

constexpr std::size_t k_INITIAL_CAPACITY = 256;
// Requests up to this size are met by doubling, larger ones by a formula that adds a share which
// shrinks as the request grows.
constexpr std::uint64_t k_LARGE_CAPACITY = 0x3FFFFFFF;

// Moves a put or get pointer by a count that may exceed what one bump takes.
template <class Bump>
void bumpInSteps(std::uint64_t count, Bump bump)
{
    while (count > 0) {
        // A count of 3000000000 takes two steps, 2147483647 and 852516353.
        const int step = static_cast<int>(std::min<std::uint64_t>(count, INT_MAX));
        bump(step);
        count -= step;
    }
}

}  // namespace

// --- MemStreamBuf_BackwardSeek ---------------------------------------------

MemStreamBuf_BackwardSeek::pos_type MemStreamBuf_BackwardSeek::seekoff(
    off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which)
{
    if (!(which & std::ios_base::out)) {
        return StreamBufSeekUtil::failure();
    }
    const off_type length = pptr() - pbase();
    // A position from the start is turned into a distance from the put position, which also serves
    // as the end, so the other two directions need no change. With 100 bytes written, position 40
    // becomes -60 and gives a new length of 40; position 120 becomes 20 and is refused. An offset
    // of zero reports the current position.
    if (direction == std::ios_base::beg) {
        offset -= length;
    }
    if (offset > 0 || length + offset < 0) {
        return StreamBufSeekUtil::failure();
    }
    const std::uint64_t newLength = static_cast<std::uint64_t>(length + offset);
    // Puts the pointer back to the start, from where the new length is counted.
    setp(pbase(), epptr());
    bumpInSteps(newLength, [this](int n) { pbump(n); });
    return pos_type(off_type(newLength));
}

MemStreamBuf_BackwardSeek::pos_type MemStreamBuf_BackwardSeek::seekpos(
    pos_type position, std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

// --- MemOutStreamBuf -------------------------------------------------------

MemOutStreamBuf::MemOutStreamBuf(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

MemOutStreamBuf::~MemOutStreamBuf()
{
    d_allocator_p->deallocate(pbase());
}

void MemOutStreamBuf::reserveCapacity(std::size_t bytes)
{
    const std::size_t capacity = this->capacity();
    if (capacity >= bytes) {
        return;
    }
    std::size_t newCapacity = capacity ? capacity : k_INITIAL_CAPACITY;
    if (bytes > k_LARGE_CAPACITY) {
        // A request of 1073741824 bytes gets 536870912 + 1073741823 = 1610612735.
        newCapacity = (bytes / 2 + k_LARGE_CAPACITY) | 1;
        // Far beyond 2 GiB the formula falls short of the request; never
        // hand out less room than asked for.
        newCapacity = std::max(newCapacity, bytes);
    } else {
        while (newCapacity < bytes) {
            newCapacity *= 2;
        }
    }
    const std::size_t length = this->length();
    // The new block is obtained before the old one is given up, so an allocation that throws
    // leaves the content and the pointers as they were.
    char* buffer = static_cast<char*>(d_allocator_p->allocate(newCapacity));
    if (length) {
        std::memcpy(buffer, pbase(), length);
    }
    d_allocator_p->deallocate(pbase());
    setp(buffer, buffer + newCapacity);
    // `setp` has reset the put pointer, and `length()` is measured from it, so it must be moved
    // past the copied bytes.
    bumpInSteps(length, [this](int n) { pbump(n); });
}

MemOutStreamBuf::int_type MemOutStreamBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return 0;
    }
    // Does nothing if there is still room, so a direct call with room left just stores the
    // character.
    reserveCapacity(length() + 1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return static_cast<unsigned char>(traits_type::to_char_type(c));
}

std::streamsize MemOutStreamBuf::xsputn(const char* bytes, std::streamsize count)
{
    if (count <= 0) {
        return 0;
    }
    // Room for the whole count is made at once, so that a single copy is enough and no partial
    // write occurs.
    reserveCapacity(length() + static_cast<std::size_t>(count));
    std::memcpy(pptr(), bytes, static_cast<std::size_t>(count));
    bumpInSteps(static_cast<std::uint64_t>(count), [this](int n) { pbump(n); });
    return count;
}

// --- FixedMemInStreamBuf ---------------------------------------------------

FixedMemInStreamBuf::FixedMemInStreamBuf(const char* buffer, std::size_t length)
{
    // The get area needs a non-const pointer, though the functions here only read through it.
    setbuf(const_cast<char*>(buffer), static_cast<std::streamsize>(length));
}

std::streambuf* FixedMemInStreamBuf::setbuf(char* buffer, std::streamsize length)
{
    d_buffer_p = buffer;
    d_length = static_cast<std::uint64_t>(length);
    setg(buffer, buffer, buffer + length);
    return this;
}

std::streamsize FixedMemInStreamBuf::showmanyc()
{
    const std::streamsize left = egptr() - gptr();
    // For `showmanyc`, -1 says that no more characters will come; 0 would leave that open.
    return left > 0 ? left : -1;
}

std::streamsize FixedMemInStreamBuf::xsgetn(char* destination, std::streamsize count)
{
    // Cuts the count to what is left and turns a negative count into 0.
    const std::streamsize n = std::max<std::streamsize>(0, std::min(count, egptr() - gptr()));
    if (n > 0) {
        std::memcpy(destination, gptr(), static_cast<std::size_t>(n));
        bumpInSteps(static_cast<std::uint64_t>(n), [this](int step) { gbump(step); });
    }
    return n;
}

FixedMemInStreamBuf::pos_type FixedMemInStreamBuf::seekoff(off_type offset,
                                                           std::ios_base::seekdir direction,
                                                           std::ios_base::openmode which)
{
    if (!(which & std::ios_base::in)) {
        return StreamBufSeekUtil::failure();
    }
    const off_type length = static_cast<off_type>(d_length);
    const off_type position =
        StreamBufSeekUtil::target(offset, direction, gptr() - eback(), length);
    // The pointers have not been touched yet, so a refused seek keeps the read position.
    if (position < 0) {
        return StreamBufSeekUtil::failure();
    }
    setg(d_buffer_p, d_buffer_p, d_buffer_p + length);
    bumpInSteps(static_cast<std::uint64_t>(position), [this](int step) { gbump(step); });
    return pos_type(position);
}

FixedMemInStreamBuf::pos_type FixedMemInStreamBuf::seekpos(pos_type position,
                                                           std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

// --- FixedMemOutStreamBuf --------------------------------------------------

FixedMemOutStreamBuf::FixedMemOutStreamBuf(char* buffer, std::size_t length)
{
    setbuf(buffer, static_cast<std::streamsize>(length));
}

std::streambuf* FixedMemOutStreamBuf::setbuf(char* buffer, std::streamsize length)
{
    // Starts again with a length of 0. As `overflow` is not overridden, the base class refuses
    // bytes once the area is full.
    setp(buffer, buffer + length);
    return this;
}

}  // namespace qvlink::foundation
