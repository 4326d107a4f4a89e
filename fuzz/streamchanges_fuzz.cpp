// Feeds SUBSCRIPTION_LOST (1212) and UPDATE_STREAMS (1293) messages, in BER
// or XML, built from the input or taken from it raw, to a subscription
// manager holding routed and direct subscriptions, mixed with service
// notices, connection losses and failovers: no crash, no leak and no read
// outside the input (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer); after every step no registry holds a data
// set of a subscription that has ended; every endpoint-selector handle
// released exactly once when the manager goes.
//
// Each input starts a manager over the test harness with, on connections
// C (point of presence "r1") and D ("r2"): routed subscriptions of
// "//s/x" (code 5) and "//s/y" (code 6), one to end on failover, a
// request template, and a subscription sent directly. The first byte sets
// whether routable requests are sent or wait for an endpoint. Then each
// step is a control byte:
//   - bits 0-2: 0 SubscriptionLost, 1 UpdateStreams (bit 3: XML, else BER;
//     bit 4: the payload's bytes come raw from the input, else the message
//     is built from the next bytes), 2 service down, 3 service up, 4
//     failover of a code, 5 connection lost, 6 stop, 7 cancel;
//   - then the bytes the step reads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/events/eventimpl.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"

namespace {

namespace protocol = qvlink::api::protocol;
using qvlink::ConnectionContext;
using qvlink::CorrelationId;
using qvlink::DataSetInfo;
using qvlink::SubscriptionInfo;
using qvlink::SubscriptionManager;

// The two connections on which every fixture data set lives. Service and connection steps choose
// between them with bit 5 of the control byte, stream messages with a byte of their own.
const ConnectionContext k_C(1, 1);
const ConnectionContext k_D(2, 1);

using testing_support::BalancingSelector;

// A cursor over the input, which it points into without copying, so the bytes must outlive it.
// Past the end next() gives 0 instead of reading on, so a message cut short by the end of the
// input is still built: its remaining counts come out as 0 and its optional parts stay absent.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : d_data(data), d_size(size) {}

    bool empty() const { return d_position >= d_size; }
    std::uint8_t next() { return d_position < d_size ? d_data[d_position++] : 0; }
    // Stops at the end of the input, so the result may be shorter than `count` and is not padded
    // with the zeros next() would give.
    std::string bytes(std::size_t count)
    {
        std::string result;
        while (count-- > 0 && !empty()) {
            result.push_back(static_cast<char>(next()));
        }
        return result;
    }

  private:
    const std::uint8_t* d_data;
    std::size_t d_size;
    std::size_t d_position = 0;
};

// "r1" and "r2" are mapped to connections by the fixture, "r3" is not. The empty entry makes
// routeFrom() leave the route out, and updateFrom() uses only the first three, since its fourth
// choice is a multicast range.
const char* const k_ROUTERS[] = {"r1", "r2", "r3", ""};
// The first two lie under the names of the fixture's services and the third under a service that
// is never added. "u5" is exactly the string the fixture gives the data set with handle 5.
const char* const k_UTS[] = {"//s/x/n", "//s/y/n", "//z/q/n", "u5"};

// Stream ids (10 x handle) and handles of the fixture's data sets, and a
// few unknown ones.
std::int64_t handleOf(std::uint8_t byte)
{
    // Gives 4 to 11. The fixture uses 4 to 10, so only a remainder of 7 yields an unknown handle,
    // 11, whose stream id would be 110.
    return byte % 8 + 4;
}

