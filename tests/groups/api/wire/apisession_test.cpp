// The platform session's receiving and sending paths through a recording
// channel, with packet bytes built by Python's struct module: what the read
// handler consumes, asks for, dispatches, answers and refuses (with its log
// lines), the bytes each send path writes, and the session factory for
// pre-negotiated channels with its greeting.

#include "groups/api/wire/apisession.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/socket/socketbuffer.h"
#include "foundation/time/systemtime.h"
#include "groups/api/wire/alivecheckconfig.h"
#include "groups/api/wire/apipreestablishedsessionfactory.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/sessioninfo.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/wire/packettestutil.h"
#include "tests/groups/api/wire/sessiontestutil.h"

namespace {

using qvlink::api::AliveCheckConfig;
using qvlink::api::ApiSession;
using qvlink::api::MessageProlog;
using qvlink::api::SessionInfo;
using qvlink::foundation::Blob;
using qvlink::foundation::BlobBuffer;
using packettest::Deliveries;
using packettest::pythonBytes;
using sessiontest::RecordingChannel;
using sessiontest::TestSession;
using testing_support::CallbackLogCapture;
using testing_support::toHex;

// A session over a recording channel, with no liveness scheme.
struct Harness {
    // The factories and the channel are declared before `d_session`, which is given pointers to
    // them: members are built in declaration order and destroyed in reverse, so the session starts
    // after its collaborators and goes first. Moving `d_session` up would hand it objects that do
    // not exist yet.
    RecordingChannel d_channel;
    qvlink::foundation::PooledBufferChainFactory d_chainFactory{1024};
    qvlink::foundation::PooledBlobBufferFactory d_blobFactory{1024};
    SessionInfo d_info;
    // The two null pointers and the zero stand for no blob pool, no last collaborator and no
    // separate sampling interval, so a test that needs one of these builds its own `TestSession`
    // instead of using the harness.
    TestSession d_session{&d_channel, d_info, &d_chainFactory, &d_blobFactory, nullptr,
                          AliveCheckConfig(), 0, nullptr};

    // Runs the read handler over `bytes` in chains of `bufferSize`.
    void read(const std::string& bytes, int bufferSize, int* consumed, int* needed)
    {
        // The delivery is kept in a member, so the bytes stay referenced after this method returns
        // and until the next `read` replaces them.
        d_delivery = d_deliveries.make(bytes, bufferSize);
        // State 0 is the data case. `ChannelFailureClosesAndLeavesTheCounts` passes nonzero states
        // to `readCB` directly, since this helper cannot express them.
        d_session.readCB(0, consumed, needed, d_delivery);
    }

