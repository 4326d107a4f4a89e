// The legacy V0 conversions: header fields, address words, client-request
// prefixes and tails into prolog options and back, the refusals with their
// warnings, and the round trip V0 -> prolog -> V0 through the packet parser.
// Expected V0 bytes are built by Python's struct module.

#include "groups/api/wire/legacymessage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blobutil.h"
#include "groups/api/wire/apisessionutil.h"
#include "groups/api/wire/messageprolog.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/wire/packettestutil.h"

namespace qvlink::api {
namespace {

using foundation::Blob;
using foundation::DataMsg;
using packettest::blobBytes;
using packettest::chainBytes;
using packettest::Deliveries;
using packettest::pythonBytes;
using testing_support::toHex;

using Options = std::vector<std::pair<int, std::string>>;  // (type, value hex)

Options optionsOf(const MessageProlog& prolog)
{
    Options options;
    const OptionIterator end = prolog.endOptions();
    for (OptionIterator it = prolog.begin(); !(it == end); ++it) {
        options.emplace_back(
            it.type(), toHex(std::string(reinterpret_cast<const char*>(it.value()),
                                         static_cast<std::size_t>(it.numWords() * 4))));
    }
    return options;
}

std::string hexOf(const std::string& text)
{
    return toHex(text);
}

// Converts the V0 message `bytes` (at offset 0 of a chain of 1024-byte
// buffers) with convertFromV0.
struct FromV0 {
    Deliveries d_deliveries;
    MessageProlog d_prolog;
    Blob d_payload;
    int d_rc = -99;

