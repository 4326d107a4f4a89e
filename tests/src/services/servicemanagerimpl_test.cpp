// The service manager over a scripted metadata manager and a dispatcher
// the test runs by hand: opening (first open, second open, the failure
// roads, the cluster service, queueing by name, cancel and stop), loading
// from BER bytes, connection tracking and the
// ServiceAvailabilityInfo message; registration, with the races around a
// registration's end forced through the manager's test seams.

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "src/auth/authoptionsimpl.h"
#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/services/adminserviceholder.h"
#include "src/services/metadatamanagerimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagercomm.h"
#include "src/services/servicemanagerimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"
#include "src/session/singlestepauthorizer.h"
#include "testing/logcapture.h"
#include "testing/platformconnectionfakes.h"
#include "testing/recordingservicemanagercomm.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/stubplatformproxy.h"
#include "testing/threadfixtures.h"

namespace qvlink::serviceManagerImplTest {
namespace {

namespace sd = qvlink::api::servicedef;
namespace samples = testing_support::servicedefinitionsamples;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One logger manager for the whole test program (whose tests are all
// here), recording every record from TRACE up.
testing_support::LogRecordingObserver& logs()
{
    // Allocated on the first call and deliberately left undeleted, so the capture outlives every
    // fixture and anything still logging during static destruction. The language makes the
    // initialization of a local static happen once even if two threads arrive together.
    static testing_support::LogCapture* const capture = new testing_support::LogCapture();
    return capture->observer();
}

// ---- Fixtures ----

// The BER bytes of a definition holding one service `name` of `version`,
// with `serviceId` as its default service id when given.
std::string definitionBytes(const char* name, const char* version,
                            std::optional<int> serviceId = std::nullopt)
{
    // Without `serviceId` the default id is left unset, which makes the manager generate one on
    // loading: the loading test sees INT_MIN for the first such service and INT_MIN + 1 for the
    // next. The definition's own name is fixed and differs from `name`, because lookups go by the
    // service inside it.
    sd::ServiceDefinition definition;
    definition.name() = "fixture-definitions";
    definition.version() = "1";
    sd::Service& service = definition.service().emplace_back();
    service.name() = name;
    samples::setText(&service.version(), version);
    if (serviceId) {
        service.defaultServiceId().makeValue(*serviceId);
    }
    std::stringbuf out;
    foundation::BerEncoder encoder;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. If
    // encoding fails, the test is marked failed but still gets whatever bytes were written.
    EXPECT_EQ(0, encoder.encode(&out, definition)) << encoder.loggedMessages();
    return out.str();
}

std::shared_ptr<foundation::Blob> blobOf(const std::string& bytes)
{
    // The blob is built with the factory's address and leaves this function in a shared pointer,
    // so the factory has to outlive the call. A local factory would be gone before the test hands
    // the blob to the manager.
    static foundation::PooledBlobBufferFactory factory(256);
    auto blob = std::make_shared<foundation::Blob>(&factory);
    foundation::BlobUtil::append(blob.get(), bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

// A metadata manager that records each request and lets the test answer
// it; its immediate result is `d_refusal` when that is set. `cancel`
// reports the cancellation of a pending request as the real one does.
class ScriptedMetadataManager : public MetadataManager {
  public:
    // One accepted request. Entries are kept after they end, so an index stays the order of
    // arrival for the whole test and `d_requests.size()` counts the requests made so far.
    // `d_pending` is true from the issue until the one answer or cancellation.
    struct Request {
        int d_id;
        std::string d_name;
        std::optional<VersionNumber> d_heldVersion;
        MetadataCallback d_callback;
        bool d_pending;
    };

    DetailedResult resolveAndDownload(int* metadataRequestId, const std::string& serviceName,
                                      const MetadataCallback& callback,
                                      const std::optional<VersionNumber>& heldVersion) override
    {
        // A refusal is reported by the return value alone: nothing is recorded and the callback is
        // not run. That is why the failure table expects 0 requests for this road, while the open
        // must still end with the refusal as its result.
        if (d_refusal) {
            return *d_refusal;
        }
        // Ids are the index plus 100, so the first request is 100 and the second 101. As entries
        // are not removed the ids do not repeat, and a test can tell from `d_cancelled` which
        // request a cancel reached.
        const int id = static_cast<int>(d_requests.size()) + 100;
        // Recorded before the hook runs, so that the hook can already answer the request by its
        // index or have it cancelled by id.
        d_requests.push_back(Request{id, serviceName, heldVersion, callback, true});
        if (d_onIssue) {
            // Inside the call, before the caller learns the request's id: an
            // answer given at once, or another caller stepping in.
            d_onIssue(d_requests.size() - 1);
        }
        if (metadataRequestId) {
            *metadataRequestId = id;
        }
        return DetailedResult::success();
    }

    int cancel(int metadataRequestId) override
    {
        // Noted even when the id turns out to be unknown or already ended. A test that finds this
        // list empty therefore knows that the manager did not call here at all, not merely that
        // nothing was pending.
        d_cancelled.push_back(metadataRequestId);
        for (Request& request : d_requests) {
            if (request.d_id == metadataRequestId && request.d_pending) {
                // Cleared before the callback runs. The callback may lead back into this object,
                // and a second cancel or answer for the same request must then find it ended; this
                // keeps the rule of one callback per request.
                request.d_pending = false;
                request.d_callback(DetailedResult(6, "Cancel called on the request",
                                                  "MetadataManager"),
                                   nullptr, std::nullopt, std::nullopt);
                return 0;
            }
        }
        // Unknown ids and requests that have already been answered or cancelled end here, with no
        // callback run.
        return 1;
    }

    // Does nothing, so pending requests stay pending. The cancellations that the stop tests see
    // with code 6 thus come from the service manager calling `cancel` for its own requests.
    void stop() override {}

    // Answers request `index` (in order of arrival).
    void answer(std::size_t index, const DetailedResult& result,
                const foundation::Blob* schema = nullptr,
                std::optional<int> serviceCatalogId = std::nullopt,
                std::optional<RequestGuid> requestId = std::nullopt)
    {
        // The two checks catch a test that answers a request not yet made, or one already ended. A
        // fatal assertion in a helper returns from the helper only; the test goes on and is
        // reported as failed.
        ASSERT_LT(index, d_requests.size());
        ASSERT_TRUE(d_requests[index].d_pending);
        d_requests[index].d_pending = false;
        d_requests[index].d_callback(result, schema, serviceCatalogId, requestId);
    }

    std::vector<Request> d_requests;
    std::vector<int> d_cancelled;
    // Stays in force for every later request until the test resets it.
    std::optional<DetailedResult> d_refusal;
    // Called for each accepted request while set. Hooks meant for one request clear it themselves,
    // so that the requests after it stay open for a normal `answer`.
    std::function<void(std::size_t index)> d_onIssue;
};

// Keeps the events published, each message as one line: its type, the
// correlation id's value, "serviceName" and, for a failure, the reason's
// source, category, errorCode and description.
class RecordingPublisher : public EventPublisher {
  public:
    // `d_eventTypes` grows by one per event, `d_lines` and `d_messages` by one per message. The
    // difference matters where several messages must share an event: a lost connection that
    // carried two services adds one event type and two lines.
    int publish(const std::shared_ptr<EventImpl>& event) override
    {
        d_eventTypes.push_back(event->eventType());
        const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
        while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
            // The message itself is kept beside its line, because some tests read more than the
            // line shows, such as the request id or the servers of an availability message.
            d_messages.push_back(message);
            d_lines.push_back(describe(*message));
        }
        return 0;
    }

    static std::string textOf(const IElement* element, const char* name)
    {
        const IElement* const child = element ? element->findElement(Name(name)) : nullptr;
        const char* text = nullptr;
        std::size_t length = 0;
        if (!child || child->getValueAsString(&text, &length, 0) != 0) {
            return "<none>";
        }
        return std::string(text, length);
    }

    static std::string describe(const MessageImpl& message)
    {
        std::ostringstream line;
        line << message.messageType().string() << " cid=" << message.correlationId().asInteger()
             << " serviceName=" << textOf(message.fieldImpl().get(), "serviceName");
        // A message without fields gets no reason part. Success messages have no "reason" element
        // either, so their lines end after the service name.
        const IElement* const reason =
            message.fieldImpl() ? message.fieldImpl()->findElement(Name("reason")) : nullptr;
        if (reason) {
            const IElement* const code = reason->findElement(Name("errorCode"));
            std::int32_t value = 0;
            // -999 takes the place of an errorCode that is missing or unreadable. A complete
            // failure reads, for example, "ServiceOpenFailure cid=9 serviceName=//test/quotes
            // reason=MetadataManager|UNCLASSIFIED|5|MetadataManager was stopped".
            line << " reason=" << textOf(reason, "source") << "|" << textOf(reason, "category")
                 << "|" << (code && code->getValueAsInt32(&value, 0) == 0 ? value : -999) << "|"
                 << textOf(reason, "description");
        }
        return line.str();
    }

    std::vector<int> d_eventTypes;
    std::vector<std::string> d_lines;
    std::vector<std::shared_ptr<MessageImpl>> d_messages;
};

// What an open's callback received.
struct Outcome {
    // Counted rather than flagged, because the rule under test is that an open or registration
    // reports exactly once; a second call would show as 2. `d_result` is empty until the first
    // call, so tests check the count before they dereference it.
    int d_calls = 0;
    std::optional<DetailedResult> d_result;
    std::shared_ptr<ServiceImpl> d_service;
};

// The callback keeps a raw pointer, so the outcome must live as long as the callback can run.
// Tests declare outcomes after the fixture, which destroys them first; this relies on a manager's
// destruction running no callbacks, as DestructionCallsNothing checks.
ServiceManagerImpl::OpenCallback recordInto(Outcome* outcome)
{
    return [outcome](const DetailedResult& result, const std::shared_ptr<ServiceImpl>& service) {
        ++outcome->d_calls;
        outcome->d_result = result;
        outcome->d_service = service;
    };
}

// Joins five parts with "|", the subcategory last. With no subcategory the text ends in a bar, as
// in "0|Success|local|UNCLASSIFIED|", so expected strings need that final bar.
std::string resultText(const DetailedResult& result)
{
    return std::to_string(result.errorCode()) + "|" + result.description() + "|" +
           result.source() + "|" + result.category() + "|" + result.subcategory();
}

// A platform proxy whose connections have addresses "host<platform>:<n>".
class AddressingProxy : public testing_support::StubPlatformProxy {
  public:
    // Makes the server names predictable: ConnectionContext(2, 1) becomes "host2:1". The
    // availability tests compare against these texts, which also show which connection a message
    // speaks of.
    std::string endpointDescription(const ConnectionContext& context) override
    {
        return "host" + std::to_string(context.platformId()) + ":" +
               std::to_string(context.number());
    }
};

// A service manager over the scripted collaborators, with its own session
// number so that its log category is its own.
struct Fixture {
    // The category is built from the session number in the initializer list, which works because
    // `d_sessionNumber` is declared before `d_category`; members are initialized in order of
    // declaration. The manager is created in the body, once the collaborators it receives exist.
    Fixture()
    : d_sessionNumber(nextSessionNumber())
    , d_category("qvlink.session.servicemanager.{" + std::to_string(d_sessionNumber) + "}")
    {
        // Installs the capture before the manager exists, so that records written during its
        // construction are kept too. Later fixtures find it in place already.
        logs();
        d_manager = std::make_shared<ServiceManagerImpl>(
            d_proxy, d_holder, nullptr, ServiceManagerImpl::ServiceNotification(), d_publisher,
            [this](const std::shared_ptr<ServiceImpl>& service) {
                // The callback reads `d_manager`, which is still null while the constructor runs;
                // it is meant for services built later. A null service is looked up as the empty
                // name, so that the two vectors keep one entry per call.
                d_serviceCallbacks.push_back(service);
                // The session hears of a service before the registry holds it.
                d_registryHeldAtCallback.push_back(
                    d_manager->getService(service ? service->name().string() : "") != nullptr);
            },
            &d_metadata, d_sessionNumber, d_dispatcher, nullptr);
    }

    static int nextSessionNumber()
    {
        // The first fixture gets 9101, the next 9102. As the log capture is shared by the whole
        // program, a number of its own is what keeps one test from finding another's records.
        static int next = 9100;
        return ++next;
    }

    // The manager's records as "SEVERITY message".
    std::vector<std::string> lines() const { return logs().namedMessagesOf(d_category); }

    // Only those at `severity` starting with `prefix`.
    std::vector<std::string> find(int severity, const std::string& prefix) const
    {
        // The results are the bare messages, without the severity that `lines` puts in front. The
        // same record reads "SCHEMA already present" here and "DEBUG SCHEMA already present"
        // there.
        return logs().find(d_category, severity, prefix);
    }

    // The order of these members matters. `d_category` is computed from `d_sessionNumber`, and
    // `d_manager` comes last so that its reference is dropped first, while the metadata manager it
    // points to and the vectors its callback fills still exist.
    int d_sessionNumber;
    std::string d_category;
    std::shared_ptr<testing_support::StubPlatformProxy> d_proxy =
        std::make_shared<AddressingProxy>();
    std::shared_ptr<AdminServiceHolder> d_holder = std::make_shared<AdminServiceHolder>();
    std::shared_ptr<RecordingPublisher> d_publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<testing_support::ManualEventDispatcher> d_dispatcher =
        std::make_shared<testing_support::ManualEventDispatcher>();
    // Held by value and given to the manager as a plain pointer. A test may destroy the manager
    // early and still use this object, for instance to deliver a late answer.
    ScriptedMetadataManager d_metadata;
    std::vector<std::shared_ptr<ServiceImpl>> d_serviceCallbacks;
    std::vector<bool> d_registryHeldAtCallback;
    std::shared_ptr<ServiceManagerImpl> d_manager;
};

// ---- Opening ----

TEST(ServiceManagerImplTest, AFirstOpenDownloadsStoresAndAnnouncesTheService)
{
    // The open asks for "//Test/Quotes" while the definition says "//test/quotes". The returned
    // service carries the definition's spelling; the download callback and the published message
    // carry the caller's.
    Fixture fixture;
    std::vector<std::string> downloads;
    fixture.d_manager->setSchemaDownloadCallback(
        [&](const std::string& name, const foundation::Blob& schema) {
            downloads.push_back(name + " " + std::to_string(schema.dataLength()));
        });
    Outcome outcome;
    fixture.d_manager->openService("//Test/Quotes", CorrelationId(41), recordInto(&outcome));

    // The open waits for the dispatcher to start its job.
    EXPECT_THAT(fixture.d_metadata.d_requests, IsEmpty());
    // The dispatcher runs jobs only when told to, on this thread, and returns how many it ran. So
    // the test can look at the state between submitting the open and starting it.
    ASSERT_EQ(1, fixture.d_dispatcher->runJobs());
    ASSERT_EQ(1u, fixture.d_metadata.d_requests.size());
    EXPECT_EQ("//Test/Quotes", fixture.d_metadata.d_requests[0].d_name);
    // Nothing is held: no version is passed, so whatever resolves downloads.
    EXPECT_FALSE(fixture.d_metadata.d_requests[0].d_heldVersion.has_value());
    EXPECT_EQ(0, outcome.d_calls);

    const std::string bytes = definitionBytes("//test/quotes", "2.1.0.7", 4455);
    const RequestGuid guid;
    // The catalog id -7 and the definition's default id 4455 are deliberately different. The first
    // becomes `requestedServiceId`, the second is the one `findServiceById` goes by, and mixing
    // them up would fail one of the checks below.
    fixture.d_metadata.answer(0, DetailedResult::success(), blobOf(bytes).get(), -7, guid);

    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ("0|Success|local|UNCLASSIFIED|", resultText(*outcome.d_result));
    ASSERT_NE(nullptr, outcome.d_service);
    EXPECT_STREQ("//test/quotes", outcome.d_service->name().string());
    EXPECT_EQ(VersionNumber(2, 1, 0, 7), outcome.d_service->version());
    EXPECT_EQ(std::optional<std::int32_t>(-7), outcome.d_service->requestedServiceId());
    EXPECT_EQ(fixture.d_holder, outcome.d_service->adminServiceHolder());
    EXPECT_THAT(downloads, ElementsAre("//Test/Quotes " + std::to_string(bytes.size())));

    // The session's callback first, then the registry, under the caller's
    // text (looked up ignoring case).
    EXPECT_THAT(fixture.d_serviceCallbacks, ElementsAre(outcome.d_service));
    // The callback looked the service up while it ran and found nothing, which fixes the order:
    // first the session is told, then the service is stored.
    EXPECT_THAT(fixture.d_registryHeldAtCallback, ElementsAre(false));
    EXPECT_EQ(outcome.d_service, fixture.d_manager->getService("//test/QUOTES"));
    EXPECT_EQ(outcome.d_service, fixture.d_manager->findServiceById(4455));

    EXPECT_THAT(fixture.d_publisher->d_eventTypes, ElementsAre(EventImpl::SERVICE_STATUS));
    EXPECT_THAT(fixture.d_publisher->d_lines,
                ElementsAre("ServiceOpened cid=41 serviceName=//Test/Quotes"));
    // The request id given with the metadata answer travels on to the published message, which
    // lets the ServiceOpened be matched to the request behind it.
    EXPECT_EQ(std::string(guid.text()), fixture.d_publisher->d_messages[0]->requestId());
    EXPECT_EQ(1u, fixture.find(foundation::Severity::e_DEBUG,
                               "Publishing message: ").size());
}

TEST(ServiceManagerImplTest, ASecondOpenSendsTheHeldVersionAndKeepsTheSameService)
{
    Fixture fixture;
    Outcome first;
    fixture.d_manager->openService("//test/quotes", CorrelationId(1), recordInto(&first));
    fixture.d_dispatcher->runJobs();
    fixture.d_metadata.answer(0, DetailedResult::success(),
                              blobOf(definitionBytes("//test/quotes", "3.1.0.2", 5)).get());
    ASSERT_NE(nullptr, first.d_service);

    Outcome second;
    fixture.d_manager->openService("//test/quotes", CorrelationId(2), recordInto(&second));
    fixture.d_dispatcher->runJobs();
    ASSERT_EQ(2u, fixture.d_metadata.d_requests.size());
    EXPECT_EQ(std::optional<VersionNumber>(VersionNumber(3, 1, 0, 2)),
              fixture.d_metadata.d_requests[1].d_heldVersion);
    // Nothing newer on the platform: no schema comes back.
    fixture.d_metadata.answer(1, DetailedResult::success());

    // Both opens publish ServiceOpened, each with its own correlation id, though just one of them
    // built a service.
    ASSERT_EQ(1, second.d_calls);
    EXPECT_EQ(0, second.d_result->errorCode());
    EXPECT_EQ(first.d_service, second.d_service);
    EXPECT_EQ(first.d_service, fixture.d_manager->getService("//test/quotes"));
    EXPECT_THAT(fixture.find(foundation::Severity::e_DEBUG, "SCHEMA"),
                ElementsAre("SCHEMA already present"));
    EXPECT_THAT(fixture.d_publisher->d_lines,
                ElementsAre("ServiceOpened cid=1 serviceName=//test/quotes",
                            "ServiceOpened cid=2 serviceName=//test/quotes"));
}

// Each failure reaches the callback and ServiceOpenFailure unchanged or as
// the manager's own result, and leaves the registry as it was.
TEST(ServiceManagerImplTest, FailedOpensReportTheirResultOnce)
{
    // Each row drives one open down a different failure road. `d_requests` tells how far it got: 0
    // when it ended before a metadata request was recorded, 1 when an answer made it fail.
    struct Row {
        const char* d_what;
        // Runs the open's job and answers its metadata request, if any.
        std::function<void(Fixture&)> d_act;
        std::string d_expected;  // the result as resultText
        std::size_t d_requests;  // metadata requests made
    };
    const std::string otherService = definitionBytes("//test/other", "1.0", 1);
    const std::vector<Row> rows = {
        {"the request could not be issued",
         [](Fixture& f) {
             // Set after the open was submitted but before its job runs, which is early enough
             // because the metadata manager is first asked inside the job.
             f.d_metadata.d_refusal =
                 DetailedResult(5, "MetadataManager was stopped", "MetadataManager");
             f.d_dispatcher->runJobs();
         },
         "5|MetadataManager was stopped|MetadataManager|UNCLASSIFIED|", 0},
        {"the resolve failed",
         [](Fixture& f) {
             // The platform's result must pass through untouched: code 2, source "MetadataManager"
             // and category "BAD_ARGS" appear again in the expected text.
             f.d_dispatcher->runJobs();
             f.d_metadata.answer(0, DetailedResult(2,
                                                   "Resolve for //test/quotes failed! errorCode = "
                                                   "1 - Unknown service: //test/quotes",
                                                   "MetadataManager", "BAD_ARGS"));
         },
         "2|Resolve for //test/quotes failed! errorCode = 1 - Unknown service: //test/quotes|"
         "MetadataManager|BAD_ARGS|",
         1},
        {"the schema is no BER definition",
         [](Fixture& f) {
             f.d_dispatcher->runJobs();
             f.d_metadata.answer(0, DetailedResult::success(), blobOf("not a definition").get());
         },
         "1|Failed to parse schema. Bad Schema for service //test/quotes|ServiceManager|"
         "UNCLASSIFIED|",
         1},
        {"the definition lacks the service",
         [&](Fixture& f) {
             f.d_dispatcher->runJobs();
             f.d_metadata.answer(0, DetailedResult::success(), blobOf(otherService).get());
         },
         "1|Failed to parse schema. Bad Schema for service //test/quotes|ServiceManager|"
         "UNCLASSIFIED|",
         1},
        {"a provider of the session registered the service",
         [](Fixture& f) {
             // The service is loaded and marked as registered after the open was submitted and
             // before its job runs. The refusal therefore shows that the check is made when the
             // job starts, not when the open is handed in.
             ASSERT_EQ(0, f.d_manager->loadService(
                              "//test/quotes",
                              *blobOf(definitionBytes("//test/quotes", "1.0", 3))));
             f.d_manager->getService("//test/quotes")->setIsRegistered(true);
             f.d_dispatcher->runJobs();
         },
         "1|Service //test/quotes has already been register()-ed|ServiceManager|UNCLASSIFIED|",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_what);
        Fixture fixture;
        Outcome outcome;
        fixture.d_manager->openService("//test/quotes", CorrelationId(9), recordInto(&outcome));
        row.d_act(fixture);
        // Read after the open has ended, to see what it left in the registry. It is null in every
        // row but the last, where the row itself loaded the service.
        const std::shared_ptr<ServiceImpl> held = fixture.d_manager->getService("//test/quotes");

        EXPECT_EQ(row.d_requests, fixture.d_metadata.d_requests.size());
        ASSERT_EQ(1, outcome.d_calls);
        EXPECT_EQ(row.d_expected, resultText(*outcome.d_result));
        EXPECT_EQ(nullptr, outcome.d_service);
        const DetailedResult& result = *outcome.d_result;
        EXPECT_THAT(fixture.d_publisher->d_lines,
                    ElementsAre("ServiceOpenFailure cid=9 serviceName=//test/quotes reason=" +
                                result.source() + "|" + result.category() + "|" +
                                std::to_string(result.errorCode()) + "|" + result.description()));
        // A failed open stores nothing (a service loaded before stays).
        if (row.d_requests == 0 && held) {
            // Reached in the last row alone. The first row makes no request either but holds
            // nothing, so it takes the other branch.
            EXPECT_TRUE(held->isRegistered());
        }
        else {
            EXPECT_EQ(nullptr, held);
        }
        // Schema failures are also logged as errors, with the same text as the description. The
        // other rows carry no such record, so they are left out of this check.
        if (result.description().rfind("Failed to parse", 0) == 0) {
            EXPECT_THAT(fixture.find(foundation::Severity::e_ERROR, "Failed to parse"),
                        ElementsAre(result.description()));
        }
    }
}

TEST(ServiceManagerImplTest, TheClusterServiceOpensWithoutMessages)
{
    // This name is treated specially: the callbacks run as for any service, but both outcomes go
    // to the log, the failure as a warning and the success as information, and nothing is
    // published. The failed open comes first and must not hinder the second.
    Fixture fixture;
    Outcome failed;
    fixture.d_manager->openService("//kvr/apiclstr", CorrelationId(1), recordInto(&failed));
    fixture.d_dispatcher->runJobs();
    fixture.d_metadata.answer(0, DetailedResult(1, "Resolve request timed out",
                                                "MetadataManager", "IO_ERROR"));
    EXPECT_EQ(1, failed.d_calls);
    EXPECT_EQ(1, failed.d_result->errorCode());

    Outcome opened;
    fixture.d_manager->openService("//kvr/apiclstr", CorrelationId(2), recordInto(&opened));
    fixture.d_dispatcher->runJobs();
    fixture.d_metadata.answer(1, DetailedResult::success(),
                              blobOf(definitionBytes("//kvr/apiclstr", "1.0", 77)).get());
    ASSERT_EQ(1, opened.d_calls);
    EXPECT_EQ(0, opened.d_result->errorCode());
    EXPECT_EQ(opened.d_service, fixture.d_manager->getService("//kvr/apiclstr"));

    EXPECT_THAT(fixture.d_publisher->d_lines, IsEmpty());
    EXPECT_THAT(fixture.find(foundation::Severity::e_WARN, "Cluster"),
                ElementsAre("Cluster service has failed to be opened"));
    EXPECT_THAT(fixture.find(foundation::Severity::e_INFO, "Cluster"),
                ElementsAre("Cluster service has been successfully opened"));
}

// Opens of names that differ only in case share a queue: the second starts
// once the first has ended, and resolves against what the first stored.
TEST(ServiceManagerImplTest, OpensOfOneNameRunOneAfterAnother)
{
    // The names are spelled differently on purpose. If the queue or the registry compared case,
    // the second open would start at once and find no held version.
    Fixture fixture;
    Outcome first;
    Outcome second;
    fixture.d_manager->openService("//test/quotes", CorrelationId(1), recordInto(&first));
    fixture.d_manager->openService("//TEST/Quotes", CorrelationId(2), recordInto(&second));
    // One job runs although two opens were submitted. The second is put back behind the first,
    // which the single "Deferring" record confirms.
    EXPECT_EQ(1, fixture.d_dispatcher->runJobs());
    ASSERT_EQ(1u, fixture.d_metadata.d_requests.size());
    EXPECT_EQ(1u, fixture.find(foundation::Severity::e_DEBUG, "Deferring Job 0").size());

    fixture.d_metadata.answer(0, DetailedResult::success(),
                              blobOf(definitionBytes("//test/quotes", "1.2.3.4", 8)).get());
    EXPECT_EQ(1, first.d_calls);
    // Ending the first open, which the answer above did, hands the second to the dispatcher. It
    // does not run within the answer but at this next call.
    EXPECT_EQ(1, fixture.d_dispatcher->runJobs());
    ASSERT_EQ(2u, fixture.d_metadata.d_requests.size());
    EXPECT_EQ("//TEST/Quotes", fixture.d_metadata.d_requests[1].d_name);
    EXPECT_EQ(std::optional<VersionNumber>(VersionNumber(1, 2, 3, 4)),
              fixture.d_metadata.d_requests[1].d_heldVersion);
    fixture.d_metadata.answer(1, DetailedResult::success());
    EXPECT_EQ(first.d_service, second.d_service);
}

TEST(ServiceManagerImplTest, CancelEndsTheOpenItNames)
{
    // Three opens of one name, two submitted now and the third after both are cancelled. The first
    // is running, with request 100 outstanding, when the cancels come; the second has asked for
    // nothing yet. This decides which kind of cancellation each one reports.
    Fixture fixture;
    Outcome running;
    Outcome queued;
    Outcome other;
    fixture.d_manager->openService("//test/quotes", CorrelationId(1), recordInto(&running));
    fixture.d_manager->openService("//test/quotes", CorrelationId(2), recordInto(&queued));
    fixture.d_dispatcher->runJobs();
    ASSERT_EQ(1u, fixture.d_metadata.d_requests.size());

    // Unknown ids do nothing.
    fixture.d_manager->cancel(CorrelationId(99));
    EXPECT_EQ(0, running.d_calls + queued.d_calls);

    // The queued one reports the pending-job cancellation; the one ahead
    // is not affected.
    fixture.d_manager->cancel(CorrelationId(2));
    ASSERT_EQ(1, queued.d_calls);
    // A queued open ends with the service manager's own result, code 1 in category CANCELLED. No
    // metadata request exists for it, so none may be cancelled.
    EXPECT_EQ("1|Pending job 0 for service //test/quotes cancelled.|ServiceManager|CANCELLED|",
              resultText(*queued.d_result));
    EXPECT_EQ(0, running.d_calls);
    EXPECT_THAT(fixture.d_metadata.d_cancelled, IsEmpty());

    // The running one cancels its metadata request and ends with its
    // cancellation.
    fixture.d_manager->cancel(CorrelationId(1));
    // 100 is the scripted id of the first request. Its cancellation runs the request's callback at
    // once, so the open has ended with code 6 by the time `cancel` returns.
    EXPECT_THAT(fixture.d_metadata.d_cancelled, ElementsAre(100));
    ASSERT_EQ(1, running.d_calls);
    EXPECT_EQ("6|Cancel called on the request|MetadataManager|UNCLASSIFIED|",
              resultText(*running.d_result));

    // An id whose open has ended is forgotten.
    fixture.d_manager->cancel(CorrelationId(1));
    // Still one entry: had the id been kept after the end, the repeated cancel would have reached
    // the metadata manager a second time.
    EXPECT_THAT(fixture.d_metadata.d_cancelled, ElementsAre(100));
    EXPECT_EQ(1, running.d_calls);

    // The next open of the queue still runs.
    fixture.d_manager->openService("//test/quotes", CorrelationId(3), recordInto(&other));
    fixture.d_dispatcher->runJobs();
    EXPECT_EQ(2u, fixture.d_metadata.d_requests.size());

    // The messages follow the order of the cancels, not of the opens: cid=2 was cancelled first.
    // The third open is still waiting for its answer and has published nothing.
    EXPECT_THAT(
        fixture.d_publisher->d_lines,
        ElementsAre("ServiceOpenFailure cid=2 serviceName=//test/quotes reason=ServiceManager|"
                    "CANCELLED|1|Pending job 0 for service //test/quotes cancelled.",
                    "ServiceOpenFailure cid=1 serviceName=//test/quotes reason=MetadataManager|"
                    "UNCLASSIFIED|6|Cancel called on the request"));
}

// A cancel that comes while the open's job is being submitted, before the
// submitter has stored its job id, is not lost: the open ends cancelled,
// once, and asks for no metadata.
TEST(ServiceManagerImplTest, ACancelWhileTheOpenIsSubmittedEndsIt)
{
    Fixture fixture;
    Outcome outcome;
    // Runs while `openService` is handing the job to the dispatcher, so the cancel arrives from
    // inside the call. The hook removes itself first, which limits it to this one dispatch.
    fixture.d_dispatcher->setOnDispatch([&] {
        fixture.d_dispatcher->setOnDispatch(nullptr);
        fixture.d_manager->cancel(CorrelationId(1));
    });
    fixture.d_manager->openService("//test/quotes", CorrelationId(1), recordInto(&outcome));
    fixture.d_dispatcher->runJobs();
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ("1|Pending job 0 for service //test/quotes cancelled.|ServiceManager|CANCELLED|",
              resultText(*outcome.d_result));
    EXPECT_THAT(fixture.d_metadata.d_requests, IsEmpty());

    // The cancelled id is forgotten; the next open runs.
    Outcome next;
    // Uses correlation id 1 again on purpose. A cancel remembered past the end of its open would
    // hit this one as well.
    fixture.d_manager->openService("//test/quotes", CorrelationId(1), recordInto(&next));
    fixture.d_dispatcher->runJobs();
    EXPECT_EQ(1u, fixture.d_metadata.d_requests.size());
    EXPECT_EQ(0, next.d_calls);
}

TEST(ServiceManagerImplTest, TheCancelFunctorCancelsInVectorOrder)
{
    // No job is run in this test, so the four opens are all still queued when cancelled. The order
    // 3, 2, 4 is neither that of submission nor its reverse, and open 1 is left alone because its
    // id is not in the list.
    Fixture fixture;
    std::vector<int> order;
    for (int id : {1, 2, 3, 4}) {
        fixture.d_manager->openService(
            "//test/quotes", CorrelationId(id),
            [&order, id](const DetailedResult&, const std::shared_ptr<ServiceImpl>&) {
                order.push_back(id);
            });
    }
    const CancelCallback canceller = fixture.d_manager->cancelFunctor();
    ASSERT_NE(nullptr, canceller);
    // Both accessors hand out the same object, compared here by address.
    EXPECT_EQ(canceller, fixture.d_manager->cancelCallback());
    (*canceller)({CorrelationId(3), CorrelationId(2), CorrelationId(4)});
    EXPECT_THAT(order, ElementsAre(3, 2, 4));
}

TEST(ServiceManagerImplTest, StopCancelsEveryOpenAndRefusesLaterOnes)
{
    // One open is running with its request outstanding and two wait behind it. Stopping ends the
    // running one through its metadata request, code 6, and then the waiting ones in order, code
    // 1.
    Fixture fixture;
    std::vector<std::string> results;
    const auto record = [&results](const char* label) {
        return [&results, label](const DetailedResult& result,
                                 const std::shared_ptr<ServiceImpl>&) {
            results.push_back(std::string(label) + " " + resultText(result));
        };
    };
    fixture.d_manager->openService("//test/quotes", CorrelationId(1), record("running"));
    fixture.d_manager->openService("//test/quotes", CorrelationId(2), record("queued"));
    fixture.d_manager->openService("//test/quotes", CorrelationId(3), record("queued"));
    fixture.d_dispatcher->runJobs();

    fixture.d_manager->stop(true);
    EXPECT_THAT(
        results,
        ElementsAre("running 6|Cancel called on the request|MetadataManager|UNCLASSIFIED|",
                    "queued 1|Pending job 0 for service //test/quotes cancelled.|ServiceManager|"
                    "CANCELLED|",
                    "queued 1|Pending job 0 for service //test/quotes cancelled.|ServiceManager|"
                    "CANCELLED|"));
    // Nothing is left to run: the queued opens were ended by the stop itself and not handed to the
    // dispatcher to find out later.
    EXPECT_EQ(0, fixture.d_dispatcher->runJobs());
    EXPECT_THAT(fixture.find(foundation::Severity::e_TRACE, "ServiceManagerImpl_JobManager"),
                ElementsAre("ServiceManagerImpl_JobManager stopped."));

    // Refused before openService returns, on the calling thread.
    results.clear();
    // No jobs are run after this call, so the recorded result must come from inside `openService`.
    // The caller's callback can thus run before the call returns.
    fixture.d_manager->openService("//test/later", CorrelationId(4), record("late"));
    EXPECT_THAT(results, ElementsAre("late 1|Job 0 for service //test/later cannot be "
                                     "submitted.|ServiceManager|UNCLASSIFIED|"));
    // Four failures are published, three from the stop and one from the refusal. The single
    // metadata request is that of the open that was running.
    EXPECT_EQ(4u, fixture.d_publisher->d_lines.size());
    EXPECT_EQ(1u, fixture.d_metadata.d_requests.size());
}

TEST(ServiceManagerImplTest, AnAnswerGivenAtOnceRunsWithoutTheOpensLock)
{
    // The metadata manager answers inside `resolveAndDownload`, as it does
    // when the report of a request it could not send cannot be deferred;
    // what the answer runs hands work to another thread that needs the
    // open (a cancel), and waits for it.
    Fixture fixture;
    const std::string bytes = definitionBytes("//test/quotes", "2.1.0.7", 4455);
    const std::shared_ptr<foundation::Blob> schema = blobOf(bytes);
    // Answers each request before `resolveAndDownload` has returned and so before the open knows
    // the request's id.
    fixture.d_metadata.d_onIssue = [&](std::size_t index) {
        fixture.d_metadata.answer(index, DetailedResult::success(), schema.get());
    };
    // Kept outside the download callback so that the thread is not waited for in there. With a
    // lock held during the answer, waiting for the thread inside the callback would hang the test
    // instead of failing it.
    std::unique_ptr<testing_support::TestThread> other;
    testing_support::Latch cancelled;
    bool cancelReturned = false;
    fixture.d_manager->setSchemaDownloadCallback([&](const std::string&, const foundation::Blob&) {
        other = std::make_unique<testing_support::TestThread>([&] {
            fixture.d_manager->cancel(CorrelationId(41));
            cancelled.set();
        });
        // Bounded, so that a cancel blocked by a held lock turns into a false result after five
        // seconds. If the cancel is free to run, the wait ends as soon as it has returned.
        cancelReturned = cancelled.wait(std::chrono::seconds(5));
    });
    Outcome outcome;
    fixture.d_manager->openService("//test/quotes", CorrelationId(41), recordInto(&outcome));
    ASSERT_EQ(1, fixture.d_dispatcher->runJobs());
    other.reset();
    EXPECT_TRUE(cancelReturned) << "the answer ran under the lock the cancel needs";

    // The answer came first: the open succeeds, once, and nothing is left
    // to cancel.
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ(0, outcome.d_result->errorCode());
    // The cancel came while the answer was being handled, too late to stop the open. Neither the
    // success nor the request may be touched by it.
    EXPECT_THAT(fixture.d_metadata.d_cancelled, IsEmpty());

    // An immediate failure ends the open once too; the next open of the
    // queue runs.
    fixture.d_metadata.d_onIssue = [&](std::size_t index) {
        fixture.d_metadata.answer(index, DetailedResult(2, "not sent", "MetadataManager", "IO_ERROR"));
        fixture.d_metadata.d_onIssue = nullptr;
    };
    Outcome failed;
    Outcome next;
    fixture.d_manager->openService("//test/other", CorrelationId(42), recordInto(&failed));
    fixture.d_manager->openService("//test/other", CorrelationId(43), recordInto(&next));
    // Both jobs run in this one call. The first open fails inside its own job, which releases the
    // second while the dispatcher is still working off its list.
    EXPECT_EQ(2, fixture.d_dispatcher->runJobs());
    ASSERT_EQ(1, failed.d_calls);
    EXPECT_EQ("2|not sent|MetadataManager|IO_ERROR|", resultText(*failed.d_result));
    EXPECT_EQ(0, next.d_calls);
    // One request for the first service and two for the other. The last had no hook to answer it,
    // so its open is still waiting and has reported nothing.
    EXPECT_EQ(3u, fixture.d_metadata.d_requests.size());
}

TEST(ServiceManagerImplTest, ACancelWhileTheRequestIsIssuedCancelsIt)
{
    // The cancel comes between the metadata manager taking the request and
    // the open learning its id: the request is cancelled once the id is
    // known, and the open ends with that cancellation.
    Fixture fixture;
    // Cancels from inside `resolveAndDownload`. The open cannot pass a request id on at that
    // moment, so it has to remember the cancel and act on it once the call has returned.
    fixture.d_metadata.d_onIssue = [&](std::size_t) {
        fixture.d_metadata.d_onIssue = nullptr;
        fixture.d_manager->cancel(CorrelationId(7));
    };
    Outcome outcome;
    fixture.d_manager->openService("//test/quotes", CorrelationId(7), recordInto(&outcome));
    ASSERT_EQ(1, fixture.d_dispatcher->runJobs());
    // Exactly one cancellation with the id 100 that the open learnt afterwards. An open that
    // forgot the early cancel would leave this list empty and keep waiting.
    EXPECT_THAT(fixture.d_metadata.d_cancelled, ElementsAre(100));
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ("6|Cancel called on the request|MetadataManager|UNCLASSIFIED|",
              resultText(*outcome.d_result));
}

TEST(ServiceManagerImplTest, StopGivesEveryOpenAndTheAuthorizationWaitingOnOneAnOutcome)
{
    Fixture fixture;
    std::vector<std::string> results;
    const auto record = [&results](const std::string& label) {
        return [&results, label](const DetailedResult& result,
                                 const std::shared_ptr<ServiceImpl>&) {
            results.push_back(label + " " + std::to_string(result.errorCode()));
        };
    };
    // On one queue a running open with its request outstanding and one
    // queued; on the authorization service's queue an open whose request
    // is being issued when the stop comes, the single-step authorization's
    // open behind it and one more.
    auto dispatcher = std::make_shared<testing_support::ManualEventDispatcher>();
    // The authorizer opens the authorization service through the same manager but reports through
    // a dispatcher of its own, which the test has to run separately before the result arrives.
    SingleStepAuthorizer authorizer(nullptr, fixture.d_manager, nullptr, dispatcher, 1);
    std::vector<int> authorizations;
    std::string other;
    for (const char* name : {"//test/quotes", "//test/prices", "//test/trades", "//test/news"}) {
        // Picks a name that falls into another of the 4 queues than the authorization service. On
        // a shared queue the unanswered open would block the authorization service's opens, and
        // the hook below would not see their request.
        if (ServiceManagerImpl_JobManager::queueIndex(name, 4) !=
            ServiceManagerImpl_JobManager::queueIndex("//kvr/apiauth", 4)) {
            other = name;
            break;
        }
    }
    ASSERT_FALSE(other.empty());
    fixture.d_manager->openService(other, CorrelationId(4), record("running"));
    fixture.d_manager->openService(other, CorrelationId(5), record("queued"));
    fixture.d_manager->openService("//kvr/apiauth", CorrelationId(1), record("issuing"));
    AuthOptionsImpl options;
    authorizer.authorize(std::make_shared<UserHandleImpl>(), CorrelationId(2), options, "",
                         [&](int result, const CorrelationId&,
                             const std::shared_ptr<UserHandleImpl>&,
                             const std::optional<RequestGuid>&) {
                             authorizations.push_back(result);
                         });
    fixture.d_manager->openService("//kvr/apiauth", CorrelationId(3), record("queued"));
    fixture.d_metadata.d_onIssue = [&](std::size_t index) {
        // The hook also sees the other service's request and must let it pass, so that this one
        // stays outstanding. It stops the manager on the first request for the authorization
        // service, while that request is still being issued.
        if (fixture.d_metadata.d_requests[index].d_name == "//kvr/apiauth") {
            fixture.d_metadata.d_onIssue = nullptr;
            fixture.d_manager->stop(false);
        }
    };
    // The other service's open runs first (its request stays unanswered),
    // then the authorization service's.
    fixture.d_dispatcher->runJobs();
    fixture.d_manager->openService("//test/late", CorrelationId(6), record("late"));
    fixture.d_dispatcher->runJobs();
    dispatcher->runJobs();

    // Compared as a multiset, since the order between the two queues is not what is tested. Code 6
    // is a cancelled metadata request; code 1 is an open that was still queued or was refused
    // after the stop.
    const std::multiset<std::string> expected = {"running 6", "issuing 6", "queued 1",
                                                 "queued 1", "late 1"};
    EXPECT_EQ(expected, std::multiset<std::string>(results.begin(), results.end()));
    // The authorization reports once as well. Without this its caller would wait for an open that
    // the stop has already ended.
    EXPECT_EQ(std::vector<int>{ISingleStepAuthorizer::e_SERVICE_NOT_OPENED}, authorizations);
}

// The session's form of an open: the outcome as a FailureReason.
TEST(ServiceManagerImplTest, TheSessionsOpenReportsAFailureReason)
{
    Fixture fixture;
    std::vector<FailureReason> reasons;
    // Returns 0 once the open is accepted, whatever becomes of it; the failure arrives through the
    // callback. Code, description, source and category are carried over one to one from the
    // result.
    EXPECT_EQ(0, fixture.d_manager->open("//test/quotes", CorrelationId(5),
                                         [&](const FailureReason& reason) {
                                             reasons.push_back(reason);
                                         }));
    fixture.d_dispatcher->runJobs();
    fixture.d_metadata.answer(0, DetailedResult(1, "Resolve request timed out",
                                                "MetadataManager", "IO_ERROR"));
    ASSERT_EQ(1u, reasons.size());
    EXPECT_EQ(1, reasons[0].d_code);
    EXPECT_EQ("Resolve request timed out", reasons[0].d_description);
    EXPECT_EQ("MetadataManager", reasons[0].d_source);
    EXPECT_EQ("IO_ERROR", reasons[0].d_category);
}

// A manager destroyed with an open queued and another waiting for its
// metadata answer calls nothing, and a late answer changes nothing.
TEST(ServiceManagerImplTest, DestructionCallsNothing)
{
    Fixture fixture;
    Outcome running;
    Outcome queued;
    fixture.d_manager->openService("//test/quotes", CorrelationId(1), recordInto(&running));
    fixture.d_manager->openService("//test/quotes", CorrelationId(2), recordInto(&queued));
    fixture.d_dispatcher->runJobs();
    // Drops the manager with one open waiting for an answer and one queued. The scripted metadata
    // manager still holds the first one's callback and the dispatcher may hold the other job, so
    // both are set off afterwards.
    fixture.d_manager.reset();
    fixture.d_metadata.answer(0, DetailedResult::success(),
                              blobOf(definitionBytes("//test/quotes", "1.0", 1)).get());
    fixture.d_dispatcher->runJobs();
    EXPECT_EQ(0, running.d_calls + queued.d_calls);
    EXPECT_THAT(fixture.d_publisher->d_lines, IsEmpty());
}

// ---- Loading ----

TEST(ServiceManagerImplTest, LoadServiceStoresOnceAndRefusesTheRest)
{
    // `loadService` has three results: 0 when the service is stored, 1 when one of that name is
    // already held, and -1 when the bytes do not parse or do not contain the named service.
    Fixture fixture;
    const std::string bytes = definitionBytes("//test/quotes", "1.0");
    EXPECT_EQ(0, fixture.d_manager->loadService("//test/quotes", *blobOf(bytes)));
    const std::shared_ptr<ServiceImpl> first = fixture.d_manager->getService("//test/quotes");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(fixture.d_holder, first->adminServiceHolder());
    EXPECT_EQ(INT_MIN, first->serviceId());

    // The same bytes under a name differing in case count as a duplicate, and the service stored
    // first stays in place.
    EXPECT_EQ(1, fixture.d_manager->loadService("//TEST/quotes", *blobOf(bytes)));
    EXPECT_EQ(first, fixture.d_manager->getService("//test/quotes"));
    // Three bytes that do not decode as a definition. The next line uses a valid definition that
    // lacks the requested name; both end in the same result and the same kind of log record.
    EXPECT_EQ(-1, fixture.d_manager->loadService("//test/bad", *blobOf("\x30\x03\x01")));
    EXPECT_EQ(-1, fixture.d_manager->loadService("//test/absent", *blobOf(bytes)));
    EXPECT_EQ(nullptr, fixture.d_manager->getService("//test/bad"));

    // The session heard of both built services, the refused one too.
    ASSERT_EQ(2u, fixture.d_serviceCallbacks.size());
    EXPECT_EQ(first, fixture.d_serviceCallbacks[0]);
    EXPECT_NE(first, fixture.d_serviceCallbacks[1]);
    // The refused duplicate was fully built before the registry turned it down, so it used up the
    // second generated id. The two loads that returned -1 built no service, and the session's
    // callback was not run for them.
    EXPECT_EQ(INT_MIN + 1, fixture.d_serviceCallbacks[1]->serviceId());

    // The registry's lookups by code and numbered instance.
    EXPECT_EQ(first, fixture.d_manager->findServiceById(INT_MIN));
    EXPECT_THAT(fixture.d_manager->findServicesById(INT_MIN), ElementsAre(first));
    bool created = false;
    // "#7" after the name asks for an instance numbered 7. None exists yet, so one is made,
    // `created` is set, and its service id is 7 instead of a generated one.
    const std::shared_ptr<ServiceImpl> seventh =
        fixture.d_manager->findServiceInstance("//test/quotes#7", &created);
    ASSERT_NE(nullptr, seventh);
    EXPECT_TRUE(created);
    EXPECT_EQ(7, seventh->serviceId());
    // The lookup by id finds the service, but this one is limited to registered services, and
    // loading alone does not register.
    EXPECT_EQ(nullptr, fixture.d_manager->findRegisteredServiceById(INT_MIN));

    // A superset match allows further records and does not check the order.
    EXPECT_THAT(
        fixture.lines(),
        ::testing::IsSupersetOf(
            {"DEBUG Generating default Service Id: -2147483648",
             "INFO Service //test/quotes instantiated from metadata blob",
             "DEBUG Generating default Service Id: -2147483647",
             "WARN Duplicate loadService request for service //TEST/quotes refused",
             "ERROR Failed to parse schema. Bad Schema for service //test/bad",
             "ERROR Failed to parse schema. Bad Schema for service //test/absent"}));
    EXPECT_THAT(fixture.d_publisher->d_lines, IsEmpty());
}

TEST(ServiceManagerImplTest, LoadingTheAdminServiceFillsAnEmptyHolderOnly)
{
    // The holder starts out with a built-in admin service, so loading another is refused with 1
    // and the built-in one stays. The holder accepts a loaded one after it has been emptied.
    Fixture fixture;
    const std::string bytes = definitionBytes("//kvr/admin", "1.0.5.17", 0);
    const std::shared_ptr<ServiceImpl> builtIn = fixture.d_holder->adminService();
    ASSERT_NE(nullptr, builtIn);
    EXPECT_EQ(1, fixture.d_manager->loadService("//kvr/admin", *blobOf(bytes)));
    EXPECT_EQ(builtIn, fixture.d_holder->adminService());

    fixture.d_holder->setAdminService(nullptr, nullptr);
    EXPECT_EQ(0, fixture.d_manager->loadService("//kvr/admin", *blobOf(bytes)));
    ASSERT_NE(nullptr, fixture.d_holder->adminService());
    EXPECT_NE(builtIn, fixture.d_holder->adminService());
    // The dictionary has to change together with the service; otherwise messages would be built
    // from the schema of an admin service no longer held.
    EXPECT_EQ(fixture.d_holder->adminService()->dataDictionary(),
              fixture.d_holder->adminDictionary());
    // Neither the registry nor the session hear of it.
    EXPECT_EQ(nullptr, fixture.d_manager->getService("//kvr/admin"));
    EXPECT_THAT(fixture.d_serviceCallbacks, IsEmpty());
    EXPECT_THAT(fixture.lines(),
                ::testing::IsSupersetOf(
                    {"WARN Duplicate loadService request for service //kvr/admin refused",
                     "INFO Service //kvr/admin instantiated from metadata blob"}));
}

// ---- Registration and connections ----

TEST(ServiceManagerImplTest, ConnectionEventsKeepTheActiveConnections)
{
    // The active connections behave as a sorted set: the repeated (1, 4) is kept once, and (0, 9)
    // comes before (1, 4) although it was added later.
    Fixture fixture;
    fixture.d_manager->connectionActive(ConnectionContext(1, 4));
    fixture.d_manager->connectionActive(ConnectionContext(0, 9));
    fixture.d_manager->connectionActive(ConnectionContext(1, 4));
    EXPECT_THAT(fixture.d_manager->activeConnections(),
                ElementsAre(ConnectionContext(0, 9), ConnectionContext(1, 4)));
    fixture.d_manager->connectionDown(ConnectionContext(1, 4));
    // Taking down a connection that was not active changes nothing, but it is logged like any
    // other: the counts below are 3 and 2 and include the repeated and the unknown one.
    fixture.d_manager->connectionDown(ConnectionContext(5, 5));
    EXPECT_THAT(fixture.d_manager->activeConnections(), ElementsAre(ConnectionContext(0, 9)));
    EXPECT_EQ(3u, fixture.find(foundation::Severity::e_DEBUG,
                               "ServiceManagerImpl::connectionActive(").size());
    EXPECT_EQ(2u, fixture.find(foundation::Severity::e_DEBUG,
                               "ServiceManagerImpl::connectionDown(").size());
    EXPECT_THAT(fixture.d_publisher->d_lines, IsEmpty());
}

// "servers", "serverAdded" and "serverRemoved" as one line.
std::string availabilityLine(const MessageImpl& message)
{
    const FieldImpl* const root = message.fieldImpl().get();
    std::string line = std::string(message.messageType().string()) + " " +
                       RecordingPublisher::textOf(root, "serviceName") + " servers=";
    // Each server is followed by a comma, as in "host0:3,host2:1,". A missing "servers" element
    // and an empty one both give nothing after the equals sign.
    if (const IElement* const servers = root->findElement(Name("servers"))) {
        for (std::uint32_t i = 0; i < servers->numValues(); ++i) {
            const char* text = nullptr;
            std::size_t length = 0;
            servers->getValueAsString(&text, &length, i);
            line += std::string(text, length) + ",";
        }
    }
    for (const char* endpoint : {"serverAdded", "serverRemoved"}) {
        const IElement* const element = root->findElement(Name(endpoint));
        line += std::string(" ") + endpoint + "=" +
                (element ? RecordingPublisher::textOf(element, "address") : "<none>");
    }
    return line;
}

TEST(ServiceManagerImplTest, TheAvailabilityMessageNamesTheServers)
{
    Fixture fixture;
    // Built without a publisher, metadata manager or dispatcher. Making an availability message
    // takes the proxy for the addresses and the holder for the admin schema, and this test calls
    // nothing else.
    ServiceManagerImpl manager(std::make_shared<AddressingProxy>(), fixture.d_holder, nullptr,
                               {}, nullptr, {}, nullptr, fixture.d_sessionNumber, nullptr,
                               nullptr);
    // A set, so the servers are listed in the order of the connections: host0:3 comes first even
    // though it is written second here.
    const std::set<ConnectionContext> servers = {ConnectionContext(2, 1), ConnectionContext(0, 3)};
    std::shared_ptr<MessageImpl> message;
    manager.makeAvailabilityMessage(&message, "//test/quotes", ConnectionContext(2, 1),
                                    std::nullopt, servers);
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("ServiceAvailabilityInfo //test/quotes servers=host0:3,host2:1, "
              "serverAdded=host2:1 serverRemoved=<none>",
              availabilityLine(*message));
    EXPECT_EQ(CorrelationId(), message->correlationId());

    // Reuses the filled pointer: the old message is replaced, not added to. With no servers left
    // the list is empty, and the lost connection is named as removed.
    manager.makeAvailabilityMessage(&message, "//test/quotes", std::nullopt,
                                    ConnectionContext(7, 7), {});
    EXPECT_EQ("ServiceAvailabilityInfo //test/quotes servers= serverAdded=<none> "
              "serverRemoved=host7:7",
              availabilityLine(*message));
}

// The embedded admin definition with the element `element` of the sequence
// type `type` renamed `newName`, so that the type no longer has `element`.
std::string renamed(std::string text, const std::string& type, const std::string& element,
                    const std::string& newName)
{
    // Finds the type first and then the first matching element after it, since an element of the
    // same name may occur in other types. The closing quote in both patterns makes them match
    // whole names, so "address" does not match a longer name starting with it.
    const std::size_t typeAt = text.find("<sequenceType name=\"" + type + "\"");
    EXPECT_NE(std::string::npos, typeAt);
    const std::string old = "<element name=\"" + element + "\"";
    const std::size_t at = text.find(old, typeAt);
    EXPECT_NE(std::string::npos, at);
    return text.replace(at, old.size(), "<element name=\"" + newName + "\"");
}

TEST(ServiceManagerImplTest, ATrimmedAdminSchemaSkipsTheMissingElements)
{
    // Built with the explicit length, so the embedded text need not end in a null character.
    std::string text(g_adminServiceDefinitionText, g_adminServiceDefinitionLength);
    text = renamed(text, "ServiceAvailabilityInfo", "serverAdded", "serverJoined");
    text = renamed(text, "Endpoint", "address", "hostAndPort");
    const auto holder = std::make_shared<AdminServiceHolder>(text, nullptr);
    ServiceManagerImplMsgFactory factory(holder);

    // This factory has no session number, so its records go to the plain category, which other
    // tests may also write to. Remembering the count beforehand lets the check look at the new
    // records alone.
    const std::size_t before =
        logs().recordsOf("qvlink.session.servicemanager").size();
    std::shared_ptr<MessageImpl> message;
    // Both endpoints are given, yet both are missing from the message for different reasons:
    // "serverAdded" no longer exists in the message type, and "serverRemoved" exists but its type
    // has no "address". Each gives one warning, and the rest of the message is still built.
    factory.createServiceAvailabilityInfo(&message, "//test/quotes", std::string("a:1"),
                                          std::string("b:2"), {"c:3"});
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("ServiceAvailabilityInfo //test/quotes servers=c:3, serverAdded=<none> "
              "serverRemoved=<none>",
              availabilityLine(*message));
    std::vector<std::string> warnings;
    const std::vector<testing_support::LoggedRecord> records =
        logs().recordsOf("qvlink.session.servicemanager");
    for (std::size_t i = before; i < records.size(); ++i) {
        warnings.push_back(std::string(foundation::Severity::nameOf(records[i].d_severity)) +
                           " " + records[i].d_message);
    }
    EXPECT_THAT(warnings,
                ElementsAre("WARN ServiceAvailabilityInfo schema does not contain "
                            "'serverAdded' field",
                            "WARN Endpoint schema does not contain 'address' field"));
}

}  // namespace
}  // namespace qvlink::serviceManagerImplTest

namespace qvlink::serviceManagerImplTest {
namespace {

// ---- Registration ----

using testing_support::RecordingComm;

const char* const k_MKTDATA = "//zelqor/mktdata";
// The three differ in their platform id, so the fixture's proxy names them host0:1, host1:1 and
// host2:1. A sorted set holds them in this order, which is the order the registration tests expect
// where no authorization intervenes.
const ConnectionContext k_FIRST(0, 1);
const ConnectionContext k_SECOND(1, 1);
const ConnectionContext k_THIRD(2, 1);

// A manager with the recording messenger and "//zelqor/mktdata" loaded
// (service id 120, operations 101 and 2147483647, events), with both
// resolution ids 130 and 131.
struct RegistrationFixture : Fixture {
    RegistrationFixture()
    {
        // The manager takes ownership of the messenger, and the fixture keeps a plain pointer to
        // read the recorded requests and to answer them. The pointer is good while the manager
        // holds this messenger, so a test must not use it after dropping the manager.
        auto comm = std::make_unique<RecordingComm>();
        d_comm = comm.get();
        d_manager->setServiceManagerComm(std::move(comm));
        sd::ServiceDefinition definition;
        definition.name() = samples::k_MARKET_DATA_DEFINITION_NAME;
        definition.version() = samples::k_MARKET_DATA_DEFINITION_VERSION;
        samples::buildMarketData(&definition.service().emplace_back(), &definition.schema());
        std::stringbuf out;
        foundation::BerEncoder encoder;
        EXPECT_EQ(0, encoder.encode(&out, definition)) << encoder.loggedMessages();
        // Goes through the normal loading road, so the service under test is one the registry
        // built from bytes. The resolution ids are set afterwards on that same object.
        EXPECT_EQ(0, d_manager->loadService(k_MKTDATA, *blobOf(out.str())));
        d_service = d_manager->getService(k_MKTDATA);
        d_service->setSubscriberResolutionServiceId(130);
        d_service->setPublisherResolutionServiceId(131);
    }

