/*
 * Keeps data in a chain of equally sized pooled buffers, creates such chains in pool memory behind
 * shared pointers, and reads and writes them as a stream. Since the buffers have one size, the
 * stream buffer finds a position by division: the quotient is the buffer index and the remainder
 * the offset. Get and put areas move independently over the same chain. Written bytes count in the
 * chain's length only after `raiseLength`, which therefore runs before anything that depends on
 * the length or moves the put position away.
 */
#include "foundation/buffers/pooledbufferchain.h"

#include <algorithm>
#include <new>

#include "foundation/buffers/blobutil.h"
#include "foundation/buffers/streambufseekutil.h"
#include "foundation/system/assert.h"

namespace qvlink::foundation {

namespace {

// Lets a shared pointer hand its chain back to the deleter that made it. The pointer is not
// owning, so the deleter must outlive the chains.
struct ChainDeleter {
    PooledBufferChainDeleter* d_deleter_p;
    void operator()(PooledBufferChain* chain) const { d_deleter_p->deleteObject(chain); }
};

}  // namespace

PooledBufferChainDeleter::~PooledBufferChainDeleter() = default;

// --- PooledBufferChain -----------------------------------------------------

PooledBufferChain::PooledBufferChain(PooledBlobBufferFactory* factory)
: d_blob(factory)
, d_bufferSize(factory->bufferSize())
{
}

// Keeps no more buffers than the length needs, so that the buffer count follows the length in both
// directions.
void PooledBufferChain::setLength(int length)
{
    if (length == 0) {
        d_blob.removeAll();
        return;
    }
    d_blob.setLength(length);
    d_blob.removeSpareBuffers();
}

int PooledBufferChain::buffers(char** addresses, int count, int firstIndex) const
{
    QV_ASSERT_OPT(0 <= firstIndex && firstIndex <= numBuffers());
    // With 5 buffers, a first index of 3 and a count of 4, 2 addresses are stored. A first index
    // equal to the number of buffers is allowed and gives 0, as does a negative count.
    const int n = std::max(0, std::min(count, numBuffers() - firstIndex));
    for (int i = 0; i < n; ++i) {
        addresses[i] = buffer(firstIndex + i);
    }
    return n;
}

void PooledBufferChain::append(const char* bytes, int length)
{
    BlobUtil::append(&d_blob, bytes, 0, length);
}

void PooledBufferChain::copyOut(char* destination, int length, int offset) const
{
    // The length and offset parameters change places in this call.
    BlobUtil::copy(destination, d_blob, offset, length);
}

void PooledBufferChain::replace(int offset, const char* bytes, int length)
{
    // The chain only grows here; data after the replaced range stays.
    if (offset + length > this->length()) {
        setLength(offset + length);
    }
    BlobUtil::copy(&d_blob, offset, bytes, length);
}

void PooledBufferChain::replace(int offset, const PooledBufferChain& source, int sourceOffset,
                                int length)
{
    // This overload sets the length to the end of the range in either direction. A chain of 100
    // bytes has 30 after 20 bytes are put at offset 10.
    setLength(offset + length);
    BlobUtil::copy(&d_blob, offset, source.d_blob, sourceOffset, length);
}

// --- PooledBufferChainFactory ----------------------------------------------

PooledBufferChainFactory::PooledBufferChainFactory(int bufferSize, Allocator* allocator)
: d_bufferFactory(bufferSize, allocator)
, d_chainPool(k_CHAIN_BLOCK_SIZE, allocator)
, d_sharedStates(allocator)
{
    // Chains are constructed inside pool blocks of this fixed size, so a class that outgrows them
    // must not compile.
    static_assert(sizeof(PooledBufferChain) <= k_CHAIN_BLOCK_SIZE);
}

PooledBufferChainFactory::~PooledBufferChainFactory() = default;

std::shared_ptr<PooledBufferChain> PooledBufferChainFactory::allocate(int length)
{
    void* block = d_chainPool.allocate();
    PooledBufferChain* chain;
    try {
        chain = new (block) PooledBufferChain(&d_bufferFactory);
    } catch (...) {
        // No shared pointer exists yet, so the block has to be returned by hand.
        d_chainPool.deallocate(block);
        throw;
    }
    // From here on the shared pointer disposes of the chain, also when the
    // first `setLength` throws.
    std::shared_ptr<PooledBufferChain> result(chain, ChainDeleter{this},
                                              StlAllocator<PooledBufferChain>(&d_sharedStates));
    result->setLength(length);
    return result;
}

void PooledBufferChainFactory::deleteObject(PooledBufferChain* chain)
{
    // The object was built with placement new, so its destructor is called explicitly, and before
    // the pool may reuse the block.
    chain->~PooledBufferChain();
    d_chainPool.deallocate(chain);
}

// --- PooledBufferChainStreamBuf --------------------------------------------

PooledBufferChainStreamBuf::PooledBufferChainStreamBuf(std::shared_ptr<PooledBufferChain> chain)
: d_chain(std::move(chain))
{
    // Both positions start at 0, so writing to a chain that already has data overwrites it from
    // the front.
    setGetPosition(0);
    setPutPosition(0);
}

PooledBufferChainStreamBuf::~PooledBufferChainStreamBuf()
{
    // The chain is shared and may live on, so its length must cover the last written bytes.
    raiseLength();
}

int PooledBufferChainStreamBuf::getPosition() const
{
    return d_chain->bufferSize() * d_getIndex + static_cast<int>(gptr() - eback());
}

int PooledBufferChainStreamBuf::putPosition() const
{
    return d_chain->bufferSize() * d_putIndex + static_cast<int>(pptr() - pbase());
}

void PooledBufferChainStreamBuf::setGetPosition(int position)
{
    const int size = d_chain->bufferSize();
    d_getIndex = position / size;
    // A position at the end of full buffers has no buffer yet: with buffers of 8 and a length of
    // 16, position 16 gives index 2 and a null area. `getPosition` still returns 8 * 2 + 0 = 16.
    if (d_getIndex < d_chain->numBuffers()) {
        char* buffer = d_chain->buffer(d_getIndex);
        setg(buffer, buffer + position % size,
             buffer + std::min(size, d_chain->length() - size * d_getIndex));
    } else {
        setg(nullptr, nullptr, nullptr);
    }
}

void PooledBufferChainStreamBuf::setPutPosition(int position)
{
    const int size = d_chain->bufferSize();
    d_putIndex = position / size;
    if (d_putIndex < d_chain->numBuffers()) {
        char* buffer = d_chain->buffer(d_putIndex);
        // The put area takes the whole buffer, even beyond the chain's length, so writes up to the
        // buffer's end do not go through `overflow`.
        setp(buffer, buffer + size);
        pbump(position % size);
    } else {
        setp(nullptr, nullptr);
    }
}

void PooledBufferChainStreamBuf::raiseLength()
{
    const int position = putPosition();
    if (position > d_chain->length()) {
        // The put area lies in a data buffer, so it survives the change.
        d_chain->setLength(position);
    }
}

PooledBufferChainStreamBuf::int_type PooledBufferChainStreamBuf::underflow()
{
    // Makes bytes written through the put area readable before the end is tested.
    raiseLength();
    const int position = getPosition();
    if (position >= d_chain->length()) {
        return traits_type::eof();
    }
    // Laying the area out afresh covers both cases: data that grew in the same buffer extends the
    // area, and a pointer at the end of buffer 0 of size 8 has position 8, which gives index 1 and
    // offset 0.
    setGetPosition(position);
    return traits_type::to_int_type(*gptr());
}

PooledBufferChainStreamBuf::int_type PooledBufferChainStreamBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return 0;
    }
    if (pptr() == epptr()) {
        const int position = putPosition();
        // One byte more brings in the next buffer, or the first for an empty chain. After a seek
        // back the following buffer already holds data, and the length stays.
        if (position >= d_chain->length()) {
            d_chain->setLength(position + 1);
        }
        setPutPosition(position);
        if (pptr() == epptr()) {
            return traits_type::eof();
        }
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return static_cast<unsigned char>(traits_type::to_char_type(c));
}

