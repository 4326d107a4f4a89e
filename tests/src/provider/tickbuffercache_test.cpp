// The tick buffer cache: payload numbering, age and budget eviction, ring
// growth, skipped and late numbers, `find` and `iterateLocked`, their TRACE
// texts, 32-bit wrap-around (its differences and unsigned prints judged
// by Python integers), and the release of long record chains.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/time/timeinterval.h"
#include "src/provider/tickbuffercache.h"
#include "testing/judge.h"
#include "tests/src/provider/providerlogs_testutil.h"

namespace qvlink::tickBufferCacheTest {

using foundation::TimeInterval;
using providerTestUtil::providerLogs;
using Cache = TickBufferCache;

constexpr std::uint64_t k_TOPIC = static_cast<std::uint64_t>(std::int64_t(-2));
constexpr std::uint64_t k_OTHER = static_cast<std::uint64_t>(std::int64_t(-3));
constexpr std::uint16_t k_DATA = 1213;

// A blob whose buffers' sizes sum to `size` (one byte per buffer).
std::shared_ptr<foundation::Blob> blobOf(int size)
{
    static foundation::PooledBlobBufferFactory factory(1);
    auto blob = std::make_shared<foundation::Blob>(&factory);
    const std::string bytes(static_cast<std::size_t>(size), 'x');
    foundation::BlobUtil::append(blob.get(), bytes.data(), 0, size);
    EXPECT_EQ(size, blob->totalSize());
    return blob;
}

TimeInterval at(std::int64_t seconds, std::int32_t nanoseconds = 0)
{
    return TimeInterval(seconds, nanoseconds);
}

// A cache of 5-second ticks under `budget`, with the blobs it was given
// numbered in the order of their adds.
struct Fixture {
    explicit Fixture(std::uint64_t budget = 0)
    : d_cache(at(5), [] { return at(0); }, budget)
    {
        providerLogs();
        providerLogs().clear();
    }

    // Adds the next blob (`size` bytes) for the given ticks; returns its
    // index.
    int add(const Cache::Topics& topics, const TimeInterval& timestamp, int size = 1)
    {
        const auto blob = blobOf(size);
        d_blobs.push_back(blob);
        d_cache.add(topics, k_DATA, blob, timestamp);
        return static_cast<int>(d_blobs.size()) - 1;
    }

    int add(std::uint64_t topic, std::uint32_t seqNo, const TimeInterval& timestamp, int size = 1)
    {
        return add(Cache::Topics{{topic, seqNo}}, timestamp, size);
    }