    // Declared before `d_delivery`, so the message made from it is destroyed first.
    Deliveries d_deliveries;
    qvlink::foundation::DataMsg d_delivery;
};

// ----------------------------------------------------------------------------
// Receiving

struct ReadRow {
    // Names the row in the trace, so a failing expectation can be tied to its scenario.
    const char* d_label;
    std::string d_input;          // Python expression of the delivered bytes
    // Size of the buffers the input is cut into. With 32, the packet that starts at offset 28 has
    // its header split after 4 bytes, which exercises reading a header that is not contiguous.
    int d_bufferSize;
    // Bytes of whole packets taken from the front of the input. It is 0 when the channel is closed
    // on a refusal, even if an earlier packet of the same delivery was already handed on.
    int d_consumed;
    // The total the handler wants available before its next call, counted from the first
    // unconsumed byte and not as the shortfall: with 12 bytes of a 28-byte packet delivered it is
    // 28, not 16. It is 8 when the length of the next packet is not known yet, and 0 after a
    // refusal.
    int d_needed;
    // Alive requests and responses are absent here, because the session handles them itself.
    std::vector<int> d_types;     // the messages handed to `onMessage`
    // Parallel to `d_types`. Payloads are listed without their padding: `abc` fills 4 bytes on the
    // wire but arrives as 3.
    std::vector<std::string> d_payloads;
    bool d_closed;
    // The empty string is not a valid Python expression, so the test turns it into `b''` before
    // evaluating.
    std::string d_written;        // Python expression of what is written ("" nothing)
};

// Builds the table with the expected counts worked out by hand. A packet without options has a
// 24-byte header and its payload is padded to a multiple of 4, so `abc` gives 24 + 4 = 28 bytes
// and `hello world!` gives 24 + 12 = 36, with no padding added.
std::vector<ReadRow> readRows()
{
    // A time stamp option of two words. It takes 12 bytes in the packet, which is how the alive
    // request with `hello` and this option comes to 24 + 12 + 8 = 44.
    const std::string stamp = "opt(22, [0x0005f8a1, 0x2b3c4d5e])";
    // A header built by hand because it carries two context-id words: 20 fixed bytes, 8 for the
    // two words and 12 for the option make the 40 bytes, or 10 words, that it announces. The `%d`
    // is filled in by `withType`.
    const std::string twoWords = "hdr(1, 6, %d, 40, 10, 2, 0, 5, 0) + word(1) + word(2) + " + stamp;
    // Gives the request and the expected answer from one template, so they differ in the type and
    // in nothing else. It works on a copy, which leaves the `%d` in `twoWords` for the next call.
    auto withType = [&](int type) {
        std::string text = twoWords;
        text.replace(text.find("%d"), 2, std::to_string(type));
        return text;
    };
    // Three rows need care. The length limit is exclusive here: 104,857,596 waits for the rest,
    // 104,857,600 closes. A bad type after a good packet leaves consumed at 0 although the first
    // message was delivered. The legacy packet is 24 + 9 = 33 bytes with no padding, and the
    // handler returns after it, leaving the 28 bytes behind it unconsumed and asking for 8. An
    // answer to an alive request repeats the code, context id and options but drops the payload.
    return {
        {"one packet", "packet(1208, 9, b'abc')", 1024, 28, 8, {1208}, {"abc"}, false, ""},
        {"two packets and half of a third",
         "packet(1208, 9, b'abc') + packet(1209, 9, b'hello world!') + "
         "packet(1210, 9, bytes(range(40)))[:20]",
         1024, 64, 64, {1208, 1209}, {"abc", "hello world!"}, false, ""},
        {"the last 5 bytes start a packet", "packet(1208, 9, b'abc') + packet(1209, 9, b'')[:5]",
         1024, 28, 8, {1208}, {"abc"}, false, ""},
        {"headers and payloads across 32-byte buffers",
         "packet(1208, 9, b'abc') + packet(1209, 9, b'hello world!') + packet(1210, 9, b'xyz')",
         32, 92, 8, {1208, 1209, 1210}, {"abc", "hello world!", "xyz"}, false, ""},
        {"short form", "short(1213, b'hello')", 1024, 16, 8, {1213}, {"hello"}, false, ""},
        {"no payload", "packet(1208, 9, b'')", 1024, 24, 8, {1208}, {""}, false, ""},
        {"waits for the rest of a header", "packet(1208, 9, b'abc')[:12]", 1024, 0, 28, {}, {},
         false, ""},
        {"announces 104,857,596 bytes: waits", "hdr(1, 6, 1208, 104857596, 6, 1, 0, 5, 9) + word(0)",
         1024, 0, 104857596, {}, {}, false, ""},
        {"announces 104,857,600 bytes: closes",
         "hdr(1, 6, 1208, 104857600, 6, 1, 0, 5, 9) + word(0)", 1024, 0, 0, {}, {}, true, ""},
        {"type 899 closes", "packet(899, 9, b'')", 1024, 0, 0, {}, {}, true, ""},
        {"type 2000 closes", "packet(2000, 9, b'')", 1024, 0, 0, {}, {}, true, ""},
        {"types 900 and 1999 pass", "packet(900, 9, b'') + packet(1999, 9, b'')", 1024, 48, 8,
         {900, 1999}, {"", ""}, false, ""},
        {"a bad type after a good packet", "packet(1208, 9, b'a') + packet(2000, 9, b'')", 1024, 0,
         0, {1208}, {"a"}, true, ""},
        {"packet length 4", "struct.pack('>BBHI', 1, 6, 1208, 4)", 1024, 0, 0, {}, {}, true, ""},
        {"packet length with the top bit set", "struct.pack('>BBHI', 1, 6, 1208, 0x80000000)",
         1024, 0, 0, {}, {}, true, ""},
        {"an inconsistent prolog", "hdr(1, 6, 1208, 24, 6, 0, 0, 5, 9) + word(0)", 1024, 0, 0, {},
         {}, true, ""},
        {"legacy packet of 33 bytes, then another",
         "v0s(1208, 33, ctx=7, code=9) + b'123456789' + packet(1209, 9, b'abc')", 1024, 33, 8,
         {1208}, {"123456789"}, false, ""},
        {"alive request answered",
         "packet(1280, 0, b'')", 1024, 24, 8, {}, {}, false, "packet(1281, 0, b'')"},
        {"alive request with context id, time stamp and payload",
         "packet(1280, 77, b'hello', ctx=0x12345678, options=" + stamp + ")", 1024, 44, 8, {}, {},
         false, "packet(1281, 77, b'', ctx=0x12345678, options=" + stamp + ")"},
        {"alive request with two context-id words", withType(1280), 1024, 40, 8, {}, {}, false,
         withType(1281)},
        {"alive request in the short form", "short(1280, b'')", 1024, 8, 8, {}, {}, false,
         "packet(1281, 0, b'')"},
        {"alive request between two messages",
         "packet(1208, 9, b'abc') + packet(1280, 0, b'hello') + packet(1209, 9, b'')", 1024, 84,
         8, {1208, 1209}, {"abc", ""}, false, "packet(1281, 0, b'')"},
        {"alive response consumed", "packet(1281, 0, b'')", 1024, 24, 8, {}, {}, false, ""},
    };
}

// Every row: the counts the handler leaves, the messages it hands on with
// their payloads, whether it closes the channel and what it writes.
TEST(ApiSessionReadTest, Table)
{
    // Kept in a local for the whole test, since the loop below refers to its rows and their
    // labels.
    const std::vector<ReadRow> rows = readRows();
    std::vector<std::string> expressions;
    for (const ReadRow& row : rows) {
        expressions.push_back(row.d_input);
        // A row without output still adds an expression, so that row `i` owns exactly the entries
        // `2 * i` (input) and `2 * i + 1` (expected output). Skipping it would shift the results
        // of the rows behind it.
        expressions.push_back(row.d_written.empty() ? "b''" : row.d_written);
    }
    // The expressions of the whole table are evaluated in one call, and the results are read back
    // by position.
    const std::vector<std::string> bytes = pythonBytes(expressions);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ReadRow& row = rows[i];
        SCOPED_TRACE(row.d_label);
        // A new session and channel for each row, because a refusal leaves the channel closed and
        // the recorded messages and writes would otherwise add up.
        Harness harness;
        // -7 is not a count that any row expects, so a handler that forgets to set a value is
        // caught even where the right answer is 0.
        int consumed = -7;
        int needed = -7;
        harness.read(bytes[2 * i], row.d_bufferSize, &consumed, &needed);
        EXPECT_EQ(row.d_consumed, consumed);
        EXPECT_EQ(row.d_needed, needed);
        // Compares types in order of arrival, so a packet that is delivered twice, dropped or
        // reordered fails here.
        EXPECT_EQ(row.d_types, harness.d_session.messageTypes());
        std::vector<std::string> payloads;
        for (const TestSession::Message& m : harness.d_session.messages()) {
            payloads.push_back(m.d_payload);
        }
        EXPECT_EQ(row.d_payloads, payloads);
        // The count must be exactly one, so closing the channel a second time for the same refusal
        // would fail too.
        EXPECT_EQ(row.d_closed ? 1 : 0, harness.d_channel.numCloses());
        EXPECT_EQ(row.d_closed ? ApiSession::e_CLOSED : ApiSession::e_OPEN,
                  harness.d_session.channelState());
        // Compared as hex so that a mismatch in binary data can be read in the failure message.
        EXPECT_EQ(toHex(bytes[2 * i + 1]), toHex(harness.d_channel.written()));
        // What the handler writes itself, the alive answers, goes out with the largest possible
        // high-water mark. Rows that write nothing skip this loop.
        for (const RecordingChannel::Write& w : harness.d_channel.writes()) {
            EXPECT_EQ(INT_MAX, w.d_highWaterMark);
        }
    }
}

