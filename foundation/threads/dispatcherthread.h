#ifndef FOUNDATION_THREADS_DISPATCHERTHREAD_H
#define FOUNDATION_THREADS_DISPATCHERTHREAD_H

// The dispatcher thread of a scheduler: started joinable whatever the
// given attributes say (and named after them), and known by its system id,
// so that the scheduler can tell a call made from one of its callbacks.
// `start` and `join` are serialised by the owner; `isCurrent` may be called
// from any thread.

#include <atomic>
#include <cstdint>

#include "foundation/memory/allocator.h"
#include "foundation/threads/threadattributes.h"
#include "foundation/threads/threadutil.h"

namespace qvlink::foundation {

class DispatcherThread {
  public:
    DispatcherThread() = default;
    DispatcherThread(const DispatcherThread&) = delete;
    DispatcherThread& operator=(const DispatcherThread&) = delete;

    // Starts a thread that runs `function(argument)`: 0, or -1 when it could
    // not be created. `allocator` serves the copy of the attributes.
    int start(const ThreadAttributes& attributes, ThreadUtil::ThreadFunction function,
              void* argument, Allocator* allocator);

    // Waits for the thread to end and forgets it.
    void join();

    // True from a successful `start` until `join`.
    bool isStarted() const { return d_handle.d_handle != 0; }

    // True when called on the dispatcher thread.
    bool isCurrent() const;

  private:
    ThreadHandle d_handle;
    std::atomic<std::uint32_t> d_id{0};
};

}  // namespace qvlink::foundation

#endif
