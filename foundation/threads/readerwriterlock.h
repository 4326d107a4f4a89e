#ifndef FOUNDATION_THREADS_READERWRITERLOCK_H
#define FOUNDATION_THREADS_READERWRITERLOCK_H

// A writer-preferring reader-writer lock with upgrades. Its whole
// bookkeeping is one 64-bit atomic word, so an uncontended read lock costs
// one compare-and-swap; threads sleep on three conditions under one mutex.
// A reader may reserve the next write lock (`lockUpgradable`) and upgrade
// without letting another writer in between. Not recursive: a thread must
// not take a read lock it already holds while a writer waits.

#include <atomic>
#include <cstdint>

#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class ReaderWriterLock {
  public:
    // Bits of the state word.
    static constexpr std::uint64_t k_WRITER = 0x1;                   // bits 0-15
    static constexpr std::uint64_t k_WRITER_MASK = 0xffff;
    static constexpr std::uint64_t k_READER = 0x10000;               // bits 16-31
    static constexpr std::uint64_t k_READER_MASK = 0xffff0000;
    static constexpr std::uint64_t k_WAITING_READER = 0x100000000;   // bits 32-47
    static constexpr std::uint64_t k_WAITING_READER_MASK = 0xffff00000000;
    static constexpr std::uint64_t k_READ_OK = 0x1000000000000;      // bit 48
    static constexpr std::uint64_t k_UPGRADE_PENDING = 0x2000000000000;  // bit 49
    static constexpr std::uint64_t k_RESERVED = 0x4000000000000;     // bit 50
    static constexpr std::uint64_t k_GENERATION = 0x10000000000000;  // bits 52-63
    static constexpr std::uint64_t k_GENERATION_MASK = 0xfff0000000000000;

    ReaderWriterLock();
    ~ReaderWriterLock() = default;

    ReaderWriterLock(const ReaderWriterLock&) = delete;
    ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

    void lockRead();
    void lockWrite();

    // A read lock with the reservation of the next write lock.
    void lockUpgradable();

    // Turns the caller's read lock into the write lock. Returns 0 when no
    // other writer came in between, 1 when the caller had to queue as an
    // ordinary writer, -1 when no read lock was held.
    int upgradeToWrite();

    // Releases whatever the calling thread holds. Called by a thread that
    // holds nothing, it changes nothing while no readers are active (and
    // counts as a read unlock while readers are).
    void unlock();

    // The state word, for diagnostics.
    std::uint64_t state() const { return d_state.load(); }

  private:
    enum SignalState : std::int32_t { e_NONE = 0, e_WRITER_MAY_RUN = 1, e_UPGRADER_MAY_RUN = 2 };

    bool callerIsOwner() const;
    void recordOwner();

    std::atomic<std::uint64_t> d_state{k_READ_OK};
    Mutex d_mutex;
    Condition d_readerCondition;
    Condition d_writerCondition;
    Condition d_upgradeCondition;
    std::atomic<std::uint32_t> d_owner{0};
    std::int32_t d_signalState = e_NONE;  // under d_mutex
    std::atomic<std::int32_t> d_ownerValid{0};
};

// Holds a read or write lock of a `ReaderWriterLock` and releases it when
// destroyed.
class ReaderWriterLockGuard {
  public:
    enum Mode { e_READ, e_WRITE, e_UPGRADABLE };

    ReaderWriterLockGuard(ReaderWriterLock* lock, Mode mode);
    ~ReaderWriterLockGuard();

    ReaderWriterLockGuard(const ReaderWriterLockGuard&) = delete;
    ReaderWriterLockGuard& operator=(const ReaderWriterLockGuard&) = delete;

    // Gives the lock up without releasing it and returns it.
    ReaderWriterLock* release();

  private:
    ReaderWriterLock* d_lock_p;
};

}  // namespace qvlink::foundation

#endif
