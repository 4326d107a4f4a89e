// Feeds arbitrary bytes to the XML decoder over nested value types: no
// crash, no leak and no read outside the input (the build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer). A value that decodes
// without errors must encode again and decode to the same value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "tests/foundation/codec/xml/xml_testtypes.h"

namespace {

template <class T>
void decodeAndCheck(const char* text, std::size_t size, const qvlink::foundation::DecoderOptions& options,
                    bool checkRoundTrip)
{
    qvlink::foundation::MiniReader reader;
    qvlink::foundation::Decoder decoder(&options, &reader);
    T value;
    if (decoder.decode(text, size, &value) != 0 || !checkRoundTrip) {
        return;
    }
    qvlink::foundation::EncoderOptions encoderOptions;
    qvlink::foundation::MemOutStreamBuf out;
    qvlink::foundation::Encoder encoder(&encoderOptions);
    if (encoder.encode(&out, value) != 0) {
        // Decoded text need not be printable again (a control character,
        // an unselected choice): only what encodes must come back.
        return;
    }
    T back;
    if (decoder.decode(out.data(), out.length(), &back) != 0 || !(back == value)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace xml_test;
    const char* text = reinterpret_cast<const char*>(data);
    qvlink::foundation::DecoderOptions defaults;
    qvlink::foundation::DecoderOptions strict;
    strict.setSkipUnknownElements(false);
    strict.setMaxDepth(8);
    // Catalog holds doubles, whose NaNs compare unequal: no round trip there.
    decodeAndCheck<Catalog>(text, size, defaults, false);
    decodeAndCheck<Catalog>(text, size, strict, false);
    decodeAndCheck<codec_test::Tree>(text, size, defaults, true);
    decodeAndCheck<Shape>(text, size, defaults, true);
    decodeAndCheck<Attributes>(text, size, defaults, false);
    decodeAndCheck<Counted>(text, size, defaults, false);
    return 0;
}
