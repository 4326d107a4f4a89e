// A permission response of 100 topics sent through the response manager:
// matched to its pending request, translated into a ResolveResponse,
// encoded and handed to a proxy that keeps the frames' sizes (a fresh
// request and response are made, untimed, before each send); beside, in
// the same run, `MessageUtil::encodePayload` of the same ResolveResponse
// alone.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/providerpayloads.h"
#include "src/elements/fieldimpl.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/responsemanager.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/recordingeventpublisher.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/stubplatformproxy.h"

namespace qvlink::responseManagerBench {

namespace sd = qvlink::api::servicedef;

// Shared by the request, the response and the hand-built reference, and by both item counts.
// Changing it therefore resizes both benchmarks together, and items per second reads as topics per
// second in each.
constexpr int k_TOPICS = 100;

// Takes the place of the network: each frame is added to two totals and reported as sent with 0,
// and its bytes are not stored. The totals are plain integers without a lock, read once the loop
// has ended.
class SizeProxy : public testing_support::StubPlatformProxy {
  public:
    int sendMessageSync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                        const ConnectionContext&) override
    {
        // Prolog and payload are added together, while the reference benchmark counts its payload
        // alone, so the two bytes/iter figures do not measure the same span.
        d_bytes += static_cast<std::uint64_t>(prolog.numBytes() + payload.dataLength());
        ++d_frames;
        return 0;
    }
    std::uint64_t d_bytes = 0;
    std::uint64_t d_frames = 0;
};

// Index 7 gives "//ns/svc/T7". The prefix has to stay equal to the service name loaded in World,
// since these are the topics requested, answered and encoded by the reference.
std::string topicOf(int index) { return "//ns/svc/T" + std::to_string(index); }

// Proxy and publisher are shared with the response manager, which is how the benchmark sees what
// the manager published and sent.
struct World {
    World()
    {
        auto services = std::make_shared<ServiceManagerImpl>(
            nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
            ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr);
        sd::ServiceDefinition definition;
        definition.name() = "response-bench";
        definition.version() = "1";
        sd::Service& service = definition.service().emplace_back();
        testing_support::servicedefinitionsamples::buildMarketData(&service, &definition.schema());
        // Set after buildMarketData so that this name stands whatever the sample filled in. It is
        // the same name that loadService and getService are given below.
        service.name() = "//ns/svc";
        std::stringbuf out;
        foundation::BerEncoder encoder;
        encoder.encode(&out, definition);
        const std::string bytes = out.str();
        foundation::Blob blob(&d_buffers);
        // loadService takes the definition as BER in a blob, so the object built above is encoded
        // to a string first and then copied in.
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        services->loadService("//ns/svc", blob);
        d_service = services->getService("//ns/svc");
        d_service->setIsRegistered(true);
        d_service->setAdminServiceHolder(d_admin);
        ProviderCollaborators collaborators;
        collaborators.d_serviceManager = services;
        collaborators.d_instanceNumber = 1;
        collaborators.d_platformProxy = d_proxy;
        collaborators.d_adminServiceHolder = d_admin;
        collaborators.d_eventPublisher = d_publisher;
        collaborators.d_deferredRequestManager =
            std::make_shared<DeferredRequestManagerImpl>(services, 1);
        // Passed as a raw pointer: d_buffers has to outlive the manager. It does because it is
        // declared before d_manager, and members are destroyed in reverse order.
        collaborators.d_blobBufferFactory_p = &d_buffers;
        d_manager = std::make_shared<ResponseManager>(collaborators);
        // Filled once; nextResponse hands the same request to the manager on every call.
        for (int i = 0; i < k_TOPICS; ++i) {
            d_request.topicStringList().push_back(api::String(topicOf(i).c_str()));
        }
    }

