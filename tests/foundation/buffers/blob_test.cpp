/*
 * Drives `Blob`, its pooled buffer factory and `BlobUtil` through chosen and random operations and
 * compares sizes, bytes and memory traffic with what they must be. The helpers build the inputs:
 * `bufferOf` makes a buffer with no room to spare and `fill` loads a blob, which needs enough
 * capacity or a working factory. `expectSizes` compares five figures written out by hand, while
 * `checkInvariants` recomputes them from the buffers and so also fits blobs whose layout is
 * random. The random test joins these checks with a plain string that undergoes the same edits.
 */
#include "foundation/buffers/blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffers/blobutil.h"
#include "foundation/system/printer.h"
#include "testing/countingallocator.h"
#include "tests/foundation/buffers/bufferstesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::dataOf;

// A buffer of `text`, exactly as long as the text.
BlobBuffer bufferOf(const std::string& text)
{
    // The array form of the deleter is needed because the memory comes from `new char[]`. The
    // extra byte is neither written nor counted in the buffer's size.
    std::shared_ptr<char> bytes(new char[text.size() + 1], std::default_delete<char[]>());
    std::memcpy(bytes.get(), text.data(), text.size());
    return BlobBuffer(bytes, static_cast<int>(text.size()));
}

// Makes the blob's data equal to `text`. Growing takes buffers from the blob's factory, so a blob
// without one must already have the capacity.
void fill(Blob* blob, const std::string& text)
{
    // The length is set first because the copy overwrites bytes that already belong to the data.
    blob->setLength(static_cast<int>(text.size()));
    BlobUtil::copy(blob, 0, text.data(), static_cast<int>(text.size()));
}

// The blob's invariants.
void checkInvariants(const Blob& blob)
{
    // Both sums are taken from the buffers themselves, so that the blob's own figures are checked
    // against an independent count.
    int total = 0;
    int before = 0;
    for (int i = 0; i < blob.numBuffers(); ++i) {
        if (i < blob.dataIndex()) {
            before += blob.buffer(i).size();
        }
        total += blob.buffer(i).size();
    }
    // A failing ASSERT returns from this helper only; a caller that must stop as well has to wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(blob.totalSize(), total);
    ASSERT_LE(0, blob.dataLength());
    ASSERT_LE(blob.dataLength(), blob.totalSize());
    if (blob.dataLength() > 0) {
        ASSERT_EQ(blob.preDataIndexLength(), before);
        // Strictly less: the last data buffer holds at least one data byte. Ten bytes in ten-byte
        // buffers therefore end in buffer 0, and the index does not move on to an empty buffer 1.
        ASSERT_LT(blob.preDataIndexLength(), blob.dataLength());
        ASSERT_LE(blob.dataLength(),
                  blob.preDataIndexLength() + blob.buffer(blob.dataIndex()).size());
        ASSERT_EQ(blob.numDataBuffers(), blob.dataIndex() + 1);
        ASSERT_EQ(blob.lastDataBufferLength(), blob.dataLength() - blob.preDataIndexLength());
    } else {
        // Without data the index is 0 even when spare buffers exist, so an index of 0 alone does
        // not tell whether there is data; the number of data buffers does.
        ASSERT_EQ(blob.dataIndex(), 0);
        ASSERT_EQ(blob.preDataIndexLength(), 0);
        ASSERT_EQ(blob.numDataBuffers(), 0);
    }
}

// Expected figures in the order the tests write them. {30, 15, 1, 10, 3} means three buffers with
// 30 bytes of capacity, holding 15 bytes of data that end in buffer 1, with 10 bytes in the buffer
// before it.
struct Sizes {
    int total;
    int data;
    int index;
    int before;
    int buffers;
};

// Uses EXPECT, so that one wrong figure does not hide the others.
void expectSizes(const Blob& blob, const Sizes& s)
{
    EXPECT_EQ(blob.totalSize(), s.total);
    EXPECT_EQ(blob.dataLength(), s.data);
    EXPECT_EQ(blob.dataIndex(), s.index);
    EXPECT_EQ(blob.preDataIndexLength(), s.before);
    EXPECT_EQ(blob.numBuffers(), s.buffers);
}

