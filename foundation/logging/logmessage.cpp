/*
 * Turns named values into attributes, collects them in a message and prints text and attributes as
 * one piece. A maker picks a LogAttribute constructor by argument type, and that choice fixes the
 * kind, which in turn decides the list appendAttribute uses. Values are rendered to text or copied
 * as integers when appended, so a message does not depend on the attribute afterwards. Printing
 * just walks the stored text and the two lists.
 */
#include "foundation/logging/logmessage.h"

#include <charconv>

namespace qvlink::foundation {

namespace {

// The decimal text of `value`.
template <class INTEGER>
std::string_view decimal(char (&buffer)[24], INTEGER value)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 are enough and
    // the error code needs no test. The returned view points into the caller's buffer and is valid
    // only as long as that buffer is.
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string_view(buffer, std::size_t(result.ptr - buffer));
}

}  // namespace

// --- LogAttribute --------------------------------------------------------------

LogAttribute::LogAttribute(std::string_view name)
: d_allocator_p(AllocatorDefaults::choose(nullptr))
, d_name(name.data(), name.size(), StlAllocator<char>(d_allocator_p))
, d_text(StlAllocator<char>(d_allocator_p))
{
}

LogAttribute::LogAttribute(std::string_view name, int value)
: LogAttribute(name)
{
    d_kind = e_INTEGER;
    d_integer = value;
}

LogAttribute::LogAttribute(std::string_view name, std::uint64_t value)
: LogAttribute(name)
{
    d_kind = e_INTEGER;
    // The bits are kept and later printed as signed: 18446744073709551615 comes out as -1, while
    // values up to 9223372036854775807 print unchanged.
    d_integer = static_cast<std::int64_t>(value);
}

// Rendered right away as text, so the number is listed among the text attributes, after any
// integer ones.
LogAttribute::LogAttribute(std::string_view name, std::int16_t value)
: LogAttribute(name)
{
    char buffer[24];
    d_kind = e_TEXT;
    d_text.assign(decimal(buffer, value));
}

LogAttribute::LogAttribute(std::string_view name, std::uint32_t value)
: LogAttribute(name)
{
    char buffer[24];
    d_kind = e_TEXT;
    // Converted while still unsigned, so 4294967295 keeps its full value in the text.
    d_text.assign(decimal(buffer, value));
}

LogAttribute::LogAttribute(std::string_view name, std::string_view text)
: LogAttribute(name)
{
    d_kind = e_TEXT;
    // The characters are copied, so the caller's buffer may go away after construction.
    d_text.assign(text.data(), text.size());
}

// The allocator is declared first and therefore ready for the strings and the clone. The held
// object is cloned last, so a failure while copying the strings leaves no object to release.
LogAttribute::LogAttribute(const LogAttribute& original)
: d_allocator_p(original.d_allocator_p)
, d_name(original.d_name, StlAllocator<char>(d_allocator_p))
, d_kind(original.d_kind)
, d_integer(original.d_integer)
, d_text(original.d_text, StlAllocator<char>(d_allocator_p))
, d_object_p(original.d_object_p ? original.d_object_p->clone(d_allocator_p) : nullptr)
{
}

// The attribute keeps its own allocator: the new object is cloned from it, so destroyObject later
// returns the memory to the allocator it came from.
LogAttribute& LogAttribute::operator=(const LogAttribute& rhs)
{
    if (this != &rhs) {
        // The copy of the new value is made before the old one is released.
        ValueHolder* object = rhs.d_object_p ? rhs.d_object_p->clone(d_allocator_p) : nullptr;
        d_name.assign(rhs.d_name.data(), rhs.d_name.size());
        d_text.assign(rhs.d_text.data(), rhs.d_text.size());
        d_kind = rhs.d_kind;
        d_integer = rhs.d_integer;
        destroyObject();
        d_object_p = object;
    }
    return *this;
}

LogAttribute::~LogAttribute()
{
    destroyObject();
}

// The holder was built by placement new in allocator memory (see makeHolderIn), so destruction and
// deallocation are two steps and a plain delete would be wrong. Clearing the pointer makes a
// repeated call harmless.
void LogAttribute::destroyObject()
{
    if (d_object_p) {
        d_object_p->~ValueHolder();
        d_allocator_p->deallocate(d_object_p);
        d_object_p = nullptr;
    }
}

