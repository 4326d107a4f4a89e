/*
 * Keeps a message prolog as its big-endian wire image and edits the fields in place, so writing it
 * out is a plain copy. The image starts in an inline buffer and moves to a heap block when it
 * outgrows that. Edits that insert or remove words go through resizeRegion, which moves the bytes,
 * and then adjustLengths, which corrects the length fields; the order matters because the first
 * step takes the old size from the image. Both load forms accept a long or a short prolog, store
 * either in the long form, and fall back to a default prolog on failure.
 */
#include "groups/api/wire/messageprolog.h"

#include <cstring>
#include <limits>
#include <string>

#include "foundation/logging/log.h"
#include "foundation/system/assert.h"
#include "foundation/system/byteorder.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::api {
namespace {

using foundation::loadBigEndian;
using foundation::storeBigEndian;

// The image every constructor, `setHeader` and `reset` start from: version
// 1.0, type 0, packet 20, prolog 5 words, no context-id word, header 5
// words, everything else 0.
constexpr unsigned char k_DEFAULT_IMAGE[MessageProlog::k_HEADER_NUM_BYTES] = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x05,
    0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Words beyond the fifth form an extended header, which the load functions keep without
// interpreting it.
constexpr int k_MIN_HEADER_NUM_WORDS = 5;

int roundUpToBlock(int numBytes)
{
    // Integer division drops the remainder, so a full block stays one block and one byte more
    // becomes two. The spare room lets later growth stay in the same allocation.
    const int block = MessageProlog::k_INLINE_BUFFER_SIZE;
    return (numBytes + block - 1) / block * block;
}

int paddingFor(std::uint32_t payloadNumBytes)
{
    // The outer remainder turns 4 into 0 for a payload already in whole words: 5 bytes need 3
    // bytes of padding, 8 bytes need none.
    return static_cast<int>((4 - payloadNumBytes % 4) % 4);
}

// True when a short form announcing `packetLength` with `padding` carries a
// payload that a long prolog can describe: at least the 8 prolog bytes and
// the padding, and small enough that the rebuilt packet length (prolog of
// 24 bytes plus the payload in whole words) fits 32 bits.
bool isShortLengthValid(std::uint32_t packetLength, int padding)
{
    const std::uint64_t minimum = MessageProlog::k_SHORT_PROLOG_NUM_BYTES + padding;
    // The 4 is the context-id word and the 3 the largest padding. The sum is taken in 64 bits so
    // that it cannot wrap; the largest length accepted is 4294967276, which gives exactly the
    // 32-bit maximum.
    const std::uint64_t rebuilt = std::uint64_t(packetLength) - MessageProlog::k_SHORT_PROLOG_NUM_BYTES +
                                  MessageProlog::k_HEADER_NUM_BYTES + 4 + 3;
    return packetLength >= minimum && rebuilt <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

// ---- OptionIterator ----

int OptionIterator::type() const
{
    // An iterator without a position reports type 0 instead of reading through a null pointer.
    return d_option_p ? loadBigEndian<std::uint16_t>(d_option_p) : 0;
}

int OptionIterator::numWords() const
{
    if (!d_option_p) {
        return 0;
    }
    // The stored length counts the option's own header word, so 3 means two value words. A stored
    // 0 gives 0 here, not -1.
    const int length = loadBigEndian<std::uint16_t>(d_option_p + 2);
    return length > 0 ? length - 1 : 0;
}

OptionIterator& OptionIterator::operator++()
{
    // Needs a position at a complete option header. A stored length of 0 would leave the iterator
    // where it is, so a loop has to rule that out before it advances.
    d_option_p += loadBigEndian<std::uint16_t>(d_option_p + 2) * 4;
    return *this;
}

// ---- MessageProlog ----

MessageProlog::MessageProlog(foundation::Allocator* allocator)
: d_image_p(d_inline)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    // The inline buffer holds nothing useful yet; setHeader copies the default image first and
    // only then reads any length from it.
    setHeader(1, 6, 0, 0, 0);
}

MessageProlog::MessageProlog(std::uint16_t messageType, std::uint32_t serviceCode,
                             foundation::Allocator* allocator)
: d_image_p(d_inline)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    setHeader(1, 6, messageType, serviceCode, 0);
}

