// The token generator when an answer races the end of its request on
// another thread: a purge of the request's event queue, or a cancel
// through the canceller, or a cancel followed by a new request under the
// same id. Each order is first pinned on one thread, then raced: a purged
// request completes exactly once, a cancelled one never, and a new request
// under a reused id is answered whatever the old answer does.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "groups/api/wire/messageutil.h"
#include "src/auth/tokengenerator.h"
#include "src/auth/tokenutil.h"
#include "src/events/eventqueueimpl.h"
#include "src/services/adminserviceholder.h"
#include "testing/metadatamanagerfakes.h"
#include "testing/recordingeventpublisher.h"
#include "testing/tokenfakes.h"

namespace qvlink::tokenGeneratorConcurrencyTest {
namespace {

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

// A successful token answer with its prolog.
struct Answer {
    foundation::Blob d_payload = testing_support::blobHolding(successPayload());
    api::MessageProlog d_prolog;

    Answer() { d_prolog.setPayloadEncoding(api::MessageUtil::e_BER); }

    void to(const ResponseCallback& handler) const
    {
        handler(RequestResult::FINAL_RESPONSE, d_prolog, d_payload, nullptr);
    }
};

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

    ResponseCallback lastHandler() const { return d_provider->sent().back().d_callback; }

    int generate(int id, const std::shared_ptr<EventQueueImpl>& queue, Outcomes* outcomes)
    {
        return d_generator.generateToken(
            CorrelationId(id), queue, d_options, "",
            [outcomes](const CorrelationId&, bool failed, const std::string&,
                       const std::optional<RequestGuid>&) {
                ++outcomes->d_completions;
                if (failed) {
                    ++outcomes->d_failures;
                }
            });
    }
};

// The purge and the answer of one request, in the order `purgeFirst` says
// when set, else raced on two threads: whether the purge won (the request
// completed as failed), after checking what each outcome leaves behind.
bool purgeAndAnswer(GeneratorSetup& setup, int id, std::optional<bool> purgeFirst)
{
    const Answer answer;
    const auto queue = std::make_shared<EventQueueImpl>();
    Outcomes outcomes;
    EXPECT_EQ(0, setup.generate(id, queue, &outcomes));
    const ResponseCallback handler = setup.lastHandler();
    const std::size_t cancelledBefore = setup.d_provider->cancelled().size();

    if (purgeFirst) {
        if (*purgeFirst) {
            queue->purge();
            answer.to(handler);
        }
        else {
            answer.to(handler);
            queue->purge();
        }
    }
    else {
        std::thread purger([&] { queue->purge(); });
        std::thread answerer([&] { answer.to(handler); });
        purger.join();
        answerer.join();
    }

    EXPECT_EQ(1, outcomes.d_completions.load()) << "id " << id;
    const bool purgeWon = outcomes.d_failures.load() == 1;
    // The provider is asked to drop the request only when the purge found
    // it pending; then no event follows.
    EXPECT_EQ(cancelledBefore + (purgeWon ? 1 : 0), setup.d_provider->cancelled().size());
    std::shared_ptr<EventImpl> event;
    if (purgeWon) {
        EXPECT_NE(0, queue->tryNextEvent(&event)) << "id " << id;
    }
    EXPECT_EQ(0u, queue->numPendingRequests());
    return purgeWon;
}

TEST(TokenGeneratorConcurrencyTest, APurgeRacingTheAnswerCompletesOnce)
{
    GeneratorSetup setup;
    EXPECT_TRUE(purgeAndAnswer(setup, 1, true));
    EXPECT_FALSE(purgeAndAnswer(setup, 2, false));
    int purgesWon = 0;
    for (int round = 0; round < k_ROUNDS; ++round) {
        purgesWon += purgeAndAnswer(setup, round + 3, std::nullopt);
    }
    EXPECT_EQ(0u, setup.d_generator.numPendingRequests());
    EXPECT_TRUE(setup.d_publisher->events().empty());
    ::testing::Test::RecordProperty("purgesWon", purgesWon);
}

// The cancel and the answer of one request without a queue, ordered or
// raced as above: whether the cancel won.
bool cancelAndAnswer(GeneratorSetup& setup, int id, std::optional<bool> cancelFirst)
{
    const Answer answer;
    Outcomes outcomes;
    EXPECT_EQ(0, setup.generate(id, nullptr, &outcomes));
    const ResponseCallback handler = setup.lastHandler();
    const std::size_t publishedBefore = setup.d_publisher->events().size();
    const auto cancel = [&] { (*setup.d_generator.canceller())({CorrelationId(id)}); };

    if (cancelFirst) {
        if (*cancelFirst) {
            cancel();
            answer.to(handler);
        }
        else {
            answer.to(handler);
            cancel();
        }
    }
    else {
        std::thread canceller(cancel);
        std::thread answerer([&] { answer.to(handler); });
        canceller.join();
        answerer.join();
    }

    // A cancelled request delivers nothing; an answer that came first
    // delivers its success and completes.
    const bool cancelWon = outcomes.d_completions.load() == 0;
    EXPECT_EQ(0, outcomes.d_failures.load()) << "id " << id;
    EXPECT_EQ(publishedBefore + (cancelWon ? 0 : 1), setup.d_publisher->events().size());
    return cancelWon;
}

TEST(TokenGeneratorConcurrencyTest, ACancelRacingTheAnswerDeliversAtMostOnce)
{
    GeneratorSetup setup;
    EXPECT_TRUE(cancelAndAnswer(setup, 1, true));
    EXPECT_FALSE(cancelAndAnswer(setup, 2, false));
    for (int round = 0; round < k_ROUNDS; ++round) {
        cancelAndAnswer(setup, round + 3, std::nullopt);
    }
    EXPECT_EQ(0u, setup.d_generator.numPendingRequests());
}

TEST(TokenGeneratorConcurrencyTest, AnOldAnswerLeavesARequestUnderItsReusedIdAlone)
{
    // One thread cancels an id and sends a new request under it while the
    // old request's answer arrives; the new request is then answered.
    GeneratorSetup setup;
    const Answer answer;
    for (int round = 0; round < k_ROUNDS; ++round) {
        const int id = round + 1;
        Outcomes oldOutcomes;
        Outcomes newOutcomes;
        const auto oldQueue = std::make_shared<EventQueueImpl>();
        const auto newQueue = std::make_shared<EventQueueImpl>();
        ASSERT_EQ(0, setup.generate(id, oldQueue, &oldOutcomes));
        const ResponseCallback oldHandler = setup.lastHandler();

        std::thread resender([&] {
            (*setup.d_generator.canceller())({CorrelationId(id)});
            EXPECT_EQ(0, setup.generate(id, newQueue, &newOutcomes));
        });
        std::thread answerer([&] { answer.to(oldHandler); });
        resender.join();
        answerer.join();
        oldQueue->purge();
        ASSERT_EQ(1u, setup.d_generator.numPendingRequests()) << "round " << round;
        answer.to(setup.lastHandler());

        // The old request succeeded only when its answer beat the cancel.
        EXPECT_EQ(0, oldOutcomes.d_failures.load()) << "round " << round;
        EXPECT_EQ(1, newOutcomes.d_completions.load()) << "round " << round;
        EXPECT_EQ(0, newOutcomes.d_failures.load()) << "round " << round;
        std::shared_ptr<EventImpl> event;
        EXPECT_EQ(0, newQueue->tryNextEvent(&event)) << "round " << round;
        EXPECT_EQ(0u, setup.d_generator.numPendingRequests());
    }
}

}  // namespace
}  // namespace qvlink::tokenGeneratorConcurrencyTest
