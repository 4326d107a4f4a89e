#ifndef FOUNDATION_THREADS_ONCE_H
#define FOUNDATION_THREADS_ONCE_H

// Once-only sections, used by every lazily built singleton:
//
//     static Once once;
//     static Thing* instance;
//     OnceGuard guard(&once);
//     while (guard.enter()) {
//         instance = buildThing();
//         guard.leave();
//     }
//     return instance;
//
// The loop body runs at most once in the whole process (unless it throws);
// every other caller blocks in `enter` until the builder has left and then
// sees the built object. A builder that leaves by an exception reopens the
// section, so that the next caller tries again.

#include <atomic>
#include <cstdint>

#include "foundation/threads/qlock.h"

namespace qvlink::foundation {

class OnceGuard;

class Once {
  public:
    // A `Once` is meant to be a zero-initialised static object.
    constexpr Once() noexcept = default;

    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    // True when the caller must run the section now (it then holds the
    // section's lock until `leave`); false when the section is done.
    // `guard` must have been made on `once`.
    static bool enter(Once* once, OnceGuard* guard);

    // Marks the section done and releases its lock.
    static void leave(Once* once, OnceGuard* guard);

  private:
    friend class OnceGuard;

    enum State : std::int32_t { e_NOT_ENTERED = 0, e_IN_PROGRESS = 1, e_DONE = 2 };

    QLock d_qlock;
    std::atomic<std::int32_t> d_state{e_NOT_ENTERED};
};

class OnceGuard {
  public:
    explicit OnceGuard(Once* once);

    // When the section is still in progress (its builder left by an
    // exception) the section is reopened; a held lock is released.
    ~OnceGuard();

    OnceGuard(const OnceGuard&) = delete;
    OnceGuard& operator=(const OnceGuard&) = delete;

    // True when the caller must run the section now; false when it has been
    // done.
    bool enter();

    // Marks the section done.
    void leave();

  private:
    friend class Once;

    QLockGuard d_qlockGuard;
    Once* d_once_p;
    std::int32_t d_state = Once::e_NOT_ENTERED;
};

}  // namespace qvlink::foundation

#endif
