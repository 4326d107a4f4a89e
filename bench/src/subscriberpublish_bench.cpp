// Publishing through the subscriber manager: one event of 100 ticks over
// 10 topics, each topic subscribed by 1 or 4 connections, numbered and
// written into one frame per connection and handed to a proxy that keeps
// the frames' sizes; beside, in the same run, a std::map of std::sets
// doing the same fan-out with a memcpy of each tick's bytes into a buffer
// per connection.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "groups/api/wire/messageprolog.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/recordingeventpublisher.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/stubplatformproxy.h"

namespace qvlink::subscriberPublishBench {

namespace sd = qvlink::api::servicedef;

// Times one fan-out in two ways. World is built once per run: it loads a service from an encoded
// definition, sets up a subscriber manager around a shared topic registry, subscribes each
// connection to all ten topics and prepares one event. The first benchmark publishes that same
// event over and over, while SizeProxy adds up what reaches the synchronous send. The second walks
// a map of subscriber sets and copies fixed-size ticks. Both count k_TICKS items per iteration, so
// their rates compare per published tick, not per delivered copy.
constexpr int k_TOPICS = 10;
constexpr int k_TICKS = 100;

// Keeps the size of every frame sent.
class SizeProxy : public testing_support::StubPlatformProxy {
  public:
    // Reads only the two lengths and keeps no reference to either argument, so the timing covers
    // building and handing over a frame but no transport.
    int sendMessageSync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                        const ConnectionContext&) override
    {
        d_bytes += static_cast<std::uint64_t>(prolog.numBytes() + payload.dataLength());
        ++d_frames;
        return 0;
    }
    // Asynchronous sends are accepted but not counted, so the reported frames and bytes describe
    // the synchronous path alone.
    int sendMessageAsync(const api::MessageProlog&, const foundation::Blob&,
                         const ConnectionContext&) override
    {
        return 0;
    }
    // Running totals that are never reset, which is why the benchmark divides them by the
    // iteration count.
    std::uint64_t d_bytes = 0;
    std::uint64_t d_frames = 0;
};

// The constructor body depends on its order: the service must exist before its topics are found,
// the topics before the event is filled, and the manager before requests are handled. The proxy
// has a default initializer, so it is already there when the parts are filled in.
struct World {
    explicit World(int connections)
    {
        auto services = std::make_shared<ServiceManagerImpl>(
            nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
            ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr);
        sd::ServiceDefinition definition;
        definition.name() = testing_support::servicedefinitionsamples::k_MARKET_DATA_DEFINITION_NAME;
        definition.version() =
            testing_support::servicedefinitionsamples::k_MARKET_DATA_DEFINITION_VERSION;
        sd::Service& service = definition.service().emplace_back();
        testing_support::servicedefinitionsamples::buildMarketData(&service, &definition.schema());
        // Set after the sample is built, so that this name is the one encoded, whatever the sample
        // filled in. The load, the lookup and the topic strings below all use the same "//ns/svc".
        service.name() = "//ns/svc";
        std::stringbuf out;
        foundation::BerEncoder encoder;
        // The definition goes through BER because loadService takes the encoded bytes in a blob,
        // not the definition object.
        encoder.encode(&out, definition);
        const std::string bytes = out.str();
        foundation::PooledBlobBufferFactory factory(4096);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        services->loadService("//ns/svc", blob);
        d_service = services->getService("//ns/svc");
        d_service->setIsRegistered(true);
        d_service->setPublisherSupportsRecap(false);
        d_registry = std::make_shared<TopicImplRegistry>(services, 1);
        SubscriberManager::Parts parts;
        parts.d_platformProxy = d_proxy;
        parts.d_adminServiceHolder = std::make_shared<AdminServiceHolder>();
        parts.d_eventPublisher = std::make_shared<testing_support::RecordingEventPublisher>();
        parts.d_topicRegistry = d_registry;
        parts.d_deferredRequestManager = std::make_shared<DeferredRequestManagerImpl>(services, 1);
        parts.d_instanceNumber = 1;
        parts.d_pendingRecapRequests = std::make_shared<PendingRecapRequestsMap>(1);
        d_manager = std::make_shared<SubscriberManager>(parts);

        api::protocol::SubscriptionRequest request;
        // Each pass adds one topic string and one context, so the two lists of the request stay
        // the same length and entry t of both belongs to topic t.
        for (int t = 0; t < k_TOPICS; ++t) {
            const std::string text = "//ns/svc/T" + std::to_string(t);
            auto key = std::make_shared<const std::string>(text);
            auto topic = d_registry->findOrCreateTopic(key, key);
            topic->setCreateCount(1);
            d_topics.push_back(topic);
            request.topicStringList().push_back(api::String(text.c_str()));
            request.contextList().emplace_back();
        }
        // The same request is replayed under connection numbers 1, 2 and so on. With four
        // connections that makes 40 pairs of topic and connection.
        for (int c = 0; c < connections; ++c) {
            d_manager->handleSubscriptionRequest(ConnectionContext(0, c + 1), request, {}, RequestCredentials());
        }
        d_event = std::make_shared<WritableSubscriptionEvent>(d_service);
        // The remainder deals the ticks out in turn: topic 0 gets ticks 0, 10, up to 90, so each
        // topic has ten and a connection subscribed to all topics is due all 100.
        for (int i = 0; i < k_TICKS; ++i) {
            d_event->appendMessage(d_topics[static_cast<std::size_t>(i % k_TOPICS)],
                                   Name("MarketDataEvents"), std::nullopt);
        }
    }

