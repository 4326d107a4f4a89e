// The formatter's appends: plain events copied whole or without their
// extension words, and compacted events checked byte by byte, read back by
// the compacted reader, and judged by an independent reader of payloads.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/ticks/tickfixtures.h"

namespace qvlink::api::ticksAppendTest {
namespace {

using testing_support::bytesFromHex;
using testing_support::hexFromBytes;

// Runs events through SubscriptionDataMsgFormatter and checks the payload that comes out. A
// Fixture holds whole events and the switches; format() appends them to a fresh formatter, and
// blobBytes() flattens the resulting blob into a string. The tests then compare that string with
// pinned hex, walk it with readBack(), or write it to a file for an outside script. Compaction
// leaves out what an earlier event of the same payload already stated, so the order of events
// within a fixture matters, while each format() call starts with no memory. RandomEvents supplies
// further events to the same path.
std::string eventBytes(EventHeader header)
{
    return std::string(reinterpret_cast<const char*>(header.data()), header.eventLength());
}

// The blob may be spread over many small buffers, so the string is sized first and the bytes are
// then gathered into it. The result is a copy and outlives the formatter that owns the blob.
std::string blobBytes(const foundation::Blob& blob)
{
    std::string bytes(std::size_t(blob.dataLength()), '\0');
    foundation::BlobUtil::copy(bytes.data(), blob, 0, blob.dataLength());
    return bytes;
}

// One run of the formatter over some events, with the switches given.
struct Fixture {
    // Written as the first space-separated field of the line given to the script, so it must hold
    // no spaces.
    std::string d_name;
    // Picks the form the formatter writes. A reader has to be told the same value, as readBack()
    // is.
    bool d_compacted;
    bool d_tickFlags;
    // Passed as the last argument of appendEvent. With it off, the extension words are dropped, so
    // such a payload can't give back events that had them.
    bool d_extension;
    // Complete plain events, header included. Each one states its own length, which is what lets
    // them be laid end to end.
    std::vector<std::string> d_events;
    std::string d_expected;  // the events' bytes after the 8-byte header, hex; "" unpinned
};

// Appends the events with `appendEvent` (buffers of 13 bytes, so that
// appends cross buffers) and returns the payload.
std::string format(const Fixture& f)
{
    // Declared before the formatter so that the factory outlives the blob whose buffers it
    // supplies.
    foundation::PooledBlobBufferFactory factory(13);
    SubscriptionDataMsgFormatter formatter(f.d_compacted, 0, &factory);
    for (const std::string& event : f.d_events) {
        formatter.appendEvent(EventHeader(reinterpret_cast<const unsigned char*>(event.data())),
                              f.d_tickFlags, f.d_extension);
    }
    // A non-fatal check, so the payload is still returned and the caller's byte comparison can
    // show what went wrong.
    EXPECT_EQ(f.d_events.size(), formatter.eventCount()) << f.d_name;
    return blobBytes(*formatter.blob());
}

// The events of a payload as the iterator reads them back.
std::vector<std::string> readBack(const std::string& payload, bool compacted)
{
    const foundation::Blob blob = tick_fixtures::blobOf(payload);
    // The iterator works over the blob above, which has to stay alive for the whole walk.
    SubscriptionDataMsgIterator it(blob);
    it.setCompacted(compacted);
    std::vector<std::string> events;
    // The bound of 10000 steps ends the loop even if the reader keeps reporting events. The
    // fixtures here hold at most six, so it never cuts off a correct walk.
    for (int i = 0; i < 10000 && (compacted ? it.nextCompactedEvent() : it.nextEvent()); ++i) {
        // The bytes are copied before the next step, since the header refers to the iterator's
        // current event only.
        events.push_back(eventBytes(it.header()));
    }
    return events;
}

// The length byte 0A is ten words: four of header, five of extension and one of body. The
// descriptor 000000F5 has four flag bits in F0, and its low digit counts the block's five words,
// itself included. Dropping the block therefore leaves 05 words, as plainWithoutExtension expects.
const char k_EXT_EVENT[] = "00000000 00000007 00000000 34 0A 0005 000000F5 00000009 00000001 00000000 00000002 41424344";
// Differs from the event above in one extension value, 9 against A. Appended after it, the other
// three values are repeats that the compacted form can leave out.
const char k_EXT_EVENT_10[] = "00000000 00000007 00000000 34 0A 0005 000000F5 0000000A 00000001 00000000 00000002 41424344";
// Six words, or 24 bytes: four of header, the float 1.0 as 3F800000, and a last word of 7.
const char k_CLASSIC[] = "00000000 0000012C 00000005 10 06 0001 3F800000 00000007";
// One word longer than the event above because the value is a double, 2.5, in eight bytes.
const char k_CLASSIC64[] = "00000000 0000012C 00000005 50 07 0001 40040000 00000000 00000007";

std::vector<std::string> events(std::initializer_list<const char*> hexes)
{
    std::vector<std::string> result;
    for (const char* hex : hexes) {
        result.push_back(bytesFromHex(hex));
    }
    return result;
}

// The fixtures whose bytes are pinned; every one of them reads back
// unchanged except where the switches drop something.
std::vector<Fixture> pinnedFixtures()
{
    // Numbers in the compacted bytes go seven bits to a byte, high part first: 822C is 2 * 128 +
    // 44 = 300, the 0000012C of the events, and 8768 is 7 * 128 + 104 = 1000. In classicRepeated
    // the first event states everything in nine bytes, and the identical second one shrinks to the
    // single byte 20.
    return {
        // Plain: the extension words dropped (short and long form) or kept.
        {"plainWithoutExtension", false, false, false,
         events({k_EXT_EVENT, "00000000 00000007 00000000 35 0B 0005 0000 0001 000000F5 00000009 00000001 00000000 00000002 41424344",
                 k_CLASSIC}),
         "00000000 00000007 00000000 30 05 0005 41424344 "
         "00000000 00000007 00000000 31 06 0005 0000 0001 41424344 " +
             std::string(k_CLASSIC)},
        {"plainWithExtension", false, false, true, events({k_EXT_EVENT}), k_EXT_EVENT},
        // All four ids: the first time new, then unchanged with a new seqno.
        {"extensionIds", true, false, true, events({k_EXT_EVENT, k_EXT_EVENT_10}),
         "98 38 55 05 07 00 02 00 01 09 01 41424344  80 38 2B 05 0A 01 41424344"},
        // Without emitExtension the ids are not written.
        {"extensionDropped", true, false, false, events({k_EXT_EVENT}),
         "98 30 05 07 00 01 41424344"},
        {"classicRepeated", true, false, false, events({k_CLASSIC, k_CLASSIC}),
         "3B 822C 05 3F800000 07  20"},
        {"classic64Repeated", true, false, false, events({k_CLASSIC64, k_CLASSIC64}),
         "BD 50 822C 05 4004000000000000 07  A0 50"},
        {"eventId1000", true, false, false,
         events({"00000000 0000012C 00000005 10 06 03E8 3F800000 00000007"}),
         "1B 8768 822C 05 3F800000 07"},
        // Zero values are stated in the first events that have them: the
        // registers start at NaN, which no value equals.
        {"zeroValuesWritten", true, false, false,
         events({"00000000 0000012C 00000005 10 06 0001 00000000 00000007",
                 "00000000 0000012C 00000005 50 07 0001 00000000 00000000 00000007"}),
         "3B 822C 05 00000000 07  A4 50 0000000000000000"},
        {"nanAlwaysWritten", true, false, false,
         events({"00000000 0000012C 00000005 10 06 0001 7FC00000 00000007",
                 "00000000 0000012C 00000005 10 06 0001 7FC00000 00000007"}),
         "3B 822C 05 7FC00000 07  22 7FC00000"},
        {"initpaintOnly", true, false, true,
         events({"00000000 0000012C 00000005 34 06 0001 00000801 41424344"}),
         "B8 38 80 08 822C 05 01 41424344"},
        {"subtypeAndInitpaint", true, false, true,
         events({"00000000 0000012C 00000005 04 08 0002 00000E12 00000003 20080001 41414141"}),
         "D8 08 81 0E 822C 05 03 02 20080001 41414141"},
        // CLASSIC tick flags: short and long new (the long flags count two
        // extra words, written as zeros), both unchanged, long new, short
        // new without long.
        {"classicTickFlags", true, true, false,
         events({"00000000 0000012C 00000005 12 08 0001 3F800000 00000007 00000033 00020000",
                 "00000000 0000012C 00000005 12 08 0001 3F800000 00000007 00000033 00020000",
                 "00000000 0000012C 00000005 12 08 0001 3F800000 00000007 00000033 00000001",
                 "00000000 0000012C 00000005 12 07 0001 3F800000 00000007 00000044"}),
         "BB 15 822C 05 3F800000 07 33 888000 00000000 00000000  A0 11  A0 13 01  A0 14 44"},
        {"hybridTickFlags", true, true, false,
         events({"FFFFFFFF FFFFFFFF FFFFFFFF 22 0A 0001 3F800000 FFFFFFFF 20080001 41414141 00000001 00000002"}),
         "A2 25 3F800000 01 02 02 20080001 41414141"},
        {"classic64HybridUnchangedFlags", true, true, false,
         events({"FFFFFFFF FFFFFFFF FFFFFFFF 62 0B 0001 40040000 00000000 FFFFFFFF 20080001 41414141 FFFFFFFF FFFFFFFF"}),
         "A4 61 4004000000000000 02 20080001 41414141"},
    };
}

TEST(TicksAppendTest, PinnedBytes)
{
    for (const Fixture& f : pinnedFixtures()) {
        const std::string payload = format(f);
        // Fatal, because substr(8) below throws on a payload shorter than its header.
        ASSERT_GE(payload.size(), 8u);
        // Seven zero bytes and one count byte make up the header. Writing the count as one char
        // holds only for small fixtures, which these are.
        EXPECT_EQ(bytesFromHex("00000000 000000") + char(f.d_events.size()), payload.substr(0, 8))
            << f.d_name;
        // The expected text goes through bytes and back so that its spacing doesn't matter, and a
        // failure prints both sides as hex.
        EXPECT_EQ(hexFromBytes(bytesFromHex(f.d_expected)), hexFromBytes(payload.substr(8)))
            << f.d_name;
    }
}

TEST(TicksAppendTest, CompactedEventsReadBackUnchanged)
{
    for (const Fixture& f : pinnedFixtures()) {
        // Only the compacted form is read here. In extensionDropped the event had extension words
        // that were not written, so what is read back differs from the original by design.
        if (!f.d_compacted || f.d_name == "extensionDropped") {
            continue;
        }
        EXPECT_EQ(f.d_events, readBack(format(f), true)) << f.d_name;
    }
}

TEST(TicksAppendTest, SizeTotals)
{
    foundation::PooledBlobBufferFactory factory(64);
    SubscriptionDataMsgFormatter formatter(true, 0, &factory);
    const std::string classic = bytesFromHex(k_CLASSIC);
    for (int i = 0; i < 3; ++i) {
        formatter.appendEvent(EventHeader(reinterpret_cast<const unsigned char*>(classic.data())),
                              false, false);
    }
    // Counts what the events would take uncompacted, 24 bytes each, without the payload header.
    EXPECT_EQ(3 * 24, formatter.plainSize());
    // Nine bytes for the first event, then one for each exact repeat. This total leaves out the
    // payload header too, which is why the blob below is eight bytes longer.
    EXPECT_EQ(9 + 1 + 1, formatter.compactedSize());
    EXPECT_EQ(8 + 11, formatter.blob()->dataLength());
}

TEST(TicksAppendLogDeathTest, TickFlagsOfOtherFormatsAreWarnedAndReplaced)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        // The high digit of the byte 32 is the format, 3, which the warning names. The event has
        // four header words and one body word, and that body must come out whole after its word
        // count of 01, with nothing taken from it as flags.
        const Fixture f{"schemaTickFlags", true, true, false,
                        events({"00000000 0000012C 00000005 32 05 0001 41424344"}), ""};
        // format() runs here, so this has to come before the log is taken below.
        EXPECT_EQ(hexFromBytes(bytesFromHex("B8 32 822C 05 01 41424344")),
                  hexFromBytes(format(f).substr(8)));
        // Contains needs one entry equal to the whole text, number included, and lets other
        // entries stand beside it.
        EXPECT_THAT(log.observer().take(),
                    testing::Contains("SubscriptionDataMsgFormatter::appendEventCompacted|96|"
                                      "formatCode:3 flags not allowed"));
    });
}

