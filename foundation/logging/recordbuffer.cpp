/*
 * Keeps recent shared records within a byte budget that covers the records and the deque's own
 * memory. Both push directions share one routine, which refuses a record that cannot fit and
 * otherwise makes room at the opposite end. The running total changes together with the queue,
 * under the same mutex.
 */
#include "foundation/logging/recordbuffer.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

RecordBuffer::~RecordBuffer() = default;

FixedSizeRecordBuffer::FixedSizeRecordBuffer(int maxTotalSize, Allocator* allocator)
: d_maxTotalSize(maxTotalSize)
, d_queueAllocator(AllocatorDefaults::choose(allocator))
, d_queue(StlAllocator<Entry>(&d_queueAllocator))
{
}

FixedSizeRecordBuffer::~FixedSizeRecordBuffer() = default;

void FixedSizeRecordBuffer::popBack()
{
    LockGuard guard(&d_mutex);
    if (!d_queue.empty()) {
        dropEntry(e_BACK);
    }
}

void FixedSizeRecordBuffer::popFront()
{
    LockGuard guard(&d_mutex);
    if (!d_queue.empty()) {
        dropEntry(e_FRONT);
    }
}

int FixedSizeRecordBuffer::pushBack(const SharedRecord& record)
{
    return push(record, e_BACK);
}

int FixedSizeRecordBuffer::pushFront(const SharedRecord& record)
{
    return push(record, e_FRONT);
}

void FixedSizeRecordBuffer::dropEntry(End end)
{
    if (end == e_BACK) {
        // Subtracts the size stored at push time, before the pop destroys the entry, so the total
        // matches what was added.
        d_totalSize -= d_queue.back().second;
        d_queue.pop_back();
    }
    else {
        d_totalSize -= d_queue.front().second;
        d_queue.pop_front();
    }
}

int FixedSizeRecordBuffer::push(const SharedRecord& record, End end)
{
    QV_ASSERT_OPT(record);
    const std::int64_t size = std::int64_t(record->totalSize());
    LockGuard guard(&d_mutex);
    // Refuses a record that would not fit even alone, before anything is evicted for its sake.
    if (d_maxTotalSize < storage() + size) {
        return -1;
    }
    int result = 0;
    if (end == e_BACK) {
        d_queue.emplace_back(record, size);
    }
    else {
        d_queue.emplace_front(record, size);
    }
    d_totalSize += size;
    if (d_maxTotalSize < storage() + size) {
        // The queue grew its storage: the record no longer fits.
        dropEntry(end);
        result = -1;
    }
    // Evicts from the other end until the records and the storage fit.
    const End other = end == e_BACK ? e_FRONT : e_BACK;
    // Runs after a refusal too, since the queue's storage may have grown. With a maximum of 1000,
    // storage 100 and records of 200, 500 and 300, the sum is 1100; dropping the 200 gives 900 and
    // the loop stops.
    while (!d_queue.empty() && d_maxTotalSize < storage() + d_totalSize) {
        dropEntry(other);
    }
    return result;
}

void FixedSizeRecordBuffer::removeAll()
{
    LockGuard guard(&d_mutex);
    d_queue.clear();
    d_totalSize = 0;
}

void FixedSizeRecordBuffer::lockForDump()
{
    d_mutex.lock();
}

void FixedSizeRecordBuffer::unlockAfterDump()
{
    d_mutex.unlock();
}

// Returns a shared pointer of its own, so the record outlives a later eviction by another thread.
RecordBuffer::SharedRecord FixedSizeRecordBuffer::back()
{
    LockGuard guard(&d_mutex);
    QV_ASSERT_OPT(!d_queue.empty());
    return d_queue.back().first;
}

RecordBuffer::SharedRecord FixedSizeRecordBuffer::front()
{
    LockGuard guard(&d_mutex);
    QV_ASSERT_OPT(!d_queue.empty());
    return d_queue.front().first;
}

// Another thread may change the count as soon as the lock is released, unless the caller holds the
// dump lock.
int FixedSizeRecordBuffer::length()
{
    LockGuard guard(&d_mutex);
    return static_cast<int>(d_queue.size());
}

std::int64_t FixedSizeRecordBuffer::totalSize()
{
    LockGuard guard(&d_mutex);
    return d_totalSize;
}

std::int64_t FixedSizeRecordBuffer::queueStorageSize()
{
    LockGuard guard(&d_mutex);
    return storage();
}

}  // namespace qvlink::foundation
