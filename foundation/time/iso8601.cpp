#include "foundation/time/iso8601.h"

#include "foundation/system/assert.h"
#include "foundation/time/serialdate.h"
#include "foundation/time/timeinterval.h"

namespace foundation {

namespace {

constexpr std::int64_t k_US_PER_DAY = Time::k_MICROSECONDS_PER_DAY;
// 9999-12-31T23:59:59.999999 as a total of microseconds.
constexpr std::int64_t k_MAX_TOTAL_MICROSECONDS =
    static_cast<std::int64_t>(SerialDate::k_MAX_SERIAL) * k_US_PER_DAY - 1;

// --- Generation ---

// A text being built, at most 32 characters.
struct TextBuilder {
    char text[40];
    int size = 0;

    void put(char c) { text[size++] = c; }

    // `value` as exactly `width` decimal digits, by repeated division from
    // the right.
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

    void putTime(std::int64_t microsecondsOfDay, const Iso8601Options& options)
    {
        putDigits(microsecondsOfDay / 3600000000LL, 2);
        put(':');
        putDigits(microsecondsOfDay / 60000000 % 60, 2);
        put(':');
        putDigits(microsecondsOfDay / 1000000 % 60, 2);
        const int precision = options.fractionalSecondPrecision();
        if (precision != 0) {
            put(options.useCommaForDecimalSign() ? ',' : '.');
            std::int64_t fraction = microsecondsOfDay % 1000000;
            for (int i = precision; i < 6; ++i) {
                fraction /= 10;
            }
            putDigits(fraction, precision);
        }
    }

    void putZone(int offset, const Iso8601Options& options)
    {
        if (offset == 0 && options.utcAsZ()) {
            put('Z');
            return;
        }
        put(offset < 0 ? '-' : '+');
        const std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
        putDigits(magnitude / 60, 2);
        if (!options.omitColonInZoneDesignator()) {
            put(':');
        }
        putDigits(magnitude % 60, 2);
    }

    int copyTo(char* buffer, int length) const
    {
        if (buffer && length > 0) {
            const int copied = size < length ? size : length;
            for (int i = 0; i < copied; ++i) {
                buffer[i] = text[i];
            }
            if (size < length) {
                buffer[size] = '\0';
            }
        }
        return size;
    }
};

// --- Parsing ---

struct Cursor {
    const char* p;
    const char* end;

    bool atEnd() const { return p == end; }
    int left() const { return static_cast<int>(end - p); }

