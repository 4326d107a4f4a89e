/*
 * Exercises the rule that decides, from the outcomes of single platforms, when a session counts as
 * started. Platforms sit in an ordered list of sets, of which only a leading part is under
 * consideration; failures widen that part, and a success starts the session once no earlier set
 * holds it back. Scenario tables feed steps through one dispatcher into a new strategy and compare
 * the running number of start calls, while other tests read the sets, states and log texts
 * directly. The last tests cover the callback: an empty one, one that waits for another thread,
 * and calls from several threads.
 */
#include "src/platform/sessionstartedstrategy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <set>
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
    // The operation decides how the two ids are read. ASSOCIATE takes the master in d_a and the
    // associate in d_b, MERGE takes the duplicate in d_a and the platform to keep in d_b, and the
    // others use d_a alone.
    enum Op { LEGACY, SMC, ISOLATED, CLUSTER, FAIL, ASSOCIATE, MERGE } d_op;
    int d_a;
    int d_b;
    // A running total since the strategy was made, not the calls caused by this step: a step that
    // triggers nothing repeats the previous number.
    int d_startsAfter;
};

struct Scenario {
    const char* d_name;
    // The order is the order of preference; each id begins in a set of its own.
    std::vector<int> d_platforms;
    // How many failures make a platform count as fully attempted. A connected platform still
    // waiting for confirmation holds back later sets only while its failures are below this.
    int d_attempts;
    std::vector<Step> d_steps;
};

// Maps a step to the one strategy call it stands for. There is no default branch, so a new Op
// without a case here would do nothing and its scenario would test nothing.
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

// Applies each scenario's steps to a new strategy and checks the number of
// session-started calls after every step.
template <std::size_t N>
void runScenarios(const Scenario (&scenarios)[N])
{
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.d_name);
        int starts = 0;
        // The callback only counts, so a step's effect shows up as a difference in starts. The
        // last argument is the number that appears in braces at the end of the log category.
        SessionStartedStrategy strategy(scenario.d_platforms, [&starts] { ++starts; },
                                        scenario.d_attempts, 7);
        int index = 0;
        for (const Step& step : scenario.d_steps) {
            // Together with the scenario name, the zero-based step index shows which entry of a
            // table failed.
            SCOPED_TRACE(index++);
            apply(strategy, step);
            EXPECT_EQ(step.d_startsAfter, starts);
        }
    }
}

TEST(SessionStartedStrategyTest, CompletionRuleOverOutcomeSequences)
{
    using S = Step;
    // Two rows show the role of the attempts. In both, platform 0 fails once and then connects,
    // which keeps its failure count at 1. With 1 attempt allowed it is used up, so the success of
    // platform 1 starts the session; with 3 allowed it may still be confirmed, so the same success
    // gives 0 starts. Outcomes other than a success can trigger the call as well: in "each later
    // success calls again", the failure of platform 1 raises the total to 2 because the success of
    // platform 0 still stands.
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
    runScenarios(scenarios);
}

