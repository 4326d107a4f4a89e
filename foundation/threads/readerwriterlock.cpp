/*
 * Packs a readers-writer lock into one atomic word that counts writers, active readers and waiting
 * readers and carries flags and a generation. Locking, upgrading and unlocking compute the next
 * word in a compare-exchange loop, and the word they replaced decides who proceeds, sleeps or is
 * woken. Sleepers share a mutex: waiting readers watch the generation, while writers and a pending
 * upgrader wait for a turn left in `d_signalState`, which its taker resets. The recorded owner
 * tells a writer or upgradable holder from a plain reader.
 */
#include "foundation/threads/readerwriterlock.h"

#include "foundation/threads/threadutil.h"

namespace qvlink::foundation {

namespace {

using Word = std::uint64_t;

constexpr Word writers(Word state)
{
    return state & ReaderWriterLock::k_WRITER_MASK;
}

constexpr Word activeReaders(Word state)
{
    return (state & ReaderWriterLock::k_READER_MASK) >> 16;
}

constexpr Word waitingReaders(Word state)
{
    return (state & ReaderWriterLock::k_WAITING_READER_MASK) >> 32;
}

constexpr Word generation(Word state)
{
    return state & ReaderWriterLock::k_GENERATION_MASK;
}

// Moves every waiting reader to the active readers.
constexpr Word admitWaitingReaders(Word state)
{
    // With 1 active and 3 waiting readers the result has 4 active and none waiting; flags and
    // generation are left to the caller.
    const Word waiting = waitingReaders(state);
    return (state & ~ReaderWriterLock::k_WAITING_READER_MASK) + waiting * ReaderWriterLock::k_READER;
}

}  // namespace

ReaderWriterLock::ReaderWriterLock()
: d_readerCondition(e_REALTIME, &MallocFreeAllocator::singleton())
, d_writerCondition(e_REALTIME, &MallocFreeAllocator::singleton())
, d_upgradeCondition(e_REALTIME, &MallocFreeAllocator::singleton())
{
}

bool ReaderWriterLock::callerIsOwner() const
{
    return d_ownerValid.load() == 1 &&
           d_owner.load(std::memory_order_relaxed) == ThreadUtil::self().d_id;
}

void ReaderWriterLock::recordOwner()
{
    // The id is stored before the valid flag, so a thread that sees the flag set also sees the id.
    d_owner.store(ThreadUtil::self().d_id, std::memory_order_relaxed);
    d_ownerValid.store(1);
}

void ReaderWriterLock::lockRead()
{
    Word old = d_state.load();
    Word next;
    do {
        // A reader that may not enter still registers, so that whoever admits it can count it as
        // active; on waking it changes nothing in the word.
        next = (old & k_READ_OK) ? old + k_READER : old + k_WAITING_READER;
    } while (!d_state.compare_exchange_weak(old, next));
    if (old & k_READ_OK) {
        return;
    }
    // The writer that lets the waiting readers in makes them active and
    // changes the generation before it wakes them.
    LockGuard guard(&d_mutex);
    while (generation(d_state.load()) == generation(old)) {
        d_readerCondition.wait(&d_mutex);
    }
}

void ReaderWriterLock::lockWrite()
{
    Word old = d_state.load();
    while (!d_state.compare_exchange_weak(old, (old & ~k_READ_OK) + k_WRITER)) {
    }
    // The low 32 bits cover the writer and active reader counts; when both were zero the lock was
    // free and no signal will come.
    if ((old & 0xffffffff) != 0) {
        LockGuard guard(&d_mutex);
        while (d_signalState != e_WRITER_MAY_RUN) {
            d_writerCondition.wait(&d_mutex);
        }
        d_signalState = e_NONE;
    }
    recordOwner();
}

void ReaderWriterLock::lockUpgradable()
{
    Word old = d_state.load();
    Word next;
    do {
        // An upgradable holder counts as a writer, which keeps other writers out, and as a reader,
        // since plain readers may run beside it.
        next = writers(old) ? old + k_WRITER : (old + k_WRITER + k_READER) | k_RESERVED;
    } while (!d_state.compare_exchange_weak(old, next));

    if (writers(old)) {
        bool readersWaited;
        {
            LockGuard guard(&d_mutex);
            while (d_signalState != e_WRITER_MAY_RUN) {
                d_writerCondition.wait(&d_mutex);
            }
            d_signalState = e_NONE;
            // The word changes under the mutex, so a waiting reader cannot miss it between its
            // generation check and its sleep, although the broadcast comes after the mutex is
            // released.
            Word current = d_state.load();
            do {
                readersWaited = waitingReaders(current) != 0;
                next = (admitWaitingReaders(current) + k_READER) | k_READ_OK | k_RESERVED;
                if (activeReaders(next) != 0) {
                    next += k_GENERATION;
                }
            } while (!d_state.compare_exchange_weak(current, next));
        }
        if (readersWaited) {
            d_readerCondition.broadcast();
        }
    }
    recordOwner();
}

// Trades a read or upgradable hold for a write hold. Returns 0 when no other writer ran in
// between, 1 when the caller queued as an ordinary writer, so that what it read may have changed,
// and -1, with the word untouched, when there is no active reader.
int ReaderWriterLock::upgradeToWrite()
{
    enum Mode { e_AT_ONCE, e_AS_UPGRADER, e_AS_WRITER };

    const bool reserving = callerIsOwner();
    Word old = d_state.load();
    Word next;
    Mode mode;
    bool signalUpgrader;
    do {
        if (activeReaders(old) == 0) {
            return -1;
        }
        const bool othersRemain = activeReaders(old) > 1;
        signalUpgrader = false;
        next = ((old - k_READER) + k_WRITER) & ~k_READ_OK;
        if ((old & k_RESERVED) && reserving) {
            // The reservation already counts as a writer.
            next = (old - k_READER) & ~(k_RESERVED | k_READ_OK);
            if (othersRemain) {
                next |= k_UPGRADE_PENDING;
            }
            mode = othersRemain ? e_AS_UPGRADER : e_AT_ONCE;
        }
        else if (old & k_RESERVED) {
            mode = e_AS_WRITER;
        }
        else if (!othersRemain) {
            // When plain readers A and B both upgrade, A leaves 1 reader and 1 writer and becomes
            // the pending upgrader. B then leaves 0 readers and 2 writers, wakes A and queues as a
            // writer, so neither waits for the other's read hold.
            if (old & k_UPGRADE_PENDING) {
                next &= ~k_UPGRADE_PENDING;
                signalUpgrader = true;
                mode = e_AS_WRITER;
            }
            else {
                mode = e_AT_ONCE;
            }
        }
        else if (!(old & k_UPGRADE_PENDING)) {
            next |= k_UPGRADE_PENDING;
            mode = e_AS_UPGRADER;
        }
        else {
            mode = e_AS_WRITER;
        }
    } while (!d_state.compare_exchange_weak(old, next));

    if (mode != e_AT_ONCE || signalUpgrader) {
        LockGuard guard(&d_mutex);
        if (signalUpgrader) {
            d_signalState = e_UPGRADER_MAY_RUN;
            d_upgradeCondition.signal();
        }
        if (mode == e_AS_UPGRADER) {
            while (d_signalState != e_UPGRADER_MAY_RUN) {
                d_upgradeCondition.wait(&d_mutex);
            }
        }
        else {
            while (d_signalState != e_WRITER_MAY_RUN) {
                d_writerCondition.wait(&d_mutex);
            }
        }
        d_signalState = e_NONE;
    }
    if (!reserving) {
        recordOwner();
    }
    return mode == e_AS_WRITER ? 1 : 0;
}

void ReaderWriterLock::unlock()
{
    enum Wake { e_NOBODY, e_READERS, e_ONE_WRITER, e_UPGRADER };

    const bool owner = callerIsOwner();
    // The record is dropped before the word changes, because the next owner may write its own
    // right after that.
    if (owner) {
        d_ownerValid.store(0);
    }
    Word old = d_state.load();
    Word next;
    Wake wake;
    do {
        wake = e_NOBODY;
        if (activeReaders(old) != 0) {
            next = old - k_READER;
            if (owner && (old & k_RESERVED)) {
                next = (next - k_WRITER) & ~k_RESERVED;
            }
            if (activeReaders(next) == 0 && writers(next) != 0) {
                // `k_READ_OK` can still be set when an upgradable holder leaves another queued;
                // clearing it keeps new readers from joining the writer being woken.
                next &= ~(k_READ_OK | k_UPGRADE_PENDING);
                wake = (old & k_UPGRADE_PENDING) ? e_UPGRADER : e_ONE_WRITER;
            }
        }
        else {
            if (!owner || writers(old) == 0) {
                return;  // nothing held
            }
            next = old - k_WRITER;
            wake = e_ONE_WRITER;
            // Waiting readers are admitted here only after the last writer: with 2 writers and 3
            // waiting readers, the first unlock wakes a writer and the second makes the 3 readers
            // active.
            if (writers(next) == 0) {
                next = admitWaitingReaders(next) | k_READ_OK;
                if (activeReaders(next) != 0) {
                    next += k_GENERATION;
                    wake = e_READERS;
                }
                else {
                    wake = e_NOBODY;
                }
            }
        }
    } while (!d_state.compare_exchange_weak(old, next));

    if (wake == e_NOBODY) {
        return;
    }
    LockGuard guard(&d_mutex);
    switch (wake) {
      case e_READERS:
        d_readerCondition.broadcast();
        break;
      case e_ONE_WRITER:
        // A writer that has not begun to wait yet still finds its turn here, so the signal cannot
        // be lost.
        d_signalState = e_WRITER_MAY_RUN;
        d_writerCondition.signal();
        break;
      case e_UPGRADER:
        d_signalState = e_UPGRADER_MAY_RUN;
        d_upgradeCondition.signal();
        break;
      case e_NOBODY:
        break;
    }
}

ReaderWriterLockGuard::ReaderWriterLockGuard(ReaderWriterLock* lock, Mode mode)
: d_lock_p(lock)
{
    switch (mode) {
      case e_READ:
        d_lock_p->lockRead();
        break;
      case e_WRITE:
        d_lock_p->lockWrite();
        break;
      case e_UPGRADABLE:
        d_lock_p->lockUpgradable();
        break;
    }
}

ReaderWriterLockGuard::~ReaderWriterLockGuard()
{
    if (d_lock_p) {
        d_lock_p->unlock();
    }
}

ReaderWriterLock* ReaderWriterLockGuard::release()
{
    // The lock stays held and the caller must unlock it, as the destructor skips a null pointer.
    ReaderWriterLock* lock = d_lock_p;
    d_lock_p = nullptr;
    return lock;
}

}  // namespace qvlink::foundation
