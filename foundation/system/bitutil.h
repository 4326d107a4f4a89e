#ifndef FOUNDATION_SYSTEM_BITUTIL_H
#define FOUNDATION_SYSTEM_BITUTIL_H

// Bit counting on 32- and 64-bit words.

#include <bit>
#include <cstdint>

namespace qvlink::foundation {

struct BitUtil {
    // The number of set bits.
    static int numBitsSet(std::uint32_t value) { return std::popcount(value); }
    static int numBitsSet(std::uint64_t value) { return std::popcount(value); }

    // The number of zero bits above the highest set bit; the width for 0.
    static int numLeadingUnsetBits(std::uint32_t value) { return std::countl_zero(value); }
    static int numLeadingUnsetBits(std::uint64_t value) { return std::countl_zero(value); }

    // The number of zero bits below the lowest set bit; the width for 0.
    static int numTrailingUnsetBits(std::uint32_t value) { return std::countr_zero(value); }
    static int numTrailingUnsetBits(std::uint64_t value) { return std::countr_zero(value); }

    // The index of the highest set bit; -1 for 0.
    static int highestSetBitIndex(std::uint32_t value) { return 31 - std::countl_zero(value); }
};

}  // namespace qvlink::foundation

#endif
