#ifndef SRC_TICKS_TICKWIREVALUES_H
#define SRC_TICKS_TICKWIREVALUES_H

// The wire values of tick field records read alike by the decoding into
// field elements and by the self-describing values read in place: big-
// endian numbers, DATE, TIME, DATETIME_TZ and HP_TIME values. Each reader
// logs in its own category and way, so these helpers only say what is
// wrong (a length that does not fit, an offset or a time out of range) and
// leave the log line to their caller.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// The eight data bytes of a DATETIME_TZ record: the seconds since
// 1970-01-01T00:00:00 UTC, the milliseconds and the offset from UTC in
// minutes, each big-endian. A reader checks the offset, then the
// milliseconds, and refuses the value at the first that is out of range.
struct DatetimeTzWire {
    static constexpr std::uint32_t k_LENGTH = 8;

    std::uint32_t d_seconds;
    std::uint16_t d_milliseconds;
    std::int16_t d_offset;

    // The fields of `data` (at least k_LENGTH bytes).
    explicit DatetimeTzWire(const unsigned char* data)
    : d_seconds(foundation::loadBigEndian<std::uint32_t>(data))
    , d_milliseconds(foundation::loadBigEndian<std::uint16_t>(data + 4))
    , d_offset(std::int16_t(foundation::loadBigEndian<std::uint16_t>(data + 6)))
    {
    }

    bool offsetIsValid() const { return d_offset >= -1440 && d_offset <= 1440; }
    bool millisecondsAreValid() const { return d_milliseconds < 1000; }

    // The local date and time at the offset, with every part, the
    // milliseconds and the offset (of a value whose fields are valid).
    HighPrecisionDatetime value() const
    {
        const std::int64_t local = std::int64_t(d_seconds) + std::int64_t(d_offset) * 60;
        const std::int64_t days = (local >= 0 ? local : local - 86399) / 86400;
        const std::int64_t secondOfDay = local - days * 86400;
        int year = 0;
        int month = 0;
        int day = 0;
        DatetimeUtil::civilFromDays(days, &year, &month, &day);
        HighPrecisionDatetime result = timeOf(std::uint32_t(secondOfDay));
        result.datetime.parts = 0xFF;
        result.datetime.year = std::uint16_t(year);
        result.datetime.month = std::uint8_t(month);
        result.datetime.day = std::uint8_t(day);
        result.datetime.milliseconds = d_milliseconds;
        result.datetime.offset = d_offset;
        return result;
    }
};

// An HP_TIME wire value: picoseconds since midnight, valid from zero to
// the last picosecond of hour 23.
struct HpTimeWire {
    static constexpr std::int64_t k_PICOSECONDS_PER_SECOND = 1000000000000LL;

    std::int64_t d_picoseconds;

    bool isValid() const { return d_picoseconds >= 0 && seconds() / 3600 <= 23; }

    // The clock reading " (hh:mm:ss.fffffffff)" of the value, valid or not,
    // for the log line of an invalid one.
    std::string clockText() const
    {
        const std::int64_t whole = seconds();
        char text[96];
        std::snprintf(text, sizeof text, " (%02lld:%02lld:%02lld.%09lld)",
                      (long long)(whole / 3600), (long long)((whole / 60) % 60),
                      (long long)(whole % 60), (long long)fraction());
        return text;
    }

    // The time of day with the milliseconds and the picoseconds beyond them
    // (of a valid value).
    HighPrecisionDatetime value() const
    {
        HighPrecisionDatetime result = timeOf(std::uint32_t(seconds()));
        result.datetime.parts = DatetimeParts::k_TIME;
        result.datetime.milliseconds = std::uint16_t(fraction() / 1000000000);
        result.picoseconds = std::uint32_t(fraction() % 1000000000);
        return result;
    }

  private:
    std::int64_t seconds() const { return d_picoseconds / k_PICOSECONDS_PER_SECOND; }
    std::int64_t fraction() const { return d_picoseconds % k_PICOSECONDS_PER_SECOND; }
};

}  // namespace qvlink::tickWireValues

#endif