// Growing adds whole buffers only when the capacity is too small; shrinking moves the end of the
// data and leaves the capacity alone.
TEST(BlobTest, SetLengthWithTenByteBuffers)
{
    PooledBlobBufferFactory factory(10);
    Blob blob(&factory);
    expectSizes(blob, {0, 0, 0, 0, 0});
    blob.setLength(20);
    expectSizes(blob, {20, 20, 1, 10, 2});
    blob.setLength(10);  // ends exactly at the first buffer's end
    expectSizes(blob, {20, 10, 0, 0, 2});
    // The two buffers at hand hold 20 bytes, so one more is added: capacity 30, with 5 of the 25
    // bytes in buffer 2.
    blob.setLength(25);
    expectSizes(blob, {30, 25, 2, 20, 3});
    blob.setLength(15);
    expectSizes(blob, {30, 15, 1, 10, 3});
    blob.setLength(0);  // keeps every buffer
    expectSizes(blob, {30, 0, 0, 0, 3});
    blob.setLength(7);  // within the first buffer
    expectSizes(blob, {30, 7, 0, 0, 3});
    // The three buffers kept since the length was 25 are enough, so the capacity stays at 30.
    blob.setLength(30);
    expectSizes(blob, {30, 30, 2, 20, 3});
    blob.setLength(1);
    expectSizes(blob, {30, 1, 0, 0, 3});
}

TEST(BlobTest, SetLengthWithOneBuffer)
{
    PooledBlobBufferFactory factory(10);
    Blob blob(&factory);
    blob.setLength(4);
    expectSizes(blob, {10, 4, 0, 0, 1});
    blob.setLength(10);
    expectSizes(blob, {10, 10, 0, 0, 1});
    // One byte more than the buffer holds: a second buffer is added and carries a single data
    // byte.
    blob.setLength(11);
    expectSizes(blob, {20, 11, 1, 10, 2});
}

// New data has to follow the old data directly, so the unused tail of the last data buffer is cut
// off before the new buffer goes in behind it.
TEST(BlobTest, AppendDataBufferCutsAHalfFullLastBufferAndKeepsSpares)
{
    PooledBlobBufferFactory factory(10);
    Blob blob(&factory);
    blob.setLength(30);
    blob.setLength(15);  // buffer 1 half full, buffer 2 spare
    // The address identifies the spare buffer after the insertion has moved it from index 2 to
    // index 3.
    const char* spare = blob.buffer(2).data();
    blob.appendDataBuffer(bufferOf("abcd"));
    // Capacity is 10 + 5 + 4 + 10 = 29. Data is 15 + 4 = 19, of which the 15 bytes in buffers 0
    // and 1 lie before the new last data buffer.
    expectSizes(blob, {29, 19, 2, 15, 4});
    EXPECT_EQ(blob.buffer(1).size(), 5);
    EXPECT_EQ(blob.buffer(2).size(), 4);
    EXPECT_EQ(std::string(blob.buffer(2).data(), 4), "abcd");
    EXPECT_EQ(blob.buffer(3).data(), spare);
    checkInvariants(blob);
}

TEST(BlobTest, AppendDataBufferOnFullAndEmptyBlobs)
{
    // No factory is needed here, since the buffers are handed in ready made.
    Blob blob;
    blob.appendDataBuffer(bufferOf("abc"));  // every buffer full: goes last
    expectSizes(blob, {3, 3, 0, 0, 1});
    blob.appendDataBuffer(bufferOf("de"));
    expectSizes(blob, {5, 5, 1, 3, 2});
    EXPECT_EQ(dataOf(blob), "abcde");

    Blob spareOnly;
    spareOnly.appendBuffer(bufferOf("zzzz"));  // spare capacity, no data
    expectSizes(spareOnly, {4, 0, 0, 0, 1});
    spareOnly.appendDataBuffer(bufferOf("xy"));  // inserted first
    // The four spare bytes stay behind the two data bytes, hence a capacity of 6.
    expectSizes(spareOnly, {6, 2, 0, 0, 2});
    EXPECT_EQ(dataOf(spareOnly), "xy");
}

