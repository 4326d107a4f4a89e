// Feeds any topic strings to a provider's topic registry over a service
// manager holding the registered service "//ns/svc" (and the loaded but
// unregistered "//ns/idle"). The input is a list of records, each a control
// byte followed by a topic string up to the next newline; bit 0 of the
// control byte removes the topic again, bit 1 asks for it a second time
// with the service part upper-cased.
//
// Checked against a model kept beside the registry: a topic is made
// exactly for a well-formed string whose service part is "//ns/svc" (ASCII
// case ignored); its key is "//ns/svc" followed by the topic part; its id
// is the next of -2, -3, ... and never reused; the id map and the key map
// agree (a topic found by its id is the one found by its string, and the
// service's topics are exactly the live ones); a removed topic is found by
// neither.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/subscriptions/topicstringutil.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::topicImplRegistryFuzz {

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
    definition.name() = "registry-fuzz";
    definition.version() = "1";
    sd::Service& service = definition.service().emplace_back();
    service.name() = name;
    testing_support::servicedefinitionsamples::setText(&service.version(), "1.0");
    std::stringbuf out;
    foundation::BerEncoder encoder;
    check(encoder.encode(&out, definition) == 0);
    return out.str();
}

std::shared_ptr<ServiceManagerImpl> makeServices(std::shared_ptr<ServiceImpl>* registered)
{
    static foundation::PooledBlobBufferFactory factory(256);
    auto manager = std::make_shared<ServiceManagerImpl>(
        nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
        ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr);
    for (const char* name : {"//ns/svc", "//ns/idle"}) {
        const std::string bytes = definitionBytes(name);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        check(manager->loadService(name, blob) == 0);
    }
    *registered = manager->getService("//ns/svc");
    check(*registered != nullptr);
    (*registered)->setIsRegistered(true);
    return manager;
}

std::string lowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// The key the registry should give `text`, or empty when it makes no topic.
std::string expectedKey(const std::string& text)
{
    const char* part = TopicStringUtil::findTopicPart(text.c_str());
    if (!part || lowerAscii(std::string_view(text.c_str(), part - text.c_str())) != "//ns/svc") {
        return std::string();
    }
    return "//ns/svc" + std::string(part);
}

// `text` with its service part upper-cased, or `text` when it has none.
std::string upperService(const std::string& text)
{
    const char* part = TopicStringUtil::findTopicPart(text.c_str());
    std::string result = text;
    const std::size_t end = part ? static_cast<std::size_t>(part - text.c_str()) : 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (result[i] >= 'a' && result[i] <= 'z') {
            result[i] = static_cast<char>(result[i] - 'a' + 'A');
        }
    }
    return result;
}

}  // namespace qvlink::topicImplRegistryFuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement builds its record; nothing is written anywhere.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                                      qvlink::foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qvlink;
    using namespace qvlink::topicImplRegistryFuzz;
    static std::shared_ptr<ServiceImpl> service;
    static const std::shared_ptr<ServiceManagerImpl> services = makeServices(&service);

    TopicImplRegistry registry(services, 1, nullptr);
    std::map<std::string, std::shared_ptr<TopicImpl>> live;  // the model: key -> topic
    std::int64_t nextId = -2;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at < input.size()) {
        const unsigned char control = static_cast<unsigned char>(input[at++]);
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        const std::string text(input.substr(at, end - at));
        at = end + 1;

        const auto asked = std::make_shared<const std::string>(text);
        const std::shared_ptr<TopicImpl> topic = registry.findOrCreateTopic(asked, asked);
        const std::string key = expectedKey(text);
        check((topic != nullptr) == !key.empty());
        if (!topic) {
            continue;
        }
        check(*topic->key() == key);
        check(topic->service() == service);
        const auto known = live.find(key);
        if (known == live.end()) {
            check(topic->id() == nextId--);
            check(topic->topicString() == asked);
            live.emplace(key, topic);
        }
        else {
            check(known->second == topic);
        }
        check(registry.findTopic(topic->id()) == topic);
        if (control & 2) {
            const auto upper = std::make_shared<const std::string>(upperService(text));
            check(registry.findOrCreateTopic(upper, upper) == topic);
            check(upper.use_count() == 1);
        }
        if (control & 1) {
            check(registry.removeTopic(topic->id()) == 0);
            check(registry.removeTopic(topic->id()) == 1);
            check(registry.findTopic(topic->id()) == nullptr);
            live.erase(key);
        }
    }

    // Both maps hold exactly the live topics.
    std::vector<std::shared_ptr<TopicImpl>> ofService;
    registry.topicsOfService(&ofService, service);
    check(ofService.size() == live.size());
    for (const std::shared_ptr<TopicImpl>& topic : ofService) {
        const auto known = live.find(*topic->key());
        check(known != live.end() && known->second == topic);
        check(registry.findTopic(topic->id()) == topic);
        const auto again = std::make_shared<const std::string>(*topic->key());
        check(registry.findOrCreateTopic(again, again) == topic);
    }
    check(registry.findTopic(nextId) == nullptr);
    return 0;
}
