/*
 * Decodes header fields straight from the event's bytes and caches nothing, so a view follows
 * later changes to the buffer. The long-form flag decides whether length and id have upper halves
 * and where the extension starts; the descriptor's count then completes the header size. Only
 * validateEventSize is told how many bytes there are, so it has to return 0 before the other
 * methods are used on received data.
 */
#include "groups/api/ticks/eventheader.h"

#include <bit>

#include "groups/api/ticks/tickbytes.h"

namespace qvlink::api {

// SCHEMA_BASED prints as DICTIONARY_BASED. The header's four format bits can also hold 7 to 15,
// which end in the default.
const char* eventFormatName(int code)
{
    switch (code) {
      case EventFormat::SELF_DESCRIBING: return "SELF_DESCRIBING";
      case EventFormat::CLASSIC: return "CLASSIC";
      case EventFormat::CLASSIC_HYBRID: return "CLASSIC_HYBRID";
      case EventFormat::SCHEMA_BASED: return "DICTIONARY_BASED";
      case EventFormat::RAW: return "RAW";
      case EventFormat::CLASSIC64: return "CLASSIC64";
      case EventFormat::CLASSIC64_HYBRID: return "CLASSIC64_HYBRID";
      default: return "(* UNKNOWN *)";
    }
}

std::uint64_t EventHeader::streamId() const
{
    return tick_bytes::get64(d_bytes_p);
}

std::uint32_t EventHeader::eventTime() const
{
    return tick_bytes::get32(d_bytes_p + 8);
}

std::uint32_t EventHeader::eventLengthWords() const
{
    std::uint32_t words = d_bytes_p[13];
    if (isLongForm()) {
        words |= std::uint32_t(tick_bytes::get16(d_bytes_p + 16)) << 8;
    }
    return words;
}

std::uint32_t EventHeader::eventId() const
{
    std::uint32_t id = tick_bytes::get16(d_bytes_p + 14);
    if (isLongForm()) {
        id |= std::uint32_t(tick_bytes::get16(d_bytes_p + 18)) << 16;
    }
    return id;
}

std::uint32_t EventHeader::extensionDescriptor() const
{
    return hasExtension() ? tick_bytes::get32(d_bytes_p + fixedHeaderSize()) : 0;
}

int EventHeader::numExtensionWords() const
{
    return static_cast<int>(extensionDescriptor() & 0x0F);
}

int EventHeader::numWords() const
{
    return (isLongForm() ? 5 : 4) + numExtensionWords();
}

const unsigned char* EventHeader::extensionWord(int bit) const
{
    const std::uint32_t descriptor = extensionDescriptor();
    if (!(descriptor & std::uint32_t(bit)) || (bit & 0xF0) == 0 || std::popcount(unsigned(bit)) != 1) {
        return nullptr;
    }
    // The words follow the descriptor in bit order; count the set bits below.
    const int before = std::popcount(unsigned(descriptor & 0xF0 & unsigned(bit - 1)));
    // With flags 0x50 and bit 0x40, one lower bit is set, so the word is the third, 8 bytes into
    // the extension. A descriptor count of 2 would end before it and gives null.
    if (1 + before >= numExtensionWords()) {
        return nullptr;
    }
    return d_bytes_p + fixedHeaderSize() + 4 * (1 + before);
}

int EventHeader::validateEventSize(std::uint64_t available) const
{
    if (available < 16) {
        return 1;
    }
    if (isLongForm() && available < 18) {
        // The length's high part lies beyond the bytes available.
        return hasExtension() ? 4 : 5;
    }
    const std::uint64_t length = eventLength();
    if (length < 16) {
        return 2;
    }
    if (available < length) {
        return 3;
    }
    // numWords reads the descriptor, so its four bytes must be known to be there first.
    if (hasExtension() && available < (isLongForm() ? 24u : 20u)) {
        return 4;
    }
    if (!hasExtension() && isLongForm() && available < 20) {
        return 5;
    }
    const std::uint64_t headerLength = std::uint64_t(numWords()) * 4;
    if (available < headerLength) {
        return 6;
    }
    if (length < headerLength) {
        return 7;
    }
    // A count of 1 with bit 0x10 set fails, as does a count of 0; surplus words are accepted.
    if (hasExtension() &&
        numExtensionWords() < 1 + std::popcount(unsigned(extensionDescriptor() & 0xF0))) {
        return 8;
    }
    return 0;
}

}  // namespace qvlink::api
