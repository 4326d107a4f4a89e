// Feeds arbitrary bytes to the decoders of the platform messages and to the
// small wire routines beside them: no crash, no leak and no read outside
// the input (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer).
//
// The first byte picks one of the 30 top-level messages (bits 1-7, modulo
// 30: those a subscriber reads and those a publisher reads) and the
// encoding (bit 0: BER, else XML); the rest is the payload. The
// same rest is also read as an address stack, as a legacy tick payload
// split into two buffers where the second byte says, and as a message
// prolog whose GUID option is loaded and set.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/addressstack.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/legacytickiterator.h"
#include "groups/api/wire/messageprolog.h"

namespace {

namespace protocol = qvlink::api::protocol;

template <class T>
void decode(bool ber, const char* bytes, std::size_t size)
{
    T value;
    if (ber) {
        qvlink::foundation::FixedMemInStreamBuf in(bytes, size);
        qvlink::foundation::BerDecoder decoder;
        decoder.decode(&in, &value);
    }
    else {
        qvlink::foundation::DecoderOptions options;
        qvlink::foundation::MiniReader reader;
        qvlink::foundation::Decoder decoder(&options, &reader);
        decoder.decode(bytes, size, &value);
    }
}

using Decode = void (*)(bool, const char*, std::size_t);

const Decode k_DECODERS[] = {
    decode<protocol::Close>,
    decode<protocol::DeregistrationRequest>,
    decode<protocol::DeregistrationResponse>,
    decode<protocol::DesubscriptionResponse>,
    decode<protocol::LoadIndication>,
    decode<protocol::OpenRequest>,
    decode<protocol::OpenResponse>,
    decode<protocol::RegistrationRequest>,
    decode<protocol::RegistrationResponse>,
    decode<protocol::RerouteIndication>,
    decode<protocol::ResolutionRequest>,
    decode<protocol::ResolutionResponse>,
    decode<protocol::ResolveAndRouteRequest>,
    decode<protocol::ResolveAndRouteResponse>,
    decode<protocol::ResubscriptionResponse>,
    decode<protocol::RouteRequest>,
    decode<protocol::RouteResponse>,
    decode<protocol::ServiceCodeStateIndication>,
    decode<protocol::ServiceStateChange>,
    decode<protocol::SubServiceCodeStatus>,
    decode<protocol::SubscriptionLost>,
    decode<protocol::SubscriptionResponse>,
    decode<protocol::TopicContext>,
    decode<protocol::TopicListRecap>,
    // What a publisher reads.
    decode<protocol::SubscriptionRequest>,
    decode<protocol::ResubscriptionRequest>,
    decode<protocol::DesubscriptionRequest>,
    decode<protocol::ResolveRequest>,
    decode<protocol::ResolveResponse>,
    decode<protocol::ObjectIdResolveResponse>,
};

constexpr std::size_t k_NUM_DECODERS = sizeof k_DECODERS / sizeof *k_DECODERS;
static_assert(k_NUM_DECODERS == 30);

void walkAddressStack(const std::uint8_t* bytes, std::size_t size)
{
    qvlink::api::AddressStack stack(bytes, static_cast<int>(size));
    qvlink::api::AddressElement element;
    unsigned sum = 0;
    while (stack.pop(&element) == 0) {
        for (int i = 0; i < element.length; ++i) {
            sum += element.data[i];
        }
    }
    // Push it back in front of what could not be popped.
    stack.push(element);
    (void)sum;
}

void walkTicks(const std::uint8_t* bytes, std::size_t size, std::size_t cut)
{
    qvlink::foundation::Blob blob;
    const std::size_t first = size == 0 ? 0 : cut % (size + 1);
    for (const auto& [from, count] :
         {std::pair<std::size_t, std::size_t>{0, first}, {first, size - first}}) {
        if (count == 0) {
            continue;
        }
        std::shared_ptr<char> buffer(new char[count], std::default_delete<char[]>());
        std::memcpy(buffer.get(), bytes + from, count);
        blob.appendDataBuffer(qvlink::foundation::BlobBuffer(buffer, static_cast<int>(count)));
    }
    qvlink::api::LegacyTickIterator it(&blob);
    unsigned sum = 0;
    while (it.next()) {
        for (int i = 0; i < it.headerSize(); ++i) {
            sum += it.header()[i];
        }
    }
    (void)sum;
}

void loadAndSetGuid(const std::uint8_t* bytes, std::size_t size)
{
    qvlink::api::MessageProlog prolog;
    if (prolog.load(bytes, size) < 0) {
        return;
    }
    qvlink::foundation::Guid guid = {};
    qvlink::api::loadGuidOption(&guid, prolog);
    if (qvlink::api::setGuidOption(&prolog, &guid) == 0 && qvlink::api::loadGuidOption(nullptr, prolog) != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const bool ber = (data[0] & 1) != 0;
    k_DECODERS[(data[0] >> 1) % k_NUM_DECODERS](ber, reinterpret_cast<const char*>(data + 1),
                                                 size - 1);
    walkAddressStack(data + 1, size - 1);
    walkTicks(data + 2, size - 2, data[1]);
    loadAndSetGuid(data + 1, size - 1);
    return 0;
}
