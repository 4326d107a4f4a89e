// Feeds arbitrary bytes to the response iterator as payloads of both
// encodings: no crash, no leak and no read outside the input (the build
// runs under AddressSanitizer and UndefinedBehaviorSanitizer). The first
// byte chooses how the rest is given:
//   0  encoding 2 for an operation without selections;
//   1  encoding 2 for an operation with response selections;
//   2  encoding 3, the whole payload fuzzed;
//   3  encoding 3 behind a valid header and dictionary, so that the value
//      itself is fuzzed against a type the dictionary defines.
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
#include "src/common/correlationid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/services/responseeventimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/responseeventfixtures.h"

namespace {

namespace fixtures = testing_support::responseeventfixtures;

struct Context {
    std::shared_ptr<qvlink::ServiceImpl> d_service = fixtures::serviceOf();
    // A header naming "Quote" in schema format 2, then the dictionary.
    std::string d_tabularPrefix =
        std::string("\x00\x0b\x00\x00\x20\x05Quote", 11) + fixtures::dictionaryBytes();
    qvlink::foundation::PooledBlobBufferFactory d_factory{64};
};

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
    const int mode = data[0] % 4;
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
