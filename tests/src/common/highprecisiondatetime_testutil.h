/*
 * Builds a HighPrecisionDatetime in one call by zeroing it and copying each argument into its
 * field, with the offset and picoseconds optional.
 */
#ifndef TESTS_SRC_HIGHPRECISIONDATETIME_TESTUTIL_H
#define TESTS_SRC_HIGHPRECISIONDATETIME_TESTUTIL_H

// A `HighPrecisionDatetime` from its fields, for the tests of the functions
// that take one.

#include <cstdint>

#include "src/common/datetimeutil.h"

namespace qvlink::testutil {

// The parts mask is stored as given and not derived from the other arguments, so the caller must
// pass one that fits the fields it means to set.
inline HighPrecisionDatetime makeDatetime(std::uint8_t parts, int year, int month, int day,
                                          int hours, int minutes, int seconds,
                                          int milliseconds, int offset = 0,
                                          std::uint32_t picoseconds = 0)
{
    HighPrecisionDatetime value{};
    value.datetime.parts = parts;
    value.datetime.year = std::uint16_t(year);
    // The casts do no range check: month 13 is kept as it is, while 300 would wrap to 44.
    value.datetime.month = std::uint8_t(month);
    value.datetime.day = std::uint8_t(day);
    value.datetime.hours = std::uint8_t(hours);
    value.datetime.minutes = std::uint8_t(minutes);
    value.datetime.seconds = std::uint8_t(seconds);
    value.datetime.milliseconds = std::uint16_t(milliseconds);
    value.datetime.offset = std::int16_t(offset);
    value.picoseconds = picoseconds;
    return value;
}

}  // namespace qvlink::testutil

#endif
