/*
 * Readers enter by compare-and-swap while no writer bit is set, and otherwise pass through the
 * mutex that a writer keeps from `lockWrite` to `unlockWrite`.
 */
#include "foundation/threads/readerwritermutex.h"

namespace qvlink::foundation {

void ReaderWriterMutex::lockRead()
{
    std::uint64_t old = d_state.load();
    while ((old & k_WRITER_WAITS_OR_WRITES) == 0) {
        if (d_state.compare_exchange_weak(old, old + 1)) {
            return;
        }
    }
    // A writer waits or writes: wait for it to finish.
    d_mutex.lock();
    d_state.fetch_add(1);
    d_mutex.unlock();
}

void ReaderWriterMutex::lockWrite()
{
    d_state.fetch_add(k_WAITING_WRITER);
    d_mutex.lock();
    // One fewer waiting writer, the writer bit set.
    const std::uint64_t old = d_state.fetch_add(k_WRITER - k_WAITING_WRITER);
    if ((old & k_READER_MASK) != 0) {
        d_writerWakeUp.wait();
    }
}

void ReaderWriterMutex::unlockRead()
{
    const std::uint64_t old = d_state.fetch_sub(1);
    // An old count of 1 means the last reader leaves; none can join once the writer bit is set, so
    // the writer gets exactly one post.
    if ((old & k_READER_MASK) == 1 && (old & k_WRITER)) {
        d_writerWakeUp.post();
    }
}

void ReaderWriterMutex::unlockWrite()
{
    // Cleared before the mutex is freed, or the next writer's addition could carry out of bit 60.
    d_state.fetch_sub(k_WRITER);
    d_mutex.unlock();
}

void ReaderWriterMutex::unlock()
{
    if ((d_state.load() & k_READER_MASK) == 0) {
        unlockWrite();
    }
    else {
        unlockRead();
    }
}

}  // namespace qvlink::foundation
