// The per-tick log throttle: which statements pass at which times, the
// skipped count each published record carries, and eight threads logging
// through one throttle while the clock moves. Each case runs in a child
// process with a logger manager of its own and a manual time source.

#include <atomic>
#include <cstdint>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/severity.h"
#include "foundation/threads/schedulerclock.h"
#include "groups/api/wire/timecache.h"
#include "src/ticks/throttlestrategypertick.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::throttleStrategyPerTickTest {

using foundation::TimeInterval;

const char k_CATEGORY[] = "qvlink.test.throttle";
const std::int64_t k_START_SECONDS = 1700000000;

// Sets the time every time cache reports for the life of the object.
class ManualTime {
  public:
    // Times are given from `startSeconds` after the epoch.
    explicit ManualTime(std::int64_t startSeconds = k_START_SECONDS)
    : d_clock(TimeInterval(startSeconds, 0))
    , d_startSeconds(startSeconds)
    {
        api::TimeCache::setTimeSourceForTesting(&d_clock);
    }
    ~ManualTime() { api::TimeCache::setTimeSourceForTesting(nullptr); }
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    void at(const TimeInterval& sinceStart)
    {
        d_clock.advanceTo(TimeInterval(d_startSeconds + sinceStart.seconds(),
                                       sinceStart.nanoseconds()));
    }

  private:
    foundation::ManualSchedulerClock d_clock;
    const std::int64_t d_startSeconds;
};

// One statement "Bad value" with a field id attribute through `throttle`.
void logThrough(ThrottleStrategyPerTick& throttle, int fieldId)
{
    foundation::LogMessage message;
    message << "Bad value" << foundation::fieldIdAttribute(fieldId);
    throttle.publish(foundation::Log::lookupCategory(k_CATEGORY), foundation::Severity::e_WARN,
                     __FILE__, __LINE__, message);
}

// The skipped count at the end of a published message, or -1.
std::int64_t skippedIn(const std::string& message)
{
    static const std::regex k_END("Events skipped since last log: ([0-9]+)$");
    std::smatch match;
    if (!std::regex_search(message, match, k_END)) {
        return -1;
    }
    return std::stoll(match[1].str());
}

TEST(ThrottleStrategyPerTickTest, PassesOneStatementPerIntervalWithTheSkippedCount)
{
    const struct {
        const char* d_name;
        std::int64_t d_startSeconds;
        std::vector<TimeInterval> d_times;  // since the start, one statement each
        std::vector<std::string> d_published;
    } k_CASES[] = {
        {"first", k_START_SECONDS, {TimeInterval(0, 0)},
         {"Bad value { FieldId=1 } Events skipped since last log: 0"}},
        {"0, 30, 61 s", k_START_SECONDS,
         {TimeInterval(0, 0), TimeInterval(30, 0), TimeInterval(61, 0)},
         {"Bad value { FieldId=1 } Events skipped since last log: 0",
          "Bad value { FieldId=3 } Events skipped since last log: 1"}},
        {"exactly the interval is skipped", k_START_SECONDS,
         {TimeInterval(0, 0), TimeInterval(60, 0)},
         {"Bad value { FieldId=1 } Events skipped since last log: 0"}},
        {"the interval and 1 ns passes", k_START_SECONDS,
         {TimeInterval(0, 0), TimeInterval(60, 0), TimeInterval(60, 1)},
         {"Bad value { FieldId=1 } Events skipped since last log: 0",
          "Bad value { FieldId=3 } Events skipped since last log: 1"}},
        {"the interval counts from the last published record", k_START_SECONDS,
         {TimeInterval(0, 0), TimeInterval(59, 0), TimeInterval(61, 0), TimeInterval(120, 0),
          TimeInterval(122, 0)},
         {"Bad value { FieldId=1 } Events skipped since last log: 0",
          "Bad value { FieldId=3 } Events skipped since last log: 1",
          "Bad value { FieldId=5 } Events skipped since last log: 1"}},
        {"a time before the last record is skipped", k_START_SECONDS,
         {TimeInterval(100, 0), TimeInterval(0, 0)},
         {"Bad value { FieldId=1 } Events skipped since last log: 0"}},
        // Nothing was published yet: the first statement passes whatever the
        // time, even within an interval of the epoch.
        {"first near the epoch", 0, {TimeInterval(10, 0), TimeInterval(20, 0)},
         {"Bad value { FieldId=1 } Events skipped since last log: 0"}},
    };
    for (const auto& c : k_CASES) {
        testing_support::runInChild([&c] {
            testing_support::LogCapture capture;
            ManualTime time(c.d_startSeconds);
            ThrottleStrategyPerTick throttle;
            EXPECT_TRUE(throttle.enabled());
            int fieldId = 0;
            for (const TimeInterval& at : c.d_times) {
                time.at(at);
                logThrough(throttle, ++fieldId);
            }
            EXPECT_EQ(c.d_published, capture.observer().messages()) << c.d_name;
            for (const testing_support::LoggedRecord& record : capture.observer().records()) {
                EXPECT_EQ(k_CATEGORY, record.d_category);
                EXPECT_EQ(foundation::Severity::e_WARN, record.d_severity);
                EXPECT_EQ(__FILE__, record.d_file);
            }
        });
    }
}

