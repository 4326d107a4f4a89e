// The address stack of options 5 and 6, the GUID option, the event
// extension block and the legacy tick walk.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/system/guid.h"
#include "groups/api/wire/addressstack.h"
#include "groups/api/wire/eventextension.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/legacytickiterator.h"
#include "groups/api/wire/messageprolog.h"
#include "testing/countingallocator.h"
#include "testing/hexbytes.h"

namespace qvlink::wireroutinesTest {
namespace {

using testing_support::bytesFromHex;

// Tests the wire helpers against byte strings spelled out in hex: a stack of address elements, the
// GUID option of a message prolog, the first word of an event extension and the walk over legacy
// tick headers. Small builders make the input and copy results into std::string, so that whole
// byte ranges are compared at once and zero bytes count. The stack tests follow pushes and pops
// through the used bytes, the GUID tests set and reload options in a prolog, and the tick tests
// cut one payload into differing buffers and expect the same headers.
std::string usedBytes(const api::AddressStack& stack)
{
    return std::string(reinterpret_cast<const char*>(stack.bytes()),
                       static_cast<std::size_t>(stack.used()));
}

// The element borrows the bytes of `value` and does not own them. A temporary string passed here
// lives until the end of the full expression, long enough for a push in the same statement, but an
// element kept longer needs a string that is kept too.
api::AddressElement elementOf(std::uint16_t type, const std::string& value)
{
    api::AddressElement element;
    element.type = type;
    element.length = static_cast<int>(value.size());
    element.data = reinterpret_cast<const unsigned char*>(value.data());
    return element;
}

// Copies by length and not up to a zero byte, so padding zeros show up in the comparison.
std::string valueOf(const api::AddressElement& element)
{
    return std::string(reinterpret_cast<const char*>(element.data),
                       static_cast<std::size_t>(element.length));
}

TEST(AddressStackTest, PushWritesLengthThenTypeAndPadsTheValue)
{
    // Popping an empty stack reports -1 rather than an element.
    api::AddressStack stack;
    api::AddressElement popped;
    EXPECT_EQ(-1, stack.pop(&popped));

    const std::string value = bytesFromHex("01 02 03 04 05 06 07 08");
    ASSERT_EQ(0, stack.push(elementOf(0, value)));
    // The length counts 4-byte words including the header: 4 + 8 bytes is 12, hence 00 03. The
    // type follows in the next two bytes, high byte first.
    EXPECT_EQ(bytesFromHex("00 03 00 00") + value, usedBytes(stack));

    // A 5-byte value takes 12 bytes and pops with its padded length.
    api::AddressStack odd;
    // 4 + 5 bytes is 9, rounded up to 12, or 3 words. As the header stores whole words, the
    // original 5 cannot be recovered, and pop reports 8.
    ASSERT_EQ(0, odd.push(elementOf(0x1234, "abcde")));
    EXPECT_EQ(bytesFromHex("00 03 12 34") + "abcde" + std::string(3, '\0'), usedBytes(odd));
    ASSERT_EQ(0, odd.pop(&popped));
    EXPECT_EQ(0x1234, popped.type);
    EXPECT_EQ(std::string("abcde") + std::string(3, '\0'), valueOf(popped));
    EXPECT_EQ(0, odd.used());

    // An empty value is a header alone.
    api::AddressStack empty;
    ASSERT_EQ(0, empty.push(elementOf(7, "")));
    EXPECT_EQ(bytesFromHex("00 01 00 07"), usedBytes(empty));
    // Without a place for the result, pop fails and removes nothing: the 4 header bytes are still
    // in use afterwards.
    EXPECT_EQ(-1, empty.pop(nullptr));
    EXPECT_EQ(4, empty.used());
}

TEST(AddressStackTest, LastPushedPopsFirst)
{
    api::AddressStack stack;
    ASSERT_EQ(0, stack.push(elementOf(1, "AAAA")));
    ASSERT_EQ(0, stack.push(elementOf(2, "BBBBBBBB")));
    // A push puts its element in front of the earlier ones, so the used bytes begin with the
    // newest element and pop can read its header first.
    EXPECT_EQ(bytesFromHex("00 03 00 02") + "BBBBBBBB" + bytesFromHex("00 02 00 01") + "AAAA",
              usedBytes(stack));
    api::AddressElement popped;
    ASSERT_EQ(0, stack.pop(&popped));
    EXPECT_EQ(2, popped.type);
    EXPECT_EQ("BBBBBBBB", valueOf(popped));
    ASSERT_EQ(0, stack.pop(&popped));
    EXPECT_EQ(1, popped.type);
    EXPECT_EQ("AAAA", valueOf(popped));
    EXPECT_EQ(-1, stack.pop(&popped));
}

TEST(AddressStackTest, GrowsByTheElementThatDidNotFit)
{
    api::AddressStack stack;
    // Ten 12-byte elements fill 120 of the 128 bytes.
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        const std::string value(8, static_cast<char>('a' + i));
        ASSERT_EQ(0, stack.push(elementOf(static_cast<std::uint16_t>(i), value)));
        // The expected bytes grow at the front, as the stack does. The hex text supplies the
        // length and the high byte of the type; the low byte is `i`.
        expected = bytesFromHex("00 03 00") + std::string(1, static_cast<char>(i)) + value +
                   expected;
    }
    // Ten elements have not caused any growth yet, so the next push is the one that has to enlarge
    // the buffer.
    EXPECT_EQ(128, stack.capacity());
    const std::string big(17, 'z');  // 24 bytes on the wire
    ASSERT_EQ(0, stack.push(elementOf(99, big)));
    // 4 + 17 bytes round up to 24, and 120 + 24 exceeds 128. The capacity rises by those 24 bytes,
    // not by doubling.
    EXPECT_EQ(128 + 24, stack.capacity());
    // 24 bytes are 6 words, and type 99 is 0x63. The ten older elements must follow unchanged
    // after the move to the larger buffer.
    EXPECT_EQ(bytesFromHex("00 06 00 63") + big + std::string(3, '\0') + expected,
              usedBytes(stack));
    api::AddressElement popped;
    ASSERT_EQ(0, stack.pop(&popped));
    EXPECT_EQ(99, popped.type);
    for (int i = 9; i >= 0; --i) {
        ASSERT_EQ(0, stack.pop(&popped));
        EXPECT_EQ(i, popped.type);
        EXPECT_EQ(std::string(8, static_cast<char>('a' + i)), valueOf(popped));
    }
    EXPECT_EQ(-1, stack.pop(&popped));
}

TEST(AddressStackTest, FromReceivedBytes)
{
    const std::string value = bytesFromHex("11 22 33 44 55 66 77 88");
    const std::string option = bytesFromHex("00 03 00 00") + value;
    api::AddressStack stack(option.data(), static_cast<int>(option.size()));
    // The received bytes all count as used, with 128 bytes of room added for later pushes.
    EXPECT_EQ(12 + 128, stack.capacity());
    EXPECT_EQ(option, usedBytes(stack));
    api::AddressElement popped;
    ASSERT_EQ(0, stack.pop(&popped));
    EXPECT_EQ(0, popped.type);
    EXPECT_EQ(value, valueOf(popped));
    EXPECT_EQ(-1, stack.pop(&popped));

    // A zero length field, or one claiming more than the bytes in use, is
    // refused and the bytes stay.
    for (const char* hex : {"00 00 00 00 01 02 03 04", "00 04 00 00 01 02 03 04 05 06 07 08",
                            "00 01 00"}) {
        // Adds the hex text to a failure message, which would otherwise not tell the three inputs
        // apart.
        SCOPED_TRACE(hex);
        const std::string bad = bytesFromHex(hex);
        api::AddressStack refused(bad.data(), static_cast<int>(bad.size()));
        // The first input claims 0 words, the second 4 words (16 bytes) with 12 present, the third
        // 1 word with 3 bytes present. Accepting a zero length would make no progress, and the
        // other two would read past the used bytes.
        EXPECT_EQ(-1, refused.pop(&popped));
        EXPECT_EQ(bad, usedBytes(refused));
    }
}

TEST(AddressStackTest, ValuesFromTheStackItself)
{
    // A popped element pushed back lands where it was.
    const std::string option = bytesFromHex("00 03 00 07") + "12345678";
    api::AddressStack stack(option.data(), static_cast<int>(option.size()));
    api::AddressElement popped;
    ASSERT_EQ(0, stack.pop(&popped));
    // The pop took 12 bytes off the front and this push puts the same 12 back, so the result has
    // to equal the received option byte for byte.
    ASSERT_EQ(0, stack.push(popped));
    EXPECT_EQ(option, usedBytes(stack));

    // The front element's value pushed again while the buffer grows.
    api::AddressStack full;
    const std::string value(120, 'v');
    ASSERT_EQ(0, full.push(elementOf(1, value)));
    // 124 of 128 bytes are taken, so another element of 124 bytes is certain to need a new buffer.
    ASSERT_EQ(124, full.used());
    api::AddressElement again;
    again.type = 2;
    again.length = 120;
    // Points past the 4-byte header straight into the stack's own buffer. While growing, push must
    // copy this value before the old buffer goes away, or the new front element would hold
    // garbage.
    again.data = full.bytes() + 4;
    ASSERT_EQ(0, full.push(again));
    // 124 bytes are 31 words, written 00 1F; both copies of the value must be intact.
    EXPECT_EQ(bytesFromHex("00 1F 00 02") + value + bytesFromHex("00 1F 00 01") + value,
              usedBytes(full));
}

TEST(AddressStackTest, BufferComesFromTheAllocator)
{
    testing_support::CountingAllocator allocator;
    {
        // The inner block ends the stack's life before the final counts are read, so the buffer it
        // still holds has to be returned by then.
        api::AddressStack stack(&allocator);
        ASSERT_EQ(0, stack.push(elementOf(1, std::string(200, 'x'))));
        // The first buffer, then the grown one of 128 + 204 bytes.
        EXPECT_EQ(std::vector<std::uint64_t>({128, 128 + 204}), allocator.requests());
        // After growing, one buffer is still held: the first one of 128 bytes has gone back
        // already.
        EXPECT_EQ(1u, allocator.outstanding());
    }
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_EQ(0, allocator.foreignFrees());
}

// ---- GUID option ----

foundation::Guid guidOf(unsigned char first)
{
    foundation::Guid guid;
    for (int i = 0; i < 16; ++i) {
        // Gives consecutive bytes, so guidOf(0xA0) is A0 to AF and a shifted or truncated copy
        // does not compare equal.
        guid.d_bytes[i] = static_cast<unsigned char>(first + i);
    }
    return guid;
}

int countOptions(const api::MessageProlog& prolog, int type)
{
    int count = 0;
    // Walks the options from begin() to endOptions() and counts matches, which shows duplicates
    // that a search for one option would not.
    for (api::OptionIterator it = prolog.begin(); !(it == prolog.endOptions()); ++it) {
        count += it.type() == type ? 1 : 0;
    }
    return count;
}

TEST(GuidOptionTest, Load)
{
    api::MessageProlog prolog;
    foundation::Guid guid = guidOf(0xA0);
    // The load results differ by cause: 2 when the prolog has no option 26, 1 when it has one of
    // the wrong size, 0 on success.
    EXPECT_EQ(2, api::loadGuidOption(&guid, prolog));

    // A 4-word option 26 is not a GUID.
    const std::string twelve(12, '\x11');
    // The last argument counts 4-byte words of data without the header, so 3 stands for these 12
    // bytes.
    ASSERT_TRUE(prolog.addOption(26, twelve.data(), 3));
    EXPECT_EQ(1, api::loadGuidOption(&guid, prolog));
    // The failed loads must leave the caller's GUID as it was.
    EXPECT_EQ(0, std::memcmp(guidOf(0xA0).d_bytes, guid.d_bytes, 16));

    api::MessageProlog good;
    const foundation::Guid stored = guidOf(1);
    // An unrelated option goes first, so the load has to step over it to find the GUID.
    ASSERT_TRUE(good.addOption(9, "abcd", 1));
    ASSERT_TRUE(good.addOption(26, stored.d_bytes, 4));
    EXPECT_EQ(0, api::loadGuidOption(&guid, good));
    EXPECT_EQ(0, std::memcmp(stored.d_bytes, guid.d_bytes, 16));
    // A null destination is allowed and still gives 0, which makes the call usable as a plain
    // check for a valid GUID option.
    EXPECT_EQ(0, api::loadGuidOption(nullptr, good));
}

TEST(GuidOptionTest, SetReplacesEveryGuidOption)
{
    api::MessageProlog prolog;
    const foundation::Guid first = guidOf(1);
    ASSERT_TRUE(prolog.addOption(26, first.d_bytes, 4));
    ASSERT_TRUE(prolog.addOption(9, "abcd", 1));
    // A second option 26, too short for a GUID. Replacing has to remove this one as well, while
    // option 9 between them stays.
    ASSERT_TRUE(prolog.addOption(26, first.d_bytes, 3));
    const foundation::Guid second = guidOf(0x50);
    ASSERT_EQ(0, api::setGuidOption(&prolog, &second));
    EXPECT_EQ(1, countOptions(prolog, 26));
    EXPECT_EQ(1, countOptions(prolog, 9));
    const api::OptionIterator option = prolog.findOption(26);
    // Type 26 is 0x1A, and the length of 5 words is one header word plus four words of GUID.
    EXPECT_EQ(bytesFromHex("00 1A 00 05"),
              std::string(reinterpret_cast<const char*>(option.position()), 4));
    foundation::Guid loaded;
    ASSERT_EQ(0, api::loadGuidOption(&loaded, prolog));
    EXPECT_EQ(0, std::memcmp(second.d_bytes, loaded.d_bytes, 16));

    // No GUID given: a random one of version 4, RFC 4122 variant.
    ASSERT_EQ(0, api::setGuidOption(&prolog, nullptr));
    EXPECT_EQ(1, countOptions(prolog, 26));
    ASSERT_EQ(0, api::loadGuidOption(&loaded, prolog));
    // The high four bits of byte 6 must be 4 and the top two bits of byte 8 must be binary 10; the
    // masks ignore the bits that vary from one random GUID to the next.
    EXPECT_EQ(0x40, loaded.d_bytes[6] & 0xF0);
    EXPECT_EQ(0x80, loaded.d_bytes[8] & 0xC0);
}

TEST(GuidOptionTest, FullPrologIsLeftUnchanged)
{
    api::MessageProlog prolog;
    // Fill the prolog up to 65535 words with 1000-word options and one
    // filler, so that 5 more words do not fit.
    const std::vector<char> block(4000, '\x01');
    // Each option takes 1000 data words and one header word, hence 1001. The loop ends when
    // another one would pass the limit.
    while (prolog.prologNumWords() + 1001 <= api::MessageProlog::k_MAX_PROLOG_NUM_WORDS) {
        ASSERT_TRUE(prolog.addOption(30, block.data(), 1000));
    }
    // The filler has its own header word, so subtracting 3 leaves 2 words free. With 470 words
    // left, for instance, it gets 467 data words, takes 468 and leaves 2, too few for the 5 of a
    // GUID option.
    const int rest = api::MessageProlog::k_MAX_PROLOG_NUM_WORDS - prolog.prologNumWords() - 3;
    ASSERT_TRUE(prolog.addOption(31, block.data(), static_cast<std::uint16_t>(rest)));
    ASSERT_EQ(api::MessageProlog::k_MAX_PROLOG_NUM_WORDS - 2, prolog.prologNumWords());
    // Copied before the call, so that the comparison does not depend on memory the call might
    // change.
    const std::string before(reinterpret_cast<const char*>(prolog.data()),
                             static_cast<std::size_t>(prolog.numBytes()));
    const foundation::Guid guid = guidOf(3);
    // The prolog contains no option 26 whose removal could make room, so the set has to fail.
    EXPECT_EQ(-1, api::setGuidOption(&prolog, &guid));
    EXPECT_EQ(before, std::string(reinterpret_cast<const char*>(prolog.data()),
                                  static_cast<std::size_t>(prolog.numBytes())));
}

// ---- event extension ----

TEST(EventExtensionTest, FirstWordAndFlagWords)
{
    // Room for the first word and four flag words, which is what 0xF0 needs.
    unsigned char block[20] = {};
    api::EventExtension extension;
    api::writeEventExtension(&extension, block, 0x50);
    // The low four bits count the words: 0x10 and 0x40 add one each to the first word, making 3,
    // and 0x50 | 3 is 0x53.
    EXPECT_EQ(bytesFromHex("00 00 00 53"), std::string(reinterpret_cast<char*>(block), 4));
    EXPECT_EQ(block, extension.d_firstWord_p);
    EXPECT_EQ(block + 4, extension.wordOf(0x10));
    // Flag words are packed in rising order of their bits. 0x20 is not set and takes no space, so
    // the word of 0x40 comes right after that of 0x10; an absent flag gives a null pointer.
    EXPECT_EQ(block + 8, extension.wordOf(0x40));
    EXPECT_EQ(nullptr, extension.wordOf(0x20));
    EXPECT_EQ(nullptr, extension.wordOf(0x80));

    api::writeEventExtension(&extension, block, 0xF0);
    // Four flag words and the first word make 5, and the word of 0x80 moves from absent to the
    // last of the 20 bytes.
    EXPECT_EQ(0xF5, block[3]);
    EXPECT_EQ(block + 16, extension.wordOf(0x80));

    // Bits 8-11 (eventSubType, initpaintType) stay in the word, adding no
    // words; higher bits are dropped.
    api::writeEventExtension(&extension, block, 0x1A50);
    // 0x1A50 loses its 0x1000 bit and keeps 0x0A00; the count is still 3, as with 0x50.
    EXPECT_EQ(bytesFromHex("00 00 0A 53"), std::string(reinterpret_cast<char*>(block), 4));
    EXPECT_EQ(block + 8, extension.wordOf(0x40));

    // Filled with nonzero bytes to show that the whole first word is overwritten. No flags leaves
    // a count of 1.
    unsigned char none[4] = {9, 9, 9, 9};
    api::EventExtension empty;
    api::writeEventExtension(&empty, none, 0);
    EXPECT_EQ(bytesFromHex("00 00 00 01"), std::string(reinterpret_cast<char*>(none), 4));
}

// ---- legacy ticks ----

TEST(LegacyTickTest, Names)
{
    // The position in the array is the type number, so the "UNKNOWN" entries at 0, 18 and 22 are
    // placeholders that must stay for later names to line up.
    const char* const names[] = {
        "UNKNOWN",         "BOOL_TYPE",          "STRING_TYPE",     "BYTE_TYPE",
        "UBYTE_TYPE",      "SHORT_TYPE",         "USHORT_TYPE",     "LONG_TYPE",
        "ULONG_TYPE",      "FLOAT_TYPE",         "DOUBLE_TYPE",     "ZEXTIME_TYPE",
        "FLOAT_PE_TYPE",   "YNBOOLEAN_TYPE",     "TEXTTOSPEECH_TYPE", "WODATE_TYPE",
        "TKROBJECTID_TYPE", "LOCALIZEDCHAR_TYPE", "UNKNOWN",        "SEC_SINCE_MID_TYPE",
        "ULONG64_TYPE",    "LONG64_TYPE",        "UNKNOWN"};
    for (int i = 0; i < 23; ++i) {
        EXPECT_STREQ(names[i], api::legacyFieldTypeName(i)) << i;
    }
    EXPECT_STREQ("UNKNOWN", api::legacyFieldTypeName(-1));
    EXPECT_STREQ("UNKNOWN", api::legacyFieldTypeName(63));
    EXPECT_STREQ("LARGE_FORMAT", api::legacyFormatName(0));
    EXPECT_STREQ("SMALL_FORMAT", api::legacyFormatName(1));
    EXPECT_STREQ("CUSTOM_FORMAT", api::legacyFormatName(2));
    EXPECT_STREQ("UNKNOWN", api::legacyFormatName(3));
    EXPECT_STREQ("UNKNOWN", api::legacyFormatName(-1));
}

// A blob whose data buffers hold `pieces` one each.
class BlobOf {
  public:
    explicit BlobOf(const std::vector<std::string>& pieces)
    {
        for (const std::string& piece : pieces) {
            // The memory comes from new[], so the array deleter is required; the default one of
            // shared_ptr<char> would use plain delete.
            std::shared_ptr<char> bytes(new char[piece.size()], std::default_delete<char[]>());
            std::memcpy(bytes.get(), piece.data(), piece.size());
            d_blob.appendDataBuffer(
                foundation::BlobBuffer(bytes, static_cast<int>(piece.size())));
        }
    }
    // The pointer refers to a member and is valid as long as this object. In the calls below the
    // temporary lasts until the end of the full expression, after the walk is done.
    const foundation::Blob* get() const { return &d_blob; }

