/*
 * Keeps a seconds and nanoseconds pair in one canonical form, on which the field-by-field
 * comparisons depend. The pair constructor, `setInterval` and `addInterval` reach that form
 * through `normalise`; the constructor from a double and `addSeconds` establish it themselves,
 * because their inputs need fewer corrections.
 */
#include "foundation/time/timeinterval.h"

#include <ostream>

namespace qvlink::foundation {

namespace {

constexpr std::int64_t k_NANOSECONDS_PER_SECOND = 1000000000;

}  // namespace

TimeInterval::TimeInterval(std::int64_t seconds, std::int32_t nanoseconds)
{
    normalise(seconds, nanoseconds);
}

TimeInterval::TimeInterval(double seconds)
{
    std::int64_t whole = static_cast<std::int64_t>(seconds);  // truncated toward zero
    std::int32_t fraction;
    if (seconds < 0) {
        // The difference is the magnitude of the fraction, so adding 0.5 and truncating rounds
        // halves away from zero. For -1.25, whole is -1 and m is 250000000, stored as (-1,
        // -250000000).
        const auto m =
            static_cast<std::int64_t>((static_cast<double>(whole) - seconds) * 1e9 + 0.5);
        // Rounding can fill a whole second, which the nanosecond field must not hold:
        // -0.9999999999 gives m = 1000000000 and becomes (-1, 0).
        if (m == k_NANOSECONDS_PER_SECOND) {
            fraction = 0;
            --whole;
        }
        else {
            fraction = static_cast<std::int32_t>(-m);
        }
    }
    else {
        const auto m =
            static_cast<std::int64_t>((seconds - static_cast<double>(whole)) * 1e9 + 0.5);
        if (m == k_NANOSECONDS_PER_SECOND) {
            fraction = 0;
            ++whole;
        }
        else {
            fraction = static_cast<std::int32_t>(m);
        }
    }
    d_seconds = whole;
    d_nanoseconds = fraction;
}

void TimeInterval::setInterval(std::int64_t seconds, std::int32_t nanoseconds)
{
    normalise(seconds, nanoseconds);
}

TimeInterval& TimeInterval::addInterval(std::int64_t seconds, std::int64_t nanoseconds)
{
    normalise(d_seconds + seconds, static_cast<std::int64_t>(d_nanoseconds) + nanoseconds);
    return *this;
}

TimeInterval& TimeInterval::addSeconds(std::int64_t seconds)
{
    std::int64_t s = d_seconds + seconds;
    std::int64_t n = d_nanoseconds;
    // The stored nanoseconds are already in range, so only the signs can disagree. Adding 3 to
    // (-1, -500000000) gives 2 and -500000000, which becomes (1, 500000000).
    if (s > 0 && n < 0) {
        --s;
        n += k_NANOSECONDS_PER_SECOND;
    }
    else if (s < 0 && n > 0) {
        ++s;
        n -= k_NANOSECONDS_PER_SECOND;
    }
    d_seconds = s;
    d_nanoseconds = static_cast<std::int32_t>(n);
    return *this;
}

void TimeInterval::normalise(std::int64_t seconds, std::int64_t nanoseconds)
{
    // Carry whole seconds first, so that a single borrow below is enough to align the signs. For
    // (2, -1500000000) the carry leaves (1, -500000000) and the borrow gives (0, 500000000).
    if (nanoseconds >= k_NANOSECONDS_PER_SECOND || nanoseconds <= -k_NANOSECONDS_PER_SECOND) {
        seconds += nanoseconds / k_NANOSECONDS_PER_SECOND;
        nanoseconds %= k_NANOSECONDS_PER_SECOND;
    }
    // With zero seconds neither branch applies, and the nanoseconds alone carry the sign.
    if (seconds > 0 && nanoseconds < 0) {
        --seconds;
        nanoseconds += k_NANOSECONDS_PER_SECOND;
    }
    else if (seconds < 0 && nanoseconds > 0) {
        ++seconds;
        nanoseconds -= k_NANOSECONDS_PER_SECOND;
    }
    d_seconds = seconds;
    d_nanoseconds = static_cast<std::int32_t>(nanoseconds);
}

std::ostream& TimeInterval::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    if (level > 0 && spacesPerLevel != 0) {
        const int width = level * (spacesPerLevel < 0 ? -spacesPerLevel : spacesPerLevel);
        for (int i = 0; i < width; ++i) {
            stream << ' ';
        }
    }
    stream << '(' << d_seconds << ", " << d_nanoseconds << ')';
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const TimeInterval& interval)
{
    return interval.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
