/*
 * Queues threads on a lock through their guards, so that each waiter is woken by its predecessor
 * alone. Locking swaps the guard into the tail and, behind another guard, links to it and waits on
 * its own ready slot; unlocking either empties the tail or passes ownership on through the
 * successor's slot. Both waits use one slot protocol, in which a single compare-exchange settles
 * whether signaller or waiter came first.
 */
#include "foundation/threads/qlock.h"

#include "foundation/memory/allocator.h"
#include "foundation/system/assert.h"
#include "foundation/threads/threadutil.h"

namespace qvlink::foundation {

namespace {

constexpr std::uintptr_t k_SIGNALLED = ~std::uintptr_t(0);

// The thread-specific storage key of the threads' counted semaphores; -1
// until the first thread that needs one publishes it.
std::atomic<std::int64_t> g_semaphoreKey{-1};

void destroyThreadSemaphore(void* semaphore)
{
    // The semaphore was built by placement new in this allocator's memory, so it is destroyed and
    // freed in two steps.
    auto* record = static_cast<CountedSemaphore*>(semaphore);
    record->~CountedSemaphore();
    NewDeleteAllocator::singleton().deallocate(record);
}

ThreadUtil::Key semaphoreKey()
{
    std::int64_t published = g_semaphoreKey.load();
    if (published >= 0) {
        return static_cast<ThreadUtil::Key>(published);
    }
    ThreadUtil::Key key;
    const int rc = ThreadUtil::createKey(&key, &destroyThreadSemaphore);
    QV_ASSERT_OPT(rc == 0);
    std::int64_t expected = -1;
    if (g_semaphoreKey.compare_exchange_strong(expected, std::int64_t(key))) {
        return key;
    }
    // Another thread published its key first.
    ThreadUtil::deleteKey(&key);
    // The failed exchange left the winner's key in `expected`; with differing keys a thread could
    // get two semaphores.
    return static_cast<ThreadUtil::Key>(expected);
}

}  // namespace

CountedSemaphore* QLock::threadSemaphore()
{
    const ThreadUtil::Key key = semaphoreKey();
    auto* semaphore = static_cast<CountedSemaphore*>(ThreadUtil::getSpecific(key));
    if (!semaphore) {
        void* memory = NewDeleteAllocator::singleton().allocate(sizeof(CountedSemaphore));
        semaphore = new (memory) CountedSemaphore();
        ThreadUtil::setSpecific(key, semaphore);
    }
    return semaphore;
}

void QLockGuard::signalSlot(Slot* slot)
{
    std::uintptr_t expected = 0;
    if (slot->compare_exchange_strong(expected, k_SIGNALLED)) {
        return;  // the waiter will see the mark
    }
    // The exchange failed, so `expected` holds the waiter's semaphore. A slot takes one signal per
    // round: a second would find all ones here and use them as an address.
    reinterpret_cast<CountedSemaphore*>(expected)->post();
}

void QLockGuard::waitOnSlot(Slot* slot, int spinBudget)
{
    for (int i = 0; i < spinBudget; ++i) {
        if (slot->load() != 0) {
            return;
        }
    }
    CountedSemaphore* semaphore = QLock::threadSemaphore();
    std::uintptr_t expected = 0;
    if (!slot->compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(semaphore))) {
        return;  // signalled meanwhile
    }
    semaphore->wait();
}

QLockGuard::QLockGuard(QLock* qlock, bool lockNow)
: d_qlock_p(qlock)
{
    if (lockNow) {
        lock();
    }
}

QLockGuard::~QLockGuard()
{
    if (d_locked) {
        unlock();
    }
}

void QLockGuard::lock()
{
    // The slots are emptied before the exchange publishes this guard, as a successor may signal
    // `d_successor` from then on.
    d_next_p = nullptr;
    d_ready.store(0);
    d_successor.store(0);
    QLockGuard* previous = d_qlock_p->d_tail.exchange(this);
    if (previous) {
        previous->d_next_p = this;
        signalSlot(&previous->d_successor);
        waitOnSlot(&d_ready, 100);
    }
    d_locked = true;
}

void QLockGuard::unlock()
{
    d_locked = false;
    QLockGuard* expected = this;
    if (d_qlock_p->d_tail.compare_exchange_strong(expected, nullptr)) {
        return;  // nobody waits
    }
    // A successor has swapped itself in: wait until it has linked itself.
    waitOnSlot(&d_successor, 1000);
    // Once signalled, the successor may return and destroy its guard, so its guard is not touched
    // after this.
    signalSlot(&d_next_p->d_ready);
}

}  // namespace qvlink::foundation
