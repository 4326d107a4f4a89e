// The compacted reader: events rebuilt from their compact headers and the
// values remembered from the previous event of the payload.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/logcapture.h"
#include "tests/groups/api/ticks/tickfixtures.h"

namespace qvlink::api::ticksCompactedTest {
namespace {

using testing_support::bytesFromHex;
using testing_support::hexFromBytes;

// The events of a compacted payload (count, then the compact bytes) as
// hexadecimal, and whether the walk ended on a failing step.
std::vector<std::string> walk(int count, const std::string& hex, bool* failed = nullptr)
{
    std::string bytes = bytesFromHex("00000000 000000") + char(count) + bytesFromHex(hex);
    const foundation::Blob blob = tick_fixtures::blobOf(bytes);
    SubscriptionDataMsgIterator it(blob);
    it.setCompacted(true);
    std::vector<std::string> events;
    int i = 0;
    for (; i < count && it.nextCompactedEvent(); ++i) {
        const EventHeader header = it.header();
        events.push_back(hexFromBytes(std::string(reinterpret_cast<const char*>(header.data()),
                                                  header.eventLength())));
    }
    if (failed) {
        *failed = i < count;
    }
    EXPECT_FALSE(it.nextCompactedEvent());
    return events;
}

std::string hex(const char* spaced)
{
    return hexFromBytes(bytesFromHex(spaced));
}

TEST(TicksCompactedTest, ClassicEvents)
{
    const struct {
        int d_count;
        const char* d_input;
        std::vector<std::string> d_events;
    } cases[] = {
        // E = 0x20 without B: CLASSIC, id 1, everything else remembered.
        {1, "20", {hex("FFFFFFFF FFFFFFFF FFFFFFFF 10 06 0001 BF800000 FFFFFFFF")}},
        // An 8-byte value without B: CLASSIC64.
        {1, "24 4004000000000000",
         {hex("FFFFFFFF FFFFFFFF FFFFFFFF 50 07 0001 40040000 00000000 FFFFFFFF")}},
        // The second event announces only its size.
        {2, "39 822C 05 07  21 09",
         {hex("00000000 0000012C 00000005 10 06 0001 BF800000 00000007"),
          hex("00000000 0000012C 00000005 10 06 0001 BF800000 00000009")}},
        // Trailer code 4: the new short flags, no long flags.
        {1, "A0 14 33", {hex("FFFFFFFF FFFFFFFF FFFFFFFF 12 07 0001 BF800000 FFFFFFFF 00000033")}},
        // Trailer code 3 with long flags 0x20000: two words skipped; the
        // next event still reads.
        {2, "A0 13 888000 7777777788888888 40",
         {hex("FFFFFFFF FFFFFFFF FFFFFFFF 12 08 0001 BF800000 FFFFFFFF FFFFFFFF 00020000"),
          hex("FFFFFFFF FFFFFFFF FFFFFFFF 10 06 0002 BF800000 FFFFFFFF")}},
        // An event id as a varint.
        {1, "00 8768", {hex("FFFFFFFF FFFFFFFF FFFFFFFF 10 06 03E8 BF800000 FFFFFFFF")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.d_events, walk(c.d_count, c.d_input)) << c.d_input;
    }
}

TEST(TicksCompactedTest, EventsWithBodies)
{
    const struct {
        int d_count;
        const char* d_input;
        std::vector<std::string> d_events;
    } cases[] = {
        // F with its top bit set: skipped through the first byte with it
        // clear; format 4 copies its body, F's subtype into the descriptor.
        {1, "A0 48 80 81 FF 05 01 52415742",
         {hex("FFFFFFFF FFFFFFFF FFFFFFFF 44 06 0001 00000101 52415742")}},
        // B with its top bit set (format 8) and no D: the same skip.
        {1, "A0 80 C1 02 01 41414141",
         {hex("FFFFFFFF FFFFFFFF FFFFFFFF 80 05 0001 41414141")}},
        // D codes 2 (new values) then 1 (remembered); the seqno is new.
        {2, "A0 08 45 07 09 03 00  A0 08 22 00",
         {hex("FFFFFFFF FFFFFFFF FFFFFFFF 04 08 0001 000000B4 00000003 00000009 00000007"),
          hex("FFFFFFFF FFFFFFFF FFFFFFFF 04 07 0001 000000A3 00000009 00000007")}},
        // SELF_DESCRIBING records re-appended.
        {1, "A0 00 04 20080001 41414141 58080002 68690000",
         {hex("FFFFFFFF FFFFFFFF FFFFFFFF 00 08 0001 20080001 41414141 58080002 68690000")}},
        // CLASSIC_HYBRID with trailer code 5.
        {1, "A2 25 3F800000 01 02 02 20080001 41414141",
         {hex("FFFFFFFF FFFFFFFF FFFFFFFF 22 0A 0001 3F800000 FFFFFFFF 20080001 41414141 00000001 00000002")}},
        // SCHEMA_BASED with a new stream id and time.
        {1, "B8 30 05 07 01 02414200",
         {hex("00000000 00000005 00000007 30 05 0001 02414200")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.d_events, walk(c.d_count, c.d_input)) << c.d_input;
    }
}

TEST(TicksCompactedTest, BrokenEventsEndTheWalk)
{
    const char* const inputs[] = {
        "A0 00 01 20000001",     // a record of length 0
        "A0 00 01 2010000141414141",  // a record longer than the body
        "10 82",                 // a varint past the end
        "24 40040000",           // a value past the end
        "A0 00 05 20080001",     // a body past the end
        "A0 00 8FFFFFFF7F",      // N x 4 past 32 bits
        "A0 40 8480808001 41414141",  // N x 4 is 4 in 32 bits
        "A0",                    // B missing
        "A0 88",                 // D missing
        "A0 88 80",              // F missing
        "A0 C8 80 81 FF",        // skipped bytes run to the end
        "A0 13 888000 77777777",  // skipped words past the end
    };
    for (const char* input : inputs) {
        bool failed = false;
        EXPECT_TRUE(walk(1, input, &failed).empty()) << input;
        EXPECT_TRUE(failed) << input;
    }
    // The events before a broken one still come.
    bool failed = false;
    EXPECT_EQ(1u, walk(2, "20 10 82", &failed).size());
    EXPECT_TRUE(failed);
}

TEST(TicksCompactedLogDeathTest, TracesTheFormat)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        walk(2, "20 A0 48 00 01 52415742");
        EXPECT_THAT(log.observer().take(),
                    testing::ElementsAre("SubscriptionDataMsgIterator::nextCompactedEvent|192|Format code is:1",
                                         "SubscriptionDataMsgIterator::nextCompactedEvent|192|Format code is:4"));
    });
}

}  // namespace
}  // namespace qvlink::api::ticksCompactedTest
