/*
 * Exercises stream buffers over three kinds of storage: a memory block that grows, fixed memory
 * supplied by the caller, and the buffers of a blob. The tests drive them through the standard
 * public calls, which fall back on the class's own overrides when the current get or put area
 * cannot serve the request. The rules differ by storage: seeking back shortens the content of the
 * growing block, whereas the blob writer keeps the data beyond its put position. A blob reader can
 * carry on after its blob has grown, and a blob writer has to be synchronised or destroyed before
 * the blob's length is relied on.
 */
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/memstreambuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include "foundation/buffers/blobutil.h"
#include "testing/countingallocator.h"
#include "tests/foundation/buffers/bufferstesthelpers.h"

namespace qvlink::foundation {
namespace {

using std::ios_base;
using testing::SeekCase;
using testing::dataOf;
using testing::k_FAILED;

// --- MemOutStreamBuf -------------------------------------------------------

TEST(MemOutStreamBufTest, CapacityStartsAt256AndDoubles)
{
    testing_support::CountingAllocator allocator;
    {
        MemOutStreamBuf buf(&allocator);
        EXPECT_EQ(buf.capacity(), 0u);
        EXPECT_EQ(allocator.allocations(), 0u);
        std::ostream out(&buf);
        out.put('x');
        EXPECT_EQ(buf.capacity(), 256u);
        // 1 + 255 characters fill the block exactly, so it must not grow until one more arrives.
        out << std::string(255, 'y');
        EXPECT_EQ(buf.capacity(), 256u);
        out.put('z');  // the 257th character
        EXPECT_EQ(buf.capacity(), 512u);
        EXPECT_EQ(buf.length(), 257u);
        EXPECT_EQ(std::string(buf.data(), 2), "xy");
        EXPECT_EQ(buf.data()[256], 'z');
        // 257 + 1000 = 1257 characters do not fit 1024 either, so the capacity doubles twice. The
        // request list shows that this is settled before allocating: 2048 follows 512 directly,
        // and only the newest block is still outstanding.
        out << std::string(1000, 'w');
        EXPECT_EQ(buf.capacity(), 2048u);
        EXPECT_EQ(allocator.requests(), (std::vector<std::uint64_t>{256, 512, 2048}));
        EXPECT_EQ(allocator.outstanding(), 1u);
        buf.reserveCapacity(100);  // already there
        EXPECT_EQ(allocator.allocations(), 3u);
    }
    EXPECT_EQ(allocator.outstanding(), 0u);
}

TEST(MemOutStreamBufTest, OverflowOfEndOfFileWritesNothing)
{
    MemOutStreamBuf buf;
    // The byte 0xff must come back as 255. Returned as a negative char it would equal end-of-file,
    // and a successful write would look like a failure.
    EXPECT_EQ(buf.sputc('\xff'), 0xff);
    EXPECT_EQ(buf.pubsync(), 0);
    std::ostream out(&buf);
    out.write("", 0);
    EXPECT_EQ(buf.length(), 1u);
}

TEST(MemOutStreamBufTest, SeeksBackOnly)
{
    MemOutStreamBuf buf;
    EXPECT_EQ(buf.pubseekoff(0, ios_base::beg, ios_base::out), std::streampos(0));  // no buffer yet
    std::ostream out(&buf);
    out << "abcdef";
    const SeekCase refused[] = {
        {1, ios_base::cur, ios_base::out, -1},   // forward
        {7, ios_base::beg, ios_base::out, -1},   // beyond the end
        {-7, ios_base::cur, ios_base::out, -1},  // before the start
        {2, ios_base::beg, ios_base::in, -1},    // no output direction
    };
    // Six characters are written, so the targets 7, 7 and -1 are out of range, and the last row
    // names only the input direction. A refused seek must leave the length at 6.
    for (const SeekCase& c : refused) {
        EXPECT_EQ(buf.pubseekoff(c.offset, c.direction, c.which), std::streampos(c.result));
        EXPECT_EQ(buf.length(), 6u);
    }
    // The length follows the put position, so this seek also drops "ef". The end is now 4, which
    // is why offset 6, valid a moment ago, is refused next.
    EXPECT_EQ(buf.pubseekoff(-2, ios_base::end, ios_base::out), std::streampos(4));
    EXPECT_EQ(buf.pubseekoff(6, ios_base::beg, ios_base::out), k_FAILED);
    // Naming both directions is accepted here, as long as output is among them.
    EXPECT_EQ(buf.pubseekpos(4, ios_base::in | ios_base::out), std::streampos(4));
    EXPECT_EQ(buf.pubseekoff(0, ios_base::beg, ios_base::out), std::streampos(0));
    out.put('Z');
    EXPECT_EQ(buf.length(), 1u);
    EXPECT_EQ(buf.data()[0], 'Z');
}

// --- FixedMemInStreamBuf ---------------------------------------------------

TEST(FixedMemInStreamBufTest, ReadsSeeksAndRefusesPutBackAtTheStart)
{
    const char text[] = "0123456789";
    FixedMemInStreamBuf buf(text, 10);
    EXPECT_EQ(buf.in_avail(), 10);
    EXPECT_EQ(buf.sungetc(), std::char_traits<char>::eof());
    char out[16] = {};
    EXPECT_EQ(buf.sgetn(out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "0123");
    // Stepping back to position 3 makes '3' readable again, so the next read returns 10 - 3 = 7
    // bytes rather than 6.
    EXPECT_EQ(buf.sungetc(), '3');
    EXPECT_EQ(buf.sgetn(out, 16), 7);
    // At the end of fixed memory the answer is -1, meaning that no more can come. A blob reader
    // answers 0 in the same place, as its blob may still grow.
    EXPECT_EQ(buf.in_avail(), -1);
    EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());

    const SeekCase cases[] = {
        {0, ios_base::beg, ios_base::in, 0},   {10, ios_base::beg, ios_base::in, 10},
        {11, ios_base::beg, ios_base::in, -1}, {-1, ios_base::beg, ios_base::in, -1},
        {-3, ios_base::end, ios_base::in, 7},  {1, ios_base::end, ios_base::in, -1},
        {2, ios_base::beg, ios_base::out, -1},
    };
    // Rows share one position. The third-last success is not the one that counts: 10 - 3 = 7 is
    // the final accepted target, and the two refusals after it must not move it.
    for (const SeekCase& c : cases) {
        EXPECT_EQ(buf.pubseekoff(c.offset, c.direction, c.which), std::streampos(c.result))
            << c.offset;
    }
    // The last successful seek put the position at 7.
    EXPECT_EQ(buf.pubseekoff(-2, ios_base::cur, ios_base::in), std::streampos(5));
    EXPECT_EQ(buf.sbumpc(), '5');
    EXPECT_EQ(buf.pubseekpos(9, ios_base::in), std::streampos(9));
    EXPECT_EQ(buf.in_avail(), 1);
    EXPECT_EQ(buf.sputc('x'), std::char_traits<char>::eof());

    FixedMemInStreamBuf empty;
    EXPECT_EQ(empty.in_avail(), -1);
    // The standard call takes a non-const pointer, hence the cast; this class only reads from the
    // memory. Three bytes are exposed, so the word ends at "012" although the array goes on.
    empty.pubsetbuf(const_cast<char*>(text), 3);
    std::istream in(&empty);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "012");
}

// --- FixedMemOutStreamBuf --------------------------------------------------

TEST(FixedMemOutStreamBufTest, StoresWhatFitsThenStops)
{
    char storage[8];
    FixedMemOutStreamBuf buf;
    // Only 5 of the 8 bytes are handed over, so capacity comes from this call and not from the
    // array.
    buf.pubsetbuf(storage, 5);
    std::ostream out(&buf);
    // Two of the seven characters find no room; the short write makes the stream set its bad bit,
    // but the five that fit are kept.
    out << "abcdefg";
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(buf.length(), 5u);
    EXPECT_EQ(std::string(storage, 5), "abcde");
    EXPECT_EQ(buf.sputc('x'), std::char_traits<char>::eof());
    EXPECT_EQ(buf.pubseekoff(1, ios_base::cur, ios_base::out), k_FAILED);
    EXPECT_EQ(buf.pubseekoff(2, ios_base::beg, ios_base::in), k_FAILED);
    EXPECT_EQ(buf.pubseekoff(-3, ios_base::cur, ios_base::out), std::streampos(2));
    // From position 2 there is room for 5 - 2 = 3 characters, so the fourth is left out and the
    // count returned is 3.
    EXPECT_EQ(buf.sputn("XYZW", 4), 3);
    EXPECT_EQ(std::string(storage, 5), "abXYZ");
}

// --- InBlobStreamBuf -------------------------------------------------------

TEST(InBlobStreamBufTest, ReadsFifteenBytesOfTwoBuffersThenEndOfFile)
{
    PooledBlobBufferFactory factory(10);
    Blob blob(&factory);
    BlobUtil::append(&blob, "0123456789abcde", 0, 15);
    // Growing to 20 and shrinking back leaves the data ending halfway through the second buffer.
    // Reading must stop at the blob's data length, not at the end of that buffer.
    blob.setLength(20);
    blob.setLength(15);
    ASSERT_EQ(blob.numBuffers(), 2);

    InBlobStreamBuf buf(&blob);
    char out[32] = {};
    EXPECT_EQ(buf.sgetn(out, 12), 12);
    // The first 12 bytes used 10 from the first buffer and 2 from the second, which holds 15 - 10
    // = 5 data bytes, leaving 3.
    EXPECT_EQ(buf.in_avail(), 3);
    EXPECT_EQ(buf.sgetn(out + 12, 20), 3);
    EXPECT_EQ(std::string(out, 15), "0123456789abcde");
    EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());
    EXPECT_EQ(buf.in_avail(), 0);
}

