// The subscription manager's result handlers: the frame shared by all six
// (after stop, unknown result ids) and the routed road's results
// (resolve-and-route, route, open) over a recording bundler and an
// endpoint selector that records its copies and eliminations.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/platform/pointofpresenceid.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/logcapture.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionResultsTest {

using subscriptionManagerTest::loggedAt;
using testing_support::CountingEndpointSelector;
using testing_support::SubscriptionManagerHarness;
using testing_support::textOf;
using RarResult = Bundler::ResultIdAndResult<api::protocol::ResolveAndRouteResult>;

const char k_CATEGORY[] = "qvlink.session.subscriptionmanager.{7}";
// The fixtures register only k_CONNECTION as a point of presence, under the name "r1". k_OTHER
// stands for a connection a data set or subscription has moved to, or still runs on, while the
// request under test went over (1, 1).
const ConnectionContext k_CONNECTION(1, 1);
const ConnectionContext k_OTHER(2, 1);

// Every record of the manager's category, for failure messages.
std::string allLogged()
{
    std::string text;
    for (const testing_support::LoggedRecord& record :
         subscriptionManagerTest::logs().recordsOf(k_CATEGORY)) {
        text += std::to_string(record.d_severity) + " [" + record.d_message + "]\n";
    }
    return text;
}

// Matches a whole message at the given severity, not a fragment, so a wrong prefix or suffix in
// the logged text makes the expectation fail. The one tolerated suffix is the attribute block that
// starts with the request id.
bool logged(int severity, const std::string& text)
{
    // The "RequestId" attribute, when there is one, follows the text.
    for (const std::string& line : loggedAt(severity)) {
        // rfind with position 0 can only match at the start of the line, which makes it a prefix
        // test. A line that merely contains the text further on does not count.
        if (line == text || line.rfind(text + " { RequestId=", 0) == 0) {
            return true;
        }
    }
    return false;
}

// A selector whose copies are new handles (from 500) and which records
// each copy and elimination as text.
class RecordingSelector : public CountingEndpointSelector {
  public:
    // Copies are numbered from 500 upwards, well apart from the handles 100 and 101 that the tests
    // hand to the manager. A recorded "copy 100->500" followed by "endpoint 500" therefore proves
    // that the elimination was applied to the copy and not to the original handle.
    int copyHandle(int handle) override
    {
        const int copy = d_next++;
        d_calls.push_back("copy " + std::to_string(handle) + "->" + std::to_string(copy));
        return copy;
    }
    // Only the handle is recorded, not the connection passed along. An expectation on d_calls
    // checks which handle lost an endpoint and in what order, but not which connection was
    // eliminated from it.
    int eliminateConnection(int handle, const ConnectionContext&) override
    {
        d_calls.push_back("endpoint " + std::to_string(handle));
        return 0;
    }
    // Recorded under a different word than an endpoint elimination, because the route tests tell
    // the two apart: a communication failure eliminates the endpoint, an error answered by the
    // backend eliminates the domain.
    int eliminateDomain(int handle, const ConnectionContext&) override
    {
        d_calls.push_back("domain " + std::to_string(handle));
        return 0;
    }
    std::vector<std::string> d_calls;  // the tests call from one thread

  private:
    // The counter belongs to the selector object, and each ResultsFixture builds its own selector.
    // Every table case with a fresh fixture can thus expect its first copy to be 500.
    int d_next = 500;
};

// One published status message: its type, correlation id and reason texts.
struct Published {
    std::string d_type;
    std::uint64_t d_id;
    // The three reason texts are read from below "reason". SubscriptionStarted and
    // SubscriptionStreamsActivated carry their reason as plain text in "reason" itself, so tests
    // read that one from d_message instead.
    std::string d_description;
    std::string d_code;
    std::string d_category;
    // Shares ownership of the message, so a test can read further elements from it, such as
    // "resubscriptionId", after the harness's event list has been walked.
    std::shared_ptr<MessageImpl> d_message;
};

// Flattens the publisher's events into one list of messages, in the order the events and their
// messages are stored. Tests rely on that order when they index the result, for example to show
// that a deactivation comes before an activation.
std::vector<Published> published(const SubscriptionManagerHarness& harness)
{
    std::vector<Published> result;
    for (const auto& event : harness.d_statusPublisher->events()) {
        // Events of another kind than a simple event list are skipped, so an empty result means
        // that no status message was published, not that no event was.
        auto* list = dynamic_cast<SimpleEventList*>(event.get());
        if (!list) {
            continue;
        }
        for (const auto& message : list->messages()) {
            result.push_back(Published{std::string(message->messageType().view()),
                                       message->correlationId().asInteger(),
                                       textOf(*message, "reason/description"),
                                       textOf(*message, "reason/errorCode"),
                                       textOf(*message, "reason/category"), message});
        }
    }
    return result;
}

std::shared_ptr<SubscriptionInfo> pendingSubscription(const std::string& topic, std::uint64_t id,
                                                      bool terminateOnFailover = false)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>(topic);
    auto subscription = std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr,
                                                           terminateOnFailover, nullptr);
    // The state is set here so that a handler sees the subscription as waiting for its first
    // answer. Fixtures that need an established subscription overwrite it with e_SUBSCRIBED
    // afterwards.
    subscription->d_state = SubscriptionInfo::e_PENDING;
    return subscription;
}

// Builds a successful resolve-and-route answer with one stream per router name. The stream names
// are the prefix plus a running index: routedTo({"r1"}) gives the single stream "//s/x/u0" routed
// to "r1", which is the topic the tests expect on the following open.
api::protocol::ResolveAndRouteResult routedTo(const std::vector<std::string>& routers,
                                              const std::string& utsPrefix = "//s/x/u")
{
    api::protocol::ResolveAndRouteResult result;
    api::protocol::TopicRouting& routing = result.choice().makeTopicRouting();
    int i = 0;
    for (const std::string& router : routers) {
        api::protocol::RoutedStream stream;
        stream.dataSet().uts().fromBaseValue(api::String(utsPrefix + std::to_string(i++)));
        // An empty router name leaves the stream without a route result, so the topic is resolved
        // but the stream is not routed.
        if (!router.empty()) {
            // The route is assembled from the inside out, since each level is assigned by value
            // into the one around it. A change made to `route` after the assignment to `success`
            // would not reach the stream.
            api::protocol::RouteSuccessRoute route;
            route.routerId() = api::String(router);
            api::protocol::RouteSuccess success;
            success.route() = route;
            stream.routeResult() = success;
        }
        routing.routedStreamList().push_back(stream);
    }
    return result;
}

// Builds an answer in which the backend itself refused. The code, message and category are
// expected to reappear unchanged in the published SubscriptionFailure, in contrast to the "-1" and
// "UNCLASSIFIED" of failures that bring no error of their own.
api::protocol::ResolveAndRouteResult failedWith(std::int64_t code, const char* message,
                                                const char* category)
{
    api::protocol::ResolveAndRouteResult result;
    api::protocol::Error& error = result.choice().makeError();
    error.code() = code;
    error.message() = api::String(message);
    error.category() = api::String(category);
    return result;
}

// A manager whose selector sends on (1, 1) with connectivity "r1"; the
// router "r1" is that connection's point of presence.
struct ResultsFixture {
    // Declared first, so the harness and its manager exist before the constructor body wires the
    // selector and service into them.
    SubscriptionManagerHarness d_harness;
    std::shared_ptr<RecordingSelector> d_selector = std::make_shared<RecordingSelector>();
    std::shared_ptr<ServiceImpl> d_service = std::make_shared<ServiceImpl>("//s/x", 5);

