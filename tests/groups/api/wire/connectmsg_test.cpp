// The connect message of the session negotiation (load by length, write
// results, the bytes against Python's struct), the version text both ways,
// and the legacy header reader over buffer chains.

#include "groups/api/wire/connectmsg.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/pooledbufferchain.h"
#include "testing/countingallocator.h"
#include "testing/judge.h"

namespace {

using qvlink::api::ConnectMsg;

// Bytes 0-23 with the given fields, then (when `withLength`) N and `text`.
std::string wireMessage(std::uint32_t pid, std::uint32_t kind, std::uint32_t serial,
                        std::uint32_t product, bool withLength, std::uint32_t n,
                        const std::string& text)
{
    std::string bytes;
    // Appends a number big-endian, highest byte first: 4242 = 0x1092 becomes 00 00 10 92.
    auto word = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
        }
    };
    word(0);
    word(pid);
    word(kind);
    word(0);
    word(serial);
    word(product);
    // n is written as given and not derived from the text, so a caller can build messages whose
    // announced length disagrees with the bytes that follow.
    if (withLength) {
        word(n);
        bytes += text;
    }
    return bytes;
}

TEST(ConnectMsgTest, LoadByLength)
{
    struct Case {
        const char* d_label;
        std::string d_bytes;
        int d_result;
        std::uint32_t d_pid;
        std::string d_text;
    };
    const std::string fixed = wireMessage(4242, 16, 77, 9, false, 0, "");
    // The results follow the length: below 24 gives -1, except for an empty message, which loads
    // as an empty object; 25 to 27 bytes cut the N word short and give -2; an N larger than the
    // bytes after it gives -3. In the 30-byte case N is 5 with 30 - 28 = 2 bytes left. An N with
    // the top bit set must not pass as a negative number that is smaller than the rest.
    const Case cases[] = {
        {"length 0", "", 0, 0, ""},
        {"length 23", fixed.substr(0, 23), -1, 0, ""},
        {"length 24", fixed, 0, 4242, ""},
        {"length 26", fixed + std::string(2, '\0'), -2, 0, ""},
        {"length 27", fixed + std::string(3, '\0'), -2, 0, ""},
        {"length 28, N = 0", wireMessage(4242, 16, 77, 9, true, 0, ""), 0, 4242, ""},
        {"length 30, N = 5", wireMessage(4242, 16, 77, 9, true, 5, "ab"), -3, 0, ""},
        {"length 33, N = 5", wireMessage(4242, 16, 77, 9, true, 5, "A:1\r\n"), 0, 4242, "A:1\r\n"},
        {"bytes after the text are ignored", wireMessage(1, 1, 2, 3, true, 2, "xyzzy"), 0, 1, "xy"},
        {"N with the top bit set", wireMessage(1, 1, 2, 3, true, 0x80000000U, "xy"), -3, 0, ""},
        {"N = 0xFFFFFFFF", wireMessage(1, 1, 2, 3, true, 0xFFFFFFFFU, "xy"), -3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_label);
        ConnectMsg message;
        // Old values make a partial load visible. After a failure the fields are expected to be 0
        // and empty, not 99 and "old", even where the first 24 bytes were complete.
        message.setProcessId(99);  // a load replaces everything
        message.setFeatureText("old");
        EXPECT_EQ(c.d_result, message.load(c.d_bytes.data(), static_cast<int>(c.d_bytes.size())));
        EXPECT_EQ(c.d_pid, message.processId());
        EXPECT_EQ(c.d_text, std::string(message.featureText()));
    }

    ConnectMsg message;
    const std::string full = wireMessage(4242, 1, 77, 11, true, 3, "a:b");
    ASSERT_EQ(0, message.load(full.data(), static_cast<int>(full.size())));
    EXPECT_EQ(4242U, message.processId());
    EXPECT_EQ(1U, message.messageKind());
    EXPECT_EQ(77U, message.serialNumber());
    EXPECT_EQ(11U, message.productType());
}

