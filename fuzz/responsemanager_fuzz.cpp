// Feeds a response manager the platform's requests and the application's
// answers. The input is a list of records: a control byte (bits 0-2 the
// kind: permission request, service request, cancel, connection loss,
// permission response, service response; bits 3-4 one of three
// connections; bit 5 partial), a byte whose low five bits count the
// context-id words (0 to 31) taken from the input, then a length byte and
// that many bytes: a permission request decodes them as its ResolveRequest
// payload (one that does not decode is dropped, as the provider session
// drops it); a response uses its first byte to pick one of the requests
// seen so far and the rest as the topics it answers.
//
// Checked after every record: no more keyed entries than pending requests.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/providerpayloads.h"
#include "src/elements/fieldimpl.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/responsemanager.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/recordingeventpublisher.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/stubplatformproxy.h"

namespace qvlink::responseManagerFuzz {

namespace sd = qvlink::api::servicedef;

// Calls std::abort rather than assert, so a failed condition stops the run in builds with NDEBUG
// too, and libFuzzer keeps the input as a crash.
void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Every send succeeds.
class TakingProxy : public testing_support::StubPlatformProxy {
  public:
    int sendMessageSync(const api::MessageProlog&, const foundation::Blob&,
                        const ConnectionContext&) override
    {
        return 0;
    }
};

// One holder for the whole process. The service, set up once, and the manager of each World get
// the same object.
std::shared_ptr<AdminServiceHolder> admin()
{
    static const std::shared_ptr<AdminServiceHolder> holder =
        std::make_shared<AdminServiceHolder>();
    return holder;
}

// Builds the one service the fuzzer uses by encoding a sample definition to BER and loading those
// bytes, so the service comes from loadService and is not put together by hand. Each step is
// checked, because a failed setup would leave later inputs with nothing to exercise.
std::shared_ptr<ServiceManagerImpl> makeServices()
{
    auto services = std::make_shared<ServiceManagerImpl>(
        nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
        ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr);
    sd::ServiceDefinition definition;
    definition.name() = "response-fuzz";
    definition.version() = "1";
    sd::Service& service = definition.service().emplace_back();
    testing_support::servicedefinitionsamples::buildMarketData(&service, &definition.schema());
    // Set after the sample builder has run, so this name stands whatever the builder stored. It
    // has to match the string given to loadService and getService below.
    service.name() = "//ns/svc";
    std::stringbuf out;
    foundation::BerEncoder encoder;
    check(encoder.encode(&out, definition) == 0);
    const std::string bytes = out.str();
    // Static, so the factory outlives the blob and whatever may still hold one of its buffers
    // after loading.
    static foundation::PooledBlobBufferFactory factory(256);
    foundation::Blob blob(&factory);
    foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    check(services->loadService("//ns/svc", blob) == 0);
    // The lookup result is dereferenced without a test, which relies on the successful load
    // checked just above.
    services->getService("//ns/svc")->setIsRegistered(true);
    services->getService("//ns/svc")->setAdminServiceHolder(admin());
    return services;
}

// The state for one input. The manager and the publisher are new each time, so no pending request
// or recorded event carries over, while the services and the buffer factory are function statics
// built by the first World and shared by later ones.
struct World {
    World()
    {
        static const std::shared_ptr<ServiceManagerImpl> services = makeServices();
        static foundation::PooledBlobBufferFactory buffers(256);
        d_services = services;
        d_service = services->getService("//ns/svc");
        ProviderCollaborators collaborators;
        collaborators.d_serviceManager = services;
        collaborators.d_instanceNumber = 1;
        collaborators.d_platformProxy = std::make_shared<TakingProxy>();
        collaborators.d_adminServiceHolder = admin();
        collaborators.d_eventPublisher = d_publisher;
        // Built on the same service manager and the same instance number, 1, as the other
        // collaborators, so both managers work with one set of services.
        collaborators.d_deferredRequestManager =
            std::make_shared<DeferredRequestManagerImpl>(services, 1);
        collaborators.d_blobBufferFactory_p = &buffers;
        d_manager = std::make_shared<ResponseManager>(collaborators);
    }

