/*
 * Converts messages between the V0 wire form, a header in a buffer chain followed by a body and an
 * optional tail block, and a prolog with a separate payload. Both directions start by copying the
 * header out of the chain, and its form bit decides the header size and field offsets used from
 * then on. Reading splits the body into request prefix, payload and tails, and turns what the
 * prolog has no field for into options. Writing sorts those options back into header fields,
 * prefix and tails, appends the parts in wire order and stores the header last, once the length is
 * known.
 */
#include "groups/api/wire/legacymessage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/buffers/blobutil.h"
#include "foundation/logging/log.h"
#include "foundation/system/assert.h"
#include "foundation/system/byteorder.h"

namespace qvlink::api {
namespace {

using foundation::loadBigEndian;
using foundation::storeBigEndian;

using foundation::PooledBufferChain;

constexpr int k_SHORT = LegacyMessageUtil::k_SHORT_HEADER_NUM_BYTES;
constexpr int k_LONG = LegacyMessageUtil::k_LONG_HEADER_NUM_BYTES;

// Header byte offsets.
constexpr int k_TYPE = 0;
constexpr int k_LENGTH = 4;
// Four raw bytes that both directions keep in their wire order.
constexpr int k_CONTEXT_ID = 8;
constexpr int k_TIMEOUT = 13;
// Bit 0 of this byte picks the short or the long header. The byte lies inside the short size, so
// it can be tested before the full size is known.
constexpr int k_FORM = 14;
constexpr int k_SHORT_MISC = 16;
constexpr int k_SHORT_SERVICE_CODE = 20;
constexpr int k_LONG_ADDRESS_A = 16;
constexpr int k_LONG_ADDRESS_B = 20;
constexpr int k_LONG_ADDRESS_C = 28;
constexpr int k_LONG_ADDRESS_D = 32;
constexpr int k_LONG_MISC = 36;
constexpr int k_LONG_CPU_USER_ID = 40;
constexpr int k_LONG_SERVICE_CODE = 52;
constexpr int k_LONG_SERVICE_KEY = 56;

constexpr int k_SERVICE_KEY_NUM_BYTES = 32;

// Option types.
constexpr std::uint16_t k_OPTION_ADDR_PAIR = 1;
constexpr std::uint16_t k_OPTION_TIMEOUT = 2;
constexpr std::uint16_t k_OPTION_SERVICE_KEY = 3;
constexpr int k_PROTOCOL_OPTION_END = 1024;
// Tail type t travels as option 1025 + t: tail 22 becomes option 1047, and types 0 to 1023 fill
// the range up to 2048.
constexpr int k_TAIL_OPTION_START = 1025;
constexpr int k_TAIL_OPTION_END = 2048;
constexpr std::uint16_t k_OPTION_MISC_VALUE = 2049;
constexpr std::uint16_t k_OPTION_CPU_USER_ID = 2050;
constexpr int k_V0_HEADER_OPTION_END = 3072;

// Tail types with a meaning of their own.
constexpr int k_TAIL_ENCODING_WORD = 21;
// The one tail type that is padded rather than skipped when its length is not a multiple of 4.
constexpr int k_TAIL_FEATURE_USAGE = 22;

constexpr std::uint32_t k_CLIENTREQUEST = 950;
constexpr std::uint32_t k_REQUEST = 1214;

// Copies 4 bytes in reverse order.
void copyReversed(unsigned char* to, const unsigned char* from)
{
    to[0] = from[3];
    to[1] = from[2];
    to[2] = from[1];
    to[3] = from[0];
}

// The OR of the four bytes is zero just when each byte is zero, so byte order does not matter.
bool isZeroWord(const unsigned char* p)
{
    return (p[0] | p[1] | p[2] | p[3]) == 0;
}

bool isClientRequest(std::uint32_t type)
{
    return type == k_CLIENTREQUEST || type == k_REQUEST;
}

// The service codes whose short client requests carry the service key.
bool hasServiceKey(std::uint32_t serviceCode)
{
    // Both directions consult this list, so a code added or removed here moves the start of the
    // payload by 32 bytes for reader and writer alike.
    switch (serviceCode) {
      case 3:
      case 7:
      case 8:
      case 28:
      case 30:
      case 46:
        return true;
      default:
        return false;
    }
}

// Callers compute positions in 64 bits so that sums of wire values cannot overflow. The values are
// narrowed to int here, so they must already have been checked against the chain's length.
void copyOut(const PooledBufferChain& chain, void* destination, std::int64_t length,
             std::int64_t offset)
{
    chain.copyOut(static_cast<char*>(destination), static_cast<int>(length),
                  static_cast<int>(offset));
}

// A V0 header copied out of a chain.
struct Header {
    unsigned char d_bytes[k_LONG] = {};
    // Set by read() from the form bit, so it has no meaning until read() has returned true.
    int d_numBytes = 0;