// The encoded bytes against Python's struct; a too-small capacity writes
// nothing.
TEST(ConnectMsgTest, WriteMatchesStructAndRefusesSmallBuffers)
{
    // The '>' in the format gives big-endian words without alignment gaps. The first line has six
    // words and no N, as an empty text is sent without its length word; the second has seven words
    // and the text.
    std::string judged;
    ASSERT_TRUE(testing_support::runPython(
        "import struct\n"
        "print(struct.pack('>6I', 0, 4242, 1, 0, 12345, 7).hex())\n"
        "t = b'HOSTNAME: h1\\r\\n'\n"
        "print((struct.pack('>7I', 0, 4242, 16, 0, 12345, 7, len(t)) + t).hex())\n",
        &judged));
    const auto lines = testing_support::splitLines(judged);
    ASSERT_EQ(2U, lines.size());

    ConnectMsg message;
    message.setProcessId(4242);
    message.setMessageKind(ConnectMsg::e_CONNECTASK);
    message.setSerialNumber(12345);
    message.setProductType(7);
    char buffer[64];
    // The fill pattern shows whether a refused write touched the buffer: after the attempt with
    // capacity 23 the first byte must still be 0x5A.
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(24, message.encodedLength());
    EXPECT_EQ(0, message.write(buffer, 23));
    EXPECT_EQ(static_cast<char>(0x5A), buffer[0]);
    ASSERT_EQ(24, message.write(buffer, 24));
    EXPECT_EQ(lines[0][0], testing_support::toHex(std::string(buffer, 24)));

    message.setMessageKind(ConnectMsg::e_CONNECTGRANT);
    message.setFeatureText("HOSTNAME: h1\r\n");
    // Seven words and 14 characters make 28 + 14 = 42. A capacity of 41 is refused as a whole
    // instead of cutting the text, and with 64 the return value is still the 42 bytes used.
    EXPECT_EQ(42, message.encodedLength());
    EXPECT_EQ(0, message.write(buffer, 41));
    ASSERT_EQ(42, message.write(buffer, 64));
    EXPECT_EQ(lines[1][0], testing_support::toHex(std::string(buffer, 42)));

    // And back.
    ConnectMsg loaded;
    ASSERT_EQ(0, loaded.load(buffer, 42));
    EXPECT_EQ("HOSTNAME: h1\r\n", std::string(loaded.featureText()));
    EXPECT_EQ(16U, loaded.messageKind());
}

TEST(ConnectMsgTest, TextUsesTheGivenAllocator)
{
    testing_support::CountingAllocator allocator;
    {
        // The 200 characters are too long for the in-object storage of common string types, so
        // they need an allocation. The inner scope destroys both messages before the count of
        // outstanding blocks is read.
        ConnectMsg message(&allocator);
        message.setFeatureText(std::string(200, 'x'));
        ConnectMsg copy(message, &allocator);
        EXPECT_EQ(200U, copy.featureText().size());
        EXPECT_GT(allocator.allocations(), 0U);
    }
    EXPECT_EQ(0U, allocator.outstanding());
}

TEST(VersionTextTest, FormatIsZeroFilledTo32Bytes)
{
    struct Case {
        std::uint8_t d_version[4];
        const char* d_text;
    };
    const Case cases[] = {
        {{3, 16, 0, 1}, "Version 3.16.0.1"},
        {{0, 0, 0, 0}, "Version 0.0.0.0"},
        {{255, 255, 255, 255}, "Version 255.255.255.255"},
    };
    for (const Case& c : cases) {
        char buffer[qvlink::api::k_VERSION_TEXT_NUM_BYTES];
        // Without this fill, bytes that the formatter leaves out could be zero by chance. The
        // longest text has 23 characters, so at least 9 zero bytes must follow it.
        std::memset(buffer, 0x5A, sizeof buffer);
        qvlink::api::formatVersionText(buffer, c.d_version);
        std::string expected(c.d_text);
        expected.resize(32, '\0');
        EXPECT_EQ(expected, std::string(buffer, sizeof buffer)) << c.d_text;
    }
}

