// Feeds arbitrary subscription data and recap answers to a subscription
// manager holding an ordinary subscription and a snapshot request
// template: no crash, no leak and no read outside the input (the build runs
// under AddressSanitizer and UndefinedBehaviorSanitizer); every event the
// manager publishes is iterated to its end, as the application would.
//
// Each input starts a manager whose ordinary subscription has streams 100
// on connection 1:1 and 101 on 2:1 and whose template (two requests
// waiting) has stream 200 on 1:1, all of a service defining the events 5,
// 9999 and 10000; a recap was asked for the ordinary subscription, so the
// manager's recap completions are at hand. Then each step is:
//   - a control byte: bit 0 a data message (else a recap answer), bit 1
//     the other connection, bit 2 a second copy of the template's
//     requests, bit 3 the logged service;
//   - data: a byte for the buffer size (0: one buffer), two bytes for the
//     payload's length, then the payload;
//   - recap answer: a byte for the result type (the defined ones and one
//     undefined), a byte for the prolog (bit 0 the GUID option, bit 1 the
//     BER encoding), two bytes for the payload's length, then the payload.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/securelogger.h"
#include "foundation/system/guid.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/correlationregistry.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/requestprovider.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/stubrequestprovider.h"
#include "testing/subscriptionmanagerharness.h"

namespace qvlink::subscriptionDataFuzz {

const ConnectionContext k_CONNECTION(1, 1);
const ConnectionContext k_OTHER(2, 1);

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : d_data(data), d_size(size) {}

    bool empty() const { return d_position >= d_size; }
    std::uint8_t next() { return d_position < d_size ? d_data[d_position++] : 0; }

    // Up to `count` bytes (fewer at the end of the input).
    std::string bytes(std::size_t count)
    {
        const std::size_t taken = count < d_size - d_position ? count : d_size - d_position;
        std::string result(reinterpret_cast<const char*>(d_data + d_position), taken);
        d_position += taken;
        return result;
    }

  private:
    const std::uint8_t* d_data;
    std::size_t d_size;
    std::size_t d_position = 0;
};

class NullLogger : public foundation::SecureLogger {
  public:
    int log(int, const char*) override { return 0; }
};

class KeepingRequestProvider : public testing_support::StubRequestProvider {
  public:
    int sendRequest(const api::MessageProlog&, const foundation::Blob&, const CorrelationId&,
                    const ResponseCallback& callback, const Identity&, bool,
                    const ConnectionContext&) override
    {
        d_callbacks.push_back(callback);
        return 0;
    }
    std::vector<ResponseCallback> d_callbacks;
};

std::shared_ptr<ServiceImpl> makeService(const char* name)
{
    auto dictionary = std::make_shared<DataDictionaryImpl>();
    auto tick = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0);
    dictionary->insert(Name("Tick"), tick);
    std::string error;
    tick->addElementDefinition(std::make_shared<SchemaFieldDefImpl>(
                                   Name("Long"), 1, 0, dictionary->find(Name("Int32")).get(), "",
                                   1, 1, 0, false, nullptr, nullptr),
                               &error);
    tick->addElementDefinition(std::make_shared<SchemaFieldDefImpl>(
                                   Name("Text"), 4, 1, dictionary->find(Name("String")).get(),
                                   "", 1, 1, 0, false, nullptr, nullptr),
                               &error);
    auto service = std::make_shared<ServiceImpl>(name, "", VersionNumber(1, 0, 0, 0), dictionary,
                                                 Name(""), 77);
    for (const std::int64_t id : {std::int64_t(5), std::int64_t(9999), std::int64_t(10000)}) {
        service->addEvent(("E" + std::to_string(id)).c_str(), "Tick", "", &id, 1);
    }
    return service;
}

struct Fixture {
    Fixture()
    {
        d_logged->setSecureLogger(std::make_shared<NullLogger>());
        SubscriptionManagerComponents components = d_harness.components();
        components.d_requestProvider = d_provider;
        d_harness.d_manager = std::make_unique<SubscriptionManager>(components);
        auto ordinary = add(1, nullptr);
        register_(ordinary, d_plain, k_CONNECTION, 100);
        register_(ordinary, d_plain, k_OTHER, 101);
        d_template = SnapshotContext::create(CorrelationId(2), d_registry);
        addRequests();
        register_(add(2, d_template), d_plain, k_CONNECTION, 200);
        manager().requestRecap(CorrelationId(1));
    }

    SubscriptionManager& manager() { return *d_harness.d_manager; }