  private:
    foundation::Blob d_blob;
};

std::string countOf(unsigned count)
{
    std::string bytes(4, '\0');
    // Writes the count high byte first; each cast keeps the low eight bits, so 3 becomes 00 00 00
    // 03.
    bytes[0] = static_cast<char>(count >> 24);
    bytes[1] = static_cast<char>(count >> 16);
    bytes[2] = static_cast<char>(count >> 8);
    bytes[3] = static_cast<char>(count);
    return bytes;
}

// A basic 20-byte header marked by `mark`, or an extended one of 24 + 4 x
// words bytes.
std::string tickHeader(char mark, int extraWords = -1)
{
    // A negative count picks the basic form, while 0 would give an extended header with no extra
    // words. The first byte sets the forms apart: 0 for basic, 0x08 for extended.
    if (extraWords < 0) {
        std::string header(20, mark);
        header[0] = 0;
        return header;
    }
    std::string header(static_cast<std::size_t>(24 + 4 * extraWords), mark);
    header[0] = 0x08;
    // Byte 21 carries the number of extra words, so 2 gives 24 + 8 = 32 bytes. The remaining bytes
    // hold the mark, which identifies the header in a failure.
    header[21] = static_cast<char>(extraWords);
    return header;
}

std::vector<std::string> walk(const foundation::Blob* payload)
{
    api::LegacyTickIterator it(payload);
    std::vector<std::string> headers;
    // next() must succeed before header() and headerSize() are read. The cap of 100 ends the test
    // even if the walk failed to stop by itself.
    while (it.next() && headers.size() < 100) {
        headers.emplace_back(reinterpret_cast<const char*>(it.header()),
                             static_cast<std::size_t>(it.headerSize()));
    }
    return headers;
}

TEST(LegacyTickTest, StepsHeadersWithinAndAcrossBuffers)
{
    const std::string a = tickHeader('a');
    const std::string b = tickHeader('b', 2);
    const std::string c = tickHeader('c');
    // The headers lie back to back, 4 + 20 + 32 + 20 = 76 bytes, so one wrong step length spoils
    // the headers after it.
    const std::string all = countOf(3) + a + b + c;
    const std::vector<std::string> expected = {a, b, c};
    // One buffer, then cut at every offset into two buffers, then bytes of
    // 7 at a time.
    EXPECT_EQ(expected, walk(BlobOf({all}).get()));
    // Cuts 1 to 3 split the count itself; later ones fall inside a header or exactly between two.
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(expected, walk(BlobOf({all.substr(0, cut), all.substr(cut)}).get()));
    }
    // The 32-byte header occupies bytes 24 to 55 and so spreads over five of these pieces, which
    // tests gathering from more than two buffers.
    std::vector<std::string> sevens;
    for (std::size_t i = 0; i < all.size(); i += 7) {
        sevens.push_back(all.substr(i, 7));
    }
    EXPECT_EQ(expected, walk(BlobOf(sevens).get()));