    int registerWith(int parts, Outcome* outcome, int correlation = 7,
                     const std::shared_ptr<UserHandleImpl>& identity = nullptr)
    {
        // Submits and then runs the waiting jobs, so with a usable connection the request is
        // already recorded in `d_comm` on return. The return value tells only whether the
        // registration was accepted; the outcome usually needs an answer from the test first.
        ServiceRegistrationOptionsImpl options;
        options.setPartsToRegister(parts);
        const int rc = d_manager->registerService(k_MKTDATA, identity, CorrelationId(correlation),
                                                  options, recordInto(outcome));
        d_dispatcher->runJobs();
        return rc;
    }

    // The codes are free: a new registration of publishing goes out at once
    // and succeeds.
    void expectRegistersAgain(int correlation)
    {
        // The count before the call is also the index of the next request: with two recorded, the
        // new one has index 2. This lets the helper answer the right request whatever the test
        // sent earlier.
        const std::size_t sent = d_comm->d_registrations.size();
        Outcome again;
        ASSERT_EQ(0, registerWith(ServiceRegistrationOptionsImpl::PART_PUBLISHING, &again,
                                  correlation));
        ASSERT_EQ(sent + 1, d_comm->d_registrations.size());
        d_comm->answer(sent, ServiceManagerComm::SUCCESS,
                       ServiceRegistrationOptionsImpl::PART_PUBLISHING);
        // A code still reserved by the registration that ended before would show here as an error
        // result, whose text is printed with the failure.
        ASSERT_EQ(1, again.d_calls);
        EXPECT_EQ(0, again.d_result->errorCode()) << resultText(*again.d_result);
        EXPECT_TRUE(d_service->isRegistered());
    }

