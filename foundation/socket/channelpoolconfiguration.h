#ifndef FOUNDATION_SOCKET_CHANNELPOOLCONFIGURATION_H
#define FOUNDATION_SOCKET_CHANNELPOOLCONFIGURATION_H

// The value record that sizes and tunes one channel pool: how many channels
// it admits, how many dispatcher threads it runs and how they are named, the
// sizes of its read and write buffers, the write-queue water marks of every
// channel, the read time-out and how greedily a channel reads.
//
// The pool copies the record once, at construction. The record checks
// nothing; the pool relies on `maxThreads` being at least 1 and on both
// maximum message sizes being positive.

#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

// How many reads a channel makes per readiness notification. Stored as a
// 32-bit integer; a channel treats every value other than ROUND_ROBIN as
// GREEDY.
struct ReadDataPolicy {
    enum Value {
        GREEDY = 0,      // read again while every offered byte was filled
        ROUND_ROBIN = 1  // one read per notification
    };
};

class ChannelPoolConfiguration {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // Every attribute at its default (in attribute order): 1024, 1, 30.0,
    // 30.0, 1, 1, 1048576, 1, 1, 1024, 0, 1048576, 1048576, true, GREEDY,
    // "", false. The thread name's memory comes from `allocator` (null means
    // the default).
    explicit ChannelPoolConfiguration(Allocator* allocator = nullptr);

    // Copies every attribute; the copy's thread name uses `allocator`.
    ChannelPoolConfiguration(const ChannelPoolConfiguration& other,
                             Allocator* allocator = nullptr);

    ChannelPoolConfiguration& operator=(const ChannelPoolConfiguration& other);

    // The largest number of channels the pool holds at once.
    int maxConnections() const { return d_maxConnections; }
    // The number of dispatcher threads.
    int maxThreads() const { return d_maxThreads; }
    // Seconds without data before a reading channel times out; 0 or less
    // disables the time-out.
    double readTimeout() const { return d_readTimeout; }
    // Seconds between two samples of the dispatchers' busy time.
    double metricsInterval() const { return d_metricsInterval; }
    int minMessageSizeOut() const { return d_minMessageSizeOut; }
    int typMessageSizeOut() const { return d_typMessageSizeOut; }
    // The buffer size of the write buffers that copied writes go to.
    int maxMessageSizeOut() const { return d_maxMessageSizeOut; }
    // The bytes a new channel gathers before its first read callback.
    int minMessageSizeIn() const { return d_minMessageSizeIn; }
    int typMessageSizeIn() const { return d_typMessageSizeIn; }
    // The buffer size of the read buffer chains.
    int maxMessageSizeIn() const { return d_maxMessageSizeIn; }
    int writeQueueLowWater() const { return d_writeQueueLowWater; }
    int writeQueueHighWater() const { return d_writeQueueHighWater; }
    // The stack size of every dispatcher thread, in bytes.
    int threadStackSize() const { return d_threadStackSize; }
    bool collectTimeMetrics() const { return d_collectTimeMetrics; }
    // A ReadDataPolicy value (any integer is stored).
    int readDataPolicy() const { return d_readDataPolicy; }
    const String& threadName() const { return d_threadName; }
    bool addManagerIndexToThreadName() const { return d_addManagerIndexToThreadName; }

    // Each setter stores its value unchanged.
    void setMaxConnections(int value) { d_maxConnections = value; }
    void setMaxThreads(int value) { d_maxThreads = value; }
    void setReadTimeout(double value) { d_readTimeout = value; }
    void setMetricsInterval(double value) { d_metricsInterval = value; }
    void setMinMessageSizeOut(int value) { d_minMessageSizeOut = value; }
    void setTypMessageSizeOut(int value) { d_typMessageSizeOut = value; }
    void setMaxMessageSizeOut(int value) { d_maxMessageSizeOut = value; }
    void setMinMessageSizeIn(int value) { d_minMessageSizeIn = value; }
    void setTypMessageSizeIn(int value) { d_typMessageSizeIn = value; }
    void setMaxMessageSizeIn(int value) { d_maxMessageSizeIn = value; }
    void setWriteQueueLowWater(int value) { d_writeQueueLowWater = value; }
    void setWriteQueueHighWater(int value) { d_writeQueueHighWater = value; }
    void setThreadStackSize(int value) { d_threadStackSize = value; }
    void setCollectTimeMetrics(bool value) { d_collectTimeMetrics = value; }
    void setReadDataPolicy(int value) { d_readDataPolicy = value; }
    void setThreadName(std::string_view value) { d_threadName.assign(value.data(), value.size()); }
    void setAddManagerIndexToThreadName(bool value) { d_addManagerIndexToThreadName = value; }

    Allocator* allocator() const { return d_threadName.get_allocator().allocator(); }

  private:
    int d_maxConnections = 1024;
    int d_maxThreads = 1;
    double d_readTimeout = 30.0;
    double d_metricsInterval = 30.0;
    int d_minMessageSizeOut = 1;
    int d_typMessageSizeOut = 1;
    int d_maxMessageSizeOut = 1048576;
    int d_minMessageSizeIn = 1;
    int d_typMessageSizeIn = 1;
    int d_maxMessageSizeIn = 1024;
    int d_writeQueueLowWater = 0;
    int d_writeQueueHighWater = 1048576;
    int d_threadStackSize = 1048576;
    bool d_collectTimeMetrics = true;
    int d_readDataPolicy = ReadDataPolicy::GREEDY;
    String d_threadName;
    bool d_addManagerIndexToThreadName = false;
};

// Attribute by attribute.
bool operator==(const ChannelPoolConfiguration& lhs, const ChannelPoolConfiguration& rhs);
bool operator!=(const ChannelPoolConfiguration& lhs, const ChannelPoolConfiguration& rhs);

}  // namespace qvlink::foundation

#endif
