// Feeds arbitrary bytes to the session negotiator as what the peer sends,
// through a channel driven here, in pieces of a size chosen by the input:
// no crash and no read or write outside the delivered bytes or the
// negotiator's memory (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer). The callback runs at most once; once it ran
// nothing more is read; the negotiator never consumes more than it was
// given; what it writes is a whole legacy message or a whole prolog packet;
// and the owner may destroy it inside the callback.
//
// Input: byte 0 chooses the settings (bits 0-1 the mode and flags, bit 2 a
// compression list, bit 3 protocol major 0, bit 4 destruction inside the
// callback, bit 5 cancel rather than time out at the end), byte 1 the
// piece size (0: everything at once; 255: one byte at a time with the
// reader called on every byte) and byte 2 the channel's buffer size; the
// rest is the peer's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/loggingutil.h"
#include "foundation/logging/severity.h"
#include "foundation/socket/transportasyncchannel.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/nuvrelsessionnegotiator.h"
#include "testing/fakeasyncchannel.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

std::uint32_t get32(const std::string& bytes, std::size_t offset)
{
    return (std::uint32_t(static_cast<unsigned char>(bytes[offset])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[offset + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[offset + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[offset + 3]));
}

// A written message is one whole legacy message or one whole prolog packet.
void checkWritten(const std::string& bytes)
{
    check(bytes.size() >= 24);
    if (bytes[0] == 0) {
        check(bytes.size() >= 88);
        check(get32(bytes, 4) == bytes.size());
        return;
    }
    qvlink::api::MessageProlog prolog;
    const int rc = prolog.load(bytes.data(), bytes.size());
    check(rc > 0);
    check(prolog.packetNumBytes() == bytes.size());
    // The padding after the payload is zero bytes.
    for (int i = 0; i < prolog.payloadPadding(); ++i) {
        check(bytes[bytes.size() - 1 - static_cast<std::size_t>(i)] == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement builds its record (the dumps and prints run too);
    // nothing is written anywhere.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                              qvlink::foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const std::uint8_t settings = data[0];
    const std::uint8_t piece = data[1];
    static const int k_BUFFER_SIZES[] = {4, 7, 8, 16, 64, 256, 1024, 4096};
    const int bufferSize = k_BUFFER_SIZES[data[2] % 8];
    const std::string peer(reinterpret_cast<const char*>(data) + 3, size - 3);

    int mode = qvlink::api::NuvrelSessionNegotiator::e_CONNECTING;
    std::uint32_t flags = 1;
    switch (settings & 3) {
      case 1:
        mode = qvlink::api::NuvrelSessionNegotiator::e_SERVING;
        flags = 0;
        break;
      case 2:
        mode = qvlink::api::NuvrelSessionNegotiator::e_SERVING;
        flags = 1;
        break;
      case 3:
        mode = qvlink::api::NuvrelSessionNegotiator::e_SERVING;
        flags = 2;
        break;
      default:
        break;
    }
    std::vector<std::int32_t> schemes;
    if (settings & 4) {
        schemes = {2, 1, 40};  // 40 cannot be carried by a mask
    }
    const std::uint8_t protocol[4] = {std::uint8_t((settings & 8) ? 0 : 1), 6, 0, 0};
    const std::uint8_t version[4] = {3, 16, 0, 1};
    const bool destroyInside = (settings & 16) != 0;

    testing_support::FakeAsyncChannel channel(bufferSize);
    qvlink::foundation::PooledBufferChainFactory factory(32);
    int calls = 0;
    std::unique_ptr<qvlink::api::NuvrelSessionNegotiator> negotiator;
    negotiator = std::make_unique<qvlink::api::NuvrelSessionNegotiator>(
        &channel, mode,
        [&](int result, const qvlink::api::SessionInfo&) {
            ++calls;
            check(result == 0 || result == 1 || result == 3 || result == 4 || result == 5);
            if (destroyInside) {
                negotiator.reset();
            }
        },
        &factory, 9, version, protocol, 5, "HOSTNAME: fuzz\r\n", 0, schemes, flags);
    negotiator->start();

    channel.setEager(piece == 255);
    const std::size_t step = piece == 0 ? peer.size() : piece == 255 ? 1 : piece;
    std::size_t fed = 0;
    while (fed < peer.size()) {
        const std::size_t n = std::min(step, peer.size() - fed);
        channel.feed(peer.substr(fed, n));
        fed += n;
        check(channel.unconsumed().size() <= fed);
        if (calls != 0) {
            check(!channel.hasPendingRead());
        }
    }
    check(calls <= 1);
    for (const std::string& written : channel.writes()) {
        checkWritten(written);
    }
    if (negotiator) {
        check((calls == 1) == (negotiator->state() == qvlink::api::NuvrelSessionNegotiator::COMPLETE));
    }
    if (calls == 0 && negotiator) {
        // Cancelled (bit 5) or timed out while still running.
        if (settings & 32) {
            negotiator->cancel();
            channel.deliverCancelNotices();
            check(calls == 0);
        }
        else {
            channel.failRead(qvlink::foundation::ReadResult::READ_TIMEOUT);
            check(calls == 1);
        }
    }
    // Destroyed; the notice of its cancelled read and late failures find
    // nobody.
    const int before = calls;
    negotiator.reset();
    channel.deliverCancelNotices();
    channel.failRead(qvlink::foundation::ReadResult::READ_TIMEOUT);
    check(calls == before);
    return 0;
}
