// The topic registry over a service manager holding services loaded from
// definitions: ids, keys, refusals, removal, the topics of a service, and
// eight threads asking for the same topics.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/countingallocator.h"
#include "testing/servicedefinitionsamples.h"
#include "tests/src/provider/providerlogs_testutil.h"

namespace qvlink::topicImplRegistryTest {

namespace sd = qvlink::api::servicedef;
namespace samples = testing_support::servicedefinitionsamples;
using providerTestUtil::providerLogs;

// The BER bytes of a definition holding the one service `name`.
std::string definitionBytes(const char* name)
{
    sd::ServiceDefinition definition;
    definition.name() = "registry-fixture";
    definition.version() = "1";
    sd::Service& service = definition.service().emplace_back();
    service.name() = name;
    samples::setText(&service.version(), "1.0");
    std::stringbuf out;
    foundation::BerEncoder encoder;
    EXPECT_EQ(0, encoder.encode(&out, definition)) << encoder.loggedMessages();
    return out.str();
}

// A service manager that opens nothing, holding the services loaded into
// it by `load`.
struct Services {
    Services()
    : d_manager(std::make_shared<ServiceManagerImpl>(
          nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
          ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr))
    {
    }

    std::shared_ptr<ServiceImpl> load(const char* name, bool registered)
    {
        static foundation::PooledBlobBufferFactory factory(256);
        const std::string bytes = definitionBytes(name);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        EXPECT_EQ(0, d_manager->loadService(name, blob));
        std::shared_ptr<ServiceImpl> service = d_manager->getService(name);
        EXPECT_NE(nullptr, service);
        if (service) {
            service->setIsRegistered(registered);
        }
        return service;
    }

    std::shared_ptr<ServiceManagerImpl> d_manager;
};

// A registry over "//ns/svc" and "//ns/other" (registered) and "//ns/idle"
// (loaded, not registered), with a log category of its own.
struct Fixture {
    explicit Fixture(foundation::Allocator* allocator = nullptr)
    : d_instance(nextInstance())
    , d_category("qvlink.topicregistry.{" + std::to_string(d_instance) + "}")
    {
        providerLogs();
        d_svc = d_services.load("//ns/svc", true);
        d_other = d_services.load("//ns/other", true);
        d_idle = d_services.load("//ns/idle", false);
        d_registry = std::make_unique<TopicImplRegistry>(d_services.d_manager, d_instance,
                                                         allocator);
    }

    static int nextInstance()
    {
        static int next = 7700;
        return ++next;
    }

    std::shared_ptr<TopicImpl> make(const std::string& text)
    {
        const auto topicString = std::make_shared<const std::string>(text);
        return d_registry->findOrCreateTopic(topicString, topicString);
    }

    // The registry's records as "SEVERITY message".
    std::vector<std::string> lines() const
    {
        return providerLogs().namedMessagesOf(d_category);
    }