    bool isShort() const { return (d_bytes[k_FORM] & 1) != 0; }
    int miscOffset() const { return isShort() ? k_SHORT_MISC : k_LONG_MISC; }
    int serviceCodeOffset() const { return isShort() ? k_SHORT_SERVICE_CODE : k_LONG_SERVICE_CODE; }
    std::uint32_t word(int offset) const { return loadBigEndian<std::uint32_t>(d_bytes + offset); }

    // Reads the header at `offset`; false when the chain does not hold it.
    bool read(const PooledBufferChain& chain, int offset)
    {
        const std::int64_t available = std::int64_t(chain.length()) - offset;
        if (offset < 0 || available < k_SHORT) {
            return false;
        }
        // The short part comes first because it holds the form bit; the rest of a long header is
        // fetched after a second check that the chain has enough bytes.
        copyOut(chain, d_bytes, k_SHORT, offset);
        d_numBytes = isShort() ? k_SHORT : k_LONG;
        if (available < d_numBytes) {
            return false;
        }
        if (d_numBytes == k_LONG) {
            copyOut(chain, d_bytes + k_SHORT, k_LONG - k_SHORT, std::int64_t(offset) + k_SHORT);
        }
        return true;
    }
};

// Step one of both conversions from V0: version 0.0, the V0 type (its low 16
// bits), service code and context id.
void convertHeaderFields(MessageProlog* prolog, const Header& header)
{
    prolog->setVersion(0, 0);
    // convertToV0 writes the type back as a 32-bit word, so the upper 16 bits of a V0 type do not
    // survive a round trip.
    prolog->setMessageType(static_cast<std::uint16_t>(header.word(k_TYPE)));
    prolog->setServiceCode(header.word(header.serviceCodeOffset()));
    // The V0 bytes 8-11 stay as they stand: read as the big-endian number
    // the prolog stores them as.
    const std::uint32_t contextId = header.word(k_CONTEXT_ID);
    prolog->setContextId(&contextId, 1);
}

// The entries of a tail block, copied out of the message, walked one at a
// time. An entry is valid while its length is not negative and its data
// lies inside the copied bytes.
class LegacyTailIterator {
  public:
    // The block at `blockOffset` bytes from the message's start; `numEntryBytes`
    // bytes of entries follow its two words.
    LegacyTailIterator(const PooledBufferChain& chain, std::int64_t blockStart, int numEntryBytes,
                       std::uint32_t count, foundation::Allocator* allocator)
    : d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
    , d_end(numEntryBytes)
    , d_count(count)
    {
        // With no entry bytes nothing is allocated, and position(0) then finds no room for an
        // entry and leaves the iterator invalid.
        if (d_end > 0) {
            d_entries = static_cast<unsigned char*>(
                d_allocator_p->allocate(static_cast<std::uint64_t>(d_end)));
            // blockStart is an offset in the chain, not in the message. The 8 skipped bytes are
            // the block's length word and count word.
            copyOut(chain, d_entries, d_end, blockStart + 8);
        }
        position(0);
    }
    ~LegacyTailIterator() { d_allocator_p->deallocate(d_entries); }
    LegacyTailIterator(const LegacyTailIterator&) = delete;
    LegacyTailIterator& operator=(const LegacyTailIterator&) = delete;

    // A count of 0 sets no limit: the walk then goes on until the entries run out. Otherwise it
    // stops after count entries even if bytes are left.
    bool valid() const { return d_valid && (d_count == 0 || d_seen < d_count); }
    // An entry is a 2-byte type, a 2-byte length and then the data, which is why data() adds 4.
    // Call these accessors only while valid() is true.
    int type() const { return loadBigEndian<std::uint16_t>(d_entries + d_position); }
    int length() const { return d_length; }
    const unsigned char* data() const { return d_entries + d_position + 4; }