TEST(TicksAppendDeathTest, ExtensionOfClassicEventsIsRefused)
{
    const std::string classic = bytesFromHex(k_CLASSIC);
    // The statement runs in a child process, so the factory and formatter are built inside it. The
    // event itself has no extension; asking for one with the last argument is enough to be
    // refused, and the message must mention emitExtension.
    EXPECT_DEATH(
        {
            foundation::PooledBlobBufferFactory factory(64);
            SubscriptionDataMsgFormatter formatter(true, 0, &factory);
            formatter.appendEvent(
                EventHeader(reinterpret_cast<const unsigned char*>(classic.data())), false, true);
        },
        "emitExtension");
}

// Random SELF_DESCRIBING and SCHEMA_BASED events built by the event
// builders, with values drawn from small sets so that they repeat.
class RandomEvents {
  public:
    // A fixed seed repeats the same events on each run with one standard library. The results of
    // uniform_int_distribution are left to the library, so another one may give different events.
    explicit RandomEvents(unsigned seed) : d_random(seed) {}

    std::string next()
    {
        // A value listed twice is twice as likely: zero comes up half the time here, which makes
        // unchanged high words common.
        const std::uint32_t high = pick({0, 0, 1, 0xFFFFFFFFu});
        const std::uint32_t low = pick({7, 300, 0xFFFFFFFFu, 0x80000000u});
        const std::uint32_t time = pick({0, 5, 5, 0xFFFFFFFFu, 1u << 28});
        // Covers both sides of the 16-bit limit: 0xFFFF is the largest id a short header holds,
        // and 0x12345678 needs the long form.
        const std::uint32_t id = pick({1, 2, 3, 0, 1000, 0x12345678u, 0xFFFFu});
        int extension = 0;
        // Two events in three get an extension. The mask clears the low digit, where the builder
        // puts the block's word count, and zero is drawn again because it means no extension. For
        // example 0x957 becomes 0x950.
        if (below(3) != 0) {
            do {
                extension = int(below(0x1000)) & 0xFF0;
            } while (extension == 0);
        }
        std::string event;
        if (below(2) == 0) {
            SubscriptionDataMsgBuilder builder(high, low, time, id, extension);
            const int records = int(below(5));
            for (int r = 0; r < records; ++r) {
                // Lengths are whole words, so no padding is added. One record in eight may reach
                // 796 bytes, which brings in long records and, when several meet in one event, the
                // long header.
                const int length = below(8) == 0 ? 4 * int(below(200)) : 4 * int(below(4));
                const std::string data = bytes(std::size_t(length));
                builder.appendItem(int(below(70000)), int(below(22)), data.data(), length,
                                   below(6) == 0);
            }
            // Asked for only after the last append: growing the event can move the block, and
            // pointers taken earlier would then be stale.
            fillExtension(builder.extension());
            event = eventBytes(builder.header());
        }
        else {
            const std::string body = bytes(4 * std::size_t(below(6)));
            RawEventBuilder builder(high, low, time, id, EventFormat::SCHEMA_BASED, extension,
                                    body.data(), std::uint32_t(body.size()));
            fillExtension(builder.extension());
            event = eventBytes(builder.header());
        }
        return event;
    }

