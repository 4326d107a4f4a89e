/*
 * Turns a log record into text by walking a format string in which percent sequences stand for
 * record fields and backslash sequences for special characters. The timestamp is first shifted by
 * the configured offset, where two reserved offsets select local time or UTC instead of a fixed
 * shift. The whole text is assembled in a string backed by a local arena and reaches the stream in
 * a single write. Formatting only reads the formatter and the record, so the result depends on
 * nothing but those two and the local time rules.
 */
#include "foundation/logging/recordstringformatter.h"

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string_view>

#include "foundation/logging/severity.h"
#include "foundation/memory/sequentialallocator.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/epochconversion.h"
#include "foundation/time/iso8601.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

namespace {

const char k_HEX_DIGITS[] = "0123456789ABCDEF";

constexpr std::int64_t k_MICROSECONDS_PER_SECOND = 1000000;
constexpr std::int64_t k_MICROSECONDS_PER_MINUTE = 60000000;

using ArenaString = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

// The two markers are the ends of the 32-bit range in milliseconds, more than 24 days either way,
// so no real time zone offset collides with them.
constexpr std::int64_t k_LOCAL_TIME_MARKER_MS = 2147483647LL;
constexpr std::int64_t k_UTC_MARKER_MS = -2147483648LL;

// The division cuts off any part below a millisecond, so intervals that differ only there compare
// equal to the same marker.
std::int64_t totalMilliseconds(const DatetimeInterval& interval)
{
    return std::int64_t(interval.days()) * 86400000 + interval.microseconds() / 1000;
}

// The offset to apply to `timestamp` under `stored`, which may be a marker.
DatetimeInterval effectiveOffset(const DatetimeInterval& stored, const Datetime& timestamp)
{
    const std::int64_t milliseconds = totalMilliseconds(stored);
    if (milliseconds == k_LOCAL_TIME_MARKER_MS) {
        // Looked up for each timestamp, not once, because the local offset can change through the
        // year, as with daylight saving time.
        const std::int64_t seconds = LocalTimeOffset::localTimeOffsetInSeconds(timestamp);
        return DatetimeInterval(0, seconds * k_MICROSECONDS_PER_SECOND);
    }
    if (milliseconds == k_UTC_MARKER_MS) {
        return DatetimeInterval();
    }
    return stored;
}

// Appends the time with its zone. The caller passes a time already shifted to that zone, and a
// zero offset is written as Z. Dropping the fraction relies on a precision of 3, because the cut
// is made at fixed positions.
void appendIso8601(ArenaString* text, const Datetime& printed, int zoneMinutes, int precision,
                   bool dropFraction)
{
    Iso8601Options options;
    options.setFractionalSecondPrecision(precision);
    options.setUtcAsZ(true);
    char buffer[Iso8601Generator::k_DATETIMETZ_MAX_LENGTH + 1];
    int length = Iso8601Generator::generate(buffer, sizeof buffer,
                                            DatetimeTz(printed, zoneMinutes), options);
    // A returned length that reaches the buffer size means the text was cut, so only the
    // characters before the terminating NUL are used.
    if (length >= static_cast<int>(sizeof buffer)) {
        length = static_cast<int>(sizeof buffer) - 1;
    }
    std::string_view iso(buffer, static_cast<std::size_t>(length));
    if (dropFraction && iso.size() >= 23) {
        // YYYY-MM-DDThh:mm:ss is 19 characters; ".sss" follows.
        text->append(iso.substr(0, 19));
        // Resumes at the zone after the 4 characters of the fraction, positions 19 to 22:
        // hh:mm:ss.678+01:00 ends up as hh:mm:ss+01:00.
        text->append(iso.substr(23));
    }
    else {
        text->append(iso);
    }
}

// The format must take one long long and give fewer than 32 characters, since the returned length
// is used without a check against the buffer. A plain "%lld" needs at most 20.
void appendNumber(ArenaString* text, const char* format, long long value)
{
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    if (length > 0) {
        text->append(buffer, static_cast<std::size_t>(length));
    }
}

void appendUnsigned(ArenaString* text, const char* format, unsigned long long value)
{
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    if (length > 0) {
        text->append(buffer, static_cast<std::size_t>(length));
    }
}

// Returns a pointer into the given path, just after its last slash or backslash: "a/b\c.cpp" gives
// "c.cpp", a path without separators comes back whole, and one ending in a separator gives an
// empty name.
const char* baseName(const char* path)
{
    const char* result = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/') {
            result = p + 1;
        }
    }
    return result;
}

}  // namespace

