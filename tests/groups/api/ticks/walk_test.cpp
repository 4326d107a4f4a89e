// Walking subscription-data payloads: the payload header, the event checks,
// the blob walk across buffers and offset lists.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"
#include "tests/groups/api/ticks/tickfixtures.h"

namespace qvlink::api::ticksWalkTest {
namespace {

using tick_fixtures::blobOf;

// The Python script runs on the first call alone, since the map is a function-local static; later
// calls share the result. Event lengths are given in words of 4 bytes, so words=8 in e1 means 32
// bytes: a 16-byte header and two 8-byte records.
const std::map<std::string, std::string>& fixtures()
{
    static const std::map<std::string, std::string> map = tick_fixtures::pythonFixtures(R"(
e1 = ev(0x0102030405060708, 77, 0x00, 8, 9, rec(4, 7, b'\x01\x02\x03\x04') + rec(5, 8, b'\x00\x00\x00\x05'))
e2 = ev(0x11, 78, 0x10, 6, 10, struct.pack('>fI', 1.5, 100))
out('two', payload(2, e1, e2))
out('seven', payload(1)[:7])
out('empty', payload(0))
out('zero', payload(1000000, ev(1, 1, 0, 0, 1)))
# validateEventSize, one event each, the bytes available after it as given
out('v1', payload(1, ev(1, 1, 0, 4, 1)[:15]))
out('v2', payload(1, ev(1, 1, 0, 3, 1)))
out('v3', payload(1, ev(1, 1, 0, 10, 1)))
out('v4', payload(1, ev(1, 1, 0x05, 4, 1)[:19]))
out('v5', payload(1, ev(1, 1, 0x01, 4, 1)[:19]))
out('v6', payload(1, ev(1, 1, 0x04, 8, 1, struct.pack('>I', 0x0F) + bytes(12))))
out('v7', payload(1, ev(1, 1, 0x04, 6, 1, struct.pack('>I', 0x03) + bytes(20))))
out('v8', payload(1, ev(1, 1, 0x04, 7, 1, struct.pack('>III', 0x32, 5, 6))))
out('ok', payload(1, ev(1, 1, 0x04, 7, 1, struct.pack('>III', 0x33, 5, 6))))
# blob walk
out('at16', payload(2, ev(1, 1, 0, 4, 1), ev(2, 2, 0, 5, 2, b'ABCD')))
out('big', payload(1, ev(3, 3, 0x01, 500, 0x10001, bytes(range(256)) * 7 + bytes(188))))
)");
    return map;
}

const std::string& fixture(const char* name)
{
    // at() throws for a name the script never printed, so a mistyped name ends the test instead of
    // yielding empty bytes. The reference stays good because the map is not changed after it is
    // built.
    return fixtures().at(name);
}

// The bytes are copied out because a header from the blob walk can point into memory of the
// iterator that a later step may reuse.
struct Walked {
    std::string d_bytes;
    std::uint64_t d_offset;
};

// Steps through every event with the step function the iterator's flags
// call for.
std::vector<Walked> walkAll(SubscriptionDataMsgIterator& it, int limit = 100)
{
    std::vector<Walked> events;
    // The limit keeps a walk that never ends from hanging the test; the caller then sees a wrong
    // event count. It has to lie above the number of events the caller expects.
    for (int i = 0; i < limit; ++i) {
        const bool more = it.isCompacted() ? it.nextCompactedEvent()
                          : it.isOneBuffer() ? it.nextEvent()
                                             : it.nextBlobEvent();
        if (!more) {
            break;
        }
        const EventHeader header = it.header();
        events.push_back({std::string(reinterpret_cast<const char*>(header.data()), header.eventLength()),
                          it.currentEventOffset()});
    }
    return events;
}

TEST(TicksWalkTest, PayloadHeader)
{
    {
        // Seven bytes are one short of the 8-byte payload header. The count is then -1, which
        // tells an unreadable header from a payload with zero events, and both step functions
        // refuse.
        const foundation::Blob blob = blobOf(fixture("seven"));
        SubscriptionDataMsgIterator it(blob);
        EXPECT_EQ(-1, it.numEvents());
        EXPECT_FALSE(it.nextEvent());
        EXPECT_FALSE(it.nextBlobEvent());
    }
    {
        const foundation::Blob blob = blobOf(fixture("empty"));
        SubscriptionDataMsgIterator it(blob);
        EXPECT_EQ(0, it.numEvents());
        EXPECT_FALSE(it.nextEvent());
    }
    // A first buffer under 8 bytes: the header is read across buffers.
    const std::string two = fixture("two");
    // The second cut at 12 lies 4 bytes into the first event, so that event is split as well. With
    // cut = 3 the buffers hold 3, 9 and 52 of the 64 bytes.
    for (int cut = 1; cut < 8; ++cut) {
        const foundation::Blob blob = blobOf(two, {cut, 12});
        SubscriptionDataMsgIterator it(blob);
        EXPECT_FALSE(it.isOneBuffer());
        EXPECT_EQ(2, it.numEvents()) << cut;
        const std::vector<Walked> events = walkAll(it);
        ASSERT_EQ(2u, events.size()) << cut;
        // The first event fills bytes 8 to 39 and the second starts at 8 + 32 = 40 and runs to the
        // end at 64.
        EXPECT_EQ(two.substr(8, 32), events[0].d_bytes);
        EXPECT_EQ(two.substr(40), events[1].d_bytes);
    }
}

TEST(TicksWalkTest, EventsInPlaceAndAcrossBuffers)
{
    const std::string two = fixture("two");
    const foundation::Blob one = blobOf(two);
    SubscriptionDataMsgIterator it(one);
    ASSERT_TRUE(it.nextEvent());
    // With a single buffer nothing is copied: the header points straight into the blob, just
    // behind the payload header.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(one.buffer(0).data()) + 8, it.header().data());
    EXPECT_EQ(0x0102030405060708u, it.header().streamId());
    EXPECT_EQ(77u, it.header().eventTime());
    EXPECT_EQ(9u, it.header().eventId());
    EXPECT_EQ(32u, it.header().eventLength());
    ASSERT_TRUE(it.nextEvent());
    EXPECT_EQ(40u, it.currentEventOffset());
    // The second event was written with flags 0x10, which has to read back as the CLASSIC format.
    EXPECT_EQ(EventFormat::CLASSIC, it.header().formatCode());
    // The second call checks that the end is lasting: stepping again after a false result stays
    // false.
    EXPECT_FALSE(it.nextEvent());
    EXPECT_FALSE(it.nextEvent());

    // Every single cut and every pair of cuts walks to the same events.
    const int size = int(two.size());
    // Each inner loop starts with b equal to a. blobOf drops the empty piece between equal cuts,
    // so that round is the single-cut case, and the later rounds place a second cut 5, 10, 15 and
    // so on bytes further.
    for (int a = 1; a < size; ++a) {
        for (int b = a; b < size; b += 5) {
            const foundation::Blob blob = blobOf(two, {a, b});
            SubscriptionDataMsgIterator split(blob);
            const std::vector<Walked> events = walkAll(split);
            ASSERT_EQ(2u, events.size()) << a << " " << b;
            EXPECT_EQ(two.substr(8, 32), events[0].d_bytes) << a << " " << b;
            EXPECT_EQ(two.substr(40), events[1].d_bytes) << a << " " << b;
            EXPECT_EQ(40u, events[1].d_offset);
        }
    }
}

TEST(TicksWalkTest, OffsetList)
{
    const std::string two = fixture("two");
    // The count comes from the list, word 1 is not read: make it wrong.
    std::string lying = two;
    // Byte 7 is the low byte of the big-endian count, so the payload now claims 9 events while the
    // list names 2.
    lying[7] = 9;
    // The offsets run backwards on purpose: 40 is the second event and 8 the first.
    const std::vector<std::uint32_t> offsets = {40, 8};
    for (const std::vector<int>& cuts : {std::vector<int>{}, std::vector<int>{5, 20, 40}}) {
        const foundation::Blob blob = blobOf(lying, cuts);
        SubscriptionDataMsgIterator it(blob, &offsets);
        EXPECT_EQ(2, it.numEvents());
        const std::vector<Walked> events = walkAll(it);
        if (cuts.empty()) {
            ASSERT_EQ(2u, events.size());
            EXPECT_EQ(two.substr(40), events[0].d_bytes);
            EXPECT_EQ(40u, events[0].d_offset);
            EXPECT_EQ(two.substr(8, 32), events[1].d_bytes);
            EXPECT_EQ(8u, events[1].d_offset);
        }
        else {
            // Across buffers an offset behind the current buffer ends the walk.
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(two.substr(40), events[0].d_bytes);
        }
    }
    // The same cuts with ascending offsets give both events, so it is the order of the list and
    // not the splitting that ended the walk above.
    const std::vector<std::uint32_t> forward = {8, 40};
    const foundation::Blob blob = blobOf(two, {5, 20, 40});
    SubscriptionDataMsgIterator it(blob, &forward);
    const std::vector<Walked> events = walkAll(it);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(two.substr(40), events[1].d_bytes);

    // An offset equal to the position moves nothing; one past the payload
    // ends the walk.
    const std::vector<std::uint32_t> same = {8, 40, std::uint32_t(two.size() + 1)};
    for (const std::vector<int>& cuts : {std::vector<int>{}, std::vector<int>{20}}) {
        const foundation::Blob payload = blobOf(lying, cuts);
        SubscriptionDataMsgIterator walk(payload, &same);
        EXPECT_EQ(2u, walkAll(walk).size());
        // One more step after the walk has ended must fail too, with the step function that suits
        // the number of buffers.
        EXPECT_FALSE(walk.isOneBuffer() ? walk.nextEvent() : walk.nextBlobEvent());
    }
}

// Every fixture named v1 to v8 breaks one rule and must give the code in its name. For example v2
// claims 3 words, 12 bytes, which is less than its own 16-byte header, and v3 claims 40 bytes
// where 16 are there. The fixtures v8 and ok differ in a single bit, 0x32 against 0x33.
TEST(TicksWalkTest, ValidateEventSizeCodes)
{
    const struct {
        const char* d_fixture;
        int d_code;
    } cases[] = {{"v1", 1}, {"v2", 2}, {"v3", 3}, {"v4", 4}, {"v5", 5},
                 {"v6", 6}, {"v7", 7}, {"v8", 8}, {"ok", 0}};
    for (const auto& c : cases) {
        const std::string bytes = fixture(c.d_fixture);
        // The header is laid over the local copy of the bytes, behind the 8-byte payload header,
        // so the size passed next must leave out those 8 bytes too.
        const EventHeader header(reinterpret_cast<const unsigned char*>(bytes.data()) + 8);
        EXPECT_EQ(c.d_code, header.validateEventSize(bytes.size() - 8)) << c.d_fixture;
        // Without the flag the walk ends all the same, in both modes.
        for (const std::vector<int>& cuts : {std::vector<int>{}, std::vector<int>{10}}) {
            const foundation::Blob blob = blobOf(bytes, cuts);
            SubscriptionDataMsgIterator it(blob);
            EXPECT_EQ(c.d_code == 0 ? 1u : 0u, walkAll(it).size()) << c.d_fixture;
        }
    }
}

// The log is captured in a child process, which keeps it apart from the other tests. GoogleTest
// runs suites whose names end in DeathTest before the others.
TEST(TicksWalkLogDeathTest, ValidationLogsOnlyWithTheFlag)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        for (const char* name : {"v2", "v5", "v8"}) {
            const foundation::Blob blob = blobOf(fixture(name));
            // Two iterators walk the same blob, so the flag set on the second is the one
            // difference between silence and a log line.
            SubscriptionDataMsgIterator quiet(blob);
            EXPECT_FALSE(quiet.nextEvent());
            EXPECT_TRUE(log.observer().take().empty()) << name;
            SubscriptionDataMsgIterator loud(blob);
            loud.setValidation(true);
            EXPECT_FALSE(loud.nextEvent());
            // The digit of the fixture name is also the expected code: name[1] of "v5" is '5', so
            // the message ends in "error: 5". Exactly one record is expected.
            EXPECT_THAT(log.observer().take(),
                        testing::ElementsAre("SubscriptionDataMsgIterator::nextEvent|128|"
                                             "validateEventSize failed with error: " +
                                             std::string(1, name[1])));
        }
    });
}