  private:
    // Gives 0 to n - 1, so below(3) is 0, 1 or 2. n must not be zero, since n - 1 would wrap to
    // the largest value.
    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(d_random); }
    // The list must not be empty, as its size is passed to below().
    std::uint32_t pick(std::initializer_list<std::uint32_t> values)
    {
        return *(values.begin() + below(std::uint32_t(values.size())));
    }
    std::string bytes(std::size_t n)
    {
        std::string result(n, '\0');
        for (char& c : result) {
            c = char(below(256));
        }
        return result;
    }
    void fillExtension(const EventExtension& extension)
    {
        // Flag bits that are not set in the descriptor have a null pointer here and are passed
        // over.
        for (unsigned char* word : extension.d_flagWord_p) {
            if (word) {
                const std::uint32_t value = pick({0, 1, 2, 0xFFFFFFFFu, 1u << 31});
                // Shifts give big-endian bytes whatever the host's order: 1 << 31 is stored as 80
                // 00 00 00.
                const unsigned char be[4] = {static_cast<unsigned char>(value >> 24),
                                             static_cast<unsigned char>(value >> 16),
                                             static_cast<unsigned char>(value >> 8),
                                             static_cast<unsigned char>(value)};
                std::memcpy(word, be, 4);
            }
        }
    }

    // Every draw advances this one generator, so adding, removing or reordering a draw changes all
    // the events after it.
    std::mt19937 d_random;
};

