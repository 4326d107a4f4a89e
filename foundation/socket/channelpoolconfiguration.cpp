/*
 * Carries a pool's settings from one record to another and compares two records. Numbers and flags
 * are copied plainly, while the thread name, the one member that takes an allocator, is built on
 * the allocator given to the new record. The copy constructor, the assignment and the equality
 * operator each spell out the attributes, so a new attribute has to be added to all three.
 */
#include "foundation/socket/channelpoolconfiguration.h"

namespace qvlink::foundation {

ChannelPoolConfiguration::ChannelPoolConfiguration(Allocator* allocator)
: d_threadName(StlAllocator<char>(allocator))
{
}

// The source's allocator is not carried over; the name uses the one passed here. An attribute left
// out of this list would still compile and silently take its declared default, so a source with
// maxThreads 4 would give a copy with 1.
ChannelPoolConfiguration::ChannelPoolConfiguration(const ChannelPoolConfiguration& other,
                                                   Allocator* allocator)
: d_maxConnections(other.d_maxConnections)
, d_maxThreads(other.d_maxThreads)
, d_readTimeout(other.d_readTimeout)
, d_metricsInterval(other.d_metricsInterval)
, d_minMessageSizeOut(other.d_minMessageSizeOut)
, d_typMessageSizeOut(other.d_typMessageSizeOut)
, d_maxMessageSizeOut(other.d_maxMessageSizeOut)
, d_minMessageSizeIn(other.d_minMessageSizeIn)
, d_typMessageSizeIn(other.d_typMessageSizeIn)
, d_maxMessageSizeIn(other.d_maxMessageSizeIn)
, d_writeQueueLowWater(other.d_writeQueueLowWater)
, d_writeQueueHighWater(other.d_writeQueueHighWater)
, d_threadStackSize(other.d_threadStackSize)
, d_collectTimeMetrics(other.d_collectTimeMetrics)
, d_readDataPolicy(other.d_readDataPolicy)
, d_threadName(other.d_threadName, StlAllocator<char>(allocator))
, d_addManagerIndexToThreadName(other.d_addManagerIndexToThreadName)
{
}

ChannelPoolConfiguration& ChannelPoolConfiguration::operator=(
    const ChannelPoolConfiguration& other)
{
    if (this != &other) {
        d_maxConnections = other.d_maxConnections;
        d_maxThreads = other.d_maxThreads;
        d_readTimeout = other.d_readTimeout;
        d_metricsInterval = other.d_metricsInterval;
        d_minMessageSizeOut = other.d_minMessageSizeOut;
        d_typMessageSizeOut = other.d_typMessageSizeOut;
        d_maxMessageSizeOut = other.d_maxMessageSizeOut;
        d_minMessageSizeIn = other.d_minMessageSizeIn;
        d_typMessageSizeIn = other.d_typMessageSizeIn;
        d_maxMessageSizeIn = other.d_maxMessageSizeIn;
        d_writeQueueLowWater = other.d_writeQueueLowWater;
        d_writeQueueHighWater = other.d_writeQueueHighWater;
        d_threadStackSize = other.d_threadStackSize;
        d_collectTimeMetrics = other.d_collectTimeMetrics;
        d_readDataPolicy = other.d_readDataPolicy;
        // Copying the characters, rather than assigning the string object, keeps this record's own
        // allocator in use.
        d_threadName.assign(other.d_threadName.data(), other.d_threadName.size());
        d_addManagerIndexToThreadName = other.d_addManagerIndexToThreadName;
    }
    return *this;
}

bool operator==(const ChannelPoolConfiguration& lhs, const ChannelPoolConfiguration& rhs)
{
    // Thread names are compared by their characters, so records on different allocators can be
    // equal. The time-out and the metrics interval are compared exactly as doubles, so a NaN in
    // either makes a record unequal even to its own copy.
    return lhs.maxConnections() == rhs.maxConnections() &&
           lhs.maxThreads() == rhs.maxThreads() && lhs.readTimeout() == rhs.readTimeout() &&
           lhs.metricsInterval() == rhs.metricsInterval() &&
           lhs.minMessageSizeOut() == rhs.minMessageSizeOut() &&
           lhs.typMessageSizeOut() == rhs.typMessageSizeOut() &&
           lhs.maxMessageSizeOut() == rhs.maxMessageSizeOut() &&
           lhs.minMessageSizeIn() == rhs.minMessageSizeIn() &&
           lhs.typMessageSizeIn() == rhs.typMessageSizeIn() &&
           lhs.maxMessageSizeIn() == rhs.maxMessageSizeIn() &&
           lhs.writeQueueLowWater() == rhs.writeQueueLowWater() &&
           lhs.writeQueueHighWater() == rhs.writeQueueHighWater() &&
           lhs.threadStackSize() == rhs.threadStackSize() &&
           lhs.collectTimeMetrics() == rhs.collectTimeMetrics() &&
           lhs.readDataPolicy() == rhs.readDataPolicy() &&
           lhs.threadName() == rhs.threadName() &&
           lhs.addManagerIndexToThreadName() == rhs.addManagerIndexToThreadName();
}

bool operator!=(const ChannelPoolConfiguration& lhs, const ChannelPoolConfiguration& rhs)
{
    // Defined through equality, so the two operators cannot disagree.
    return !(lhs == rhs);
}

}  // namespace qvlink::foundation