    // The correlation ids of the REQUEST events so far.
    std::vector<CorrelationId> requests() const
    {
        std::vector<CorrelationId> ids;
        for (const auto& event : d_publisher->events()) {
            if (event->eventType() == EventImpl::REQUEST) {
                auto list = std::dynamic_pointer_cast<SimpleEventList>(event);
                // A failed cast gives a null list, which stops the check before messages() is
                // called. Exactly one message is required because only the first one's id is read
                // below.
                check(list && list->messages().size() == 1);
                ids.push_back(list->messages()[0]->correlationId());
            }
        }
        return ids;
    }

    std::shared_ptr<ServiceManagerImpl> d_services;
    std::shared_ptr<ServiceImpl> d_service;
    // Default member initializers run before the constructor body, so this is already set when the
    // body hands it to the manager.
    std::shared_ptr<testing_support::RecordingEventPublisher> d_publisher =
        std::make_shared<testing_support::RecordingEventPublisher>();
    std::shared_ptr<ResponseManager> d_manager;
};

// True only when decodePayload returns 0; callers must not use the request otherwise. The size
// comes from a single length byte, at most 255, so the cast to int cannot overflow.
bool decode(api::protocol::ResolveRequest* request, const std::uint8_t* data, std::size_t size)
{
    static foundation::PooledBlobBufferFactory factory(256);
    foundation::Blob blob(&factory);
    foundation::BlobUtil::append(&blob, reinterpret_cast<const char*>(data), 0,
                                 static_cast<int>(size));
    foundation::InBlobStreamBuf in(&blob);
    return api::MessageUtil::decodePayload(request, api::MessageUtil::e_BER, &in) == 0;
}

}  // namespace qvlink::responseManagerFuzz

// libFuzzer calls this once before the first input, so the callback is in place for the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every record is formatted (the log texts run too) and dropped.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                                      qvlink::foundation::Severity::e_TRACE);
    return 0;
}