MessageProlog::MessageProlog(int majorVersion, int minorVersion, std::uint16_t messageType,
                             std::uint32_t serviceCode, foundation::Allocator* allocator)
: d_image_p(d_inline)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    setHeader(majorVersion, minorVersion, messageType, serviceCode, 0);
}

MessageProlog::MessageProlog(const MessageProlog& original, foundation::Allocator* allocator)
: d_image_p(d_inline)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    // resizeRegion takes the current size from the image, so a valid 20-byte header has to be in
    // place before the room for the rest is made. The copy that follows replaces all of it, length
    // fields included, so no adjustLengths is needed.
    std::memcpy(d_image_p, k_DEFAULT_IMAGE, k_HEADER_NUM_BYTES);
    resizeRegion(k_HEADER_NUM_BYTES, 0, original.numBytes() - k_HEADER_NUM_BYTES);
    std::memcpy(d_image_p, original.d_image_p, static_cast<std::size_t>(original.numBytes()));
    d_numOptions = original.d_numOptions;
}

MessageProlog::~MessageProlog()
{
    d_allocator_p->deallocate(d_heap_p);
}

MessageProlog& MessageProlog::operator=(const MessageProlog& rhs)
{
    // Copying an image onto itself would hand memcpy overlapping ranges.
    if (this != &rhs) {
        // Treats everything after the first 20 bytes as one region, so an existing block is reused
        // when it is large enough. The allocator of this object stays the same.
        resizeRegion(k_HEADER_NUM_BYTES, numBytes() - k_HEADER_NUM_BYTES,
                     rhs.numBytes() - k_HEADER_NUM_BYTES);
        std::memcpy(d_image_p, rhs.d_image_p, static_cast<std::size_t>(rhs.numBytes()));
        d_numOptions = rhs.d_numOptions;
    }
    return *this;
}

// Offsets in this and the next three accessors are bytes from the start of the image, and the
// caller keeps them inside it. They go through d_image_p, so they work wherever the image
// currently lies.
std::uint16_t MessageProlog::read16(int offset) const
{
    return loadBigEndian<std::uint16_t>(d_image_p + offset);
}

std::uint32_t MessageProlog::read32(int offset) const
{
    return loadBigEndian<std::uint32_t>(d_image_p + offset);
}

void MessageProlog::write16(int offset, std::uint16_t value)
{
    storeBigEndian<std::uint16_t>(d_image_p + offset, value);
}

void MessageProlog::write32(int offset, std::uint32_t value)
{
    storeBigEndian<std::uint32_t>(d_image_p + offset, value);
}

void MessageProlog::releaseHeapBlock()
{
    // Leaves the inline buffer as the image without writing to it, so the caller has to store a
    // header before any length is read.
    d_allocator_p->deallocate(d_heap_p);
    d_heap_p = nullptr;
    d_heapCapacity = 0;
    d_image_p = d_inline;
}

// Overwrites d_heap_p without freeing it, so releaseHeapBlock has to run first. The new room is
// not initialized, and when the size fits the inline buffer nothing changes.
void MessageProlog::reserveFresh(int numBytes)
{
    if (numBytes > k_INLINE_BUFFER_SIZE) {
        const int capacity = roundUpToBlock(numBytes);
        d_heap_p = static_cast<unsigned char*>(
            d_allocator_p->allocate(static_cast<std::uint64_t>(capacity)));
        d_heapCapacity = capacity;
        d_image_p = d_heap_p;
    }
}

