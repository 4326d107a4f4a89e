// The subscription manager's status events and teardown: which admin
// message ends a subscription and what its reason says, which request
// failures end a subscription, how a status list is published with its
// actions, and how a subscription's data sets leave the registries and
// their streams are closed (close requests read by openssl and Python).

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/services/serviceimpl.h"
#include "src/common/userhandleimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::subscriptionStatusTest {

using subscriptionManagerTest::loggedAt;
using testing_support::SubscriptionManagerHarness;
using testing_support::textOf;

// The state is written straight into the new object, so a test can start from any state without
// passing through the manager's own transitions. The subscription is not in any index yet; a test
// that looks it up or cancels it by id must first add it to subscriptionCorrelation(). A null
// snapshot, the default, gives an ordinary subscription, while a context makes the manager treat
// it as a request template.
std::shared_ptr<SubscriptionInfo> subscriptionOf(const std::string& topic, std::uint64_t id,
                                                 int state,
                                                 std::shared_ptr<SnapshotContext> snapshot =
                                                     nullptr)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>(topic);
    auto subscription = std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr,
                                                           false, std::move(snapshot));
    subscription->d_state = state;
    return subscription;
}

// All sixteen bytes take the same value, so different letters give different guids and a test can
// tell its requests apart by a single character.
RequestGuid guidOf(char fill)
{
    unsigned char bytes[16];
    std::fill(std::begin(bytes), std::end(bytes), static_cast<unsigned char>(fill));
    return RequestGuid(bytes);
}

// Copies the name out of the message, so the result stays valid after the message is gone.
std::string typeOf(const MessageImpl& message)
{
    return std::string(message.messageType().view());
}

// Source, category and subcategory stay unset, which lets tests see the values the manager fills
// in by itself. A null message leaves the message field untouched as well.
api::protocol::Error errorWith(std::int64_t code, const char* message)
{
    api::protocol::Error error;
    error.code() = code;
    if (message) {
        error.message() = api::String(message);
    }
    return error;
}

// A subscription registered in the manager, with one data set on
// `connection` active for delivery (activation 0), handle `handle`.
struct Registered {
    std::shared_ptr<SubscriptionInfo> d_subscription;
    std::shared_ptr<DataSetInfo> d_dataSet;
    // Holds the actions after registerOne has already run them once. Running them again would
    // repeat the registration work.
    SubscriptionManager::Actions d_actions;
};

// Builds the state that a live subscription would have: a data set, an entry in the correlation
// index, and the data set activated through the manager. The topic is made from the id, so id 9
// gives "//ns/svc/t9", which later checks on the message topic rely on. Ids and handles must be
// distinct within one manager, since lookups go by them.
Registered registerOne(SubscriptionManager& manager, const std::shared_ptr<ServiceImpl>& service,
                       std::uint64_t id, int state, const ConnectionContext& connection,
                       std::int64_t handle)
{
    Registered result;
    result.d_subscription = subscriptionOf("//ns/svc/t" + std::to_string(id), id, state);
    // The last argument is ten times the handle, so the two numbers of a data set cannot be
    // mistaken for each other: handle 4 goes with 40, and a lookup that used the wrong one would
    // miss.
    result.d_dataSet =
        result.d_subscription->addDataSet(service, "u", connection, handle, handle * 10);
    result.d_dataSet->d_activationState = 0;
    // This entry is what findSubscription and cancelSubscription go by. Without it the data set
    // would be active but its subscription could not be reached by correlation id.
    manager.subscriptionCorrelation()->add(result.d_subscription->d_correlationId,
                                           result.d_subscription);
    manager.activateDataSets(&result.d_actions, result.d_subscription, {result.d_dataSet},
                             guidOf('a'));
    // Activation hands back work that normally travels with a published event and runs when that
    // event is delivered. No event is published here, so the actions are run by hand; the tests
    // that later check the delivery registry start from this completed state.
    for (const auto& action : result.d_actions) {
        action();
    }
    return result;
}

// The message type follows from the state the subscription had before it was ended: NEW and
// PENDING report a failure, SUBSCRIBED a termination. A snapshot context takes precedence, which
// is why the last two rows share a state and differ in the flag alone. Each row gets its own
// harness, because ending a subscription changes the indexes and the record of released ids.
TEST(StatusEventTest, TerminationByStateAndTemplate)
{
    struct Case {
        int d_state;
        bool d_snapshot;
        const char* d_expected;
    };
    const Case cases[] = {
        {SubscriptionInfo::e_NEW, false, "SubscriptionFailure"},
        {SubscriptionInfo::e_PENDING, false, "SubscriptionFailure"},
        {SubscriptionInfo::e_SUBSCRIBED, false, "SubscriptionTerminated"},
        {SubscriptionInfo::e_SUBSCRIBED, true, "RequestTemplateTerminated"},
    };
    const auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_expected + std::to_string(c.d_state));
        SubscriptionManagerHarness harness;
        SubscriptionManager& manager = *harness.d_manager;
        Registered one = registerOne(manager, service, 9, c.d_state, ConnectionContext(1, 1), 4);
        // The context is attached after registerOne, so the data set has been activated as for an
        // ordinary subscription and the teardown checks below apply to every row. Its id 90
        // differs from the subscription's 9, which shows whose id the message carries.
        if (c.d_snapshot) {
            one.d_subscription->d_snapshotContext =
                SnapshotContext::create(CorrelationId(90), nullptr);
        }
        // Every field of the error is filled with its own value, so a default or a swap between
        // fields would show in the reason checks at the end of the loop.
        api::protocol::Error error = errorWith(17, "gone");
        error.sourceId() = api::String("src");
        error.category() = api::String("cat");
        error.subcategory() = api::String("sub");
        const auto list = manager.createStatusEventList(3);
        manager.terminateSubscription(list, one.d_subscription, &error, nullptr, service,
                                      guidOf('q'));

        // Ending a subscription has to clear every place that knows it: the state, the correlation
        // index, the id handed back exactly once, the subscription's own list of data sets, and
        // the data set registry, where handle 4 on connection 1:1 must no longer be found.
        EXPECT_EQ(SubscriptionInfo::e_CANCELLED, one.d_subscription->d_state);
        EXPECT_EQ(nullptr, manager.findSubscription(CorrelationId(9)));
        EXPECT_EQ(std::vector<CorrelationId>{CorrelationId(9)}, harness.released());
        EXPECT_TRUE(one.d_subscription->d_dataSets.empty());
        SubscriptionManager_DataSetRegistry::Pair found;
        EXPECT_FALSE(
            manager.dataSetRegistry()->findByStreamHandle(&found, ConnectionContext(1, 1), 4));

        const MessageImpl* message = nullptr;
        // A template's message does not join the caller's list. It goes to the status publisher at
        // once as a single SimpleEvent under the context's correlation id, so the list stays
        // empty. An ordinary subscription's message waits in the list until the caller publishes
        // it.
        if (c.d_snapshot) {
            EXPECT_TRUE(list->messages().empty());
            const auto events = harness.d_statusPublisher->events();
            ASSERT_EQ(1u, events.size());
            auto* event = dynamic_cast<SimpleEvent*>(events[0].get());
            ASSERT_NE(nullptr, event);
            message = event->message().get();
            EXPECT_EQ(CorrelationId(90), message->correlationId());
        }
        else {
            ASSERT_EQ(1u, list->messages().size());
            message = list->messages()[0].get();
            EXPECT_EQ(CorrelationId(9), message->correlationId());
            ASSERT_TRUE(message->topicString());
            EXPECT_EQ("//ns/svc/t9", *message->topicString());
        }
        EXPECT_EQ(c.d_expected, typeOf(*message));
        // The request id comes from the guid passed to terminateSubscription. With std::nullopt,
        // as in the next test, it stays empty.
        EXPECT_FALSE(message->requestId().empty());
        EXPECT_EQ("src", textOf(*message, "reason/source"));
        EXPECT_EQ("cat", textOf(*message, "reason/category"));
        EXPECT_EQ("sub", textOf(*message, "reason/subcategory"));
        EXPECT_EQ("17", textOf(*message, "reason/errorCode"));
        EXPECT_EQ("gone", textOf(*message, "reason/description"));
    }
}