    FromV0(const std::string& bytes, int bufferSize = 1024)
    {
        const DataMsg delivery = d_deliveries.make(bytes, bufferSize);
        d_rc = LegacyMessageUtil::convertFromV0(&d_prolog, &d_payload,
                                                LegacyMessageView(delivery.data(), 0));
    }
};

std::string prologWord16To19(const MessageProlog& prolog)
{
    return toHex(std::string(reinterpret_cast<const char*>(prolog.data()) + 16, 4));
}

TEST(LegacyMessageTest, TailCarryingTypes)
{
    for (const unsigned int type : {950u, 1037u, 1038u, 1058u, 1059u, 1214u, 1215u}) {
        EXPECT_TRUE(LegacyMessageUtil::needsFullV0Conversion(type)) << type;
    }
    for (const unsigned int type :
         {0u, 951u, 965u, 1036u, 1039u, 1057u, 1060u, 1213u, 1216u, 1215u + 65536u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(LegacyMessageUtil::needsFullV0Conversion(type)) << type;
    }
}

TEST(LegacyMessageTest, ShortHeaderFieldsBecomePrologFieldsAndOptions)
{
    // A short-form type-1208 message of 40 bytes with byte 13 = 5.
    FromV0 c(pythonBytes("v0s(1208, 40, ctx=0x0A0B0C0D, timeout=5, misc=0xA1B2C3D4, code=77)"
                         " + bytes(range(16))"));
    ASSERT_EQ(0, c.d_rc);
    EXPECT_EQ(0, c.d_prolog.majorVersion());
    EXPECT_EQ(0, c.d_prolog.minorVersion());
    EXPECT_EQ(1208, c.d_prolog.messageType());
    EXPECT_EQ(77u, c.d_prolog.serviceCode());
    EXPECT_EQ(1, c.d_prolog.contextIdNumWords());
    EXPECT_EQ(0x0A0B0C0Du, c.d_prolog.contextId());
    EXPECT_EQ(16u, c.d_prolog.payloadNumBytes());
    EXPECT_EQ(0, c.d_prolog.payloadPadding());
    EXPECT_EQ("000102030405060708090a0b0c0d0e0f", toHex(blobBytes(c.d_payload)));
    EXPECT_EQ((Options{{2049, "a1b2c3d4"}, {2, "00000014"}}), optionsOf(c.d_prolog));

    // No time-out: no option 2; an odd payload gets its padding.
    FromV0 odd(pythonBytes("v0s(984, 29, misc=7) + b'hello'"));
    ASSERT_EQ(0, odd.d_rc);
    EXPECT_EQ((Options{{2049, "00000007"}}), optionsOf(odd.d_prolog));
    EXPECT_EQ(5u, odd.d_prolog.payloadNumBytes());
    EXPECT_EQ(3, odd.d_prolog.payloadPadding());
    EXPECT_EQ("hello", blobBytes(odd.d_payload));
}

TEST(LegacyMessageTest, LongHeaderAddressWordsServiceKeyAndCpuUserId)
{
    const std::string key = "0123456789abcdefghijklmnopqrstuv";
    FromV0 c(pythonBytes(
        "v0l(1208, 96, ctx=9, a=bytes([1, 2, 3, 4]), b=0x05060708, c=bytes([9, 10, 11, 12]),"
        "    d=0x0D0E0F10, misc=0x11223344, cpu=0x55667788, code=9,"
        "    key=b'0123456789abcdefghijklmnopqrstuv') + b'payload!'"));
    ASSERT_EQ(0, c.d_rc);
    EXPECT_EQ(9u, c.d_prolog.serviceCode());
    EXPECT_EQ(9u, c.d_prolog.contextId());
    EXPECT_EQ("payload!", blobBytes(c.d_payload));
    // Word 0 = bytes 28-31 reversed, word 1 = bytes 16-19 reversed, word 2 =
    // bytes 32-35, word 3 = bytes 20-23.
    EXPECT_EQ((Options{{1, "0c0b0a09" "04030201" "0d0e0f10" "05060708"},
                       {3, hexOf(key)},
                       {2050, "55667788"},
                       {2049, "11223344"}}),
              optionsOf(c.d_prolog));

    // Without address words and CPU user id: only the service key (zero)
    // and the misc value.
    FromV0 plain(pythonBytes("v0l(1208, 88, misc=1)"));
    ASSERT_EQ(0, plain.d_rc);
    EXPECT_EQ((Options{{3, std::string(64, '0')}, {2049, "00000001"}}), optionsOf(plain.d_prolog));
    EXPECT_EQ(0, plain.d_payload.dataLength());
}

TEST(LegacyMessageTest, ShortClientRequestPrefix)
{
    // Service code 7 carries the key after the CPU user id (little-endian).
    FromV0 keyed(pythonBytes("v0s(950, 64, code=7) + struct.pack('<I', 0x11223344)"
                             " + b'K' * 32 + b'body'"));
    ASSERT_EQ(0, keyed.d_rc);
    EXPECT_EQ("body", blobBytes(keyed.d_payload));
    EXPECT_EQ((Options{{2050, "11223344"}, {3, hexOf(std::string(32, 'K'))}}),
              optionsOf(keyed.d_prolog));

    // Service code 1 carries no key; REQUEST is a client request too.
    FromV0 plain(pythonBytes("v0s(1214, 36, code=8200) + struct.pack('<I', 0xA0B0C0D0) + b'body'"
                             " + bytes(4)"));
    ASSERT_EQ(0, plain.d_rc);
    EXPECT_EQ(std::string("body") + std::string(4, '\0'), blobBytes(plain.d_payload));
    EXPECT_EQ((Options{{2050, "a0b0c0d0"}}), optionsOf(plain.d_prolog));

    // A long-form client request has no prefix.
    FromV0 longForm(pythonBytes("v0l(950, 92, code=7) + b'body'"));
    ASSERT_EQ(0, longForm.d_rc);
    EXPECT_EQ("body", blobBytes(longForm.d_payload));

    // Refusals.
    EXPECT_EQ(-1, FromV0(pythonBytes("v0s(950, 54, code=7) + bytes(30)")).d_rc);
    EXPECT_EQ(-1, FromV0(pythonBytes("v0s(950, 26, code=1) + bytes(2)")).d_rc);
}

TEST(LegacyMessageTest, TailsBecomeOptionsAndPrologBytes)
{
    // A REQUEST whose tail block holds entries 21 and 22 (length 6).
    FromV0 c(pythonBytes("sized(v0s(1214, 0, misc=32, code=8200) + struct.pack('<I', 1) + b'data'"
                         " + tails([(21, bytes([0x41, 0x42, 0x43, 0x44])), (22, b'abcdef')]))"));
    ASSERT_EQ(0, c.d_rc);
    EXPECT_EQ("41424443", prologWord16To19(c.d_prolog));
    EXPECT_EQ(1, c.d_prolog.payloadEncoding());
    EXPECT_EQ((Options{{1047, "616263646566" "0000"}, {2050, "00000001"}}), optionsOf(c.d_prolog));
    EXPECT_EQ("data", blobBytes(c.d_payload));

    // A misaligned tail of another type is skipped; the walk goes on.
    FromV0 skipped(pythonBytes("sized(v0s(1215, 0, misc=28) + b'data'"
                               " + tails([(5, b'abc'), (6, b'wxyz')]))"));
    ASSERT_EQ(0, skipped.d_rc);
    EXPECT_EQ((Options{{1031, hexOf("wxyz")}}), optionsOf(skipped.d_prolog));

    // A tail offset equal to the header length: the payload is everything
    // after the header, tail block included.
    const std::string block = pythonBytes("tails([(30, b'abcd')])");
    FromV0 whole(pythonBytes("v0s(1215, 24 + 16, misc=24) + tails([(30, b'abcd')])"));
    ASSERT_EQ(0, whole.d_rc);
    EXPECT_EQ(block, blobBytes(whole.d_payload));
    EXPECT_EQ((Options{{1055, hexOf("abcd")}}), optionsOf(whole.d_prolog));

    // The count limits the walk; a negative length ends it.
    FromV0 counted(pythonBytes("v0s(1215, 28 + 24, misc=28) + b'data'"
                               " + tails([(30, b'aaaa'), (31, b'bbbb')], count=1)"));
    ASSERT_EQ(0, counted.d_rc);
    EXPECT_EQ((Options{{1055, hexOf("aaaa")}}), optionsOf(counted.d_prolog));
    FromV0 negative(pythonBytes("v0s(1215, 28 + 24, misc=28) + b'data'"
                                " + struct.pack('>IIHH4sHH', 20, 2, 30, 4, b'aaaa', 31, 0x8000)"
                                " + bytes(4)"));
    ASSERT_EQ(0, negative.d_rc);
    EXPECT_EQ((Options{{1055, hexOf("aaaa")}}), optionsOf(negative.d_prolog));
}

TEST(LegacyMessageTest, UnreadableTailBlocksAreIgnored)
{
    const std::vector<std::string> cases = {
        // Block length 0.
        "v0s(1215, 28 + 16, misc=28) + b'data' + struct.pack('>IIHH4s', 0, 1, 30, 4, b'aaaa')",
        // Block length above 2048.
        "v0s(1215, 28 + 16, misc=28) + b'data' + struct.pack('>IIHH4s', 2049, 1, 30, 4, b'aaaa')",
        // Bit 31 of the count word.
        "v0s(1215, 28 + 16, misc=28) + b'data' + tails([(30, b'aaaa')], flags=0x80000000)",
        // The block runs past the message.
        "v0s(1215, 28 + 16, misc=28) + b'data' + struct.pack('>IIHH4s', 13, 1, 30, 4, b'aaaa')",
        // Fewer than 8 bytes at the tail offset.
        "v0s(1215, 28 + 4, misc=28) + b'data' + bytes(4)",
        // An entry longer than the block.
        "v0s(1215, 28 + 16, misc=28) + b'data' + struct.pack('>IIHH4s', 12, 1, 30, 5, b'aaaa')",
    };
    const auto bytes = pythonBytes(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        FromV0 c(bytes[i]);
        EXPECT_EQ(0, c.d_rc);
        EXPECT_EQ(Options{}, optionsOf(c.d_prolog));
        EXPECT_EQ("data", blobBytes(c.d_payload));
    }
}

TEST(LegacyMessageTest, PayloadLengthsOutsideTheMessageAreRefused)
{
    const std::vector<std::string> cases = {
        // Tail offset inside the header: payload length -16.
        "v0s(1214, 40, misc=8) + bytes(16)",
        // Tail offset beyond the message.
        "v0s(1215, 40, misc=44) + bytes(16)",
        "v0l(1059, 96, misc=0x7FFFFFFF) + bytes(8)",
    };
    const auto bytes = pythonBytes(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        FromV0 c(bytes[i]);
        EXPECT_EQ(-1, c.d_rc);
        EXPECT_EQ(0, c.d_payload.dataLength());
    }

    // A message longer than the chain that holds it: nothing is shared.
    Deliveries deliveries;
    const std::string cut = pythonBytes("v0s(1208, 100) + bytes(16)");
    const DataMsg delivery = deliveries.make(cut, 1024);
    MessageProlog prolog;
    Blob payload;
    EXPECT_EQ(-1, LegacyMessageUtil::convertFromV0(&prolog, &payload,
                                                   LegacyMessageView(delivery.data(), 0)));
    EXPECT_EQ(-1, LegacyMessageUtil::convertTickFromV0(&prolog, &payload,
                                                       LegacyMessageView(delivery.data(), 0)));
    EXPECT_EQ(0, payload.dataLength());
}

TEST(LegacyMessageTest, TickConversion)
{
    Deliveries deliveries;
    const std::string message = pythonBytes("v0s(965, 44, ctx=6, timeout=3, misc=5, code=9) + b'T' * 20");
    const DataMsg delivery = deliveries.make(message, 16);
    MessageProlog prolog;
    Blob payload;
    ASSERT_EQ(0, LegacyMessageUtil::convertTickFromV0(&prolog, &payload,
                                                      LegacyMessageView(delivery.data(), 0)));
    EXPECT_EQ(0, prolog.majorVersion());
    EXPECT_EQ(965, prolog.messageType());
    EXPECT_EQ(9u, prolog.serviceCode());
    EXPECT_EQ(6u, prolog.contextId());
    EXPECT_EQ(0, prolog.numOptions());
    EXPECT_EQ(20u, prolog.payloadNumBytes());
    EXPECT_EQ(std::string(20, 'T'), blobBytes(payload));
    // Shared, not copied: the first payload buffer starts inside the chain.
    EXPECT_EQ(delivery.data()->buffer(1) + 8, payload.buffer(0).data());

    const DataMsg empty = deliveries.make(pythonBytes("v0s(965, 24)"), 1024);
    MessageProlog p;
    Blob b;
    EXPECT_EQ(-1, LegacyMessageUtil::convertTickFromV0(&p, &b, LegacyMessageView(empty.data(), 0)));
}

// --- to V0

TEST(LegacyMessageTest, ShortHeaderView)
{
    Deliveries deliveries;
    LegacyMessageView view = LegacyMessageView::makeShortHeader(deliveries.chain(64));
    EXPECT_EQ("00000000" "00000018" "00000000" "00000100" "00000000" "00000000",
              toHex(chainBytes(*view.chain())));
    EXPECT_TRUE(view.isShortForm());
    EXPECT_EQ(24, view.headerNumBytes());
    EXPECT_EQ(24u, view.messageLength());
    view.setMessageType(984);
    EXPECT_EQ(984u, view.messageType());
    EXPECT_EQ("000003d8" "00000018", toHex(chainBytes(*view.chain()).substr(0, 8)));
}

// Converts into a fresh short header and returns the message bytes, or
// "refused".
std::string toV0(Deliveries* deliveries, const MessageProlog& prolog, const std::string& payloadBytes,
                 int chainBufferSize = 64)
{
    foundation::PooledBlobBufferFactory factory(8);
    Blob payload(&factory);
    foundation::BlobUtil::append(&payload, payloadBytes.data(), 0, static_cast<int>(payloadBytes.size()));
    LegacyMessageView view = LegacyMessageView::makeShortHeader(deliveries->chain(chainBufferSize));
    if (LegacyMessageUtil::convertToV0(&view, prolog, payload) != 0) {
        return "refused";
    }
    return chainBytes(*view.chain());
}

std::string words(std::initializer_list<std::uint32_t> values)
{
    std::string bytes;
    for (std::uint32_t w : values) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((w >> shift) & 0xFF));
        }
    }
    return bytes;
}