    ResultsFixture()
    {
        d_harness.d_manager->setEndpointSelector(d_selector);
        d_harness.d_serviceManager->add(d_service);
        // This entry turns a route that names "r1" into connection (1, 1). No entry is made for
        // "r9", which is how tests obtain a route that leads to no connection.
        d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("r1"), k_CONNECTION);
        d_selector->script(EndpointSelector::SELECTED, k_CONNECTION, EndpointSelector::SELECTED,
                           {PointOfPresenceId("r1")});
    }

    SubscriptionManager& manager() { return *d_harness.d_manager; }

    // Registers the subscription with the harness's manager under its correlation id, so two
    // subscriptions in one test need different ids. OpenFixture runs a second manager and does its
    // own registration instead of calling this.
    std::shared_ptr<SubscriptionInfo> add(const std::string& topic, std::uint64_t id,
                                          bool terminateOnFailover = false)
    {
        auto subscription = pendingSubscription(topic, id, terminateOnFailover);
        manager().subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
        return subscription;
    }

    // Sends a resolve-and-route of `subscriptions` with selector handles
    // (send 100, connectivity 101), or on (1, 1) without; the result ids.
    std::vector<std::int64_t> send(const std::vector<std::shared_ptr<SubscriptionInfo>>& subs,
                                   int operationType, bool withHandles = true)
    {
        SubscriptionManager::SubscriptionMultimap work;
        for (const auto& subscription : subs) {
            work.emplace(subscription->subscriptionString(), subscription);
        }
        // Only the requests added by this call are wanted. Remembering the count beforehand lets
        // the method be called several times in one test, as for the topics a and b, and still
        // return the ids of the last send alone.
        const std::size_t before = d_harness.d_bundler->entries().size();
        if (withHandles) {
            // Both handles travel in one 64-bit value: the send handle in the low 32 bits and the
            // connectivity handle in the high 32 bits. 100 | (101 << 32) is 433791696996. The cast
            // to a 64-bit type must come before the shift, because shifting a 32-bit int by 32 is
            // undefined.
            manager().sendResolveAndRouteRequests(work, nullptr, "", operationType, d_service,
                                                  100 | (std::uint64_t(101) << 32),
                                                  manager().createStatusEventList(3));
        }
        else {
            // This variant names the connection directly and passes std::nullopt where the other
            // one passes handles. The resulting request has nothing to copy for a retry, which is
            // what the cases without handles depend on.
            manager().sendResolveAndRouteRequestsNow(work, nullptr, "", operationType, d_service,
                                                     k_CONNECTION, {"r1"}, std::nullopt);
        }
        std::vector<std::int64_t> ids;
        const auto entries = d_harness.d_bundler->entries();
        for (std::size_t i = before; i < entries.size(); ++i) {
            ids.push_back(entries[i].d_resultId);
        }
        return ids;
    }

    // Lists the kinds of the requests from index `first` on. Tests take the bundler's size just
    // before they deliver an answer and pass it here, so the result holds only what the manager
    // sent in reaction to that answer.
    std::vector<std::string> kindsSince(std::size_t first) const
    {
        std::vector<std::string> kinds;
        const auto entries = d_harness.d_bundler->entries();
        for (std::size_t i = first; i < entries.size(); ++i) {
            kinds.push_back(entries[i].d_kind);
        }
        return kinds;
    }
};

// Carries a result id but leaves the result unset, as for a request that failed before an answer
// arrived. The type parameter selects the handler's result type; resolve-and-route is the default
// because most uses need it.
template <class R = api::protocol::ResolveAndRouteResult>
Bundler::ResultIdAndResult<R> nullEntry(std::int64_t id)
{
    Bundler::ResultIdAndResult<R> entry;
    entry.resultId = id;
    return entry;
}

// The counterpart of nullEntry() for an answer that did arrive, whether it holds a routing or an
// error.
RarResult entryWith(std::int64_t id, const api::protocol::ResolveAndRouteResult& result)
{
    RarResult entry;
    entry.resultId = id;
    entry.result = result;
    return entry;
}

// Calls each handler twice on a fresh harness, once after stop() and once on a running manager
// that has sent nothing, so that 999 cannot be a known result id. Both calls must end in a log
// record and leave the publisher and the bundler untouched.
TEST(ResultFrameTest, AfterStopAndUnknownIdsByHandler)
{
    struct Case {
        const char* d_name;
        // The texts are compared literally, including their uneven endings: "called after stop()."
        // for subscriptions, "called after stop(). " with a trailing space for opens, and no
        // period for the rest.
        const char* d_afterStop;
        const char* d_unknown;
        // Severity of the unknown-id message only. It differs by handler, from DEBUG for
        // resolve-and-route to ERROR for route and open, while the message after stop() is
        // expected at DEBUG for all of them.
        int d_level;
    };
    using foundation::Severity;
    const Case cases[] = {
        {"subscription", "handleSubscriptionResult called after stop().",
         "Received subscription response for unknown result ID: 999", Severity::e_ERROR},
        {"resubscription", "handleResubscriptionResult called after stop()",
         "Received resubscription response for unknown result ID: 999", Severity::e_ERROR},
        {"desubscription", "handleDesubscriptionResult called after stop()",
         "Received desubscription response for unknown result ID: 999", Severity::e_INFO},
        {"resolveAndRoute", "handleResolveAndRouteResult called after stop()",
         "Received resolve and route response for unknown result ID: 999", Severity::e_DEBUG},
        {"route", "handleRouteResult called after stop()",
         "Received route response for unknown result ID: 999", Severity::e_ERROR},
        {"open", "handleOpenResult called after stop(). ",
         "Received open result for unknown result ID: 999", Severity::e_ERROR},
    };
    for (const Case& c : cases) {
        for (const bool stopped : {false, true}) {
            SCOPED_TRACE(std::string(c.d_name) + (stopped ? " stopped" : " unknown id"));
            subscriptionManagerTest::logs().clear();
            SubscriptionManagerHarness harness;
            if (stopped) {
                harness.d_manager->stop();
            }
            // A std::string makes the comparisons below compare characters. Comparing the const
            // char* field with a literal would compare addresses.
            const std::string name = c.d_name;
            SubscriptionManager& m = *harness.d_manager;
            const auto type = RequestResult::TIMEOUT;
            if (name == "subscription") {
                m.handleSubscriptionResult(type, {nullEntry<api::protocol::SubscriptionResult>(999)}, nullptr);
            }
            else if (name == "resubscription") {
                m.handleResubscriptionResult(type, {nullEntry<api::protocol::ResubscriptionResult>(999)}, nullptr);
            }
            else if (name == "desubscription") {
                m.handleDesubscriptionResult(type, {nullEntry<api::protocol::DesubscriptionResult>(999)}, nullptr);
            }
            else if (name == "resolveAndRoute") {
                m.handleResolveAndRouteResult(type, {nullEntry<api::protocol::ResolveAndRouteResult>(999)}, nullptr);
            }
            else if (name == "route") {
                m.handleRouteResult(type, {nullEntry<api::protocol::RouteResult>(999)}, nullptr);
            }
            else {
                m.handleOpenResult(type, {nullEntry<api::protocol::OpenResult>(999)}, nullptr);
            }
            // After stop() the unknown-id message must be absent as well as the stop message
            // present. This fixes the order inside the handlers: the stopped state is checked
            // before the result id is looked up.
            if (stopped) {
                EXPECT_TRUE(logged(Severity::e_DEBUG, c.d_afterStop)) << allLogged();
                EXPECT_FALSE(logged(c.d_level, c.d_unknown));
            }
            else {
                EXPECT_TRUE(logged(c.d_level, c.d_unknown)) << allLogged();
            }
            EXPECT_TRUE(harness.d_statusPublisher->events().empty());
            EXPECT_TRUE(harness.d_bundler->entries().empty());
            // A flush counts as activity even when nothing was queued, so it is checked separately
            // from the empty list of entries.
            EXPECT_EQ(0, harness.d_bundler->numFlushes());
        }
    }
}

