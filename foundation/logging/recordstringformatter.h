#ifndef FOUNDATION_LOGGING_RECORDSTRINGFORMATTER_H
#define FOUNDATION_LOGGING_RECORDSTRINGFORMATTER_H

// Turns a log record into text by a format of '%' fields and backslash
// escapes, and writes the text to a stream with one write.
//
// Fields: %% a '%'; %d the time as DDMONYYYY_hh:mm:ss.sss and %D the same
// with microseconds; %I the time in ISO 8601 with milliseconds and the zone
// (Z for a zero offset), %O the same with microseconds, %i the same without
// the fraction; %p the process id; %t the thread id in decimal and %T in
// upper-case hexadecimal; %s the severity's name; %f the file name as
// recorded and %F the part after its last '\' or '/'; %l the line; %c the
// category; %m the message; %x the message with bytes outside 0x20..0x7E
// written as \xHH; %X the message in upper-case hexadecimal; %u the user
// field values separated by blanks. Escapes: \n, \t and \\. Any other
// character after a '%' or a backslash is copied with it; a '%' or a
// backslash that ends the format is dropped.
//
// The time printed is the record's UTC timestamp plus the formatter's
// offset. Two offsets are markers: 2,147,483,647 milliseconds means "local
// time at the record's timestamp", -2,147,483,648 milliseconds means UTC.
//
// A formatter is a value; a copy is independent. It is not shared between
// threads while it changes.

#include <iosfwd>
#include <string>

#include "foundation/logging/record.h"
#include "foundation/memory/allocator.h"
#include "foundation/time/datetimeinterval.h"

namespace qvlink::foundation {

class RecordStringFormatter {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // The local-time marker (24 days and 73,883,647,000 microseconds, that
    // is 2,147,483,647 milliseconds) and the UTC marker (-2,147,483,648
    // milliseconds).
    static const DatetimeInterval k_LOCAL_TIME_OFFSET;
    static const DatetimeInterval k_UTC_OFFSET;

    // The default format: "\n%d %p:%t %s %f:%l %c %m %u\n".
    static const char k_DEFAULT_FORMAT[];

    // The format "\n%d %p:%t %s %f:%l %c %m %u\n" and offset 0.
    explicit RecordStringFormatter(Allocator* allocator = nullptr);

    RecordStringFormatter(const char* format,
                          const DatetimeInterval& timestampOffset = DatetimeInterval(),
                          Allocator* allocator = nullptr);

    RecordStringFormatter(const RecordStringFormatter& original, Allocator* allocator = nullptr);
    RecordStringFormatter& operator=(const RecordStringFormatter& rhs);

    void setFormat(const char* format);
    void setTimestampOffset(const DatetimeInterval& offset) { d_timestampOffset = offset; }

    // Sets the offset to the local-time marker, or to the UTC marker.
    void enablePublishInLocalTime() { d_timestampOffset = k_LOCAL_TIME_OFFSET; }
    void disablePublishInLocalTime() { d_timestampOffset = k_UTC_OFFSET; }

    const char* format() const { return d_format.c_str(); }
    const DatetimeInterval& timestampOffset() const { return d_timestampOffset; }

    // Appends the formatted record to `stream` with one write and flushes it.
    void format(std::ostream& stream, const Record& record) const;

    // The same, as the record functor of a file observer.
    void operator()(std::ostream& stream, const Record& record) const { format(stream, record); }

  private:
    String d_format;
    DatetimeInterval d_timestampOffset;
};

}  // namespace qvlink::foundation

#endif
