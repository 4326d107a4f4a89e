// Feeds arbitrary bytes to the TLS step's reading of the server's messages
// as what the server sends, gathered in pieces of a size chosen by the
// input, and follows the states the reading leads to (START_TLS to the
// authorization, a passed authorization to the mode message): no crash and
// no read outside the delivered bytes (the build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer); a reading that waits
// consumes nothing and asks for more than it was given; one that acts
// consumes at least 8 bytes and never more than it was given, and asks for
// 0 (the read ends) or 24 (the next message); an SSL_AUTH_RESPONSE is read
// only when its 20 payload bytes lie within the message and its first 1024
// bytes.
//
// Input: byte 0 chooses the starting state, byte 1 the piece size (0:
// everything at once) and byte 2 the chain's buffer size; the rest is the
// server's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "groups/api/connectors/apisslnegotiator.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

const int k_STATES[] = {3, 5, 6, 4, 10};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using qvlink::api::SslStepReading;
    if (size < 3) {
        return 0;
    }
    int state = k_STATES[data[0] % 5];
    const std::size_t piece = data[1] == 0 ? size : data[1];
    qvlink::foundation::PooledBufferChainFactory chains(1 + data[2] % 64);
    const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);

    std::string buffered;
    std::size_t offset = 0;
    bool ended = false;
    while (!ended && offset < input.size()) {
        const std::size_t take = std::min(piece, input.size() - offset);
        buffered.append(input, offset, take);
        offset += take;
        while (!ended) {
            const int length = static_cast<int>(buffered.size());
            std::shared_ptr<qvlink::foundation::PooledBufferChain> chain = chains.allocate(length);
            chain->replace(0, buffered.data(), length);
            const SslStepReading reading =
                SslStepReading::read(state, qvlink::foundation::DataMsg(chain, 0));
            if (reading.d_kind == SslStepReading::NEED_MORE) {
                check(reading.d_numConsumed == 0);
                check(reading.d_numNeeded > length);
                break;
            }
            check(reading.d_numConsumed >= 8 && reading.d_numConsumed <= length);
            check(reading.d_numNeeded == 0 || reading.d_numNeeded == 24);
            if (reading.d_kind == SslStepReading::AUTH_STATUS) {
                check(reading.d_packetLength <= length);
            }
            buffered.erase(0, static_cast<std::size_t>(reading.d_numConsumed));
            switch (reading.d_kind) {
            case SslStepReading::START_TLS:
                state = 5;
                break;
            case SslStepReading::AUTH_STATUS:
                if (reading.d_status == 0) {
                    check(reading.d_numNeeded == 24);
                    state = 6;
                }
                break;
            default:
                break;
            }
            if (reading.d_numNeeded == 0 && reading.d_kind != SslStepReading::START_TLS) {
                ended = true;
            }
        }
    }
    return 0;
}
