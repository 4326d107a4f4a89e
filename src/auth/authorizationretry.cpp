/*
 * Sends a failed request again after a fixed delay, a bounded number of times, by calling a resend
 * function it was given. The factory passes its scheduler to each strategy it makes; retry counts
 * the attempt and books a timer, and onTimer frees the slot and runs the resend, whose own failure
 * may lead to another retry. At most one timer is outstanding per strategy. The count and the
 * timer handle share one mutex, and a handle of -1 means that no timer is booked.
 */
#include "src/auth/authorizationretry.h"

#include <utility>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/memory/allocator.h"

namespace qvlink {

namespace {

constexpr char k_RETRY_CATEGORY[] = "qvlink.session.authorizationretry";

}  // namespace

Authorization_RetryStrategy::~Authorization_RetryStrategy() = default;

Authorization_RetryStrategyFactory::~Authorization_RetryStrategyFactory() = default;

// ---- Authorization_DelayedRetryFactory ----

Authorization_DelayedRetryFactory::Authorization_DelayedRetryFactory(
    const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler, foundation::Allocator* allocator)
: d_timerScheduler(timerScheduler)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

Authorization_DelayedRetryFactory::~Authorization_DelayedRetryFactory() = default;

std::shared_ptr<Authorization_RetryStrategy>
Authorization_DelayedRetryFactory::create(const ResendFunction& resend)
{
    // Shared ownership is required here: retry takes weak_from_this, which would be empty for an
    // object held any other way, and its timer would then fire without resending.
    return std::allocate_shared<DelayedRetry>(foundation::StlAllocator<DelayedRetry>(d_allocator_p),
                                              resend, d_timerScheduler);
}

// ---- DelayedRetry ----

DelayedRetry::DelayedRetry(const Authorization_RetryStrategyFactory::ResendFunction& resend,
                           const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler)
: d_resend(resend)
, d_timerScheduler(timerScheduler)
{
}

DelayedRetry::~DelayedRetry()
{
    int pending = -1;
    {
        // The handle is taken out under the mutex, but the scheduler is called after the mutex is
        // released.
        foundation::LockGuard guard(&d_mutex);
        std::swap(pending, d_pendingTimer);
    }
    if (pending != -1 && d_timerScheduler) {
        d_timerScheduler->cancelEvent(pending, false);
    }
}

int DelayedRetry::retry()
{
    foundation::LockGuard guard(&d_mutex);
    if (d_pendingTimer != -1) {
        return e_ALREADY_SCHEDULED;
    }
    ++d_retryCount;
    // With a limit of 10, counted calls 1 to 10 may schedule and the 11th raises the count to 11
    // and is refused. Without a scheduler the first call is already exhausted.
    if (d_retryCount > k_MAX_RETRIES || !d_timerScheduler) {
        return e_EXHAUSTED;
    }
    foundation::TimeInterval due = d_timerScheduler->clock()->now();
    const foundation::TimeInterval delay(k_RETRY_DELAY_SECONDS);
    due.addInterval(delay.seconds(), delay.nanoseconds());
    // The timer holds the strategy weakly: a strategy dropped before it
    // fires (its destructor cancels it) is not reached.
    ApiTimerEventScheduler::Handle handle = -1;
    // The mutex stays held until the handle is stored below. A timer firing at once on another
    // thread waits in onTimer, so its reset to -1 cannot be overwritten by a stale handle.
    const int rc = d_timerScheduler->scheduleEvent(
        due,
        [weak = weak_from_this()] {
            if (const std::shared_ptr<DelayedRetry> self = weak.lock()) {
                self->onTimer();
            }
        },
        &handle);
    if (rc != 0) {
        // No resend will come: the request must fail rather than wait for
        // one.
        QV_LOG_SET_CATEGORY(k_RETRY_CATEGORY);
        QV_LOG_WARN << "The resend of an authorization request could not be scheduled (retry "
                    << d_retryCount << "); it is not retried";
        return e_EXHAUSTED;
    }
    d_pendingTimer = handle;
    return e_SCHEDULED;
}

int DelayedRetry::retryCount() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_retryCount;
}

void DelayedRetry::onTimer()
{
    {
        foundation::LockGuard guard(&d_mutex);
        // Cleared before the resend, so that a retry caused by that resend can book a new timer
        // instead of answering e_ALREADY_SCHEDULED.
        d_pendingTimer = -1;
    }
    // The resend may drop the handle's strategy, this one included: it runs
    // from a copy and nothing of this object is touched afterwards.
    const Authorization_RetryStrategyFactory::ResendFunction resend = d_resend;
    if (resend) {
        resend();
    }
}

int DelayedRetry::pendingTimer() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_pendingTimer;
}

}  // namespace qvlink
