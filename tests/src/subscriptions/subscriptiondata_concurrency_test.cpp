// Subscription data against the manager's other threads: delivery and the
// logging pool while subscriptions are registered and cancelled and the
// published events are iterated elsewhere; recap completions against stop
// and the manager's end.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/logging/securelogger.h"
#include "groups/api/wire/messageprolog.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/requestprovider.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/stubrequestprovider.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/subscriptions/quotesservice_testutil.h"

namespace qvlink::subscriptionDataConcurrencyTest {

using subscriptionManagerTest::makeQuotesService;

// Stands in for a subscription data log in the logged pass. The manager's logging pool and the
// cancelling thread may both call log() while the test runs, so the count is atomic and the call
// takes no lock; returning 0 reports success.
class CountingLogger : public foundation::SecureLogger {
  public:
    int log(int, const char*) override
    {
        d_count.fetch_add(1);
        return 0;
    }
    std::atomic<int> d_count{0};
};

// Appends the low `size` bytes of `value`, most significant byte first, whatever the host's byte
// order. For example, value 33 with size 4 gives 00 00 00 21. The shift is 8 * i on a 64-bit
// value, so `size` must not exceed 8.
void put(std::string* bytes, std::uint64_t value, int size)
{
    for (int i = size - 1; i >= 0; --i) {
        bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// A payload of one Quote per stream of `streams` and one recap of
// `recapStream`, each carrying a LONG field 1 of `value`.
foundation::Blob payloadOf(const std::vector<std::uint64_t>& streams, std::uint64_t recapStream,
                           int value)
{
    std::string bytes;
    // The payload opens with a zero word and the event count. The extra 1 is the recap appended
    // after the ticks: 32 streams give a count of 33.
    put(&bytes, 0, 4);
    put(&bytes, streams.size() + 1, 4);
    // Writes one event: a 16-byte header (8 + 4 + 1 + 1 + 2) and an 8-byte field (2 + 2 + 4). That
    // makes 24 bytes, or 6 words, which is the 6 in the header; adding a field means changing it.
    // The zero flags byte says that no options word follows.
    const auto event = [&](std::uint64_t stream, int eventId) {
        put(&bytes, stream, 8);
        put(&bytes, 0, 4);
        put(&bytes, 0, 1);
        put(&bytes, 6, 1);
        put(&bytes, static_cast<std::uint64_t>(eventId), 2);
        // The field's type and its length share 16 bits: type 4 above bit 11 and the 8 bytes of
        // the field below, so (4 << 11) | 8 is 0x2008. The field id, 1, comes next.
        put(&bytes, (4u << 11) | 8u, 2);
        put(&bytes, 1, 2);
        put(&bytes, static_cast<std::uint32_t>(value), 4);
    };
    for (const std::uint64_t stream : streams) {
        event(stream, 5);
    }
    event(recapStream, 9999);
    // The array deleter is needed because a shared_ptr<char> would otherwise release the array
    // with plain delete. The blob gets its own copy of the bytes, since the string ends with this
    // function.
    std::shared_ptr<char> buffer(new char[bytes.size()], std::default_delete<char[]>());
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    foundation::Blob blob;
    blob.appendDataBuffer(foundation::BlobBuffer(buffer, static_cast<int>(bytes.size())));
    return blob;
}

// A SUBSCRIBED subscription of `id` in the manager's correlation index
// with one data set of `stream`, not yet registered for delivery (the
// index is the manager's own: filled before the threads start).
std::shared_ptr<SubscriptionInfo> prepared(SubscriptionManager* manager,
                                           const std::shared_ptr<ServiceImpl>& service,
                                           std::uint64_t id, std::uint64_t stream,
                                           std::shared_ptr<SnapshotContext> snapshot = nullptr)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>("//tk/quotes/" + std::to_string(id));
    auto subscription =
        std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false, snapshot);
    // The state is set by hand because no subscribe exchange takes place in these tests. The data
    // set gets the same number as stream handle and as stream id.
    subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
    subscription->addDataSet(service, "u", ConnectionContext(1, 1),
                             static_cast<std::int64_t>(stream),
                             static_cast<std::int64_t>(stream));
    manager->subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
    return subscription;
}

// Registers the subscription's data sets for delivery, as an open result
// does (the manager takes its mutex).
void activate(SubscriptionManager* manager, const std::shared_ptr<SubscriptionInfo>& subscription)
{
    // activateDataSets leaves follow-up work in `actions` instead of doing it all itself. The work
    // is run here once the call has returned, on the calling thread, which in the first test is a
    // thread racing with delivery.
    SubscriptionManager::Actions actions;
    manager->activateDataSets(&actions, subscription, subscription->d_dataSets, RequestGuid());
    for (const auto& action : actions) {
        action();
    }
}

// Runs three threads against one manager: one delivers payloads, one registers and cancels, one
// consumes the published events. Little is asserted beyond the number of data events; the rest of
// the test's worth is that the run ends without a crash, a hang or a sanitizer's report.
TEST(SubscriptionDataConcurrencyTest, DeliveryAndLoggingAgainstRegistrationAndCancels)
{
    constexpr int k_SUBSCRIPTIONS = 32;
    constexpr int k_MESSAGES = 200;
    // The two passes take different routes: without a logger an event reads the delivery registry
    // when it is iterated, with one it carries the registry as it stood on arrival and a log job
    // goes to the pool. Service and manager are new in each pass.
    for (const bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "logged" : "not logged");
        auto service = makeQuotesService();
        auto logger = std::make_shared<CountingLogger>();
        if (logged) {
            service->setSecureLogger(logger);
        }
        testing_support::SubscriptionManagerHarness harness;
        SubscriptionManager& manager = *harness.d_manager;
        auto registry = std::make_shared<CorrelationRegistry>();
        auto snapshot = SnapshotContext::create(CorrelationId(1000), registry);
        // Four requests wait on the template, so the recap in the payloads has something to
        // answer. Each is put in the registry first, because add() fills in the generation that
        // addWaitingRequest() is then given.
        for (std::uint64_t id = 2000; id < 2004; ++id) {
            std::uint64_t generation = 0;
            registry->add(CorrelationId(id), snapshot->removeRequestsCallback(), &generation);
            snapshot->addWaitingRequest(CorrelationId(id), generation);
        }
        // The template's stream 999 is registered before the threads start, so its recaps can be
        // matched from the first payload on. The ordinary streams below are just prepared, and are
        // registered while delivery is running.
        activate(&manager, prepared(&manager, service, 1000, 999, snapshot));
        std::vector<std::uint64_t> streams;
        std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
        for (int i = 0; i < k_SUBSCRIPTIONS; ++i) {
            // Subscription i has stream 100 + i and correlation id i + 1, so the last one is
            // stream 131 with id 32. The changes thread relies on the same i + 1.
            streams.push_back(static_cast<std::uint64_t>(i + 100));
            subscriptions.push_back(prepared(&manager, service, static_cast<std::uint64_t>(i + 1),
                                             streams.back()));
        }

        std::atomic<bool> done{false};
        std::thread delivery([&] {
            for (int i = 0; i < k_MESSAGES; ++i) {
                manager.processSubscriptionDataMessage(ConnectionContext(1, 1),
                                                       api::MessageProlog(),
                                                       payloadOf(streams, 999, i));
            }
        });
        // Each subscription is registered in turn and the even ones are cancelled straight away:
        // ids 1, 3, up to 31, leaving 16 registered. The template's cancel comes last and competes
        // with the recaps that answer its requests.
        std::thread changes([&] {
            for (int i = 0; i < k_SUBSCRIPTIONS; ++i) {
                activate(&manager, subscriptions[static_cast<std::size_t>(i)]);
                if (i % 2 == 0) {
                    manager.cancelSubscription({CorrelationId(static_cast<std::uint64_t>(i + 1))});
                }
            }
            manager.cancelSubscription({CorrelationId(1000)});
        });
        // The dispatcher: runs each event's callbacks and iterates it.
        std::thread dispatcher([&] {
            // These positions outlive a round, so an event's callbacks run once although the
            // publishers' lists are fetched again each time.
            std::size_t seenData = 0;
            std::size_t seenStatus = 0;
            for (int round = 0; round < 100000; ++round) {
                // The flag has to be read before the lists are fetched. If it is set, both
                // producers have been joined and the lists are complete, so this round sees the
                // remaining events. Read afterwards, it could end the loop with late events
                // unseen.
                const bool last = done.load();
                const auto status = harness.d_statusPublisher->events();
                for (; seenStatus < status.size(); ++seenStatus) {
                    status[seenStatus]->runCallbacks();
                    const auto it = status[seenStatus]->createMessageIterator();
                    // The guard bounds the walk, so an iterator that never reports its end cannot
                    // hang the test.
                    for (int guard = 0; guard < 1000 && it->next(); ++guard) {
                    }
                }
                const auto data = harness.d_dataPublisher->events();
                for (; seenData < data.size(); ++seenData) {
                    data[seenData]->runCallbacks();
                    const auto it = data[seenData]->createMessageIterator();
                    for (int guard = 0; guard < 1000 && it->next(); ++guard) {
                    }
                }
                if (last) {
                    break;
                }
                std::this_thread::yield();
            }
        });
        // The producers are joined before `done` is set, which is what makes the dispatcher's last
        // round a full one.
        delivery.join();
        changes.join();
        done.store(true);
        dispatcher.join();
        // One data event is due per payload, however the registrations fell: a payload has 32
        // ordinary ticks, and ticks of unregistered streams still make an event, even if it
        // delivers nothing.
        EXPECT_EQ(static_cast<std::size_t>(k_MESSAGES),
                  harness.d_dataPublisher->events().size());
        // The manager ends with log jobs possibly still queued.
        harness.d_manager.reset();
    }
}

