#ifndef FOUNDATION_LOGGING_THRESHOLDLEVELS_H
#define FOUNDATION_LOGGING_THRESHOLDLEVELS_H

// The four threshold levels of a log category, each one unsigned byte, in
// this order: record, pass, trigger and trigger-all. A level lets a record
// through when the level is at least the record's severity, so 0 lets
// nothing of severity 32 or more through and 255 lets everything through.
//
// The value is four bytes and trivially copyable, so a category keeps it in
// one atomic word and readers always see the four levels of one setting.

#include <cstdint>

namespace qvlink::foundation {

class ThresholdLevels {
  public:
    // All four levels 0.
    constexpr ThresholdLevels() noexcept = default;

    // The four levels; each must lie in 0..255 (`areValid`).
    ThresholdLevels(int recordLevel, int passLevel, int triggerLevel, int triggerAllLevel);

    // True when each value lies in 0..255: a value with any bit set above
    // the low eight (negative values included) is invalid.
    static bool areValid(int recordLevel, int passLevel, int triggerLevel, int triggerAllLevel);

    // The largest of the four.
    static int maxLevel(int recordLevel, int passLevel, int triggerLevel, int triggerAllLevel);

    int recordLevel() const { return d_record; }
    int passLevel() const { return d_pass; }
    int triggerLevel() const { return d_trigger; }
    int triggerAllLevel() const { return d_triggerAll; }

    // The largest of this value's four levels.
    int maxLevel() const { return maxLevel(d_record, d_pass, d_trigger, d_triggerAll); }

  private:
    std::uint8_t d_record = 0;
    std::uint8_t d_pass = 0;
    std::uint8_t d_trigger = 0;
    std::uint8_t d_triggerAll = 0;
};

inline bool operator==(const ThresholdLevels& lhs, const ThresholdLevels& rhs)
{
    return lhs.recordLevel() == rhs.recordLevel() && lhs.passLevel() == rhs.passLevel() &&
           lhs.triggerLevel() == rhs.triggerLevel() &&
           lhs.triggerAllLevel() == rhs.triggerAllLevel();
}

inline bool operator!=(const ThresholdLevels& lhs, const ThresholdLevels& rhs)
{
    return !(lhs == rhs);
}

}  // namespace qvlink::foundation

#endif