    RecordingComm* d_comm = nullptr;
    std::shared_ptr<ServiceImpl> d_service;
};

using Options = ServiceRegistrationOptionsImpl;

TEST(ServiceManagerRegistrationTest, SuccessOnOneConnectionRegistersOnTheOthersAtOnce)
{
    RegistrationFixture fixture;
    // All three are active before the registration starts, so the request goes first to one
    // connection and to the others once that one has succeeded. The waiting for one success is
    // called the first phase in these tests, the rest the second.
    for (const ConnectionContext& connection : {k_FIRST, k_SECOND, k_THIRD}) {
        fixture.d_manager->connectionActive(connection);
    }
    Outcome outcome;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_DEFAULT, &outcome));
    ASSERT_EQ(1u, fixture.d_comm->d_registrations.size());
    EXPECT_EQ(30, fixture.d_comm->d_registrations[0].parts);  // 2 + 4 + 8 + 16
    EXPECT_EQ(k_FIRST, fixture.d_comm->d_registrations[0].connection);

    // A request may be answered in steps. The same request 0 gets two partial answers, one per
    // part, and the registration reports nothing until the final SUCCESS.
    fixture.d_comm->answer(0, ServiceManagerComm::PARTIAL_SUCCESS, Options::PART_PUBLISHING);
    EXPECT_TRUE(fixture.d_manager->isPartlyRegisteredOn("//ZELQOR/mktdata", k_FIRST));
    fixture.d_comm->answer(0, ServiceManagerComm::PARTIAL_SUCCESS,
                           Options::PART_SUBSCRIBER_RESOLUTION);
    // While a registration is partly done, the name can be found by the resolution id that was
    // already confirmed, here 130, on that connection.
    EXPECT_EQ(k_MKTDATA, fixture.d_manager->partlyRegisteredServiceName(130, k_FIRST));
    EXPECT_EQ(0, outcome.d_calls);

