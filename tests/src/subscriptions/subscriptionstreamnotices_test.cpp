// The subscription manager's stream notices: a service going down and up
// on a connection (stream deactivation and activation, request templates
// going pending and available again with a recap, the requests waiting for
// the service sent, resolve-and-route requests on its resolution service
// issued again), and SUBSCRIPTION_LOST messages in BER and XML.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/stubrequestprovider.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/requests/berpayload_testutil.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionStreamNoticesTest {

using foundation::Severity;
using subscriptionManagerTest::loggedAt;
using subscriptionManagerTest::logs;
using testing_support::publishedStatus;
using testing_support::SubscriptionManagerHarness;
using testing_support::textOf;

// Counts the requests handed to it by message type.
class TypeRecordingRequestProvider : public testing_support::StubRequestProvider {
  public:
    // Keeps the message type and connection of each call and drops the rest. It returns 0 and
    // never runs the response callback, so no answer to a request reaches the manager from here.
    int sendRequest(const api::MessageProlog& prolog, const foundation::Blob&,
                    const CorrelationId&, const ResponseCallback&, const Identity&, bool,
                    const ConnectionContext& context) override
    {
        // Guards d_sent together with sent(), so a send on another thread cannot reallocate the
        // vector while a test copies it.
        std::lock_guard<std::mutex> guard(d_mutex);
        d_sent.emplace_back(prolog.messageType(), context);
        return 0;
    }
    // Returns a copy made under the lock, so the caller can index and iterate it without holding
    // the mutex.
    std::vector<std::pair<int, ConnectionContext>> sent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent;
    }

  private:
    // Mutable because sent() is const and still has to lock it.
    mutable std::mutex d_mutex;
    std::vector<std::pair<int, ConnectionContext>> d_sent;
};

// A manager with services "//ns/svc" (code 5) and "//ns/oth" (code 6),
// connections C {1, 1} and D {2, 1}.
struct Fixture {
    // The capture exists before the manager makes its log category, so that
    // the category records from TRACE up.
    bool d_captured = (logs().clear(), true);
    // Members are initialised in the order they are declared, so this has to stay below
    // d_captured; moved above it, the harness would be built before the capture.
    SubscriptionManagerHarness d_harness;
    std::shared_ptr<testing_support::CountingEndpointSelector> d_selector =
        std::make_shared<testing_support::CountingEndpointSelector>();
    // The harness gets this same object through its parts. The fixture keeps a typed pointer so
    // that tests can read sent(), which the stub's interface need not have.
    std::shared_ptr<TypeRecordingRequestProvider> d_provider =
        std::make_shared<TypeRecordingRequestProvider>();
    // The codes 5 and 6 are what serviceDown and serviceUp take to name a service, so tests that
    // pass 5 mean this one and leave d_oth alone.
    std::shared_ptr<ServiceImpl> d_svc = std::make_shared<ServiceImpl>("//ns/svc", 5);
    std::shared_ptr<ServiceImpl> d_oth = std::make_shared<ServiceImpl>("//ns/oth", 6);
    ConnectionContext d_c{1, 1};
    ConnectionContext d_d{2, 1};

    // The rebuild with the recording provider comes first, because the selector is set on the
    // manager the harness holds at that moment. The log is cleared last, so that exact comparisons
    // of log records in the tests see nothing from the setup.
    Fixture()
    {
        SubscriptionManagerHarness::Parts parts;
        parts.d_requestProvider = d_provider;
        d_harness.rebuild(parts);
        d_harness.d_manager->setEndpointSelector(d_selector);
        d_harness.d_serviceManager->add(d_svc);
        d_harness.d_serviceManager->add(d_oth);
        logs().clear();
    }

    // Reads the harness's pointer on each call, so it follows whichever manager the harness
    // currently holds.
    SubscriptionManager& manager() { return *d_harness.d_manager; }

    // A live subscription `id` of "<service>/t<id>" with one data set on
    // `connection` (handle `handle`, stream id 10 x handle), active and
    // registered for delivery.
    std::shared_ptr<SubscriptionInfo> add(std::uint64_t id,
                                          const std::shared_ptr<ServiceImpl>& service,
                                          const ConnectionContext& connection,
                                          std::int64_t handle,
                                          std::shared_ptr<SnapshotContext> snapshot = nullptr)
    {
        // For example, add(1, d_svc, d_c, 5) gives the topic "//ns/svc/t1" with stream handle 5
        // and stream id 50. Tests then name the same stream by 5 in a list of handles or by 50 in
        // a list of ids.
        auto subscription = testing_support::makeSubscribedInfo(id, *service, snapshot);
        addDataSet(subscription, service, connection, handle);
        // Makes the subscription reachable through findSubscription(CorrelationId(id)). With a
        // snapshot context the key is still the subscription's own id, not the id of the context.
        manager().subscriptionCorrelation()->add(CorrelationId(id), subscription);
        return subscription;
    }

