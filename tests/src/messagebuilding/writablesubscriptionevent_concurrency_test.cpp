// Two first messages on a fresh topic, appended at once from several
// threads, fix one sequence-number mode: every append that matches it
// succeeds and every other is refused.

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "tests/src/messagebuilding/writableeventtestutil.h"

namespace qvlink::writableSubscriptionEventConcurrencyTest {

TEST(WritableSubscriptionEventConcurrencyTest, RacingFirstMessagesFixOneMode)
{
    // Even thread numbers append with a sequence number and odd ones without, so the eight threads
    // split into four against four.
    constexpr int k_THREADS = 8;
    constexpr int k_ROUNDS = 50;
    writableEventTestUtil::PublishingService service;
    for (int round = 0; round < k_ROUNDS; ++round) {
        // A new name for each round gives a topic whose mode is still open, so the race is run
        // again.
        auto topic = service.topic("race" + std::to_string(round));
        // Counts all the threads, so none passes until the last has built its event. The slow
        // setup stays outside the race and the appends collide.
        std::latch start(k_THREADS);
        // A slot for each thread, so the writes need no lock, and the joins below put them before
        // the reads. The initial -1 cannot pass for success.
        std::vector<int> results(k_THREADS, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            // The thread number is copied because the loop goes on changing it. The rest is
            // captured by reference and lives until the joins.
            threads.emplace_back([&, t] {
                // Each thread fills its own event, as the application does.
                auto event = std::make_shared<WritableSubscriptionEvent>(service.d_service);
                const bool withSequenceNumber = t % 2 == 0;
                start.arrive_and_wait();
                results[std::size_t(t)] = event->appendMessage(
                    topic, Name("Trade"),
                    withSequenceNumber ? PublishMessageInfo::SequenceNumber(t)
                                       : PublishMessageInfo::SequenceNumber());
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const int mode = topic->sequenceNumberMode();
        ASSERT_TRUE(mode == TopicImpl::e_SEQUENCE_NUMBER_GLOBAL ||
                    mode == TopicImpl::e_SEQUENCE_NUMBER_LOCAL)
            << mode;
        for (int t = 0; t < k_THREADS; ++t) {
            const bool withSequenceNumber = t % 2 == 0;
            // If the mode came out GLOBAL, threads 0, 2, 4 and 6 must have succeeded and 1, 3, 5
            // and 7 been refused; if LOCAL, the other way round.
            const bool matches = withSequenceNumber == (mode == TopicImpl::e_SEQUENCE_NUMBER_GLOBAL);
            EXPECT_EQ(matches ? 0 : QVLINK_ERROR_ILLEGAL_ARG, results[std::size_t(t)])
                << "round " << round << " thread " << t;
        }
    }
}

}  // namespace qvlink::writableSubscriptionEventConcurrencyTest
