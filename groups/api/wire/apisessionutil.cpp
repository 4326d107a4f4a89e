/*
 * Splits a received delivery into packets, one per call. parsePacket reads the eight-byte common
 * header, refuses an impossible length, waits for an incomplete packet, then hands a complete one
 * to parsePacketVn or parsePacketV0 by its first byte. Both fill the caller's prolog and payload
 * and report back a code that parsePacket passes on. No state is kept between calls: progress lies
 * in the caller's offset, which moves only after a successful parse.
 */
#include "groups/api/wire/apisessionutil.h"

#include <ios>
#include <memory>

#include "foundation/buffers/blobutil.h"
#include "foundation/logging/log.h"
#include "foundation/system/assert.h"
#include "foundation/system/byteorder.h"
#include "groups/api/wire/connectmsg.h"
#include "groups/api/wire/legacymessage.h"

namespace qvlink::api {
namespace {

using foundation::loadBigEndian;

using foundation::PooledBufferChain;

// Compared with the legacy message type in header bytes 0-3 to pick the tick conversion. As 00 00
// 03 C5 on the wire, it has the zero first byte that leads parsePacket to the legacy framing.
constexpr std::uint32_t k_TICKDATA = 965;

// The buffer that holds byte `offset`.
int bufferIndex(const PooledBufferChain& chain, std::int64_t offset)
{
    return static_cast<int>(offset / chain.bufferSize());
}

}  // namespace

const unsigned char* ApiSessionUtil::parseCommonHeader(unsigned char* scratch,
                                                       const PooledBufferChain& chain, int offset)
{
    const int size = chain.bufferSize();
    const int inBuffer = offset % size;
    // With buffers of 1024 bytes, a header at offset 1016 has exactly 8 bytes left and is read in
    // place; at 1020 only 4 are left, so both halves are gathered into scratch.
    if (size - inBuffer >= k_COMMON_HEADER_NUM_BYTES) {
        return reinterpret_cast<const unsigned char*>(chain.buffer(offset / size)) + inBuffer;
    }
    chain.copyOut(reinterpret_cast<char*>(scratch), k_COMMON_HEADER_NUM_BYTES, offset);
    return scratch;
}

void ApiSessionUtil::parsePacket(MessageProlog* prolog, foundation::Blob* payload, int* result,
                                 int* numNeeded, int* offset, const foundation::DataMsg& delivery)
{
    QV_LOG_SET_CATEGORY("ApiSessionUtil::parsePacket");
    QV_ASSERT_OPT(delivery.data() && *offset >= 0 &&
                  delivery.length() - *offset >= k_COMMON_HEADER_NUM_BYTES);
    // parsePacketVn appends to the payload, so data left from an earlier packet would end up in
    // front of this one's.
    QV_ASSERT_OPT(payload->dataLength() == 0);
    const PooledBufferChain& chain = *delivery.data();

    // The header pointer may refer to this array, so it has to live until parsePacketVn has
    // returned.
    unsigned char scratch[k_COMMON_HEADER_NUM_BYTES];
    const unsigned char* header = parseCommonHeader(scratch, chain, *offset);
    const int length = loadBigEndian<std::int32_t>(header + 4);
    // A smaller length could not cover the header just read, and a length of 0 would leave the
    // offset on the same packet for good.
    if (length < k_COMMON_HEADER_NUM_BYTES) {
        QV_LOG_WARN << "Invalid packet length: " << length;
        *result = -1;
        return;
    }
    // Subtracting on the left avoids overflow: the length can be as high as 2147483647, so adding
    // the offset to it might not fit an int. The offset stays put, and the caller can parse again
    // from the same place once more bytes are in.
    if (chain.length() - *offset < length) {
        *numNeeded = length;
        *result = 1;
        return;
    }
    // The top bit of byte 0 is masked out, so 0x80 selects the legacy framing just as 0x00 does.
    const int rc = (header[0] & 0x7F) != 0
                       ? parsePacketVn(prolog, payload, delivery, *offset, header)
                       : parsePacketV0(prolog, payload, delivery, *offset);
    *result = rc;
    // On failure the offset still marks the start of this packet. On success it advances by the
    // packet length, not by prolog plus payload, so trailing padding is skipped too.
    if (rc != 0) {
        return;
    }
    *numNeeded = 0;
    *offset += length;
}

int ApiSessionUtil::parsePacketVn(MessageProlog* prolog, foundation::Blob* payload,
                                  const foundation::DataMsg& delivery, int offset,
                                  const unsigned char* commonHeader)
{
    QV_LOG_SET_CATEGORY("ApiSessionUtil::parsePacketVn");
    const std::shared_ptr<PooledBufferChain>& chain = delivery.data();
    const int available = chain->length() - offset;
    const std::int64_t packetLength = loadBigEndian<std::int32_t>(commonHeader + 4);

    // The prolog's length: 8 for the short form, else its word count.
    int prologLength = MessageProlog::k_SHORT_PROLOG_NUM_BYTES;
    // A clear bit 7 means the prolog gives its own size in 4-byte words in bytes 8-9; a count of 5
    // makes 20 bytes.
    if ((commonHeader[1] & 0x80) == 0) {
        // A packet length of 8 or 9 passes parsePacket, yet the word count needs bytes 8 and 9.
        if (available < 10) {
            return -1;
        }
        unsigned char words[2];
        chain->copyOut(reinterpret_cast<char*>(words), 2, offset + 8);
        prologLength = loadBigEndian<std::uint16_t>(words) * 4;
    }
    if (available < prologLength) {
        return -1;
    }

    // The sum is widened before adding. With 1024-byte buffers, a 20-byte prolog at offset 1000
    // ends at 1020, still index 0, and is read in place; at offset 1010 it ends at 1030, index 1,
    // and takes the stream.
    if (bufferIndex(*chain, std::int64_t(offset) + prologLength) == bufferIndex(*chain, offset)) {
        // The prolog ends before the last byte of its buffer: read in place.
        const char* bytes = chain->buffer(bufferIndex(*chain, offset)) + offset % chain->bufferSize();
        // Loading must consume exactly the length computed above, because the payload position is
        // derived from that length.
        if (prolog->load(bytes, static_cast<std::size_t>(prologLength)) != prologLength) {
            QV_LOG_TRACE << "Load prolog (single buffer) failed";
            return -1;
        }
    }
    else {
        foundation::PooledBufferChainStreamBuf stream(chain);
        if (stream.pubseekpos(offset, std::ios_base::in) != std::streampos(offset) ||
            prolog->load(stream) != prologLength) {
            QV_LOG_TRACE << "Load prolog (multiple buffers) failed";
            return -1;
        }
    }

    // The payload the prolog announces must lie inside the packet.
    const std::int64_t payloadLength = std::int64_t(prolog->packetNumBytes()) -
                                       prolog->payloadPadding() -
                                       std::int64_t(prolog->prologNumWords()) * 4;
    // With a packet of 40 bytes, 2 of padding and 5 prolog words, the payload is 40 - 2 - 20 = 18
    // bytes, and 20 + 18 stays within 40. Padding larger than what follows the prolog makes the
    // result negative, and the packet is refused.
    if (payloadLength < 0 || prologLength + payloadLength > packetLength ||
        offset + prologLength + payloadLength > chain->length()) {
        return -1;
    }
    if (payloadLength != 0) {
        foundation::BlobUtil::append(payload, chain->blob(), offset + prologLength,
                                     static_cast<int>(payloadLength));
    }
    return 0;
}

int ApiSessionUtil::parsePacketV0(MessageProlog* prolog, foundation::Blob* payload,
                                  const foundation::DataMsg& delivery, int offset)
{
    QV_LOG_SET_CATEGORY("ApiSessionUtil::parsePacketV0");
    const std::shared_ptr<PooledBufferChain>& chain = delivery.data();

    unsigned char header[LegacyMessageUtil::k_LONG_HEADER_NUM_BYTES] = {};
    header[7] = LegacyMessageUtil::k_LONG_HEADER_NUM_BYTES;  // the length field
    // The packet is already complete here, so a positive result, meaning bytes are missing, shows
    // a length too small for a legacy header. It is turned into -1 like the malformed case, since
    // waiting would not help.
    const int rc = parseMsgHeader(header, *chain, offset);
    if (rc != 0) {
        QV_LOG_TRACE << "Parse msg header failed, ret: " << rc;
        return -1;
    }
    const int headerLength = (header[14] & 1) != 0 ? LegacyMessageUtil::k_SHORT_HEADER_NUM_BYTES
                                                   : LegacyMessageUtil::k_LONG_HEADER_NUM_BYTES;
    if (bufferIndex(*chain, std::int64_t(offset) + headerLength) != bufferIndex(*chain, offset)) {
        return 1;
    }

    LegacyMessageView view(chain, offset);
    prolog->reset();
    if (loadBigEndian<std::uint32_t>(header) == k_TICKDATA) {
        if (LegacyMessageUtil::convertTickFromV0(prolog, payload, view) != 0) {
            QV_LOG_TRACE << "Convert from V0 tick failed";
            return -1;
        }
    }
    else if (LegacyMessageUtil::convertFromV0(prolog, payload, view) != 0) {
        QV_LOG_TRACE << "Convert from V0 failed";
        return -1;
    }
    view.release();
    return 0;
}

}  // namespace qvlink::api
