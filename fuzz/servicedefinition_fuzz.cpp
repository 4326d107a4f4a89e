// Feeds arbitrary bytes to the decoders of downloaded service definitions
// and of the metadata service's responses: no crash, no leak and no read
// outside the input (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer).
//
// The first byte picks the type (bits 1-7 modulo 3: `ServiceDefinition`,
// `Schema`, the metadata `Response`) and the encoding (bit 0: BER, else
// XML); the rest is the payload. A value that decodes is encoded in BER and
// must decode again to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/metadata.h"
#include "groups/api/messages/servicedefinition.h"

namespace {

template <class T>
void decode(bool ber, const char* bytes, std::size_t size)
{
    T value;
    int rc = 0;
    if (ber) {
        qvlink::foundation::FixedMemInStreamBuf in(bytes, size);
        qvlink::foundation::BerDecoder decoder;
        rc = decoder.decode(&in, &value);
    }
    else {
        qvlink::foundation::DecoderOptions options;
        qvlink::foundation::MiniReader reader;
        qvlink::foundation::Decoder decoder(&options, &reader);
        rc = decoder.decode(bytes, size, &value);
    }
    if (rc != 0) {
        return;
    }
    std::stringbuf out;
    qvlink::foundation::BerEncoder encoder;
    if (encoder.encode(&out, value) != 0) {
        return;  // for example a choice left without a selection
    }
    const std::string encoded = out.str();
    qvlink::foundation::FixedMemInStreamBuf again(encoded.data(), encoded.size());
    qvlink::foundation::BerDecoder decoder;
    T copy;
    if (decoder.decode(&again, &copy) != 0 || !(copy == value)) {
        std::abort();
    }
}

using Decode = void (*)(bool, const char*, std::size_t);

const Decode k_DECODERS[] = {
    decode<qvlink::api::servicedef::ServiceDefinition>,
    decode<qvlink::api::servicedef::Schema>,
    decode<qvlink::api::metadata::Response>,
};

constexpr std::size_t k_NUM_DECODERS = sizeof k_DECODERS / sizeof *k_DECODERS;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    k_DECODERS[(data[0] >> 1) % k_NUM_DECODERS](data[0] & 1, bytes, size - 1);
    return 0;
}
