// The subscription manager's core: construction, stop and destruction,
// correlation registration, subscription strings and log texts, the
// records and their data sets, snapshot contexts and request templates,
// the status-message fillers, the data-set registry, pending requests and
// routable-request submission, and the subscription registries.

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "foundation/system/spookyhash.h"
#include "foundation/logging/securelogger.h"
#include "src/common/correlationregistry.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionlistimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/subscriptionsummary.h"
#include "testing/logcapture.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionManagerTest {

using testing_support::SubscriptionManagerHarness;
using testing_support::elementAt;
using testing_support::textAt;

// One logger manager for the whole test program, recording from TRACE up.
testing_support::LogRecordingObserver& logs()
{
    // Made on the first call and not deleted, so the logger manager stays in place until the
    // process ends. The tests share its records, which is why those that compare logged lines call
    // clear() first.
    static testing_support::LogCapture* const capture = new testing_support::LogCapture();
    return capture->observer();
}

// A subscription of `topic` under `id` (no identity).
std::shared_ptr<SubscriptionInfo> makeSubscription(const std::string& topic, std::uint64_t id,
                                                   std::shared_ptr<SnapshotContext> snapshot =
                                                       nullptr)
{
    // The topic is taken as it is, without a validity check, so tests may use short texts such as
    // "t" or "p". Passing a snapshot context turns the record into a request template; without one
    // it is an ordinary subscription.
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>(topic);
    return std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false,
                                              std::move(snapshot));
}

// An admin service whose schema lacks `element` in `type`, standing for a platform with an older
// schema. The tests use it to see what a message filler logs and what it still fills in.
std::shared_ptr<AdminServiceHolder> trimmedAdmin(const char* type, const char* element)
{
    return std::make_shared<AdminServiceHolder>(
        testing_support::trimmedAdminDefinition(type, element), nullptr);
}

// ---- Construction, stop, destruction ----

TEST(SubscriptionManagerTest, ConstructionWiresTheBundlerOnceAndLogsUnderTheInstance)
{
    logs().clear();
    SubscriptionManagerHarness harness;
    // The constructor gives the bundler its callbacks exactly once; a second setting would show
    // here.
    EXPECT_EQ(1, harness.d_bundler->numSetCallbacks());
    // The comparison is with the complete list of DEBUG lines since the clear, so it also shows
    // that construction logs nothing at that level.
    harness.d_manager->wakeupHandles({1, 2});
    EXPECT_EQ(std::vector<std::string>{"Invoking SubscriptionManager::wakeupHandles"},
              loggedAt(foundation::Severity::e_DEBUG));
    EXPECT_TRUE(harness.d_manager->cancelCallback());

    // A manager without a bundler is made all the same.
    SubscriptionManagerHarness withoutBundler(nullptr, false);
    EXPECT_FALSE(withoutBundler.d_manager->isStopped());
}

// Every refused call here must leave no trace. The error text is read straight after each call
// because the next failing call replaces it, and the checks at the end show that no service was
// opened, no event published and nothing handed to the bundler.
TEST(SubscriptionManagerTest, EmptyListsAndTheOneEntrySubscribe)
{
    SubscriptionManagerHarness harness;
    ISubscriptionManager::OpenedServices opened;
    const SubscriptionListImpl list;
    // An empty subscribe list makes nothing; an empty resubscribe list is
    // refused whether or not a resubscription id comes with it.
    EXPECT_EQ(0, harness.d_manager->subscribe(&opened, list, nullptr, "",
                                              ConnectionContext::defaultContext(), {}));
    const int resubscriptionId = 4;
    // The cast gives both list elements the type const int*, without which the element type of the
    // braced list could not be deduced from nullptr and an address.
    for (const int* id : {static_cast<const int*>(nullptr), &resubscriptionId}) {
        EXPECT_EQ(0x20002, harness.d_manager->resubscribe(&opened, list, "l", id));
        EXPECT_EQ(std::string("No subscriptions specified"), ErrorUtil::errorInfo()->text);
    }
    // The one-entry subscribe goes through the list's check of the string
    // first, then through subscribe's own checks.
    EXPECT_EQ(0x20002, harness.d_manager->subscribeTerminatingOnFailover(
                           &opened, CorrelationId(3), "/", ConnectionContext(1, 1)));
    EXPECT_EQ(std::string("Invalid subscription string: /"), ErrorUtil::errorInfo()->text);
    // Takes id 3 beforehand, so the next call, whose string is valid, gets past the string check
    // and fails on the id instead. The two calls thus show the order of the checks.
    SubscriptionManager::SubscriptionMultimap taken{
        {"//ns/svc/u", makeSubscription("//ns/svc/u", 3)}};
    ASSERT_EQ(0, harness.d_manager->registerCorrelations(taken.begin(), taken.end()));
    EXPECT_EQ(0x20005, harness.d_manager->subscribeTerminatingOnFailover(
                           &opened, CorrelationId(3), "//ns/svc/t", ConnectionContext(1, 1)));
    EXPECT_EQ(std::string("Duplicate correlation id: [ valueType=INT classId=0 value=3 ]"),
              ErrorUtil::errorInfo()->text);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(harness.d_manager->probeQuery(1, nullptr));
    EXPECT_TRUE(harness.d_statusPublisher->events().empty());
    EXPECT_TRUE(harness.d_bundler->entries().empty());
}

// Stopping must end the request template without telling the application, and a second stop must
// change nothing. After that, the callbacks return early with a log line, and subscribe and
// resubscribe answer an error.
TEST(SubscriptionManagerTest, StopTerminatesTemplatesQuietlyOnceAndRefusesAfterwards)
{
    logs().clear();
    SubscriptionManagerHarness harness;
    auto registry = std::make_shared<CorrelationRegistry>();
    auto context = SnapshotContext::create(CorrelationId(100), registry);
    for (std::uint64_t id : {101u, 102u}) {
        std::uint64_t generation = 0;
        // The generation that add returns marks this particular registration. The template gets it
        // along with the id and later uses it to release its own entries and no others.
        ASSERT_EQ(0, registry->add(CorrelationId(id), context->removeRequestsCallback(),
                                   &generation));
        ASSERT_EQ(0, context->addWaitingRequest(CorrelationId(id), generation));
    }
    // One record has a snapshot context and the other has none, so stop has to cope with both
    // kinds.
    SubscriptionManager::SubscriptionMultimap group{
        {"//ns/svc/t", makeSubscription("//ns/svc/t", 100, context)},
        {"//ns/svc/u", makeSubscription("//ns/svc/u", 200)}};
    ASSERT_EQ(0, harness.d_manager->registerCorrelations(group.begin(), group.end()));

    harness.d_manager->stop();
    EXPECT_TRUE(harness.d_manager->isStopped());
    // Terminating the context takes both waiting ids, 101 and 102, out of the registry. The
    // application gets no failure messages for them, as the empty publisher shows.
    EXPECT_EQ(SnapshotContext::e_TERMINATED, context->state());
    EXPECT_EQ(0u, registry->size());
    EXPECT_TRUE(context->servedRequests().empty());
    EXPECT_TRUE(harness.d_statusPublisher->events().empty());
    EXPECT_TRUE(harness.d_bundler->entries().empty());

    harness.d_manager->stop();
    EXPECT_EQ(SnapshotContext::e_TERMINATED, context->state());
    EXPECT_TRUE(harness.d_statusPublisher->events().empty());

    harness.d_manager->wakeupHandles({});
    harness.d_manager->connectionUp(ConnectionContext(1, 1));
    ISubscriptionManager::OpenedServices opened;
    // The empty list shows that the stop check comes first: a running manager answers 0 to an
    // empty subscribe and 0x20002 to an empty resubscribe, while both answer 0x10009 here.
    const SubscriptionListImpl list;
    EXPECT_EQ(0x10009, harness.d_manager->subscribe(&opened, list, nullptr, "",
                                                     ConnectionContext::defaultContext(), {}));
    EXPECT_EQ(0x10009, harness.d_manager->resubscribe(&opened, list, "", nullptr));
    EXPECT_EQ(std::string("SubscriptionManager is stopped."), ErrorUtil::errorInfo()->text);
    // Compares the complete DEBUG output, so stop() itself must log nothing at this level, and
    // each refused call exactly one line, in call order.
    const std::vector<std::string> debug = loggedAt(foundation::Severity::e_DEBUG);
    EXPECT_EQ(std::vector<std::string>({"wakeupHandles called after stop()",
                                        "connectionUp called after stop()",
                                        "subscribe called after stop()",
                                        "resubscribe called after stop()"}),
              debug);
}