TEST(LegacyMessageTest, ToV0ShortForms)
{
    Deliveries deliveries;

    // A REQUEST of service code 8200 without options: no tail block, the
    // tail offset untouched, a zero CPU user id word before the payload.
    MessageProlog request(0, 0, 1214, 8200);
    const std::uint32_t requestId = 0x01020304;
    request.setContextId(&requestId, 1);
    // With one option 1047 of 2 words: tail block d = 16, count 1, one
    // entry of type 22 and length 8.
    MessageProlog withTail(request);
    withTail.addOption(1047, "abcdefgh", 2);
    // A RESPONSE of service code 1 carries prolog bytes 16-19 in tail 21
    // (bytes 16, 17, 19, 18).
    MessageProlog response(0, 0, 1215, 1);
    const unsigned char word4[4] = {0x02, 0x05, 0x00, 0x11};
    response.setEncodingWord(word4);
    response.addOption(1047, "abcdefgh", 2);
    response.addOption(1025, nullptr, 0);
    // A keyed client request: CPU user id from option 2050 (reversed), the
    // service key from option 3, and the options' empty tail block.
    MessageProlog keyed(0, 0, 950, 7);
    keyed.addOption(3, std::string(32, 'K').data(), 8);
    keyed.addOption(2050, words({0x11223344}).data(), 1);
    // Types without tails: misc value, time-out; address words and the CPU
    // user id have no place in a short header.
    MessageProlog plain(0, 0, 1208, 9);
    plain.addOption(2049, words({0xA1B2C3D4}).data(), 1);
    plain.addOption(2, words({21}).data(), 1);
    plain.addOption(1, words({1, 2, 3, 4}).data(), 4);
    plain.addOption(2050, words({5}).data(), 1);
    plain.addOption(9, words({6}).data(), 1);
    plain.addOption(1047, words({7}).data(), 1);

    const struct {
        const MessageProlog* d_prolog;
        const char* d_payload;
        const char* d_python;
    } k_CASES[] = {
        {&request, "abcdefgh", "v0s(1214, 36, ctx=0x01020304, code=8200) + word(0) + b'abcdefgh'"},
        {&withTail, "abcdefgh",
         "v0s(1214, 36 + 20, ctx=0x01020304, misc=36, code=8200) + word(0) + b'abcdefgh'"
         " + tails([(22, b'abcdefgh')])"},
        {&response, "xyz",
         "v0s(1215, 27 + 32, misc=27, code=1) + b'xyz'"
         " + tails([(21, bytes([2, 5, 0x11, 0])), (22, b'abcdefgh'), (0, b'')])"},
        {&keyed, "body",
         "v0s(950, 24 + 40 + 8, misc=64, code=7) + struct.pack('<I', 0x11223344) + b'K' * 32"
         " + b'body' + tails([])"},
        {&plain, "p", "v0s(1208, 25, timeout=5, misc=0xA1B2C3D4, code=9) + b'p'"},
    };
    std::vector<std::string> expressions;
    for (const auto& c : k_CASES) {
        expressions.push_back(c.d_python);
    }
    const auto expected = pythonBytes(expressions);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(k_CASES[i].d_python);
        EXPECT_EQ(toHex(expected[i]), toHex(toV0(&deliveries, *k_CASES[i].d_prolog, k_CASES[i].d_payload)));
    }

    // Not exactly one context-id word.
    MessageProlog two(0, 0, 1208, 9);
    const std::uint32_t twoWords[] = {1, 2};
    two.setContextId(twoWords, 2);
    EXPECT_EQ("refused", toV0(&deliveries, two, "abcd"));
}

