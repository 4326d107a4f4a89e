/*
 * Computes the 128-bit SpookyHash of a message fed in parts, and on top of it the 64-bit default
 * hash for strings, integers and pointers. Bytes are buffered until 192 are at hand; from then on
 * blocks of 96 are mixed into a state of twelve words and only the rest is kept. Finishing takes
 * the short form if the total stayed under 192 bytes, otherwise it pads and folds in the last
 * block. How the message is split between updates does not change the result. It is not a
 * cryptographic hash.
 */
#include "foundation/system/spookyhash.h"

#include <cstring>

namespace qvlink::foundation {

namespace {

// A constant that is not zero, is odd, and is a not-very-regular mix of
// 1's and 0's.
constexpr std::uint64_t k_CONST = 0xdeadbeefdeadbeefULL;

// The count must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rot64(std::uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

inline std::uint64_t load64(const unsigned char* p)
{
    // Copying permits unaligned addresses. The word is read in host byte order, so hash values
    // differ between little-endian and big-endian machines.
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t load32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The block mix: 12 words of input into the 12 words of state.
inline void mix(const unsigned char* data, std::uint64_t* s)
{
    // The 96 bytes are copied first because the input may be unaligned. Each row below then adds
    // one input word and spreads it to neighbouring state words; rows depend on the results of
    // earlier ones, so their order is part of the hash.
    std::uint64_t d[12];
    std::memcpy(d, data, sizeof d);
    s[0] += d[0];   s[2] ^= s[10];  s[11] ^= s[0];  s[0] = rot64(s[0], 11);   s[11] += s[1];
    s[1] += d[1];   s[3] ^= s[11];  s[0] ^= s[1];   s[1] = rot64(s[1], 32);   s[0] += s[2];
    s[2] += d[2];   s[4] ^= s[0];   s[1] ^= s[2];   s[2] = rot64(s[2], 43);   s[1] += s[3];
    s[3] += d[3];   s[5] ^= s[1];   s[2] ^= s[3];   s[3] = rot64(s[3], 31);   s[2] += s[4];
    s[4] += d[4];   s[6] ^= s[2];   s[3] ^= s[4];   s[4] = rot64(s[4], 17);   s[3] += s[5];
    s[5] += d[5];   s[7] ^= s[3];   s[4] ^= s[5];   s[5] = rot64(s[5], 28);   s[4] += s[6];
    s[6] += d[6];   s[8] ^= s[4];   s[5] ^= s[6];   s[6] = rot64(s[6], 39);   s[5] += s[7];
    s[7] += d[7];   s[9] ^= s[5];   s[6] ^= s[7];   s[7] = rot64(s[7], 57);   s[6] += s[8];
    s[8] += d[8];   s[10] ^= s[6];  s[7] ^= s[8];   s[8] = rot64(s[8], 55);   s[7] += s[9];
    s[9] += d[9];   s[11] ^= s[7];  s[8] ^= s[9];   s[9] = rot64(s[9], 54);   s[8] += s[10];
    s[10] += d[10]; s[0] ^= s[8];   s[9] ^= s[10];  s[10] = rot64(s[10], 22); s[9] += s[11];
    s[11] += d[11]; s[1] ^= s[9];   s[10] ^= s[11]; s[11] = rot64(s[11], 46); s[10] += s[0];
}

// Stirs the twelve words without new input; one pass is not enough to spread the last block, so
// the caller runs three.
inline void endPartial(std::uint64_t* h)
{
    h[11] += h[1];  h[2] ^= h[11];  h[1] = rot64(h[1], 44);
    h[0] += h[2];   h[3] ^= h[0];   h[2] = rot64(h[2], 15);
    h[1] += h[3];   h[4] ^= h[1];   h[3] = rot64(h[3], 34);
    h[2] += h[4];   h[5] ^= h[2];   h[4] = rot64(h[4], 21);
    h[3] += h[5];   h[6] ^= h[3];   h[5] = rot64(h[5], 38);
    h[4] += h[6];   h[7] ^= h[4];   h[6] = rot64(h[6], 33);
    h[5] += h[7];   h[8] ^= h[5];   h[7] = rot64(h[7], 10);
    h[6] += h[8];   h[9] ^= h[6];   h[8] = rot64(h[8], 13);
    h[7] += h[9];   h[10] ^= h[7];  h[9] = rot64(h[9], 38);
    h[8] += h[10];  h[11] ^= h[8];  h[10] = rot64(h[10], 53);
    h[9] += h[11];  h[0] ^= h[9];   h[11] = rot64(h[11], 42);
    h[10] += h[0];  h[1] ^= h[10];  h[0] = rot64(h[0], 54);
}

// Adds the padded last block to the state before the final stirring. It reads a full 96 bytes.
inline void end(const unsigned char* data, std::uint64_t* h)
{
    for (int i = 0; i < 12; ++i) {
        h[i] += load64(data + 8 * i);
    }
    endPartial(h);
    endPartial(h);
    endPartial(h);
}

// Mixes the four words of the short form between pieces of input. The rotation counts and their
// order define the hash value, so changing any of them changes every short hash.
inline void shortMix(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t& h3)
{
    h2 = rot64(h2, 50); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 52); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 30); h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 41); h1 += h2; h3 ^= h1;
    h2 = rot64(h2, 54); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 48); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 38); h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 37); h1 += h2; h3 ^= h1;
    h2 = rot64(h2, 62); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 34); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 5);  h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 36); h1 += h2; h3 ^= h1;
}

