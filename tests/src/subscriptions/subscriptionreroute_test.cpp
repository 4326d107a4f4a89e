// The subscription manager's stream moves: UPDATE_STREAMS messages (route
// updates with and without a suggested route, resolution updates with and
// without a new resolution), the precedence of a new update over the one
// running on a data set, the reroute preparation of a lost connection, and
// the failover of a service code.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/requests/berpayload_testutil.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionRerouteTest {

using foundation::Severity;
using subscriptionManagerTest::loggedAt;
using subscriptionManagerTest::logs;
using testing_support::CountingEndpointSelector;
using testing_support::publishedStatus;
using testing_support::SubscriptionManagerHarness;

// The tests name a router in an update and read a connection back, so "RB" in a message shows up
// as "2:1" in the sent lines. The Fixture constructor registers both pairs; a third router name
// such as "RZ" has no connection.
const ConnectionContext k_C(1, 1);  // point of presence "RA"
const ConnectionContext k_D(2, 1);  // point of presence "RB"
// The context of a replacement data set for which no connection has been chosen yet. It is a
// different value from k_NO_CONNECTION, which is the key that pendingRequests() takes for requests
// parked without a connection.
const ConnectionContext k_UNSET(-1, 0);
const ConnectionContext k_NO_CONNECTION(-2, 0);

// Compares by the two parts, platform id and number, so that a test can check a context inside
// EXPECT_TRUE without needing the type to be printable.
bool same(const ConnectionContext& lhs, const ConnectionContext& rhs)
{
    return lhs.platformId() == rhs.platformId() && lhs.number() == rhs.number();
}

// A manager with services "//ns/svc" (5) and "//ns/oth" (6), connections
// C and D with points of presence, and an endpoint selector that parks
// every routable request unless scripted otherwise.
struct Fixture {
    // The capture exists before the manager makes its log category, so that
    // the category records from TRACE up.
    bool d_captured = (logs().clear(), true);
    // Has to stay declared after d_captured: members are initialised in declaration order, and the
    // log capture must be in place when the manager is first made.
    SubscriptionManagerHarness d_harness;
    // Shared with the manager, so a test can script a new answer or read the handle counts after
    // the manager has begun to use it.
    std::shared_ptr<CountingEndpointSelector> d_selector =
        std::make_shared<CountingEndpointSelector>();
    // Names the connections that offer a service. The failover tests set it to D alone, which
    // makes a routed data set on C one that has to move.
    std::shared_ptr<testing_support::ListedAvailabilityMap> d_availability =
        std::make_shared<testing_support::ListedAvailabilityMap>();
    // The number is the service code that failover() takes. The second service, with code 6,
    // exists to show that a failover of code 5 leaves it alone.
    std::shared_ptr<ServiceImpl> d_svc = std::make_shared<ServiceImpl>("//ns/svc", 5);
    std::shared_ptr<ServiceImpl> d_oth = std::make_shared<ServiceImpl>("//ns/oth", 6);

    Fixture()
    {
        // The map is put in the harness before rebuild(), and the manager is fetched only after
        // it. Whatever is set on the manager, such as the selector, has to follow the rebuild to
        // reach the one under test.
        d_harness.d_availabilityMap = d_availability;
        d_harness.rebuild(SubscriptionManagerHarness::Parts());
        d_harness.d_manager->setEndpointSelector(d_selector);
        // The default answer is "no connection chosen", so a request that needs the selection ends
        // up parked and can be counted through parked() and pendingRequests(). Tests that want it
        // sent script SELECTED with D instead.
        d_selector->script(EndpointSelector::UNKNOWN_HANDLE, k_UNSET,
                           EndpointSelector::UNKNOWN_HANDLE);
        d_harness.d_serviceManager->add(d_svc);
        d_harness.d_serviceManager->add(d_oth);
        d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("RA"), k_C);
        d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("RB"), k_D);
        // Drops the lines logged during the set-up. Many checks compare the whole list of a
        // severity, so one left-over line would fail them.
        logs().clear();
    }

    SubscriptionManager& manager() { return *d_harness.d_manager; }

    // A SUBSCRIBED routed subscription `id` of "<service>/t<id>" with one
    // active data set "u<handle>" on `connection`, stream id 10 x handle.
    std::shared_ptr<SubscriptionInfo> add(std::uint64_t id,
                                          const std::shared_ptr<ServiceImpl>& service,
                                          const ConnectionContext& connection,
                                          std::int64_t handle, int routingMode = 2,
                                          std::shared_ptr<SnapshotContext> snapshot = nullptr)
    {
        // The info is made already subscribed; a test that needs a pending one changes d_state
        // afterwards.
        auto subscription = testing_support::makeSubscribedInfo(id, *service, snapshot);
        subscription->d_routingMode = routingMode;
        subscription->d_connectionContext = connection;
        // Handle 0 stands for "no data set". It gives a subscription that the manager knows by its
        // correlation id but that has no stream, as the direct failover test needs for its waiting
        // and its empty subscription.
        if (handle != 0) {
            addDataSet(subscription, service, connection, handle);
        }
        // Without this entry the manager would not hold the subscription under its correlation id,
        // although the data set itself was registered just before.
        manager().subscriptionCorrelation()->add(CorrelationId(id), subscription);
        return subscription;
    }

    // Can be called again for a subscription made by add(), which is how a test gets two data sets
    // on one subscription. The handle must be new on that connection, and the stream id follows
    // from it: handle 8 gives 80.
    std::shared_ptr<DataSetInfo> addDataSet(const std::shared_ptr<SubscriptionInfo>& subscription,
                                            const std::shared_ptr<ServiceImpl>& service,
                                            const ConnectionContext& connection,
                                            std::int64_t handle)
    {
        return testing_support::addActivatedDataSet(manager(), subscription, service, connection,
                                                    handle);
    }

    // "<kind> <topic> <platform id>:<number>" of each bundler entry.
    std::vector<std::string> sent() const
    {
        // The entries are listed in the order they reached the bundler. A test that compares this
        // list directly therefore also checks the order of sending; one that does not care sorts
        // it first.
        std::vector<std::string> result;
        for (const auto& entry : d_harness.d_bundler->entries()) {
            result.push_back(entry.d_kind + " " + entry.d_topic + " " +
                             std::to_string(entry.d_context.platformId()) + ":" +
                             std::to_string(entry.d_context.number()));
        }
        return result;
    }

    // The operation type names of the requests parked meanwhile, from the
    // manager's DEBUG lines.
    static std::vector<std::string> parked()
    {
        // Reads the captured log and not the manager, so it covers what was logged since the last
        // logs().clear(). Making another Fixture clears the log too, so this must be called before
        // a second one is built.
        std::vector<std::string> result;
        for (const std::string& line : loggedAt(Severity::e_DEBUG)) {
            const std::string::size_type at = line.find(" now pending. Optype: ");
            if (at != std::string::npos) {
                // 22 is the length of the text searched for, from its leading to its trailing
                // blank. What follows is cut at the next blank: " now pending. Optype: reroute
                // ..." yields "reroute". If the log text changes, this number has to change with
                // it.
                const std::string rest = line.substr(at + 22);
                result.push_back(rest.substr(0, rest.find(' ')));
            }
        }
        return result;
    }

    // Gives "<message type>:<correlation id>" for each published status, for example
    // "SubscriptionTerminated:2", in the order of publication.
    std::vector<std::string> types() const
    {
        std::vector<std::string> result;
        for (const auto& status : publishedStatus(*d_harness.d_statusPublisher)) {
            result.push_back(status.d_type + ":" + std::to_string(status.d_id));
        }
        return result;
    }
};

