// Feeds arbitrary bytes to packet parsing as a connection's delivery, cut
// into buffers of a size chosen by the first input byte, and parses packet
// after packet as the platform session's read handler does (while at least
// 8 bytes remain at an offset that is a multiple of 4): no crash and no read
// or write outside the delivery (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer). A parsed packet advances the offset, its
// payload lies inside the packet and reads back from the delivery, an
// ERRORCOMM view over it stays inside it, and a legacy message converts back
// to V0. The V0 conversions also run directly on the delivery's start,
// where a long header may cross buffers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "groups/api/wire/apisessionutil.h"
#include "groups/api/wire/errorcommpayload.h"
#include "groups/api/wire/legacymessage.h"
#include "groups/api/wire/messageprolog.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

std::string blobBytes(const qvlink::foundation::Blob& blob)
{
    std::string bytes;
    int remaining = blob.dataLength();
    for (int i = 0; remaining > 0; ++i) {
        const int n = remaining < blob.buffer(i).size() ? remaining : blob.buffer(i).size();
        bytes.append(blob.buffer(i).data(), static_cast<std::size_t>(n));
        remaining -= n;
    }
    return bytes;
}

// Reads every entry byte of an ERRORCOMM view over the payload.
void walkErrorComm(const qvlink::foundation::Blob& payload)
{
    const qvlink::api::ErrorCommPayload view(payload);
    unsigned sum = 0;
    for (const unsigned char* p = view.begin(); p != view.end(); p += qvlink::api::ErrorCommPayload::k_ENTRY_NUM_BYTES) {
        for (int i = 0; i < qvlink::api::ErrorCommPayload::k_ENTRY_NUM_BYTES; ++i) {
            sum += p[i];
        }
    }
    check(sum != 0xFFFFFFFFu);  // keeps the reads
}

// Converts a version-0 prolog back into a V0 message.
void convertBack(qvlink::foundation::PooledBufferChainFactory* factory, const qvlink::api::MessageProlog& prolog,
                 const qvlink::foundation::Blob& payload)
{
    qvlink::api::LegacyMessageView view = qvlink::api::LegacyMessageView::makeShortHeader(factory->allocate(0));
    if (qvlink::api::LegacyMessageUtil::convertToV0(&view, prolog, payload) == 0) {
        check(view.chain()->length() >= 24);
        check(view.messageLength() == static_cast<std::uint32_t>(view.chain()->length()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int k_BUFFER_SIZES[] = {8, 12, 16, 24, 32, 64, 128, 1024};
    if (size < 1 || size > 65536) {
        return 0;
    }
    const int bufferSize = k_BUFFER_SIZES[data[0] & 7];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const int length = static_cast<int>(size - 1);

    qvlink::foundation::PooledBufferChainFactory factory(bufferSize);
    std::shared_ptr<qvlink::foundation::PooledBufferChain> chain = factory.allocate(length);
    chain->replace(0, bytes, length);
    const qvlink::foundation::DataMsg delivery(chain, 1);

    int offset = 0;
    for (int count = 0; count < 4096 && length - offset >= 8 && offset % 4 == 0; ++count) {
        qvlink::api::MessageProlog prolog;
        qvlink::foundation::Blob payload;
        int result = -99;
        int numNeeded = -7;
        const int start = offset;
        qvlink::api::ApiSessionUtil::parsePacket(&prolog, &payload, &result, &numNeeded, &offset, delivery);
        if (result != 0) {
            check(result == 1 || result == -1);
            check(offset == start);
            check(result != 1 || numNeeded == -7 || numNeeded > length - start);
            break;
        }
        check(numNeeded == 0);
        check(offset > start && offset <= length);
        const int packetLength = offset - start;
        check(payload.dataLength() <= packetLength);
        check(std::uint32_t(payload.dataLength()) == prolog.payloadNumBytes() ||
              (payload.dataLength() == 0 && prolog.majorVersion() == 0));
        const std::string payloadBytes = blobBytes(payload);
        if (prolog.majorVersion() != 0) {
            // The payload follows the prolog (8 bytes in the short form).
            const int prologLength = (bytes[start + 1] & 0x80) ? 8 : prolog.numBytes();
            check(prologLength + payload.dataLength() <= packetLength);
            check(std::memcmp(payloadBytes.data(), bytes + start + prologLength, payloadBytes.size()) == 0);
        }
        walkErrorComm(payload);
        if (prolog.majorVersion() == 0) {
            convertBack(&factory, prolog, payload);
        }
    }

    // The conversions on the delivery's start, whatever its framing.
    if (length >= 24) {
        const qvlink::api::LegacyMessageView view(chain, 0);
        qvlink::api::MessageProlog prolog;
        qvlink::foundation::Blob payload;
        if (qvlink::api::LegacyMessageUtil::convertFromV0(&prolog, &payload, view) == 0) {
            check(std::uint32_t(payload.dataLength()) <= view.messageLength());
            blobBytes(payload);
            convertBack(&factory, prolog, payload);
        }
        qvlink::api::MessageProlog tick;
        qvlink::foundation::Blob tickPayload;
        if (qvlink::api::LegacyMessageUtil::convertTickFromV0(&tick, &tickPayload, view) == 0) {
            check(std::uint32_t(tickPayload.dataLength()) < view.messageLength());
        }
    }
    return 0;
}