// The second call with the same arguments must change nothing: the first one leaves the
// subscription CANCELLED, so there is still one message in the list and one released id. The
// reason also shows the stand-alone defaults for source, category and subcategory, while code -1
// and the text are passed on as given.
TEST(StatusEventTest, DefaultsOfAnErrorWithOnlyAMessageAndASecondTermination)
{
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    auto subscription = subscriptionOf("//ns/svc/x", 3, SubscriptionInfo::e_PENDING);
    manager.subscriptionCorrelation()->add(CorrelationId(3), subscription);
    const api::protocol::Error error = errorWith(-1, "No connection");
    const auto list = manager.createStatusEventList(3);
    manager.terminateSubscription(list, subscription, &error, nullptr, nullptr, std::nullopt);
    manager.terminateSubscription(list, subscription, &error, nullptr, nullptr, std::nullopt);

    ASSERT_EQ(1u, list->messages().size());
    const MessageImpl& message = *list->messages()[0];
    EXPECT_EQ("SubscriptionFailure", typeOf(message));
    EXPECT_EQ("SubscriptionManager", textOf(message, "reason/source"));
    EXPECT_EQ("UNCLASSIFIED", textOf(message, "reason/category"));
    EXPECT_EQ("<none>", textOf(message, "reason/subcategory"));
    EXPECT_EQ("-1", textOf(message, "reason/errorCode"));
    EXPECT_EQ("No connection", textOf(message, "reason/description"));
    EXPECT_TRUE(message.requestId().empty());
    EXPECT_EQ(1u, harness.released().size());
}

// Here the reason is built from a ResultCode and the error pointer is null. Result 6 becomes the
// errorCode and resultText becomes the description. The single field exception becomes the single
// value of failureDetails. The subscription is not in the correlation index, and the message is
// built all the same.
TEST(StatusEventTest, ResultErrorInfoGoesIntoFailureDetails)
{
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    auto subscription = subscriptionOf("//ns/svc/x", 3, SubscriptionInfo::e_PENDING);
    api::protocol::ResultCode info;
    info.result().fromBaseValue(6);
    info.resultText() = api::String("refused");
    info.category() = api::String("NOT_AUTHORIZED");
    auto& exception = info.exceptions().emplace_back();
    exception.field() = api::String("BID");
    exception.errorInfo().source() = api::String("fieldsrc");
    exception.errorInfo().code() = 12;
    exception.errorInfo().category() = api::String("BAD_FIELD");
    exception.errorInfo().errorMessage() = api::String("unknown field");
    const auto list = manager.createStatusEventList(3);
    manager.terminateSubscription(list, subscription, nullptr, &info, nullptr, std::nullopt);

    ASSERT_EQ(1u, list->messages().size());
    const MessageImpl& message = *list->messages()[0];
    EXPECT_EQ("SubscriptionFailure", typeOf(message));
    EXPECT_EQ("6", textOf(message, "reason/errorCode"));
    EXPECT_EQ("refused", textOf(message, "reason/description"));
    FieldImpl* details = nullptr;
    // findExistingElement returns 0 when the element is there and sets the pointer. Both are
    // asserted before numValues is read, since a null pointer would crash the whole test program.
    ASSERT_EQ(0, message.fieldImpl()->findExistingElement(&details, Name("failureDetails")));
    ASSERT_NE(nullptr, details);
    EXPECT_EQ(1u, details->numValues());
}

TEST(StatusEventTest, PendingResubscriptionFailsAloneAndKeepsTheSubscription)
{
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    auto subscription = subscriptionOf("//ns/svc/x", 3, SubscriptionInfo::e_SUBSCRIBED);
    const auto list = manager.createStatusEventList(3);
    const api::protocol::Error error = errorWith(2, "bad");
    // The request queue is still empty at this point, so there is no resubscription to fail. The
    // call adds no message, although the subscription itself is live.
    manager.failPendingResubscription(list, subscription, &error, nullptr, nullptr,
                                      std::nullopt);
    EXPECT_TRUE(list->messages().empty());

    // Two requests are queued to show that one call fails just the oldest. Request 44 for topic y
    // is reported and removed, request 45 stays, so pendingCount goes from 2 to 1. The
    // subscription keeps its SUBSCRIBED state and its id is not released.
    subscription->enqueueRequest(std::make_shared<const std::string>("//ns/svc/y"), 0, nullptr,
                                 44);
    subscription->enqueueRequest(std::make_shared<const std::string>("//ns/svc/z"), 0, nullptr,
                                 45);
    manager.failPendingResubscription(list, subscription, &error, nullptr, nullptr, guidOf('r'));
    ASSERT_EQ(1u, list->messages().size());
    const MessageImpl& message = *list->messages()[0];
    EXPECT_EQ("SubscriptionFailure", typeOf(message));
    EXPECT_EQ("44", textOf(message, "resubscriptionId"));
    EXPECT_EQ("//ns/svc/y", *message.topicString());
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, subscription->d_state);
    EXPECT_EQ(1, subscription->pendingCount());
    EXPECT_TRUE(harness.released().empty());
}