// The final mix of the short form, run once after the tail and the length have been added.
inline void shortEnd(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t& h3)
{
    h3 ^= h2; h2 = rot64(h2, 15); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 52); h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 26); h1 += h0;
    h2 ^= h1; h1 = rot64(h1, 51); h2 += h1;
    h3 ^= h2; h2 = rot64(h2, 28); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 9);  h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 47); h1 += h0;
    h2 ^= h1; h1 = rot64(h1, 54); h2 += h1;
    h3 ^= h2; h2 = rot64(h2, 32); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 25); h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 63); h1 += h0;
}

// The short form for messages under 192 bytes.
void shortHash(const unsigned char* p, std::size_t length, std::uint64_t* hash1,
               std::uint64_t* hash2)
{
    // For 50 bytes this is 18: one round takes 32 bytes, the step for 16 or more takes another 16,
    // and the switch handles the last 2.
    std::size_t remainder = length % 32;
    std::uint64_t a = *hash1;
    std::uint64_t b = *hash2;
    std::uint64_t c = k_CONST;
    std::uint64_t d = k_CONST;

    if (length > 15) {
        const unsigned char* stop = p + (length / 32) * 32;
        for (; p < stop; p += 32) {
            // Half of each 32 bytes goes in before the mix and half after it; the second half is
            // stirred by the next mix or by the final one.
            c += load64(p);
            d += load64(p + 8);
            shortMix(a, b, c, d);
            a += load64(p + 16);
            b += load64(p + 24);
        }
        if (remainder >= 16) {
            c += load64(p);
            d += load64(p + 8);
            shortMix(a, b, c, d);
            p += 16;
            remainder -= 16;
        }
    }

    // The last 0..15 bytes, and the length.
    d += std::uint64_t(length) << 56;
    // Bytes 8 to 14 of the tail go into d and the first eight into c. Byte 14 sits at bits 48 to
    // 55, leaving the top byte to the length, which is below 192 here and fits. With 11 bytes,
    // three are added to d one by one, then eight are loaded into c at once.
    switch (remainder) {
      case 15: d += std::uint64_t(p[14]) << 48; [[fallthrough]];
      case 14: d += std::uint64_t(p[13]) << 40; [[fallthrough]];
      case 13: d += std::uint64_t(p[12]) << 32; [[fallthrough]];
      case 12:
        d += load32(p + 8);
        c += load64(p);
        break;
      case 11: d += std::uint64_t(p[10]) << 16; [[fallthrough]];
      case 10: d += std::uint64_t(p[9]) << 8; [[fallthrough]];
      case 9: d += std::uint64_t(p[8]); [[fallthrough]];
      case 8:
        c += load64(p);
        break;
      case 7: c += std::uint64_t(p[6]) << 48; [[fallthrough]];
      case 6: c += std::uint64_t(p[5]) << 40; [[fallthrough]];
      case 5: c += std::uint64_t(p[4]) << 32; [[fallthrough]];
      case 4:
        c += load32(p);
        break;
      case 3: c += std::uint64_t(p[2]) << 16; [[fallthrough]];
      case 2: c += std::uint64_t(p[1]) << 8; [[fallthrough]];
      case 1:
        c += std::uint64_t(p[0]);
        break;
      case 0:
        // An empty tail still changes both words.
        c += k_CONST;
        d += k_CONST;
        break;
    }
    shortEnd(a, b, c, d);
    *hash1 = a;
    *hash2 = b;
}

}  // namespace

SpookyHash::SpookyHash(std::uint64_t seed1, std::uint64_t seed2)
: d_data()
, d_state()
, d_length(0)
, d_remainder(0)
{
    // Until 192 bytes have arrived, only these two words of the state are in use, and they hold
    // the seeds.
    d_state[0] = seed1;
    d_state[1] = seed2;
}

