/*
 * A date and a time of day are packed into one 64-bit word: a mark (`k_REP_MASK`), the day index
 * (serial minus one) from bit 37 up, and the microseconds of the day below. Readers go through
 * `word()`, which turns values in another, unmarked layout into this one and reports them.
 * Arithmetic unpacks to a count of microseconds since 0001-01-01 and packs the result again, while
 * comparison works on the packed words.
 */
#include "foundation/time/datetime.h"

#include <atomic>
#include <cstdio>
#include <ostream>

#include "foundation/system/assert.h"
#include "foundation/time/datetimeinterval.h"
#include "foundation/time/printformutil.h"
#include "foundation/time/serialdate.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

namespace {

// Shared by all `Datetime` values in the process and atomic, since any thread may read one in the
// old layout.
std::atomic<int> g_oldDatetimeCount{0};

void reportOldRepresentation()
{
    const int count = Review::countOccurrence(&g_oldDatetimeCount);
    char text[96];
    std::snprintf(text, sizeof text, "detected invalid 'Datetime' value (occurrence %d)", count);
    Review::reportViolation(ReviewRecord(text, __FILE__, __LINE__, "R-INV", count));
}

}  // namespace

Datetime::Datetime(int year, int month, int day, int hour, int minute, int second,
                   int millisecond, int microsecond)
{
    QV_ASSERT_OPT(isValid(year, month, day, hour, minute, second, millisecond, microsecond));
    setIfValid(year, month, day, hour, minute, second, millisecond, microsecond);
}

Datetime::Datetime(const Date& date, const Time& time)
{
    // A day has 86,400,000,000 microseconds, which fits in the 37 bits below the day index
    // (137,438,953,472 values), so the two parts do not overlap.
    d_value = k_REP_MASK | (static_cast<std::uint64_t>(date.serialDate() - 1) << 37) |
              static_cast<std::uint64_t>(time.microsecondsOfDay());
}

bool Datetime::isValid(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, int microsecond)
{
    return SerialDate::isValidYearMonthDay(year, month, day) &&
           Time::isValid(hour, minute, second, millisecond, microsecond);
}