// Whether a failed request ends its subscription depends on the operation type, and the rule
// differs between the two halves of this test. In the first half the subscription is PENDING and
// the failure comes from opening or routing a data set; in the second it is SUBSCRIBED and the
// failure comes from resolving the topic.
TEST(StatusEventTest, OperationTypeRule)
{
    const api::protocol::Error error = errorWith(-1, "No connection to send routable request");
    // Open or route of a data set: operation type, reroute flag -> ended.
    struct OpenCase {
        int d_operationType;
        bool d_rerouteFlag;
        bool d_ended;
    };
    // The reroute flag makes a difference for type 2: without it the subscription lives on, with
    // it the subscription ends. Type 7 leaves the subscription alone with or without the flag.
    // Types 0, 1, 3 and 4 end it here even though the flag is clear.
    const OpenCase openCases[] = {{0, false, true},  {1, false, true}, {2, false, false},
                                  {2, true, true},   {3, false, true}, {4, false, true},
                                  {7, false, false}, {7, true, false}};
    for (const OpenCase& c : openCases) {
        SCOPED_TRACE(std::to_string(c.d_operationType) + (c.d_rerouteFlag ? " lost" : ""));
        // The grouped call takes a map of data set contexts and the other takes one context, but
        // both must apply the same rule. Every row therefore runs through both, each time with a
        // new harness and a PENDING subscription.
        for (const bool grouped : {false, true}) {
            SubscriptionManagerHarness harness;
            SubscriptionManager& manager = *harness.d_manager;
            SubscriptionManager::DataSetContext context;
            context.d_subscription = subscriptionOf("//ns/svc/t", 1, SubscriptionInfo::e_PENDING);
            // The flag is read from the data sets being replaced, not from the subscription. For
            // type 2 with the flag set, this one entry in d_replacedDataSets is what turns the
            // expected result from PENDING to CANCELLED.
            auto replaced = std::make_shared<DataSetInfo>(nullptr, "u", "1",
                                                          ConnectionContext(1, 1), 3, 3, 0);
            replaced->d_rerouteFlag = c.d_rerouteFlag;
            context.d_replacedDataSets.push_back(replaced);
            const auto list = manager.createStatusEventList(3);
            if (grouped) {
                manager.failDataSetSubscriptionsAfterRouteFailure({{1, context}},
                                                                  c.d_operationType, error, list);
            }
            else {
                manager.failSubscriptionAfterOpenFailure(context, list, error, c.d_operationType,
                                                         std::nullopt);
            }
            // A subscription that ends gives exactly one message. One that survives gives none and
            // keeps its PENDING state, so the message and the state change must come together.
            EXPECT_EQ(c.d_ended ? 1u : 0u, list->messages().size());
            EXPECT_EQ(c.d_ended ? SubscriptionInfo::e_CANCELLED : SubscriptionInfo::e_PENDING,
                      context.d_subscription->d_state);
        }
    }

    // Resolve-and-route: 0 and 4 end it, 1 fails the queued resubscription.
    for (const int operationType : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(operationType);
        SubscriptionManagerHarness harness;
        SubscriptionManager& manager = *harness.d_manager;
        auto subscription = subscriptionOf("//ns/svc/t", 1, SubscriptionInfo::e_SUBSCRIBED);
        // Requests 8 and 9 wait in the queue. For type 1 the first is failed and the second
        // remains, so the subscription is put into `next` to have its remaining request carried
        // on. For the other types `next` must stay empty.
        subscription->enqueueRequest(std::make_shared<const std::string>("//ns/svc/r"), 0,
                                     nullptr, 8);
        subscription->enqueueRequest(std::make_shared<const std::string>("//ns/svc/s"), 0,
                                     nullptr, 9);
        // A subscription that is already cancelled goes through the same call for every type. It
        // must add neither a message nor an entry in `next`, so the counts below describe the live
        // subscription alone.
        auto cancelled = subscriptionOf("//ns/svc/c", 2, SubscriptionInfo::e_CANCELLED);
        const auto list = manager.createStatusEventList(3);
        std::vector<std::shared_ptr<SubscriptionInfo>> next;
        manager.failSubscriptionAfterResolveFailure(subscription, &next, list, nullptr, error,
                                                    operationType, std::nullopt);
        manager.failSubscriptionAfterResolveFailure(cancelled, &next, list, nullptr, error,
                                                    operationType, std::nullopt);
        const bool ends = operationType == 0 || operationType == 4;
        const bool fails = operationType == 1;
        ASSERT_EQ(ends || fails ? 1u : 0u, list->messages().size());
        EXPECT_EQ(ends ? SubscriptionInfo::e_CANCELLED : SubscriptionInfo::e_SUBSCRIBED,
                  subscription->d_state);
        if (ends) {
            // The subscription was SUBSCRIBED, so ending it is reported as a termination. The
            // PENDING state used in the first half would give a failure instead.
            EXPECT_EQ("SubscriptionTerminated", typeOf(*list->messages()[0]));
        }
        if (fails) {
            EXPECT_EQ("8", textOf(*list->messages()[0], "resubscriptionId"));
            EXPECT_EQ(1, subscription->pendingCount());
            EXPECT_EQ(1u, next.size());
        }
        else {
            EXPECT_TRUE(next.empty());
        }
    }
}

// No list is passed in: the call builds one, fills it and publishes it itself, so both failures
// arrive in a single event. The multimap is ordered by topic, so a comes before b and the messages
// carry ids 1 and 2 in that order.
TEST(StatusEventTest, GroupFailurePublishesAtOnce)
{
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    SubscriptionManager::SubscriptionMultimap group;
    group.emplace("//ns/svc/a", subscriptionOf("//ns/svc/a", 1, SubscriptionInfo::e_PENDING));
    group.emplace("//ns/svc/b", subscriptionOf("//ns/svc/b", 2, SubscriptionInfo::e_PENDING));
    manager.failSubscriptionGroup(group, errorWith(-1, "x"), guidOf('g'));
    const auto events = harness.d_statusPublisher->events();
    ASSERT_EQ(1u, events.size());
    auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3, list->eventType());
    ASSERT_EQ(2u, list->messages().size());
    EXPECT_EQ(CorrelationId(1), list->messages()[0]->correlationId());
    EXPECT_EQ(CorrelationId(2), list->messages()[1]->correlationId());
}

// Decides what is published from two questions: does the list hold messages, and is there an
// action that can be called. With neither, nothing goes out. With an action alone, an internal
// event carries it. With messages, the list itself is published and takes the actions along.
TEST(StatusEventTest, PublishEventList)
{
    testing_support::RecordingEventPublisher publisher;
    // A null list publishes nothing, even with a callable action beside it. That action is not
    // run.
    SubscriptionManager::publishEventList(publisher, nullptr, {[] {}});
    SubscriptionManager::publishEventList(publisher, SimpleEventList::create(3),
                                          {std::function<void()>()});
    EXPECT_TRUE(publisher.events().empty());

    int runs = 0;
    // The list has no messages, but one action must still run at delivery, so a
    // SimpleEventInternal is published to carry it. The empty std::function has to be left out,
    // since calling it would throw std::bad_function_call; the counter therefore ends at 1.
    SubscriptionManager::publishEventList(publisher, SimpleEventList::create(3),
                                          {[&runs] { ++runs; }, std::function<void()>()});
    ASSERT_EQ(1u, publisher.events().size());
    EXPECT_NE(nullptr, dynamic_cast<SimpleEventInternal*>(publisher.events()[0].get()));
    publisher.events()[0]->runCallbacks();
    EXPECT_EQ(1, runs);

    SubscriptionManagerHarness harness;
    const auto list = SimpleEventList::create(3);
    const auto subscription = subscriptionOf("//ns/svc/a", 1, SubscriptionInfo::e_PENDING);
    const api::protocol::Error error = errorWith(-1, "x");
    // This subscription has no data sets, so ending it puts a message into the list but no
    // callback. The single callback counted at the end is the one passed to publishEventList.
    harness.d_manager->terminateSubscription(list, subscription, &error, nullptr, nullptr,
                                             std::nullopt);
    SubscriptionManager::publishEventList(publisher, list, {[&runs] { ++runs; }});
    ASSERT_EQ(2u, publisher.events().size());
    EXPECT_EQ(list, publisher.events()[1]);
    EXPECT_EQ(1u, list->numCallbacks());
}