TEST(SubscriptionManagerTest, DestructionWithoutStopPublishesNothingAndLaterCallbacksDoNothing)
{
    // Held by pointer, with the manager released on its own below, so that the bundler and
    // publisher stay alive and can be examined after the manager is gone.
    auto harness = std::make_unique<SubscriptionManagerHarness>();
    auto registry = std::make_shared<CorrelationRegistry>();
    auto context = SnapshotContext::create(CorrelationId(1), registry);
    ASSERT_EQ(0, context->addWaitingRequest(CorrelationId(2), 0));
    SubscriptionManager::SubscriptionMultimap group{
        {"t", makeSubscription("//ns/svc/t", 1, context)}};
    ASSERT_EQ(0, harness->d_manager->registerCorrelations(group.begin(), group.end()));

    // The callbacks are fetched while the manager still exists, as collaborators would hold them.
    // They are called after its destruction and must notice that it is gone.
    const Bundler::ResultCallbacks callbacks = harness->d_bundler->callbacks();
    const CancelCallback cancel = harness->d_manager->cancelCallback();
    harness->d_manager.reset();

    // Unlike stop(), destruction does not terminate the template: the context keeps its pending
    // state and its waiting request.
    EXPECT_EQ(SnapshotContext::e_PENDING, context->state());
    EXPECT_TRUE(harness->d_statusPublisher->events().empty());
    EXPECT_TRUE(harness->d_bundler->entries().empty());
    // The collaborators outlive the manager: their callbacks reach nothing.
    callbacks.routeCallback(RequestResult::FINAL_RESPONSE, {}, nullptr);
    callbacks.openCallback(RequestResult::FINAL_RESPONSE, {}, nullptr);
    (*cancel)({CorrelationId(1)});
}

// ---- Correlation registration and listing ----

// A registration that fails takes back the ids it added and releases none
// of them: they are still the caller's, who releases them.
TEST(SubscriptionManagerTest, RegisterCorrelationsIsAllOrNothing)
{
    struct Case {
        const char* name;
        int duplicateAt;  // -1: none
        int result;
    };
    // The first row fails before anything is added, the second after two ids have been added and
    // must be taken back, and the third goes through.
    const Case cases[] = {
        {"duplicate first", 0, -1},
        {"duplicate third", 2, -1},
        {"no duplicate", -1, 0},
    };
    for (const Case& test : cases) {
        SubscriptionManagerHarness harness;
        SubscriptionManager::SubscriptionMultimap present{{"p", makeSubscription("p", 99)}};
        ASSERT_EQ(0, harness.d_manager->registerCorrelations(present.begin(), present.end()));
        SubscriptionManager::SubscriptionMultimap group;
        for (int i = 0; i < 4; ++i) {
            // With the duplicate at position 2 the ids are 11, 12, 99 and 14. The keys "t0" to
            // "t3" sort in the same order, so 11 and 12 are registered before 99 collides with the
            // record that is already present.
            const std::uint64_t id = i == test.duplicateAt ? 99 : 11 + i;
            group.emplace("t" + std::to_string(i), makeSubscription("t", id));
        }
        EXPECT_EQ(test.result, harness.d_manager->registerCorrelations(group.begin(), group.end()))
            << test.name;
        EXPECT_TRUE(harness.released().empty()) << test.name;
        // On success the four new ids join the one present, giving 5. On failure just the one
        // present may remain, so a count of 3 would mean that the rollback is missing.
        const std::size_t expected = test.result == 0 ? 5u : 1u;
        EXPECT_EQ(expected, harness.d_manager->subscriptionCorrelation()->size()) << test.name;
    }
}

TEST(SubscriptionManagerTest, CollectAndListingSkipCancelledAndListingsKeepTheirCopies)
{
    SubscriptionManagerHarness harness;
    auto live = makeSubscription("//ns/svc/live", 1);
    auto cancelled = makeSubscription("//ns/svc/gone", 2);
    // The cancelled record is still registered with the others. collect() and subscriptions() have
    // to pass it over by its state, not by its absence.
    cancelled->d_state = SubscriptionInfo::e_CANCELLED;
    live->d_state = SubscriptionInfo::e_SUBSCRIBED;
    SubscriptionManager::SubscriptionMultimap group{{"a", live}, {"b", cancelled}};
    ASSERT_EQ(0, harness.d_manager->registerCorrelations(group.begin(), group.end()));

    std::vector<std::shared_ptr<SubscriptionInfo>> collected;
    harness.d_manager->subscriptionCorrelation()->collect(&collected);
    ASSERT_EQ(1u, collected.size());
    EXPECT_EQ(live, collected[0]);

    // The listing holds summaries, not the live records, so what is done to the record below must
    // not show through in it.
    std::vector<std::shared_ptr<const SubscriptionSummary>> listed;
    harness.d_manager->subscriptions(&listed);
    ASSERT_EQ(1u, listed.size());
    // A resubscription replaces the record's request: the listing keeps
    // the text and state it copied.
    auto replaced = std::make_shared<SubscriptionRequestInfo>();
    replaced->d_topic = std::make_shared<const std::string>("//ns/svc/other");
    live->d_requestInfo = replaced;
    live->d_state = SubscriptionInfo::e_PENDING;
    EXPECT_EQ("//ns/svc/live", listed[0]->subscriptionString());
    EXPECT_EQ(CorrelationId(1), listed[0]->correlationId());
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, listed[0]->status());
}

// ---- Subscription strings ----

TEST(SubscriptionManagerTest, SubscriptionStringValidity)
{
    // A text beginning with "//" needs a topic after the service name: "//ns/svc/" fails for want
    // of one and "//ns/svc/t" passes. Other texts need at least one character besides a leading
    // slash.
    const std::pair<const char*, bool> cases[] = {
        {"", false},   {"/", false},  {"//ns/svc", false}, {"//ns/svc/", false},
        {"a", true},   {"/a", true},  {"//ns/svc/t", true},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(valid, SubscriptionManager::isValidSubscriptionString(text)) << text;
    }
}

TEST(SubscriptionManagerTest, CompleteSubscriptionString)
{
    // A bare topic gets the service and the default prefix: "//kvr/mktdata" + "/ticker/" + "IBM".
    // A topic with its own single slash gets the service alone, and a text beginning with "//" is
    // complete already.
    const std::pair<const char*, const char*> cases[] = {
        {"IBM", "//kvr/mktdata/ticker/IBM"},
        {"/x", "//kvr/mktdata/x"},
        {"//a/b/c", "//a/b/c"},
    };
    for (const auto& [text, expected] : cases) {
        const auto given = std::make_shared<const std::string>(text);
        const auto completed =
            SubscriptionManager::completeSubscriptionString(given, "//kvr/mktdata", "/ticker/");
        EXPECT_EQ(expected, *completed) << text;
        // Compares pointers, not texts. A complete string comes back as the very same shared
        // object, while the other two forms give a new one and leave the input alone.
        EXPECT_EQ(text[0] == '/' && text[1] == '/', completed == given) << text;
    }
}

TEST(SubscriptionManagerTest, AppendSubscriptionOption)
{
    // A "?" is added if there is none, nothing if the text ends in one, and "&" after existing
    // options. The last row shows how an option counts as present: "o" is found as a part of
    // "xoy", so the text stays unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"t", "t?o"}, {"t?", "t?o"}, {"t?a=1", "t?a=1&o"}, {"", "?o"}, {"t?xoy", "t?xoy"},
    };
    for (const auto& [text, expected] : cases) {
        std::string value(text);
        SubscriptionManager::appendSubscriptionOption(&value, "o");
        EXPECT_EQ(expected, value) << text;
    }

    // The subscription list's snapshot flag goes the same way.
    SubscriptionListImpl list;
    ASSERT_EQ(0, list.add("//ns/svc/t?", CorrelationId(1), false, false, true, false));
    ASSERT_EQ(0, list.add("//ns/svc/u?API::SNAPSHOT", CorrelationId(2), false, false, true,
                          false));
    // The first entry already ended in "?", so no second one is added; the other already had the
    // flag, so it is not repeated.
    EXPECT_EQ("//ns/svc/t?API::SNAPSHOT", *list.entryAt(0).d_subscriptionString);
    EXPECT_EQ("//ns/svc/u?API::SNAPSHOT", *list.entryAt(1).d_subscriptionString);
}

