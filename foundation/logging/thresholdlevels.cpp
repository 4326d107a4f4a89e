/*
 * Checks four threshold levels, packs them into bytes and finds their maximum. The constructor
 * relies on the range check before it narrows, while the maximum works on plain integers of any
 * range.
 */
#include "foundation/logging/thresholdlevels.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

ThresholdLevels::ThresholdLevels(int recordLevel, int passLevel, int triggerLevel,
                                 int triggerAllLevel)
{
    // Must come before the casts, which keep only the low eight bits: 256 would turn into 0.
    QV_ASSERT_OPT(areValid(recordLevel, passLevel, triggerLevel, triggerAllLevel));
    d_record = static_cast<std::uint8_t>(recordLevel);
    d_pass = static_cast<std::uint8_t>(passLevel);
    d_trigger = static_cast<std::uint8_t>(triggerLevel);
    d_triggerAll = static_cast<std::uint8_t>(triggerAllLevel);
}

bool ThresholdLevels::areValid(int recordLevel, int passLevel, int triggerLevel,
                               int triggerAllLevel)
{
    // One OR collects the bits of all four values, so a single test covers them. For 32, 96, 0 and
    // 256 it gives 0x160, whose bit 0x100 makes the set invalid.
    const unsigned int bits = static_cast<unsigned int>(recordLevel) |
                              static_cast<unsigned int>(passLevel) |
                              static_cast<unsigned int>(triggerLevel) |
                              static_cast<unsigned int>(triggerAllLevel);
    return (bits & ~0xFFu) == 0;
}

int ThresholdLevels::maxLevel(int recordLevel, int passLevel, int triggerLevel,
                              int triggerAllLevel)
{
    int result = recordLevel;
    if (passLevel > result) {
        result = passLevel;
    }
    if (triggerLevel > result) {
        result = triggerLevel;
    }
    if (triggerAllLevel > result) {
        result = triggerAllLevel;
    }
    return result;
}

}  // namespace qvlink::foundation