// The manager under test with its surroundings and six subscriptions already in the subscribed
// state. The constructor sets all this up, the fuzz loop then acts on the manager directly, and
// deliverAndCheck() must follow each step, because callbacks of published events run only there.
struct Fixture {
    testing_support::SubscriptionManagerHarness d_harness;
    std::shared_ptr<BalancingSelector> d_selector = std::make_shared<BalancingSelector>();
    std::shared_ptr<testing_support::ListedAvailabilityMap> d_availability =
        std::make_shared<testing_support::ListedAvailabilityMap>();
    std::shared_ptr<qvlink::ServiceImpl> d_x = std::make_shared<qvlink::ServiceImpl>("//s/x", 5);
    std::shared_ptr<qvlink::ServiceImpl> d_y = std::make_shared<qvlink::ServiceImpl>("//s/y", 6);
    std::vector<std::shared_ptr<SubscriptionInfo>> d_subscriptions;
    // Every data set each subscription has had.
    std::map<const SubscriptionInfo*, std::set<std::shared_ptr<DataSetInfo>>> d_dataSets;
    std::size_t d_eventsRun = 0;

    explicit Fixture(std::uint8_t flags)
    {
        // The map is handed to the harness before the rebuild, and the manager reference is taken
        // only after it, so that both belong to the manager the steps will use.
        d_harness.d_availabilityMap = d_availability;
        d_harness.rebuild(testing_support::SubscriptionManagerHarness::Parts());
        SubscriptionManager& manager = *d_harness.d_manager;
        manager.setEndpointSelector(d_selector);
        // Bit 0 decides how the selector answers: with connection D and "r2" selected, or with an
        // unknown handle and no usable connection.
        if (flags & 1) {
            d_selector->script(qvlink::EndpointSelector::SELECTED, k_D,
                               qvlink::EndpointSelector::SELECTED,
                               {qvlink::PointOfPresenceId("r2")});
        }
        else {
            d_selector->script(qvlink::EndpointSelector::UNKNOWN_HANDLE, ConnectionContext(-1, 0),
                               qvlink::EndpointSelector::UNKNOWN_HANDLE);
        }
        // Bit 1 lists D as available or leaves the list empty. It is independent of bit 0, so the
        // selector may choose D while the availability map does not list it.
        d_availability->setConnections((flags & 2) ? std::vector<ConnectionContext>{k_D}
                                                   : std::vector<ConnectionContext>{});
        d_harness.d_serviceManager->add(d_x);
        d_harness.d_serviceManager->add(d_y);
        d_harness.d_pointOfPresenceIdMap->add(qvlink::PointOfPresenceId("r1"), k_C);
        d_harness.d_pointOfPresenceIdMap->add(qvlink::PointOfPresenceId("r2"), k_D);
        d_harness.d_serviceConnectionView->setConnectionForService(k_D, d_x);
        d_harness.d_proxy->setProperty(k_C, "CLUSTER_INSTANCE_ID", "7");

        // Ids 1 to 6 double as correlation ids, which the cancel step picks from 0 to 7. Handles 4
        // to 9 must stay within what handleOf() can give, or built messages could no longer name
        // these data sets.
        add(1, d_x, k_C, 4, 2, false);
        // Bit 2 of the flags makes this the one subscription that ends on failover; with the bit
        // clear there is none.
        add(2, d_x, k_C, 5, 2, flags & 4);
        add(3, d_y, k_C, 6, 2, false);
        add(4, d_x, k_D, 7, 2, false);
        add(5, d_x, k_C, 8, 1, false);  // sent directly
        // The template's context is marked available before its subscription is added. Its own
        // correlation id, 60, lies outside the range the cancel step can name.
        auto context = qvlink::SnapshotContext::create(CorrelationId(60), nullptr);
        context->markAvailable();
        add(6, d_x, k_C, 9, 2, false, context);
        // Subscription 1 gets a second data set, so it holds handles 4 and 10 (streams 40 and
        // 100), and a message can name one of them without the other.
        auto two = d_subscriptions[0];
        addDataSet(two, d_x, k_C, 10);
    }

