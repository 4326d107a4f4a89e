/*
 * Checks the text that MessageUtil::MessageHexDumper streams for a prolog and a payload blob,
 * mostly by comparing whole strings. A test builds a prolog with its options and a payload over
 * small pooled buffers, and dump() turns the pair into text with decoding of the contents on or
 * off. The tests then compare the full text, or the part from a known heading on, which
 * fromOptions() and ticksOf() cut out. The message type decides the decoding: protocol messages,
 * subscription data, legacy ticks, or a placeholder line for an unknown type.
 */
#include "groups/api/wire/messagehexdumper.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageprolog.h"
#include "testing/hexbytes.h"

namespace qvlink::api::messageHexDumperTest {
namespace {

using testing_support::bytesFromHex;

// The string serves as a byte container: its size is passed on explicitly, so zero bytes inside
// binary payloads such as the ticks are kept.
foundation::Blob blobOf(foundation::BlobBufferFactory* factory, const std::string& bytes)
{
    foundation::Blob blob(factory);
    foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

std::string dump(const MessageProlog& prolog, const foundation::Blob& payload, bool contents)
{
    std::ostringstream stream;
    stream << MessageUtil::MessageHexDumper(prolog, payload, contents);
    return stream.str();
}

// The expected header contents come from the prolog's own print, so these tests check that the
// dumper embeds that text, not how it is worded.
std::string oneLine(const MessageProlog& prolog)
{
    std::ostringstream stream;
    prolog.print(stream, 0, -1);
    return stream.str();
}

// The text from the options dump on.
std::string fromOptions(const std::string& text)
{
    // The header part differs by message type and is cut off here. A missing heading gives an
    // empty string, which cannot equal an expectation that begins with that heading.
    const std::size_t at = text.find("\noptions dump:\n");
    return at == std::string::npos ? std::string() : text.substr(at);
}

class MessageHexDumperTest : public ::testing::Test {
  protected:
    // Small buffers, so that payloads span several of them.
    foundation::PooledBlobBufferFactory d_factory{4};
};

TEST_F(MessageHexDumperTest, UnknownTypeDumpsHeaderOptionsAndPayload)
{
    MessageProlog prolog(1999, 0);
    // The last argument counts four-byte words, not bytes: 1 here appears as payloadLen 4 in the
    // dump, and 2 on the next option as payloadLen 8.
    ASSERT_TRUE(prolog.addOption(9, "ABCD", 1));
    ASSERT_TRUE(prolog.addOption(5, bytesFromHex("0A0B0C0D 0E0F1011").data(), 2));
    const foundation::Blob payload = blobOf(&d_factory, "hello, world! 0123456789");

    // A row holds 16 bytes in groups of four. The 24 payload bytes therefore give one full row and
    // a row at offset 16 with 8 bytes, padded so that the text column stays aligned. Bytes without
    // a printable character, such as 0A to 11 in option 5, show as dots.
    const std::string body =
        "\noptions dump:\n"
        "option: PROTOCOL_OPTION_USER_AGENT_INFO(9) payloadLen: 4\n"
        "     0:   41424344                                |ABCD            |\n"
        "\n"
        "option: PROTOCOL_OPTION_SRC_ADDR(5) payloadLen: 8\n"
        "\n optionPayloadHexDump: \n"
        "     0:   0A0B0C0D 0E0F1011                       |........        |\n"
        "\n"
        "payload dump:\n"
        "     0:   68656C6C 6F2C2077 6F726C64 21203031     |hello, world! 01|\n"
        "    16:   32333435 36373839                       |23456789        |\n"
        "\n";
    // The message type can be read in the first header word: 07CF is 1999.
    const std::string head =
        "\nheader dump:\n"
        "     0:   010607CF 0000002C 000B0105 00000000     |.......,........|\n"
        "    16:   00000000                                |....            |\n"
        "\nheader contents:\n----------------\n" +
        oneLine(prolog);

    // Both calls share the same head and body; asking for contents only appends a section. For a
    // type without a decoder that section is a fixed placeholder line.
    EXPECT_EQ(head + body, dump(prolog, payload, false));
    EXPECT_EQ(head + body + "payload contents:\n-----------------\n"
                            "TBD: add message to MessageUtil::MessageHexDumper\n",
              dump(prolog, payload, true));
}

// Secrets never reach the text: the encrypted authorization value is
// masked, and a message carrying it or the authorized-user option shows its
// payload only by length, also when decoding is asked for.
TEST_F(MessageHexDumperTest, MasksSecrets)
{
    // Eight characters, to fill the two words that addOption is told to take.
    const std::string secret = "S3CR3T!!";
    const foundation::Blob payload = blobOf(&d_factory, "password=hunter2");
    // Only option 4 has its own value masked. The value of option 13 stays visible, yet its
    // presence hides the payload just the same.
    const struct {
        int d_type;
        std::string d_options;
    } k_CASES[] = {
        {4,
         "\noptions dump:\n"
         "option: PROTOCOL_ENCRYPTED_AUTH_INFO(4) payloadLen: 8\n"
         "****\n"},
        {13,
         "\noptions dump:\n"
         "option: PROTOCOL_OPTION_AUTH_USER_INFO(13) payloadLen: 8\n"
         "     0:   53334352 33542121                       |S3CR3T!!        |\n"
         "\n"},
    };
    for (const auto& c : k_CASES) {
        // One type without a decoder, one protocol message and one tick message, so the masking is
        // checked ahead of different decoding paths.
        for (const int type : {1999, 1292, 965}) {
            SCOPED_TRACE(::testing::Message() << c.d_type << " in " << type);
            MessageProlog prolog(static_cast<std::uint16_t>(type), 0);
            ASSERT_TRUE(prolog.addOption(static_cast<std::uint16_t>(c.d_type), secret.data(), 2));
            for (const bool contents : {false, true}) {
                const std::string text = dump(prolog, payload, contents);
                // The exact match up to the end of the text also shows that no "payload contents"
                // section follows when contents is true.
                EXPECT_EQ(c.d_options + "payload dump:\npayloadLen: 16\n\n", fromOptions(text));
                EXPECT_EQ(std::string::npos, text.find("hunter2"));
                EXPECT_EQ(std::string::npos, text.find("68756E74"));
            }
        }
    }

    // Other options leave the payload in view.
    MessageProlog plain(1999, 0);
    // Same type and payload as in a masked case, with only the option number changed, so the
    // option is what decides the masking.
    ASSERT_TRUE(plain.addOption(12, secret.data(), 2));
    EXPECT_NE(std::string::npos, dump(plain, payload, false).find("|password=hunter2|"));
}

TEST_F(MessageHexDumperTest, DecodesProtocolMessagesByType)
{
    protocol::Close close;
    close.streamHandleList().push_back(5);
    foundation::Blob payload(&d_factory);
    {
        // The inner block ends the stream buffer's life before the payload is dumped.
        foundation::OutBlobStreamBuf out(&payload);
        ASSERT_EQ(0, MessageUtil::encodePayload(&out, MessageUtil::e_BER, close));
    }
    std::ostringstream printed;
    close.print(printed, 0, 4);

    MessageProlog ber(1292, 0);
    // The decoder takes the encoding from the prolog. Without this line the same bytes fail to
    // decode, as the second half of the test shows.
    ber.setPayloadEncoding(MessageUtil::e_BER);
    const std::string text = dump(ber, payload, true);
    const std::string tail = "payload contents:\n-----------------\n" + printed.str();
    // Guards the subtraction below: the sizes are unsigned, so a shorter text would wrap around to
    // a huge offset.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));

    // Undecodable: the decoder's failure line.
    MessageProlog unset(1292, 0);
    const std::string failed = dump(unset, payload, true);
    EXPECT_EQ("payload contents:\n-----------------\ndecoding failed rc: -1\n",
              failed.substr(failed.find("payload contents:")));

    // Subscription data prints its events after the payload's hex dump.
    MessageProlog data(1213, 0);
    const std::string withEvents = dump(data, payload, true);
    // The expected text stops just before the number of events, so the count itself is left open.
    // The dump without contents must be an exact prefix of the one with contents.
    const std::string head = dump(data, payload, false) + "payload contents:\n-----------------\n numEvents: ";
    EXPECT_EQ(head, withEvents.substr(0, head.size()));
}

std::string ticksOf(const std::string& text)
{
    const std::string marker = "payload contents:\n-----------------\n";
    const std::size_t at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

// Each tick has a 24-byte base whose last word gives the number of extension words in its upper
// half: 0x0011 is 17, so 24 + 17 * 4 = 92 bytes, and 0x0004 gives 24 + 16 = 40. The first word's
// 12 prints as 12 rather than 18, so monId is shown in hexadecimal, while time 0x64 prints as 100.
TEST_F(MessageHexDumperTest, DumpsLegacyTicks)
{
    // A market-depth tick (extended, 17 extension words: 92 bytes): BID,
    // level 1 at IBM 1.0 with size 7, level 2 not available in price and
    // size, level 3 at IBM -2.5 with size -3, levels 4 and 5 zero.
    const std::string depth = bytesFromHex(
        "08000012 00000000 00000000 00009C00 00000064 00110000 00000000 00000002"
        "41100000 00000007 00000000"
        "C8400000 C0000000 00000000"
        "C1280000 FFFFFFFD 00000000"
        "00000000 00000000 00000000"
        "00000000 00000000 00000000");
    // An extended tick of 40 bytes (4 extension words): type 4, value 1.5
    // in host order, size -1, time 5. Its fields: at byte 4 the value bytes
    // read as a field, at byte 24 a STRING "ab\x01d" (id 16), at byte 32 a
    // ULONG 0xFFFFFFFE (id 17).
    const float value = 1.5f;
    // The explicit length keeps the zero bytes of the float. 1.5f is 0x3FC00000, stored as 00 00
    // C0 3F on a little-endian host; read as a field header this is datatype 0, length 0 and id
    // 0xC03F, the 49215 expected below.
    const std::string valueBytes(reinterpret_cast<const char*>(&value), 4);
    // A field header is one byte of datatype, one byte of data length and two bytes of id: 02 04
    // 0010 is a string of 4 bytes with id 16. The 0x01 inside the string is unprintable and comes
    // out as an asterisk.
    const std::string extended = bytesFromHex("08000001") + valueBytes +
                                 bytesFromHex("FFFFFFFF 00000400 00000005 00040000") +
                                 bytesFromHex("02040010 61620164 08040011 FFFFFFFE");
    // A leading word holds the number of ticks, and the ticks follow without gaps. With four-byte
    // buffers each tick spans many of them.
    const foundation::Blob payload =
        blobOf(&d_factory, bytesFromHex("00000002") + depth + extended);
    MessageProlog prolog(965, 0);
    EXPECT_EQ(" numTicks: 2\n"
              "     type: market depth BID monId: 12 time: 100\n"
              "     1: [1/7]  2: [N.A/N.A]  3: [-2.5/-3]  4: [0/0]  5: [0/0]\n"
              "     type: 4 monId: 1 value: 1.5 size: -1 time: 5 tickSize: 40 extendedSize: 16\n"
              "         fieldId: 49215 datatype: UNKNOWN format: LARGE_FORMAT datalength: 0"
              " data: TBD \n"
              "         fieldId: 16 datatype: STRING_TYPE format: LARGE_FORMAT datalength: 4"
              " data: ab*d\n"
              "         fieldId: 17 datatype: ULONG_TYPE format: LARGE_FORMAT datalength: 4"
              " data: 4294967294\n"
              "\n",
              ticksOf(dump(prolog, payload, true)));
}

}  // namespace
}  // namespace qvlink::api::messageHexDumperTest