    // Tests also call this directly to give a subscription a second stream. It leaves the
    // correlation alone, since the subscription is entered there once, by add().
    std::shared_ptr<DataSetInfo> addDataSet(const std::shared_ptr<SubscriptionInfo>& subscription,
                                            const std::shared_ptr<ServiceImpl>& service,
                                            const ConnectionContext& connection,
                                            std::int64_t handle)
    {
        return testing_support::addActivatedDataSet(manager(), subscription, service, connection,
                                                    handle);
    }

    // Renders each published status as "type:id", such as "SubscriptionTerminated:20", in the
    // order of publication. Nothing is drained between calls, so a later expectation has to repeat
    // the messages of earlier steps.
    std::vector<std::string> types() const
    {
        std::vector<std::string> result;
        for (const auto& status : publishedStatus(*d_harness.d_statusPublisher)) {
            result.push_back(status.d_type + ":" + std::to_string(status.d_id));
        }
        return result;
    }
};

// ---- Service notices ----

TEST(ServiceNoticeTest, DownThenUpOnlyForTheCodeOnTheConnection)
{
    // Three streams, of which one matches both code 5 and connection C. The second differs in its
    // service and the third in its connection, so a match on just one of the two would show up as
    // an extra message or a changed state.
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto onC = fixture.add(1, fixture.d_svc, fixture.d_c, 5);
    auto otherCode = fixture.add(2, fixture.d_oth, fixture.d_c, 6);
    auto onD = fixture.add(3, fixture.d_svc, fixture.d_d, 7);

    manager.serviceDown(fixture.d_c, 5);
    // The tuple holds the two numbers of the connection, the service code and whether the service
    // is up: {1, 1, 5, false} is code 5 going down on {1, 1}.
    EXPECT_EQ((std::vector<std::tuple<int, int, int, bool>>{{1, 1, 5, false}}),
              fixture.d_selector->serviceStates());
    EXPECT_EQ(std::vector<std::string>{"SubscriptionStreamsDeactivated:1"}, fixture.types());
    const auto down = publishedStatus(*fixture.d_harness.d_statusPublisher);
    ASSERT_EQ(1u, down.size());
    EXPECT_EQ("Subscription failover", down[0].text("reason"));
    // An activation state of 1 is an inactive stream and 0 an active one. The streams on the other
    // code and the other connection must still read 0.
    EXPECT_EQ(1, onC->d_dataSets[0]->d_activationState);
    EXPECT_EQ(0, otherCode->d_dataSets[0]->d_activationState);
    EXPECT_EQ(0, onD->d_dataSets[0]->d_activationState);
    // Still registered for delivery: the stream is only inactive.
    EXPECT_EQ(3u, manager.subscriptionRegistry()->size());

    // A second down says nothing more.
    manager.serviceDown(fixture.d_c, 5);
    // The stream already has activation state 1, so the repeated notice finds nothing to
    // deactivate and the event count stays at 1.
    EXPECT_EQ(1u, fixture.d_harness.d_statusPublisher->events().size());

    // A failover started meanwhile ends with the service's return; another
    // update stays.
    auto failover = std::make_shared<DataSetInfo_OngoingUpdate>(1, std::vector<std::shared_ptr<DataSetInfo>>{});
    // The first argument tells the two updates of this test apart: the one built with 1 is cleared
    // when the service returns, the one built with 2 is kept.
    onC->d_dataSets[0]->d_ongoingUpdate = failover;
    auto reroute = std::make_shared<DataSetInfo_OngoingUpdate>(2, std::vector<std::shared_ptr<DataSetInfo>>{});
    // A second stream of the same subscription on the same service and connection, so serviceUp
    // reaches both. The application must still get one activation message for the subscription,
    // not one for each stream.
    auto second = fixture.addDataSet(onC, fixture.d_svc, fixture.d_c, 8);
    // addDataSet leaves a stream active. It is made inactive by hand so that serviceUp has
    // something to change here too.
    second->d_activationState = 1;
    second->d_ongoingUpdate = reroute;

    manager.serviceUp(fixture.d_c, 5);
    // Looks at the latest notice alone, so the check does not depend on what the repeated down
    // told the selector.
    EXPECT_EQ((std::tuple<int, int, int, bool>{1, 1, 5, true}),
              fixture.d_selector->serviceStates().back());
    EXPECT_EQ((std::vector<std::string>{"SubscriptionStreamsDeactivated:1",
                                        "SubscriptionStreamsActivated:1"}),
              fixture.types());
    const auto up = publishedStatus(*fixture.d_harness.d_statusPublisher);
    EXPECT_EQ("Subscription failover", up.back().text("reason"));
    EXPECT_EQ(nullptr, onC->d_dataSets[0]->d_ongoingUpdate);
    // Compares pointers: the very same update object must still be attached, even though its
    // stream has become active again.
    EXPECT_EQ(reroute, second->d_ongoingUpdate);
    EXPECT_EQ(0, onC->d_dataSets[0]->d_activationState);
    EXPECT_EQ(0, second->d_activationState);
}