    // Builds a subscription as though its request had already succeeded: the state, routing mode
    // and connection are set before the data set is activated. Id 1 on "//s/x" gets the topic
    // "//s/x/t1". A non-null `snapshot` makes it a request template.
    void add(std::uint64_t id, const std::shared_ptr<qvlink::ServiceImpl>& service,
             const ConnectionContext& connection, std::int64_t handle, int routingMode,
             bool terminateOnFailover,
             std::shared_ptr<qvlink::SnapshotContext> snapshot = nullptr)
    {
        auto request = std::make_shared<qvlink::SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>(
            std::string(service->name().view()) + "/t" + std::to_string(id));
        auto made = std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr,
                                                       terminateOnFailover, snapshot);
        made->d_state = SubscriptionInfo::e_SUBSCRIBED;
        made->d_routingMode = routingMode;
        made->d_connectionContext = connection;
        addDataSet(made, service, connection, handle);
        d_harness.d_manager->subscriptionCorrelation()->add(made->d_correlationId, made);
        d_subscriptions.push_back(made);
    }

    void addDataSet(const std::shared_ptr<SubscriptionInfo>& subscription,
                    const std::shared_ptr<qvlink::ServiceImpl>& service,
                    const ConnectionContext& connection, std::int64_t handle)
    {
        // The stream id is ten times the handle, the same relation idsFrom() uses; handle 4
        // becomes "u4" with stream 40. Changing one without the other would leave built messages
        // naming streams that do not exist.
        auto dataSet = subscription->addDataSet(service, "u" + std::to_string(handle), connection,
                                                handle, handle * 10);
        if (!subscription->isSnapshotSubscription()) {
            dataSet->d_activationState = 0;
        }
        // Activation hands back part of its work as actions for the caller. They are run here,
        // after the call has returned, so that the data set is fully set up before the first step.
        SubscriptionManager::Actions actions;
        d_harness.d_manager->activateDataSets(&actions, subscription, {dataSet},
                                              qvlink::RequestGuid());
        for (const auto& action : actions) {
            action();
        }
    }

    // Runs the callbacks of the events published since the last call, as
    // their delivery would, then checks that no registry holds a data set
    // of an ended subscription.
    void deliverAndCheck()
    {
        // The loop walks a copy of the list, so events published by the callbacks themselves do
        // not disturb it; they wait for the next call. d_eventsRun counts through the whole
        // history, so no event's callbacks run twice.
        const auto events = d_harness.d_statusPublisher->events();
        for (; d_eventsRun < events.size(); ++d_eventsRun) {
            events[d_eventsRun]->runCallbacks();
        }
        SubscriptionManager& manager = *d_harness.d_manager;
        for (const auto& subscription : d_subscriptions) {
            // The set only grows, and it shares ownership. A data set its subscription has dropped
            // can therefore still be looked up, and its address cannot be reused by a newer one,
            // which would make the lookup below misleading. The raw pointer used as key stays
            // valid because d_subscriptions keeps the subscriptions.
            auto& seen = d_dataSets[subscription.get()];
            seen.insert(subscription->d_dataSets.begin(), subscription->d_dataSets.end());
            if (subscription->d_state != SubscriptionInfo::e_CANCELLED) {
                continue;
            }
            for (const std::shared_ptr<DataSetInfo>& dataSet : seen) {
                for (const auto& registry :
                     {manager.subscriptionRegistry(), manager.deliveryRegistry()}) {
                    // The lookup goes by the address of the delivery info and is made under the
                    // registry's lock, which is released before the result is judged.
                    registry->lock();
                    const bool found = registry->find(dataSet->d_tickDeliveryInfo.get()) != nullptr;
                    registry->unlock();
                    if (found) {
                        __builtin_trap();
                    }
                }
            }
        }
        // This registry is asked by connection, not by data set, so both connections are walked
        // and the state of the subscription in each pair is checked instead.
        for (const ConnectionContext& connection : {k_C, k_D}) {
            qvlink::SubscriptionManager_DataSetRegistry::Pairs pairs;
            manager.dataSetRegistry()->getDataSets(&pairs, connection);
            for (const auto& pair : pairs) {
                if (pair.second->d_state == SubscriptionInfo::e_CANCELLED) {
                    __builtin_trap();
                }
            }
        }
    }
};