    fixture.d_comm->answer(0, ServiceManagerComm::SUCCESS, Options::PART_OPERATIONS);
    // Once complete, the service is no longer partly registered, so both partial lookups come back
    // empty.
    EXPECT_FALSE(fixture.d_manager->isPartlyRegisteredOn(k_MKTDATA, k_FIRST));
    EXPECT_EQ("", fixture.d_manager->partlyRegisteredServiceName(130, k_FIRST));
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ(0, outcome.d_result->errorCode());
    EXPECT_TRUE(fixture.d_service->isRegistered());
    EXPECT_EQ(30, fixture.d_service->registrationOptions()->partsToRegister());
    // Registered without a group id: the session's unique id stands in.
    EXPECT_EQ(32u, fixture.d_service->registrationOptions()->groupId().size());
    ASSERT_EQ(3u, fixture.d_comm->d_registrations.size());
    EXPECT_EQ(k_SECOND, fixture.d_comm->d_registrations[1].connection);
    EXPECT_EQ(k_THIRD, fixture.d_comm->d_registrations[2].connection);
    EXPECT_THAT(fixture.d_publisher->d_lines,
                ElementsAre("ServiceRegistered cid=7 serviceName=//zelqor/mktdata",
                            ::testing::StartsWith("ServiceAvailabilityInfo")));

