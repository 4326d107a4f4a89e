// The token generator when an answer races the end of its request on
// another thread: a purge of the request's event queue, or a cancel
// through the canceller. Each request completes exactly once either way.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "groups/api/wire/messageutil.h"
#include "src/qvlink_adminserviceholder.h"
#include "src/qvlink_eventqueueimpl.h"
#include "src/qvlink_tokengenerator.h"
#include "src/qvlink_tokenutil.h"
#include "testing/metadatamanagerfakes.h"
#include "testing/recordingeventpublisher.h"
#include "testing/tokenfakes.h"

namespace qvlink::tokenGeneratorConcurrencyTest {
namespace {

// Which thread wins is left to the scheduler, so each race is repeated, giving both orders a
// chance to occur within one run.
constexpr int k_ROUNDS = 200;

std::string successPayload()
{
    api::token::Response response;
    response.makeGenerateTokenResponse().makeToken() = "t";
    return testing_support::tokenResponseBytes(response);
}

struct Outcomes {
    std::atomic<int> d_completions{0};
    std::atomic<int> d_failures{0};
};

// The provider and publisher must stay declared above d_generator, because members are built in
// declaration order and the generator's initializer uses both.
struct GeneratorSetup {
    testing_support::InstalledTokenQueries d_queries{&testing_support::oneAddressMachine()};
    std::shared_ptr<testing_support::RecordingTokenProvider> d_provider =
        std::make_shared<testing_support::RecordingTokenProvider>();
    std::shared_ptr<testing_support::RecordingEventPublisher> d_publisher =
        std::make_shared<testing_support::RecordingEventPublisher>();
    TokenGenerator d_generator{1, std::make_shared<AdminServiceHolder>(),
                               std::make_shared<foundation::PooledBlobBufferFactory>(64),
                               d_provider, d_publisher};
    AuthOptionsImpl d_options;

    GeneratorSetup()
    {
        EXPECT_EQ(0, TokenUtil::parseAuthenticationOptions(&d_options, "", nullptr, nullptr));
    }

    // The callback keeps the raw Outcomes pointer, so the Outcomes must outlive any completion.
    // The tests ensure this by joining both racing threads before the round's Outcomes goes out of
    // scope.
    int generate(int id, const std::shared_ptr<EventQueueImpl>& queue, Outcomes* outcomes)
    {
        return d_generator.generateToken(
            CorrelationId(id), queue, d_options, "",
            [outcomes](const CorrelationId&, bool failed, const std::string&,
                       const std::optional<RequestGuid>&) {
                // Every call counts as a completion and a failed one also as a failure. One
                // completion with no failure is therefore a success, one with one failure a
                // refusal, and two completions would expose a request ended twice.
                ++outcomes->d_completions;
                if (failed) {
                    ++outcomes->d_failures;
                }
            });
    }
};

TEST(TokenGeneratorConcurrencyTest, APurgeRacingTheAnswerCompletesOnce)
{
    GeneratorSetup setup;
    const foundation::Blob payload = testing_support::blobHolding(successPayload());
    api::MessageProlog prolog;
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);
    int purgesWon = 0;
    for (int round = 0; round < k_ROUNDS; ++round) {
        const auto queue = std::make_shared<EventQueueImpl>();
        Outcomes outcomes;
        ASSERT_EQ(0, setup.generate(round + 1, queue, &outcomes));
        // One setup serves all rounds and each round sends one request, so the round number picks
        // this round's entry: round 0 reads sent()[0]. The handler is copied out before the
        // threads start, so the answerer doesn't read the provider's list during the race.
        const ResponseCallback handler =
            setup.d_provider->sent()[static_cast<std::size_t>(round)].d_callback;
        // The list of cancelled requests grows over the rounds, so only the difference counts.
        // With 7 entries before the race, 8 are expected if the purge wins and 7 if the answer
        // does.
        const std::size_t cancelledBefore = setup.d_provider->cancelled().size();

        std::thread purger([&] { queue->purge(); });
        std::thread answerer(
            [&] { handler(RequestResult::FINAL_RESPONSE, prolog, payload, nullptr); });
        // Both joins must come before the first ASSERT, which returns from the test on failure.
        // Destroying a thread that is still joinable would terminate the whole program.
        purger.join();
        answerer.join();

        ASSERT_EQ(1, outcomes.d_completions.load()) << "round " << round;
        // The payload is a success answer, so a failed completion is taken to come from the purge.
        const bool purgeWon = outcomes.d_failures.load() == 1;
        purgesWon += purgeWon;
        // The provider is asked to drop the request only when the purge
        // found it pending; then no event follows.
        EXPECT_EQ(cancelledBefore + (purgeWon ? 1 : 0), setup.d_provider->cancelled().size());
        std::shared_ptr<EventImpl> event;
        if (purgeWon) {
            EXPECT_NE(0, queue->tryNextEvent(&event)) << "round " << round;
        }
        // Whoever won, the queue must no longer count the request as pending.
        EXPECT_EQ(0u, queue->numPendingRequests());
    }
    // Checked once after all rounds, so a request left behind in any of them shows up here.
    EXPECT_EQ(0u, setup.d_generator.numPendingRequests());
    EXPECT_TRUE(setup.d_publisher->events().empty());
    ::testing::Test::RecordProperty("purgesWon", purgesWon);
}

TEST(TokenGeneratorConcurrencyTest, ACancelRacingTheAnswerCompletesOnce)
{
    GeneratorSetup setup;
    const foundation::Blob payload = testing_support::blobHolding(successPayload());
    api::MessageProlog prolog;
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);
    for (int round = 0; round < k_ROUNDS; ++round) {
        Outcomes outcomes;
        // No queue is given here, so the request can't be ended by a purge; the cancel goes
        // through the generator's own canceller instead.
        ASSERT_EQ(0, setup.generate(round + 1, nullptr, &outcomes));
        const ResponseCallback handler =
            setup.d_provider->sent()[static_cast<std::size_t>(round)].d_callback;

        // The id must equal the one passed to generate() in this round, or the cancel would miss
        // the request and there would be no race.
        std::thread canceller([&] { (*setup.d_generator.canceller())({CorrelationId(round + 1)}); });
        std::thread answerer(
            [&] { handler(RequestResult::FINAL_RESPONSE, prolog, payload, nullptr); });
        canceller.join();
        answerer.join();

        // A cancel never completes; the answer does, as a success when it
        // came first, else as a request that is no longer pending.
        ASSERT_EQ(1, outcomes.d_completions.load()) << "round " << round;
    }
    EXPECT_EQ(0u, setup.d_generator.numPendingRequests());
}

}  // namespace
}  // namespace qvlink::tokenGeneratorConcurrencyTest
