// The subscription manager's direct requests: SubscriptionRequests sent on
// one connection choice per run of a service, the failures of those
// without an authorized connection in one event, ResubscriptionRequests on
// the first data set's stream (skipped without one), the per-service log
// of what was sent, and the results of those requests and of
// desubscriptions.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/securelogger.h"
#include "foundation/logging/severity.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/services/serviceimpl.h"
#include "src/platform/platformconnection.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/logcapture.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionSendTest {

using subscriptionManagerTest::loggedAt;
using testing_support::SubscriptionManagerHarness;
using testing_support::textOf;

// Compares whole lines, so a logged line with extra text before or after does not count. Tests
// expect exactly 1, which proves both that the message was written and that it was not repeated.
int countLogged(int severity, const std::string& text)
{
    int count = 0;
    for (const std::string& line : loggedAt(severity)) {
        count += line == text ? 1 : 0;
    }
    return count;
}

// Stands in for a service's subscription data log and keeps what it is given, as pairs of severity
// and text in call order.
class RecordingSecureLogger : public foundation::SecureLogger {
  public:
    int log(int severity, const char* text) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // The text is copied into a std::string here, so the record stays valid after the caller's
        // buffer is gone.
        d_records.emplace_back(severity, text);
        return 0;
    }
    // Returns a copy taken under the lock, so a test can index the records without holding the
    // mutex while more are logged.
    std::vector<std::pair<int, std::string>> records() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_records;
    }

  private:
    // Mutable because records() is const and still has to lock it.
    mutable std::mutex d_mutex;
    std::vector<std::pair<int, std::string>> d_records;
};

// Builds a subscription that the manager does not know yet. Tests that need it found by
// correlation id add it to subscriptionCorrelation() themselves, before sending.
std::shared_ptr<SubscriptionInfo> subscriptionOf(const std::string& topic, std::uint64_t id,
                                                 int state = SubscriptionInfo::e_NEW)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>(topic);
    auto subscription =
        std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false, nullptr);
    // The state is written straight to the field after construction, so a test can start from
    // SUBSCRIBED without a request or a result having gone through the manager.
    subscription->d_state = state;
    return subscription;
}

// Uses the id's own stream output, so the expected log texts follow its format instead of
// repeating it as a literal.
std::string printed(const CorrelationId& id)
{
    std::ostringstream text;
    text << id;
    return text.str();
}

// Two services, //s/a on (1, 1) with its own subscription data log, //s/b
// on (2, 1); //s/c has no connection.
struct SendFixture {
    SendFixture()
    {
        // Just this service gets a data log, so a record in d_aLog can come from subscriptions of
        // //s/a alone; tests also send for //s/b to show that it adds nothing there.
        d_a->setSecureLogger(d_aLog);
        // The three services are all known to the service manager, and the two calls below give a
        // connection to d_a and d_b. What sets //s/c apart is therefore the missing connection,
        // not a missing service.
        for (const auto& service : {d_a, d_b, d_c}) {
            d_harness.d_serviceManager->add(service);
        }
        d_harness.d_serviceConnectionView->setConnectionForService(d_onA, d_a);
        d_harness.d_serviceConnectionView->setConnectionForService(d_onB, d_b);
    }

    // The capture exists before the manager takes its log category.
    bool d_logsCleared = (subscriptionManagerTest::logs().clear(), true);
    // Must stay declared after d_logsCleared: members are initialised in declaration order, and
    // this one builds the manager.
    SubscriptionManagerHarness d_harness;
    std::shared_ptr<ServiceImpl> d_a = std::make_shared<ServiceImpl>("//s/a", 11);
    std::shared_ptr<ServiceImpl> d_b = std::make_shared<ServiceImpl>("//s/b", 22);
    std::shared_ptr<ServiceImpl> d_c = std::make_shared<ServiceImpl>("//s/c", 33);
    std::shared_ptr<RecordingSecureLogger> d_aLog = std::make_shared<RecordingSecureLogger>();
    // The two contexts must differ, since tests compare them to tell which service's connection a
    // request was sent on.
    ConnectionContext d_onA{1, 1};
    ConnectionContext d_onB{2, 1};
};