// Delivers an answer without a result for a single element and checks four effects together: the
// selector calls, the follow-up request, the published failure and the subscription's state. The
// type decides first, then the terminate-on-failover flag and the presence of handles.
TEST(ResolveAndRouteResultTest, FailuresWithoutResultByTypeFlagAndHandles)
{
    struct Case {
        RequestResult::Type d_type;
        bool d_flagged;
        bool d_withHandles;
        const char* d_failure;                 // SubscriptionFailure description, or null
        std::vector<std::string> d_selector;   // copies and eliminations
        // Kept apart from d_failure because both can be absent: the unknown type 7 neither retries
        // nor reports, and leaves the subscription pending.
        bool d_retried;
    };
    // For an unflagged IO_ERROR with handles, 100 is copied to 500 and 101 to 501, each copy loses
    // the failed endpoint, and one new resolve-and-route goes out. TIMEOUT, IO_ERROR and
    // ERROR_COMM end the subscription once it is flagged or has no handles. FINAL_RESPONSE without
    // a result, AUTH_FAILURE and SEND_FAILURE end it with handles present.
    const Case cases[] = {
        // A timeout retries with the send handle eliminating the
        // connection, the connectivity handle not.
        {RequestResult::TIMEOUT, false, true, nullptr,
         {"copy 100->500", "endpoint 500", "copy 101->501"}, true},
        {RequestResult::IO_ERROR, false, true, nullptr,
         {"copy 100->500", "endpoint 500", "copy 101->501", "endpoint 501"}, true},
        {RequestResult::ERROR_COMM, false, true, nullptr,
         {"copy 100->500", "endpoint 500", "copy 101->501", "endpoint 501"}, true},
        {RequestResult::TIMEOUT, true, true, "TIMEOUT", {}, false},
        {RequestResult::IO_ERROR, true, true, "IO_ERROR/ERROR_COMM", {}, false},
        {RequestResult::ERROR_COMM, true, true, "IO_ERROR/ERROR_COMM", {}, false},
        {RequestResult::FINAL_RESPONSE, false, true,
         "Unrecoverable error encountered for ResolveAndRouteRequest: ", {}, false},
        {RequestResult::AUTH_FAILURE, false, true,
         "Unrecoverable error encountered for ResolveAndRouteRequest: ", {}, false},
        {RequestResult::SEND_FAILURE, true, true,
         "Unrecoverable error encountered for ResolveAndRouteRequest: ", {}, false},
        {static_cast<RequestResult::Type>(7), false, true, nullptr, {}, false},
        // Without selector handles nothing can be retried: the
        // subscription ends instead of staying pending.
        {RequestResult::TIMEOUT, false, false, "TIMEOUT", {}, false},
        {RequestResult::IO_ERROR, false, false, "IO_ERROR/ERROR_COMM", {}, false},
        {RequestResult::ERROR_COMM, false, false, "IO_ERROR/ERROR_COMM", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.d_type) + (c.d_flagged ? " flagged" : "") +
                     (c.d_withHandles ? "" : " no handles"));
        subscriptionManagerTest::logs().clear();
        ResultsFixture fixture;
        auto subscription = fixture.add("//s/x/t", 1, c.d_flagged);
        const auto ids = fixture.send({subscription}, SubscriptionManager::e_SUBSCRIBE,
                                      c.d_withHandles);
        ASSERT_EQ(1u, ids.size());
        // Taken after the first send, so that request is not mistaken for the retry that
        // kindsSince() looks for.
        const std::size_t sent = fixture.d_harness.d_bundler->entries().size();
        fixture.manager().handleResolveAndRouteResult(c.d_type, {nullEntry(ids[0])}, nullptr);

        EXPECT_EQ(c.d_selector, fixture.d_selector->d_calls);
        EXPECT_EQ(c.d_retried ? std::vector<std::string>{"resolveAndRoute"}
                              : std::vector<std::string>{},
                  fixture.kindsSince(sent));
        const auto messages = published(fixture.d_harness);
        if (c.d_failure) {
            ASSERT_EQ(1u, messages.size());
            EXPECT_EQ("SubscriptionFailure", messages[0].d_type);
            EXPECT_EQ(c.d_failure, messages[0].d_description);
            // No backend error came with these answers, so there is no code or category to pass
            // on; the failure carries -1 and UNCLASSIFIED instead.
            EXPECT_EQ("-1", messages[0].d_code);
            EXPECT_EQ("UNCLASSIFIED", messages[0].d_category);
            EXPECT_EQ(SubscriptionInfo::e_CANCELLED, subscription->d_state);
        }
        else {
            EXPECT_TRUE(messages.empty());
            // Covers the retried cases and the unknown type alike. During a retry the subscription
            // must stay pending, since the answer to the new request still has to find it in that
            // state.
            EXPECT_EQ(SubscriptionInfo::e_PENDING, subscription->d_state);
        }
        // The answered request must leave the manager's catalog whatever the outcome was. A retry
        // is a separate request with its own bundler entry and does not keep the old id alive.
        EXPECT_FALSE(fixture.manager().hasResolveAndRouteRequest(ids[0]));
    }
}

// Ends two subscriptions on one manager, the first through a failed request and the second through
// an error in the answer. The two paths log different warnings, and only the second takes its
// code, description and category from the backend.
TEST(ResolveAndRouteResultTest, UnrecoverableAndPlatformErrorsAreLoggedAndEndTheSubscription)
{
    subscriptionManagerTest::logs().clear();
    ResultsFixture fixture;
    auto a = fixture.add("//s/x/a", 1);
    auto b = fixture.add("//s/x/b", 2);
    auto ids = fixture.send({a}, SubscriptionManager::e_SUBSCRIBE);
    fixture.manager().handleResolveAndRouteResult(RequestResult::AUTH_FAILURE,
                                                  {nullEntry(ids[0])}, nullptr);
    // The error text is empty here, so the colon and space after the request name are followed
    // directly by the period of the next part. The same empty text explains why the published
    // description in the table above ends in ": ".
    EXPECT_TRUE(logged(foundation::Severity::e_WARN,
                       "Unrecoverable error encountered for ResolveAndRouteRequest: . Status: "
                       "AUTH_FAILURE, Connection: " +
                           [] {
                               // Formats the connection with its own stream operator, so the
                               // expected text follows that operator instead of repeating its
                               // format. k_CONNECTION has namespace scope and needs no capture.
                               std::ostringstream text;
                               text << k_CONNECTION;
                               return text.str();
                           }() +
                           ", Topic: //s/x/a"));

    // `ids` is overwritten, and ids[0] now belongs to the request for b. The first request was
    // already answered and its id is of no further use.
    ids = fixture.send({b}, SubscriptionManager::e_SUBSCRIBE);
    fixture.manager().handleResolveAndRouteResult(
        RequestResult::FINAL_RESPONSE, {entryWith(ids[0], failedWith(42, "bad topic", "BAD"))},
        nullptr);
    EXPECT_TRUE(logged(foundation::Severity::e_WARN, "Resolution failed. Topic: //s/x/b")) << allLogged();
    const auto messages = published(fixture.d_harness);
    // messages[0] is the failure of a, published by the first answer. The checks below look at
    // messages[1], whose correlation id 2 ties it to b.
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(2u, messages[1].d_id);
    EXPECT_EQ("SubscriptionFailure", messages[1].d_type);
    EXPECT_EQ("bad topic", messages[1].d_description);
    EXPECT_EQ("42", messages[1].d_code);
    EXPECT_EQ("BAD", messages[1].d_category);
}