// A legacy packet reaches the handler as a prolog of version 0.
TEST(ApiSessionReadTest, LegacyPacketsArriveWithVersionZero)
{
    Harness harness;
    int consumed = 0;
    int needed = 0;
    // The announced length of 28 is the 24-byte legacy header plus the 4 payload bytes, which is
    // also the count consumed.
    harness.read(pythonBytes("v0s(1208, 28, ctx=7, code=9) + b'abcd'"), 1024, &consumed,
                 &needed);
    // An `ASSERT`, since the lines below index the first message and must not run on an empty
    // list.
    ASSERT_EQ(1U, harness.d_session.messages().size());
    EXPECT_EQ(0, harness.d_session.messages()[0].d_majorVersion);
    EXPECT_EQ("abcd", harness.d_session.messages()[0].d_payload);
    EXPECT_EQ(28, consumed);
}

// A failed or closing channel: the channel is closed, the counts stay.
TEST(ApiSessionReadTest, ChannelFailureClosesAndLeavesTheCounts)
{
    // Each of these nonzero states must have the same effect, on a fresh session each time because
    // the first failure closes the channel.
    for (int state : {1, 2, 4}) {
        Harness harness;
        int consumed = -7;
        int needed = -7;
        // The message is empty: with a failed channel there is nothing to parse, and the untouched
        // -7 values show that the handler returned without setting the counts.
        harness.d_session.readCB(state, &consumed, &needed, qvlink::foundation::DataMsg());
        EXPECT_EQ(-7, consumed);
        EXPECT_EQ(-7, needed);
        EXPECT_EQ(1, harness.d_channel.numCloses());
        EXPECT_EQ(ApiSession::e_CLOSED, harness.d_session.channelState());
    }
}

// With `keepAliveAllowed` false an alive request is neither answered nor
// handed on.
TEST(ApiSessionReadTest, AliveRequestNotAnsweredWhenKeepAliveIsNotAllowed)
{
    Harness harness;
    // Must come before the read, since the request is dealt with while `readCB` runs.
    harness.d_session.setKeepAliveAllowed(false);
    int consumed = 0;
    int needed = 0;
    harness.read(pythonBytes("packet(1280, 0, b'')"), 1024, &consumed, &needed);
    // The request is still taken off the input. If it were left there, it would stand in front of
    // the packets that follow it.
    EXPECT_EQ(24, consumed);
    EXPECT_EQ(0U, harness.d_channel.numWrites());
    EXPECT_TRUE(harness.d_session.messages().empty());
}

// The message handler may send from inside the call.
TEST(ApiSessionReadTest, HandlerMaySend)
{
    Harness harness;
    // Runs inside `readCB`, when the message of type 1208 is handed on. Nothing else in this test
    // sends, so the bytes checked at the end can come from this nested call alone.
    harness.d_session.d_inHandler = [&] {
        MessageProlog prolog(1209, 9);
        harness.d_session.sendMessageWithProlog(prolog, Blob(), 100);
    };
    int consumed = 0;
    int needed = 0;
    harness.read(pythonBytes("packet(1208, 9, b'abc')"), 1024, &consumed, &needed);
    EXPECT_EQ(toHex(pythonBytes("packet(1209, 9, b'')")), toHex(harness.d_channel.written()));
}

// Type bounds are inclusive: 900 and 1999 pass, 899 and 2000 fail. A length of 104857600 is
// accepted here although the read handler closes on that same value by its own, stricter check, so
// changing one limit does not change the other.
TEST(ApiSessionValidateTest, TypesAndLengths)
{
    struct Row {
        int d_type;
        std::uint32_t d_payload;  // the packet is 24 bytes more
        int d_result;
    } rows[] = {
        {899, 0, -1},        {900, 0, 0},          {1208, 0, 0},
        {1999, 0, 0},        {2000, 0, -1},        {1208, 16777216 - 24, 0},
        {1208, 104857600 - 24, 0}, {1208, 104857604 - 24, -1},
    };
    SessionInfo info;
    for (const Row& row : rows) {
        MessageProlog prolog(static_cast<std::uint16_t>(row.d_type), 9);
        // Sets the announced length without providing a payload, so packets of 100 MiB can be
        // checked cheaply. The payload sizes in the table are multiples of 4, so no padding is
        // added and the packet is exactly 24 bytes longer: 104857576 gives 104857600.
        prolog.setPayloadNumBytes(row.d_payload);
        EXPECT_EQ(row.d_result, ApiSession::validatePacket(prolog, info))
            << row.d_type << " " << prolog.packetNumBytes();
    }
}