// Replaces oldLength bytes at offset by newLength bytes and moves what follows. The length fields
// are not touched: they must still describe the old size on entry, and the caller corrects them
// afterwards. Inserted bytes hold no defined value until the caller writes them. Pointers and
// iterators into the image may be stale after a change.
void MessageProlog::resizeRegion(int offset, int oldLength, int newLength)
{
    if (oldLength == newLength) {
        return;
    }
    const int total = numBytes();
    const int newTotal = total - oldLength + newLength;
    const int tail = total - offset - oldLength;
    // The limit depends on where the image lies now. An image on the heap stays there even when it
    // shrinks below the inline size.
    const bool outgrows = d_image_p == d_inline ? newTotal > k_INLINE_BUFFER_SIZE
                                                : newTotal > d_heapCapacity;
    if (newLength > oldLength && outgrows) {
        const int capacity = roundUpToBlock(newTotal);
        unsigned char* block = static_cast<unsigned char*>(
            d_allocator_p->allocate(static_cast<std::uint64_t>(capacity)));
        // The part before the region and the part after it are copied separately, leaving the gap
        // at its new width. The old block is freed only after both copies, because it may be their
        // source.
        std::memcpy(block, d_image_p, static_cast<std::size_t>(offset));
        std::memcpy(block + offset + newLength, d_image_p + offset + oldLength,
                    static_cast<std::size_t>(tail));
        d_allocator_p->deallocate(d_heap_p);
        d_heap_p = block;
        d_heapCapacity = capacity;
        d_image_p = block;
    }
    else {
        // Source and destination can overlap here, which memmove allows and memcpy does not.
        std::memmove(d_image_p + offset + newLength, d_image_p + offset + oldLength,
                     static_cast<std::size_t>(tail));
    }
}

// The prolog and the packet grow by the same amount, so the payload size computed from them stays
// the same. With a delta of 3 words, a prolog of 6 words becomes 9 and a packet of 32 bytes
// becomes 44.
void MessageProlog::adjustLengths(int deltaWords)
{
    write16(8, static_cast<std::uint16_t>(prologNumWords() + deltaWords));
    write32(4, packetNumBytes() + static_cast<std::uint32_t>(deltaWords * 4));
}

void MessageProlog::setHeader(int majorVersion, int minorVersion, std::uint16_t messageType,
                              std::uint32_t serviceCode, std::uint32_t payloadNumBytes)
{
    std::memcpy(d_image_p, k_DEFAULT_IMAGE, k_HEADER_NUM_BYTES);
    // Version 1.0 is stored as 1.6; other versions are stored as given, cut to four bits for each
    // part.
    if (majorVersion == 1 && minorVersion == 0) {
        minorVersion = 6;
    }
    d_image_p[0] = static_cast<unsigned char>(majorVersion & 0x0F);
    d_image_p[1] = static_cast<unsigned char>(minorVersion & 0x0F);
    write32(12, serviceCode);
    write16(2, messageType);

    // The default image has no context-id word: insert exactly one.
    const int oldCount = contextIdNumWords();
    if (oldCount == 1) {
        write32(headerNumWords() * 4, 0);
    }
    else {
        // The header is 5 words, so the context-id word goes in at byte 20; prolog and packet then
        // grow from 20 to 24 bytes.
        const int offset = headerNumWords() * 4;
        resizeRegion(offset, oldCount * 4, 4);
        write32(offset, 0);
        d_image_p[10] = static_cast<unsigned char>((d_image_p[10] & 0xC0) | 1);
        adjustLengths(1 - oldCount);
    }
    // Has to follow the insertion, since the packet length it stores includes the prolog's final
    // size.
    setPayloadNumBytes(payloadNumBytes);
    d_numOptions = 0;
}

void MessageProlog::reset()
{
    // Without the release, setHeader would build the default image in the old heap block and keep
    // that block.
    releaseHeapBlock();
    setHeader(1, 6, 0, 0, 0);
}

std::uint32_t MessageProlog::payloadNumBytes() const
{
    // A packet of 32 bytes with a 24-byte prolog and 3 bytes of padding carries 5 bytes of
    // payload.
    return packetNumBytes() - static_cast<std::uint32_t>(payloadPadding()) -
           static_cast<std::uint32_t>(numBytes());
}

std::uint32_t MessageProlog::contextId() const
{
    // Returns only the first word of a longer context id, and 0 both for a missing id and for one
    // that is 0.
    return contextIdNumWords() > 0 ? read32(headerNumWords() * 4) : 0;
}