// One answer batch brings two different errors for one subscription. The first ends the
// subscription, so the second has nothing left to report, yet it must still be counted as an
// answer so that the request can be completed.
TEST(ResolveAndRouteResultTest, FirstFailureOfASubscriptionIsTheOneReported)
{
    ResultsFixture fixture;
    auto subscription = fixture.add("//s/x/t", 1);
    // The same subscription under two elements of one request.
    SubscriptionManager::SubscriptionMultimap work;
    // A multimap keeps equal pairs, so these two calls yield two elements with separate result
    // ids. In a map the second call would have no effect and the test would lose its point.
    work.emplace("//s/x/t", subscription);
    work.emplace("//s/x/t", subscription);
    fixture.manager().sendResolveAndRouteRequests(work, nullptr, "",
                                                  SubscriptionManager::e_SUBSCRIBE,
                                                  fixture.d_service, 100 | (101ull << 32),
                                                  fixture.manager().createStatusEventList(3));
    // The result ids 1 and 2 are written out here instead of being read back from the bundler.
    // This depends on a fresh harness numbering its first request's elements from 1 in the order
    // they were sent.
    fixture.manager().handleResolveAndRouteResult(
        RequestResult::FINAL_RESPONSE,
        {entryWith(1, failedWith(1, "first", "A")), entryWith(2, failedWith(2, "second", "B"))},
        nullptr);
    const auto messages = published(fixture.d_harness);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("first", messages[0].d_description);
    // Both elements answered: the in-flight copy leaves its catalog.
    EXPECT_EQ(0, fixture.manager().numPendingRequests(k_CONNECTION));
}

// Runs the same successful answer through five operation types. All of them end in e_SUBSCRIBED
// and send an open for "//s/x/u0"; they differ in whether a SubscriptionStarted is published, in
// its reason text, and in whether the new data set is added directly or hung onto an existing one.
TEST(ResolveAndRouteResultTest, StartedAndReasonByOperationType)
{
    struct Case {
        int d_operationType;
        const char* d_reason;  // null: no SubscriptionStarted
    };
    const Case cases[] = {
        {SubscriptionManager::e_SUBSCRIBE, "Subscriber made a subscription"},
        {SubscriptionManager::e_RESUBSCRIBE, "Subscriber made a resubscription"},
        {SubscriptionManager::e_RERESOLVE, "Backend requested reresolution"},
        {SubscriptionManager::e_REROUTE, nullptr},
        {SubscriptionManager::e_FAILOVER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_operationType);
        ResultsFixture fixture;
        auto subscription = fixture.add("//s/x/t", 1);
        if (c.d_operationType != SubscriptionManager::e_SUBSCRIBE) {
            // An existing data set that accepts the update.
            subscription->addDataSet(fixture.d_service, "old", k_CONNECTION, 7, 70);
        }
        if (c.d_operationType == SubscriptionManager::e_RESUBSCRIBE) {
            // Queues the changed topic together with the resubscription id 33 before the request
            // is sent. The checks below show what the answer does with it: the id appears in the
            // SubscriptionStarted message and the subscription takes on the new string.
            subscription->enqueueRequest(std::make_shared<const std::string>("//s/x/t?f=a"), 0,
                                         nullptr, 33);
        }
        const auto ids = fixture.send({subscription}, c.d_operationType);
        const std::size_t sent = fixture.d_harness.d_bundler->entries().size();
        fixture.manager().handleResolveAndRouteResult(RequestResult::FINAL_RESPONSE,
                                                      {entryWith(ids[0], routedTo({"r1"}))},
                                                      nullptr);
        EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, subscription->d_state);
        // The new data set opens on the router's connection.
        const auto entries = fixture.d_harness.d_bundler->entries();
        // Exactly one request may follow the answer. One stream was routed, so a second entry
        // would mean a duplicate open or an unneeded route request.
        ASSERT_EQ(sent + 1, entries.size());
        EXPECT_EQ("open", entries.back().d_kind);
        EXPECT_EQ("//s/x/u0", entries.back().d_topic);
        EXPECT_EQ(k_CONNECTION, entries.back().d_context);

        const auto messages = published(fixture.d_harness);
        // Reroute and failover change the streams of a subscription that has started already, so
        // no second start is announced. Leaving the iteration here also means that the data set
        // checks below run for the other three operations only.
        if (!c.d_reason) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(1u, messages.size());
        const MessageImpl& started = *messages[0].d_message;
        EXPECT_EQ("SubscriptionStarted", messages[0].d_type);
        EXPECT_EQ(c.d_reason, textOf(started, "reason"));
        EXPECT_EQ("host1:1", textOf(started, "receivedFrom/address"));
        if (c.d_operationType == SubscriptionManager::e_RESUBSCRIBE) {
            EXPECT_EQ("33", textOf(started, "resubscriptionId"));
            EXPECT_EQ("//s/x/t?f=a", subscription->subscriptionString());
        }
        if (c.d_operationType == SubscriptionManager::e_SUBSCRIBE) {
            // A new subscription has no stream to replace, so the data set becomes part of it at
            // once, before the open has been answered.
            ASSERT_EQ(1u, subscription->d_dataSets.size());
            EXPECT_EQ("//s/x/u0", subscription->d_dataSets[0]->d_uts);
        }
        else {
            // The old data set carries the update naming its replacement.
            ASSERT_NE(nullptr, subscription->d_dataSets[0]->d_ongoingUpdate);
            EXPECT_EQ(1u, subscription->d_dataSets[0]->d_ongoingUpdate->d_dataSets.size());
        }
    }
}