    void next()
    {
        ++d_seen;
        // Steps over the 4-byte entry head and the data: an entry at 0 with length 8 is followed
        // by one at 12.
        position(d_position + 4 + d_length);
    }

  private:
    void position(int at)
    {
        d_position = at;
        d_valid = false;
        if (at + 4 > d_end) {
            return;
        }
        // The length is read as signed, so 0x8000 and above come out negative and end the walk
        // instead of moving it onward.
        d_length = static_cast<std::int16_t>(loadBigEndian<std::uint16_t>(d_entries + at + 2));
        d_valid = d_length >= 0 && at + 4 + d_length <= d_end;
    }

    foundation::Allocator* d_allocator_p;
    unsigned char* d_entries = nullptr;
    int d_end;
    std::uint32_t d_count;
    std::uint32_t d_seen = 0;
    int d_position = 0;
    int d_length = 0;
    bool d_valid = false;
};

// Carries the tails of the block at `tailOffset - header length` bytes into
// the payload into the prolog. False when an option cannot be added.
bool convertTails(MessageProlog* prolog, const PooledBufferChain& chain, int messageOffset,
                  const Header& header, std::int64_t messageLength, std::int64_t tailOffset,
                  foundation::Allocator* allocator)
{
    QV_LOG_SET_CATEGORY("MessageUtil::convertFromV0");
    const std::int64_t region = messageLength - header.d_numBytes;  // payload and tails
    const std::int64_t a = tailOffset - header.d_numBytes;
    // An offset inside the header, or too near the end for the two leading words, means there is
    // no tail block. That is not an error: the message converts without tails.
    if (a < 0 || a + 8 > region) {
        return true;
    }
    const std::int64_t blockStart = std::int64_t(messageOffset) + header.d_numBytes + a;
    unsigned char words[8];
    copyOut(chain, words, 8, blockStart);
    const std::int64_t blockLength = loadBigEndian<std::int32_t>(words);
    const std::uint32_t count = loadBigEndian<std::uint32_t>(words + 4);
    // The block length counts the count word and the entries but not itself, hence a + 4 +
    // blockLength. A block that breaks these limits is ignored as a whole, and the conversion goes
    // on.
    if (blockLength < 1 || blockLength > LegacyMessageUtil::k_MAX_TAIL_BLOCK_NUM_BYTES ||
        a + 4 + blockLength > region || (count & 0x80000000u) != 0) {
        return true;
    }

    LegacyTailIterator tail(chain, blockStart, static_cast<int>(std::max<std::int64_t>(0, blockLength - 4)),
                            count, allocator);
    // The 4 extra bytes leave room for padding a length up to the next multiple of 4.
    unsigned char value[LegacyMessageUtil::k_MAX_TAIL_BLOCK_NUM_BYTES + 4];
    for (; tail.valid(); tail.next()) {
        const int type = tail.type();
        const int length = tail.length();
        int numBytes = length;
        // Option values are counted in 4-byte words, so another length cannot be expressed without
        // padding.
        if (length % 4 != 0) {
            if (type != k_TAIL_FEATURE_USAGE) {
                QV_LOG_WARN << "Skipping misaligned tail type:" << type << " length:" << length;
                continue;
            }
            QV_LOG_WARN << "null padding V0 FEATURE_USAGE tail:" << type << " length:" << length;
            // A length of 6 becomes 8, so the option gets two words whose last two bytes are zeros
            // from the memset below.
            numBytes = (length + 3) / 4 * 4;
        }
        if (type == k_TAIL_ENCODING_WORD) {
            // Bytes 16-19 of the prolog, with the last two swapped. An empty
            // tail carries nothing.
            if (length >= 4) {
                const unsigned char* data = tail.data();
                const unsigned char bytes[4] = {data[0], data[1], data[3], data[2]};
                // This tail goes into the prolog itself and not into an option; convertToV0
                // rebuilds it from the same bytes with the same swap.
                prolog->setEncodingWord(bytes);
            }
            continue;
        }
        const int optionType = k_TAIL_OPTION_START + type;
        // Tail types above 64510 would pass 65535 once 1025 is added, and the 16-bit cast below
        // would turn them into another option.
        if (optionType > 0xFFFF) {
            // No option type can carry this tail.
            continue;
        }
        std::memset(value, 0, static_cast<std::size_t>(numBytes));
        std::memcpy(value, tail.data(), static_cast<std::size_t>(length));
        if (!prolog->addOption(static_cast<std::uint16_t>(optionType), value,
                               static_cast<std::uint16_t>(numBytes / 4))) {
            return false;
        }
    }
    return true;
}

// Shares `length` bytes of the chain from `start` into the payload and sets
// the prolog's payload length. False when the chain does not hold them.
bool sharePayload(MessageProlog* prolog, foundation::Blob* payload, const PooledBufferChain& chain,
                  std::int64_t start, std::int64_t length)
{
    // Must come before the casts to int below: once both ends are known to lie in the chain, the
    // narrowed values are exact.
    if (start < 0 || start + length > chain.length()) {
        return false;
    }
    foundation::BlobUtil::append(payload, chain.blob(), static_cast<int>(start),
                                 static_cast<int>(length));
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(length));
    return true;
}

// Reads the view's header and checks that the whole message lies in the
// chain.
bool readMessage(Header* header, std::int64_t* messageLength, const LegacyMessageView& view)
{
    const PooledBufferChain* chain = view.chain().get();
    if (!chain || !header->read(*chain, view.offset())) {
        return false;
    }
    *messageLength = header->word(k_LENGTH);
    // The length word is unsigned and held in 64 bits, so even 4294967295 stays positive and the
    // sum cannot wrap. A length smaller than the header, zero included, is refused.
    return *messageLength >= header->d_numBytes &&
           std::int64_t(view.offset()) + *messageLength <= chain->length();
}

}  // namespace

