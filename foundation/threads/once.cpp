#include "foundation/threads/once.h"

namespace qvlink::foundation {

bool Once::enter(Once* once, OnceGuard* guard)
{
    if (once->d_state.load() == e_DONE) {
        return false;
    }
    guard->d_qlockGuard.lock();
    // Whoever set the state to in-progress held the lock until it left, so
    // here the state is either not entered or done.
    if (once->d_state.load() == e_NOT_ENTERED) {
        once->d_state.store(e_IN_PROGRESS);
        return true;
    }
    guard->d_qlockGuard.unlock();
    return false;
}

void Once::leave(Once* once, OnceGuard* guard)
{
    once->d_state.store(e_DONE);
    if (guard->d_qlockGuard.isLocked()) {
        guard->d_qlockGuard.unlock();
    }
}

OnceGuard::OnceGuard(Once* once)
: d_qlockGuard(&once->d_qlock, false)
, d_once_p(once)
{
}

OnceGuard::~OnceGuard()
{
    if (d_state == Once::e_IN_PROGRESS) {
        // The builder left by an exception: let the next caller try again.
        d_once_p->d_state.store(Once::e_NOT_ENTERED);
    }
    if (d_qlockGuard.isLocked()) {
        d_qlockGuard.unlock();
    }
}

bool OnceGuard::enter()
{
    if (d_state == Once::e_DONE) {
        return false;
    }
    if (Once::enter(d_once_p, this)) {
        d_state = Once::e_IN_PROGRESS;
        return true;
    }
    return false;
}

void OnceGuard::leave()
{
    if (d_state == Once::e_IN_PROGRESS) {
        Once::leave(d_once_p, this);
        d_state = Once::e_DONE;
    }
}

}  // namespace qvlink::foundation