TEST(SessionStartedStrategyTest, ConsiderationSetsAndStatuses)
{
    // With three platforms the sets begin as {0}, {1}, {2}, and only the first is under
    // consideration.
    SessionStartedStrategy strategy({0, 1, 2}, [] {}, 3, 7);
    EXPECT_EQ(1, strategy.numUnderConsideration());

    // The duplicate's set is emptied into the earlier one, then the
    // duplicate leaves it.
    strategy.mergePlatforms(0, 1);
    // Merging moves members but keeps the number of sets: the result is {1}, {}, {2}. Positions
    // therefore stay stable, and an emptied set has to be tolerated by whatever scans the list.
    std::vector<std::set<int>> sets = strategy.considerationSets();
    ASSERT_EQ(3u, sets.size());
    EXPECT_EQ(std::set<int>({1}), sets[0]);
    EXPECT_TRUE(sets[1].empty());
    // An id that was merged away reads as -1, while id 4 further down, which was never announced,
    // reads as -2.
    EXPECT_EQ(-1, strategy.status(0).d_platformId);

    // An associate joins its master's set; a failure takes the next sets
    // (the empty one counts as fully attempted).
    strategy.addAssociated(2, 5);
    EXPECT_EQ(std::set<int>({2, 5}), strategy.considerationSets()[2]);
    strategy.subscriptionManagementConnected(2);
    // Platform 2 has an associate by now, so connecting takes it straight to CLUSTER_SUCCESS; a
    // platform alone in its set would stop at SUBSCRIPTION_MANAGEMENT_CONNECTED and wait for
    // confirmation.
    EXPECT_EQ(SessionStartedStrategy::CLUSTER_SUCCESS, strategy.status(2).d_state);
    EXPECT_EQ(5, strategy.status(5).d_platformId);
    EXPECT_EQ(-2, strategy.status(4).d_platformId);
    strategy.fail(1);
    // Platform 1 now sits in the first set. Its failure widens past the empty second set to the
    // third, so the count goes from 1 to 3 in one call.
    EXPECT_EQ(3, strategy.numUnderConsideration());
    EXPECT_EQ(1, strategy.status(1).d_failures);
    EXPECT_EQ(SessionStartedStrategy::FAILED, strategy.status(1).d_state);
    strategy.fail(1);
    // Failing again from FAILED is accepted and adds to the count; the success that follows sets
    // it back to 0.
    EXPECT_EQ(2, strategy.status(1).d_failures);
    strategy.legacySuccess(1);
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
            SessionStartedStrategy strategy({0, 1}, [] {}, 3, 7);
            // Nothing clears the capture inside this block, so each count below covers everything
            // logged since construction.
            EXPECT_EQ(1u, log.find(category, debug, "Under consideration: first 1 sets of 2").size());
            strategy.fail(0);
            EXPECT_EQ(1u, log.find(category, debug, "Under consideration: first 2 sets of 2").size());
            EXPECT_EQ(2u, log.find(category, debug,
                                   "All sets under consideration are fully attempted.  Adding "
                                   "more connections for consideration, if possible.")
                              .size());
            strategy.fail(1);
            // Both sets are under consideration and failed, so there is nothing left to add and a
            // differently worded message appears. Subtracting the messages that go on with "are"
            // leaves just that one.
            EXPECT_EQ(1u, log.find(category, debug, "All sets under consideration").size() -
                              log.find(category, debug, "All sets under consideration are").size());
            EXPECT_TRUE(log.find(category, foundation::Severity::e_INFO, "Session started.").empty());
            strategy.legacySuccess(1);
            EXPECT_EQ(1u, log.find(category, foundation::Severity::e_INFO, "Session started.").size());
            EXPECT_EQ(1u, log.find(category, debug, "legacySuccess called for ").size());
        }
        // The second strategy logs under the same category, so the first one's messages must go
        // before its own are checked.
        log.clear();
        {
            SessionStartedStrategy strategy({0}, [] {}, 3, 7);
            strategy.clusterSuccess(0);
            // Going from the initial state, 0, to CLUSTER_SUCCESS, 5, is refused because the
            // platform never connected.
            EXPECT_TRUE(log.contains(category + "|64|Illegal state transition from 0 to 5 attempted."));
            strategy.legacySuccess(3);
            EXPECT_EQ(1u, log.find(category, debug, "Platform is not known ").size());
            strategy.addAssociated(9, 1);
            EXPECT_TRUE(log.contains(category + "|96|master not known, no platforms added"));
        }
    });
}