std::uint32_t MessageProlog::contextIdWord(int index) const
{
    QV_ASSERT_OPT(0 <= index && index < contextIdNumWords());
    return read32((headerNumWords() + index) * 4);
}

void MessageProlog::setPayloadEncoding(int encoding)
{
    // Only the low four bits of byte 16 carry the encoding; the upper four are kept.
    d_image_p[16] = static_cast<unsigned char>((d_image_p[16] & 0xF0) | (encoding & 0x0F));
}

void MessageProlog::setVersion(int majorVersion, int minorVersion)
{
    // Keeps the upper half of both bytes, where the leading flags lie. Unlike setHeader, it stores
    // 1.0 unchanged.
    d_image_p[0] = static_cast<unsigned char>((d_image_p[0] & 0xF0) | (majorVersion & 0x0F));
    d_image_p[1] = static_cast<unsigned char>((d_image_p[1] & 0xF0) | (minorVersion & 0x0F));
}

void MessageProlog::setEncodingWord(const void* bytes)
{
    // Copies four bytes as they are, without byte swapping, and so replaces the payload encoding
    // in byte 16 too.
    std::memcpy(d_image_p + 16, bytes, 4);
}

void MessageProlog::setPayloadNumBytes(std::uint32_t numBytes)
{
    // For 5 payload bytes after a 24-byte prolog the padding is 3 and the packet 32. The padding
    // goes into the top two bits of byte 10, whose low six bits hold the context-id count and are
    // kept.
    const int padding = paddingFor(numBytes);
    const std::uint64_t packet =
        std::uint64_t(this->numBytes()) + std::uint64_t(numBytes) + std::uint64_t(padding);
    QV_ASSERT_OPT(packet <= std::numeric_limits<std::uint32_t>::max());
    write32(4, static_cast<std::uint32_t>(packet));
    d_image_p[10] = static_cast<unsigned char>((d_image_p[10] & 0x3F) | (padding << 6));
}

void MessageProlog::setContextId(const std::uint32_t* words, int count)
{
    // An empty id leaves the present one in place.
    if (count == 0) {
        return;
    }
    QV_ASSERT_OPT(0 < count && count <= k_MAX_CONTEXT_ID_WORDS);
    const int oldCount = contextIdNumWords();
    const int offset = headerNumWords() * 4;
    // One word replacing one word needs no move. Otherwise the region is resized and any options
    // behind it shift: going from 1 to 3 words lengthens prolog and packet by 8 bytes each.
    if (oldCount != 1 || count != 1) {
        QV_ASSERT_OPT(prologNumWords() + count - oldCount <= k_MAX_PROLOG_NUM_WORDS);
        resizeRegion(offset, oldCount * 4, count * 4);
        d_image_p[10] = static_cast<unsigned char>((d_image_p[10] & 0xC0) | count);
        adjustLengths(count - oldCount);
    }
    for (int i = 0; i < count; ++i) {
        write32(offset + i * 4, words[i]);
    }
}

bool MessageProlog::addOption(std::uint16_t type, const void* value, std::uint16_t numWords)
{
    // Checked before anything changes, so a refused option leaves the prolog as it was. The extra
    // word is the option's header.
    if (prologNumWords() + numWords + 1 > k_MAX_PROLOG_NUM_WORDS) {
        return false;
    }
    // The end has to be taken before adjustLengths, which moves numBytes() past the new option.
    const int end = numBytes();
    const int optionNumBytes = (numWords + 1) * 4;
    resizeRegion(end, 0, optionNumBytes);
    adjustLengths(numWords + 1);
    storeBigEndian<std::uint16_t>(d_image_p + end, type);
    // The stored length includes the header word, so a value of two words is stored as 3; the
    // iterator relies on this to reach the next option.
    storeBigEndian<std::uint16_t>(d_image_p + end + 2, numWords + 1);
    if (value) {
        std::memcpy(d_image_p + end + 4, value, static_cast<std::size_t>(numWords) * 4);
    }
    else {
        // A null value reserves a zeroed value of the requested size, since resizeRegion leaves
        // the new bytes undefined.
        std::memset(d_image_p + end + 4, 0, static_cast<std::size_t>(numWords) * 4);
    }
    ++d_numOptions;
    return true;
}