// ---- LegacyMessageView ----

LegacyMessageView::LegacyMessageView(std::shared_ptr<foundation::PooledBufferChain> chain,
                                     int offset)
: d_chain(std::move(chain))
, d_offset(offset)
{
}

// Gives the chain exactly one header, zero but for its length and form bit, in place of what it
// held. convertToV0 needs such a header to be there, since it reads the form and the starting
// length from it.
LegacyMessageView LegacyMessageView::makeShortHeader(
    std::shared_ptr<foundation::PooledBufferChain> chain)
{
    unsigned char header[k_SHORT] = {};
    storeBigEndian<std::uint32_t>(header + k_LENGTH, k_SHORT);
    header[k_FORM] = 1;
    // The length is set first so that the bytes replace() overwrites exist.
    chain->setLength(k_SHORT);
    chain->replace(0, reinterpret_cast<const char*>(header), k_SHORT);
    return LegacyMessageView(std::move(chain), 0);
}

std::uint32_t LegacyMessageView::word(int byteOffset) const
{
    // Requiring a whole short header covers the offsets the accessors pass (0, 4 and 12). A view
    // without a chain, or with too few bytes, reads as 0.
    if (!d_chain || std::int64_t(d_chain->length()) - d_offset < k_SHORT) {
        return 0;
    }
    unsigned char bytes[4];
    copyOut(*d_chain, bytes, 4, std::int64_t(d_offset) + byteOffset);
    return loadBigEndian<std::uint32_t>(bytes);
}

std::uint32_t LegacyMessageView::messageType() const
{
    return word(k_TYPE);
}

std::uint32_t LegacyMessageView::messageLength() const
{
    return word(k_LENGTH);
}

bool LegacyMessageView::isShortForm() const
{
    // In the big-endian word at 12, byte 14 is bits 8 to 15, so the shift by 8 brings its bit 0
    // down. A released view reads as 0 and so reports the long form.
    return ((word(12) >> 8) & 1) != 0;  // byte 14, bit 0
}

void LegacyMessageView::setMessageType(std::uint32_t type)
{
    unsigned char bytes[4];
    storeBigEndian<std::uint32_t>(bytes, type);
    // Writes into the chain itself, so other holders of the chain see the new type. Unlike the
    // getters this needs a view that still has its chain, so it must not follow release().
    d_chain->replace(d_offset + k_TYPE, reinterpret_cast<const char*>(bytes), 4);
}

