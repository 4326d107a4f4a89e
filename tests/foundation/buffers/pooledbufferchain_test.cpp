/*
 * Checks byte chains built from fixed-size pooled buffers, first through their own calls and then
 * through a stream buffer laid over them. Most factories hand out 8-byte buffers, so that short
 * strings cross buffer boundaries and the buffer counts can be worked out by hand. The stream
 * buffer stores bytes in the chain's own buffers, but the chain's length catches up only later,
 * for example at a sync or when the stream buffer is destroyed. Within a test each expectation
 * builds on the state left by the ones before it, so the order of calls matters.
 */
#include "foundation/buffers/pooledbufferchain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include "testing/countingallocator.h"
#include "tests/foundation/buffers/bufferstesthelpers.h"

namespace qvlink::foundation {
namespace {

using std::ios_base;
using testing::SeekCase;
using testing::contentOf;

TEST(PooledBufferChainTest, LengthsAndBuffers)
{
    PooledBufferChainFactory factory(8);
    EXPECT_EQ(factory.bufferSize(), 8);
    std::shared_ptr<PooledBufferChain> empty = factory.allocate(0);
    EXPECT_EQ(empty->length(), 0);
    EXPECT_EQ(empty->numBuffers(), 0);
    EXPECT_EQ(empty->bufferSize(), 8);

    // Twenty bytes at 8 per buffer take 8 + 8 + 4, so the third buffer is only partly data.
    std::shared_ptr<PooledBufferChain> chain = factory.allocate(20);
    EXPECT_EQ(chain->length(), 20);
    EXPECT_EQ(chain->numBuffers(), 3);
    char* addresses[4] = {};
    EXPECT_EQ(chain->buffers(addresses, 4, 0), 3);
    EXPECT_EQ(addresses[2], chain->buffer(2));
    // The second argument caps how many addresses are stored: two buffers remain from index 1, but
    // only one address is written, to slot 0.
    EXPECT_EQ(chain->buffers(addresses, 1, 1), 1);
    EXPECT_EQ(addresses[0], chain->buffer(1));
    EXPECT_EQ(chain->buffers(addresses, 4, 3), 0);  // first index = number of data buffers

    chain->setLength(5);
    EXPECT_EQ(chain->numBuffers(), 1);
    EXPECT_EQ(chain->blob().numBuffers(), 1);  // spare buffers are dropped
    chain->setLength(0);
    EXPECT_EQ(chain->blob().numBuffers(), 0);
}

TEST(PooledBufferChainTest, AppendCopyAndTheTwoReplaceForms)
{
    PooledBufferChainFactory factory(8);
    std::shared_ptr<PooledBufferChain> chain = factory.allocate(0);
    chain->append("0123456789", 10);
    EXPECT_EQ(contentOf(*chain), "0123456789");
    char out[4] = {};
    chain->copyOut(out, 4, 6);
    EXPECT_EQ(std::string(out, 4), "6789");

    chain->replace(2, "abc", 3);  // inside: the length stays
    EXPECT_EQ(chain->length(), 10);
    EXPECT_EQ(contentOf(*chain), "01abc56789");
    // 8 + 4 = 12 exceeds the length of 10, so the last two old bytes are overwritten and two more
    // are added.
    chain->replace(8, "XYZW", 4);  // past the end: grows
    EXPECT_EQ(contentOf(*chain), "01abc567XYZW");

    std::shared_ptr<PooledBufferChain> source = factory.allocate(0);
    source->append("ABCDEFGHIJ", 10);
    // Unlike the form that takes raw bytes, replacing from a chain cuts off whatever followed the
    // replaced range: the end becomes 2 + 3.
    chain->replace(2, *source, 0, 3);  // the length becomes 5
    EXPECT_EQ(chain->length(), 5);
    EXPECT_EQ(contentOf(*chain), "01ABC");
    // Four source bytes from offset 6, GHIJ, land at offset 3, so the length goes from 5 to 3 + 4
    // = 7.
    chain->replace(3, *source, 6, 4);  // and may grow
    EXPECT_EQ(contentOf(*chain), "01AGHIJ");
}

TEST(PooledBufferChainTest, ChainsGoBackToThePoolWithTheirLastReference)
{
    testing_support::CountingAllocator backing;
    {
        // The factory has to outlive the chains and be gone before the final count. Declaring kept
        // after it releases that chain first, and the inner scope then ends the factory while
        // backing still exists.
        PooledBufferChainFactory factory(16, &backing);
        std::shared_ptr<PooledBufferChain> kept;
        for (int i = 0; i < 4; ++i) {
            // Only the first chain stays referenced. Each later one is released at the end of its
            // pass, so the next pass can take it from the pool.
            std::shared_ptr<PooledBufferChain> chain = factory.allocate(40);
            if (i == 0) {
                kept = chain;
            }
        }
        EXPECT_EQ(kept->length(), 40);
        const std::size_t warm = backing.allocations();
        for (int i = 0; i < 10; ++i) {
            std::shared_ptr<PooledBufferChain> chain = factory.allocate(40);
            // 40 + 1 bytes still fit the three 16-byte buffers (48), so the append needs no fourth
            // buffer that could upset the count.
            chain->append("x", 1);
        }
        EXPECT_EQ(backing.allocations(), warm);  // pools are warm: nothing new
        EXPECT_EQ(backing.deallocations(), 0u);
    }
    EXPECT_EQ(backing.outstanding(), 0u);
}

// --- PooledBufferChainStreamBuf --------------------------------------------

TEST(PooledBufferChainStreamBufTest, TwentyBytesLeaveThreeBuffers)
{
    PooledBufferChainFactory factory(8);
    std::shared_ptr<PooledBufferChain> chain = factory.allocate(0);
    {
        PooledBufferChainStreamBuf buf(chain);
        std::ostream out(&buf);
        out << "0123456789abcdefghij";
        EXPECT_EQ(buf.pubsync(), 0);
        EXPECT_EQ(chain->length(), 20);
        out << "KL";
        EXPECT_EQ(chain->length(), 20);  // not yet synchronised
    }
    EXPECT_EQ(chain->length(), 22);
    EXPECT_EQ(chain->numBuffers(), 3);
    EXPECT_EQ(contentOf(*chain), "0123456789abcdefghijKL");
}

TEST(PooledBufferChainStreamBufTest, ReadsWhatWasWrittenAndPutsBack)
{
    PooledBufferChainFactory factory(8);
    std::shared_ptr<PooledBufferChain> chain = factory.allocate(0);
    chain->append("0123456789abcdefghij", 20);
    PooledBufferChainStreamBuf buf(chain);
    char out[32] = {};
    EXPECT_EQ(buf.in_avail(), 8);  // the first buffer
    // Nine bytes reach into the second buffer and leave the get position at 9. The first unget
    // therefore stays inside that buffer, while the second has to cross the boundary.
    EXPECT_EQ(buf.sgetn(out, 9), 9);
    EXPECT_EQ(std::string(out, 9), "012345678");
    EXPECT_EQ(buf.sungetc(), '8');
    EXPECT_EQ(buf.sungetc(), 0);  // back into the first buffer, through pbackfail
    EXPECT_EQ(buf.sgetc(), '7');
    // The byte before the get position is '6', not '#', so the put-back overwrites it in the chain
    // and steps back to 6. That leaves 20 - 6 = 14 bytes for the next read.
    EXPECT_EQ(buf.sputbackc('#'), '#');
    EXPECT_EQ(contentOf(*chain).substr(0, 8), "012345#7");
    EXPECT_EQ(buf.sgetn(out, 32), 14);
    EXPECT_EQ(std::string(out, 14), "#789abcdefghij");
    EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());
    EXPECT_EQ(buf.pubseekpos(0, ios_base::in), std::streampos(0));
    EXPECT_EQ(buf.sungetc(), std::char_traits<char>::eof());