// The waiting requests and the inactive streams are handled by one serviceUp call but published as
// separate events, the requests' one first. The route's outcome is made visible by letting its
// subscription end instead of being sent on.
TEST(ServiceNoticeTest, UpSendsTheServicesWaitingRequestsAndPublishesTheirListFirst)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto onC = fixture.add(1, fixture.d_svc, fixture.d_c, 5);
    // Set by hand rather than through serviceDown, so that the publisher holds nothing but what
    // serviceUp produces.
    onC->d_dataSets[0]->d_activationState = 1;

    // Waiting for an endpoint: a route of "//ns/svc" for a subscription to
    // be ended on failover, and one of "//ns/oth".
    const auto waiting = [&](const std::shared_ptr<ServiceImpl>& service, std::uint64_t id) {
        // The stream lies on D, so serviceUp on C does not activate it and any message for this id
        // comes from the waiting request. The id doubles as the handle: 20 gives stream id 200.
        auto subscription = fixture.add(id, service, fixture.d_d, static_cast<std::int64_t>(id));
        // With this flag the route is not sent when its service returns; the subscription is
        // terminated, which the test can see as a published message.
        subscription->d_terminateOnFailover = true;
        SubscriptionManager::PendingRequest request;
        request.d_kind = SubscriptionManager::PendingRequest::e_ROUTE;
        request.d_service = service;
        // The route carries one entry, which ties the data set to its subscription. Both are
        // needed, as the outcome is applied to the stream and reported under the subscription's
        // correlation id.
        request.d_routeRequests =
            std::make_shared<std::map<std::int64_t, SubscriptionManager::DataSetContext>>();
        (*request.d_routeRequests)[1] = SubscriptionManager::DataSetContext{
            subscription->d_dataSets[0], subscription, {}};
        // Filed under the invalid context, as no connection has been chosen for it yet. serviceUp
        // on C must therefore pick it out by its service rather than by its connection.
        manager.addPendingRequest(ConnectionContext::invalidContext(), request);
    };
    waiting(fixture.d_svc, 20);
    waiting(fixture.d_oth, 21);

    manager.serviceUp(fixture.d_c, 5);
    // Subscription 20 ends before subscription 1 is reported active. Number 21 is absent because
    // its request waits for "//ns/oth", which has not come up.
    EXPECT_EQ((std::vector<std::string>{"SubscriptionTerminated:20",
                                        "SubscriptionStreamsActivated:1"}),
              fixture.types());
    const auto events = fixture.d_harness.d_statusPublisher->events();
    // Two events, not one list with two messages: types() flattens the lists and could not tell
    // these apart.
    ASSERT_EQ(2u, events.size());
    // What is left is the route of "//ns/oth". A count of 0 would mean that one service's return
    // had released another's requests.
    EXPECT_EQ(1, manager.numPendingRequests(ConnectionContext::invalidContext()));

    // Nothing waiting and nothing to activate: nothing is published.
    manager.serviceUp(fixture.d_c, 5);
    // The route is gone and the stream is active already, so the call must not publish an empty
    // list either.
    EXPECT_EQ(2u, fixture.d_harness.d_statusPublisher->events().size());
}

