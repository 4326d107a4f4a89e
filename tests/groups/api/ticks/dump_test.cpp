// The events dump of subscription-data messages in the message hex dump.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/wire/messagehexdumper.h"
#include "groups/api/wire/messageprolog.h"
#include "tests/groups/api/ticks/tickfixtures.h"

namespace qvlink::api::ticksDumpTest {
namespace {

const std::map<std::string, std::string>& fixtures()
{
    // Built on the first call and kept, so references into the map stay good for the whole run.
    // Lengths in the events count 4-byte words: the classic event has 6 words, 24 bytes, and the
    // hybrid 4 + 3 + 2 + 2 = 11 words, 44 bytes. The record packed by hand has type 17 above bit
    // 11, 0x400 marking an array, and length 8, which counts its own 4-byte head.
    static const std::map<std::string, std::string> map = tick_fixtures::pythonFixtures(R"(
rows = [
    rec(0, 1, b'Q\0\0\0'),
    rec(3, 2, struct.pack('>H', 65535) + bytes(2)),
    rec(4, 3, struct.pack('>I', 4294967295)),
    rec(6, 4, struct.pack('>f', 1.5)),
    rec(7, 5, struct.pack('>d', -2.25)),
    rec(8, 6, struct.pack('>I', 20240102)),
    rec(11, 7, b'ab\x01c'),
    rec(12, 8, struct.pack('<i', -7)),
    rec(13, 9, b'\x05\0\0\0'),
    rec(14, 10, struct.pack('>q', -3)),
    rec(15, 11, struct.pack('>Q', 2**64 - 1)),
    rec(17, 12, b'opaq'),
    rec(17, 10100, b'\xff\xff\xff\xff'),
    rec(18, 13, struct.pack('>I', 2)),
    rec(21, 14, struct.pack('>Q', 0x31C0000000000007)),
    rec(16, 15, bytes(8)),
    rec(19, 16, bytes(4)),
    rec(20, 17, bytes(4)),
    lrec(4, 18, b'', True),
    struct.pack('>HH', (17 << 11) | 0x400 | 8, 19) + b'xyzw',
    rec(2, 20, struct.pack('>H', 7) + bytes(2)),
]
body = b''.join(rows)
words = 4 + 3 + len(body) // 4
sd = ev(0xABC, 77, 0x04, words, 9, struct.pack('>III', 0x933, 5, 6) + body)
classic = ev(0x10, 78, 0x18, 6, 70000 & 0xFFFF, struct.pack('>fI', 0.5, 12))
hybrid = ev(0x11, 79, 0x62, 4 + 3 + 2 + 2, 3, struct.pack('>dI', 4.5, 13) + rec(1, 30, b'z\0\0\0') + struct.pack('>II', 40, 41))
out('payload', payload(3, sd, classic, hybrid))
)");
    return map;
}

// Splits the payload at multiples of bufferSize, dumps it through the message hex dumper and
// returns only the text after the payload heading. A bufferSize at or above the payload's size
// gives no cuts.
std::string eventsDump(const std::string& bytes, int bufferSize)
{
    std::vector<int> cuts;
    for (int at = bufferSize; at < int(bytes.size()); at += bufferSize) {
        cuts.push_back(at);
    }
    const foundation::Blob payload = tick_fixtures::blobOf(bytes, cuts);
    const MessageProlog prolog(1213, 0);
    std::ostringstream stream;
    stream << MessageUtil::MessageHexDumper(prolog, payload, true);
    const std::string text = stream.str();
    const std::string marker = "payload contents:\n-----------------\n";
    const std::size_t at = text.find(marker);
    // Without the check, npos plus the marker's size would wrap round and return a stray tail of
    // the text. An empty result makes the comparison fail plainly instead.
    return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

TEST(TicksDumpTest, EventsAndFields)
{
    // One entry for each record of the first event, in the order of the Python rows; types and ids
    // below run in parallel. Several values are not the bytes as they stand: the unprintable byte
    // of the string shows as *, boolean 5 as 1, and HP_TIME 2 as 2000000000.
    const std::string rows[] = {
        " data: Q",
        " data: 65535",
        " data: 4294967295",
        " data: 1.5",
        " data: -2.25",
        " data(as host int): 20240102",
        " data: ab*c",
        " data(as int): -7",
        " data: 1",
        " data: -3",
        " data: 18446744073709551615",
        "",
        "Failed to decode TopicContext",
        " data: 2000000000",
        " data: 7",
        " data: TBD ",
        " data: TBD ",
        " data: TBD ",
        " data: NULL\n",
        " array, raw data: xyzw",
        " data: 7",
    };
    const char* const types[] = {"CHAR",   "USHORT",  "LONG",        "IEEE_FLOAT", "IEEE_DOUBLE",
                                 "DATE",   "STRING",  "COMPLEXTTYPE", "BOOLEAN",    "LONG64",
                                 "ULONG64", "RAW",    "RAW",          "HP_TIME",    "IEEE_DECIMAL",
                                 "DATETIME_TZ", "COMPRESSED", "ENCODED", "LONG",    "RAW", "SHORT"};
    const int ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10100, 13, 14, 15, 16, 17, 18, 19, 20};
    std::string fields;
    for (int i = 0; i < 21; ++i) {
        // Bytes of data after the record's head: 8 for the five 8-byte values, 0 for the null LONG
        // at index 18, and 4 for the rest, padding included.
        const int length = i == 4 || i == 9 || i == 10 || i == 14 || i == 15 ? 8 : i == 18 ? 0 : 4;
        // The NULL entry brings its own newline, so a blank line follows that record in the
        // expected text.
        fields += "         fieldId: " + std::to_string(ids[i]) + " datatype: " + types[i] +
                  " datalength: " + std::to_string(length) + rows[i] + "\n";
    }
    const std::string& bytes = fixtures().at("payload");
    // What is left for the first event after the 8 bytes before the events and the 24 and 44 bytes
    // of the other two. Rows added to the fixture therefore need no change here.
    const int sdLength = int(bytes.size()) - 8 - 24 - 44;
    // Stream ids print in hexadecimal, so 0xABC is abc, while the event id 70000 & 0xFFFF prints
    // as 4464. The hybrid's two trailing words, 40 and 41, are printed before its field although
    // they come after it in the payload.
    const std::string expected =
        " numEvents: 3\n"
        "     format: SELF_DESCRIBING eventId: 9 streamID: abc extended2: 1 traceFlag: 0"
        " eventSubType: 1 initpaintType: 2 seqno: 5 publisherId: 6 dataSourceId: - groupId: -"
        " eventTime: 77 eventLength: " + std::to_string(sdLength) + "\n" + fields + "\n"
        "     format: CLASSIC eventId: 4464 streamID: 10 extended2: 0 traceFlag: 1"
        " seqno: - publisherId: - dataSourceId: - groupId: - eventTime: 78 eventLength: 24"
        " value: 0.5 size: 12\n"
        "     format: CLASSIC64_HYBRID eventId: 3 streamID: 11 extended2: 0 traceFlag: 0"
        " seqno: - publisherId: - dataSourceId: - groupId: - eventTime: 79 eventLength: 44"
        " value: 4.5 size: 13\n"
        "         short flags: 40\n"
        "         long  flags: 41\n"
        "         fieldId: 30 datatype: UCHAR datalength: 4 data: z\n"
        "\n"
        "\n";
    EXPECT_EQ(expected, eventsDump(bytes, 1 << 20));
    // The same across small buffers.
    EXPECT_EQ(expected, eventsDump(bytes, 64));
}

}  // namespace
}  // namespace qvlink::api::ticksDumpTest
