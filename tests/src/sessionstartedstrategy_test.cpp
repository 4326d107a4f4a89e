/*
 * Checks when a session counts as started, by reporting platform outcomes to a
 * SessionStartedStrategy and counting the calls of the callback given to its constructor. Each
 * platform begins in a consideration set of its own; only the first set is considered at the
 * start, and failures bring in the later ones. A table of scenarios replays outcomes through one
 * helper and compares the count after each step. The remaining tests look at the sets and
 * statuses, the log texts, and calls made from several threads, including one made while the
 * callback is still running.
 */
#include "src/qvlink_sessionstartedstrategy.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::sessionStartedStrategyTest {
namespace {

// One outcome reported to the strategy and the number of session-started
// calls expected once it has been applied.
struct Step {
    enum Op { LEGACY, SMC, ISOLATED, CLUSTER, FAIL, ASSOCIATE, MERGE } d_op;
    // The platform the outcome is about; for ASSOCIATE the master, for MERGE the duplicate that is
    // dropped.
    int d_a;
    // Read by ASSOCIATE (the associate) and MERGE (the platform that is kept); 0 and unused for
    // the other operations.
    int d_b;
    // A running total since the scenario began, not the calls made by this step alone.
    int d_startsAfter;
};

struct Scenario {
    const char* d_name;
    std::vector<int> d_platforms;
    // How many failures a platform may have before its being connected no longer holds back later
    // sets. With 1, a single failure is enough for platform 1's success to start the session; with
    // 3, the same steps start nothing.
    int d_attempts;
    std::vector<Step> d_steps;
};

void apply(SessionStartedStrategy& strategy, const Step& step)
{
    switch (step.d_op) {
      case Step::LEGACY: strategy.legacySuccess(step.d_a); break;
      case Step::SMC: strategy.subscriptionManagementConnected(step.d_a); break;
      case Step::ISOLATED: strategy.isolatedSuccess(step.d_a); break;
      case Step::CLUSTER: strategy.clusterSuccess(step.d_a); break;
      case Step::FAIL: strategy.fail(step.d_a); break;
      case Step::ASSOCIATE: strategy.addAssociated(step.d_a, step.d_b); break;
      case Step::MERGE: strategy.mergePlatforms(step.d_a, step.d_b); break;
    }
}

TEST(SessionStartedStrategyTest, CompletionRuleOverOutcomeSequences)
{
    using S = Step;
    // Success outside the considered sets is remembered, not lost. In "second waits for the first
    // to fail", platform 1 succeeds while only platform 0's set is considered, so the total stays
    // 0; the failure of 0 then widens the range to both sets, finds 1 already successful, and the
    // total becomes 1. Likewise, in "each later success calls again" it is the failure of platform
    // 1 that brings the second call, since platform 0 still stands as successful.
    const Scenario scenarios[] = {
        {"first platform succeeds", {0, 1}, 3, {{S::LEGACY, 0, 0, 1}}},
        {"failure widens to the second", {0, 1}, 3, {{S::FAIL, 0, 0, 0}, {S::LEGACY, 1, 0, 1}}},
        {"first succeeds after failing", {0, 1}, 3, {{S::FAIL, 0, 0, 0}, {S::LEGACY, 0, 0, 1}}},
        {"second waits for the first to fail",
         {0, 1},
         3,
         {{S::LEGACY, 1, 0, 0}, {S::FAIL, 0, 0, 1}}},
        {"lone platform waits for cluster confirmation",
         {0},
         3,
         {{S::SMC, 0, 0, 0}, {S::CLUSTER, 0, 0, 1}}},
        {"lone platform waits for isolated confirmation",
         {0},
         3,
         {{S::SMC, 0, 0, 0}, {S::ISOLATED, 0, 0, 1}}},
        {"cluster success from the initial state is refused",
         {0},
         3,
         {{S::CLUSTER, 0, 0, 0}, {S::ISOLATED, 0, 0, 0}, {S::LEGACY, 0, 0, 1}}},
        {"every platform failed, then one succeeds",
         {0, 1},
         3,
         {{S::FAIL, 0, 0, 0}, {S::FAIL, 1, 0, 0}, {S::LEGACY, 1, 0, 1}}},
        {"master with an associate counts as cluster success once the associate is decided",
         {0, 1},
         3,
         {{S::ASSOCIATE, 0, 2, 0}, {S::SMC, 0, 0, 0}, {S::FAIL, 2, 0, 1}}},
        {"associate of an unknown master is not added",
         {0},
         3,
         {{S::ASSOCIATE, 4, 2, 0}, {S::LEGACY, 2, 0, 0}}},
        {"each later success calls again", {0, 1}, 3, {{S::LEGACY, 0, 0, 1}, {S::FAIL, 1, 0, 2}}},
        {"unknown platform is ignored", {0, 1}, 3, {{S::LEGACY, 7, 0, 0}, {S::FAIL, 7, 0, 0}}},
        {"merged duplicate is forgotten",
         {0, 1},
         3,
         {{S::MERGE, 0, 1, 0}, {S::LEGACY, 0, 0, 0}, {S::LEGACY, 1, 0, 1}}},
        {"merge after the kept platform succeeded starts",
         {0, 1},
         3,
         {{S::LEGACY, 1, 0, 0}, {S::MERGE, 0, 1, 1}}},
        {"a connected lone platform past its attempts no longer holds the scan",
         {0, 1},
         1,
         {{S::FAIL, 0, 0, 0}, {S::SMC, 0, 0, 0}, {S::LEGACY, 1, 0, 1}}},
        {"a connected lone platform within its attempts holds the scan",
         {0, 1},
         3,
         {{S::FAIL, 0, 0, 0}, {S::SMC, 0, 0, 0}, {S::LEGACY, 1, 0, 0}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.d_name);
        int starts = 0;
        // A new strategy for each scenario keeps outcomes from carrying over. The last argument,
        // 7, is the number that appears in braces in the log category.
        SessionStartedStrategy strategy(scenario.d_platforms, [&starts] { ++starts; },
                                        scenario.d_attempts, 7);
        int index = 0;
        for (const Step& step : scenario.d_steps) {
            SCOPED_TRACE(index++);
            apply(strategy, step);
            // Reading a plain int right after the step relies on the callback running on this
            // thread before the outcome method returns.
            EXPECT_EQ(step.d_startsAfter, starts);
        }
    }
}

TEST(SessionStartedStrategyTest, ConsiderationSetsAndStatuses)
{
    SessionStartedStrategy strategy({0, 1, 2}, [] {}, 3, 7);
    EXPECT_EQ(1, strategy.numUnderConsideration());

    // The duplicate's set is emptied into the earlier one, then the
    // duplicate leaves it.
    strategy.mergePlatforms(0, 1);
    std::vector<std::set<int>> sets = strategy.considerationSets();
    // The emptied set keeps its place, so the indexes of the later sets do not shift.
    ASSERT_EQ(3u, sets.size());
    EXPECT_EQ(std::set<int>({1}), sets[0]);
    EXPECT_TRUE(sets[1].empty());
    // A merged-away platform answers with id -1, while one that was never added, such as 4 below,
    // answers with -2.
    EXPECT_EQ(-1, strategy.status(0).d_platformId);

    // An associate joins its master's set; a failure takes the next sets
    // (the empty one counts as fully attempted).
    strategy.addAssociated(2, 5);
    EXPECT_EQ(std::set<int>({2, 5}), strategy.considerationSets()[2]);
    strategy.subscriptionManagementConnected(2);
    // With an associate present, being connected is enough for cluster success; a lone platform
    // would still need a confirmation.
    EXPECT_EQ(SessionStartedStrategy::CLUSTER_SUCCESS, strategy.status(2).d_state);
    EXPECT_EQ(5, strategy.status(5).d_platformId);
    EXPECT_EQ(-2, strategy.status(4).d_platformId);
    strategy.fail(1);
    // One failure moves the count from 1 to 3: set 0 holds just the failed platform 1, set 1 is
    // empty, and so set 2 comes in as well.
    EXPECT_EQ(3, strategy.numUnderConsideration());
    EXPECT_EQ(1, strategy.status(1).d_failures);
    EXPECT_EQ(SessionStartedStrategy::FAILED, strategy.status(1).d_state);
    strategy.fail(1);
    EXPECT_EQ(2, strategy.status(1).d_failures);
    strategy.legacySuccess(1);
    // Success clears the failure count, so the two earlier failures no longer weigh on this
    // platform.
    EXPECT_EQ(0, strategy.status(1).d_failures);
    EXPECT_EQ(SessionStartedStrategy::LEGACY_SUCCESS, strategy.status(1).d_state);
}

TEST(SessionStartedStrategyTest, LogTexts)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::string category = "qvlink.session.sessionstartedstrategy.{7}";
        auto& log = capture.observer();
        const int debug = foundation::Severity::e_DEBUG;
        {
            // Construction already logs, so the capture has to exist before the strategy does.
            SessionStartedStrategy strategy({0, 1}, [] {}, 3, 7);
            EXPECT_EQ(1u, log.find(category, debug, "Under consideration: first 1 sets of 2").size());
            strategy.fail(0);
            EXPECT_EQ(1u, log.find(category, debug, "Under consideration: first 2 sets of 2").size());
            // The log is not cleared inside this block, so the counts add up: these 2 cover
            // construction and the first failure together.
            EXPECT_EQ(2u, log.find(category, debug,
                                   "All sets under consideration are fully attempted.  Adding "
                                   "more connections for consideration, if possible.")
                              .size());
            strategy.fail(1);
            // Subtracting the lines that go on with "are" leaves the single differently worded
            // message, expected once both sets are in and have failed.
            EXPECT_EQ(1u, log.find(category, debug, "All sets under consideration").size() -
                              log.find(category, debug, "All sets under consideration are").size());
            EXPECT_TRUE(log.find(category, foundation::Severity::e_INFO, "Session started.").empty());
            strategy.legacySuccess(1);
            EXPECT_EQ(1u, log.find(category, foundation::Severity::e_INFO, "Session started.").size());
            EXPECT_EQ(1u, log.find(category, debug, "legacySuccess called for ").size());
        }
        log.clear();
        {
            SessionStartedStrategy strategy({0}, [] {}, 3, 7);
            strategy.clusterSuccess(0);
            // 0 is the state of a platform with no outcome yet and 5 is cluster success, which
            // cannot be reached directly from there.
            EXPECT_TRUE(log.contains(category + "|64|Illegal state transition from 0 to 5 attempted."));
            strategy.legacySuccess(3);
            EXPECT_EQ(1u, log.find(category, debug, "Platform is not known ").size());
            strategy.addAssociated(9, 1);
            EXPECT_TRUE(log.contains(category + "|96|master not known, no platforms added"));
        }
    });
}

