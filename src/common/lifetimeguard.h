#ifndef SRC_COMMON_LIFETIMEGUARD_H
#define SRC_COMMON_LIFETIMEGUARD_H

// `LifetimeGuard`: lets work that an object hands to other threads (a
// completion, a status callback, a timer job) reach the object only while
// it lives. The object holds the guard through a shared handle and gives
// each piece of work a weak one; the work runs its body through
// `runIfOpen`, which skips the body once the guard is closed. The object's
// destructor closes the guard before its members go: `close` waits for
// bodies in progress on other threads, and no body starts afterwards.
//
// Bodies run without any lock held, so they may nest and may wait for one
// another. A body must not destroy the object whose guard it runs under.

#include <memory>
#include <utility>

#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"

namespace qvlink {

class LifetimeGuard {
  public:
    LifetimeGuard() = default;
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    // Runs `body` unless the guard is gone or closed; true when it ran.
    template <class Body>
    static bool runIfOpen(const std::weak_ptr<LifetimeGuard>& guard, Body&& body);

    // From now on no body starts; returns once the bodies in progress have
    // finished.
    void close();

  private:
    bool enter();
    void leave();

    foundation::Mutex d_mutex;
    foundation::Condition d_idle;
    bool d_open = true;
    int d_running = 0;
};

template <class Body>
bool LifetimeGuard::runIfOpen(const std::weak_ptr<LifetimeGuard>& guard, Body&& body)
{
    const std::shared_ptr<LifetimeGuard> held = guard.lock();
    if (!held || !held->enter()) {
        return false;
    }
    struct Leave {
        LifetimeGuard* d_guard_p;
        ~Leave() { d_guard_p->leave(); }
    } leave{held.get()};
    std::forward<Body>(body)();
    return true;
}

inline bool LifetimeGuard::enter()
{
    foundation::LockGuard guard(&d_mutex);
    if (!d_open) {
        return false;
    }
    ++d_running;
    return true;
}

inline void LifetimeGuard::leave()
{
    foundation::LockGuard guard(&d_mutex);
    if (--d_running == 0) {
        d_idle.broadcast();
    }
}

inline void LifetimeGuard::close()
{
    foundation::LockGuard guard(&d_mutex);
    d_open = false;
    while (d_running > 0) {
        d_idle.wait(&d_mutex);
    }
}

}  // namespace qvlink

#endif