// ---- Log texts ----

TEST(SubscriptionManagerTest, PrintForms)
{
    // Starts with a character in the string to show that the list is appended and the existing
    // text kept.
    std::string text("x");
    SubscriptionListImpl list;
    ASSERT_EQ(0, list.add("IBM", CorrelationId(1), false));
    SubscriptionManager::appendToString(&text, list);
    EXPECT_EQ("x[ SubscriptionList=[ [ subscription=IBM correlationId=[ valueType=INT classId=0 "
              "value=1 ] ] ] ]",
              text);

    // The two texts lie on either side of the limit: 90 + 1 + 9 = 100 characters are printed
    // whole, while 90 + 1 + 10 = 101 have the part after the "?" replaced by dots. The topic
    // itself stays readable.
    const std::string hundred = std::string(90, 'a') + "?" + std::string(9, 'b');
    const std::string hundredOne = std::string(90, 'a') + "?" + std::string(10, 'b');
    ASSERT_EQ(100u, hundred.size());
    std::string printed;
    SubscriptionManager::appendTopicString(&printed, hundred);
    EXPECT_EQ(hundred, printed);
    printed.clear();
    SubscriptionManager::appendTopicString(&printed, hundredOne);
    EXPECT_EQ(std::string(90, 'a') + "?...", printed);

    // The values 6 and -1 lie outside the known operations and must print nothing. The angle
    // brackets around the word make an empty result visible in the comparison.
    const std::pair<int, const char*> operations[] = {
        {0, "none"}, {4, "reresolveWithUTS"}, {5, "resubscribe"}, {6, ""}, {-1, ""}};
    for (const auto& [operation, word] : operations) {
        std::ostringstream stream;
        stream << '<';
        DataSetInfo_OngoingUpdate::printOperation(stream, operation) << '>';
        EXPECT_EQ(std::string("<") + word + ">", stream.str()) << operation;
    }
    // This is a different table from the one above and the two must not be mixed: 4 is "reresolve"
    // here and "reresolveWithUTS" there, and 5 is unknown here but "resubscribe" there.
    EXPECT_STREQ("reresolve", SubscriptionManager::operationTypeName(4));
    EXPECT_STREQ("unknown", SubscriptionManager::operationTypeName(5));
}

TEST(SubscriptionManagerTest, IdentityLabelHashIsTheAddressPlusTheLabelHash)
{
    // Made-up addresses that are not dereferenced; the hash and the comparison need just the
    // pointer value. The empty deleter is essential, because the default one would try to delete
    // an object that does not exist.
    auto first = std::shared_ptr<const UserHandleImpl>(
        reinterpret_cast<const UserHandleImpl*>(0x1000), [](const UserHandleImpl*) {});
    auto second = std::shared_ptr<const UserHandleImpl>(
        reinterpret_cast<const UserHandleImpl*>(0x1800), [](const UserHandleImpl*) {});
    const std::string empty;
    const std::string label("label");
    // Finalizing without adding data gives the hash of an empty label. The seeds 1 and 2 must
    // match those used by IdentityLabelHash or the sum checked below comes out different.
    foundation::SpookyHash spooky(1, 2);
    std::uint64_t emptyHash = 0;
    std::uint64_t unused = 0;
    spooky.finalize(&emptyHash, &unused);
    SubscriptionManager::IdentityLabelHash hash;
    EXPECT_EQ(0x1000 + emptyHash, hash({first, &empty}));
    // The same label adds the same hash to both sums, so the difference is that of the addresses:
    // 0x1800 - 0x1000 = 0x800. The line after it shows that the label part is not the default
    // hash.
    EXPECT_EQ(0x800u, hash({second, &label}) - hash({first, &label}));
    EXPECT_NE(foundation::DefaultHash()(std::string_view(label)) + 0x1000, hash({first, &label}));
    SubscriptionManager::IdentityLabelEq equal;
    // A separate string object with the same content, which shows that labels are compared by
    // content while identities are compared by address.
    const std::string sameLabel("label");
    EXPECT_TRUE(equal({first, &label}, {first, &sameLabel}));
    EXPECT_FALSE(equal({first, &label}, {second, &label}));
}

// ---- Checks and data sets ----

TEST(SubscriptionManagerTest, ResolutionRequired)
{
    struct Case {
        std::optional<int> subscriberResolutionId;
        const char* resolutionServiceName;  // null: absent
        bool required;
    };
    // Resolution can be left out just when there is no subscriber resolution id and the resolution
    // service name is present but empty. A name that was not given at all counts as required, so
    // absent and empty must be kept apart.
    const Case cases[] = {
        {std::nullopt, "", false},
        {7, "", true},
        {std::nullopt, nullptr, true},
        {std::nullopt, "//ns/resolver", true},
    };
    for (const Case& test : cases) {
        ServiceImpl service("//ns/svc", 5);
        service.setSubscriberResolutionServiceId(test.subscriberResolutionId);
        // The name is left unset for the null row. Setting an empty name instead would turn it
        // into the first row, which expects the opposite answer.
        if (test.resolutionServiceName) {
            service.setResolutionServiceName(Name(test.resolutionServiceName));
        }
        EXPECT_EQ(test.required, SubscriptionManager::isResolutionRequired(service))
            << (test.resolutionServiceName ? test.resolutionServiceName : "absent");
    }
}

TEST(SubscriptionManagerTest, ClusterInstanceIdAnswersTheProxysCode)
{
    SubscriptionManagerHarness harness;
    harness.d_proxy->setProperty(ConnectionContext(1, 2), "CLUSTER_INSTANCE_ID", "c-9");
    std::string value("untouched");
    EXPECT_EQ(0, harness.d_manager->clusterInstanceId(&value, ConnectionContext(1, 2)));
    EXPECT_EQ("c-9", value);
    value = "untouched";
    // No property is set for this connection, so the harness's proxy answers 7. The manager passes
    // that code on and leaves the caller's string as it was.
    EXPECT_EQ(7, harness.d_manager->clusterInstanceId(&value, ConnectionContext(1, 3)));
    EXPECT_EQ("untouched", value);
}

