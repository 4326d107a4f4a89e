/*
 * Checks hashes, digests and random identifiers against stored vectors, published values and
 * Python's own modules. The message function supplies a reproducible byte pattern, so an input can
 * be matched to its stored vector by length alone or rebuilt in Python. Both SpookyHash and Md5
 * are fed whole and in pieces, because the result must depend on the bytes and not on where they
 * were cut. Random output has no fixed answer, so those tests check its structure and that values
 * differ.
 */
#include "foundation/system/guid.h"
#include "foundation/system/md5.h"
#include "foundation/system/randomdevice.h"
#include "foundation/system/sequencetag.h"
#include "foundation/system/spookyhash.h"

#include "testing/judge.h"
#include "tests/foundation/system/spookyhash_vectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qvlink::foundation {
namespace {

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, wrapping at i = 37, where 262 becomes 6. Since
// 7 is odd, the pattern repeats only after 256 bytes. The Python script in the MD5 padding test
// uses the same formula, so the two must change together, and the stored vectors depend on it too.
std::string message(std::size_t n)
{
    std::string m(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        m[i] = char((i * 7 + 3) & 0xFF);
    }
    return m;
}

TEST(SpookyHashTest, KnownAnswersInOneUpdate)
{
    for (const auto& v : spookyvectors::k_SPOOKY_VECTORS) {
        const std::string m = message(v.length);
        SpookyHash hash(1, 2);
        hash.update(m.data(), m.size());
        std::uint64_t h1 = 0;
        std::uint64_t h2 = 0;
        hash.finalize(&h1, &h2);
        EXPECT_EQ(v.hash1, h1) << "length " << v.length;
        EXPECT_EQ(v.hash2, h2) << "length " << v.length;
    }
    // These seeds fill both 64-bit words, where the seeds 1 and 2 above leave almost all bits
    // zero, so a seed cut to 32 bits would show here.
    for (const auto& v : spookyvectors::k_SPOOKY_SEEDED_VECTORS) {
        const std::string m = message(v.length);
        SpookyHash hash(0x0123456789abcdefull, 0xfedcba9876543210ull);
        hash.update(m.data(), m.size());
        std::uint64_t h1 = 0;
        std::uint64_t h2 = 0;
        hash.finalize(&h1, &h2);
        EXPECT_EQ(v.hash1, h1) << "length " << v.length;
        EXPECT_EQ(v.hash2, h2) << "length " << v.length;
    }
}

TEST(SpookyHashTest, PublishedReferenceValues)
{
    std::string m(512, '\0');
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Starts at 128 and wraps to 0 at i = 128. This differs from the message pattern because
        // the reference values belong to this input.
        m[i] = char((i + 128) & 0xFF);
    }
    for (const auto& v : spookyvectors::k_SPOOKY_REFERENCE_HASH32) {
        SpookyHash hash(0, 0);
        // Each vector hashes a prefix of the one 512-byte buffer, so no vector length may exceed
        // 512.
        hash.update(m.data(), v.length);
        std::uint64_t h1 = 0;
        std::uint64_t h2 = 0;
        hash.finalize(&h1, &h2);
        // The 32-bit reference value is the low half of the first 64-bit result.
        EXPECT_EQ(v.hash, std::uint32_t(h1)) << "length " << v.length;
    }
}

// Every way of cutting a message into pieces gives the one-update answer,
// also when the buffered bytes pass one block after a long message.
TEST(SpookyHashTest, IncrementalUpdates)
{
    // Each row sums to 500, so all share one expected answer. The cuts aim at the switch from the
    // short to the long form at 192 bytes: the second row stops at 191 and then adds one byte, and
    // the third has empty updates, which must change nothing.
    const std::vector<std::vector<std::size_t>> cuts = {
        {1, 50, 150, 3, 96, 200},       // 500 bytes
        {191, 1, 308},                  // 500
        {0, 192, 0, 308},               // 500
        {100, 100, 100, 100, 100},      // 500: buffered bytes above one block
        {250, 150, 100},                // 500: long, then a short update that stays buffered
    };
    const spookyvectors::Vector* expected = nullptr;
    for (const auto& v : spookyvectors::k_SPOOKY_VECTORS) {
        if (v.length == 500) {
            // The loop variable is a reference, so this address points into the table and stays
            // valid after the loop.
            expected = &v;
        }
    }
    ASSERT_NE(nullptr, expected);
    const std::string m = message(500);
    for (const auto& pieces : cuts) {
        SpookyHash hash(1, 2);
        std::size_t offset = 0;
        for (std::size_t p : pieces) {
            hash.update(m.data() + offset, p);
            offset += p;
        }
        // Guards the table above: a row that did not sum to 500 would otherwise look like a
        // hashing error.
        ASSERT_EQ(500u, offset);
        std::uint64_t h1 = 0;
        std::uint64_t h2 = 0;
        hash.finalize(&h1, &h2);
        EXPECT_EQ(expected->hash1, h1);
        EXPECT_EQ(expected->hash2, h2);
    }

    // One byte at a time across the short/long boundary.
    for (std::size_t length : {191u, 192u, 288u}) {
        const std::string part = message(length);
        // 191 bytes stay in the short form, 192 is the first long length, and 288 is three whole
        // blocks of 96 bytes.
        SpookyHash hash(1, 2);
        for (char c : part) {
            hash.update(&c, 1);
        }
        std::uint64_t h1 = 0;
        std::uint64_t h2 = 0;
        hash.finalize(&h1, &h2);
        for (const auto& v : spookyvectors::k_SPOOKY_VECTORS) {
            if (v.length == length) {
                EXPECT_EQ(v.hash1, h1) << length;
                EXPECT_EQ(v.hash2, h2) << length;
            }
        }
    }
}