// Replays one input as a sequence of records against a new World. Input that runs out in the
// middle of a record is shortened or ends the loop; it is not an error, and the function returns 0
// in either case.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qvlink;
    using namespace qvlink::responseManagerFuzz;
    World world;
    // The second entry differs from the first only in the second argument and the third only in
    // the first, so mixing up connections on either value can show.
    const ConnectionContext connections[] = {ConnectionContext(0, 1), ConnectionContext(0, 2),
                                             ConnectionContext(1, 1)};
    // Two ordinary topics, one without the service prefix and one with a query part, so answers
    // can also name topics that were not requested.
    const char* const topics[] = {"//ns/svc/A", "//ns/svc/B", "bad", "//ns/svc/C?x=1"};
    std::size_t position = 0;
    int records = 0;
    // Three bytes are the least a record needs: control, word count and length. The cap of 64
    // records bounds the time spent on one long input.
    while (position + 3 <= size && records < 64) {
        // For example, 0x2C is kind 4, a permission response, on connection index 1 with the
        // partial bit set.
        const std::uint8_t control = data[position];
        const std::size_t numWords = data[position + 1] & 31;
        position += 2;
        // Cut to what is left, so the id may not be a whole number of words. A count of 31 asks
        // for 124 bytes; with 10 left it takes those 10, and the test below then ends the loop for
        // want of a length byte.
        const std::size_t idBytes = std::min(numWords * 4, size - position);
        const ContextIds ids(data + position, data + position + idBytes);
        position += idBytes;
        if (position >= size) {
            break;
        }
        // The test above guarantees position < size, so the subtraction cannot wrap. A length byte
        // of 200 with 50 bytes after it gives 50.
        const std::size_t length = std::min<std::size_t>(data[position], size - position - 1);
        const std::uint8_t* body = data + position + 1;
        position += 1 + length;
        ++records;
        // Two bits hold 0 to 3 but there are three connections, so 3 wraps round to the first.
        const ConnectionContext& connection = connections[((control >> 3) & 3) % 3];
        const bool partial = (control & 0x20) != 0;
        switch (control & 7) {
          case 0: {
            api::protocol::ResolveRequest request;
            // The decode result is tested first, so the topic list is read only from a request
            // that decoded. One without topics is dropped as well.
            if (decode(&request, body, length) && !request.topicStringList().empty()) {
                world.d_manager->handlePermissionRequest(
                    request, ResolveIdentity(), RequestCredentials(), 120, ids,
                    length % 2 ? std::optional<RequestGuid>() : std::optional<RequestGuid>(RequestGuid()),
                    connection);
            }
            break;
          }
          case 1: {
            const ServiceImplOperation& operation =
                *world.d_service->findOperation(Name("ReferenceDataRequest"));
            auto element = std::make_shared<FieldImpl>(operation.requestDefinition(), false);
            // A body of 16 bytes or more supplies the optional byte vector from its first 16; a
            // shorter one passes none, which keeps body + 16 inside the record.
            world.d_manager->handleServiceRequest(element, world.d_service, operation, ids,
                                                  std::nullopt,
                                                  length >= 16 ? std::optional<std::vector<unsigned char>>(
                                                                     std::vector<unsigned char>(body, body + 16))
                                                               : std::nullopt,
                                                  RequestCredentials(), connection);
            break;
          }
          case 2:
            world.d_manager->handleRequestCancelled(ids, connection);
            break;
          case 3:
            world.d_manager->handleConnectionDown(connection);
            break;
          case 4:
          case 5: {
            const std::vector<CorrelationId> seen = world.requests();
            if (seen.empty() || length == 0) {
                break;
            }
            // The choice ignores what kind of request the id belongs to, so a permission response
            // may answer a service request and the other way round.
            const CorrelationId& id = seen[body[0] % seen.size()];
            auto event = std::make_shared<OutResponseEventImpl>(id, world.d_service, partial);
            if ((control & 7) == 4) {
                check(event->setResponseMessage(Name("PermissionResponse")) == 0);
                FieldImpl* root = event->responseMessage()->fieldImpl().get();
                FieldImpl* list = nullptr;
                check(root->getElement(&list, Name("topicPermissions")) == 0);
                // Byte 0 has already picked the request, so entries start at byte 1, at most seven
                // of them. As an example, 0x6D gives topic B, result 2, subServiceCode 5 and
                // resolvedTopic "bad".
                for (std::size_t i = 1; i < length && i < 8; ++i) {
                    FieldImpl* item = nullptr;
                    // Appended before the bits are looked at, so an entry skipped below stays in
                    // the list with no field set.
                    check(list->appendElement(&item) == 0);
                    FieldImpl* field = nullptr;
                    if (body[i] & 0x80) {
                        continue;  // an entry without its topic
                    }
                    item->getElement(&field, Name("topic"));
                    field->setValueString(topics[body[i] & 3], 0);
                    item->getElement(&field, Name("result"));
                    field->setValueInt32((body[i] & 0x40) ? 2 : 0, 0);
                    if (body[i] & 0x20) {
                        item->getElement(&field, Name("subServiceCode"));
                        field->setValueInt32((body[i] & 0x10) ? -1 : 5, 0);
                    }
                    if (body[i] & 0x08) {
                        item->getElement(&field, Name("resolvedTopic"));
                        // Uses bits 1 and 2, so bit 1 is shared with the topic index and the two
                        // choices are not independent.
                        field->setValueString(topics[(body[i] >> 1) & 3], 0);
                    }
                }
            }
            else {
                check(event->setResponseMessage(Name("ReferenceDataRequest")) == 0);
            }
            // The flag is the same one the event was built with, so the event and the call agree
            // on whether more is to follow.
            world.d_manager->sendResponse(event, partial);
            break;
          }
          // Kinds 6 and 7 both land here and report the service as deregistered, possibly with
          // requests still pending.
          default:
            world.d_manager->handleServiceDeregistered(world.d_service);
            break;
        }
        // A break inside a case leaves only the switch, so this also runs after a record that did
        // nothing.
        check(world.d_manager->numKeyed() <= world.d_manager->numPending());
    }
    return 0;
}