TEST(InBlobStreamBufTest, ReadingResumesAfterTheBlobGrows)
{
    PooledBlobBufferFactory factory(4);
    Blob blob(&factory);
    InBlobStreamBuf buf(&blob);  // over an empty blob
    EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());
    BlobUtil::append(&blob, "abc", 0, 3);
    std::istream in(&buf);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "abc");
    EXPECT_TRUE(in.eof());
    BlobUtil::append(&blob, "defghij", 0, 7);
    // Clears the end-of-file state of the istream only. The reads below call the stream buffer
    // directly, which finds the new data by itself from position 3 onwards.
    in.clear();
    char out[16] = {};
    EXPECT_EQ(buf.sgetn(out, 16), 7);
    EXPECT_EQ(std::string(out, 7), "defghij");
    BlobUtil::append(&blob, "k", 0, 1);
    EXPECT_EQ(buf.sbumpc(), 'k');
}

TEST(InBlobStreamBufTest, SeeksPutsBackAndRefusesOutput)
{
    PooledBlobBufferFactory factory(4);
    Blob blob(&factory);
    BlobUtil::append(&blob, "0123456789", 0, 10);
    InBlobStreamBuf buf(&blob);
    struct Case {
        std::streamoff offset;
        ios_base::seekdir direction;
        ios_base::openmode which;
        std::streamoff result;
        int next;  // the byte read afterwards
    };
    const int eof = std::char_traits<char>::eof();
    const Case cases[] = {
        {4, ios_base::beg, ios_base::in, 4, '4'},   // a buffer boundary
        {-1, ios_base::cur, ios_base::in, 4, '4'},  // after reading '4'
        {9, ios_base::beg, ios_base::in, 9, '9'},
        {-9, ios_base::end, ios_base::in, 1, '1'},  // backward across buffers
        {0, ios_base::end, ios_base::in, 10, eof},
        {11, ios_base::beg, ios_base::in, -1, eof},
        {-1, ios_base::beg, ios_base::in, -1, eof},
        {2, ios_base::beg, ios_base::out, -1, eof},
        {2, ios_base::beg, ios_base::in | ios_base::out, -1, eof},
        {8, ios_base::beg, ios_base::in, 8, '8'},
    };
    // Each row seeks and then consumes a byte, so the next row starts one further on: 4 becomes 5,
    // and -1 from there gives 4 again. The refused rows read end-of-file because the fifth row
    // left the position at 10 and a refusal does not move it.
    for (const Case& c : cases) {
        EXPECT_EQ(buf.pubseekoff(c.offset, c.direction, c.which), std::streampos(c.result))
            << c.offset;
        EXPECT_EQ(buf.sbumpc(), c.next) << c.offset;
    }
    EXPECT_EQ(buf.pubseekpos(4, ios_base::in), std::streampos(4));
    // Stepping back into the previous buffer goes through pbackfail, which
    // answers 0 for a plain unget.
    EXPECT_EQ(buf.sungetc(), 0);
    EXPECT_EQ(buf.sgetc(), '3');
    // The position is 3 and the byte before it is '2', so a different character replaces it and
    // the position becomes 2.
    EXPECT_EQ(buf.sputbackc('Q'), 'Q');  // overwrites the blob's byte
    EXPECT_EQ(dataOf(blob), "01Q3456789");
    EXPECT_EQ(buf.sputn("xx", 2), 0);
    EXPECT_EQ(buf.pubseekpos(0, ios_base::in), std::streampos(0));
    EXPECT_EQ(buf.sungetc(), eof);
}