    // The index of the blob `payload` (-1 when it is none of them).
    int indexOf(const TickBufferCache_PayloadInfo* payload) const
    {
        for (std::size_t i = 0; payload && i < d_blobs.size(); ++i) {
            if (d_blobs[i] == payload->payload) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // The indexes of the blobs that `iterateLocked` visits.
    std::vector<int> walk(std::uint64_t topic, std::uint32_t from)
    {
        std::vector<int> visited;
        const std::uint64_t count =
            d_cache.iterateLocked(topic, from, [&](std::uint16_t type, const auto& blob) {
                EXPECT_EQ(k_DATA, type);
                for (std::size_t i = 0; i < d_blobs.size(); ++i) {
                    if (d_blobs[i] == blob) {
                        visited.push_back(static_cast<int>(i));
                    }
                }
                return true;
            });
        EXPECT_EQ(visited.size(), count);
        return visited;
    }

    // The counts the last TRACE texts of adds gave for the payload ring and
    // the topic ring.
    static std::pair<int, int> lastSizes()
    {
        int payloads = -1;
        int topics = -1;
        for (const std::string& message : providerLogs().messages()) {
            const auto tail = [&](const char* marker) {
                const std::size_t at = message.find(marker);
                return at == std::string::npos ? -1
                                               : std::stoi(message.substr(at + std::strlen(marker)));
            };
            if (const int n = tail("new payload buffer size "); n >= 0) {
                payloads = n;
            }
            if (const int n = tail("new topic buffer size "); n >= 0) {
                topics = n;
            }
        }
        return {payloads, topics};
    }

    Cache d_cache;
    std::vector<std::shared_ptr<foundation::Blob>> d_blobs;
};

std::vector<std::string> traceLines()
{
    return providerLogs().namedMessagesOf("qvlink.tickbuffercache");
}

TEST(TickBufferCacheTest, AddsNumberPayloadsAndLogTheirRings)
{
    Fixture fixture;
    fixture.d_cache.add({}, k_DATA, blobOf(1), at(5));
    EXPECT_TRUE(traceLines().empty());
    fixture.add(k_TOPIC, 1, at(5));
    fixture.add({{k_TOPIC, 2}, {k_OTHER, 9}}, at(6, 5));
    fixture.d_cache.add({}, k_DATA, blobOf(1), at(6, 6));
    fixture.add(k_OTHER, 10, at(7));
    EXPECT_EQ((std::vector<std::string>{
                  "TRACE add new payload with payloadSeqNo=0, timestamp=(5, 0), new payload "
                  "buffer size 1",
                  "TRACE add topic=18446744073709551614, topicSeqNo=1, payloadSeqNo=0, "
                  "timestamp=(5, 0), new topic buffer size 1",
                  "TRACE add new payload with payloadSeqNo=1, timestamp=(6, 5), new payload "
                  "buffer size 2",
                  "TRACE add topic=18446744073709551614, topicSeqNo=2, payloadSeqNo=1, "
                  "timestamp=(6, 5), new topic buffer size 2",
                  "TRACE add topic=18446744073709551613, topicSeqNo=9, payloadSeqNo=1, "
                  "timestamp=(6, 5), new topic buffer size 1",
                  "TRACE add new payload with payloadSeqNo=2, timestamp=(7, 0), new payload "
                  "buffer size 3",
                  "TRACE add topic=18446744073709551613, topicSeqNo=10, payloadSeqNo=2, "
                  "timestamp=(7, 0), new topic buffer size 2",
              }),
              traceLines());

    // Each record holds the one added after it.
    const Cache::FindResult first = fixture.d_cache.find(k_TOPIC, 1, {});
    ASSERT_NE(nullptr, first.payloadInfo);
    EXPECT_EQ(0u, first.payloadInfo->payloadSeqNo);
    ASSERT_NE(nullptr, first.payloadInfo->next);
    EXPECT_EQ(1u, first.payloadInfo->next->payloadSeqNo);
    ASSERT_NE(nullptr, first.payloadInfo->next->next);
    EXPECT_EQ(2u, first.payloadInfo->next->next->payloadSeqNo);
    EXPECT_EQ(nullptr, first.payloadInfo->next->next->next);
    // The blob shared by two topics is found under both.
    EXPECT_EQ(1, fixture.indexOf(fixture.d_cache.find(k_OTHER, 9, {}).payloadInfo.get()));
    EXPECT_EQ(1, fixture.indexOf(fixture.d_cache.find(k_TOPIC, 2, {}).payloadInfo.get()));
}

TEST(TickBufferCacheTest, TicksAgeOutAtTheMaximumAge)
{
    struct Row {
        TimeInterval d_second;  // when the second tick comes (the first at (10, 500))
        bool d_firstEvicted;
    };
    const Row rows[] = {
        {at(15, 499), false},
        {at(15, 500), true},  // exactly 5 s
        {at(15, 501), true},
        {at(16, 0), true},
        {at(9), false},  // earlier than the oldest: never old enough
    };
    for (const Row& row : rows) {
        std::ostringstream name;
        name << row.d_second;
        SCOPED_TRACE(name.str());
        Fixture fixture;
        fixture.add(k_TOPIC, 1, at(10, 500));
        fixture.add(k_TOPIC, 2, row.d_second);
        const std::vector<int> expected =
            row.d_firstEvicted ? std::vector<int>{1} : std::vector<int>{0, 1};
        EXPECT_EQ(expected, fixture.walk(k_TOPIC, 0));
        const int held = row.d_firstEvicted ? 1 : 2;
        EXPECT_EQ(std::make_pair(held, held), Fixture::lastSizes());
    }
}

TEST(TickBufferCacheTest, EntriesWhosePayloadWentAreSkipped)
{
    Fixture fixture;
    fixture.add(k_TOPIC, 1, at(0));
    fixture.add(k_TOPIC, 2, at(1));
    // Only the payload ring ages here: the quiet topic's ring still names
    // payload 0, which is gone.
    fixture.add(k_OTHER, 7, at(5));
    EXPECT_EQ(std::vector<int>{1}, fixture.walk(k_TOPIC, 0));
    providerLogs().clear();
    const Cache::FindResult aged = fixture.d_cache.find(k_TOPIC, 1, {});
    EXPECT_EQ(nullptr, aged.payloadInfo);
    EXPECT_FALSE(aged.topicSeqNo);
    EXPECT_EQ(std::vector<std::string>{"TRACE find(topic=18446744073709551614, seqNo=1, "
                                       "hint=0): failed to find the matching payload"},
              traceLines());
    const Cache::FindResult kept = fixture.d_cache.find(k_TOPIC, 2, {});
    EXPECT_EQ(1, fixture.indexOf(kept.payloadInfo.get()));
    EXPECT_EQ(std::optional<std::uint32_t>(2), kept.topicSeqNo);
}

// The 129th tick of a topic within the maximum age: the rings grow to 256
// slots when the budget grants 4096 bytes each (asked for in the order
// payload ring, topic ring); otherwise the ring keeps 128 and drops its
// oldest. With one-byte payloads the totals before the asks are 129.
TEST(TickBufferCacheTest, RingsGrowWhileTheBudgetGrantsIt)
{
    struct Row {
        std::uint64_t d_budget;
        int d_payloads;  // payload ring's count after the 129th add
        int d_ticks;     // topic ring's count
        std::uint64_t d_totalBytes;
        int d_firstVisited;  // the first add a walk of the topic visits
    };
    const Row rows[] = {
        {0, 129, 129, 0, 0},                         // no budget: free growth, nothing counted
        {1u << 20, 129, 129, 129 + 4096 + 4096, 0},  // both granted
        {129 + 4096 + 4096 + 1, 129, 129, 8321, 0},  // the topic ring's ask just fits
        {129 + 4096 + 4096, 129, 128, 4225, 1},      // ... just does not
        {129 + 4096 + 1, 129, 128, 4225, 1},         // only the payload ring's fits
        // The payload ring's ask is refused and drops payload 0 (giving its
        // byte back), so the topic ring's ask then fits; its oldest entry
        // names the dropped payload.
        {129 + 4096, 128, 129, 4224, 1},
        {129 + 4095, 128, 128, 128, 1},  // neither fits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_budget);
        Fixture fixture(row.d_budget);
        for (std::uint32_t i = 0; i < 129; ++i) {
            fixture.add(k_TOPIC, 1000 + i, at(100, static_cast<std::int32_t>(i)));
        }
        EXPECT_EQ(std::make_pair(row.d_payloads, row.d_ticks), Fixture::lastSizes());
        EXPECT_EQ(row.d_totalBytes, fixture.d_cache.totalBytes());
        const std::vector<int> visited = fixture.walk(k_TOPIC, 0);
        ASSERT_FALSE(visited.empty());
        EXPECT_EQ(row.d_firstVisited, visited.front());
        EXPECT_EQ(static_cast<std::size_t>(129 - row.d_firstVisited), visited.size());
        EXPECT_EQ(128, visited.back());
    }
}

// Over budget, an add that ages nothing out keeps the payload ring's count
// (its oldest payload goes, giving its bytes back); one that aged something
// out trims no further. A budget of 0 never trims.
TEST(TickBufferCacheTest, OverBudgetAddsKeepThePayloadCount)
{
    struct Step {
        TimeInterval d_time;
        int d_payloads;
        std::uint64_t d_totalBytes;  // with a budget of 10
    };
    const Step steps[] = {
        {at(0), 1, 4},
        {at(1), 2, 8},
        {at(2), 2, 8},   // 12 >= 10: payload 0 goes
        {at(3), 2, 8},   // again: payload 1 goes
        {at(7), 2, 8},   // payload 2 ages out (5 s); payload 3 stays beside the new one
        {at(7, 1), 2, 8},
    };
    Fixture budgeted(10);
    Fixture unbounded(0);
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n);
        budgeted.add(k_TOPIC, static_cast<std::uint32_t>(n), step.d_time, 4);
        EXPECT_EQ(step.d_payloads, Fixture::lastSizes().first);
        EXPECT_EQ(step.d_totalBytes, budgeted.d_cache.totalBytes());
        unbounded.add(k_TOPIC, static_cast<std::uint32_t>(n), step.d_time, 4);
        ++n;
    }
    EXPECT_EQ((std::vector<int>{4, 5}), budgeted.walk(k_TOPIC, 0));
    // Without a budget only age evicts: payloads 0 to 2 are 5 s old at 7.
    EXPECT_EQ((std::vector<int>{3, 4, 5}), unbounded.walk(k_TOPIC, 0));
    EXPECT_EQ(0u, unbounded.d_cache.totalBytes());
}

TEST(TickBufferCacheTest, JumpsAheadEmptyTheSkippedSlotsAndLateNumbersAreIgnored)
{
    struct Row {
        const char* d_name;
        std::uint64_t d_budget;
        std::vector<std::uint32_t> d_seqNos;  // one add each, 1 ms apart
        std::vector<int> d_walk;              // adds visited from 0
    };
    const Row rows[] = {
        {"small jump", 0, {1, 2, 3, 10}, {0, 1, 2, 3}},
        {"late number", 0, {10, 11, 5}, {0, 1}},
        {"replaced number", 0, {10, 11, 10}, {2, 1}},
        // A jump past the capacity grows the ring when allowed ...
        {"grown", 0, {1, 2, 3, 131}, {0, 1, 2, 3}},
        // ... else the skipped numbers' slots (4 to 130 cover slots 1 and 2)
        // are emptied and the ring keeps its 128 newest numbers.
        {"refused", 100, {1, 2, 3, 131}, {3}},
        // 4 to 128 cover slot 0 only; the oldest goes to keep 128 numbers.
        {"refused, within a turn", 100, {1, 2, 3, 129}, {1, 2, 3}},
        // Without a budget a jump far past the entries held is refused too.
        {"far jump without a budget", 0, {1, 2, 3, 1u << 20}, {3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        Fixture fixture(row.d_budget);
        std::int32_t ms = 0;
        for (const std::uint32_t seqNo : row.d_seqNos) {
            fixture.add(k_TOPIC, seqNo, at(1, ms += 1000000));
        }
        EXPECT_EQ(row.d_walk, fixture.walk(k_TOPIC, 0));
    }
}

// Without a budget a ring grows for the entries it holds: freely up to
// 1024 slots, beyond that to at most four slots per entry. Numbers that
// jump ahead of that keep the ring's size and drop its older entries.
TEST(TickBufferCacheTest, WithoutABudgetRingsGrowForTheEntriesTheyHold)
{
    const auto run = [](std::uint32_t first, std::uint32_t last, std::uint32_t step) {
        std::vector<std::uint32_t> seqNos;
        for (std::uint64_t seqNo = first; seqNo <= last; seqNo += step) {
            seqNos.push_back(static_cast<std::uint32_t>(seqNo));
        }
        return seqNos;
    };
    std::vector<std::uint32_t> runThenJump = run(0, 999, 1);
    runThenJump.push_back(1u << 20);
    std::vector<std::uint32_t> doubling;  // 127, 255, 511, ... 2^20 - 1
    for (std::uint32_t bit = 7; bit <= 20; ++bit) {
        doubling.push_back((1u << bit) - 1);
    }
    struct Row {
        const char* d_name;
        std::vector<std::uint32_t> d_seqNos;  // pushed 1 us apart
        std::uint64_t d_capacity;
        std::uint64_t d_held;
    };
    const Row rows[] = {
        {"a run of 5000", run(0, 4999, 1), 8192, 5000},
        // Half the numbers: each growth is to four slots per entry held.
        {"every other number", run(0, 9998, 2), 16384, 5000},
        {"a jump within the free size", {0, 1, 2, 700}, 1024, 4},
        {"a jump past it", {0, 1, 2, 1u << 20}, 128, 1},
        {"a jump after a run", runThenJump, 1024, 1},
        {"doubling jumps", doubling, 1024, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        Cache::TopicRing ring(Cache::k_INITIAL_CAPACITY, {}, at(5),
                              [](Cache::TopicRing&, std::uint32_t) {});
        std::int32_t us = 0;
        for (const std::uint32_t seqNo : row.d_seqNos) {
            ring.push(seqNo, Cache::TopicPayloadInfo{seqNo, 0, true}, at(1, us += 1000), false);
        }
        EXPECT_EQ(row.d_capacity, ring.capacity());
        EXPECT_EQ(row.d_held, ring.held());
        // The newest entry is always held, the held ones in their own slots.
        const std::uint32_t newest = row.d_seqNos.back();
        EXPECT_EQ(newest, ring.tail());
        std::uint64_t found = 0;
        for (std::uint64_t n = 0; n < ring.capacity(); ++n) {
            const Cache::TopicPayloadInfo& entry =
                ring.slot(static_cast<std::uint32_t>(n)).d_value;
            if (entry.isSet) {
                EXPECT_EQ(n, entry.topicSeqNo & (ring.capacity() - 1));
                ++found;
            }
        }
        EXPECT_EQ(row.d_held, found);
    }
}

TEST(TickBufferCacheTest, FindGivesTheTickTheOldestOrTheHint)
{
    Fixture fixture;
    fixture.add(k_TOPIC, 5, at(0));   // 0: ages out at 5
    fixture.add(k_TOPIC, 6, at(1));   // 1
    fixture.add(k_TOPIC, 7, at(2));   // 2
    fixture.add(k_OTHER, 1, at(3));   // 3
    const Cache::FindResult oldest = fixture.d_cache.find(k_TOPIC, 5, {});
    ASSERT_EQ(0, fixture.indexOf(oldest.payloadInfo.get()));
    fixture.add(k_TOPIC, 8, at(5));   // 4 (evicts tick 5)
    const Cache::FindResult older = fixture.d_cache.find(k_OTHER, 1, {});
    ASSERT_EQ(3, fixture.indexOf(older.payloadInfo.get()));
    const Cache::FindResult newer = fixture.d_cache.find(k_TOPIC, 8, {});
    ASSERT_EQ(4, fixture.indexOf(newer.payloadInfo.get()));

    struct Row {
        const char* d_name;
        std::uint64_t d_topic;
        std::uint32_t d_seqNo;
        const Cache::FindResult* d_hint;
        int d_payload;  // index, -1 none
        std::optional<std::uint32_t> d_found;
    };
    const Cache::FindResult none;
    const Row rows[] = {
        {"exact", k_TOPIC, 7, &none, 2, 7},
        {"aged out: the oldest", k_TOPIC, 5, &none, 1, 6},
        {"not yet: the oldest", k_TOPIC, 100, &none, 1, 6},
        {"hint older than found", k_TOPIC, 7, &oldest, 0, 7},
        {"hint older than the oldest", k_TOPIC, 2, &oldest, 0, 6},
        {"hint newer than found", k_TOPIC, 6, &newer, 1, 6},
        {"hint newer, other topic", k_TOPIC, 7, &older, 2, 7},
        {"unknown topic", 42, 1, &newer, 4, std::nullopt},
        {"unknown topic, no hint", 42, 1, &none, -1, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        const Cache::FindResult result = fixture.d_cache.find(row.d_topic, row.d_seqNo, *row.d_hint);
        EXPECT_EQ(row.d_payload, fixture.indexOf(result.payloadInfo.get()));
        EXPECT_EQ(row.d_found, result.topicSeqNo);
    }

    Fixture fresh;
    providerLogs().clear();
    fixture.d_cache.find(k_TOPIC, 7, none);
    fresh.d_cache.find(k_TOPIC, 7, none);
    EXPECT_EQ((std::vector<std::string>{
                  "TRACE find(topic=18446744073709551614, seqNo=7, hint=0): found the "
                  "matching payload with payloadSeqNo 2 topic Sequence Number 7",
                  "TRACE find(topic=18446744073709551614, seqNo=7, hint=0) : unknown topic",
              }),
              traceLines());
    // A hint's record prints as the standard stream prints its address.
    providerLogs().clear();
    fresh.d_cache.find(k_TOPIC, 7, older);
    std::ostringstream address;
    address << static_cast<const void*>(older.payloadInfo.get());
    EXPECT_EQ(std::vector<std::string>{"TRACE find(topic=18446744073709551614, seqNo=7, hint=" +
                                       address.str() + ") : unknown topic"},
              traceLines());
}

TEST(TickBufferCacheTest, IterateLockedWalksFromTheStartOrTheOldest)
{
    Fixture fixture;
    fixture.add(k_TOPIC, 10, at(0));
    fixture.add(k_TOPIC, 11, at(0, 1));
    fixture.add(k_TOPIC, 13, at(0, 2));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), fixture.walk(k_TOPIC, 3));
    EXPECT_EQ((std::vector<int>{1, 2}), fixture.walk(k_TOPIC, 11));
    EXPECT_EQ((std::vector<int>{2}), fixture.walk(k_TOPIC, 12));
    EXPECT_TRUE(fixture.walk(k_TOPIC, 14).empty());

    int calls = 0;
    EXPECT_EQ(1u, fixture.d_cache.iterateLocked(k_TOPIC, 0, [&](std::uint16_t, const auto&) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(1, calls);

    providerLogs().clear();
    fixture.walk(k_TOPIC, 11);
    fixture.walk(k_TOPIC, 7);
    fixture.walk(k_TOPIC, 14);
    fixture.walk(k_OTHER, 7);
    EXPECT_EQ((std::vector<std::string>{
                  "TRACE find(topic=18446744073709551614, topicSeqNo=11): found 2 matching "
                  "payloads starting topic Sequence Number 11",
                  "TRACE find(topic=18446744073709551614, topicSeqNo=7): found 3 matching "
                  "payloads starting topic Sequence Number 10",
                  "TRACE find(topic=18446744073709551614, topicSeqNo=14): found 0 matching "
                  "payloads starting topic Sequence Number NULL",
                  "TRACE iterateLocked(topic=18446744073709551613, topicSeqNo=7) : unknown topic",
              }),
              traceLines());
}

// Walks that reach the top of the 32-bit range end there. A visitor that
// would be called again after a wrap stops at a bound, and the walk runs on
// a thread of its own, waited for until a deadline.
TEST(TickBufferCacheTest, IterateLockedEndsAtTheTopOfTheRange)
{
    struct Row {
        const char* d_name;
        std::vector<std::pair<std::uint32_t, TimeInterval>> d_ticks;
        std::uint32_t d_from;
        std::uint64_t d_count;
    };
    const Row rows[] = {
        {"ticks at the top", {{4294967294u, at(1)}, {4294967295u, at(1, 1)}}, 4294967294u, 2},
        {"from below", {{4294967294u, at(1)}, {4294967295u, at(1, 1)}}, 7, 2},
        // All aged out and a repeat ignored: an empty ring whose head
        // wrapped to 0 below its tail 2^32 - 1.
        {"empty at the top", {{4294967295u, at(1)}, {4294967295u, at(6)}}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        auto fixture = std::make_shared<Fixture>();
        for (const auto& [seqNo, time] : row.d_ticks) {
            fixture->add(k_TOPIC, seqNo, time);
        }
        auto calls = std::make_shared<std::atomic<int>>(0);
        std::packaged_task<std::uint64_t()> task([fixture, calls, from = row.d_from] {
            return fixture->d_cache.iterateLocked(k_TOPIC, from,
                                                  [calls](std::uint16_t, const auto&) {
                                                      return ++*calls < 10;
                                                  });
        });
        std::future<std::uint64_t> result = task.get_future();
        std::thread walker(std::move(task));
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the walk did not end";
            walker.detach();  // it holds the fixture
            continue;
        }
        walker.join();
        EXPECT_EQ(row.d_count, result.get());
        EXPECT_EQ(static_cast<int>(row.d_count), calls->load());
    }
}

// Sequence numbers across the wrap from 2^32 - 1 to 0: the ring's counts
// are the 32-bit differences, and topic ids print unsigned, as Python's
// integers give them.
TEST(TickBufferCacheTest, NumbersWrapAsPythonIntegersSay)
{
    const std::vector<std::uint32_t> seqNos = {4294967293u, 4294967294u, 4294967295u, 0, 1, 2};
    const std::vector<std::int64_t> ids = {-2, -3, -101, INT64_MIN, 5};
    std::ostringstream script;
    script << "seqs = [";
    for (const std::uint32_t s : seqNos) {
        script << s << ",";
    }
    script << "]\nids = [";
    for (const std::int64_t id : ids) {
        script << "(" << id << "),";
    }
    script << "]\n"
              "print(' '.join(str((s - seqs[0] + 1) % 2**32) for s in seqs))\n"
              "print(' '.join(str(i % 2**64) for i in ids))\n";
    std::string judged;
    ASSERT_TRUE(testing_support::runPython(script.str(), &judged)) << judged;

    Fixture fixture;
    std::ostringstream counts;
    std::int32_t ns = 0;
    for (const std::uint32_t seqNo : seqNos) {
        fixture.add(k_TOPIC, seqNo, at(1, ns += 1000));
        counts << (counts.tellp() > 0 ? " " : "") << Fixture::lastSizes().second;
    }
    std::ostringstream printed;
    for (const std::int64_t id : ids) {
        providerLogs().clear();
        fixture.d_cache.iterateLocked(static_cast<std::uint64_t>(id), 0,
                                      [](std::uint16_t, const auto&) { return true; });
        const std::vector<std::string> lines = traceLines();
        ASSERT_EQ(1u, lines.size());
        const std::size_t from = lines[0].find("topic=") + 6;
        printed << (printed.tellp() > 0 ? " " : "")
                << lines[0].substr(from, lines[0].find(',', from) - from);
    }
    EXPECT_EQ(counts.str() + "\n" + printed.str() + "\n", judged);

    // Across the wrap each number is found where it was put.
    for (std::size_t i = 0; i < seqNos.size(); ++i) {
        const Cache::FindResult found = fixture.d_cache.find(k_TOPIC, seqNos[i], {});
        EXPECT_EQ(static_cast<int>(i), fixture.indexOf(found.payloadInfo.get())) << seqNos[i];
        EXPECT_EQ(std::optional<std::uint32_t>(seqNos[i]), found.topicSeqNo);
    }
}

// A result that alone holds the first of a million records releases the
// whole chain without recursion, as does a plain reference; records and
// their blobs are freed.
TEST(TickBufferCacheTest, LongChainsAreReleasedWithoutRecursion)
{
    constexpr int k_RECORDS = 1000000;
    for (const bool throughResult : {true, false}) {
        SCOPED_TRACE(throughResult);
        const auto lastBlob = std::make_shared<foundation::Blob>();
        std::weak_ptr<foundation::Blob> lastWatch = lastBlob;
        std::weak_ptr<TickBufferCache_PayloadInfo> middle;
        Cache::PayloadPtr first = std::make_shared<TickBufferCache_PayloadInfo>(k_DATA, nullptr);
        TickBufferCache_PayloadInfo* tail = first.get();
        for (int i = 1; i < k_RECORDS; ++i) {
            tail->next = std::make_shared<TickBufferCache_PayloadInfo>(
                k_DATA, i + 1 == k_RECORDS ? lastBlob : nullptr);
            tail->next->payloadSeqNo = static_cast<std::uint32_t>(i);
            if (i == k_RECORDS / 2) {
                middle = tail->next;
            }
            tail = tail->next.get();
        }
        ASSERT_FALSE(lastWatch.expired());
        if (throughResult) {
            Cache::FindResult result(std::move(first), 7u);
            result.reset();
            EXPECT_EQ(nullptr, result.payloadInfo);
            EXPECT_FALSE(result.topicSeqNo);
        }
        else {
            first.reset();
        }
        EXPECT_TRUE(middle.expired());
    }
}

// A record that another holder still references stops the release there:
// the rest of the chain stays with that holder.
TEST(TickBufferCacheTest, ReleaseStopsAtASharedRecord)
{
    auto fixture = std::make_unique<Fixture>(1000);
    fixture->add(k_TOPIC, 1, at(0));
    fixture->add(k_TOPIC, 2, at(1));
    fixture->add(k_TOPIC, 3, at(2));
    Cache::FindResult first = fixture->d_cache.find(k_TOPIC, 1, {});
    Cache::FindResult copy = first;
    fixture->add(k_TOPIC, 4, at(7));  // evicts 1 to 3 from the cache
    EXPECT_EQ(0, fixture->indexOf(first.payloadInfo.get()));
    first.reset();
    ASSERT_NE(nullptr, copy.payloadInfo);
    EXPECT_EQ(1, fixture->indexOf(copy.payloadInfo->next.get()));
    // The records, from the cache's pool, live on after the cache.
    const std::weak_ptr<foundation::Blob> blob = fixture->d_blobs[2];
    fixture.reset();
    EXPECT_FALSE(blob.expired());
    EXPECT_EQ(2u, copy.payloadInfo->next->next->payloadSeqNo);
    copy = Cache::FindResult();
    EXPECT_TRUE(blob.expired());
}

}  // namespace qvlink::tickBufferCacheTest
