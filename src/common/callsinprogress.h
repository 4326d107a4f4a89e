#ifndef SRC_COMMON_CALLSINPROGRESS_H
#define SRC_COMMON_CALLSINPROGRESS_H

// Records the threads that are running one of an object's callbacks, and
// the object's jobs queued for other threads, so that a synchronous stop of
// the object can wait until no other thread is inside one and no queued job
// is left to begin.
//
// An object that hands callbacks to other threads (a transport, a
// dispatcher, a timer scheduler) holds the record by a shared pointer and
// gives each callback a copy, since a callback may outlive the object. The
// callback makes a `Scope` before it takes the object strongly and ends it
// after it has let the object go. A job queued on a dispatcher also carries
// a `Ticket`, made when the job is queued: from then until the job begins
// (its `Scope` takes the ticket) or is destroyed without running, the job
// counts as queued. Once the stop's wait returns, no other thread holds the
// object through a callback that had already begun, and no queued job is
// left to begin; an owner that then drops its reference releases the
// object on its own thread.
//
// A thread's own calls never count against it: a stop made from inside one
// of the object's callbacks does not wait for itself, nor for the queued
// jobs (they may be queued behind the very job that stops), nor for another
// thread that is itself waiting in a stop of the object from inside one of
// its callbacks (two such stops would otherwise wait for each other). A
// stop from outside every callback waits for all of them.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"

namespace qvlink {

class CallsInProgress {
  public:
    class Scope;

    // Carried by a job queued for another thread; copies share one record.
    class Ticket {
      public:
        explicit Ticket(const std::shared_ptr<CallsInProgress>& calls);

      private:
        friend class CallsInProgress;
        friend class Scope;

        struct Record {
            explicit Record(const std::shared_ptr<CallsInProgress>& calls);
            ~Record();

            Record(const Record&) = delete;
            Record& operator=(const Record&) = delete;

            std::shared_ptr<CallsInProgress> d_calls;
            bool d_begun = false;  // under the calls' mutex
        };

        std::shared_ptr<Record> d_record;
    };

    // The calling thread is inside for the scope's lifetime.
    class Scope {
      public:
        explicit Scope(const std::shared_ptr<CallsInProgress>& calls);

        // A queued job begins: it no longer counts as queued.
        explicit Scope(const Ticket& ticket);

        ~Scope();

        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        std::shared_ptr<CallsInProgress> d_calls;
    };

    // What the caller's stop would wait for: the calls in progress on other
    // threads, and the queued jobs, as the class comment says.
    int numOthers();

    // Returns once `numOthers` is 0.
    void waitForOthers();

  private:
    void enter(Ticket::Record* begun);
    void leave();
    void dropQueued(Ticket::Record* record);
    int othersLocked(std::uint32_t self) const;

    foundation::Mutex d_mutex;
    foundation::Condition d_condition;
    std::vector<std::uint32_t> d_threads;  // one entry per call in progress
    std::vector<std::uint32_t> d_waiting;  // threads waiting in `waitForOthers`
    int d_queued = 0;                      // queued jobs not begun
};

}  // namespace qvlink

#endif
