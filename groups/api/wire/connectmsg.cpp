/*
 * Encodes and decodes the negotiation payload, the version text and the legacy header. ConnectMsg
 * keeps its fixed part in wire order, so the accessors convert byte order on each use while write
 * and load copy that part whole. The version functions turn four bytes into padded text and back,
 * and parseMsgHeader gathers a header that may be spread over several buffers. Lengths taken from
 * received bytes are checked before the data they describe is read.
 */
#include "groups/api/wire/connectmsg.h"

#include <cstdio>
#include <cstring>

#include "foundation/system/byteorder.h"

namespace qvlink::api {

namespace {

using foundation::loadBigEndian;
using foundation::storeBigEndian;

bool isWhiteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The low byte of the decimal number at the start of [begin, end) (after
// white space and an optional sign); 0 when no digit follows.
std::uint8_t readFieldByte(const char* begin, const char* end)
{
    // The text need not end in a zero byte, so each loop tests the end before it reads a
    // character.
    while (begin != end && isWhiteSpace(*begin)) {
        ++begin;
    }
    bool negative = false;
    if (begin != end && (*begin == '-' || *begin == '+')) {
        negative = *begin == '-';
        ++begin;
    }
    // Unsigned arithmetic wraps modulo 2^32, which keeps the low byte exact
    // however long the number is.
    std::uint32_t value = 0;
    while (begin != end && *begin >= '0' && *begin <= '9') {
        value = value * 10U + static_cast<std::uint32_t>(*begin - '0');
        ++begin;
    }
    if (negative) {
        value = 0U - value;
    }
    // "300" gives 44 (300 - 256), "-1" gives 255, and "16b" gives 16 because reading stops at the
    // first character that is not a digit.
    return static_cast<std::uint8_t>(value & 0xFFU);
}

}  // namespace

// ---- ConnectMsg ----

ConnectMsg::ConnectMsg(foundation::Allocator* allocator)
: d_fixed{}
, d_featureText(foundation::AllocatorDefaults::choose(allocator))
{
}

// The copy's text uses the given allocator, or the default one, and not the allocator of the
// original.
ConnectMsg::ConnectMsg(const ConnectMsg& original, foundation::Allocator* allocator)
: d_featureText(original.d_featureText, foundation::AllocatorDefaults::choose(allocator))
{
    std::memcpy(d_fixed, original.d_fixed, sizeof d_fixed);
}

// The index counts 4-byte words, so field 4 is bytes 16-19. It is not checked and must lie in 0 to
// 5.
std::uint32_t ConnectMsg::field(int index) const
{
    return loadBigEndian<std::uint32_t>(d_fixed + index * 4);
}

void ConnectMsg::setField(int index, std::uint32_t value)
{
    storeBigEndian<std::uint32_t>(d_fixed + index * 4, value);
}

// An empty text drops the length field as well, giving 24 bytes rather than 28; a text of 5
// characters gives 33.
int ConnectMsg::encodedLength() const
{
    return d_featureText.empty() ? k_FIXED_NUM_BYTES
                                 : k_HEADER_NUM_BYTES + static_cast<int>(d_featureText.size());
}

int ConnectMsg::write(void* buffer, int capacity) const
{
    const int length = encodedLength();
    if (capacity < length) {
        return 0;
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    std::memcpy(out, d_fixed, k_FIXED_NUM_BYTES);
    if (!d_featureText.empty()) {
        storeBigEndian<std::uint32_t>(out + k_FIXED_NUM_BYTES, d_featureText.size());
        std::memcpy(out + k_HEADER_NUM_BYTES, d_featureText.data(), d_featureText.size());
    }
    return length;
}

int ConnectMsg::load(const void* bytes, int length)
{
    // Clearing first is what leaves the message empty on every failure below, since the members
    // are filled only after the checks have passed.
    std::memset(d_fixed, 0, sizeof d_fixed);
    d_featureText.clear();
    if (length == 0) {
        return 0;
    }
    if (length < k_FIXED_NUM_BYTES) {
        return -1;
    }
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    if (length == k_FIXED_NUM_BYTES) {
        std::memcpy(d_fixed, in, k_FIXED_NUM_BYTES);
        return 0;
    }
    if (length < k_HEADER_NUM_BYTES) {
        return -2;
    }
    const std::uint32_t textLength = loadBigEndian<std::uint32_t>(in + k_FIXED_NUM_BYTES);
    // The sum is made in 64 bits: in 32 bits an announced length of 0xFFFFFFFF plus 28 would wrap
    // to 27 and pass the test.
    if (std::uint64_t(length) < std::uint64_t(k_HEADER_NUM_BYTES) + textLength) {
        return -3;
    }
    std::memcpy(d_fixed, in, k_FIXED_NUM_BYTES);
    // An announced length of 0 is accepted and gives an empty text, so a 28-byte message read here
    // is written back as 24 bytes.
    d_featureText.assign(reinterpret_cast<const char*>(in) + k_HEADER_NUM_BYTES, textLength);
    return 0;
}

// ---- version text ----

void formatVersionText(char* buffer, const std::uint8_t* version)
{
    char text[k_VERSION_TEXT_NUM_BYTES];
    std::snprintf(text, sizeof text, "%s%d%s%d%s%d%s%d", "Version ", int(version[0]), ".",
                  int(version[1]), ".", int(version[2]), ".", int(version[3]));
    // The bytes behind the text are cleared in the output, since the local array is not
    // initialized past its terminator.
    std::memset(buffer, 0, k_VERSION_TEXT_NUM_BYTES);
    std::memcpy(buffer, text, std::strlen(text));
}

void parseVersionText(std::uint8_t* version, const char* text, int length)
{
    static constexpr int k_PREFIX_LENGTH = 8;  // "Version "
    std::memset(version, 0, 4);
    if (!text) {
        return;
    }
    if (length == 0) {
        length = static_cast<int>(std::strlen(text));
    }
    if (length <= k_PREFIX_LENGTH) {
        return;
    }
    const char* cursor = text + k_PREFIX_LENGTH;
    const char* const end = text + length;
    // "Version 3.16" gives 3, 16, 0, 0: the second field finds no further dot and ends the loop,
    // leaving the zeros set above. A fifth field is not read.
    for (int field = 0; field < 4; ++field) {
        const char* dot = static_cast<const char*>(
            std::memchr(cursor, '.', static_cast<std::size_t>(end - cursor)));
        const char* fieldEnd = dot ? dot : end;
        version[field] = readFieldByte(cursor, fieldEnd);
        if (!dot) {
            break;
        }
        // After a trailing dot the cursor equals the end; the next search covers no bytes and the
        // empty field reads as 0.
        cursor = dot + 1;
    }
}

// ---- legacy header ----

int parseMsgHeader(void* header, const foundation::PooledBufferChain& chain, int offset)
{
    const int available = chain.length() - offset;
    if (available < k_LEGACY_SHORT_HEADER_NUM_BYTES) {
        return k_LEGACY_SHORT_HEADER_NUM_BYTES - available;
    }
    // Collected locally so that the caller's header is written only on success.
    unsigned char bytes[k_LEGACY_LONG_HEADER_NUM_BYTES];
    chain.copyOut(reinterpret_cast<char*>(bytes), k_LEGACY_SHORT_HEADER_NUM_BYTES, offset);
    const std::uint32_t messageLength = loadBigEndian<std::uint32_t>(bytes + 4);
    if (messageLength < std::uint32_t(k_LEGACY_SHORT_HEADER_NUM_BYTES)) {
        return -1;
    }
    int headerLength = k_LEGACY_SHORT_HEADER_NUM_BYTES;
    if ((bytes[14] & 1) == 0) {
        // Tested before the shortage below, so a long header whose length cannot hold it is
        // refused at once instead of asking for more bytes.
        if (messageLength < std::uint32_t(k_LEGACY_LONG_HEADER_NUM_BYTES)) {
            return -1;
        }
        if (available < k_LEGACY_LONG_HEADER_NUM_BYTES) {
            return k_LEGACY_LONG_HEADER_NUM_BYTES - available;
        }
        headerLength = k_LEGACY_LONG_HEADER_NUM_BYTES;
        // The first 24 bytes are already here; this adds the remaining 64.
        chain.copyOut(reinterpret_cast<char*>(bytes) + k_LEGACY_SHORT_HEADER_NUM_BYTES,
                      k_LEGACY_LONG_HEADER_NUM_BYTES - k_LEGACY_SHORT_HEADER_NUM_BYTES,
                      offset + k_LEGACY_SHORT_HEADER_NUM_BYTES);
    }
    // For the short form only 24 bytes are written, and the rest of the caller's buffer keeps its
    // content.
    if (header) {
        std::memcpy(header, bytes, static_cast<std::size_t>(headerLength));
    }
    return 0;
}

}  // namespace qvlink::api
