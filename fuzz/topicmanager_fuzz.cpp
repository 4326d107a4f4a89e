// Feeds a topic manager's pending resolution groups arbitrary answers. The
// input's first byte chooses the call: up to eight topics, each on a
// service resolved by a ResolveRequest (publisher id 7) or by
// ObjectIdResolveRequests (in batches of two), with its resolve flag, for
// createTopics or resolve. The rest is a list of records: a control byte
// (bits 0-2 the result type, 0 final, 1 partial, then the failures; bits
// 3-4 which request's completion; bit 5 a request guid; bit 6: the
// resolution services are deregistered instead), a length byte, then that
// many bytes as the answer's BER payload.
//
// Checked: each entry's callback runs at most once, and once the services
// are deregistered at the end, exactly once; every entry then holds a final
// status (1 to 4) and no group is pending.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/provider/providermanagers.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/topicimplregistry.h"
#include "src/provider/topiclistimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/recordingeventpublisher.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/stubrequestprovider.h"

namespace qvlink::topicManagerFuzz {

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
    definition.name() = testing_support::servicedefinitionsamples::k_MARKET_DATA_DEFINITION_NAME;
    definition.version() =
        testing_support::servicedefinitionsamples::k_MARKET_DATA_DEFINITION_VERSION;
    sd::Service& service = definition.service().emplace_back();
    testing_support::servicedefinitionsamples::buildMarketData(&service, &definition.schema());
    service.name() = name;
    std::stringbuf out;
    foundation::BerEncoder encoder;
    check(encoder.encode(&out, definition) == 0);
    return out.str();
}

// //ns/pub resolves through publisher id 7, //ns/obj through //ns/res's
// "ObjectIdResolveRequest" operation, two topics a request.
std::shared_ptr<ServiceManagerImpl> makeServices()
{
    auto services = std::make_shared<ServiceManagerImpl>(
        nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
        ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr);
    static foundation::PooledBlobBufferFactory factory(256);
    for (const char* name : {"//ns/pub", "//ns/obj", "//ns/res"}) {
        const std::string bytes = definitionBytes(name);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        check(services->loadService(name, blob) == 0);
        const auto service = services->getService(name);
        service->setIsRegistered(true);
        service->setPublisherResolutionServiceId(std::nullopt);
        service->setResolutionServiceName(Name());
    }
    services->getService("//ns/pub")->setPublisherResolutionServiceId(7);
    services->getService("//ns/obj")->setResolutionServiceName(Name("//ns/res"));
    ServiceImplOperation* operation =
        services->getService("//ns/res")->addOperation("ObjectIdResolveRequest", 7201);
    check(operation != nullptr);
    check(operation->setRequestDefinition("Request", "referenceDataRequest") == 0);
    check(operation->setPivot("securities", 2) == 0);
    return services;
}

// Keeps the completions of the requests sent.
class Requests : public testing_support::StubRequestProvider {
  public:
    int sendRequest(const api::MessageProlog&, const foundation::Blob&, const CorrelationId&,
                    const ResponseCallback& callback, const Identity&, bool,
                    const ConnectionContext&) override
    {
        d_callbacks.push_back(callback);
        return 0;
    }
    int sendSplitRequest(const std::vector<api::MessageProlog>&,
                         const std::vector<foundation::Blob>&, const CorrelationId&,
                         const ResponseCallback& callback, const Identity&, bool,
                         const ConnectionContext&) override
    {
        d_callbacks.push_back(callback);
        return 0;
    }

    std::vector<ResponseCallback> d_callbacks;
};

}  // namespace qvlink::topicManagerFuzz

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
    using namespace qvlink::topicManagerFuzz;
    if (size < 2) {
        return 0;
    }
    static const std::shared_ptr<ServiceManagerImpl> services = makeServices();
    static const std::shared_ptr<AdminServiceHolder> admin =
        std::make_shared<AdminServiceHolder>();
    static foundation::PooledBlobBufferFactory buffers(256);

    ProviderCollaborators parts;
    parts.d_serviceManager = services;
    parts.d_topicRegistry = std::make_shared<TopicImplRegistry>(services, 1);
    parts.d_instanceNumber = 1;
    parts.d_adminServiceHolder = admin;
    parts.d_eventPublisher = std::make_shared<testing_support::RecordingEventPublisher>();
    parts.d_blobBufferFactory_p = &buffers;
    auto requests = std::make_shared<Requests>();
    parts.d_requestProvider = requests;
    SubscriberManager::Parts subscriberParts;
    subscriberParts.d_adminServiceHolder = admin;
    subscriberParts.d_eventPublisher = parts.d_eventPublisher;
    subscriberParts.d_topicRegistry = parts.d_topicRegistry;
    subscriberParts.d_instanceNumber = 1;
    parts.d_subscriberManager = std::make_shared<SubscriberManager>(subscriberParts);
    auto manager = std::make_shared<TopicManager>(parts);

    // The call: byte 0 bits 0-2 the count less one, bit 3 createTopics;
    // byte 1 per topic: bit i its service, and its resolve flag when the
    // input's byte count is odd at that position.
    const std::size_t count = (data[0] & 7) + 1;
    const bool create = data[0] & 8;
    auto list = std::make_shared<TopicListImpl>();
    for (std::size_t i = 0; i < count; ++i) {
        const bool objectId = data[1] & (1u << i);
        const std::string topic = std::string(objectId ? "//ns/obj/t" : "//ns/pub/t") +
                                  std::to_string(i % 3);
        list->add(topic, CorrelationId(static_cast<std::uint64_t>(i + 1)),
                  ((size + i) & 1) == 0 || i == 0);
    }
    std::vector<int> calls(count, 0);
    check(manager->createTopics(list, false, create, create, nullptr, [&](std::uint64_t i) {
        check(i < count);
        ++calls[i];
        check(calls[i] == 1);
    }) == 0);

    std::size_t position = 2;
    int records = 0;
    while (position + 2 <= size && records < 64 && !requests->d_callbacks.empty()) {
        const std::uint8_t control = data[position];
        const std::size_t length = std::min<std::size_t>(data[position + 1], size - position - 2);
        const char* body = reinterpret_cast<const char*>(data + position + 2);
        position += 2 + length;
        ++records;
        if (control & 0x40) {
            manager->cancelService(services->getService("//ns/pub"), "");
            manager->cancelService(services->getService("//ns/obj"), "");
            continue;
        }
        foundation::Blob payload(&buffers);
        foundation::BlobUtil::append(&payload, body, 0, static_cast<int>(length));
        api::MessageProlog prolog;
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        const RequestGuid guid;
        const auto& callback =
            requests->d_callbacks[((control >> 3) & 3) % requests->d_callbacks.size()];
        callback(static_cast<RequestResult::Type>((control & 7) % 7), prolog, payload,
                 control & 0x20 ? &guid : nullptr);
    }
    manager->cancelService(services->getService("//ns/pub"), "");
    manager->cancelService(services->getService("//ns/obj"), "");
    check(manager->numPendingGroups() == 0);
    for (std::size_t i = 0; i < count; ++i) {
        check(calls[i] == 1);
        check(list->entry(i).status >= 1 && list->entry(i).status <= 4);
    }
    return 0;
}
