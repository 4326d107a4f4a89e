// The authorization manager delivering one success to 100 queued
// application requests of an identity (`publishSuccess`: a response event
// per request put on its event queue, then its success function), beside,
// in the same run:
//   - making the same 100 response events and appending them to the queue;
//   - appending 100 events made beforehand to the queue.
// Every variant empties the queue again inside its loop, so each pays the
// same draining.

#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "src/qvlink_authorizationmanager.h"
#include "src/qvlink_eventqueueimpl.h"
#include "src/qvlink_responseeventimpl.h"
#include "testing/authorizationmanagerfakes.h"

namespace {

constexpr int k_REQUESTS = 100;

struct Setup {
    testing_support::ManagerRig d_rig{1};
    std::shared_ptr<qvlink::UserHandleImpl> d_identity = d_rig.newIdentity();
    std::shared_ptr<qvlink::EventQueueImpl> d_queue = std::make_shared<qvlink::EventQueueImpl>();
    qvlink::AuthorizationManager::RequestList d_requests;
    foundation::Blob d_success{d_rig.d_blobBufferFactory.get()};
    const qvlink::ServiceImplOperation* d_operation =
        d_rig.d_service->findOperation("AuthorizationRequest");

    Setup()
    {
        for (int i = 1; i <= k_REQUESTS; ++i) {
            d_rig.d_manager->sendAuthorizationRequest(
                d_rig.request(), d_identity, qvlink::CorrelationId(std::uint64_t(i)),
                [](const qvlink::CorrelationId&, const std::shared_ptr<qvlink::UserHandleImpl>&,
                   const std::optional<qvlink::RequestGuid>&) {},
                {}, d_queue);
        }
        d_rig.d_manager->inspect([&](auto&, auto& registry, auto&) {
            d_requests = registry.findByIdentity(d_identity.get())->d_requests;
        });
        foundation::BlobUtil::append(&d_success, "\x30\x03\x80\x01\xff", 0, 5);
    }

    void drain()
    {
        std::shared_ptr<qvlink::EventImpl> event;
        while (d_queue->tryNextEvent(&event) == 0) {
        }
    }
};

void BM_PublishSuccessTo100QueuedRequests(benchmark::State& state)
{
    Setup setup;
    for (auto _ : state) {
        setup.d_rig.d_manager->publishSuccess(setup.d_success, setup.d_rig.d_service,
                                              setup.d_operation, 5, setup.d_requests,
                                              setup.d_identity);
        setup.drain();
    }
    state.SetItemsProcessed(state.iterations() * k_REQUESTS);
}
BENCHMARK(BM_PublishSuccessTo100QueuedRequests);

void BM_MakeAndAppend100ResponseEvents(benchmark::State& state)
{
    Setup setup;
    for (auto _ : state) {
        for (const auto& request : setup.d_requests) {
            setup.d_queue->events().pushBack(std::make_shared<qvlink::ResponseEventImpl>(
                2, setup.d_success, request->d_correlationId, 5, setup.d_rig.d_service,
                setup.d_operation, std::nullopt));
        }
        setup.drain();
    }
    state.SetItemsProcessed(state.iterations() * k_REQUESTS);
}
BENCHMARK(BM_MakeAndAppend100ResponseEvents);

void BM_Append100PrebuiltEvents(benchmark::State& state)
{
    Setup setup;
    std::vector<std::shared_ptr<qvlink::EventImpl>> events;
    for (const auto& request : setup.d_requests) {
        events.push_back(std::make_shared<qvlink::ResponseEventImpl>(
            2, setup.d_success, request->d_correlationId, 5, setup.d_rig.d_service,
            setup.d_operation, std::nullopt));
    }
    for (auto _ : state) {
        for (const auto& event : events) {
            setup.d_queue->events().pushBack(event);
        }
        setup.drain();
    }
    state.SetItemsProcessed(state.iterations() * k_REQUESTS);
}
BENCHMARK(BM_Append100PrebuiltEvents);

}  // namespace
