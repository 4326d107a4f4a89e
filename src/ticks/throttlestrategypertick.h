#ifndef SRC_TICKS_THROTTLESTRATEGYPERTICK_H
#define SRC_TICKS_THROTTLESTRATEGYPERTICK_H

// The log throttle of the statements on the tick decoding path. A busy
// stream can carry the same malformed value in every tick; each such log
// statement owns one throttle, which lets at most one record through per
// interval (60 seconds at every call site) and counts the statements it
// swallowed. The count is appended to the next record that passes, as
// "Events skipped since last log: " and the number. The first statement
// through a new throttle always passes.
//
// Any thread may log through the same throttle. A gate lets one thread
// publish at a time; the others count themselves as skipped. The skipped
// count is taken and reset in one atomic exchange, so every statement is
// either published or counted in exactly one later record.
//
// The current time is `TimeCache::currentTime` (the process's cached time,
// or the test time source).

#include <atomic>
#include <cstdint>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/throttlestrategy.h"
#include "foundation/time/timeinterval.h"

namespace qvlink {

class ThrottleStrategyPerTick : public foundation::ThrottleStrategy {
  public:
    // The interval of every call site.
    static constexpr std::int64_t k_DEFAULT_INTERVAL_SECONDS = 60;

    explicit ThrottleStrategyPerTick(
        const foundation::TimeInterval& interval =
            foundation::TimeInterval(k_DEFAULT_INTERVAL_SECONDS, 0));

    ThrottleStrategyPerTick(const ThrottleStrategyPerTick&) = delete;
    ThrottleStrategyPerTick& operator=(const ThrottleStrategyPerTick&) = delete;

    ~ThrottleStrategyPerTick() override;

    // Publishes the record when more than the interval has passed since the
    // last published one and no other thread is publishing through this
    // throttle; otherwise counts it as skipped.
    void publish(foundation::Category* category, int severity, const char* fileName,
                 int lineNumber, const foundation::LogMessage& message) override;

    // Always true.
    bool enabled() const override;

    // The statements counted since the last published record.
    std::uint64_t skippedCount() const { return d_skipped.load(std::memory_order_acquire); }

  private:
    // The mark of `d_last` before the first record is published.
    static constexpr std::int64_t k_NEVER_PUBLISHED = INT64_MIN;

    // True when a statement at `now` (nanoseconds) falls within the
    // interval after the last published record.
    bool withinInterval(std::int64_t now) const;

    const std::int64_t d_intervalNanoseconds;
    std::atomic<std::int32_t> d_gate{1};     // 1: nobody publishes; 0: one thread does
    std::atomic<std::uint64_t> d_skipped{0};  // statements not published since the last record
    std::atomic<std::int64_t> d_last{k_NEVER_PUBLISHED};  // nanoseconds since the epoch
};

}  // namespace qvlink

// One throttled log statement: its throttle lives from the first use to the
// end of the process; the message is built only when the throttle and the
// scope's category let it through. BUILD streams into `qvMessage_`.
#define QV_TICK_LOG(SEVERITY, BUILD)                                                           \
    do {                                                                                       \
        static ::qvlink::ThrottleStrategyPerTick qvThrottle_;                                  \
        if (qvThrottle_.enabled() &&                                                           \
            ::qvlink::foundation::Log::prepareStatement(&qvLogHolder_, qvLogCategoryName_,     \
                                                        (SEVERITY))) {                         \
            ::qvlink::foundation::LogMessage qvMessage_;                                       \
            BUILD;                                                                             \
            qvThrottle_.publish(qvLogHolder_.category(), (SEVERITY), __FILE__, __LINE__,       \
                                qvMessage_);                                                   \
        }                                                                                      \
    } while (0)

#endif