void SpookyHash::update(const void* message, std::size_t length)
{
    const unsigned char* in = static_cast<const unsigned char*>(message);
    unsigned char* buffer = reinterpret_cast<unsigned char*>(d_data);
    const std::size_t newLength = length + d_remainder;

    // Too short to mix: keep it for later.
    if (newLength < k_BUFFER_SIZE) {
        // An empty update may come with a null pointer, which must not reach memcpy.
        if (length > 0) {
            std::memcpy(buffer + d_remainder, in, length);
        }
        d_length += length;
        // Below 192, so it fits in eight bits.
        d_remainder = std::uint8_t(newLength);
        return;
    }

    std::uint64_t h[k_NUM_VARS];
    // The old total is tested, so it must not be increased before this point. Under 192 means that
    // nothing has been mixed yet and the twelve words are still to be set up from the seeds.
    if (d_length < k_BUFFER_SIZE) {
        h[0] = h[3] = h[6] = h[9] = d_state[0];
        h[1] = h[4] = h[7] = h[10] = d_state[1];
        h[2] = h[5] = h[8] = h[11] = k_CONST;
    }
    else {
        std::memcpy(h, d_state, sizeof h);
    }
    d_length += length;

    // Complete the buffered bytes to two blocks and mix them.
    if (d_remainder) {
        // The new total is at least 192, so the message has this many bytes. With 100 buffered and
        // 150 new, 92 complete the two blocks and 58 are left to be buffered.
        const std::size_t prefix = k_BUFFER_SIZE - d_remainder;
        std::memcpy(buffer + d_remainder, in, prefix);
        mix(buffer, h);
        mix(buffer + k_BLOCK_SIZE, h);
        in += prefix;
        length -= prefix;
    }

    // Whole blocks straight from the message.
    const unsigned char* stop = in + (length / k_BLOCK_SIZE) * k_BLOCK_SIZE;
    for (; in < stop; in += k_BLOCK_SIZE) {
        mix(in, h);
    }

    d_remainder = std::uint8_t(length % k_BLOCK_SIZE);
    if (d_remainder) {
        std::memcpy(buffer, stop, d_remainder);
    }
    // Written back only here, replacing the seeds on the first pass.
    std::memcpy(d_state, h, sizeof h);
}

void SpookyHash::finalize(std::uint64_t* hash1, std::uint64_t* hash2) const
{
    const unsigned char* buffer = reinterpret_cast<const unsigned char*>(d_data);
    // Nothing has been mixed so far, so the buffer holds the whole message and the state the
    // seeds.
    if (d_length < k_BUFFER_SIZE) {
        *hash1 = d_state[0];
        *hash2 = d_state[1];
        shortHash(buffer, std::size_t(d_length), hash1, hash2);
        return;
    }

    std::uint64_t h[k_NUM_VARS];
    // State and buffer are copied, so the object is unchanged and can be fed further afterwards.
    std::memcpy(h, d_state, sizeof h);
    unsigned char last[k_BUFFER_SIZE];
    std::memcpy(last, buffer, d_remainder);
    const unsigned char* data = last;
    std::size_t remainder = d_remainder;
    // Small updates can leave up to 191 bytes buffered, which is one whole block and a rest. With
    // 100, the first 96 are mixed and 4 remain.
    if (remainder >= k_BLOCK_SIZE) {
        mix(data, h);
        data += k_BLOCK_SIZE;
        remainder -= k_BLOCK_SIZE;
    }
    unsigned char* block = last + (data - last);
    std::memset(block + remainder, 0, k_BLOCK_SIZE - remainder);
    // At most 95 bytes remain, so the last byte is free for their count. It tells real trailing
    // zeros from padding.
    block[k_BLOCK_SIZE - 1] = static_cast<unsigned char>(remainder);
    end(block, h);
    *hash1 = h[0];
    *hash2 = h[1];
}

std::uint64_t DefaultHash::operator()(std::string_view key) const
{
    SpookyHash hash(1, 2);
    hash.update(key.data(), key.size());
    unsigned char length[8];
    std::uint64_t n = key.size();
    // The length follows the key as eight bytes, lowest first on every host: "abc" is hashed as
    // its three letters, then 3 and seven zeros.
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
    }
    hash.update(length, sizeof length);
    std::uint64_t h1;
    std::uint64_t h2;
    hash.finalize(&h1, &h2);
    // The second half of the result is dropped.
    return h1;
}

std::uint64_t DefaultHash::operator()(std::uint64_t key) const
{
    SpookyHash hash(1, 2);
    // Hashes the eight bytes as they lie in memory, without a length, since the size is fixed.
    hash.update(&key, sizeof key);
    std::uint64_t h1;
    std::uint64_t h2;
    hash.finalize(&h1, &h2);
    return h1;
}

std::uint64_t DefaultHash::operator()(const void* key) const
{
    // The address itself is hashed, not what it points to.
    return (*this)(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)));
}

}  // namespace qvlink::foundation