void LogAttribute::printValue(std::ostream& stream) const
{
    switch (d_kind) {
      case e_INTEGER: {
        char buffer[24];
        stream << decimal(buffer, d_integer);
      } break;
      case e_TEXT: stream << std::string_view(d_text); break;
      // This kind is set together with the holder by the constructors that take an object, so the
      // pointer is not null here.
      case e_OBJECT: d_object_p->print(stream); break;
    }
}

std::string LogAttribute::valueText() const
{
    // A fresh stream gives default formatting, whatever flags the final output stream has.
    std::ostringstream text;
    printValue(text);
    return text.str();
}

// --- LogMessage ----------------------------------------------------------------

LogMessage::LogMessage(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_text(StlAllocator<char>(AllocatorDefaults::choose(nullptr)))
, d_textAttributes(StlAllocator<TextAttribute>(d_allocator_p))
, d_integerAttributes(StlAllocator<IntegerAttribute>(d_allocator_p))
{
    // Up to eight attributes of either sort can be appended without the list growing.
    d_textAttributes.reserve(k_RESERVED_ATTRIBUTES);
    d_integerAttributes.reserve(k_RESERVED_ATTRIBUTES);
}

void LogMessage::appendAttribute(const LogAttribute& attribute)
{
    const std::string_view name = attribute.name();
    // The name is copied into the message's allocator once and then moved into the pair.
    String ownName(name.data(), name.size(), StlAllocator<char>(d_allocator_p));
    if (attribute.isInteger()) {
        d_integerAttributes.emplace_back(std::move(ownName), attribute.integerValue());
        return;
    }
    // Objects and optional values are printed at this point, so later output needs neither the
    // holder nor its type.
    const std::string value = attribute.valueText();
    d_textAttributes.emplace_back(std::move(ownName),
                                  String(value.data(), value.size(),
                                         StlAllocator<char>(d_allocator_p)));
}

// A message "Lost" with Endpoint=h appended before PlatformId=2 prints as "Lost { PlatformId=2
// Endpoint=h } ", since the integer list goes first.
std::ostream& LogMessage::print(std::ostream& stream) const
{
    stream << std::string_view(d_text);
    // Without attributes the braces and the trailing blank are left out too.
    if (d_integerAttributes.empty() && d_textAttributes.empty()) {
        return stream;
    }
    stream << " { ";
    for (const IntegerAttribute& attribute : d_integerAttributes) {
        char buffer[24];
        stream << std::string_view(attribute.first) << '=' << decimal(buffer, attribute.second)
               << ' ';
    }
    for (const TextAttribute& attribute : d_textAttributes) {
        stream << std::string_view(attribute.first) << '=' << std::string_view(attribute.second)
               << ' ';
    }
    stream << "} ";
    return stream;
}

std::ostream& printLogMessage(std::ostream& stream, const LogMessage& message)
{
    return message.print(stream);
}

// --- makers --------------------------------------------------------------------

LogAttribute endpointAttribute(std::string_view endpoint)
{
    return LogAttribute("Endpoint", endpoint);
}

LogAttribute platformIdAttribute(int platformId)
{
    return LogAttribute("PlatformId", platformId);
}

// Both overloads produce text attributes, so the type has the same place in the output whether
// given as a number or a name.
LogAttribute prologMessageTypeAttribute(std::int16_t messageType)
{
    return LogAttribute("PrologMessageType", messageType);
}

LogAttribute prologMessageTypeAttribute(std::string_view messageType)
{
    return LogAttribute("PrologMessageType", messageType);
}

// The unsigned 32-bit type selects the text list, unlike the int makers around it.
LogAttribute contextIdAttribute(std::uint32_t contextId)
{
    return LogAttribute("ContextId", contextId);
}

LogAttribute resultCodeAttribute(int resultCode)
{
    return LogAttribute("ResultCode", resultCode);
}

LogAttribute fieldIdAttribute(int fieldId)
{
    return LogAttribute("FieldId", fieldId);
}

LogAttribute fieldNameAttribute(std::string_view fieldName)
{
    return LogAttribute("FieldName", fieldName);
}

// A 64-bit unsigned value goes to the integer list, so a handle with its top bit set prints as a
// negative number.
LogAttribute streamHandleAttribute(std::uint64_t streamHandle)
{
    return LogAttribute("StreamHandle", streamHandle);
}

LogAttribute streamIdAttribute(std::uint64_t streamId)
{
    return LogAttribute("StreamId", streamId);
}

LogAttribute topicIdAttribute(std::uint64_t topicId)
{
    return LogAttribute("TopicId", topicId);
}

}  // namespace qvlink::foundation
