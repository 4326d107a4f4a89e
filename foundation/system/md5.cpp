/*
 * Computes the MD5 digest of data that may arrive in pieces of any size. Whole 64-byte blocks are
 * mixed into the four-word state as they come, and a remainder waits in the buffer for the next
 * update. Finishing feeds the padding and the message length through the same update path, writes
 * out the state and resets the object, so it can take a new message at once.
 */
#include "foundation/system/md5.h"

#include <cstring>

namespace qvlink::foundation {

namespace {

// The sine table of RFC 1321: floor(|sin(i + 1)| x 2^32).
const std::uint32_t k_T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The per-round rotation amounts.
const int k_SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline std::uint32_t rotl(std::uint32_t x, int n)
{
    // Valid for n from 1 to 31, since a shift by 32 is undefined; the table's amounts run from 4
    // to 23.
    return (x << n) | (x >> (32 - n));
}

}  // namespace

Md5::Md5()
{
    reset();
}

Md5::Md5(const void* data, std::size_t length)
{
    reset();
    update(data, length);
}

void Md5::reset()
{
    d_state[0] = 0x67452301;
    d_state[1] = 0xefcdab89;
    d_state[2] = 0x98badcfe;
    d_state[3] = 0x10325476;
    // Counts the message bytes so far; its value modulo 64 is also the number of bytes waiting in
    // the buffer.
    d_length = 0;
    std::memset(d_buffer, 0, sizeof d_buffer);
}

void Md5::transform(const unsigned char* block)
{
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Words are little-endian whatever the host: bytes 01 02 03 04 give 0x04030201.
        x[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8
             | std::uint32_t(block[4 * i + 2]) << 16 | std::uint32_t(block[4 * i + 3]) << 24;
    }
    std::uint32_t a = d_state[0];
    std::uint32_t b = d_state[1];
    std::uint32_t c = d_state[2];
    std::uint32_t d = d_state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        std::uint32_t f;
        int k;
        switch (round) {
          case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
          case 1:
            f = (b & d) | (c & ~d);
            // Each round reads the 16 words in another order; this one starts 1, 6, 11, 0.
            k = (5 * i + 1) % 16;
            break;
          case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
          default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        const std::uint32_t next = b + rotl(a + f + k_T[i] + x[k], k_SHIFT[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, rather than replacing it, chains this block to those before it.
    d_state[0] += a;
    d_state[1] += b;
    d_state[2] += c;
    d_state[3] += d;
}

void Md5::update(const void* data, std::size_t length)
{
    const unsigned char* in = static_cast<const unsigned char*>(data);
    // Must be taken before d_length grows, or it would give the wrong place in the buffer.
    std::size_t used = std::size_t(d_length % 64);
    d_length += length;
    if (used > 0) {
        // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 end up at
        // the start of the buffer.
        const std::size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(d_buffer + used, in, take);
        in += take;
        length -= take;
        used += take;
        if (used < 64) {
            return;
        }
        transform(d_buffer);
    }
    // Whole blocks are read straight from the caller's memory without passing through the buffer.
    for (; length >= 64; in += 64, length -= 64) {
        transform(in);
    }
    if (length > 0) {
        std::memcpy(d_buffer, in, length);
    }
}

void Md5::finishDigest(unsigned char* digest)
{
    // Captured first, because the padding updates below also raise d_length.
    const std::uint64_t bits = d_length * 8;
    const std::size_t used = std::size_t(d_length % 64);
    unsigned char padding[72] = {0x80};
    // Pads to 56 modulo 64, leaving 8 bytes for the length. 10 waiting bytes take 46; 60 take
    // another 60, reaching 120. The result lies between 1 and 64, within the array.
    const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
    update(padding, padLength);
    unsigned char lengthBytes[8];
    for (int i = 0; i < 8; ++i) {
        lengthBytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    // These 8 bytes complete the last block, so the state is final and the buffer holds nothing
    // pending.
    update(lengthBytes, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<unsigned char>(d_state[i] >> (8 * j));
        }
    }
    reset();
}

}  // namespace qvlink::foundation
