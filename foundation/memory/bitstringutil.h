#ifndef FOUNDATION_MEMORY_BITSTRINGUTIL_H
#define FOUNDATION_MEMORY_BITSTRINGUTIL_H

// Operations on bit strings: arrays of 32-bit words in which bit i lies in
// word i / 32 at bit position i % 32 (bit 0 is the least significant bit of
// word 0). The caller keeps the length and guarantees that every word
// touched exists; no operation allocates. Bits outside a range are never
// changed.

#include <cstdint>

namespace qvlink::foundation {

struct BitStringUtil {
    static bool bit(const std::uint32_t* words, int index)
    {
        return (words[index >> 5] >> (index & 31)) & 1;
    }

    static void assignBit(std::uint32_t* words, int index, bool value)
    {
        const std::uint32_t mask = std::uint32_t(1) << (index & 31);
        if (value) {
            words[index >> 5] |= mask;
        } else {
            words[index >> 5] &= ~mask;
        }
    }

    // Sets or clears `count` bits from `index`; count 0 does nothing.
    static void assignBits(std::uint32_t* words, int index, bool value, int count);

    // Copies `count` bits lowest first: safe for overlapping ranges when the
    // destination starts at or below the source. Count <= 0 does nothing.
    static void copyBits(std::uint32_t* destination, int destinationIndex,
                         const std::uint32_t* source, int sourceIndex, int count);

    // Copies `count` bits highest first: safe for overlapping ranges when the
    // destination starts above the source. Count <= 0 does nothing.
    static void copyBitsBackward(std::uint32_t* destination, int destinationIndex,
                                 const std::uint32_t* source, int sourceIndex, int count);

    // Moves bits [index, length) up by `count`, making room at `index`; the
    // bits in [index, index + count) keep stale values. Nothing when count
    // is 0 or index equals length.
    static void insertBits(std::uint32_t* words, int length, int index, int count);

    // Moves bits [index + count, length) down to `index`; the top `count`
    // bits keep stale values. Nothing when count <= 0.
    static void removeBits(std::uint32_t* words, int length, int index, int count);

    // Whether two ranges of `count` bits are equal (true for count 0).
    static bool areEqual(const std::uint32_t* first, int firstIndex, const std::uint32_t* second,
                         int secondIndex, int count);

    // The index of the lowest set bit in [begin, length), or -1.
    static int findFirstSet(const std::uint32_t* words, int length, int begin);

    // Whether a bit in [index, index + count) is clear (false for count 0).
    static bool isAnyClear(const std::uint32_t* words, int index, int count);

    // The number of set bits in [index, index + count).
    static int countSet(const std::uint32_t* words, int index, int count);

    // The number of set bits in `numWords` whole words.
    static int countSetWords(const std::uint32_t* words, int numWords);
};

}  // namespace qvlink::foundation

#endif
