// Feeds the authorization manager what the server sends it: no crash, no
// leak, no read outside the input and no undefined behaviour (the build runs
// under AddressSanitizer and UndefinedBehaviorSanitizer). Each input gets a
// fresh manager over a recording platform proxy with one connection up and
// one identity whose back-end request went out on it (the service, the
// admin service and the other collaborators are made once). The first byte
// chooses what the rest is:
//   even  an authorization response (1228) through the response function
//         that the proxy captured: the second byte picks the request result
//         (its low three bits, modulo 7) and, with bit 3, a framed payload;
//         the rest is the payload;
//   odd   an authorization update (1235): the second byte's bits ask for a
//         valid destination of the identity first (bit 0), a GUID option
//         (bit 1), the update to come on another connection (bit 2) and a
//         framed payload (bit 3); the third byte is the length of an option
//         area that follows, read as options (a type byte, a length byte
//         counting value words, at most 8, and the value bytes, zeros past
//         the end); the rest is the payload.
// A framed payload is read as parts, each a type byte, a length byte and
// that many data bytes, and given to the manager with the parts' 40-byte
// headers (the length at 0, the type at 8), so that the part contents are
// what is fuzzed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "foundation/system/byteorder.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/optiontype.h"
#include "src/auth/authorizationmanager.h"
#include "src/common/correlationid.h"
#include "src/common/userhandleimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/platform/platformconnection.h"
#include "src/requests/requestimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
// The test proxy's start and stop of one platform hide the proxy's own
// start and stop, which this target never calls.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#include "testing/authorizationmanagerfakes.h"
#pragma clang diagnostic pop

namespace {

constexpr int k_MAX_OPTION_WORDS = 8;

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : d_data(data), d_size(size) {}

    std::uint8_t byte()
    {
        return d_position < d_size ? d_data[d_position++] : 0;
    }

    // The next `count` bytes, zeros past the end.
    std::vector<unsigned char> bytes(std::size_t count)
    {
        std::vector<unsigned char> taken(count, 0);
        const std::size_t available = std::min(count, d_size - d_position);
        std::copy(d_data + d_position, d_data + d_position + available, taken.begin());
        d_position += available;
        return taken;
    }

    std::size_t remaining() const { return d_size - d_position; }

  private:
    const std::uint8_t* d_data;
    std::size_t d_size;
    std::size_t d_position = 0;
};

// What every input shares: made once.
struct Shared {
    std::shared_ptr<qvlink::foundation::BlobBufferFactory> d_blobBufferFactory =
        std::make_shared<qvlink::foundation::PooledBlobBufferFactory>(256);
    std::shared_ptr<qvlink::ServiceImpl> d_service = testing_support::authorizationService();
    std::shared_ptr<qvlink::AdminServiceHolder> d_adminServiceHolder =
        std::make_shared<qvlink::AdminServiceHolder>();
    std::shared_ptr<qvlink::ApiTimerEventScheduler> d_scheduler =
        std::make_shared<qvlink::ApiTimerEventScheduler>();
    std::shared_ptr<testing_support::RecordingTokenGenerator> d_tokenGenerator =
        std::make_shared<testing_support::RecordingTokenGenerator>();
};

Shared& shared()
{
    static Shared* instance = new Shared();
    return *instance;
}

// One manager with one identity's request sent on (0, 1).
struct Rig {
    Rig()
    {
        qvlink::AuthorizationManager::Collaborators collaborators;
        collaborators.d_platformProxy = d_proxy;
        collaborators.d_tokenGenerator = shared().d_tokenGenerator;
        collaborators.d_adminServiceHolder = shared().d_adminServiceHolder;
        collaborators.d_blobBufferFactory = shared().d_blobBufferFactory;
        collaborators.d_timerScheduler = shared().d_scheduler;
        d_manager = std::make_shared<qvlink::AuthorizationManager>(collaborators, d_publisher,
                                                                   false, 1);
        d_manager->connectionUp(qvlink::ConnectionContext(0, 1), [] {});
        auto request =
            std::make_shared<qvlink::RequestImpl>(shared().d_service, "AuthorizationRequest");
        if (request->init() != 0 ||
            d_manager->sendAuthorizationRequest(request, d_identity, qvlink::CorrelationId(1),
                                                {}, {}, nullptr) != 0 ||
            d_proxy->numSent() != 1) {
            __builtin_trap();  // the request always goes out on the connection
        }
    }