template <class T>
std::string encodedPayload(const T& value, int encoding)
{
    // The stream buffer lives in an inner scope, so it is finished with the blob before the bytes
    // are taken out of it.
    berPayloadTestUtil::PayloadBlob payload;
    {
        foundation::OutBlobStreamBuf streamBuf(&payload.blob());
        EXPECT_EQ(0, api::MessageUtil::encodePayload(&streamBuf, encoding, value));
    }
    return payload.bytes();
}

// Sends the update through the same way as a received message: it is encoded to bytes, then
// decoded by the manager. The update is left unchanged, so a test can deliver the same one again,
// also to another manager.
void deliverUpdate(SubscriptionManager& manager, const ConnectionContext& connection,
                   const api::protocol::UpdateStreams& update,
                   int encoding = api::MessageUtil::e_BER)
{
    berPayloadTestUtil::PayloadBlob payload(encodedPayload(update, encoding));
    api::MessageProlog prolog(1293, 0);
    // The prolog must carry the encoding that the payload was written in, because the manager
    // decodes by it. This is what lets one helper serve both BER and XML.
    prolog.setPayloadEncoding(static_cast<std::uint8_t>(encoding));
    manager.processUpdateStreams(connection, prolog, payload.blob());
}

// Connectivity of routers, and optionally one multicast range.
api::protocol::Connectivity connectivityOf(const std::vector<std::string>& routers,
                                           bool withMulticast = false)
{
    api::protocol::Connectivity connectivity;
    if (withMulticast) {
        // Selects the multicast alternative and leaves its fields at their defaults. The list is
        // then not empty, yet holds no router id, which is the case a lookup of a suggested router
        // must not mistake for a match.
        connectivity.reachableList().emplace_back().choice().makeMulticastEndpointRange();
    }
    for (const std::string& router : routers) {
        connectivity.reachableList().emplace_back().choice().makeRouterId(api::String(router));
    }
    return connectivity;
}

// Takes stream ids, not stream handles: the data set with handle 5 is addressed as 50. A null
// router leaves newRoute absent, which asks the manager to choose a route itself; a name makes it
// a suggested route.
api::protocol::UpdateRoute routeUpdate(std::vector<std::int64_t> streamIds,
                                       const char* routerId)
{
    api::protocol::UpdateRoute route;
    route.streamIdList().assign(streamIds.begin(), streamIds.end());
    if (routerId) {
        api::protocol::RouteSuccessRoute suggested;
        suggested.routerId() = api::String(routerId);
        api::protocol::RouteSuccess success;
        success.route() = suggested;
        route.newRoute() = success;
    }
    return route;
}

// A resolution entry of `uts`, routed to `routerId` when given.
api::protocol::RoutedStream resolutionEntry(const char* uts, const char* routerId)
{
    // With a null router the route result stays absent, so the entry names a topic but not where
    // to open it, and the manager has to select a route for it.
    api::protocol::RoutedStream stream;
    stream.dataSet().uts().fromBaseValue(api::String(uts));
    if (routerId) {
        api::protocol::RouteSuccessRoute route;
        route.routerId() = api::String(routerId);
        api::protocol::RouteSuccess success;
        success.route() = route;
        stream.routeResult() = success;
    }
    return stream;
}

// The new resolution of `update`, made present and empty.
api::protocol::TopicRouting& newResolutionOf(api::protocol::UpdateResolution& update)
{
    // Assigning a default value is what makes the field present. An absent resolution means
    // "resolve the topic again", while a present and empty one starts nothing, so the two must not
    // be mixed up.
    update.newResolution() = api::protocol::TopicRouting();
    return update.newResolution().value();
}

// Uses -1 for "no update running" because 0 is itself a kind of update.
int kindOf(const DataSetInfo& dataSet)
{
    return dataSet.d_ongoingUpdate ? dataSet.d_ongoingUpdate->d_operation : -1;
}

// ---- UpdateRoute ----