TEST(BlobTest, PrependInsertAndRemoveBuffers)
{
    Blob blob;
    blob.prependDataBuffer(bufferOf("cd"));
    expectSizes(blob, {2, 2, 0, 0, 1});
    blob.prependDataBuffer(bufferOf("ab"));
    expectSizes(blob, {4, 4, 1, 2, 2});
    blob.appendBuffer(bufferOf("++"));
    // The buffers become ab, XY, cd and ++. The data grows from 4 to 6 bytes and its last buffer
    // moves from index 1 to 2.
    blob.insertBuffer(1, bufferOf("XY"));  // inside the data: counts as data
    expectSizes(blob, {8, 6, 2, 4, 4});
    EXPECT_EQ(dataOf(blob), "abXYcd");
    // Index 4 equals the number of buffers, so this insertion is an append.
    blob.insertBuffer(4, bufferOf("--"));  // after the data: spare
    expectSizes(blob, {10, 6, 2, 4, 5});

    blob.removeBuffer(1);  // before the data index
    expectSizes(blob, {8, 4, 1, 2, 4});
    EXPECT_EQ(dataOf(blob), "abcd");
    blob.removeBuffer(3);  // spare
    expectSizes(blob, {6, 4, 1, 2, 3});
    blob.removeBuffer(1);  // the last data buffer: data ends after buffer 0
    expectSizes(blob, {4, 2, 0, 0, 2});
    EXPECT_EQ(dataOf(blob), "ab");
    // The only data buffer goes, and the remaining ++ buffer is spare capacity, not data.
    blob.removeBuffer(0);
    expectSizes(blob, {2, 0, 0, 0, 1});
    checkInvariants(blob);
}

TEST(BlobTest, RemoveBuffersAcrossTheDataIndex)
{
    PooledBlobBufferFactory factory(10);
    Blob blob(&factory);
    blob.setLength(40);
    // The data takes 10, 10 and 5 bytes of buffers 0 to 2, and buffer 3 is spare.
    blob.setLength(25);  // 3 data buffers and 1 spare
    blob.removeBuffers(1, 2);
    // Buffers 1 and 2 are gone, the last data buffer among them, so the data now ends with the
    // full buffer 0. The former buffer 3 is still spare.
    expectSizes(blob, {20, 10, 0, 0, 2});
    checkInvariants(blob);
}

TEST(BlobTest, SpareBuffersShrinkingAndRemoveAll)
{
    PooledBlobBufferFactory factory(10);
    Blob blob(&factory);
    blob.setLength(30);
    blob.setLength(12);
    blob.removeSpareBuffers();
    expectSizes(blob, {20, 12, 1, 10, 2});
    // Buffer 1 holds 2 data bytes and is cut to that size, which brings the capacity from 20 to
    // 12.
    blob.shrinkLastDataBuffer();
    expectSizes(blob, {12, 12, 1, 10, 2});
    EXPECT_EQ(blob.buffer(1).size(), 2);
    // With no data left both buffers count as spare, so removing the spares empties the blob.
    blob.setLength(0);
    blob.removeSpareBuffers();
    expectSizes(blob, {0, 0, 0, 0, 0});
    blob.setLength(5);
    blob.removeAll();
    expectSizes(blob, {0, 0, 0, 0, 0});
}

// The memory changes places but each size stays where it was: the blob's buffer still reports 6
// bytes and `other` still reports 2.
TEST(BlobTest, ReplaceBufferInPlaceSwapsBytesOnly)
{
    Blob blob;
    blob.appendDataBuffer(bufferOf("abcdef"));
    BlobBuffer other = bufferOf("XY");
    char* const oldBytes = blob.buffer(0).data();
    blob.replaceBufferInPlace(0, &other);
    expectSizes(blob, {6, 6, 0, 0, 1});
    EXPECT_EQ(blob.buffer(0).size(), 6);
    EXPECT_EQ(other.size(), 2);
    EXPECT_EQ(other.data(), oldBytes);
    // Only two bytes are compared, because the memory swapped in was made for "XY" although the
    // buffer's size is 6.
    EXPECT_EQ(std::string(blob.buffer(0).data(), 2), "XY");
}

