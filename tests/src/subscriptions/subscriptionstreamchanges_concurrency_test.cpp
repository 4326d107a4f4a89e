// The subscription manager's stream changes against each other: service
// notices going down and up, SubscriptionLost and UpdateStreams messages,
// failovers of the service code and cancels, each on its own thread. Every
// subscription ends at most once, every cancelled one exactly once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/events/simpleevent.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"

namespace qvlink::subscriptionStreamChangesConcurrencyTest {

using testing_support::endingsById;

// Encodes a message as BER into a chain of 64-byte blob buffers, then flattens it into a string
// that owns its bytes and so outlives the local factory. A failed encode is recorded by EXPECT_EQ
// but does not stop the function, so the caller still gets whatever was written.
template <class T>
std::string berOf(const T& message)
{
    foundation::PooledBlobBufferFactory factory(64);
    foundation::Blob blob(&factory);
    {
        // The inner scope ends the stream buffer's life before the blob's length is read, so
        // buffered output is fully committed to the blob by then.
        foundation::OutBlobStreamBuf streamBuf(&blob);
        EXPECT_EQ(0, api::MessageUtil::encodePayload(&streamBuf, api::MessageUtil::e_BER,
                                                     message));
    }
    std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
    foundation::BlobUtil::copy(bytes.data(), blob, 0, blob.dataLength());
    return bytes;
}

// Setup and message encoding happen on the test thread; only then do four threads share one
// manager. The interleaving differs from run to run, so the final checks use bounds that hold for
// any order.
TEST(SubscriptionStreamChangesConcurrencyTest, NoticesLossesUpdatesFailoversAndCancels)
{
    constexpr int k_SUBSCRIPTIONS = 48;
    constexpr int k_ROUNDS = 40;
    const ConnectionContext c(1, 1);
    const ConnectionContext d(2, 1);
    testing_support::SubscriptionManagerHarness harness;
    auto availability = std::make_shared<testing_support::ListedAvailabilityMap>();
    // Only d is listed as available, while every subscription starts on c, so a move away from c
    // has one listed target.
    availability->setConnections({d});
    harness.d_availabilityMap = availability;
    harness.rebuild(testing_support::SubscriptionManagerHarness::Parts());
    SubscriptionManager& manager = *harness.d_manager;
    auto selector = std::make_shared<testing_support::CountingEndpointSelector>();
    selector->script(EndpointSelector::UNKNOWN_HANDLE, ConnectionContext(-1, 0),
                     EndpointSelector::UNKNOWN_HANDLE);
    manager.setEndpointSelector(selector);
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    harness.d_serviceManager->add(service);
    harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("RB"), d);
    harness.d_serviceConnectionView->setConnectionForService(d, service);

    for (int i = 0; i < k_SUBSCRIPTIONS; ++i) {
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>("//ns/svc/t" + std::to_string(i));
        auto subscription = std::make_shared<SubscriptionInfo>(
            request, CorrelationId(static_cast<std::uint64_t>(i + 1)), nullptr, i % 5 == 0);
        subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        subscription->d_routingMode = i % 4 == 3 ? 1 : 2;
        subscription->d_connectionContext = c;
        // The numbers here must match those put in the messages below. Index 1 gets correlation id
        // 2, handle 11 and stream id 110.
        auto dataSet = subscription->addDataSet(service, "u" + std::to_string(i), c, i + 10,
                                                (i + 10) * 10);
        dataSet->d_activationState = 0;
        SubscriptionManager::Actions actions;
        manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
        manager.activateDataSets(&actions, subscription, {dataSet}, RequestGuid());
        // The manager hands back its follow-up work as actions, and the caller has to run them.
        // Doing so here completes each activation before any thread starts.
        for (const auto& action : actions) {
            action();
        }
    }

