#ifndef SRC_AUTH_AUTHORIZATIONRETRY_H
#define SRC_AUTH_AUTHORIZATIONRETRY_H

// The retry strategies of the authorization manager's back-end requests.
// Each send of a back-end request makes a new strategy over a resend
// function (the same request sent again on the same connection); the
// strategy decides whether and when a failed request is sent again, and it
// is dropped when the request starts waiting for a connection or leaves the
// manager.
//
// `DelayedRetry` runs its resend on the session's timer scheduler: its timer
// function clears the pending timer under the strategy's mutex and then
// calls the resend function with no lock of the strategy held. The timer
// holds its strategy weakly, so destroying a strategy with a pending timer
// cancels that timer without waiting for a dispatch under way: such a
// dispatch finds the strategy gone and does nothing. (Waiting could
// deadlock: strategies are dropped under the authorization manager's mutex,
// which a resend of the same dispatch pass may be waiting for.)

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/events/apitimereventscheduler.h"

namespace qvlink {

class Authorization_RetryStrategy {
  public:
    // The outcomes of `retry`.
    enum Result { e_SCHEDULED = 0, e_ALREADY_SCHEDULED = 1, e_EXHAUSTED = 2 };

    virtual ~Authorization_RetryStrategy();

    // Asks for the request to be sent again: one of `Result`.
    virtual int retry() = 0;

    // The number of `retry` calls counted so far.
    virtual int retryCount() const = 0;
};

class Authorization_RetryStrategyFactory {
  public:
    using ResendFunction = std::function<void()>;

    virtual ~Authorization_RetryStrategyFactory();

    // A new strategy over `resend`.
    virtual std::shared_ptr<Authorization_RetryStrategy> create(const ResendFunction& resend) = 0;
};

// Makes `DelayedRetry` strategies over one timer scheduler.
class Authorization_DelayedRetryFactory : public Authorization_RetryStrategyFactory {
  public:
    // A null allocator means the process default.
    explicit Authorization_DelayedRetryFactory(
        const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler,
        foundation::Allocator* allocator = nullptr);
    ~Authorization_DelayedRetryFactory() override;

    std::shared_ptr<Authorization_RetryStrategy> create(const ResendFunction& resend) override;

  private:
    std::shared_ptr<ApiTimerEventScheduler> d_timerScheduler;
    foundation::Allocator* d_allocator_p;
};

// Resends at most `k_MAX_RETRIES` times, each `k_RETRY_DELAY_SECONDS` after
// the `retry` that asked for it, on the scheduler's clock. Made through
// shared pointers only: a scheduled timer holds its strategy weakly, so a
// strategy released meanwhile is never reached.
class DelayedRetry : public Authorization_RetryStrategy,
                     public std::enable_shared_from_this<DelayedRetry> {
  public:
    // The most resends, and the delay before each, in seconds.
    static constexpr int k_MAX_RETRIES = 10;
    static constexpr double k_RETRY_DELAY_SECONDS = 10.0;

    DelayedRetry(const Authorization_RetryStrategyFactory::ResendFunction& resend,
                 const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler);

    // Cancels a pending timer, without waiting for a dispatch under way.
    ~DelayedRetry() override;

    DelayedRetry(const DelayedRetry&) = delete;
    DelayedRetry& operator=(const DelayedRetry&) = delete;

    // With a resend already scheduled: `e_ALREADY_SCHEDULED`, nothing
    // counted. Otherwise counts the call; past `k_MAX_RETRIES` counted calls
    // `e_EXHAUSTED`; else schedules `onTimer` at the scheduler clock's
    // current time plus the delay and answers `e_SCHEDULED`. When the
    // scheduler refuses the event the call logs a warning and answers
    // `e_EXHAUSTED` (the count stays raised), since no resend will come.
    int retry() override;

    int retryCount() const override;

    // The timer function: clears the pending timer, then resends.
    void onTimer();

    // The pending timer's handle, -1 when none (for tests).
    int pendingTimer() const;

  private:
    mutable foundation::Mutex d_mutex;
    int d_retryCount = 0;    // under d_mutex
    int d_pendingTimer = -1; // under d_mutex
    Authorization_RetryStrategyFactory::ResendFunction d_resend;
    std::shared_ptr<ApiTimerEventScheduler> d_timerScheduler;
};

}  // namespace qvlink

#endif
