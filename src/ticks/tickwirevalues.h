#ifndef SRC_TICKS_TICKWIREVALUES_H
#define SRC_TICKS_TICKWIREVALUES_H

// The wire values of tick field records read alike by the decoding into
// field elements and by the self-describing values read in place: big-
// endian numbers, DATE and TIME values and civil dates. Each reader logs
// in its own category and way, so the number reader leaves the logging of
// a length that does not fit to its caller.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/logging/logmessage.h"
#include "foundation/system/byteorder.h"
#include "groups/api/ticks/fieldrecord.h"
#include "src/common/datetimeutil.h"

namespace qvlink::tickWireValues {

template <std::size_t SIZE>
struct UnsignedOfSize;
template <>
struct UnsignedOfSize<2> {
    using Type = std::uint16_t;
};
template <>
struct UnsignedOfSize<4> {
    using Type = std::uint32_t;
};
template <>
struct UnsignedOfSize<8> {
    using Type = std::uint64_t;
};

// The big-endian number in the first sizeof(T) data bytes of `record`
// (floats reinterpret the bits); none when the data is shorter, after
// `onShort()`; longer data calls `onLong()` and is still read.
template <class T, class ON_SHORT, class ON_LONG>
std::optional<T> readNumber(api::FieldRecord record, ON_SHORT&& onShort, ON_LONG&& onLong)
{
    constexpr std::uint32_t k_SIZE = sizeof(T);
    const std::uint32_t length = record.dataLength();
    if (length < k_SIZE) {
        onShort();
        return std::nullopt;
    }
    if (length > k_SIZE) {
        onLong();
    }
    using Unsigned = typename UnsignedOfSize<k_SIZE>::Type;
    return std::bit_cast<T>(foundation::loadBigEndian<Unsigned>(record.data()));
}

// The log text of a number record whose length does not fit: `lead`, then
// the record's type code, length and field id.
inline void describeLength(foundation::LogMessage& message, const char* lead,
                           api::FieldRecord record)
{
    message << lead << " (type " << std::to_string(record.typeCode()) << "); received "
            << std::to_string(record.dataLength()) << " bytes"
            << foundation::fieldIdAttribute(record.fieldId());
}

// The date of a DATE wire value (yyyymmdd), when it is a valid date.
inline bool dateOf(std::int32_t wire, HighPrecisionDatetime* result)
{
    const int year = wire / 10000;
    const int month = (wire / 100) % 100;
    const int day = wire % 100;
    if (!DatetimeUtil::isValidYearMonthDay(year, month, day)) {
        return false;
    }
    *result = DatetimeUtil::emptyValue();
    result->datetime.parts = DatetimeParts::k_DATE;
    result->datetime.year = std::uint16_t(year);
    result->datetime.month = std::uint8_t(month);
    result->datetime.day = std::uint8_t(day);
    return true;
}

// The hours, minutes and seconds of a TIME wire value at most 86399.
inline HighPrecisionDatetime timeOf(std::uint32_t seconds)
{
    HighPrecisionDatetime result = DatetimeUtil::emptyValue();
    result.datetime.parts = DatetimeParts::k_HOURS | DatetimeParts::k_MINUTES |
                            DatetimeParts::k_SECONDS;
    result.datetime.hours = std::uint8_t(seconds / 3600);
    result.datetime.minutes = std::uint8_t((seconds / 60) % 60);
    result.datetime.seconds = std::uint8_t(seconds % 60);
    return result;
}

// The civil date of a count of days since 1970-01-01.
inline void civilFromDays(std::int64_t days, int* year, int* month, int* day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = int(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace qvlink::tickWireValues

#endif