// Seeded random payloads of up to 6 events, in both forms.
std::vector<Fixture> randomFixtures(int count)
{
    RandomEvents random(20261217);
    std::vector<Fixture> fixtures;
    for (int i = 0; i < count; ++i) {
        // Every fourth payload, starting with the first, is plain. The extension is kept and no
        // tick flags are asked for, so nothing is dropped and both forms must give the events back
        // exactly.
        Fixture f{"random" + std::to_string(i), i % 4 != 0, false, true, {}, ""};
        // Runs from 1 to 6 events. Fixture 7, for example, is compacted and has two.
        const int n = 1 + i % 6;
        for (int e = 0; e < n; ++e) {
            f.d_events.push_back(random.next());
        }
        fixtures.push_back(f);
    }
    return fixtures;
}

TEST(TicksAppendTest, RandomEventsReadBackUnchanged)
{
    for (const Fixture& f : randomFixtures(300)) {
        const std::string payload = format(f);
        EXPECT_EQ(f.d_events, readBack(payload, f.d_compacted)) << f.d_name;
        if (f.d_compacted) {
            // Nothing is lost but redundancy: never longer than plain by
            // more than the few header bytes per event.
            std::size_t plain = 0;
            for (const std::string& event : f.d_events) {
                plain += event.size();
            }
            // Eight bytes for the payload header and eight of slack per event: six events of 40
            // bytes may take at most 8 + 240 + 48 = 296.
            EXPECT_LE(payload.size(), 8 + plain + 8 * f.d_events.size()) << f.d_name;
        }
    }
}

