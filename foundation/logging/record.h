#ifndef FOUNDATION_LOGGING_RECORD_H
#define FOUNDATION_LOGGING_RECORD_H

// A log record: the fixed fields of one message (`RecordAttributes`) and a
// list of user field values. Records are pooled by the logger and shared by
// the record buffer and the observers; every allocation made for a record's
// contents goes through the record's own `CountingAllocator`, so that the
// record can tell how much memory it holds.
//
// A record is written by one thread (the log statement's) until it is
// logged; afterwards it is only read. Readers use `messageText`, which
// never writes; `message` may append a terminating NUL and is for the
// record's owner only.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/logging/countingallocator.h"
#include "foundation/memory/allocator.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"

namespace qvlink::foundation {

// One user field value: a 64-bit integer, a double, a string, a datetime
// with a UTC offset or a byte array.
class UserFieldValue {
  public:
    enum Type { e_UNSET = 0, e_INT64 = 1, e_DOUBLE = 2, e_STRING = 3, e_DATETIMETZ = 4,
                e_CHAR_ARRAY = 5 };

    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    explicit UserFieldValue(Allocator* allocator = nullptr);
    UserFieldValue(const UserFieldValue& original, Allocator* allocator = nullptr);
    UserFieldValue& operator=(const UserFieldValue& rhs);

    // Moving keeps the source's allocator, so that a list of values that
    // grows keeps all of them in the list's allocator.
    UserFieldValue(UserFieldValue&& original) noexcept = default;
    UserFieldValue& operator=(UserFieldValue&& rhs) = default;

    void setInt64(std::int64_t value);
    void setDouble(double value);
    void setString(std::string_view value);
    void setDatetimeTz(const DatetimeTz& value);
    void setCharArray(std::string_view bytes);

    Type type() const { return d_type; }
    std::int64_t theInt64() const { return d_int64; }
    double theDouble() const { return d_double; }
    std::string_view theString() const { return d_text; }
    const DatetimeTz& theDatetimeTz() const { return d_datetimeTz; }
    std::string_view theCharArray() const { return d_text; }

    // The one-line form: the integer in decimal, the double in the stream's
    // default notation, the string unchanged, the datetime by its own print
    // form, the byte array between double quotes with each byte outside
    // 0x20..0x7E written as "\x" and two upper-case hexadecimal digits.
    std::ostream& print(std::ostream& stream) const;

  private:
    Type d_type = e_UNSET;
    std::int64_t d_int64 = 0;
    double d_double = 0;
    DatetimeTz d_datetimeTz;
    String d_text;  // the string or the byte array
};

std::ostream& operator<<(std::ostream& stream, const UserFieldValue& value);

// The fixed fields of a record.
class RecordAttributes {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // The message buffer's capacity that survives `clearMessage`.
    static constexpr std::size_t k_RETAINED_MESSAGE_CAPACITY = 256;

    explicit RecordAttributes(Allocator* allocator = nullptr);

    RecordAttributes(const RecordAttributes&) = delete;
    RecordAttributes& operator=(const RecordAttributes&) = delete;

    const Datetime& timestamp() const { return d_timestamp; }
    int processId() const { return d_processId; }
    std::uint64_t threadId() const { return d_threadId; }
    const char* fileName() const { return d_fileName.c_str(); }
    int lineNumber() const { return d_lineNumber; }
    const char* category() const { return d_category.c_str(); }
    int severity() const { return d_severity; }

    void setTimestamp(const Datetime& value) { d_timestamp = value; }
    void setProcessId(int value) { d_processId = value; }
    void setThreadId(std::uint64_t value) { d_threadId = value; }
    void setFileName(const char* value) { d_fileName.assign(value ? value : ""); }
    void setLineNumber(int value) { d_lineNumber = value; }
    void setCategory(const char* value) { d_category.assign(value ? value : ""); }
    void setSeverity(int value) { d_severity = value; }

    // Copies the timestamp, process id, thread id, category and severity of
    // `other`.
    void copyFixedFields(const RecordAttributes& other);

    // The message as a NUL-terminated string. Appends a NUL after the text
    // (without counting it as part of the text) unless the last written
    // byte is one; the buffer may grow.
    const char* message();

    // The message bytes: from the buffer's start to the write position,
    // less one byte when the last written byte is a NUL.
    std::string_view messageText() const;

    // Replaces the message by `text`.
    void setMessage(std::string_view text);

    // Empties the message: a buffer of at most 256 bytes is kept for the
    // next use, a larger one is freed.
    void clearMessage();

    // The buffer into which a log statement streams the message.
    std::streambuf& messageStreamBuf() { return *d_message; }

    // The message buffer's capacity in bytes (0 when it holds no memory).
    std::size_t messageCapacity() const { return d_message->capacity(); }

  private:
    Allocator* d_allocator_p;
    Datetime d_timestamp;
    int d_processId = 0;
    std::uint64_t d_threadId = 0;
    String d_fileName;
    int d_lineNumber = 0;
    String d_category;
    int d_severity = 0;
    std::optional<MemOutStreamBuf> d_message;  // always engaged
};

class Record {
  public:
    using UserFields = std::vector<UserFieldValue, StlAllocator<UserFieldValue>>;

    // An empty record whose contents allocate from `allocator` (the default
    // allocator when null) through the record's counting allocator.
    explicit Record(Allocator* allocator = nullptr);

    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    RecordAttributes& fixedFields() { return d_fixedFields; }
    const RecordAttributes& fixedFields() const { return d_fixedFields; }

    const UserFields& userFieldValues() const { return d_userFields; }

    // Appends a copy of `value`, allocated through the record.
    void addUserFieldValue(const UserFieldValue& value);

    // The bytes the record's contents hold, headers included (the counting
    // allocator's total).
    std::uint64_t allocatedByteCount() const { return d_countingAllocator.numBytesTotal(); }

    // The record's size as the record buffer counts it: the contents and the
    // record object itself.
    std::uint64_t totalSize() const { return allocatedByteCount() + sizeof(Record); }

    // The reset of a record that returns to its pool: destroys the user
    // field values (their list keeps its storage) and clears the message.
    void clear();

    // The allocator that created the record object.
    Allocator* allocator() const { return d_allocator_p; }

  private:
    CountingAllocator d_countingAllocator;  // first: the fields below use it
    RecordAttributes d_fixedFields;
    UserFields d_userFields;
    Allocator* d_allocator_p;
};

}  // namespace qvlink::foundation

#endif