OptionIterator MessageProlog::begin() const
{
    // Options start behind the header and the context id: at byte 24 for a 5-word header with one
    // id word.
    return OptionIterator(d_image_p + (headerNumWords() + contextIdNumWords()) * 4);
}

OptionIterator MessageProlog::endOptions() const
{
    return OptionIterator(d_image_p + numBytes());
}

OptionIterator MessageProlog::findOption(int type) const
{
    // Returns the first option of the type, or the end position when there is none, so callers
    // compare with endOptions() before reading.
    const OptionIterator end = endOptions();
    OptionIterator it = begin();
    while (!(it == end) && it.type() != type) {
        ++it;
    }
    return it;
}

OptionIterator MessageProlog::removeOption(const OptionIterator& position)
{
    // Only a position at one of this prolog's option headers is removed.
    const OptionIterator end = endOptions();
    OptionIterator it = begin();
    while (!(it == end) && !(it == position)) {
        ++it;
    }
    if (it == end || it.position() + 4 > end.position()) {
        return end;
    }
    const int length = loadBigEndian<std::uint16_t>(it.position() + 2);
    // Kept as an offset, from which the returned iterator is built. It then points at the option
    // that followed the removed one, or at the new end. Other iterators at or behind this place no
    // longer match their options.
    const int offset = static_cast<int>(it.position() - d_image_p);
    if (length == 0) {
        return end;
    }
    resizeRegion(offset, length * 4, 0);
    adjustLengths(-length);
    --d_numOptions;
    return OptionIterator(d_image_p + offset);
}

bool MessageProlog::write(void* output) const
{
    // The caller provides room for numBytes() bytes. The long form is written even when the prolog
    // was loaded from a short one.
    std::memcpy(output, d_image_p, static_cast<std::size_t>(numBytes()));
    return true;
}

// Checks that the lengths agree with each other, reading only the first 12 bytes. With a 5-word
// header, a 6-word prolog and 3 bytes of padding, a packet below 27 bytes is refused. At least one
// context-id word is required, and fewer than the header has words.
int MessageProlog::validateHeader(const void* header)
{
    const unsigned char* p = static_cast<const unsigned char*>(header);
    const int headerWords = p[11];
    const int prologWords = loadBigEndian<std::uint16_t>(p + 8);
    const int count = p[10] & 0x3F;
    const int padding = p[10] >> 6;
    const std::uint64_t packet = loadBigEndian<std::uint32_t>(p + 4);
    if (headerWords < k_MIN_HEADER_NUM_WORDS || prologWords < headerWords ||
        packet < std::uint64_t(prologWords) * 4 + std::uint64_t(padding) || count < 1 ||
        count >= headerWords) {
        return -1;
    }
    return 0;
}

// Walks the options of the stored image and returns -1 unless they end exactly at the end of the
// prolog. With options starting at byte 24 and a total of 36, one of length 3 gives a count of 1,
// while a length of 4 would reach byte 40 and fail. Refusing length 0 also keeps the loop moving.
int MessageProlog::countOptions() const
{
    const int total = numBytes();
    int position = (headerNumWords() + contextIdNumWords()) * 4;
    if (position > total) {
        return -1;
    }
    int count = 0;
    while (position < total) {
        if (position + 4 > total) {
            return -1;
        }
        const int length = loadBigEndian<std::uint16_t>(d_image_p + position + 2);
        if (length == 0 || position + length * 4 > total) {
            return -1;
        }
        position += length * 4;
        ++count;
    }
    return count;
}

