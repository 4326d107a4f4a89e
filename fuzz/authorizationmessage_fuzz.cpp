// Feeds arbitrary bytes to the decoders of what the authorization machinery
// receives: no crash, no leak and no read outside the input (the build runs
// under AddressSanitizer and UndefinedBehaviorSanitizer).
//
// The first byte picks the decoder (modulo 6): the token data, the
// privilege data and the first part of an authorization update, each from
// BER with a decoder built without options; the permission service's
// `Response` from BER with the payload driver's explicit default options;
// the permission service's and the token service's `Response` from XML
// with the payload driver's options and reader. The rest is the payload. A
// value that decodes is encoded in BER and must decode again to an equal
// value.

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
#include "groups/api/messages/permission.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/messages/token.h"

namespace {

enum class Reading { e_BER_WITHOUT_OPTIONS, e_BER_WITH_OPTIONS, e_XML };

template <class T>
int decodeBer(bool withOptions, const char* bytes, std::size_t size, T* value)
{
    qvlink::foundation::FixedMemInStreamBuf in(bytes, size);
    const qvlink::foundation::BerDecoderOptions options;
    qvlink::foundation::BerDecoder decoder(withOptions ? &options : nullptr);
    return decoder.decode(&in, value);
}

template <class T, Reading READING>
void decode(const char* bytes, std::size_t size)
{
    T value;
    int rc = 0;
    if constexpr (READING == Reading::e_XML) {
        const qvlink::foundation::DecoderOptions options;
        qvlink::foundation::MiniReader reader;
        qvlink::foundation::XmlErrorInfo errorInfo;
        qvlink::foundation::Decoder decoder(&options, &reader, &errorInfo);
        rc = decoder.decode(bytes, size, &value);
    }
    else {
        rc = decodeBer(READING == Reading::e_BER_WITH_OPTIONS, bytes, size, &value);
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
    if (decodeBer(READING == Reading::e_BER_WITH_OPTIONS, encoded.data(), encoded.size(),
                  &copy) != 0 ||
        !(copy == value)) {
        std::abort();
    }
}

using Decode = void (*)(const char*, std::size_t);

const Decode k_DECODERS[] = {
    decode<qvlink::api::protocol::AuthorizationResponseControl, Reading::e_BER_WITHOUT_OPTIONS>,
    decode<qvlink::api::protocol::AuthorizationResponsePrivileges, Reading::e_BER_WITHOUT_OPTIONS>,
    decode<qvlink::api::protocol::AuthorizationUpdate, Reading::e_BER_WITHOUT_OPTIONS>,
    decode<qvlink::api::permission::Response, Reading::e_BER_WITH_OPTIONS>,
    decode<qvlink::api::permission::Response, Reading::e_XML>,
    decode<qvlink::api::token::Response, Reading::e_XML>,
};

constexpr std::size_t k_NUM_DECODERS = sizeof k_DECODERS / sizeof *k_DECODERS;
static_assert(k_NUM_DECODERS == 6);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    k_DECODERS[data[0] % k_NUM_DECODERS](reinterpret_cast<const char*>(data) + 1, size - 1);
    return 0;
}