TEST(SessionStartedStrategyTest, OutcomesBeyondTheBasicRule)
{
    using S = Step;
    // In the row about addAssociated, platform 2 succeeds first but is held back by sets 0 and 1.
    // The failure of 0 widens to set 1, which is still undecided. Platform 2 then joins set 0, so
    // a success is now in the first set, yet the total stays 0 until the failure of 1 runs the
    // check and makes it 1. mergePlatforms differs: in the table of the basic rule, a merge that
    // brings in a succeeded platform starts the session at once.
    const Scenario scenarios[] = {
        // Preference follows the list, not the ids; the ids left out of the
        // list (0 and 2) are unknown.
        {"list order, not id order", {3, 1}, 3, {{S::LEGACY, 1, 0, 0}, {S::LEGACY, 3, 0, 1}}},
        {"ids between announced ones are unknown",
         {3, 1},
         3,
         {{S::LEGACY, 0, 0, 0}, {S::LEGACY, 2, 0, 0}, {S::FAIL, 2, 0, 0}, {S::FAIL, 3, 0, 0},
          {S::LEGACY, 1, 0, 1}}},
        {"no platforms: nothing is known", {}, 3, {{S::LEGACY, 0, 0, 0}, {S::FAIL, 0, 0, 0}}},
        // A repeated success is an illegal transition: no second call.
        {"repeated legacy success calls once",
         {0},
         3,
         {{S::LEGACY, 0, 0, 1}, {S::LEGACY, 0, 0, 1}, {S::ISOLATED, 0, 0, 1}}},
        {"confirmation without a connection is refused",
         {0},
         3,
         {{S::ISOLATED, 0, 0, 0}, {S::SMC, 0, 0, 0}, {S::ISOLATED, 0, 0, 1},
          {S::CLUSTER, 0, 0, 1}}},
        // A failure after the start turns the platform back; its next
        // confirmation calls again.
        {"failure after success of the same platform",
         {0},
         3,
         {{S::LEGACY, 0, 0, 1}, {S::FAIL, 0, 0, 1}, {S::SMC, 0, 0, 1}, {S::CLUSTER, 0, 0, 2}}},
        // Failures skip sets that are already decided as failed.
        {"widening passes several failed sets at once",
         {0, 1, 2},
         3,
         {{S::FAIL, 1, 0, 0}, {S::LEGACY, 2, 0, 0}, {S::FAIL, 0, 0, 1}}},
        // Joining a failed master's set with a succeeded associate runs no
        // check; the next outcome's check finds the success.
        {"addAssociated runs no completion check",
         {0, 1, 2},
         3,
         {{S::LEGACY, 2, 0, 0}, {S::FAIL, 0, 0, 0}, {S::ASSOCIATE, 0, 2, 0}, {S::FAIL, 1, 0, 1}}},
        // A merged-away duplicate becomes known again as an associate.
        {"merged duplicate returns as an associate",
         {0, 1},
         3,
         {{S::MERGE, 1, 0, 0}, {S::LEGACY, 1, 0, 0}, {S::ASSOCIATE, 0, 1, 0}, {S::FAIL, 0, 0, 0},
          {S::LEGACY, 1, 0, 1}}},
        // Merging into an unknown platform leaves a set with no known
        // member, which neither holds the scan nor blocks the widening.
        {"merge into an unknown platform",
         {0, 1},
         3,
         {{S::MERGE, 0, 5, 0}, {S::LEGACY, 5, 0, 0}, {S::FAIL, 1, 0, 0}, {S::LEGACY, 1, 0, 1}}},
    };
    runScenarios(scenarios);
}