// The log lines of the read handler's refusals, of a huge packet and of the
// alive responses.
TEST(ApiSessionReadTest, LogLines)
{
    testing_support::runInChild([] {
        CallbackLogCapture logs(sessiontest::isSessionCategory);
        // The first line that starts as `expected` does (its first 40
        // characters).
        auto lineLike = [&](const std::string& expected) {
            // The search uses just the start of the line and the caller compares the rest, so a
            // line with a wrong detail is found and shown as a difference instead of being
            // reported as missing. When no line fits, the result is empty and the comparison
            // fails.
            const std::string head = expected.substr(0, 40);
            for (const std::string& line : logs.namedLines()) {
                if (line.compare(0, head.size(), head) == 0) {
                    return line;
                }
            }
            return std::string();
        };
        // In the second row the bad packet begins at offset 28, behind a good one of 28 bytes,
        // while the logged consumed count is 0. The sizes logged for bad types include padding:
        // `abcde` gives 24 + 8 = 32. The last two rows differ in the context id: 5 is looked up as
        // a request handle and reported as unknown, 0 is taken as a plain alive response.
        struct Row {
            const char* d_input;
            std::string d_line;  // the start of the line
        } rows[] = {
            {"hdr(1, 6, 1208, 104857600, 6, 1, 0, 5, 9) + word(0)",
             "WARN ApiSession::readCB :Packet size field too big  peer address: localhost:8194 "
             "offset: 0 numConsumed: 0 numNeeded: 104857600 content: \n"
             "     0:   010604B8 06400000 00060105 00000009     |.....@..........|\n"},
            {"packet(1208, 9, b'abc') + struct.pack('>BBHI', 1, 6, 1208, 4)",
             "WARN ApiSession::readCB  failed to read packet, closing channel; rc: -1 peer "
             "address: localhost:8194 offset: 28 numConsumed: 0 numNeeded: 0 content: \n"
             "     0:   010604B8 00000004                       |........        |\n"},
            {"packet(2000, 9, b'')", "WARN ApiSession::validatePacket :Bad message  type=2000 "
                                     "packetSize=24"},
            {"packet(899, 9, b'abcde')", "WARN ApiSession::validatePacket :Bad message  type=899 "
                                         "packetSize=32"},
            {"packet(1281, 0, b'', ctx=5)",
             "ERROR ApiSession::readCB Unable to remove request context for handle: 5"},
            {"packet(1281, 0, b'')",
             "DEBUG ApiSession::readCB Received Alive Response from peer: localhost:8194"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_input);
            // Needed because `lineLike` returns the first match, and rows share the start of their
            // lines: the type 899 row would otherwise find the line logged for type 2000.
            logs.clear();
            Harness harness;
            int consumed = 0;
            int needed = 0;
            harness.read(pythonBytes(row.d_input), 1024, &consumed, &needed);
            // Cuts the logged line to the length of the expected text, so whatever follows, such
            // as further lines of the hex dump, is not compared.
            EXPECT_EQ(row.d_line, lineLike(row.d_line).substr(0, row.d_line.size()))
                << logs.namedText();
        }

        // A packet of 16 MiB is logged and handed on.
        logs.clear();
        Harness harness;
        // Python supplies just the 24 header bytes; the payload is added as zeros below, which
        // keeps 16 MiB out of the call.
        std::string huge = pythonBytes("hdr(1, 6, 1208, 16777216, 6, 1, 0, 5, 9) + word(0)");
        huge.resize(16777216, '\0');
        int consumed = 0;
        int needed = 0;
        // Delivered complete in 16777216 / 65536 = 256 buffers, so one call to the handler
        // consumes the whole packet.
        harness.read(huge, 65536, &consumed, &needed);
        EXPECT_EQ(16777216, consumed);
        EXPECT_EQ(std::vector<int>{1208}, harness.d_session.messageTypes());
        EXPECT_EQ(0, harness.d_channel.numCloses());
        // Counted as exactly one line: the packet is reported but still accepted, as the delivered
        // message and the open channel above show.
        EXPECT_EQ(1, logs.countLinesWith("WARN ApiSession::validatePacket :Huge packet received: "
                                         "from:localhost:8194 Packet length:16777216, messageType: "
                                         "1208, SVC: "))
            << logs.namedText();
    });
}

// An answer carrying a time stamp gives the round-trip time.
TEST(ApiSessionReadTest, RoundTripTimeFromATimeStampedResponse)
{
    testing_support::runInChild([] {
        CallbackLogCapture logs(sessiontest::isSessionCategory);
        Harness harness;
        // -1 means that no round trip has been measured yet, which keeps it apart from a measured
        // time of 0.
        EXPECT_EQ(-1, harness.d_session.lastRoundTripTimeMicros());
        const qvlink::foundation::TimeInterval now = qvlink::foundation::SystemTime::realtimeNow();
        // The current time in microseconds, less one second, so the answer looks as if its request
        // had left a second ago. The option holds it as two 32-bit words, high half first: at
        // 1,700,000,000 s the value is 1,699,999,999,000,000, sent as 395812 and 403635648.
        const std::int64_t sent = now.seconds() * 1000000 + now.nanoseconds() / 1000 - 1000000;
        const std::string response = pythonBytes(
            "packet(1281, 0, b'', options=opt(22, [" + std::to_string(sent >> 32) + ", " +
            std::to_string(sent & 0xFFFFFFFF) + "]))");
        int consumed = 0;
        int needed = 0;
        harness.read(response, 1024, &consumed, &needed);
        const std::int64_t rtt = harness.d_session.lastRoundTripTimeMicros();
        // The elapsed time can only add to the second subtracted above, so that is the lower
        // bound. The upper bound leaves a minute for evaluating the Python expression and for a
        // slow machine.
        EXPECT_GE(rtt, 1000000);
        EXPECT_LT(rtt, 1000000 + 60000000);
        EXPECT_EQ(1, logs.countLinesWith("DEBUG ApiSession::readCB RTT: " + std::to_string(rtt) +
                                         " microseconds"))
            << logs.namedText();
        // A response must not be answered in turn, or two peers would keep replying to each other.
        EXPECT_EQ(0U, harness.d_channel.numWrites());
    });
}

// ----------------------------------------------------------------------------
// Construction

