// Feeds arbitrary bytes to the decoders of what the configuration service
// answers: no crash, no leak and no read outside the input (the build runs
// under AddressSanitizer and UndefinedBehaviorSanitizer).
//
// The first byte picks the decoder (modulo 3): the service's `Response`
// from BER with the payload layer's options, the same from XML with the
// payload layer's options and reader, or the playlist document
// `Configuration` from XML with the decoder's defaults. The rest is the
// input. A value that decodes is encoded in BER and must decode again to an
// equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/pellix.h"
#include "groups/api/messages/playlist.h"

namespace {

template <class T>
int decodeBer(const char* bytes, std::size_t size, T* value)
{
    qvlink::foundation::FixedMemInStreamBuf in(bytes, size);
    const qvlink::foundation::BerDecoderOptions options;
    qvlink::foundation::BerDecoder decoder(&options);
    return decoder.decode(&in, value);
}

template <class T, bool XML>
void decode(const char* bytes, std::size_t size)
{
    T value;
    int rc = 0;
    if constexpr (XML) {
        const qvlink::foundation::DecoderOptions options;
        qvlink::foundation::MiniReader reader;
        qvlink::foundation::XmlErrorInfo errorInfo;
        qvlink::foundation::Decoder decoder(&options, &reader, &errorInfo);
        rc = decoder.decode(bytes, size, &value);
    }
    else {
        rc = decodeBer(bytes, size, &value);
    }
    if (rc != 0) {
        return;
    }
    std::stringbuf out;
    qvlink::foundation::BerEncoder encoder;
    if (encoder.encode(&out, value) != 0) {
        std::abort();  // every decoded value can be written
    }
    const std::string encoded = out.str();
    T copy;
    if (decodeBer(encoded.data(), encoded.size(), &copy) != 0 || !(copy == value)) {
        std::abort();
    }
}

using Decode = void (*)(const char*, std::size_t);

const Decode k_DECODERS[] = {
    decode<qvlink::api::pellix::Response, false>,
    decode<qvlink::api::pellix::Response, true>,
    decode<qvlink::api::playlist::Configuration, true>,
};

constexpr std::size_t k_NUM_DECODERS = sizeof k_DECODERS / sizeof *k_DECODERS;
static_assert(k_NUM_DECODERS == 3);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    k_DECODERS[data[0] % k_NUM_DECODERS](reinterpret_cast<const char*>(data) + 1, size - 1);
    return 0;
}
