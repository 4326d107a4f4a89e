#ifndef FOUNDATION_THREADS_THREADUTIL_H
#define FOUNDATION_THREADS_THREADUTIL_H

// Every thread of the system is started here. A thread runs an entry
// function with one argument (or a copied callable object), may be joined
// for the entry's pointer-sized result, and runs the destructors of the
// thread-specific storage keys for its non-null values when it ends. Those
// destructors run only for threads started here; other threads (the
// program's main thread, threads of the application) do not run them.

#include <cstdint>
#include <functional>

#include "foundation/platform/threads.h"
#include "foundation/threads/threadattributes.h"

namespace qvlink::foundation {

// Filled by creation and emptied by a join: the thread to join (0 for a
// detached thread and after a join) and the thread's system-wide id.
struct ThreadHandle {
    platform::ThreadRef d_handle = 0;
    std::uint32_t d_id = 0;
};

struct ThreadUtil {
    using ThreadFunction = void* (*)(void*);
    using Key = platform::TlsKey;
    using KeyDestructor = void (*)(void*);

    // Starts a thread that runs `function(argument)`: 0 on success, 1 on
    // failure. The new thread does not run before `handle` is filled.
    static int create(ThreadHandle* handle, const ThreadAttributes& attributes,
                      ThreadFunction function, void* argument);

    // The same with default attributes.
    static int create(ThreadHandle* handle, ThreadFunction function, void* argument);

    // Exactly `create` when the attributes' name is empty; otherwise the
    // thread runs `function(argument)` from a record that holds a copy of
    // the name.
    static int createWithName(ThreadHandle* handle, const ThreadAttributes& attributes,
                              ThreadFunction function, void* argument);

    // Starts a thread that runs a copy of `functor`; its result is null. An
    // empty `functor` makes the thread throw std::bad_function_call.
    static int createFunctorThread(ThreadHandle* handle, const std::function<void()>& functor);
    static int createFunctorThread(ThreadHandle* handle, const ThreadAttributes& attributes,
                                   const std::function<void()>& functor);

    // Waits for the thread to end, stores its entry's result in `*exitValue`
    // when given, and empties the handle. Returns 0; 1 when the handle is
    // empty or names the calling thread; 2 when waiting fails.
    static int join(ThreadHandle* handle, void** exitValue = nullptr);

    // The calling thread.
    static ThreadHandle self();

    // True when both name the same thread (by id).
    static bool areEqual(const ThreadHandle& lhs, const ThreadHandle& rhs);

    // Gives the processor to another ready thread.
    static void yield();

    // Creates a thread-specific storage key whose value is null in every
    // thread; `destructor` (may be null) is called with a thread's non-null
    // value when a thread started here ends. 0 on success, 1 on failure.
    static int createKey(Key* key, KeyDestructor destructor);

    // Deletes a key and forgets its destructor: 0 on success, 1 on failure.
    static int deleteKey(Key* key);

    // The calling thread's value of `key`.
    static void* getSpecific(Key key);

    // Sets the calling thread's value of `key`: 0 on success, 1 on failure.
    static int setSpecific(Key key, const void* value);
};

}  // namespace qvlink::foundation

#endif