// The subscription has id 4 and its template id 40, so the messages show whose id is used: a
// template is reported under 40 and gets no stream messages for 4.
TEST(ServiceNoticeTest, TemplateGoesPendingOnceAndComesBackWithARecap)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto context = SnapshotContext::create(CorrelationId(40), nullptr);
    // Going down has to move the template from available to pending, so it must be available
    // first.
    context->markAvailable();
    fixture.add(4, fixture.d_svc, fixture.d_c, 9, context);

    manager.serviceDown(fixture.d_c, 5);
    manager.serviceDown(fixture.d_c, 5);
    const auto events = fixture.d_harness.d_statusPublisher->events();
    // One event after two downs: a template that is already pending is not reported again. The
    // assertion also protects the access to events[0] below.
    ASSERT_EQ(1u, events.size());
    auto* admin = dynamic_cast<SimpleEventList*>(events[0].get());
    ASSERT_NE(nullptr, admin);
    EXPECT_EQ(1, admin->eventType());
    EXPECT_EQ(std::vector<std::string>{"RequestTemplatePending:40"}, fixture.types());
    EXPECT_EQ(SnapshotContext::e_PENDING, context->state());
    // Going down sends no request; the one checked below can therefore only come from serviceUp.
    EXPECT_TRUE(fixture.d_provider->sent().empty());

    manager.serviceUp(fixture.d_c, 5);
    EXPECT_EQ((std::vector<std::string>{"RequestTemplatePending:40",
                                        "RequestTemplateAvailable:40"}),
              fixture.types());
    EXPECT_EQ(SnapshotContext::e_AVAILABLE, context->state());
    const auto sent = fixture.d_provider->sent();
    // A single request goes out, over the connection on which the service came back, and the
    // template is available without any response, since the provider never gives one.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(1294, sent[0].first);
    EXPECT_EQ(fixture.d_c, sent[0].second);
}

// Both notices must leave the selector and the publisher untouched in two situations, an unknown
// service code and a stopped manager, and differ only in what they log.
TEST(ServiceNoticeTest, UnknownCodeAndStoppedManagerOnlyLog)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    fixture.add(1, fixture.d_svc, fixture.d_c, 5);
    // The fixture registers codes 5 and 6 only, so 77 cannot be resolved. Each call logs its own
    // warning, which is why the same text is expected twice.
    manager.serviceDown(fixture.d_c, 77);
    manager.serviceUp(fixture.d_c, 77);
    EXPECT_EQ((std::vector<std::string>{"Could not find a service for serviceCode: 77.",
                                        "Could not find a service for serviceCode: 77."}),
              loggedAt(Severity::e_WARN));
    EXPECT_TRUE(fixture.d_selector->serviceStates().empty());
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());

    manager.stop();
    // Cleared after stop() so that records made by stopping itself do not enter the exact
    // comparison below.
    logs().clear();
    manager.serviceDown(fixture.d_c, 5);
    manager.serviceUp(fixture.d_c, 5);
    EXPECT_EQ((std::vector<std::string>{"serviceDown called after stop()",
                                        "serviceUp called after stop()"}),
              loggedAt(Severity::e_DEBUG));
    // Still empty after both halves: for code 5, which is known and has a live stream, it is the
    // stop alone that holds the notice back.
    EXPECT_TRUE(fixture.d_selector->serviceStates().empty());
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
}

