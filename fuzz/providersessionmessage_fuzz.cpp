// Feeds any prolog and payload to a provider session's handling of the
// messages from its connections (`ProviderSessionImpl::handleMessage`). The
// session is not started; its engine holds the registered service
// "//zelqor/mktdata" (its operations answer service requests) and its
// managers are the ones it makes itself.
//
// Input: byte 0 chooses the message type (below 0x80: one of the types the
// provider session handles itself, or one it gives to the engine; from 0x80:
// the type of the prolog read from the input), byte 1 the length in words
// of the prolog image that follows; the rest is the payload. A prolog image
// that does not load is replaced by a default prolog of BER encoding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/provider/providersessionimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::providerSessionMessageFuzz {

namespace sd = qvlink::api::servicedef;

// The types handled by the provider session, then two the engine handles.
const std::uint16_t k_TYPES[] = {1206, 1208, 1210, 1214, 1216, 1226, 1055, 1247,
                                 1254, 1255, 1267, 1268, 1269, 1270, 1236, 953};

ProviderSessionImpl& session()
{
    static ProviderSessionImpl* const made = [] {
        auto* provider = new ProviderSessionImpl(SessionParametersImpl(), nullptr, nullptr);
        sd::ServiceDefinition definition;
        definition.name() = "provider-fuzz";
        definition.version() = "1";
        testing_support::servicedefinitionsamples::buildMarketData(
            &definition.service().emplace_back(), &definition.schema());
        std::stringbuf out;
        foundation::BerEncoder encoder;
        if (encoder.encode(&out, definition) != 0) {
            std::abort();
        }
        const std::string bytes = out.str();
        static foundation::PooledBlobBufferFactory factory(256);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        const auto manager = provider->engine()->serviceManager();
        if (manager->loadService("//zelqor/mktdata", blob) != 0) {
            std::abort();
        }
        manager->getService("//zelqor/mktdata")->setIsRegistered(true);
        return provider;
    }();
    return *made;
}

}  // namespace qvlink::providerSessionMessageFuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Records are made and dropped: the formatting runs, nothing is written.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                                      qvlink::foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qvlink;
    if (size < 2) {
        return 0;
    }
    const int selector = data[0];
    const std::size_t prologBytes = std::min<std::size_t>(std::size_t(data[1]) * 4, size - 2);
    api::MessageProlog prolog;
    if (prolog.load(data + 2, prologBytes) < 0) {
        prolog = api::MessageProlog();
        prolog.setPayloadEncoding(2);
    }
    if (selector < 0x80) {
        constexpr std::size_t count =
            sizeof providerSessionMessageFuzz::k_TYPES / sizeof providerSessionMessageFuzz::k_TYPES[0];
        prolog.setMessageType(providerSessionMessageFuzz::k_TYPES[std::size_t(selector) % count]);
    }
    static foundation::PooledBlobBufferFactory factory(256);
    foundation::Blob payload(&factory);
    const std::size_t payloadBytes = size - 2 - prologBytes;
    if (payloadBytes > 0) {
        foundation::BlobUtil::append(&payload,
                                     reinterpret_cast<const char*>(data + 2 + prologBytes), 0,
                                     static_cast<int>(payloadBytes));
    }
    providerSessionMessageFuzz::session().handleMessage(prolog, payload, ConnectionContext(0, 1));
    return 0;
}
