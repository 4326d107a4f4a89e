#ifndef FOUNDATION_TIME_TIMEINTERVAL_H
#define FOUNDATION_TIME_TIMEINTERVAL_H

// A span of time, or a point in time measured from the epoch of the clock
// that produced it: whole seconds and a sub-second part in nanoseconds.
//
// After every operation the nanoseconds lie in [-999,999,999, 999,999,999]
// and the two fields never have opposite signs, so minus one and a half
// seconds is (-1, -500000000). Ordering is therefore lexicographic.

#include <cstdint>
#include <iosfwd>

namespace qvlink::foundation {

class TimeInterval {
  public:
    // (0, 0).
    TimeInterval() = default;

    // Stores the pair normalised as `setInterval` does.
    TimeInterval(std::int64_t seconds, std::int32_t nanoseconds);

    // The nearest whole number of nanoseconds to `seconds`, halves rounded
    // away from zero; a fraction that rounds to a whole second carries.
    explicit TimeInterval(double seconds);

    // Stores the pair and normalises it.
    void setInterval(std::int64_t seconds, std::int32_t nanoseconds);

    // Adds both parts (the nanoseconds summed in 64 bits) and normalises.
    // A difference is formed by adding both parts negated.
    TimeInterval& addInterval(std::int64_t seconds, std::int64_t nanoseconds);

    // Adds whole seconds and re-establishes the sign rule.
    TimeInterval& addSeconds(std::int64_t seconds);

    std::int64_t seconds() const { return d_seconds; }
    std::int32_t nanoseconds() const { return d_nanoseconds; }

    // Writes "(" seconds ", " nanoseconds ")", preceded by level x
    // |spacesPerLevel| blanks when level > 0, followed by a newline when
    // spacesPerLevel >= 0.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    void normalise(std::int64_t seconds, std::int64_t nanoseconds);

    std::int64_t d_seconds = 0;
    std::int32_t d_nanoseconds = 0;
};

inline bool operator==(const TimeInterval& lhs, const TimeInterval& rhs)
{
    return lhs.seconds() == rhs.seconds() && lhs.nanoseconds() == rhs.nanoseconds();
}

inline bool operator!=(const TimeInterval& lhs, const TimeInterval& rhs)
{
    return !(lhs == rhs);
}

inline bool operator<(const TimeInterval& lhs, const TimeInterval& rhs)
{
    return lhs.seconds() < rhs.seconds() ||
           (lhs.seconds() == rhs.seconds() && lhs.nanoseconds() < rhs.nanoseconds());
}

inline bool operator>(const TimeInterval& lhs, const TimeInterval& rhs)
{
    return rhs < lhs;
}

inline bool operator<=(const TimeInterval& lhs, const TimeInterval& rhs)
{
    return !(rhs < lhs);
}

inline bool operator>=(const TimeInterval& lhs, const TimeInterval& rhs)
{
    return !(lhs < rhs);
}

// The bare form "(seconds, nanoseconds)": no indentation, no newline.
std::ostream& operator<<(std::ostream& stream, const TimeInterval& interval);

}  // namespace qvlink::foundation

#endif