TEST(SubscriptionManagerTest, NewDataSets)
{
    SubscriptionManagerHarness harness;
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    auto plain = makeSubscription("//ns/svc/t", 1);
    auto snapshot = makeSubscription("//ns/svc/s", 2, SnapshotContext::create(CorrelationId(2),
                                                                              nullptr));

    // The last two arguments are the stream handle and the stream id. The new data set starts in
    // activation state 1; with a snapshot context, as further down, it starts in state 2.
    const auto first = plain->addDataSet(service, "uts", ConnectionContext(1, 1), 5, 6);
    const auto second = plain->addDataSet(service, "uts2", ConnectionContext(1, 1), 7, 8);
    EXPECT_EQ(1, first->d_activationState);
    // Client stream ids are numbers written as text and drawn from a running count. The test
    // compares the two with each other and not with fixed values, because data sets made earlier
    // in the program move the count on.
    EXPECT_EQ(std::to_string(std::stoull(first->d_clientStreamId) + 1), second->d_clientStreamId);
    EXPECT_EQ(service, plain->firstDataSetService());
    EXPECT_EQ(2, snapshot->addDataSet(service, "u", ConnectionContext(1, 1), 1, 1)
                     ->d_activationState);
    EXPECT_FALSE(makeSubscription("x", 3)->firstDataSetService());
    // A record without data sets answers a reference to one shared null pointer. The equal
    // addresses from two different records show that the reference does not point into either of
    // them.
    EXPECT_EQ(&makeSubscription("x", 3)->firstDataSetService(),
              &makeSubscription("y", 4)->firstDataSetService());

    api::protocol::DataSet record;
    record.uts().fromBaseValue(api::String("//ns/svc/resolved"));
    // The resolution gives the resolved string but no stream, so the data set starts without a
    // real connection, (-1, 0), and with stream id -1. Its delivery information is empty apart
    // from the subscription's correlation id.
    const auto resolved = harness.d_manager->makeDataSetFromResolution(*plain, service, record);
    EXPECT_EQ("//ns/svc/resolved", resolved->d_uts);
    EXPECT_EQ(ConnectionContext(-1, 0), resolved->d_connectionContext);
    EXPECT_EQ(-1, resolved->d_streamId);
    EXPECT_TRUE(resolved->d_tickDeliveryInfo->eventFilters().empty());
    EXPECT_TRUE(resolved->d_tickDeliveryInfo->contentTransforms().empty());
    EXPECT_TRUE(resolved->d_tickDeliveryInfo->permissions().empty());
    EXPECT_EQ(CorrelationId(1), resolved->d_tickDeliveryInfo->correlationId());

    // The copy keeps the client stream id and shares the delivery information, so the application
    // goes on seeing the same stream. The handle and stream id are reset to -1 because they
    // belonged to the stream on the old connection.
    const auto copy =
        harness.d_manager->copyDataSetToConnection(*plain, *first, ConnectionContext(3, 4));
    EXPECT_EQ(first->d_clientStreamId, copy->d_clientStreamId);
    EXPECT_EQ(first->d_tickDeliveryInfo, copy->d_tickDeliveryInfo);
    EXPECT_EQ(-1, copy->d_streamHandle);
    EXPECT_EQ(-1, copy->d_streamId);
    EXPECT_EQ(ConnectionContext(3, 4), copy->d_connectionContext);

    // An error made locally has code -1 and a message. The remaining members stay null, so code
    // that reads such an error must test them before use.
    const api::protocol::Error error = SubscriptionManager::makeRequestError("No connection");
    EXPECT_EQ(-1, error.code());
    EXPECT_EQ("No connection", std::string(error.message().value().c_str()));
    EXPECT_TRUE(error.sourceId().isNull());
    EXPECT_TRUE(error.category().isNull());
    EXPECT_TRUE(error.subcategory().isNull());
}

TEST(SubscriptionManagerTest, SubscriptionRecordQueueAndDataSetRemoval)
{
    // Taking from an empty queue answers null instead of failing. Entries come out in the order
    // they were put in: "a" is taken first, and the pending count falls from 2 to 1.
    auto subscription = makeSubscription("t", 1);
    EXPECT_FALSE(subscription->takeQueuedEntry());
    EXPECT_EQ(0, subscription->pendingCount());
    subscription->enqueueRequest(std::make_shared<const std::string>("a"), 0, nullptr);
    subscription->enqueueRequest(std::make_shared<const std::string>("b"), 1, nullptr, 5);
    EXPECT_EQ("a", *subscription->takeQueuedEntry()->d_topic);
    EXPECT_EQ(1, subscription->pendingCount());

    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    const auto kept = subscription->addDataSet(service, "k", ConnectionContext(1, 1), 1, 1);
    const auto twice = subscription->addDataSet(service, "d", ConnectionContext(1, 1), 2, 2);
    // Puts the same data set in the list a second time. removeDataSet must drop both occurrences;
    // stopping at the first would leave a removed data set behind.
    subscription->d_dataSets.push_back(twice);
    subscription->removeDataSet(twice);
    EXPECT_EQ(SubscriptionInfo::DataSets{kept}, subscription->d_dataSets);
}

// ---- Snapshot contexts and request templates ----

TEST(SnapshotContextTest, Operations)
{
    // Follows one context from pending through available to terminated. addWaitingRequest answers
    // 0 when the request simply waits, 1 when it is the first to wait on an available template,
    // and 2 when the context is terminated.
    const CorrelationId a(1), b(2), c(3);
    auto registry = std::make_shared<CorrelationRegistry>();
    auto context = SnapshotContext::create(CorrelationId(9), registry);
    // Indexed by the integer value of the id, so the ids 1 to 3 use slots 1 to 3 and slot 0 stays
    // unused.
    std::uint64_t generations[4] = {};
    for (const CorrelationId& id : {a, b, c}) {
        ASSERT_EQ(0, registry->add(id, context->removeRequestsCallback(),
                                   &generations[id.asInteger()]));
    }
    const auto addWaiting = [&](const CorrelationId& id) {
        return context->addWaitingRequest(id, generations[id.asInteger()]);
    };

    // PENDING: requests wait.
    EXPECT_EQ(0, addWaiting(c));
    // startServing moves the waiting ids over to the served ones and returns them. markAvailable
    // answers the state before the call, hence PENDING the first time and AVAILABLE the second.
    EXPECT_EQ(SnapshotContext::Ids{c}, context->startServing());
    EXPECT_EQ(SnapshotContext::e_PENDING, context->markAvailable());
    EXPECT_EQ(SnapshotContext::e_AVAILABLE, context->markAvailable());
    EXPECT_EQ(SnapshotContext::e_AVAILABLE, context->state());
    // AVAILABLE: the first waiting request asks for a recap, a second not.
    EXPECT_EQ(1, addWaiting(a));
    EXPECT_EQ(0, addWaiting(b));
    EXPECT_EQ(0, addWaiting(a));
    // The waiting ids are a, b, a at this point. Removing a takes out both of its entries and
    // leaves b; adding a again makes the order b, a, which is the order that terminate() returns
    // below.
    context->removeRequests({a});
    EXPECT_EQ(1, addWaiting(a) + 1);  // b still waits
    EXPECT_EQ(SnapshotContext::Ids({c}), context->servedRequests());
    // Cancelling is answered with false while requests are still waiting or being served. In the
    // next test it is answered with true, once finishServing has emptied the context.
    EXPECT_FALSE(context->cancel());
    EXPECT_FALSE(context->isCancelledAndIdle());

    // Terminating returns the waiting ids, then the served ones, and
    // unregisters them all.
    EXPECT_EQ(SnapshotContext::Ids({b, a, c}), context->terminate());
    EXPECT_EQ(0u, registry->size());
    EXPECT_TRUE(context->servedRequests().empty());
    EXPECT_TRUE(context->isCancelledAndIdle());
    // Termination is final: a new request is refused with 2, nothing can be served, and neither
    // markAvailable nor markPending brings the context back to life.
    EXPECT_EQ(2, addWaiting(a));
    EXPECT_TRUE(context->startServing().empty());
    EXPECT_EQ(SnapshotContext::e_TERMINATED, context->markAvailable());
    EXPECT_EQ(SnapshotContext::e_TERMINATED, context->markPending());
    EXPECT_EQ(SnapshotContext::e_TERMINATED, context->state());
    EXPECT_EQ(CorrelationId(9), context->statusCorrelationId());
}

TEST(SnapshotContextTest, ServingAndAGoneRegistry)
{
    const CorrelationId a(1), b(2);
    auto registry = std::make_shared<CorrelationRegistry>();
    auto context = SnapshotContext::create(CorrelationId(9), registry);
    std::uint64_t generationA = 0;
    std::uint64_t generationB = 0;
    ASSERT_EQ(0, registry->add(a, context->removeRequestsCallback(), &generationA));
    ASSERT_EQ(0, registry->add(b, context->removeRequestsCallback(), &generationB));
    // After a is served, b is added and served too. The second startServing returns a and b
    // together, so its result is the complete list of served ids and not just those added since
    // the last call.
    context->addWaitingRequest(a, generationA);
    EXPECT_EQ(SnapshotContext::Ids{a}, context->startServing());
    context->addWaitingRequest(b, generationB);
    EXPECT_EQ(SnapshotContext::Ids({a, b}), context->startServing());
    // Finishing returns the served ids and takes both out of the registry, which is why a can be
    // registered again for the next context.
    EXPECT_EQ(SnapshotContext::Ids({a, b}), context->finishServing());
    EXPECT_EQ(0u, registry->size());
    EXPECT_TRUE(context->cancel());

    // The registry's cancel reaches the context through its callback.
    auto other = SnapshotContext::create(CorrelationId(8), registry);
    ASSERT_EQ(0, registry->add(a, other->removeRequestsCallback(), &generationA));
    // The same id waits twice, and a single call of the cancel callback must clear both entries,
    // or the request would still be served after its cancel.
    other->addWaitingRequest(a, generationA);
    other->addWaitingRequest(a, generationA);
    (*other->removeRequestsCallback())({a});
    EXPECT_TRUE(other->startServing().empty());

    // Without the registry the ids come back, none unregistered.
    auto orphan = SnapshotContext::create(CorrelationId(7), registry);
    // A second registry, unknown to the context, that also holds id b. Its entry must survive,
    // showing that the context does not go looking for a registry through the callback it was
    // registered with.
    auto kept = std::make_shared<CorrelationRegistry>();
    ASSERT_EQ(0, kept->add(b, orphan->removeRequestsCallback(), &generationB));
    orphan->addWaitingRequest(b, generationB);
    // Releases the registry while the context lives on. The context must neither rely on it nor
    // fail without it: terminate() still hands back the id it was waiting for.
    registry.reset();
    EXPECT_EQ(SnapshotContext::Ids{b}, orphan->terminate());
    EXPECT_EQ(1u, kept->size());
}

