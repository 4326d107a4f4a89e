// Feeds arbitrary bytes to the SOCKS5 reply reader as what a proxy sends,
// split into pieces of sizes chosen by the input, for every kind of reply:
// no crash and no access outside the reader's buffer (the build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer); every read asks for
// room inside the buffer; a whole reply is exactly the length its own
// bytes announce (RFC 1928: 2 bytes for the method and authentication
// replies; for CONNECT 4 header bytes, then 6, 18, or 1 + n + 2 by address
// type) and holds the bytes delivered, in order, and no byte beyond it is
// consumed; a close before that is a failure.
//
// Input: byte 0 chooses the kind (bits 0-1) and the close result (bit 2:
// 0 or -1), byte 1 the piece sizes (0: all at once); the rest is the
// proxy's bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "groups/api/connectors/socks5messages.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// The length of a whole reply, from the protocol's description; -1 when
// the bytes end before it is known. A CONNECT reply with a wrong version,
// or (for the header-checking kind) a failure code, ends after its header,
// as does one with an unknown address type.
int replyLength(qvlink::api::Socks5ReplyReader::Kind kind, const std::uint8_t* bytes, std::size_t size)
{
    using Reader = qvlink::api::Socks5ReplyReader;
    if (kind == Reader::METHOD || kind == Reader::AUTHENTICATION) {
        return 2;
    }
    if (size < 4) {
        return -1;
    }
    const bool endsAtHeader =
        kind == Reader::CONNECT ? bytes[0] != 5 : bytes[1] != 0;
    if (endsAtHeader) {
        return 4;
    }
    static const int k_BY_TYPE[5] = {0, 10, 0, -2, 22};  // -2: a bound name
    const int byType = bytes[3] < 5 ? k_BY_TYPE[bytes[3]] : 0;
    if (byType == 0) {
        return 4;
    }
    if (byType > 0) {
        return byType;
    }
    return size < 5 ? -1 : 7 + bytes[4];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const auto kind = static_cast<qvlink::api::Socks5ReplyReader::Kind>(data[0] & 3);
    const int closeResult = (data[0] & 4) ? -1 : 0;
    const int pieceSeed = data[1];
    const std::uint8_t* peer = data + 2;
    const std::size_t peerSize = size - 2;

    qvlink::api::Socks5ReplyReader reader(kind);
    std::size_t delivered = 0;   // bytes handed to the reader
    std::size_t available = 0;   // end of the piece on the wire now
    int pieceIndex = 0;
    qvlink::api::Socks5ReplyReader::Progress progress = qvlink::api::Socks5ReplyReader::WAITING;
    // Each round delivers one more piece, as one read event would.
    for (int round = 0; round <= 300 && progress == qvlink::api::Socks5ReplyReader::WAITING; ++round) {
        const std::size_t piece =
            pieceSeed == 0 ? peerSize : 1 + static_cast<std::size_t>((pieceSeed * (pieceIndex + 7)) % 13);
        ++pieceIndex;
        available = available + piece < peerSize ? available + piece : peerSize;
        const bool ended = available == peerSize && round > 0 && delivered == peerSize;
        progress = reader.gather([&](char* buffer, int numBytes) -> int {
            const auto* start = reinterpret_cast<const std::uint8_t*>(buffer);
            check(numBytes > 0);
            check(start >= reader.bytes() &&
                  start + numBytes <= reader.bytes() + qvlink::api::Socks5Message::k_MAX_REPLY_LENGTH);
            check(start == reader.bytes() + reader.size());
            if (delivered == available) {
                return ended ? closeResult : -4;
            }
            std::size_t n = available - delivered;
            if (n > static_cast<std::size_t>(numBytes)) {
                n = static_cast<std::size_t>(numBytes);
            }
            std::memcpy(buffer, peer + delivered, n);
            delivered += n;
            return static_cast<int>(n);
        });
    }
    const int expected = replyLength(kind, peer, peerSize);
    if (progress == qvlink::api::Socks5ReplyReader::COMPLETE) {
        check(expected > 0);
        check(reader.size() == expected);
        check(delivered == static_cast<std::size_t>(expected));
        check(std::memcmp(reader.bytes(), peer, delivered) == 0);
    }
    else {
        // Not whole: the input ran out before the announced length.
        check(expected < 0 || peerSize < static_cast<std::size_t>(expected));
        check(progress == qvlink::api::Socks5ReplyReader::FAILED);
        check(delivered == peerSize);
    }
    return 0;
}
