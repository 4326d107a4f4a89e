// A subscription manager taking one subscription-data payload of 1,000
// events over 100 streams (each stream a SUBSCRIBED subscription), with
// and without a service that keeps a subscription data log, beside a
// memcpy of the payload and a std::unordered_map finding the same stream
// ids. The published events are dropped unread (and, logged, the log jobs
// write to a logger that keeps nothing).

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "foundation/logging/securelogger.h"
#include "groups/api/wire/messageprolog.h"
#include "src/events/eventpublisher.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"

namespace qvlink::subscriptionDataBench {

// Measures a subscription manager routing one prebuilt payload to 100 active subscriptions.
// processPayload does the untimed setup, making the service, the subscriptions and their data
// sets, and then hands the manager the same blob in each iteration; the plain and logged runs
// differ only in whether the service has a secure logger. The payload, the data sets and the map
// baseline must agree on stream ids 1000 to 1099. The memcpy baseline uses the same payload bytes,
// so its byte rate compares directly.
constexpr int k_EVENTS = 1000;
constexpr int k_STREAMS = 100;

// Returns 0 and keeps no reference to the event, so no queue builds up over the iterations.
class DroppingPublisher : public EventPublisher {
  public:
    int publish(const std::shared_ptr<EventImpl>&) override { return 0; }
};

// Leaves the work of producing log records in the timing but takes out the cost of writing them.
class NullLogger : public foundation::SecureLogger {
  public:
    int log(int, const char*) override { return 0; }
};

// Appends the low size bytes of value, most significant first: put(bytes, 1000, 4) adds 00 00 03
// E8. Higher bits that do not fit are cut off.
void put(std::string* bytes, std::uint64_t value, int size)
{
    for (int i = size - 1; i >= 0; --i) {
        bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// The payload: event i a Quote (5) of stream 1000 + i mod 100 with one
// LONG field.
std::string payloadBytes()
{
    // Eight leading bytes, the last four of them the event count, then 24 bytes per event: 8 + 24
    // * 1000 = 24008 bytes in all.
    std::string bytes;
    put(&bytes, 0, 4);
    put(&bytes, k_EVENTS, 4);
    for (int i = 0; i < k_EVENTS; ++i) {
        put(&bytes, 1000 + std::uint64_t(i % k_STREAMS), 8);
        put(&bytes, 0, 4);
        put(&bytes, 0, 1);
        put(&bytes, 6, 1);
        // The same number as the event id that makeService registers for Quote.
        put(&bytes, 5, 2);
        // Packs 4 above the low eleven bits and 8 into them, giving 8200, or bytes 20 08. The 8
        // equals the combined size of this word, the two-byte field id and the four-byte value.
        put(&bytes, (4u << 11) | 8u, 2);
        put(&bytes, 1, 2);
        put(&bytes, std::uint32_t(i), 4);
    }
    return bytes;
}

std::shared_ptr<ServiceImpl> makeService()
{
    auto dictionary = std::make_shared<DataDictionaryImpl>();
    auto tick = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0);
    dictionary->insert(Name("Tick"), tick);
    std::string error;
    // Field id 1 is the id that payloadBytes writes before each value. The field type is passed as
    // a raw pointer obtained from the dictionary, and the dictionary itself goes on into the
    // service.
    tick->addElementDefinition(std::make_shared<SchemaFieldDefImpl>(
                                   Name("Long"), 1, 0, dictionary->find(Name("Int32")).get(), "",
                                   1, 1, 0, false, nullptr, nullptr),
                               &error);
    auto service = std::make_shared<ServiceImpl>("//bn/quotes", "", VersionNumber(1, 0, 0, 0),
                                                 dictionary, Name(""), 77);
    const std::int64_t id = 5;
    service->addEvent("Quote", "Tick", "", &id, 1);
    return service;
}

void processPayload(benchmark::State& state, bool logged)
{
    testing_support::SubscriptionManagerHarness harness;
    SubscriptionManagerComponents components = harness.components();
    components.d_dataEventPublisher = std::make_shared<DroppingPublisher>();
    // The manager is rebuilt from the changed components so that it gets the dropping publisher.
    // This has to come before the loop below, which registers its subscriptions with whatever
    // manager the harness holds.
    harness.d_manager = std::make_unique<SubscriptionManager>(components);
    auto service = makeService();
    if (logged) {
        service->setSecureLogger(std::make_shared<NullLogger>());
    }
    const ConnectionContext connection(1, 1);
    for (int i = 0; i < k_STREAMS; ++i) {
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>("//bn/quotes/" + std::to_string(i));
        auto subscription = std::make_shared<SubscriptionInfo>(
            request, CorrelationId(std::uint64_t(i + 1)), nullptr, false);
        // The state is set directly, so no subscription request or response has to be played
        // through before data can flow.
        subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        // Ties the subscription to stream 1000 + i on the same connection that is later passed
        // with the payload: subscription 7 takes events 7, 107, 207 and so on.
        auto dataSet = subscription->addDataSet(service, "u", connection, 5000 + i, 1000 + i);
        harness.d_manager->subscriptionCorrelation()->add(subscription->d_correlationId,
                                                          subscription);
        // Activation hands back follow-up actions instead of leaving them to the caller's memory;
        // they are run here, before the next stream is set up.
        SubscriptionManager::Actions actions;
        harness.d_manager->activateDataSets(&actions, subscription, {dataSet}, RequestGuid());
        for (const auto& action : actions) {
            action();
        }
    }
    const std::string bytes = payloadBytes();
    // The array deleter is needed because a shared_ptr<char> would otherwise release the array
    // with plain delete, which is undefined behaviour.
    std::shared_ptr<char> buffer(new char[bytes.size()], std::default_delete<char[]>());
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    foundation::Blob payload;
    payload.appendDataBuffer(foundation::BlobBuffer(buffer, static_cast<int>(bytes.size())));
    const api::MessageProlog prolog;
    for (auto _ : state) {
        harness.d_manager->processSubscriptionDataMessage(connection, prolog, payload);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * k_EVENTS);
}

void BM_SubscriptionData_Plain(benchmark::State& state)
{
    processPayload(state, false);
}
BENCHMARK(BM_SubscriptionData_Plain);

void BM_SubscriptionData_Logged(benchmark::State& state)
{
    processPayload(state, true);
}
BENCHMARK(BM_SubscriptionData_Logged);

void BM_SubscriptionData_MemcpyBaseline(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, payloadBytes());
}
BENCHMARK(BM_SubscriptionData_MemcpyBaseline);

// The stream id of each event looked up in a map of the 100 streams.
void BM_SubscriptionData_UnorderedMapBaseline(benchmark::State& state)
{
    std::unordered_map<std::uint64_t, int> streams;
    for (int i = 0; i < k_STREAMS; ++i) {
        streams.emplace(1000 + std::uint64_t(i), i);
    }
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < k_EVENTS; ++i) {
        ids.push_back(1000 + std::uint64_t(i % k_STREAMS));
    }
    for (auto _ : state) {
        int found = 0;
        for (const std::uint64_t id : ids) {
            // Every id comes from the range inserted above, so find cannot return end and the
            // result is used unchecked. The sum keeps the lookups from being optimized away.
            found += streams.find(id)->second;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * k_EVENTS);
}
BENCHMARK(BM_SubscriptionData_UnorderedMapBaseline);

}  // namespace qvlink::subscriptionDataBench