// --- OutBlobStreamBuf ------------------------------------------------------

TEST(OutBlobStreamBufTest, TenBytesWithAFourByteFactory)
{
    PooledBlobBufferFactory factory(4);
    Blob blob(&factory);
    {
        OutBlobStreamBuf buf(&blob);
        std::ostream out(&buf);
        out << "0123456789";
        EXPECT_EQ(buf.pubsync(), 0);
        EXPECT_EQ(blob.dataLength(), 10);
        EXPECT_EQ(blob.numBuffers(), 3);
        // Ten bytes occupy 4 + 4 + 2, so these two fill the third buffer and no fourth is needed.
        out << "ab";
    }  // destruction synchronises
    EXPECT_EQ(blob.dataLength(), 12);
    EXPECT_EQ(blob.numBuffers(), 3);
    EXPECT_EQ(dataOf(blob), "0123456789ab");

    OutBlobStreamBuf more(&blob);  // appends after the data
    EXPECT_EQ(more.sputc('!'), '!');
    more.pubsync();
    EXPECT_EQ(dataOf(blob), "0123456789ab!");
}

TEST(OutBlobStreamBufTest, SeeksWithinTheDataOnlyAndOverwrites)
{
    PooledBlobBufferFactory factory(4);
    Blob blob(&factory);
    OutBlobStreamBuf buf(&blob);
    EXPECT_EQ(buf.sputn("0123456789", 10), 10);
    EXPECT_EQ(buf.pubseekoff(11, ios_base::beg, ios_base::out), k_FAILED);  // syncs first
    EXPECT_EQ(blob.dataLength(), 10);
    EXPECT_EQ(buf.pubseekoff(1, ios_base::end, ios_base::out), k_FAILED);
    EXPECT_EQ(buf.pubseekoff(2, ios_base::beg, ios_base::in), k_FAILED);
    EXPECT_EQ(buf.pubseekoff(2, ios_base::beg, ios_base::in | ios_base::out), k_FAILED);
    EXPECT_EQ(buf.pubseekoff(0, ios_base::beg, ios_base::out), std::streampos(0));
    // Overwriting from the start ends at position 6, inside the old data, so the sync must keep
    // the length at 10 instead of cutting it to 6.
    EXPECT_EQ(buf.sputn("abcdef", 6), 6);
    buf.pubsync();
    EXPECT_EQ(dataOf(blob), "abcdef6789");
    EXPECT_EQ(blob.dataLength(), 10);
    EXPECT_EQ(buf.pubseekoff(-2, ios_base::cur, ios_base::out), std::streampos(4));
    EXPECT_EQ(buf.pubseekoff(0, ios_base::end, ios_base::out), std::streampos(10));
    // The blob grows to 13. The seek back to 8 must not lose these bytes, although no explicit
    // sync comes between, and '#' then replaces only the '8'.
    EXPECT_EQ(buf.sputn("XYZ", 3), 3);
    EXPECT_EQ(buf.pubseekpos(8, ios_base::out), std::streampos(8));
    buf.sputc('#');
    buf.pubsync();
    EXPECT_EQ(dataOf(blob), "abcdef67#9XYZ");
}

TEST(OutBlobStreamBufTest, SpareBuffersAreWrittenBeforeNewOnes)
{
    PooledBlobBufferFactory factory(4);
    Blob blob(&factory);
    blob.setLength(12);
    blob.setLength(2);  // two spare buffers
    OutBlobStreamBuf buf(&blob);
    // Writing starts after the 2 data bytes: 2 go into the first buffer, 8 into the two spare ones
    // and the last 3 into one new buffer. That gives 15 bytes in 4 buffers.
    EXPECT_EQ(buf.sputn("abcdefghijklm", 13), 13);
    buf.pubsync();
    EXPECT_EQ(blob.dataLength(), 15);
    EXPECT_EQ(blob.numBuffers(), 4);
    // The first two bytes were only reserved by setLength and never written here, so they are left
    // out of the comparison.
    EXPECT_EQ(dataOf(blob).substr(2), "abcdefghijklm");
}

}  // namespace
}  // namespace qvlink::foundation