// Each case changes the subscription between the sending and the answer, so that a successful
// answer has become outdated. The element must then be dropped without a message, without an open
// and without moving the subscription to e_SUBSCRIBED.
TEST(ResolveAndRouteResultTest, DroppedElementsPublishAndSendNothing)
{
    struct Case {
        const char* d_name;
        int d_operationType;
    };
    // The operation type is part of each case. A changed topic is tried with a re-resolution and
    // an update in progress with a reroute, while the first two cases are plain subscriptions.
    const Case cases[] = {{"cancelled", SubscriptionManager::e_SUBSCRIBE},
                          {"moved", SubscriptionManager::e_SUBSCRIBE},
                          {"other topic", SubscriptionManager::e_RERESOLVE},
                          {"refusing", SubscriptionManager::e_REROUTE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        subscriptionManagerTest::logs().clear();
        ResultsFixture fixture;
        auto subscription = fixture.add("//s/x/t", 1);
        // The request has to be sent before the subscription is altered. Altering it first would
        // test the sending side instead of the check made when the answer arrives.
        const auto ids = fixture.send({subscription}, c.d_operationType);
        const std::string name = c.d_name;
        if (name == "cancelled") {
            subscription->d_state = SubscriptionInfo::e_CANCELLED;
        }
        else if (name == "moved") {
            // The request went out on (1, 1) but the subscription now belongs to (2, 1), so an
            // answer from the old connection no longer applies to it.
            subscription->d_connectionContext = k_OTHER;
        }
        else if (name == "other topic") {
            // Replaces the topic while the answer for "//s/x/t" is outstanding. The routing in
            // that answer is for the old topic and must not be applied to the new one.
            subscription->d_requestInfo->d_topic = std::make_shared<const std::string>("//s/x/n");
        }
        else {
            auto dataSet = subscription->addDataSet(fixture.d_service, "u", k_CONNECTION, 7, 70);
            // The data set is already being rerouted and can hold one ongoing update, so it
            // refuses a second one. The expected log text names the operation in progress,
            // "reroute".
            dataSet->startUpdate(DataSetInfo_OngoingUpdate::e_REROUTE, {});
        }
        const std::size_t sent = fixture.d_harness.d_bundler->entries().size();
        fixture.manager().handleResolveAndRouteResult(RequestResult::FINAL_RESPONSE,
                                                      {entryWith(ids[0], routedTo({"r1"}))},
                                                      nullptr);
        EXPECT_TRUE(published(fixture.d_harness).empty());
        EXPECT_EQ(sent, fixture.d_harness.d_bundler->entries().size());
        EXPECT_NE(SubscriptionInfo::e_SUBSCRIBED, subscription->d_state);
        if (name == "refusing") {
            // The two literals join without a space, so the expected text reads "(UTS: u).Current
            // ongoing operation: reroute".
            EXPECT_TRUE(logged(foundation::Severity::e_DEBUG,
                               "Ignore ResolveAndRoute response for DataSet (UTS: u)."
                               "Current ongoing operation: reroute")) << allLogged();
        }
    }
}

// The answer is a success, but its route cannot be followed. The outcome depends on whether the
// manager may route the stream again, which takes an unflagged subscription and a selector handle.
TEST(ResolveAndRouteResultTest, DataSetWithoutConnection)
{
    // The router "r9" has no connection: the data set is re-routed, or,
    // without selector handles or for a flagged subscription, the
    // subscription ends with "Empty route".
    struct Case {
        bool d_flagged;
        bool d_withHandles;
        std::vector<std::string> d_published;  // type and description
        std::vector<std::string> d_sent;
    };
    // In the third row both messages appear in sequence: the start is published, and then the
    // stream turns out to have no way to be re-routed. A flagged subscription is ended before any
    // start is announced, so its message is a SubscriptionFailure rather than a
    // SubscriptionTerminated.
    const Case cases[] = {
        {false, true, {"SubscriptionStarted"}, {"route"}},
        {true, true, {"SubscriptionFailure Empty route"}, {}},
        {false, false, {"SubscriptionStarted", "SubscriptionTerminated Empty route"}, {}},
        {true, false, {"SubscriptionFailure Empty route"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.d_flagged ? "flagged" : "") +
                     (c.d_withHandles ? " handles" : " no handles"));
        ResultsFixture fixture;
        auto subscription = fixture.add("//s/x/t", 1, c.d_flagged);
        const auto ids =
            fixture.send({subscription}, SubscriptionManager::e_SUBSCRIBE, c.d_withHandles);
        const std::size_t sent = fixture.d_harness.d_bundler->entries().size();
        fixture.manager().handleResolveAndRouteResult(RequestResult::FINAL_RESPONSE,
                                                      {entryWith(ids[0], routedTo({"r9"}))},
                                                      nullptr);
        std::vector<std::string> texts;
        for (const Published& p : published(fixture.d_harness)) {
            // SubscriptionStarted is compared by type alone because its reason is not stored as a
            // description. The other types are joined with theirs, giving texts such as
            // "SubscriptionFailure Empty route".
            texts.push_back(p.d_type == "SubscriptionStarted" ? p.d_type
                                                               : p.d_type + " " + p.d_description);
            if (p.d_type != "SubscriptionStarted") {
                EXPECT_EQ("-1", p.d_code);
            }
        }
        EXPECT_EQ(c.d_published, texts);
        EXPECT_EQ(c.d_sent, fixture.kindsSince(sent));
        if (c.d_withHandles && !c.d_flagged) {
            // Re-routed without elimination: one copy of the connectivity
            // handle for both halves.
            EXPECT_EQ(std::vector<std::string>{"copy 101->500"}, fixture.d_selector->d_calls);
        }
    }
}

// ---- Route results ----

api::protocol::RouteResult routeTo(const std::string& router)
{
    // Wraps the router name as a successful answer to a single route request. Whether it can be
    // followed depends on the fixture's map: "r1" leads to (1, 1), "r9" to no connection.
    api::protocol::RouteResult result;
    api::protocol::RouteSuccess& success = result.choice().makeRouteResult();
    api::protocol::RouteSuccessRoute route;
    route.routerId() = api::String(router);
    success.route() = route;
    return result;
}

api::protocol::RouteResult routeFailed()
{
    api::protocol::RouteResult result;
    // Only the code is set. A route error is not passed on to the subscriber in these tests but
    // answered with another route request, so no message text is needed.
    result.choice().makeError().code() = 3;
    return result;
}

// One data set of a subscription in flight as a RouteRequest (handle 100
// for both halves); a reroute replaces `old` on `oldConnection`.
struct RouteFixture : ResultsFixture {
    std::shared_ptr<SubscriptionInfo> d_subscription;
    // Stays null unless the fixture is built for e_REROUTE, so only reroute tests may use it.
    std::shared_ptr<DataSetInfo> d_old;
    std::shared_ptr<DataSetInfo> d_new;
    std::int64_t d_resultId = 0;
    std::size_t d_sent = 0;

    // The default for oldConnection is (2, 1), so a route to "r1" means a real move. Passing (1,
    // 1) instead creates a reroute whose target is the connection already in use.
    explicit RouteFixture(int operationType, bool flagged = false,
                          const ConnectionContext& oldConnection = k_OTHER)
    {
        d_subscription = add("//s/x/t", 1, flagged);
        // Established rather than pending, which shows in the message type: a failure here is
        // published as SubscriptionTerminated, whereas the pending subscription in the last route
        // test gets a SubscriptionFailure.
        d_subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        SubscriptionManager::DataSetContext context;
        context.d_subscription = d_subscription;
        if (operationType == SubscriptionManager::e_REROUTE) {
            d_old = d_subscription->addDataSet(d_service, "u", oldConnection, 7, 70);
            // The replacement is not added to the subscription. It is reachable only through the
            // old data set's update, so the subscription's own list still holds d_old alone. Its
            // connection (-2, 0) is a placeholder until a route has been found.
            d_new = std::make_shared<DataSetInfo>(nullptr, "u", "9", ConnectionContext(-2, 0),
                                                  -1, -1, 1);
            d_old->startUpdate(DataSetInfo_OngoingUpdate::e_REROUTE, {d_new});
            context.d_replacedDataSets = {d_old};
        }
        else {
            // Without a stream to replace, the data set is added to the subscription at once,
            // again with the placeholder connection (-2, 0). The "routed" case checks that this
            // becomes (1, 1).
            d_new = d_subscription->addDataSet(d_service, "u", ConnectionContext(-2, 0), -1, -1);
        }
        context.d_dataSet = d_new;
        SubscriptionManager::RouteWork work;
        work.emplace(1, context);
        // Handle 100 fills both the low and the high half. With equal halves one copy serves both,
        // which is why a timeout is expected to record "copy 100->500" and one elimination, and
        // not the two copies seen with 100 and 101.
        manager().sendRouteRequests(work, nullptr, "", operationType, d_service,
                                    100 | (std::uint64_t(100) << 32),
                                    manager().createStatusEventList(3));
        const auto entries = d_harness.d_bundler->entries();
        // The fixture's route request is the only one sent so far, so the last entry is the one to
        // be answered. d_sent counts it in, and kindsSince(d_sent) starts with the manager's
        // reaction.
        d_resultId = entries.back().d_resultId;
        d_sent = entries.size();
    }

    // Without a result argument the entry keeps its result unset, which stands for a failed
    // request. Calling it twice would deliver the second answer for an id that is no longer known.
    void answer(RequestResult::Type type,
                const std::optional<api::protocol::RouteResult>& result = std::nullopt)
    {
        Bundler::ResultIdAndResult<api::protocol::RouteResult> entry;
        entry.resultId = d_resultId;
        if (result) {
            entry.result = *result;
        }
        manager().handleRouteResult(type, {entry}, nullptr);
    }
};

// Runs an initial route request through each kind of answer. Most failures lead to another route
// request, so the table checks how the selector handle was narrowed first: by endpoint after a
// communication failure, by domain after an error from the backend, and not at all when the named
// router merely has no connection.
TEST(RouteResultTest, OutcomesByResult)
{
    struct Case {
        const char* d_name;
        RequestResult::Type d_type;
        std::optional<api::protocol::RouteResult> d_result;
        std::vector<std::string> d_selector;
        std::vector<std::string> d_sent;
        const char* d_failure;
    };
    // FINAL_RESPONSE appears with and without a result on purpose. Without one it counts as
    // unrecoverable, like AUTH_FAILURE; with one it may open the stream or route again. The
    // unknown type 7 again has no visible effect beyond removing the request.
    const Case cases[] = {
        {"timeout", RequestResult::TIMEOUT, std::nullopt, {"copy 100->500", "endpoint 500"},
         {"route"}, nullptr},
        {"io error", RequestResult::IO_ERROR, std::nullopt, {"copy 100->500", "endpoint 500"},
         {"route"}, nullptr},
        {"error comm", RequestResult::ERROR_COMM, std::nullopt,
         {"copy 100->500", "endpoint 500"}, {"route"}, nullptr},
        {"auth failure", RequestResult::AUTH_FAILURE, std::nullopt, {}, {},
         "Unrecoverable error encountered for RouteRequest"},
        {"final without result", RequestResult::FINAL_RESPONSE, std::nullopt, {}, {},
         "Unrecoverable error encountered for RouteRequest"},
        {"unknown type", static_cast<RequestResult::Type>(7), std::nullopt, {}, {}, nullptr},
        {"error", RequestResult::FINAL_RESPONSE, routeFailed(), {"copy 100->500", "domain 500"},
         {"route"}, nullptr},
        {"routed", RequestResult::FINAL_RESPONSE, routeTo("r1"), {"copy 100->500"}, {"open"},
         nullptr},
        // "r9" has no connection but the connectivity is still reachable.
        {"disconnected route", RequestResult::FINAL_RESPONSE, routeTo("r9"),
         {"copy 100->500"}, {"route"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        subscriptionManagerTest::logs().clear();
        RouteFixture fixture(SubscriptionManager::e_SUBSCRIBE);
        fixture.answer(c.d_type, c.d_result);
        EXPECT_EQ(c.d_selector, fixture.d_selector->d_calls);
        EXPECT_EQ(c.d_sent, fixture.kindsSince(fixture.d_sent));
        EXPECT_FALSE(fixture.manager().hasRouteRequest(fixture.d_resultId));
        const auto messages = published(fixture.d_harness);
        if (c.d_failure) {
            ASSERT_EQ(1u, messages.size());
            EXPECT_EQ("SubscriptionTerminated", messages[0].d_type);
            EXPECT_EQ(c.d_failure, messages[0].d_description);
            EXPECT_EQ("-1", messages[0].d_code);
        }
        else {
            EXPECT_TRUE(messages.empty());
        }
        // The route fixes the connection of the data set as well as that of the open. Both are
        // checked, because an open on one connection with a data set recorded on another would
        // make the later answer look outdated.
        if (std::string(c.d_name) == "routed") {
            EXPECT_EQ(k_CONNECTION, fixture.d_new->d_connectionContext);
            EXPECT_EQ(k_CONNECTION, fixture.d_harness.d_bundler->entries().back().d_context);
        }
    }
}

TEST(RouteResultTest, RerouteEndsOnlyALostStreamAndSkipsTheSameConnection)
{
    // An unrecoverable failure of a reroute is harmless as long as the old stream still runs. Only
    // when d_rerouteFlag marks the old data set as lost is one message published.
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost);
        RouteFixture fixture(SubscriptionManager::e_REROUTE);
        fixture.d_old->d_rerouteFlag = lost;
        fixture.answer(RequestResult::AUTH_FAILURE);
        EXPECT_EQ(lost ? 1u : 0u, published(fixture.d_harness).size());
    }
    // The route names the connection the replaced data set is on already.
    RouteFixture fixture(SubscriptionManager::e_REROUTE, false, k_CONNECTION);
    fixture.answer(RequestResult::FINAL_RESPONSE, routeTo("r1"));
    EXPECT_TRUE(fixture.kindsSince(fixture.d_sent).empty());
    EXPECT_EQ(std::vector<std::shared_ptr<DataSetInfo>>{fixture.d_old},
              fixture.d_subscription->d_dataSets);
}

// Delivers a timeout, which for a normal element copies handle 100 and sends a new route request.
// For these three the element is no longer wanted or was not expected, and neither a copy, a
// request nor a message may result.
TEST(RouteResultTest, IgnoredElements)
{
    // The loop variable is a std::string built from each literal, so the comparisons below test
    // the content.
    for (const std::string name : {"flagged", "cancelled", "unwanted"}) {
        SCOPED_TRACE(name);
        subscriptionManagerTest::logs().clear();
        // A terminate-on-failover subscription is not supposed to wait for a route answer. The
        // manager reports this one as unexpected at INFO and leaves it otherwise alone.
        RouteFixture fixture(SubscriptionManager::e_SUBSCRIBE, name == "flagged");
        if (name == "cancelled") {
            fixture.d_subscription->d_state = SubscriptionInfo::e_CANCELLED;
        }
        else if (name == "unwanted") {
            // Takes the data set out of the subscription while its route request is still in
            // flight. The request's context keeps a pointer to it, so the handler has to check
            // that the subscription still lists it.
            fixture.d_subscription->removeDataSet(fixture.d_new);
        }
        fixture.answer(RequestResult::TIMEOUT);
        EXPECT_TRUE(fixture.kindsSince(fixture.d_sent).empty());
        EXPECT_TRUE(fixture.d_selector->d_calls.empty());
        EXPECT_TRUE(published(fixture.d_harness).empty());
        if (name == "flagged") {
            std::ostringstream connection;
            connection << k_CONNECTION;
            EXPECT_TRUE(logged(foundation::Severity::e_INFO,
                               "Unexpected Route response. Topic: //s/x/t Dataset UTS: u "
                               "Connection: " +
                                   connection.str()))
                << allLogged();
        }
    }
}

TEST(RouteResultTest, WithoutSelectorHandlesAFailedRouteEndsTheSubscription)
{
    ResultsFixture fixture;
    // Stays pending, unlike the subscription in RouteFixture, hence the SubscriptionFailure
    // expected at the end.
    auto subscription = fixture.add("//s/x/t", 1);
    SubscriptionManager::DataSetContext context;
    context.d_subscription = subscription;
    context.d_dataSet =
        subscription->addDataSet(fixture.d_service, "u", ConnectionContext(-2, 0), -1, -1);
    SubscriptionManager::RouteWork work;
    work.emplace(1, context);
    // Passing std::nullopt for the handles makes a retry impossible. The same timeout that leads
    // to a new route request in the table above therefore ends the subscription here, with a text
    // about the missing connection.
    fixture.manager().sendRouteRequestsNow(work, nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                                           fixture.d_service, k_CONNECTION, {"r1"},
                                           std::nullopt);
    const std::size_t sent = fixture.d_harness.d_bundler->entries().size();
    Bundler::ResultIdAndResult<api::protocol::RouteResult> entry;
    entry.resultId = fixture.d_harness.d_bundler->entries().back().d_resultId;
    fixture.manager().handleRouteResult(RequestResult::TIMEOUT, {entry}, nullptr);
    EXPECT_TRUE(fixture.kindsSince(sent).empty());
    const auto messages = published(fixture.d_harness);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("SubscriptionFailure", messages[0].d_type);
    EXPECT_EQ("No connection to send routable request", messages[0].d_description);
}

// ---- Open results ----

// Routes down as set by the test; nothing else.
class RouteDownMap : public ServiceAvailabilityMap {
  public:
    // Leaves the output vector untouched, so a caller finds no connections added by this map.
    void availableConnections(std::vector<ConnectionContext>*, const std::vector<int>&) override
    {
    }
    void removeConnection(const ConnectionContext&) override {}
    // Neither the connection nor the number passed is looked at. One flag answers for every route,
    // which is enough because the open tests use a single connection and service.
    void setRouteUp(const ConnectionContext&, std::uint32_t) override { d_down = false; }
    void setRouteDown(const ConnectionContext&, std::uint32_t) override { d_down = true; }
    bool getDomains(HostLayer::DomainList*, std::uint32_t,
                    const std::shared_ptr<const UserHandleImpl>&) override
    {
        return false;
    }
    bool isRouteDown(const ConnectionContext&, std::uint32_t) override { return d_down; }
    // Atomic, so that the test may change it while another thread asks for it without a data race.
    std::atomic<bool> d_down{false};
};

// A manager over the harness's collaborators and a map of routes down, with
// the recording selector; a subscription (SUBSCRIBED) with data set N on
// (1, 1) in flight as an OpenRequest under handle 100.
struct OpenFixture : ResultsFixture {
    std::shared_ptr<RouteDownMap> d_routes = std::make_shared<RouteDownMap>();
    // A second manager next to the harness's own. The inherited manager(), add() and send() still
    // reach the harness's manager, so open tests must go through this member. It is declared after
    // d_routes and is thus destroyed before the fixture lets go of the map.
    std::unique_ptr<SubscriptionManager> d_manager;
    std::shared_ptr<SubscriptionInfo> d_subscription;
    std::shared_ptr<DataSetInfo> d_new;
    std::int64_t d_resultId = 0;
    std::size_t d_sent = 0;

    explicit OpenFixture(bool flagged = false)
    {
        SubscriptionManagerHarness& h = d_harness;
        // Both managers share the harness's bundler and status publisher, so published() and
        // kindsSince() also see what the second one does. The map of routes has to be exchanged
        // before the manager is constructed from these components.
        SubscriptionManagerComponents components = h.components();
        components.d_serviceAvailabilityMap = d_routes;
        d_manager = std::make_unique<SubscriptionManager>(components);
        d_manager->setEndpointSelector(d_selector);
        // Created directly instead of through add(), which would register the subscription with
        // the harness's manager, where the one under test could not find it.
        d_subscription = pendingSubscription("//s/x/t", 1, flagged);
        d_subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        d_manager->subscriptionCorrelation()->add(d_subscription->d_correlationId,
                                                  d_subscription);
        // The data set is already assigned to the connection its open goes out on. Its -1, -1 stay
        // until the answer supplies a stream id and a stream handle.
        d_new = d_subscription->addDataSet(d_service, "u", k_CONNECTION, -1, -1);
    }

    // Sends the opens of `dataSets` (each replacing `replaced`) on (1, 1).
    std::vector<std::int64_t> open(const std::vector<std::shared_ptr<DataSetInfo>>& dataSets,
                                   int operationType,
                                   const std::vector<std::shared_ptr<DataSetInfo>>& replaced = {})
    {
        SubscriptionManager::OpenWork work;
        for (const auto& dataSet : dataSets) {
            // All data sets go under one connection key and keep their order, so ids[i] returned
            // below belongs to dataSets[i].
            work[k_CONNECTION].push_back(
                SubscriptionManager::DataSetContext{dataSet, d_subscription, replaced});
        }
        d_manager->sendOpenRequests(work, nullptr, "", operationType, d_service, 100);
        std::vector<std::int64_t> ids;
        const auto entries = d_harness.d_bundler->entries();
        // Counts back from the end by the number of data sets, which relies on one bundler entry
        // per data set. With three earlier entries and two data sets, size is 5 and the loop
        // covers indexes 3 and 4.
        for (std::size_t i = entries.size() - dataSets.size(); i < entries.size(); ++i) {
            ids.push_back(entries[i].d_resultId);
        }
        d_sent = entries.size();
        return ids;
    }

    void answer(std::int64_t id, RequestResult::Type type,
                const std::optional<api::protocol::OpenResult>& result = std::nullopt)
    {
        Bundler::ResultIdAndResult<api::protocol::OpenResult> entry;
        entry.resultId = id;
        if (result) {
            entry.result = *result;
        }
        d_manager->handleOpenResult(type, {entry}, nullptr);
    }

    // Closing a stream goes through the harness's proxy and not the bundler, so kindsSince() does
    // not show it. This count is what reveals a stream that was opened and then given back.
    std::size_t closeRequests() const { return d_harness.d_proxy->sentMessages().size(); }
};

api::protocol::OpenResult openedAs(std::int64_t streamId, std::int64_t handle)
{
    api::protocol::OpenResult result;
    api::protocol::Opened& opened = result.choice().makeOpened();
    opened.streamId() = streamId;
    opened.streamHandle() = handle;
    return result;
}

// The category is left unset, as the open tests look only at the description; "no entitlement" is
// expected in the published termination.
api::protocol::OpenResult openFailed()
{
    api::protocol::OpenResult result;
    api::protocol::Error& error = result.choice().makeError();
    error.code() = 12;
    error.message() = api::String("no entitlement");
    return result;
}

// An open differs from a route in that a successful answer leaves a live stream behind. If the
// subscription or data set has gone by then, or the route is down, the stream must be closed
// again, which d_closed counts.
TEST(OpenResultTest, OutcomesByResult)
{
    struct Case {
        const char* d_name;
        RequestResult::Type d_type;
        std::optional<api::protocol::OpenResult> d_result;
        bool d_flagged;
        std::vector<std::string> d_published;  // type and description
        std::vector<std::string> d_sent;        // routable requests after the open
        std::size_t d_closed;                   // close requests
    };
    const char* k_ACTIVATED = "SubscriptionStreamsActivated";
    // An open stream on a route that is down is closed and, if the subscription is not flagged,
    // routed again: one route request and one close. ERROR_COMM does not re-route here, unlike in
    // the route tests; it ends the subscription, or is dropped when the data set has since moved
    // to another connection.
    const Case cases[] = {
        {"opened", RequestResult::FINAL_RESPONSE, openedAs(5, 55), false, {k_ACTIVATED}, {}, 0},
        {"unwanted", RequestResult::FINAL_RESPONSE, openedAs(5, 55), false, {}, {}, 1},
        {"cancelled", RequestResult::FINAL_RESPONSE, openedAs(5, 55), false, {}, {}, 1},
        {"timeout", RequestResult::TIMEOUT, std::nullopt, false, {}, {"route"}, 0},
        {"io error", RequestResult::IO_ERROR, std::nullopt, false, {}, {"route"}, 0},
        {"timeout flagged", RequestResult::TIMEOUT, std::nullopt, true,
         {"SubscriptionTerminated IO_ERROR or TIMEOUT for terminateOnFailover subscription."},
         {}, 0},
        {"error comm", RequestResult::ERROR_COMM, std::nullopt, false,
         {"SubscriptionTerminated Unrecoverable error encountered for OpenRequest."}, {}, 0},
        {"error comm, moved", RequestResult::ERROR_COMM, std::nullopt, false, {}, {}, 0},
        {"error", RequestResult::FINAL_RESPONSE, openFailed(), false,
         {"SubscriptionTerminated no entitlement"}, {}, 0},
        {"route down", RequestResult::FINAL_RESPONSE, openedAs(5, 55), false, {}, {"route"}, 1},
        {"route down flagged", RequestResult::FINAL_RESPONSE, openedAs(5, 55), true,
         {"SubscriptionTerminated ROUTE_DOWN before OpenRequest for terminateOnFailover "
          "subscription."},
         {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        subscriptionManagerTest::logs().clear();
        OpenFixture fixture(c.d_flagged);
        // Sent before the case alters anything, so each change falls between the request and its
        // answer.
        const auto ids = fixture.open({fixture.d_new}, SubscriptionManager::e_SUBSCRIBE);
        const std::string name = c.d_name;
        if (name == "unwanted") {
            fixture.d_subscription->removeDataSet(fixture.d_new);
        }
        else if (name == "cancelled") {
            fixture.d_subscription->d_state = SubscriptionInfo::e_CANCELLED;
        }
        else if (name == "error comm, moved") {
            // The failure concerns (1, 1), but the data set is now on (2, 1). Ending the
            // subscription for it would tear down a stream that the failure does not touch.
            fixture.d_new->d_connectionContext = k_OTHER;
        }
        else if (name.rfind("route down", 0) == 0) {
            // The prefix test covers both the plain and the flagged case. The flag is set after
            // the open went out and before its answer, so the handler learns of it only when it
            // processes the answer.
            fixture.d_routes->d_down = true;
        }
        fixture.answer(ids[0], c.d_type, c.d_result);

        std::vector<std::string> texts;
        for (const Published& p : published(fixture.d_harness)) {
            texts.push_back(p.d_type == k_ACTIVATED ? p.d_type
                                                    : p.d_type + " " + p.d_description);
        }
        EXPECT_EQ(c.d_published, texts);
        EXPECT_EQ(c.d_sent, fixture.kindsSince(fixture.d_sent));
        EXPECT_EQ(c.d_closed, fixture.closeRequests());
        // Leaves out the "route down" case, which also sends a route request but in answer to a
        // FINAL_RESPONSE; its selector calls are not checked here.
        if (c.d_sent == std::vector<std::string>{"route"} && c.d_type != RequestResult::FINAL_RESPONSE) {
            // Re-routed with the open's connection eliminated.
            EXPECT_EQ((std::vector<std::string>{"copy 100->500", "endpoint 500"}),
                      fixture.d_selector->d_calls);
        }
        if (name == "opened") {
            EXPECT_EQ(5, fixture.d_new->d_streamId);
            EXPECT_EQ(55, fixture.d_new->d_streamHandle);
            EXPECT_EQ("Subscriber made a subscription",
                      textOf(*published(fixture.d_harness)[0].d_message, "reason"));
        }
    }
}

// One old stream is split into two replacements that open one after the other. The first
// successful open makes the switch for the whole group, so the second must not close or deactivate
// the old stream again.
TEST(OpenResultTest, FirstReplacementSwapsInAllAndALaterOneOnlyActivates)
{
    subscriptionManagerTest::logs().clear();
    OpenFixture fixture;
    // The old data set O on another connection is rerouted to N1 and N2.
    auto& subscription = *fixture.d_subscription;
    // Removes the data set the fixture created, so that the list holds only the old one when the
    // reroute begins.
    subscription.clearDataSets();
    auto old = subscription.addDataSet(fixture.d_service, "u", k_OTHER, 7, 70);
    old->d_activationState = 0;
    auto n1 = fixture.d_manager->copyDataSetToConnection(subscription, *old, k_CONNECTION);
    auto n2 = fixture.d_manager->copyDataSetToConnection(subscription, *old, k_CONNECTION);
    old->startUpdate(DataSetInfo_OngoingUpdate::e_REROUTE, {n1, n2});
    // Each of the two opens names the old data set as the one it replaces. Either answer could
    // come first, and whichever does has to carry out the switch.
    const auto ids = fixture.open({n1, n2}, SubscriptionManager::e_REROUTE, {old});

    fixture.answer(ids[0], RequestResult::FINAL_RESPONSE, openedAs(1, 11));
    // The second replacement is listed as well although its own open is still unanswered. The old
    // data set is gone from the list at the same moment.
    EXPECT_EQ((std::vector<std::shared_ptr<DataSetInfo>>{n1, n2}), subscription.d_dataSets);
    EXPECT_TRUE(logged(foundation::Severity::e_DEBUG, "Closing stream handles for 1 datasets."))
        << allLogged();
    // The handle is reset once it has been handed over for closing. The later answer also names
    // this data set as replaced, and the reset leaves it nothing to close, as the "0 datasets"
    // message below shows.
    EXPECT_EQ(-1, old->d_streamHandle);
    auto messages = published(fixture.d_harness);
    ASSERT_EQ(2u, messages.size());
    // The order matters to a subscriber: the old stream is reported as gone before the new one is
    // announced.
    EXPECT_EQ("SubscriptionStreamsDeactivated", messages[0].d_type);
    EXPECT_EQ("SubscriptionStreamsActivated", messages[1].d_type);
    EXPECT_EQ("Backend requested reroute", textOf(*messages[1].d_message, "reason"));

    // Cleared so that the messages searched below can only come from the second answer.
    subscriptionManagerTest::logs().clear();
    fixture.answer(ids[1], RequestResult::FINAL_RESPONSE, openedAs(2, 22));
    EXPECT_EQ((std::vector<std::shared_ptr<DataSetInfo>>{n1, n2}), subscription.d_dataSets);
    EXPECT_TRUE(logged(foundation::Severity::e_DEBUG, "Closing stream handles for 0 datasets."));
    messages = published(fixture.d_harness);
    // One message more than before: the second stream's activation, without another deactivation.
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("SubscriptionStreamsActivated", messages[2].d_type);
}

TEST(OpenResultTest, WithoutSelectorHandlesNoHandleIsCopiedOrReleased)
{
    // A resolve-and-route sent on a named connection without selector
    // handles routes its stream to "r1"; the open that follows has no
    // handle either. Whatever becomes of the open, the manager copies and
    // releases only handles it was given, each once; a re-route, which
    // would need a handle, ends the subscription as a route without
    // handles does.
    struct Case {
        const char* d_name;
        std::optional<RequestResult::Type> d_answer;  // none: left unanswered
        std::vector<std::string> d_published;        // type and description
        std::vector<std::string> d_sent;             // routable requests after the open
    };
    const Case cases[] = {
        {"unanswered", std::nullopt, {"SubscriptionStarted"}, {}},
        {"opened", RequestResult::FINAL_RESPONSE,
         {"SubscriptionStarted", "SubscriptionStreamsActivated"}, {}},
        {"timeout", RequestResult::TIMEOUT,
         {"SubscriptionStarted", "SubscriptionTerminated No connection to send routable request"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        // Created outside the inner block so that it outlives the fixture. Its balance can only be
        // judged after the manager has given up the handles it still held.
        const auto selector = std::make_shared<testing_support::BalancingSelector>();
        selector->script(EndpointSelector::SELECTED, k_CONNECTION, EndpointSelector::SELECTED,
                         {PointOfPresenceId("r1")});
        {
            ResultsFixture fixture;
            // Replaces the recording selector that the fixture's constructor installed, so that
            // copies and releases are now counted against each other.
            fixture.manager().setEndpointSelector(selector);
            auto subscription = fixture.add("//s/x/t", 1);
            const auto ids = fixture.send({subscription}, SubscriptionManager::e_SUBSCRIBE,
                                          false);
            fixture.manager().handleResolveAndRouteResult(
                RequestResult::FINAL_RESPONSE, {entryWith(ids[0], routedTo({"r1"}))}, nullptr);
            // Index 0 holds the resolve-and-route request, so index 1 is the open that its answer
            // triggered.
            ASSERT_EQ(std::vector<std::string>{"open"}, fixture.kindsSince(1));
            const std::size_t sent = fixture.d_harness.d_bundler->entries().size();
            // In the unanswered case the open is still in flight when the fixture is destroyed,
            // which tests the release of handles during tear-down.
            if (c.d_answer) {
                Bundler::ResultIdAndResult<api::protocol::OpenResult> entry;
                entry.resultId = fixture.d_harness.d_bundler->entries().back().d_resultId;
                // Only a final response brings an opened stream. For the timeout the result stays
                // unset, and the missing handle turns the intended re-route into a termination.
                if (*c.d_answer == RequestResult::FINAL_RESPONSE) {
                    entry.result = openedAs(5, 55);
                }
                fixture.manager().handleOpenResult(*c.d_answer, {entry}, nullptr);
            }
            std::vector<std::string> texts;
            for (const Published& p : published(fixture.d_harness)) {
                texts.push_back(p.d_type == "SubscriptionTerminated"
                                    ? p.d_type + " " + p.d_description
                                    : p.d_type);
            }
            EXPECT_EQ(c.d_published, texts);
            EXPECT_EQ(c.d_sent, fixture.kindsSince(sent));
        }
        // The manager and its requests are gone.
        EXPECT_TRUE(selector->balanced());
    }
}

}  // namespace qvlink::subscriptionResultsTest
