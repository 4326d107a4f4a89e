#ifndef SRC_PROVIDER_TICKBUFFERCACHE_H
#define SRC_PROVIDER_TICKBUFFERCACHE_H

// `TickBufferCache`: the subscription data a provider published during the
// last few seconds, within a byte budget, kept for replay to a subscriber
// that asks for a recap from a topic sequence number.
//
// The cache indexes the payloads twice: once as one ring of payloads in
// publishing order (payload sequence numbers 0, 1, 2, ...; one payload may
// carry ticks of several topics), and once per topic as a ring of (topic
// sequence number, payload sequence number) entries. A ring
// (`TickBufferCache_CircularBuffer`) is a power-of-two array addressed by
// masking a 32-bit sequence number; numbers wrap, and a push compares them
// by their 32-bit differences. A push evicts the ring's entries at least
// the maximum age older than the new one, skips (empties) the numbers it
// jumps over, and ignores a number before the oldest held.
//
// Budget: every cached payload is kept at first. The sizes of the cached
// payload blobs and the bytes granted for ring growth (32 per slot) count
// against the budget; once they reach it rings stop growing, and an add
// that evicts nothing by age drops the oldest payload so that the payload
// ring stops growing in count. A budget of 0 trims nothing for size, and
// a ring then grows for the entries it holds, not for the distance between
// its numbers: up to 1024 slots freely, beyond that only while a quarter
// of its slots would hold entries; a number that jumps further ahead drops
// the oldest entries as a refused growth does. A topic ring,
// once made, stays until the cache goes; its first 128 slots and the map
// of rings are not counted, and granted growth is never given back.
//
// Each payload record holds its successor, so a caller that keeps one (a
// `FindResult`) keeps every later record alive, even after the cache
// evicted them. Releasing such a chain never recurses.
//
// Concurrency: the operations take no lock. Callers take the cache's
// reader-writer lock (`lock()`): for writing around `add`, for reading
// around `find` and `iterateLocked` (the visitor runs with the read lock
// held). Records may be released on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/concurrentpoolallocator.h"
#include "foundation/system/spookyhash.h"
#include "foundation/threads/readerwriterlock.h"
#include "foundation/time/timeinterval.h"

namespace qvlink {

// One cached payload: the encoded message published under `messageType`.
struct TickBufferCache_PayloadInfo {
    std::uint32_t payloadSeqNo = 0;
    std::shared_ptr<TickBufferCache_PayloadInfo> next;  // the payload added after this one
    std::uint16_t messageType = 0;
    std::shared_ptr<foundation::Blob> payload;

    TickBufferCache_PayloadInfo(std::uint16_t type, std::shared_ptr<foundation::Blob> blob);
    // Releases the successors that only this record holds one after the
    // other, not by recursion.
    ~TickBufferCache_PayloadInfo();

    TickBufferCache_PayloadInfo(const TickBufferCache_PayloadInfo&) = delete;
    TickBufferCache_PayloadInfo& operator=(const TickBufferCache_PayloadInfo&) = delete;
};

// A ring of entries of type `T` addressed by 32-bit sequence numbers: the
// entry of number s lives in slot s & mask. `T` is default-constructible,
// its default being the empty entry.
template <class T>
class TickBufferCache_CircularBuffer {
  public:
    // Asked for a number of bytes before the ring grows; may be empty.
    using Allowance = std::function<bool(std::uint64_t bytes)>;
    // Called with a sequence number whose slot is about to be emptied by
    // eviction.
    using Evict = std::function<void(TickBufferCache_CircularBuffer& ring, std::uint32_t seqNo)>;

    // Bytes one slot counts in the budget.
    static constexpr std::uint64_t k_SLOT_BYTES = 32;
    // Without an allowance a ring grows freely up to this many slots, and
    // beyond it only to at most four slots per entry held.
    static constexpr std::uint64_t k_FREE_CAPACITY = 1024;

    struct Slot {
        T d_value{};
        foundation::TimeInterval d_timestamp;
    };

    // An empty ring of `capacity` slots (a power of two).
    TickBufferCache_CircularBuffer(std::uint32_t capacity, Allowance allowance,
                                   foundation::TimeInterval maxAge, Evict evict);

    // Stores `value` under `seqNo` with `timestamp`, evicting as described
    // above. When `force` is set and nothing ages out, the ring holds no
    // more entries after the push than before it.
    void push(std::uint32_t seqNo, T value, const foundation::TimeInterval& timestamp, bool force);

    // The slot of `seqNo` (whatever number it holds).
    const Slot& slot(std::uint32_t seqNo) const { return d_slots[seqNo & d_mask]; }

    std::uint32_t head() const { return d_head; }
    std::uint32_t tail() const { return d_tail; }
    // The number of entries from head to tail (0 when empty).
    std::uint32_t count() const { return d_tail - d_head + 1; }
    std::uint64_t capacity() const { return std::uint64_t(d_mask) + 1; }
    // The number of slots that hold an entry.
    std::uint64_t held() const { return d_held; }
    bool initialized() const { return d_initialized; }

  private:
    // Calls the eviction function with `seqNo` and empties its slot.
    void evictSlot(std::uint32_t seqNo);
    // Grows for the distance `distance`; false when the allowance refuses.
    bool grow(std::uint32_t distance);