TEST(ApiSessionConstructionTest, SessionInformationAndStart)
{
    // The first address is the local end and the second the peer; the session is expected to pick
    // up the second.
    RecordingChannel channel(qvlink::foundation::IPv4Address("127.0.0.1", 40001),
                             qvlink::foundation::IPv4Address("10.1.2.3", 8196));
    qvlink::foundation::PooledBufferChainFactory chains(1024);
    qvlink::foundation::PooledBlobBufferFactory blobs(1024);
    {
        // An empty peer address is taken from the channel.
        SessionInfo info;
        info.productType() = 11;
        TestSession session(&channel, info, &chains, &blobs, nullptr, AliveCheckConfig(), 0,
                            nullptr);
        EXPECT_EQ(qvlink::foundation::IPv4Address("10.1.2.3", 8196), session.sessionInfo()->peerAddress());
        EXPECT_EQ(11U, session.sessionInfo()->productType());
        EXPECT_EQ(0, session.start());
        // Starting a session issues one read for 8 bytes, the same count the handler asks for when
        // it does not know the next packet's length.
        EXPECT_EQ(std::vector<int>{8}, channel.reads());
        EXPECT_EQ(0, channel.numCloses());
        EXPECT_EQ(0, session.stop());
        // The channel is shared by the three blocks and is closed from here on. The later blocks
        // can still use it because they look only at what the constructor stored.
        EXPECT_EQ(1, channel.numCloses());
        EXPECT_EQ(ApiSession::e_CLOSED, session.channelState());
    }
    {
        // A known peer address stays.
        SessionInfo info;
        info.peerAddress() = qvlink::foundation::IPv4Address("10.9.9.9", 1);
        // The overload that takes three numbers in place of a configuration object; the zeros
        // leave the inactivity check without an interval.
        TestSession session(&channel, info, &chains, &blobs, nullptr, 0, 0, 0, nullptr);
        EXPECT_EQ(qvlink::foundation::IPv4Address("10.9.9.9", 1), session.sessionInfo()->peerAddress());
        EXPECT_EQ(0, session.aliveCheckConfig().d_inactivityIntervalMS);
    }
    {
        // The separate sampling interval replaces the configuration's.
        AliveCheckConfig config{20000, 5000, 3, 7};
        TestSession session(&channel, SessionInfo(), &chains, &blobs, nullptr, config, 250,
                            nullptr);
        EXPECT_EQ(250, session.aliveCheckConfig().d_rttSamplingIntervalMS);
        EXPECT_EQ(20000, session.aliveCheckConfig().d_inactivityIntervalMS);
    }
}

// A blob factory whose buffers cannot hold a legacy header, and one whose
// buffer size is not known, are reported.
TEST(ApiSessionConstructionTest, BlobFactoryChecks)
{
    testing_support::runInChild([] {
        // Hides a pooled factory behind the base interface. Its 128-byte buffers would be large
        // enough, yet the session cannot learn that, so it logs an INFO line and not the ERROR.
        struct PlainFactory : qvlink::foundation::BlobBufferFactory {
            qvlink::foundation::PooledBlobBufferFactory d_inner{128};
            void allocate(BlobBuffer* buffer) override { d_inner.allocate(buffer); }
        };
        CallbackLogCapture logs(sessiontest::isSessionCategory);
        RecordingChannel channel;
        qvlink::foundation::PooledBufferChainFactory chains(1024);
        // 64 bytes is reported as too small and 88 is accepted without a line; sizes in between
        // are not covered by this test.
        qvlink::foundation::PooledBlobBufferFactory small(64);
        qvlink::foundation::PooledBlobBufferFactory enough(88);
        PlainFactory plain;
        { TestSession session(&channel, SessionInfo(), &chains, &small, nullptr, 0, 0, 0, nullptr); }
        EXPECT_EQ(
            1, logs.countLinesWith("ERROR ApiSession::init Blob factory buffers not big enough"));
        { TestSession session(&channel, SessionInfo(), &chains, &enough, nullptr, 0, 0, 0, nullptr); }
        // The log is not cleared between sessions, so a count of 1 is still the line from the
        // first one and shows that the 88-byte factory added none.
        EXPECT_EQ(1, logs.countLinesWith("ApiSession::init"));
        { TestSession session(&channel, SessionInfo(), &chains, &plain, nullptr, 0, 0, 0, nullptr); }
        EXPECT_EQ(1, logs.countLinesWith(
                         "INFO ApiSession::init Can't determine if blob factory will give "
                         "out buffers big enough"))
            << logs.namedText();
    });
}

// ----------------------------------------------------------------------------
// Sending

// A payload blob of `text` in buffers of `bufferSize`, every spare byte of
// its buffers filled with 0xEE (which must never be sent).
Blob payloadOf(const std::string& text, int bufferSize, qvlink::foundation::PooledBlobBufferFactory* factory)
{
    (void)factory;
    Blob blob;
    // Offset of the first character not yet copied. The loop runs at least once, so an empty text
    // still yields a blob with one buffer, full of filler and with length 0.
    std::size_t at = 0;
    do {
        // The array deleter is required: a `shared_ptr<char>` would otherwise release memory from
        // `new[]` with plain `delete`, which is undefined behaviour.
        auto bytes = std::shared_ptr<char>(new char[bufferSize], std::default_delete<char[]>());
        std::memset(bytes.get(), 0xEE, static_cast<std::size_t>(bufferSize));
        // The last buffer may be filled in part: `abcdefghij` with a size of 4 is copied as 4, 4
        // and 2, leaving 2 filler bytes at the end.
        const std::size_t n = std::min<std::size_t>(bufferSize, text.size() - at);
        std::memcpy(bytes.get(), text.data() + at, n);
        blob.appendBuffer(BlobBuffer(bytes, bufferSize));
        at += n;
    } while (at < text.size());
    // Sets the length to the text alone. Without it the filler of the last buffer could count as
    // payload.
    blob.setLength(static_cast<int>(text.size()));
    return blob;
}

// One message to send and the bytes it must become. `d_major` selects the framing: 1 for the
// current header with padding, 0 for the legacy one.
struct SendRow {
    const char* d_label;
    int d_major;
    int d_type;
    std::uint32_t d_code;
    std::uint32_t d_contextId;
    // Pairs of option type and value words, added to the prolog in the order listed.
    std::vector<std::pair<int, std::vector<std::uint32_t>>> d_options;
    std::string d_payload;
    int d_payloadBufferSize;
    std::string d_expected;  // Python expression
};