PooledBufferChainStreamBuf::int_type PooledBufferChainStreamBuf::pbackfail(int_type c)
{
    if (gptr() == eback()) {
        if (d_getIndex == 0) {
            return traits_type::eof();
        }
        // From the null area past the last buffer this steps into the last one. The buffer stepped
        // into is full, so the area spans its whole size.
        --d_getIndex;
        char* buffer = d_chain->buffer(d_getIndex);
        const int size = d_chain->bufferSize();
        setg(buffer, buffer + size, buffer + size);
    }
    return stepBack(c);
}

std::streamsize PooledBufferChainStreamBuf::showmanyc()
{
    raiseLength();
    return d_chain->length() - getPosition();
}

PooledBufferChainStreamBuf::pos_type PooledBufferChainStreamBuf::seekoff(
    off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which)
{
    const bool in = (which & std::ios_base::in) != 0;
    const bool out = (which & std::ios_base::out) != 0;
    // The get and put positions may differ, so an offset from the current position has no single
    // meaning for both.
    if ((!in && !out) || (in && out && direction == std::ios_base::cur)) {
        return StreamBufSeekUtil::failure();
    }
    // Must come before the put position moves. After 10 bytes and a seek to 0, the put position no
    // longer shows that 10 bytes were written, and a seek from the end needs the raised length
    // too.
    raiseLength();
    const off_type target = StreamBufSeekUtil::target(
        offset, direction, out ? putPosition() : getPosition(), d_chain->length());
    if (target < 0) {
        return StreamBufSeekUtil::failure();
    }
    if (out) {
        setPutPosition(static_cast<int>(target));
    }
    if (in) {
        setGetPosition(static_cast<int>(target));
    }
    return pos_type(target);
}

int PooledBufferChainStreamBuf::sync()
{
    raiseLength();
    return 0;
}

}  // namespace qvlink::foundation