TEST(LegacyMessageTest, ToV0LongForm)
{
    Deliveries deliveries;
    const auto bytes = pythonBytes(std::vector<std::string>{
        "v0l(0, 88)",
        "v0l(1208, 88 + 6, ctx=0x0A0B0C0D, timeout=5, a=word(0x01020304)[::-1],"
        "    b=0x04040404, c=word(0x090A0B0C)[::-1], d=0x03030303, misc=0x11223344,"
        "    cpu=0x55667788, code=9, key=b'0123456789abcdefghijklmnopqrstuv') + b'sixsix'",
    });
    std::shared_ptr<foundation::PooledBufferChain> chain = deliveries.chain(16);
    chain->append(bytes[0].data(), static_cast<int>(bytes[0].size()));
    LegacyMessageView view(chain, 0);
    ASSERT_FALSE(view.isShortForm());

    MessageProlog prolog(0, 0, 1208, 9);
    const std::uint32_t contextId = 0x0A0B0C0D;
    prolog.setContextId(&contextId, 1);
    prolog.addOption(1, words({0x090A0B0C, 0x01020304, 0x03030303, 0x04040404}).data(), 4);
    prolog.addOption(2, words({22}).data(), 1);
    prolog.addOption(3, "0123456789abcdefghijklmnopqrstuv", 8);
    prolog.addOption(2049, words({0x11223344}).data(), 1);
    prolog.addOption(2050, words({0x55667788}).data(), 1);
    prolog.addOption(2051, words({0xFFFFFFFF}).data(), 1);
    foundation::PooledBlobBufferFactory factory(4);
    Blob payload(&factory);
    foundation::BlobUtil::append(&payload, "sixsix", 0, 6);
    ASSERT_EQ(0, LegacyMessageUtil::convertToV0(&view, prolog, payload));
    EXPECT_EQ(toHex(bytes[1]), toHex(chainBytes(*chain)));
}

