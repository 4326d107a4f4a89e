// The metadata manager's races, run under ThreadSanitizer: a cancel against
// the final chunk, a cancel against the sending of the download, and a
// stop against answers. Each request is reported exactly once.

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/services/metadatamanagerimpl.h"
#include "testing/metadatamanagerfakes.h"

namespace qvlink::metadataManagerImplConcurrencyTest {
namespace {

using testing_support::MetadataAnswers;
using testing_support::MetadataOutcomes;

// One pass shows only one interleaving of the two threads, so each test repeats its race with a
// fresh setup.
const int k_ROUNDS = 200;

struct RaceSetup {
    // Declared first, gone last: the provider keeps callbacks that hold
    // blobs of the factory's buffers.
    std::shared_ptr<foundation::PooledBlobBufferFactory> d_factory =
        std::make_shared<foundation::PooledBlobBufferFactory>(64);
    // Sends are recorded here and answered by hand, so a test picks the moment and the thread of
    // each answer.
    std::shared_ptr<testing_support::ScriptedMetadataProvider> d_provider =
        std::make_shared<testing_support::ScriptedMetadataProvider>();
    // Declared before the manager and so destroyed after it: a callback still held by the manager
    // never outlives the outcomes it reports to.
    MetadataOutcomes d_outcomes;
    MetadataManagerImpl d_manager{d_provider, d_factory, 60000, 120000, 1};

    // Returns the id that cancel() takes. The check is an EXPECT because a fatal ASSERT cannot be
    // used in a function that returns a value.
    int start()
    {
        int id = -1;
        EXPECT_EQ(DetailedResult::success(),
                  d_manager.resolveAndDownload(&id, "//zelqor/mktdata", d_outcomes.callback(),
                                               std::nullopt));
        return id;
    }

    // `index` is the position in the order of sends, not a request id. Resolves and downloads
    // share that numbering: with a single request, 0 is its resolve and 1 the download that
    // follows.
    void resolve(std::size_t index)
    {
        d_provider->deliver(index, RequestResult::FINAL_RESPONSE,
                            MetadataAnswers::resolve({{"mktdata-definitions", "1.0", 3}}));
    }
};

// Runs `first` and `second` on two threads released together.
template <class First, class Second>
void race(First first, Second second)
{
    // Neither thread passes the latch until both have arrived, so the time taken to start the
    // thread does not give `first` a head start.
    std::latch go(2);
    std::thread other([&] {
        go.arrive_and_wait();
        second();
    });
    go.arrive_and_wait();
    first();
    // The join makes everything `second` wrote visible to the caller, and keeps the captured
    // references alive until the thread is done with them.
    other.join();
}

TEST(MetadataManagerImplConcurrencyTest, CancelAgainstTheFinalChunk)
{
    for (int round = 0; round < k_ROUNDS; ++round) {
        RaceSetup setup;
        const int id = setup.start();
        setup.resolve(0);
        // Fatal, because the race below answers send 1, which must exist by then.
        ASSERT_EQ(2u, setup.d_provider->numSent());
        // Starts at -1, which neither branch below accepts, so it cannot pass for a result of
        // cancel().
        std::atomic<int> cancelled{-1};
        race([&] { cancelled = setup.d_manager.cancel(id); },
             [&] {
                 setup.d_provider->deliver(1, RequestResult::FINAL_RESPONSE,
                                           MetadataAnswers::chunk(0, "the whole schema"));
             });
        const std::vector<MetadataOutcomes::Outcome> outcomes = setup.d_outcomes.all();
        ASSERT_EQ(1u, outcomes.size()) << "round " << round;
        // The return value of cancel() must agree with the one outcome reported: 0 means the
        // cancel won, giving error 6 and no schema; 1 means the chunk came first, giving error 0
        // and the whole text.
        if (cancelled == 0) {
            EXPECT_EQ(6, outcomes[0].d_result.errorCode());
            EXPECT_FALSE(outcomes[0].d_schema);
        }
        else {
            EXPECT_EQ(1, cancelled.load());
            EXPECT_EQ(0, outcomes[0].d_result.errorCode());
            EXPECT_EQ("the whole schema", outcomes[0].d_schema);
        }
    }
}

TEST(MetadataManagerImplConcurrencyTest, CancelAgainstTheDownloadSend)
{
    for (int round = 0; round < k_ROUNDS; ++round) {
        RaceSetup setup;
        const int id = setup.start();
        std::atomic<int> cancelled{-1};
        race([&] { cancelled = setup.d_manager.cancel(id); }, [&] { setup.resolve(0); });
        // No chunk is ever delivered here, so the request is unfinished whichever thread goes
        // first, and the cancel must succeed in each round.
        EXPECT_EQ(0, cancelled.load());
        const std::vector<MetadataOutcomes::Outcome> outcomes = setup.d_outcomes.all();
        ASSERT_EQ(1u, outcomes.size()) << "round " << round;
        EXPECT_EQ(6, outcomes[0].d_result.errorCode());

        // A download sent before the cancel is cancelled after it, by the
        // same correlation id.
        const auto events = setup.d_provider->events();
        // With one send, the cancel overtook the resolve answer and no download went out. With
        // two, event 0 is the resolve's send, 1 the download's send and 2 its cancel.
        if (setup.d_provider->numSent() == 2) {
            ASSERT_EQ(3u, events.size());
            EXPECT_EQ("send", events[1].first);
            EXPECT_EQ("cancel", events[2].first);
            EXPECT_EQ(events[1].second, events[2].second);
        }
    }
}

TEST(MetadataManagerImplConcurrencyTest, StopAgainstAnswers)
{
    const int k_REQUESTS = 4;
    for (int round = 0; round < k_ROUNDS / 4; ++round) {
        RaceSetup setup;
        for (int i = 0; i < k_REQUESTS; ++i) {
            setup.start();
        }
        // Requests 0 and 1 download; 2 and 3 are still resolving.
        setup.resolve(0);
        setup.resolve(1);
        // Four resolves take indexes 0 to 3; the two downloads follow in the order of their
        // answers, 4 for request 0 and 5 for request 1.
        ASSERT_EQ(6u, setup.d_provider->numSent());
        race([&] { setup.d_manager.stop(); },
             [&] {
                 setup.d_provider->deliver(4, RequestResult::FINAL_RESPONSE,
                                           MetadataAnswers::chunk(0, "schema"));
                 // If this beats the stop, request 2 moves on to a download that gets no answer
                 // below, so its outcome has to come from stop().
                 setup.resolve(2);
                 setup.d_provider->deliver(5, RequestResult::PARTIAL_RESPONSE,
                                           MetadataAnswers::chunk(0, "part"), true);
                 // The schema of request 1 comes in two parts, so the stop can also fall between
                 // them.
                 setup.d_provider->deliver(5, RequestResult::FINAL_RESPONSE,
                                           MetadataAnswers::chunk(1, "rest"));
                 setup.d_provider->deliver(3, RequestResult::TIMEOUT);
             });
        // Only the count is fixed, since either side may finish a request: fewer than 4 means one
        // was lost, more means one was reported twice.
        ASSERT_EQ(static_cast<std::size_t>(k_REQUESTS), setup.d_outcomes.size())
            << "round " << round;
    }
}

}  // namespace
}  // namespace qvlink::metadataManagerImplConcurrencyTest