    int d_instance;
    std::string d_category;
    Services d_services;
    std::shared_ptr<ServiceImpl> d_svc;
    std::shared_ptr<ServiceImpl> d_other;
    std::shared_ptr<ServiceImpl> d_idle;
    std::unique_ptr<TopicImplRegistry> d_registry;
};

TEST(TopicImplRegistryTest, IdsCountDownAndAreNeverReused)
{
    testing_support::CountingAllocator allocator;
    Fixture fixture(&allocator);
    const auto ibm = fixture.make("//ns/svc/IBM");
    const auto msft = fixture.make("//ns/svc/MSFT");
    ASSERT_NE(nullptr, ibm);
    ASSERT_NE(nullptr, msft);
    EXPECT_EQ(-2, ibm->id());
    EXPECT_EQ(-3, msft->id());
    EXPECT_EQ(fixture.d_svc, ibm->service());
    EXPECT_EQ("//ns/svc/IBM", *ibm->key());
    // The topics and the maps' nodes come from the registry's allocator.
    EXPECT_FALSE(allocator.requests().empty());

    EXPECT_EQ(ibm, fixture.d_registry->findTopic(-2));
    EXPECT_EQ(0, fixture.d_registry->removeTopic(-2));
    EXPECT_EQ(nullptr, fixture.d_registry->findTopic(-2));
    EXPECT_EQ(1, fixture.d_registry->removeTopic(-2));
    EXPECT_EQ(1, fixture.d_registry->removeTopic(-99));
    EXPECT_EQ(1, fixture.d_registry->removeTopic(0));
    // A removed topic lives on with whoever holds it.
    EXPECT_EQ("//ns/svc/IBM", *ibm->key());

    // Its string now makes a new topic under a new id; the other stays.
    const auto again = fixture.make("//ns/svc/IBM");
    ASSERT_NE(nullptr, again);
    EXPECT_NE(ibm, again);
    EXPECT_EQ(-4, again->id());
    EXPECT_EQ(again, fixture.d_registry->findTopic(-4));
    EXPECT_EQ(msft, fixture.d_registry->findTopic(-3));
    // Neither removal nor lookups log.
    EXPECT_TRUE(fixture.lines().empty());
}

TEST(TopicImplRegistryTest, OneTopicPerKeyWhateverTheServiceNameCase)
{
    Fixture fixture;
    const auto firstKept = std::make_shared<const std::string>("//ns/svc/IBM");
    const auto first = fixture.d_registry->findOrCreateTopic(firstKept, firstKept);
    ASSERT_NE(nullptr, first);

    // An equal text in another shared object finds the same topic and keeps
    // nothing of the string it was asked to keep.
    const auto secondKept = std::make_shared<const std::string>("//ns/svc/IBM");
    const auto secondResolved = std::make_shared<const std::string>("//ns/svc/IBM");
    EXPECT_EQ(first, fixture.d_registry->findOrCreateTopic(secondKept, secondResolved));
    EXPECT_EQ(1, secondKept.use_count());
    EXPECT_EQ(1, secondResolved.use_count());
    EXPECT_EQ(firstKept, first->topicString());

    // The service part is looked up with ASCII case ignored and replaced by
    // the service's own name; the topic part keeps its case.
    const auto kept = std::make_shared<const std::string>("kept by the caller");
    const auto upper = std::make_shared<const std::string>("//NS/SVC/IBM");
    EXPECT_EQ(first, fixture.d_registry->findOrCreateTopic(kept, upper));
    EXPECT_EQ(first, fixture.make("//ns/Svc/IBM"));
    const auto lower = fixture.make("//ns/svc/ibm");
    ASSERT_NE(nullptr, lower);
    EXPECT_NE(first, lower);
    EXPECT_EQ(-3, lower->id());

    // The first topic of a string asked for under another case keeps the
    // caller's string and is keyed by the service's name.
    const auto quoted = fixture.d_registry->findOrCreateTopic(
        kept, std::make_shared<const std::string>("//NS/OTHER/A/b?x=1"));
    ASSERT_NE(nullptr, quoted);
    EXPECT_EQ(kept, quoted->topicString());
    EXPECT_EQ("//ns/other/A/b?x=1", *quoted->key());
    EXPECT_EQ(fixture.d_other, quoted->service());
    EXPECT_EQ(-4, quoted->id());
    EXPECT_TRUE(fixture.lines().empty());
}

TEST(TopicImplRegistryTest, RefusedStringsGiveNothingAndUseNoId)
{
    Fixture fixture;
    struct Row {
        std::optional<std::string> d_text;  // null when absent
        const char* d_line;
    };
    const Row rows[] = {
        {"//ns/idle/IBM", "INFO Unable to create Topic on unregistered service //ns/idle"},
        {"//NS/IDLE/IBM", "INFO Unable to create Topic on unregistered service //NS/IDLE"},
        {"//ns/none/IBM", "INFO Unable to create Topic on unregistered service //ns/none"},
        {"//ns/svc", "INFO Unable to create Topic for malformed topic string //ns/svc"},
        {"//ns//IBM", "INFO Unable to create Topic for malformed topic string //ns//IBM"},
        {"/ns/svc/IBM", "INFO Unable to create Topic for malformed topic string /ns/svc/IBM"},
        {"", "INFO Unable to create Topic for malformed topic string "},
        {std::nullopt, "INFO Unable to create Topic for malformed topic string "},
        // The whole text, its control bytes escaped: a NUL ends the text
        // that is looked at, and a line end would start a line of its own.
        {std::string("//ns/svc\0/IBM", 13),
         "INFO Unable to create Topic for malformed topic string //ns/svc\\x00/IBM"},
        {"//ns\r\n/svc",
         "INFO Unable to create Topic for malformed topic string //ns\\x0D\\x0A/svc"},
        // Only control bytes are escaped, DEL too: a UTF-8 text and a
        // backslash print as written.
        {"//ns/svc\x7F", "INFO Unable to create Topic for malformed topic string //ns/svc\\x7F"},
        {"//ns/caf\xC3\xA9",
         "INFO Unable to create Topic for malformed topic string //ns/caf\xC3\xA9"},
        {"//ns\\svc", "INFO Unable to create Topic for malformed topic string //ns\\svc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_line);
        providerLogs().clear();
        const auto text =
            row.d_text ? std::make_shared<const std::string>(*row.d_text) : nullptr;
        EXPECT_EQ(nullptr, fixture.d_registry->findOrCreateTopic(text, text));
        EXPECT_EQ(std::vector<std::string>{row.d_line}, fixture.lines());
    }
    // None of them used an id; an empty topic part is a topic of its own.
    const auto empty = fixture.make("//ns/svc/");
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(-2, empty->id());
    EXPECT_EQ("//ns/svc/", *empty->key());

    // A service registered later serves its topics from then on.
    fixture.d_idle->setIsRegistered(true);
    const auto idle = fixture.make("//ns/idle/IBM");
    ASSERT_NE(nullptr, idle);
    EXPECT_EQ(-3, idle->id());
}

TEST(TopicImplRegistryTest, TopicsOfServiceAppendsTheTopicsOfThatObject)
{
    Fixture fixture;
    const auto a = fixture.make("//ns/svc/A");
    const auto b = fixture.make("//ns/svc/B");
    const auto c = fixture.make("//ns/other/C");
    const auto held = std::make_shared<TopicImpl>(nullptr, nullptr, 5, nullptr);

    std::vector<std::shared_ptr<TopicImpl>> topics{held};
    fixture.d_registry->topicsOfService(&topics, fixture.d_svc);
    ASSERT_EQ(3u, topics.size());
    EXPECT_EQ(held, topics[0]);
    std::set<std::shared_ptr<TopicImpl>> found(topics.begin() + 1, topics.end());
    EXPECT_EQ((std::set<std::shared_ptr<TopicImpl>>{a, b}), found);

    // A service of the same name in another manager is another object; a
    // service without topics and an empty one add nothing.
    Services elsewhere;
    const auto sameName = elsewhere.load("//ns/svc", true);
    ASSERT_NE(fixture.d_svc, sameName);
    for (const auto& service : {sameName, fixture.d_idle, std::shared_ptr<ServiceImpl>()}) {
        std::vector<std::shared_ptr<TopicImpl>> none{held};
        fixture.d_registry->topicsOfService(&none, service);
        EXPECT_EQ(std::vector<std::shared_ptr<TopicImpl>>{held}, none);
    }

    // A removed topic is no longer among them.
    ASSERT_EQ(0, fixture.d_registry->removeTopic(a->id()));
    std::vector<std::shared_ptr<TopicImpl>> after;
    fixture.d_registry->topicsOfService(&after, fixture.d_svc);
    EXPECT_EQ(std::vector<std::shared_ptr<TopicImpl>>{b}, after);
    std::vector<std::shared_ptr<TopicImpl>> other;
    fixture.d_registry->topicsOfService(&other, fixture.d_other);
    EXPECT_EQ(std::vector<std::shared_ptr<TopicImpl>>{c}, other);
}

TEST(TopicImplRegistryConcurrencyTest, EightThreadsMakeEachTopicOnce)
{
    Fixture fixture;
    constexpr int k_THREADS = 8;
    constexpr int k_TOPICS = 100;
    std::vector<std::vector<std::shared_ptr<TopicImpl>>> seen(k_THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread asks in its own order, and looks up and walks
            // the registry on the way.
            for (int n = 0; n < k_TOPICS; ++n) {
                const int i = (n * 7 + t * 13) % k_TOPICS;
                const auto topic = fixture.make("//ns/svc/T" + std::to_string(i));
                seen[t].push_back(topic);
                if (topic) {
                    EXPECT_EQ(topic, fixture.d_registry->findTopic(topic->id()));
                }
                std::vector<std::shared_ptr<TopicImpl>> ofService;
                fixture.d_registry->topicsOfService(&ofService, fixture.d_svc);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::map<std::string, std::shared_ptr<TopicImpl>> byKey;
    std::set<std::int64_t> ids;
    for (const auto& list : seen) {
        ASSERT_EQ(static_cast<std::size_t>(k_TOPICS), list.size());
        for (const auto& topic : list) {
            ASSERT_NE(nullptr, topic);
            const auto inserted = byKey.emplace(*topic->key(), topic);
            EXPECT_EQ(inserted.first->second, topic) << *topic->key();
            ids.insert(topic->id());
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(k_TOPICS), byKey.size());
    ASSERT_EQ(static_cast<std::size_t>(k_TOPICS), ids.size());
    EXPECT_EQ(-101, *ids.begin());
    EXPECT_EQ(-2, *ids.rbegin());
}

}  // namespace qvlink::topicImplRegistryTest