int Datetime::setIfValid(int year, int month, int day, int hour, int minute, int second,
                         int millisecond, int microsecond)
{
    if (!isValid(year, month, day, hour, minute, second, millisecond, microsecond)) {
        return -1;
    }
    const std::int64_t serial = SerialDate::serialFromDate(year, month, day);
    // 01:02:03.004005 gives 3723 s, then 3,723,004 ms, then 3,723,004,005 microseconds; the cast
    // on `hour` keeps the products in 64 bits.
    const std::int64_t us =
        ((static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * 1000 + millisecond) *
            1000 +
        microsecond;
    d_value = k_REP_MASK | (static_cast<std::uint64_t>(serial - 1) << 37) |
              static_cast<std::uint64_t>(us);
    return 0;
}

std::uint64_t Datetime::word() const
{
    if (d_value & k_REP_MASK) {
        return d_value;
    }
    reportOldRepresentation();
    // Without the mark, the low 32 bits hold the serial and the high 32 the milliseconds of the
    // day: serial 2 with 1500 becomes day index 1 with 1,500,000 microseconds. The result is not
    // stored back, so a later read converts and reports again.
    const std::uint64_t serial = d_value & 0xFFFFFFFFULL;
    const std::uint64_t milliseconds = d_value >> 32;
    return k_REP_MASK | ((serial - 1) << 37) | (milliseconds * 1000);
}

// Expects a total of zero or more, zero being midnight of 0001-01-01. A total of 86,400,000,001
// splits into day index 1 and 1 microsecond.
Datetime Datetime::fromTotalMicroseconds(std::int64_t total)
{
    Datetime result;
    constexpr std::int64_t k_PER_DAY = Time::k_MICROSECONDS_PER_DAY;
    result.d_value = k_REP_MASK | (static_cast<std::uint64_t>(total / k_PER_DAY) << 37) |
                     static_cast<std::uint64_t>(total % k_PER_DAY);
    return result;
}

Date Datetime::date() const
{
    return Date::fromSerialDate(static_cast<int>((word() & ~k_REP_MASK) >> 37) + 1);
}

Time Datetime::time() const
{
    return Time::fromMicrosecondsOfDay(static_cast<std::int64_t>(word() & k_MICROSECOND_MASK));
}

int Datetime::hour() const
{
    // There is no reduction modulo 24: a time part of one full day reads as hour 24.
    return static_cast<int>(static_cast<std::int64_t>(word() & k_MICROSECOND_MASK) / 3600000000LL);
}

int Datetime::minute() const
{
    return static_cast<int>(static_cast<std::int64_t>(word() & k_MICROSECOND_MASK) / 60000000 %
                            60);
}

int Datetime::second() const
{
    return static_cast<int>(static_cast<std::int64_t>(word() & k_MICROSECOND_MASK) / 1000000 % 60);
}

int Datetime::millisecond() const
{
    return static_cast<int>(static_cast<std::int64_t>(word() & k_MICROSECOND_MASK) / 1000 % 1000);
}

int Datetime::microsecond() const
{
    return static_cast<int>(static_cast<std::int64_t>(word() & k_MICROSECOND_MASK) % 1000);
}

std::int64_t Datetime::totalMicroseconds() const
{
    const std::uint64_t w = word();
    const auto dayIndex = static_cast<std::int64_t>((w & ~k_REP_MASK) >> 37);
    const auto us = static_cast<std::int64_t>(w & k_MICROSECOND_MASK);
    // The remainder makes a time part of exactly one day count as zero, so 24:00 maps to the start
    // of the same date.
    return dayIndex * Time::k_MICROSECONDS_PER_DAY + us % Time::k_MICROSECONDS_PER_DAY;
}

Datetime Datetime::addTimeInterval(const Datetime& datetime, const TimeInterval& interval)
{
    // Nanoseconds are cut toward zero to whole microseconds: 1999 adds 1 and -1999 takes 1 away.
    const std::int64_t total = datetime.totalMicroseconds() + interval.seconds() * 1000000 +
                               interval.nanoseconds() / 1000;
    return fromTotalMicroseconds(total);
}

Datetime& Datetime::operator-=(const DatetimeInterval& interval)
{
    const std::int64_t total =
        totalMicroseconds() -
        static_cast<std::int64_t>(interval.days()) * Time::k_MICROSECONDS_PER_DAY -
        interval.microseconds();
    *this = fromTotalMicroseconds(total);
    return *this;
}

Datetime operator-(const Datetime& datetime, const DatetimeInterval& interval)
{
    Datetime result(datetime);
    result -= interval;
    return result;
}

int Datetime::printToBuffer(char* buffer, int length, int precision) const
{
    const std::uint64_t w = word();
    const int serial = static_cast<int>((w & ~k_REP_MASK) >> 37) + 1;
    const auto us = static_cast<std::int64_t>(w & k_MICROSECOND_MASK);
    int year = 0, month = 0, day = 0;
    SerialDate::dateFromSerial(&year, &month, &day, serial);
    char text[48];
    int size = std::snprintf(text, sizeof text, "%02d%s%04d_%02d:%02d:%02d", day,
                             monthAbbreviation(month), year, static_cast<int>(us / 3600000000LL),
                             static_cast<int>(us / 60000000 % 60),
                             static_cast<int>(us / 1000000 % 60));
    // The text is built in a local buffer, so the caller's length matters only in the final copy.
    size += PrintFormUtil::printFraction(text + size, sizeof text - size, precision, us % 1000000);
    return PrintFormUtil::copyToBuffer(buffer, length, text, size);
}

std::ostream& Datetime::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return PrintFormUtil::printLine(stream, *this, level, spacesPerLevel);
}

bool operator==(const Datetime& lhs, const Datetime& rhs)
{
    // Comparing `word()` rather than `d_value` lets the same instant held in the two layouts
    // compare equal.
    return lhs.word() == rhs.word();
}

bool operator<(const Datetime& lhs, const Datetime& rhs)
{
    // The day index sits above the microseconds and the mark is set in both words, so integer
    // order is date order first, then time order.
    return lhs.word() < rhs.word();
}

std::ostream& operator<<(std::ostream& stream, const Datetime& datetime)
{
    return datetime.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
