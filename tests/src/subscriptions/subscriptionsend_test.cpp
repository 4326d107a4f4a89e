// The subscription manager's direct requests: SubscriptionRequests sent on
// one connection choice per run of a service, the failures of those
// without an authorized connection in one event, ResubscriptionRequests on
// the first data set's stream (skipped without one), and the per-service
// log of what was sent.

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
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/logcapture.h"
#include "testing/subscriptionmanagerharness.h"

namespace qvlink::subscriptionManagerTest {
// The log capture of this test program (one for all its files).
testing_support::LogRecordingObserver& logs();
}  // namespace qvlink::subscriptionManagerTest

namespace qvlink::subscriptionSendTest {

using testing_support::SubscriptionManagerHarness;

std::vector<std::string> loggedAt(int severity)
{
    std::vector<std::string> result;
    for (const testing_support::LoggedRecord& record :
         subscriptionManagerTest::logs().recordsOf("qvlink.session.subscriptionmanager.{7}")) {
        if (record.d_severity == severity) {
            result.push_back(record.d_message);
        }
    }
    return result;
}

int countLogged(int severity, const std::string& text)
{
    int count = 0;
    for (const std::string& line : loggedAt(severity)) {
        count += line == text ? 1 : 0;
    }
    return count;
}

class RecordingSecureLogger : public foundation::SecureLogger {
  public:
    int log(int severity, const char* text) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_records.emplace_back(severity, text);
        return 0;
    }
    std::vector<std::pair<int, std::string>> records() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_records;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<std::pair<int, std::string>> d_records;
};

std::shared_ptr<SubscriptionInfo> subscriptionOf(const std::string& topic, std::uint64_t id,
                                                 int state = SubscriptionInfo::e_NEW)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>(topic);
    auto subscription =
        std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false, nullptr);
    subscription->d_state = state;
    return subscription;
}

std::string printed(const CorrelationId& id)
{
    std::ostringstream text;
    text << id;
    return text.str();
}