    std::shared_ptr<testing_support::PlatformsProxy> d_proxy =
        std::make_shared<testing_support::PlatformsProxy>(2);
    std::shared_ptr<testing_support::RecordingPublisher> d_publisher =
        std::make_shared<testing_support::RecordingPublisher>();
    std::shared_ptr<qvlink::UserHandleImpl> d_identity =
        std::make_shared<qvlink::UserHandleImpl>();
    std::shared_ptr<qvlink::AuthorizationManager> d_manager;
};

// The rest of the input as a payload: as it is, or read as framed parts.
qvlink::foundation::Blob payloadOf(Input& input, bool framed)
{
    std::vector<unsigned char> bytes;
    if (!framed) {
        bytes = input.bytes(input.remaining());
    }
    while (framed && input.remaining() > 0) {
        const std::uint8_t type = input.byte();
        const std::vector<unsigned char> data = input.bytes(input.byte());
        unsigned char header[40] = {};
        qvlink::foundation::storeBigEndian<std::uint32_t>(header, static_cast<std::uint32_t>(data.size()));
        qvlink::foundation::storeBigEndian<std::uint32_t>(header + 8, type);
        bytes.insert(bytes.end(), std::begin(header), std::end(header));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    qvlink::foundation::Blob blob(shared().d_blobBufferFactory.get());
    if (!bytes.empty()) {
        qvlink::foundation::BlobUtil::append(&blob, reinterpret_cast<const char*>(bytes.data()), 0,
                                     static_cast<int>(bytes.size()));
    }
    return blob;
}

void respond(Rig& rig, Input& input)
{
    const std::uint8_t flags = input.byte();
    const auto result = static_cast<qvlink::RequestResult::Type>((flags & 7) % 7);
    const qvlink::api::MessageProlog prolog(1228, 99);
    rig.d_proxy->answer(0, result, prolog, payloadOf(input, flags & 8));
}

void update(Rig& rig, Input& input)
{
    const std::uint8_t flags = input.byte();
    qvlink::api::MessageProlog prolog(1235, 99);
    if (flags & 1) {
        unsigned char destination[12] = {0x00, 0x03, 0x00, 0x00};
        std::copy(rig.d_identity->tag().begin(), rig.d_identity->tag().end(), destination + 4);
        prolog.addOption(qvlink::api::OptionType::PROTOCOL_OPTION_DEST_ADDR, destination, 3);
    }
    if (flags & 2) {
        const std::vector<unsigned char> guid = input.bytes(16);
        prolog.addOption(qvlink::api::OptionType::PROTOCOL_OPTION_GUID, guid.data(), 4);
    }
    const std::vector<unsigned char> area = input.bytes(input.byte());
    Input options(area.data(), area.size());
    while (options.remaining() > 0) {
        const std::uint8_t type = options.byte();
        const int numWords = options.byte() % (k_MAX_OPTION_WORDS + 1);
        const std::vector<unsigned char> value =
            options.bytes(static_cast<std::size_t>(numWords) * 4);
        prolog.addOption(type, value.data(), static_cast<std::uint16_t>(numWords));
    }
    const qvlink::foundation::Blob payload = payloadOf(input, flags & 8);
    const qvlink::ConnectionContext connection(flags & 4 ? 1 : 0, 1);
    rig.d_manager->processAuthorizationUpdate(prolog, payload, connection);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement builds its record; nothing is written anywhere.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                              qvlink::foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    Input input(data, size);
    Rig rig;
    if (input.byte() % 2 == 0) {
        respond(rig, input);
    }
    else {
        update(rig, input);
    }
    return 0;
}