    // A new pending request for the 100 topics and its whole answer: each
    // topic granted, resolved to itself with sub-service code 5 and one
    // entitlement of two ids.
    std::shared_ptr<OutResponseEventImpl> nextResponse()
    {
        const ContextIds words{0, 0, 0, 7};
        // Makes the manager publish a request event, whose correlation id is the one the answer
        // must carry to be matched. This has to come before the response is built.
        d_manager->handlePermissionRequest(d_request, ResolveIdentity(), RequestCredentials(), 120,
                                           words, std::nullopt, ConnectionContext(0, 1));
        const auto events = d_publisher->events();
        // The last recorded event is the one just published, and it must be a SimpleEventList, as
        // the cast result is used directly.
        auto list = std::dynamic_pointer_cast<SimpleEventList>(events.back());
        const CorrelationId id = list->messages()[0]->correlationId();
        // The id has been copied out by now. Clearing keeps the recorder from growing by the
        // events of every iteration.
        d_publisher->clear();
        auto event = std::make_shared<OutResponseEventImpl>(id, d_service, false);
        event->setResponseMessage(Name("PermissionResponse"));
        // The raw pointers from here on point into the message's element tree, which the event
        // keeps; nothing here owns them.
        FieldImpl* root = event->responseMessage()->fieldImpl().get();
        FieldImpl* array = nullptr;
        root->getElement(&array, Name("topicPermissions"));
        for (int i = 0; i < k_TOPICS; ++i) {
            FieldImpl* item = nullptr;
            FieldImpl* field = nullptr;
            array->appendElement(&item);
            item->getElement(&field, Name("topic"));
            field->setValueString(topicOf(i).c_str(), 0);
            item->getElement(&field, Name("result"));
            field->setValueInt32(0, 0);
            item->getElement(&field, Name("subServiceCode"));
            // On the wire this code shows up in the unique topic string: topic 7 with code 5
            // becomes "//ns/svc/T7?API::SSC=5", as the reference spells out.
            field->setValueInt32(5, 0);
            FieldImpl* permissions = nullptr;
            FieldImpl* entitlement = nullptr;
            item->getElement(&permissions, Name("permissions"));
            permissions->appendElement(&entitlement);
            entitlement->getElement(&field, Name("permissionService"));
            field->setValueString("//ns/perm", 0);
            entitlement->getElement(&field, Name("eids"));
            // k_APPEND in place of an index adds a value to the array, so the two calls leave 1001
            // followed by 1002.
            field->setValueInt32(1001, FieldImpl::k_APPEND);
            field->setValueInt32(1002, FieldImpl::k_APPEND);
        }
        return event;
    }

    // The same buffer size as in the reference benchmark, so both encode into chunks of equal
    // length.
    foundation::PooledBlobBufferFactory d_buffers{4096};
    std::shared_ptr<AdminServiceHolder> d_admin = std::make_shared<AdminServiceHolder>();
    std::shared_ptr<SizeProxy> d_proxy = std::make_shared<SizeProxy>();
    std::shared_ptr<testing_support::RecordingEventPublisher> d_publisher =
        std::make_shared<testing_support::RecordingEventPublisher>();
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<ResponseManager> d_manager;
    api::protocol::ResolveRequest d_request;
};

void BM_ResponseManagerPermissionResponse(benchmark::State& state)
{
    // Built anew each time the library calls this function, so the proxy's totals start at zero
    // and cover just the iterations they are divided by.
    World world;
    for (auto _ : state) {
        // Each send answers one pending request, so every iteration needs a new one. Its making is
        // kept off the clock.
        state.PauseTiming();
        auto response = world.nextResponse();
        state.ResumeTiming();
        benchmark::DoNotOptimize(world.d_manager->sendResponse(response, false));
    }
    // Frames per send; a value of 0 would mean that no response reached the proxy.
    state.counters["frames/iter"] = benchmark::Counter(
        static_cast<double>(world.d_proxy->d_frames) / static_cast<double>(state.iterations()));
    state.counters["bytes/iter"] = benchmark::Counter(
        static_cast<double>(world.d_proxy->d_bytes) / static_cast<double>(state.iterations()));
    // 1,000 iterations count as 100,000 topics.
    state.SetItemsProcessed(state.iterations() * k_TOPICS);
}
BENCHMARK(BM_ResponseManagerPermissionResponse);

// The reference: the same ResolveResponse, built once, encoded alone.
void BM_EncodePayloadOfTheSameResolveResponse(benchmark::State& state)
{
    // Written out by hand, not taken from the manager: a change to the values set in nextResponse
    // has to be repeated here, or the two benchmarks no longer encode the same message.
    api::protocol::ResolveResponse response;
    for (int i = 0; i < k_TOPICS; ++i) {
        api::protocol::ResolveResult& result = response.resolveResult().emplace_back();
        result.topicString() = api::String(topicOf(i).c_str());
        result.responseCode().result().fromBaseValue(0);
        // The form with the sub-service code appended, matching the 5 set in nextResponse;
        // topicString above stays plain.
        result.uniqueTopicString() = api::String((topicOf(i) + "?API::SSC=5").c_str());
        api::protocol::Entitlement& entitlement = result.permissions().emplace_back();
        entitlement.permissionService() = api::String("//ns/perm");
        entitlement.eids().push_back(1001);
        entitlement.eids().push_back(1002);
    }
    // Outlives the payload blobs, which are made anew in each iteration and draw their buffers
    // from it.
    foundation::PooledBlobBufferFactory buffers(4096);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        foundation::Blob payload(&buffers);
        {
            // The inner scope ends the stream buffer before the payload's length is read below, so
            // the length is that of a finished write.
            foundation::OutBlobStreamBuf out(&payload);
            benchmark::DoNotOptimize(
                api::MessageUtil::encodePayload(&out, api::MessageUtil::e_BER, response));
        }
        bytes += static_cast<std::uint64_t>(payload.dataLength());
    }
    state.counters["bytes/iter"] = benchmark::Counter(
        static_cast<double>(bytes) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * k_TOPICS);
}
BENCHMARK(BM_EncodePayloadOfTheSameResolveResponse);

}  // namespace qvlink::responseManagerBench
