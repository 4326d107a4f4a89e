// The message prolog: the default image, version rules, payload length and
// padding, options (add, find, remove, the 65535-word limit), context ids,
// growth onto the heap, copies, the loads of the long and short forms with
// their failures and TRACE texts, header validation and the print.
// Expected images come from Python's struct module and from hex turned into
// bytes by xxd.

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/pooledbufferchain.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/wirenames.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"

namespace qvlink::api {
namespace {

using testing_support::bytesFromHex;
using testing_support::CountingAllocator;
using testing_support::runInChild;
using testing_support::runPython;
using testing_support::toHex;

// Copies numBytes() bytes out of the prolog into a string. The length is explicit because the
// image is full of zero bytes, and since the string is a copy, a test can take it before a change
// and compare it afterwards.
std::string imageOf(const MessageProlog& prolog)
{
    return std::string(reinterpret_cast<const char*>(prolog.data()),
                       static_cast<std::size_t>(prolog.numBytes()));
}

// Comparing hex text instead of raw bytes makes a failed expectation readable, with two characters
// per byte, so byte 20 of the image starts at character 40.
std::string hexOf(const MessageProlog& prolog)
{
    return toHex(imageOf(prolog));
}

// Runs a Python script that prints "name hex" lines and returns the map.
std::vector<std::pair<std::string, std::string>> pythonImages(const std::string& body)
{
    // The helpers rebuild the wire layout without using MessageProlog. hdr packs the 20 byte fixed
    // header, with the padding in the top two bits of byte 10 and the context word count below it,
    // so padding 3 and count 1 give 0xC1. Its packet argument is in bytes, while prolog and header
    // are in 32-bit words. opt writes a length that includes the option's own header word: opt(9,
    // [1]) has length 2. The body is appended after the helpers and can call them.
    const std::string script =
        "import struct\n"
        "def hdr(major, minor, mtype, packet, prolog, count, padding, header, code,\n"
        "        enc=0, flags=0):\n"
        "    return struct.pack('>BBHIHBBIBBH', major, minor, mtype, packet, prolog,\n"
        "                       (padding << 6) | count, header, code, enc, 0, flags)\n"
        "def opt(t, words):\n"
        "    return struct.pack('>HH', t, len(words) + 1) + b''.join(\n"
        "        struct.pack('>I', w) for w in words)\n"
        "def word(w):\n"
        "    return struct.pack('>I', w)\n" +
        body;
    std::string output;
    // An EXPECT is used because ASSERT macros need a function that returns void. If the script
    // fails, its output is attached and parsing goes on with whatever was printed.
    EXPECT_TRUE(runPython(script, &output)) << output;
    std::vector<std::pair<std::string, std::string>> images;
    // Lines that don't split into exactly two fields are dropped. The pairs stay in script order
    // and repeated names are kept, so table tests can name each line 'x' and match results to
    // cases by index, after checking that the counts agree.
    for (const auto& line : testing_support::splitLines(output)) {
        if (line.size() == 2) {
            images.emplace_back(line[0], line[1]);
        }
    }
    return images;
}

// Evaluates one Python bytes expression built from the helpers and returns its hex. When nothing
// usable was printed the result is empty, so the caller's comparison fails instead of indexing an
// empty vector.
std::string pythonImage(const std::string& expression)
{
    const auto images = pythonImages("print('x', (" + expression + ").hex())\n");
    return images.empty() ? std::string() : images[0].second;
}

// Written out by hand as a second reference beside the Python image. Byte 7 is 0x18, a packet of
// 24 bytes; bytes 8 and 9 give a prolog of 6 words; byte 10 holds padding 0 and one context word;
// byte 11 gives a header of 5 words. The last four bytes are the context id.
const unsigned char k_DEFAULT_BYTES[24] = {0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18,
                                           0x00, 0x06, 0x01, 0x05, 0, 0, 0, 0,
                                           0,    0,    0,    0,    0, 0, 0, 0};

std::string defaultImage()
{
    // The size must be passed, because the string would otherwise end at the first zero byte,
    // after two characters.
    return std::string(reinterpret_cast<const char*>(k_DEFAULT_BYTES), sizeof k_DEFAULT_BYTES);
}

std::uint32_t wordValue(const unsigned char* p)
{
    // Each byte is widened to 32 bits before it is shifted, so a first byte of 0x80 or more
    // doesn't run into the sign bit of an int. Reading byte by byte also works at unaligned
    // positions.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// The big-endian bytes of the words.
std::string wordsBytes(std::initializer_list<std::uint32_t> words)
{
    std::string bytes;
    for (std::uint32_t w : words) {
        // Takes the highest byte first: 0x41424344 gives 41 42 43 44 on a host of either byte
        // order. The shift has to be signed, since the loop ends when it drops from 0 to -8.
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((w >> shift) & 0xFF));
        }
    }
    return bytes;
}

// Lists type and value word count for each option in image order. The header word isn't counted,
// so an option whose length field is 4 is listed with 3 words. An empty prolog gives an empty
// vector, because begin() equals endOptions().
std::vector<std::pair<int, int>> optionsOf(const MessageProlog& prolog)
{
    std::vector<std::pair<int, int>> options;
    // The end is taken once, so the prolog must not change during the walk; adding or removing an
    // option would move the end.
    const OptionIterator end = prolog.endOptions();
    for (OptionIterator it = prolog.begin(); !(it == end); ++it) {
        options.emplace_back(it.type(), it.numWords());
    }
    return options;
}

// Goes through operator<<, which gives the one-line form that print produces for level 0 and a
// negative spacesPerLevel.
std::string printed(const MessageProlog& prolog)
{
    std::ostringstream out;
    out << prolog;
    return out.str();
}

// ---- Construction and the header ----------------------------------------

TEST(MessagePrologConstruction, TheDefaultImageIs24Bytes)
{
    const MessageProlog prolog;
    // The default is held against two independent references, the handwritten bytes and Python's
    // packing, before the accessors are checked one field at a time.
    EXPECT_EQ(toHex(defaultImage()), hexOf(prolog));
    EXPECT_EQ(pythonImage("hdr(1, 6, 0, 24, 6, 1, 0, 5, 0) + word(0)"), hexOf(prolog));
    EXPECT_EQ(1, prolog.majorVersion());
    EXPECT_EQ(6, prolog.minorVersion());
    EXPECT_EQ(0, prolog.messageType());
    EXPECT_EQ(0u, prolog.serviceCode());
    EXPECT_EQ(24u, prolog.packetNumBytes());
    EXPECT_EQ(6, prolog.prologNumWords());
    EXPECT_EQ(5, prolog.headerNumWords());
    EXPECT_EQ(1, prolog.contextIdNumWords());
    EXPECT_EQ(0u, prolog.contextId());
    EXPECT_EQ(0u, prolog.payloadNumBytes());
    EXPECT_EQ(0, prolog.payloadPadding());
    EXPECT_EQ(0, prolog.payloadEncoding());
    EXPECT_EQ(0, prolog.flags());
    EXPECT_EQ(0, prolog.leadingFlags());
    EXPECT_EQ(0, prolog.numOptions());
    EXPECT_TRUE(prolog.begin() == prolog.endOptions());
    // With no options, begin() still points just behind the context id: 5 header words and 1
    // context word are 24 bytes.
    EXPECT_EQ(prolog.data() + 24, prolog.begin().position());
}

TEST(MessagePrologConstruction, VersionRules)
{
    // Of these pairs just 1.0 is changed, to 1.6. 1.5 and 2.0 stay as given, which shows that
    // neither a lower minor nor a minor of 0 is enough by itself, and 0.0 isn't replaced by a
    // default.
    const struct {
        int d_major;
        int d_minor;
        int d_expectedMajor;
        int d_expectedMinor;
    } k_CASES[] = {{1, 0, 1, 6}, {1, 5, 1, 5}, {2, 0, 2, 0}, {1, 6, 1, 6}, {0, 0, 0, 0}};
    for (const auto& c : k_CASES) {
        const MessageProlog prolog(c.d_major, c.d_minor, 984, 9);
        EXPECT_EQ(c.d_expectedMajor, prolog.majorVersion()) << c.d_major << "." << c.d_minor;
        EXPECT_EQ(c.d_expectedMinor, prolog.minorVersion()) << c.d_major << "." << c.d_minor;
        EXPECT_EQ(984, prolog.messageType());
        EXPECT_EQ(9u, prolog.serviceCode());
        EXPECT_EQ(24u, prolog.packetNumBytes());
    }
    // The constructor without a version gives 1.6. The arguments are the message type and then the
    // service code, as the Python image confirms with 951 in the type field and 9 in the code
    // field.
    const MessageProlog typed(951, 9);
    EXPECT_EQ(pythonImage("hdr(1, 6, 951, 24, 6, 1, 0, 5, 9) + word(0)"), hexOf(typed));
}

TEST(MessagePrologHeader, PayloadLengthAndPadding)
{
    // The payload is rounded up to whole words and the packet length includes that padding. For 5
    // bytes the packet is 24 + 8 = 32 with padding 3, and reading back gives 32 - 24 - 3 = 5. For
    // 1000001 the rounded size is 1000004, so the packet is 1000028. A payload of 0 or a multiple
    // of 4 gets no padding.
    const struct {
        std::uint32_t d_payload;
        std::uint32_t d_packet;
        int d_padding;
    } k_CASES[] = {{0, 24, 0}, {1, 28, 3}, {2, 28, 2}, {3, 28, 1}, {4, 28, 0},
                   {5, 32, 3}, {7, 32, 1}, {8, 32, 0}, {1000001, 1000028, 3}};
    for (const auto& c : k_CASES) {
        MessageProlog prolog;
        prolog.setPayloadNumBytes(c.d_payload);
        EXPECT_EQ(c.d_packet, prolog.packetNumBytes()) << c.d_payload;
        EXPECT_EQ(c.d_padding, prolog.payloadPadding()) << c.d_payload;
        EXPECT_EQ(c.d_payload, prolog.payloadNumBytes()) << c.d_payload;
        // Padding and context word count share byte 10, so a setter that wrote the whole byte
        // would lose the count.
        EXPECT_EQ(1, prolog.contextIdNumWords()) << "the padding bits leave the count alone";
    }
    MessageProlog prolog;
    prolog.setPayloadNumBytes(5);
    EXPECT_EQ(pythonImage("hdr(1, 6, 0, 32, 6, 1, 3, 5, 0) + word(0)"), hexOf(prolog));

    // Options and context ids leave the payload length as it is, before or
    // after they are added.
    const unsigned char value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Two value words and the option header are 12 bytes, so the packet grows from 32 to 44.
    // Prolog and packet grow by the same amount, which keeps the derived payload length at 5.
    ASSERT_TRUE(prolog.addOption(9, value, 2));
    EXPECT_EQ(44u, prolog.packetNumBytes());
    EXPECT_EQ(5u, prolog.payloadNumBytes());
    const std::uint32_t words[] = {7, 8};
    // One more context word makes the prolog 10 words and the packet 48 bytes; 48 - 40 - 3 is
    // still 5.
    prolog.setContextId(words, 2);
    EXPECT_EQ(5u, prolog.payloadNumBytes());
    EXPECT_EQ(3, prolog.payloadPadding());
    // Going from 5 to 8 bytes must clear the old padding of 3. If it stayed, the payload would
    // read back as 5, even with the right packet length.
    prolog.setPayloadNumBytes(8);
    EXPECT_EQ(prolog.numBytes() + 8u, prolog.packetNumBytes());
    EXPECT_EQ(0, prolog.payloadPadding());
}

TEST(MessagePrologHeader, SettersWriteTheirBytesInPlace)
{
    MessageProlog prolog;
    prolog.setMessageType(1214);
    prolog.setServiceCode(0x89ABCDEF);
    prolog.setFlags(0x0011);
    prolog.setPayloadEncoding(2);
    // The whole image is compared, so a setter that also touched a neighbouring field would show
    // up. The type is in bytes 2 and 3, the service code in 12 to 15, the encoding in 16 and the
    // flags in 18 and 19.
    EXPECT_EQ(pythonImage("hdr(1, 6, 1214, 24, 6, 1, 0, 5, 0x89ABCDEF, 2, 0x11) + word(0)"),
              hexOf(prolog));
    EXPECT_EQ(1214, prolog.messageType());
    EXPECT_EQ(0x89ABCDEFu, prolog.serviceCode());
    EXPECT_EQ(0x0011, prolog.flags());
    EXPECT_EQ(2, prolog.payloadEncoding());

    // The encoding changes bits 0-3 of byte 16 only.
    std::string bytes = defaultImage();
    // Bits are set in the upper half of byte 16 and in byte 17 through a load, since the setters
    // used here don't reach them.
    bytes[16] = static_cast<char>(0xA5);
    bytes[17] = 0x33;
    ASSERT_EQ(24, prolog.load(bytes.data(), bytes.size()));
    // The value 0x12 is cut to its low four bits, 2, and the upper half of the byte stays 0xA,
    // which gives 0xA2.
    prolog.setPayloadEncoding(0x12);
    EXPECT_EQ(0xA2, prolog.data()[16]);
    EXPECT_EQ(0x33, prolog.data()[17]);
}

TEST(MessagePrologHeader, SetHeaderDropsOptionsAndExtraContextWords)
{
    // Three context words, an option, flags and an encoding are set first, so that a field
    // setHeader failed to reset would leave a trace in the image.
    MessageProlog prolog(1213, 4);
    const std::uint32_t words[] = {1, 2, 3};
    prolog.setContextId(words, 3);
    ASSERT_TRUE(prolog.addOption(2, wordsBytes({1}).data(), 1));
    prolog.setFlags(3);
    prolog.setPayloadEncoding(2);

    // The last argument is the payload length: 6 bytes take 8 with padding 2, so the packet is 24
    // + 8 = 32. Version 1.0 becomes 1.6 here just as in the constructor, and the comparison also
    // needs flags, encoding and context id to be back at 0.
    prolog.setHeader(1, 0, 1215, 77, 6);
    EXPECT_EQ(pythonImage("hdr(1, 6, 1215, 32, 6, 1, 2, 5, 77) + word(0)"), hexOf(prolog));
    EXPECT_EQ(0, prolog.numOptions());

    // A second call starts from scratch too: version 3.7 is kept and the padding of 2 from the
    // previous call is gone.
    prolog.setHeader(3, 7, 1, 2, 0);
    EXPECT_EQ(pythonImage("hdr(3, 7, 1, 24, 6, 1, 0, 5, 2) + word(0)"), hexOf(prolog));
}

// ---- Options --------------------------------------------------------------

TEST(MessagePrologOptions, AddFindAndWalk)
{
    MessageProlog prolog;
    const std::string first = wordsBytes({0x41424344, 0x45464748, 0x494A4B4C});
    ASSERT_TRUE(prolog.addOption(9, first.data(), 3));
    EXPECT_EQ(10, prolog.prologNumWords());
    EXPECT_EQ(40u, prolog.packetNumBytes());
    EXPECT_EQ(0u, prolog.payloadNumBytes());
    EXPECT_EQ(1, prolog.numOptions());
    // Byte 24 is where the first option starts. Type 9 is followed by length 4, which is three
    // value words plus the header word.
    EXPECT_EQ("00090004", toHex(imageOf(prolog).substr(24, 4)));
    EXPECT_EQ(pythonImage("hdr(1, 6, 0, 40, 10, 1, 0, 5, 0) + word(0) + "
                          "opt(9, [0x41424344, 0x45464748, 0x494A4B4C])"),
              hexOf(prolog));

    const std::string second = wordsBytes({0x01020304});
    ASSERT_TRUE(prolog.addOption(2, second.data(), 1));
    ASSERT_TRUE(prolog.addOption(9, second.data(), 1));
    // An option without a value is a bare header word of length 1. The total is then 40 + 8 + 8 +
    // 4 = 60 bytes, or 15 words.
    ASSERT_TRUE(prolog.addOption(4097, nullptr, 0));
    EXPECT_EQ(4, prolog.numOptions());
    EXPECT_EQ(pythonImage("hdr(1, 6, 0, 60, 15, 1, 0, 5, 0) + word(0) + "
                          "opt(9, [0x41424344, 0x45464748, 0x494A4B4C]) + "
                          "opt(2, [0x01020304]) + opt(9, [0x01020304]) + opt(4097, [])"),
              hexOf(prolog));
    // Options are appended, not sorted, and a second option of type 9 neither replaces the first
    // nor is refused.
    const std::vector<std::pair<int, int>> expected = {{9, 3}, {2, 1}, {9, 1}, {4097, 0}};
    EXPECT_EQ(expected, optionsOf(prolog));

    // The first option of a type in image order.
    const OptionIterator found = prolog.findOption(9);
    EXPECT_TRUE(found == prolog.begin());
    EXPECT_EQ(3, found.numWords());
    EXPECT_EQ(0, std::memcmp(found.value(), first.data(), 12));
    EXPECT_EQ(0, std::memcmp(prolog.findOption(2).value(), second.data(), 4));
    // A type that isn't present gives the end position, so callers must compare with endOptions()
    // before they use the value.
    EXPECT_TRUE(prolog.findOption(3) == prolog.endOptions());

    // A null position.
    const OptionIterator null;
    // Reading type and word count from a default-constructed iterator is allowed and gives 0 for
    // both.
    EXPECT_EQ(0, null.type());
    EXPECT_EQ(0, null.numWords());
}

TEST(MessagePrologOptions, ThePrologStaysWithin65535Words)
{
    MessageProlog prolog;
    // 6 words + one option of 65524 words = 65530 words.
    ASSERT_TRUE(prolog.addOption(4098, nullptr, 65523));
    ASSERT_EQ(65530, prolog.prologNumWords());

    // The refused addition is tried on a copy, so the original still has 65530 words for the exact
    // fit below.
    MessageProlog refused(prolog);
    // Five value words and a header would make 65530 + 6 = 65536, one more than the 16-bit length
    // field can hold. The refusal must come before anything is written, which the equal images
    // check.
    EXPECT_FALSE(refused.addOption(9, nullptr, 5));
    EXPECT_EQ(imageOf(prolog), imageOf(refused));
    EXPECT_EQ(1, refused.numOptions());

    // Four value words and a header fill the limit exactly: 65530 + 5 = 65535. The packet length
    // is then 262140 bytes.
    EXPECT_TRUE(prolog.addOption(9, nullptr, 4));
    EXPECT_EQ(65535, prolog.prologNumWords());
    EXPECT_EQ(65535u * 4, prolog.packetNumBytes());
    EXPECT_EQ(2, prolog.numOptions());
    // Even an option without a value needs its header word, so a full prolog refuses it.
    EXPECT_FALSE(prolog.addOption(9, nullptr, 0));
    EXPECT_EQ(65535, prolog.prologNumWords());
}

TEST(MessagePrologOptions, RemovingTheMiddleOfThreeKeepsTheOrder)
{
    MessageProlog prolog;
    // A payload with padding is set first, because removing an option has to shrink the packet
    // without disturbing either.
    prolog.setPayloadNumBytes(3);
    const std::string value = wordsBytes({0x11111111, 0x22222222, 0x33333333});
    ASSERT_TRUE(prolog.addOption(1, value.data(), 1));
    ASSERT_TRUE(prolog.addOption(2, value.data(), 2));
    ASSERT_TRUE(prolog.addOption(3, value.data(), 3));
    // The three options take 2 + 3 + 4 words, so the prolog has 15 words and the packet is 60 + 4
    // = 64 bytes.
    const int words = prolog.prologNumWords();
    const std::uint32_t packet = prolog.packetNumBytes();

    OptionIterator middle = prolog.begin();
    ++middle;
    // The option behind the removed one moves into the gap, and the returned position refers to
    // it. Continue with that position; incrementing it after a removal would skip an option.
    const OptionIterator next = prolog.removeOption(middle);
    EXPECT_EQ(3, next.type());
    EXPECT_EQ(3, next.numWords());
    EXPECT_EQ(words - 3, prolog.prologNumWords());
    // The middle option has two value words and a header, 12 bytes, so the packet goes from 64 to
    // 52. The payload is still 52 - 48 - 1 = 3.
    EXPECT_EQ(packet - 12, prolog.packetNumBytes());
    EXPECT_EQ(3u, prolog.payloadNumBytes());
    EXPECT_EQ(2, prolog.numOptions());
    EXPECT_EQ(pythonImage("hdr(1, 6, 0, 52, 12, 1, 1, 5, 0) + word(0) + "
                          "opt(1, [0x11111111]) + opt(3, [0x11111111, 0x22222222, 0x33333333])"),
              hexOf(prolog));

    // Removing the last gives the end; positions that are not an option of
    // this prolog change nothing.
    const OptionIterator afterLast = prolog.removeOption(next);
    EXPECT_TRUE(afterLast == prolog.endOptions());
    EXPECT_EQ(1, prolog.numOptions());
    const std::string before = imageOf(prolog);
    EXPECT_TRUE(prolog.removeOption(prolog.endOptions()) == prolog.endOptions());
    EXPECT_TRUE(prolog.removeOption(OptionIterator()) == prolog.endOptions());
    const MessageProlog other(prolog);
    // The copy has an equal image at another address, so a position is judged by where it points
    // and not by the option it shows.
    EXPECT_TRUE(prolog.removeOption(other.begin()) == prolog.endOptions());
    // Four bytes past the option's start is its value word. That is inside this prolog but isn't
    // the start of an option, so a plain range check wouldn't be enough.
    EXPECT_TRUE(prolog.removeOption(OptionIterator(prolog.begin().position() + 4)) ==
                prolog.endOptions());
    EXPECT_EQ(before, imageOf(prolog));
    EXPECT_EQ(1, prolog.numOptions());

    // With the last option gone, the prolog is back to 6 words: the header and one context word.
    const OptionIterator afterOnly = prolog.removeOption(prolog.begin());
    EXPECT_TRUE(afterOnly == prolog.endOptions());
    EXPECT_EQ(0, prolog.numOptions());
    EXPECT_EQ(6, prolog.prologNumWords());
}

// ---- Context id -----------------------------------------------------------

TEST(MessagePrologContextId, TwoWordsMoveTheOptions)
{
    MessageProlog prolog;
    const std::string value = wordsBytes({0x11111111});
    ASSERT_TRUE(prolog.addOption(9, value.data(), 1));
    ASSERT_TRUE(prolog.addOption(2, wordsBytes({60}).data(), 1));
    // The options' bytes are saved without the words before them, so they can be found again at a
    // different offset.
    const std::string optionsBefore = imageOf(prolog).substr(24);

    const std::uint32_t words[] = {0xAABBCCDD, 0x01020304};
    prolog.setContextId(words, 0);
    EXPECT_EQ(10, prolog.prologNumWords()) << "a count of 0 changes nothing";

    // The second context word pushes the options from byte 24 to byte 28. Prolog and packet each
    // grow by one word, to 11 words and 44 bytes, and the option bytes stay unchanged.
    prolog.setContextId(words, 2);
    EXPECT_EQ(11, prolog.prologNumWords());
    EXPECT_EQ(44u, prolog.packetNumBytes());
    EXPECT_EQ(2, prolog.contextIdNumWords());
    EXPECT_EQ(0xAABBCCDDu, prolog.contextId());
    EXPECT_EQ(optionsBefore, imageOf(prolog).substr(28));
    EXPECT_EQ(prolog.data() + 28, prolog.begin().position());
    EXPECT_EQ(2, prolog.numOptions());
    EXPECT_EQ(pythonImage("hdr(1, 6, 0, 44, 11, 2, 0, 5, 0) + word(0xAABBCCDD) + "
                          "word(0x01020304) + opt(9, [0x11111111]) + opt(2, [60])"),
              hexOf(prolog));

    // Back to one word: the options move back.
    const std::uint32_t one = 0x0000BEEF;
    // Shrinking has to close the gap again. The packet returns to 40 bytes, and the options must
    // still follow the context id directly.
    prolog.setContextId(&one, 1);
    EXPECT_EQ(pythonImage("hdr(1, 6, 0, 40, 10, 1, 0, 5, 0) + word(0xBEEF) + "
                          "opt(9, [0x11111111]) + opt(2, [60])"),
              hexOf(prolog));
    // One word over one word is replaced in place.
    const std::uint32_t another = 7;
    prolog.setContextId(&another, 1);
    EXPECT_EQ(7u, prolog.contextId());
    EXPECT_EQ(10, prolog.prologNumWords());
}

// The context id is a number stored big-endian like every header word: the
// value set is the value read back and printed, and its wire bytes are the
// number's big-endian bytes whatever the host's byte order.
TEST(MessagePrologContextId, WordsAreNumbersStoredBigEndian)
{
    // Values such as 0x12345678 have four different bytes, so a missing or doubled byte swap shows
    // at once. 0 and 0xFFFFFFFF read the same in either order and cover the ends of the range.
    const std::uint32_t ids[] = {0, 1, 0x800000, 0x800001, 0x0100FF7F, 0x12345678, 0xFFFFFFFF};
    for (const std::uint32_t id : ids) {
        SCOPED_TRACE(id);
        MessageProlog prolog(1214, 0);
        prolog.setContextId(&id, 1);
        EXPECT_EQ(id, prolog.contextId());
        EXPECT_EQ(pythonImage("hdr(1, 6, 1214, 24, 6, 1, 0, 5, 0) + word(" + std::to_string(id) +
                              ")"),
                  hexOf(prolog));
        // The space after the number is part of the search, so an id of 1 isn't satisfied by a
        // longer number that starts with 1.
        EXPECT_NE(std::string::npos,
                  printed(prolog).find("contextId = " + std::to_string(id) + " "));
        EXPECT_EQ(id, prolog.contextIdWord(0));
    }
    MessageProlog two;
    const std::uint32_t words[] = {0x00800000, 0xA0B0C0D0};
    two.setContextId(words, 2);
    // With two words, contextId() returns the first one, the same as contextIdWord(0).
    EXPECT_EQ(0x00800000u, two.contextId());
    EXPECT_EQ(0x00800000u, two.contextIdWord(0));
    EXPECT_EQ(0xA0B0C0D0u, two.contextIdWord(1));
    // Two hex characters per byte put the context id, which starts at byte 20, at character 40.
    // Its two words take 16 characters.
    EXPECT_EQ("00800000a0b0c0d0", hexOf(two).substr(40, 16));
}

// ---- Storage: inline buffer and heap block --------------------------------

TEST(MessagePrologStorage, GrowthMovesToAHeapBlockAndResetReturns)
{
    // Declared outside the inner block so that it outlives the prolog and can still be asked about
    // blocks after the prolog is destroyed.
    CountingAllocator allocator;
    {
        MessageProlog prolog(&allocator);
        EXPECT_EQ(0u, allocator.allocations()) << "an ordinary prolog uses the inline buffer";
        // 1024 bytes is the largest image that still fits the inline buffer, and the exact fit
        // must not allocate.
        ASSERT_TRUE(prolog.addOption(9, nullptr, 249));  // 24 + 1000 = 1024 bytes
        EXPECT_EQ(1024, prolog.numBytes());
        EXPECT_EQ(0u, allocator.allocations());

        std::string value(4, 'v');
        ASSERT_TRUE(prolog.addOption(2, value.data(), 1));  // 1032 bytes
        // The requests in these tests fit a size rounded up to a multiple of 1024: 1032 bytes ask
        // for 2048, and 2240 bytes ask for 3072.
        ASSERT_EQ(std::vector<std::uint64_t>{2048}, allocator.requests());
        EXPECT_TRUE(allocator.owns(prolog.data(), 1032));
        // The options must survive the move from the inline buffer to the block, so the walk is
        // repeated on the new storage.
        const std::vector<std::pair<int, int>> expected = {{9, 249}, {2, 1}};
        EXPECT_EQ(expected, optionsOf(prolog));

        // A copy (with its own allocator) has an equal image.
        CountingAllocator other;
        const MessageProlog copy(prolog, &other);
        EXPECT_EQ(imageOf(prolog), imageOf(copy));
        EXPECT_EQ(2, copy.numOptions());
        // The copy takes its block from the allocator it was given, and sizes it for an image of
        // 1032 bytes in the same way as the source.
        EXPECT_EQ(std::vector<std::uint64_t>{2048}, other.requests());

        // Further growth within the block takes nothing; past it, a bigger
        // block replaces it.
        ASSERT_TRUE(prolog.addOption(3, nullptr, 200));  // 1836 bytes
        EXPECT_EQ(1u, allocator.allocations());
        ASSERT_TRUE(prolog.addOption(4, nullptr, 100));  // 2240 bytes
        // The old block of 2048 bytes is freed as soon as the larger one has replaced it, so one
        // block at a time is held.
        EXPECT_EQ((std::vector<std::uint64_t>{2048, 3072}), allocator.requests());
        EXPECT_EQ(std::vector<std::uint64_t>{2048}, allocator.freed());
        EXPECT_EQ(4, prolog.numOptions());

        // Shrinking keeps the block.
        prolog.removeOption(prolog.begin());
        EXPECT_EQ(1u, allocator.outstanding());
        EXPECT_TRUE(allocator.owns(prolog.data(), static_cast<std::uint64_t>(prolog.numBytes())));

        // Unlike removing options, reset gives the block back and returns to the inline buffer
        // with the default header.
        prolog.reset();
        EXPECT_EQ(0u, allocator.outstanding());
        EXPECT_FALSE(allocator.owns(prolog.data(), 1));
        EXPECT_EQ(toHex(defaultImage()), hexOf(prolog));
        EXPECT_EQ(0, prolog.numOptions());
    }
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_EQ(0, allocator.foreignFrees());
}

TEST(MessagePrologStorage, AssignmentCopiesTheImageBothWays)
{
    CountingAllocator allocator;
    MessageProlog big(1214, 5, &allocator);
    // The image is 24 + 401 * 4 = 1628 bytes, too large for the inline buffer, so the first
    // assignment has to enlarge its target and the second has to shrink it.
    ASSERT_TRUE(big.addOption(9, nullptr, 400));
    big.setPayloadNumBytes(13);

    MessageProlog small(&allocator);
    small = big;
    EXPECT_EQ(imageOf(big), imageOf(small));
    EXPECT_EQ(1, small.numOptions());
    EXPECT_EQ(13u, small.payloadNumBytes());

    MessageProlog plain(951, 9);
    big = plain;
    EXPECT_EQ(imageOf(plain), imageOf(big));
    EXPECT_EQ(0, big.numOptions());

    // The reference makes this a self-assignment that the statement itself doesn't show. A copy
    // that dropped its own storage before reading the source would lose the option and the 1628
    // bytes.
    MessageProlog& self = small;
    small = self;
    EXPECT_EQ(1, small.numOptions());
    EXPECT_EQ(1628, small.numBytes());
}

TEST(MessagePrologWire, WriteCopiesTheImage)
{
    MessageProlog prolog(1208, 3);
    ASSERT_TRUE(prolog.addOption(22, wordsBytes({1, 2}).data(), 2));
    // Four extra bytes behind the image act as a guard: if write ran past numBytes(), the z
    // characters would be overwritten.
    std::string output(prolog.numBytes() + 4, 'z');
    EXPECT_TRUE(prolog.write(&output[0]));
    EXPECT_EQ(imageOf(prolog), output.substr(0, static_cast<std::size_t>(prolog.numBytes())));
    EXPECT_EQ("zzzz", output.substr(static_cast<std::size_t>(prolog.numBytes())));
}

// ---- Loads ------------------------------------------------------------------

TEST(MessagePrologLoad, ShortFormContiguous)
{
    // In the 8 byte short form, 0x04BD is message type 1213 and 0x10 is the packet length of 16.
    // Taking off 8 header bytes and 3 bytes of padding leaves a payload of 5.
    const std::string bytes = bytesFromHex("01E604BD00000010");
    MessageProlog prolog;
    // An option is present before the load, so the test also shows that a load replaces earlier
    // contents.
    ASSERT_TRUE(prolog.addOption(9, nullptr, 2));
    // The return value is the number of input bytes used, 8, and not the 24 bytes of the long-form
    // prolog that is rebuilt from them.
    EXPECT_EQ(8, prolog.load(bytes.data(), bytes.size()));
    EXPECT_EQ(1, prolog.majorVersion());
    EXPECT_EQ(6, prolog.minorVersion());
    EXPECT_EQ(1213, prolog.messageType());
    EXPECT_EQ(0u, prolog.serviceCode());
    EXPECT_EQ(1, prolog.contextIdNumWords());
    EXPECT_EQ(0u, prolog.contextId());
    EXPECT_EQ(5u, prolog.payloadNumBytes());
    // The packet length is recomputed for the rebuilt prolog: 24 bytes plus 5 of payload and 3 of
    // padding is 32, where the input said 16.
    EXPECT_EQ(32u, prolog.packetNumBytes());
    EXPECT_EQ(0, prolog.leadingFlags()) << "the contiguous load does not keep them";
    EXPECT_EQ(0, prolog.numOptions());
    EXPECT_EQ(pythonImage("hdr(1, 6, 1213, 32, 6, 1, 3, 5, 0) + word(0)"), hexOf(prolog));

    // Version 1.0 loads as 1.6.
    const std::string old = bytesFromHex("01E004BD00000010");
    EXPECT_EQ(8, prolog.load(old.data(), old.size()));
    EXPECT_EQ(6, prolog.minorVersion());
}

TEST(MessagePrologLoad, ShortFormStream)
{
    const std::string bytes = bytesFromHex("01E604BD00000010");
    std::stringbuf stream(bytes);
    MessageProlog prolog;
    EXPECT_EQ(8, prolog.load(stream));
    // The stream load keeps byte 1 as received. The minor version is its low half, 6, and the
    // leading flags are its high half, 0xE, so the expected image has 0xE6 where the contiguous
    // load has 6.
    EXPECT_EQ(0xE6, prolog.data()[1]);
    EXPECT_EQ(1, prolog.majorVersion());
    EXPECT_EQ(6, prolog.minorVersion());
    EXPECT_EQ(1213, prolog.messageType());
    EXPECT_EQ(0u, prolog.serviceCode());
    EXPECT_EQ(1, prolog.contextIdNumWords());
    EXPECT_EQ(0u, prolog.contextId());
    EXPECT_EQ(5u, prolog.payloadNumBytes());
    EXPECT_EQ(32u, prolog.packetNumBytes());
    EXPECT_EQ(6, prolog.prologNumWords());
    EXPECT_EQ(3, prolog.payloadPadding());
    EXPECT_EQ(0xE, prolog.leadingFlags());
    EXPECT_EQ(pythonImage("hdr(1, 0xE6, 1213, 32, 6, 1, 3, 5, 0) + word(0)"), hexOf(prolog));
    EXPECT_NE(std::string::npos, printed(prolog).find(" leadingFlags = [shortProlog ]"));

    // The stream load keeps version 1.0 as received.
    std::stringbuf old(bytesFromHex("01E004BD00000010"));
    // The two loads differ on purpose here in what the tests expect: the contiguous one raises 1.0
    // to 1.6, the stream one reports 1.0.
    EXPECT_EQ(8, prolog.load(old));
    EXPECT_EQ(0, prolog.minorVersion());
}

TEST(MessagePrologLoad, LongFormRoundTripsThroughBothLoads)
{
    MessageProlog source(1216, 0x01020304);
    const std::uint32_t words[] = {0xCAFEBABE, 0x12345678};
    source.setContextId(words, 2);
    ASSERT_TRUE(source.addOption(9, wordsBytes({1, 2, 3}).data(), 3));
    ASSERT_TRUE(source.addOption(20, wordsBytes({4, 5}).data(), 2));
    ASSERT_TRUE(source.addOption(1047, nullptr, 0));
    // The prolog has 7 words of header and context id and 4 + 3 + 1 words of options, 60 bytes in
    // all. Ten payload bytes need 2 of padding, which the packet string below adds as zeros.
    source.setPayloadNumBytes(10);
    source.setPayloadEncoding(2);
    source.setFlags(MessageProlog::e_ACK_REQUESTED);
    const std::string image = imageOf(source);
    const std::string packet = image + "payload!!!" + std::string(2, '\0');

    MessageProlog contiguous;
    // The whole packet is passed in, but the result is the size of the prolog, which tells the
    // caller where the payload begins.
    EXPECT_EQ(source.numBytes(), contiguous.load(packet.data(), packet.size()));
    EXPECT_EQ(image, imageOf(contiguous));
    EXPECT_EQ(3, contiguous.numOptions());

    std::stringbuf stream(packet);
    MessageProlog streamed;
    EXPECT_EQ(source.numBytes(), streamed.load(stream));
    EXPECT_EQ(image, imageOf(streamed));
    EXPECT_EQ(3, streamed.numOptions());
    char next[8] = {};
    // Reading on from the same stream must give the first payload bytes; a load that buffered
    // ahead would have swallowed them.
    EXPECT_EQ(8, stream.sgetn(next, 8));
    EXPECT_EQ("payload!", std::string(next, 8)) << "the stream stops after the prolog";

    // From a chain of 16-byte buffers, so that every read crosses buffers.
    foundation::PooledBufferChainFactory factory(16);
    std::shared_ptr<foundation::PooledBufferChain> chain = factory.allocate(0);
    chain->append(packet.data(), static_cast<int>(packet.size()));
    foundation::PooledBufferChainStreamBuf chainStream(chain);
    MessageProlog chained;
    EXPECT_EQ(source.numBytes(), chained.load(chainStream));
    EXPECT_EQ(image, imageOf(chained));
}

TEST(MessagePrologLoad, LargePrologsLoadIntoAHeapBlock)
{
    MessageProlog source;
    ASSERT_TRUE(source.addOption(9, nullptr, 300));
    ASSERT_TRUE(source.addOption(9, nullptr, 300));
    const std::string image = imageOf(source);  // 2432 bytes

    CountingAllocator allocator;
    MessageProlog contiguous(&allocator);
    // The image is 24 + 2 * 301 * 4 = 2432 bytes, and a single request for 3072 shows that the
    // block is sized before the options are stored, not grown step by step.
    EXPECT_EQ(2432, contiguous.load(image.data(), image.size()));
    EXPECT_EQ(std::vector<std::uint64_t>{3072}, allocator.requests());
    EXPECT_EQ(image, imageOf(contiguous));

    // A second load frees the block first.
    std::stringbuf stream(image);
    EXPECT_EQ(2432, contiguous.load(stream));
    // The second load asks for a block again although the old one had the right size, and one
    // outstanding block shows that the first was released.
    EXPECT_EQ((std::vector<std::uint64_t>{3072, 3072}), allocator.requests());
    EXPECT_EQ(1u, allocator.outstanding());
    EXPECT_EQ(image, imageOf(contiguous));
    EXPECT_EQ(2, contiguous.numOptions());

    const std::string small = defaultImage();
    // Loading a small image over a large one returns to the inline buffer.
    EXPECT_EQ(24, contiguous.load(small.data(), small.size()));
    EXPECT_EQ(0u, allocator.outstanding());
}

TEST(MessagePrologLoad, AnExtendedHeaderIsKept)
{
    // headerNumWords 6 (one extra word 0xEEEEEEEE), one context word, one
    // option of type 9 with one value word.
    const std::string bytes = bytesFromHex(pythonImage(
        "hdr(1, 6, 1214, 40, 9, 1, 0, 6, 8) + word(0xEEEEEEEE) + word(0x0A0B0C0D) + "
        "opt(9, [0x51525354])"));
    ASSERT_EQ(36u, bytes.size());

    std::stringbuf stream(bytes + "tail");
    MessageProlog streamed;
    EXPECT_EQ(36, streamed.load(stream));
    EXPECT_EQ(bytes, imageOf(streamed));
    EXPECT_EQ(6, streamed.headerNumWords());
    EXPECT_EQ(0x0A0B0C0Du, streamed.contextId());
    EXPECT_EQ(streamed.data() + (6 + 1) * 4, streamed.begin().position());
    EXPECT_EQ(1, streamed.numOptions());
    EXPECT_EQ(9, streamed.findOption(9).type());
    EXPECT_EQ(0x51525354u, wordValue(streamed.findOption(9).value()));
    EXPECT_EQ(4u, streamed.payloadNumBytes());

    MessageProlog contiguous;
    // The header announces a packet of 40 bytes but 36 are passed. The load succeeds, since it
    // needs the complete prolog and not the payload.
    EXPECT_EQ(36, contiguous.load(bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, imageOf(contiguous));
    EXPECT_EQ(1, contiguous.numOptions());
    EXPECT_EQ(contiguous.data() + 28, contiguous.begin().position());
}

TEST(MessagePrologValidation, ValidateHeader)
{
    // The accepted cases sit on the limits: a packet of 27 bytes holds exactly 24 of prolog and 3
    // of padding, and 9 words hold exactly a header of 5 and 4 context words. Five context words
    // are refused although 16 words would have room for them, so the count has a limit of its own.
    const struct {
        const char* d_name;
        const char* d_python;
        int d_expected;
    } k_CASES[] = {
        {"default", "hdr(1, 6, 0, 24, 6, 1, 0, 5, 0)", 0},
        {"padding within the packet", "hdr(1, 6, 0, 27, 6, 1, 3, 5, 0)", 0},
        {"four context words", "hdr(1, 6, 0, 36, 9, 4, 0, 5, 0)", 0},
        {"headerNumWords 4", "hdr(1, 6, 0, 24, 6, 1, 0, 4, 0)", -1},
        {"prologNumWords 4 header 5", "hdr(1, 6, 0, 24, 4, 1, 0, 5, 0)", -1},
        {"packet 20 prolog 6", "hdr(1, 6, 0, 20, 6, 1, 0, 5, 0)", -1},
        {"no context word", "hdr(1, 6, 0, 24, 6, 0, 0, 5, 0)", -1},
        {"five context words header 5", "hdr(1, 6, 0, 64, 16, 5, 0, 5, 0)", -1},
        {"packet below prolog plus padding", "hdr(1, 6, 0, 26, 6, 1, 3, 5, 0)", -1},
    };
    std::string body;
    for (const auto& c : k_CASES) {
        body += "print('x', (" + std::string(c.d_python) + ").hex())\n";
    }
    const auto images = pythonImages(body);
    ASSERT_EQ(std::size(k_CASES), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string header = bytesFromHex(images[i].second);
        // validateHeader receives no length, so the caller must provide the full fixed header.
        // Each image here is exactly those 20 bytes.
        EXPECT_EQ(k_CASES[i].d_expected, MessageProlog::validateHeader(header.data()))
            << k_CASES[i].d_name;
    }
}

TEST(MessagePrologLoad, RefusedInputFailsBothLoadsAndLeavesTheDefault)
{
    // Each case: the bytes, and whether the contiguous and the stream load
    // refuse them (the stream load reads only what it needs).
    const struct {
        const char* d_name;
        const char* d_python;
    } k_CASES[] = {
        {"invalid header", "hdr(1, 6, 0, 20, 6, 1, 0, 5, 0) + word(0)"},
        {"packet below prolog plus padding", "hdr(1, 6, 0, 26, 6, 1, 3, 5, 0) + word(0)"},
        {"short form below 8 plus padding", "bytes.fromhex('01E604BD0000000A')"},
        {"short form of 7 bytes", "bytes.fromhex('01A604BD00000007')"},
        {"short form too long to rebuild", "bytes.fromhex('0186000CFFFFFFFF')"},
        {"option of length 0", "hdr(1, 6, 0, 32, 8, 1, 0, 5, 0) + word(0) + "
                               "struct.pack('>HH', 9, 0) + word(0)"},
        {"option past the end", "hdr(1, 6, 0, 32, 8, 1, 0, 5, 0) + word(0) + "
                                "struct.pack('>HH', 9, 3) + word(0)"},
        {"context id past the prolog", "hdr(1, 6, 0, 20, 5, 1, 0, 5, 0) + word(0)"},
        {"truncated option value", "hdr(1, 6, 0, 36, 9, 1, 0, 5, 0) + word(0) + "
                                   "struct.pack('>HH', 9, 3) + word(1)"},
    };
    std::string body;
    for (const auto& c : k_CASES) {
        body += "print('x', (" + std::string(c.d_python) + ").hex())\n";
    }
    const auto images = pythonImages(body);
    ASSERT_EQ(std::size(k_CASES), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string bytes = bytesFromHex(images[i].second);
        MessageProlog contiguous;
        // The prolog is first filled to 1228 bytes, beyond the inline buffer, so a failed load has
        // to discard real contents to arrive at the default image.
        ASSERT_TRUE(contiguous.addOption(9, nullptr, 300));
        EXPECT_EQ(-1, contiguous.load(bytes.data(), bytes.size())) << k_CASES[i].d_name;
        EXPECT_EQ(toHex(defaultImage()), hexOf(contiguous)) << k_CASES[i].d_name;
        EXPECT_EQ(0, contiguous.numOptions());

        std::stringbuf stream(bytes);
        MessageProlog streamed;
        EXPECT_EQ(-1, streamed.load(stream)) << k_CASES[i].d_name;
        EXPECT_EQ(toHex(defaultImage()), hexOf(streamed)) << k_CASES[i].d_name;
    }

    // Fewer bytes than the prolog claims, and fewer than a short form.
    const MessageProlog source(1214, 1);
    MessageProlog prolog;
    // The prolog is 24 bytes, so 23 is one too few. 11 bytes are enough for a short form but not
    // for this long header, and 7 and 0 are below both.
    EXPECT_EQ(-1, prolog.load(source.data(), 23));
    EXPECT_EQ(-1, prolog.load(source.data(), 11));
    EXPECT_EQ(-1, prolog.load(source.data(), 7));
    EXPECT_EQ(-1, prolog.load(source.data(), 0));
    std::stringbuf seven(std::string(reinterpret_cast<const char*>(source.data()), 7));
    EXPECT_EQ(-1, prolog.load(seven));
}

// googletest runs suites whose names end in DeathTest before the others.
TEST(MessagePrologLoadDeathTest, FailuresAndStepsAreTracedUnderTheLoadCategory)
{
    runInChild([] {
        testing_support::LogCapture log;
        testing_support::LogRecordingObserver* observer = &log.observer();

        const struct {
            const char* d_name;
            const char* d_python;
            bool d_stream;
            // The exact messages expected, in order. An empty list stands for a load that succeeds
            // and logs nothing, not for an unchecked case.
            std::vector<std::string> d_messages;
        } k_CASES[] = {
            {"contiguous: invalid header", "hdr(1, 6, 0, 24, 6, 0, 0, 5, 0) + word(0)", false,
             {"Header validation failed"}},
            {"contiguous: not enough bytes", "hdr(1, 6, 0, 28, 7, 1, 0, 5, 0) + word(0)", false,
             {"Not enough bytes"}},
            {"stream: header of 12 bytes", "hdr(1, 6, 0, 24, 6, 1, 0, 5, 0)[:12]", true,
             {"Header validation failed. ssize: 12"}},
            {"stream: invalid header", "hdr(1, 6, 0, 24, 4, 1, 0, 5, 0) + word(0)", true,
             {"Header validation failed. ssize: 20"}},
            {"stream: short below 8 plus padding", "bytes.fromhex('01E604BD0000000A')", true,
             {"Header validation failed. ssize: 8"}},
            {"stream: extended header cut", "hdr(1, 6, 0, 28, 7, 1, 0, 6, 0) + b'ab'", true,
             {"Extended header present: size=6", "Failed to reading extended header"}},
            {"stream: context id cut", "hdr(1, 6, 0, 28, 7, 2, 0, 5, 0) + word(1)", true,
             {"Failed to reading contextid"}},
            {"stream: option header cut", "hdr(1, 6, 0, 28, 7, 1, 0, 5, 0) + word(0) + b'\\0'",
             true, {"Can't readin option"}},
            {"stream: option of length 0",
             "hdr(1, 6, 0, 28, 7, 1, 0, 5, 0) + word(0) + struct.pack('>HH', 9, 0)", true,
             {"Can't readin option"}},
            {"stream: option longer than the prolog",
             "hdr(1, 6, 0, 40, 10, 1, 0, 5, 0) + word(0) + struct.pack('>HH', 9, 5) + "
             "word(1) * 4",
             true, {"Bad option length:5 type=9"}},
            {"stream: option value cut",
             "hdr(1, 6, 0, 36, 9, 1, 0, 5, 0) + word(0) + struct.pack('>HH', 9, 3) + word(1)",
             true, {"Failed to readin option data"}},
            {"stream: two options",
             "hdr(1, 6, 0, 36, 9, 1, 0, 5, 0) + word(0) + opt(9, [1]) + opt(2, [])", true,
             {"numOptions=2"}},
            {"stream: extended header with one option",
             "hdr(1, 6, 0, 32, 8, 1, 0, 6, 0) + word(7) + word(0) + opt(4097, [])", true,
             {"Extended header present: size=6", "numOptions=1"}},
            {"stream: no options", "hdr(1, 6, 0, 24, 6, 1, 0, 5, 0) + word(0)", true, {}},
        };
        std::string body;
        for (const auto& c : k_CASES) {
            body += "print('x', (" + std::string(c.d_python) + ").hex())\n";
        }
        const auto images = pythonImages(body);
        ASSERT_EQ(std::size(k_CASES), images.size());
        for (std::size_t i = 0; i < images.size(); ++i) {
            const auto& c = k_CASES[i];
            const std::string bytes = bytesFromHex(images[i].second);
            MessageProlog prolog;
            // Discards anything recorded so far, so that the comparison below sees the messages of
            // this one load.
            observer->take();
            int rc;
            if (c.d_stream) {
                std::stringbuf stream(bytes);
                rc = prolog.load(stream);
            }
            else {
                rc = prolog.load(bytes.data(), bytes.size());
            }
            std::vector<std::string> expected;
            for (const std::string& message : c.d_messages) {
                expected.push_back("MessageProlog::load|192|" + message);
            }
            EXPECT_EQ(expected, observer->take()) << c.d_name;
            // A final numOptions message marks a successful load, and rfind with position 0 is a
            // test for that prefix. The check for an empty list must come first, because back() on
            // an empty vector is undefined.
            const bool succeeds = !c.d_messages.empty() &&
                                  c.d_messages.back().rfind("numOptions=", 0) == 0;
            if (succeeds || c.d_messages.empty()) {
                // The inputs that succeed consist of the prolog alone, so the returned size equals
                // the number of bytes given: the case with two options has 20 + 4 + 8 + 4 = 36.
                EXPECT_EQ(static_cast<int>(bytes.size()), rc) << c.d_name;
            }
            else {
                EXPECT_EQ(-1, rc) << c.d_name;
            }
        }
        // A stream shorter than 8 bytes fails without a message.
        std::stringbuf tiny(std::string("\x01\x06\x00", 3));
        MessageProlog prolog;
        EXPECT_EQ(-1, prolog.load(tiny));
        EXPECT_TRUE(observer->take().empty());
    });
}

// ---- Print ------------------------------------------------------------------

std::string serviceCodeName(int code)
{
    // The expected lines take the name from ServiceCode itself, so the print tests check where the
    // name appears and don't depend on its wording.
    return ServiceCode::toString(code);
}

TEST(MessagePrologPrint, OneLineFormOfADefaultConnectAsk)
{
    const MessageProlog prolog(951, 9);
    EXPECT_EQ("\nMessageProlog = [ Version = 1.6 messageType = 951(CONNECTASK) serviceCode = 9(" +
                  serviceCodeName(9) +
                  ") packetNumBytes = 24 prologNumWords = 6 headerNumWords = 5 "
                  "payloadNumBytes = 0 contextId = 0 flags = none leadingFlags = none]",
              printed(prolog));
}

TEST(MessagePrologPrint, MultiLineFormIndentsByLevel)
{
    MessageProlog prolog(1214, 8200);
    prolog.setPayloadNumBytes(6);
    prolog.setFlags(MessageProlog::e_PARTIAL | MessageProlog::e_SOURCE_ROUTE);
    const std::uint32_t words[] = {0x0000010A, 0xFF100002};
    // With two context words the id is printed as hex bytes without leading zeros, so 0x0000010A
    // becomes "0 0 1 a". A single word is printed as one decimal number.
    prolog.setContextId(words, 2);
    std::ostringstream out;
    // Level 1 with 2 spaces puts 2 spaces before the opening newline and the closing bracket, and
    // 4 before each field, which is one level deeper.
    prolog.print(out, 1, 2);
    EXPECT_EQ("  \nMessageProlog = [\n"
              "    Version = 1.6\n"
              "    messageType = 1214(REQUEST)\n"
              "    serviceCode = 8200(" + serviceCodeName(8200) + ")\n"
              "    packetNumBytes = 36\n"
              "    prologNumWords = 7\n"
              "    headerNumWords = 5\n"
              "    payloadNumBytes = 6\n"
              "    contextId = 0 0 1 a ff 10 0 2 \n"
              "    flags = [partial sourceRoute ]\n"
              "    leadingFlags = none\n"
              "  ]\n",
              out.str());

    // A negative level: no leading indentation, nesting by its absolute value.
    std::ostringstream negative;
    // The negative spacesPerLevel selects the one-line form. The fields are nested one level below
    // the absolute level 1, so 2 * 3 = 6 spaces come before Version and 1 * 3 before the closing
    // bracket.
    MessageProlog(1292, 0).print(negative, -1, -3);
    EXPECT_EQ("\nMessageProlog = [      Version = 1.6 messageType = 1292(CLOSE) serviceCode = 0(" +
                  serviceCodeName(0) +
                  ") packetNumBytes = 24 prologNumWords = 6 headerNumWords = 5 "
                  "payloadNumBytes = 0 contextId = 0 flags = none leadingFlags = none   ]",
              negative.str());
}

TEST(MessagePrologPrint, FlagNames)
{
    // The five low bits have names and are listed from the lowest up. 0x0020 has no named bit but
    // isn't zero, so it prints empty brackets and not none; in 0x8006 the top bit adds nothing to
    // the text.
    const struct {
        std::uint16_t d_flags;
        const char* d_text;
    } k_CASES[] = {
        {0x0000, "flags = none "},
        {0x0011, "flags = [partial buildAddrStack ] "},
        {0x0020, "flags = [] "},
        {0x001F, "flags = [partial ackRequested setupCircuit sourceRoute buildAddrStack ] "},
        {0x8006, "flags = [ackRequested setupCircuit ] "},
    };
    for (const auto& c : k_CASES) {
        MessageProlog prolog;
        prolog.setFlags(c.d_flags);
        // The search can't be satisfied by the leadingFlags field, whose F is a capital letter.
        EXPECT_NE(std::string::npos, printed(prolog).find(c.d_text)) << printed(prolog);
    }
    // Leading flags other than the short-form bit print empty brackets.
    std::string bytes = defaultImage();
    // 0x26 is minor version 6 with leading flags 2. For the long form the contiguous load keeps
    // these bits, unlike its handling of the short form.
    bytes[1] = 0x26;
    MessageProlog prolog;
    ASSERT_EQ(24, prolog.load(bytes.data(), bytes.size()));
    EXPECT_NE(std::string::npos, printed(prolog).find(" leadingFlags = []]"));
}

TEST(MessagePrologPrint, OptionsThroughTheOptionPrinter)
{
    MessageProlog prolog;
    ASSERT_TRUE(prolog.addOption(9, wordsBytes({1, 2, 3}).data(), 3));
    ASSERT_TRUE(prolog.addOption(22, wordsBytes({4, 5}).data(), 2));

    // Without a printer the options are not listed.
    EXPECT_EQ(std::string::npos, printed(prolog).find("optionType"));

    std::vector<std::pair<int, int>> calls;
    // The printer returns true when it has written the option itself. On false, print falls back
    // to its standard text, so a printer that declines should leave the stream alone.
    const MessageProlog::OptionPrinter printer =
        [&](std::ostream& stream, const OptionIterator& option, int level, int spacesPerLevel) {
            calls.emplace_back(level, spacesPerLevel);
            if (option.type() == 22) {
                stream << " <timestamp>";
                return true;
            }
            return false;
        };
    std::ostringstream out;
    prolog.print(out, 0, -1, printer);
    const std::string text = out.str();
    // Type 9 is declined and gets the standard text, whose word count leaves out the header word,
    // while type 22 shows what the callback wrote.
    EXPECT_NE(std::string::npos,
              text.find("leadingFlags = none [optionType = 9, optionNumWords = 3] <timestamp>]"))
        << text;
    // The callback is asked once per option, including the one it declines, and receives the level
    // and spacing passed to print, not the nested level.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, -1}, {0, -1}}), calls);

    std::ostringstream lines;
    // In the multi-line form each option gets its own line, indented like the fields by 4 spaces,
    // and the closing bracket is at level 0.
    prolog.print(lines, 0, 4, [](std::ostream&, const OptionIterator&, int, int) {
        return false;
    });
    EXPECT_NE(std::string::npos, lines.str().find("    leadingFlags = none\n"
                                                  "    [optionType = 9, optionNumWords = 3]\n"
                                                  "    [optionType = 22, optionNumWords = 2]\n"
                                                  "]\n"))
        << lines.str();
}

}  // namespace
}  // namespace qvlink::api