// Returns the number of bytes the prolog took from the input, 8 for a short one, or -1. The
// payload behind it is not consumed, and the caller finds it at that distance.
int MessageProlog::load(const void* bytes, std::size_t numBytes)
{
    QV_LOG_SET_CATEGORY("MessageProlog::load");
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    releaseHeapBlock();
    d_numOptions = 0;

    if (numBytes < k_SHORT_PROLOG_NUM_BYTES) {
        QV_LOG_TRACE << "Not enough bytes";
        reset();
        return -1;
    }
    // The top bit of byte 1 marks the short form. The two bits below the top one give its padding,
    // and the low four bits the minor version.
    if (in[1] & 0x80) {
        const std::uint32_t packetLength = loadBigEndian<std::uint32_t>(in + 4);
        const int padding = (in[1] >> 5) & 0x3;
        if (!isShortLengthValid(packetLength, padding)) {
            QV_LOG_TRACE << "Header validation failed";
            reset();
            return -1;
        }
        // Rebuilds a long prolog around the payload size. A short packet of 20 bytes with padding
        // 1 carries 20 - 8 - 1 = 11 bytes, which gives a long packet of 24 + 11 + 1 = 36. The
        // service code becomes 0.
        setHeader(in[0] & 0x0F, in[1] & 0x0F, loadBigEndian<std::uint16_t>(in + 2), 0,
                  packetLength - k_SHORT_PROLOG_NUM_BYTES - static_cast<std::uint32_t>(padding));
        return k_SHORT_PROLOG_NUM_BYTES;
    }
    // The header's lengths lie in bytes 4-11.
    if (numBytes < 12) {
        QV_LOG_TRACE << "Not enough bytes";
        reset();
        return -1;
    }
    if (validateHeader(in) != 0) {
        QV_LOG_TRACE << "Header validation failed";
        reset();
        return -1;
    }
    const int prologBytes = loadBigEndian<std::uint16_t>(in + 8) * 4;
    if (numBytes < static_cast<std::size_t>(prologBytes)) {
        QV_LOG_TRACE << "Not enough bytes";
        reset();
        return -1;
    }
    // The header check guarantees at least 20 bytes here, and the block was released above, as
    // reserveFresh needs.
    reserveFresh(prologBytes);
    std::memcpy(d_image_p, in, static_cast<std::size_t>(prologBytes));
    // The walk reads the lengths from the image, so it comes after the copy; a bad option list
    // discards the whole prolog.
    const int count = countOptions();
    if (count < 0) {
        reset();
        return -1;
    }
    d_numOptions = count;
    return prologBytes;
}