    // A failure in the second phase changes nothing for the application.
    fixture.d_comm->answer(1, ServiceManagerComm::REGISTRATION_FAILED, Options::PART_PUBLISHING,
                           DetailedResult(5, "refused", "platform"));
    fixture.d_comm->answer(2, ServiceManagerComm::SUCCESS, Options::PART_OPERATIONS);
    EXPECT_EQ(1, outcome.d_calls);
    EXPECT_EQ(3u, fixture.d_publisher->d_lines.size());  // one more availability message

    // Losing a carrying connection: one event, a message per publishing key.
    fixture.d_manager->connectionDown(k_THIRD);
    ASSERT_EQ(4u, fixture.d_publisher->d_lines.size());
    EXPECT_THAT(fixture.d_publisher->d_lines.back(),
                ::testing::StartsWith("ServiceAvailabilityInfo"));

    // A later connection gets the registered parts again.
    fixture.d_manager->connectionActive(ConnectionContext(3, 1));
    ASSERT_EQ(4u, fixture.d_comm->d_registrations.size());
    EXPECT_EQ(30, fixture.d_comm->d_registrations[3].parts);

    // Registering again as before sends nothing and succeeds.
    Outcome again;
    // The requested parts and options match what is registered, so the job ends with success
    // without asking the platform; the count of requests stays at 4.
    ASSERT_EQ(0, fixture.registerWith(Options::PART_DEFAULT, &again, 8));
    ASSERT_EQ(1, again.d_calls);
    EXPECT_EQ(0, again.d_result->errorCode());
    EXPECT_EQ(4u, fixture.d_comm->d_registrations.size());