// The same termination runs against three connections that differ in how a stream can be closed.
// One harness serves all three rounds, so the bundler and the proxy collect the requests of the
// whole loop and the checks after it see the total.
TEST(StatusEventTest, ReleasedDataSetsLeaveDeliveryOnDeliveryAndTheirStreamsClose)
{
    const auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    const ConnectionContext plain(1, 1);
    const ConnectionContext routed(2, 1);
    const ConnectionContext down(3, 1);
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    // A known point of presence makes the manager close streams on this connection with a close
    // request sent directly through the proxy. A connection without one gets a desubscription
    // through the bundler.
    harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("P2"), routed);
    harness.d_proxy->setConnected(down, false);

    for (const auto& [connection, handle] :
         std::vector<std::pair<ConnectionContext, std::int64_t>>{
             {plain, 5}, {routed, 6}, {down, 7}}) {
        Registered one = registerOne(manager, service, static_cast<std::uint64_t>(handle),
                                     SubscriptionInfo::e_SUBSCRIBED, connection, handle);
        const auto list = manager.createStatusEventList(3);
        const api::protocol::Error error = errorWith(-1, "x");
        manager.terminateSubscription(list, one.d_subscription, &error, nullptr, service,
                                      std::nullopt);
        // The handle and the stream id are reset to -1 in each round, also for the connection that
        // is down and gets no request. A later close of the same data set then finds nothing left
        // to close.
        EXPECT_EQ(-1, one.d_dataSet->d_streamHandle);
        EXPECT_EQ(-1, one.d_dataSet->d_streamId);
        // Deactivated, out of the immediate registry now, of the delivery
        // registry once the event's callbacks run.
        EXPECT_EQ(1, one.d_dataSet->d_activationState);
        // The registry is locked around find, here and for the subscription registry below. The
        // lock is given back before the callbacks run, because they remove the data set from this
        // same registry.
        manager.deliveryRegistry()->lock();
        EXPECT_NE(nullptr, manager.deliveryRegistry()->find(one.d_dataSet->d_tickDeliveryInfo.get()));
        manager.deliveryRegistry()->unlock();
        manager.subscriptionRegistry()->lock();
        EXPECT_EQ(nullptr,
                  manager.subscriptionRegistry()->find(one.d_dataSet->d_tickDeliveryInfo.get()));
        manager.subscriptionRegistry()->unlock();
        ASSERT_EQ(1u, list->messages().size());
        EXPECT_EQ(1u, list->numCallbacks());
        // Stands for the delivery of the event. Up to this call the data set can still be found
        // for delivery; afterwards it must be gone.
        list->runCallbacks();
        manager.deliveryRegistry()->lock();
        EXPECT_EQ(nullptr, manager.deliveryRegistry()->find(one.d_dataSet->d_tickDeliveryInfo.get()));
        manager.deliveryRegistry()->unlock();
    }

    // A desubscription of 5 to the plain connection, a close of 6 to the
    // point of presence, nothing to the connection that is down.
    const auto entries = harness.d_bundler->entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("desubscription", entries[0].d_kind);
    EXPECT_EQ("5", entries[0].d_topic);
    EXPECT_EQ(plain, entries[0].d_context);
    // The id of the desubscription is remembered by the manager until the request is dealt with,
    // so the set must hold exactly the id that the bundler recorded.
    EXPECT_EQ(std::set<std::int64_t>{entries[0].d_resultId}, manager.desubscriptionRequests());
    EXPECT_EQ(1, harness.d_bundler->numFlushes());
    const auto sent = harness.d_proxy->sentMessages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(routed, sent[0].d_context);
    EXPECT_EQ(1292, sent[0].d_prolog.messageType());
    bool accepted = false;
    const std::string parsed = berPayloadTestUtil::asn1parse(sent[0].d_payload, &accepted);
    EXPECT_TRUE(accepted) << parsed;
    // openssl prints integers in hexadecimal with at least two digits, so handle 6 appears as :06.
    EXPECT_NE(parsed.find("INTEGER           :06"), std::string::npos) << parsed;
}

// A handle of -1 marks a data set with no open stream. The first data set still has stream id 4
// and the second has none; both are skipped when requests are built, yet the stream id of the
// first is reset. With nothing collected, not even a flush is made.
TEST(StatusEventTest, CloseStreamHandlesWithoutHandlesSendsNothing)
{
    SubscriptionManagerHarness harness;
    auto a = std::make_shared<DataSetInfo>(nullptr, "u", "1", ConnectionContext(1, 1), -1, 4, 0);
    auto b = std::make_shared<DataSetInfo>(nullptr, "u", "2", ConnectionContext(1, 1), -1, -1, 0);
    harness.d_manager->closeStreamHandles({a, b});
    EXPECT_EQ(-1, a->d_streamId);
    EXPECT_TRUE(harness.d_bundler->entries().empty());
    EXPECT_EQ(0, harness.d_bundler->numFlushes());
    EXPECT_TRUE(harness.d_proxy->sentMessages().empty());
}

TEST(CloseRequestTest, HandlesSplitIntoMessagesOfAHundredThousand)
{
    SubscriptionManagerHarness harness;
    const ConnectionContext routed(2, 1);
    std::vector<std::int64_t> handles(250000);
    // The handles run from 1 to 250000 without gaps, so the first and last value of each message
    // show where the split falls and that the order is kept.
    for (std::size_t i = 0; i < handles.size(); ++i) {
        handles[i] = static_cast<std::int64_t>(i + 1);
    }
    // One message holds at most 100000 handles, so 250000 become three messages of 100000, 100000
    // and 50000.
    EXPECT_EQ(0, harness.d_manager->sendCloseRequest(handles, routed));
    const auto sent = harness.d_proxy->sentMessages();
    ASSERT_EQ(3u, sent.size());

    // Python counts the handles of each payload (a sequence holding the
    // list of INTEGERs, both of indefinite length) and reads each prolog's
    // type, length and encoding.
    std::string script = "import struct\n";
    for (const auto& message : sent) {
        const std::string prolog(reinterpret_cast<const char*>(message.d_prolog.data()),
                                 static_cast<std::size_t>(message.d_prolog.numBytes()));
        // Each message adds a block that reads big-endian numbers from the prolog: type and total
        // length from byte 2, the prolog's size in four-byte words from byte 8, and the padding
        // from the top two bits of byte 10. The total counts the padding, so a payload of 17 bytes
        // has padding 3 and adds 20. The payload's four closing zero bytes are two end marks, one
        // for each indefinite length. The loop walks tag, length and value: 250000 is 02 03 03 d0
        // 90.
        script += "p = bytes.fromhex('" + testing_support::toHex(prolog) + "')\n"
                  "b = bytes.fromhex('" + testing_support::toHex(message.d_payload) + "')\n"
                  "t, n = struct.unpack('>HI', p[2:8])\n"
                  "words, = struct.unpack('>H', p[8:10])\n"
                  "pad = p[10] >> 6\n"
                  "assert n == words * 4 + len(b) + pad, (n, words, len(b), pad)\n"
                  "assert (len(b) + pad) % 4 == 0\n"
                  "assert b[:4] == bytes([0x30, 0x80, 0xa0, 0x80]), b[:4]\n"
                  "assert b.endswith(bytes(4))\n"
                  "i = 4\n"
                  "count = 0\n"
                  "first = last = None\n"
                  "while i < len(b) and b[i] != 0:\n"
                  "    assert b[i] == 2\n"
                  "    k = b[i + 1]\n"
                  "    v = int.from_bytes(b[i + 2:i + 2 + k], 'big', signed=True)\n"
                  "    first = v if first is None else first\n"
                  "    last = v; count += 1; i += 2 + k\n"
                  "print(t, p[16] & 15, count, first, last)\n";
    }
    // One line per message: type, encoding, number of handles, first handle and last handle. Each
    // message starts right after the last handle of the one before it.
    EXPECT_EQ("1292 2 100000 1 100000\n"
              "1292 2 100000 100001 200000\n"
              "1292 2 50000 200001 250000\n",
              testing_support::runPython(script));
    // The shortest of the three payloads is enough for the second reader, as the script has
    // already walked through all of them. Its output has a line per handle, so a failure shows
    // just the first 400 characters.
    bool accepted = false;
    const std::string parsed = berPayloadTestUtil::asn1parse(sent[2].d_payload, &accepted);
    EXPECT_TRUE(accepted) << parsed.substr(0, 400);
}