    // The count limits the walk.
    EXPECT_EQ(std::vector<std::string>({a}),
              walk(BlobOf({countOf(1) + a + b + c}).get()));
}

TEST(LegacyTickTest, ShortOrOversizedPayloadsEndTheWalk)
{
    using Headers = std::vector<std::string>;
    // The explicit length 3 is needed because the text starts with zero bytes; without it the
    // string would be empty.
    EXPECT_EQ(Headers(), walk(BlobOf({std::string("\0\0\1", 3)}).get()));
    // With fewer than 4 bytes the count cannot be read and is reported as -1, which differs from a
    // real count of 0.
    EXPECT_EQ(-1, api::LegacyTickIterator(BlobOf({std::string("\0\0\1", 3)}).get()).tickCount());
    EXPECT_EQ(Headers(), walk(BlobOf({countOf(0) + tickHeader('a')}).get()));
    // Fewer than 20 bytes after the count.
    EXPECT_EQ(Headers(), walk(BlobOf({countOf(1) + std::string(19, 'x')}).get()));
    // An extended header with 20 to 23 bytes left would run past the
    // payload.
    for (int left = 20; left < 24; ++left) {
        std::string header(static_cast<std::size_t>(left), 'e');
        // Marks the header as extended, which requires 24 bytes; the same 20 bytes would be enough
        // for a basic one.
        header[0] = 0x08;
        EXPECT_EQ(Headers(), walk(BlobOf({countOf(1) + header}).get())) << left;
        // The same bytes cut in two, so that the refusal is also checked when the header does not
        // lie in one buffer.
        EXPECT_EQ(Headers(), walk(BlobOf({countOf(1) + header.substr(0, 10),
                                          header.substr(10)}).get()))
            << left;
    }
    // An extended header claiming more than the payload holds.
    std::string claims = tickHeader('c', 3);
    // Cuts 36 bytes down to 30 but leaves byte 21 at 3, so the fixed part is complete and the
    // missing bytes are among the extra words.
    claims.resize(30);
    EXPECT_EQ(Headers(), walk(BlobOf({countOf(1) + claims}).get()));
    // The largest header (24 + 4 x 255 bytes) is read in place within one
    // buffer and gathered whole across two.
    const std::string largest = tickHeader('l', 255);
    // The count byte is 0xFF here and must be read as unsigned, 255 and not -1, to reach 1044
    // bytes.
    EXPECT_EQ(Headers({largest}), walk(BlobOf({countOf(1) + largest}).get()));
    EXPECT_EQ(Headers({largest}),
              walk(BlobOf({countOf(1) + largest.substr(0, 500), largest.substr(500)}).get()));
}

}  // namespace
}  // namespace qvlink::wireroutinesTest
