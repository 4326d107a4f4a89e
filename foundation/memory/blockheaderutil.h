#ifndef FOUNDATION_MEMORY_BLOCKHEADERUTIL_H
#define FOUNDATION_MEMORY_BLOCKHEADERUTIL_H

// The 8-byte header that the pool-based allocators put in front of the
// caller's memory to tell, at `deallocate`, where a block came from; and the
// power-of-two size classes of the multipool allocators, whose header names
// the pool of the block (`k_LARGE_BLOCK` for a block of the large-block
// list).

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

namespace qvlink::foundation {

struct BlockHeaderUtil {
    static constexpr std::uint64_t k_HEADER_SIZE = 8;

    // `size` plus the header; throws std::bad_alloc when the sum does not
    // fit in 64 bits.
    static std::uint64_t sizeWithHeader(std::uint64_t size)
    {
        if (size > ~std::uint64_t(0) - k_HEADER_SIZE) {
            throw std::bad_alloc();
        }
        return size + k_HEADER_SIZE;
    }

    // Writes `value` into the header at the start of `block` and returns the
    // caller's memory behind it.
    static void* stamp(void* block, std::int32_t value)
    {
        std::memcpy(block, &value, sizeof value);
        return static_cast<char*>(block) + k_HEADER_SIZE;
    }

    // The block whose caller's memory starts at `address`.
    static void* blockOf(void* address) { return static_cast<char*>(address) - k_HEADER_SIZE; }

    // The header value of `block`.
    static std::int32_t read(const void* block)
    {
        std::int32_t value;
        std::memcpy(&value, block, sizeof value);
        return value;
    }
};

struct MultipoolSizeClass {
    // The header value of a block of the large-block list.
    static constexpr std::int32_t k_LARGE_BLOCK = -1;

    // The largest request of the last of `numPools` classes: 8 x
    // 2^(numPools - 1) bytes.
    static std::uint64_t maxPooledSize(int numPools) { return std::uint64_t(8) << (numPools - 1); }

    // The block size of the pool of class `index`: 8 x 2^index bytes and the
    // header.
    static std::uint64_t poolBlockSize(int index)
    {
        return (std::uint64_t(8) << index) + BlockHeaderUtil::k_HEADER_SIZE;
    }

    // The class of a request of 1 to `maxPooledSize` bytes: 0 for 1..8
    // bytes, 1 for 9..16, 2 for 17..32, ...: the highest set bit of 2k - 1
    // with k = ceil(size / 8).
    static int poolIndex(std::uint64_t size)
    {
        const std::uint32_t k = static_cast<std::uint32_t>((size + 7) / 8);
        return 31 - std::countl_zero(2 * k - 1);
    }
};

}  // namespace qvlink::foundation

#endif
