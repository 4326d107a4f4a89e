// Packet parsing: lengths and needs-more results, both framings, prologs and
// headers across buffer boundaries, the short form, the payload shared with
// the delivery, and the failure messages. Packet bytes come from Python's
// struct module.

#include "groups/api/wire/apisessionutil.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/wire/messageprolog.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/groups/api/wire/packettestutil.h"

namespace qvlink::api {
namespace {

using foundation::Blob;
using foundation::DataMsg;
using packettest::blobBytes;
using packettest::Deliveries;
using packettest::pythonBytes;

// The three output arguments of parsePacket, gathered so that a test can check them together.
// d_offset goes in as well as out: it names the byte where the packet starts and, after a success,
// the byte that follows the packet.
struct Parsed {
    int d_result;
    int d_numNeeded;
    int d_offset;
};

// parsePacket with a sentinel in numNeeded, so that "unchanged" shows.
Parsed parse(MessageProlog* prolog, Blob* payload, const DataMsg& delivery, int offset)
{
    // -99 is none of the results expected below (0 parsed, 1 more bytes needed, -1 refused), so a
    // result left unset fails the checks. A success overwrites the 777 with 0, while a refusal
    // leaves it alone.
    Parsed parsed{-99, 777, offset};
    ApiSessionUtil::parsePacket(prolog, payload, &parsed.d_result, &parsed.d_numNeeded,
                                &parsed.d_offset, delivery);
    return parsed;
}

// Keeps the order in which the iterator delivers the options, so that comparing the whole vector
// checks their number and order at once.
std::vector<int> optionTypes(const MessageProlog& prolog)
{
    std::vector<int> types;
    const OptionIterator end = prolog.endOptions();
    for (OptionIterator it = prolog.begin(); !(it == end); ++it) {
        types.push_back(it.type());
    }
    return types;
}

TEST(ApiSessionUtilTest, IncompletePacketsAskForTheirLength)
{
    // The number asked for is the whole packet's length, not the part still missing. The first
    // entry carries it in bytes 4 to 7 as 0x18 = 24. The second is a 24-byte prolog plus 16
    // payload bytes cut at 36, and the answer is 40, not 4.
    const auto bytes = pythonBytes({
        "bytes.fromhex('0106000000000018')",          // 8 bytes of a 24-byte packet
        "packet(1208, 9, b'abcdefghijklmnop')[:36]",  // 36 of 40 bytes
        "v0s(1208, 40)",                              // a legacy header of a 40-byte message
    });
    const struct {
        int d_numNeeded;
    } k_EXPECTED[] = {{24}, {40}, {40}};
    Deliveries deliveries;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(i);
        MessageProlog prolog;
        Blob payload;
        const Parsed parsed = parse(&prolog, &payload, deliveries.make(bytes[i], 1024), 0);
        EXPECT_EQ(1, parsed.d_result);
        EXPECT_EQ(k_EXPECTED[i].d_numNeeded, parsed.d_numNeeded);
        EXPECT_EQ(0, parsed.d_offset);
        EXPECT_EQ(0, payload.dataLength());
    }