// A copy made by the constructor gets the factory that refuses to allocate, whereas an assigned
// blob keeps the factory it was built with.
TEST(BlobTest, CopiesShareBuffersAndOnlyAssignmentKeepsTheFactory)
{
    testing_support::CountingAllocator allocator;
    PooledBlobBufferFactory factory(10);
    Blob source(&factory);
    fill(&source, "0123456789abcde");

    Blob copy(source, &allocator);
    EXPECT_EQ(copy.factory(), &InvalidBlobBufferFactory::singleton());
    EXPECT_EQ(copy.allocator(), &allocator);
    EXPECT_EQ(copy.buffer(0).data(), source.buffer(0).data());
    expectSizes(copy, {20, 15, 1, 10, 2});
    // The bytes are shared with the source, so these allocations are not for a copy of the data.
    EXPECT_GT(allocator.allocations(), 0u);
    copy.setLength(20);  // within the buffers: no factory needed
    EXPECT_EQ(copy.dataLength(), 20);

    PooledBlobBufferFactory otherFactory(4);
    Blob assigned(&otherFactory);
    assigned = source;
    EXPECT_EQ(assigned.factory(), &otherFactory);
    EXPECT_EQ(dataOf(assigned), "0123456789abcde");
    // The shared buffers hold 20 bytes, so 22 takes one buffer from the blob's own factory: 20 + 4
    // = 24.
    assigned.setLength(22);  // grows with its own 4-byte buffers
    expectSizes(assigned, {24, 22, 2, 20, 3});
    EXPECT_EQ(assigned.buffer(2).size(), 4);
}

// The source is filled to its last byte, so that a single byte more forces the copy to ask its
// factory for a buffer. EXPECT_DEATH runs the statement in a child process and matches the text
// against what it writes to stderr.
TEST(BlobDeathTest, CopiedBlobRefusesToGrow)
{
    PooledBlobBufferFactory factory(10);
    Blob source(&factory);
    source.setLength(10);
    Blob copy(source);
    EXPECT_DEATH(copy.setLength(11),
                 "Assertion failed: !\"Invalid Blob Buffer Factory Used!\"");
    Blob plain;
    EXPECT_DEATH(plain.setLength(1), "Invalid Blob Buffer Factory Used!");
}

TEST(PooledBlobBufferFactoryTest, BuffersComeFromOnePoolBlockEach)
{
    testing_support::CountingAllocator backing;
    {
        PooledBlobBufferFactory factory(100, &backing);
        std::vector<BlobBuffer> buffers(3);
        for (BlobBuffer& buffer : buffers) {
            factory.allocate(&buffer);
            EXPECT_EQ(buffer.size(), 100);
            std::memset(buffer.data(), 0x11, 100);
        }
        const std::size_t taken = backing.allocations();
        // The first buffer uses up the chunk of one block, and the other two share the chunk of
        // two.
        EXPECT_EQ(taken, 2u);  // chunks of 1 and 2 blocks
        buffers.clear();        // back to the pool
        EXPECT_EQ(backing.deallocations(), 0u);
        BlobBuffer again;
        factory.allocate(&again);
        // The block comes from those returned to the pool, so the backing allocator is not asked
        // again.
        EXPECT_EQ(backing.allocations(), taken);
        BlobBuffer shared = again;  // a copy keeps the bytes alive
        again.reset();
        std::memset(shared.data(), 0x22, 100);
    }
    // Checked outside the inner scope, once the buffers and the factory have been destroyed.
    EXPECT_EQ(backing.outstanding(), 0u);
}