TEST(TicksWalkTest, LengthZeroEventEndsTheWalk)
{
    // An event of length 0 would leave the position where it is, so a walk that accepted it could
    // return the same 16 bytes a million times.
    const std::string bytes = fixture("zero");
    for (const std::vector<int>& cuts : {std::vector<int>{}, std::vector<int>{12}}) {
        const foundation::Blob blob = blobOf(bytes, cuts);
        SubscriptionDataMsgIterator it(blob);
        EXPECT_EQ(1000000, it.numEvents());
        // The limit is above the claimed count, so it cannot be what stops the walk. The count
        // itself is reported as written, although the payload is 24 bytes long.
        EXPECT_TRUE(walkAll(it, 2000000).empty());
        EXPECT_FALSE(it.nextEvent());
        EXPECT_FALSE(it.nextBlobEvent());
    }
}

TEST(TicksWalkTest, BlobWalkCopiesNearTheEnd)
{
    const std::string bytes = fixture("at16");  // events of 16 and 20 bytes
    {
        // The first event ends exactly at its buffer's end, 16 bytes in it:
        // copied though it fits.
        const foundation::Blob blob = blobOf(bytes, {24});
        SubscriptionDataMsgIterator it(blob);
        ASSERT_TRUE(it.nextBlobEvent());
        const auto* first = reinterpret_cast<const unsigned char*>(blob.buffer(0).data());
        // An address outside the first buffer shows that the event was copied and is not read in
        // place.
        EXPECT_FALSE(it.header().data() >= first && it.header().data() < first + 24);
        EXPECT_EQ(bytes.substr(8, 16), std::string(reinterpret_cast<const char*>(it.header().data()), 16));
        ASSERT_TRUE(it.nextBlobEvent());
        EXPECT_EQ(bytes.substr(24), std::string(reinterpret_cast<const char*>(it.header().data()), 20));
    }
    {
        // 10 bytes of the second event in the first buffer: gathered.
        const foundation::Blob blob = blobOf(bytes, {34});
        SubscriptionDataMsgIterator it(blob);
        ASSERT_TRUE(it.nextBlobEvent());
        ASSERT_TRUE(it.nextBlobEvent());
        EXPECT_EQ(bytes.substr(24), std::string(reinterpret_cast<const char*>(it.header().data()), 20));
        EXPECT_FALSE(it.nextBlobEvent());
    }
    {
        // An event of more than 16 bytes ending at its buffer's end: read in
        // place, the index moves on.
        const std::string padded = bytes + std::string(4, 'x');
        // The buffers cover bytes 0 to 3, 4 to 23, 24 to 43 and 44 to 47. The second event is
        // exactly the third buffer, and the first cut also splits the payload header.
        const foundation::Blob two = blobOf(padded, {4, 24, 44});
        SubscriptionDataMsgIterator it(two);
        ASSERT_TRUE(it.nextBlobEvent());
        ASSERT_TRUE(it.nextBlobEvent());
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(two.buffer(2).data()), it.header().data());
        EXPECT_EQ(3, it.blobIndex());
    }
}