// Reads just the prolog from the stream, leaving the position at the payload on success. On
// failure the bytes already read stay consumed, while the object returns to the default.
int MessageProlog::load(std::streambuf& stream)
{
    QV_LOG_SET_CATEGORY("MessageProlog::load");
    releaseHeapBlock();
    d_numOptions = 0;

    unsigned char header[k_HEADER_NUM_BYTES];
    // A short prolog supplies only the first 8 bytes; the remaining header fields then come from
    // this default image.
    std::memcpy(header, k_DEFAULT_IMAGE, k_HEADER_NUM_BYTES);
    std::streamsize got = stream.sgetn(reinterpret_cast<char*>(header), 8);
    if (got < 8) {
        reset();
        return -1;
    }

    if (header[1] & 0x80) {
        const std::uint32_t packetLength = loadBigEndian<std::uint32_t>(header + 4);
        const int padding = (header[1] >> 5) & 0x3;
        if (!isShortLengthValid(packetLength, padding)) {
            QV_LOG_TRACE << "Header validation failed. ssize: " << 8;
            reset();
            return -1;
        }
        // The version and leading flags stay as received over the default
        // image; the packet length is recounted for a long header.
        storeBigEndian<std::uint32_t>(header + 4,
                                      packetLength - k_SHORT_PROLOG_NUM_BYTES + k_HEADER_NUM_BYTES);
        header[10] = static_cast<unsigned char>((header[10] & 0x3F) | (padding << 6));
        std::memcpy(d_image_p, header, k_HEADER_NUM_BYTES);
        // The copied header still says 5 words, as resizeRegion needs. adjustLengths then brings
        // the packet to its final size: a short packet of 20 bytes was recounted as 32 and becomes
        // 36.
        resizeRegion(k_HEADER_NUM_BYTES, 0, 4);
        write32(k_HEADER_NUM_BYTES, 0);
        d_image_p[10] = static_cast<unsigned char>((d_image_p[10] & 0xC0) | 1);
        adjustLengths(1);
        return k_SHORT_PROLOG_NUM_BYTES;
    }

    // Fetched only now, because in the short form the bytes after the first 8 already belong to
    // the payload.
    got = stream.sgetn(reinterpret_cast<char*>(header) + 8, k_HEADER_NUM_BYTES - 8);
    const std::streamsize total = 8 + got;
    const int headerWords = header[11];
    const int count = header[10] & 0x3F;
    const int prologWords = loadBigEndian<std::uint16_t>(header + 8);
    // A header whose context id would reach past the prolog is refused
    // here too: its words could not be read into the image.
    if (total < k_HEADER_NUM_BYTES || validateHeader(header) != 0 ||
        headerWords + count > prologWords) {
        QV_LOG_TRACE << "Header validation failed. ssize: " << static_cast<long long>(total);
        reset();
        return -1;
    }

    const int prologBytes = prologWords * 4;
    // Room for the whole prolog is made at once, so the reads below go straight into their final
    // places.
    reserveFresh(prologBytes);
    std::memcpy(d_image_p, header, k_HEADER_NUM_BYTES);

    if (headerWords > k_MIN_HEADER_NUM_WORDS) {
        QV_LOG_TRACE << "Extended header present: size=" << headerWords;
        const int extra = headerWords * 4 - k_HEADER_NUM_BYTES;
        if (stream.sgetn(reinterpret_cast<char*>(d_image_p) + k_HEADER_NUM_BYTES, extra) <
            extra) {
            QV_LOG_TRACE << "Failed to reading extended header";
            reset();
            return -1;
        }
    }
    const int contextBytes = count * 4;
    if (stream.sgetn(reinterpret_cast<char*>(d_image_p) + headerWords * 4, contextBytes) <
        contextBytes) {
        QV_LOG_TRACE << "Failed to reading contextid";
        reset();
        return -1;
    }

    int remaining = (prologWords - count - headerWords) * 4;
    // Without options the count stays at the 0 set on entry.
    if (remaining == 0) {
        return prologBytes;
    }
    int position = (headerWords + count) * 4;
    int numOptions = 0;
    do {
        unsigned char* option = d_image_p + position;
        // A short read is turned into length 0, so one test covers both a stream that ends early
        // and a length that could not advance the loop.
        const int length = stream.sgetn(reinterpret_cast<char*>(option), 4) < 4
                               ? 0
                               : loadBigEndian<std::uint16_t>(option + 2);
        if (length == 0) {
            QV_LOG_TRACE << "Can't readin option";
            reset();
            return -1;
        }
        // Checked before the value is read, so that the read stays inside the reserved block. With
        // 8 bytes left, a length of 3 gives -4 and is refused.
        remaining -= length * 4;
        if (remaining < 0) {
            QV_LOG_TRACE << "Bad option length:" << length
                         << " type=" << loadBigEndian<std::uint16_t>(option);
            reset();
            return -1;
        }
        const int valueBytes = (length - 1) * 4;
        if (stream.sgetn(reinterpret_cast<char*>(option) + 4, valueBytes) < valueBytes) {
            QV_LOG_TRACE << "Failed to readin option data";
            reset();
            return -1;
        }
        ++numOptions;
        position += length * 4;
    } while (remaining >= 4);
    // The count is stored only after every option has been read; each failure above goes through
    // reset(), which leaves it at 0.
    d_numOptions = numOptions;
    QV_LOG_TRACE << "numOptions=" << numOptions;
    return prologBytes;
}