// Buffers handed out by a factory stay usable after the factory is gone
// (a received message may outlive the connection that read it); the pool's
// memory goes back to its allocator when the last such buffer is released.
TEST(PooledBlobBufferFactoryTest, BuffersOutliveTheirFactory)
{
    testing_support::CountingAllocator backing;
    {
        auto factory = std::make_unique<PooledBlobBufferFactory>(8, &backing);
        Blob blob(factory.get());
        fill(&blob, "0123456789abcdefghij");  // three buffers, one spare
        BlobBuffer single;
        factory->allocate(&single);
        std::memcpy(single.data(), "kept.", 5);
        Blob kept(blob);  // shares the buffers, uses no factory
        // `blob` lets go of its buffers first, so that only `kept` and `single` hold pool memory
        // when the factory goes. After that `blob` must not grow, since its factory no longer
        // exists.
        blob.removeAll();
        factory.reset();

        EXPECT_EQ(dataOf(kept), "0123456789abcdefghij");
        BlobUtil::copy(&kept, 6, "#", 1);  // the bytes can still be written
        EXPECT_EQ(dataOf(kept), "012345#789abcdefghij");
        EXPECT_EQ(std::string(single.data(), 5), "kept.");
        EXPECT_GT(backing.outstanding(), 0u);

        kept.removeAll();
        EXPECT_GT(backing.outstanding(), 0u);  // `single` still holds the pool
        single.reset();
        EXPECT_EQ(backing.outstanding(), 0u);
    }
    EXPECT_EQ(backing.outstanding(), 0u);
}
// --- BlobUtil --------------------------------------------------------------

TEST(BlobUtilTest, AppendFromTheMiddleOfABufferSharesBytes)
{
    PooledBlobBufferFactory factory(10);
    Blob source(&factory);
    fill(&source, "0123456789ABCDEFGHIJ");
    Blob destination(&factory);
    fill(&destination, "xyz");
    destination.setLength(2);  // a half-full buffer and no spare

    // Takes bytes 4 to 12 of the source: six from its first buffer and three from its second. The
    // destination's buffer is cut to its 2 data bytes, which gives buffers of 2, 6 and 3 bytes.
    BlobUtil::append(&destination, source, 4, 9);
    EXPECT_EQ(dataOf(destination), "xy456789ABC");
    expectSizes(destination, {11, 11, 2, 8, 3});
    checkInvariants(destination);
    // Equal addresses show that the bytes are shared; the first shared buffer starts 4 bytes into
    // the source's buffer.
    EXPECT_EQ(destination.buffer(1).data(), source.buffer(0).data() + 4);
    EXPECT_EQ(destination.buffer(2).data(), source.buffer(1).data());

    source.buffer(0).data()[5] = '#';  // seen through the destination
    EXPECT_EQ(dataOf(destination), "xy4#6789ABC");
    BlobUtil::append(&destination, source, 0, 0);  // nothing
    EXPECT_EQ(destination.dataLength(), 11);
}

TEST(BlobUtilTest, AppendDropsTheDestinationsSpareBuffers)
{
    PooledBlobBufferFactory factory(10);
    Blob source(&factory);
    fill(&source, "abcdefghij");
    Blob destination(&factory);
    destination.setLength(30);
    destination.setLength(0);
    // The three empty buffers are dropped and only the shared piece of 3 bytes remains, so the
    // capacity falls from 30 to 3.
    BlobUtil::append(&destination, source, 2, 3);
    expectSizes(destination, {3, 3, 0, 0, 1});
    EXPECT_EQ(dataOf(destination), "cde");
}

