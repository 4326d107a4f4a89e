/*
 * Holds a time of day in one marked 64-bit word and does arithmetic that wraps at midnight. Reads
 * of the value go through `microsecondsOfDay`, which removes the mark or reports and converts an
 * old word, so getters, comparison and printing accept both representations. Writes set the mark.
 * The add methods split their count into whole days and a remainder, and `addToDay` does the
 * wrapping.
 */
#include "foundation/time/timeofday.h"

#include <atomic>
#include <cstdio>
#include <ostream>

#include "foundation/system/assert.h"
#include "foundation/time/date.h"
#include "foundation/time/printformutil.h"

namespace qvlink::foundation {

namespace {

constexpr std::int64_t k_US_PER_HOUR = 3600000000LL;
constexpr std::int64_t k_US_PER_MINUTE = 60000000LL;
constexpr std::int64_t k_US_PER_SECOND = 1000000LL;
constexpr std::int64_t k_US_PER_MILLISECOND = 1000LL;

// The words of the old representation are reported each time one is read.
std::atomic<int> g_oldTimeCount{0};

void reportOldRepresentation()
{
    const int count = Review::countOccurrence(&g_oldTimeCount);
    char text[96];
    std::snprintf(text, sizeof text, "detected invalid 'Time' value (occurrence %d)", count);
    Review::reportViolation(ReviewRecord(text, __FILE__, __LINE__, "R-INV", count));
}

}  // namespace

Time::Time(int hour, int minute, int second, int millisecond, int microsecond)
{
    setTime(hour, minute, second, millisecond, microsecond);
}

bool Time::isValid(int hour, int minute, int second, int millisecond, int microsecond)
{
    if (hour == 24) {
        return minute == 0 && second == 0 && millisecond == 0 && microsecond == 0;
    }
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
           second <= 59 && millisecond >= 0 && millisecond <= 999 && microsecond >= 0 &&
           microsecond <= 999;
}

// The parts are not checked here; the caller must pass values that satisfy `isValid`, or the
// stored word may not decode to a time of day.
void Time::setTime(int hour, int minute, int second, int millisecond, int microsecond)
{
    // The cast makes the sum 64-bit, since a day of microseconds exceeds 32 bits. 01:02:03.004005
    // becomes 3723004005.
    const std::int64_t value =
        ((static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * 1000 + millisecond) *
            1000 +
        microsecond;
    // The largest valid value, 86400000000, is below the mark's 2^38, so value and mark never
    // share a bit.
    d_value = k_REP_MASK | static_cast<std::uint64_t>(value);
}

std::int64_t Time::microsecondsOfDay() const
{
    // An unmarked word is all milliseconds: 3600000 reads as 3600000000, or 01:00. The word itself
    // is left unchanged, so the next read reports it again.
    if ((d_value & k_REP_MASK) == 0) {
        reportOldRepresentation();
        return static_cast<std::int64_t>(d_value) * 1000;
    }
    return static_cast<std::int64_t>(d_value & ~k_REP_MASK);
}

// Neither checks nor wraps its argument, which must lie between 0 and `k_MICROSECONDS_PER_DAY`.
Time Time::fromMicrosecondsOfDay(std::int64_t microseconds)
{
    Time time;
    time.d_value = k_REP_MASK | static_cast<std::uint64_t>(microseconds);
    return time;
}

void Time::getTime(int* hour, int* minute, int* second, int* millisecond,
                   int* microsecond) const
{
    // Read the word once, so that an old value is reported once and not once per part.
    const std::int64_t value = microsecondsOfDay();
    if (hour) {
        *hour = static_cast<int>(value / k_US_PER_HOUR);
    }
    // Each modulo drops the larger units before the division: 3723004005 leaves 123004005 past the
    // hour, which is 2 minutes.
    if (minute) {
        *minute = static_cast<int>(value % k_US_PER_HOUR / k_US_PER_MINUTE);
    }
    if (second) {
        *second = static_cast<int>(value % k_US_PER_MINUTE / k_US_PER_SECOND);
    }
    if (millisecond) {
        *millisecond = static_cast<int>(value % k_US_PER_SECOND / k_US_PER_MILLISECOND);
    }
    if (microsecond) {
        *microsecond = static_cast<int>(value % k_US_PER_MILLISECOND);
    }
}

int Time::hour() const
{
    // The hour is not reduced modulo a day, so the default value yields 24.
    return static_cast<int>(microsecondsOfDay() / k_US_PER_HOUR);
}

int Time::minute() const
{
    return static_cast<int>(microsecondsOfDay() % k_US_PER_HOUR / k_US_PER_MINUTE);
}

int Time::second() const
{
    return static_cast<int>(microsecondsOfDay() % k_US_PER_MINUTE / k_US_PER_SECOND);
}

int Time::millisecond() const
{
    return static_cast<int>(microsecondsOfDay() % k_US_PER_SECOND / k_US_PER_MILLISECOND);
}

int Time::microsecond() const
{
    return static_cast<int>(microsecondsOfDay() % k_US_PER_MILLISECOND);
}

bool Time::isHour24() const
{
    return microsecondsOfDay() == k_MICROSECONDS_PER_DAY;
}

int Time::addToDay(std::int64_t days, std::int64_t remainderMicroseconds)
{
    // The modulo turns 24:00 into 0. Callers pass a remainder shorter than a day in either
    // direction, so the sum stays above minus one day and below two.
    const std::int64_t sum = microsecondsOfDay() % k_MICROSECONDS_PER_DAY + remainderMicroseconds;
    std::int64_t quotient = sum / k_MICROSECONDS_PER_DAY;
    std::int64_t remainder = sum % k_MICROSECONDS_PER_DAY;
    // Division truncates toward zero, so a negative sum needs one day borrowed. 00:30 less an hour
    // gives -1800000000, which becomes 84600000000 (23:30) with a quotient of -1.
    if (remainder < 0) {
        remainder += k_MICROSECONDS_PER_DAY;
        --quotient;
    }
    d_value = k_REP_MASK | static_cast<std::uint64_t>(remainder);
    return static_cast<int>(days + quotient);
}

int Time::addMicroseconds(std::int64_t count)
{
    // Taking the whole days out first keeps the sum in `addToDay` far from overflow, whatever the
    // count.
    return addToDay(count / k_MICROSECONDS_PER_DAY, count % k_MICROSECONDS_PER_DAY);
}

int Time::addMilliseconds(int count)
{
    // The remainder is widened before scaling, because nearly a day in microseconds does not fit
    // an int.
    return addToDay(count / 86400000, static_cast<std::int64_t>(count % 86400000) * 1000);
}

int Time::addSeconds(int count)
{
    return addToDay(count / 86400, static_cast<std::int64_t>(count % 86400) * k_US_PER_SECOND);
}

int Time::addMinutes(int count)
{
    // 1500 minutes split into 1 day and 60 minutes; a negative count gives two parts that are zero
    // or negative.
    return addToDay(count / 1440, static_cast<std::int64_t>(count % 1440) * k_US_PER_MINUTE);
}

int Time::printToBuffer(char* buffer, int length, int precision) const
{
    int h = 0, m = 0, s = 0, ms = 0, us = 0;
    getTime(&h, &m, &s, &ms, &us);
    char text[32];
    int size = std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
    // Milliseconds and microseconds join into one six-digit fraction: 4 and 5 give 4005. It is
    // appended at `size`, directly after the seconds.
    size +=
        PrintFormUtil::printFraction(text + size, sizeof text - size, precision, ms * 1000 + us);
    return PrintFormUtil::copyToBuffer(buffer, length, text, size);
}

std::ostream& Time::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return PrintFormUtil::printLine(stream, *this, level, spacesPerLevel);
}

bool operator==(const Time& lhs, const Time& rhs)
{
    // Compares decoded values, so an old word equals a marked one for the same time, while 24:00
    // and 00:00 remain different.
    return lhs.microsecondsOfDay() == rhs.microsecondsOfDay();
}

bool operator!=(const Time& lhs, const Time& rhs)
{
    return !(lhs == rhs);
}

std::ostream& operator<<(std::ostream& stream, const Time& time)
{
    return time.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