TEST(SnapshotContextTest, ReleasesOnlyTheRegistryEntriesItWasGiven)
{
    // The session's cancel removes a waiting request's id from the
    // registry before it calls the template; in between the application
    // registers the same id for something else. Served or terminated, the
    // template then answers its request but leaves the new entry alone.
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served ? "served" : "terminated");
        const CorrelationId a(1);
        auto registry = std::make_shared<CorrelationRegistry>();
        auto context = SnapshotContext::create(CorrelationId(9), registry);
        std::uint64_t generation = 0;
        ASSERT_EQ(0, registry->add(a, context->removeRequestsCallback(), &generation));
        ASSERT_EQ(0, context->addWaitingRequest(a, generation));
        // Removing the id and adding it again gives the entry a new generation. The context still
        // holds the old one, and that mismatch is what makes it leave the new entry alone.
        ASSERT_EQ(0, registry->remove(a));
        const CancelCallback other = std::make_shared<CancelFunction>();
        ASSERT_EQ(0, registry->add(a, other));

        if (served) {
            context->startServing();
            EXPECT_EQ(SnapshotContext::Ids{a}, context->finishServing());
        }
        else {
            EXPECT_EQ(SnapshotContext::Ids{a}, context->terminate());
        }
        // The removal succeeds, so an entry was still there, and the callback handed back is the
        // second registration's. Checking the result code alone would not tell whose entry it was.
        CancelCallback left;
        EXPECT_EQ(0, registry->remove(a, &left));
        EXPECT_EQ(other, left);
    }
}

TEST(RequestTemplateTest, AvailableMessageNamesTheConnection)
{
    logs().clear();
    SubscriptionManagerHarness harness;
    // The context is made without a registry, which is enough here because just its status
    // correlation id is read for the message.
    auto context = SnapshotContext::create(CorrelationId(5), nullptr);
    std::shared_ptr<MessageImpl> message;
    harness.d_manager->createRequestTemplateAvailableMessage(&message, *context,
                                                              ConnectionContext(2, 3), std::nullopt);
    ASSERT_TRUE(message);
    // The harness's address for a connection is made from its two numbers, so ConnectionContext(2,
    // 3) gives "host2:3".
    EXPECT_EQ("host2:3", textAt(*message, "boundTo/dataConnection/0/address"));
    EXPECT_EQ(CorrelationId(5), message->correlationId());
    EXPECT_TRUE(loggedAt(foundation::Severity::e_ERROR).empty());
}

TEST(RequestTemplateTest, AvailableMessageOverAnOlderSchema)
{
    // Each row takes away one step of the path boundTo/dataConnection that leads to the address.
    // The message must still be made without that part, and exactly one error must be logged.
    const std::pair<const char*, const char*> cases[] = {
        {"RequestTemplateAvailable", "boundTo"},
        {"NonEmptyConnectionList", "dataConnection"},
    };
    for (const auto& [type, element] : cases) {
        // The log is cleared for each row because the expected list is the complete ERROR output;
        // the line of the first row would otherwise fail the second.
        logs().clear();
        SubscriptionManagerHarness harness(trimmedAdmin(type, element));
        auto context = SnapshotContext::create(CorrelationId(5), nullptr);
        std::shared_ptr<MessageImpl> message;
        harness.d_manager->createRequestTemplateAvailableMessage(
            &message, *context, ConnectionContext(2, 3), std::nullopt);
        EXPECT_TRUE(message);
        EXPECT_EQ(std::vector<std::string>{std::string("RequestTemplateAvailable schema does not "
                                                       "contain '") +
                                           element +
                                           "' field. Probably received wrong version of the "
                                           "admin schema."},
                  loggedAt(foundation::Severity::e_ERROR))
            << element;
    }
}

TEST(RequestTemplateTest, TerminationFailsEveryOutstandingRequestThenTheTemplate)
{
    // Run once with requests outstanding and once without, because the list of failures may be
    // published only when there is a request to fail.
    for (const bool outstanding : {true, false}) {
        logs().clear();
        SubscriptionManagerHarness harness;
        auto registry = std::make_shared<CorrelationRegistry>();
        auto context = SnapshotContext::create(CorrelationId(50), registry);
        // Leaves ids 1 and 2 being served and id 3 waiting. Termination has to answer both groups,
        // as each of these requests would otherwise get no reply at all.
        if (outstanding) {
            context->addWaitingRequest(CorrelationId(1), 0);
            context->addWaitingRequest(CorrelationId(2), 0);
            context->startServing();
            context->addWaitingRequest(CorrelationId(3), 0);
        }
        auto subscription = makeSubscription("//ns/svc/t", 50, context);
        harness.d_manager->terminateSnapshotSubscription(*subscription, "SubscriptionManager",
                                                         "CANCELLED", nullptr, 0,
                                                         "Snapshot request template is cancelled",
                                                         std::nullopt);
        EXPECT_EQ(SnapshotContext::e_TERMINATED, context->state());
        const auto events = harness.d_statusPublisher->events();
        // With nothing outstanding there is one event, the template's own termination; an empty
        // list of failures must not be published before it.
        ASSERT_EQ(outstanding ? 2u : 1u, events.size());
        if (outstanding) {
            // The failures go out together as a single list event, while the template's
            // termination is a separate simple event. The casts tell the two apart.
            auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
            ASSERT_NE(nullptr, list);
            EXPECT_EQ(4, list->eventType());
            ASSERT_EQ(3u, list->messages().size());
            // Waiting ids first (1 was served before 2 and 3 waited).
            const std::uint64_t order[] = {3, 1, 2};
            for (std::size_t i = 0; i < 3; ++i) {
                const MessageImpl& failure = *list->messages()[i];
                EXPECT_EQ(CorrelationId(order[i]), failure.correlationId());
                EXPECT_EQ("RequestFailure", std::string(failure.messageType().view()));
                EXPECT_EQ("CANCELLED", textAt(failure, "reason/category"));
                EXPECT_EQ("SubscriptionManager", textAt(failure, "reason/source"));
            }
            // The line is searched for among the DEBUG lines because others may be logged on the
            // way. Its count of 3 covers the served ids and the waiting one.
            const std::vector<std::string> debug = loggedAt(foundation::Severity::e_DEBUG);
            EXPECT_NE(std::find(debug.begin(), debug.end(),
                                "Published REQUEST_FAILURE_MESSAGE for 3 outstanding requests."),
                      debug.end());
        }
        // The termination is the last event with or without failures before it, so the application
        // hears about its requests before it hears that the template is gone.
        auto* terminated = dynamic_cast<SimpleEvent*>(events.back().get());
        ASSERT_NE(nullptr, terminated);
        EXPECT_EQ(1, terminated->eventType());
        EXPECT_EQ("RequestTemplateTerminated",
                  std::string(terminated->message()->messageType().view()));
        EXPECT_EQ(CorrelationId(50), terminated->message()->correlationId());
        EXPECT_EQ("Snapshot request template is cancelled",
                  textAt(*terminated->message(), "reason/description"));
    }
}

