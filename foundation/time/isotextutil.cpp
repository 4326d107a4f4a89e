/*
 * Writes dates, times and zone offsets as ISO 8601 text and reads them back. A parse sets one
 * Cursor over the text and passes it through the date, time and zone helpers in turn; each
 * consumes its own characters, and the zone step requires that nothing is left over. The public
 * parsers build a value from the collected parts, then add the seconds held back in
 * `extraSeconds`, and store results only after the last check has passed. The UTC parsers run the
 * local ones first and subtract the offset. The builder appends to one internal buffer, from which
 * copyTo copies.
 */
#include "foundation/time/isotextutil.h"

#include "foundation/time/serialdate.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

namespace {

// 9999-12-31T23:59:59.999999 as a total of microseconds. A value of the
// fixed-millisecond form is a whole number of milliseconds, so for it this
// limit is the same as 9999-12-31T23:59:59.999.
constexpr std::int64_t k_MAX_TOTAL_MICROSECONDS =
    static_cast<std::int64_t>(SerialDate::k_MAX_SERIAL) * Time::k_MICROSECONDS_PER_DAY - 1;

// A read position in text that needs no terminating null: take and digits compare with `end`
// before reading. When either fails, `p` stays where it was.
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

    // Exactly `width` decimal digits. A digit right after them is left for
    // the caller, whose next expected character then does not match.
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
    int second = 0;                // 59 for a leap second
    std::int64_t microsecond = 0;  // of the second, 0 after a rounded-up fraction
    // From 0 to 2: 23:59:60 with a fraction that rounds up is kept as second 59, microsecond 0 and
    // 2 extra seconds.
    int extraSeconds = 0;          // leap second and rounded-up fraction
};

bool parseDateParts(Cursor* in, DateParts* date)
{
    if (!in->digits(4, &date->year) || !in->take('-') || !in->digits(2, &date->month) ||
        !in->take('-') || !in->digits(2, &date->day)) {
        return false;
    }
    // The calendar check also refuses year 0000, a day past the end of its month and the dates
    // 1752-09-03 to 1752-09-13.
    return date->month >= 1 && date->month <= 12 && date->day >= 1 &&
           SerialDate::isValidYearMonthDay(date->year, date->month, date->day);
}

// The fraction digits after the decimal sign, at least one, as microseconds
// rounded as `syntax` says (1,000,000 when they round up to a whole second).
bool parseFraction(Cursor* in, const IsoTextSyntax& syntax, std::int64_t* microseconds)
{
    std::int64_t units = 0;
    int count = 0;
    while (!in->atEnd() && *in->p >= '0' && *in->p <= '9') {
        // Later digits are consumed but have no influence, not even on the rounding.
        if (count < syntax.fractionDigitsRead) {
            units = units * 10 + (*in->p - '0');
        }
        ++count;
        ++in->p;
    }
    if (count == 0) {
        return false;
    }
    // Brings a short fraction to the full scale: with four digits read, ".5" becomes 5000.
    for (int i = count; i < syntax.fractionDigitsRead; ++i) {
        units *= 10;
    }
    std::int64_t divisor = 1;
    for (int i = syntax.fractionDigitsKept; i < syntax.fractionDigitsRead; ++i) {
        divisor *= 10;
    }
    // With 4 digits read and 3 kept, .1235 gives (1235 + 5) / 10 = 124, and .9996 gives 1000, a
    // whole second. When both counts are equal the divisor is 1 and nothing is rounded.
    std::int64_t kept = (units + divisor / 2) / divisor;  // half up
    // Scales the kept digits to microseconds, so 124 milliseconds become 124,000.
    for (int i = syntax.fractionDigitsKept; i < 6; ++i) {
        kept *= 10;
    }
    *microseconds = kept;
    return true;
}