// V0 -> prolog -> V0 for short-form messages of types without tails: the
// fields the conversion keeps (type, length, context id, time-out byte,
// short-form bit, misc value, service code, payload) come back unchanged.
TEST(LegacyMessageTest, RoundTripThroughThePacketParser)
{
    const std::vector<std::string> cases = {
        "v0s(1208, 40, ctx=0x01020304, timeout=5, misc=0xA1B2C3D4, code=9) + bytes(range(16))",
        "v0s(984, 28, misc=0x00000BBB) + b'ping'",
        "v0s(956, 124, ctx=0xFFFFFFFF, timeout=255, misc=-2199, code=9)"
        " + bytes((i * 13) % 256 for i in range(100))",
        "v0s(1213, 24, ctx=7, timeout=1, code=12345)",
        "v0s(1236, 32, ctx=1, misc=2, code=3, b12=0x5A, b15=0xA5) + b'abcdefgh'",
    };
    const auto bytes = pythonBytes(cases);
    Deliveries deliveries;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        for (const int bufferSize : {32, 1024}) {
            const DataMsg delivery = deliveries.make(bytes[i], bufferSize);
            MessageProlog prolog;
            Blob payload;
            int result = -99;
            int numNeeded = 0;
            int offset = 0;
            ApiSessionUtil::parsePacket(&prolog, &payload, &result, &numNeeded, &offset, delivery);
            ASSERT_EQ(0, result);
            ASSERT_EQ(0, prolog.majorVersion());
            EXPECT_EQ(bytes[i].substr(24), blobBytes(payload));

            std::string back = toV0(&deliveries, prolog, blobBytes(payload), bufferSize);
            std::string original = bytes[i];
            // Bytes 12 and 15 and the rest of byte 14 are not kept.
            original[12] = 0;
            original[15] = 0;
            original[14] = 1;
            EXPECT_EQ(toHex(original), toHex(back));
        }
    }
}