    // Counted from the packet's start, also when it is not the first.
    const std::string two = pythonBytes("packet(1208, 9, b'abcd') + packet(1209, 9, b'x' * 40)[:20]");
    const DataMsg delivery = deliveries.make(two, 1024);
    MessageProlog prolog;
    Blob payload;
    Parsed parsed = parse(&prolog, &payload, delivery, 0);
    ASSERT_EQ(0, parsed.d_result);
    EXPECT_EQ(28, parsed.d_offset);
    Blob next;
    // Result 1 leaves the offset at 28, so a caller can repeat this call from the same place once
    // more bytes have arrived.
    parsed = parse(&prolog, &next, delivery, parsed.d_offset);
    EXPECT_EQ(1, parsed.d_result);
    EXPECT_EQ(64, parsed.d_numNeeded);
    EXPECT_EQ(28, parsed.d_offset);
}

TEST(ApiSessionUtilTest, LengthsBelowEightAndNegativeLengthsAreRefused)
{
    // 7 is the largest value below the 8 bytes of the common header. The last three have the top
    // bit set and read as -2147483648, -8 and -1 when signed; taken as unsigned they would look
    // like huge packets and lead to a request for more bytes instead of a refusal.
    const std::uint32_t k_LENGTHS[] = {0, 4, 7, 0x80000000u, 0xFFFFFFF8u, 0xFFFFFFFFu};
    Deliveries deliveries;
    // The first byte selects the framing, 1 for the current one and 0 for the legacy one. Both
    // must refuse the same lengths.
    for (const int first : {0x01, 0x00}) {
        for (const std::uint32_t length : k_LENGTHS) {
            SCOPED_TRACE(std::to_string(first) + " " + std::to_string(length));
            // 32 bytes are more than the small lengths announce, so a refusal of those comes from
            // the length itself and not from a lack of data.
            std::string bytes(32, '\0');
            bytes[0] = static_cast<char>(first);
            bytes[1] = 0x06;
            for (int i = 0; i < 4; ++i) {
                // Stores the length big-endian: i = 0 shifts by 24 and i = 3 by 0, so 7 becomes 00
                // 00 00 07 in bytes 4 to 7.
                bytes[4 + i] = static_cast<char>(length >> (24 - 8 * i));
            }
            MessageProlog prolog;
            Blob payload;
            const Parsed parsed = parse(&prolog, &payload, deliveries.make(bytes, 1024), 0);
            EXPECT_EQ(-1, parsed.d_result);
            EXPECT_EQ(777, parsed.d_numNeeded);
            EXPECT_EQ(0, parsed.d_offset);
        }
    }
}

// Every framing the current protocol has, parsed one after the other from
// one delivery, at buffer sizes that put headers, prologs and payloads
// across buffer boundaries in many ways.
TEST(ApiSessionUtilTest, PacketsOfOneDeliveryAtEveryBufferSize)
{
    // The order mixes long and short forms, empty and filled payloads, and packets with and
    // without options, so that a wrong end offset of one kind makes the next packet start in the
    // wrong place. The fourth entry's service code 0x01020304 has four different bytes, which
    // exposes a swapped byte order.
    const std::vector<std::string> parts = pythonBytes({
        "packet(1208, 9, b'abcde', ctx=7)",
        "short(1213, b'xyz')",
        "packet(1292, 12, b'')",
        "packet(1214, 0x01020304, bytes(range(70)), ctx=0xFFFFFFFE, flags=1, enc=2,"
        "       options=opt(9, [0x41424344, 0x45464748]) + opt(4097, []))",
        "short(1216, b'')",
        "packet(956, 9, b'0123456789abcdef' * 3)",
    });
    struct Expected {
        int d_type;
        std::uint32_t d_serviceCode;
        std::uint32_t d_contextId;
        std::string d_payload;
        std::vector<int> d_options;
    };
    std::string seventy;
    for (int i = 0; i < 70; ++i) {
        seventy.push_back(static_cast<char>(i));
    }
    const std::vector<Expected> expected = {
        {1208, 9, 7, "abcde", {}},
        {1213, 0, 0, "xyz", {}},
        {1292, 12, 0, "", {}},
        {1214, 0x01020304, 0xFFFFFFFE, seventy, {9, 4097}},
        {1216, 0, 0, "", {}},
        {956, 9, 0, "0123456789abcdef0123456789abcdef0123456789abcdef", {}},
    };
    std::string all;
    for (const std::string& part : parts) {
        all += part;
    }

    Deliveries deliveries;
    // With 8-byte buffers a 24-byte prolog covers at least three of them; with 1024 the whole
    // delivery fits into one. The expected values are the same for all sizes, because the buffer
    // layout must not show in the result.
    for (const int bufferSize : {8, 12, 16, 20, 28, 64, 1024}) {
        SCOPED_TRACE(bufferSize);
        const DataMsg delivery = deliveries.make(all, bufferSize);
        int offset = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            MessageProlog prolog;
            Blob payload;
            const Parsed parsed = parse(&prolog, &payload, delivery, offset);
            // This one is fatal because the next round starts at the offset returned here; after a
            // failure the later packets would only add misleading errors.
            ASSERT_EQ(0, parsed.d_result);
            EXPECT_EQ(0, parsed.d_numNeeded);
            EXPECT_EQ(offset + static_cast<int>(parts[i].size()), parsed.d_offset);
            EXPECT_EQ(expected[i].d_type, prolog.messageType());
            EXPECT_EQ(expected[i].d_serviceCode, prolog.serviceCode());
            EXPECT_EQ(expected[i].d_contextId, prolog.contextId());
            EXPECT_EQ(expected[i].d_payload, blobBytes(payload));
            EXPECT_EQ(expected[i].d_payload.size(), prolog.payloadNumBytes());
            EXPECT_EQ(expected[i].d_options, optionTypes(prolog));
            offset = parsed.d_offset;
        }
        EXPECT_EQ(static_cast<int>(all.size()), offset);
    }
}