// Returns a new prolog each time, because `sendMessage` takes ownership of the one it is given and
// a row is sent over more than one path.
std::unique_ptr<MessageProlog> prologOf(const SendRow& row)
{
    auto prolog = std::make_unique<MessageProlog>(row.d_major, row.d_major == 0 ? 0 : 6,
                                                  static_cast<std::uint16_t>(row.d_type),
                                                  row.d_code);
    if (row.d_major == 0) {
        prolog->setVersion(0, 0);
    }
    const std::uint32_t ctx = row.d_contextId;
    // The context id is set as a single word even when it is 0, which matches the 24-byte header
    // of the packets expected without one.
    prolog->setContextId(&ctx, 1);
    for (const auto& option : row.d_options) {
        std::vector<unsigned char> value;
        for (std::uint32_t w : option.second) {
            // Writes the word high byte first, independent of the host's byte order: 0x41424344
            // becomes 41 42 43 44.
            value.push_back(static_cast<unsigned char>(w >> 24));
            value.push_back(static_cast<unsigned char>(w >> 16));
            value.push_back(static_cast<unsigned char>(w >> 8));
            value.push_back(static_cast<unsigned char>(w));
        }
        // The last argument counts 32-bit words, not bytes: the option with the values 1 and 2
        // passes 8 bytes and a length of 2.
        prolog->addOption(static_cast<std::uint16_t>(option.first), value.data(),
                          static_cast<std::uint16_t>(option.second.size()));
    }
    // The length without padding, 5 for `hello`; the send path adds the zero bytes up to the next
    // multiple of 4.
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(row.d_payload.size()));
    return prolog;
}

// Each send path writes the prolog, the payload and zero padding (or the
// legacy framing for version 0) in one write with the caller's high-water
// mark; the spare bytes of the payload's buffers are never sent.
TEST(ApiSessionSendTest, Table)
{
    // Legacy rows announce the exact size, 24 + 5 = 29 for `hello`, without rounding up. The
    // REQUEST row has an extra zero word between header and payload, hence 24 + 4 + 5 = 33. In the
    // last row option 2049 disappears as an option and its value moves into the header's `misc`
    // field, so the size stays 29.
    const std::vector<SendRow> rows = {
        {"payload with padding", 1, 1208, 9, 0, {}, "hello", 1024, "packet(1208, 9, b'hello')"},
        {"no payload", 1, 1208, 9, 0, {}, "", 1024, "packet(1208, 9, b'')"},
        {"context id and options", 1, 1214, 77, 0x01020304, {{22, {1, 2}}, {9, {0x41424344}}},
         "abcdefgh", 1024,
         "packet(1214, 77, b'abcdefgh', ctx=0x01020304, options=opt(22, [1, 2]) + opt(9, "
         "[0x41424344]))"},
        {"payload over several buffers", 1, 1208, 9, 7, {}, "abcdefghij", 4,
         "packet(1208, 9, b'abcdefghij', ctx=7)"},
        {"legacy compact header", 0, 1208, 9, 7, {}, "hello", 1024,
         "v0s(1208, 29, ctx=7, code=9) + b'hello'"},
        {"legacy compact header, payload over buffers", 0, 1209, 0x01020304, 0xA0B0C0D0, {},
         "abcdefghij", 3, "v0s(1209, 34, ctx=0xA0B0C0D0, code=0x01020304) + b'abcdefghij'"},
        {"legacy, full conversion of a REQUEST", 0, 1214, 8200, 7, {}, "hello", 1024,
         "v0s(1214, 33, ctx=7, code=8200) + word(0) + b'hello'"},
        {"legacy, full conversion for an option", 0, 1208, 9, 7, {{2049, {0x11223344}}}, "hello",
         1024, "v0s(1208, 29, ctx=7, misc=0x11223344, code=9) + b'hello'"},
    };
    std::vector<std::string> expressions;
    for (const SendRow& row : rows) {
        expressions.push_back(row.d_expected);
    }
    const std::vector<std::string> expected = pythonBytes(expressions);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SendRow& row = rows[i];
        // Both entry points must produce the same bytes. The harness is new for each path, so
        // index 0 of the recorded writes is the write under test.
        for (int path = 0; path < 2; ++path) {
            SCOPED_TRACE(std::string(row.d_label) + (path == 0 ? ", sendMessage" : ", with prolog"));
            Harness harness;
            qvlink::foundation::PooledBlobBufferFactory factory(row.d_payloadBufferSize);
            const Blob payload = payloadOf(row.d_payload, row.d_payloadBufferSize, &factory);
            // Built inside the loop, as the first path moves it away.
            std::unique_ptr<MessageProlog> prolog = prologOf(row);
            const int rc = path == 0
                               ? harness.d_session.sendMessage(std::move(prolog), payload, 5000)
                               : harness.d_session.sendMessageWithProlog(*prolog, payload, 5000);
            EXPECT_EQ(0, rc);
            // One write for header, payload and padding together; splitting them would let another
            // sender's bytes fall in between. It is an `ASSERT` because the next lines index that
            // write.
            ASSERT_EQ(1U, harness.d_channel.numWrites());
            EXPECT_EQ(toHex(expected[i]), toHex(harness.d_channel.writes()[0].d_bytes));
            EXPECT_EQ(5000, harness.d_channel.writes()[0].d_highWaterMark);
        }
    }
}

// The blob pool gives the outgoing blobs and gets them back emptied.
TEST(ApiSessionSendTest, BlobPool)
{
    RecordingChannel channel;
    qvlink::foundation::PooledBufferChainFactory chains(1024);
    qvlink::foundation::PooledBlobBufferFactory blobs(1024);
    // Creates its blobs through the creator, which uses `blobs`; both the factory and the pool are
    // declared before the session that is given pointers to them.
    qvlink::api::ApiSessionBlobPool pool(qvlink::api::ApiSessionBlobCreator{&blobs}, 2);
    TestSession session(&channel, SessionInfo(), &chains, &blobs, &pool, AliveCheckConfig(), 0,
                        nullptr);
    const Blob payload = payloadOf("hello", 1024, &blobs);
    // Six sends in all, alternating between a message with payload and one without. A blob that
    // came back with old contents would show up as extra bytes in a later write.
    for (int i = 0; i < 3; ++i) {
        auto prolog = std::make_unique<MessageProlog>(1208, 9);
        prolog->setPayloadNumBytes(5);
        EXPECT_EQ(0, session.sendMessage(std::move(prolog), payload, INT_MAX));
        EXPECT_EQ(0, session.sendMessageWithProlog(MessageProlog(1209, 9), Blob(), INT_MAX));
    }
    // Still two objects after six sends and both available, so each blob was returned and the pool
    // did not grow.
    EXPECT_EQ(2, pool.numObjects());
    EXPECT_EQ(2, pool.numAvailableObjects());
    const std::string first = pythonBytes("packet(1208, 9, b'hello')");
    const std::string second = pythonBytes("packet(1209, 9, b'')");
    ASSERT_EQ(6U, channel.numWrites());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(toHex(i % 2 == 0 ? first : second), toHex(channel.writes()[i].d_bytes));
    }
}