TEST(UpdateRouteTest, SuggestedRoutesAndTheirOutcome)
{
    // The expected texts are used in two ways: d_warn has to equal the only WARN line, d_info has
    // to be the start of the only INFO line. A null pointer means that no line of that severity
    // may appear.
    struct Case {
        const char* d_name;
        const char* d_routerId;
        bool d_multicastOnly;
        std::vector<std::string> d_sent;
        int d_state;  // of the old data set afterwards
        int d_kind;   // of its ongoing update, -1 none
        const char* d_warn;
        const char* d_info;
    };
    // The connectivity lists RA, RB and RZ in all but the multicast case. RX fails because it is
    // not listed, RZ because it is listed but has no connection in the point-of-presence map, and
    // RA changes nothing because the data set is already on C. Only "no route" and "RB" start an
    // update, and both leave state 1 and kind 2.
    const Case cases[] = {
        {"no route: rerouted through the selection", nullptr, false, {}, 1, 2, nullptr,
         "Data sets for reroute"},
        {"not in connectivity", "RX", false, {}, 0, -1,
         "Suggested route in UpdateRoute is not in connectivity.", nullptr},
        {"multicast ranges alone", "RB", true, {}, 0, -1,
         "Suggested route in UpdateRoute is not in connectivity.", nullptr},
        {"no connection", "RZ", false, {}, 0, -1,
         "No connection found for suggested route in UpdateRoute.", nullptr},
        {"unchanged", "RA", false, {}, 0, -1, nullptr,
         "Suggested route in UpdateRoute has not changed."},
        {"a new connection", "RB", false, {"open u5 2:1"}, 1, 2, nullptr,
         "Open data sets for updated route"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        Fixture fixture;
        auto one = fixture.add(1, fixture.d_svc, k_C, 5);
        // Held by its own pointer, so the checks below look at this data set whatever happens to
        // the subscription's list.
        const std::shared_ptr<DataSetInfo> old = one->d_dataSets[0];
        api::protocol::UpdateStreams update;
        // 50 is the stream id of handle 5, since the helper makes it ten times the handle.
        update.rerouteList().push_back(routeUpdate({50}, c.d_routerId));
        update.connectivity() =
            c.d_multicastOnly ? connectivityOf({}, true) : connectivityOf({"RA", "RB", "RZ"});
        deliverUpdate(fixture.manager(), k_C, update);

        EXPECT_EQ(c.d_sent, fixture.sent());
        EXPECT_EQ(c.d_state, old->d_state);
        EXPECT_EQ(c.d_kind, kindOf(*old));
        // Compares the complete list, so an additional warning fails the case as well.
        EXPECT_EQ(c.d_warn ? std::vector<std::string>{c.d_warn} : std::vector<std::string>{},
                  loggedAt(Severity::e_WARN));
        const auto info = loggedAt(Severity::e_INFO);
        if (c.d_info) {
            ASSERT_EQ(1u, info.size());
            // rfind with position 0 can only match at the start, which makes this a prefix test;
            // the rest of the line is left open.
            EXPECT_EQ(0u, info[0].rfind(c.d_info, 0));
        }
        else {
            EXPECT_TRUE(info.empty());
        }
        // The old data set keeps delivering meanwhile.
        EXPECT_EQ(1u, fixture.manager().subscriptionRegistry()->size());
        EXPECT_EQ(50, old->d_streamId);
        // The update holds the data set that is to take over. It keeps the topic, the client
        // stream id and the correlation id, so the client sees the same subscription, but has no
        // handle or stream id until it is opened.
        if (c.d_kind != -1) {
            ASSERT_EQ(1u, old->d_ongoingUpdate->d_dataSets.size());
            const DataSetInfo& copy = *old->d_ongoingUpdate->d_dataSets[0];
            EXPECT_EQ("u5", copy.d_uts);
            EXPECT_EQ(old->d_clientStreamId, copy.d_clientStreamId);
            EXPECT_EQ(old->d_tickDeliveryInfo->correlationId(),
                      copy.d_tickDeliveryInfo->correlationId());
            EXPECT_EQ(-1, copy.d_streamHandle);
            EXPECT_EQ(-1, copy.d_streamId);
            EXPECT_TRUE(same(c.d_routerId ? k_D : k_UNSET, copy.d_connectionContext));
        }
        // Only the case without a suggestion goes through the selection and is parked. With a
        // suggestion the connection is already known, and the copy carries D instead of the unset
        // context.
        if (!c.d_routerId) {
            EXPECT_EQ(std::vector<std::string>{"reroute"}, Fixture::parked());
        }
    }
}

// One route update names two streams, and each is judged on its own: the first is ignored because
// a reroute is running, the second ends its subscription instead of moving it.
TEST(UpdateRouteTest, UnderUpdateOrToEndOnFailover)
{
    Fixture fixture;
    auto busy = fixture.add(1, fixture.d_svc, k_C, 5);
    // Starting an update with an empty list is enough to mark the data set as busy. Its state
    // stays 0, which the last check of this test relies on to show that the ignored message
    // changed nothing.
    busy->d_dataSets[0]->startUpdate(DataSetInfo_OngoingUpdate::e_REROUTE, {});
    auto ending = fixture.add(2, fixture.d_svc, k_C, 6);
    // With this flag set a move is not tried; the client gets a termination whose reason names the
    // operation, here "Reroute".
    ending->d_terminateOnFailover = true;
    api::protocol::UpdateStreams update;
    update.rerouteList().push_back(routeUpdate({50, 60}, "RB"));
    update.connectivity() = connectivityOf({"RB"});
    deliverUpdate(fixture.manager(), k_C, update);

    EXPECT_TRUE(fixture.sent().empty() ||
                std::all_of(fixture.sent().begin(), fixture.sent().end(),
                            [](const std::string& line) { return line.rfind("open", 0) != 0; }));
    const auto debug = loggedAt(Severity::e_DEBUG);
    // The text has a blank after "UTS:", unlike the one for an ignored resolution, so the two
    // cannot share an expected string.
    EXPECT_NE(debug.end(), std::find(debug.begin(), debug.end(),
                                     "Ignore UpdateRoute for DataSet (UTS: u5). Current ongoing "
                                     "operation: reroute"));
    EXPECT_EQ(std::vector<std::string>{"SubscriptionTerminated:2"}, fixture.types());
    const auto status = publishedStatus(*fixture.d_harness.d_statusPublisher);
    EXPECT_EQ("Reroute", status[0].text("reason/description"));
    // All fields of the reason are read as text, hence the number in quotes.
    EXPECT_EQ("-1", status[0].text("reason/errorCode"));
    EXPECT_EQ("UNCLASSIFIED", status[0].text("reason/category"));
    EXPECT_EQ(0, busy->d_dataSets[0]->d_state);
}

// ---- UpdateResolution ----

TEST(UpdateResolutionTest, WithoutANewResolutionResolvesAgain)
{
    Fixture fixture;
    auto one = fixture.add(1, fixture.d_svc, k_C, 5);
    auto ending = fixture.add(2, fixture.d_svc, k_C, 6);
    ending->d_terminateOnFailover = true;
    api::protocol::UpdateStreams update;
    // Resolution updates address data sets by stream handle, 5 and 6, where route updates use the
    // stream ids 50 and 60. No new resolution is set, so the topic has to be resolved again.
    update.reresolveList().emplace_back().streamHandleList() = {5, 6};
    deliverUpdate(fixture.manager(), k_C, update);

    // State 2 is that of a data set being resolved again; one that only changes its route goes to
    // state 1.
    EXPECT_EQ(2, one->d_dataSets[0]->d_state);
    EXPECT_EQ(std::vector<std::string>{"reresolve"}, Fixture::parked());
    const auto pending = fixture.manager().pendingRequests(k_NO_CONNECTION);
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(SubscriptionManager::e_RERESOLVE, pending[0].second.d_operationType);
    // The request is kept among the resolve-and-route requests and not among the route requests,
    // as the topic itself is in question. Just one is there, because the subscription that ends on
    // failover never gets that far.
    ASSERT_EQ(1u, pending[0].second.d_resolveAndRouteRequests->size());
    EXPECT_EQ(one, pending[0].second.d_resolveAndRouteRequests->begin()->second);
    EXPECT_EQ(std::vector<std::string>{"SubscriptionTerminated:2"}, fixture.types());
    EXPECT_EQ("Reresolve",
              publishedStatus(*fixture.d_harness.d_statusPublisher)[0].text("reason/description"));

    // Sent when the selector chooses: one resolve-and-route from the unset
    // context's selection.
    Fixture sending;
    // This manager has no data set with handle 6, though the update still names it. The handle is
    // passed over and the request for handle 5 goes out all the same.
    auto two = sending.add(1, sending.d_svc, k_C, 5);
    sending.d_selector->script(EndpointSelector::SELECTED, k_D, EndpointSelector::SELECTED,
                               {PointOfPresenceId("RB")});
    deliverUpdate(sending.manager(), k_C, update);
    EXPECT_EQ(std::vector<std::string>{"resolveAndRoute //ns/svc/t1 2:1"}, sending.sent());
    // The result id of the sent request leads back to its context. The operation type must survive
    // there, since it tells what the request was sent for.
    const auto context =
        sending.manager().resolveAndRouteContext(sending.d_harness.d_bundler->entries()[0].d_resultId);
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(SubscriptionManager::e_RERESOLVE, context->d_operationType);
}

// Each entry of the new resolution takes its own way. The first has a route, so it is opened on D
// at once; the second has none, so its request is parked for the selection. Both belong to the one
// update of the old data set.
TEST(UpdateResolutionTest, ANewResolutionOpensOrRoutesEachEntry)
{
    Fixture fixture;
    auto one = fixture.add(1, fixture.d_svc, k_C, 5);
    const std::shared_ptr<DataSetInfo> old = one->d_dataSets[0];
    api::protocol::UpdateStreams update;
    auto& resolution = update.reresolveList().emplace_back();
    resolution.streamHandleList() = {5};
    auto& routing = newResolutionOf(resolution);
    routing.routedStreamList().push_back(resolutionEntry("//ns/svc/n1", "RB"));
    routing.routedStreamList().push_back(resolutionEntry("//zz/unknown/n2", nullptr));
    update.connectivity() = connectivityOf({"RA", "RB"});
    deliverUpdate(fixture.manager(), k_C, update);

    EXPECT_EQ(std::vector<std::string>{"open //ns/svc/n1 2:1"}, fixture.sent());
    EXPECT_EQ(std::vector<std::string>{"reresolve"}, Fixture::parked());
    EXPECT_EQ(2, old->d_state);
    // The kind with a new resolution differs from a plain resolve. In the precedence table below
    // it is kind 4, which a later resolution may replace.
    ASSERT_EQ(DataSetInfo_OngoingUpdate::e_RERESOLVE_WITH_UTS, kindOf(*old));
    ASSERT_EQ(2u, old->d_ongoingUpdate->d_dataSets.size());
    // The replacements are stored in the order of the entries in the message, so index 0 is the
    // opened one and index 1 the one still waiting for a route.
    const DataSetInfo& opened = *old->d_ongoingUpdate->d_dataSets[0];
    const DataSetInfo& routed = *old->d_ongoingUpdate->d_dataSets[1];
    EXPECT_TRUE(same(k_D, opened.d_connectionContext));
    EXPECT_EQ("//zz/unknown/n2", routed.d_uts);
    // A topic of no known service goes with the subscription's own.
    EXPECT_EQ(fixture.d_svc, routed.d_tickDeliveryInfo->service());
    EXPECT_EQ(CorrelationId(1), routed.d_tickDeliveryInfo->correlationId());
    const auto pending = fixture.manager().pendingRequests(k_NO_CONNECTION);
    ASSERT_EQ(1u, pending.size());
    // The parked request carries the manager's own operation type, which is the same as for an
    // update without a new resolution. That type and the update kind of a data set are separate
    // enumerations.
    EXPECT_EQ(SubscriptionManager::e_RERESOLVE, pending[0].second.d_operationType);
    // The old data set still delivers.
    EXPECT_EQ(old, one->d_dataSets[0]);
    EXPECT_EQ(1u, fixture.manager().subscriptionRegistry()->size());
}

// Three ways in which a new resolution does not move the data set: another update has precedence,
// there is nothing to move to, or the subscription is to end instead.
TEST(UpdateResolutionTest, RefusedEmptyOrToEndOnFailover)
{
    {
        SCOPED_TRACE("resubscribe under way");
        Fixture fixture;
        auto one = fixture.add(1, fixture.d_svc, k_C, 5);
        // A running resubscribe is one of the two kinds that a new resolution may not replace, so
        // the message has to leave both the state and the requests as they were.
        one->d_dataSets[0]->startUpdate(DataSetInfo_OngoingUpdate::e_RESUBSCRIBE, {});
        api::protocol::UpdateStreams update;
        auto& resolution = update.reresolveList().emplace_back();
        resolution.streamHandleList() = {5};
        newResolutionOf(resolution).routedStreamList().push_back(
            resolutionEntry("//ns/svc/n1", "RB"));
        update.connectivity() = connectivityOf({"RB"});
        deliverUpdate(fixture.manager(), k_C, update);
        EXPECT_TRUE(fixture.sent().empty());
        EXPECT_EQ(0, one->d_dataSets[0]->d_state);
        const auto debug = loggedAt(Severity::e_DEBUG);
        // Here "UTS:" is followed by the topic without a blank. The check compares whole lines, so
        // the spacing counts.
        EXPECT_NE(debug.end(),
                  std::find(debug.begin(), debug.end(),
                            "Ignore UpdateResolution for DataSet (UTS:u5). Current ongoing "
                            "operation: resubscribe"));
    }
    {
        SCOPED_TRACE("present but empty");
        Fixture fixture;
        auto one = fixture.add(1, fixture.d_svc, k_C, 5);
        api::protocol::UpdateStreams update;
        auto& resolution = update.reresolveList().emplace_back();
        resolution.streamHandleList() = {5};
        // Called only for its effect: the resolution becomes present and its list stays empty.
        // Left out, the update would be a request to resolve again and would be parked.
        newResolutionOf(resolution);
        deliverUpdate(fixture.manager(), k_C, update);
        EXPECT_TRUE(fixture.sent().empty());
        EXPECT_TRUE(Fixture::parked().empty());
        EXPECT_EQ(0, one->d_dataSets[0]->d_state);
        // Nothing at all may be started here: an update with no replacements would otherwise hold
        // the data set as busy and keep out later route updates.
        EXPECT_EQ(nullptr, one->d_dataSets[0]->d_ongoingUpdate);
        EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
        EXPECT_TRUE(loggedAt(Severity::e_INFO).empty());
    }
    {
        SCOPED_TRACE("terminate on failover");
        Fixture fixture;
        auto one = fixture.add(1, fixture.d_svc, k_C, 5);
        // The update offers a usable topic and route, and carries no connectivity. Neither
        // matters, because the subscription is terminated and not moved.
        one->d_terminateOnFailover = true;
        api::protocol::UpdateStreams update;
        auto& resolution = update.reresolveList().emplace_back();
        resolution.streamHandleList() = {5};
        newResolutionOf(resolution).routedStreamList().push_back(
            resolutionEntry("//ns/svc/n1", "RB"));
        deliverUpdate(fixture.manager(), k_C, update);
        EXPECT_EQ(std::vector<std::string>{"SubscriptionTerminated:1"}, fixture.types());
        EXPECT_EQ("Reresolve", publishedStatus(*fixture.d_harness.d_statusPublisher)[0].text(
                                   "reason/description"));
    }
}

// Checks the order of work within one message, then the two ways in which a message is dropped: it
// cannot be decoded, or it comes after stop().
TEST(UpdateStreamsTest, RoutesBeforeResolutionsUndecodableAndStopped)
{
    Fixture fixture;
    fixture.add(1, fixture.d_svc, k_C, 5);
    fixture.add(2, fixture.d_svc, k_C, 6);
    // Both requests are sent at once and none is parked, so the bundler entries show in which
    // order the two lists were handled.
    fixture.d_selector->script(EndpointSelector::SELECTED, k_D, EndpointSelector::SELECTED,
                               {PointOfPresenceId("RB")});
    api::protocol::UpdateStreams update;
    // The resolution is filled in first on purpose of the check below: the route request for u5
    // still has to be sent before the resolve request of t2.
    update.reresolveList().emplace_back().streamHandleList() = {6};
    update.rerouteList().push_back(routeUpdate({50}, nullptr));
    update.connectivity() = connectivityOf({"RB"});
    // XML once: decoded by the prolog's encoding.
    deliverUpdate(fixture.manager(), k_C, update, api::MessageUtil::e_XML);
    EXPECT_EQ((std::vector<std::string>{"route u5 2:1", "resolveAndRoute //ns/svc/t2 2:1"}),
              fixture.sent());

    logs().clear();
    // The length is passed explicitly, so the payload is exactly these three bytes. The prolog is
    // valid; only decoding the payload fails, and it leaves one ERROR line.
    berPayloadTestUtil::PayloadBlob garbage(std::string("\x30\x85\xff", 3));
    api::MessageProlog prolog(1293, 0);
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);
    fixture.manager().processUpdateStreams(k_C, prolog, garbage.blob());
    EXPECT_EQ(std::vector<std::string>{"Failed to decode UpdateStreams message"},
              loggedAt(Severity::e_ERROR));

    // The log is cleared after stop(), so its own lines do not count. The message delivered next
    // is a good one, and the single DEBUG line shows that it is turned away before any of its
    // updates are looked at.
    fixture.manager().stop();
    logs().clear();
    deliverUpdate(fixture.manager(), k_C, update);
    EXPECT_EQ(std::vector<std::string>{"processUpdateStreams called after stop()"},
              loggedAt(Severity::e_DEBUG));
}

