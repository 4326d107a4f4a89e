// The result names of the negotiation and transformation steps, and how a
// negotiator reads one server message (the bytes made by Python's struct).

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "groups/api/connectors/negotiationmessage.h"
#include "groups/api/connectors/sslnegotiator.h"
#include "groups/api/connectors/streamsockettransformer.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "tests/groups/api/connectors/channeltestutil.h"

namespace {

TEST(StepResultNamesTest, SslNegotiatorResults)
{
    // The names are tied to plain numbers and not to enumerators, so a changed numbering shows up
    // here. The numbers next to both ends of the list must give the fallback text, not a null
    // pointer.
    const struct {
        int d_value;
        const char* d_name;
    } k_NAMES[] = {
        {0, "SUCCESS"},
        {1, "TIMEOUT"},
        {2, "FAILED"},
        {3, "SSL_HANDSHAKE_FAILED"},
        {4, "AUTH_FAILURE"},
        {5, "INTERNAL_ERROR"},
        {6, "<unknown resultcode>"},
        {7, "<unknown resultcode>"},
        {-1, "<unknown resultcode>"},
    };
    for (const auto& n : k_NAMES) {
        // Compares the characters; comparing the returned pointers would say nothing about the
        // text.
        EXPECT_STREQ(n.d_name, qvlink::api::SslNegotiatorResult::toString(n.d_value)) << n.d_value;
    }
}

TEST(StepResultNamesTest, TransformerResults)
{
    // The numbering differs from the negotiator's: 3 is INTERNAL_ERROR here but
    // SSL_HANDSHAKE_FAILED there, so a code must be named by the class it came from.
    const struct {
        int d_value;
        const char* d_name;
    } k_NAMES[] = {
        {0, "SUCCESS"},       {1, "TIMEOUT"},   {2, "FAILED"},
        {3, "INTERNAL_ERROR"}, {4, "CANCELLED"}, {5, "<unknown resultcode>"},
        {-1, "<unknown resultcode>"},
    };
    for (const auto& n : k_NAMES) {
        EXPECT_STREQ(n.d_name, qvlink::api::TransformerResult::toString(n.d_value)) << n.d_value;
    }
}

TEST(NegotiationMessageTest, TypeLengthAndPayloadOfBothLayouts)
{
    // Each line: name, the bytes gathered so far (hex).
    const std::string script =
        "import struct\n"
        "def v1(kind, length, words, total):\n"
        "    head = struct.pack('>BBHIHBB', 1, 6, kind, length, words, 0, 5)\n"
        "    return (head + bytes(total))[:total]\n"
        "def v0(kind, length, total):\n"
        "    return (struct.pack('>II', kind, length) + bytes(total))[:total]\n"
        "cases = [\n"
        "  ('alive', v1(984, 24, 6, 24)),\n"
        "  ('alive plus more', v1(984, 24, 6, 30)),\n"
        "  ('start tls with options', v1(1200, 40, 7, 40)),\n"
        "  ('short', v1(984, 24, 6, 23)),\n"
        "  ('cut', v1(1201, 40, 6, 30)),\n"
        "  ('legacy', v0(984, 24, 24)),\n"
        "  ('legacy cut', v0(1200, 64, 30)),\n"
        "  ('stop tls', v1(1202, 24, 6, 24)),\n"
        "  ('huge length', v1(984, 0xfffffff0, 6, 24)),\n"
        "]\n"
        "for name, data in cases:\n"
        "    print(name.replace(' ', '_'), data.hex())\n";
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output));
    const auto lines = testing_support::splitLines(output);

    // The number needed is the total, not the remainder: "cut" has 30 of 40 bytes and asks for 40.
    // With 23 bytes even the header is incomplete, so 24 are asked for. In v1 the payload starts
    // at words * 4, so 7 words give 28; in v0 it starts at 24. The length 0xfffffff0 does not fit
    // an int and is cut to 2147483647, so it cannot turn negative.
    const struct {
        const char* d_name;
        bool d_complete;
        int d_needed;  // when incomplete
        int d_type;
        int d_packetLength;
        int d_payloadOffset;
    } k_CASES[] = {
        {"alive", true, 0, 984, 24, 24},
        {"alive_plus_more", true, 0, 984, 24, 24},
        {"start_tls_with_options", true, 0, 1200, 40, 28},
        {"short", false, 24, 0, 0, 0},
        {"cut", false, 40, 1201, 40, 24},
        {"legacy", true, 0, 984, 24, 24},
        {"legacy_cut", false, 64, 1200, 64, 24},
        {"stop_tls", true, 0, 1202, 24, 24},
        {"huge_length", false, 2147483647, 984, 2147483647, 24},
    };
    // Must hold before the loop, which uses the line number as an index into k_CASES.
    ASSERT_EQ(std::size(k_CASES), lines.size());
    qvlink::foundation::PooledBufferChainFactory chains(8);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& c = k_CASES[i];
        // The script writes the spaces in names as underscores, so that a line splits into exactly
        // two fields.
        ASSERT_EQ(2u, lines[i].size());
        ASSERT_EQ(c.d_name, lines[i][0]);
        const std::string bytes = testing_support::bytesFromHex(lines[i][1]);
        std::shared_ptr<qvlink::foundation::PooledBufferChain> chain =
            chains.allocate(static_cast<int>(bytes.size()));
        chain->replace(0, bytes.data(), static_cast<int>(bytes.size()));
        qvlink::api::NegotiationMessage message;
        // No row expects -1, so an incomplete message for which load does not set the number is
        // noticed.
        int needed = -1;
        EXPECT_EQ(c.d_complete, message.load(qvlink::foundation::DataMsg(chain, 0), &needed)) << c.d_name;
        if (!c.d_complete) {
            EXPECT_EQ(c.d_needed, needed) << c.d_name;
        }
        // With fewer than 24 bytes there is no full header to read fields from, so the zeros in
        // the row "short" are not compared. The other incomplete messages already show type,
        // length and payload offset.
        if (bytes.size() >= 24) {
            EXPECT_EQ(c.d_type, message.type()) << c.d_name;
            EXPECT_EQ(c.d_packetLength, message.packetLength()) << c.d_name;
            EXPECT_EQ(c.d_payloadOffset, message.payloadOffset()) << c.d_name;
            EXPECT_EQ(static_cast<int>(bytes.size()), message.numBytes()) << c.d_name;
            EXPECT_EQ(0, std::memcmp(bytes.data(), message.bytes(), bytes.size())) << c.d_name;
        }
    }
}