// 24 days are 2073600000 ms; adding 73883647 ms gives 2147483647, the local time marker that
// effectiveOffset tests for. The UTC value below reaches -2147483648 the same way, so these must
// change together with the marker constants.
const DatetimeInterval RecordStringFormatter::k_LOCAL_TIME_OFFSET(24, 73883647000LL);
const DatetimeInterval RecordStringFormatter::k_UTC_OFFSET(-24, -73883648000LL);
// The newlines here are real characters by the time the format is parsed, so they are copied as
// they are and do not pass through the backslash branch.
const char RecordStringFormatter::k_DEFAULT_FORMAT[] = "\n%d %p:%t %s %f:%l %c %m %u\n";

RecordStringFormatter::RecordStringFormatter(Allocator* allocator)
: d_format(k_DEFAULT_FORMAT, StlAllocator<char>(allocator))
{
}

RecordStringFormatter::RecordStringFormatter(const char* format,
                                             const DatetimeInterval& timestampOffset,
                                             Allocator* allocator)
: d_format(format ? format : "", StlAllocator<char>(allocator))
, d_timestampOffset(timestampOffset)
{
}

RecordStringFormatter::RecordStringFormatter(const RecordStringFormatter& original,
                                             Allocator* allocator)
: d_format(original.d_format, StlAllocator<char>(allocator))
, d_timestampOffset(original.d_timestampOffset)
{
}

RecordStringFormatter& RecordStringFormatter::operator=(const RecordStringFormatter& rhs)
{
    d_format = rhs.d_format;
    d_timestampOffset = rhs.d_timestampOffset;
    return *this;
}

// A null format becomes an empty one, which makes format write no characters.
void RecordStringFormatter::setFormat(const char* format)
{
    d_format.assign(format ? format : "");
}