TEST(LegacyMessageDeathTest, WarningsOfTheConversions)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        testing_support::LogRecordingObserver* observer = &log.observer();
        const struct {
            const char* d_python;
            std::vector<std::string> d_messages;
        } k_CASES[] = {
            {"v0s(950, 54, code=7) + bytes(30)",
             {"MessageUtil::convertFromV0|96|Payload not big enough:26"}},
            {"v0s(1214, 26, code=1) + bytes(2)",
             {"MessageUtil::convertFromV0|96|Short CLIENTREQUEST, too short! len=2"}},
            {"sized(v0s(1214, 0, misc=32, code=8200) + bytes(8)"
             " + tails([(21, b'ABCD'), (22, b'abcdef')]))",
             {"MessageUtil::convertFromV0|96|null padding V0 FEATURE_USAGE tail:22 length:6"}},
            {"sized(v0s(1215, 0, misc=28) + b'data' + tails([(5, b'abc'), (6, b'wxyz')]))",
             {"MessageUtil::convertFromV0|96|Skipping misaligned tail type:5 length:3"}},
            {"v0s(1214, 40, misc=8) + bytes(16)", {"MessageUtil::convertFromV0|96|bad payload length:-16"}},
            {"v0s(1215, 40, misc=44) + bytes(16)", {"MessageUtil::convertFromV0|96|bad payload length:20"}},
            {"v0s(1215, 28 + 16, misc=28) + b'data' + tails([(30, b'aaaa')], flags=0x80000000)", {}},
        };
        std::vector<std::string> expressions;
        for (const auto& c : k_CASES) {
            expressions.push_back(c.d_python);
        }
        const auto bytes = pythonBytes(expressions);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            SCOPED_TRACE(k_CASES[i].d_python);
            observer->take();
            FromV0 c(bytes[i]);
            std::vector<std::string> messages;
            for (const std::string& message : observer->take()) {
                if (message.rfind("MessageUtil::", 0) == 0) {
                    messages.push_back(message);
                }
            }
            EXPECT_EQ(k_CASES[i].d_messages, messages);
        }

        observer->take();
        Deliveries deliveries;
        MessageProlog two(0, 0, 1208, 9);
        const std::uint32_t contextId[2] = {1, 2};
        two.setContextId(contextId, 2);
        EXPECT_EQ("refused", toV0(&deliveries, two, "abcd"));
        EXPECT_EQ(std::vector<std::string>{"MessageUtil::convertToV0|96|Contextid too long:2"},
                  observer->take());
    });
}

}  // namespace
}  // namespace qvlink::api
