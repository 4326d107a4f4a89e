/*
 * Checks bit-range operations on arrays of 32-bit words, where bit i is bit i % 32 of word i / 32,
 * counted from the lowest. The first tests pin hand-computed words for ranges that cross word
 * boundaries, for empty ranges and for ranges that end at the string's length. The last test runs
 * eight kinds of operation on random data, repeats the expected effect bit by bit on a vector of
 * bool, and compares the whole array after the operation, so a stray write outside the range shows
 * up too.
 */
#include "foundation/memory/bitstringutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qvlink::foundation {
namespace {

using Words = std::vector<std::uint32_t>;
using Model = std::vector<bool>;

// Expands the words into one bool per bit with plain shifts and no BitStringUtil call, so the
// expected values do not depend on the code under test. For the words {1, 0x80000002} the true
// entries are 0, 33 and 63.
Model modelOf(const Words& words)
{
    Model model(words.size() * 32);
    for (std::size_t i = 0; i < model.size(); ++i) {
        model[i] = (words[i / 32] >> (i % 32)) & 1;
    }
    return model;
}

// The 40 bits split into 2 + 32 + 6: the top two bits of word 0 (0xC0000000), all of word 1 and
// the low six bits of word 2 (0x3F). The second half clears the same range in words of all ones,
// which shows that the neighbouring ones survive.
TEST(BitStringUtilTest, AssignBitsFromThirtyChangesOnlyBits30To69)
{
    Words words{0, 0, 0, 0};
    BitStringUtil::assignBits(words.data(), 30, true, 40);
    EXPECT_EQ(words, (Words{0xC0000000u, 0xFFFFFFFFu, 0x0000003Fu, 0}));
    Words ones{~0u, ~0u, ~0u, ~0u};
    BitStringUtil::assignBits(ones.data(), 30, false, 40);
    EXPECT_EQ(ones, (Words{0x3FFFFFFFu, 0, 0xFFFFFFC0u, ~0u}));
    // A count of zero leaves the word as the previous call left it.
    BitStringUtil::assignBits(ones.data(), 3, true, 0);
    EXPECT_EQ(ones[0], 0x3FFFFFFFu);
}

TEST(BitStringUtilTest, SingleBits)
{
    Words words{0, 0};
    BitStringUtil::assignBit(words.data(), 0, true);
    // Bit 33 is bit 1 of word 1 and bit 63 is its top bit, which together give 0x80000002.
    BitStringUtil::assignBit(words.data(), 33, true);
    BitStringUtil::assignBit(words.data(), 63, true);
    EXPECT_EQ(words, (Words{1u, 0x80000002u}));
    EXPECT_TRUE(BitStringUtil::bit(words.data(), 33));
    EXPECT_FALSE(BitStringUtil::bit(words.data(), 32));
    // Clearing bit 63 must keep bit 33, so 2 remains.
    BitStringUtil::assignBit(words.data(), 63, false);
    EXPECT_EQ(words[1], 2u);
}

// The arguments after the data are length, index and count. Bits move only if some lie between the
// affected place and the length; here there are none, or the count is zero.
TEST(BitStringUtilTest, InsertAndRemoveAtTheEndMoveNothing)
{
    Words words{0xA5A5A5A5u, 0x0F0F0F0Fu};
    BitStringUtil::insertBits(words.data(), 40, 40, 5);  // index = length
    EXPECT_EQ(words, (Words{0xA5A5A5A5u, 0x0F0F0F0Fu}));
    BitStringUtil::insertBits(words.data(), 40, 3, 0);
    EXPECT_EQ(words, (Words{0xA5A5A5A5u, 0x0F0F0F0Fu}));
    // 30 + 10 reaches the length of 40, so no tail is left to shift down. The removed bits 30 to
    // 39 are not cleared either, as the unchanged words show.
    BitStringUtil::removeBits(words.data(), 40, 30, 10);  // up to the end
    EXPECT_EQ(words, (Words{0xA5A5A5A5u, 0x0F0F0F0Fu}));
    BitStringUtil::removeBits(words.data(), 40, 3, 0);
    EXPECT_EQ(words, (Words{0xA5A5A5A5u, 0x0F0F0F0Fu}));
}

TEST(BitStringUtilTest, FindFirstSetRespectsTheRange)
{
    // The set bits are 0, 4 and 40 (word 1, bit 8).
    const Words words{0x00000011u, 0x00000100u};
    struct Case {
        int length;
        int begin;
        int expected;
    };
    // The result is a position in the whole string, not an offset from begin, and length is an
    // exclusive end: bit 40 is missed with length 40 and found with length 41. An empty range
    // gives -1.
    const Case cases[] = {{64, 0, 0}, {64, 1, 4}, {64, 5, 40}, {64, 41, -1},
                          {40, 5, -1}, {41, 5, 40}, {0, 0, -1},  {64, 64, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(BitStringUtil::findFirstSet(words.data(), c.length, c.begin), c.expected)
            << c.length << " " << c.begin;
    }
}

TEST(BitStringUtilTest, AreEqualComparesBitsNotWords)
{
    const Words first{0x0000FF00u};   // ones at 8..15
    const Words second{0x000FF000u};  // ones at 12..19
    EXPECT_TRUE(BitStringUtil::areEqual(first.data(), 8, second.data(), 12, 8));
    // Both ranges hold four zeros, eight ones and four zeros, although they start at different
    // positions in their words.
    EXPECT_TRUE(BitStringUtil::areEqual(first.data(), 4, second.data(), 8, 16));
    // Bit 11 of the second string is clear while bit 8 of the first is set, so a shift by one
    // position is noticed.
    EXPECT_FALSE(BitStringUtil::areEqual(first.data(), 8, second.data(), 11, 8));
    EXPECT_TRUE(BitStringUtil::areEqual(first.data(), 0, second.data(), 5, 0));
}

TEST(BitStringUtilTest, CountsAndClearBits)
{
    const Words words{0xF0F0F0F0u, 0xFFFFFFFFu, 0x00000001u};
    EXPECT_EQ(BitStringUtil::countSet(words.data(), 5, 0), 0);
    EXPECT_EQ(BitStringUtil::countSet(words.data(), 2, 7), 4);  // bits 2..8 of one word: 4..7
    EXPECT_EQ(BitStringUtil::countSet(words.data(), 0, 96), 16 + 32 + 1);
    EXPECT_EQ(BitStringUtil::countSetWords(words.data(), 3), 49);
    EXPECT_EQ(BitStringUtil::countSetWords(words.data(), 0), 0);
    // An empty range has no clear bit, so the answer is false.
    EXPECT_FALSE(BitStringUtil::isAnyClear(words.data(), 4, 0));
    // Bits 28 to 64 are all set: the top four of word 0, all of word 1 and the lowest of word 2.
    // Starting at 27 or ending at 65 takes in one clear bit, which must change the answer.
    EXPECT_FALSE(BitStringUtil::isAnyClear(words.data(), 28, 37));
    EXPECT_TRUE(BitStringUtil::isAnyClear(words.data(), 27, 37));
    EXPECT_TRUE(BitStringUtil::isAnyClear(words.data(), 28, 38));
}

// Every operation against a std::vector<bool> model, at random offsets and
// lengths, with the words around each range checked too.
TEST(BitStringUtilTest, RandomOperationsMatchAVectorOfBool)
{
    constexpr int k_WORDS = 8;
    constexpr int k_BITS = k_WORDS * 32;
    // The fixed seed repeats the same generator output on each run, so a reported round can be
    // reproduced.
    std::mt19937 random(20240613);
    auto uniform = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    auto randomWords = [&] {
        Words words(k_WORDS);
        for (std::uint32_t& w : words) {
            w = static_cast<std::uint32_t>(random());
        }
        return words;
    };
    for (int round = 0; round < 4000; ++round) {
        Words words = randomWords();
        Model model = modelOf(words);
        // The index may equal k_BITS, which forces a count of 0; otherwise the count keeps the
        // range inside the 256 bits.
        const int index = uniform(0, k_BITS);
        const int count = uniform(0, k_BITS - index);
        switch (round % 8) {
          case 0: {
            const bool value = uniform(0, 1);
            BitStringUtil::assignBits(words.data(), index, value, count);
            for (int i = index; i < index + count; ++i) {
                model[i] = value;
            }
          } break;
          case 1: {  // copy from another string, lowest first
            const Words source = randomWords();
            const Model sourceModel = modelOf(source);
            const int from = uniform(0, k_BITS - count);
            BitStringUtil::copyBits(words.data(), index, source.data(), from, count);
            for (int i = 0; i < count; ++i) {
                model[index + i] = sourceModel[from + i];
            }
          } break;
          case 2: {  // copy within the string: downward lowest first, upward highest first
            const int from = uniform(0, k_BITS - count);
            // Source and target may overlap, so the expected bits come from a snapshot; reading
            // from the model while writing it could pick up bits already replaced.
            const Model before = model;
            if (index <= from) {
                BitStringUtil::copyBits(words.data(), index, words.data(), from, count);
            } else {
                BitStringUtil::copyBitsBackward(words.data(), index, words.data(), from, count);
            }
            for (int i = 0; i < count; ++i) {
                model[index + i] = before[from + i];
            }
          } break;
          case 3: {  // insert into a string of some length
            const int length = uniform(index, k_BITS);
            // The string grows by room bits, so length + room must stay within the array.
            const int room = uniform(0, k_BITS - length);
            const Model before = model;
            BitStringUtil::insertBits(words.data(), length, index, room);
            for (int i = index; i < length; ++i) {
                model[i + room] = before[i];
            }
            if (index != length) {  // the opened bits keep stale values
                const Model after = modelOf(words);
                // With index 8, length 10 and room 5, bits 8 and 9 move to 13 and 14. What is left
                // in 8 and 9 is taken from the result and so not checked, while 10 to 12 must
                // still hold their old values.
                for (int i = index; i < index + room && i < length; ++i) {
                    model[i] = after[i];
                }
            }
          } break;
          case 4: {  // remove
            const int length = uniform(index, k_BITS);
            const int removed = uniform(0, length - index);
            const Model before = model;
            BitStringUtil::removeBits(words.data(), length, index, removed);
            // The tail moves down and the last removed positions below length keep their old bits:
            // with length 10, index 4 and 3 removed, bits 4 to 6 take 7 to 9, and 7 to 9 stay.
            for (int i = index; i + removed < length; ++i) {
                model[i] = before[i + removed];
            }
          } break;
          case 5: {
            const Words other = randomWords();
            // Copying the range into otherwise unrelated words makes the two ranges equal while
            // their surroundings differ, so areEqual must ignore the bits outside.
            Words equal = other;
            const int at = uniform(0, k_BITS - count);
            BitStringUtil::copyBits(equal.data(), at, words.data(), index, count);
            EXPECT_TRUE(BitStringUtil::areEqual(words.data(), index, equal.data(), at, count));
            const Model otherModel = modelOf(other);
            bool same = true;
            for (int i = 0; i < count; ++i) {
                same = same && model[index + i] == otherModel[at + i];
            }
            EXPECT_EQ(BitStringUtil::areEqual(words.data(), index, other.data(), at, count), same);
          } break;
          case 6: {
            // The search takes an end position rather than a count, hence the sum.
            const int length = index + count;
            int expected = -1;
            for (int i = index; i < length && expected < 0; ++i) {
                if (model[i]) {
                    expected = i;
                }
            }
            EXPECT_EQ(BitStringUtil::findFirstSet(words.data(), length, index), expected);
            // sparse strings make the "not found" case common
            Words sparse(k_WORDS, 0);
            const int bit = uniform(0, k_BITS - 1);
            BitStringUtil::assignBit(sparse.data(), bit, true);
            EXPECT_EQ(BitStringUtil::findFirstSet(sparse.data(), length, index),
                      bit >= index && bit < length ? bit : -1);
          } break;
          case 7: {
            int set = 0;
            bool anyClear = false;
            for (int i = index; i < index + count; ++i) {
                set += model[i];
                anyClear = anyClear || !model[i];
            }
            EXPECT_EQ(BitStringUtil::countSet(words.data(), index, count), set);
            EXPECT_EQ(BitStringUtil::isAnyClear(words.data(), index, count), anyClear);
            Words ones(k_WORDS, ~0u);
            BitStringUtil::assignBit(ones.data(), uniform(0, k_BITS - 1), false);
            const int words32 = uniform(0, k_WORDS);
            int total = 0;
            for (int i = 0; i < words32 * 32; ++i) {
                total += model[i];
            }
            EXPECT_EQ(BitStringUtil::countSetWords(words.data(), words32), total);
          } break;
        }
        // Comparing everything also proves that the querying cases left the words alone.
        ASSERT_EQ(modelOf(words), model) << "round " << round << " index " << index
                                         << " count " << count;
    }
}

}  // namespace
}  // namespace qvlink::foundation