// Keeps the completions of the recap requests.
class KeepingRequestProvider : public testing_support::StubRequestProvider {
  public:
    // Accepts the request but never completes it. The test decides when, from which thread and how
    // often the completion is called.
    int sendRequest(const api::MessageProlog&, const foundation::Blob&, const CorrelationId&,
                    const ResponseCallback& callback, const Identity&, bool,
                    const ConnectionContext&) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_callbacks.push_back(callback);
        return 0;
    }
    std::vector<ResponseCallback> callbacks() const
    {
        // The copy is made under the lock, so the caller can use its list without holding the
        // mutex.
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_callbacks;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<ResponseCallback> d_callbacks;
};

// Calls one recap completion from three threads while the manager is stopped and destroyed. A
// completion must therefore cope with a manager that is stopping or already gone.
TEST(SubscriptionDataConcurrencyTest, RecapCompletionsAgainstStopAndTheManagersEnd)
{
    auto provider = std::make_shared<KeepingRequestProvider>();
    testing_support::SubscriptionManagerHarness harness;
    harness.rebuild({SubscriptionManagerOptions(), provider, nullptr, nullptr});
    auto service = makeQuotesService();
    activate(harness.d_manager.get(), prepared(harness.d_manager.get(), service, 1, 100));
    ASSERT_EQ(0, harness.d_manager->requestRecap(CorrelationId(1)));
    const auto callbacks = provider->callbacks();
    // An assertion that ends the test, because callbacks[0] is used from here on.
    ASSERT_EQ(1u, callbacks.size());

    // An empty RecapResponse, and a default prolog (encoding BER).
    api::MessageProlog prolog(1295, 0);
    prolog.setPayloadEncoding(2);
    // In BER, 0x30 0x80 opens a sequence of indefinite length and the two zero bytes close it, so
    // the sequence has no content. The cast is there because 0x80 does not fit a signed char and
    // brace initialisation rejects the narrowing.
    const char bytes[] = {0x30, static_cast<char>(0x80), 0, 0};
    std::shared_ptr<char> buffer(new char[4], std::default_delete<char[]>());
    std::memcpy(buffer.get(), bytes, 4);
    foundation::Blob payload;
    payload.appendDataBuffer(foundation::BlobBuffer(buffer, 4));

    std::atomic<bool> go{false};
    std::vector<std::thread> completions;
    for (int t = 0; t < 3; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The captures
        // by reference hold because the threads are joined before those locals end.
        completions.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 300; ++i) {
                // Thread 0 reports final responses and the other two report timeouts, 300 times
                // each, so the same callback is entered 900 times with differing results.
                callbacks[0](t == 0 ? RequestResult::FINAL_RESPONSE : RequestResult::TIMEOUT,
                             prolog, payload, nullptr);
            }
        });
    }
    go.store(true);
    // Neither stop() nor the reset waits for the completion threads, which are joined afterwards;
    // calls can fall before, during and after both.
    harness.d_manager->stop();
    harness.d_manager.reset();
    for (std::thread& thread : completions) {
        thread.join();
    }
    // A completion after the manager's end does nothing.
    callbacks[0](RequestResult::TIMEOUT, prolog, payload, nullptr);
}

}  // namespace qvlink::subscriptionDataConcurrencyTest
