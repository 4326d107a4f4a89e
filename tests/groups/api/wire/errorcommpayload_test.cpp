// The ERRORCOMM payload view: entry counts against the bytes present, and
// payloads in one buffer (read in place) or in several (copied from the
// view's allocator).

#include "groups/api/wire/errorcommpayload.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/wire/packettestutil.h"

namespace qvlink::api {
namespace {

using foundation::Blob;
using foundation::PooledBlobBufferFactory;

// Bytes are taken most significant first: 00 00 20 03 gives 0x2003, which is 8195. The casts come
// before the shifts because an unsigned char would otherwise be promoted to signed int, where a
// byte of 0x80 or more shifted by 24 leaves the positive range.
std::uint32_t wordAt(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// (service code, state) of every entry.
std::vector<std::pair<std::uint32_t, std::uint32_t>> entriesOf(const ErrorCommPayload& view)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    // The loop stops on equality, so the view's range must be a whole number of entries; a partial
    // entry at its end would be stepped over and the read would run past the buffer. An empty view
    // has begin() equal to end() and reads nothing.
    for (const unsigned char* p = view.begin(); p != view.end(); p += ErrorCommPayload::k_ENTRY_NUM_BYTES) {
        entries.emplace_back(wordAt(p), wordAt(p + 4));
    }
    return entries;
}

Blob blobOf(PooledBlobBufferFactory* factory, const std::string& bytes)
{
    Blob blob(factory);
    foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

TEST(ErrorCommPayloadTest, EntriesFollowTheCountAndTheBytesPresent)
{
    // The layout is 8 bytes, a count word, then entries of 16 bytes: code, state and 8 more. The
    // first case ends one byte before the count word is complete.
    const std::vector<std::string> cases = {
        "bytes(11)",
        "bytes(8) + word(0)",
        "bytes(8) + word(2) + word(9) + word(1) + bytes(8) + word(8195) + word(0) + bytes(8)",
        "bytes(8) + word(0) + word(9) + word(1) + bytes(8)",
        "bytes(8) + word(-1) + word(9) + word(1) + bytes(8)",
        "bytes(8) + word(5) + word(9) + word(1) + bytes(8) + word(8195) + word(0) + bytes(8)",
        "bytes(8) + word(5) + word(9) + word(1) + bytes(8) + word(8195) + word(0) + bytes(7)",
        "bytes(8) + word(1) + word(9) + word(1) + bytes(8) + word(8195) + word(0) + bytes(8)",
    };
    using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // Parallel to cases by index. The smaller of the count and the whole entries present wins: a
    // count of 5 over 32 bytes gives two entries, over 31 bytes one, and a count of 1 over 32
    // bytes also one. Counts of 0 and -1 give none, although entry bytes follow.
    const Entries k_EXPECTED[] = {
        {},
        {},
        {{9, 1}, {8195, 0}},
        {},
        {},
        {{9, 1}, {8195, 0}},
        {{9, 1}},
        {{9, 1}},
    };
    const auto bytes = packettest::pythonBytes(cases);
    // Buffers of 1024 bytes hold the longest case, 44 bytes, in one piece, while buffers of 8
    // split even the 11-byte one.
    for (const int bufferSize : {1024, 8}) {
        PooledBlobBufferFactory factory(bufferSize);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i] + " in buffers of " + std::to_string(bufferSize));
            // The blob is a temporary that is gone before entriesOf() runs, so the view itself has
            // to keep the bytes alive.
            const ErrorCommPayload view(blobOf(&factory, bytes[i]));
            EXPECT_EQ(k_EXPECTED[i], entriesOf(view));
        }
    }
}

TEST(ErrorCommPayloadTest, OnlyAPayloadOverSeveralBuffersIsCopied)
{
    const std::string bytes = packettest::pythonBytes(
        "bytes(8) + word(2) + word(9) + word(1) + bytes(8) + word(8195) + word(0) + bytes(8)");
    testing_support::CountingAllocator allocator;
    {
        PooledBlobBufferFactory factory(1024);
        const Blob blob = blobOf(&factory, bytes);
        const ErrorCommPayload view(blob, &allocator);
        EXPECT_EQ(0u, allocator.allocations());
        // The blob has a name here so that its address can be compared. Entries begin at 12, after
        // 8 bytes and the 4-byte count.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(blob.buffer(0).data()) + 12, view.begin());
    }
    {
        PooledBlobBufferFactory factory(16);
        // The 44 bytes need three buffers of 16, yet the copy is one allocation, not one for each
        // buffer.
        const ErrorCommPayload view(blobOf(&factory, bytes), &allocator);
        EXPECT_EQ(1u, allocator.allocations());
        EXPECT_EQ(2u, entriesOf(view).size());
    }
    EXPECT_EQ(allocator.allocations(), allocator.deallocations());

    // A copy made for a count of 0 is given back at once.
    {
        PooledBlobBufferFactory factory(8);
        // 28 bytes over buffers of 8. The balance is checked while the view still exists, so its
        // destructor cannot be what returns the memory.
        const ErrorCommPayload view(blobOf(&factory, packettest::pythonBytes("bytes(8) + word(0) + bytes(16)")),
                                    &allocator);
        EXPECT_EQ(view.begin(), view.end());
        EXPECT_EQ(allocator.allocations(), allocator.deallocations());
    }
}

}  // namespace
}  // namespace qvlink::api