// Every success operation from every state: the state and failures after
// it and the ERROR text of a refused transition.
TEST(SessionStartedStrategyTest, TransitionTable)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        auto& log = capture.observer();
        const std::string category = "qvlink.session.sessionstartedstrategy.{3}";
        using SSS = SessionStartedStrategy;
        // Steps that bring platform 0 of [0, 1] (in its own set) into a
        // state with failures 2 (the success states reset them).
        const std::vector<std::vector<Step::Op>> reach = {
            {},
            {Step::FAIL, Step::FAIL},
            {Step::FAIL, Step::FAIL, Step::SMC},
            {Step::FAIL, Step::FAIL, Step::LEGACY},
            {Step::FAIL, Step::FAIL, Step::SMC, Step::ISOLATED},
            {Step::FAIL, Step::FAIL, Step::SMC, Step::CLUSTER},
        };
        struct Row {
            Step::Op d_op;
            int d_target;
            // State numbers from which the operation is accepted. The successes that need no
            // confirmation come from 0 or 1, the two confirmations only from 2.
            std::vector<int> d_allowedFrom;
        };
        const Row rows[] = {
            {Step::LEGACY, SSS::LEGACY_SUCCESS, {0, 1}},
            {Step::SMC, SSS::SUBSCRIPTION_MANAGEMENT_CONNECTED, {0, 1}},
            {Step::ISOLATED, SSS::ISOLATED_SUCCESS, {2}},
            {Step::CLUSTER, SSS::CLUSTER_SUCCESS, {2}},
        };
        for (const Row& row : rows) {
            for (int from = 0; from < 6; ++from) {
                SCOPED_TRACE(std::to_string(row.d_target) + " from " + std::to_string(from));
                // A new strategy for each pair of operation and state, so no pair inherits the
                // outcome of another.
                SSS strategy({0, 1}, [] {}, 3, 3);
                for (Step::Op op : reach[static_cast<std::size_t>(from)]) {
                    apply(strategy, Step{op, 0, 0, 0});
                }
                // Guards the table itself: if a sequence no longer leads to its state, the checks
                // below would be about the wrong transition.
                ASSERT_EQ(from, strategy.status(0).d_state);
                const int failuresBefore = strategy.status(0).d_failures;
                // Drops what the preparing steps logged, so that only the operation under test can
                // account for an error.
                log.clear();
                apply(strategy, Step{row.d_op, 0, 0, 0});
                const bool allowed = std::count(row.d_allowedFrom.begin(),
                                                row.d_allowedFrom.end(), from) != 0;
                const std::vector<std::string> errors =
                    log.find(category, foundation::Severity::e_ERROR, "");
                if (allowed) {
                    // From state 1 with 2 failures, for example, connecting leads to state 2 and
                    // keeps the 2, while a legacy success leads to state 3 and resets them to 0.
                    EXPECT_EQ(row.d_target, strategy.status(0).d_state);
                    // Only entering state 2 keeps the failures.
                    EXPECT_EQ(row.d_target == SSS::SUBSCRIPTION_MANAGEMENT_CONNECTED
                                  ? failuresBefore
                                  : 0,
                              strategy.status(0).d_failures);
                    EXPECT_TRUE(errors.empty());
                }
                else {
                    // A refused operation changes nothing but the log. Connecting twice is such a
                    // case: the second call reports a transition from 2 to 2, and both the state
                    // and the failures stay.
                    EXPECT_EQ(from, strategy.status(0).d_state);
                    EXPECT_EQ(failuresBefore, strategy.status(0).d_failures);
                    EXPECT_EQ(std::vector<std::string>{"Illegal state transition from " +
                                                       std::to_string(from) + " to " +
                                                       std::to_string(row.d_target) +
                                                       " attempted."},
                              errors);
                }
            }
        }
        // A failure is taken from every state and counts on.
        for (int from = 0; from < 6; ++from) {
            SCOPED_TRACE(from);
            SSS strategy({0, 1}, [] {}, 3, 3);
            for (Step::Op op : reach[static_cast<std::size_t>(from)]) {
                apply(strategy, Step{op, 0, 0, 0});
            }
            const int failuresBefore = strategy.status(0).d_failures;
            strategy.fail(0);
            EXPECT_EQ(SSS::FAILED, strategy.status(0).d_state);
            // The count goes on from whatever the state left: from 2 to 3 in state 2, but from 0
            // to 1 in state 3, where the success had reset it.
            EXPECT_EQ(failuresBefore + 1, strategy.status(0).d_failures);
        }
    });
}

