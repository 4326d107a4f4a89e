#ifndef FOUNDATION_LOGGING_RECORDBUFFER_H
#define FOUNDATION_LOGGING_RECORDBUFFER_H

// The record buffer: the bounded store of recent records that a trigger
// dumps. `FixedSizeRecordBuffer` keeps shared records in a double-ended
// queue up to a total size in bytes; a record's size is what it holds
// (`Record::totalSize`), and the queue's own storage counts against the same
// maximum. When a new record does not leave room, the oldest records are
// evicted (the newest, for `pushFront`).
//
// Every operation locks the buffer's mutex, which admits its owning thread
// again: a dump holds it from `lockForDump` to `unlockAfterDump` and calls
// the other operations in between, while records that other threads log
// meanwhile wait.

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "foundation/logging/countingallocator.h"
#include "foundation/logging/record.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class RecordBuffer {
  public:
    using SharedRecord = std::shared_ptr<const Record>;

    virtual ~RecordBuffer();

    virtual void popBack() = 0;
    virtual void popFront() = 0;

    // 0 when the record is kept, -1 when it is refused.
    virtual int pushBack(const SharedRecord& record) = 0;
    virtual int pushFront(const SharedRecord& record) = 0;

    virtual void removeAll() = 0;
    virtual void lockForDump() = 0;
    virtual void unlockAfterDump() = 0;

    // The newest and the oldest record; the buffer must not be empty.
    virtual SharedRecord back() = 0;
    virtual SharedRecord front() = 0;

    virtual int length() = 0;
};

class FixedSizeRecordBuffer : public RecordBuffer {
  public:
    // A buffer of at most `maxTotalSize` bytes.
    explicit FixedSizeRecordBuffer(int maxTotalSize, Allocator* allocator = nullptr);
    ~FixedSizeRecordBuffer() override;

    FixedSizeRecordBuffer(const FixedSizeRecordBuffer&) = delete;
    FixedSizeRecordBuffer& operator=(const FixedSizeRecordBuffer&) = delete;

    void popBack() override;
    void popFront() override;
    int pushBack(const SharedRecord& record) override;
    int pushFront(const SharedRecord& record) override;
    void removeAll() override;
    void lockForDump() override;
    void unlockAfterDump() override;
    SharedRecord back() override;
    SharedRecord front() override;
    int length() override;

    // The sum of the sizes of the held records, and the bytes the queue's
    // own storage takes.
    std::int64_t totalSize();
    std::int64_t queueStorageSize();
    int maxTotalSize() const { return d_maxTotalSize; }

  private:
    // A record with the size it had when it was pushed.
    using Entry = std::pair<SharedRecord, std::int64_t>;
    using Queue = std::deque<Entry, StlAllocator<Entry>>;

    enum End { e_FRONT, e_BACK };

    // Adds the record at `end` and evicts from the other end what no longer
    // fits.
    int push(const SharedRecord& record, End end);

    // With the mutex held: removes the entry at `end` of a non-empty queue.
    void dropEntry(End end);

    std::int64_t storage() const { return std::int64_t(d_queueAllocator.numBytesTotal()); }

    Mutex d_mutex;
    int d_maxTotalSize;
    std::int64_t d_totalSize = 0;
    CountingAllocator d_queueAllocator;  // before d_queue: the queue allocates from it
    Queue d_queue;
};

}  // namespace qvlink::foundation

#endif