TEST(SendSubscriptionTest, SentPerServiceWithTheLogAndOneFlush)
{
    SendFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    SubscriptionManager::SubscriptionMultimap set;
    // The topics go in sorted, with the two of //s/a next to each other. The expected entries, the
    // state loop and the log text below rely on iteration giving this same order.
    set.emplace("//s/a/t1", subscriptionOf("//s/a/t1", 1));
    set.emplace("//s/a/t2", subscriptionOf("//s/a/t2", 2, SubscriptionInfo::e_SUBSCRIBED));
    set.emplace("//s/b/t3", subscriptionOf("//s/b/t3", 3));

    // The label has two lines. Each entry is expected to carry "f1", the part of the second line
    // behind "FeatureUsage//", and nothing of the "x" line.
    EXPECT_EQ(0, manager.sendSubscriptionRequests(set, nullptr, "x\nFeatureUsage//f1"));

    const auto entries = fixture.d_harness.d_bundler->entries();
    // An ASSERT, because the loop below indexes three entries and would read past the end of a
    // shorter vector.
    ASSERT_EQ(3u, entries.size());
    const std::pair<const char*, ConnectionContext> expected[] = {
        {"//s/a/t1", fixture.d_onA}, {"//s/a/t2", fixture.d_onA}, {"//s/b/t3", fixture.d_onB}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("subscription", entries[i].d_kind);
        EXPECT_EQ(expected[i].first, entries[i].d_topic);
        EXPECT_EQ(expected[i].second, entries[i].d_context);
        EXPECT_EQ("f1", entries[i].d_featureUsage);
        // A sent request stays registered under its result id until its result is handled; the
        // result handlers find the subscription through that id.
        EXPECT_TRUE(manager.hasSubscriptionRequest(entries[i].d_resultId));
    }
    // Three requests over two connections and still one flush: it is made once for the whole call,
    // not per service or per connection.
    EXPECT_EQ(1, fixture.d_harness.d_bundler->numFlushes());
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());

    // Sent: state 1 unless already SUBSCRIBED, flagged direct, its connection kept.
    const int states[] = {SubscriptionInfo::e_PENDING, SubscriptionInfo::e_SUBSCRIBED,
                          SubscriptionInfo::e_PENDING};
    // Walks states[] in step with the set. The middle subscription started as SUBSCRIBED and has
    // to keep that state, while the two NEW ones become PENDING.
    int i = 0;
    for (const auto& entry : set) {
        EXPECT_EQ(states[i++], entry.second->d_state) << entry.first;
        EXPECT_EQ(1, entry.second->d_routingMode);
        // Index 4 is the service's letter: in "//s/a/t1" the characters 0 to 3 are "//s/", so
        // index 4 holds 'a'.
        EXPECT_EQ(entry.first[4] == 'a' ? fixture.d_onA : fixture.d_onB,
                  entry.second->d_connectionContext);
    }

    // Only //s/a has a subscription data log: one record of both topics.
    const auto records = fixture.d_aLog->records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(128, records[0].first);
    // The heading appears once, followed by one line per subscription in the order sent. A record
    // per subscription would already fail the size check above.
    EXPECT_EQ("subscription(s) sent:\nCorrelation ID: " + printed(CorrelationId(1)) +
                  " //s/a/t1\nCorrelation ID: " + printed(CorrelationId(2)) + " //s/a/t2\n",
              records[0].second);
}