std::ostream& MessageProlog::print(std::ostream& stream, int level, int spacesPerLevel,
                                   const OptionPrinter& optionPrinter) const
{
    // The sign of spacesPerLevel selects the layout and its size the indentation: a negative value
    // puts all items on one line.
    const int spaces = spacesPerLevel < 0 ? -spacesPerLevel : spacesPerLevel;
    // A negative level leaves out the indentation before the first line, for callers that have
    // already placed the cursor; its absolute value still indents the rest.
    if (level < 0) {
        level = -level;
    }
    else {
        stream << std::string(static_cast<std::size_t>(level) * spaces, ' ');
    }
    stream << std::dec << '\n' << "MessageProlog = [";

    const bool oneLine = spacesPerLevel < 0;
    if (!oneLine) {
        stream << '\n';
    }
    const std::string itemIndent(static_cast<std::size_t>(level + 1) * spaces, ' ');
    bool first = true;
    // Starts an item: its indentation, or one blank on a single line after
    // the first item.
    auto startItem = [&]() -> std::ostream& {
        if (oneLine && !first) {
            stream << ' ';
        }
        else {
            stream << itemIndent;
        }
        first = false;
        return stream;
    };
    auto endItem = [&]() {
        if (!oneLine) {
            stream << '\n';
        }
    };

    startItem() << "Version = " << majorVersion() << '.' << minorVersion();
    endItem();
    startItem() << "messageType = " << messageType() << '(' << MessageType::toString(messageType())
                << ')';
    endItem();
    startItem() << "serviceCode = " << serviceCode() << '('
                << ServiceCode::toString(static_cast<int>(serviceCode())) << ')';
    endItem();
    startItem() << "packetNumBytes = " << packetNumBytes();
    endItem();
    startItem() << "prologNumWords = " << prologNumWords();
    endItem();
    startItem() << "headerNumWords = " << headerNumWords();
    endItem();
    startItem() << "payloadNumBytes = " << payloadNumBytes();
    endItem();

    startItem() << "contextId = ";
    // A single word prints as a decimal number. Other ids print byte by byte in hex without
    // leading zeros, so the byte 0x0A appears as "a".
    if (contextIdNumWords() == 1) {
        stream << contextId();
    }
    else {
        stream << std::hex << std::nouppercase;
        const unsigned char* words = contextIdWords();
        for (int i = 0; i < contextIdNumWords() * 4; ++i) {
            // The cast makes the byte print as a number; as an unsigned char it would print as a
            // character.
            stream << static_cast<unsigned>(words[i]) << ' ';
        }
        stream << std::dec;
    }
    endItem();

    startItem() << "flags = ";
    if (flags() == 0) {
        stream << "none";
    }
    else {
        static const char* const k_FLAG_NAMES[] = {"partial", "ackRequested", "setupCircuit",
                                                   "sourceRoute", "buildAddrStack"};
        stream << '[';
        // Bit n goes with name n, so flags of 3 print as "[partial ackRequested ]"; higher bits
        // have no name here and are not shown.
        for (int bit = 0; bit < 5; ++bit) {
            if (flags() & (1 << bit)) {
                stream << k_FLAG_NAMES[bit] << ' ';
            }
        }
        stream << ']';
    }
    endItem();

    startItem() << "leadingFlags = ";
    if (leadingFlags() == 0) {
        stream << "none";
    }
    else {
        stream << '[';
        if (leadingFlags() & k_SHORT_PROLOG_FLAG) {
            stream << "shortProlog ";
        }
        stream << ']';
    }
    endItem();

    // Without a printer no options are shown at all.
    if (optionPrinter && d_numOptions > 0) {
        const OptionIterator end = endOptions();
        for (OptionIterator it = begin(); !(it == end); ++it) {
            // A false result tells that the printer did not handle the option, and its type and
            // size are then printed instead.
            if (!optionPrinter(stream, it, level, spacesPerLevel)) {
                startItem() << "[optionType = " << it.type() << ", optionNumWords = "
                            << it.numWords() << ']';
                endItem();
            }
        }
    }

    if (oneLine) {
        stream << std::string(static_cast<std::size_t>(level) * spaces, ' ') << ']';
    }
    else {
        stream << std::string(static_cast<std::size_t>(level) * spaces, ' ') << "]\n";
    }
    return stream << std::flush;
}

std::ostream& operator<<(std::ostream& stream, const MessageProlog& prolog)
{
    // Level 0 with one space per level gives the single-line form used in log messages; print
    // still starts it with a line break.
    return prolog.print(stream, 0, -1);
}

}  // namespace qvlink::api
