// Feeds a subscriber manager requests decoded from any bytes, and
// connection losses. The input is a list of records: a control byte (bits
// 0-1 the kind: subscription, resubscription, unsubscription, connection
// loss; bits 2-3 one of three connections), a length byte, then that many
// bytes decoded as the request's BER payload (a payload that does not
// decode is dropped, as the provider session drops it). Half the topics'
// service has an outstanding registration on the second connection, whose
// held requests are replayed or dropped by every fourth record.
//
// Checked after every record: the topic and connection indexes agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/providerpayloads.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/stubplatformproxy.h"
#include "testing/recordingeventpublisher.h"

namespace qvlink::subscriberManagerFuzz {

namespace sd = qvlink::api::servicedef;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

std::string definitionBytes(const char* name)
{
    sd::ServiceDefinition definition;
    definition.name() = "subscriber-fuzz";
    definition.version() = "1";
    sd::Service& service = definition.service().emplace_back();
    service.name() = name;
    testing_support::servicedefinitionsamples::setText(&service.version(), "1.0");
    std::stringbuf out;
    foundation::BerEncoder encoder;
    check(encoder.encode(&out, definition) == 0);
    return out.str();
}

// Holds requests of "//ns/held" on the second connection.
class HoldingDeferred : public DeferredRequestManagerImpl {
  public:
    using DeferredRequestManagerImpl::DeferredRequestManagerImpl;
    bool d_holding = true;

  protected:
    bool isOutstanding(const std::string& name, const ConnectionContext& connection) override
    {
        return d_holding && connection == ConnectionContext(0, 2) && name == "//ns/held";
    }
};

// The services, loaded once for the whole run.
std::shared_ptr<ServiceManagerImpl> makeServices()
{
    auto services = std::make_shared<ServiceManagerImpl>(
        nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
        ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr);
    static foundation::PooledBlobBufferFactory factory(256);
    for (const char* name : {"//ns/svc", "//ns/held"}) {
        const std::string bytes = definitionBytes(name);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        check(services->loadService(name, blob) == 0);
        services->getService(name)->setIsRegistered(true);
    }
    return services;
}

// A fresh registry and managers over the shared services.
struct World {
    World()
    {
        static const std::shared_ptr<ServiceManagerImpl> services = makeServices();
        static const std::shared_ptr<AdminServiceHolder> admin =
            std::make_shared<AdminServiceHolder>();
        d_services = services;
        d_registry = std::make_shared<TopicImplRegistry>(d_services, 1);
        d_deferred = std::make_shared<HoldingDeferred>(d_services, 1);
        SubscriberManager::Parts parts;
        parts.d_platformProxy = std::make_shared<testing_support::StubPlatformProxy>();
        parts.d_adminServiceHolder = admin;
        parts.d_eventPublisher = std::make_shared<testing_support::RecordingEventPublisher>();
        parts.d_topicRegistry = d_registry;
        parts.d_deferredRequestManager = d_deferred;
        parts.d_instanceNumber = 1;
        parts.d_pendingRecapRequests = std::make_shared<PendingRecapRequestsMap>(1);
        d_manager = std::make_shared<SubscriberManager>(parts);
    }

    std::shared_ptr<ServiceManagerImpl> d_services;
    std::shared_ptr<TopicImplRegistry> d_registry;
    std::shared_ptr<HoldingDeferred> d_deferred;
    std::shared_ptr<SubscriberManager> d_manager;
};

template <class REQUEST>
bool decode(REQUEST* request, const std::uint8_t* data, std::size_t size)
{
    static foundation::PooledBlobBufferFactory factory(256);
    foundation::Blob blob(&factory);
    foundation::BlobUtil::append(&blob, reinterpret_cast<const char*>(data), 0,
                                 static_cast<int>(size));
    foundation::InBlobStreamBuf in(&blob);
    return api::MessageUtil::decodePayload(request, api::MessageUtil::e_BER, &in) == 0;
}

}  // namespace qvlink::subscriberManagerFuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every record is formatted (the log texts run too) and dropped.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                                      qvlink::foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qvlink;
    using namespace qvlink::subscriberManagerFuzz;
    World world;
    const ConnectionContext connections[] = {ConnectionContext(0, 1), ConnectionContext(0, 2),
                                             ConnectionContext(1, 1)};
    const ContextIds words{0, 0, 0, 1};
    std::size_t position = 0;
    int records = 0;
    while (position + 2 <= size && records < 64) {
        const std::uint8_t control = data[position];
        const std::size_t length = std::min<std::size_t>(data[position + 1], size - position - 2);
        const std::uint8_t* body = data + position + 2;
        position += 2 + length;
        ++records;
        const ConnectionContext& connection = connections[((control >> 2) & 3) % 3];
        switch (control & 3) {
          case 0: {
            api::protocol::SubscriptionRequest request;
            if (decode(&request, body, length)) {
                world.d_manager->handleSubscriptionRequest(connection, request, words, RequestCredentials());
            }
            break;
          }
          case 1: {
            api::protocol::ResubscriptionRequest request;
            if (decode(&request, body, length)) {
                world.d_manager->handleResubscriptionRequest(connection, request, words, RequestCredentials());
            }
            break;
          }
          case 2: {
            api::protocol::DesubscriptionRequest request;
            if (decode(&request, body, length)) {
                world.d_manager->handleUnsubscriptionRequest(connection, request, words, RequestCredentials());
            }
            break;
          }
          default:
            world.d_deferred->handleConnectionDown(connection);
            world.d_manager->handleConnectionDown(connection);
            break;
        }
        if (records % 4 == 0) {
            // The held registration completes, well or not.
            world.d_deferred->d_holding = false;
            world.d_deferred->handleServiceRegistration(
                control & 0x10 ? 1 : 0, world.d_services->getService("//ns/held"),
                connections[1], std::nullopt);
            world.d_deferred->d_holding = true;
        }
        check(world.d_manager->indexesAgree());
    }
    return 0;
}