TEST(SendSubscriptionTest, FailuresWithoutAConnectionInOneEvent)
{
    struct Case {
        const char* d_name;
        std::vector<const char*> d_topics;  // ids from 1
        std::size_t d_numSent;
        std::size_t d_numFailed;
    };
    // In "all failed" nothing can be sent. In "mixed" the subscription of //s/b goes out although
    // the two of //s/c fail, so one service's missing connection does not hold back another's
    // requests.
    const Case cases[] = {
        {"all failed", {"//s/c/t1", "//s/c/t2"}, 0, 2},
        {"mixed", {"//s/b/t1", "//s/c/t2", "//s/c/t3"}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        // A new fixture for each case: its first member clears the captured logs, so the counts of
        // 1 below cover this case alone.
        SendFixture fixture;
        SubscriptionManager& manager = *fixture.d_harness.d_manager;
        SubscriptionManager::SubscriptionMultimap set;
        std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
        for (std::size_t i = 0; i < c.d_topics.size(); ++i) {
            auto subscription = subscriptionOf(c.d_topics[i], i + 1);
            // Registered under its correlation id before the send, as the failure path is expected
            // to release the ids of the failed subscriptions, which is counted at the end of the
            // case.
            manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
            subscriptions.push_back(subscription);
            set.emplace(c.d_topics[i], subscription);
        }

        manager.sendSubscriptionRequests(set, nullptr, "");

        EXPECT_EQ(c.d_numSent, fixture.d_harness.d_bundler->entries().size());
        // A flush is expected when something was sent. With no request sent, as in "all failed",
        // the bundler is not flushed at all.
        EXPECT_EQ(c.d_numSent ? 1 : 0, fixture.d_harness.d_bundler->numFlushes());
        // One choice for the run of //s/c's subscriptions.
        EXPECT_EQ(1,
                  countLogged(foundation::Severity::e_INFO,
                              "No connection found for the specified service: //s/c"));
        // Logged once although two subscriptions fail, because the failures are gathered first and
        // reported together.
        EXPECT_EQ(1, countLogged(foundation::Severity::e_WARN,
                                 "No authorized connection to send SubscriptionRequest"));
        const auto events = fixture.d_harness.d_statusPublisher->events();
        ASSERT_EQ(1u, events.size());
        // The publisher holds events through a base type, so the cast is needed to reach the
        // messages; the ASSERT below it stops the test before a null pointer is used.
        auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(3, list->eventType());
        // One event carries one message per failed subscription: two failures give a single event
        // with two messages, not two events.
        ASSERT_EQ(c.d_numFailed, list->messages().size());
        for (const auto& message : list->messages()) {
            EXPECT_EQ("SubscriptionFailure", std::string(message->messageType().view()));
            EXPECT_EQ("SubscriptionManager", textOf(*message, "reason/source"));
            EXPECT_EQ("UNCLASSIFIED", textOf(*message, "reason/category"));
            EXPECT_EQ("-1", textOf(*message, "reason/errorCode"));
            EXPECT_EQ("No authorized connection to send SubscriptionRequest",
                      textOf(*message, "reason/description"));
        }
        // Counts the failed subscriptions and leaves out the sent one: "mixed" has three
        // subscriptions, one sent, and two releases.
        EXPECT_EQ(c.d_numFailed, fixture.d_harness.released().size());
    }
}

TEST(SendSubscriptionTest, SubscribedSubscriptionWithoutConnectionIsTerminated)
{
    SendFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    // The state at the time of sending picks the message. With the same missing connection, the
    // NEW subscriptions of the test above get SubscriptionFailure, while this SUBSCRIBED one gets
    // SubscriptionTerminated.
    auto subscription = subscriptionOf("//s/c/t", 4, SubscriptionInfo::e_SUBSCRIBED);
    manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
    manager.sendSubscriptionRequests({{"//s/c/t", subscription}}, nullptr, "");
    const auto events = fixture.d_harness.d_statusPublisher->events();
    ASSERT_EQ(1u, events.size());
    auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(1u, list->messages().size());
    EXPECT_EQ("SubscriptionTerminated",
              std::string(list->messages()[0]->messageType().view()));
}

// A SUBSCRIBED subscription of //s/a with one data set on (3, 1), stream
// handle `handle`, registered for delivery when `registered`, and a queued
// resubscription to `newTopic`.
std::shared_ptr<SubscriptionInfo> resubscribable(SubscriptionManager& manager,
                                                 const std::shared_ptr<ServiceImpl>& service,
                                                 std::uint64_t id, std::int64_t handle,
                                                 bool registered, const std::string& newTopic)
{
    auto subscription = subscriptionOf("//s/a/old" + std::to_string(id), id,
                                       SubscriptionInfo::e_SUBSCRIBED);
    // With id 1 and handle 15 this gives "u1", stream handle 15 and 150 as the last argument.
    // success() below uses the same factor of ten, so the values in a test follow from the handle.
    auto dataSet = subscription->addDataSet(service, "u" + std::to_string(id),
                                            ConnectionContext(3, 1), handle, handle * 10);
    dataSet->d_activationState = 0;
    if (registered) {
        SubscriptionManager::Actions actions;
        unsigned char bytes[16] = {1};
        // activateDataSets() puts callables into `actions` instead of running them, so the loop
        // below has to run them to complete the registration. No event may come from this: the
        // first test that uses the helper expects an empty publisher afterwards.
        manager.activateDataSets(&actions, subscription, {dataSet}, RequestGuid(bytes));
        for (const auto& action : actions) {
            action();
        }
    }
    // Queued here but not sent, so pendingCount() is 1 until a result takes the entry. The 77
    // comes back as "resubscriptionId" in the messages about this request.
    subscription->enqueueRequest(std::make_shared<const std::string>(newTopic), 0, nullptr, 77);
    return subscription;
}

TEST(SendResubscriptionTest, OnTheFirstDataSetsStreamAndConnection)
{
    SendFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    // The first of four subscriptions that differ in one thing each. This one has a registered
    // data set and a queued request, which are both needed to be sent; each of the other three
    // lacks something and is skipped.
    auto sent = resubscribable(manager, fixture.d_a, 1, 15, true, "//s/a/new1");
    auto unregistered = resubscribable(manager, fixture.d_a, 2, 16, false, "//s/a/new2");
    auto withoutDataSet = resubscribable(manager, fixture.d_a, 3, 17, true, "//s/a/new3");
    // Its data set was registered for delivery and is then taken away, so there is no stream left
    // to resubscribe on, even though a request is still queued.
    withoutDataSet->clearDataSets();
    auto withoutQueued = resubscribable(manager, fixture.d_a, 4, 18, true, "//s/a/new4");
    // Takes the one queued entry out again, so the stream is there but there is no new topic to
    // send.
    withoutQueued->takeQueuedEntry();
    SubscriptionManager::SubscriptionMultimap set{{"//s/a/new1", sent},
                                                  {"//s/a/new2", unregistered},
                                                  {"//s/a/new3", withoutDataSet},
                                                  {"//s/a/new4", withoutQueued}};

    // Skipping three of the four is not an error: the call still returns 0, and no event is
    // published for the skipped ones.
    EXPECT_EQ(0, manager.sendResubscriptionRequests(set, nullptr, "FeatureUsage//r"));

    const auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("resubscription", entries[0].d_kind);
    EXPECT_EQ("//s/a/new1", entries[0].d_topic);
    // The connection is that of the data set, (3, 1), and not the (1, 1) which the fixture gives
    // to //s/a. A resubscription has to go where the stream already is.
    EXPECT_EQ(ConnectionContext(3, 1), entries[0].d_context);
    EXPECT_EQ("r", entries[0].d_featureUsage);
    EXPECT_TRUE(manager.hasResubscriptionRequest(entries[0].d_resultId));
    EXPECT_EQ(1, fixture.d_harness.d_bundler->numFlushes());
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
    // Nothing changes on the subscriptions until the result arrives.
    EXPECT_EQ(1, sent->pendingCount());
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, sent->d_state);

    const auto records = fixture.d_aLog->records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(128, records[0].first);
    // Names the queued topic, not the current "//s/a/old1", and leaves out the three skipped
    // subscriptions.
    EXPECT_EQ("subscription(s) sent:\nCorrelation ID: " + printed(CorrelationId(1)) +
                  " //s/a/new1\n",
              records[0].second);

    // An empty set does not flush; one of only skipped ones does.
    manager.sendResubscriptionRequests({}, nullptr, "");
    EXPECT_EQ(1, fixture.d_harness.d_bundler->numFlushes());
    // Nothing can be sent for this subscription, yet the set is not empty, so the flush count goes
    // from 1 to 2 while the entries stay at 1.
    manager.sendResubscriptionRequests({{"//s/a/new3", withoutDataSet}}, nullptr, "");
    EXPECT_EQ(2, fixture.d_harness.d_bundler->numFlushes());
    EXPECT_EQ(1u, fixture.d_harness.d_bundler->entries().size());
}