TEST(ApiSessionUtilTest, CommonHeaderAcrossABufferBoundaryIsAssembled)
{
    const std::string bytes = pythonBytes("packet(1208, 9, b'abcdefgh', ctx=3)");
    Deliveries deliveries;
    // The packet starts at byte 1020 of a 1024-byte buffer, so four bytes of its common header lie
    // in the first buffer and four in the second. No single pointer into the chain can cover them,
    // which is why scratch must come back.
    const DataMsg delivery = deliveries.make(bytes, 1024, 1020);
    const foundation::PooledBufferChain& chain = *delivery.data();

    unsigned char scratch[8] = {};
    const unsigned char* header = ApiSessionUtil::parseCommonHeader(scratch, chain, 1020);
    EXPECT_EQ(scratch, header);
    EXPECT_EQ(bytes.substr(0, 8), std::string(reinterpret_cast<const char*>(header), 8));

    // Eight bytes that lie in one buffer are read in place.
    const unsigned char* inPlace = ApiSessionUtil::parseCommonHeader(scratch, chain, 1016);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(chain.buffer(0)) + 1016, inPlace);

    MessageProlog prolog;
    Blob payload;
    const Parsed parsed = parse(&prolog, &payload, delivery, 1020);
    ASSERT_EQ(0, parsed.d_result);
    EXPECT_EQ(1020 + static_cast<int>(bytes.size()), parsed.d_offset);
    EXPECT_EQ(1208, prolog.messageType());
    EXPECT_EQ(3u, prolog.contextId());
    EXPECT_EQ("abcdefgh", blobBytes(payload));
}