// ---- Precedence of a new update ----

TEST(UpdatePrecedenceTest, NewKindAgainstTheCurrentOne)
{
    // Current: no update object, then kinds 0 to 5.
    const int currents[] = {-1, 0, 1, 2, 3, 4, 5};
    // d_starts runs parallel to currents: index 0 is "no update", index 1 is kind 0, and so on up
    // to index 6 for kind 5. A new kind must get its column in both.
    struct Row {
        const char* d_name;
        int d_newKind;
        bool d_starts[7];
    };
    // Failovers and reroutes start only over no update or kind 0. A new resolution also replaces
    // kinds 1, 2 and 4, but not 3 and 5. For example, with kind 2 running, a suggested route is
    // ignored while a new resolution takes over.
    const Row rows[] = {
        {"failover (connection loss)", 1, {true, true, false, false, false, false, false}},
        {"failover (service code)", 1, {true, true, false, false, false, false, false}},
        {"reroute without a route", 2, {true, true, false, false, false, false, false}},
        {"reroute to a suggested route", 2, {true, true, false, false, false, false, false}},
        {"reresolve with a new resolution", 4, {true, true, true, true, false, true, false}},
    };
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        for (int column = 0; column < 7; ++column) {
            const Row& r = rows[row];
            SCOPED_TRACE(std::string(r.d_name) + ", current " +
                         std::to_string(currents[column]));
            Fixture fixture;
            // Only D offers the service, so the data set on C is one that failover(5) would move.
            // Otherwise the service code row would see no new update for a reason that has nothing
            // to do with precedence.
            fixture.d_availability->setConnections({k_D});
            auto one = fixture.add(1, fixture.d_svc, k_C, 5);
            const std::shared_ptr<DataSetInfo> dataSet = one->d_dataSets[0];
            // The update object is made directly, so that a kind can be set without the steps that
            // normally lead to it. The state stays 0, and any other value afterwards comes from
            // the action under test.
            auto previous = currents[column] < 0
                                ? nullptr
                                : std::make_shared<DataSetInfo_OngoingUpdate>(
                                      currents[column], std::vector<std::shared_ptr<DataSetInfo>>{});
            dataSet->d_ongoingUpdate = previous;
            api::protocol::UpdateStreams update;
            update.connectivity() = connectivityOf({"RA", "RB"});
            // The row index selects the action, so the cases must stay in the order of the rows
            // table. The default case is the last row, the new resolution.
            switch (row) {
              case 0:
                fixture.d_harness.d_proxy->setProperty(k_C, "CLUSTER_INSTANCE_ID", "7");
                fixture.manager().connectionDown(k_C);
                break;
              case 1:
                fixture.manager().failover(5);
                break;
              case 2:
                update.rerouteList().push_back(routeUpdate({50}, nullptr));
                deliverUpdate(fixture.manager(), k_C, update);
                break;
              case 3:
                update.rerouteList().push_back(routeUpdate({50}, "RB"));
                deliverUpdate(fixture.manager(), k_C, update);
                break;
              default: {
                auto& resolution = update.reresolveList().emplace_back();
                resolution.streamHandleList() = {5};
                newResolutionOf(resolution).routedStreamList().push_back(
                    resolutionEntry("//ns/svc/n1", "RB"));
                deliverUpdate(fixture.manager(), k_C, update);
              }
            }
            // The printed name of the running kind, with which an ignoring line has to end. It
            // stays empty when no update is running, a column in which no row expects to be
            // ignored.
            const std::string ignoredText = [&] {
                if (currents[column] < 0) {
                    return std::string();
                }
                std::ostringstream name;
                DataSetInfo_OngoingUpdate::printOperation(name, currents[column]);
                return name.str();
            }();
            if (r.d_starts[column]) {
                ASSERT_NE(nullptr, dataSet->d_ongoingUpdate);
                // Compares the objects and not just the kinds. When a new resolution replaces kind
                // 4 with kind 4, only the changed object shows that the update was started anew.
                EXPECT_NE(previous, dataSet->d_ongoingUpdate);
                EXPECT_EQ(r.d_newKind, dataSet->d_ongoingUpdate->d_operation);
                EXPECT_NE(0, dataSet->d_state);
            }
            else {
                // An ignored action must leave the very same update object in place, so that the
                // running update can still finish.
                EXPECT_EQ(previous, dataSet->d_ongoingUpdate);
                EXPECT_EQ(0, dataSet->d_state);
                const auto debug = loggedAt(Severity::e_DEBUG);
                const bool logged =
                    std::any_of(debug.begin(), debug.end(), [&](const std::string& line) {
                        // The middle of the line is worded differently for routes, resolutions and
                        // lost connections, so only the start, the topic and the end are checked.
                        // The size test comes before the subtraction, which would wrap around for
                        // a line shorter than the name.
                        return line.rfind("Ignore ", 0) == 0 &&
                               line.find("u5") != std::string::npos &&
                               line.size() >= ignoredText.size() &&
                               line.compare(line.size() - ignoredText.size(), ignoredText.size(),
                                            ignoredText) == 0;
                    });
                EXPECT_TRUE(logged);
            }
        }
    }
}