// 150000 handles need two messages, one of 100000 and one of 50000. Once a send is refused, the
// loop stops, the proxy's code is returned to the caller and one warning names the connection. The
// proxy must not have recorded a second message.
TEST(CloseRequestTest, ARefusedSendDropsTheRest)
{
    // The captured log is shared between tests, so it is emptied before the harness is built;
    // otherwise warnings of earlier tests would be counted.
    subscriptionManagerTest::logs().clear();
    SubscriptionManagerHarness harness;
    harness.d_proxy->setSendCode(1, 1);
    std::vector<std::int64_t> handles(150000, 3);
    EXPECT_EQ(1, harness.d_manager->sendCloseRequest(handles, ConnectionContext(2, 1)));
    EXPECT_EQ(1u, harness.d_proxy->sentMessages().size());
    const std::vector<std::string> warnings = loggedAt(foundation::Severity::e_WARN);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("Failed to send close request to connection: host2:1", warnings[0]);
}

// ---- Cancellation ----

TEST(CancellationTest, ByStateWithOneMessagePerSubscription)
{
    const auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    // One subscription is PENDING and one SUBSCRIBED, so a single call shows both message types.
    // Each has one data set on a connection that is up, which gives two streams to close.
    Registered pending = registerOne(manager, service, 1, SubscriptionInfo::e_PENDING,
                                     ConnectionContext(1, 1), 5);
    Registered subscribed = registerOne(manager, service, 2, SubscriptionInfo::e_SUBSCRIBED,
                                        ConnectionContext(1, 1), 6);
    // Id 1 is given twice and id 99 is unknown. By the second 1 the subscription is already
    // cancelled, so it adds nothing, and the unknown id is passed over. Four ids therefore give
    // two messages, in the order in which the ids first appear.
    manager.cancelSubscription({CorrelationId(1), CorrelationId(2), CorrelationId(1),
                                CorrelationId(99)});

    const auto events = harness.d_statusPublisher->events();
    ASSERT_EQ(1u, events.size());
    auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3, list->eventType());
    ASSERT_EQ(2u, list->messages().size());
    const char* const types[] = {"SubscriptionFailure", "SubscriptionTerminated"};
    for (std::size_t i = 0; i < 2; ++i) {
        const MessageImpl& message = *list->messages()[i];
        EXPECT_EQ(types[i], typeOf(message));
        // The ids are 1 and 2 while the index starts at 0, so message i belongs to id i + 1.
        EXPECT_EQ(CorrelationId(i + 1), message.correlationId());
        EXPECT_EQ("SubscriptionManager", textOf(message, "reason/source"));
        EXPECT_EQ("CANCELLED", textOf(message, "reason/category"));
        EXPECT_EQ("0", textOf(message, "reason/errorCode"));
        EXPECT_EQ("Subscription cancelled", textOf(message, "reason/description"));
        EXPECT_EQ("<none>", textOf(message, "reason/subcategory"));
    }
    EXPECT_EQ(SubscriptionInfo::e_CANCELLED, pending.d_subscription->d_state);
    EXPECT_TRUE(subscribed.d_subscription->d_dataSets.empty());
    // The session released the ids itself.
    EXPECT_TRUE(harness.released().empty());
    // Both streams close (desubscriptions: no point of presence); the
    // delivery registry lets them go when the event is delivered.
    EXPECT_EQ(2u, harness.d_bundler->entries().size());
    EXPECT_EQ(2u, list->numCallbacks());
    EXPECT_EQ(2u, manager.deliveryRegistry()->size());
    list->runCallbacks();
    EXPECT_EQ(0u, manager.deliveryRegistry()->size());
    EXPECT_EQ(0u, manager.subscriptionRegistry()->size());
}

// Picks subscriptions by their identity instead of their ids. Unlike cancelSubscription, this call
// hands the correlation ids back itself, because the caller did not name them.
TEST(CancellationTest, ByIdentityReleasesInOrder)
{
    const auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    manager.cancelSubscriptionsByIdentity(nullptr);
    EXPECT_TRUE(harness.d_statusPublisher->events().empty());
    EXPECT_TRUE(harness.released().empty());

    auto identity = std::make_shared<const UserHandleImpl>();
    std::vector<std::shared_ptr<SubscriptionInfo>> mine;
    // The ids are registered out of order as 3, 1, 2, and id 2 keeps the null identity it was
    // created with. Cancelling by identity must then end 1 and 3 and leave 2 in place.
    for (std::uint64_t id : {3u, 1u, 2u}) {
        Registered one = registerOne(manager, service, id, SubscriptionInfo::e_SUBSCRIBED,
                                     ConnectionContext(1, 1), static_cast<std::int64_t>(id));
        if (id != 2) {
            one.d_subscription->d_identity = identity;
            mine.push_back(one.d_subscription);
        }
    }
    manager.cancelSubscriptionsByIdentity(identity);
    const std::vector<CorrelationId> released = harness.released();
    ASSERT_EQ(2u, released.size());
    // The order of collection is the index's; releases follow it.
    const auto events = harness.d_statusPublisher->events();
    ASSERT_EQ(1u, events.size());
    auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
    ASSERT_EQ(2u, list->messages().size());
    // Which of the two comes first is left open. What must hold is that the messages and the
    // released ids have the same order.
    EXPECT_EQ(list->messages()[0]->correlationId(), released[0]);
    EXPECT_EQ(list->messages()[1]->correlationId(), released[1]);
    EXPECT_NE(nullptr, manager.findSubscription(CorrelationId(2)));
    EXPECT_EQ(nullptr, manager.findSubscription(CorrelationId(1)));
}