// hh:mm:ss with an optional fraction; checks the parts except for the zone
// rule of 24:00:00.
bool parseTimeParts(Cursor* in, const IsoTextSyntax& syntax, TimeParts* time)
{
    if (!in->digits(2, &time->hour) || !in->take(':') || !in->digits(2, &time->minute) ||
        !in->take(':') || !in->digits(2, &time->second)) {
        return false;
    }
    if (in->take('.') || (syntax.commaDecimalSign && in->take(','))) {
        if (!parseFraction(in, syntax, &time->microsecond)) {
            return false;
        }
    }
    // Taken before the carry below clears the microseconds; otherwise 24:00:00 with a fraction
    // rounded up to a second would pass as exactly 24:00:00.
    const bool zeroFraction = time->microsecond == 0;
    if (time->microsecond == 1000000) {
        time->microsecond = 0;
        ++time->extraSeconds;
    }
    // Hour 24 is accepted only as 24:00:00 with a fraction that is zero after rounding, so it
    // never comes with extra seconds.
    if (time->hour == 24) {
        return time->minute == 0 && time->second == 0 && zeroFraction;
    }
    // Second 60 is stored as 59 plus one extra second, because the value is built from ordinary
    // parts first and moved on afterwards.
    if (time->second == 60) {
        time->second = 59;
        ++time->extraSeconds;
    }
    return time->hour <= 23 && time->minute <= 59 && time->second <= 59;
}

// An optional zone designator, which must end the text.
bool parseZone(Cursor* in, const IsoTextSyntax& syntax, int* offset)
{
    *offset = 0;
    if (in->atEnd()) {
        return true;
    }
    if (in->take('Z') || in->take('z')) {
        return in->atEnd();
    }
    const char sign = *in->p;
    // The end was ruled out above, so there is a character to read. Five characters is the
    // shortest numeric form, a sign and hhmm.
    if ((sign != '+' && sign != '-') || in->left() < 5) {
        return false;
    }
    ++in->p;
    int hours = 0, minutes = 0;
    if (!in->digits(2, &hours) || hours > 23) {
        return false;
    }
    // The colon must be tried first: take consumes it when present, and only its absence depends
    // on the syntax.
    if (!in->take(':') && syntax.zoneColonRequired) {
        return false;
    }
    if (!in->digits(2, &minutes) || minutes >= 60) {
        return false;
    }
    *offset = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    return in->atEnd();
}

// Hour 24 passes only with a zero offset, which is also what a text without a zone designator
// yields.
bool hour24AllowedWith(const TimeParts& time, int offset)
{
    return time.hour != 24 || offset == 0;
}

}  // namespace

// --- IsoTextBuilder ---

