#include "src/ticks/throttlestrategypertick.h"

#include "foundation/logging/log.h"
#include "groups/api/wire/timecache.h"

namespace qvlink {

namespace {

std::int64_t totalNanoseconds(const foundation::TimeInterval& time)
{
    return time.seconds() * 1000000000 + time.nanoseconds();
}

}  // namespace

ThrottleStrategyPerTick::ThrottleStrategyPerTick(const foundation::TimeInterval& interval)
: d_intervalNanoseconds(totalNanoseconds(interval))
{
}

ThrottleStrategyPerTick::~ThrottleStrategyPerTick() = default;

bool ThrottleStrategyPerTick::enabled() const
{
    return true;
}

bool ThrottleStrategyPerTick::withinInterval(std::int64_t now) const
{
    const std::int64_t last = d_last.load(std::memory_order_acquire);
    if (last == k_NEVER_PUBLISHED) {
        return false;
    }
    // A time before the last record (a thread that read the clock before
    // another published) counts as within the interval.
    return now - last <= d_intervalNanoseconds;
}

void ThrottleStrategyPerTick::publish(foundation::Category* category, int severity,
                                      const char* fileName, int lineNumber,
                                      const foundation::LogMessage& message)
{
    const std::int64_t now = totalNanoseconds(api::TimeCache::currentTime());
    if (withinInterval(now)) {
        d_skipped.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    std::int32_t open = 1;
    if (!d_gate.compare_exchange_strong(open, 0, std::memory_order_acq_rel)) {
        d_skipped.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    // Another thread may have published between the first look and taking
    // the gate: look again, so that at most one record passes per interval.
    if (withinInterval(now)) {
        d_skipped.fetch_add(1, std::memory_order_acq_rel);
        d_gate.store(1, std::memory_order_seq_cst);
        return;
    }
    d_last.store(now, std::memory_order_release);

    foundation::LogStream record(category, fileName, lineNumber, severity);
    record.stream() << message;
    if (message.textAttributes().empty() && message.integerAttributes().empty()) {
        record.stream() << ' ';
    }
    const std::uint64_t skipped = d_skipped.exchange(0, std::memory_order_seq_cst);
    record.stream() << "Events skipped since last log: " << skipped;
    d_gate.store(1, std::memory_order_seq_cst);
    // The record is handed to the logger when `record` ends.
}

}  // namespace qvlink