TEST(VersionTextTest, Parse)
{
    struct Case {
        const char* d_label;
        std::string d_text;
        int d_length;  // -1: the text's own length
        std::uint8_t d_expected[4];
    };
    std::string zeroFilled("Version 3.16.0.1");
    zeroFilled.resize(32, '\0');
    // The first eight characters are skipped whatever they say, then up to four numbers are read
    // and each is reduced to its low byte: 300 - 256 = 44, and -1 becomes 255. Fields that are
    // absent or not numeric become 0 without stopping the ones after them. A length of 11 leaves
    // "Version 3.1", hence 3 and 1.
    const Case cases[] = {
        {"terminated, length 0", "Version 3.16.0.1", 0, {3, 16, 0, 1}},
        {"two fields", "Version 3.16", -1, {3, 16, 0, 0}},
        {"low byte", "Version 300.1.2.3", -1, {44, 1, 2, 3}},
        {"bare word", "Version", -1, {0, 0, 0, 0}},
        {"eight characters", "Version ", -1, {0, 0, 0, 0}},
        {"prefix not compared", "Release 1.2.3.4", -1, {1, 2, 3, 4}},
        {"zero-filled option value", zeroFilled, 32, {3, 16, 0, 1}},
        {"length cuts the text", "Version 3.16.0.1", 11, {3, 1, 0, 0}},
        {"leading white space", "Version  7.\t8. 9.10", -1, {7, 8, 9, 10}},
        {"not a number", "Version x.2.y.4", -1, {0, 2, 0, 4}},
        {"fifth field ignored", "Version 1.2.3.4.5", -1, {1, 2, 3, 4}},
        {"trailing text", "Version 1.2.3.4 beta", -1, {1, 2, 3, 4}},
        {"negative", "Version -1.2", -1, {255, 2, 0, 0}},
        {"long number", "Version 99999999999999999999.1", -1, {0xFF, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_label);
        // Starting from 9 shows that all four bytes are written, also those without a field in the
        // text.
        std::uint8_t version[4] = {9, 9, 9, 9};
        const int length = c.d_length < 0 ? static_cast<int>(c.d_text.size()) : c.d_length;
        qvlink::api::parseVersionText(version, c.d_text.data(), length);
        EXPECT_EQ(std::vector<int>(c.d_expected, c.d_expected + 4),
                  std::vector<int>(version, version + 4));
    }
    std::uint8_t version[4] = {9, 9, 9, 9};
    // A null text gives four zeros even with a nonzero length, so the pointer must be checked
    // before the length is used.
    qvlink::api::parseVersionText(version, nullptr, 10);
    EXPECT_EQ(std::vector<int>({0, 0, 0, 0}), std::vector<int>(version, version + 4));
}

// 99999999999999999999 mod 256 = 255: the low byte of the exact number.
TEST(VersionTextTest, LongNumberKeepsTheExactLowByte)
{
    // 10^20 is a multiple of 256, so one less leaves 255. This confirms the value that the "long
    // number" row above expects; the parser itself is not called here.
    std::string out;
    ASSERT_TRUE(testing_support::runPython("print(99999999999999999999 % 256)", &out));
    EXPECT_EQ("255\n", out);
}

class ParseMsgHeaderTest : public ::testing::Test {
  protected:
    // A chain of 8-byte buffers holding `bytes`.
    std::shared_ptr<qvlink::foundation::PooledBufferChain> chainOf(const std::string& bytes)
    {
        auto chain = d_factory.allocate(0);
        chain->append(bytes.data(), static_cast<int>(bytes.size()));
        return chain;
    }

    // Builds a header of 24 or 88 bytes whose length field is independent of that size. Byte 14
    // selects the form, nonzero for the short one. From byte 15 on each byte holds its own index,
    // so a copy that is shifted or joined wrongly at a buffer boundary shows.
    static std::string header(std::uint32_t type, std::uint32_t length, bool isShort)
    {
        std::string bytes(isShort ? 24 : 88, '\0');
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>(type >> (24 - 8 * i));
            bytes[4 + i] = static_cast<char>(length >> (24 - 8 * i));
        }
        bytes[14] = isShort ? 1 : 0;
        for (std::size_t i = 15; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i);
        }
        return bytes;
    }

    // With 8-byte buffers even a short header spans at least three of them, so the reader has to
    // gather its bytes across boundaries.
    qvlink::foundation::PooledBufferChainFactory d_factory{8};
};