TEST(ThrottleStrategyPerTickTest, MessageWithoutAttributesIsSeparatedFromTheCount)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManualTime time;
        ThrottleStrategyPerTick throttle;
        foundation::LogMessage message;
        message << "No data provided for BOOLEAN.";
        throttle.publish(foundation::Log::lookupCategory(k_CATEGORY),
                         foundation::Severity::e_INFO, __FILE__, __LINE__, message);
        EXPECT_EQ(std::vector<std::string>{"No data provided for BOOLEAN. Events skipped since "
                                           "last log: 0"},
                  capture.observer().messages());
    });
}

// Eight threads log through one throttle while the clock moves by more than
// the interval now and then: every statement is published or counted in a
// later record (or still counted at the end), and no two records fall within
// one interval.
TEST(ThrottleStrategyPerTickTest, EveryStatementOfEightThreadsIsPublishedOrCounted)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManualTime time;
        ThrottleStrategyPerTick throttle;
        constexpr int k_THREADS = 8;
        constexpr int k_STATEMENTS = 2000;
        constexpr int k_STEPS = 20;
        std::atomic<int> running{k_THREADS};
        std::vector<std::thread> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < k_STATEMENTS; ++i) {
                    logThrough(throttle, i);
                }
                running.fetch_sub(1);
            });
        }
        // The clock moves 61 s a step, a bounded number of steps, while the
        // threads run.
        for (int step = 1; step <= k_STEPS && running.load() > 0; ++step) {
            time.at(TimeInterval(61 * std::int64_t(step), 0));
            std::this_thread::yield();
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const std::vector<std::string> published = capture.observer().messages();
        ASSERT_FALSE(published.empty());
        ASSERT_LE(published.size(), std::size_t(k_STEPS + 1));
        std::uint64_t accounted = throttle.skippedCount();
        for (const std::string& message : published) {
            const std::int64_t skipped = skippedIn(message);
            ASSERT_GE(skipped, 0) << message;
            accounted += 1 + std::uint64_t(skipped);
        }
        EXPECT_EQ(std::uint64_t(k_THREADS) * k_STATEMENTS, accounted);
    });
}

// Eight threads at one time through a new throttle: exactly one record.
TEST(ThrottleStrategyPerTickTest, EightThreadsAtOneTimePublishOneRecord)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManualTime time;
        constexpr int k_ROUNDS = 20;
        constexpr int k_THREADS = 8;
        for (int round = 0; round < k_ROUNDS; ++round) {
            capture.observer().clear();
            ThrottleStrategyPerTick throttle;
            std::latch ready(k_THREADS);
            std::vector<std::thread> threads;
            for (int t = 0; t < k_THREADS; ++t) {
                threads.emplace_back([&] {
                    ready.arrive_and_wait();
                    for (int i = 0; i < 50; ++i) {
                        logThrough(throttle, i);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            ASSERT_EQ(1u, capture.observer().messages().size()) << round;
            EXPECT_EQ(std::uint64_t(k_THREADS * 50 - 1),
                      throttle.skippedCount() +
                          std::uint64_t(skippedIn(capture.observer().messages()[0])));
        }
    });
}

}  // namespace qvlink::throttleStrategyPerTickTest