// ---- Status message fillers ----

TEST(StatusMessageTest, SubscriptionStartedListsStreamsInDataSetOrder)
{
    logs().clear();
    SubscriptionManagerHarness harness;
    auto subscription = makeSubscription("//ns/svc/t", 1);
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    // The data sets are added as "b" and then "a", so a filler that sorted by name would list the
    // stream ids the wrong way round.
    subscription->addDataSet(service, "b", ConnectionContext(1, 1), 1, 1);
    subscription->addDataSet(service, "a", ConnectionContext(1, 1), 2, 2);
    auto message = AdminDictionaryUtil::createMessage(harness.d_admin->adminDictionary(),
                                                      harness.d_admin->allocator(), 6,
                                                      CorrelationId(1));
    harness.d_manager->fillSubscriptionStarted(message.get(), {}, subscription->d_dataSets,
                                               "host1:1", "Subscription started");
    FieldImpl* streamIds = elementAt(*message, "streamIds");
    ASSERT_NE(nullptr, streamIds);
    ASSERT_EQ(2u, streamIds->numValues());
    EXPECT_EQ(subscription->d_dataSets[0]->d_clientStreamId, textAt(*message, "streamIds", 0));
    EXPECT_EQ(subscription->d_dataSets[1]->d_clientStreamId, textAt(*message, "streamIds", 1));
    EXPECT_EQ("host1:1", textAt(*message, "receivedFrom/address"));
    EXPECT_EQ("Subscription started", textAt(*message, "reason"));
    FieldImpl* exceptions = elementAt(*message, "exceptions");
    // Without exceptions the element may be missing or present and empty; both mean the same to a
    // reader of the message.
    EXPECT_TRUE(!exceptions || exceptions->numValues() == 0);
    EXPECT_TRUE(loggedAt(foundation::Severity::e_WARN).empty());
    EXPECT_TRUE(loggedAt(foundation::Severity::e_DEBUG).empty());
}

TEST(StatusMessageTest, SubscriptionStartedCarriesTheResultsFieldExceptions)
{
    SubscriptionManagerHarness harness;
    api::protocol::ResultCode code;
    // emplace_back returns a reference to the new element, so the fields set below end up inside
    // the result code itself.
    api::protocol::SubscriptionException& exception = code.exceptions().emplace_back();
    exception.field() = api::String("LAST_PRICE");
    exception.errorInfo().source() = api::String("src");
    exception.errorInfo().category() = api::String("NOT_AUTHORIZED");
    exception.errorInfo().errorMessage() = api::String("no");
    auto message = AdminDictionaryUtil::createMessage(harness.d_admin->adminDictionary(),
                                                      harness.d_admin->allocator(), 6,
                                                      CorrelationId(1));
    SubscriptionManager::StartedExceptions exceptions;
    // Stores just a pointer to the result code, which therefore has to stay alive until the
    // message is filled. The data set list is empty in this call, showing that exceptions do not
    // depend on streams.
    exceptions.d_resultCode = &code;
    harness.d_manager->fillSubscriptionStarted(message.get(), exceptions, {}, "h", "r");
    EXPECT_EQ("LAST_PRICE", textAt(*message, "exceptions/0/fieldId"));
    EXPECT_EQ("NOT_AUTHORIZED", textAt(*message, "exceptions/0/reason/category"));
}

TEST(StatusMessageTest, SubscriptionStartedOverAnOlderSchema)
{
    // Each row removes one field and expects one warning. The warnings for 'exceptions' and
    // 'streamIds' come even though there are no exceptions or streams to write, so the filler
    // looks the fields up before it knows whether it needs them.
    const std::pair<const char*, const char*> cases[] = {
        {"exceptions", "SubscriptionStarted schema does not contain 'exceptions' field"},
        {"streamIds", "SubscriptionStarted schema does not contain 'streamIds' field"},
        {"receivedFrom", "SubscriptionStarted schema does not contain 'receivedFrom' field"},
        {"reason", "SubscriptionStarted schema does not contain 'reason' field"},
    };
    for (const auto& [element, text] : cases) {
        logs().clear();
        SubscriptionManagerHarness harness(trimmedAdmin("SubscriptionStarted", element));
        auto message = AdminDictionaryUtil::createMessage(harness.d_admin->adminDictionary(),
                                                          harness.d_admin->allocator(), 6,
                                                          CorrelationId(1));
        harness.d_manager->fillSubscriptionStarted(message.get(), {}, {}, "h", "r");
        EXPECT_EQ(std::vector<std::string>{text}, loggedAt(foundation::Severity::e_WARN));
    }
    // Here the gap is one level down: receivedFrom exists, but its Endpoint type has no address.
    // The warning must name the inner type and not the message.
    logs().clear();
    SubscriptionManagerHarness harness(trimmedAdmin("Endpoint", "address"));
    auto message = AdminDictionaryUtil::createMessage(harness.d_admin->adminDictionary(),
                                                      harness.d_admin->allocator(), 6,
                                                      CorrelationId(1));
    harness.d_manager->fillSubscriptionStarted(message.get(), {}, {}, "h", "r");
    EXPECT_EQ(std::vector<std::string>{"Endpoint schema does not contain 'address' field"},
              loggedAt(foundation::Severity::e_WARN));
}

TEST(StatusMessageTest, StreamsElements)
{
    SubscriptionManagerHarness harness;
    auto subscription = makeSubscription("//ns/svc/t", 1);
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    subscription->addDataSet(service, "a", ConnectionContext(1, 1), 1, 1);
    subscription->addDataSet(service, "b", ConnectionContext(2, 5), 2, 2);
    auto message = AdminDictionaryUtil::createMessage(harness.d_admin->adminDictionary(),
                                                      harness.d_admin->allocator(), 42,
                                                      CorrelationId(1));
    harness.d_manager->fillStreamsElements(message.get(), subscription->d_dataSets,
                                           "Subscription failover", std::nullopt);
    // Checks the second entry, whose connection differs from the first, so that an address or id
    // taken from the wrong data set is noticed. ConnectionContext(2, 5) gives "host2:5".
    EXPECT_EQ(subscription->d_dataSets[1]->d_clientStreamId, textAt(*message, "streams/1/id"));
    EXPECT_EQ("host2:5", textAt(*message, "streams/1/endpoint/address"));
    EXPECT_EQ("Subscription failover", textAt(*message, "reason"));

    // The first failure ends the list.
    const std::pair<const char*, const char*> cases[] = {
        {"id", "Stream schema does not contain 'id' field."},
        {"endpoint", "Stream schema does not contain 'endpoint' field."},
    };
    for (const auto& [element, text] : cases) {
        logs().clear();
        // The data sets come from the first harness's subscription; the trimmed schema belongs to
        // the second harness, and it is that one which fills the message and logs.
        SubscriptionManagerHarness trimmed(trimmedAdmin("Stream", element));
        auto partial = AdminDictionaryUtil::createMessage(trimmed.d_admin->adminDictionary(),
                                                          trimmed.d_admin->allocator(), 42,
                                                          CorrelationId(1));
        trimmed.d_manager->fillStreamsElements(partial.get(), subscription->d_dataSets, "r",
                                               std::nullopt);
        const std::vector<std::string> warnings = loggedAt(foundation::Severity::e_WARN);
        // Both data sets lack the field in this schema, yet one warning is expected: filling stops
        // at the first failure and does not repeat it for the second stream.
        ASSERT_EQ(1u, warnings.size()) << element;
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test. The logged line may go on after the expected text.
        EXPECT_EQ(0u, warnings[0].rfind(text, 0)) << warnings[0];
        // The first stream entry was appended before its field turned out to be missing, and it
        // stays, half filled; the second is not started. The reason is still written after the
        // failure.
        EXPECT_EQ(1u, elementAt(*partial, "streams")->numValues()) << element;
        EXPECT_EQ("r", textAt(*partial, "reason")) << element;
    }
}

// ---- Data-set registry ----

struct DataSetRegistryFixture : ::testing::Test {
    std::shared_ptr<ServiceImpl> d_service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    SubscriptionManager_DataSetRegistry d_registry;
    // The one connection under which this fixture's data sets are made and looked up, so that "no
    // data sets on the connection" means that the registry holds none of them.
    const ConnectionContext d_connection{1, 1};