// Four subscriptions are cancelled in one call to show that handles are gathered by connection
// over all of them and not sent per subscription.
TEST(CancellationTest, StreamsCloseByConnection)
{
    const auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    const ConnectionContext routed(2, 1);
    const ConnectionContext down(3, 1);
    harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("P2"), routed);
    harness.d_proxy->setConnected(down, false);
    registerOne(manager, service, 1, SubscriptionInfo::e_SUBSCRIBED, routed, 5);
    registerOne(manager, service, 2, SubscriptionInfo::e_SUBSCRIBED, down, 6);
    // Never registered for delivery: nothing to close.
    auto quiet = subscriptionOf("//ns/svc/q", 3, SubscriptionInfo::e_PENDING);
    quiet->addDataSet(service, "q", ConnectionContext(1, 1), 8, 80);
    manager.subscriptionCorrelation()->add(CorrelationId(3), quiet);
    // A template closes every handle, also one never opened.
    auto snapshot = subscriptionOf("//ns/svc/s", 4, SubscriptionInfo::e_SUBSCRIBED,
                                   SnapshotContext::create(CorrelationId(40), nullptr));
    // The template's data sets are added without being activated, which for an ordinary
    // subscription, such as the one above, means that nothing is closed. For a template both
    // handles go into the request, including the -1 of the stream that was not opened.
    snapshot->addDataSet(service, "s", routed, 7, 70);
    snapshot->addDataSet(service, "s", routed, -1, -1);
    manager.subscriptionCorrelation()->add(CorrelationId(4), snapshot);

    manager.cancelSubscription({CorrelationId(1), CorrelationId(2), CorrelationId(3),
                                CorrelationId(4)});
    // The plain connection would have received a desubscription, but its one data set was not
    // active, so the bundler stays empty.
    EXPECT_TRUE(harness.d_bundler->entries().empty());
    const auto sent = harness.d_proxy->sentMessages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(routed, sent[0].d_context);
    EXPECT_EQ(1292, sent[0].d_prolog.messageType());
    // After the two opening tags come the integers 5, 7 and ff, which is -1 in one signed byte,
    // then the two end marks. Handle 5 of the first subscription and 7 and -1 of the template
    // share one message because they share a connection. Handle 6 is missing because its
    // connection is down, and 8 because it was not active for delivery.
    EXPECT_EQ(testing_support::bytesFromHex("3080a0800201050201070201ff00000000"),
              sent[0].d_payload);
    bool accepted = false;
    const std::string parsed = berPayloadTestUtil::asn1parse(sent[0].d_payload, &accepted);
    EXPECT_TRUE(accepted) << parsed;

    const auto events = harness.d_statusPublisher->events();
    // The template's event comes first because it is published while the ids are being worked
    // through. The list with the messages of ids 1, 2 and 3 follows when the loop is done.
    ASSERT_EQ(2u, events.size());
    auto* template_ = dynamic_cast<SimpleEvent*>(events[0].get());
    ASSERT_NE(nullptr, template_);
    EXPECT_EQ("RequestTemplateTerminated", typeOf(*template_->message()));
    EXPECT_EQ("Snapshot request template is cancelled",
              textOf(*template_->message(), "reason/description"));
    EXPECT_EQ("CANCELLED", textOf(*template_->message(), "reason/category"));
    auto* list = dynamic_cast<SimpleEventList*>(events[1].get());
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3u, list->messages().size());
}

// After stop() both calls return before they touch the subscription, publish or send anything, and
// leave one debug line each. The null identity is logged too, so the stop check comes before the
// check of the argument.
TEST(CancellationTest, AfterStopOnlyLogs)
{
    subscriptionManagerTest::logs().clear();
    const auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    Registered one = registerOne(manager, service, 1, SubscriptionInfo::e_SUBSCRIBED,
                                 ConnectionContext(1, 1), 5);
    manager.stop();
    manager.cancelSubscription({CorrelationId(1)});
    manager.cancelSubscriptionsByIdentity(nullptr);
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, one.d_subscription->d_state);
    EXPECT_TRUE(harness.d_statusPublisher->events().empty());
    EXPECT_TRUE(harness.d_bundler->entries().empty());
    EXPECT_EQ((std::vector<std::string>{"cancelSubscription called after stop()",
                                        "cancelSubscriptionsByIdentity called after stop()"}),
              loggedAt(foundation::Severity::e_DEBUG));
}

// unsubscribe fills in a prolog and a payload for one handle and leaves them with the caller. The
// payload has the same shape as a close request with a single integer; the prolog has type 1210
// instead of 1292.
TEST(UnsubscribeTest, OneHandlePayloadAndItsProlog)
{
    SubscriptionManagerHarness harness;
    api::MessageProlog prolog;
    foundation::Blob payload;
    ASSERT_EQ(0, harness.d_manager->unsubscribe(&prolog, &payload, 5));
    std::string bytes;
    // A blob may be spread over several buffers. Each one but the last is full and counts with its
    // whole size; the last is used up to lastDataBufferLength. Taking its full size would append
    // bytes that are not part of the payload.
    for (int i = 0; i < payload.numDataBuffers(); ++i) {
        const int size = i + 1 == payload.numDataBuffers() ? payload.lastDataBufferLength()
                                                           : payload.buffer(i).size();
        bytes.append(payload.buffer(i).data(), static_cast<std::size_t>(size));
    }
    EXPECT_EQ(testing_support::bytesFromHex("3080a08002010500000000"), bytes);
    bool accepted = false;
    const std::string parsed = berPayloadTestUtil::asn1parse(bytes, &accepted);
    EXPECT_TRUE(accepted) << parsed;
    EXPECT_NE(parsed.find("INTEGER           :05"), std::string::npos) << parsed;

    const std::string image(reinterpret_cast<const char*>(prolog.data()),
                            static_cast<std::size_t>(prolog.numBytes()));
    // The payload has 11 bytes, so one byte of padding brings it to the 12 that are added to the
    // prolog's size. The final 1 in the expected line is that padding, read from the top two bits
    // of byte 10.
    EXPECT_EQ("1210 2 " + std::to_string(prolog.numBytes() + 12) + " 1\n",
              testing_support::runPython(
                  "import struct\n"
                  "p = bytes.fromhex('" + testing_support::toHex(image) + "')\n"
                  "t, n = struct.unpack('>HI', p[2:8])\n"
                  "print(t, p[16] & 15, n, p[10] >> 6)\n"));
}

// ---- Connection events ----

struct ConnectionFixture {
    SubscriptionManagerHarness d_harness;
    // Records which connections were reported down or up, so tests can check that the manager
    // passes these events on to the selector.
    std::shared_ptr<testing_support::CountingEndpointSelector> d_selector =
        std::make_shared<testing_support::CountingEndpointSelector>();
    std::shared_ptr<ServiceImpl> d_service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    // The first connection is the one the tests take down. The second stays up and shows that its
    // data sets are left alone.
    ConnectionContext d_lost{1, 1};
    ConnectionContext d_other{2, 1};

    // The selector has to be in place before a test reports a connection event, because the
    // manager passes the event on to it.
    ConnectionFixture() { d_harness.d_manager->setEndpointSelector(d_selector); }

    // An event that is not a list becomes a null entry, so callers must check before they use it.
    // The pointers are borrowed from events held by the harness's publisher and are valid no
    // longer than the fixture.
    std::vector<SimpleEventList*> published() const
    {
        std::vector<SimpleEventList*> result;
        for (const auto& event : d_harness.d_statusPublisher->events()) {
            result.push_back(dynamic_cast<SimpleEventList*>(event.get()));
        }
        return result;
    }
};

TEST(ConnectionEventTest, NothingLiveOrNotOnTheConnectionPublishesNothing)
{
    ConnectionFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    // With no subscriptions at all, the selector must still hear of the lost connection, but no
    // empty status event may go out.
    manager.connectionDown(fixture.d_lost);
    EXPECT_EQ(std::vector<ConnectionContext>{fixture.d_lost}, fixture.d_selector->connectionsDown());
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());

    // SUBSCRIBED, its first data set elsewhere and a later one on the lost
    // connection: untouched.
    Registered one = registerOne(manager, fixture.d_service, 1, SubscriptionInfo::e_SUBSCRIBED,
                                 fixture.d_other, 5);
    // The flag would end the subscription if it counted as being on the lost connection. It does
    // not, because its first data set decides, and that one is on the other connection.
    one.d_subscription->d_terminateOnFailover = true;
    auto later = one.d_subscription->addDataSet(fixture.d_service, "u2", fixture.d_lost, 6, 60);
    later->d_activationState = 0;
    manager.connectionDown(fixture.d_lost);
    // An empty list would be tolerated here; what must not appear is a message or a callback. A
    // null entry, meaning an event of another kind, fails the test.
    for (SimpleEventList* list : fixture.published()) {
        ASSERT_NE(nullptr, list);
        EXPECT_TRUE(list->messages().empty());
        EXPECT_EQ(0u, list->numCallbacks());
    }
    EXPECT_EQ(0, later->d_activationState);
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, one.d_subscription->d_state);
    EXPECT_TRUE(fixture.d_harness.released().empty());
}