    std::shared_ptr<SizeProxy> d_proxy = std::make_shared<SizeProxy>();
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<TopicImplRegistry> d_registry;
    std::shared_ptr<SubscriberManager> d_manager;
    std::vector<std::shared_ptr<TopicImpl>> d_topics;
    std::shared_ptr<WritableSubscriptionEvent> d_event;
};

void BM_SubscriberManagerPublish(benchmark::State& state)
{
    // Built before the loop, so loading the service and subscribing are not timed.
    World world(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(world.d_manager->publish(world.d_event));
    }
    // An average per iteration: with one frame per connection it reads 1 for the first argument
    // and 4 for the second.
    state.counters["frames/iter"] = benchmark::Counter(
        static_cast<double>(world.d_proxy->d_frames) / static_cast<double>(state.iterations()));
    state.counters["bytes/iter"] = benchmark::Counter(
        static_cast<double>(world.d_proxy->d_bytes) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * k_TICKS);
}
BENCHMARK(BM_SubscriberManagerPublish)->Arg(1)->Arg(4);

// The reference: the same fan-out through a std::map of std::sets, each
// tick's bytes (the size of one encoded tick event) copied into the
// buffer of every subscribing connection.
void BM_MapOfSetsFanOutWithMemcpy(benchmark::State& state)
{
    const int connections = static_cast<int>(state.range(0));
    std::map<std::int64_t, std::set<int>> subscribers;
    for (int t = 0; t < k_TOPICS; ++t) {
        for (int c = 0; c < connections; ++c) {
            // The keys run from -2 down to -11. The lookup in the timed loop uses the same
            // formula, so it finds an entry every time and can be dereferenced without a check;
            // change both together.
            subscribers[-2 - t].insert(c);
        }
    }
    const std::string tick(48, 'x');
    std::vector<std::vector<char>> buffers(static_cast<std::size_t>(connections));
    for (auto& buffer : buffers) {
        // Every connection subscribes to every topic, so it receives 48 * 100 = 4800 bytes per
        // iteration, which fits in the 4864 reserved here.
        buffer.resize(tick.size() * k_TICKS + 64);
    }
    for (auto _ : state) {
        // New offsets each iteration restart the writes at the front of each buffer; carried over,
        // they would run past its end in the second iteration.
        std::vector<std::size_t> used(buffers.size(), 0);
        for (int i = 0; i < k_TICKS; ++i) {
            const auto found = subscribers.find(-2 - (i % k_TOPICS));
            for (const int c : found->second) {
                std::memcpy(buffers[static_cast<std::size_t>(c)].data() + used[static_cast<std::size_t>(c)],
                            tick.data(), tick.size());
                used[static_cast<std::size_t>(c)] += tick.size();
            }
        }
        benchmark::DoNotOptimize(used.data());
        // Makes the compiler treat the copied bytes as observed, so the memcpy calls cannot be
        // dropped as dead stores.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * k_TICKS);
}
BENCHMARK(BM_MapOfSetsFanOutWithMemcpy)->Arg(1)->Arg(4);

}  // namespace qvlink::subscriberPublishBench