void IsoTextBuilder::putDigits(std::int64_t value, int width)
{
    // Fills from the last position backwards. `value` must not be negative, and digits beyond
    // `width` are dropped: 1234 in width 2 gives "34".
    for (int i = width - 1; i >= 0; --i) {
        d_text[d_size + i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    d_size += width;
}

void IsoTextBuilder::putDate(const Date& date)
{
    int year = 0, month = 0, day = 0;
    date.getYearMonthDay(&year, &month, &day);
    putDigits(year, 4);
    put('-');
    putDigits(month, 2);
    put('-');
    putDigits(day, 2);
}

void IsoTextBuilder::putTime(std::int64_t microsecondsOfDay)
{
    // The hour is not reduced modulo 24, while minutes and seconds are reduced modulo 60.
    putDigits(microsecondsOfDay / 3600000000LL, 2);
    put(':');
    putDigits(microsecondsOfDay / 60000000 % 60, 2);
    put(':');
    putDigits(microsecondsOfDay / 1000000 % 60, 2);
    if (d_format.fractionDigits != 0) {
        put(d_format.decimalSign);
        std::int64_t fraction = microsecondsOfDay % 1000000;
        // Drops the digits that are not wanted, without rounding: 123456 with three fraction
        // digits becomes 123.
        for (int i = d_format.fractionDigits; i < 6; ++i) {
            fraction /= 10;
        }
        putDigits(fraction, d_format.fractionDigits);
    }
}

void IsoTextBuilder::putDatetime(const Datetime& datetime)
{
    putDate(datetime.date());
    put('T');
    putTime(datetime.time().microsecondsOfDay());
}

void IsoTextBuilder::putZone(int offset)
{
    if (offset == 0 && d_format.utcAsZ) {
        put('Z');
        return;
    }
    put(offset < 0 ? '-' : '+');
    // Widened before the negation, so that even the smallest int has a positive magnitude. An
    // offset of -330 is written as -05:30 or -0530.
    const std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
    putDigits(magnitude / 60, 2);
    if (d_format.zoneColon) {
        put(':');
    }
    putDigits(magnitude % 60, 2);
}

int IsoTextBuilder::copyTo(char* buffer, int length) const
{
    if (buffer && length > 0) {
        const int copied = d_size < length ? d_size : length;
        for (int i = 0; i < copied; ++i) {
            buffer[i] = d_text[i];
        }
        // A text that fills the buffer exactly gets no null, so callers must go by the returned
        // length.
        if (d_format.nullTerminated && d_size < length) {
            buffer[d_size] = '\0';
        }
    }
    return d_size;
}

// --- IsoTextParser ---

bool IsoTextParser::parseDate(const char* text, int length, const IsoTextSyntax& syntax,
                              Date* date, int* offset)
{
    if (!text || length < 10) {
        return false;
    }
    Cursor in{text, text + length};
    DateParts parts;
    int zone = 0;
    if (!parseDateParts(&in, &parts) || !parseZone(&in, syntax, &zone)) {
        return false;
    }
    *date = Date(parts.year, parts.month, parts.day);
    *offset = zone;
    return true;
}

bool IsoTextParser::parseTime(const char* text, int length, const IsoTextSyntax& syntax,
                              Time* local, int* offset)
{
    if (!text || length < 8) {
        return false;
    }
    Cursor in{text, text + length};
    TimeParts parts;
    int zone = 0;
    if (!parseTimeParts(&in, syntax, &parts) || !parseZone(&in, syntax, &zone) ||
        !hour24AllowedWith(parts, zone)) {
        return false;
    }
    Time value(parts.hour, parts.minute, parts.second, static_cast<int>(parts.microsecond / 1000),
               static_cast<int>(parts.microsecond % 1000));
    // Added after construction so that the carry into minutes and hours is left to Time.
    if (parts.extraSeconds != 0) {
        value.addSeconds(parts.extraSeconds);
    }
    *local = value;
    *offset = zone;
    return true;
}

bool IsoTextParser::parseDatetime(const char* text, int length, const IsoTextSyntax& syntax,
                                  Datetime* local, int* offset)
{
    if (!text || length < 19) {
        return false;
    }
    Cursor in{text, text + length};
    DateParts date;
    TimeParts time;
    int zone = 0;
    if (!parseDateParts(&in, &date) || !(in.take('T') || (syntax.lowerCaseT && in.take('t'))) ||
        !parseTimeParts(&in, syntax, &time) || !parseZone(&in, syntax, &zone)) {
        return false;
    }
    // Without this rule an hour of 24 goes on to setIfValid whatever the offset is.
    if (syntax.datetimeHour24NeedsZeroOffset && !hour24AllowedWith(time, zone)) {
        return false;
    }
    Datetime value;
    if (value.setIfValid(date.year, date.month, date.day, time.hour, time.minute, time.second,
                         static_cast<int>(time.microsecond / 1000),
                         static_cast<int>(time.microsecond % 1000)) != 0) {
        return false;
    }
    if (time.extraSeconds != 0) {
        // Checked before the addition, so that no value past the limit is ever formed:
        // 9999-12-31T23:59:60 comes out one microsecond above it and is refused.
        if (value.totalMicroseconds() + time.extraSeconds * 1000000LL > k_MAX_TOTAL_MICROSECONDS) {
            return false;
        }
        value = Datetime::addTimeInterval(value, TimeInterval(time.extraSeconds, 0));
    }
    *local = value;
    *offset = zone;
    return true;
}

bool IsoTextParser::parseUtcTime(const char* text, int length, const IsoTextSyntax& syntax,
                                 Time* result)
{
    Time time;
    int offset = 0;
    if (!parseTime(text, length, syntax, &time, &offset)) {
        return false;
    }
    // Local time is UTC plus the offset, so the offset is subtracted: 12:00:00+05:30 becomes
    // 06:30:00. An hour of 24 never gets here, as parseTime accepts it only with a zero offset.
    if (offset != 0) {
        time.addMinutes(-offset);
    }
    *result = time;
    return true;
}

bool IsoTextParser::parseUtcDatetime(const char* text, int length, const IsoTextSyntax& syntax,
                                     Datetime* result)
{
    Datetime local;
    int offset = 0;
    if (!parseDatetime(text, length, syntax, &local, &offset)) {
        return false;
    }
    if (offset != 0) {
        // The 64-bit total is tested before the value is moved. 0001-01-01T00:00:00+01:00 would
        // lie an hour before the first datetime, gives a negative total and fails.
        const std::int64_t total = local.totalMicroseconds() - offset * 60000000LL;
        if (total < 0 || total > k_MAX_TOTAL_MICROSECONDS) {
            return false;
        }
        local = Datetime::addTimeInterval(local, TimeInterval(-offset * 60LL, 0));
    }
    *result = local;
    return true;
}

}  // namespace qvlink::foundation
