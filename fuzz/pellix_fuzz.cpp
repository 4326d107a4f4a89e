// Feeds arbitrary bytes to the decoders of what the configuration service
// answers: no crash, no leak and no read outside the input (the build runs
// under AddressSanitizer and UndefinedBehaviorSanitizer).
//
// The first byte picks the decoder (modulo 4): the service's `Response`
// from BER with the payload layer's options, the same from XML with the
// payload layer's options and reader, the playlist document
// `Configuration` from XML with the decoder's defaults, or the leased-line
// adapter's reading of a result (`handlePellixResponse`). The rest is the
// input. A value that decodes is encoded in BER and must decode again to an
// equal value. The adapter takes the result type from the next byte (as a
// signed number), the payload encoding from the low four bits of the one
// after, and the rest as the payload; its status must be one of its three,
// TIMEOUT must give -1, and hosts must come back with success and only
// then.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "groups/api/messages/pellix.h"
#include "groups/api/messages/playlist.h"
#include "groups/api/wire/messageprolog.h"
#include "src/leasedline/pellixadapter.h"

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

void handleResponse(const char* bytes, std::size_t size)
{
    if (size < 2) {
        return;
    }
    const int resultType = static_cast<signed char>(bytes[0]);
    qvlink::api::MessageProlog prolog;
    prolog.setPayloadEncoding(static_cast<unsigned char>(bytes[1]) & 0x0F);
    qvlink::foundation::PooledBlobBufferFactory factory(256);
    qvlink::foundation::Blob payload(&factory);
    {
        qvlink::foundation::OutBlobStreamBuf out(&payload);
        out.sputn(bytes + 2, static_cast<std::streamsize>(size - 2));
        out.pubsync();
    }
    qvlink::HostAndPortList hostsAndPorts;
    const int status = qvlink::PellixAdapterImpl().handlePellixResponse(
        &hostsAndPorts, resultType, prolog, payload,
        qvlink::foundation::NullableValue<qvlink::RequestGuid>());
    const bool known = status == qvlink::CallbackStatus::success ||
                       status == qvlink::CallbackStatus::recoverableFailure ||
                       status == qvlink::CallbackStatus::unrecoverableFailure;
    if (!known || (resultType == 2) != (status == qvlink::CallbackStatus::recoverableFailure) ||
        (status == qvlink::CallbackStatus::success) == hostsAndPorts.empty()) {
        std::abort();
    }
}

using Decode = void (*)(const char*, std::size_t);

const Decode k_DECODERS[] = {
    decode<qvlink::api::pellix::Response, false>,
    decode<qvlink::api::pellix::Response, true>,
    decode<qvlink::api::playlist::Configuration, true>,
    handleResponse,
};

constexpr std::size_t k_NUM_DECODERS = sizeof k_DECODERS / sizeof *k_DECODERS;
static_assert(k_NUM_DECODERS == 4);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement of the adapter builds its record; nothing is
    // written anywhere.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                                      qvlink::foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    k_DECODERS[data[0] % k_NUM_DECODERS](reinterpret_cast<const char*>(data) + 1, size - 1);
    return 0;
}