// ---- Results of the direct stream requests ----

using SubResults =
    std::vector<Bundler::ResultIdAndResult<api::protocol::SubscriptionResult>>;
using ResubResults =
    std::vector<Bundler::ResultIdAndResult<api::protocol::ResubscriptionResult>>;
using DesubResults =
    std::vector<Bundler::ResultIdAndResult<api::protocol::DesubscriptionResult>>;

// Builds the answer for a stream that was opened. The stream id is ten times the handle, so handle
// 71 gives 710, and makeValue() marks the result as present.
template <class RESULT>
Bundler::ResultIdAndResult<RESULT> success(std::int64_t resultId, std::int64_t handle,
                                           const char* uts)
{
    Bundler::ResultIdAndResult<RESULT> entry;
    entry.resultId = resultId;
    RESULT result;
    result.uts() = api::String(uts);
    result.subscriptionHandle() = handle;
    result.subscriptionStreamId() = handle * 10;
    entry.result.makeValue(result);
    return entry;
}

// An entry with the result left unset, as the timeout and IO error cases use it. The handler has
// just the result type and the id to go by.
template <class RESULT>
Bundler::ResultIdAndResult<RESULT> noResult(std::int64_t resultId)
{
    Bundler::ResultIdAndResult<RESULT> entry;
    entry.resultId = resultId;
    return entry;
}

// Flattens the events published so far into one list, in order. Nothing is cleared between calls,
// so a later call returns the earlier messages first and their indices stay the same. Events that
// are not a SimpleEventList are left out.
std::vector<std::shared_ptr<MessageImpl>> publishedMessages(const SubscriptionManagerHarness& h)
{
    std::vector<std::shared_ptr<MessageImpl>> result;
    for (const auto& event : h.d_statusPublisher->events()) {
        if (auto* list = dynamic_cast<SimpleEventList*>(event.get())) {
            for (const auto& message : list->messages()) {
                result.push_back(message);
            }
        }
    }
    return result;
}

std::vector<std::string> typesOf(const std::vector<std::shared_ptr<MessageImpl>>& messages)
{
    std::vector<std::string> result;
    for (const auto& message : messages) {
        result.emplace_back(message->messageType().view());
    }
    return result;
}