// The dropped request is replaced for the subscription that may go on and ends the other one. The
// old request is followed by its bundler ids, the subscriptions by what is published and released.
TEST(ServiceNoticeTest, DownReissuesResolveAndRouteOnTheResolutionService)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    // Re-issued requests wait for an endpoint.
    fixture.d_selector->script(EndpointSelector::UNKNOWN_HANDLE, ConnectionContext(-1, 0),
                               EndpointSelector::UNKNOWN_HANDLE);
    fixture.d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("R1"), fixture.d_c);
    // Two subscriptions in one resolve-and-route on C, one of them to end
    // on failover.
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>("//ns/svc/a");
    // The last argument is the terminate-on-failover flag: false for a, true for b. That
    // difference alone decides which of the two survives the service going down.
    auto a = std::make_shared<SubscriptionInfo>(request, CorrelationId(1), nullptr, false);
    auto requestB = std::make_shared<SubscriptionRequestInfo>();
    requestB->d_topic = std::make_shared<const std::string>("//ns/svc/b");
    auto b = std::make_shared<SubscriptionInfo>(requestB, CorrelationId(2), nullptr, true);
    // Built by hand instead of with add(), since they must not have a stream yet, so they have to
    // be entered in the correlation here.
    manager.subscriptionCorrelation()->add(CorrelationId(1), a);
    manager.subscriptionCorrelation()->add(CorrelationId(2), b);
    // Keyed by topic, so both subscriptions travel in one call and share one pending request.
    SubscriptionManager::SubscriptionMultimap group{{"//ns/svc/a", a}, {"//ns/svc/b", b}};
    manager.resolveAndRoute(group, nullptr, std::string(), SubscriptionManager::e_SUBSCRIBE,
                            fixture.d_c);
    // One pending request on C for both topics, although the bundler received two entries. Both
    // assertions guard the accesses to before[0] and before[1] later.
    ASSERT_EQ(1, manager.numPendingRequests(fixture.d_c));
    // Taken before the notice, because the re-issue may add entries of its own and these result
    // ids are needed to name the old request.
    const auto before = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(2u, before.size());

    manager.serviceDown(fixture.d_c, 5);
    // The old request leaves C and nothing takes its place there, as the scripted selector offers
    // no valid connection for the new one.
    EXPECT_EQ(0, manager.numPendingRequests(fixture.d_c));
    EXPECT_FALSE(manager.hasResolveAndRouteRequest(before[0].d_resultId));
    EXPECT_FALSE(manager.hasResolveAndRouteRequest(before[1].d_resultId));
    // Only b ends. Subscription 1 hears nothing, because for the application a failover that is
    // still under way is not an event.
    EXPECT_EQ(std::vector<std::string>{"SubscriptionTerminated:2"}, fixture.types());
    const auto published = publishedStatus(*fixture.d_harness.d_statusPublisher);
    EXPECT_EQ("IO_ERROR", published.back().text("reason/category"));
    EXPECT_EQ("Connection Down", published.back().text("reason/description"));
    // An id is released when its subscription has ended. Id 1 must be missing here, because a is
    // still live.
    EXPECT_EQ(std::vector<std::uint64_t>{2}, testing_support::integersOf(fixture.d_harness.released()));
    const auto debug = loggedAt(Severity::e_DEBUG);
    // Searches for the record instead of comparing the whole list, as the failover logs other
    // DEBUG records too. The id and the connection are streamed into the expected text, so the
    // test does not depend on how they print.
    EXPECT_NE(debug.end(),
              std::find(debug.begin(), debug.end(),
                        "Subscription terminated on failover (CID): " +
                            [] {
                                std::ostringstream text;
                                text << CorrelationId(2);
                                return text.str();
                            }() +
                            " on ctx: " +
                            [&] {
                                std::ostringstream text;
                                text << fixture.d_c;
                                return text.str();
                            }() +
                            " request type: PendingRequest::RESOLVEANDROUTE"));
    EXPECT_NE(debug.end(),
              std::find(debug.begin(), debug.end(),
                        "ResolveAndRoute service failover is dropping the request with the "
                        "bundler id: " +
                            std::to_string(before[0].d_resultId)));
}

// ---- SubscriptionLost ----

template <class T>
std::string encodedPayload(const T& value, int encoding)
{
    // The inner block destroys the stream buffer before bytes() reads the blob, so the blob is not
    // read while a writer is still attached to it.
    berPayloadTestUtil::PayloadBlob payload;
    {
        foundation::OutBlobStreamBuf streamBuf(&payload.blob());
        // EXPECT rather than ASSERT: the fatal form returns without a value and would not compile
        // in a function that returns a string.
        EXPECT_EQ(0, api::MessageUtil::encodePayload(&streamBuf, encoding, value));
    }
    return payload.bytes();
}

// Each argument can be told apart in the published message: code 4 becomes "reason/errorCode" of
// "4", the text becomes "reason/description", and the fixed category becomes "reason/category".
api::protocol::ResultCode lossReason(int code, const char* text)
{
    api::protocol::ResultCode result;
    result.result().fromBaseValue(code);
    result.resultText() = api::String(text);
    result.category() = api::String("STREAM_LOST");
    // Refers to the element inside the vector, so it is valid only while no further exception is
    // added. The entry makes the nested part of the result go through encoding and decoding as
    // well.
    auto& exception = result.exceptions().emplace_back();
    exception.field() = api::String("BID");
    exception.errorInfo().source() = api::String("src");
    exception.errorInfo().code() = 3;
    exception.errorInfo().category() = api::String("BAD_FIELD");
    exception.errorInfo().errorMessage() = api::String("gone");
    return result;
}

// Sends the message through a real encode and decode round trip. It leaves the value unchanged, so
// one message can be delivered more than once.
void deliverLost(SubscriptionManager& manager, const ConnectionContext& connection,
                 const api::protocol::SubscriptionLost& lost,
                 int encoding = api::MessageUtil::e_BER)
{
    const std::string bytes = encodedPayload(lost, encoding);
    berPayloadTestUtil::PayloadBlob payload(bytes);
    api::MessageProlog prolog(1212, 0);
    // The prolog tells the manager how to decode, so it has to name the same encoding the payload
    // was written in. The cast narrows the int constant to the field's width.
    prolog.setPayloadEncoding(static_cast<std::uint8_t>(encoding));
    manager.processSubscriptionLostMessage(connection, prolog, payload.blob());
}