TEST(ApiSessionUtilTest, PrologsAtTheEndOfABuffer)
{
    const auto bytes = pythonBytes({
        "packet(1208, 9, b'payload!', ctx=5)",                                // 6 words
        "packet(1208, 9, b'payload!', ctx=5, options=opt(26, [1, 2, 3, 4]))",  // 11 words
        "short(1213, b'hello')",
    });
    Deliveries deliveries;
    // (packet, start offset in 1024-byte buffers)
    const struct {
        int d_packet;
        int d_offset;
        int d_leadingFlags;
    } k_CASES[] = {
        {0, 996, 0},   // ends at 1020: in place
        {0, 1000, 0},  // ends exactly at 1024: through the stream
        {0, 1012, 0},  // crosses the boundary
        {1, 1000, 0},  // the option crosses the boundary
        {2, 1012, 0},  // short form in place: loads as version 1.6 without flags
        {2, 1016, 8},  // short form up to the buffer's end: keeps its leading flags
    };
    for (const auto& c : k_CASES) {
        SCOPED_TRACE(std::to_string(c.d_packet) + " at " + std::to_string(c.d_offset));
        const std::string& packet = bytes[static_cast<std::size_t>(c.d_packet)];
        MessageProlog prolog;
        Blob payload;
        const Parsed parsed =
            parse(&prolog, &payload, deliveries.make(packet, 1024, c.d_offset), c.d_offset);
        ASSERT_EQ(0, parsed.d_result);
        EXPECT_EQ(c.d_offset + static_cast<int>(packet.size()), parsed.d_offset);
        EXPECT_EQ(1, prolog.majorVersion());
        EXPECT_EQ(6, prolog.minorVersion());
        EXPECT_EQ(c.d_leadingFlags, prolog.leadingFlags() & 0x8);
        if (c.d_packet == 2) {
            EXPECT_EQ(1213, prolog.messageType());
            EXPECT_EQ(5u, prolog.payloadNumBytes());
            // The prolog reports the size of the equivalent long form: 24 prolog bytes, 5 payload
            // bytes and 3 of padding. It is therefore no measure of how far to advance in the
            // delivery; the returned offset is.
            EXPECT_EQ(32u, prolog.packetNumBytes());
            EXPECT_EQ("hello", blobBytes(payload));
        }
        else {
            EXPECT_EQ(5u, prolog.contextId());
            EXPECT_EQ(c.d_packet == 1 ? 1 : 0, prolog.numOptions());
            EXPECT_EQ(packet.size(), prolog.packetNumBytes());
            EXPECT_EQ("payload!", blobBytes(payload));
        }
    }
}

TEST(ApiSessionUtilTest, ShortForms)
{
    Deliveries deliveries;
    // The short form 01 E6 04 BD 00 00 00 10: version 1.6, padding 3, type
    // 1213, packet 8 + 5 + 3.
    const std::string packet = pythonBytes("bytes.fromhex('01E604BD00000010') + b'hello' + bytes(3)");
    MessageProlog prolog;
    Blob payload;
    Parsed parsed = parse(&prolog, &payload, deliveries.make(packet, 1024), 0);
    ASSERT_EQ(0, parsed.d_result);
    EXPECT_EQ(16, parsed.d_offset);
    EXPECT_EQ(1213, prolog.messageType());
    EXPECT_EQ(0u, prolog.serviceCode());
    // The 8 bytes on the wire have no room for a service code or a context id. The loaded prolog
    // still has one context-id word, with the value 0, so code that reads the context id needs no
    // special case for short forms.
    EXPECT_EQ(1, prolog.contextIdNumWords());
    EXPECT_EQ(0u, prolog.contextId());
    EXPECT_EQ(0, prolog.numOptions());
    EXPECT_EQ(5u, prolog.payloadNumBytes());
    EXPECT_EQ("hello", blobBytes(payload));

    // The padding of byte 1 bits 5-6 must fit after the 8 prolog bytes:
    // packet 8 with padding 3 or 2 announces a negative payload; packet 9
    // with padding 1 an empty one.
    const auto shorts = pythonBytes({
        "bytes.fromhex('01E604BD00000008') + bytes(8)",
        "bytes.fromhex('01C604BD00000008') + bytes(8)",
        "bytes.fromhex('01A604BD00000009') + bytes(8)",
    });
    for (int i = 0; i < 2; ++i) {
        MessageProlog refused;
        Blob nothing;
        EXPECT_EQ(-1, parse(&refused, &nothing, deliveries.make(shorts[i], 1024), 0).d_result) << i;
    }
    MessageProlog empty;
    Blob nothing;
    parsed = parse(&empty, &nothing, deliveries.make(shorts[2], 1024), 0);
    EXPECT_EQ(0, parsed.d_result);
    EXPECT_EQ(9, parsed.d_offset);
    EXPECT_EQ(0u, empty.payloadNumBytes());
    EXPECT_EQ(0, nothing.dataLength());
}