// One subscription of //s/b sent directly on (2, 1), result id 1.
struct SentFixture : SendFixture {
    // Runs after the base has set up the services and after d_subscription is initialised, so the
    // send here finds both. It is the first request on a new manager, and tests use its result id
    // 1 directly.
    SentFixture()
    {
        d_harness.d_manager->subscriptionCorrelation()->add(d_subscription->d_correlationId,
                                                            d_subscription);
        d_harness.d_manager->sendSubscriptionRequests({{"//s/b/t", d_subscription}}, nullptr,
                                                      "");
    }
    std::shared_ptr<SubscriptionInfo> d_subscription = subscriptionOf("//s/b/t", 5);
    RequestGuid d_guid;
};

// Picks the desubscriptions out of what the bundler has recorded since the fixture was built,
// including those of earlier steps. In such an entry d_topic holds the stream handle as text, for
// example "72".
std::vector<testing_support::RecordingBundler::Entry> desubscriptions(const SubscriptionManagerHarness& h)
{
    std::vector<testing_support::RecordingBundler::Entry> result;
    for (const auto& entry : h.d_bundler->entries()) {
        if (entry.d_kind == "desubscription") {
            result.push_back(entry);
        }
    }
    return result;
}

TEST(StreamResultTest, FirstSuccessStartsASecondIsDesubscribedUnlessTheFirstClosed)
{
    SentFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    manager.handleSubscriptionResult(
        RequestResult::FINAL_RESPONSE,
        {success<api::protocol::SubscriptionResult>(1, 71, "u1")}, &fixture.d_guid);
    // The id is dropped once its result is handled, so a repeated result with id 1 would count as
    // unknown.
    EXPECT_FALSE(manager.hasSubscriptionRequest(1));
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, fixture.d_subscription->d_state);
    ASSERT_EQ(1u, fixture.d_subscription->d_dataSets.size());
    EXPECT_EQ(71, fixture.d_subscription->d_dataSets[0]->d_streamHandle);
    auto messages = publishedMessages(fixture.d_harness);
    // The order matters to the application: it learns that the subscription started before it
    // learns of the stream.
    EXPECT_EQ((std::vector<std::string>{"SubscriptionStarted", "SubscriptionStreamsActivated"}),
              typesOf(messages));
    EXPECT_EQ("Subscriber made a subscription", textOf(*messages[1], "reason"));

    // A second stream while the first is open: desubscribed, no event.
    manager.sendSubscriptionRequests({{"//s/b/t", fixture.d_subscription}}, nullptr, "");
    // The fixture's send used id 1, so this second one has id 2. The new handle 72 has to differ
    // from 71 to show which of the two streams is given up.
    manager.handleSubscriptionResult(
        RequestResult::FINAL_RESPONSE,
        {success<api::protocol::SubscriptionResult>(2, 72, "u2")}, &fixture.d_guid);
    auto desub = desubscriptions(fixture.d_harness);
    ASSERT_EQ(1u, desub.size());
    EXPECT_EQ("72", desub[0].d_topic);
    // The unwanted stream is closed on the connection its request was sent on.
    EXPECT_EQ(fixture.d_onB, desub[0].d_context);
    // Still the two messages of the first success: the application is told nothing of the second
    // stream.
    EXPECT_EQ(2u, publishedMessages(fixture.d_harness).size());

    // The first closed: the third replaces it, announced as a failover of
    // the stream the application knows (its client stream id), without
    // drawing a client stream id of its own.
    const std::string streamId = textOf(*messages[0], "streamIds");
    // Set by hand to make the first stream count as closed. This is what turns the next success
    // from a surplus stream into a replacement.
    fixture.d_subscription->d_dataSets[0]->d_state = 3;
    manager.sendSubscriptionRequests({{"//s/b/t", fixture.d_subscription}}, nullptr, "");
    // Read from the last entry instead of assuming 3, since the desubscription in between is an
    // entry of its own.
    const std::int64_t third = fixture.d_harness.d_bundler->entries().back().d_resultId;
    // Asking for the next id uses one up. If this call returns 41 and the handler draws none, the
    // call after it returns "42"; a handler that drew one would make it "43".
    const std::uint64_t drawnBefore = std::stoull(DataSetInfo::nextClientStreamId());
    manager.handleSubscriptionResult(
        RequestResult::FINAL_RESPONSE,
        {success<api::protocol::SubscriptionResult>(third, 73, "u3")}, &fixture.d_guid);
    EXPECT_EQ(std::to_string(drawnBefore + 1), DataSetInfo::nextClientStreamId());
    ASSERT_EQ(1u, fixture.d_subscription->d_dataSets.size());
    EXPECT_EQ(73, fixture.d_subscription->d_dataSets[0]->d_streamHandle);
    messages = publishedMessages(fixture.d_harness);
    EXPECT_EQ((std::vector<std::string>{"SubscriptionStarted", "SubscriptionStreamsActivated",
                                        "SubscriptionStreamsActivated"}),
              typesOf(messages));
    EXPECT_EQ("Subscription failover", textOf(*messages[2], "reason"));
    EXPECT_EQ(streamId, textOf(*messages[2], "streams/0/id"));
    EXPECT_EQ(streamId, fixture.d_subscription->d_dataSets[0]->d_clientStreamId);
    // Still the one for handle 72: the closed stream 71 is replaced without a desubscription.
    EXPECT_EQ(1u, desubscriptions(fixture.d_harness).size());
}

