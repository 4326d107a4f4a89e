// Feeds arbitrary bytes to the BER decoder over nested value types: no
// crash, no leak and no read outside the input (the build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer). A value that decodes
// must encode again and decode to the same value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "tests/foundation/codec/codec_testtypes.h"

namespace {

template <class T>
void decodeAndCheck(const std::uint8_t* data, std::size_t size,
                    const qvlink::foundation::BerDecoderOptions* options, bool checkRoundTrip)
{
    qvlink::foundation::FixedMemInStreamBuf in(reinterpret_cast<const char*>(data), size);
    qvlink::foundation::BerDecoder decoder(options);
    T value;
    if (decoder.decode(&in, &value) != 0 || !checkRoundTrip) {
        return;
    }
    qvlink::foundation::MemOutStreamBuf out;
    qvlink::foundation::BerEncoder encoder;
    if (encoder.encode(&out, value) != 0) {
        __builtin_trap();
    }
    qvlink::foundation::FixedMemInStreamBuf again(out.data(), out.length());
    T back;
    if (decoder.decode(&again, &back) != 0 || !(back == value)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace codec_test;
    qvlink::foundation::BerDecoderOptions small;
    small.setMaxSequenceSize(1000);
    small.setTraceLevel(1);
    // Record holds floats, whose NaNs compare unequal: no round trip there.
    decodeAndCheck<Record>(data, size, nullptr, false);
    decodeAndCheck<Record>(data, size, &small, false);
    decodeAndCheck<Tree>(data, size, nullptr, true);
    decodeAndCheck<Shape>(data, size, nullptr, true);
    decodeAndCheck<Vector<Small>>(data, size, nullptr, true);
    return 0;
}