// Reads a count of 0 to 3, then one byte for each id; duplicates are possible. Bytes 2, 0, 3 give
// handles 4 and 7, or stream ids 40 and 70.
std::vector<std::int64_t> idsFrom(Input* input, bool asStreamIds)
{
    std::vector<std::int64_t> ids;
    const int count = input->next() % 4;
    for (int i = 0; i < count; ++i) {
        const std::int64_t handle = handleOf(input->next());
        ids.push_back(asStreamIds ? handle * 10 : handle);
    }
    return ids;
}

// The status of fromBaseValue() is ignored, so a number it refuses does not stop the message from
// being built. The text and the exception each depend on the low bit of a byte of their own.
protocol::ResultCode resultFrom(Input* input)
{
    protocol::ResultCode result;
    (void)result.result().fromBaseValue(input->next() % 15);
    if (input->next() & 1) {
        result.resultText() = qvlink::api::String("lost");
    }
    if (input->next() & 1) {
        result.exceptions().emplace_back().field() = qvlink::api::String("BID");
    }
    return result;
}

// The handles, stream ids and results are counted separately, so the message may carry more or
// fewer results than streams, and its two id lists need not name the same data sets.
protocol::SubscriptionLost lostFrom(Input* input)
{
    protocol::SubscriptionLost lost;
    const std::vector<std::int64_t> handles = idsFrom(input, false);
    const std::vector<std::int64_t> ids = idsFrom(input, true);
    lost.subscriptionHandles().assign(handles.begin(), handles.end());
    lost.subscriptionStreamId().assign(ids.begin(), ids.end());
    const int results = input->next() % 4;
    for (int i = 0; i < results; ++i) {
        lost.result().push_back(resultFrom(input));
    }
    return lost;
}

// The fourth router choice gives a success that names no route at all.
protocol::RouteSuccess routeFrom(Input* input)
{
    protocol::RouteSuccess success;
    const std::string router = k_ROUTERS[input->next() % 4];
    if (!router.empty()) {
        protocol::RouteSuccessRoute route;
        route.routerId() = qvlink::api::String(router);
        success.route() = route;
    }
    return success;
}

// Builds up to two reroutes, two re-resolutions and three reachable endpoints. Any of the lists
// may be empty, and a reroute or re-resolution may lack its new route or resolution.
protocol::UpdateStreams updateFrom(Input* input)
{
    protocol::UpdateStreams update;
    const int routes = input->next() % 3;
    for (int i = 0; i < routes; ++i) {
        protocol::UpdateRoute route;
        const std::vector<std::int64_t> ids = idsFrom(input, true);
        route.streamIdList().assign(ids.begin(), ids.end());
        if (input->next() & 1) {
            route.newRoute() = routeFrom(input);
        }
        update.rerouteList().push_back(route);
    }
    const int resolutions = input->next() % 3;
    for (int i = 0; i < resolutions; ++i) {
        protocol::UpdateResolution resolution;
        const std::vector<std::int64_t> handles = idsFrom(input, false);
        resolution.streamHandleList().assign(handles.begin(), handles.end());
        if (input->next() & 1) {
            // Set before the streams are counted, so a resolution with no streams is also
            // produced, which is distinct from one that is absent.
            resolution.newResolution() = protocol::TopicRouting();
            const int streams = input->next() % 3;
            for (int j = 0; j < streams; ++j) {
                protocol::RoutedStream stream;
                (void)stream.dataSet().uts().fromBaseValue(
                    qvlink::api::String(k_UTS[input->next() % 4]));
                if (input->next() & 1) {
                    stream.routeResult() = routeFrom(input);
                }
                resolution.newResolution().value().routedStreamList().push_back(stream);
            }
        }
        update.reresolveList().push_back(resolution);
    }
    const int reachable = input->next() % 4;
    for (int i = 0; i < reachable; ++i) {
        auto& choice = update.connectivity().reachableList().emplace_back().choice();
        const std::uint8_t which = input->next() % 4;
        if (which == 3) {
            choice.makeMulticastEndpointRange();
        }
        else {
            choice.makeRouterId(qvlink::api::String(k_ROUTERS[which]));
        }
    }
    return update;
}