TEST(StreamResultTest, UnwantedStreamsAndFailuresBySubscriptionState)
{
    struct Case {
        const char* d_name;
        bool d_cancelled;
        bool d_moved;
        bool d_withResult;
        RequestResult::Type d_type;
        std::size_t d_numDesubscriptions;
        const char* d_message;  // the one published, or null
    };
    // A stream that arrives for a cancelled or moved subscription is given back with a
    // desubscription and no message. Without a stream there is nothing to give back, and a message
    // is published just for a timeout on a subscription that has not moved.
    const Case cases[] = {
        {"cancelled", true, false, true, RequestResult::FINAL_RESPONSE, 1, nullptr},
        {"moved", false, true, true, RequestResult::FINAL_RESPONSE, 1, nullptr},
        {"timeout", false, false, false, RequestResult::TIMEOUT, 0, "SubscriptionFailure"},
        {"timeout after moving", false, true, false, RequestResult::TIMEOUT, 0, nullptr},
        {"io error", false, false, false, RequestResult::IO_ERROR, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        SentFixture fixture;
        SubscriptionManager& manager = *fixture.d_harness.d_manager;
        if (c.d_cancelled) {
            fixture.d_subscription->d_state = SubscriptionInfo::e_CANCELLED;
        }
        if (c.d_moved) {
            // The request went out on (2, 1), so any other context makes its result one for a
            // connection the subscription has left.
            fixture.d_subscription->d_connectionContext = ConnectionContext(8, 8);
        }
        manager.handleSubscriptionResult(
            c.d_type,
            {c.d_withResult ? success<api::protocol::SubscriptionResult>(1, 44, "u")
                            : noResult<api::protocol::SubscriptionResult>(1)},
            &fixture.d_guid);
        const auto desub = desubscriptions(fixture.d_harness);
        ASSERT_EQ(c.d_numDesubscriptions, desub.size());
        if (!desub.empty()) {
            EXPECT_EQ("44", desub[0].d_topic);
            // The stream exists on the connection the request was sent on, so the desubscription
            // goes to (2, 1) even in the "moved" case, where the subscription itself now says (8,
            // 8).
            EXPECT_EQ(fixture.d_onB, desub[0].d_context);
        }
        const auto messages = publishedMessages(fixture.d_harness);
        ASSERT_EQ(c.d_message ? 1u : 0u, messages.size());
        if (c.d_message) {
            EXPECT_EQ(c.d_message, typesOf(messages)[0]);
            EXPECT_EQ("Terminating subscription because of bad response",
                      textOf(*messages[0], "reason/description"));
            EXPECT_EQ("-1", textOf(*messages[0], "reason/errorCode"));
            EXPECT_EQ("UNCLASSIFIED", textOf(*messages[0], "reason/category"));
            // A timeout ends the subscription as well as reporting it, so the failure is final for
            // the application.
            EXPECT_EQ(SubscriptionInfo::e_CANCELLED, fixture.d_subscription->d_state);
        }
        // Holds in each of the five cases: whatever the outcome, the result id is used up.
        EXPECT_FALSE(manager.hasSubscriptionRequest(1));
    }
}

TEST(StreamResultTest, ResubscriptionSuccessReplacesAndFailureSendsTheNext)
{
    SendFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto subscription = resubscribable(manager, fixture.d_a, 1, 15, true, "//s/a/new1");
    // A second request behind 77, so the test can tell whether a failure affects the first entry
    // alone or the whole queue.
    subscription->enqueueRequest(std::make_shared<const std::string>("//s/a/new2"), 0, nullptr,
                                 78);
    manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
    // Keeps the old data set itself, so that the check after the failure can compare pointers and
    // show that the same object is still in place.
    const auto oldDataSet = subscription->d_dataSets[0];
    manager.sendResubscriptionRequests({{"//s/a/new1", subscription}}, nullptr, "");
    RequestGuid guid;

    // Failure: the first queued one fails alone, the next is sent.
    Bundler::ResultIdAndResult<api::protocol::ResubscriptionResult> failed;
    failed.resultId = 1;
    api::protocol::ResubscriptionResult refused;
    refused.resultCode().result().fromBaseValue(3);
    // The result is present but carries a failing code, which is a refusal by the other side and
    // not a missing answer as noResult() gives.
    failed.result.makeValue(refused);
    manager.handleResubscriptionResult(RequestResult::FINAL_RESPONSE, {failed}, &guid);
    // A refused resubscription leaves the running subscription as it was: same state, same stream.
    // What fails is the request, not the subscription.
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, subscription->d_state);
    EXPECT_EQ(oldDataSet, subscription->d_dataSets[0]);
    auto messages = publishedMessages(fixture.d_harness);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("SubscriptionFailure", typesOf(messages)[0]);
    EXPECT_EQ("77", textOf(*messages[0], "resubscriptionId"));
    auto entries = fixture.d_harness.d_bundler->entries();
    // The test has called send once. The second entry comes from the handler, which sends the next
    // queued request after the first has failed.
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("resubscription", entries[1].d_kind);
    EXPECT_EQ("//s/a/new2", entries[1].d_topic);

    // Success: SubscriptionStarted with the queued id, the old stream deactivated.
    manager.handleResubscriptionResult(
        RequestResult::FINAL_RESPONSE,
        {success<api::protocol::ResubscriptionResult>(entries[1].d_resultId, 16, "v")}, &guid);
    messages = publishedMessages(fixture.d_harness);
    // The list starts with the failure from the step before, so this success adds three messages:
    // the start, then the end of stream 15, then the new stream 16.
    EXPECT_EQ((std::vector<std::string>{"SubscriptionFailure", "SubscriptionStarted",
                                        "SubscriptionStreamsDeactivated",
                                        "SubscriptionStreamsActivated"}),
              typesOf(messages));
    EXPECT_EQ("78", textOf(*messages[1], "resubscriptionId"));
    EXPECT_EQ("Subscriber made a resubscription", textOf(*messages[1], "reason"));
    ASSERT_EQ(1u, subscription->d_dataSets.size());
    EXPECT_EQ(16, subscription->d_dataSets[0]->d_streamHandle);
    EXPECT_EQ("//s/a/new2", subscription->subscriptionString());
    // Both entries are gone: 77 was taken by its failure and 78 by its success.
    EXPECT_EQ(0, subscription->pendingCount());
}