    // Adds a data set to the subscription and returns it with that subscription, in the form in
    // which the registry stores and removes entries. The arguments are the stream handle first and
    // the stream id second.
    SubscriptionManager_DataSetRegistry::Pair pair(const std::shared_ptr<SubscriptionInfo>& s,
                                                   std::int64_t handle, std::int64_t id)
    {
        return {s->addDataSet(d_service, "u", d_connection, handle, id), s};
    }
};

// A stream id of -1 means that the stream is not open yet. Its handle, 9, must not be found, while
// the entry can still be reached by stream id and must be cleaned up by remove like others.
TEST_F(DataSetRegistryFixture, StreamIdMinusOneStaysOutOfTheHandleMap)
{
    const auto unopened = pair(makeSubscription("t", 1), 9, -1);
    d_registry.insert(unopened);
    SubscriptionManager_DataSetRegistry::Pair found;
    EXPECT_FALSE(d_registry.findByStreamHandle(&found, d_connection, 9));
    SubscriptionManager_DataSetRegistry::Pairs pairs;
    EXPECT_TRUE(d_registry.findByStreamId(&pairs, d_connection, -1));
    d_registry.remove(unopened);
    EXPECT_FALSE(d_registry.getDataSets(&pairs, d_connection));
}

// Two subscriptions sharing one data set are two entries. Removing one must leave the stream
// reachable for the other, and removing the last must also clear the handle and the connection.
TEST_F(DataSetRegistryFixture, SharedDataSetAndConnectionRemoval)
{
    auto first = makeSubscription("t", 1);
    auto second = makeSubscription("t", 2);
    const auto firstPair = pair(first, 4, 40);
    // Built by hand, since pair() would make a second data set and the point here is that both
    // entries refer to the same one.
    const SubscriptionManager_DataSetRegistry::Pair secondPair(firstPair.first, second);
    d_registry.insert(firstPair);
    d_registry.insert(secondPair);
    SubscriptionManager_DataSetRegistry::Pairs pairs;
    ASSERT_TRUE(d_registry.findByStreamId(&pairs, d_connection, 40));
    EXPECT_EQ(2u, pairs.size());

    d_registry.remove(firstPair);
    // Emptied first so that the comparison below sees the result of this lookup alone.
    pairs.clear();
    ASSERT_TRUE(d_registry.findByStreamId(&pairs, d_connection, 40));
    EXPECT_EQ(SubscriptionManager_DataSetRegistry::Pairs{secondPair}, pairs);

    d_registry.remove(secondPair);
    EXPECT_FALSE(d_registry.getDataSets(&pairs, d_connection));
    SubscriptionManager_DataSetRegistry::Pair found;
    EXPECT_FALSE(d_registry.findByStreamHandle(&found, d_connection, 4));
}

// Two data sets under one handle: removing the second must not unregister
// the first, which still receives its stream events.
TEST_F(DataSetRegistryFixture, RemovingTheSecondDataSetOfAHandleKeepsTheFirst)
{
    // The handle is 4 in both pairs but the stream ids are 40 and 41. The first insert keeps the
    // handle, so remove must check whose data set the handle leads to before it clears it.
    const auto first = pair(makeSubscription("t", 1), 4, 40);
    const auto second = pair(makeSubscription("u", 2), 4, 41);
    d_registry.insert(first);
    d_registry.insert(second);
    SubscriptionManager_DataSetRegistry::Pair found;
    ASSERT_TRUE(d_registry.findByStreamHandle(&found, d_connection, 4));
    EXPECT_EQ(first, found);

    d_registry.remove(second);
    ASSERT_TRUE(d_registry.findByStreamHandle(&found, d_connection, 4));
    EXPECT_EQ(first, found);

    d_registry.remove(first);
    EXPECT_FALSE(d_registry.findByStreamHandle(&found, d_connection, 4));
}

// ---- Pending requests and routable requests ----

TEST(PendingRequestTest, CatalogsAndSubmission)
{
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    const ConnectionContext reserved(-2, 0);
    EXPECT_FALSE(manager.hasPendingCatalog(reserved));
    // Each pending request gets its own id, and ids made here must have bit 0x800000 set. The id
    // and the context together name the request when it is finished.
    const int first = manager.addPendingRequest(reserved, SubscriptionManager::PendingRequest());
    const int second = manager.addPendingRequest(reserved, SubscriptionManager::PendingRequest());
    EXPECT_NE(first, second);
    EXPECT_NE(0, first & 0x800000);
    EXPECT_NE(0, second & 0x800000);
    EXPECT_EQ(2, manager.numPendingRequests(reserved));

    // Finishing one of two requests keeps the catalog for the context; finishing the last removes
    // it. Finishing an id under a context that has no catalog is allowed and does nothing.
    manager.finishPendingRequest(first, reserved);
    EXPECT_TRUE(manager.hasPendingCatalog(reserved));
    manager.finishPendingRequest(second, reserved);
    EXPECT_FALSE(manager.hasPendingCatalog(reserved));
    manager.finishPendingRequest(second, ConnectionContext(3, 3));  // unknown: nothing

    const ConnectionContext connection(4, 1);
    // Only operation 0 is a first subscribe: it moves the record from NEW to PENDING. With 1 and 3
    // the subscription already has its streams and must stay SUBSCRIBED while the new request is
    // under way.
    for (const int operation : {0, 1, 3}) {
        auto subscription = makeSubscription("//ns/svc/t", 10 + operation);
        subscription->d_state = operation == 0 ? SubscriptionInfo::e_NEW
                                               : SubscriptionInfo::e_SUBSCRIBED;
        auto routing = std::make_shared<SubscriptionManager::RoutingContext>();
        const std::int64_t id = manager.submitResolveAndRouteRequest(
            "//ns/svc/t?x", subscription, nullptr, "", operation, routing, connection);
        EXPECT_EQ(operation == 0 ? SubscriptionInfo::e_PENDING : SubscriptionInfo::e_SUBSCRIBED,
                  subscription->d_state)
            << operation;
        EXPECT_EQ(2, subscription->d_routingMode);
        EXPECT_EQ(connection, subscription->d_connectionContext);
        EXPECT_TRUE(manager.hasResolveAndRouteRequest(id));
        // Takes the latest bundler entry, the one made by this pass. Its topic is the string
        // passed to the call, with the "?x" that the subscription's own string does not have.
        const auto entry = harness.d_bundler->entries().back();
        EXPECT_EQ("resolveAndRoute", entry.d_kind);
        EXPECT_EQ("//ns/svc/t?x", entry.d_topic);
        EXPECT_EQ(connection, entry.d_context);
    }

    auto subscription = makeSubscription("//ns/svc/t", 20);
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    // The data set has a handle and stream id of -1, as it is still to be routed and opened.
    SubscriptionManager::DataSetContext dataSetContext{
        subscription->addDataSet(service, "//ns/svc/uts", connection, -1, -1), subscription, {}};
    const std::int64_t routeId = manager.submitRouteRequest(
        dataSetContext, nullptr, "", std::make_shared<SubscriptionManager::RoutingContext>(),
        connection);
    EXPECT_TRUE(manager.hasRouteRequest(routeId));
    // A route request names the data set's resolved string, "//ns/svc/uts", and not the topic that
    // was subscribed to, "//ns/svc/t".
    EXPECT_EQ("//ns/svc/uts", harness.d_bundler->entries().back().d_topic);
    EXPECT_EQ("route", harness.d_bundler->entries().back().d_kind);
}