TEST_F(ParseMsgHeaderTest, ResultsByAvailableBytesAndLength)
{
    struct Case {
        const char* d_label;
        std::string d_bytes;
        int d_offset;
        int d_result;
        int d_copied;  // header bytes expected in the output
    };
    const std::string longHeader = header(984, 88, false);
    const std::string shortHeader = header(1208, 40, true);
    // A positive result is the number of bytes still missing, found in two stages. Byte 14 counts
    // only once 24 bytes are there, so 10 bytes give 24 - 10 = 14; a long form with 24 bytes then
    // gives 88 - 24 = 64. The last row has the same 24 bytes but a length of 50 and gives -1: a
    // bad length is refused before more is asked for.
    const Case cases[] = {
        {"nothing", "", 0, 24, 0},
        {"10 bytes", longHeader.substr(0, 10), 0, 14, 0},
        {"23 bytes", longHeader.substr(0, 23), 0, 1, 0},
        {"long form, 24 bytes", longHeader.substr(0, 24), 0, 64, 0},
        {"long form, 87 bytes", longHeader.substr(0, 87), 0, 1, 0},
        {"long form", longHeader, 0, 0, 88},
        {"long form at an offset", "abc" + longHeader + "tail", 3, 0, 88},
        {"short form", shortHeader, 0, 0, 24},
        {"short form at an offset", "12345" + shortHeader, 5, 0, 24},
        {"length below 24", header(984, 23, true), 0, -1, 0},
        {"long form, length below 88", header(984, 87, false), 0, -1, 0},
        {"long form, length below 88, 24 bytes", header(984, 50, false).substr(0, 24), 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_label);
        auto chain = chainOf(c.d_bytes);
        unsigned char out[88];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.d_result, qvlink::api::parseMsgHeader(out, *chain, c.d_offset));
        if (c.d_copied > 0) {
            EXPECT_EQ(c.d_bytes.substr(static_cast<std::size_t>(c.d_offset),
                                       static_cast<std::size_t>(c.d_copied)),
                      std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(c.d_copied)));
            if (c.d_copied == 24) {
                EXPECT_EQ(0xEE, out[24]);  // nothing beyond the short header
            }
        }
        // A null output must give the same result, so the reader can also be used just to test
        // whether a header is complete.
        EXPECT_EQ(c.d_result, qvlink::api::parseMsgHeader(nullptr, *chain, c.d_offset));
    }
}

// The fixture bytes of a legacy ALIVE written with xxd from hexadecimal.
TEST_F(ParseMsgHeaderTest, ReadsAnXxdFixture)
{
    // The pieces are 4 + 4 + 16 + 4 + 24 + 4 + 3 = 59 bytes, which puts bb at 24, the 9 at 55 and
    // the text at 56. Byte 14 is zero, so this is the long form with 88 header bytes.
    const std::string hex = "000003d8" "00000058" + std::string(32, '0') + "bbbb0106" +
                            std::string(48, '0') + "00000009" "486920";
    int status = -1;
    const std::string bytes =
        testing_support::runCommand("printf '%s' '" + hex + "' | xxd -r -p", &status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(59U, bytes.size());
    // 59 + 29 = 88: without the added zeros the reader would ask for 29 more bytes.
    auto chain = chainOf(bytes + std::string(29, '\0'));
    unsigned char out[88];
    ASSERT_EQ(0, qvlink::api::parseMsgHeader(out, *chain, 0));
    EXPECT_EQ(0xBB, out[24]);
    EXPECT_EQ(0x06, out[27]);
    EXPECT_EQ(9, out[55]);
    EXPECT_EQ('H', out[56]);
}

}  // namespace