TEST(StreamResultTest, AfterStopUnknownIdsAndDesubscriptionsOnlyLog)
{
    SentFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    // The count before any of the handlers run, which is 1 for the fixture's own request. The end
    // of the test compares against it.
    const std::size_t sent = fixture.d_harness.d_bundler->entries().size();
    manager.handleSubscriptionResult(RequestResult::FINAL_RESPONSE,
                                     {success<api::protocol::SubscriptionResult>(99, 1, "u")},
                                     nullptr);
    manager.handleResubscriptionResult(
        RequestResult::FINAL_RESPONSE, {success<api::protocol::ResubscriptionResult>(98, 1, "u")},
        nullptr);
    manager.handleDesubscriptionResult(RequestResult::TIMEOUT,
                                       {noResult<api::protocol::DesubscriptionResult>(97)},
                                       nullptr);
    // Unknown ids of subscriptions and resubscriptions are logged as errors, but one of a
    // desubscription just as information, since no subscription depends on that result.
    EXPECT_EQ(1, countLogged(foundation::Severity::e_ERROR,
                             "Received subscription response for unknown result ID: 99"));
    EXPECT_EQ(1, countLogged(foundation::Severity::e_ERROR,
                             "Received resubscription response for unknown result ID: 98"));
    EXPECT_EQ(1, countLogged(foundation::Severity::e_INFO,
                             "Received desubscription response for unknown result ID: 97"));

    // A known desubscription id leaves the set; a failure is logged at DEBUG.
    manager.sendDesubscriptionRequests({5}, fixture.d_onB);
    const std::int64_t desubId = fixture.d_harness.d_bundler->entries().back().d_resultId;
    manager.handleDesubscriptionResult(RequestResult::TIMEOUT,
                                       {noResult<api::protocol::DesubscriptionResult>(desubId)},
                                       nullptr);
    // The id is removed although the desubscription timed out, so a failed one is not kept for
    // another try.
    EXPECT_TRUE(manager.desubscriptionRequests().empty());
    EXPECT_EQ(1, countLogged(foundation::Severity::e_DEBUG,
                             "Desubscription failed because of bad response"));
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());

    manager.stop();
    manager.handleSubscriptionResult(RequestResult::FINAL_RESPONSE,
                                     {success<api::protocol::SubscriptionResult>(1, 1, "u")},
                                     nullptr);
    manager.handleResubscriptionResult(RequestResult::FINAL_RESPONSE, {}, nullptr);
    manager.handleDesubscriptionResult(RequestResult::FINAL_RESPONSE, {}, nullptr);
    // After stop() the handler returns before it looks up the id, so the fixture's request is
    // still registered although a result for it has come in.
    EXPECT_TRUE(manager.hasSubscriptionRequest(1));
    // countLogged() compares whole lines, so these texts must match to the character; the first
    // ends with a full stop and the other two do not.
    for (const char* text : {"handleSubscriptionResult called after stop().",
                             "handleResubscriptionResult called after stop()",
                             "handleDesubscriptionResult called after stop()"}) {
        EXPECT_EQ(1, countLogged(foundation::Severity::e_DEBUG, text)) << text;
    }
    // The one added entry is the desubscription sent above. None of the results, unknown or after
    // stop(), caused a request.
    EXPECT_EQ(sent + 1, fixture.d_harness.d_bundler->entries().size());
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
}

