#ifndef SRC_COMMON_CALLSINPROGRESS_H
#define SRC_COMMON_CALLSINPROGRESS_H

// Records the threads that are running one of an object's callbacks, so
// that a synchronous stop of the object can wait until no other thread is
// inside one.
//
// An object that hands callbacks to other threads (a transport, a
// dispatcher, a timer scheduler) holds the record by a shared pointer and
// gives each callback a copy, since a callback may outlive the object. The
// callback makes a `Scope` before it takes the object strongly and ends it
// after it has let the object go. Once the stop's wait returns, no other
// thread holds the object through a callback that had already begun; an
// owner that then drops its reference releases the object on its own
// thread.
//
// A thread's own calls never count against it: a stop made from inside one
// of the object's callbacks does not wait for itself.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"

namespace qvlink {

class CallsInProgress {
  public:
    // The calling thread is inside for the scope's lifetime.
    class Scope {
      public:
        explicit Scope(const std::shared_ptr<CallsInProgress>& calls);
        ~Scope();

        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        std::shared_ptr<CallsInProgress> d_calls;
    };

    // The number of calls in progress on threads other than the caller's.
    int numOthers();

    // Returns once no thread but the caller's is inside.
    void waitForOthers();

  private:
    void enter();
    void leave();
    int othersLocked(std::uint32_t self) const;

    foundation::Mutex d_mutex;
    foundation::Condition d_condition;
    std::vector<std::uint32_t> d_threads;  // one entry per call in progress
};

}  // namespace qvlink

#endif