// ---- Reroute preparation ----

TEST(RerouteTest, ConnectionLossResetsStreamsAndReportsThem)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    fixture.d_harness.d_proxy->setProperty(k_C, "CLUSTER_INSTANCE_ID", "7");
    auto one = fixture.add(1, fixture.d_svc, k_C, 5);
    auto busy = fixture.add(2, fixture.d_svc, k_C, 6);
    // This data set already has a failover running, so no second one is started for it. Its stream
    // is reset all the same, because the connection under it is gone.
    busy->d_dataSets[0]->startUpdate(DataSetInfo_OngoingUpdate::e_FAILOVER, {});
    auto other = fixture.add(3, fixture.d_oth, k_C, 7);
    // Routing mode 1 makes the subscription a direct one. A lost connection does not touch its
    // stream here; such subscriptions are moved by failover() instead.
    auto direct = fixture.add(4, fixture.d_svc, k_C, 8, 1);
    auto ending = fixture.add(5, fixture.d_svc, k_C, 9);
    ending->d_terminateOnFailover = true;
    auto context = SnapshotContext::create(CorrelationId(40), nullptr);
    context->markAvailable();
    // A subscription of an available snapshot. Its stream is reset like the others, but no
    // deactivation is reported for it: the status list below has no entry with id 6.
    auto snapshot = fixture.add(6, fixture.d_svc, k_C, 11, 2, context);
    const std::shared_ptr<DataSetInfo> old = one->d_dataSets[0];

    manager.connectionDown(k_C);

    const auto debug = loggedAt(Severity::e_DEBUG);
    // The 3 is the manager's operation type. It is not the kind kept in the data set, where the
    // failover that follows is kind 1.
    EXPECT_NE(debug.end(),
              std::find(debug.begin(), debug.end(), "Preprocess reroute. Operation type: 3"));
    EXPECT_NE(debug.end(),
              std::find(debug.begin(), debug.end(),
                        "Ignore reroute for DataSet (UTS: u6). Current ongoing operation: "
                        "failover"));
    // Every stream is gone, also the one whose update goes on.
    for (const auto& subscription : {one, busy, other, snapshot}) {
        EXPECT_EQ(-1, subscription->d_dataSets[0]->d_streamId);
        EXPECT_EQ(-1, subscription->d_dataSets[0]->d_streamHandle);
    }
    // The direct subscription is left to the failover by service code.
    EXPECT_EQ(80, direct->d_dataSets[0]->d_streamId);
    EXPECT_EQ(0, direct->d_dataSets[0]->d_activationState);

    // The replacement: no connection, no stream, the old texts.
    ASSERT_EQ(DataSetInfo_OngoingUpdate::e_FAILOVER, kindOf(*old));
    ASSERT_EQ(1u, old->d_ongoingUpdate->d_dataSets.size());
    const DataSetInfo& replacement = *old->d_ongoingUpdate->d_dataSets[0];
    // Platform id -1 and number 0 are the same value as k_UNSET: the old connection must not be
    // carried over, since it is the one that was lost.
    EXPECT_EQ(-1, replacement.d_connectionContext.platformId());
    EXPECT_EQ(0, replacement.d_connectionContext.number());
    EXPECT_EQ(-1, replacement.d_streamHandle);
    EXPECT_EQ(-1, replacement.d_streamId);
    EXPECT_EQ("u5", replacement.d_uts);
    EXPECT_EQ(old->d_clientStreamId, replacement.d_clientStreamId);
    // The replacement gets a delivery info of its own, with the same correlation id and service,
    // so the old and the new data set do not share one object.
    EXPECT_NE(old->d_tickDeliveryInfo, replacement.d_tickDeliveryInfo);
    EXPECT_EQ(CorrelationId(1), replacement.d_tickDeliveryInfo->correlationId());
    EXPECT_EQ(fixture.d_svc, replacement.d_tickDeliveryInfo->service());
    EXPECT_EQ(1, old->d_state);

    // Status list first (deactivations, the termination), then the
    // template's admin list.
    const auto events = fixture.d_harness.d_statusPublisher->events();
    // Exactly two events are published, and their order matters to a client: it hears that the
    // streams are down before it hears that the request template is pending again.
    ASSERT_EQ(2u, events.size());
    auto* status = dynamic_cast<SimpleEventList*>(events[0].get());
    auto* admin = dynamic_cast<SimpleEventList*>(events[1].get());
    ASSERT_NE(nullptr, status);
    ASSERT_NE(nullptr, admin);
    std::vector<std::string> statusTypes;
    for (const auto& message : status->messages()) {
        statusTypes.push_back(std::string(message->messageType().view()) + ":" +
                              std::to_string(message->correlationId().asInteger()));
    }
    // Sorted because the order of the messages within the list is not part of what is checked.
    std::sort(statusTypes.begin(), statusTypes.end());
    EXPECT_EQ((std::vector<std::string>{"SubscriptionStreamsDeactivated:1",
                                        "SubscriptionStreamsDeactivated:2",
                                        "SubscriptionStreamsDeactivated:3",
                                        "SubscriptionTerminated:5"}),
              statusTypes);
    ASSERT_EQ(1u, admin->messages().size());
    EXPECT_EQ("RequestTemplatePending", std::string(admin->messages()[0]->messageType().view()));
    for (const auto& entry : publishedStatus(*fixture.d_harness.d_statusPublisher)) {
        if (entry.d_type == "SubscriptionTerminated") {
            EXPECT_EQ("Failover", entry.text("reason/description"));
            EXPECT_EQ("-1", entry.text("reason/errorCode"));
        }
    }
    // Out of the delivery registry once the status event is delivered.
    EXPECT_EQ(1u, manager.subscriptionRegistry()->size());  // the direct one
    // Removal has two steps. The subscription registry is already down to the direct one, while
    // the delivery registry lets go only when the callbacks of the status event run, so that data
    // handed over before can still find its entry.
    status->runCallbacks();
    EXPECT_EQ(1u, manager.deliveryRegistry()->size());
    // One group (no identity, no label) over two services: the parked
    // batches are a failover each.
    EXPECT_EQ((std::vector<std::string>{"failover", "failover"}), Fixture::parked());

    // Every endpoint handle made is released once the manager is gone.
    fixture.d_harness.d_manager.reset();
    // The manager has been destroyed by now, so the local reference to it must not be used any
    // more. The selector outlives it because the fixture shares its ownership.
    int releases = 0;
    for (const auto& entry : fixture.d_selector->releases()) {
        releases += entry.second;
    }
    EXPECT_EQ(static_cast<int>(fixture.d_selector->createdFor().size()), releases);
}