// The channel's result comes back unchanged; a failed full conversion
// gives -1 and writes nothing.
TEST(ApiSessionSendTest, Results)
{
    Harness harness;
    // A value the session does not produce in the cases below, so getting it back shows that it
    // came from the channel.
    harness.d_channel.setWriteResult(-4);
    const Blob payload = payloadOf("hello", 1024, nullptr);
    for (int major : {1, 0}) {
        SendRow row{"", major, 1208, 9, 7, {}, "hello", 1024, ""};
        EXPECT_EQ(-4, harness.d_session.sendMessage(prologOf(row), payload, 10));
        EXPECT_EQ(-4, harness.d_session.sendMessageWithProlog(*prologOf(row), payload, 10));
        // Also called with a version 1 prolog, in the first pass of the loop: the channel's result
        // must come back from the legacy path as well.
        EXPECT_EQ(-4, harness.d_session.sendMessageV0(*prologOf(row), payload, 10));
    }
    harness.d_channel.setWriteResult(0);
    // The code is 9 and the type 1214. With two context-id words the conversion to the legacy
    // header fails, so the write result of 0 set above is not reached.
    SendRow row{"", 0, 1214, 9, 7, {}, "hello", 1024, ""};
    std::unique_ptr<MessageProlog> prolog = prologOf(row);
    const std::uint32_t two[2] = {1, 2};
    prolog->setContextId(two, 2);
    // This call comes first because it leaves the prolog with the test; the `sendMessage` call
    // after it gives the prolog away.
    EXPECT_EQ(-1, harness.d_session.sendMessageWithProlog(*prolog, payload, 10));
    EXPECT_EQ(-1, harness.d_session.sendMessage(std::move(prolog), payload, 10));
    // Zero even after the six earlier sends, so the channel does not record writes for which it
    // returns an error.
    EXPECT_EQ(0U, harness.d_channel.numWrites());
}

// The writes, the socket option and the vectored write are passed on.
TEST(ApiSessionSendTest, ForwardedOperations)
{
    Harness harness;
    harness.d_channel.setOptionResult(7);
    // 7 is an arbitrary result set on the channel, and the recorded triple shows that the
    // arguments arrive in the same order.
    EXPECT_EQ(7, harness.d_session.setSocketOption(1, 6, 1));
    EXPECT_EQ((std::vector<std::tuple<int, int, int>>{{1, 6, 1}}),
              harness.d_channel.socketOptions());

    const Blob blob = payloadOf("raw blob", 1024, nullptr);
    EXPECT_EQ(0, harness.d_session.write(blob, 33));
    auto chain = harness.d_deliveries.chain(1024);
    chain->append("chain", 5);
    EXPECT_EQ(0, harness.d_session.write(qvlink::foundation::DataMsg(chain, 0), 44));
    ASSERT_EQ(2U, harness.d_channel.numWrites());
    EXPECT_EQ("raw blob", harness.d_channel.writes()[0].d_bytes);
    EXPECT_EQ(33, harness.d_channel.writes()[0].d_highWaterMark);
    EXPECT_EQ("chain", harness.d_channel.writes()[1].d_bytes);
    EXPECT_EQ(44, harness.d_channel.writes()[1].d_highWaterMark);

    // Not a pool channel: nothing to write through.
    const qvlink::foundation::ConstSocketBuffer buffers[1] = {qvlink::foundation::ConstSocketBuffer("x", 1)};
    EXPECT_EQ(-5, harness.d_session.write(buffers, 1));
}

// ----------------------------------------------------------------------------
// The factory of pre-negotiated channels

class RecordingInnerFactory : public qvlink::api::ApiSessionFactory {
  public:
    // Hands out a session made with `new`; the caller gives it back through `deallocate`. The
    // session gets pointers to `d_chains` and `d_blobs`, so this factory has to outlive it.
    qvlink::api::ApiSession* allocate(qvlink::foundation::TransportAsyncChannel* channel,
                              const SessionInfo& info) override
    {
        // Recorded before the failure check, so a refused allocation is logged too and a test can
        // tell it from one that never got here.
        d_productTypes.push_back(info.productType());
        if (d_fail) {
            return nullptr;
        }
        return new TestSession(channel, info, &d_chains, &d_blobs, nullptr, AliveCheckConfig(), 0,
                               nullptr);
    }

    void deallocate(qvlink::foundation::TransportSession* session) override
    {
        // Counted so a test can see that the outer factory passes the release on; the session
        // pointer is dangling once this method returns.
        ++d_deallocations;
        delete session;
    }

    bool d_fail = false;
    std::vector<std::uint32_t> d_productTypes;
    int d_deallocations = 0;
    qvlink::foundation::PooledBufferChainFactory d_chains{1024};
    qvlink::foundation::PooledBlobBufferFactory d_blobs{1024};
};

struct Allocation {
    // 99 is not a status the tests expect, so it shows when the callback was not called.
    int d_status = 99;
    qvlink::foundation::TransportSession* d_session = nullptr;
};