    Allowance d_allowance;
    foundation::TimeInterval d_maxAge;
    Evict d_evict;
    std::uint32_t d_mask;
    std::vector<Slot> d_slots;
    std::uint32_t d_head = 0;
    std::uint32_t d_tail = 0;
    std::uint64_t d_held = 0;
    bool d_initialized = false;
};

class TickBufferCache {
  public:
    using PayloadPtr = std::shared_ptr<TickBufferCache_PayloadInfo>;
    using Clock = std::function<foundation::TimeInterval()>;
    // (topic id, topic sequence number) pairs.
    using Topics = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    // Called with a payload's message type and blob; false stops the walk.
    using Visitor =
        std::function<bool(std::uint16_t messageType, const std::shared_ptr<foundation::Blob>&)>;

    // One cached tick of a topic.
    struct TopicPayloadInfo {
        std::uint32_t topicSeqNo = 0;
        std::uint32_t payloadSeqNo = 0;
        bool isSet = false;
    };

    using PayloadRing = TickBufferCache_CircularBuffer<PayloadPtr>;
    using TopicRing = TickBufferCache_CircularBuffer<TopicPayloadInfo>;

    // The result of `find`, also its hint. Releasing it releases the chain
    // of records that only it holds without recursion, under a process-wide
    // mutex.
    struct FindResult {
        PayloadPtr payloadInfo;
        std::optional<std::uint32_t> topicSeqNo;

        FindResult() = default;
        FindResult(PayloadPtr payload, std::optional<std::uint32_t> seqNo);
        FindResult(const FindResult&) = default;
        FindResult(FindResult&&) noexcept = default;
        FindResult& operator=(const FindResult& other);
        FindResult& operator=(FindResult&& other) noexcept;
        ~FindResult();

        // Empties the result as its destruction would.
        void reset() noexcept;
    };

    // The first size of every ring.
    static constexpr std::uint32_t k_INITIAL_CAPACITY = 128;

    // An empty cache. `clock` is kept but no operation calls it (every
    // timestamp comes from the caller). A budget of 0 means none; a null
    // allocator means the process default.
    TickBufferCache(const foundation::TimeInterval& maxAge, Clock clock, std::uint64_t byteBudget,
                    foundation::Allocator* allocator = nullptr);
    ~TickBufferCache();

    TickBufferCache(const TickBufferCache&) = delete;
    TickBufferCache& operator=(const TickBufferCache&) = delete;

    // Caches `payload` for every (topic, sequence number) of `topics`; an
    // empty vector stores nothing and uses no payload number.
    void add(const Topics& topics, std::uint16_t messageType,
             const std::shared_ptr<foundation::Blob>& payload,
             const foundation::TimeInterval& timestamp);

    // The payload of the tick `topicSeqNo` of `topicId`, else the topic's
    // oldest cached tick, with the found tick's number; the hint's payload
    // when it is older than the found one. Unknown topic or nothing cached:
    // the hint's payload and a null number.
    FindResult find(std::uint64_t topicId, std::uint32_t topicSeqNo, const FindResult& hint) const;

    // Visits the cached payloads of `topicId` from `firstTopicSeqNo` (or the
    // oldest, when later) to the newest, until `visitor` returns false;
    // returns the number visited.
    std::uint64_t iterateLocked(std::uint64_t topicId, std::uint32_t firstTopicSeqNo,
                                const Visitor& visitor) const;

    // The lock the callers take around the operations.
    foundation::ReaderWriterLock& lock() const { return d_lock; }

    // The cached blob sizes plus the bytes granted for growth (counted only
    // under a budget).
    std::uint64_t totalBytes() const { return d_totalBytes; }

    const Clock& clock() const { return d_clock; }

  private:
    struct TopicIdHash {
        std::size_t operator()(std::uint64_t topicId) const
        {
            return static_cast<std::size_t>(foundation::DefaultHash()(topicId));
        }
    };
    using TopicMap = std::unordered_map<
        std::uint64_t, std::shared_ptr<TopicRing>, TopicIdHash,
        std::equal_to<std::uint64_t>,
        foundation::StlAllocator<std::pair<const std::uint64_t, std::shared_ptr<TopicRing>>>>;

    // Grants `bytes` of growth when the total stays below the budget.
    bool allow(std::uint64_t bytes);

    // The record in the payload ring under `payloadSeqNo`, or empty.
    const PayloadPtr* cachedPayload(std::uint32_t payloadSeqNo) const;

    foundation::TimeInterval d_maxAge;
    Clock d_clock;
    std::uint64_t d_byteBudget;
    foundation::Allocator* d_allocator_p;
    // Shared with every record's control block, so records outliving the
    // cache still return their memory to a live pool.
    std::shared_ptr<foundation::ConcurrentPoolAllocator> d_payloadPool;
    std::shared_ptr<PayloadRing> d_payloadBuffer;
    std::uint32_t d_nextPayloadSeqNo = 0;
    TopicMap d_topicBuffers;
    mutable foundation::ReaderWriterLock d_lock;
    std::uint64_t d_totalBytes = 0;
};

}  // namespace qvlink

#endif
