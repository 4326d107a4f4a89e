#ifndef TESTS_FOUNDATION_SYSTEM_SPOOKYHASH_VECTORS_H
#define TESTS_FOUNDATION_SYSTEM_SPOOKYHASH_VECTORS_H

// Known answers of SpookyHash V2 from independent sources, kept as a
// fixture.
//
// k_SPOOKY_VECTORS and k_SPOOKY_SEEDED_VECTORS: produced once with the npm
// package spookyhash 2.0.0 (Node bindings of the reference SpookyV2 code),
// `hash128(message, seed1, seed2)`, whose digest is hash1 then hash2, each
// little-endian. Message byte i is (i * 7 + 3) & 0xFF.
//
// k_SPOOKY_REFERENCE_HASH32: from the author's published test program
// (TestSpookyV2.cpp, reproduced in the package's tests): Hash32 with seed 0
// of the first n bytes of the message whose byte i is (i + 128) & 0xFF,
// i.e. the low 32 bits of hash1 with both seeds 0.
//
// k_DEFAULT_HASH_*: the same npm package on the key feeding of the default
// hash (seeds 1 and 2; a string's bytes then its length as 8 little-endian
// bytes; an integer as its 8 little-endian bytes), first half.

#include <cstddef>
#include <cstdint>

namespace spookyvectors {

struct Vector {
    std::size_t length;
    std::uint64_t hash1;
    std::uint64_t hash2;
};

// Seeds 1 and 2.
const Vector k_SPOOKY_VECTORS[] = {
    {0, 0xeec07ed910bce07aull, 0xfce8383cffab081dull},
    {1, 0xdac0cd68f3e4881bull, 0xbff5568c000257b4ull},
    {3, 0x111c4492fa8083e9ull, 0x9fe79c0ec7954fbcull},
    {4, 0x0c919a0fa0795b38ull, 0x8b2d5047528cb798ull},
    {7, 0x267e2c1dad4ce193ull, 0x2088154f6b417c83ull},
    {8, 0x78a77586500494e1ull, 0xb58d6ee76e86d6e5ull},
    {9, 0x7a0bb95dc8947a3eull, 0x8f4b6ddad4dd2859ull},
    {12, 0x094618cde2e917a3ull, 0x2cd4861f6dfe5ca3ull},
    {15, 0x9c691efe4be0d4aeull, 0x8b4e12dab95d33b8ull},
    {16, 0xad70f5ca5dd7c0b2ull, 0x678b45c7eb0424abull},
    {17, 0x81d0d18d6dc48b5cull, 0x3b79ddf597691bd4ull},
    {31, 0x34b54096130ca3ccull, 0x340fce40c01b1367ull},
    {32, 0xb9cb211b903aed7full, 0xeadc40f348a2be73ull},
    {33, 0x2af00e3a576e958bull, 0x812c62fb8c3b4919ull},
    {48, 0x60c6ad361bf5c20eull, 0xec2a57e76c20295full},
    {100, 0xf21f6cb468e0206aull, 0x1cdfd12b0b836757ull},
    {191, 0x3a4edaea67b74cb6ull, 0x57461930eb9c5a1bull},
    {192, 0x8e881626389a6e08ull, 0xe09878f0be849fd1ull},
    {193, 0xde90607f9d120dddull, 0x48e17b59d6705886ull},
    {200, 0x07c46f2adf330008ull, 0x03c6c5d72b4e0212ull},
    {287, 0x54bf201fc8685a6dull, 0xe38ee68eeabbf089ull},
    {288, 0x8a0ea8fa1ab9fa4eull, 0x179d0dc0c043090dull},
    {300, 0x3ffdb4b99ba5f926ull, 0xce95ae443ec9ea9dull},
    {500, 0xa787c4f2856a743aull, 0xfbf7f258bdeaa1deull},
    {1000, 0xa524941a45826695ull, 0xf3e6c50d7af3486full},
};

// Seeds 0x0123456789abcdef and 0xfedcba9876543210.
const Vector k_SPOOKY_SEEDED_VECTORS[] = {
    {10, 0x6646ee1ec8e9cd4aull, 0x3c99bb3525e8d6edull},
    {150, 0x9249b6b19df65f7bull, 0xf952b19be1ea306cull},
    {400, 0x1861c68ea20938d1ull, 0xee6d68c45aad15cdull},
};

struct Hash32 {
    std::size_t length;
    std::uint32_t hash;
};

const Hash32 k_SPOOKY_REFERENCE_HASH32[] = {
    {0, 0x6bf50919}, {1, 0x70de1d26}, {2, 0xa2b37298}, {15, 0x83ec01f9},
    {16, 0xf274736c}, {31, 0x027bca7c}, {32, 0xe5cfc8b6}, {63, 0x09c1afb4},
    {64, 0x069c8bb7}, {95, 0x3abae1cb}, {96, 0x1499b81a}, {127, 0x82356bf2},
    {191, 0xe13d9e19}, {192, 0x77e012bd}, {193, 0x2d05114c}, {255, 0x2f40ee0b},
    {256, 0x38cebf03}, {300, 0x37e2b1da}, {511, 0xcc1c8250},
};

const std::uint64_t k_DEFAULT_HASH_EMPTY_STRING = 0xcc2b9fb243ce014full;
const std::uint64_t k_DEFAULT_HASH_ABC = 0x0204a900e526349aull;
const std::uint64_t k_DEFAULT_HASH_SERVICE = 0xae256b9d6d74a42aull;  // "//kvr/mktdata"
const std::uint64_t k_DEFAULT_HASH_200_X = 0x2628aee4bd07cb8full;    // 200 x 'x'
const std::uint64_t k_DEFAULT_HASH_INT = 0x94535cbfa3dcf89cull;      // 0x0102030405060708
const std::uint64_t k_DEFAULT_HASH_ZERO = 0xcc2b9fb243ce014full;     // 0

}  // namespace spookyvectors

#endif