TEST(SessionStartedStrategyTest, CallbackRunsWithoutTheMutex)
{
    // The callback waits for another thread's call into the strategy: a
    // mutex held across the callback would keep that call from finishing.
    SessionStartedStrategy* strategyPointer = nullptr;
    std::atomic<bool> otherFinished{false};
    std::atomic<int> calls{0};
    auto callback = [&] {
        // The other thread's failure of platform 1 calls the callback again, because platform 0
        // has already succeeded. That nested call must return at once, or each call would start a
        // further thread.
        if (calls++ != 0) {
            return;
        }
        std::thread other([&] {
            strategyPointer->status(0);
            strategyPointer->fail(1);
            otherFinished = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!otherFinished && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        other.join();
    };
    SessionStartedStrategy strategy({0, 1}, callback, 3, 7);
    // Has to be set before the first outcome is reported, since the callback reaches the strategy
    // through this pointer.
    strategyPointer = &strategy;
    strategy.legacySuccess(0);
    EXPECT_TRUE(otherFinished);
    // One call comes from the success of platform 0, the other from the nested failure of platform
    // 1.
    EXPECT_EQ(2, calls.load());
}

TEST(SessionStartedStrategyTest, ConcurrentOutcomes)
{
    std::atomic<int> starts{0};
    std::vector<int> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(i);
    }
    SessionStartedStrategy strategy(ids, [&starts] { ++starts; }, 3, 7);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&strategy, t] {
            for (int round = 0; round < 200; ++round) {
                // The offset by t makes the threads start on different platforms while all of them
                // still visit all eight: thread 3 begins with 3, 4, 5, 6, 7, 0.
                const int id = (round + t) % 8;
                strategy.fail(id);
                strategy.subscriptionManagementConnected(id);
                strategy.isolatedSuccess(id);
                strategy.addAssociated(id, 8 + t);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The exact number of starts depends on how the threads interleave, so only a lower bound can
    // be checked.
    EXPECT_GT(starts.load(), 0);
}

}  // namespace
}  // namespace qvlink::sessionStartedStrategyTest