// testing/eventpayload.py reads every fixture's payload, compacted or
// plain, and compares its events with the originals as the switches allow.
TEST(TicksAppendTest, IndependentReaderAgrees)
{
    std::vector<Fixture> fixtures = pinnedFixtures();
    for (Fixture& f : randomFixtures(60)) {
        fixtures.push_back(std::move(f));
    }
    // mkstemp writes the chosen name over the six X characters, so this must be a writable array.
    // Only the name is needed, and the descriptor is closed at once.
    char path[] = "/tmp/qv_payloads_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        // The inner scope closes the stream, which flushes it, before the script opens the file.
        std::ofstream out(path);
        for (const Fixture& f : fixtures) {
            std::string originals;
            for (const std::string& event : f.d_events) {
                originals += event;
            }
            // One line per fixture with seven fields parted by spaces. The dash keeps the field
            // count the same when there are no event bytes.
            out << f.d_name << ' ' << (f.d_compacted ? "compacted" : "plain") << ' '
                << int(f.d_tickFlags) << ' ' << int(f.d_extension) << ' '
                << f.d_events.size() << ' ' << (originals.empty() ? "-" : hexFromBytes(originals))
                << ' ' << hexFromBytes(format(f)) << '\n';
        }
    }
    // Starts as a failure, so a command that sets no status can't pass for success.
    int status = -1;
    const std::string output = testing_support::runCommand(
        "/usr/bin/python3 -B '" QV_TESTING_DIR "/eventpayload.py' --check '" + std::string(path) + "'",
        &status);
    ::unlink(path);
    EXPECT_EQ(0, status) << output;
    // The count proves that the script went through every fixture; an exit status of zero alone
    // would also fit a run that read none.
    EXPECT_EQ("checked " + std::to_string(fixtures.size()) + " payloads\n", output);
}

}  // namespace
}  // namespace qvlink::api::ticksAppendTest