TEST(PendingRequestTest, ContextsReleaseTheirSelectorHandlesOnce)
{
    // Counts the releases per handle. The contexts made in the inner block give back what they
    // hold when the last reference to each goes away at the closing brace.
    auto selector = std::make_shared<testing_support::CountingEndpointSelector>();
    {
        auto routing = std::make_shared<SubscriptionManager::RoutingContext>();
        routing->d_endpointSelector = selector;
        // Two selector handles packed into one value: 9 in the upper 32 bits and 4 in the lower.
        // Both have to be released.
        routing->d_selectorHandles = (std::uint64_t(9) << 32) | 4;
        // A second reference to the same context, not a second context, so the handles must still
        // be released one time each.
        auto copy = routing;
        auto same = std::make_shared<SubscriptionManager::RoutingContext>();
        same->d_endpointSelector = selector;
        // Both halves hold the same handle, 6, which must be released once and not twice.
        same->d_selectorHandles = (std::uint64_t(6) << 32) | 6;
        auto open = std::make_shared<SubscriptionManager::SharedOpenContext>();
        open->d_endpointSelector = selector;
        open->d_handle = 12;
        auto openCopy = open;
    }
    EXPECT_EQ((std::map<int, int>{{4, 1}, {6, 1}, {9, 1}, {12, 1}}), selector->releases());
}

// ---- Subscription registries ----

struct RegistryFixture : ::testing::Test {
    std::shared_ptr<ServiceImpl> d_service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    SubscriptionRegistry d_registry;

    std::shared_ptr<const TickDeliveryInfo> receiver(std::uint64_t id,
                                                     std::shared_ptr<ServiceImpl> service = {})
    {
        // Without a service argument the receiver belongs to the fixture's plain service, which
        // has no secure logger.
        return std::make_shared<const TickDeliveryInfo>(CorrelationId(id),
                                                        service ? service : d_service);
    }
};

RequestGuid guid(char fill)
{
    // Fills all 16 bytes with one character, so different letters give different request ids that
    // are easy to tell apart.
    unsigned char bytes[16];
    std::fill(std::begin(bytes), std::end(bytes), static_cast<unsigned char>(fill));
    return RequestGuid(bytes);
}

TEST_F(RegistryFixture, InsertLookupRemove)
{
    const auto a = receiver(1);
    const auto b = receiver(2);
    const SubscriptionRegistryStreamId key(40, ConnectionContext(1, 2));
    EXPECT_EQ(0, d_registry.insert(key, a, guid('a')));
    // Inserting the same receiver under the same key again answers 1 and does not add it twice, as
    // the list of two receivers below shows. A second receiver under that key answers 0.
    EXPECT_EQ(1, d_registry.insert(key, a, guid('x')));
    EXPECT_EQ(0, d_registry.insert(key, b, guid('b')));

    // lookup and find answer pointers into the registry itself, so the lock is held from before
    // the lookup until the entry is no longer used.
    d_registry.lock();
    const SubscriptionRegistryEntry* entry = d_registry.lookup(key);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ((std::vector<std::shared_ptr<const TickDeliveryInfo>>{a, b}), entry->d_receivers);
    EXPECT_EQ(guid('b'), entry->d_requestId);
    EXPECT_EQ(entry, d_registry.find(a.get()));
    d_registry.unlock();

    // The snapshot is the same object for as long as nothing changes. A removal leads to a new
    // one, and the old one still shows both receivers, so a thread that is reading it is not
    // disturbed.
    const auto before = d_registry.tickDeliveryInfo();
    EXPECT_EQ(before, d_registry.tickDeliveryInfo());
    EXPECT_EQ(0, d_registry.remove(a.get()));
    const auto after = d_registry.tickDeliveryInfo();
    EXPECT_NE(before, after);
    ASSERT_NE(nullptr, before->lookup(key));
    EXPECT_EQ(2u, before->lookup(key)->d_receivers.size());
    EXPECT_EQ(1u, after->lookup(key)->d_receivers.size());

    // Nothing registered for `a` any more: 2 while `b` is indexed after it
    // or 1 when nothing is, and the snapshot stays.
    const auto none = receiver(3);
    // The order of two separately allocated objects is not known beforehand, so the expected code
    // is worked out from their addresses. std::less is used because it orders unrelated pointers
    // reliably, which the built-in operator does not promise.
    const int expected = std::less<const TickDeliveryInfo*>()(none.get(), b.get()) ? 2 : 1;
    EXPECT_EQ(expected, d_registry.remove(none.get()));
    EXPECT_EQ(after, d_registry.tickDeliveryInfo());
    EXPECT_EQ(0, d_registry.remove(b.get()));
    // Removing b again answers 1: the registry is empty now, so nothing can be indexed after it.
    EXPECT_EQ(1, d_registry.remove(b.get()));
    EXPECT_EQ(0u, d_registry.size());
}

TEST_F(RegistryFixture, KeysIgnoreTheDescriptionAndCountServiceLoggers)
{
    // The smallest logger that can be created. The registry is expected to count that the service
    // has one; what is logged does not matter here.
    struct Logger : foundation::SecureLogger {
        int log(int, const char*) override { return 0; }
    };
    auto logged = std::make_shared<ServiceImpl>("//ns/logged", 6);
    logged->setSecureLogger(std::make_shared<Logger>());
    const auto a = receiver(1, logged);
    // One receiver is registered under two stream ids, and the logger count becomes 2. It counts
    // registrations whose service has a logger, not the services or the loggers.
    EXPECT_EQ(0, d_registry.insert(SubscriptionRegistryStreamId(1, ConnectionContext(1, 1)), a,
                                   guid('a')));
    EXPECT_EQ(0, d_registry.insert(SubscriptionRegistryStreamId(2, ConnectionContext(1, 1)), a,
                                   guid('a')));
    EXPECT_EQ(2, d_registry.serviceLoggerCount());
    d_registry.lock();
    EXPECT_NE(nullptr, d_registry.lookup(SubscriptionRegistryStreamId(1, ConnectionContext(1, 1))));
    // The same stream id on another connection is another key, so nothing may be found for it.
    EXPECT_EQ(nullptr, d_registry.lookup(SubscriptionRegistryStreamId(1, ConnectionContext(1, 2))));
    d_registry.unlock();
    // Names the receiver once, and both of its registrations must go. The logger count has to
    // return to 0 along with the size.
    d_registry.removeAll({a});
    EXPECT_EQ(0, d_registry.serviceLoggerCount());
    EXPECT_EQ(0u, d_registry.size());
}

// Activation works in two steps. The data sets are entered in the data-set registry and the
// subscription registry at once, while the delivery registry is filled only when the returned
// action runs.
TEST(SubscriptionRegistryTest, ActivateDataSetsRegistersForDeliveryWhenTheActionRuns)
{
    SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    auto plain = makeSubscription("//ns/svc/t", 1);
    auto snapshot =
        makeSubscription("//ns/svc/s", 2, SnapshotContext::create(CorrelationId(2), nullptr));
    const ConnectionContext connection(1, 1);
    const auto dataSet = plain->addDataSet(service, "u", connection, 3, 30);
    const auto snapshotDataSet = snapshot->addDataSet(service, "s", connection, 4, 31);

    SubscriptionManager::Actions actions;
    manager.activateDataSets(&actions, plain, {dataSet}, guid('r'));
    manager.activateDataSets(&actions, snapshot, {snapshotDataSet}, guid('s'));
    // Two activations but one action: the snapshot subscription gets none, so it is not registered
    // for tick delivery.
    ASSERT_EQ(1u, actions.size());
    // The key uses the stream id, 30, and not the handle, 3. The data-set registry lookups further
    // down go the other way and use the handles.
    const SubscriptionRegistryStreamId key(30, connection);
    EXPECT_EQ(1u, manager.subscriptionRegistry()->size());
    EXPECT_EQ(0u, manager.deliveryRegistry()->size());
    actions[0]();
    manager.deliveryRegistry()->lock();
    ASSERT_NE(nullptr, manager.deliveryRegistry()->lookup(key));
    EXPECT_EQ(guid('r'), manager.deliveryRegistry()->lookup(key)->d_requestId);
    manager.deliveryRegistry()->unlock();

    // Both data sets can be found by handle, the snapshot one included, so events about its stream
    // still find their subscription although it has no delivery registration.
    SubscriptionManager_DataSetRegistry::Pair found;
    EXPECT_TRUE(manager.dataSetRegistry()->findByStreamHandle(&found, connection, 4));
    EXPECT_EQ(snapshot, found.second);
    EXPECT_TRUE(manager.dataSetRegistry()->findByStreamHandle(&found, connection, 3));
    EXPECT_EQ(plain, found.second);
}

}  // namespace qvlink::subscriptionManagerTest