    // Deregistering: one ServiceDeregistered, one withdrawal per connection
    // carrying the key (and for the request still outstanding).
    const std::size_t published = fixture.d_publisher->d_lines.size();
    // Counts the completion, which has run by the time `deregisterService` returns; no jobs are
    // run in between.
    int completions = 0;
    EXPECT_EQ(0, fixture.d_manager->deregisterService(
                     "//Zelqor/MKTDATA",
                     [&completions](const std::shared_ptr<ServiceImpl>&) { ++completions; }));
    EXPECT_EQ(1, completions);
    // The request outstanding on (3, 1) and the key registered on the first
    // connection (the third was lost, the second refused).
    ASSERT_EQ(2u, fixture.d_comm->d_withdrawals.size());
    // Outstanding requests are withdrawn before registered keys. If the one on (3, 1) were left
    // alone, its later success would register a service that the application has given up.
    EXPECT_EQ(ConnectionContext(3, 1), fixture.d_comm->d_withdrawals[0].connection);
    EXPECT_EQ(k_FIRST, fixture.d_comm->d_withdrawals[1].connection);
    EXPECT_EQ(30, fixture.d_comm->d_withdrawals[1].parts);
    ASSERT_EQ(published + 1, fixture.d_publisher->d_lines.size());
    // The name is the spelling given to the call, and cid=0 is that of an unset correlation id,
    // since a deregistration takes none.
    EXPECT_EQ("ServiceDeregistered cid=0 serviceName=//Zelqor/MKTDATA",
              fixture.d_publisher->d_lines.back());
    EXPECT_FALSE(fixture.d_service->isRegistered());

    // A second deregistration finds nothing to undo. The return value gives the class of the
    // error, and the text is fetched separately from ErrorUtil.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
              fixture.d_manager->deregisterService(k_MKTDATA, [](const auto&) {}));
    EXPECT_STREQ("Deregistering an unregistered service //zelqor/mktdata",
                 ErrorUtil::errorInfo()->text);
}

// An identity authorized on one connection only.
class AuthorizedOn : public UserHandleImpl {
  public:
    // Claims to be authorized in general, but for one connection alone when asked about a
    // particular one. That forces the manager to ask per connection when it chooses where to
    // register.
    explicit AuthorizedOn(const ConnectionContext& connection) : d_connection(connection) {}
    bool isAuthorized() const override { return true; }
    bool isAuthorizedOn(const ConnectionContext& context) const override
    {
        return context == d_connection;
    }

  private:
    ConnectionContext d_connection;
};

TEST(ServiceManagerRegistrationTest, TheConnectionWhereTheIdentityIsAuthorizedComesFirst)
{
    RegistrationFixture fixture;
    fixture.d_manager->connectionActive(k_FIRST);
    fixture.d_manager->connectionActive(k_SECOND);
    Outcome outcome;
    // Without the identity the first connection would be chosen. Here it is passed over, and the
    // request goes to the second.
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &outcome, 7,
                                      std::make_shared<AuthorizedOn>(k_SECOND)));
    ASSERT_EQ(1u, fixture.d_comm->d_registrations.size());
    EXPECT_EQ(k_SECOND, fixture.d_comm->d_registrations[0].connection);
    // The first connection, where the identity is not authorized, is no
    // candidate: success ends the registration there.
    fixture.d_comm->answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ(1u, fixture.d_comm->d_registrations.size());
}

TEST(ServiceManagerRegistrationTest, WithoutConnectionTheRegistrationWaits)
{
    RegistrationFixture fixture;
    Outcome outcome;
    // The registration is accepted with no connection at all. It warns and waits instead of
    // failing, so the outcome stays open until a connection comes.
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &outcome));
    EXPECT_TRUE(fixture.d_comm->d_registrations.empty());
    EXPECT_EQ(1u, fixture.find(foundation::Severity::e_WARN,
                               "Could not send Registration Request over any connection")
                      .size());
    EXPECT_EQ(0, outcome.d_calls);

    // A refused send and a FAILED_TO_SEND answer leave it waiting again.
    fixture.d_comm->d_refusals = {0x3000e};
    fixture.d_manager->connectionActive(k_FIRST);
    EXPECT_TRUE(fixture.d_comm->d_registrations.empty());
    fixture.d_manager->connectionActive(k_SECOND);
    ASSERT_EQ(1u, fixture.d_comm->d_registrations.size());
    EXPECT_EQ(2, fixture.d_comm->d_registrations[0].parts);
    // A message that could not be sent is no refusal by the platform. The registration goes back
    // to waiting, and the third connection gives it its next try.
    fixture.d_comm->answer(0, ServiceManagerComm::FAILED_TO_SEND, Options::PART_PUBLISHING,
                           DetailedResult(1, "Failed to send", "ServiceManagerCommV3"));
    EXPECT_EQ(0, outcome.d_calls);

    fixture.d_manager->connectionActive(k_THIRD);
    ASSERT_EQ(2u, fixture.d_comm->d_registrations.size());
    fixture.d_comm->answer(1, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ(0, outcome.d_result->errorCode());
}

TEST(ServiceManagerRegistrationTest, AWaitingRegistrationIsSentWithTheOptionsItWasGiven)
{
    RegistrationFixture fixture;
    // The options must be kept with the waiting registration: the request is built when the
    // connection arrives, long after `registerService` has returned. The group id and priority are
    // set to values that defaults could not be mistaken for.
    Options options;
    options.setPartsToRegister(Options::PART_PUBLISHING);
    options.setGroupId("G");
    options.setServicePriority(5);
    const auto registerOnce = [&](Outcome* outcome, int correlation) {
        ASSERT_EQ(0, fixture.d_manager->registerService(k_MKTDATA, nullptr,
                                                        CorrelationId(correlation), options,
                                                        recordInto(outcome)));
        fixture.d_dispatcher->runJobs();
    };
    Outcome outcome;
    registerOnce(&outcome, 7);
    EXPECT_TRUE(fixture.d_comm->d_registrations.empty());

    fixture.d_manager->connectionActive(k_FIRST);
    ASSERT_EQ(1u, fixture.d_comm->d_registrations.size());
    EXPECT_EQ("G", fixture.d_comm->d_registrations[0].groupId);
    EXPECT_EQ(5, fixture.d_comm->d_registrations[0].priority);
    fixture.d_comm->answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ("G", fixture.d_service->registrationOptions()->groupId());
    EXPECT_EQ(5, fixture.d_service->registrationOptions()->servicePriority());

    // Registering again with the same options is no conflict.
    Outcome again;
    // The options stored after the success are compared with the ones given again. Had the group
    // id or priority been lost or altered on the way, this would be reported as a conflict.
    registerOnce(&again, 8);
    ASSERT_EQ(1, again.d_calls);
    EXPECT_EQ(0, again.d_result->errorCode()) << resultText(*again.d_result);
}

TEST(ServiceManagerRegistrationTest, ASuccessArrivingAfterTheWithdrawalIsWithdrawnAgain)
{
    RegistrationFixture fixture;
    fixture.d_manager->connectionActive(k_FIRST);
    RecordingComm& comm = *fixture.d_comm;
    // Returns 0 also where the registration has not been confirmed yet: a request in flight counts
    // as something to deregister.
    const auto deregister = [&] {
        ASSERT_EQ(0, fixture.d_manager->deregisterService(k_MKTDATA, [](const auto&) {}));
    };

    // First phase. A late success for a key that a newer request on that
    // connection claims is left to the newer request.
    Outcome first, second;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &first));
    deregister();
    ASSERT_EQ(1u, comm.d_withdrawals.size());
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &second, 8));
    ASSERT_EQ(2u, comm.d_registrations.size());
    // Request 0 was withdrawn and request 1 claims the same key on the same connection.
    // Withdrawing again now would take the key away from request 1, so the count stays at 1.
    comm.answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    EXPECT_EQ(1u, comm.d_withdrawals.size());
    // Otherwise the late success is withdrawn again.
    deregister();
    ASSERT_EQ(2u, comm.d_withdrawals.size());
    // Request 1 has been withdrawn too, and nothing newer claims the key. The platform now
    // believes it registered, so a further withdrawal, the third, has to undo that.
    comm.answer(1, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    ASSERT_EQ(3u, comm.d_withdrawals.size());
    EXPECT_EQ(k_FIRST, comm.d_withdrawals[2].connection);
    EXPECT_EQ(Options::PART_PUBLISHING, comm.d_withdrawals[2].parts);
    EXPECT_FALSE(fixture.d_service->isRegistered());

    // Re-registrations on new connections, withdrawn while in flight: a late
    // success is withdrawn again, a late refusal asks for nothing more.
    Outcome third;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &third, 9));
    comm.answer(2, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    ASSERT_EQ(1, third.d_calls);
    // Each new connection gets a re-registration, requests 3 and 4. Neither is answered yet, so
    // both are in flight when the service is deregistered.
    fixture.d_manager->connectionActive(k_SECOND);
    fixture.d_manager->connectionActive(k_THIRD);
    ASSERT_EQ(5u, comm.d_registrations.size());
    deregister();
    ASSERT_EQ(6u, comm.d_withdrawals.size());  // both requests and the key
    // The late success of request 3 causes the seventh withdrawal, on the connection of that
    // request. The refusal of request 4 registered nothing, so there is nothing to undo.
    comm.answer(3, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    comm.answer(4, ServiceManagerComm::REGISTRATION_FAILED, Options::PART_PUBLISHING,
                DetailedResult(5, "refused", "platform"));
    ASSERT_EQ(7u, comm.d_withdrawals.size());
    EXPECT_EQ(comm.d_registrations[3].connection, comm.d_withdrawals[6].connection);
}

TEST(ServiceManagerRegistrationTest, ACancelledRegistrationStopsAndFreesItsCodes)
{
    RegistrationFixture fixture;
    RecordingComm& comm = *fixture.d_comm;
    // The wording differs from a cancelled open: a registration that has started is interrupted as
    // an active job, while an open still queued is cancelled as a pending one.
    const auto expectInterrupted = [](const Outcome& outcome) {
        ASSERT_EQ(1, outcome.d_calls);
        EXPECT_EQ("1|Active job 1 for service //zelqor/mktdata interrupted.|ServiceManager|"
                  "CANCELLED|",
                  resultText(*outcome.d_result));
    };

    // Waiting for a connection: nothing is sent when one comes.
    Outcome waiting;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &waiting));
    // The registration holds no request at this point, so its cancellation has nothing to
    // withdraw. It must still be removed from the waiting ones, or the next connection would send
    // it.
    fixture.d_manager->cancel(CorrelationId(7));
    expectInterrupted(waiting);
    fixture.d_manager->connectionActive(k_FIRST);
    EXPECT_TRUE(comm.d_registrations.empty());

    // In flight: withdrawn at once; its late success is withdrawn again.
    Outcome inFlight;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &inFlight, 8));
    ASSERT_EQ(1u, comm.d_registrations.size());
    // The platform may be acting on the request already, so a withdrawal goes out at once. If its
    // success was on the way it arrives after that, and a second withdrawal follows.
    fixture.d_manager->cancel(CorrelationId(8));
    expectInterrupted(inFlight);
    ASSERT_EQ(1u, comm.d_withdrawals.size());
    EXPECT_EQ(k_FIRST, comm.d_withdrawals[0].connection);
    comm.answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    EXPECT_EQ(2u, comm.d_withdrawals.size());
    EXPECT_FALSE(fixture.d_service->isRegistered());
    // A cancelled registration must not spread to new connections, even though the platform
    // reported a success for it.
    fixture.d_manager->connectionActive(k_SECOND);
    EXPECT_EQ(1u, comm.d_registrations.size());

    fixture.expectRegistersAgain(9);
}

TEST(ServiceManagerRegistrationTest, AFirstPhaseRefusalFailsAndFreesTheCodes)
{
    RegistrationFixture fixture;
    fixture.d_manager->connectionActive(k_FIRST);
    Outcome outcome;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &outcome));
    // With no success before it, a refusal ends the registration and its reason is passed on
    // unchanged. The same answer in the second phase would be kept from the application.
    fixture.d_comm->answer(0, ServiceManagerComm::REGISTRATION_FAILED, Options::PART_PUBLISHING,
                           DetailedResult(7, "Not entitled to publish", "platform", "NO_AUTH"));
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ(7, outcome.d_result->errorCode());
    EXPECT_THAT(fixture.d_publisher->d_lines,
                ElementsAre("ServiceRegisterFailure cid=7 serviceName=//zelqor/mktdata "
                            "reason=platform|NO_AUTH|7|Not entitled to publish"));
    EXPECT_FALSE(fixture.d_service->isRegistered());

    // The code 120 is free again.
    Outcome second;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &second, 8));
    EXPECT_EQ(2u, fixture.d_comm->d_registrations.size());
}