void LegacyMessageView::release()
{
    // Drops this view's reference only; the bytes live on while something else holds the chain.
    d_chain.reset();
}

// ---- LegacyMessageUtil ----

bool LegacyMessageUtil::needsFullV0Conversion(unsigned int messageType)
{
    // For these types the header's misc word is the offset of the tail block; for others it is a
    // plain value carried as an option. Both directions rely on this list.
    switch (messageType) {
      case 950:
      case 1037:
      case 1038:
      case 1058:
      case 1059:
      case 1214:
      case 1215:
        return true;
      default:
        return false;
    }
}

int LegacyMessageUtil::convertFromV0(MessageProlog* prolog, foundation::Blob* payload,
                                     const LegacyMessageView& view,
                                     foundation::Allocator* allocator)
{
    QV_LOG_SET_CATEGORY("MessageUtil::convertFromV0");
    // The payload must come in empty, because the bytes are appended to it while the prolog's
    // payload length counts just this message's share.
    QV_ASSERT_OPT(payload->dataLength() == 0);
    Header header;
    std::int64_t messageLength = 0;
    if (!readMessage(&header, &messageLength, view)) {
        return -1;
    }
    const PooledBufferChain& chain = *view.chain();
    const int headerLength = header.d_numBytes;
    const std::uint32_t type = header.word(k_TYPE);
    const std::uint32_t serviceCode = header.word(header.serviceCodeOffset());
    const bool tailCarrying = needsFullV0Conversion(type);
    // Read as signed, so a word with its top bit set is negative and counts as no tail block.
    const std::int64_t tailOffset = static_cast<std::int32_t>(header.word(header.miscOffset()));

    // 1. Header fields.
    convertHeaderFields(prolog, header);

    // 2. Tails.
    if (tailCarrying && !convertTails(prolog, chain, view.offset(), header, messageLength,
                                      tailOffset, allocator)) {
        return -1;
    }

    // 3. Payload length: up to the tail block, or everything after the
    // header. A tail offset beyond the message would share bytes that are
    // not the message's.
    std::int64_t n = messageLength - headerLength;
    if (tailCarrying && tailOffset > 0) {
        n = tailOffset - headerLength;
        if (n == 0) {
            n = messageLength - headerLength;
        }
    }
    // n is negative when the tail offset points into the header. The second test refuses an offset
    // past the message's end, so the copies below stay inside the message.
    if (n < 0 || (tailCarrying && tailOffset > messageLength)) {
        QV_LOG_WARN << "bad payload length:" << static_cast<long long>(n);
        return -1;
    }

    // 4. The client request's prefix.
    std::int64_t start = std::int64_t(view.offset()) + headerLength;
    const bool shortClientRequest = header.isShort() && isClientRequest(type);
    bool haveCpuUserId = false;
    bool haveServiceKey = false;
    unsigned char cpuUserId[4] = {};
    unsigned char serviceKey[k_SERVICE_KEY_NUM_BYTES] = {};
    // An empty body is accepted without a prefix and yields neither the user id option nor the key
    // option.
    if (shortClientRequest && n > 0) {
        if (n < 4) {
            QV_LOG_WARN << "Short CLIENTREQUEST, too short! len=" << static_cast<long long>(n);
            return -1;
        }
        copyOut(chain, cpuUserId, 4, start);
        haveCpuUserId = true;
        start += 4;
        n -= 4;
        // For service code 3 and n = 140, the user id takes 4 bytes and the key 32, leaving a
        // payload of 104 bytes that starts 36 bytes after the header.
        if (hasServiceKey(serviceCode)) {
            if (n < k_SERVICE_KEY_NUM_BYTES) {
                QV_LOG_WARN << "Payload not big enough:" << static_cast<long long>(n);
                return -1;
            }
            copyOut(chain, serviceKey, k_SERVICE_KEY_NUM_BYTES, start);
            haveServiceKey = true;
            start += k_SERVICE_KEY_NUM_BYTES;
            n -= k_SERVICE_KEY_NUM_BYTES;
        }
    }

    // 5. The payload, shared with the chain.
    if (n > 0 && !sharePayload(prolog, payload, chain, start, n)) {
        return -1;
    }

    // 6. Options from the header.
    const unsigned char* bytes = header.d_bytes;
    // Once one option cannot be added the later ones are skipped and the result is -1. By then the
    // prolog already holds header fields and perhaps options, so it may be changed even on
    // failure.
    bool added = true;
    if (!header.isShort()) {
        if (!isZeroWord(bytes + k_LONG_ADDRESS_A) || !isZeroWord(bytes + k_LONG_ADDRESS_B) ||
            !isZeroWord(bytes + k_LONG_ADDRESS_C) || !isZeroWord(bytes + k_LONG_ADDRESS_D)) {
            unsigned char words[16];
            // The option's four words are address C reversed, A reversed, D and B. convertToV0
            // undoes exactly this order, so the two must change together.
            copyReversed(words, bytes + k_LONG_ADDRESS_C);
            copyReversed(words + 4, bytes + k_LONG_ADDRESS_A);
            std::memcpy(words + 8, bytes + k_LONG_ADDRESS_D, 4);
            std::memcpy(words + 12, bytes + k_LONG_ADDRESS_B, 4);
            added = added && prolog->addOption(k_OPTION_ADDR_PAIR, words, 4);
        }
        // Added for each long header even when the key is all zeros, unlike the addresses and the
        // user id, which are left out when zero.
        added = added && prolog->addOption(k_OPTION_SERVICE_KEY, bytes + k_LONG_SERVICE_KEY,
                                           k_SERVICE_KEY_NUM_BYTES / 4);
        if (!isZeroWord(bytes + k_LONG_CPU_USER_ID)) {
            added = added && prolog->addOption(k_OPTION_CPU_USER_ID, bytes + k_LONG_CPU_USER_ID, 1);
        }
    }
    else if (shortClientRequest) {
        if (haveCpuUserId) {
            unsigned char word[4];
            // The prefix holds the id in the opposite byte order to the long header's field, which
            // is copied as it is.
            copyReversed(word, cpuUserId);
            added = added && prolog->addOption(k_OPTION_CPU_USER_ID, word, 1);
        }
        if (haveServiceKey) {
            added = added && prolog->addOption(k_OPTION_SERVICE_KEY, serviceKey,
                                               k_SERVICE_KEY_NUM_BYTES / 4);
        }
    }
    // For tail-carrying types this word is an offset in the old layout, of no use as a value, and
    // convertToV0 computes a new one.
    if (!tailCarrying) {
        added = added && prolog->addOption(k_OPTION_MISC_VALUE, bytes + header.miscOffset(), 1);
    }
    if (bytes[k_TIMEOUT] != 0) {
        unsigned char word[4];
        // The option counts in units a quarter the size of the header byte's: 30 becomes 120. The
        // largest byte, 255, gives 1020, which convertToV0 divides back to 255.
        storeBigEndian<std::uint32_t>(word, std::uint32_t(bytes[k_TIMEOUT]) * 4);
        added = added && prolog->addOption(k_OPTION_TIMEOUT, word, 1);
    }
    return added ? 0 : -1;
}

