/*
 * Implements range operations on packed bits by cutting each range into pieces of at most 32 bits.
 * Pieces that are written end at word boundaries of the destination, so each write touches one
 * word, while a read may join two neighbouring words. Insertion and removal are overlapping copies
 * within one array, and the copy direction keeps source bits from being overwritten before they
 * are read.
 */
#include "foundation/memory/bitstringutil.h"

#include <algorithm>
#include <bit>

namespace qvlink::foundation {

namespace {

// The low `count` bits set, for count 1..32.
std::uint32_t lowMask(int count)
{
    // Shifting a 32-bit value by 32 is undefined, so the full mask is a separate case. A count of
    // 5 gives 0x1F.
    return count >= 32 ? ~std::uint32_t(0) : (std::uint32_t(1) << count) - 1;
}

// `count` (1..32) bits starting at `index`, in the low bits of the result;
// reads the second word only when the range reaches into it.
std::uint32_t readBits(const std::uint32_t* words, int index, int count)
{
    const int word = index >> 5;
    const int offset = index & 31;
    std::uint64_t value = words[word] >> offset;
    // With index 30 and count 5, two bits come from word 0 and the next word is shifted left by 2
    // to supply the other three. Skipping this read when the range fits keeps a range at the end
    // of the array from touching a word behind it.
    if (offset + count > 32) {
        value |= std::uint64_t(words[word + 1]) << (32 - offset);
    }
    return static_cast<std::uint32_t>(value) & lowMask(count);
}

// Writes the low `count` bits of `value` at `index`, where the range lies
// within one word.
void writeBitsInWord(std::uint32_t* words, int index, int count, std::uint32_t value)
{
    const int offset = index & 31;
    const std::uint32_t mask = lowMask(count) << offset;
    std::uint32_t& word = words[index >> 5];
    // Clears the target bits, then merges the new ones; masking the shifted value drops its bits
    // above `count`, so callers may pass a fill of all ones.
    word = (word & ~mask) | ((value << offset) & mask);
}

// The parallel bit count: pairs, nibbles, bytes, then the byte sum.
int countWord(std::uint32_t v)
{
    // Leaves in each bit pair the number of its set bits: 11 becomes 3 - 1 = 2.
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0f0f0f0fu;
    // The multiplication adds all four byte counts into the top byte; the sum is at most 32, so it
    // fits.
    return static_cast<int>((v * 0x01010101u) >> 24);
}

}  // namespace

void BitStringUtil::assignBits(std::uint32_t* words, int index, bool value, int count)
{
    const std::uint32_t fill = value ? ~std::uint32_t(0) : 0;
    while (count > 0) {
        const int n = std::min(count, 32 - (index & 31));
        writeBitsInWord(words, index, n, fill);
        index += n;
        count -= n;
    }
}

void BitStringUtil::copyBits(std::uint32_t* destination, int destinationIndex,
                             const std::uint32_t* source, int sourceIndex, int count)
{
    while (count > 0) {
        const int n = std::min(count, 32 - (destinationIndex & 31));
        writeBitsInWord(destination, destinationIndex, n, readBits(source, sourceIndex, n));
        destinationIndex += n;
        sourceIndex += n;
        count -= n;
    }
}

// Works down from the end of the destination. For destination index 30 and count 40 the end is 70,
// so the pieces are bits 64..69, then 32..63, then 30..31.
void BitStringUtil::copyBitsBackward(std::uint32_t* destination, int destinationIndex,
                                     const std::uint32_t* source, int sourceIndex, int count)
{
    while (count > 0) {
        const int end = destinationIndex + count;
        const int inLastWord = end & 31;
        const int n = std::min(count, inLastWord == 0 ? 32 : inLastWord);
        count -= n;
        writeBitsInWord(destination, destinationIndex + count, n,
                        readBits(source, sourceIndex + count, n));
    }
}

// `length` is the length before the insertion, so the array must already have room for `length +
// count` bits. The move goes upward and therefore has to copy backward.
void BitStringUtil::insertBits(std::uint32_t* words, int length, int index, int count)
{
    if (count == 0 || index == length) {
        return;
    }
    copyBitsBackward(words, index + count, words, index, length - index);
}

// `length` is the length before the removal: with length 10, index 2 and count 3, bits 5..9 move
// to 2..6.
void BitStringUtil::removeBits(std::uint32_t* words, int length, int index, int count)
{
    if (count <= 0) {
        return;
    }
    copyBits(words, index, words, index + count, length - index - count);
}

bool BitStringUtil::areEqual(const std::uint32_t* first, int firstIndex,
                             const std::uint32_t* second, int secondIndex, int count)
{
    while (count > 0) {
        // The two ranges may start at different bit offsets, so pieces are not aligned to either
        // one.
        const int n = std::min(count, 32);
        if (readBits(first, firstIndex, n) != readBits(second, secondIndex, n)) {
            return false;
        }
        firstIndex += n;
        secondIndex += n;
        count -= n;
    }
    return true;
}

int BitStringUtil::findFirstSet(const std::uint32_t* words, int length, int begin)
{
    if (begin >= length) {
        return -1;
    }
    const int lastWord = (length - 1) >> 5;
    for (int word = begin >> 5; word <= lastWord; ++word) {
        std::uint32_t bits = words[word];
        if (word == begin >> 5) {
            bits &= ~std::uint32_t(0) << (begin & 31);
        }
        // Hides bits at or past `length`, which may be stale. For length 40 the last word keeps
        // its low 8 bits. When the range lies in one word, both masks apply to it.
        if (word == lastWord) {
            bits &= lowMask(((length - 1) & 31) + 1);
        }
        if (bits) {
            return word * 32 + std::countr_zero(bits);
        }
    }
    return -1;
}

bool BitStringUtil::isAnyClear(const std::uint32_t* words, int index, int count)
{
    while (count > 0) {
        const int n = std::min(count, 32 - (index & 31));
        if (readBits(words, index, n) != lowMask(n)) {
            return true;
        }
        index += n;
        count -= n;
    }
    return false;
}

int BitStringUtil::countSet(const std::uint32_t* words, int index, int count)
{
    int result = 0;
    while (count > 0) {
        const int n = std::min(count, 32 - (index & 31));
        result += countWord(readBits(words, index, n));
        index += n;
        count -= n;
    }
    return result;
}

int BitStringUtil::countSetWords(const std::uint32_t* words, int numWords)
{
    int result = 0;
    int i = 0;
    // Takes the remainder first so that the rest divides into groups of eight: 19 words are 3
    // single ones and 2 groups.
    for (; i < numWords % 8; ++i) {
        result += countWord(words[i]);
    }
    for (; i < numWords; i += 8) {
        for (int j = 0; j < 8; ++j) {
            result += countWord(words[i + j]);
        }
    }
    return result;
}

}  // namespace qvlink::foundation