TEST(ApiSessionUtilTest, PayloadSharesTheDeliveryBuffers)
{
    std::string expected;
    for (int i = 0; i < 150; ++i) {
        expected.push_back(static_cast<char>(i * 7));
    }
    // Steps of 7 modulo 256 do not repeat within 150 bytes, so a piece taken from the wrong
    // position or buffer changes the content.
    const std::string packet = pythonBytes("packet(1213, 9, bytes((i * 7) % 256 for i in range(150)))");
    Deliveries deliveries;
    DataMsg delivery = deliveries.make(packet, 64);
    std::shared_ptr<foundation::PooledBufferChain> chain = delivery.data();
    // Reference count of the second buffer before the parse. It must be higher afterwards: the
    // payload holds its own reference, and the pointer comparisons below show that it refers to
    // the same memory instead of a copy.
    const long before = chain->blob().buffer(1).buffer().use_count();

    MessageProlog prolog;
    Blob payload;
    ASSERT_EQ(0, parse(&prolog, &payload, delivery, 0).d_result);
    ASSERT_EQ(150, payload.dataLength());
    ASSERT_EQ(3, payload.numDataBuffers());  // 40 + 64 + 46 bytes
    EXPECT_EQ(chain->buffer(0) + 24, payload.buffer(0).data());
    EXPECT_EQ(chain->buffer(1), payload.buffer(1).data());
    EXPECT_EQ(chain->buffer(2), payload.buffer(2).data());
    EXPECT_GT(chain->blob().buffer(1).buffer().use_count(), before);

    // The payload keeps the bytes alive after the delivery is gone.
    delivery = DataMsg();
    chain.reset();
    EXPECT_EQ(expected, blobBytes(payload));
}

TEST(ApiSessionUtilTest, MalformedCurrentFramingIsRefused)
{
    // The length field is plausible in each case, so the parse gets past the length check and
    // fails later. In the fourth case the prolog claims 7 words = 28 bytes for a 24-byte packet;
    // the bytes of the following packet make those 28 available, so the prolog has to be held
    // against its packet and not just against the delivery. In the last one 24 - 24 - 3 = -3 bytes
    // would remain as payload.
    const std::vector<std::string> cases = {
        // A long form of 8 bytes: fewer than 10 available.
        "bytes.fromhex('0106000000000008')",
        // The prolog claims more words than the delivery holds.
        "hdr(1, 6, 1208, 24, 10, 1, 0, 5, 0) + word(0)",
        // headerNumWords 4.
        "hdr(1, 6, 1208, 24, 6, 1, 0, 4, 0) + word(0)",
        // A prolog longer than its packet (the next packet's bytes follow).
        "hdr(1, 6, 1208, 24, 7, 1, 0, 5, 0) + word(0) + packet(1208, 9, b'')",
        // An option of length 0.
        "hdr(1, 6, 1208, 28, 7, 1, 0, 5, 0) + word(0) + struct.pack('>HH', 9, 0)",
        // No context-id word.
        "hdr(1, 6, 1208, 24, 6, 0, 0, 5, 0) + word(0)",
        // Padding beyond the packet: 24-byte packet, 6-word prolog, padding 3.
        "hdr(1, 6, 1208, 24, 6, 1, 3, 5, 0) + word(0) + bytes(8)",
    };
    const auto bytes = pythonBytes(cases);
    Deliveries deliveries;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        // In 16-byte buffers the 24-byte prologs cross a boundary and go through the stream; in
        // 1024-byte buffers they are read in place. Both ways must refuse the same input and leave
        // the offset alone.
        for (const int bufferSize : {16, 1024}) {
            MessageProlog prolog;
            Blob payload;
            const Parsed parsed = parse(&prolog, &payload, deliveries.make(bytes[i], bufferSize), 0);
            EXPECT_EQ(-1, parsed.d_result);
            EXPECT_EQ(777, parsed.d_numNeeded);
            EXPECT_EQ(0, parsed.d_offset);
        }
    }
}