// The short path: header fields and payload, with no options and no tails. The whole body after
// the header is payload, and an empty body is a failure here, where convertFromV0 accepts one.
int LegacyMessageUtil::convertTickFromV0(MessageProlog* prolog, foundation::Blob* payload,
                                         const LegacyMessageView& view)
{
    QV_ASSERT_OPT(payload->dataLength() == 0);
    Header header;
    std::int64_t messageLength = 0;
    if (!readMessage(&header, &messageLength, view)) {
        return -1;
    }
    convertHeaderFields(prolog, header);
    const std::int64_t n = messageLength - header.d_numBytes;
    if (n <= 0 ||
        !sharePayload(prolog, payload, *view.chain(), std::int64_t(view.offset()) + header.d_numBytes,
                      n)) {
        return -1;
    }
    return 0;
}

int LegacyMessageUtil::convertToV0(LegacyMessageView* view, const MessageProlog& prolog,
                                   const foundation::Blob& payload)
{
    QV_LOG_SET_CATEGORY("MessageUtil::convertToV0");
    PooledBufferChain* chain = view->chain().get();
    Header header;
    if (!chain || !header.read(*chain, view->offset())) {
        return -1;
    }
    // Work is done on a copy of the chain's header, so bytes that nothing below sets keep the
    // values they had there.
    unsigned char* bytes = header.d_bytes;
    const bool isShort = header.isShort();
    const std::uint32_t type = prolog.messageType();
    const std::uint32_t serviceCode = prolog.serviceCode();
    // Starts from the length already in the header and grows with each append, so it is also the
    // message offset at which the next part lands.
    std::uint32_t messageLength = header.word(k_LENGTH);
    // Appending goes to the end of the chain, so the view's message must be the last thing in it.
    auto append = [&](const void* data, int length) {
        chain->append(static_cast<const char*>(data), length);
        messageLength += static_cast<std::uint32_t>(length);
    };

    // 1-2. Type, service code and context id.
    storeBigEndian<std::uint32_t>(bytes + k_TYPE, type);
    storeBigEndian<std::uint32_t>(bytes + header.serviceCodeOffset(), serviceCode);
    // The V0 header has room for one word. This return comes before the first append, so the chain
    // is still unchanged.
    if (prolog.contextIdNumWords() != 1) {
        QV_LOG_WARN << "Contextid too long:" << prolog.contextIdNumWords();
        return -1;
    }
    std::memcpy(bytes + k_CONTEXT_ID, prolog.contextIdWords(), 4);

    // 3. Header fields from the protocol and V0-header options. Values
    // shorter than a field fill only their part of it.
    const bool shortClientRequest = isShort && isClientRequest(type);
    const bool keyedService = shortClientRequest && hasServiceKey(serviceCode);
    bool haveCpuUserId = false;
    bool haveServiceKey = false;
    unsigned char serviceKey[k_SERVICE_KEY_NUM_BYTES] = {};
    const OptionIterator end = prolog.endOptions();
    for (OptionIterator it = prolog.begin(); !(it == end); ++it) {
        const int optionType = it.type();
        const int valueBytes = it.numWords() * 4;
        const unsigned char* value = it.value();
        // Tail options, 1025 to 2048, wait for the second loop. Values under one word are dropped
        // here, so each case below may read 4 bytes unchecked.
        if (!((optionType >= 1 && optionType <= k_PROTOCOL_OPTION_END) ||
              (optionType >= k_OPTION_MISC_VALUE && optionType <= k_V0_HEADER_OPTION_END)) ||
            valueBytes < 4) {
            continue;
        }
        switch (optionType) {
          case k_OPTION_ADDR_PAIR:
            if (!isShort && valueBytes >= 16) {
                copyReversed(bytes + k_LONG_ADDRESS_C, value);
                copyReversed(bytes + k_LONG_ADDRESS_A, value + 4);
                std::memcpy(bytes + k_LONG_ADDRESS_D, value + 8, 4);
                std::memcpy(bytes + k_LONG_ADDRESS_B, value + 12, 4);
            }
            break;
          case k_OPTION_TIMEOUT:
            bytes[k_TIMEOUT] =
                static_cast<unsigned char>((loadBigEndian<std::uint32_t>(value) / 4) & 0xFF);
            break;
          case k_OPTION_SERVICE_KEY: {
            // A value shorter than 32 bytes leaves the rest of a long header's key field as it
            // was, while a short request's key is filled up with zeros.
            const std::size_t n =
                std::min<std::size_t>(k_SERVICE_KEY_NUM_BYTES, static_cast<std::size_t>(valueBytes));
            if (!isShort) {
                std::memcpy(bytes + k_LONG_SERVICE_KEY, value, n);
            }
            else if (keyedService) {
                // Clears what an earlier key option may have left, so a shorter later one replaces
                // it entirely. The key is held back because the user id must come before it
                // whatever the order of the options.
                std::memset(serviceKey, 0, sizeof serviceKey);
                std::memcpy(serviceKey, value, n);
                haveServiceKey = true;
            }
            break;
          }
          case k_OPTION_MISC_VALUE:
            std::memcpy(bytes + header.miscOffset(), value, 4);
            break;
          case k_OPTION_CPU_USER_ID:
            if (!isShort) {
                std::memcpy(bytes + k_LONG_CPU_USER_ID, value, 4);
            }
            else if (shortClientRequest) {
                unsigned char word[4];
                copyReversed(word, value);
                // Goes out at once, which puts it ahead of the key and the payload, both appended
                // after this loop.
                append(word, 4);
                haveCpuUserId = true;
            }
            break;
          default:
            break;
        }
    }

    // 4. The client request's prefix, then the payload.
    if (shortClientRequest && !haveCpuUserId) {
        const unsigned char zero[4] = {};
        append(zero, 4);
    }
    if (haveServiceKey) {
        append(serviceKey, k_SERVICE_KEY_NUM_BYTES);
    }
    int remaining = payload.dataLength();
    for (int i = 0; remaining > 0 && i < payload.numDataBuffers(); ++i) {
        // The last buffer may be only partly used: 5000 bytes in buffers of 4096 are appended as
        // 4096 and then 904.
        const int length = std::min(remaining, payload.buffer(i).size());
        append(payload.buffer(i).data(), length);
        remaining -= length;
    }

    // 5. The tail block.
    if (needsFullV0Conversion(type)) {
        std::vector<unsigned char, foundation::StlAllocator<unsigned char>> tails;
        const bool carriesEncodingWord =
            (type == 1214 || type == 1215 || type == 1058 || type == 1059) &&
            !(serviceCode >= 8192 && serviceCode <= 9983);
        // Having options of whatever type is enough to write a block. If none of them is a tail
        // option, it consists of just the length word 4 and the count 0.
        if (carriesEncodingWord || prolog.numOptions() > 0) {
            // The length so far is where the block will begin, so this must precede its append. It
            // also overrides a misc value option stored by the first loop.
            storeBigEndian<std::uint32_t>(bytes + header.miscOffset(), messageLength);
            tails.resize(8);
            storeBigEndian<std::uint32_t>(&tails[0], 4);
            storeBigEndian<std::uint32_t>(&tails[4], 0);
        }
        if (carriesEncodingWord) {
            const unsigned char* word = prolog.data() + 16;
            const unsigned char entry[8] = {0, k_TAIL_ENCODING_WORD, 0, 4,
                                            word[0], word[1], word[3], word[2]};
            tails.insert(tails.end(), entry, entry + 8);
            // 12 is the 4-byte count word plus this 8-byte entry; the length word itself is not
            // counted.
            storeBigEndian<std::uint32_t>(&tails[0], 12);
            storeBigEndian<std::uint32_t>(&tails[4], 1);
        }
        for (OptionIterator it = prolog.begin(); !(it == end); ++it) {
            const int optionType = it.type();
            if (optionType < k_TAIL_OPTION_START || optionType > k_TAIL_OPTION_END) {
                continue;
            }
            const int valueBytes = it.numWords() * 4;
            // The entry's length field has 16 bits, and values are whole words, so 65532 bytes is
            // the most that fits.
            if (valueBytes > 0xFFFF) {
                QV_LOG_WARN << "Tail option too long for V0:" << optionType
                            << " length:" << valueBytes;
                return -1;
            }
            unsigned char entry[4];
            storeBigEndian<std::uint16_t>(entry, optionType - k_TAIL_OPTION_START);
            storeBigEndian<std::uint16_t>(entry + 2, valueBytes);
            tails.insert(tails.end(), entry, entry + 4);
            tails.insert(tails.end(), it.value(), it.value() + valueBytes);
            // With the encoding word present, a tail option of two words raises the length from 12
            // to 24 and the count to 2; the block then takes 28 bytes, its length word included.
            storeBigEndian<std::uint32_t>(&tails[0], loadBigEndian<std::uint32_t>(&tails[0]) + 4 +
                                                         static_cast<std::uint32_t>(valueBytes));
            storeBigEndian<std::uint32_t>(&tails[4], loadBigEndian<std::uint32_t>(&tails[4]) + 1);
        }
        if (!tails.empty()) {
            append(tails.data(), static_cast<int>(tails.size()));
        }
    }

    // 6. The header with the final length.
    storeBigEndian<std::uint32_t>(bytes + k_LENGTH, messageLength);
    // Written last because the length, the misc word and the option fields are not settled until
    // all parts are appended. It overwrites the old header in place, so the size stays the same.
    chain->replace(view->offset(), reinterpret_cast<const char*>(bytes), header.d_numBytes);
    return 0;
}

}  // namespace qvlink::api
