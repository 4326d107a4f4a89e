// The topic manager's createTopics of 10,000 topics of a registered service
// that needs no resolution: each topic classified, recorded as resolved,
// completed, then found or created in the topic registry with its
// TopicCreated message and events, beside, in the same run, a
// std::unordered_map doing the same find-or-insert of the 10,000 topic
// strings (a shared object per key).

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "src/provider/providermanagers.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/topicimplregistry.h"
#include "src/provider/topiclistimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/recordingeventpublisher.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::topicManagerBench {

constexpr int k_TOPICS = 10'000;

// The strings are built once, on the first call, and both benchmarks then read the same vector by
// reference, so neither pays for making them inside its timed loop. They are distinct, running
// from "//ns/svc/topic0" to "//ns/svc/topic9999", and their common prefix is the name services()
// loads its service under.
const std::vector<std::string>& topicStrings()
{
    static const std::vector<std::string> made = [] {
        std::vector<std::string> topics;
        topics.reserve(k_TOPICS);
        for (int i = 0; i < k_TOPICS; ++i) {
            topics.push_back("//ns/svc/topic" + std::to_string(i));
        }
        return topics;
    }();
    return made;
}

// "//ns/svc", registered, with no resolution service of either kind.
std::shared_ptr<ServiceManagerImpl> services()
{
    // Built on the first call and shared by later iterations. The benchmark calls this while its
    // timer is paused, so encoding and loading the definition are not part of the figure.
    static const std::shared_ptr<ServiceManagerImpl> made = [] {
        namespace sd = api::servicedef;
        namespace samples = testing_support::servicedefinitionsamples;
        sd::ServiceDefinition definition;
        definition.name() = samples::k_MARKET_DATA_DEFINITION_NAME;
        definition.version() = samples::k_MARKET_DATA_DEFINITION_VERSION;
        sd::Service& service = definition.service().emplace_back();
        samples::buildMarketData(&service, &definition.schema());
        // Set after the sample builder has run, so this name is the one encoded, whatever the
        // builder stored. It has to match the string passed to loadService and getService below.
        service.name() = "//ns/svc";
        std::stringbuf out;
        foundation::BerEncoder encoder;
        encoder.encode(&out, definition);
        const std::string bytes = out.str();
        // A blob keeps a plain pointer to its factory, so the factory must live at least as long
        // as the blob. Capacity grows in steps of 256 bytes: 600 encoded bytes would need three
        // buffers.
        static foundation::PooledBlobBufferFactory factory(256);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        auto manager = std::make_shared<ServiceManagerImpl>(
            nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
            ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr);
        manager->loadService("//ns/svc", blob);
        const auto loaded = manager->getService("//ns/svc");
        // No registration exchange takes place; the setters write its outcome straight into the
        // loaded service.
        loaded->setIsRegistered(true);
        loaded->setPublisherResolutionServiceId(std::nullopt);
        loaded->setResolutionServiceName(Name());
        loaded->setContributorType(0);
        return manager;
    }();
    return made;
}

void BM_TopicManagerCreateTopics(benchmark::State& state)
{
    const auto& topics = topicStrings();
    const auto admin = std::make_shared<AdminServiceHolder>();
    std::int64_t created = 0;
    for (auto _ : state) {
        // Each iteration needs an empty registry. With a registry kept from the previous round the
        // same 10,000 strings would already be there, and the loop would measure finding topics
        // instead of creating them.
        state.PauseTiming();
        ProviderCollaborators parts;
        parts.d_serviceManager = services();
        parts.d_topicRegistry = std::make_shared<TopicImplRegistry>(parts.d_serviceManager, 1);
        parts.d_instanceNumber = 1;
        parts.d_adminServiceHolder = admin;
        parts.d_eventPublisher = std::make_shared<testing_support::RecordingEventPublisher>();
        // The subscriber manager gets the same registry, publisher and admin holder as the topic
        // manager. The pointers are copied here, so those parts have to be filled in first or it
        // would receive null ones.
        SubscriberManager::Parts subscriberParts;
        subscriberParts.d_adminServiceHolder = admin;
        subscriberParts.d_eventPublisher = parts.d_eventPublisher;
        subscriberParts.d_topicRegistry = parts.d_topicRegistry;
        subscriberParts.d_instanceNumber = 1;
        parts.d_subscriberManager = std::make_shared<SubscriberManager>(subscriberParts);
        auto manager = std::make_shared<TopicManager>(parts);
        auto list = std::make_shared<TopicListImpl>();
        for (int i = 0; i < k_TOPICS; ++i) {
            // The ids run from 1 to 10,000, one per topic, so no two entries share one and zero is
            // not used.
            list->add(topics[static_cast<std::size_t>(i)], CorrelationId(std::uint64_t(i + 1)),
                      false);
        }
        state.ResumeTiming();
        // The callback counts its calls through a reference to a local, so it must not run after
        // this function has returned.
        manager->createTopics(list, false, true, true, nullptr,
                              [&created](std::uint64_t) { ++created; });
        state.PauseTiming();
        manager.reset();
        list.reset();
        parts = ProviderCollaborators();
        state.ResumeTiming();
    }
    // The counter is divided by the number of iterations: 30,000 calls over 3 iterations show as
    // 10,000.
    state.counters["created"] = benchmark::Counter(static_cast<double>(created),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TopicManagerCreateTopics)->Unit(benchmark::kMillisecond);

// The reference: the same find-or-insert of each topic string.
void BM_UnorderedMapFindOrInsert(benchmark::State& state)
{
    const auto& topics = topicStrings();
    std::int64_t created = 0;
    for (auto _ : state) {
        // A new map for each iteration makes every lookup miss and insert, since the strings are
        // distinct. No space is reserved, so the rehashing during growth is part of the measured
        // time.
        std::unordered_map<std::string, std::shared_ptr<std::int64_t>> map;
        // Counts down, giving the first topic -2 and the last -10,001.
        std::int64_t next = -2;
        for (const std::string& topic : topics) {
            auto found = map.find(topic);
            if (found == map.end()) {
                found = map.emplace(topic, std::make_shared<std::int64_t>(next--)).first;
            }
            // Keeps the compiler from dropping a lookup whose result is not otherwise used.
            benchmark::DoNotOptimize(found->second);
            ++created;
        }
        // Destroying the 10,000 entries is left out of the measured time.
        state.PauseTiming();
        map.clear();
        state.ResumeTiming();
    }
    state.counters["created"] = benchmark::Counter(static_cast<double>(created),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnorderedMapFindOrInsert)->Unit(benchmark::kMillisecond);

}  // namespace qvlink::topicManagerBench