    std::shared_ptr<SubscriptionInfo> add(std::uint64_t id,
                                          const std::shared_ptr<SnapshotContext>& snapshot)
    {
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>("//fz/svc/" + std::to_string(id));
        auto subscription =
            std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false, snapshot);
        subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        manager().subscriptionCorrelation()->add(CorrelationId(id), subscription);
        return subscription;
    }

    void register_(const std::shared_ptr<SubscriptionInfo>& subscription,
                   const std::shared_ptr<ServiceImpl>& service, const ConnectionContext& context,
                   std::int64_t stream)
    {
        auto dataSet = subscription->addDataSet(service, "u", context, stream + 1, stream);
        SubscriptionManager::Actions actions;
        manager().activateDataSets(&actions, subscription, {dataSet}, RequestGuid());
        for (const auto& action : actions) {
            action();
        }
    }

    void addRequests()
    {
        for (int i = 0; i < 2; ++i) {
            const CorrelationId id(d_nextRequest++);
            std::uint64_t generation = 0;
            d_registry->add(id, d_template->removeRequestsCallback(), &generation);
            d_template->addWaitingRequest(id, generation);
        }
    }

    // Runs the callbacks of every event published since the last call and
    // iterates its messages to the end, reading each message's root.
    void drain()
    {
        for (const auto& publisher : {d_harness.d_statusPublisher, d_harness.d_dataPublisher}) {
            const auto events = publisher->events();
            std::size_t& seen = publisher == d_harness.d_statusPublisher ? d_seenStatus
                                                                         : d_seenData;
            for (; seen < events.size(); ++seen) {
                events[seen]->runCallbacks();
                const auto it = events[seen]->createMessageIterator();
                for (int guard = 0; guard < 4096; ++guard) {
                    const std::shared_ptr<MessageImpl> message = it->next();
                    if (!message) {
                        break;
                    }
                    IElement* root = message->elements().get();
                    IElement* element = root ? root->findElement(Name("Long")) : nullptr;
                    std::int32_t value = 0;
                    if (element) {
                        element->getValueAsInt32(&value, 0);
                    }
                }
            }
        }
    }

    std::shared_ptr<KeepingRequestProvider> d_provider =
        std::make_shared<KeepingRequestProvider>();
    testing_support::SubscriptionManagerHarness d_harness;
    std::shared_ptr<ServiceImpl> d_plain = makeService("//fz/svc");
    std::shared_ptr<ServiceImpl> d_logged = makeService("//fz/logged");
    std::shared_ptr<CorrelationRegistry> d_registry = std::make_shared<CorrelationRegistry>();
    std::shared_ptr<SnapshotContext> d_template;
    std::uint64_t d_nextRequest = 50;
    std::size_t d_seenStatus = 0;
    std::size_t d_seenData = 0;
    bool d_loggedRegistered = false;
};

foundation::Blob blobOf(const std::string& bytes, std::size_t bufferSize)
{
    foundation::Blob blob;
    const std::size_t step = bufferSize ? bufferSize : (bytes.empty() ? 1 : bytes.size());
    for (std::size_t start = 0; start < bytes.size(); start += step) {
        const std::size_t size = bytes.size() - start < step ? bytes.size() - start : step;
        std::shared_ptr<char> buffer(new char[size], std::default_delete<char[]>());
        std::memcpy(buffer.get(), bytes.data() + start, size);
        blob.appendDataBuffer(foundation::BlobBuffer(buffer, static_cast<int>(size)));
    }
    return blob;
}

}  // namespace qvlink::subscriptionDataFuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qvlink;
    using namespace qvlink::subscriptionDataFuzz;
    Input input(data, size);
    Fixture fixture;
    for (int step = 0; step < 32 && !input.empty(); ++step) {
        const std::uint8_t control = input.next();
        if (control & 4) {
            fixture.addRequests();
        }
        if ((control & 8) && !fixture.d_loggedRegistered) {
            fixture.d_loggedRegistered = true;
            std::shared_ptr<SubscriptionInfo> found;
            if (fixture.manager().subscriptionCorrelation()->find(&found, CorrelationId(1))) {
                fixture.register_(found, fixture.d_logged, k_CONNECTION, 300);
            }
        }
        if (control & 1) {
            const std::size_t bufferSize = input.next() % 33;
            std::size_t length = input.next();
            length = (length << 8) | input.next();
            const foundation::Blob payload = blobOf(input.bytes(length), bufferSize);
            fixture.manager().processSubscriptionDataMessage(
                (control & 2) ? k_OTHER : k_CONNECTION, api::MessageProlog(), payload);
        }
        else {
            const auto type = static_cast<RequestResult::Type>(input.next() % 8);
            const std::uint8_t prologByte = input.next();
            std::size_t length = input.next();
            length = (length << 8) | input.next();
            const foundation::Blob payload = blobOf(input.bytes(length), 0);
            api::MessageProlog prolog(1295, 0);
            if (prologByte & 2) {
                prolog.setPayloadEncoding(2);
            }
            if (prologByte & 1) {
                foundation::Guid guid;
                std::memset(guid.d_bytes, prologByte, sizeof guid.d_bytes);
                api::setGuidOption(&prolog, &guid);
            }
            if (!fixture.d_provider->d_callbacks.empty()) {
                fixture.d_provider->d_callbacks.front()(type, prolog, payload, nullptr);
            }
        }
        fixture.drain();
    }
    return 0;
}
