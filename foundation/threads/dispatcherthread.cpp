/*
 * Creates and joins one thread, keeping its handle for the owner and an atomic copy of its id that
 * other threads can read.
 */
#include "foundation/threads/dispatcherthread.h"

namespace qvlink::foundation {

int DispatcherThread::start(const ThreadAttributes& attributes,
                            ThreadUtil::ThreadFunction function, void* argument,
                            Allocator* allocator)
{
    ThreadAttributes joinable(attributes, allocator);
    joinable.setDetachedState(ThreadAttributes::e_CREATE_JOINABLE);
    if (ThreadUtil::createWithName(&d_handle, joinable, function, argument) != 0) {
        return -1;
    }
    // The new thread may already be running `function`; until this store, `isCurrent` returns
    // false even there.
    d_id.store(d_handle.d_id);
    return 0;
}

void DispatcherThread::join()
{
    ThreadUtil::join(&d_handle);
    d_handle = ThreadHandle();
    // A later thread may get the same system id.
    d_id.store(0);
}

bool DispatcherThread::isCurrent() const
{
    const std::uint32_t dispatcher = d_id.load();
    // An id of 0 means no thread, as before `start` and after `join`.
    return dispatcher != 0 && dispatcher == ThreadUtil::self().d_id;
}

}  // namespace qvlink::foundation