TEST(BlobUtilTest, AppendOfMemoryCopiesAcrossBuffers)
{
    PooledBlobBufferFactory factory(4);
    Blob blob(&factory);
    const std::string text = "--hello, blob world";
    // Offset 2 skips the dashes and takes "hello"; the next call continues at offset 7 with the
    // remaining 12 bytes.
    BlobUtil::append(&blob, text.data(), 2, 5);
    BlobUtil::append(&blob, text.data(), 7, 12);
    EXPECT_EQ(dataOf(blob), "hello, blob world");
    // 17 bytes need five buffers of 4: four are full and the last holds one byte.
    expectSizes(blob, {20, 17, 4, 16, 5});

    std::string out(6, '?');
    // Bytes 3 to 8 touch three buffers: the end of the first, the whole second and the start of
    // the third.
    BlobUtil::copy(out.data(), blob, 3, 6);
    EXPECT_EQ(out, "lo, bl");
    BlobUtil::copy(&blob, 5, "_:_", 3);
    EXPECT_EQ(dataOf(blob), "hello_:_lob world");
    EXPECT_EQ(blob.dataLength(), 17);

    Blob other(&factory);
    fill(&other, "0123456789");
    BlobUtil::copy(&other, 3, blob, 2, 6);
    EXPECT_EQ(dataOf(other), "012llo_:_9");  // bytes 2..7 of "hello_:_lob world"
    EXPECT_EQ(other.dataLength(), 10);
}

// A position on a boundary belongs to the buffer that starts there: 3 gives buffer 1, offset 0.
// Position 8, just past the data, is found in the spare buffer.
TEST(BlobUtilTest, LocatePosition)
{
    Blob blob;
    blob.appendDataBuffer(bufferOf("abc"));
    blob.appendDataBuffer(bufferOf("defgh"));
    blob.appendBuffer(bufferOf("ij"));
    struct Case {
        int position;
        int index;
        int offset;
    };
    const Case cases[] = {{0, 0, 0}, {2, 0, 2}, {3, 1, 0}, {7, 1, 4}, {8, 2, 0}, {9, 2, 1}};
    for (const Case& c : cases) {
        // Starting from -1 keeps an output that was never written from passing as a correct 0.
        int index = -1;
        int offset = -1;
        BlobUtil::locatePosition(&index, &offset, blob, c.position);
        EXPECT_EQ(index, c.index) << c.position;
        EXPECT_EQ(offset, c.offset) << c.position;
    }
}

TEST(BlobUtilTest, EraseTable)
{
    struct Case {
        int length;  // in 10-byte buffers
        int offset;
        int erased;
        const char* expected;
    };
    const std::string text = "0123456789abcdefghijABCDE";
    // With 25 bytes the buffers hold 10, 10 and 5. Erasing 20 bytes from offset 3 removes bytes 3
    // to 22, which leaves "012" of the first buffer, nothing of the second and "DE" of the third.
    const Case cases[] = {
        {25, 0, 10, "abcdefghijABCDE"},   // a whole buffer
        {25, 10, 15, "0123456789"},       // to the end, through a part-filled buffer
        {25, 5, 10, "01234fghijABCDE"},   // split, inside two buffers
        {25, 3, 20, "012DE"},
        {25, 0, 25, ""},
        {25, 22, 3, "0123456789abcdefghijAB"},
        {25, 24, 1, "0123456789abcdefghijABCD"},
        {20, 10, 10, "0123456789"},
        {20, 12, 3, "0123456789abfghij"},
        {25, 30, 1, "0123456789abcdefghijABCDE"},  // outside the data: nothing
        {25, 4, 0, "0123456789abcdefghijABCDE"},
    };
    for (const Case& c : cases) {
        PooledBlobBufferFactory factory(10);
        Blob blob(&factory);
        fill(&blob, text.substr(0, static_cast<std::size_t>(c.length)));
        BlobUtil::erase(&blob, c.offset, c.erased);
        EXPECT_EQ(dataOf(blob), c.expected) << c.offset << "+" << c.erased;
        checkInvariants(blob);
        // The blob keeps working: appending lands right after the data.
        BlobUtil::append(&blob, "!", 0, 1);
        EXPECT_EQ(dataOf(blob), std::string(c.expected) + "!");
    }
}

