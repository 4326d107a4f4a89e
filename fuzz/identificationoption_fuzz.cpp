// Feeds arbitrary bytes, as the value of a received identification option,
// to the BER decoding of `IdentificationOption`: no crash, no leak and no
// read outside the input (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer). A value that decodes must encode again and
// decode to the same value (under the default options: a shallow limit may
// refuse the members the encoder writes out in full).

#include <cstddef>
#include <cstdint>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "foundation/codec/ber/berencoder.h"
#include "groups/api/messages/identificationoption.h"

namespace {

void decodeAndCheck(const std::uint8_t* data, std::size_t size,
                    const qvlink::foundation::BerDecoderOptions* options, bool checkRoundTrip)
{
    qvlink::foundation::FixedMemInStreamBuf in(reinterpret_cast<const char*>(data), size);
    qvlink::foundation::BerDecoder decoder(options);
    qvlink::api::IdentificationOption value;
    if (decoder.decode(&in, &value) != 0 || !checkRoundTrip) {
        return;
    }
    qvlink::foundation::MemOutStreamBuf out;
    qvlink::foundation::BerEncoder encoder;
    if (encoder.encode(&out, value) != 0) {
        __builtin_trap();
    }
    qvlink::foundation::FixedMemInStreamBuf again(out.data(), out.length());
    qvlink::api::IdentificationOption back;
    if (decoder.decode(&again, &back) != 0 || !(back == value)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // As the message option utilities decode it: default options.
    decodeAndCheck(data, size, nullptr, true);
    // A shallow limit and the trace lines on.
    qvlink::foundation::BerDecoderOptions shallow;
    shallow.setMaxDepth(4);
    shallow.setTraceLevel(1);
    decodeAndCheck(data, size, &shallow, false);
    return 0;
}