TEST(ApiSessionUtilTest, LegacyPacketsGoToTheV0Conversions)
{
    const auto bytes = pythonBytes({
        "v0s(1208, 40, ctx=0x0A0B0C0D, timeout=5, misc=0x01020304, code=9) + b'P' * 16",
        "v0s(965, 40, ctx=3, timeout=5, misc=0x01020304, code=9) + b'T' * 16",
        "v0l(965, 96, ctx=3, code=9, cpu=1) + b'L' * 8",
    });
    Deliveries deliveries;

    MessageProlog prolog;
    Blob payload;
    Parsed parsed = parse(&prolog, &payload, deliveries.make(bytes[0], 1024), 0);
    ASSERT_EQ(0, parsed.d_result);
    EXPECT_EQ(40, parsed.d_offset);
    EXPECT_EQ(0, prolog.majorVersion());
    EXPECT_EQ(0, prolog.minorVersion());
    EXPECT_EQ(1208, prolog.messageType());
    EXPECT_EQ(9u, prolog.serviceCode());
    EXPECT_EQ(0x0A0B0C0Du, prolog.contextId());
    // The conversion yields two options, 2049 before 2, and the comparison depends on that order.
    EXPECT_EQ((std::vector<int>{2049, 2}), optionTypes(prolog));
    EXPECT_EQ(std::string(16, 'P'), blobBytes(payload));

    // TICKDATA: everything after the header, and no option.
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        MessageProlog tick;
        Blob tickPayload;
        parsed = parse(&tick, &tickPayload, deliveries.make(bytes[i], 1024), 0);
        ASSERT_EQ(0, parsed.d_result);
        EXPECT_EQ(static_cast<int>(bytes[i].size()), parsed.d_offset);
        EXPECT_EQ(0, tick.majorVersion());
        EXPECT_EQ(965, tick.messageType());
        EXPECT_EQ(3u, tick.contextId());
        EXPECT_EQ(0, tick.numOptions());
        EXPECT_EQ(i == 1 ? std::string(16, 'T') : std::string(8, 'L'), blobBytes(tickPayload));
    }

    // The legacy header must end before the last byte of its buffer.
    const struct {
        int d_leading;
        int d_result;
    } k_PLACES[] = {{36, 0}, {40, 1}, {48, 1}, {64, 0}};
    for (const auto& place : k_PLACES) {
        SCOPED_TRACE(place.d_leading);
        MessageProlog p;
        Blob b;
        parsed = parse(&p, &b, deliveries.make(bytes[0], 64, place.d_leading), place.d_leading);
        EXPECT_EQ(place.d_result, parsed.d_result);
        // Unlike the incomplete packets of the first test, result 1 leaves the needed length
        // untouched here, since all 40 bytes are present. A caller cannot take 1 alone as proof
        // that a length was written.
        EXPECT_EQ(place.d_result == 0 ? 0 : 777, parsed.d_numNeeded);
        EXPECT_EQ(place.d_leading + (place.d_result == 0 ? 40 : 0), parsed.d_offset);
    }
}

TEST(ApiSessionUtilTest, MalformedLegacyPacketsAreRefused)
{
    // The fifth case has its tail offset 44 beyond the 40-byte message but within the 40 + 24 = 64
    // bytes delivered, so a check against the delivery alone would let it read the next message.
    // In the sixth, 8 lies below the 24 header bytes.
    const std::vector<std::string> cases = {
        "v0s(1208, 16)[:16]",                                // shorter than a short header
        "v0l(1208, 40)[:40]",                                // long form below 88
        "v0s(965, 24)",                                      // TICKDATA without payload
        "v0s(950, 54, code=7) + bytes(30)",                  // client request without its key
        // A tail offset past the message, with the next message's bytes
        // after it in the delivery.
        "v0s(1214, 40, misc=44) + bytes(16) + v0s(1208, 24)",
        "v0s(1214, 40, misc=8) + bytes(16)",                 // tail offset inside the header
    };
    const auto bytes = pythonBytes(cases);
    Deliveries deliveries;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        MessageProlog prolog;
        Blob payload;
        const Parsed parsed = parse(&prolog, &payload, deliveries.make(bytes[i], 1024), 0);
        EXPECT_EQ(-1, parsed.d_result);
        EXPECT_EQ(777, parsed.d_numNeeded);
        EXPECT_EQ(0, parsed.d_offset);
    }
}