std::string textOf(const MessageImpl& message, const std::string& path)
{
    FieldImpl* current = message.fieldImpl().get();
    std::string::size_type start = 0;
    while (current) {
        const std::string::size_type slash = path.find('/', start);
        const std::string step = path.substr(start, slash == std::string::npos
                                                        ? std::string::npos
                                                        : slash - start);
        FieldImpl* child = nullptr;
        current = current->findExistingElement(&child, Name(step.c_str())) == 0 ? child : nullptr;
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    const char* text = nullptr;
    std::size_t length = 0;
    if (!current || current->getValueAsString(&text, &length, 0) != 0) {
        return "<none>";
    }
    return std::string(text, length);
}

// Two services, //s/a on (1, 1) with its own subscription data log, //s/b
// on (2, 1); //s/c has no connection.
struct SendFixture {
    SendFixture()
    {
        subscriptionManagerTest::logs().clear();
        d_a->setSecureLogger(d_aLog);
        for (const auto& service : {d_a, d_b, d_c}) {
            d_harness.d_serviceManager->add(service);
        }
        d_harness.d_serviceConnectionView->setConnectionForService(d_onA, d_a);
        d_harness.d_serviceConnectionView->setConnectionForService(d_onB, d_b);
    }

    SubscriptionManagerHarness d_harness;
    std::shared_ptr<ServiceImpl> d_a = std::make_shared<ServiceImpl>("//s/a", 11);
    std::shared_ptr<ServiceImpl> d_b = std::make_shared<ServiceImpl>("//s/b", 22);
    std::shared_ptr<ServiceImpl> d_c = std::make_shared<ServiceImpl>("//s/c", 33);
    std::shared_ptr<RecordingSecureLogger> d_aLog = std::make_shared<RecordingSecureLogger>();
    ConnectionContext d_onA{1, 1};
    ConnectionContext d_onB{2, 1};
};

TEST(SendSubscriptionTest, SentPerServiceWithTheLogAndOneFlush)
{
    SendFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    SubscriptionManager::SubscriptionMultimap set;
    set.emplace("//s/a/t1", subscriptionOf("//s/a/t1", 1));
    set.emplace("//s/a/t2", subscriptionOf("//s/a/t2", 2, SubscriptionInfo::e_SUBSCRIBED));
    set.emplace("//s/b/t3", subscriptionOf("//s/b/t3", 3));

    EXPECT_EQ(0, manager.sendSubscriptionRequests(set, nullptr, "x\nFeatureUsage//f1"));

    const auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(3u, entries.size());
    const std::pair<const char*, ConnectionContext> expected[] = {
        {"//s/a/t1", fixture.d_onA}, {"//s/a/t2", fixture.d_onA}, {"//s/b/t3", fixture.d_onB}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("subscription", entries[i].d_kind);
        EXPECT_EQ(expected[i].first, entries[i].d_topic);
        EXPECT_EQ(expected[i].second, entries[i].d_context);
        EXPECT_EQ("f1", entries[i].d_featureUsage);
        EXPECT_TRUE(manager.hasSubscriptionRequest(entries[i].d_resultId));
    }
    EXPECT_EQ(1, fixture.d_harness.d_bundler->numFlushes());
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());

    // Sent: state 1 unless already SUBSCRIBED, flagged direct, its connection kept.
    const int states[] = {SubscriptionInfo::e_PENDING, SubscriptionInfo::e_SUBSCRIBED,
                          SubscriptionInfo::e_PENDING};
    int i = 0;
    for (const auto& entry : set) {
        EXPECT_EQ(states[i++], entry.second->d_state) << entry.first;
        EXPECT_EQ(1, entry.second->d_routingMode);
        EXPECT_EQ(entry.first[4] == 'a' ? fixture.d_onA : fixture.d_onB,
                  entry.second->d_connectionContext);
    }

    // Only //s/a has a subscription data log: one record of both topics.
    const auto records = fixture.d_aLog->records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(128, records[0].first);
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
    const Case cases[] = {
        {"all failed", {"//s/c/t1", "//s/c/t2"}, 0, 2},
        {"mixed", {"//s/b/t1", "//s/c/t2", "//s/c/t3"}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        SendFixture fixture;
        SubscriptionManager& manager = *fixture.d_harness.d_manager;
        SubscriptionManager::SubscriptionMultimap set;
        std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
        for (std::size_t i = 0; i < c.d_topics.size(); ++i) {
            auto subscription = subscriptionOf(c.d_topics[i], i + 1);
            manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
            subscriptions.push_back(subscription);
            set.emplace(c.d_topics[i], subscription);
        }

        manager.sendSubscriptionRequests(set, nullptr, "");

        EXPECT_EQ(c.d_numSent, fixture.d_harness.d_bundler->entries().size());
        EXPECT_EQ(c.d_numSent ? 1 : 0, fixture.d_harness.d_bundler->numFlushes());
        // One choice for the run of //s/c's subscriptions.
        EXPECT_EQ(1,
                  countLogged(foundation::Severity::e_INFO,
                              "No connection found for the specified service: //s/c"));
        EXPECT_EQ(1, countLogged(foundation::Severity::e_WARN,
                                 "No authorized connection to send SubscriptionRequest"));
        const auto events = fixture.d_harness.d_statusPublisher->events();
        ASSERT_EQ(1u, events.size());
        auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(3, list->eventType());
        ASSERT_EQ(c.d_numFailed, list->messages().size());
        for (const auto& message : list->messages()) {
            EXPECT_EQ("SubscriptionFailure", std::string(message->messageType().view()));
            EXPECT_EQ("SubscriptionManager", textOf(*message, "reason/source"));
            EXPECT_EQ("UNCLASSIFIED", textOf(*message, "reason/category"));
            EXPECT_EQ("-1", textOf(*message, "reason/errorCode"));
            EXPECT_EQ("No authorized connection to send SubscriptionRequest",
                      textOf(*message, "reason/description"));
        }
        EXPECT_EQ(c.d_numFailed, fixture.d_harness.released().size());
    }
}

TEST(SendSubscriptionTest, SubscribedSubscriptionWithoutConnectionIsTerminated)
{
    SendFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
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
    auto dataSet = subscription->addDataSet(service, "u" + std::to_string(id),
                                            ConnectionContext(3, 1), handle, handle * 10);
    dataSet->d_activationState = 0;
    if (registered) {
        SubscriptionManager::Actions actions;
        unsigned char bytes[16] = {1};
        manager.activateDataSets(&actions, subscription, {dataSet}, RequestGuid(bytes));
        for (const auto& action : actions) {
            action();
        }
    }
    subscription->enqueueRequest(std::make_shared<const std::string>(newTopic), 0, nullptr, 77);
    return subscription;
}

TEST(SendResubscriptionTest, OnTheFirstDataSetsStreamAndConnection)
{
    SendFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto sent = resubscribable(manager, fixture.d_a, 1, 15, true, "//s/a/new1");
    auto unregistered = resubscribable(manager, fixture.d_a, 2, 16, false, "//s/a/new2");
    auto withoutDataSet = resubscribable(manager, fixture.d_a, 3, 17, true, "//s/a/new3");
    withoutDataSet->clearDataSets();
    auto withoutQueued = resubscribable(manager, fixture.d_a, 4, 18, true, "//s/a/new4");
    withoutQueued->takeQueuedEntry();
    SubscriptionManager::SubscriptionMultimap set{{"//s/a/new1", sent},
                                                  {"//s/a/new2", unregistered},
                                                  {"//s/a/new3", withoutDataSet},
                                                  {"//s/a/new4", withoutQueued}};

    EXPECT_EQ(0, manager.sendResubscriptionRequests(set, nullptr, "FeatureUsage//r"));

    const auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("resubscription", entries[0].d_kind);
    EXPECT_EQ("//s/a/new1", entries[0].d_topic);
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
    EXPECT_EQ("subscription(s) sent:\nCorrelation ID: " + printed(CorrelationId(1)) +
                  " //s/a/new1\n",
              records[0].second);

    // An empty set does not flush; one of only skipped ones does.
    manager.sendResubscriptionRequests({}, nullptr, "");
    EXPECT_EQ(1, fixture.d_harness.d_bundler->numFlushes());
    manager.sendResubscriptionRequests({{"//s/a/new3", withoutDataSet}}, nullptr, "");
    EXPECT_EQ(2, fixture.d_harness.d_bundler->numFlushes());
    EXPECT_EQ(1u, fixture.d_harness.d_bundler->entries().size());
}

}  // namespace qvlink::subscriptionSendTest
