/*
 * Checks three value-level parts of the channel pool without starting a pool: the configuration
 * record, the thread attributes derived from it, and the copying of a message's leading bytes into
 * a blob. The configuration tests build on one another: the defaults are pinned first, then used
 * as the baseline from which single attributes are changed. Allocator and factory objects are
 * declared ahead of the objects that draw memory from them, so they are destroyed last. The tests
 * share no state and can run in any order.
 */
#include "foundation/socket/channelpoolconfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/channelpool.h"
#include "foundation/socket/datamsg.h"
#include "foundation/threads/threadattributes.h"
#include "testing/countingallocator.h"

namespace qvlink::foundation {
namespace {

TEST(ChannelPoolConfigurationTest, DefaultsInAttributeOrder)
{
    const ChannelPoolConfiguration config;
    // These literals appear again in the next test, so changing a default means changing both
    // places.
    EXPECT_EQ(1024, config.maxConnections());
    EXPECT_EQ(1, config.maxThreads());
    EXPECT_EQ(30.0, config.readTimeout());
    EXPECT_EQ(30.0, config.metricsInterval());
    EXPECT_EQ(1, config.minMessageSizeOut());
    EXPECT_EQ(1, config.typMessageSizeOut());
    EXPECT_EQ(1048576, config.maxMessageSizeOut());
    EXPECT_EQ(1, config.minMessageSizeIn());
    EXPECT_EQ(1, config.typMessageSizeIn());
    EXPECT_EQ(1024, config.maxMessageSizeIn());
    EXPECT_EQ(0, config.writeQueueLowWater());
    EXPECT_EQ(1048576, config.writeQueueHighWater());
    EXPECT_EQ(1048576, config.threadStackSize());
    EXPECT_TRUE(config.collectTimeMetrics());
    EXPECT_EQ(ReadDataPolicy::GREEDY, config.readDataPolicy());
    // Wrapping the C string in std::string makes the check compare characters; two plain char
    // pointers would be compared by address.
    EXPECT_EQ("", std::string(config.threadName().c_str()));
    EXPECT_FALSE(config.addManagerIndexToThreadName());
    // The numeric values are pinned too, because the policy is stored as a plain integer.
    EXPECT_EQ(0, ReadDataPolicy::GREEDY);
    EXPECT_EQ(1, ReadDataPolicy::ROUND_ROBIN);
}

TEST(ChannelPoolConfigurationTest, DefaultEqualsRecordSetToEveryDefault)
{
    ChannelPoolConfiguration set;
    set.setMaxConnections(1024);
    set.setMaxThreads(1);
    set.setReadTimeout(30.0);
    set.setMetricsInterval(30.0);
    set.setMinMessageSizeOut(1);
    set.setTypMessageSizeOut(1);
    set.setMaxMessageSizeOut(1048576);
    set.setMinMessageSizeIn(1);
    set.setTypMessageSizeIn(1);
    set.setMaxMessageSizeIn(1024);
    set.setWriteQueueLowWater(0);
    set.setWriteQueueHighWater(1048576);
    set.setThreadStackSize(1048576);
    set.setCollectTimeMetrics(true);
    set.setReadDataPolicy(ReadDataPolicy::GREEDY);
    set.setThreadName("");
    set.setAddManagerIndexToThreadName(false);
    // This equality must hold for the loop below to mean anything: it shows that a record at its
    // defaults compares equal, so a later difference comes from the one changed attribute.
    EXPECT_TRUE(set == ChannelPoolConfiguration());

    // Each attribute takes part in the comparison; setters store values
    // unchanged (nothing is checked).
    const std::vector<void (*)(ChannelPoolConfiguration*)> changes = {
        [](ChannelPoolConfiguration* c) { c->setMaxConnections(-3); },
        [](ChannelPoolConfiguration* c) { c->setMaxThreads(0); },
        [](ChannelPoolConfiguration* c) { c->setReadTimeout(-1.5); },
        [](ChannelPoolConfiguration* c) { c->setMetricsInterval(0.25); },
        [](ChannelPoolConfiguration* c) { c->setMinMessageSizeOut(7); },
        [](ChannelPoolConfiguration* c) { c->setTypMessageSizeOut(7); },
        [](ChannelPoolConfiguration* c) { c->setMaxMessageSizeOut(7); },
        [](ChannelPoolConfiguration* c) { c->setMinMessageSizeIn(7); },
        [](ChannelPoolConfiguration* c) { c->setTypMessageSizeIn(7); },
        [](ChannelPoolConfiguration* c) { c->setMaxMessageSizeIn(7); },
        [](ChannelPoolConfiguration* c) { c->setWriteQueueLowWater(7); },
        [](ChannelPoolConfiguration* c) { c->setWriteQueueHighWater(7); },
        [](ChannelPoolConfiguration* c) { c->setThreadStackSize(7); },
        [](ChannelPoolConfiguration* c) { c->setCollectTimeMetrics(false); },
        [](ChannelPoolConfiguration* c) { c->setReadDataPolicy(17); },
        [](ChannelPoolConfiguration* c) { c->setThreadName("x"); },
        [](ChannelPoolConfiguration* c) { c->setAddManagerIndexToThreadName(true); },
    };
    // A fresh record for each change keeps the differences apart. With one record reused, the
    // first change would already make it unequal and hide an attribute left out of the comparison.
    // A new attribute needs its own entry in the list, with a value other than its default.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ChannelPoolConfiguration changed;
        changes[i](&changed);
        // The printed number counts from 1 in list order, so a failure for setMaxThreads, at index
        // 1, reads "attribute 2".
        EXPECT_TRUE(changed != ChannelPoolConfiguration()) << "attribute " << i + 1;
    }
    ChannelPoolConfiguration odd;
    odd.setReadDataPolicy(17);
    odd.setReadTimeout(-1.5);
    EXPECT_EQ(17, odd.readDataPolicy());
    // Exact comparison is fine here, since -1.5 has an exact binary representation.
    EXPECT_EQ(-1.5, odd.readTimeout());
}

TEST(ChannelPoolConfigurationTest, CopyWithAnotherAllocatorKeepsItsOwnString)
{
    testing_support::CountingAllocator sourceAllocator;
    testing_support::CountingAllocator copyAllocator;
    ChannelPoolConfiguration source(&sourceAllocator);
    // The length matters: a name held inside the string object would take no memory from either
    // allocator, and the ownership checks below could not tell the two apart.
    source.setThreadName("a dispatcher thread name long enough to leave the inline buffer");
    source.setMaxThreads(3);
    source.setReadTimeout(0.000001);
    source.setReadDataPolicy(ReadDataPolicy::ROUND_ROBIN);

    ChannelPoolConfiguration copy(source, &copyAllocator);
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(&copyAllocator, copy.allocator());
    EXPECT_TRUE(copyAllocator.owns(copy.threadName().data(), copy.threadName().size()));
    EXPECT_FALSE(sourceAllocator.owns(copy.threadName().data(), copy.threadName().size()));

    // Changing the source after the copy shows that the two records do not share the name's
    // storage.
    source.setThreadName("changed");
    EXPECT_EQ("a dispatcher thread name long enough to leave the inline buffer",
              std::string(copy.threadName().c_str()));
}

TEST(ChannelPoolConfigurationTest, DispatcherThreadNames)
{
    struct Row {
        const char* d_name;
        bool d_addIndex;
        int d_index;
        const char* d_expected;
    };
    // The index is appended in decimal, with no separator, only when the flag is set and the name
    // is not empty: "io-" with 12 gives "io-12", while "" with 2 stays "".
    const Row rows[] = {
        {"", false, 1, ""},
        {"", true, 2, ""},  // an index alone never names a thread
        {"qvpool", false, 2, "qvpool"},
        {"qvpool", true, 1, "qvpool1"},
        {"qvpool", true, 2, "qvpool2"},
        {"qvpool", true, 3, "qvpool3"},
        {"io-", true, 12, "io-12"},
    };
    for (const Row& row : rows) {
        ChannelPoolConfiguration config;
        config.setThreadName(row.d_name);
        config.setAddManagerIndexToThreadName(row.d_addIndex);
        // Differs from the default of 1048576, so the check below fails if the configured size is
        // not passed on.
        config.setThreadStackSize(262144);
        ThreadAttributes attributes;
        ChannelPool::dispatcherThreadAttributes(&attributes, config, row.d_index);
        EXPECT_EQ(row.d_expected, std::string(attributes.threadName().c_str()))
            << row.d_name << " " << row.d_index;
        EXPECT_EQ(262144, attributes.stackSize());
    }
}

// Copying a chain's first bytes into a blob, across the buffer boundaries
// of both sides (chain buffers of 7 bytes, blob buffers of 5).
TEST(DataMsgTest, CopyToBlobAcrossBufferBoundaries)
{
    PooledBufferChainFactory chains(7);
    PooledBlobBufferFactory blobBuffers(5);
    std::string bytes;
    // Thirty distinct characters, so a byte skipped, repeated or moved shows up in the comparison.
    // They fill four chain buffers of 7 and leave 2 bytes in a fifth.
    for (int i = 0; i < 30; ++i) {
        bytes.push_back(static_cast<char>('A' + i));
    }
    std::shared_ptr<PooledBufferChain> chain = chains.allocate(0);
    chain->append(bytes.data(), static_cast<int>(bytes.size()));
    const DataMsg msg(chain, 0x800001);
    EXPECT_EQ(30, msg.length());
    EXPECT_EQ(0x800001, msg.channelId());

    // The lengths hit the edges: nothing, one byte, a full blob buffer (5), a full chain buffer
    // (7), two chain buffers (14) and the whole message (30). For 12, the bytes come from the
    // chain as 7 + 5 and land in the blob as 5 + 5 + 2.
    for (int n : {0, 1, 5, 7, 12, 14, 30}) {
        Blob blob(&blobBuffers);
        DataMsgUtil::copyToBlob(&blob, msg, n);
        EXPECT_EQ(n, blob.dataLength()) << n;
        std::string copied;
        for (int i = 0; i < blob.numDataBuffers(); ++i) {
            // Only the last data buffer may be partly filled, so its own length is used there and
            // the full buffer size elsewhere. For 12 bytes the lengths are 5, 5 and 2; taking 5
            // for the last would read 3 bytes past the data.
            const int length =
                i == blob.numDataBuffers() - 1 ? blob.lastDataBufferLength() : blob.buffer(i).size();
            copied.append(blob.buffer(i).data(), static_cast<std::size_t>(length));
        }
        EXPECT_EQ(bytes.substr(0, static_cast<std::size_t>(n)), copied) << n;
    }

    // A default message has length 0 and a null data pointer, so its length can be read without a
    // chain.
    DataMsg empty;
    EXPECT_EQ(0, empty.length());
    EXPECT_FALSE(empty.data());
}

}  // namespace
}  // namespace qvlink::foundation
