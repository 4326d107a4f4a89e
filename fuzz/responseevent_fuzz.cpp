// Feeds arbitrary bytes to the response iterator as payloads of both
// encodings: no crash, no leak and no read outside the input (the build
// runs under AddressSanitizer and UndefinedBehaviorSanitizer). The first
// byte chooses how the rest is given:
//   0  encoding 2 for an operation without selections;
//   1  encoding 2 for an operation with response selections;
//   2  encoding 3, the whole payload fuzzed;
//   3  encoding 3 behind a valid header and dictionary, so that the value
//      itself is fuzzed against a type the dictionary defines;
//   4  the request manager's result path: a request is sent to a provider
//      that keeps its response callback, which then gets the result type
//      of the next byte (any value the type can hold), a response prolog loaded from the
//      number of bytes the byte after says (a default prolog when they do
//      not load) and the rest as payload, then a final response; every
//      event the manager publishes is iterated whole.
// A message that comes out is printed, walking the whole decoded tree.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/correlationid.h"
#include "src/events/eventpublisher.h"
#include "src/requests/requestimpl.h"
#include "src/requests/requestmanager.h"
#include "src/services/adminserviceholder.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/services/responseeventimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/requestmanagerfakes.h"
#include "testing/responseeventfixtures.h"

namespace {

namespace fixtures = testing_support::responseeventfixtures;

// Keeps the callback of the last request sent.
class KeepingProvider : public testing_support::StubRequestProvider {
  public:
    int sendSplitRequest(const std::vector<qvlink::api::MessageProlog>&,
                         const std::vector<qvlink::foundation::Blob>&,
                         const qvlink::CorrelationId&, const qvlink::ResponseCallback& callback,
                         const Identity&, bool, const qvlink::ConnectionContext&) override
    {
        d_callback = callback;
        return 0;
    }

    qvlink::ResponseCallback d_callback;
};

// Keeps the events published for one input.
class KeepingPublisher : public qvlink::EventPublisher {
  public:
    int publish(const std::shared_ptr<qvlink::EventImpl>& event) override
    {
        d_events.push_back(event);
        return 0;
    }

    std::vector<std::shared_ptr<qvlink::EventImpl>> d_events;
};

struct Context {
    std::shared_ptr<qvlink::ServiceImpl> d_service = fixtures::serviceOf();
    // A header naming "Quote" in schema format 2, then the dictionary.
    std::string d_tabularPrefix =
        std::string("\x00\x0b\x00\x00\x20\x05Quote", 11) + fixtures::dictionaryBytes();
    qvlink::foundation::PooledBlobBufferFactory d_factory{64};

    // The request manager's path, over "//s/x".
    std::shared_ptr<qvlink::foundation::PooledBlobBufferFactory> d_requestBlobs =
        std::make_shared<qvlink::foundation::PooledBlobBufferFactory>(1000);
    std::shared_ptr<KeepingProvider> d_provider = std::make_shared<KeepingProvider>();
    std::shared_ptr<KeepingPublisher> d_publisher = std::make_shared<KeepingPublisher>();
    qvlink::RequestManager d_manager{d_provider, std::make_shared<qvlink::AdminServiceHolder>(),
                                     d_requestBlobs, d_publisher, 1};
    std::shared_ptr<qvlink::ServiceImpl> d_requestService =
        qvlink::requestManagerFakes::makeService();
    std::uint64_t d_nextId = 1;
};

// Prints every message of `event`, walking its whole tree.
void walk(const qvlink::EventImpl& event)
{
    const std::shared_ptr<qvlink::MessageIteratorImpl> iterator = event.createMessageIterator();
    while (const std::shared_ptr<qvlink::MessageImpl> message = iterator->next()) {
        std::ostringstream printed;
        message->printHeader(printed, 0, 4);
    }
}

void fuzzResultPath(Context& fuzz, const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || !fuzz.d_requestService) {
        return;
    }
    // Every value the type can hold (its seven names and the one more its
    // three bits allow).
    const auto type = static_cast<qvlink::RequestResult::Type>(data[0] & 7);
    const std::size_t prologBytes = data[1] < size - 2 ? data[1] : size - 2;
    qvlink::api::MessageProlog prolog;
    if (prolog.load(data + 2, prologBytes) < 0) {
        prolog.reset();
    }
    const std::string payload(reinterpret_cast<const char*>(data + 2 + prologBytes),
                              size - 2 - prologBytes);

    qvlink::RequestImpl request(fuzz.d_requestService, "Lookup");
    if (request.init() != 0 ||
        fuzz.d_manager.sendRequest(request, qvlink::CorrelationId(fuzz.d_nextId++), nullptr,
                                   nullptr, "", {}, nullptr) != 0) {
        __builtin_trap();
    }
    const qvlink::ResponseCallback callback = fuzz.d_provider->d_callback;
    const qvlink::foundation::Blob blob = fixtures::blobOf(payload, &fuzz.d_factory);
    callback(type, prolog, blob, nullptr);
    qvlink::foundation::Blob empty;
    callback(qvlink::RequestResult::FINAL_RESPONSE, qvlink::api::MessageProlog(), empty,
             nullptr);
    if (fuzz.d_manager.numPendingRequests() != 0 || fuzz.d_publisher->d_events.empty()) {
        __builtin_trap();
    }
    for (const std::shared_ptr<qvlink::EventImpl>& event : fuzz.d_publisher->d_events) {
        walk(*event);
    }
    fuzz.d_publisher->d_events.clear();
}

Context& context()
{
    static Context* instance = new Context();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement builds its record; nothing is written anywhere.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                              qvlink::foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    Context& fuzz = context();
    if (!fuzz.d_service) {
        __builtin_trap();
    }
    const int mode = data[0] % 5;
    if (mode == 4) {
        fuzzResultPath(fuzz, data + 1, size - 1);
        return 0;
    }
    std::string payload = mode == 3 ? fuzz.d_tabularPrefix : std::string();
    payload.append(reinterpret_cast<const char*>(data + 1), size - 1);

    const int encoding = mode < 2 ? 2 : 3;
    const char* operation = mode == 1 ? "Pick" : "Get";
    const std::shared_ptr<qvlink::ResponseEventImpl> event =
        std::make_shared<qvlink::ResponseEventImpl>(
            encoding, fixtures::blobOf(payload, &fuzz.d_factory), qvlink::CorrelationId(1), 5,
            fuzz.d_service, fuzz.d_service->findOperation(std::string_view(operation)),
            std::nullopt);
    const std::shared_ptr<qvlink::MessageIteratorImpl> iterator = event->createMessageIterator();
    if (const std::shared_ptr<qvlink::MessageImpl> message = iterator->next()) {
        std::ostringstream printed;
        message->printHeader(printed, 0, 4);
    }
    if (iterator->next()) {
        __builtin_trap();
    }
    return 0;
}