// Each row runs against two subscriptions: number 1 with handle 5 and stream id 50, number 2 with
// handle 6 and stream id 60. Results belong to entries by position, and a count that does not
// match rejects the whole message.
TEST(SubscriptionLostTest, ByHandlesOrIdsWithTheirResults)
{
    struct Case {
        const char* d_name;
        std::vector<std::int64_t> d_handles;
        std::vector<std::int64_t> d_ids;
        // How many results are put in the message, independent of the lists, so that a row can
        // make the counts disagree. With three ids and two results, even the known ids 50 and 60
        // are left alone.
        int d_results;
        int d_encoding;
        std::vector<std::string> d_types;  // published, in order
        std::vector<std::string> d_warnings;
        std::vector<std::uint64_t> d_released;
    };
    const Case cases[] = {
        {"two handles",
         {5, 6},
         {},
         2,
         api::MessageUtil::e_BER,
         {"SubscriptionTerminated:1", "SubscriptionTerminated:2"},
         {},
         {1, 2}},
        {"two ids in XML",
         {},
         {50, 60},
         2,
         api::MessageUtil::e_XML,
         {"SubscriptionTerminated:1", "SubscriptionTerminated:2"},
         {},
         {1, 2}},
        {"both lists: the handles only", {5}, {60}, 1, api::MessageUtil::e_BER,
         {"SubscriptionTerminated:1"}, {}, {1}},
        {"unknown handle, the rest applied",
         {9, 6},
         {},
         2,
         api::MessageUtil::e_BER,
         {"SubscriptionTerminated:2"},
         {"SubscriptionLost for unknown data set with stream handle:9 { ConnectionContext=[1/1] } "},
         {2}},
        {"unknown id",
         {},
         {9, 50},
         2,
         api::MessageUtil::e_BER,
         {"SubscriptionTerminated:1"},
         {"SubscriptionLost for unknown data set with stream id 9 { ConnectionContext=[1/1] } "},
         {1}},
        {"three ids, two results", {}, {50, 60, 70}, 2, api::MessageUtil::e_BER, {},
         {"Ignoring bad SubscriptionLost message received: "}, {}},
        {"no ids", {}, {}, 0, api::MessageUtil::e_BER, {},
         {"Ignoring bad SubscriptionLost message received: "}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        // A fresh fixture for every row, since a row ends subscriptions and its log records must
        // not be counted in the next one.
        Fixture fixture;
        SubscriptionManager& manager = fixture.manager();
        auto one = fixture.add(1, fixture.d_svc, fixture.d_c, 5);
        auto two = fixture.add(2, fixture.d_svc, fixture.d_c, 6);
        api::protocol::SubscriptionLost lost;
        lost.subscriptionHandles().assign(c.d_handles.begin(), c.d_handles.end());
        lost.subscriptionStreamId().assign(c.d_ids.begin(), c.d_ids.end());
        for (int i = 0; i < c.d_results; ++i) {
            // The first result gets code 4 and "first", the second code 5 and "second"; the text
            // later shows which position a subscription was matched with.
            lost.result().push_back(lossReason(4 + i, i == 0 ? "first" : "second"));
        }
        deliverLost(manager, fixture.d_c, lost, c.d_encoding);

        EXPECT_EQ(c.d_types, fixture.types());
        const auto events = fixture.d_harness.d_statusPublisher->events();
        // All terminations caused by one message share one event, however many there are; a
        // rejected message publishes none.
        EXPECT_EQ(c.d_types.empty() ? 0u : 1u, events.size());
        std::vector<std::string> warnings = loggedAt(Severity::e_WARN);
        for (std::string& warning : warnings) {
            const std::string bad = "Ignoring bad SubscriptionLost message received: ";
            if (warning.compare(0, bad.size(), bad) == 0) {
                // The warning goes on with details of the message. It is cut back to its fixed
                // beginning so that the lists can be compared exactly.
                warning = bad;
            }
        }
        EXPECT_EQ(c.d_warnings, warnings);
        EXPECT_EQ(c.d_released, testing_support::integersOf(fixture.d_harness.released()));
        for (const auto& status : publishedStatus(*fixture.d_harness.d_statusPublisher)) {
            // The result of the entry's position: handle 5 and id 50 come
            // first in their lists, except after an unknown entry.
            EXPECT_EQ("STREAM_LOST", status.text("reason/category"));
            // With handles {5, 6}, subscription 1 is at the first position and gets "first". With
            // ids {9, 50}, the unknown 9 uses up the first result, so subscription 1 gets
            // "second". Subscription 2 is at the second position wherever it ends.
            EXPECT_EQ(status.d_id == 1 && c.d_warnings.empty() ? "first" : "second",
                      status.text("reason/description"));
        }
        if (!c.d_types.empty()) {
            // Ended: out of every registry, their streams closed with one
            // desubscription per handle (no point of presence).
            EXPECT_EQ(2u - c.d_released.size(), manager.subscriptionRegistry()->size());
            // Delivery entries outlive the termination: they stay until the event's callbacks run.
            // With handles {5, 6} the subscription registry is already at 0 here while this one
            // still holds 2.
            EXPECT_EQ(2u, manager.deliveryRegistry()->size());
            auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
            ASSERT_NE(nullptr, list);
            // Does what consuming the event would do, which is the moment the ended streams leave
            // the delivery registry.
            list->runCallbacks();
            EXPECT_EQ(2u - c.d_released.size(), manager.deliveryRegistry()->size());
            const std::vector<std::string> info = loggedAt(Severity::e_INFO);
            ASSERT_FALSE(info.empty());
            // rfind with position 0 tests for a prefix, as the rest of the record varies with the
            // row.
            EXPECT_EQ(0u, info.back().rfind("SubscriptionLost.Closed", 0));
        }
        else {
            // A rejected message must have no partial effect: both subscriptions keep their
            // registration and their state.
            EXPECT_EQ(2u, manager.subscriptionRegistry()->size());
            EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, one->d_state);
            EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, two->d_state);
        }
    }
}