// Turns the callback interface into a return value. The callback captures the local `result` by
// reference, so this works only while the factory calls it before `allocate` returns; a later call
// would write to a dead object.
Allocation allocateOn(qvlink::api::ApiPreEstablishedSessionFactory* factory,
                      qvlink::foundation::TransportAsyncChannel* channel)
{
    Allocation result;
    factory->allocate(channel, [&](int status, qvlink::foundation::TransportSession* session) {
        result.d_status = status;
        result.d_session = session;
    });
    return result;
}

// A registration is looked up by the pair of peer and local address, and a successful allocation
// removes it. The failed lookups in between must leave it in place for the matching channel.
TEST(ApiPreEstablishedSessionFactoryTest, RegistrationsServeOneAllocation)
{
    const std::string greeting = testing_support::bytesFromHex(
        "00 00 03 D8 00 00 00 18 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00");
    const qvlink::foundation::IPv4Address peer("10.0.0.5", 8194);
    const qvlink::foundation::IPv4Address local("10.0.0.1", 40001);
    RecordingInnerFactory inner;
    qvlink::api::ApiPreEstablishedSessionFactory factory(&inner);

    // Never registered.
    RecordingChannel unknown(local, peer);
    // Without a registration the inner factory is not asked for a session, and nothing is written
    // to the channel.
    const Allocation none = allocateOn(&factory, &unknown);
    EXPECT_EQ(-1, none.d_status);
    EXPECT_EQ(nullptr, none.d_session);
    EXPECT_TRUE(inner.d_productTypes.empty());
    EXPECT_EQ(0U, unknown.numWrites());

    // Registered twice: the second registration holds.
    SessionInfo first;
    first.productType() = 1;
    SessionInfo second;
    second.productType() = 2;
    // Registration takes the peer address first, while the channel's constructor takes the local
    // one first; mixing them up gives the `swapped` case below.
    EXPECT_EQ(0, factory.registerSessionInfo(peer, local, first));
    EXPECT_EQ(0, factory.registerSessionInfo(peer, local, second));
    // The other direction and another local port are other pairs.
    RecordingChannel swapped(peer, local);
    EXPECT_EQ(-1, allocateOn(&factory, &swapped).d_status);
    RecordingChannel otherPort(qvlink::foundation::IPv4Address("10.0.0.1", 40002), peer);
    EXPECT_EQ(-1, allocateOn(&factory, &otherPort).d_status);

    RecordingChannel channel(local, peer);
    const Allocation made = allocateOn(&factory, &channel);
    EXPECT_EQ(0, made.d_status);
    // Guards the dereference on the next line, which would crash on a failed allocation.
    ASSERT_NE(nullptr, made.d_session);
    EXPECT_EQ(&channel, made.d_session->channel());
    // A single entry with the value 2: the inner factory was called once, with the later
    // registration, and not for the failed lookups before it.
    EXPECT_EQ(std::vector<std::uint32_t>{2}, inner.d_productTypes);
    auto* session = dynamic_cast<TestSession*>(made.d_session);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(2U, session->sessionInfo()->productType());
    // The greeting is the one write on the channel, made by the time the allocation returns.
    ASSERT_EQ(1U, channel.numWrites());
    EXPECT_EQ(toHex(greeting), toHex(channel.writes()[0].d_bytes));
    EXPECT_EQ(INT_MAX, channel.writes()[0].d_highWaterMark);

    // The registration was consumed.
    RecordingChannel again(local, peer);
    EXPECT_EQ(-1, allocateOn(&factory, &again).d_status);
    EXPECT_EQ(0U, again.numWrites());

    // Must follow the last use of `session`, which is the same object as `made.d_session` and is
    // deleted by the inner factory.
    factory.deallocate(made.d_session);
    EXPECT_EQ(1, inner.d_deallocations);
}

// When the inner factory returns null, the callback still runs, with status -1 and no session. No
// greeting goes out, since there is no session to use the channel.
TEST(ApiPreEstablishedSessionFactoryTest, InnerFactoryFailure)
{
    const qvlink::foundation::IPv4Address peer("10.0.0.5", 8194);
    const qvlink::foundation::IPv4Address local("10.0.0.1", 40001);
    RecordingInnerFactory inner;
    inner.d_fail = true;
    qvlink::api::ApiPreEstablishedSessionFactory factory(&inner);
    factory.registerSessionInfo(peer, local, SessionInfo());
    RecordingChannel channel(local, peer);
    const Allocation result = allocateOn(&factory, &channel);
    EXPECT_EQ(-1, result.d_status);
    EXPECT_EQ(nullptr, result.d_session);
    EXPECT_EQ(0U, channel.numWrites());
}

// ----------------------------------------------------------------------------
// The alive-check configuration

TEST(AliveCheckConfigTest, Print)
{
    // The values are given in declaration order: inactivity interval, response timeout, retries,
    // sampling interval.
    const AliveCheckConfig config{20000, 5000, 3, 0};
    std::ostringstream oneLine;
    oneLine << config;
    EXPECT_EQ("[ d_inactivityIntervalMS = 20000 d_aliveResponseTimeoutMS = 5000 "
              "d_inactivityRetries = 3 d_rttSamplingIntervalMS = 0 ]",
              oneLine.str());

    std::ostringstream lines;
    // Level 1 with 2 spaces per level puts the brackets at 2 spaces and the fields, one level
    // deeper, at 4. This form ends with a newline, the one-line form does not.
    config.print(lines, 1, 2);
    EXPECT_EQ("  [\n"
              "    d_inactivityIntervalMS = 20000\n"
              "    d_aliveResponseTimeoutMS = 5000\n"
              "    d_inactivityRetries = 3\n"
              "    d_rttSamplingIntervalMS = 0\n"
              "  ]\n",
              lines.str());

    // A default configuration is zero throughout; the harness passes one like it for a session
    // without liveness checks.
    const AliveCheckConfig none;
    std::ostringstream zero;
    zero << none;
    EXPECT_EQ("[ d_inactivityIntervalMS = 0 d_aliveResponseTimeoutMS = 0 d_inactivityRetries = 0 "
              "d_rttSamplingIntervalMS = 0 ]",
              zero.str());
}

}  // namespace