// ---- Failover by service code ----

TEST(FailoverTest, NothingLivePublishesNothing)
{
    Fixture fixture;
    fixture.manager().failover(5);
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
    EXPECT_TRUE(fixture.sent().empty());
}

// Direct subscriptions are moved by subscribing anew on the connection chosen for the service and
// giving up the old handle. Each subscription here stands for one case: already there, moving,
// still pending, with too many data sets, with none, and of another service code.
TEST(FailoverTest, DirectSubscriptionsMoveToTheChosenConnection)
{
    Fixture fixture;
    SubscriptionManager& manager = fixture.manager();
    // This view decides the target of a direct subscription, where the routed test further down
    // sets the availability map instead.
    fixture.d_harness.d_serviceConnectionView->setConnectionForService(k_D, fixture.d_svc);
    auto stays = fixture.add(1, fixture.d_svc, k_D, 5, 1);
    auto moves = fixture.add(2, fixture.d_svc, k_C, 6, 1);
    // Pending and without a data set: it is subscribed again on D, but there is no handle to give
    // up and no warning, unlike the subscribed one without a data set below.
    auto waiting = fixture.add(3, fixture.d_svc, k_C, 0, 1);
    waiting->d_state = SubscriptionInfo::e_PENDING;
    auto twoSets = fixture.add(4, fixture.d_svc, k_C, 7, 1);
    // A direct subscription is expected to have one data set. With two, a warning is logged and
    // only the first, handle 7, is replaced; handle 8 stays registered in state 0.
    fixture.addDataSet(twoSets, fixture.d_svc, k_C, 8);
    auto noSet = fixture.add(5, fixture.d_svc, k_C, 0, 1);
    auto otherCode = fixture.add(6, fixture.d_oth, k_C, 9, 1);
    const std::shared_ptr<DataSetInfo> moved = moves->d_dataSets[0];

    manager.failover(5);

    std::vector<std::string> sent = fixture.sent();
    // Sorted, as the order among the subscriptions is not checked. For a desubscription the topic
    // part is the stream handle, so "desubscription 6 1:1" gives up handle 6 on C.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ((std::vector<std::string>{"desubscription 6 1:1", "desubscription 7 1:1",
                                        "subscription //ns/svc/t2 2:1",
                                        "subscription //ns/svc/t3 2:1",
                                        "subscription //ns/svc/t4 2:1"}),
              sent);
    EXPECT_EQ((std::vector<std::string>{
                  "Unexpected number of datasets (0) in legacy subscription to //ns/svc/t5",
                  "Unexpected number of datasets (2) in legacy subscription to //ns/svc/t4"}),
              [] {
                  auto warnings = loggedAt(Severity::e_WARN);
                  std::sort(warnings.begin(), warnings.end());
                  return warnings;
              }());
    // State 3 marks a data set that has been replaced by a new direct subscription, apart from
    // states 1 and 2 of the routed moves.
    EXPECT_EQ(3, moved->d_state);
    EXPECT_EQ(3, twoSets->d_dataSets[0]->d_state);
    EXPECT_EQ(0, twoSets->d_dataSets[1]->d_state);
    EXPECT_EQ(0, stays->d_dataSets[0]->d_state);
    EXPECT_EQ(0, otherCode->d_dataSets[0]->d_state);
    EXPECT_TRUE(noSet->d_dataSets.empty());
    // Out of the immediate registry now, of the delivery registry by a
    // callback-only event.
    EXPECT_EQ(3u, manager.subscriptionRegistry()->size());
    // Five data sets were added, handles 5 to 9, and two of them, 6 and 7, are given up. The
    // subscription registry is at 5 - 2 = 3 at once, while the delivery registry keeps all five
    // until the callbacks have run.
    EXPECT_EQ(5u, manager.deliveryRegistry()->size());
    const auto events = fixture.d_harness.d_statusPublisher->events();
    ASSERT_EQ(1u, events.size());
    const auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
    // The event exists to carry its callbacks and tells the client nothing, so either no message
    // list or an empty one is accepted.
    EXPECT_TRUE(!list || list->messages().empty());
    events[0]->runCallbacks();
    EXPECT_EQ(3u, manager.deliveryRegistry()->size());
    SubscriptionManager_DataSetRegistry::Pair pair;
    // The handle is also gone from the lookup by connection and handle, so a late message for it
    // on C finds no data set.
    EXPECT_FALSE(manager.dataSetRegistry()->findByStreamHandle(&pair, k_C, 6));
}