TEST(SubscriptionLostTest, TheResultOfEachPositionReachesItsSubscription)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    fixture.add(1, fixture.d_svc, fixture.d_c, 5);
    fixture.add(2, fixture.d_svc, fixture.d_c, 6);
    api::protocol::SubscriptionLost lost;
    // The reverse of the order in which the subscriptions were added, so a match by age or by
    // sorted handle would swap the two texts. The messages also follow this order: subscription 2
    // first, then 1.
    lost.subscriptionHandles() = {6, 5};
    lost.result().push_back(lossReason(4, "for six"));
    lost.result().push_back(lossReason(5, "for five"));
    deliverLost(manager, fixture.d_c, lost);
    const auto published = publishedStatus(*fixture.d_harness.d_statusPublisher);
    ASSERT_EQ(2u, published.size());
    EXPECT_EQ(2u, published[0].d_id);
    EXPECT_EQ("for six", published[0].text("reason/description"));
    EXPECT_EQ("4", published[0].text("reason/errorCode"));
    EXPECT_EQ(1u, published[1].d_id);
    EXPECT_EQ("for five", published[1].text("reason/description"));
    // The topic is a pointer, hence the fatal check before it is dereferenced. Its value is the
    // topic given by add() for id 1.
    ASSERT_NE(nullptr, published[1].d_message->topicString());
    EXPECT_EQ("//ns/svc/t1", *published[1].d_message->topicString());
}

TEST(SubscriptionLostTest, TwoDataSetsOfOneSubscriptionCloseItOnce)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto one = fixture.add(1, fixture.d_svc, fixture.d_c, 5);
    // One subscription now owns handles 5 and 6. The loss names both and carries two results, yet
    // the application may see only one termination.
    fixture.addDataSet(one, fixture.d_svc, fixture.d_c, 6);
    api::protocol::SubscriptionLost lost;
    lost.subscriptionHandles() = {5, 6};
    lost.result().push_back(lossReason(4, "a"));
    lost.result().push_back(lossReason(4, "b"));
    deliverLost(manager, fixture.d_c, lost);
    EXPECT_EQ(std::vector<std::string>{"SubscriptionTerminated:1"}, fixture.types());
    const auto debug = loggedAt(Severity::e_DEBUG);
    // Both streams are closed in one pass, which the count of 2 in the record shows.
    EXPECT_NE(debug.end(), std::find(debug.begin(), debug.end(),
                                     "Closing stream handles for 2 datasets."));
    // One desubscription per handle on C.
    std::vector<std::string> desubscribed;
    for (const auto& entry : fixture.d_harness.d_bundler->entries()) {
        // The bundler records other kinds of entries too. For a desubscription the topic field
        // holds the stream handle as text, so "5" and "6" prove that each stream was given up
        // once.
        if (entry.d_kind == "desubscription") {
            desubscribed.push_back(entry.d_topic);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"5", "6"}), desubscribed);
    SubscriptionManager_DataSetRegistry::Pairs pairs;
    // Asks by connection, so that a leftover entry for either handle on C would be found.
    manager.dataSetRegistry()->getDataSets(&pairs, fixture.d_c);
    EXPECT_TRUE(pairs.empty());
}