TEST(ApiSessionUtilDeathTest, FailuresAreLoggedUnderTheOperations)
{
    // Runs in a child process, so the log capture set up here does not reach the other tests of
    // this process.
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        testing_support::LogRecordingObserver* observer = &log.observer();
        // Texts have the form operation|number|message. A prolog from 1000 logs "multiple buffers"
        // because it ends at the buffer's end, 1024. "ret: 8" is the 24 bytes of a short header
        // less the 16 present; the caller of parsePacket still gets -1. An empty list means that
        // the packet is refused without a message under these operations.
        const struct {
            const char* d_python;
            int d_leading;
            std::vector<std::string> d_messages;
        } k_CASES[] = {
            {"bytes.fromhex('0106000000000004') + bytes(8)", 0,
             {"ApiSessionUtil::parsePacket|96|Invalid packet length: 4"}},
            {"bytes.fromhex('0106000080000000') + bytes(8)", 0,
             {"ApiSessionUtil::parsePacket|96|Invalid packet length: -2147483648"}},
            {"hdr(1, 6, 1208, 24, 6, 1, 0, 4, 0) + word(0)", 996,
             {"ApiSessionUtil::parsePacketVn|192|Load prolog (single buffer) failed"}},
            {"hdr(1, 6, 1208, 24, 6, 1, 0, 4, 0) + word(0)", 1000,
             {"ApiSessionUtil::parsePacketVn|192|Load prolog (multiple buffers) failed"}},
            {"bytes.fromhex('0106000000000008')", 0, {}},
            {"v0s(1208, 16)[:16]", 0, {"ApiSessionUtil::parsePacketV0|192|Parse msg header failed, ret: 8"}},
            {"v0l(1208, 40)[:40]", 0,
             {"ApiSessionUtil::parsePacketV0|192|Parse msg header failed, ret: -1"}},
            {"v0s(965, 24)", 0, {"ApiSessionUtil::parsePacketV0|192|Convert from V0 tick failed"}},
            {"v0s(950, 54, code=7) + bytes(30)", 0,
             {"MessageUtil::convertFromV0|96|Payload not big enough:26",
              "ApiSessionUtil::parsePacketV0|192|Convert from V0 failed"}},
        };
        std::vector<std::string> expressions;
        for (const auto& c : k_CASES) {
            expressions.push_back(c.d_python);
        }
        const auto bytes = pythonBytes(expressions);
        Deliveries deliveries;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto& c = k_CASES[i];
            SCOPED_TRACE(c.d_python);
            // Drops what was logged up to here, so that the messages taken after the parse belong
            // to this case alone.
            observer->take();
            MessageProlog prolog;
            Blob payload;
            const Parsed parsed =
                parse(&prolog, &payload, deliveries.make(bytes[i], 1024, c.d_leading), c.d_leading);
            EXPECT_EQ(-1, parsed.d_result);
            std::vector<std::string> messages;
            for (const std::string& message : observer->take()) {
                // rfind with position 0 matches only at the start, which makes it a prefix test.
                // Messages of other components are left out, so they cannot break the comparison.
                if (message.rfind("ApiSessionUtil::", 0) == 0 ||
                    message.rfind("MessageUtil::", 0) == 0) {
                    messages.push_back(message);
                }
            }
            EXPECT_EQ(c.d_messages, messages);
        }
    });
}

}  // namespace
}  // namespace qvlink::api