    // Written bytes become readable: the length follows the put position.
    EXPECT_EQ(buf.pubseekoff(0, ios_base::end, ios_base::out), std::streampos(20));
    EXPECT_EQ(buf.sputn("XYZ", 3), 3);
    // The end already counts the three new bytes without an explicit sync: 23 - 3 = 20, where XYZ
    // starts.
    EXPECT_EQ(buf.pubseekoff(-3, ios_base::end, ios_base::in), std::streampos(20));
    EXPECT_EQ(buf.sgetn(out, 8), 3);
    EXPECT_EQ(std::string(out, 3), "XYZ");
}

TEST(PooledBufferChainStreamBufTest, SeekTable)
{
    PooledBufferChainFactory factory(8);
    std::shared_ptr<PooledBufferChain> chain = factory.allocate(0);
    chain->append("0123456789abcdef", 16);
    PooledBufferChainStreamBuf buf(chain);
    const ios_base::openmode both = ios_base::in | ios_base::out;
    // The rows run in order on one stream buffer, each from the positions left by the earlier
    // ones. The seek to 8 moves both positions; the input seeks after it move only the get
    // position (16, 10, 12), so the put position is still 8 when the last row adds 1.
    const SeekCase cases[] = {
        {3, ios_base::cur, both, -1},                 // both directions and "current"
        {3, ios_base::beg, ios_base::openmode(), -1},  // neither direction
        {17, ios_base::beg, ios_base::in, -1},
        {-1, ios_base::beg, ios_base::out, -1},
        {1, ios_base::end, both, -1},
        {8, ios_base::beg, both, 8},
        {16, ios_base::beg, ios_base::in, 16},
        {-6, ios_base::end, ios_base::in, 10},
        {2, ios_base::cur, ios_base::in, 12},          // from the get position
        {1, ios_base::cur, ios_base::out, 9},          // from the put position (8)
    };
    for (const SeekCase& c : cases) {
        EXPECT_EQ(buf.pubseekoff(c.offset, c.direction, c.which), std::streampos(c.result))
            << c.offset;
    }
    EXPECT_EQ(buf.sgetc(), 'c');
    // This goes to put position 9 and replaces '9', while the get position stays at 12. The change
    // shows without a sync because the byte is stored in the chain's buffer and the length does
    // not change.
    buf.sputc('!');
    EXPECT_EQ(contentOf(*chain), "012345678!abcdef");
    EXPECT_EQ(buf.pubseekpos(0, both), std::streampos(0));
    EXPECT_EQ(buf.sgetc(), '0');
}

}  // namespace
}  // namespace qvlink::foundation
