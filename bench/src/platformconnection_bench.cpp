// Matching requests to their final responses through a platform connection
// over a fake transport, beside a bare `ObjectCatalog` doing the registry's
// own work on the same ids, in one run.
//
// An iteration registers a batch of requests and then answers each with a
// final response. The connection road runs the whole path: the GUID check,
// the registration, the context id written into the prolog, the send
// through the outstanding-request limit (no bound), the request-sent job
// (the log timer scheduled on a stopped scheduler), and on the answer the
// context-id check, the registry removal, the log-timer cancel, the GUID
// comparison, the slot given back and the callback. The catalog road adds a
// shared record per request and removes it by its handle.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/system/guid.h"
#include "foundation/threads/objectcatalog.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/messageprolog.h"
#include "src/events/apitimereventscheduler.h"
#include "src/platform/platformconnection.h"
#include "testing/platformconnectionfakes.h"

namespace qvlink::platformConnectionBench {
namespace {

void BM_ConnectionRequestToFinalResponse(benchmark::State& state)
{
    const int batch = static_cast<int>(state.range(0));
    auto transport = std::make_shared<testing_support::FakePlatformTransport>();
    transport->setRecordSends(false);
    testing_support::ManualEventDispatcher dispatcher;
    auto scheduler = std::make_shared<ApiTimerEventScheduler>();  // never started
    auto connection = std::make_shared<PlatformConnection>(
        0, transport, &dispatcher, 0, PlatformConnection::MessageCallback(), 1, scheduler);
    connection->start({}, foundation::TimeInterval(5, 0));
    transport->deliverEvent(PlatformTransport::CONNECTED);

    api::MessageProlog request(1214, 77);
    foundation::Guid guid;
    foundation::Guid::generateRandom(&guid);
    api::setGuidOption(&request, &guid);
    api::MessageProlog response(request);
    response.setMessageType(1215);
    const foundation::Blob payload;
    long long answered = 0;
    const PlatformConnection::RequestCallback callback =
        [&answered](RequestResult::Type, const api::MessageProlog&, const foundation::Blob&,
                    unsigned int, const ConnectionContext&, const RequestGuid*) { ++answered; };

    std::vector<unsigned int> ids(static_cast<std::size_t>(batch));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            api::MessageProlog prolog(request);
            connection->sendRequest(&prolog, payload, callback, &ids[static_cast<std::size_t>(i)]);
        }
        dispatcher.runJobs();
        for (int i = 0; i < batch; ++i) {
            response.setContextId(&ids[static_cast<std::size_t>(i)], 1);
            transport->deliverMessage(response, payload);
        }
    }
    if (answered != static_cast<long long>(state.iterations()) * batch) {
        state.SkipWithError("a response was not matched");
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations()) * batch);
    connection->stop(true);
    transport->deliverEvent(PlatformTransport::TERMINATED);
}

struct Record {
    long long d_sequence;
};

void BM_ObjectCatalogAddRemove(benchmark::State& state)
{
    const int batch = static_cast<int>(state.range(0));
    foundation::ObjectCatalog<std::shared_ptr<Record>> catalog;
    std::vector<int> ids(static_cast<std::size_t>(batch));
    long long removed = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            ids[static_cast<std::size_t>(i)] = catalog.add(std::make_shared<Record>(Record{i}));
        }
        for (int i = 0; i < batch; ++i) {
            std::shared_ptr<Record> record;
            removed += catalog.remove(ids[static_cast<std::size_t>(i)], &record) == 0;
            benchmark::DoNotOptimize(record);
        }
    }
    if (removed != static_cast<long long>(state.iterations()) * batch) {
        state.SkipWithError("a handle was not found");
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations()) * batch);
}

BENCHMARK(BM_ConnectionRequestToFinalResponse)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_ObjectCatalogAddRemove)->Arg(1)->Arg(64)->Arg(1024);

}  // namespace
}  // namespace qvlink::platformConnectionBench
