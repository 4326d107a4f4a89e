/*
 * Holds the contents of a log record, empties them for reuse and renders user field values as
 * text. The message sits in a stream buffer whose write position marks its end, so replacing or
 * emptying it mostly means moving that position back. User field values are tagged: the type says
 * which stored member is current. Text and values allocate through the record's counting
 * allocator, which is what makes its reported size follow its contents.
 */
#include "foundation/logging/record.h"

#include <cstdio>
#include <ostream>

namespace qvlink::foundation {

// --- UserFieldValue --------------------------------------------------------

UserFieldValue::UserFieldValue(Allocator* allocator)
: d_text(StlAllocator<char>(allocator))
{
}

// The text takes the allocator passed here, not the original's, so a copy can live in its new
// owner's memory.
UserFieldValue::UserFieldValue(const UserFieldValue& original, Allocator* allocator)
: d_type(original.d_type)
, d_int64(original.d_int64)
, d_double(original.d_double)
, d_datetimeTz(original.d_datetimeTz)
, d_text(original.d_text, StlAllocator<char>(allocator))
{
}

UserFieldValue& UserFieldValue::operator=(const UserFieldValue& rhs)
{
    d_type = rhs.d_type;
    d_int64 = rhs.d_int64;
    d_double = rhs.d_double;
    d_datetimeTz = rhs.d_datetimeTz;
    d_text = rhs.d_text;
    return *this;
}

// Changes only the type and its own member, as the other setters do. Values of other types stay
// behind, so a reader checks the type before picking an accessor.
void UserFieldValue::setInt64(std::int64_t value)
{
    d_type = e_INT64;
    d_int64 = value;
}

void UserFieldValue::setDouble(double value)
{
    d_type = e_DOUBLE;
    d_double = value;
}

void UserFieldValue::setString(std::string_view value)
{
    d_type = e_STRING;
    d_text.assign(value.data(), value.size());
}

void UserFieldValue::setDatetimeTz(const DatetimeTz& value)
{
    d_type = e_DATETIMETZ;
    d_datetimeTz = value;
}

// Shares its storage with the string form, so only the type tells the two apart. The length is
// explicit, so NUL bytes are kept.
void UserFieldValue::setCharArray(std::string_view bytes)
{
    d_type = e_CHAR_ARRAY;
    d_text.assign(bytes.data(), bytes.size());
}

std::ostream& UserFieldValue::print(std::ostream& stream) const
{
    switch (d_type) {
    case e_INT64: stream << static_cast<long long>(d_int64); break;
    case e_DOUBLE: stream << d_double; break;
    case e_STRING: stream.write(d_text.data(), static_cast<std::streamsize>(d_text.size())); break;
    case e_DATETIMETZ: stream << d_datetimeTz; break;
    case e_CHAR_ARRAY: {
        stream << '"';
        for (char c : d_text) {
            // Where char is signed, a byte from 0x80 up would be negative and print as more than
            // two hexadecimal digits.
            const unsigned char byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte > 0x7E) {
                // Room for the backslash, the x, two digits and the terminating NUL: byte 0x0A
                // becomes \x0A.
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                stream << escaped;
            }
            else {
                stream << c;
            }
        }
        stream << '"';
    } break;
    case e_UNSET: break;
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const UserFieldValue& value)
{
    return value.print(stream);
}

// --- RecordAttributes ------------------------------------------------------

RecordAttributes::RecordAttributes(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_fileName(StlAllocator<char>(d_allocator_p))
, d_category(StlAllocator<char>(d_allocator_p))
{
    d_message.emplace(d_allocator_p);
}

// The file name, line number, message and user fields keep their present values.
void RecordAttributes::copyFixedFields(const RecordAttributes& other)
{
    d_timestamp = other.d_timestamp;
    d_processId = other.d_processId;
    d_threadId = other.d_threadId;
    d_category = other.d_category;
    d_severity = other.d_severity;
}

const char* RecordAttributes::message()
{
    const std::size_t length = d_message->length();
    if (length > 0 && d_message->data()[length - 1] == '\0') {
        return d_message->data();
    }
    // Writes the terminator, then steps back over it, so that later streaming overwrites it and
    // the length is unchanged: for "abc" the write position goes 3, 4, 3.
    d_message->sputc('\0');
    d_message->pubseekoff(-1, std::ios_base::cur, std::ios_base::out);
    return d_message->data();
}

std::string_view RecordAttributes::messageText() const
{
    std::size_t length = d_message->length();
    if (length == 0) {
        return std::string_view();
    }
    if (d_message->data()[length - 1] == '\0') {
        --length;
    }
    return std::string_view(d_message->data(), length);
}

void RecordAttributes::setMessage(std::string_view text)
{
    // Rewinding first makes the length that of the new text, even when the old message was longer.
    d_message->pubseekpos(0, std::ios_base::out);
    d_message->sputn(text.data(), static_cast<std::streamsize>(text.size()));
}

void RecordAttributes::clearMessage()
{
    if (d_message->capacity() <= k_RETAINED_MESSAGE_CAPACITY) {
        d_message->pubseekpos(0, std::ios_base::out);
    }
    else {
        // Rewinding would leave a large buffer held by an idle record. The optional is engaged
        // again at once because every other message method dereferences it unchecked.
        d_message.reset();
        d_message.emplace(d_allocator_p);
    }
}

// --- Record ----------------------------------------------------------------

Record::Record(Allocator* allocator)
: d_countingAllocator(AllocatorDefaults::choose(allocator))
, d_fixedFields(&d_countingAllocator)
, d_userFields(StlAllocator<UserFieldValue>(&d_countingAllocator))
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

void Record::addUserFieldValue(const UserFieldValue& value)
{
    // Builds the copy in place with the counting allocator, so that its text counts towards the
    // record's size.
    d_userFields.emplace_back(value, &d_countingAllocator);
}

// The fixed fields other than the message keep their old values, so whoever reuses the record has
// to set them again.
void Record::clear()
{
    d_userFields.clear();
    d_fixedFields.clearMessage();
}

}  // namespace qvlink::foundation