TEST(SpookyHashTest, DefaultHashKeyFeeding)
{
    const DefaultHash hash;
    EXPECT_EQ(spookyvectors::k_DEFAULT_HASH_EMPTY_STRING, hash(std::string_view()));
    EXPECT_EQ(spookyvectors::k_DEFAULT_HASH_ABC, hash(std::string_view("abc")));
    EXPECT_EQ(spookyvectors::k_DEFAULT_HASH_SERVICE, hash(std::string_view("//kvr/mktdata")));
    // At 200 bytes this key passes the 192-byte limit, so it takes the long form, unlike the other
    // keys here.
    EXPECT_EQ(spookyvectors::k_DEFAULT_HASH_200_X, hash(std::string(200, 'x')));
    EXPECT_EQ(spookyvectors::k_DEFAULT_HASH_INT, hash(std::uint64_t(0x0102030405060708ull)));
    EXPECT_EQ(spookyvectors::k_DEFAULT_HASH_ZERO, hash(std::uint64_t(0)));
    // A null pointer must hash like the integer 0, which means a pointer key is hashed by its
    // 64-bit value and not by what it points to.
    EXPECT_EQ(spookyvectors::k_DEFAULT_HASH_ZERO, hash(static_cast<const void*>(nullptr)));
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Test, Rfc1321Suite)
{
    struct Case {
        const char* input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        unsigned char digest[16];
        Md5 whole(c.input, std::strlen(c.input));
        whole.finishDigest(digest);
        // The digest is raw binary and may contain zero bytes, so the string is built with an
        // explicit length of 16.
        EXPECT_EQ(c.digest, testing_support::toHex(std::string(reinterpret_cast<char*>(digest), 16)))
            << c.input;

        // Feeding single bytes makes the object gather its blocks from the smallest pieces. For
        // the empty input the loop makes no update at all, so finishing an untouched object is
        // covered too.
        Md5 bytewise;
        for (const char* p = c.input; *p; ++p) {
            bytewise.update(p, 1);
        }
        bytewise.finishDigest(digest);
        EXPECT_EQ(c.digest, testing_support::toHex(std::string(reinterpret_cast<char*>(digest), 16)))
            << c.input;

        // The object starts over after a digest.
        whole.update(c.input, std::strlen(c.input));
        whole.finishDigest(digest);
        EXPECT_EQ(c.digest, testing_support::toHex(std::string(reinterpret_cast<char*>(digest), 16)))
            << c.input;
    }
}

// Lengths around the padding boundaries (55, 56, 63, 64 ...) judged by
// Python's hashlib.
TEST(Md5Test, PaddingBoundariesAgreeWithHashlib)
{
    // MD5 appends one marker byte and an 8-byte length: 55 + 9 = 64 just fills a block, while 56
    // spills into a second. Likewise 119 + 9 = 128, and 120 spills into a third. The list must
    // match the C++ loop below in content and order, since results are paired line by line.
    const std::string judged = testing_support::runPython(R"PY(
import hashlib, sys
for n in (55, 56, 57, 63, 64, 65, 119, 120, 128, 1000):
    data = bytes((i * 7 + 3) & 0xFF for i in range(n))
    sys.stdout.write(hashlib.md5(data).hexdigest() + '\n')
)PY");
    std::istringstream lines(judged);
    for (std::size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        const std::string m = message(n);
        unsigned char digest[16];
        Md5 md5;
        // Splits the input after 10 bytes, so the second update has to join a partly filled block.
        // For n = 55 the pieces are 10 and 45.
        md5.update(m.data(), 10 < n ? 10 : n);
        md5.update(m.data() + (10 < n ? 10 : n), n - (10 < n ? 10 : n));
        md5.finishDigest(digest);
        EXPECT_EQ(expected, testing_support::toHex(std::string(reinterpret_cast<char*>(digest), 16)))
            << n;
    }
}