// A random sequence of operations checked against a string model of the
// data, with the invariants checked after every step.
TEST(BlobTest, RandomOperationsMatchAStringModel)
{
    for (int bufferSize : {1, 3, 10}) {
        // The fixed seed makes a failure repeatable with the same standard library. The
        // distribution's algorithm is left to the library, so another one may produce different
        // steps.
        std::mt19937 random(1234 + bufferSize);
        auto uniform = [&random](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        auto randomText = [&](int length) {
            std::string text;
            for (int i = 0; i < length; ++i) {
                text.push_back(static_cast<char>('a' + uniform(0, 25)));
            }
            return text;
        };
        PooledBlobBufferFactory factory(bufferSize);
        // Factories of shared buffers must outlive the blob.
        std::vector<std::unique_ptr<PooledBlobBufferFactory>> otherFactories;
        // Declared after the factories, so it is destroyed before them.
        Blob blob(&factory);
        std::string model;
        for (int step = 0; step < 3000; ++step) {
            const int length = blob.dataLength();
            const int op = uniform(0, 10);
            switch (op) {
              case 0: {  // setLength, then fill the new bytes
                // The upper limit lies beyond the capacity, so that some steps need new buffers
                // and others only move the end of the data.
                const int target = uniform(0, blob.totalSize() + 25);
                blob.setLength(target);
                // Bytes gained by growing have no defined content for the model to match, so they
                // are written before the comparison.
                if (target > length) {
                    const std::string text = randomText(target - length);
                    BlobUtil::copy(&blob, length, text.data(), target - length);
                    model += text;
                } else {
                    model.resize(static_cast<std::size_t>(target));
                }
              } break;
              case 1: {  // append memory
                const std::string text = randomText(uniform(0, 30));
                BlobUtil::append(&blob, text.data(), 0, static_cast<int>(text.size()));
                model += text;
              } break;
              case 2: {  // append a range of another blob
                otherFactories.push_back(
                    std::make_unique<PooledBlobBufferFactory>(uniform(1, 12)));
                Blob other(otherFactories.back().get());
                const std::string text = randomText(uniform(1, 40));
                BlobUtil::append(&other, text.data(), 0, static_cast<int>(text.size()));
                // The offset is at most the last byte and the count at most what follows it, so
                // the range stays inside `other`; a count of 0 is possible.
                const int offset = uniform(0, static_cast<int>(text.size()) - 1);
                const int n = uniform(0, static_cast<int>(text.size()) - offset);
                BlobUtil::append(&blob, other, offset, n);
                model += text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
              } break;
              case 3:
                // Without data the range 0 to length - 1 would be reversed, which the distribution
                // does not allow.
                if (length > 0) {  // erase
                    const int offset = uniform(0, length - 1);
                    const int n = uniform(0, length - offset);
                    BlobUtil::erase(&blob, offset, n);
                    model.erase(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
                }
                break;
              case 4: {  // appendDataBuffer
                const std::string text = randomText(uniform(1, 12));
                blob.appendDataBuffer(bufferOf(text));
                model += text;
              } break;
              case 5: {  // prependDataBuffer
                const std::string text = randomText(uniform(1, 12));
                blob.prependDataBuffer(bufferOf(text));
                model = text + model;
              } break;
              case 6:
                // This operation and the next change only the capacity, so the model stays as it
                // is.
                blob.removeSpareBuffers();
                break;
              case 7:
                blob.shrinkLastDataBuffer();
                break;
              case 8:
                if (length > 0) {  // overwrite
                    const int offset = uniform(0, length - 1);
                    const std::string text = randomText(uniform(0, length - offset));
                    BlobUtil::copy(&blob, offset, text.data(), static_cast<int>(text.size()));
                    model.replace(static_cast<std::size_t>(offset), text.size(), text);
                }
                break;
              case 9:
                if (blob.numBuffers() > 0) {  // remove one buffer
                    const int index = uniform(0, blob.numBuffers() - 1);
                    // A buffer before the last data buffer is data throughout, so the model loses
                    // its whole size. The length is tested too because an empty blob reports index
                    // 0 even when buffer 0 is spare.
                    if (length > 0 && index < blob.dataIndex()) {
                        int start = 0;
                        for (int i = 0; i < index; ++i) {
                            start += blob.buffer(i).size();
                        }
                        model.erase(static_cast<std::size_t>(start),
                                    static_cast<std::size_t>(blob.buffer(index).size()));
                    } else if (length > 0 && index == blob.dataIndex()) {
                        // Removing the last data buffer leaves the bytes before it. A spare buffer
                        // takes neither branch and leaves the model alone.
                        model.resize(static_cast<std::size_t>(blob.preDataIndexLength()));
                    }
                    // The removal comes last, because the model's edit reads sizes that it
                    // changes.
                    blob.removeBuffer(index);
                }
                break;
              case 10:
                if (length > 0 && uniform(0, 3) == 0) {  // insert a data buffer
                    // The new buffer goes in at or before the last data buffer, so its whole
                    // content becomes data. It starts at the sum of the sizes before it.
                    const int index = uniform(0, blob.dataIndex());
                    int start = 0;
                    for (int i = 0; i < index; ++i) {
                        start += blob.buffer(i).size();
                    }
                    const std::string text = randomText(uniform(1, 5));
                    blob.insertBuffer(index, bufferOf(text));
                    model.insert(static_cast<std::size_t>(start), text);
                }
                break;
            }
            // Turns a fatal failure inside the helper into one that ends this test at the failing
            // step.
            ASSERT_NO_FATAL_FAILURE(checkInvariants(blob)) << "step " << step << " op " << op;
            ASSERT_EQ(dataOf(blob), model) << "step " << step << " op " << op;
            if (!model.empty()) {
                // Reads the data a second time, through the copy that spans buffers.
                std::string out(model.size(), '\0');
                BlobUtil::copy(out.data(), blob, 0, static_cast<int>(out.size()));
                ASSERT_EQ(out, model);
            }
        }
    }
}

TEST(BlobUtilTest, HexDumpOfTwentyBytesInTwoBuffers)
{
    PooledBlobBufferFactory factory(10);
    Blob blob(&factory);
    fill(&blob, "0123456789ABCDEFGHIJ");
    std::ostringstream out;
    BlobUtil::hexDump(out, blob, 0, 20);
    // A line shows 16 bytes, so the first one joins both buffers, and its third group, 38394142,
    // has bytes from each. The short second line is padded to the same width: 69 characters with
    // the newline.
    const std::string expected =
        "     0:   30313233 34353637 38394142 43444546     |0123456789ABCDEF|\n"
        "    16:   4748494A                                |GHIJ            |\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(expected.size(), 2u * 69u);

    std::ostringstream none;
    Blob empty;
    BlobUtil::hexDump(none, empty, 0, 0);
    EXPECT_EQ(none.str(), "");
}

// The dump of a range of a blob is byte for byte the flat dump of the same
// bytes, however the blob is split into buffers.
TEST(BlobUtilTest, HexDumpMatchesTheFlatDump)
{
    std::mt19937 random(77);
    std::string bytes(300, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    // The sizes put the buffer boundaries at different places in the 16-byte lines: 5 does not
    // divide a line, 16 matches it and 17 drifts by one byte per buffer.
    for (int bufferSize : {1, 5, 16, 17, 64}) {  // 300 one-byte buffers use the heap array
        PooledBlobBufferFactory factory(bufferSize);
        Blob blob(&factory);
        fill(&blob, bytes);
        struct Range {
            int offset;
            int length;
        };
        for (const Range r : {Range{0, 300}, Range{3, 40}, Range{17, 1}, Range{100, 200}}) {
            std::ostringstream fromBlob;
            std::ostringstream flat;
            BlobUtil::hexDump(fromBlob, blob, r.offset, r.length);
            // The flat dump gets only a pointer to the first byte of the range, so equal texts
            // also show that the blob's dump counts its offsets from the start of the range.
            PrintUtil::hexDump(flat, bytes.data() + r.offset, static_cast<std::size_t>(r.length));
            EXPECT_EQ(fromBlob.str(), flat.str()) << bufferSize << " " << r.offset;
        }
    }
}

}  // namespace
}  // namespace qvlink::foundation
