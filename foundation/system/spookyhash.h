#ifndef FOUNDATION_SYSTEM_SPOOKYHASH_H
#define FOUNDATION_SYSTEM_SPOOKYHASH_H

// SpookyHash version 2, the 128-bit non-cryptographic hash, in its
// incremental form, and the default hash of the system's hash tables built
// on it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvlink::foundation {

class SpookyHash {
  public:
    SpookyHash(std::uint64_t seed1, std::uint64_t seed2);

    // Adds `length` bytes of the message.
    void update(const void* message, std::size_t length);

    // The two halves of the hash of everything added so far. The object is
    // not changed: more bytes may follow.
    void finalize(std::uint64_t* hash1, std::uint64_t* hash2) const;

  private:
    static constexpr std::size_t k_NUM_VARS = 12;
    static constexpr std::size_t k_BLOCK_SIZE = k_NUM_VARS * 8;  // 96
    static constexpr std::size_t k_BUFFER_SIZE = 2 * k_BLOCK_SIZE;  // 192

    std::uint64_t d_data[2 * k_NUM_VARS];  // input not yet mixed
    std::uint64_t d_state[k_NUM_VARS];
    std::uint64_t d_length;
    std::uint8_t d_remainder;
};

// The default hash of hash-table keys: SpookyHash seeded with 1 and 2, the
// first half of the result. A string feeds its characters and then its
// length as 8 little-endian bytes; an integer or a pointer feeds its value
// as 8 bytes in memory order (a 32-bit pointer widened to 64 bits first).
struct DefaultHash {
    std::uint64_t operator()(std::string_view key) const;
    std::uint64_t operator()(std::uint64_t key) const;
    std::uint64_t operator()(std::int64_t key) const
    {
        return (*this)(static_cast<std::uint64_t>(key));
    }
    std::uint64_t operator()(const void* key) const;
};

}  // namespace qvlink::foundation

#endif
