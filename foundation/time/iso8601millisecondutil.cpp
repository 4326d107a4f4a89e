#include "foundation/time/iso8601millisecondutil.h"

#include <cstdint>

#include "foundation/time/serialdate.h"
#include "foundation/time/timeinterval.h"

namespace foundation {

namespace {

// Whether a zero offset is written as "Z". Nothing in the system asks for it.
const bool k_USE_Z_FOR_UTC = false;

constexpr std::int64_t k_US_PER_DAY = Time::k_MICROSECONDS_PER_DAY;
// 9999-12-31T23:59:59.999 as a total of microseconds.
constexpr std::int64_t k_MAX_TOTAL_MICROSECONDS =
    static_cast<std::int64_t>(SerialDate::k_MAX_SERIAL) * k_US_PER_DAY - 1000;

// --- Generation ---

struct TextBuilder {
    char text[32];
    int size = 0;

    void put(char c) { text[size++] = c; }

    void putDigits(std::int64_t value, int width)
    {
        for (int i = width - 1; i >= 0; --i) {
            text[size + i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        size += width;
    }

    void putDate(const Date& date)
    {
        int year = 0, month = 0, day = 0;
        date.getYearMonthDay(&year, &month, &day);
        putDigits(year, 4);
        put('-');
        putDigits(month, 2);
        put('-');
        putDigits(day, 2);
    }

    void putTime(std::int64_t microsecondsOfDay)
    {
        putDigits(microsecondsOfDay / 3600000000LL, 2);
        put(':');
        putDigits(microsecondsOfDay / 60000000 % 60, 2);
        put(':');
        putDigits(microsecondsOfDay / 1000000 % 60, 2);
        put('.');
        putDigits(microsecondsOfDay / 1000 % 1000, 3);
    }

    void putZone(int offset)
    {
        if (offset == 0 && k_USE_Z_FOR_UTC) {
            put('Z');
            return;
        }
        put(offset < 0 ? '-' : '+');
        const std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
        putDigits(magnitude / 60, 2);
        put(':');
        putDigits(magnitude % 60, 2);
    }

    int copyTo(char* buffer, int length) const
    {
        const int copied = size < length ? size : length;
        for (int i = 0; buffer && i < copied; ++i) {
            buffer[i] = text[i];
        }
        return size;
    }
};

// --- Parsing ---

struct Cursor {
    const char* p;
    const char* end;

    bool atEnd() const { return p == end; }

    bool take(char c)
    {
        if (p != end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }

    // A number of at most 10 digits that must have exactly `width` of them.
    bool number(int width, int* value)
    {
        std::int64_t result = 0;
        int count = 0;
        while (p != end && count < 10 && *p >= '0' && *p <= '9') {
            result = result * 10 + (*p - '0');
            ++count;
            ++p;
        }
        if (count != width) {
            return false;
        }
        *value = static_cast<int>(result);
        return true;
    }
};

struct TimeParts {
    int hour = 0;
    int minute = 0;
    int second = 0;  // 59 for a leap second
    int millisecond = 0;
    int extraSeconds = 0;  // leap second and rounded-up fraction
};

bool parseDate(Cursor* in, int* year, int* month, int* day)
{
    return in->number(4, year) && in->take('-') && in->number(2, month) && in->take('-') &&
           in->number(2, day) && SerialDate::isValidYearMonthDay(*year, *month, *day);
}

bool parseTime(Cursor* in, TimeParts* time)
{
    if (!in->number(2, &time->hour) || !in->take(':') || !in->number(2, &time->minute) ||
        !in->take(':') || !in->number(2, &time->second)) {
        return false;
    }
    if (in->take('.')) {
        // The first four digits, zero-filled on the right, rounded half up
        // to milliseconds; further digits are skipped.
        int tenthsOfMilliseconds = 0;
        int count = 0;
        while (!in->atEnd() && *in->p >= '0' && *in->p <= '9') {
            if (count < 4) {
                tenthsOfMilliseconds = tenthsOfMilliseconds * 10 + (*in->p - '0');
            }
            ++count;
            ++in->p;
        }
        if (count == 0) {
            return false;
        }
        for (int i = count; i < 4; ++i) {
            tenthsOfMilliseconds *= 10;
        }
        time->millisecond = (tenthsOfMilliseconds + 5) / 10;
    }
    if (time->hour == 24) {
        return time->minute == 0 && time->second == 0 && time->millisecond == 0;
    }
    if (time->millisecond == 1000) {
        time->millisecond = 0;
        ++time->extraSeconds;
    }
    if (time->second == 60) {
        time->second = 59;
        ++time->extraSeconds;
    }
    return time->hour <= 23 && time->minute <= 59 && time->second <= 59;
}

// An optional zone designator ("Z", "z" or +hh:mm), which must end the text.
bool parseZone(Cursor* in, int* offset)
{
    *offset = 0;
    if (in->atEnd()) {
        return true;
    }
    if (in->take('Z') || in->take('z')) {
        return in->atEnd();
    }
    const char sign = *in->p;
    if (sign != '+' && sign != '-') {
        return false;
    }
    ++in->p;
    int hours = 0, minutes = 0;
    if (!in->number(2, &hours) || hours >= 24 || !in->take(':') || !in->number(2, &minutes) ||
        minutes >= 60) {
        return false;
    }
    *offset = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    return in->atEnd();
}

}  // namespace

int Iso8601MillisecondUtil::generate(char* buffer, int length, const Date& value)
{
    TextBuilder text;
    text.putDate(value);
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const DateTz& value)
{
    TextBuilder text;
    text.putDate(value.localDate());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const Time& value)
{
    TextBuilder text;
    text.putTime(value.microsecondsOfDay());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const TimeTz& value)
{
    TextBuilder text;
    text.putTime(value.localTime().microsecondsOfDay());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const Datetime& value)
{
    TextBuilder text;
    text.putDate(value.date());
    text.put('T');
    text.putTime(value.time().microsecondsOfDay());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const DatetimeTz& value)
{
    TextBuilder text;
    const Datetime& local = value.localDatetime();
    text.putDate(local.date());
    text.put('T');
    text.putTime(local.time().microsecondsOfDay());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::parse(Date* result, const char* text, int length)
{
    if (!text || length < 10) {
        return -1;
    }
    Cursor in{text, text + length};
    int year = 0, month = 0, day = 0, offset = 0;
    if (!parseDate(&in, &year, &month, &day) || !parseZone(&in, &offset)) {
        return -1;
    }
    *result = Date(year, month, day);
    return 0;
}

int Iso8601MillisecondUtil::parse(Time* result, const char* text, int length)
{
    if (!text || length < 8) {
        return -1;
    }
    Cursor in{text, text + length};
    TimeParts parts;
    int offset = 0;
    if (!parseTime(&in, &parts) || !parseZone(&in, &offset) ||
        (parts.hour == 24 && offset != 0)) {
        return -1;
    }
    Time time(parts.hour, parts.minute, parts.second, parts.millisecond);
    if (parts.extraSeconds != 0) {
        time.addSeconds(parts.extraSeconds);
    }
    if (offset != 0) {
        time.addMinutes(-offset);
    }
    *result = time;
    return 0;
}

int Iso8601MillisecondUtil::parse(Datetime* result, const char* text, int length)
{
    if (!text || length < 19) {
        return -1;
    }
    Cursor in{text, text + length};
    int year = 0, month = 0, day = 0, offset = 0;
    TimeParts parts;
    if (!parseDate(&in, &year, &month, &day) || !in.take('T') || !parseTime(&in, &parts) ||
        !parseZone(&in, &offset)) {
        return -1;
    }
    Datetime value;
    if (value.setIfValid(year, month, day, parts.hour, parts.minute, parts.second,
                         parts.millisecond) != 0) {
        return -1;
    }
    std::int64_t total = value.totalMicroseconds() + parts.extraSeconds * 1000000LL;
    if (total > k_MAX_TOTAL_MICROSECONDS) {
        return -1;
    }
    if (offset != 0) {
        total -= offset * 60000000LL;
        if (total < 0 || total > k_MAX_TOTAL_MICROSECONDS) {
            return -1;
        }
    }
    if (parts.extraSeconds != 0 || offset != 0) {
        value = Datetime::addTimeInterval(
            value, TimeInterval(parts.extraSeconds - offset * 60LL, 0));
    }
    *result = value;
    return 0;
}

}  // namespace foundation