TEST(SubscriptionLostTest, AStreamBeingReplacedIsOnlyForgotten)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto one = fixture.add(1, fixture.d_svc, fixture.d_c, 5);
    // An own reference, so the data set can be examined afterwards even if the subscription lets
    // go of it.
    const std::shared_ptr<DataSetInfo> dataSet = one->d_dataSets[0];
    // State 1 makes the loss a matter of this stream alone. With the state that add() leaves, the
    // same message would end the subscription, as the other tests show.
    dataSet->d_state = 1;
    api::protocol::SubscriptionLost lost;
    lost.subscriptionStreamId() = {50};
    lost.result().push_back(lossReason(4, "moved"));
    deliverLost(manager, fixture.d_c, lost);
    // The application is told nothing, because its subscription goes on; only the bookkeeping of
    // the old stream changes.
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
    // The value -1 means that no stream is attached, and the reroute flag is set along with it.
    // The data set also leaves the registry for C, so a later message naming handle 5 or id 50
    // cannot reach it.
    EXPECT_EQ(-1, dataSet->d_streamHandle);
    EXPECT_EQ(-1, dataSet->d_streamId);
    EXPECT_TRUE(dataSet->d_rerouteFlag);
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, one->d_state);
    EXPECT_EQ(one, manager.findSubscription(CorrelationId(1)));
    SubscriptionManager_DataSetRegistry::Pairs pairs;
    manager.dataSetRegistry()->getDataSets(&pairs, fixture.d_c);
    EXPECT_TRUE(pairs.empty());
    const std::vector<std::string> info = loggedAt(Severity::e_INFO);
    ASSERT_FALSE(info.empty());
    // The record begins with "Updated" here, where a loss that ends the subscription logs
    // "Closed".
    EXPECT_EQ(0u, info.back().rfind("SubscriptionLost.Updated", 0));
}

// Three steps on one manager: a lost template, a payload that cannot be decoded, and a message
// after stop(). The last two need the log cleared first, as they are compared exactly.
TEST(SubscriptionLostTest, TemplateUndecodableAndStopped)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto context = SnapshotContext::create(CorrelationId(40), nullptr);
    context->markAvailable();
    fixture.add(4, fixture.d_svc, fixture.d_c, 9, context);
    api::protocol::SubscriptionLost lost;
    lost.subscriptionHandles() = {9};
    lost.result().push_back(lossReason(4, "template gone"));
    deliverLost(manager, fixture.d_c, lost);
    const auto events = fixture.d_harness.d_statusPublisher->events();
    ASSERT_EQ(1u, events.size());
    // A template's end is published as a single event, not as the event list used for ordinary
    // subscriptions, so this cast differs from the other tests.
    auto* terminated = dynamic_cast<SimpleEvent*>(events[0].get());
    ASSERT_NE(nullptr, terminated);
    EXPECT_EQ("RequestTemplateTerminated",
              std::string(terminated->message()->messageType().view()));
    // The message carries the template's id 40, while the subscription behind it is found and
    // released under its own id 4.
    EXPECT_EQ(CorrelationId(40), terminated->message()->correlationId());
    EXPECT_EQ("template gone", textOf(*terminated->message(), "reason/description"));
    EXPECT_EQ(nullptr, manager.findSubscription(CorrelationId(4)));
    EXPECT_EQ(std::vector<std::uint64_t>{4}, testing_support::integersOf(fixture.d_harness.released()));

    logs().clear();
    // Built directly because deliverLost can only produce valid encodings. The explicit length
    // keeps the string at exactly these three bytes.
    berPayloadTestUtil::PayloadBlob garbage(std::string("\x30\x85\xff", 3));
    api::MessageProlog prolog(1212, 0);
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);
    manager.processSubscriptionLostMessage(fixture.d_c, prolog, garbage.blob());
    EXPECT_EQ(std::vector<std::string>{
                  "Failed to decode SubscriptionLost message { ConnectionContext=[1/1] } "},
              loggedAt(Severity::e_ERROR));

    manager.stop();
    logs().clear();
    // The same message that ended the template before; now the stop check comes first and it
    // leaves nothing but one DEBUG record.
    deliverLost(manager, fixture.d_c, lost);
    EXPECT_EQ(std::vector<std::string>{"processSubscriptionLostMessage called after stop()"},
              loggedAt(Severity::e_DEBUG));
}

}  // namespace qvlink::subscriptionStreamNoticesTest
