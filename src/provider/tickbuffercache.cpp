/*
 * Keeps recently published payloads so that a topic can be read again from a given sequence
 * number. One ring holds the payloads by payload number, and a ring per topic maps topic numbers
 * to payload numbers; add() writes both, while find() and iterateLocked() go from the topic ring
 * to the payload ring. Entries leave by age, by lack of room or by a byte budget whose total all
 * rings share. Payload records are also chained oldest to newest, so a FindResult holding one
 * keeps its successors alive after eviction. The cache's own methods take no lock; only the
 * release of results is serialised, by one process-wide mutex.
 */
#include "src/provider/tickbuffercache.h"

#include <algorithm>
#include <ostream>

#include "foundation/logging/log.h"
#include "foundation/threads/mutex.h"

namespace qvlink {

namespace tickBufferCache {

// 2^31 - 3 and 2^31 - 1: the bounds below which a 32-bit difference counts
// as "at most this far ahead".
constexpr std::uint32_t k_NEAR = 0x7ffffffdu;
constexpr std::uint32_t k_AHEAD = 0x7fffffffu;

// `now` minus `then`, normalised.
foundation::TimeInterval age(const foundation::TimeInterval& now,
                             const foundation::TimeInterval& then)
{
    foundation::TimeInterval result = now;
    result.addInterval(-then.seconds(), -std::int64_t(then.nanoseconds()));
    return result;
}

// Whether a slot's value is an entry (the default value is the empty one).
bool holds(const TickBufferCache::PayloadPtr& value)
{
    return value != nullptr;
}

// The flag is needed because 0 is a valid sequence number and cannot mark an empty slot.
bool holds(const TickBufferCache::TopicPayloadInfo& value)
{
    return value.isSet;
}

// Serialises the release of the chains that results hold.
foundation::Mutex& releaseMutex()
{
    // Allocated once and never deleted, so a result destroyed during static destruction can still
    // lock it.
    static foundation::Mutex* const mutex = new foundation::Mutex();
    return *mutex;
}

// An optional number as the log texts print it.
struct OptionalSeqNo {
    // Holds a reference, so the optional must outlive the log expression that prints it.
    const std::optional<std::uint32_t>& d_value;
};

std::ostream& operator<<(std::ostream& stream, const OptionalSeqNo& seqNo)
{
    if (seqNo.d_value) {
        return stream << *seqNo.d_value;
    }
    return stream << "NULL";
}

}  // namespace tickBufferCache

// ---------------------------------------------------------------------------
// TickBufferCache_PayloadInfo

TickBufferCache_PayloadInfo::TickBufferCache_PayloadInfo(std::uint16_t type,
                                                         std::shared_ptr<foundation::Blob> blob)
: messageType(type)
, payload(std::move(blob))
{
}

// Releases a chain in a loop, since letting each record destroy its `next` would recurse once per
// record and a long chain could exhaust the stack. For A, B, C, D with D also held elsewhere,
// destroying A frees B and C and merely drops one reference to D.
TickBufferCache_PayloadInfo::~TickBufferCache_PayloadInfo()
{
    std::shared_ptr<TickBufferCache_PayloadInfo> successor = std::move(next);
    // A successor that nobody else holds is released with its own successor
    // taken out first, so its destructor has nothing left to release.
    while (successor && successor.use_count() == 1) {
        std::shared_ptr<TickBufferCache_PayloadInfo> following = std::move(successor->next);
        successor = std::move(following);
    }
}

// ---------------------------------------------------------------------------
// TickBufferCache_CircularBuffer

template <class T>
TickBufferCache_CircularBuffer<T>::TickBufferCache_CircularBuffer(
    std::uint32_t capacity, Allowance allowance, foundation::TimeInterval maxAge, Evict evict)
: d_allowance(std::move(allowance))
, d_maxAge(maxAge)
, d_evict(std::move(evict))
, d_mask(capacity - 1)
, d_slots(capacity)
{
}

// The callback runs first because it reads the value to give its size back to the budget. Clearing
// an already empty slot leaves d_held alone, so a slot may be evicted twice. The head is not moved
// here; that is up to push().
template <class T>
void TickBufferCache_CircularBuffer<T>::evictSlot(std::uint32_t seqNo)
{
    d_evict(*this, seqNo);
    Slot& slot = d_slots[seqNo & d_mask];
    if (tickBufferCache::holds(slot.d_value)) {
        --d_held;
    }
    slot = Slot();
}

// Enlarges the ring to the smallest power of two above `distance`, so 100 gives 128 and 128 gives
// 256. The power of two is what lets a number be turned into a slot with a mask. Returns false
// with the ring unchanged when the growth is refused.
template <class T>
bool TickBufferCache_CircularBuffer<T>::grow(std::uint32_t distance)
{
    std::uint64_t newCapacity = 1;
    while (newCapacity <= distance) {
        newCapacity <<= 1;
    }
    const std::uint64_t oldCapacity = capacity();
    // With a budget, the added slots are charged as soon as the allowance agrees. Without one,
    // growth up to k_FREE_CAPACITY is free, and beyond it the new capacity may be at most four
    // times the entries held plus one: with 99 held, 256 passes and 512 does not.
    if (d_allowance) {
        if (!d_allowance((newCapacity - oldCapacity) * k_SLOT_BYTES)) {
            return false;
        }
    }
    else if (newCapacity > k_FREE_CAPACITY && newCapacity > 4 * (d_held + 1)) {
        // A jump ahead past the entries held (the pushed one included).
        return false;
    }
    std::vector<Slot> slots(static_cast<std::size_t>(newCapacity));
    const std::uint32_t newMask = static_cast<std::uint32_t>(newCapacity - 1);
    const std::uint32_t held = count();
    std::uint32_t seqNo = d_head;
    // Each number in the range is placed again under the wider mask: with capacity 4 number 6 sits
    // in slot 2, with capacity 8 in slot 6. Empty slots in the range move along, and the counter
    // may wrap past 2^32 - 1.
    for (std::uint32_t n = 0; n < held; ++n, ++seqNo) {
        slots[seqNo & newMask] = std::move(d_slots[seqNo & d_mask]);
    }
    d_slots.swap(slots);
    d_mask = newMask;
    return true;
}

// Evicts by age, drops numbers older than the head, moves the tail for newer ones, makes room and
// then stores. Numbers are compared by their unsigned 32-bit difference, so order holds across the
// wrap. A number already in range replaces its slot's value and timestamp. `force` asks that the
// count not rise.
template <class T>
void TickBufferCache_CircularBuffer<T>::push(std::uint32_t seqNo, T value,
                                             const foundation::TimeInterval& timestamp,
                                             bool force)
{
    if (!d_initialized) {
        d_head = seqNo;
        d_tail = seqNo;
        d_initialized = true;
    }
    else {
        // Age eviction from the oldest; on an empty ring this looks once at
        // the empty slot of the head (always old enough) and stops.
        while (std::uint32_t(d_tail - d_head + 1) <= tickBufferCache::k_NEAR) {
            // An entry exactly d_maxAge old is evicted. The walk stops at the first younger one,
            // so it relies on timestamps that do not decrease from head to tail.
            if (tickBufferCache::age(timestamp, d_slots[d_head & d_mask].d_timestamp) <
                d_maxAge) {
                break;
            }
            // Eviction by age has already made room, so the forced eviction is called off.
            force = false;
            evictSlot(d_head);
            // Separates the last entry from an empty ring. With head and tail at 7, slot 7 is
            // evicted and the head becomes 8; the next pass finds 7 - 8 wrapped to 2^32 - 1 and
            // stops, leaving the head one past the tail.
            if (std::uint32_t(d_tail - d_head) > tickBufferCache::k_NEAR) {
                break;
            }
            ++d_head;
        }
    }

    // With head 10, number 9 gives 0 and is dropped, while 10 wraps to 2^32 - 1 and goes on.
    // Across the wrap, head 2 and number 2^32 - 2 give 3, so that is dropped as well.
    if (std::uint32_t(d_head - seqNo - 1) <= tickBufferCache::k_NEAR) {
        return;  // before the oldest entry held
    }

    std::uint64_t limit = capacity();
    if (std::uint32_t(d_tail - seqNo) >= tickBufferCache::k_AHEAD) {
        // After the newest entry.
        if (force) {
            // Taken before the tail moves, so the ring ends with as many numbers as before. With
            // head 5 and tail 9, pushing 10 under force keeps five and moves the head to 6.
            limit = count();
        }
        else if (static_cast<std::int32_t>(seqNo - d_head) >= 0 &&
                 std::uint64_t(std::uint32_t(seqNo - d_head)) >= capacity()) {
            // If growth is refused, the ring turns over at its present capacity. With capacity 4
            // holding 0 to 3, pushing 4 evicts 0 and reuses its slot.
            if (!grow(seqNo - d_head)) {
                force = true;
            }
        }
        const std::uint32_t oldTail = d_tail;
        d_tail = seqNo;
        // Empty the skipped numbers' slots. Past one full turn every slot
        // has been emptied, so the walk stops there.
        const std::uint64_t skipped = std::uint32_t(d_tail - oldTail - 1);
        // These slots can still hold entries from a full turn earlier, which must go through
        // evictSlot to be counted out. With capacity 4 and a tail of 3, pushing 9 skips five
        // numbers but clears four slots.
        const std::uint64_t walk = std::min(skipped, capacity());
        std::uint32_t skippedSeqNo = oldTail + 1;
        for (std::uint64_t n = 0; n < walk; ++n, ++skippedSeqNo) {
            evictSlot(skippedSeqNo);
        }
    }

    // This must come before the store below: the oldest entry and the new one can share a slot,
    // and evicting afterwards would erase the new value.
    if (force) {
        // Keep at most `limit` entries: evict from the oldest. Past one full
        // turn every slot has been emptied, so the head moves on at once.
        const std::int64_t keep = static_cast<std::int32_t>(std::uint32_t(limit - 1));
        const std::int64_t span = static_cast<std::int32_t>(d_tail - d_head);
        if (keep < span) {
            const std::uint64_t excess = std::uint64_t(span - keep);
            const std::uint64_t walk = std::min(excess, capacity());
            for (std::uint64_t n = 0; n < walk; ++n) {
                evictSlot(d_head);
                ++d_head;
            }
            // Moves the head over the rest without touching slots: an excess of 10 at capacity 4
            // evicts four and jumps six.
            d_head += static_cast<std::uint32_t>(excess - walk);
        }
    }

    Slot& target = d_slots[seqNo & d_mask];
    if (!tickBufferCache::holds(target.d_value)) {
        ++d_held;
    }
    target.d_value = std::move(value);
    target.d_timestamp = timestamp;
}

// The member templates are defined in this source, so other sources can link only against the
// value types instantiated here. A further type needs its own line and a holds() overload.
template class TickBufferCache_CircularBuffer<TickBufferCache::PayloadPtr>;
template class TickBufferCache_CircularBuffer<TickBufferCache::TopicPayloadInfo>;

// ---------------------------------------------------------------------------
// TickBufferCache::FindResult

TickBufferCache::FindResult::FindResult(PayloadPtr payload, std::optional<std::uint32_t> seqNo)
: payloadInfo(std::move(payload))
, topicSeqNo(seqNo)
{
}

TickBufferCache::FindResult& TickBufferCache::FindResult::operator=(const FindResult& other)
{
    if (this != &other) {
        // The copy takes its reference before reset() lets go of the old chain, which might be all
        // that keeps the new record alive.
        FindResult copy(other);
        reset();
        payloadInfo = std::move(copy.payloadInfo);
        topicSeqNo = copy.topicSeqNo;
    }
    return *this;
}

TickBufferCache::FindResult& TickBufferCache::FindResult::operator=(FindResult&& other) noexcept
{
    if (this != &other) {
        reset();
        payloadInfo = std::move(other.payloadInfo);
        topicSeqNo = other.topicSeqNo;
        // Moving the pointer empties it, but copying the optional does not, so it is cleared by
        // hand.
        other.topicSeqNo.reset();
    }
    return *this;
}

TickBufferCache::FindResult::~FindResult()
{
    reset();
}

// Walks down the chain freeing records nobody else holds and stops at the first shared one.
// `following` keeps an extra reference to the successor while the current record dies, so the
// record's destructor frees nothing further. The mutex keeps two results that share a chain from
// testing use counts and releasing at the same time.
void TickBufferCache::FindResult::reset() noexcept
{
    if (payloadInfo) {
        foundation::LockGuard guard(&tickBufferCache::releaseMutex());
        PayloadPtr record = std::move(payloadInfo);
        while (record && record.use_count() == 1) {
            PayloadPtr following = record->next;
            record = std::move(following);
        }
        record.reset();
    }
    topicSeqNo.reset();
}

// ---------------------------------------------------------------------------
// TickBufferCache

TickBufferCache::TickBufferCache(const foundation::TimeInterval& maxAge, Clock clock,
                                 std::uint64_t byteBudget, foundation::Allocator* allocator)
: d_maxAge(maxAge)
, d_clock(std::move(clock))
, d_byteBudget(byteBudget)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_payloadPool(std::allocate_shared<foundation::ConcurrentPoolAllocator>(
      foundation::StlAllocator<foundation::ConcurrentPoolAllocator>(d_allocator_p),
      d_allocator_p))
, d_topicBuffers(0, TopicIdHash(), std::equal_to<std::uint64_t>(), d_allocator_p)
{
    // Left empty when there is no budget, which makes grow() use its own ratio limit. The
    // callbacks capture `this`, so the cache must stay at its address while its rings exist.
    PayloadRing::Allowance allowance;
    if (d_byteBudget != 0) {
        allowance = [this](std::uint64_t bytes) { return allow(bytes); };
    }
    // An evicted payload gives its blob's size back to the budget.
    PayloadRing::Evict evict = [this](PayloadRing& ring, std::uint32_t seqNo) {
        const PayloadPtr& record = ring.slot(seqNo).d_value;
        if (d_byteBudget != 0 && record && record->payload) {
            const std::uint64_t size = std::uint64_t(std::max(record->payload->totalSize(), 0));
            // The clamp keeps the unsigned total from wrapping below zero. Only blob sizes come
            // back here; bytes granted for slots stay counted.
            d_totalBytes -= std::min(size, d_totalBytes);
        }
    };
    d_payloadBuffer = std::allocate_shared<PayloadRing>(
        foundation::StlAllocator<PayloadRing>(d_allocator_p), k_INITIAL_CAPACITY, allowance,
        d_maxAge, evict);
    d_topicBuffers.reserve(100);
}

TickBufferCache::~TickBufferCache() = default;

// Grants and charges in one step, so a caller that gets true must go on to use the bytes. The
// total has to stay below the budget: with 1000 and 900 used, 99 is granted and 100 refused. The
// first test also keeps the subtraction from wrapping.
bool TickBufferCache::allow(std::uint64_t bytes)
{
    if (bytes >= d_byteBudget || d_totalBytes >= d_byteBudget - bytes) {
        return false;
    }
    d_totalBytes += bytes;
    return true;
}

// Slots are reused, so the stored number must match: at capacity 4, payload 5 takes the slot of
// payload 1, and asking for 1 then gives null. The result points into the ring and holds only
// until the next push.
const TickBufferCache::PayloadPtr* TickBufferCache::cachedPayload(
    std::uint32_t payloadSeqNo) const
{
    const PayloadPtr& record = d_payloadBuffer->slot(payloadSeqNo).d_value;
    if (record && record->payloadSeqNo == payloadSeqNo) {
        return &record;
    }
    return nullptr;
}

// One payload may serve several topics, so it is stored once under one payload number and each
// topic's entry refers to that number. An empty topic list caches nothing.
void TickBufferCache::add(const Topics& topics, std::uint16_t messageType,
                          const std::shared_ptr<foundation::Blob>& payload,
                          const foundation::TimeInterval& timestamp)
{
    QV_LOG_SET_CATEGORY("qvlink.tickbuffercache");
    if (topics.empty()) {
        return;
    }
    PayloadPtr record = std::allocate_shared<TickBufferCache_PayloadInfo>(
        foundation::SharedPoolStlAllocator<TickBufferCache_PayloadInfo>(d_payloadPool), messageType,
        payload);
    const PayloadPtr& newest = d_payloadBuffer->slot(d_payloadBuffer->tail()).d_value;
    // The very first payload finds the tail slot empty, so it keeps the starting number and has no
    // predecessor to link. `newest` refers into the ring and must be used before the push below.
    if (newest) {
        newest->next = record;
        ++d_nextPayloadSeqNo;
    }
    const std::uint32_t payloadSeqNo = d_nextPayloadSeqNo;
    record->payloadSeqNo = payloadSeqNo;

    bool overBudget = false;
    if (d_byteBudget != 0) {
        d_totalBytes += payload ? std::uint64_t(std::max(payload->totalSize(), 0)) : 0;
        // A payload that exceeds the budget is still stored; the push is then forced to evict old
        // ones, whose sizes return to the total.
        overBudget = d_totalBytes >= d_byteBudget;
    }
    d_payloadBuffer->push(payloadSeqNo, std::move(record), timestamp, overBudget);
    QV_LOG_TRACE << "add new payload with payloadSeqNo=" << payloadSeqNo
                 << ", timestamp=" << timestamp << ", new payload buffer size "
                 << d_payloadBuffer->count();

    for (const auto& [topicId, topicSeqNo] : topics) {
        auto found = d_topicBuffers.find(topicId);
        if (found == d_topicBuffers.end()) {
            d_topicBuffers.reserve(d_topicBuffers.size() + 1);
            TopicRing::Allowance allowance;
            if (d_byteBudget != 0) {
                allowance = [this](std::uint64_t bytes) { return allow(bytes); };
            }
            found = d_topicBuffers
                        .emplace(topicId,
                                 std::allocate_shared<TopicRing>(
                                     foundation::StlAllocator<TopicRing>(d_allocator_p),
                                     k_INITIAL_CAPACITY, allowance, d_maxAge,
                                     [](TopicRing&, std::uint32_t) {}))
                        .first;
        }
        TopicRing& ring = *found->second;
        // Topic rings are not forced by the budget. It reaches them through the allowance when
        // they want to grow, and a refusal makes them drop their oldest entries.
        ring.push(topicSeqNo, TopicPayloadInfo{topicSeqNo, payloadSeqNo, true}, timestamp, false);
        QV_LOG_TRACE << "add topic=" << topicId << ", topicSeqNo=" << topicSeqNo
                     << ", payloadSeqNo=" << payloadSeqNo << ", timestamp=" << timestamp
                     << ", new topic buffer size " << ring.count();
    }
}

// Looks for the exact number, then settles for the topic's oldest entry. The result holds the
// earlier of the hint's record and the one found, so passing each result on as the next hint
// collects a start for several topics: payloads 12, 9 and 15 in turn leave 9. On failure the
// hint's record is kept and the number is empty.
TickBufferCache::FindResult TickBufferCache::find(std::uint64_t topicId,
                                                  std::uint32_t topicSeqNo,
                                                  const FindResult& hint) const
{
    QV_LOG_SET_CATEGORY("qvlink.tickbuffercache");
    const void* const hintAddress = hint.payloadInfo.get();
    const auto found = d_topicBuffers.find(topicId);
    if (found == d_topicBuffers.end()) {
        QV_LOG_TRACE << "find(topic=" << topicId << ", seqNo=" << topicSeqNo
                     << ", hint=" << hintAddress << ")"
                     << " : unknown topic";
        return FindResult(hint.payloadInfo, std::nullopt);
    }
    const TopicRing& ring = *found->second;

    const PayloadPtr* record = nullptr;
    std::uint32_t foundSeqNo = 0;
    const TopicPayloadInfo& exact = ring.slot(topicSeqNo).d_value;
    if (exact.isSet && exact.topicSeqNo == topicSeqNo) {
        record = cachedPayload(exact.payloadSeqNo);
        foundSeqNo = topicSeqNo;
    }
    // Taken when the number is absent, even past the newest, or when its payload has been evicted.
    // foundSeqNo tells the caller which number it really got.
    if (!record) {
        const TopicPayloadInfo& oldest = ring.slot(ring.head()).d_value;
        if (oldest.isSet) {
            record = cachedPayload(oldest.payloadSeqNo);
            foundSeqNo = oldest.topicSeqNo;
        }
    }
    if (!record) {
        QV_LOG_TRACE << "find(topic=" << topicId << ", seqNo=" << topicSeqNo
                     << ", hint=" << hintAddress << ")"
                     << ": failed to find the matching payload";
        return FindResult(hint.payloadInfo, std::nullopt);
    }
    QV_LOG_TRACE << "find(topic=" << topicId << ", seqNo=" << topicSeqNo
                 << ", hint=" << hintAddress << ")"
                 << ": found the matching payload with payloadSeqNo " << (*record)->payloadSeqNo
                 << " topic Sequence Number " << foundSeqNo;
    // The earlier record reaches the later one through `next`, so holding the hint's record covers
    // both.
    if (hint.payloadInfo && hint.payloadInfo->payloadSeqNo < (*record)->payloadSeqNo) {
        return FindResult(hint.payloadInfo, foundSeqNo);
    }
    return FindResult(*record, foundSeqNo);
}

// Calls the visitor for each cached payload of the topic, in number order, until it returns false.
// The call that returned false is counted too. The caller must keep the cache unchanged during the
// walk, since the references point into the rings.
std::uint64_t TickBufferCache::iterateLocked(std::uint64_t topicId,
                                             std::uint32_t firstTopicSeqNo,
                                             const Visitor& visitor) const
{
    QV_LOG_SET_CATEGORY("qvlink.tickbuffercache");
    const auto found = d_topicBuffers.find(topicId);
    if (found == d_topicBuffers.end()) {
        QV_LOG_TRACE << "iterateLocked(topic=" << topicId << ", topicSeqNo=" << firstTopicSeqNo
                     << ") : unknown topic";
        return 0;
    }
    const TopicRing& ring = *found->second;

    std::uint64_t visited = 0;
    std::optional<std::uint32_t> start;
    // A start older than the oldest entry is raised to the head, so numbers already evicted are
    // passed over without notice.
    std::uint32_t seqNo = std::max(firstTopicSeqNo, ring.head());
    const std::uint32_t last = ring.tail();
    if (seqNo <= last) {
        // The walk is counted in 64 bits and never longer than the ring
        // holds, so a tail of 2^32 - 1 (or an empty ring whose head wrapped
        // to 0) ends it rather than wrapping the number.
        const std::uint64_t steps =
            std::min<std::uint64_t>(std::uint64_t(last) - seqNo + 1, ring.count());
        bool proceed = true;
        for (std::uint64_t n = 0; n < steps && proceed; ++n, ++seqNo) {
            const TopicPayloadInfo& entry = ring.slot(seqNo).d_value;
            // Skipped numbers leave empty slots within the range, so a gap does not end the walk.
            if (!entry.isSet || entry.topicSeqNo < seqNo) {
                continue;
            }
            const PayloadPtr* record = cachedPayload(entry.payloadSeqNo);
            // The payload ring is shared by all topics and can turn over sooner than this topic's
            // ring, leaving an entry whose payload is gone.
            if (!record) {
                continue;
            }
            if (!start) {
                start = entry.topicSeqNo;
            }
            proceed = visitor((*record)->messageType, (*record)->payload);
            ++visited;
        }
    }
    QV_LOG_TRACE << "find(topic=" << topicId << ", topicSeqNo=" << firstTopicSeqNo << ")"
                 << ": found " << visited << " matching payloads starting topic Sequence Number "
                 << tickBufferCache::OptionalSeqNo{start};
    return visited;
}

}  // namespace qvlink