TEST(NegotiationMessageTest, OnlyTheFirst1024BytesAreCopied)
{
    qvlink::foundation::PooledBufferChainFactory chains(100);
    // The filler stays in the header fields that are not set below; the test looks only at the
    // length and the copied bytes.
    std::string bytes(1500, 'x');
    bytes[0] = 1;
    // Bytes 4 to 7 hold the length, high byte first: 0x05dc is 5 * 256 + 220 = 1500.
    bytes[4] = 0;
    bytes[5] = 0;
    bytes[6] = 0x05;
    bytes[7] = static_cast<char>(0xdc);  // 1500
    std::shared_ptr<qvlink::foundation::PooledBufferChain> chain = chains.allocate(1500);
    chain->replace(0, bytes.data(), 1500);
    qvlink::api::NegotiationMessage message;
    int needed = -1;
    // The message counts as complete although part of it is not copied: what matters is how many
    // bytes the chain holds.
    ASSERT_TRUE(message.load(qvlink::foundation::DataMsg(chain, 0), &needed));
    EXPECT_EQ(1500, message.packetLength());
    // For a long message numBytes() is therefore smaller than packetLength(), and whoever reads
    // bytes() must stop at numBytes().
    EXPECT_EQ(1024, message.numBytes());
    EXPECT_EQ(0, std::memcmp(bytes.data(), message.bytes(), 1024));
}

}  // namespace