    bool take(char c)
    {
        if (p != end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }

    // Exactly `width` decimal digits.
    bool digits(int width, int* value)
    {
        if (left() < width) {
            return false;
        }
        int result = 0;
        for (int i = 0; i < width; ++i) {
            if (p[i] < '0' || p[i] > '9') {
                return false;
            }
            result = result * 10 + (p[i] - '0');
        }
        p += width;
        *value = result;
        return true;
    }
};

struct DateParts {
    int year = 0;
    int month = 0;
    int day = 0;
};

struct TimeParts {
    int hour = 0;
    int minute = 0;
    int second = 0;               // 59 for a leap second
    std::int64_t microsecond = 0;  // of the second, 0 after a rounded-up fraction
    int extraSeconds = 0;         // leap second and rounded-up fraction
};

bool parseDate(Cursor* in, DateParts* date)
{
    if (!in->digits(4, &date->year) || !in->take('-') || !in->digits(2, &date->month) ||
        !in->take('-') || !in->digits(2, &date->day)) {
        return false;
    }
    return date->month >= 1 && date->month <= 12 && date->day >= 1 &&
           SerialDate::isValidYearMonthDay(date->year, date->month, date->day);
}

// hh:mm:ss with an optional fraction; checks the parts except for the zone
// rule of 24:00:00.
bool parseTime(Cursor* in, TimeParts* time)
{
    if (!in->digits(2, &time->hour) || !in->take(':') || !in->digits(2, &time->minute) ||
        !in->take(':') || !in->digits(2, &time->second)) {
        return false;
    }
    if (in->take('.') || in->take(',')) {
        // The first 10 digits are significant, in units of 1e-10 seconds.
        std::int64_t units = 0;
        int count = 0;
        while (!in->atEnd() && *in->p >= '0' && *in->p <= '9') {
            if (count < 10) {
                units = units * 10 + (*in->p - '0');
            }
            ++count;
            ++in->p;
        }
        if (count == 0) {
            return false;
        }
        for (int i = count; i < 10; ++i) {
            units *= 10;
        }
        time->microsecond = (units + 5000) / 10000;  // half up
    }
    const bool zeroFraction = time->microsecond == 0;
    if (time->microsecond == 1000000) {
        time->microsecond = 0;
        ++time->extraSeconds;
    }
    if (time->hour == 24) {
        return time->minute == 0 && time->second == 0 && zeroFraction;
    }
    if (time->second == 60) {
        time->second = 59;
        ++time->extraSeconds;
    }
    return time->hour <= 23 && time->minute <= 59 && time->second <= 59;
}

// An optional zone designator, which must end the text.
bool parseZone(Cursor* in, bool* present, int* offset)
{
    *present = false;
    *offset = 0;
    if (in->atEnd()) {
        return true;
    }
    if (in->take('Z') || in->take('z')) {
        *present = true;
        return in->atEnd();
    }
    const char sign = *in->p;
    if ((sign != '+' && sign != '-') || in->left() < 5) {
        return false;
    }
    ++in->p;
    int hours = 0, minutes = 0;
    if (!in->digits(2, &hours) || hours > 23) {
        return false;
    }
    if (in->take(':') && in->left() < 2) {
        return false;
    }
    if (!in->digits(2, &minutes) || minutes >= 60) {
        return false;
    }
    *present = true;
    *offset = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    return in->atEnd();
}

bool hour24AllowedWith(const TimeParts& time, int offset)
{
    return time.hour != 24 || offset == 0;
}

Time timeFromParts(const TimeParts& parts)
{
    return Time(parts.hour, parts.minute, parts.second, static_cast<int>(parts.microsecond / 1000),
                static_cast<int>(parts.microsecond % 1000));
}

// The local datetime of a text, with its offset.
bool parseDatetimeText(const char* text, int length, Datetime* local, int* offset)
{
    if (!text || length < 19) {
        return false;
    }
    Cursor in{text, text + length};
    DateParts date;
    TimeParts time;
    bool zone = false;
    if (!parseDate(&in, &date) || !(in.take('T') || in.take('t')) || !parseTime(&in, &time) ||
        !parseZone(&in, &zone, offset) || !hour24AllowedWith(time, *offset)) {
        return false;
    }
    Datetime value;
    if (value.setIfValid(date.year, date.month, date.day, time.hour, time.minute, time.second,
                         static_cast<int>(time.microsecond / 1000),
                         static_cast<int>(time.microsecond % 1000)) != 0) {
        return false;
    }
    if (time.extraSeconds != 0) {
        if (value.totalMicroseconds() + time.extraSeconds * 1000000LL > k_MAX_TOTAL_MICROSECONDS) {
            return false;
        }
        value = Datetime::addTimeInterval(value, TimeInterval(time.extraSeconds, 0));
    }
    *local = value;
    return true;
}

bool parseTimeText(const char* text, int length, Time* local, int* offset)
{
    if (!text || length < 8) {
        return false;
    }
    Cursor in{text, text + length};
    TimeParts time;
    bool zone = false;
    if (!parseTime(&in, &time) || !parseZone(&in, &zone, offset) ||
        !hour24AllowedWith(time, *offset)) {
        return false;
    }
    Time value = timeFromParts(time);
    if (time.extraSeconds != 0) {
        value.addSeconds(time.extraSeconds);
    }
    *local = value;
    return true;
}

bool parseDateText(const char* text, int length, Date* date, int* offset)
{
    if (!text || length < 10) {
        return false;
    }
    Cursor in{text, text + length};
    DateParts parts;
    bool zone = false;
    if (!parseDate(&in, &parts) || !parseZone(&in, &zone, offset)) {
        return false;
    }
    *date = Date(parts.year, parts.month, parts.day);
    return true;
}

}  // namespace

// --- Iso8601Options ---

void Iso8601Options::setFractionalSecondPrecision(int precision)
{
    QV_ASSERT_OPT(precision >= 0 && precision <= 6);
    d_word = (d_word & ~k_PRECISION_MASK) | static_cast<std::uint32_t>(precision);
}

void Iso8601Options::setUtcAsZ(bool value)
{
    d_word = value ? (d_word | k_UTC_AS_Z) : (d_word & ~k_UTC_AS_Z);
}

int Iso8601Options::fractionalSecondPrecision() const
{
    const int precision = static_cast<int>(d_word & k_PRECISION_MASK);
    return precision > 6 ? 6 : precision;
}

// --- Iso8601Generator ---

int Iso8601Generator::generate(char* buffer, int length, const DateTz& value,
                               const Iso8601Options& options)
{
    TextBuilder text;
    text.putDate(value.localDate());
    text.putZone(value.offset(), options);
    return text.copyTo(buffer, length);
}

int Iso8601Generator::generate(char* buffer, int length, const TimeTz& value,
                               const Iso8601Options& options)
{
    TextBuilder text;
    text.putTime(value.localTime().microsecondsOfDay(), options);
    text.putZone(value.offset(), options);
    return text.copyTo(buffer, length);
}

int Iso8601Generator::generate(char* buffer, int length, const DatetimeTz& value,
                               const Iso8601Options& options)
{
    TextBuilder text;
    const Datetime& local = value.localDatetime();
    text.putDate(local.date());
    text.put('T');
    text.putTime(local.time().microsecondsOfDay(), options);
    text.putZone(value.offset(), options);
    return text.copyTo(buffer, length);
}

// --- Iso8601Parser ---

int Iso8601Parser::parse(Date* result, const char* text, int length)
{
    Date date;
    int offset = 0;
    if (!parseDateText(text, length, &date, &offset)) {
        return -1;
    }
    *result = date;
    return 0;
}

int Iso8601Parser::parse(DateTz* result, const char* text, int length)
{
    Date date;
    int offset = 0;
    if (!parseDateText(text, length, &date, &offset)) {
        return -1;
    }
    *result = DateTz(date, offset);
    return 0;
}

int Iso8601Parser::parse(Time* result, const char* text, int length)
{
    Time time;
    int offset = 0;
    if (!parseTimeText(text, length, &time, &offset)) {
        return -1;
    }
    if (offset != 0) {
        time.addMinutes(-offset);
    }
    *result = time;
    return 0;
}

int Iso8601Parser::parse(TimeTz* result, const char* text, int length)
{
    Time time;
    int offset = 0;
    if (!parseTimeText(text, length, &time, &offset)) {
        return -1;
    }
    *result = TimeTz(time, offset);
    return 0;
}

int Iso8601Parser::parse(Datetime* result, const char* text, int length)
{
    Datetime local;
    int offset = 0;
    if (!parseDatetimeText(text, length, &local, &offset)) {
        return -1;
    }
    if (offset != 0) {
        const std::int64_t total = local.totalMicroseconds() - offset * 60000000LL;
        if (total < 0 || total > k_MAX_TOTAL_MICROSECONDS) {
            return -1;
        }
        local = Datetime::addTimeInterval(local, TimeInterval(-offset * 60LL, 0));
    }
    *result = local;
    return 0;
}

int Iso8601Parser::parse(DatetimeTz* result, const char* text, int length)
{
    Datetime local;
    int offset = 0;
    if (!parseDatetimeText(text, length, &local, &offset)) {
        return -1;
    }
    *result = DatetimeTz(local, offset);
    return 0;
}

}  // namespace foundation
