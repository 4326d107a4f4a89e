#ifndef FOUNDATION_THREADS_READERWRITERMUTEX_H
#define FOUNDATION_THREADS_READERWRITERMUTEX_H

// A small writer-preferring reader-writer lock without upgrades. Readers
// count themselves in one atomic word; writers take turns on a mutex, which
// each holds for the whole time it writes, and wait for the last active
// reader through a counted semaphore. Once a writer waits, new readers wait
// too. Not recursive.

#include <atomic>
#include <cstdint>

#include "foundation/threads/countedsemaphore.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class ReaderWriterMutex {
  public:
    // Bits of the state word.
    static constexpr std::uint64_t k_READER_MASK = 0xffffffff;            // bits 0-31
    static constexpr std::uint64_t k_WAITING_WRITER = 0x100000000;        // bits 32-59
    static constexpr std::uint64_t k_WRITER = 0x1000000000000000;         // bit 60
    static constexpr std::uint64_t k_WRITER_WAITS_OR_WRITES = 0x1fffffff00000000;  // bits 32-60

    ReaderWriterMutex() = default;

    ReaderWriterMutex(const ReaderWriterMutex&) = delete;
    ReaderWriterMutex& operator=(const ReaderWriterMutex&) = delete;

    void lockRead();
    void lockWrite();
    void unlockRead();
    void unlockWrite();

    // A write unlock when no reader is active, else a read unlock.
    void unlock();

    // The state word, for diagnostics.
    std::uint64_t state() const { return d_state.load(); }

  private:
    std::atomic<std::uint64_t> d_state{0};
    Mutex d_mutex;
    CountedSemaphore d_writerWakeUp;
};

// Holds a reader-writer mutex for reading or for writing and releases it
// when destroyed.
class ReaderWriterMutexGuard {
  public:
    enum Mode { e_READ, e_WRITE };

    ReaderWriterMutexGuard(ReaderWriterMutex* mutex, Mode mode)
    : d_mutex_p(mutex)
    , d_mode(mode)
    {
        if (d_mode == e_READ) {
            d_mutex_p->lockRead();
        }
        else {
            d_mutex_p->lockWrite();
        }
    }

    ~ReaderWriterMutexGuard()
    {
        if (d_mode == e_READ) {
            d_mutex_p->unlockRead();
        }
        else {
            d_mutex_p->unlockWrite();
        }
    }

    ReaderWriterMutexGuard(const ReaderWriterMutexGuard&) = delete;
    ReaderWriterMutexGuard& operator=(const ReaderWriterMutexGuard&) = delete;

  private:
    ReaderWriterMutex* d_mutex_p;
    Mode d_mode;
};

}  // namespace qvlink::foundation

#endif