// Every route is down.
class AllRoutesDown : public ServiceAvailabilityMap {
  public:
    // Leaves the output vector as it was, so no connection is offered for any service.
    void availableConnections(std::vector<ConnectionContext>*, const std::vector<int>&) override
    {
    }
    void removeConnection(const ConnectionContext&) override {}
    // Ignored, so nothing the manager reports can bring a route up again during a test.
    void setRouteUp(const ConnectionContext&, std::uint32_t) override {}
    void setRouteDown(const ConnectionContext&, std::uint32_t) override {}
    bool getDomains(HostLayer::DomainList*, std::uint32_t,
                    const std::shared_ptr<const UserHandleImpl>&) override
    {
        return false;
    }
    bool isRouteDown(const ConnectionContext&, std::uint32_t) override { return true; }
};

// The harness's manager rebuilt over a map in which every route is down.
void withRoutesDown(SubscriptionManagerHarness& h)
{
    // Takes the harness's own components and replaces the availability map alone, so the new
    // manager still uses the bundler and publisher that the tests read.
    SubscriptionManagerComponents components = h.components();
    components.d_serviceAvailabilityMap = std::make_shared<AllRoutesDown>();
    // Destroys the harness's previous manager. A reference taken from d_manager before this call
    // would dangle, so call this first and take the reference afterwards.
    h.d_manager = std::make_unique<SubscriptionManager>(components);
}

TEST(StreamResultTest, OnADownRoute)
{
    // A subscription to be terminated on failover ends; another is
    // registered without SubscriptionStreamsActivated.
    for (const bool flagged : {true, false}) {
        SCOPED_TRACE(flagged);
        SendFixture fixture;
        withRoutesDown(fixture.d_harness);
        SubscriptionManager& manager = *fixture.d_harness.d_manager;
        auto subscription = subscriptionOf("//s/b/t", 5);
        // The one difference between the two runs; the topic, the result and the down route are
        // the same.
        subscription->d_terminateOnFailover = flagged;
        manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
        manager.sendSubscriptionRequests({{"//s/b/t", subscription}}, nullptr, "");
        const std::int64_t resultId = fixture.d_harness.d_bundler->entries().back().d_resultId;
        RequestGuid guid;
        manager.handleSubscriptionResult(
            RequestResult::FINAL_RESPONSE,
            {success<api::protocol::SubscriptionResult>(resultId, 61, "u")}, &guid);
        const auto messages = publishedMessages(fixture.d_harness);
        // One message in either run: the failure alone, or the start without the activation
        // message that follows it when the route is up.
        ASSERT_EQ(1u, messages.size());
        if (flagged) {
            // SubscriptionFailure and not SubscriptionTerminated, as the subscription had not
            // started when its first result came in.
            EXPECT_EQ("SubscriptionFailure", typesOf(messages)[0]);
            EXPECT_EQ("Received ROUTE_DOWN for terminateOnFailover subscription.",
                      textOf(*messages[0], "reason/description"));
            EXPECT_EQ(SubscriptionInfo::e_CANCELLED, subscription->d_state);
        }
        else {
            EXPECT_EQ("SubscriptionStarted", typesOf(messages)[0]);
            ASSERT_EQ(1u, subscription->d_dataSets.size());
            SubscriptionManager_DataSetRegistry::Pair found;
            // The missing activation message does not mean a missing stream: the data set can be
            // found by its connection and handle 61, so data for it can be matched to the
            // subscription.
            EXPECT_TRUE(manager.dataSetRegistry()->findByStreamHandle(&found, fixture.d_onB, 61));
        }
    }
}

}  // namespace qvlink::subscriptionSendTest