// The same move as above with the old connection down: the new subscription is sent, but no
// "desubscription 6 1:1", as there is no usable connection to send it on.
TEST(FailoverTest, UnusableConnectionIsNotDesubscribed)
{
    Fixture fixture;
    fixture.d_harness.d_serviceConnectionView->setConnectionForService(k_D, fixture.d_svc);
    fixture.d_harness.d_proxy->setConnected(k_C, false);
    fixture.add(2, fixture.d_svc, k_C, 6, 1);
    fixture.manager().failover(5);
    EXPECT_EQ(std::vector<std::string>{"subscription //ns/svc/t2 2:1"}, fixture.sent());
}

// For routed subscriptions a failover moves only data sets on a connection that no longer offers
// the service. The other four are left alone for one reason each: already on D, in a move, of
// another service code, or not yet subscribed.
TEST(FailoverTest, RoutedDataSetsOffOfferingConnectionsAreRerouted)
{
    Fixture fixture;
    fixture.d_availability->setConnections({k_D});
    auto offered = fixture.add(1, fixture.d_svc, k_D, 5);
    auto lost = fixture.add(2, fixture.d_svc, k_C, 6);
    auto busy = fixture.add(3, fixture.d_svc, k_C, 7);
    // Only the state is set, with no update object. That alone has to be enough to keep the data
    // set out of the failover.
    busy->d_dataSets[0]->d_state = 2;
    auto otherCode = fixture.add(4, fixture.d_oth, k_C, 8);
    auto pending = fixture.add(5, fixture.d_svc, k_C, 9);
    pending->d_state = SubscriptionInfo::e_PENDING;

    fixture.manager().failover(5);

    EXPECT_EQ(nullptr, offered->d_dataSets[0]->d_ongoingUpdate);
    EXPECT_EQ(DataSetInfo_OngoingUpdate::e_FAILOVER, kindOf(*lost->d_dataSets[0]));
    EXPECT_EQ(1, lost->d_dataSets[0]->d_state);
    // Without a stream reset: the old stream keeps delivering.
    EXPECT_EQ(60, lost->d_dataSets[0]->d_streamId);
    EXPECT_EQ(0, lost->d_dataSets[0]->d_activationState);
    EXPECT_EQ(nullptr, busy->d_dataSets[0]->d_ongoingUpdate);
    EXPECT_EQ(nullptr, otherCode->d_dataSets[0]->d_ongoingUpdate);
    EXPECT_EQ(nullptr, pending->d_dataSets[0]->d_ongoingUpdate);
    EXPECT_EQ(std::vector<std::string>{"failover"}, Fixture::parked());
    const auto parked = fixture.manager().pendingRequests(k_NO_CONNECTION);
    ASSERT_EQ(1u, parked.size());
    // The topic is already resolved, so the request is for a route only and is kept among the
    // route requests, where a resolution update fills the resolve-and-route requests.
    ASSERT_EQ(1u, parked[0].second.d_routeRequests->size());
    EXPECT_EQ(lost, parked[0].second.d_routeRequests->begin()->second.d_subscription);
    // Unlike after a lost connection, the client is told nothing: the old stream still runs, so
    // there is no deactivation to report.
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
}

}  // namespace qvlink::subscriptionRerouteTest