TEST(ConnectionEventTest, LostConnectionBySubscriptionStateAndFlag)
{
    struct Case {
        int d_state;
        bool d_dataSetOnLost;  // else no data set, the last request there
        bool d_terminateOnFailover;
        std::vector<std::string> d_messages;
        bool d_ended;
    };
    // A data set on the lost connection gives a deactivation message, followed by the termination
    // if the flag is set. Without a data set there are no streams to report, so the flag alone
    // decides between no message and a termination. The type is SubscriptionTerminated for PENDING
    // as well, unlike in a cancellation.
    const Case cases[] = {
        {SubscriptionInfo::e_SUBSCRIBED, true, false, {"SubscriptionStreamsDeactivated"}, false},
        {SubscriptionInfo::e_SUBSCRIBED,
         true,
         true,
         {"SubscriptionStreamsDeactivated", "SubscriptionTerminated"},
         true},
        {SubscriptionInfo::e_PENDING, false, false, {}, false},
        {SubscriptionInfo::e_PENDING, false, true, {"SubscriptionTerminated"}, true},
        // SUBSCRIBED with no data set: judged by its last request's
        // connection, as the other states are.
        {SubscriptionInfo::e_SUBSCRIBED, false, false, {}, false},
        {SubscriptionInfo::e_SUBSCRIBED, false, true, {"SubscriptionTerminated"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.d_state) + (c.d_dataSetOnLost ? " on lost" : " none") +
                     (c.d_terminateOnFailover ? " terminate" : ""));
        ConnectionFixture fixture;
        SubscriptionManager& manager = *fixture.d_harness.d_manager;
        std::shared_ptr<SubscriptionInfo> subscription;
        std::shared_ptr<DataSetInfo> dataSet;
        if (c.d_dataSetOnLost) {
            Registered one = registerOne(manager, fixture.d_service, 1, c.d_state,
                                         fixture.d_lost, 5);
            subscription = one.d_subscription;
            dataSet = one.d_dataSet;
        }
        else {
            subscription = subscriptionOf("//ns/svc/t1", 1, c.d_state);
            // With no data set, the connection of the last request is what ties the subscription
            // to the lost connection, so it is set by hand.
            subscription->d_connectionContext = fixture.d_lost;
            manager.subscriptionCorrelation()->add(CorrelationId(1), subscription);
        }
        subscription->d_terminateOnFailover = c.d_terminateOnFailover;
        manager.connectionDown(fixture.d_lost);

        const auto lists = fixture.published();
        std::vector<std::string> types;
        // When nothing is published there is no list, and `types` stays empty. The comparison
        // below then matches the rows that expect no message.
        SimpleEventList* status = lists.empty() ? nullptr : lists[0];
        if (status) {
            EXPECT_EQ(3, status->eventType());
            for (const auto& message : status->messages()) {
                types.push_back(typeOf(*message));
                if (typeOf(*message) == "SubscriptionTerminated") {
                    EXPECT_EQ("IO_ERROR", textOf(*message, "reason/category"));
                    EXPECT_EQ("-1", textOf(*message, "reason/errorCode"));
                    EXPECT_EQ("Connection Down", textOf(*message, "reason/description"));
                }
                else {
                    // In a deactivation message the reason is a plain string, while in a
                    // termination it is a structure with category, code and description. The two
                    // have to be read differently.
                    EXPECT_EQ("Subscription failover", textOf(*message, "reason"));
                }
            }
        }
        EXPECT_EQ(c.d_messages, types);
        EXPECT_EQ(c.d_ended ? 1u : 0u, fixture.d_harness.released().size());
        EXPECT_EQ(c.d_ended, manager.findSubscription(CorrelationId(1)) == nullptr);
        if (dataSet) {
            // Deactivated; it leaves the delivery registry on delivery.
            EXPECT_EQ(1, dataSet->d_activationState);
            EXPECT_EQ(0u, manager.subscriptionRegistry()->size());
            EXPECT_EQ(1u, manager.deliveryRegistry()->size());
            // Without this check a missing status list would crash at the call below instead of
            // failing the test.
            ASSERT_NE(nullptr, status);
            status->runCallbacks();
            EXPECT_EQ(0u, manager.deliveryRegistry()->size());
            if (!c.d_ended) {
                EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, subscription->d_state);
            }
        }
    }
}

TEST(ConnectionEventTest, TemplateGoesPendingInTheAdminListPublishedSecond)
{
    ConnectionFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto context = SnapshotContext::create(CorrelationId(40), nullptr);
    // The context has to be available first, so that the loss of the connection is a real change
    // to pending and produces a message.
    context->markAvailable();
    auto snapshot = subscriptionOf("//ns/svc/s", 4, SubscriptionInfo::e_SUBSCRIBED, context);
    snapshot->addDataSet(fixture.d_service, "s", fixture.d_lost, 7, 70);
    manager.subscriptionCorrelation()->add(CorrelationId(4), snapshot);
    auto plain = registerOne(manager, fixture.d_service, 1, SubscriptionInfo::e_SUBSCRIBED,
                             fixture.d_lost, 5);
    manager.connectionDown(fixture.d_lost);
    const auto lists = fixture.published();
    // An ordinary subscription on the same connection gives the first list, of event type 3. The
    // template's message goes into a separate list of type 1, published after it, under the
    // context's id 40 and not the subscription's 4.
    ASSERT_EQ(2u, lists.size());
    ASSERT_EQ(1u, lists[0]->messages().size());
    EXPECT_EQ("SubscriptionStreamsDeactivated", typeOf(*lists[0]->messages()[0]));
    EXPECT_EQ(1, lists[1]->eventType());
    ASSERT_EQ(1u, lists[1]->messages().size());
    EXPECT_EQ("RequestTemplatePending", typeOf(*lists[1]->messages()[0]));
    EXPECT_EQ(CorrelationId(40), lists[1]->messages()[0]->correlationId());
    EXPECT_EQ(SnapshotContext::e_PENDING, context->state());
}

TEST(ConnectionEventTest, ClusteredConnectionLeavesTheDataSetRegistry)
{
    ConnectionFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    // This property marks the connection as one instance of a cluster. It is set before the
    // connection goes down, since that is when the manager acts on it.
    fixture.d_harness.d_proxy->setProperty(fixture.d_lost, "CLUSTER_INSTANCE_ID", "7");
    registerOne(manager, fixture.d_service, 1, SubscriptionInfo::e_SUBSCRIBED, fixture.d_lost, 5);
    registerOne(manager, fixture.d_service, 2, SubscriptionInfo::e_SUBSCRIBED, fixture.d_other, 6);
    manager.connectionDown(fixture.d_lost);
    SubscriptionManager_DataSetRegistry::Pairs pairs;
    // Fails just when the call reports success and also returns data sets. Either a false result
    // or an empty vector is accepted as proof that the connection has left the registry.
    EXPECT_FALSE(manager.dataSetRegistry()->getDataSets(&pairs, fixture.d_lost) && !pairs.empty());
    pairs.clear();
    manager.dataSetRegistry()->getDataSets(&pairs, fixture.d_other);
    EXPECT_EQ(1u, pairs.size());
    // Its streams fail over to another instance: the lost one is reported
    // deactivated (its reroute finds no endpoint here and ends it).
    std::vector<std::string> types;
    // Type and id are joined into one string, such as "SubscriptionStreamsDeactivated:1". The
    // search allows other statuses around it, because the failed reroute adds its own.
    for (const auto& status : testing_support::publishedStatus(*fixture.d_harness.d_statusPublisher)) {
        types.push_back(status.d_type + ":" + std::to_string(status.d_id));
    }
    EXPECT_NE(types.end(),
              std::find(types.begin(), types.end(), "SubscriptionStreamsDeactivated:1"));
}