    // One SubscriptionLost per subscription with an index of 0 mod 3, and
    // UpdateStreams moving the others now and then.
    std::vector<std::string> losses;
    std::vector<std::string> updates;
    for (int i = 0; i < k_SUBSCRIPTIONS; ++i) {
        // Of the 48 indexes, 16 get a loss and 32 get an update, so no subscription is sent both.
        if (i % 3 == 0) {
            api::protocol::SubscriptionLost lost;
            lost.subscriptionHandles().push_back(i + 10);
            lost.result().emplace_back().resultText() = api::String("gone");
            losses.push_back(berOf(lost));
        }
        else {
            api::protocol::UpdateStreams update;
            auto& route = update.rerouteList().emplace_back();
            route.streamIdList().push_back((i + 10) * 10);
            // Even indexes carry a successful route to RB, which the map above ties to d; odd ones
            // leave the new route without a success. Index 2 gets the route, index 1 does not.
            if (i % 2 == 0) {
                api::protocol::RouteSuccessRoute suggested;
                suggested.routerId() = api::String("RB");
                api::protocol::RouteSuccess success;
                success.route() = suggested;
                route.newRoute() = success;
            }
            // The same message also names the subscription by handle for re-resolution, so one
            // update reaches it both by stream id and by handle.
            update.reresolveList().emplace_back().streamHandleList().push_back(i + 10);
            update.connectivity().reachableList().emplace_back().choice().makeRouterId(
                api::String("RB"));
            updates.push_back(berOf(update));
        }
    }

    // Rebuilds a blob from the stored bytes for each call. The prolog must declare BER because
    // that is what berOf wrote. Type 1212 goes to the loss handler and any other value to the
    // update handler.
    const auto deliver = [&](const std::string& bytes, std::uint16_t type) {
        foundation::PooledBlobBufferFactory factory(64);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        api::MessageProlog prolog(type, 0);
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        if (type == 1212) {
            manager.processSubscriptionLostMessage(c, prolog, blob);
        }
        else {
            manager.processUpdateStreams(c, prolog, blob);
        }
    };

    std::thread notices([&] {
        for (int round = 0; round < k_ROUNDS; ++round) {
            // Each round ends with the service up again on c, so the last notice is never a down.
            manager.serviceDown(c, 5);
            manager.serviceUp(c, 5);
        }
    });
    std::thread streams([&] {
        // Losses and updates alternate until the 16 losses run out; the remaining updates then
        // follow alone.
        for (std::size_t i = 0; i < losses.size() || i < updates.size(); ++i) {
            if (i < losses.size()) {
                deliver(losses[i], 1212);
            }
            if (i < updates.size()) {
                deliver(updates[i], 1293);
            }
        }
    });
    std::thread failovers([&] {
        // Ten failovers of service 5, the same id that the notices thread takes down and up.
        for (int round = 0; round < k_ROUNDS / 4; ++round) {
            manager.failover(5);
        }
    });
    std::thread cancels([&] {
        // Cancels ids 2, 6, 10 and so on up to 46, twelve in all. Ids 10, 22, 34 and 46 have
        // indexes divisible by 3, so their cancel races with a loss.
        for (int i = 0; i < k_SUBSCRIPTIONS; i += 4) {
            manager.cancelSubscription({CorrelationId(static_cast<std::uint64_t>(i + 2))});
        }
    });
    // All four threads must finish before the endings are counted, and before the locals they
    // capture by reference go away.
    notices.join();
    streams.join();
    failovers.join();
    cancels.join();

    const std::vector<int> ends = endingsById(harness, k_SUBSCRIPTIONS);
    for (int id = 1; id <= k_SUBSCRIPTIONS; ++id) {
        SCOPED_TRACE(id);
        // A subscription that was not cancelled may still be alive, so zero endings is accepted
        // here; two would mean that racing paths both reported an end.
        EXPECT_LE(ends[static_cast<std::size_t>(id)], 1);
        if ((id - 2) % 4 == 0 && id >= 2) {
            // Cancelled, unless a loss or a termination came first: ended
            // once either way.
            EXPECT_EQ(1, ends[static_cast<std::size_t>(id)]);
        }
    }
    // Every status event's deferred removals can run.
    for (const auto& event : harness.d_statusPublisher->events()) {
        // Runs on the test thread after the joins, while the harness and manager still exist.
        event->runCallbacks();
    }
}

}  // namespace qvlink::subscriptionStreamChangesConcurrencyTest