TEST(ServiceManagerRegistrationTest, ChecksRefuseBeforeAnythingIsSent)
{
    struct Case {
        const char* name;
        int parts;
        int contributorType;
        const char* line;
    };
    // In the first row, contributor type 1 together with a null identity leaves the operation
    // codes 101 and 2147483647 without authorization. The second row asks for no part at all, so
    // there is nothing to register.
    const Case cases[] = {
        {"contribution default parts", Options::PART_DEFAULT, 1,
         "ServiceRegisterFailure cid=7 serviceName=//zelqor/mktdata "
         "reason=ServiceManager|NOT_AUTHORIZED|-1|Service Ids: 101, 2147483647 not Authorized"},
        {"no part", 0, 0,
         "ServiceRegisterFailure cid=7 serviceName=//zelqor/mktdata "
         "reason=ServiceManager|BAD_ARGS|-1|Invalid service"},
    };
    for (const Case& c : cases) {
        RegistrationFixture fixture;
        fixture.d_manager->connectionActive(k_FIRST);
        fixture.d_service->setContributorType(c.contributorType);
        Outcome outcome;
        // `registerService` still returns 0: these checks are made in the job, and their refusal
        // arrives by callback and message with code -1.
        ASSERT_EQ(0, fixture.registerWith(c.parts, &outcome)) << c.name;
        ASSERT_EQ(1, outcome.d_calls) << c.name;
        EXPECT_THAT(fixture.d_publisher->d_lines, ElementsAre(c.line)) << c.name;
        EXPECT_TRUE(fixture.d_comm->d_registrations.empty()) << c.name;
    }

    // A code reserved by another service of the session.
    RegistrationFixture fixture;
    fixture.d_manager->connectionActive(k_FIRST);
    // Given the default id 120 on purpose, the code that publishing uses for the market data
    // service. Two services of one session cannot claim it together.
    ASSERT_EQ(0, fixture.d_manager->loadService(
                     "//other/svc", *blobOf(definitionBytes("//other/svc", "1.0", 120))));
    Outcome first;
    // This request is left unanswered, so the code is taken as soon as a registration is under way
    // and not just after its success.
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &first));
    Options options;
    options.setPartsToRegister(Options::PART_PUBLISHING);
    Outcome second;
    fixture.d_manager->registerService("//other/svc", nullptr, CorrelationId(9), options,
                                       recordInto(&second));
    fixture.d_dispatcher->runJobs();
    ASSERT_EQ(1, second.d_calls);
    EXPECT_EQ("Service code already registered", second.d_result->description());
    EXPECT_EQ(1u, fixture.d_comm->d_registrations.size());
}

TEST(ServiceManagerRegistrationTest, SubServiceCodeUpdates)
{
    RegistrationFixture fixture;
    // An unknown service and a known but unregistered one give the same return value; the text
    // tells them apart.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
              fixture.d_manager->updateSubServiceCodes("//no/such", {}, {}));
    EXPECT_STREQ("SubServiceCode update on unknown service //no/such",
                 ErrorUtil::errorInfo()->text);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
              fixture.d_manager->updateSubServiceCodes(k_MKTDATA, {}, {}));
    EXPECT_STREQ("SubServiceCode update on unregistered service //zelqor/mktdata",
                 ErrorUtil::errorInfo()->text);

    // Registered with two keys on the same two connections: one status
    // message per connection.
    fixture.d_manager->connectionActive(k_FIRST);
    fixture.d_manager->connectionActive(k_SECOND);
    Outcome publishing, operations;
    fixture.registerWith(Options::PART_PUBLISHING, &publishing);
    fixture.d_comm->answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    fixture.d_comm->answer(1, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    // Publishing is registered already, so the new request asks for the operations alone, with
    // parts 4. It goes through the same two phases, requests 2 and 3.
    fixture.registerWith(Options::PART_OPERATIONS, &operations, 8);
    ASSERT_EQ(3u, fixture.d_comm->d_registrations.size());
    EXPECT_EQ(4, fixture.d_comm->d_registrations[2].parts);  // a second key
    fixture.d_comm->answer(2, ServiceManagerComm::SUCCESS, Options::PART_OPERATIONS);
    ASSERT_EQ(4u, fixture.d_comm->d_registrations.size());
    fixture.d_comm->answer(3, ServiceManagerComm::SUCCESS, Options::PART_OPERATIONS);
    ASSERT_EQ(1, operations.d_calls);
    // The stored options hold the union of both registrations, 2 + 4 = 6, and not the parts of the
    // latest one.
    EXPECT_EQ(6, fixture.d_service->registrationOptions()->partsToRegister());

    // Empty lists are accepted and send nothing.
    EXPECT_EQ(0, fixture.d_manager->updateSubServiceCodes(k_MKTDATA, {}, {}));
    EXPECT_TRUE(fixture.d_comm->d_statuses.empty());
    // Both keys are carried on both connections, which could suggest four messages. One is sent
    // per connection, under the service code 120, so there are two.
    EXPECT_EQ(0, fixture.d_manager->updateSubServiceCodes(k_MKTDATA, {{1, 5, 2}}, {}));
    ASSERT_EQ(2u, fixture.d_comm->d_statuses.size());
    EXPECT_EQ(120, fixture.d_comm->d_statuses[0].serviceCode);
    EXPECT_EQ(k_FIRST, fixture.d_comm->d_statuses[0].connection);
    EXPECT_EQ(k_SECOND, fixture.d_comm->d_statuses[1].connection);
    EXPECT_EQ((std::vector<SubServiceCodeActivation>{{1, 5, 2}}),
              ServiceRegistrationOptionsImplUtil::activeRangeList(
                  *fixture.d_service->registrationOptions()));

    // A re-registration that carried the older ranges is brought up to
    // date with one status message holding the difference.
    fixture.d_manager->connectionActive(k_THIRD);
    // Two further requests, 4 and 5, one for each key on the new connection. Both were built with
    // the ranges as they stood then, {1, 5, 2}.
    ASSERT_EQ(6u, fixture.d_comm->d_registrations.size());
    // Changes the ranges while those requests are in flight. The messages this sends are then
    // cleared, so that what follows shows the catching up alone.
    fixture.d_manager->updateSubServiceCodes(k_MKTDATA, {{7, 7, 1}}, {{1, 5}});
    fixture.d_comm->d_statuses.clear();
    // The success confirms the older ranges, so the difference is sent to this connection: {7, 7,
    // 1} is activated and {1, 5} deactivated.
    fixture.d_comm->answer(4, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    ASSERT_EQ(1u, fixture.d_comm->d_statuses.size());
    EXPECT_EQ(k_THIRD, fixture.d_comm->d_statuses[0].connection);
    EXPECT_EQ((std::vector<SubServiceCodeActivation>{{7, 7, 1}}),
              fixture.d_comm->d_statuses[0].activated);
    EXPECT_EQ((std::vector<SubServiceCodeDeactivation>{{1, 5}}),
              fixture.d_comm->d_statuses[0].deactivated);
}

}  // namespace
}  // namespace qvlink::serviceManagerImplTest

namespace qvlink::serviceManagerImplTest {
namespace {

TEST(ServiceManagerRegistrationTest, ContributionServices)
{
    // A pub-sub contribution service registers publishing and operations
    // only.
    {
        RegistrationFixture fixture;
        fixture.d_manager->connectionActive(k_FIRST);
        // For this type the default parts shrink to publishing and operations, 2 + 4 = 6, where an
        // ordinary service would send 30.
        fixture.d_service->setContributorType(2);
        Outcome outcome;
        ASSERT_EQ(0, fixture.registerWith(Options::PART_DEFAULT, &outcome));
        ASSERT_EQ(1u, fixture.d_comm->d_registrations.size());
        EXPECT_EQ(6, fixture.d_comm->d_registrations[0].parts);
    }

    // A request-response contribution service whose codes the identity may
    // publish to is registered in the manager alone, even without a
    // connection.
    RegistrationFixture fixture;
    fixture.d_service->setContributorType(1);
    auto identity = std::make_shared<AuthorizedOn>(k_FIRST);
    // The fourth list holds the codes this identity may publish to. It names both operation codes
    // of the service; with either missing the check would refuse the registration.
    identity->setEntitlements({{}, {}, {}, {101, 2147483647}, {}, {}});
    Outcome outcome;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_DEFAULT, &outcome, 7, identity));
    ASSERT_EQ(1, outcome.d_calls);
    EXPECT_EQ(0, outcome.d_result->errorCode());
    EXPECT_TRUE(fixture.d_service->isRegistered());
    EXPECT_TRUE(fixture.d_comm->d_registrations.empty());

    // The service counts as registered within the manager but not with the platform, so there is
    // no connection to send a range update to. The text says "non-registered" here, unlike for a
    // service that was not registered at all.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
              fixture.d_manager->updateSubServiceCodes(k_MKTDATA, {{1, 1, 1}}, {}));
    EXPECT_STREQ("SubServiceCode update on non-registered service //zelqor/mktdata",
                 ErrorUtil::errorInfo()->text);

    const std::size_t published = fixture.d_publisher->d_lines.size();
    // 1 instead of 0 tells that the registration was local. The platform was not involved, so no
    // ServiceDeregistered is published.
    EXPECT_EQ(1, fixture.d_manager->deregisterService(k_MKTDATA, [](const auto&) {}));
    EXPECT_EQ(published, fixture.d_publisher->d_lines.size());  // no ServiceDeregistered
}

// A registration job stays queued until its completion has run, after the
// caller learnt the outcome. A deregistration in between (here from the
// registration's own callback, which runs before the job leaves its queue)
// answers as one that comes later: the ended job does not count. For a
// request-response contribution service registered in the manager alone
// that is 1; after a refused registration the service is not registered.
TEST(ServiceManagerRegistrationTest, AnEndedRegistrationJobDoesNotCountForADeregistration)
{
    struct Case {
        const char* name;
        std::vector<int> publishable;  // the identity's codes to publish to
        int registration;              // the registration's result code
        int deregistration;
    };
    // With both codes publishable the registration succeeds and the deregistration finds a local
    // registration, giving 1. With none it is refused with -1, and the deregistration finds
    // nothing registered.
    const Case cases[] = {
        {"may publish", {101, 2147483647}, 0, 1},
        {"may not publish", {}, -1, QVLINK_ERROR_ILLEGAL_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistrationFixture fixture;
        fixture.d_service->setContributorType(1);
        auto identity = std::make_shared<AuthorizedOn>(k_FIRST);
        identity->setEntitlements({{}, {}, {}, c.publishable, {}, {}});
        std::optional<int> registered;
        std::optional<int> deregistered;
        // The callback deregisters from inside the registration's own outcome. The result code is
        // noted first, so the two values can be checked separately.
        ASSERT_EQ(0, fixture.d_manager->registerService(
                         k_MKTDATA, identity, CorrelationId(7), Options(),
                         [&](const DetailedResult& result, const std::shared_ptr<ServiceImpl>&) {
                             registered = result.errorCode();
                             deregistered =
                                 fixture.d_manager->deregisterService(k_MKTDATA, [](const auto&) {});
                         }));
        fixture.d_dispatcher->runJobs();
        // The optionals are empty until the callback runs, and an empty optional equals no number,
        // so these comparisons also fail if the callback was not called.
        EXPECT_EQ(c.registration, registered);
        EXPECT_EQ(c.deregistration, deregistered);
        EXPECT_FALSE(fixture.d_service->isRegistered());
    }
}

}  // namespace
}  // namespace qvlink::serviceManagerImplTest

