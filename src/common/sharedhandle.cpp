#include "src/common/sharedhandle.h"

#include <thread>

namespace qvlink {

SharedHandle::~SharedHandle() = default;

void SharedHandle::lock() const
{
    // Held for a few instructions only: yielding is enough.
    while (d_busy.exchange(true, std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

void SharedHandle::unlock() const
{
    d_busy.store(false, std::memory_order_release);
}

void SharedHandle::remember(const std::shared_ptr<void>& self)
{
    if (d_self.expired()) {
        d_self = self;
    }
}

std::shared_ptr<void> SharedHandle::lockSelf() const
{
    lock();
    std::shared_ptr<void> self = d_self.lock();
    unlock();
    return self;
}

int SharedHandle::addReference()
{
    lock();
    if (d_references++ == 0) {
        d_hold = d_self.lock();
    }
    // The hold is one of the object's shared owners but stands for the
    // application's references, which are counted instead.
    const long owners = d_self.use_count() - (d_hold ? 1 : 0);
    const int references = static_cast<int>(owners) + d_references;
    unlock();
    return references;
}

void SharedHandle::releaseReference()
{
    std::shared_ptr<void> last;
    lock();
    if (d_references > 0 && --d_references == 0) {
        last.swap(d_hold);
    }
    unlock();
    // `last` goes after the lock was given back: it may destroy the object,
    // and this base with it.
}

int SharedHandle::numHandleReferences() const
{
    lock();
    const int references = d_references;
    unlock();
    return references;
}

}  // namespace qvlink
