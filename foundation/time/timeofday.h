#ifndef FOUNDATION_TIME_TIMEOFDAY_H
#define FOUNDATION_TIME_TIMEOFDAY_H

// `Time`: a time of day with microsecond resolution, 00:00:00.000000 to
// 24:00:00.000000. 24:00:00 is the default value and the only time whose
// hour is 24; arithmetic treats it as 00:00:00.
//
// The value is one 64-bit word: the microseconds since midnight with bit 38
// set as the representation mark. A word without the mark is the old
// representation (milliseconds since midnight); it is reported as a review
// failure and converted whenever it is read.

#include <cstdint>
#include <iosfwd>

namespace qvlink::foundation {

class Time {
  public:
    static constexpr std::int64_t k_MICROSECONDS_PER_DAY = 86400000000LL;

    // 24:00:00.000000.
    Time() = default;

    // Stores the parts as `setTime` does.
    Time(int hour, int minute, int second, int millisecond = 0, int microsecond = 0);

    // True for hour <= 23, minute <= 59, second <= 59, millisecond <= 999 and
    // microsecond <= 999 (none negative), or exactly 24:00:00.000000.
    static bool isValid(int hour, int minute, int second, int millisecond = 0,
                        int microsecond = 0);

    // Stores ((hour x 3,600 + minute x 60 + second) x 1,000 + millisecond) x
    // 1,000 + microsecond.
    void setTime(int hour, int minute, int second = 0, int millisecond = 0, int microsecond = 0);

    // Each address may be null.
    void getTime(int* hour, int* minute, int* second, int* millisecond = nullptr,
                 int* microsecond = nullptr) const;

    int hour() const;
    int minute() const;
    int second() const;
    int millisecond() const;
    int microsecond() const;

    // True for 24:00:00.000000.
    bool isHour24() const;

    // The microseconds since midnight, 0 to 86,400,000,000.
    std::int64_t microsecondsOfDay() const;

    // Move the time forward (or backward for a negative count), wrapping
    // around midnight, and return the signed number of whole days by which
    // it wrapped. 24:00:00 counts as 00:00:00; the result is never 24:00:00.
    int addMicroseconds(std::int64_t count);
    int addMilliseconds(int count);
    int addSeconds(int count);
    int addMinutes(int count);

    // "%02d:%02d:%02d" followed, for a precision p of 1 to 6, by "." and p
    // fraction digits. Returns the length of the whole text (8, or 9 + p);
    // when it does not fit, writes the first length - 1 characters and a
    // null.
    int printToBuffer(char* buffer, int length, int precision) const;

    // The precision-6 text after level x |spacesPerLevel| blanks (when level
    // > 0), followed by a newline unless spacesPerLevel is negative.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    friend class Datetime;
    static constexpr std::uint64_t k_REP_MASK = 0x4000000000ULL;

    static Time fromMicrosecondsOfDay(std::int64_t microseconds);
    int addToDay(std::int64_t days, std::int64_t remainderMicroseconds);

    std::uint64_t d_value = k_REP_MASK | static_cast<std::uint64_t>(k_MICROSECONDS_PER_DAY);
};

bool operator==(const Time& lhs, const Time& rhs);
bool operator!=(const Time& lhs, const Time& rhs);

// The precision-6 text on one line.
std::ostream& operator<<(std::ostream& stream, const Time& time);

}  // namespace qvlink::foundation

#endif
