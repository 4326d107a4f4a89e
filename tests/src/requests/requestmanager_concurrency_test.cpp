// The request manager's ends racing: a purge of the request's queue, the
// session's cancel of its id and its final answer on three threads.

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/wire/messageprolog.h"
#include "src/events/eventqueueimpl.h"
#include "testing/requestmanagerfakes.h"

namespace qvlink::requestManagerConcurrencyTest {

using namespace requestManagerFakes;

TEST(RequestManager, PurgeCancelAndFinalAnswerRacingEndTheRequestOnce)
{
    // One round sees one interleaving, so the race is repeated with a fresh fixture, queue and
    // request each time.
    for (int round = 0; round < 50; ++round) {
        Fixture f;
        const auto queue = std::make_shared<EventQueueImpl>();
        std::unique_ptr<RequestImpl> request = f.request("Lookup", 1);
        ASSERT_EQ(0, f.send(*request, CorrelationId(4), queue));
        // Taken before the threads start, so the answerer needs no access to the provider during
        // the race.
        const ResponseCallback callback = f.provider->last().callback;
        std::atomic<int> ready{0};
        const auto startTogether = [&ready] {
            ready.fetch_add(1);
            // Holds each thread until the count reaches 3, so no end starts before all three
            // threads are running. The number must match the threads below: with only two, this
            // loop would never finish.
            while (ready.load() < 3) {
                std::this_thread::yield();
            }
        };
        std::thread purger([&] {
            startTogether();
            queue->purge();
        });
        std::thread canceller([&] {
            startTogether();
            (*f.manager.canceller())({CorrelationId(4)});
        });
        std::thread answerer([&] {
            startTogether();
            foundation::Blob payload;
            callback(RequestResult::FINAL_RESPONSE, api::MessageProlog(), payload, nullptr);
        });
        // The lambdas use this round's locals by reference, so all three threads must finish
        // before the checks and before those locals go away.
        purger.join();
        canceller.join();
        answerer.join();
        EXPECT_EQ(f.numCompletions(), 1u);
        std::shared_ptr<EventImpl> event;
        int events = 0;
        while (queue->tryNextEvent(&event) == 0) {
            ++events;
        }
        // Zero is allowed as well as one, because the result depends on which end wins.
        EXPECT_LE(events, 1);
        EXPECT_EQ(f.manager.numPendingRequests(), 0u);
        EXPECT_EQ(queue->numPendingRequests(), 0u);
    }
}

}  // namespace qvlink::requestManagerConcurrencyTest