// The data set registry holds one data set each for a SUBSCRIBED and a PENDING subscription on the
// same connection. The second is left out of the result and logged as a warning, so the caller
// gets only subscriptions whose streams can fail over.
TEST(ConnectionEventTest, CollectSkipsSubscriptionsNotSubscribed)
{
    subscriptionManagerTest::logs().clear();
    ConnectionFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    Registered a = registerOne(manager, fixture.d_service, 1, SubscriptionInfo::e_SUBSCRIBED,
                               fixture.d_lost, 5);
    registerOne(manager, fixture.d_service, 2, SubscriptionInfo::e_PENDING, fixture.d_lost, 6);
    const auto collected = manager.collectSubscribedDataSets(fixture.d_lost);
    ASSERT_EQ(1u, collected.size());
    EXPECT_EQ(a.d_subscription, collected.begin()->first);
    const auto warnings = loggedAt(foundation::Severity::e_WARN);
    ASSERT_EQ(1u, warnings.size());
    // A position of 0 means that the warning starts with this text. What follows the bracket
    // describes the subscription and is not compared.
    EXPECT_EQ(0u, warnings[0].find("Found subscription not in SUBSCRIBED state in data set registry ["));
}

TEST(ConnectionEventTest, ConnectionUpResendsOnlyWithAPointOfPresence)
{
    ConnectionFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto subscription = subscriptionOf("//ns/svc/t", 1, SubscriptionInfo::e_PENDING);
    fixture.d_harness.d_serviceManager->add(fixture.d_service);
    // The scripted answer keeps the selector from giving a usable connection, so the request below
    // is parked under ConnectionContext(-2, 0) instead of being sent.
    fixture.d_selector->script(2, fixture.d_lost, 2);
    manager.resolveAndRoute({{"//ns/svc/t", subscription}}, nullptr, "", 0,
                            ConnectionContext(-1, 0));
    ASSERT_EQ(1, manager.numPendingRequests(ConnectionContext(-2, 0)));
    // From here on the selector would give the connection, so a request that stays parked after
    // the first connectionUp does so for lack of a point of presence.
    fixture.d_selector->script(1, fixture.d_lost, 1);

    manager.connectionUp(fixture.d_lost);
    EXPECT_EQ(1, fixture.d_selector->numConnectionUps());
    EXPECT_TRUE(fixture.d_harness.d_bundler->entries().empty());
    EXPECT_EQ(1, manager.numPendingRequests(ConnectionContext(-2, 0)));

    // The same event is reported again with the point of presence known. Now the parked request is
    // sent to the bundler, and its catalog of pending requests is gone, without any status event.
    fixture.d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("P2"), fixture.d_lost);
    manager.connectionUp(fixture.d_lost);
    ASSERT_EQ(1u, fixture.d_harness.d_bundler->entries().size());
    EXPECT_EQ("//ns/svc/t", fixture.d_harness.d_bundler->entries()[0].d_topic);
    EXPECT_FALSE(manager.hasPendingCatalog(ConnectionContext(-2, 0)));
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
}

TEST(ConnectionEventTest, AfterStopOnlyLogs)
{
    subscriptionManagerTest::logs().clear();
    ConnectionFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    Registered one = registerOne(manager, fixture.d_service, 1, SubscriptionInfo::e_SUBSCRIBED,
                                 fixture.d_lost, 5);
    // With the flag set, a lost connection would end this subscription and publish messages, so
    // the empty publisher shows that the stopped manager did not react.
    one.d_subscription->d_terminateOnFailover = true;
    manager.stop();
    manager.connectionDown(fixture.d_lost);
    manager.connectionUp(fixture.d_lost);
    EXPECT_TRUE(fixture.d_selector->connectionsDown().empty());
    EXPECT_EQ(0, fixture.d_selector->numConnectionUps());
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
    EXPECT_EQ((std::vector<std::string>{"connectionDown called after stop()",
                                        "connectionUp called after stop()"}),
              loggedAt(foundation::Severity::e_DEBUG));
}

TEST(ActivationTest, OneStreamsMessageOfTheChangedDataSets)
{
    ConnectionFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto subscription = subscriptionOf("//ns/svc/t", 1, SubscriptionInfo::e_SUBSCRIBED);
    auto a = subscription->addDataSet(fixture.d_service, "a", fixture.d_lost, 5, 50);
    auto b = subscription->addDataSet(fixture.d_service, "b", fixture.d_other, 6, 60);
    // Data set b is already active, so activating both changes just a. The message then lists one
    // stream, while the actions still count two, one for each data set passed in.
    b->d_activationState = 0;
    SubscriptionManager::Actions actions;
    auto message = manager.activateAndAnnounce(&actions, subscription, {a, b}, "why",
                                               guidOf('x'));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("SubscriptionStreamsActivated", typeOf(*message));
    EXPECT_EQ("why", textOf(*message, "reason"));
    FieldImpl* streams = nullptr;
    ASSERT_EQ(0, message->fieldImpl()->findExistingElement(&streams, Name("streams")));
    EXPECT_EQ(1u, streams->numValues());
    EXPECT_EQ(0, a->d_activationState);
    EXPECT_EQ(2u, actions.size());
    // Both are active by now. With no change there is nothing to announce, and the result is null,
    // so callers have to test it before adding it to a list.
    EXPECT_EQ(nullptr, manager.activateAndAnnounce(&actions, subscription, {a, b}, "why",
                                                   guidOf('x')));

    // Cleared so that the next count covers the deactivation alone. Both data sets are active at
    // this point, so this time the message lists two streams and there are two actions.
    actions.clear();
    message = manager.deactivateDataSets(&actions, subscription, {a, b}, "gone", std::nullopt);
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("SubscriptionStreamsDeactivated", typeOf(*message));
    ASSERT_EQ(0, message->fieldImpl()->findExistingElement(&streams, Name("streams")));
    EXPECT_EQ(2u, streams->numValues());
    EXPECT_EQ(2u, actions.size());
    EXPECT_EQ(nullptr,
              manager.deactivateDataSets(&actions, subscription, {a, b}, "gone", std::nullopt));

    auto context = SnapshotContext::create(CorrelationId(40), nullptr);
    auto snapshot = subscriptionOf("//ns/svc/s", 4, SubscriptionInfo::e_SUBSCRIBED, context);
    auto s = snapshot->addDataSet(fixture.d_service, "s", fixture.d_lost, 7, 70);
    actions.clear();
    // For a template the message is about the template as a whole, RequestTemplateAvailable in
    // place of a list of streams. No delivery actions are made for it, and the context moves to
    // available.
    message = manager.activateAndAnnounce(&actions, snapshot, {s}, "", guidOf('y'));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("RequestTemplateAvailable", typeOf(*message));
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(SnapshotContext::e_AVAILABLE, context->state());
}

}  // namespace qvlink::subscriptionStatusTest