// The stream buffer is gone when this returns, before the caller reads the blob. A failed encoding
// is not reported: whatever reached the blob is still given to the manager.
template <class T>
void encode(qvlink::foundation::Blob* blob, int encoding, const T& message)
{
    qvlink::foundation::OutBlobStreamBuf streamBuf(blob);
    (void)qvlink::api::MessageUtil::encodePayload(&streamBuf, encoding, message);
}

// Called only for kinds 0 and 1. Control 9, for example, is an UpdateStreams in XML, and 24 is a
// SubscriptionLost whose raw bytes are labelled as XML.
void streamMessage(Fixture* fixture, std::uint8_t control, Input* input)
{
    const bool lost = (control & 7) == 0;
    const int encoding =
        (control & 8) ? qvlink::api::MessageUtil::e_XML : qvlink::api::MessageUtil::e_BER;
    qvlink::foundation::Blob payload(fixture->d_harness.d_blobBufferFactory.get());
    if (control & 16) {
        // One byte gives the length, so a raw payload has at most 255 bytes, or fewer at the end
        // of the input.
        const std::string bytes = input->bytes(input->next());
        qvlink::foundation::BlobUtil::append(&payload, bytes.data(), 0,
                                             static_cast<int>(bytes.size()));
    }
    else if (lost) {
        encode(&payload, encoding, lostFrom(input));
    }
    else {
        encode(&payload, encoding, updateFrom(input));
    }
    // The prolog states the encoding chosen by the control byte even for a raw payload, so the
    // decoder for that encoding meets bytes that need not follow it.
    qvlink::api::MessageProlog prolog(lost ? 1212 : 1293, 0);
    prolog.setPayloadEncoding(static_cast<std::uint8_t>(encoding));
    // Read after the payload, so an input that ended within the message is delivered on C.
    const ConnectionContext& connection = (input->next() & 1) ? k_D : k_C;
    SubscriptionManager& manager = *fixture->d_harness.d_manager;
    if (lost) {
        manager.processSubscriptionLostMessage(connection, prolog, payload);
    }
    else {
        manager.processUpdateStreams(connection, prolog, payload);
    }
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
    Input input(data, size);
    // Declared outside the fixture's block so that the selector outlives the manager; handles
    // still held by the manager are released only when it goes.
    std::shared_ptr<BalancingSelector> selector;
    {
        Fixture fixture(input.next());
        selector = fixture.d_selector;
        SubscriptionManager& manager = *fixture.d_harness.d_manager;
        // At most 32 steps bound the cost of one input. A step whose bytes run out is still
        // completed, with zeros.
        for (int step = 0; step < 32 && !input.empty(); ++step) {
            const std::uint8_t control = input.next();
            // Bit 5 picks the connection and bit 6 the service code. Control 0x62, for example,
            // takes the service with code 6 down on D.
            const ConnectionContext& connection = (control & 32) ? k_D : k_C;
            const int code = (control & 64) ? 6 : 5;
            switch (control & 7) {
              case 0:
              case 1:
                streamMessage(&fixture, control, &input);
                break;
              case 2:
                manager.serviceDown(connection, code);
                break;
              case 3:
                manager.serviceUp(connection, code);
                break;
              case 4:
                manager.failover(code);
                break;
              case 5:
                manager.connectionDown(connection);
                break;
              case 6:
                // The loop goes on after a stop, so later steps reach a manager that has already
                // been stopped.
                manager.stop();
                break;
              default:
                // Ids 0 and 7 belong to no subscription, and an id may come up again after its
                // subscription was cancelled.
                manager.cancelSubscription({CorrelationId(std::uint64_t(input.next() % 8))});
                break;
            }
            fixture.deliverAndCheck();
        }
    }
    // Meaningful only here, after the block has destroyed the fixture and its manager; any
    // earlier, handles still in use would count as unreleased.
    if (!selector->balanced()) {
        __builtin_trap();
    }
    return 0;
}
