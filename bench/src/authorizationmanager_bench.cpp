// The authorization manager delivering one success to 100 queued
// application requests of an identity (`publishSuccess`: a response event
// per request put on its event queue, then its success function), beside,
// in the same run:
//   - making the same 100 response events and appending them to the queue;
//   - appending 100 events made beforehand to the queue.
// Every variant empties the queue again inside its loop, so each pays the
// same draining.
//
// Also, in the same run: decoding a three-part V2 authorization response
// (token data, privilege data with 100 entitlement ids, and the user
// response) into its records and response event (`decodeV2Response`),
// beside a memcpy of the same bytes out of the same blob.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "src/auth/authorizationmanager.h"
#include "src/events/eventqueueimpl.h"
#include "src/services/responseeventimpl.h"
#include "testing/authorizationmanagerfakes.h"

namespace qvlink::authorizationmanagerBench {

namespace {

constexpr int k_REQUESTS = 100;

struct Setup {
    testing_support::ManagerRig d_rig{1};
    std::shared_ptr<qvlink::UserHandleImpl> d_identity = d_rig.newIdentity();
    std::shared_ptr<qvlink::EventQueueImpl> d_queue = std::make_shared<qvlink::EventQueueImpl>();
    qvlink::AuthorizationManager::RequestList d_requests;
    qvlink::foundation::Blob d_success{d_rig.d_blobBufferFactory.get()};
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
        qvlink::foundation::BlobUtil::append(&d_success, "\x30\x03\x80\x01\xff", 0, 5);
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

// ---- decoding a V2 authorization response ----

std::string bigEndian32(std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}

// A part: the data length at 0, the type at 8, a 40-byte header.
std::string part(std::uint32_t type, const std::string& data)
{
    return bigEndian32(static_cast<std::uint32_t>(data.size())) + std::string(4, '\0') +
           bigEndian32(type) + std::string(28, '\0') + data;
}

// The definite-length BER header of a constructed or primitive element.
std::string element(unsigned char tag, const std::string& content)
{
    std::string header(1, static_cast<char>(tag));
    if (content.size() < 128) {
        header += static_cast<char>(content.size());
    }
    else {
        header += '\x82';
        header += static_cast<char>(content.size() >> 8);
        header += static_cast<char>(content.size() & 0xFF);
    }
    return header + content;
}

// Token data (status 0, token type 5, a 64-byte token), privilege data
// (100 entitlement ids, 20 consumed services) and a small user response.
std::string threePartResponse()
{
    const std::string control = element(
        0x30, element(0x80, std::string(1, '\0')) + element(0x81, std::string(1, '\x05')) +
                  element(0x82, std::string(64, 't')));
    std::string eids;
    for (int i = 0; i < 100; ++i) {
        eids += element(0x02, std::string{'\x01', static_cast<char>(i)});
    }
    std::string services;
    for (int i = 0; i < 20; ++i) {
        services += element(0x02, std::string{'\x02', static_cast<char>(i)});
    }
    const std::string privileges = element(0x30, element(0xA0, eids) + element(0xA2, services));
    const std::string user = std::string("\x30\x80\xA0\x80\xA0\x80\x80\x01\x01"
                                         "\x00\x00\x00\x00\x00\x00",
                                         15);
    return part(1, control) + part(2, privileges) + part(3, user);
}

struct V2Setup {
    testing_support::ManagerRig d_rig{1};
    qvlink::foundation::Blob d_payload{d_rig.d_blobBufferFactory.get()};
    const qvlink::ServiceImplOperation* d_operation =
        d_rig.d_service->findOperation("AuthorizationRequest");

    V2Setup()
    {
        const std::string bytes = threePartResponse();
        qvlink::foundation::BlobUtil::append(&d_payload, bytes.data(), 0, static_cast<int>(bytes.size()));
    }
};

void BM_DecodeThreePartV2Response(benchmark::State& state)
{
    V2Setup setup;
    for (auto _ : state) {
        qvlink::AuthorizationManager::V2Response decoded;
        const bool ok = setup.d_rig.d_manager->decodeV2Response(
            &decoded, setup.d_payload, qvlink::CorrelationId(std::uint64_t(1)),
            setup.d_rig.d_service, setup.d_operation, 5, nullptr);
        if (!ok) {
            state.SkipWithError("the response did not decode");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                            std::int64_t(setup.d_payload.dataLength()));
}
BENCHMARK(BM_DecodeThreePartV2Response);

void BM_MemcpyThreePartV2Response(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, threePartResponse());
}
BENCHMARK(BM_MemcpyThreePartV2Response);

}  // namespace
}  // namespace qvlink::authorizationmanagerBench