void RecordStringFormatter::format(std::ostream& stream, const Record& record) const
{
    const RecordAttributes& fields = record.fixedFields();

    const DatetimeInterval offset = effectiveOffset(d_timestampOffset, fields.timestamp());
    const std::int64_t offsetMicroseconds = offset.microseconds();
    // Splits the offset into whole seconds and a nanosecond remainder. Division truncates towards
    // zero, so both parts carry the same sign, and the remainder stays below one second, which
    // fits 32 bits.
    const Datetime printed = Datetime::addTimeInterval(
        fields.timestamp(),
        TimeInterval(std::int64_t(offset.days()) * 86400 +
                         offsetMicroseconds / k_MICROSECONDS_PER_SECOND,
                     static_cast<std::int32_t>((offsetMicroseconds % k_MICROSECONDS_PER_SECOND) *
                                               1000)));
    // The same offset in minutes, for the ISO 8601 forms: five and a half hours behind UTC is
    // -19800 seconds and gives -330.
    const int zoneMinutes =
        static_cast<int>(offset.days() * 1440 + offsetMicroseconds / k_MICROSECONDS_PER_MINUTE);

    // Declared before the string that allocates from it, so that it is destroyed after it.
    LocalSequentialAllocator<512> arena;
    ArenaString text{StlAllocator<char>(&arena)};
    // With its terminator the string needs 505 bytes, within the arena's 512, so a line of
    // ordinary length does not have to grow step by step.
    text.reserve(504);

    const std::string_view message = fields.messageText();
    const char* p = d_format.c_str();
    const char* const end = p + d_format.size();
    while (p < end) {
        const char c = *p++;
        if (c == '%') {
            // A lone percent sign at the end of the format prints nothing; the check also keeps
            // the next read inside the format.
            if (p == end) {
                break;
            }
            const char field = *p++;
            switch (field) {
            case '%': text.push_back('%'); break;
            case 'd':
            case 'D': {
                char buffer[32];
                // Lower case gives milliseconds, upper case microseconds.
                int length = printed.printToBuffer(buffer, sizeof buffer, field == 'd' ? 3 : 6);
                if (length >= static_cast<int>(sizeof buffer)) {
                    length = static_cast<int>(sizeof buffer) - 1;
                }
                text.append(buffer, static_cast<std::size_t>(length));
            } break;
            case 'I': appendIso8601(&text, printed, zoneMinutes, 3, false); break;
            case 'O': appendIso8601(&text, printed, zoneMinutes, 6, false); break;
            case 'i': appendIso8601(&text, printed, zoneMinutes, 3, true); break;
            case 'p': appendNumber(&text, "%lld", fields.processId()); break;
            case 't': appendUnsigned(&text, "%llu", fields.threadId()); break;
            case 'T': appendUnsigned(&text, "%llX", fields.threadId()); break;
            case 's': text.append(Severity::nameOf(fields.severity())); break;
            case 'f': text.append(fields.fileName()); break;
            case 'F': text.append(baseName(fields.fileName())); break;
            case 'l': appendNumber(&text, "%lld", fields.lineNumber()); break;
            case 'c': text.append(fields.category()); break;
            // Appended by length, so NUL bytes inside the message do not cut it short.
            case 'm': text.append(message); break;
            case 'x':
                for (char byte : message) {
                    // Without the unsigned conversion, a byte from 0x80 up could give a negative
                    // index into the digit table. Byte 0xAF has the halves 10 and 15 and prints as
                    // AF.
                    const unsigned char u = static_cast<unsigned char>(byte);
                    if (u < 0x20 || u > 0x7E) {
                        text.push_back('\\');
                        text.push_back('x');
                        text.push_back(k_HEX_DIGITS[u >> 4]);
                        text.push_back(k_HEX_DIGITS[u & 15]);
                    }
                    else {
                        text.push_back(byte);
                    }
                }
                break;
            // Unlike the lower-case form, writes every byte as two digits with no prefix: "A1"
            // becomes 4131.
            case 'X':
                for (char byte : message) {
                    const unsigned char u = static_cast<unsigned char>(byte);
                    text.push_back(k_HEX_DIGITS[u >> 4]);
                    text.push_back(k_HEX_DIGITS[u & 15]);
                }
                break;
            case 'u': {
                const Record::UserFields& values = record.userFieldValues();
                // With no values nothing is appended and no stream is built, but the format's own
                // spaces around the field remain.
                if (!values.empty()) {
                    std::ostringstream out;
                    for (std::size_t i = 0; i < values.size(); ++i) {
                        if (i) {
                            out << ' ';
                        }
                        values[i].print(out);
                    }
                    const std::string printedValues = out.str();
                    text.append(printedValues.data(), printedValues.size());
                }
            } break;
            // An unknown field is kept as written, so %q prints as %q.
            default:
                text.push_back('%');
                text.push_back(field);
                break;
            }
        }
        else if (c == '\\') {
            if (p == end) {
                break;
            }
            const char escaped = *p++;
            switch (escaped) {
            case 'n': text.push_back('\n'); break;
            case 't': text.push_back('\t'); break;
            case '\\': text.push_back('\\'); break;
            // Other escapes keep their backslash, which leaves a text such as \d unchanged.
            default:
                text.push_back('\\');
                text.push_back(escaped);
                break;
            }
        }
        else {
            text.push_back(c);
        }
    }

    // An unformatted write of the full length: NUL bytes pass through, and a field width set on
    // the stream has no effect.
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
}

}  // namespace qvlink::foundation