TEST(GuidTest, TextForm)
{
    Guid guid;
    for (int i = 0; i < 16; ++i) {
        guid.d_bytes[i] = static_cast<unsigned char>(i);
    }
    std::string text;
    guid.toString(&text);
    // The bytes appear in storage order, in groups of 4, 2, 2, 2 and 6, with no swapping for the
    // host's byte order.
    EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0d0e0f", text);

    std::ostringstream out;
    // The stream is set to uppercase hex beforehand, to show that print still writes lowercase
    // digits and leaves the caller's flags as they were.
    out << std::hex << std::uppercase;
    const std::ios_base::fmtflags flags = out.flags();
    // Indentation is level times spaces per level, so 2 and 3 give six spaces. A negative level
    // drops the indentation but keeps the newline; negative spaces keep the indentation, here two,
    // but drop the newline.
    guid.print(out, 2, 3);
    guid.print(out, -1, 4);
    guid.print(out, 1, -2);
    EXPECT_EQ("      00010203-0405-0607-0809-0a0b0c0d0e0f\n"
              "00010203-0405-0607-0809-0a0b0c0d0e0f\n"
              "  00010203-0405-0607-0809-0a0b0c0d0e0f",
              out.str());
    EXPECT_EQ(flags, out.flags());
}

// Every generated GUID is RFC 4122 version 4, as Python's uuid module reads
// it; the array form fixes every element.
TEST(GuidTest, RandomGuidsAreVersionFour)
{
    Guid guids[8];
    Guid::generateRandom(guids, 8);
    Guid single;
    Guid::generateRandom(&single);

    std::string script = "import uuid, sys\n";
    std::set<std::string> distinct;
    // Holds pointers into the array and to the single GUID, so that both forms of generateRandom
    // go through the same checks.
    std::vector<const Guid*> all;
    for (const Guid& guid : guids) {
        all.push_back(&guid);
    }
    all.push_back(&single);
    for (const Guid* g : all) {
        const Guid& guid = *g;
        std::string text;
        guid.toString(&text);
        distinct.insert(text);
        // In the text form, index 14 is the version digit, after 8 + 1 + 4 + 1 characters. Index
        // 19 holds the variant: its top bits are 10, which leaves 8, 9, a or b.
        EXPECT_TRUE(text[14] == '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        script += "u = uuid.UUID(bytes=bytes.fromhex('" +
                  testing_support::toHex(std::string(reinterpret_cast<const char*>(guid.d_bytes), 16)) +
                  "'))\n";
        script += "sys.stdout.write('%d %s %s\\n' % (u.version, u.variant == uuid.RFC_4122, str(u)))\n";
    }
    EXPECT_EQ(9u, distinct.size());
    const std::string judged = testing_support::runPython(script);
    std::istringstream lines(judged);
    std::string line;
    int count = 0;
    for (; std::getline(lines, line); ++count) {
        // "4 True " is seven characters long, so the text from index 7 is the GUID as Python
        // prints it, and it must be one of those generated.
        EXPECT_EQ(0u, line.find("4 True ")) << line;
        EXPECT_EQ(1u, distinct.count(line.substr(7))) << line;
    }
    // Without this count, a script that failed and printed nothing would pass, because the loop
    // would not run.
    EXPECT_EQ(9, count);
}

TEST(RandomDeviceTest, FillsLargeBuffers)
{
    // Both buffers start as zeros, so a call that reported success without writing would leave
    // them equal and fail the comparison.
    std::vector<unsigned char> a(100000, 0);
    std::vector<unsigned char> b(100000, 0);
    EXPECT_EQ(0, RandomDevice::getRandomBytes(a.data(), a.size()));
    EXPECT_EQ(0, RandomDevice::getRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_EQ(0, RandomDevice::getRandomBytes(nullptr, 0));
}

// The first two tags of a process: sequence numbers 0 and 1, then a 15-bit
// random value. Run in a child so that no earlier tag interferes.
void makeTwoTagsAndExit()
{
    unsigned char first[8];
    unsigned char second[8];
    makeSequenceRandomTag(first);
    makeSequenceRandomTag(second);
    // The sequence number fills the first four bytes, most significant first, so 1 is stored as 0,
    // 0, 0, 1.
    const unsigned char zero[4] = {0, 0, 0, 0};
    const unsigned char one[4] = {0, 0, 0, 1};
    bool ok = std::memcmp(first, zero, 4) == 0 && std::memcmp(second, one, 4) == 0;
    // The random part can only be checked for range: bytes 4 and 5 are zero and the top bit of
    // byte 6 is clear, which leaves 15 bits in bytes 6 and 7.
    ok = ok && first[4] == 0 && first[5] == 0 && (first[6] & 0x80) == 0;
    ok = ok && second[4] == 0 && second[5] == 0 && (second[6] & 0x80) == 0;
    std::exit(ok ? 0 : 1);
}

TEST(SequenceTagTest, FirstTagsOfAProcess)
{
    // The function has to end the child itself, since its exit code is what carries the verdict;
    // returning would fail the expectation.
    EXPECT_EXIT(makeTwoTagsAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvlink::foundation