TEST(SessionStartedStrategyTest, LogTextsOfMergesAndUnknownMembers)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        auto& log = capture.observer();
        const std::string category = "qvlink.session.sessionstartedstrategy.{4}";
        const int debug = foundation::Severity::e_DEBUG;
        SessionStartedStrategy strategy({0, 1, 2}, [] {}, 3, 4);

        // The duplicate's call text and the merge step; 5 is unknown and
        // joins the duplicate's set, which it is then the only member of.
        log.clear();
        strategy.mergePlatforms(0, 5);
        // The whole list is compared, so the order and the repetitions matter too: the messages
        // about the unknown platform 5 come twice, once for each lookup named below.
        EXPECT_EQ(std::vector<std::string>(
                      {"DEBUG mergePlatforms called for 0 (duplicate) 5 (to keep)",
                       "DEBUG mergeConsiderationSets(5, 0 )",
                       "DEBUG mergeConsiderationSets could not find platform 5.",
                       // the scan of the set, then its single member
                       "DEBUG Platform is not known  { PlatformId=5 } ",
                       "WARN Failed ot obtain status for platform id 5",
                       "DEBUG Platform is not known  { PlatformId=5 } ",
                       "WARN Failed ot obtain status for platform id 5"}),
                  log.namedMessagesOf(category));
        // Platform 0 has left its set although 5, the platform to keep, is unknown; the set is now
        // {5}, without a known member.
        EXPECT_EQ(std::set<int>({5}), strategy.considerationSets()[0]);

        // An outcome for the merged-away duplicate is ignored.
        log.clear();
        strategy.legacySuccess(0);
        EXPECT_EQ(std::vector<std::string>({"DEBUG legacySuccess called for  { PlatformId=0 } ",
                                            "DEBUG Platform is not known  { PlatformId=0 } "}),
                  log.namedMessagesOf(category));

        // A failure widens past the set without known members and the
        // failed one in one go.
        log.clear();
        strategy.fail(1);
        // Set 0 has no known member and set 1 has just failed, so one call widens from 1 to 3
        // sets. It logs each step, first 2 and then 3.
        EXPECT_EQ(3, strategy.numUnderConsideration());
        EXPECT_EQ(1u, log.find(category, debug, "Under consideration: first 2 sets of 3").size());
        EXPECT_EQ(1u, log.find(category, debug, "Under consideration: first 3 sets of 3").size());
        strategy.addAssociated(1, 2);
        EXPECT_EQ(1u, log.find(category, debug, "addAssociated called for 1 (master) 2 (associate)")
                          .size());
        // Platform 2 had a set of its own and is moved, not copied: the sets end as {5}, {1, 2},
        // {}.
        EXPECT_EQ(std::set<int>({1, 2}), strategy.considerationSets()[1]);
        EXPECT_TRUE(strategy.considerationSets()[2].empty());
    });
}

TEST(SessionStartedStrategyTest, EmptyCallbackThrowsAndLeavesTheStrategyUsable)
{
    SessionStartedStrategy strategy({0, 1}, SessionStartedStrategy::SessionStartedCallback(), 3,
                                    7);
    // Calling an empty std::function throws std::bad_function_call, and the strategy lets it
    // through to the caller. The new state is stored before the call, so the success is still
    // there afterwards.
    EXPECT_THROW(strategy.legacySuccess(0), std::bad_function_call);
    EXPECT_EQ(SessionStartedStrategy::LEGACY_SUCCESS, strategy.status(0).d_state);
    // The mutex was released before the call: another thread gets in.
    auto other = std::async(std::launch::async, [&strategy] { return strategy.status(0).d_state; });
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(SessionStartedStrategy::LEGACY_SUCCESS, other.get());
}

TEST(SessionStartedStrategyTest, CallbackRunsWithoutTheMutex)
{
    // The callback waits for another thread's call into the strategy: a
    // mutex held across the callback would keep that call from finishing.
    SessionStartedStrategy* strategyPointer = nullptr;
    std::atomic<bool> otherFinished{false};
    std::atomic<int> calls{0};
    auto callback = [&] {
        // The nested fail(1) calls the callback again, because platform 0 has already succeeded.
        // Without this early return, every call would start another thread that causes the next
        // one.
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
        // The thread uses locals of this test by reference, so it must have ended before the
        // callback returns.
        other.join();
    };
    SessionStartedStrategy strategy({0, 1}, callback, 3, 7);
    strategyPointer = &strategy;
    strategy.legacySuccess(0);
    EXPECT_TRUE(otherFinished);
    // One call comes from legacySuccess(0) here and one from fail(1) on the other thread, which is
    // also why the counter is atomic.
    EXPECT_EQ(2, calls.load());
}

TEST(SessionStartedStrategyTest, ConcurrentOutcomes)
{
    // Atomic because the strategy calls back without holding its mutex, so several threads may
    // increment it at once.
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
                // Shifted by the thread number, so that all four threads work through the same 8
                // platforms but begin at different ones.
                const int id = (round + t) % 8;
                strategy.fail(id);
                strategy.subscriptionManagementConnected(id);
                strategy.isolatedSuccess(id);
                // Each thread brings in an associate of its own, with ids 8 to 11, outside the
                // announced 0 to 7. Since platforms gain associates along the way, the same calls
                // lead to different transitions in later rounds, and some are refused.
                strategy.addAssociated(id, 8 + t);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The interleaving decides how many starts there are, so only their presence is checked, after
    // the threads have been joined.
    EXPECT_GT(starts.load(), 0);
}

}  // namespace
}  // namespace qvlink::sessionStartedStrategyTest