TEST(TicksWalkTest, BlobWalkGrowsTheScratchArea)
{
    const std::string bytes = fixture("big");
    // The event is 500 words long, more than one byte can hold, so it needs the long form: 1 * 256
    // + 244 = 500 words, or 2000 bytes.
    ASSERT_EQ(8u + 2000u, bytes.size());
    testing_support::CountingAllocator allocator;
    const foundation::Blob blob = blobOf(bytes, {700, 1400});
    {
        SubscriptionDataMsgIterator it(blob, &allocator);
        ASSERT_TRUE(it.nextBlobEvent());
        // The scratch area grows to the length of the event, and not to some rounded size.
        EXPECT_EQ(2000u, it.scratchCapacity());
        // The upper half of the id comes from the extra words of the long header, so this also
        // checks that they were gathered across the cuts.
        EXPECT_EQ(0x10001u, it.header().eventId());
        EXPECT_EQ(bytes.substr(8), std::string(reinterpret_cast<const char*>(it.header().data()), 2000));
        EXPECT_FALSE(it.nextBlobEvent());
    }
    EXPECT_EQ(0u, allocator.outstanding());
    // The payload must hold the event before the scratch area grows.
    const std::string cut = bytes.substr(0, 1500);
    const foundation::Blob shortBlob = blobOf(cut, {700});
    SubscriptionDataMsgIterator it(shortBlob, &allocator);
    EXPECT_FALSE(it.nextBlobEvent());
    EXPECT_EQ(1024u, it.scratchCapacity());
}

TEST(TicksWalkTest, Names)
{
    // The index in the array is the format code, so the order of the names matters. Code 7 and the
    // negative code below both give the text for unknown codes.
    const char* const formats[] = {"SELF_DESCRIBING", "CLASSIC", "CLASSIC_HYBRID", "DICTIONARY_BASED",
                                   "RAW", "CLASSIC64", "CLASSIC64_HYBRID", "(* UNKNOWN *)"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(formats[i], eventFormatName(i));
    }
    EXPECT_STREQ("(* UNKNOWN *)", eventFormatName(-1));
}

}  // namespace
}  // namespace qvlink::api::ticksWalkTest