namespace qvlink::serviceManagerImplTest {
namespace {

TEST(ServiceManagerRegistrationTest, ALostConnectionIsAnnouncedInOneEvent)
{
    RegistrationFixture fixture;
    fixture.d_manager->connectionActive(k_FIRST);
    // Id 999 keeps this service clear of the code 120, so both can publish over the same
    // connection.
    ASSERT_EQ(0, fixture.d_manager->loadService(
                     "//other/svc", *blobOf(definitionBytes("//other/svc", "1.0", 999))));
    Outcome first, second;
    fixture.registerWith(Options::PART_PUBLISHING, &first);
    fixture.d_comm->answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    Options options;
    options.setPartsToRegister(Options::PART_PUBLISHING);
    fixture.d_manager->registerService("//other/svc", nullptr, CorrelationId(8), options,
                                       recordInto(&second));
    fixture.d_dispatcher->runJobs();
    ASSERT_EQ(2u, fixture.d_comm->d_registrations.size());
    fixture.d_comm->answer(1, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    ASSERT_EQ(1, second.d_calls);

    const std::size_t events = fixture.d_publisher->d_eventTypes.size();
    const std::size_t messages = fixture.d_publisher->d_lines.size();
    fixture.d_manager->connectionDown(k_FIRST);
    // Two services lose their server at once. The publisher must see one more event holding two
    // messages, with "//other/svc" first although it was registered second.
    EXPECT_EQ(events + 1, fixture.d_publisher->d_eventTypes.size());
    ASSERT_EQ(messages + 2, fixture.d_publisher->d_lines.size());
    EXPECT_THAT(fixture.d_publisher->d_lines[messages],
                ::testing::StartsWith("ServiceAvailabilityInfo cid=0 serviceName=//other/svc"));
    EXPECT_THAT(fixture.d_publisher->d_lines[messages + 1],
                ::testing::StartsWith("ServiceAvailabilityInfo cid=0 serviceName=//zelqor/mktdata"));

    // Nothing carried on the second connection: no event.
    fixture.d_manager->connectionDown(k_SECOND);
    EXPECT_EQ(events + 1, fixture.d_publisher->d_eventTypes.size());
}

}  // namespace
}  // namespace qvlink::serviceManagerImplTest

namespace qvlink::serviceManagerImplTest {
namespace {

// ---- Races around a registration's end ----

using TestPoint = ServiceManagerImpl::TestPoint;

// What steps into a first success after it was recorded and before the
// job ends with it. The deregistration may run wholly there, or take the
// job there and cancel it only after the job has ended with the success.
// Or the other way round: the first answer arrives after a cancel took the
// job out of its queue and before it cancels it.
enum class Interference {
    e_DEREGISTER,
    e_DEREGISTER_CANCELLING_LATE,
    e_CANCEL,
    e_STOP,
    e_SUCCESS_WITHIN_CANCEL,
    e_REFUSAL_WITHIN_CANCEL
};

// The hook runs at named points inside the manager, which makes rare interleavings happen every
// time. Whatever steps in, the end must be the same: one interrupted outcome, nothing registered,
// each claimed key withdrawn and the codes free.
TEST(ServiceManagerRegistrationTest, WhatStepsInBeforeAFirstSuccessEndsTheJobLeavesNothingRegistered)
{
    const std::string deregistered = "ServiceDeregistered cid=0 serviceName=//zelqor/mktdata";
    const std::string interrupted =
        "ServiceRegisterFailure cid=7 serviceName=//zelqor/mktdata reason=ServiceManager|"
        "CANCELLED|1|Active job 1 for service //zelqor/mktdata interrupted.";
    const struct {
        Interference interference;
        const char* name;
        std::vector<std::string> lines;
        // The connections on which the key is withdrawn, in order.
        std::vector<ConnectionContext> withdrawn;
    } cases[] = {
        // The key registered on the first connection and the request sent
        // at once on the second are both withdrawn.
        {Interference::e_DEREGISTER, "deregistered", {deregistered, interrupted},
         {k_FIRST, k_SECOND}},
        {Interference::e_DEREGISTER_CANCELLING_LATE, "deregistered, cancelled after the end",
         {deregistered, interrupted}, {k_FIRST, k_SECOND}},
        {Interference::e_CANCEL, "cancelled", {interrupted}, {k_FIRST, k_SECOND}},
        {Interference::e_STOP, "stopped", {interrupted}, {k_FIRST, k_SECOND}},
        // Nothing goes to the second connection; the success is withdrawn.
        {Interference::e_SUCCESS_WITHIN_CANCEL, "success within a cancel", {interrupted},
         {k_FIRST}},
        {Interference::e_REFUSAL_WITHIN_CANCEL, "refusal within a cancel", {interrupted}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RegistrationFixture fixture;
        RecordingComm& comm = *fixture.d_comm;
        ServiceManagerImpl& manager = *fixture.d_manager;
        manager.connectionActive(k_FIRST);
        manager.connectionActive(k_SECOND);
        // A real identity, so that `registeredIdentity` being null at the end shows that it was
        // cleared or not stored. With a null identity that check would prove nothing.
        const auto identity = std::make_shared<UserHandleImpl>();
        Outcome outcome;
        ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &outcome, 7, identity));
        ASSERT_EQ(1u, comm.d_registrations.size());

        // In these two cases the test starts with the cancel and the hook supplies the answer; in
        // the others the test starts with the answer and the hook supplies the interference.
        const bool withinCancel = test.interference == Interference::e_SUCCESS_WITHIN_CANCEL ||
                                  test.interference == Interference::e_REFUSAL_WITHIN_CANCEL;
        const auto deregister = [&] {
            EXPECT_EQ(0, manager.deregisterService(k_MKTDATA, [](const auto&) {}));
        };
        // `taken` tells the test that the deregistering thread has the job in hand; `resume` lets
        // that thread go on to cancel it. Between the two, the test's thread finishes the success.
        testing_support::Latch taken, resume;
        std::unique_ptr<testing_support::TestThread> deregistering;
        manager.setTestHook([&](TestPoint point) {
            // Cancelling or deregistering inside the hook can reach this point in the other cases
            // too. They match neither branch and pass through.
            if (point == TestPoint::e_JOB_REMOVED) {
                if (test.interference == Interference::e_SUCCESS_WITHIN_CANCEL) {
                    comm.answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
                }
                else if (test.interference == Interference::e_REFUSAL_WITHIN_CANCEL) {
                    comm.answer(0, ServiceManagerComm::REGISTRATION_FAILED,
                                Options::PART_PUBLISHING, DetailedResult(5, "refused", "platform"));
                }
                return;
            }
            if (point == TestPoint::e_REGISTRATION_JOBS_TAKEN) {
                if (test.interference == Interference::e_DEREGISTER_CANCELLING_LATE) {
                    taken.set();
                    // Holds the deregistering thread here. It is let go after the first answer has
                    // been fully handled, so its cancel meets a job that has already ended.
                    EXPECT_TRUE(resume.wait());
                }
                return;
            }
            switch (test.interference) {
              case Interference::e_DEREGISTER:
                deregister();
                break;
              case Interference::e_DEREGISTER_CANCELLING_LATE:
                // Needs a thread of its own, since the deregistration is held half way while this
                // thread carries on. Waiting for `taken` makes sure that it has the job before the
                // success goes further.
                deregistering = std::make_unique<testing_support::TestThread>(deregister);
                EXPECT_TRUE(taken.wait());
                break;
              case Interference::e_CANCEL:
                manager.cancel(CorrelationId(7));
                break;
              case Interference::e_STOP:
                manager.stop();
                break;
              default:
                break;
            }
        });
        if (withinCancel) {
            manager.cancel(CorrelationId(7));
        }
        else {
            comm.answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
        }
        // Set in every case but awaited in just one. It has to come before the thread is given up
        // below, because the deregistration is still waiting for it.
        resume.set();
        // Ends the second thread before the results are read, so the deregistration has finished
        // and the hook is no longer in use when it is removed.
        deregistering.reset();
        manager.setTestHook(nullptr);

        ASSERT_EQ(1, outcome.d_calls);
        EXPECT_EQ("1|Active job 1 for service //zelqor/mktdata interrupted.|ServiceManager|"
                  "CANCELLED|",
                  resultText(*outcome.d_result));
        EXPECT_FALSE(fixture.d_service->isRegistered());
        // Not listed as registered under the identity.
        EXPECT_EQ(nullptr, fixture.d_service->registeredIdentity());
        EXPECT_EQ(test.lines, fixture.d_publisher->d_lines);
        std::vector<ConnectionContext> withdrawn;
        for (const RecordingComm::Withdrawal& withdrawal : comm.d_withdrawals) {
            EXPECT_EQ(Options::PART_PUBLISHING, withdrawal.parts);
            withdrawn.push_back(withdrawal.connection);
        }
        EXPECT_EQ(test.withdrawn, withdrawn);

        // Nothing is registered again on a new connection, and nothing is
        // left to deregister.
        const std::size_t sent = withinCancel ? 1u : 2u;
        ASSERT_EQ(sent, comm.d_registrations.size());
        manager.connectionActive(k_THIRD);
        EXPECT_EQ(sent, comm.d_registrations.size());
        // A stopped manager takes no further registrations, so the check that the codes are free
        // cannot be made there.
        if (test.interference == Interference::e_STOP) {
            continue;
        }
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
                  manager.deregisterService(k_MKTDATA, [](const auto&) {}));
        fixture.expectRegistersAgain(8);
        // The index is the number of lines already checked, so this is the first line published
        // after the interference. The new registration starts with its own ServiceRegistered and
        // nothing left over.
        EXPECT_EQ("ServiceRegistered cid=8 serviceName=//zelqor/mktdata",
                  fixture.d_publisher->d_lines[test.lines.size()]);
    }
}

TEST(ServiceManagerRegistrationTest, RegistrationEventsFollowTheBookkeeping)
{
    // The availability of a first success goes out after ServiceRegistered
    // and names every server carrying the key by then, though a second
    // connection's success came in before the job ended.
    {
        RegistrationFixture fixture;
        RecordingComm& comm = *fixture.d_comm;
        ServiceManagerImpl& manager = *fixture.d_manager;
        manager.connectionActive(k_FIRST);
        manager.connectionActive(k_SECOND);
        Outcome outcome;
        ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &outcome));
        // At this point the first success is recorded and the second request is out, but the job
        // has not ended. Answering the second request here puts its success in between.
        manager.setTestHook([&](TestPoint point) {
            if (point == TestPoint::e_FIRST_SUCCESS_RECORDED) {
                ASSERT_EQ(2u, comm.d_registrations.size());
                comm.answer(1, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
            }
        });
        comm.answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
        manager.setTestHook(nullptr);
        ASSERT_EQ(1, outcome.d_calls);
        const RecordingPublisher& published = *fixture.d_publisher;
        ASSERT_EQ(3u, published.d_messages.size());
        // The second connection's message goes out first. It already lists both servers, because
        // the first success was recorded before, and names host1:1 as the one added.
        EXPECT_EQ("ServiceAvailabilityInfo //zelqor/mktdata servers=host0:1,host1:1, "
                  "serverAdded=host1:1 serverRemoved=<none>",
                  availabilityLine(*published.d_messages[0]));
        EXPECT_EQ("ServiceRegistered cid=7 serviceName=//zelqor/mktdata", published.d_lines[1]);
        // The first success is announced last, with the server list as it is at that time and not
        // as it was when the answer came in: host1:1 is included.
        EXPECT_EQ("ServiceAvailabilityInfo //zelqor/mktdata servers=host0:1,host1:1, "
                  "serverAdded=host0:1 serverRemoved=<none>",
                  availabilityLine(*published.d_messages[2]));
    }

    // A registration that completes while a deregistration of the same
    // name is still cancelling its jobs is announced after the
    // ServiceDeregistered, and stands.
    RegistrationFixture fixture;
    RecordingComm& comm = *fixture.d_comm;
    ServiceManagerImpl& manager = *fixture.d_manager;
    manager.connectionActive(k_FIRST);
    Outcome publishing, operations, again;
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &publishing));
    comm.answer(0, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
    ASSERT_EQ(0, fixture.registerWith(Options::PART_OPERATIONS, &operations, 8));
    ASSERT_EQ(2u, comm.d_registrations.size());  // in flight when deregistered
    const std::size_t before = fixture.d_publisher->d_lines.size();
    manager.setTestHook([&](TestPoint point) {
        if (point == TestPoint::e_REGISTRATION_JOBS_TAKEN) {
            // A complete registration nested inside the deregistration, after the old jobs were
            // taken and before they are cancelled. It must not be swept up with them.
            ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &again, 9));
            ASSERT_EQ(3u, comm.d_registrations.size());
            comm.answer(2, ServiceManagerComm::SUCCESS, Options::PART_PUBLISHING);
        }
    });
    ASSERT_EQ(0, manager.deregisterService(k_MKTDATA, [](const auto&) {}));
    manager.setTestHook(nullptr);
    ASSERT_EQ(1, again.d_calls);
    EXPECT_EQ(0, again.d_result->errorCode()) << resultText(*again.d_result);
    ASSERT_EQ(1, operations.d_calls);
    EXPECT_EQ(1, operations.d_result->errorCode());
    // Takes the lines from the deregistration on. The order shows the steps: the deregistration is
    // announced, the new registration completes within the hook, and the old job for the
    // operations is cancelled afterwards.
    const std::vector<std::string> lines(fixture.d_publisher->d_lines.begin() + before,
                                         fixture.d_publisher->d_lines.end());
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("ServiceDeregistered cid=0 serviceName=//zelqor/mktdata", lines[0]);
    EXPECT_EQ("ServiceRegistered cid=9 serviceName=//zelqor/mktdata", lines[1]);
    EXPECT_THAT(lines[2], ::testing::StartsWith("ServiceAvailabilityInfo "));
    EXPECT_THAT(lines[3], ::testing::StartsWith("ServiceRegisterFailure cid=8 "));
    EXPECT_TRUE(fixture.d_service->isRegistered());
}

TEST(ServiceManagerRegistrationTest, TheUniqueGroupIdIsMadeWhileConnectionEventsGoOn)
{
    RegistrationFixture fixture;
    ServiceManagerImpl& manager = *fixture.d_manager;
    int made = 0;
    bool deliveredMeanwhile = false;
    testing_support::Latch delivered;  // outlives the thread below
    std::unique_ptr<testing_support::TestThread> connecting;
    // Replaces the making of the session's unique id, which stands in when a registration has no
    // group id. The connection event sent from inside shows whether a lock is held during that
    // work.
    manager.setUniqueIdMaker([&] {
        ++made;
        // Another thread delivers a connection event while the id is made;
        // the wait is bounded so that a lock held here fails the test.
        connecting = std::make_unique<testing_support::TestThread>([&manager, &delivered] {
            manager.connectionActive(k_FIRST);
            delivered.set();
        });
        deliveredMeanwhile = delivered.wait(std::chrono::seconds(5));
        return std::string("0123456789ABCDEF0123456789ABCDEF");
    });
    Outcome first, second;
    // No connection is active when this starts; the one delivered while the id is made is the one
    // used. The registration has to notice it afterwards, or it would wait for a connection that
    // is already there.
    ASSERT_EQ(0, fixture.registerWith(Options::PART_PUBLISHING, &first));
    connecting.reset();
    EXPECT_TRUE(deliveredMeanwhile);
    ASSERT_EQ(1u, fixture.d_comm->d_registrations.size());
    EXPECT_EQ(k_FIRST, fixture.d_comm->d_registrations[0].connection);
    EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF", fixture.d_comm->d_registrations[0].groupId);

    // Made once per session.
    ASSERT_EQ(0, fixture.registerWith(Options::PART_OPERATIONS, &second, 8));
    // The second registration gives no group id either and uses the id made before. A new one
    // would put the parts of one service into different groups.
    EXPECT_EQ(1, made);
}

}  // namespace
}  // namespace qvlink::serviceManagerImplTest
